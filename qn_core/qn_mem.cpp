// Engine memory: every block carries a header naming its engine, owner module
// and purpose, and sits in one doubly linked list per engine so that the
// engine can say at any time who holds what.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qn_internal.h"

namespace qn {
namespace {

// Each block is preceded by one header of this size: the caller's pointer sits just past it, so a
// request of 100 bytes takes 100 + kHeader bytes of heap.
constexpr int64_t kHeader = static_cast<int64_t>(sizeof(s_qn_mem_header));
// The named-record array starts with this many slots and grows by this many whenever every slot is
// taken.
constexpr int64_t kRecordGrowth = 128;

void check_engine(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(engine->version == QN_CTRL_SET_VERSION, "QN_CTRL_SET_VERSION == engine->version");
}

s_qn_mem_internal* mem_of(p_qn engine)
{
    check_engine(engine);
    auto* m = static_cast<s_qn_mem_internal*>(engine->mem.internal);
    QN_ASSERT(m != nullptr, "NULL != engine->mem.internal");
    return m;
}

// The header lies immediately before the caller's pointer, and block_of is the exact inverse, so
// the two convert in both directions.
s_qn_mem_header* header_of(void* mem) { return static_cast<s_qn_mem_header*>(mem) - 1; }
void* block_of(s_qn_mem_header* h) { return h + 1; }

// Sizes are 64-bit throughout: a negative size or one that overflows with
// the header cannot be honoured and ends the process.
int64_t physical_for(int64_t sz)
{
    int64_t phys = 0;
    // __builtin_add_overflow returns true when sz + kHeader does not fit in int64_t, so sizes near
    // INT64_MAX are refused just like negative ones.
    if (sz < 0 || __builtin_add_overflow(sz, kHeader, &phys)) QN_FATAL("invalid engine block size");
    return phys;
}

void count_owner(void* owner, int64_t phys, int64_t reqst)
{
    // A null owner means the block is unowned: only the engine totals count it.
    if (owner == nullptr) return;
    auto* m = static_cast<s_qn_module*>(owner);
    m->physical_bytes += phys;
    m->requested_bytes += reqst;
}

void count_totals(s_qn_mem_internal* m, int64_t phys, int64_t reqst)
{
    m->physical_bytes += phys;
    m->requested_bytes += reqst;
}

// After a block moved, its neighbours (and the list head) must follow it.
void relink(s_qn_mem_internal* m, s_qn_mem_header* h)
{
    // When newer is null the block is the head of the list, so first_block has to be repointed at
    // the block's new address.
    if (h->newer) h->newer->older = h;
    else m->first_block = h;
    if (h->older) h->older->newer = h;
}

void unlink(s_qn_mem_internal* m, s_qn_mem_header* h)
{
    // Removing the head makes the next older block the new head, and a lone block leaves the list
    // empty.
    if (h->newer) h->newer->older = h->older;
    else m->first_block = h->older;
    if (h->older) h->older->newer = h->newer;
}

void* heap_alloc(int64_t bytes)
{
    // The cast is sound because physical_for has already rejected negative sizes.
    void* p = std::malloc(static_cast<size_t>(bytes));
    if (p == nullptr) QN_FATAL("engine memory exhausted");
    return p;
}

void* heap_realloc(void* p, int64_t bytes)
{
    void* q = std::realloc(p, static_cast<size_t>(bytes));
    if (q == nullptr) QN_FATAL("engine memory exhausted");
    return q;
}

// Blocks live in the list of the engine that made them, whichever engine a
// caller names.
s_qn_mem_internal* list_of(p_qn engine, s_qn_mem_header* h)
{
    // The caller's engine is only validated. The list and the lock belong to the engine recorded
    // in the header.
    check_engine(engine);
    return mem_of(h->engine);
}

void* mem_allocate(p_qn engine, void* module, uint64_t id, int64_t sz)
{
    s_qn_mem_internal* m = mem_of(engine);
    int64_t phys = physical_for(sz);
    // The heap call comes before the lock is taken, so malloc runs unlocked.
    auto* h = static_cast<s_qn_mem_header*>(heap_alloc(phys));
    qn_engine_guard guard(engine);
    *h = s_qn_mem_header{engine, phys, sz, module, id, m->first_block, nullptr};
    if (m->first_block) m->first_block->newer = h;
    m->first_block = h;
    m->block_count += 1;
    count_totals(m, phys, sz);
    count_owner(module, phys, sz);
    return block_of(h);
}

void* mem_reallocate(p_qn engine, void* module, uint64_t id, void* mem, int64_t sz, int64_t cpy)
{
    // A null block makes this a plain allocation with the given owner and use id.
    if (mem == nullptr) return mem_allocate(engine, module, id, sz);
    s_qn_mem_header* h = header_of(mem);
    s_qn_mem_internal* m = list_of(engine, h);
    // The new size is validated before the lock is taken, and a bad size ends the process.
    int64_t new_phys = physical_for(sz);
    qn_engine_guard guard(h->engine);
    int64_t old_phys = h->physical_size;

    // The counters that the block fed are its recorded owner's, whoever asks.
    count_totals(m, -old_phys, -h->requested_size);
    // The old block's share is removed from both sets of counters, and the share is added back
    // after the block is resized, so the counters still balance whichever branch runs.
    count_owner(h->owner, -old_phys, -h->requested_size);

    // retag records the new sizes and hands the block to the requesting module with the new use
    // id.
    auto retag = [&](s_qn_mem_header* b) {
        b->physical_size = new_phys;
        b->requested_size = sz;
        b->owner = module;
        b->use_id = id;
    };

    // Growing always goes through realloc, and relink is needed because realloc may move the
    // header along with the block.
    if (old_phys < new_phys) {
        h = static_cast<s_qn_mem_header*>(heap_realloc(h, new_phys));
        relink(m, h);
        retag(h);
    } else if (old_phys < m->keep_below) {
        // Small blocks keep their storage: a shrink costs no heap call.
        h->requested_size = sz;
    } else if (cpy != 1) {
        // A shrink of a large block with cpy other than 1 lets realloc shorten it in place or move
        // it.
        h = static_cast<s_qn_mem_header*>(heap_realloc(h, new_phys));
        relink(m, h);
        retag(h);
    } else {
        // With cpy == 1 the shrunk block is copied into fresh storage. Here new_phys <= old_phys,
        // so the memcpy stays inside the old block, and it copies the header with its list links,
        // which relink then repairs.
        auto* fresh = static_cast<s_qn_mem_header*>(heap_alloc(new_phys));
        std::memcpy(fresh, h, static_cast<size_t>(new_phys));
        std::free(h);
        h = fresh;
        relink(m, h);
        retag(h);
    }

    // In the kept-storage branch physical size, owner and use id are unchanged, so a block of 200
    // physical bytes shrunk to 50 goes back to its previous owner as 200 physical and 50
    // requested.
    count_totals(m, h->physical_size, h->requested_size);
    count_owner(h->owner, h->physical_size, h->requested_size);
    return block_of(h);
}

int64_t mem_deallocate(p_qn engine, void* mem)
{
    check_engine(engine);
    // Freeing null succeeds once the engine has been validated.
    if (mem == nullptr) return QN_OK;
    s_qn_mem_header* h = header_of(mem);
    s_qn_mem_internal* m = list_of(engine, h);
    qn_engine_guard guard(h->engine);
    // The block leaves the list before its memory is freed, so the list never holds a freed
    // header.
    unlink(m, h);
    count_totals(m, -h->physical_size, -h->requested_size);
    count_owner(h->owner, -h->physical_size, -h->requested_size);
    std::free(h);
    m->block_count -= 1;
    return QN_OK;
}

void* mem_duplicate(p_qn engine, void* mem)
{
    check_engine(engine);
    QN_ASSERT(mem != nullptr, "NULL != mem");
    s_qn_mem_header* h = header_of(mem);
    // The copy goes through the allocate slot of the caller's engine, keeps the original's owner
    // and use id, and copies only the requested bytes.
    void* copy = engine->mem.allocate(engine, h->owner, h->use_id, h->requested_size);
    std::memcpy(copy, mem, static_cast<size_t>(h->requested_size));
    return copy;
}

int64_t mem_size(p_qn engine, void* mem)
{
    check_engine(engine);
    QN_ASSERT(mem != nullptr, "NULL != mem");
    // The requested size is reported, not the physical one, so storage kept after a shrink is
    // hidden from callers.
    return header_of(mem)->requested_size;
}

int64_t mem_compare(p_qn, void* a, void* b)
{
    // Two nulls count as equal (1), and a single null never matches. Both sizes are read through
    // b's engine's size slot.
    if (a == nullptr && b == nullptr) return 1;
    if (a == nullptr || b == nullptr) return 0;
    p_qn eb = header_of(b)->engine;
    int64_t sa = eb->mem.size(eb, a);
    int64_t sb = eb->mem.size(eb, b);
    if (sa != sb) return 0;
    return std::memcmp(a, b, static_cast<size_t>(sa)) == 0 ? 1 : 0;
}

// What a listing reports of one block, taken under the engine's lock so that
// the callbacks run without it.
struct block_view {
    void* owner;
    uint64_t use_id;
    int64_t requested;
    int64_t physical;
};

std::vector<block_view> snapshot(p_qn engine)
{
    // Blocks are copied newest first, since the walk starts at first_block and follows older
    // links.
    s_qn_mem_internal* m = mem_of(engine);
    qn_engine_guard guard(engine);
    std::vector<block_view> blocks;
    blocks.reserve(static_cast<size_t>(m->block_count));
    for (s_qn_mem_header* h = m->first_block; h != nullptr; h = h->older)
        blocks.push_back({h->owner, h->use_id, h->requested_size, h->physical_size});
    return blocks;
}

void mem_list(p_qn engine, f_qn_mem_list_callback callback)
{
    // This call only validates the engine and its memory state.
    mem_of(engine);
    QN_ASSERT(callback != nullptr, "NULL != callback");
    for (const block_view& h : snapshot(engine)) {
        p_qn_str module_text = "Unregistered Module";
        p_qn_str use_text = "Unknown memory use";
        auto* owner = static_cast<s_qn_module*>(h.owner);
        // The owner pointer is looked up as a pointer datum in the module collection. An owner
        // that is not registered there keeps the default texts.
        if (owner != nullptr && engine->module_collection != nullptr) {
            _s_qn_typed_datum key{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
            key.value.ptr = owner;
            void* uid = engine->sess.uid_uid_from_datum(engine, engine->module_collection, &key);
            if (uid != nullptr) {
                module_text = engine->sess.uid_name_from_uid(engine, engine->module_collection, uid);
                // A module is only asked to name its use id while its uid is open. A null answer
                // leaves the default text in place.
                if (engine->sess.uid_is_uid_open(engine, engine->module_collection, uid) == QN_TRUE) {
                    const char* text = nullptr;
                    owner->call(engine, owner->handle, QN_MOD_CMD_STRING, &text, 0, h.use_id);
                    if (text != nullptr) use_text = text;
                }
            }
        }
        // The header size is subtracted from the physical size, so a block that was never shrunk
        // reports the same number twice.
        callback(engine, module_text, use_text, h.requested, h.physical - kHeader);
    }
}

int64_t mem_change_owner_module(p_qn engine, void* mem, void* module, uint64_t id)
{
    check_engine(engine);
    QN_ASSERT(mem != nullptr, "NULL != mem");
    s_qn_mem_header* h = header_of(mem);
    qn_engine_guard guard(h->engine);
    // Only the module counters move, because the block's bytes still belong to the same engine.
    // The use id is updated even when the owner stays the same.
    if (module != h->owner) {
        count_owner(h->owner, -h->physical_size, -h->requested_size);
        count_owner(module, h->physical_size, h->requested_size);
        h->owner = module;
    }
    h->use_id = id;
    return QN_OK;
}

void* mem_owner_module(p_qn engine, void* mem)
{
    check_engine(engine);
    QN_ASSERT(mem != nullptr, "NULL != mem");
    auto* owner = static_cast<s_qn_module*>(header_of(mem)->owner);
    // The module's handle is returned rather than the module record itself.
    return owner ? owner->handle : nullptr;
}

// A null block has no engine. Unlike the other queries, this one does not validate anything.
p_qn mem_owner_engine(void* mem) { return mem ? header_of(mem)->engine : nullptr; }

int64_t mem_enum(p_qn engine, f_qn_mem_enum_callback callback)
{
    for (const block_view& h : snapshot(engine))
        callback(engine, engine->local.string_resource(engine, h.use_id), h.owner, h.requested, h.physical);
    return QN_OK;
}

// The named records' names, copied under the lock so that compare_str,
// which a library may replace, runs without it; and how often the records
// had changed when they were copied.
struct record_names {
    std::vector<std::pair<int64_t, std::optional<std::string>>> names;
    uint64_t changed;
};

record_names copy_record_names(p_qn engine)
{
    s_qn_mem_internal* m = mem_of(engine);
    qn_engine_guard guard(engine);
    // The change count is taken under the same lock as the names, so a later comparison tells
    // whether any record came or went since the copy.
    record_names copy{{}, m->records_changed};
    for (int64_t i = 0; i < engine->mem.record_capacity; ++i) {
        auto* rec = static_cast<s_qn_mem_record*>(engine->mem.records[i]);
        if (rec == nullptr) continue;
        // Slot indices are kept, and a record without a name is copied as nullopt, which is passed
        // to compare_str as a null string.
        copy.names.emplace_back(i, rec->record_name ? std::optional<std::string>(rec->record_name) : std::nullopt);
    }
    return copy;
}

int64_t find_in(p_qn engine, const record_names& known, p_qn_str name)
{
    for (const auto& [index, text] : known.names)
        if (engine->str.compare_str(engine, text ? text->c_str() : nullptr, name) == 0) return index;
    return -1;
}

int64_t mem_rec_find(p_qn engine, p_qn_str name) { return find_in(engine, copy_record_names(engine), name); }

int64_t mem_rec_register(p_qn engine, p_qn_str name, uint64_t size)
{
    s_qn_mem_internal* m = mem_of(engine);
    // The payload size plus the record header must fit in int64_t, or the process ends.
    if (size > static_cast<uint64_t>(INT64_MAX) - sizeof(s_qn_mem_record))
        QN_FATAL("invalid engine block size");
    // The record is made before the lock is taken: the clock and the copy
    // of the name are slots. The clock arrives with the system module; until
    // then the placeholder.
    double registered = engine->sys.time_now ? engine->sys.time_now(engine) : QN_PLACEHOLDER_TIME;
    // The payload is placed directly after the s_qn_mem_record, which is where mem_rec_retrieve
    // points.
    auto* rec = static_cast<s_qn_mem_record*>(engine->mem.allocate(
        engine, engine->module, QN_MEM_MEM_RECORD, static_cast<int64_t>(size + sizeof(s_qn_mem_record))));
    rec->registered = registered;
    rec->record_name = engine->str.unmanaged_str(engine, name);
    // Names are searched without the lock and the result is confirmed under it. If records_changed
    // moved in between, the guard is released at the end of the iteration and the search runs
    // again.
    for (;;) {
        record_names known = copy_record_names(engine);
        if (find_in(engine, known, name) != -1) {
            // A duplicate frees both the name copy and the record before reporting
            // QN_ERR_DUPLICATE.
            engine->mem.deallocate(engine, const_cast<char*>(rec->record_name));
            engine->mem.deallocate(engine, rec);
            engine->error_push_str(engine, QN_ERR_DUPLICATE, 0,
                                   "Duplicate record name sent to qn_mem_rec_register.", 0);
            return -1;
        }
        qn_engine_guard guard(engine);
        // A record registered meanwhile may bear the name: look again.
        if (m->records_changed != known.changed) continue;
        // The first empty slot is taken, so released indices are reused.
        int64_t free_index = -1;
        for (int64_t i = 0; i < engine->mem.record_capacity && free_index == -1; ++i)
            if (engine->mem.records[i] == nullptr) free_index = i;
        // With every slot full, the array grows by kRecordGrowth (for example from 128 to 256
        // slots), the new slots are zeroed, and the record goes into the first new slot, 128.
        if (free_index == -1) {
            int64_t old_capacity = engine->mem.record_capacity;
            int64_t capacity = old_capacity + kRecordGrowth;
            auto** grown = static_cast<void**>(mem_reallocate(engine, engine->module, QN_MEM_MEM_RECORDS,
                                                               engine->mem.records,
                                                               capacity * static_cast<int64_t>(sizeof(void*)), 0));
            std::memset(grown + old_capacity, 0, kRecordGrowth * sizeof(void*));
            engine->mem.records = grown;
            engine->mem.record_capacity = capacity;
            free_index = old_capacity;
        }
        engine->mem.records[free_index] = rec;
        // Bumping the count makes any registrant that copied the names earlier search again.
        m->records_changed += 1;
        return free_index;
    }
}

s_qn_mem_record* record_at(p_qn engine, int64_t index)
{
    check_engine(engine);
    // Indices out of range and empty slots both yield null.
    if (index < 0 || index >= engine->mem.record_capacity) return nullptr;
    return static_cast<s_qn_mem_record*>(engine->mem.records[index]);
}

void* mem_rec_retrieve(p_qn engine, int64_t index)
{
    qn_engine_guard guard(engine);
    s_qn_mem_record* rec = record_at(engine, index);
    return rec ? rec + 1 : nullptr;
}

void mem_rec_release(p_qn engine, int64_t index)
{
    s_qn_mem_record* rec = nullptr;
    {
        qn_engine_guard guard(engine);
        rec = record_at(engine, index);
        if (rec == nullptr) return;
        // The slot is cleared and the change counted under the lock. The record is freed after the
        // lock is released.
        engine->mem.records[index] = nullptr;
        mem_of(engine)->records_changed += 1;
    }
    engine->mem.deallocate(engine, const_cast<char*>(rec->record_name));
    engine->mem.deallocate(engine, rec);
}

}  // namespace

int64_t qn_mem_init(p_qn engine)
{
    check_engine(engine);
    // Each piece is created only when it is absent, so repeated calls leave existing state alone.
    if (engine->mem.internal == nullptr) {
        auto* m = static_cast<s_qn_mem_internal*>(heap_alloc(sizeof(s_qn_mem_internal)));
        *m = s_qn_mem_internal{nullptr, 0, 0, 0, 256, 0};
        engine->mem.internal = m;
    }
    if (engine->internal == nullptr) {
        // calloc zeroes the engine record. Its mutex is recursive, so a thread that already holds
        // it can lock it again.
        auto* rec = static_cast<s_qn_engine_internal*>(std::calloc(1, sizeof(s_qn_engine_internal)));
        if (rec == nullptr) QN_FATAL("engine memory exhausted");
        rec->lock = new std::recursive_mutex;
        engine->internal = rec;
    }
    if (engine->mem.records == nullptr) {
        size_t bytes = kRecordGrowth * sizeof(void*);
        // The record array is an ordinary engine block owned by engine->module. This needs the
        // allocate slot to be filled and the memory state created just above.
        auto** records = static_cast<void**>(engine->mem.allocate(
            engine, engine->module, QN_MEM_MEM_RECORDS, static_cast<int64_t>(bytes)));
        std::memset(records, 0, bytes);
        engine->mem.records = records;
        engine->mem.record_capacity = kRecordGrowth;
        engine->mem.record_count = 0;
    }
    return QN_OK;
}

int64_t qn_mem_term(p_qn engine)
{
    check_engine(engine);
    auto* m = static_cast<s_qn_mem_internal*>(engine->mem.internal);
    // An engine with no memory state has nothing to tear down.
    if (m == nullptr) return QN_OK;
    // The process-wide registries outlive this memory: what it holds leaves
    // them first, or another engine would read it freed.
    qn_engine_unlist(engine);
    qn_sess_collections_forget(engine);
    qn_tables_forget(engine);
    // Threads still holding rings of this engine must find them gone.
    if (engine->str.internal != nullptr && engine->str.term != nullptr) engine->str.term(engine);
    // The named-record array is a block like any other: the sweep frees it.
    // Owners go first: a module record may be freed before its own blocks.
    for (s_qn_mem_header* h = m->first_block; h != nullptr; h = h->older) h->owner = nullptr;
    while (m->first_block != nullptr) engine->mem.deallocate(engine, block_of(m->first_block));
    // The engine record and its lock are released only after every block has been freed.
    auto* in = qn_engine_internal(engine);
    engine->internal = nullptr;
    if (in != nullptr) delete in->lock;
    std::free(in);
    std::free(m);
    engine->mem.internal = nullptr;
    // The record array was freed by the sweep, so only its fields are reset here.
    engine->mem.record_capacity = 0;
    engine->mem.record_count = 0;
    engine->mem.records = nullptr;
    return QN_OK;
}

int64_t qn_mem_allocated_count(p_qn engine)
{
    qn_engine_guard guard(engine);
    // Each counter is read under the engine's lock.
    return mem_of(engine)->block_count;
}
int64_t qn_mem_allocated_phys(p_qn engine)
{
    qn_engine_guard guard(engine);
    return mem_of(engine)->physical_bytes;
}
int64_t qn_mem_allocated_reqst(p_qn engine)
{
    qn_engine_guard guard(engine);
    return mem_of(engine)->requested_bytes;
}

uint64_t qn_mem_use_id(p_qn engine, void* mem)
{
    check_engine(engine);
    QN_ASSERT(mem != nullptr, "NULL != mem");
    // The use id comes straight from the header, without taking the lock.
    return header_of(mem)->use_id;
}

void qn_mem_move_owner(p_qn engine, void* from, void* to)
{
    s_qn_mem_internal* m = mem_of(engine);
    // Moving blocks to their own owner changes nothing.
    if (from == to) return;
    qn_engine_guard guard(engine);
    // Every block owned by from is counted off from and onto to, and the engine totals are
    // unchanged.
    for (s_qn_mem_header* h = m->first_block; h != nullptr; h = h->older) {
        if (h->owner != from) continue;
        count_owner(from, -h->physical_size, -h->requested_size);
        count_owner(to, h->physical_size, h->requested_size);
        h->owner = to;
    }
}

// The public entry points forward to the same functions that fill the slots.
void* qn_mem_allocate(p_qn engine, void* module, uint64_t id, int64_t sz)
{
    return mem_allocate(engine, module, id, sz);
}

void* qn_mem_reallocate(p_qn engine, void* module, uint64_t id, void* mem, int64_t sz, int64_t cpy)
{
    return mem_reallocate(engine, module, id, mem, sz, cpy);
}

int64_t qn_mem_deallocate(p_qn engine, void* mem) { return mem_deallocate(engine, mem); }

// The slots must be filled before qn_mem_init runs, because init allocates the record array
// through mem.allocate.
void qn_populate_memory(p_qn engine)
{
    auto& s = engine->mem;
    s.init = qn_mem_init;
    s.term = qn_mem_term;
    s.allocate = mem_allocate;
    s.reallocate = mem_reallocate;
    s.deallocate = mem_deallocate;
    s.duplicate = mem_duplicate;
    s.size = mem_size;
    s.compare = mem_compare;
    s.list = mem_list;
    s.change_owner_module = mem_change_owner_module;
    s.owner_module = mem_owner_module;
    s.owner_engine = mem_owner_engine;
    s.enum_ = mem_enum;
    s.rec_find = mem_rec_find;
    s.rec_register = mem_rec_register;
    s.rec_retrieve = mem_rec_retrieve;
    s.rec_release = mem_rec_release;
}

}  // namespace qn

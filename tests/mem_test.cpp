// The memory service against a plain reference model, its edge cases, named
// records and the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_engine.h"

namespace qn::test {
namespace {

// Checks the engine's memory service: tracked blocks, each with a header in front of it, linked
// newest to oldest, with per-engine and per-module byte counters and owner and purpose tags.
// MemModel mirrors every live block the test makes and, after each step, walks the engine's list
// both ways and compares every header, fill pattern and total against that mirror. A seeded random
// run mixes allocation, reallocation, freeing, duplication and owner changes. Targeted tests cover
// reallocation in place, NULL and huge sizes, assertion deaths, teardown, the named-record array
// and its growth, and the two walks that report blocks newest first.
constexpr int64_t kHeader = sizeof(s_qn_mem_header);

s_qn_mem_internal* mem(p_qn e) { return static_cast<s_qn_mem_internal*>(e->mem.internal); }
// The header sits directly before the pointer handed out, so stepping back one header-sized unit
// reaches it.
s_qn_mem_header* header(void* block) { return static_cast<s_qn_mem_header*>(block) - 1; }

// Whether the first n bytes of block all hold fill: one comparison of the
// whole run, which a sanitizer checks at once rather than byte by byte.
bool all_bytes(const void* block, int64_t n, unsigned char fill)
{
    // An n of zero gives an empty run, and the memcmp of zero bytes reports a match.
    std::string expected(static_cast<size_t>(n), static_cast<char>(fill));
    return std::memcmp(block, expected.data(), expected.size()) == 0;
}

s_qn_module fake_module(const char* name)
{
    // Value-initialised so every counter starts at zero. The model later reads physical_bytes and
    // requested_bytes from it.
    s_qn_module m{};
    m.name = name;
    m.handle = nullptr;
    return m;
}

// What the model expects of each live block.
struct model_block {
    void* owner;
    uint64_t id;
    int64_t requested;
    int64_t physical;
    unsigned char fill;
};

class MemModel {
public:
    // The engine already holds blocks of its own before the test starts. Their count and byte
    // totals are taken as a baseline, and check() adds the model's blocks on top of it.
    MemModel(p_qn e, std::vector<s_qn_module*> modules) : e_(e), modules_(std::move(modules))
    {
        base_count_ = mem(e)->block_count;
        base_phys_ = mem(e)->physical_bytes;
        base_reqst_ = mem(e)->requested_bytes;
    }

    void add(void* block, const model_block& b)
    {
        // Every block gets its own fill byte, so check() can tell a lost or misplaced copy from
        // the block's real contents.
        std::memset(block, b.fill, static_cast<size_t>(b.requested));
        blocks_[block] = b;
    }
    void erase(void* block) { blocks_.erase(block); }
    std::map<void*, model_block>& blocks() { return blocks_; }

    // The list walks both ways, and every total and counter equals the model.
    void check() const
    {
        s_qn_mem_internal* m = mem(e_);
        std::vector<s_qn_mem_header*> forward;
        s_qn_mem_header* last = nullptr;
        for (s_qn_mem_header* h = m->first_block; h; h = h->older) {
            // Bounds the walk at one more than the expected length, so a cycle in the older links
            // fails instead of looping forever.
            ASSERT_LE(forward.size(), blocks_.size() + base_count_ + 1) << "list does not end";
            if (!forward.empty()) {
                ASSERT_EQ(h->newer, forward.back());
            }
            forward.push_back(h);
            last = h;
        }
        // Only the head may have no newer block. The backward walk then starts from the tail
        // reached going forward and must count the same number of blocks.
        if (m->first_block) {
            ASSERT_EQ(m->first_block->newer, nullptr);
        }
        size_t back = 0;
        for (s_qn_mem_header* h = last; h; h = h->newer) ++back;
        ASSERT_EQ(back, forward.size());
        ASSERT_EQ(m->block_count, static_cast<int64_t>(forward.size()));
        ASSERT_EQ(m->block_count, base_count_ + static_cast<int64_t>(blocks_.size()));

        int64_t phys = base_phys_, reqst = base_reqst_;
        // Owners are summed here, including nullptr. Only the three fake modules have counters to
        // compare, so the unowned total is checked only as part of the engine totals.
        std::map<void*, std::pair<int64_t, int64_t>> per_module;
        for (auto& [block, b] : blocks_) {
            s_qn_mem_header* h = header(block);
            ASSERT_EQ(h->engine, e_);
            ASSERT_EQ(h->owner, b.owner);
            ASSERT_EQ(h->use_id, b.id);
            ASSERT_EQ(h->requested_size, b.requested);
            ASSERT_EQ(h->physical_size, b.physical);
            ASSERT_TRUE(all_bytes(block, b.requested, b.fill)) << "contents lost";
            phys += b.physical;
            reqst += b.requested;
            per_module[b.owner].first += b.physical;
            per_module[b.owner].second += b.requested;
        }
        ASSERT_EQ(m->physical_bytes, phys);
        ASSERT_EQ(m->requested_bytes, reqst);
        for (s_qn_module* mod : modules_) {
            ASSERT_EQ(mod->physical_bytes, per_module[mod].first) << mod->name;
            ASSERT_EQ(mod->requested_bytes, per_module[mod].second) << mod->name;
        }
    }

private:
    p_qn e_;
    std::vector<s_qn_module*> modules_;
    std::map<void*, model_block> blocks_;
    int64_t base_count_, base_phys_, base_reqst_;
};

TEST(MemoryModel, RandomSequencesAgainstReference)
{
    // Each seed gives a different but repeatable sequence; the trace names the seed that failed.
    for (unsigned seed : {1u, 2u, 3u, 20261214u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TestEngine e;
        s_qn_module a = fake_module("a"), b = fake_module("b"), c = fake_module("c");
        std::vector<s_qn_module*> modules{&a, &b, &c};
        MemModel model(e.get(), modules);
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        // One pick in four gives nullptr, so unowned blocks are exercised alongside the three
        // modules.
        auto any_owner = [&]() -> void* { int i = pick(4); return i == 3 ? nullptr : modules[i]; };
        auto any_block = [&]() {
            auto it = model.blocks().begin();
            std::advance(it, pick(static_cast<int>(model.blocks().size())));
            return it;
        };
        // Incremented at each allocation, so neighbouring blocks differ. As an unsigned char it
        // wraps after 255.
        unsigned char fill = 1;

        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // With nothing live only allocation makes sense. Otherwise ops 0 and 6 both allocate,
            // so allocation wins two draws in seven and the set keeps growing.
            int op = model.blocks().empty() ? 0 : pick(7);
            if (op == 0 || op == 6) {
                int64_t sz = pick(700);
                void* owner = any_owner();
                uint64_t id = 4096 + pick(55);
                void* p = e->mem.allocate(e.get(), owner, id, sz);
                // A fresh block's physical size is exactly the request plus one header.
                model.add(p, {owner, id, sz, sz + kHeader, fill++});
            } else if (op == 1) {
                auto it = any_block();
                model_block old = it->second;
                void* owner = any_owner();
                uint64_t id = 4096 + pick(55);
                int kind = pick(3);  // grow, shrink, shrink copying
                // Growing always asks for at least one byte more than the current request.
                // Shrinking picks from 0 up to the current request, so a same-size reallocation
                // and a zero-byte one are both possible.
                int64_t sz = kind == 0 ? old.requested + 1 + pick(600) : pick(static_cast<int>(old.requested) + 1);
                int64_t cpy = kind == 2 ? 1 : 0;
                void* p = e->mem.reallocate(e.get(), owner, id, it->first, sz, cpy);
                model_block now = old;
                // Three outcomes: a block too small moves and takes the new owner and purpose. One
                // that fits with a physical size under 256 stays put and only its request changes.
                // A larger one that fits is reissued at the tight size, so a block of physical 200
                // shrunk to 50 keeps 200, while one of physical 400 becomes 50 plus a header.
                if (old.physical < sz + kHeader) {
                    now = {owner, id, sz, sz + kHeader, old.fill};
                } else if (old.physical < 256) {
                    now.requested = sz;  // stays put, keeps owner and purpose
                    EXPECT_EQ(p, it->first);
                } else {
                    now = {owner, id, sz, sz + kHeader, old.fill};
                }
                // Whatever the outcome, the bytes common to the old and new sizes must survive.
                int64_t kept = std::min(old.requested, sz);
                EXPECT_TRUE(all_bytes(p, kept, old.fill)) << "reallocation lost the kept contents";
                model.erase(it->first);
                model.add(p, now);
            } else if (op == 2) {
                auto it = any_block();
                EXPECT_EQ(e->mem.deallocate(e.get(), it->first), QN_OK);
                model.erase(it->first);
            } else if (op == 3) {
                auto it = any_block();
                model_block b = it->second;
                void* p = e->mem.duplicate(e.get(), it->first);
                EXPECT_NE(p, it->first);
                // Entered directly rather than through add(), so no fill is written. check() then
                // proves that duplicate itself copied the bytes.
                model.blocks()[p] = {b.owner, b.id, b.requested, b.requested + kHeader, b.fill};
            } else if (op == 4) {
                auto it = any_block();
                void* owner = any_owner();
                uint64_t id = 4096 + pick(55);
                EXPECT_EQ(e->mem.change_owner_module(e.get(), it->first, owner, id), QN_OK);
                it->second.owner = owner;
                it->second.id = id;
            } else {
                // A destroyed module's blocks move on with their counts.
                s_qn_module* from = modules[pick(3)];
                void* to = any_owner();
                // Every block owned by from passes to to, which may be from itself or nullptr. The
                // model applies the same change to its mirror.
                qn_mem_move_owner(e.get(), from, to);
                for (auto& [p, blk] : model.blocks())
                    if (blk.owner == from) blk.owner = to;
            }
            model.check();
            // The ASSERTs inside check() only leave check() itself, so the test stops here to
            // avoid running on with a broken list.
            if (HasFatalFailure()) return;
        }
        // Once everything is freed, check() must find exactly the engine's baseline blocks and
        // totals again.
        for (auto& [p, blk] : model.blocks()) e->mem.deallocate(e.get(), p);
        model.blocks().clear();
        model.check();
    }
}

TEST(Memory, ReallocateMovesCountersFromTheRecordedOwner)
{
    // A module that reallocates another's block (as the registry does with
    // dependency lists) must not make counters drift or go negative.
    TestEngine e;
    s_qn_module owner = fake_module("owner"), other = fake_module("other");
    void* p = e->mem.allocate(e.get(), &owner, QN_MEM_INDEX_LIST, 64);
    // The block's counters leave the module recorded in its header, not the caller, and the
    // reallocated block then belongs to other at its new size.
    p = e->mem.reallocate(e.get(), &other, QN_MEM_INDEX_LIST, p, 512, 0);
    EXPECT_EQ(owner.physical_bytes, 0);
    EXPECT_EQ(owner.requested_bytes, 0);
    EXPECT_EQ(other.physical_bytes, 512 + kHeader);
    EXPECT_EQ(other.requested_bytes, 512);
    e->mem.deallocate(e.get(), p);
    EXPECT_EQ(other.physical_bytes, 0);
}

TEST(Memory, EdgeCases)
{
    TestEngine e;
    s_qn_mem_internal* m = mem(e.get());
    int64_t count = m->block_count;

    // Deallocating NULL changes nothing.
    EXPECT_EQ(e->mem.deallocate(e.get(), nullptr), QN_OK);
    EXPECT_EQ(m->block_count, count);

    // Reallocating NULL allocates.
    void* p = e->mem.reallocate(e.get(), nullptr, QN_MEM_HEX_TEXT, nullptr, 100, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->block_count, count + 1);
    EXPECT_EQ(m->first_block, header(p));

    // A small block shrinks in place.
    void* q = e->mem.reallocate(e.get(), nullptr, QN_MEM_HEX_TEXT, p, 10, 1);
    EXPECT_EQ(q, p);
    EXPECT_EQ(e->mem.size(e.get(), q), 10);
    // The in-place shrink keeps the old physical size while size() reports the new request.
    EXPECT_EQ(header(q)->physical_size, 100 + kHeader);

    // Growing the head keeps the list walkable from the head.
    void* older = e->mem.allocate(e.get(), nullptr, QN_MEM_HEX_TEXT, 8);
    void* head = e->mem.allocate(e.get(), nullptr, QN_MEM_HEX_TEXT, 8);
    // A megabyte forces a move. The moved block must take the head slot and relink to its older
    // neighbour both ways.
    head = e->mem.reallocate(e.get(), nullptr, QN_MEM_HEX_TEXT, head, 1 << 20, 0);
    EXPECT_EQ(m->first_block, header(head));
    EXPECT_EQ(header(head)->older, header(older));
    EXPECT_EQ(header(older)->newer, header(head));

    // Deallocating the head moves the head to the next older block.
    e->mem.deallocate(e.get(), head);
    EXPECT_EQ(m->first_block, header(older));
    EXPECT_EQ(header(older)->newer, nullptr);

    // Compare.
    void* x = e->mem.allocate(e.get(), nullptr, 0, 4);
    void* y = e->mem.allocate(e.get(), nullptr, 0, 4);
    void* z = e->mem.allocate(e.get(), nullptr, 0, 5);
    std::memcpy(x, "abcd", 4);
    std::memcpy(y, "abcd", 4);
    std::memcpy(z, "abcde", 5);
    // compare returns 1 for equal and 0 otherwise. Two NULLs count as equal, one NULL as unequal,
    // and blocks of different length differ even with the engine argument left NULL.
    EXPECT_EQ(e->mem.compare(e.get(), nullptr, nullptr), 1);
    EXPECT_EQ(e->mem.compare(e.get(), nullptr, x), 0);
    EXPECT_EQ(e->mem.compare(e.get(), x, nullptr), 0);
    EXPECT_EQ(e->mem.compare(e.get(), x, y), 1);
    EXPECT_EQ(e->mem.compare(nullptr, x, z), 0);
    std::memcpy(y, "abce", 4);
    EXPECT_EQ(e->mem.compare(e.get(), x, y), 0);

    // Duplicate keeps owner, purpose and bytes.
    s_qn_module mod = fake_module("mod");
    // A non-null handle, set here as for the open modules in the listing test.
    mod.handle = &mod;
    void* d = e->mem.allocate(e.get(), &mod, QN_MEM_MODULE_PAD, 10);
    std::memcpy(d, "0123456789", 10);
    void* dup = e->mem.duplicate(e.get(), d);
    EXPECT_NE(dup, d);
    EXPECT_EQ(e->mem.size(e.get(), dup), 10);
    EXPECT_EQ(std::memcmp(dup, d, 10), 0);
    EXPECT_EQ(e->mem.owner_module(e.get(), dup), &mod);
    EXPECT_EQ(qn_mem_use_id(e.get(), dup), QN_MEM_MODULE_PAD);

    // Owners and engines.
    EXPECT_EQ(e->mem.owner_engine(nullptr), nullptr);
    EXPECT_EQ(e->mem.owner_engine(x), e.get());
    EXPECT_EQ(e->mem.owner_module(e.get(), x), nullptr);

    // Changing to the same owner changes only the purpose; totals never move.
    int64_t phys = m->physical_bytes, reqst = m->requested_bytes;
    EXPECT_EQ(e->mem.change_owner_module(e.get(), d, &mod, QN_MEM_HEX_TEXT), QN_OK);
    EXPECT_EQ(qn_mem_use_id(e.get(), d), QN_MEM_HEX_TEXT);
    // mod owns both d and its duplicate, each 10 bytes plus a header. Moving d to nullptr leaves
    // only the duplicate, while the engine totals stay where they were.
    EXPECT_EQ(mod.physical_bytes, 2 * (10 + kHeader));
    EXPECT_EQ(e->mem.change_owner_module(e.get(), d, nullptr, QN_MEM_HEX_TEXT), QN_OK);
    EXPECT_EQ(mod.physical_bytes, 10 + kHeader);
    EXPECT_EQ(m->physical_bytes, phys);
    EXPECT_EQ(m->requested_bytes, reqst);

    // The public totals report the same figures as the internal record.
    EXPECT_EQ(qn_mem_allocated_count(e.get()), m->block_count);
    EXPECT_EQ(qn_mem_allocated_phys(e.get()), m->physical_bytes);
    EXPECT_EQ(qn_mem_allocated_reqst(e.get()), m->requested_bytes);
}

TEST(Memory, LargeSizesUseSixtyFourBits)
{
    TestEngine e;
    // Just under 2 GiB: a 32-bit sum with the header would turn negative.
    void* p = e->mem.allocate(e.get(), nullptr, 0, 300);
    int64_t big = 0x7FFFFFF0;
    void* q = e->mem.reallocate(e.get(), nullptr, 0, p, big, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(e->mem.size(e.get(), q), big);
    EXPECT_EQ(header(q)->physical_size, big + kHeader);
    // Touches the last byte, so the whole span must really be usable.
    static_cast<char*>(q)[big - 1] = 1;
    e->mem.deallocate(e.get(), q);
}

TEST(MemoryDeath, Preconditions)
{
    TestEngine e;
    // A zeroed set whose version is first wrong, then right with no memory internals, reaches each
    // engine check in turn.
    _s_qn_ctrl_set_1_1 other{};
    other.version = 7;
    EXPECT_DEATH(e->mem.allocate(nullptr, nullptr, 0, 1), "NULL != engine");
    EXPECT_DEATH(e->mem.allocate(&other, nullptr, 0, 1), "QN_CTRL_SET_VERSION == engine->version");
    other.version = QN_CTRL_SET_VERSION;
    EXPECT_DEATH(e->mem.allocate(&other, nullptr, 0, 1), "NULL != engine->mem.internal");
    EXPECT_DEATH(e->mem.size(e.get(), nullptr), "NULL != mem");
    EXPECT_DEATH(e->mem.duplicate(e.get(), nullptr), "NULL != mem");
    EXPECT_DEATH(e->mem.list(e.get(), nullptr), "NULL != callback");
    // A negative size is refused. So is one near INT64_MAX, where adding the header would
    // overflow.
    EXPECT_DEATH(e->mem.allocate(e.get(), nullptr, 0, -1), "invalid engine block size");
    void* p = e->mem.allocate(e.get(), nullptr, 0, 1);
    EXPECT_DEATH(e->mem.reallocate(e.get(), nullptr, 0, p, INT64_MAX - 10, 0), "invalid engine block size");
}

TEST(MemoryTerm, FreesEveryBlockOnce)
{
    // Built by hand rather than through TestEngine, so the test alone controls setup and the
    // single term.
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    record->version = QN_CTRL_SET_VERSION;
    p_qn e = record.get();
    ASSERT_EQ(module_control(e, nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);
    e->str.compare_str = stub_compare_str;
    e->str.unmanaged_str = stub_unmanaged_str;
    // Two hundred records go past the initial capacity of 128, so term must also free a grown
    // record array.
    for (int i = 0; i < 200; ++i) e->mem.rec_register(e, ("r" + std::to_string(i)).c_str(), 16);
    e->mem.allocate(e, nullptr, 0, 10);
    EXPECT_EQ(e->mem.term(e), QN_OK);
    EXPECT_EQ(e->mem.internal, nullptr);
    EXPECT_EQ(e->internal, nullptr);
    EXPECT_EQ(e->mem.records, nullptr);
    EXPECT_EQ(e->mem.record_capacity, 0);
    // After the first term the internal pointers are cleared, so a repeat has nothing left to
    // free.
    EXPECT_EQ(e->mem.term(e), QN_OK) << "a second term has nothing to do";
}

TEST(NamedRecords, RegisterFindRetrieveRelease)
{
    TestEngine e;
    double now_value = 45000.25;
    EXPECT_EQ(e->mem.record_capacity, 128);

    std::vector<int64_t> idx;
    for (int i = 0; i < 5; ++i) idx.push_back(e->mem.rec_register(e.get(), ("rec" + std::to_string(i)).c_str(), 32));
    EXPECT_EQ(idx, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(e->mem.rec_find(e.get(), "rec3"), 3);
    EXPECT_EQ(e->mem.rec_find(e.get(), "none"), -1);

    // Each record's data is preceded by an s_qn_mem_record holding its name and registration time.
    auto* head = static_cast<s_qn_mem_record*>(e->mem.rec_retrieve(e.get(), 2)) - 1;
    EXPECT_EQ(head->registered, QN_PLACEHOLDER_TIME) << "no clock before the system module";
    EXPECT_STREQ(head->record_name, "rec2");
    std::memset(e->mem.rec_retrieve(e.get(), 2), 0x5A, 32);

    // A duplicate name is refused and reported.
    EXPECT_EQ(e->mem.rec_register(e.get(), "rec1", 8), -1);
    // Pushed with flags 0, so the engine's default flags come back.
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{
                                       {QN_ERR_DUPLICATE, e->local.error_flags,
                                        "Duplicate record name sent to qn_mem_rec_register."}}));

    // Release frees the slot for the next registration, lowest first.
    int64_t blocks = mem(e.get())->block_count;
    e->mem.rec_release(e.get(), 3);
    // Releasing one record drops the block count by two.
    EXPECT_EQ(mem(e.get())->block_count, blocks - 2);
    EXPECT_EQ(e->mem.rec_retrieve(e.get(), 3), nullptr);
    // Static so the capture-free lambda can read it and still convert to the function pointer that
    // time_now needs.
    static double clock;
    clock = now_value;
    e->sys.time_now = [](p_qn) { return clock; };
    // Slot 3 is the lowest free one, so it is reused. Now that time_now is set, the registration
    // time comes from the clock.
    EXPECT_EQ(e->mem.rec_register(e.get(), "again", 8), 3);
    EXPECT_EQ((static_cast<s_qn_mem_record*>(e->mem.rec_retrieve(e.get(), 3)) - 1)->registered, now_value);

    // Indexes outside the array or naming an empty entry are harmless.
    for (int64_t bad : {int64_t{-1}, int64_t{5}, int64_t{127}, int64_t{128}, INT64_MAX, INT64_MIN}) {
        EXPECT_EQ(e->mem.rec_retrieve(e.get(), bad), nullptr) << bad;
        e->mem.rec_release(e.get(), bad);
    }
    // The earlier release freed two blocks and "again" added two back.
    EXPECT_EQ(mem(e.get())->block_count, blocks - 2 + 2);
}

TEST(NamedRecords, TheHundredAndTwentyNinthGrowsTheArray)
{
    TestEngine e;
    for (int i = 0; i < 128; ++i) ASSERT_EQ(e->mem.rec_register(e.get(), ("n" + std::to_string(i)).c_str(), 0), i);
    EXPECT_EQ(e->mem.record_capacity, 128);
    // The 129th registration doubles the capacity to 256. The array itself is a tracked block
    // tagged with its own purpose.
    EXPECT_EQ(e->mem.rec_register(e.get(), "n128", 0), 128);
    EXPECT_EQ(e->mem.record_capacity, 256);
    EXPECT_EQ(qn_mem_use_id(e.get(), e->mem.records), QN_MEM_MEM_RECORDS);
    // The new half starts empty, and existing entries are still found after the move.
    for (int i = 129; i < 256; ++i) EXPECT_EQ(e->mem.records[i], nullptr);
    EXPECT_EQ(e->mem.rec_find(e.get(), "n127"), 127);
}

struct listed {
    std::string module, use;
    int64_t requested, physical;
};
// Global because list takes a plain function pointer, so the callback cannot capture anything.
std::vector<listed> g_listed;

int64_t list_cb(p_qn, p_qn_str module, p_qn_str id, int64_t req, int64_t phys)
{
    g_listed.push_back({module, id, req, phys});
    return 0;
}

// A module's answer to the string request for a memory-use identifier: a
// text for the module pad, none for anything else.
int64_t pad_text_call(p_qn, void*, uint64_t cmd, void* pdat, int64_t, uint64_t udat)
{
    if (cmd == QN_MOD_CMD_STRING && udat == QN_MEM_MODULE_PAD) *static_cast<p_qn_str*>(pdat) = "module pad";
    return QN_OK;
}

TEST(MemoryList, NamesEachBlocksOwnerAndUseNewestFirst)
{
    TestEngine e;
    p_qn q = e.get();
    // Owners as the module collection knows them: open, closed, or not in it.
    s_qn_module open = fake_module("open"), closed = fake_module("closed"), unlisted = fake_module("unlisted");
    for (s_qn_module* m : {&open, &closed, &unlisted}) {
        m->handle = m;
        m->call = pad_text_call;
    }
    q->module_collection = q->sess.collection_create(q, "listed modules");
    for (s_qn_module* m : {&open, &closed}) {
        // Uids are keyed by the module pointer, so the listing can map a block's owner back to its
        // collection entry name.
        _s_qn_typed_datum key{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
        key.value.ptr = m;
        void* uid = q->sess.uid_open(q, q->module_collection, &key, (std::string(m->name) + " module").c_str());
        ASSERT_NE(uid, nullptr);
        if (m == &closed) q->sess.uid_close(q, q->module_collection, uid);
    }

    void* a = q->mem.allocate(q, nullptr, QN_MEM_HEX_TEXT, 100);
    // Shrunk in place, so it is listed with request 10 but physical 100. The listed physical
    // figure leaves out the header, as the 4-byte block listed as 4 shows.
    a = q->mem.reallocate(q, nullptr, QN_MEM_HEX_TEXT, a, 10, 0);
    q->mem.allocate(q, &unlisted, QN_MEM_MODULE_PAD, 1);
    q->mem.allocate(q, &closed, QN_MEM_MODULE_PAD, 2);
    q->mem.allocate(q, &open, QN_MEM_HEX_TEXT, 3);
    q->mem.allocate(q, &open, QN_MEM_MODULE_PAD, 4);
    g_listed.clear();
    q->mem.list(q, list_cb);
    const listed expected[] = {
        {"open module", "module pad", 4, 4},
        {"open module", "Unknown memory use", 3, 3},  // the module has no text for it
        {"closed module", "Unknown memory use", 2, 2},  // a closed module is not asked
        {"Unregistered Module", "Unknown memory use", 1, 1},
        {"Unregistered Module", "Unknown memory use", 10, 100},
    };
    // The engine's own blocks and the collection's appear after these five, so only the first five
    // are compared one by one.
    ASSERT_EQ(static_cast<int64_t>(g_listed.size()), mem(q)->block_count) << "every block, the collection's too";
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_listed[i].module, expected[i].module);
        EXPECT_EQ(g_listed[i].use, expected[i].use);
        EXPECT_EQ(g_listed[i].requested, expected[i].requested);
        EXPECT_EQ(g_listed[i].physical, expected[i].physical);
    }
    q->sess.collection_destroy(q, q->module_collection);
    q->module_collection = nullptr;
}

std::vector<std::pair<std::string, int64_t>> g_enumerated;

int64_t enum_cb(p_qn, p_qn_str id, void* module, int64_t reqst, int64_t phys)
{
    // A NULL identifier is recorded as "(null)", so a missing resource text still shows in the
    // results.
    g_enumerated.push_back({id ? id : "(null)", reqst});
    return 0;
}

TEST(MemoryEnum, WalksNewestFirstWithResourceTexts)
{
    TestEngine e;
    e->mem.allocate(e.get(), nullptr, QN_MEM_HEX_TEXT, 3);
    e->mem.allocate(e.get(), nullptr, QN_MEM_MODULE, 4);
    // Only QN_MEM_MODULE gets a text, so the hex-text block reports a NULL identifier.
    e->local.string_resource = [](p_qn, uint64_t code) -> p_qn_str { return code == QN_MEM_MODULE ? "module" : nullptr; };
    g_enumerated.clear();
    EXPECT_EQ(e->mem.enum_(e.get(), enum_cb), QN_OK);
    // The engine's older blocks follow these two; only the two newest are checked.
    ASSERT_GE(g_enumerated.size(), 2u);
    EXPECT_EQ(g_enumerated[0], (std::pair<std::string, int64_t>{"module", 4}));
    EXPECT_EQ(g_enumerated[1], (std::pair<std::string, int64_t>{"(null)", 3}));
}

}  // namespace
}  // namespace qn::test

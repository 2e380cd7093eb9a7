// The module registry: modules registered on an engine, their dependencies
// and levels, the walks that drive their life cycle in level order, pads and
// installing a module by name.
#include <algorithm>
#include <string>
#include <vector>

#include "qn_internal.h"

namespace qn {
namespace {

// The modules array grows by this many slots each time it fills. One slot past the capacity is
// always allocated and kept null, so a walk over the array can stop at a null.
constexpr int32_t kArrayGrowth = 32;
// Provider and consumer uid lists grow by this many entries once no empty slot is left. They have
// no extra null slot, so readers must stop at the capacity as well as at the first null.
constexpr int32_t kListGrowth = 8;
// Largest pad, in bytes, that mod_pad_create accepts. Negative or larger requests get
// QN_RESOURCES.
constexpr int64_t kMaxPad = 99999;

// Flags for failures that are shown but let a walk or a deregistration go on, as send_step and
// mod_deregister use them.
constexpr uint64_t kFlagsShowContinue = QN_NOTIFY_SHOW | QN_NOTIFY_ERROR_CONTINUE;  // 289
// Flags for failures that are shown and abort, used for a missing provider, a failed start and a
// failed install.
constexpr uint64_t kFlagsShowAbort = QN_NOTIFY_SHOW | QN_NOTIFY_ERROR_ABORT;        // 297

// Handles given out by this registry are cast straight back to their records, with no lookup or
// validity check.
s_qn_module* mod_of(void* handle) { return static_cast<s_qn_module*>(handle); }

// Asserts that the engine and its internal state both exist, then returns the internal state. Most
// slots call it first, even those that ignore the result.
s_qn_engine_internal* checked(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    s_qn_engine_internal* in = qn_engine_internal(engine);
    QN_ASSERT(in != nullptr, "NULL != engine->internal");
    return in;
}

// ------------------------------------------------------------- reporting ---

void notify(p_qn engine, uint64_t flags, const std::string& text)
{
    // Only the C string of the text goes to the local notify service, so the text need only live
    // until the call returns.
    engine->local.notify_send(engine, flags, text.c_str());
}

// The error list takes the text from the ring and owns it from then on.
void push(p_qn engine, int64_t code, uint64_t flags, const std::string& text)
{
    // The text sits in a temporary std::string, so it is first copied into an engine string before
    // the error list receives it.
    p_qn_str owned = engine->str.concatenate(engine, text.c_str(), nullptr);
    engine->str.release_buffer(engine, owned);
    engine->error_push_str(engine, code, flags, owned, 1);
}

std::string resource_text(p_qn engine, uint64_t code)
{
    // A missing resource gives an empty string, so callers can still append the module name to it.
    p_qn_str text = engine->local.string_resource(engine, code);
    return text ? text : "";
}

// ----------------------------------------------------------- neighbours ---

s_qn_module* record_of_uid(p_qn engine, void* uid)
{
    // The collection maps a uid to the datum open_uid stored, and that datum's pointer is the
    // record. A uid it does not know gives null.
    p_qn_typed_datum d = engine->sess.uid_datum_from_uid(engine, engine->module_collection, uid);
    return d ? static_cast<s_qn_module*>(d->value.ptr) : nullptr;
}

// The uids in use stand at the front of a list; the rest are 0. The list
// is taken by reference to the record's fields: a module call during a walk
// may grow it, so it is read afresh every round.
template <class F>
void for_each_uid(void** const& list, const int32_t& capacity, F f)
{
    // Capacity is tested before the slot, so a full list with no trailing null is never read past
    // its end.
    for (int32_t i = 0; i < capacity && list[i] != nullptr; ++i) f(list[i]);
}

// Stops at the first result other than 5 and gives it.
template <class F>
int64_t for_each_uid_until(void** const& list, const int32_t& capacity, F f)
{
    for (int32_t i = 0; i < capacity && list[i] != nullptr; ++i) {
        int64_t res = f(list[i]);
        // Uids after a failing one are not visited.
        if (res != QN_OK) return res;
    }
    return QN_OK;
}

// Fills the first empty slot. Duplicates are not checked, so adding the same uid twice stores it
// twice; destroy_record repeats remove_uid until none is left.
void add_uid(p_qn engine, void*** list, int32_t* capacity, void* uid, s_qn_module* added)
{
    for (int32_t i = 0; i < *capacity; ++i) {
        if ((*list)[i] == nullptr) {
            (*list)[i] = uid;
            return;
        }
    }
    // The grown block is reallocated with `added` as its owner module. Existing entries stay and
    // the new tail is zeroed. Example: capacity 8 and full gives grown 16, slots 8 to 15 nulled
    // and uid placed in slot 8.
    int32_t old = *capacity;
    int32_t grown = old + kListGrowth;
    auto** fresh = static_cast<void**>(engine->mem.reallocate(
        engine, added, QN_MEM_INDEX_LIST, *list, static_cast<int64_t>(grown) * static_cast<int64_t>(sizeof(void*)), 0));
    std::fill(fresh + old, fresh + grown, nullptr);
    fresh[old] = uid;
    *list = fresh;
    *capacity = grown;
}

// Removes the first entry holding uid; false when none does.
bool remove_uid(void** list, int32_t capacity, void* uid)
{
    // Example: removing B from [A,B,C,0] stops i at 1, shifts C into slot 1 and nulls slot 2,
    // giving [A,C,0,0]. The order of the remaining uids is kept.
    int32_t i = 0;
    while (i < capacity && list[i] != nullptr && list[i] != uid) ++i;
    if (i == capacity || list[i] == nullptr) return false;
    for (; i + 1 < capacity && list[i + 1] != nullptr; ++i) list[i] = list[i + 1];
    list[i] = nullptr;
    return true;
}

// ---------------------------------------------------------------- levels ---

void recompute_max_level(s_qn_engine_internal* in)
{
    // Starts at 0, so an engine whose only record is the own module has max level 0.
    int32_t top = 0;
    for (int32_t i = 0; i < in->module_count; ++i) top = std::max(top, mod_of(in->modules[i])->level);
    in->max_level = top;
}

// Sets the level to one above the highest provider, or to 1 when there are no providers. Example:
// providers at levels 1 and 3 give 4. It does not lift or lower the module's consumers.
int64_t recompute_level(p_qn engine, s_qn_module* m)
{
    // The own module stands below everything at 0, whatever it may consume.
    if (m->handle == engine->module) return QN_OK;
    int32_t level = 1;
    for (int32_t i = 0; i < m->provider_capacity && m->providers[i] != nullptr; ++i) {
        void* uid = m->providers[i];
        int64_t open = engine->sess.uid_is_uid_open(engine, engine->module_collection, uid);
        // A provider uid that is no longer open pushes an aborting error and returns the session
        // result, leaving m->level as it was.
        if (open != QN_TRUE) {
            p_qn_str name = engine->sess.uid_name_from_uid(engine, engine->module_collection, uid);
            push(engine, open, kFlagsShowAbort,
                 std::string("Failed to find open module '") + (name ? name : "") + "' in module hierarchy scan.");
            return open;
        }
        level = std::max(level, record_of_uid(engine, uid)->level + 1);
    }
    m->level = level;
    return QN_OK;
}

// A raised module lifts its consumers in turn, so that every consumer
// stays above all its providers and the walks reach them in order.
void raise_consumers(p_qn engine, s_qn_engine_internal* in, s_qn_module* from)
{
    // Along acyclic paths no module rises more than the module count above
    // the first; only a cycle, which callers must avoid, would go on.
    const int64_t limit = static_cast<int64_t>(from->level) + in->module_count;
    // Work stack of modules whose level has just changed; each one is popped and its consumers are
    // checked.
    std::vector<s_qn_module*> raised{from};
    while (!raised.empty()) {
        s_qn_module* m = raised.back();
        raised.pop_back();
        // A module at or past the limit does not pass its level on, so the loop ends even if the
        // lists form a cycle.
        if (m->level >= limit) continue;
        for_each_uid(m->consumers, m->consumer_capacity, [&](void* uid) {
            s_qn_module* c = record_of_uid(engine, uid);
            // Only consumers not already above m are lifted, to m's level plus one, and then
            // pushed so that their own consumers follow. Example: with m at 3, a consumer at 2
            // becomes 4 and one at 5 is left alone.
            if (c != nullptr && c->level <= m->level) {
                c->level = m->level + 1;
                raised.push_back(c);
            }
        });
    }
}

// ------------------------------------------------------------ the calls ---

int64_t state_of(p_qn engine, s_qn_module* m)
{
    uint64_t state = 0;
    // The module writes its state into the out parameter. If the call itself fails, QN_ERROR is
    // given in place of a state.
    int64_t res = m->call(engine, m->handle, QN_MOD_CMD_STATE, &state, 0, 0);
    return res == QN_OK ? static_cast<int64_t>(state) : QN_ERROR;
}

// One life-cycle command, with the text that announces it and the text that reports its failure.
// The four constants below are what the walks receive.
struct walk_step {
    uint64_t cmd;
    const char* attempt;
    const char* failed;
};

constexpr walk_step kInitiate{QN_MOD_CMD_INITIATE, "Attempting to initiate module '",
                              "Quenor core failed to initiate module: "};
constexpr walk_step kStart{QN_MOD_CMD_START, "Attempting to start module '", "Quenor core failed to start module: "};
constexpr walk_step kStop{QN_MOD_CMD_STOP, "Attempting to stop module '", "Quenor core failed to stop module: "};
constexpr walk_step kTerminate{QN_MOD_CMD_TERMINATE, "Attempting to terminate module '",
                               "Quenor core failed to terminate module: "};

// Announces the step, sends the command with the module's own handle as data, and pushes a
// continuing error on failure. The module's result is returned so the walks can stop on it.
int64_t send_step(p_qn engine, s_qn_module* m, const walk_step& step)
{
    notify(engine, QN_NOTIFY_NOTIFICATION, std::string(step.attempt) + m->name + "'.");
    int64_t res = m->call(engine, m->handle, step.cmd, m->handle, 0, 0);
    if (res != QN_OK) push(engine, res, kFlagsShowContinue, std::string(step.failed) + m->name);
    return res;
}

// Providers level by level from 1 up, then the module itself.
int64_t walk_providers(p_qn engine, s_qn_module* m, const walk_step& step)
{
    // Round by round from level 1 up to m's level, the providers at exactly that level are walked
    // recursively, so their own providers go first. The own module sits at level 0 and is never
    // matched. A provider reached along several paths gets the step each time, except that start
    // skips modules already running. Example: m at 3 with P1 at 1 and P2 at 2: P1 is walked in
    // round 1 and P2 in round 2, then m.
    int32_t top = m->level;
    for (int32_t level = 1; level <= top; ++level) {
        int64_t res = for_each_uid_until(m->providers, m->provider_capacity, [&](void* uid) {
            s_qn_module* p = record_of_uid(engine, uid);
            return p != nullptr && p->level == level ? walk_providers(engine, p, step) : QN_OK;
        });
        if (res != QN_OK) return res;
    }
    // Start skips a module that already reports QN_RUNNING. Every other step is always sent.
    if (step.cmd == QN_MOD_CMD_START && state_of(engine, m) == QN_RUNNING) return QN_OK;
    return send_step(engine, m, step);
}

// Consumers level by level from the top down, then the module itself.
int64_t walk_consumers(p_qn engine, s_qn_module* m, const walk_step& step)
{
    // Rounds run from the engine-wide max level down to m's level, so the most dependent consumers
    // get stop or terminate before the modules they rely on, and m comes last. Example: m at 1
    // with consumers at 2 and 4 and max level 4: the level-4 consumer goes in round 4, the level-2
    // one in round 2, then m.
    int32_t top = qn_engine_internal(engine)->max_level;
    for (int32_t level = top; level >= m->level; --level) {
        int64_t res = for_each_uid_until(m->consumers, m->consumer_capacity, [&](void* uid) {
            s_qn_module* c = record_of_uid(engine, uid);
            return c != nullptr && c->level == level ? walk_consumers(engine, c, step) : QN_OK;
        });
        if (res != QN_OK) return res;
    }
    return send_step(engine, m, step);
}

// ------------------------------------------------------------- records ---

s_qn_module* create_record(p_qn engine, p_qn_str name, f_qn_module_call call)
{
    s_qn_engine_internal* in = checked(engine);
    auto* m = static_cast<s_qn_module*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_MODULE, sizeof(s_qn_module)));
    *m = s_qn_module{engine, -1, m, nullptr, call, nullptr, nullptr, nullptr, 0, 1, nullptr, 0, 0, 0};
    // The first record created becomes the engine's own module. It takes ownership of its own
    // block, the string service is initialised, and the modules array is made if none exists yet.
    if (engine->module == nullptr) {
        // Counters start at 0 above, so owning itself counts the record.
        engine->module = m;
        engine->mem.change_owner_module(engine, m, m, QN_MEM_MODULE);
        engine->str.init(engine);
        if (in->module_capacity == 0) {
            in->max_level = 0;
            in->module_count = 0;
            in->modules = static_cast<void**>(engine->mem.allocate(
                engine, m, QN_MEM_MODULE_ARRAY, static_cast<int64_t>(kArrayGrowth + 1) * static_cast<int64_t>(sizeof(void*))));
            std::fill(in->modules, in->modules + kArrayGrowth + 1, nullptr);
            in->module_capacity = kArrayGrowth;
        }
    }
    // The name is copied into an engine string owned by the own module, so the caller's name need
    // not outlive the call.
    p_qn_str copy = engine->str.unmanaged_str(engine, name);
    engine->mem.change_owner_module(engine, const_cast<char*>(copy), engine->module, QN_MEM_MODULE_NAME);
    m->name = copy;

    // Growth keeps the trailing null slot. Example: 32 entries full gives capacity 64 in 65 slots,
    // with slots 32 to 64 nulled.
    if (in->module_count == in->module_capacity) {
        int32_t capacity = in->module_capacity + kArrayGrowth;
        in->modules = static_cast<void**>(engine->mem.reallocate(
            engine, engine->module, QN_MEM_MODULE_ARRAY, in->modules,
            static_cast<int64_t>(capacity + 1) * static_cast<int64_t>(sizeof(void*)), 0));
        std::fill(in->modules + in->module_capacity, in->modules + capacity + 1, nullptr);
        in->module_capacity = capacity;
    }
    // The index lets destroy_record find the record's slot and close the gap it leaves.
    m->index = in->module_count;
    in->modules[in->module_count++] = m;
    return m;
}

// Wraps the record pointer in a pointer-typed datum and opens a uid for it under the module name.
// The session engine's service performs the open, which for the own module is engine->core. The
// result may be null.
void* open_uid(p_qn engine, p_qn session_engine, s_qn_module* m)
{
    _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
    d.value.ptr = m;
    return session_engine->sess.uid_open(engine, engine->module_collection, &d, m->name);
}

// Nothing may keep reaching a destroyed record: its uid leaves every list,
// and what it still owns passes to the own module before it is freed.
void destroy_record(p_qn engine, s_qn_module* m)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(engine->module_collection != nullptr, "engine->module_collection");
    // The uid is closed first, so record_of_uid no longer maps it to this record.
    if (m->uid != nullptr) engine->sess.uid_close(engine, engine->module_collection, m->uid);

    QN_ASSERT(m->index >= 0 && m->index < in->module_count && in->modules[m->index] == m, "module in array");
    // Shifts each later entry down one slot and updates its index; the trailing null is copied
    // down last and ends the loop. Example: removing B at 1 from [A,B,C,0] moves C to slot 1 with
    // index 1, and the null moves into slot 2.
    for (int64_t i = m->index; in->modules[i] != nullptr; ++i) {
        in->modules[i] = in->modules[i + 1];
        if (in->modules[i] != nullptr) mod_of(in->modules[i])->index = i;
    }
    in->module_count -= 1;

    if (m->uid != nullptr) {
        for (int32_t i = 0; i < in->module_count; ++i) {
            s_qn_module* other = mod_of(in->modules[i]);
            bool was_provider = false;
            while (remove_uid(other->providers, other->provider_capacity, m->uid)) was_provider = true;
            while (remove_uid(other->consumers, other->consumer_capacity, m->uid)) {
            }
            if (was_provider) recompute_level(engine, other);
        }
    }
    recompute_max_level(in);

    // A record other than the own module hands its remaining blocks to the own module first, so
    // freeing it does not free them.
    if (engine->module != m) qn_mem_move_owner(engine, m, engine->module);
    engine->mem.deallocate(engine, const_cast<char*>(m->name));
    engine->mem.deallocate(engine, m->pad);
    engine->mem.deallocate(engine, m->providers);
    engine->mem.deallocate(engine, m->consumers);
    engine->mem.deallocate(engine, m);
}

// ------------------------------------------------------------- the slots ---

int64_t mod_dependency_add(p_qn engine, void* provider, void* consumer)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(provider != nullptr, "NULL != provider");
    QN_ASSERT(consumer != nullptr, "NULL != consumer");
    s_qn_module* p = mod_of(provider);
    s_qn_module* c = mod_of(consumer);
    // Links both sides. The record passed as owner lets each list grow under the module it belongs
    // to.
    add_uid(engine, &c->providers, &c->provider_capacity, p->uid, p);
    add_uid(engine, &p->consumers, &p->consumer_capacity, c->uid, c);
    // The consumer is lifted just above the provider if needed, and the lift spreads to its
    // consumers. Example: provider at 2 and consumer at 1 makes the consumer 3, and its consumers
    // at 3 or below become 4.
    if (c->level <= p->level) {
        c->level = p->level + 1;
        raise_consumers(engine, in, c);
    }
    recompute_max_level(in);
    notify(engine, QN_NOTIFY_INFORMATION,
           std::string("Module '") + c->name + "' now depends on module '" + p->name + "'.");
    return QN_OK;
}

int64_t mod_dependency_remove(p_qn engine, void* provider, void* consumer)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(provider != nullptr, "NULL != provider");
    QN_ASSERT(consumer != nullptr, "NULL != consumer");
    s_qn_module* p = mod_of(provider);
    s_qn_module* c = mod_of(consumer);
    // One entry is taken from each list. The consumer's level is then recomputed from its
    // remaining providers, while its own consumers keep their levels. QN_OK is returned whatever
    // the lists held.
    remove_uid(c->providers, c->provider_capacity, p->uid);
    remove_uid(p->consumers, p->consumer_capacity, c->uid);
    recompute_level(engine, c);
    recompute_max_level(in);
    return QN_OK;
}

void* mod_register(p_qn engine, p_qn_str name, f_qn_module_call call, int64_t initiate)
{
    QN_ASSERT(name != nullptr, "NULL != name");
    QN_ASSERT(call != nullptr, "NULL != call");
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(engine->module_collection != nullptr, "NULL != engine->module_collection");
    QN_ASSERT(engine->internal != nullptr, "NULL != engine->internal");
    s_qn_engine_internal* in = qn_engine_internal(engine);

    // A second module with an open name is refused before the module is even tested.
    if (engine->sess.uid_is_name_open(engine, engine->module_collection, name) == QN_TRUE) {
        push(engine, QN_CONFLICT, 0, resource_text(engine, QN_RES_MOD_DUPLICATE) + name);
        return nullptr;
    }
    // The test call has no handle and comes before any record exists, so a refused module leaves
    // nothing behind.
    if (call(engine, nullptr, QN_MOD_CMD_TEST, nullptr, 0, 0) != QN_OK) {
        push(engine, QN_CONFLICT, 0, resource_text(engine, QN_RES_MOD_TEST) + ", module:" + name);
        return nullptr;
    }
    s_qn_module* m = create_record(engine, name, call);
    m->uid = open_uid(engine, engine, m);
    if (m->uid == nullptr) {
        // The session service has said why; no half-registered module stays.
        destroy_record(engine, m);
        return nullptr;
    }
    // Every registered module becomes a consumer of the own module, so consumer walks from the own
    // module reach it.
    mod_dependency_add(engine, engine->module, m);

    // Only an initiate value of exactly 1 sends populate, with the engine as data, and then
    // initiate. A failure in either sends terminate, destroys the record and returns null.
    if (initiate == 1) {
        bool failed = false;
        if (call(engine, m->handle, QN_MOD_CMD_POPULATE, engine, 0, 0) != QN_OK) {
            push(engine, QN_CONFLICT, 0, resource_text(engine, QN_RES_MOD_POPULATE) + ", module:" + name);
            failed = true;
        } else if (call(engine, m->handle, QN_MOD_CMD_INITIATE, nullptr, 0, 0) != QN_OK) {
            push(engine, QN_CONFLICT, 0, resource_text(engine, QN_RES_MOD_INITIATE) + ", module:" + name);
            failed = true;
        }
        if (failed) {
            call(engine, m->handle, QN_MOD_CMD_TERMINATE, nullptr, 0, 0);
            destroy_record(engine, m);
            return nullptr;
        }
    }
    recompute_max_level(in);
    return m->handle;
}

int64_t mod_deregister(p_qn engine, void* module)
{
    QN_ASSERT(module != QN_INVALID_AS_HANDLE, "module != QN_INVALID_AS_HANDLE");
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(engine->module_collection != nullptr, "NULL != engine->module_collection");
    s_qn_engine_internal* in = checked(engine);
    s_qn_module* m = mod_of(module);
    // Every block of the engine names the own module as its owner: it
    // cannot go while the engine lives.
    if (module == engine->module) {
        // The refusal is pushed and also returned as QN_CONFLICT.
        push(engine, QN_CONFLICT, 0, std::string("The engine's own module '") + m->name + "' cannot be deregistered.");
        return QN_CONFLICT;
    }
    // Stop and then terminate run over m and its consumers from the top level down. Failures are
    // pushed but do not halt deregistration, and the terminate walk's result is what is returned.
    int64_t res = walk_consumers(engine, m, kStop);
    if (res != QN_OK)
        push(engine, res, kFlagsShowContinue,
             std::string("Failed to stop module and consumers for module '") + m->name + "' when deregisterin.");
    res = walk_consumers(engine, m, kTerminate);
    if (res != QN_OK)
        push(engine, res, kFlagsShowContinue,
             std::string("Failed to terminate module and consumers for module '") + m->name + "' when deregistering.");
    // Each other module is dropped as a provider of m, and destroy_record then clears m's uid from
    // the others' lists.
    for (int32_t i = 0; i < in->module_count; ++i) {
        void* other = in->modules[i];
        if (other != module) mod_dependency_remove(engine, other, module);
    }
    destroy_record(engine, m);
    return res;
}

void mod_enumerate(p_qn engine, f_qn_mod_enum_callback mod_cb)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(mod_cb != nullptr, "callback");
    // Callbacks come in array order, which is registration order with the gaps from destroyed
    // records closed.
    for (int32_t i = 0; i < in->module_count; ++i) {
        s_qn_module* m = mod_of(in->modules[i]);
        mod_cb(engine, m->handle, m->name, m->requested_bytes, m->physical_bytes);
    }
}

int64_t mod_pad_create(p_qn engine, void* module, int64_t bytes, p_qn_pointer ptr)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    QN_ASSERT(ptr != nullptr, "NULL != ptr");
    s_qn_module* m = mod_of(module);
    // A module has at most one pad. An existing pad is handed back with QN_ALREADY, and the
    // requested size is ignored.
    if (m->pad != nullptr) {
        *ptr = m->pad;
        return QN_ALREADY;
    }
    if (bytes < 0 || bytes > kMaxPad) return QN_RESOURCES;
    // Zero bytes passes the range check. The pad is owned by the module itself, not by the own
    // module.
    m->pad = engine->mem.allocate(engine, m, QN_MEM_MODULE_PAD, bytes);
    *ptr = m->pad;
    return QN_OK;
}

int64_t mod_pad_retrieve(p_qn engine, void* module, p_qn_pointer ptr)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    QN_ASSERT(ptr != nullptr, "NULL != ptr");
    *ptr = mod_of(module)->pad;
    // With no pad, *ptr is set to null and QN_ERR_NULL is returned.
    return *ptr != nullptr ? QN_OK : QN_ERR_NULL;
}

int64_t mod_pad_destroy(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    engine->mem.deallocate(engine, m->pad);
    // Clearing the pointer lets mod_pad_create make a new pad later.
    m->pad = nullptr;
    return QN_OK;
}

int64_t mod_count(p_qn engine) { return checked(engine)->module_count; }

void* mod_from_index(p_qn engine, int64_t index)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(index > -1, "index > -1");
    // An index at or past the count gives null; a negative one fails the assertion.
    return index < in->module_count ? in->modules[index] : nullptr;
}

int64_t mod_populate(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    // Here the module's own handle is the data, where mod_register passes the engine instead.
    return m->call(engine, m->handle, QN_MOD_CMD_POPULATE, m->handle, 0, 0);
}

int64_t mod_state(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    return state_of(engine, mod_of(module));
}

int64_t mod_initiate(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    int64_t state = state_of(engine, m);
    // Only an uninitiated or running module is walked; providers get initiate before it. Any other
    // state is notified, pushed and refused with QN_NOT_READY.
    if (state == QN_UNINITIATED || state == QN_RUNNING) {
        notify(engine, QN_NOTIFY_NOTIFICATION,
               std::string("Attempting to initiate module '") + m->name +
                   "' after initiating all of its provider modules.");
        return walk_providers(engine, m, kInitiate);
    }
    std::string text = std::string("Can't initiate module: ") + m->name;
    notify(engine, QN_NOTIFY_ERROR_ABORT, text);
    push(engine, QN_NOT_READY, 0, text);
    return QN_NOT_READY;
}

int64_t mod_start(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    int64_t state = state_of(engine, m);
    if (state == QN_RUNNING) return QN_OK;
    // An uninitiated module is initiated with its providers first, and its state is read again. It
    // must then report QN_INITIATED before start walks its providers from level 1 up.
    if (state == QN_UNINITIATED) {
        int64_t res = walk_providers(engine, m, kInitiate);
        if (res != QN_OK) {
            push(engine, res, kFlagsShowAbort, std::string("Can't initiate module '") + m->name + "' and its providers.");
            return res;
        }
        state = state_of(engine, m);
    }
    if (state != QN_INITIATED) {
        push(engine, QN_NOT_READY, 0,
             std::string("Can't start module '") + m->name + "' as it has not been initiated.");
        return QN_NOT_READY;
    }
    notify(engine, QN_NOTIFY_NOTIFICATION, std::string("Starting provider modules requested by '") + m->name + "'.");
    return walk_providers(engine, m, kStart);
}

int64_t mod_stop(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    // The walk's result is returned as is. An error is reported only if m still reports QN_RUNNING
    // afterwards, and it carries the walk's result code.
    int64_t res = walk_consumers(engine, m, kStop);
    if (state_of(engine, m) == QN_RUNNING) {
        std::string text = std::string("Can't stop module: ") + m->name;
        notify(engine, QN_NOTIFY_ERROR_ABORT, text);
        push(engine, res, 0, text);
    }
    return res;
}

int64_t mod_terminate(p_qn engine, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    // Stop must succeed before anything is terminated. The terminate walk then goes top down, and
    // a module that does not end up QN_UNINITIATED is reported.
    int64_t res = mod_stop(engine, module);
    if (res != QN_OK) {
        std::string text = std::string("Terminate request for module '") + m->name + "' filed to ensure stopped.";
        notify(engine, QN_NOTIFY_ERROR_ABORT, text);
        push(engine, res, 0, text);
        return res;
    }
    res = walk_consumers(engine, m, kTerminate);
    if (state_of(engine, m) != QN_UNINITIATED) {
        std::string text = std::string("Can't terminate module: ") + m->name;
        notify(engine, QN_NOTIFY_ERROR_ABORT, text);
        push(engine, res, 0, text);
    }
    return res;
}

p_qn_str mod_name(p_qn engine, void* module)
{
    checked(engine);
    // A null handle gives a null name.
    return module ? mod_of(module)->name : nullptr;
}

void* mod_from_name(p_qn engine, p_qn_str name)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(name != nullptr, "NULL != name");
    // Linear scan by name comparison; the first match in array order wins.
    for (int32_t i = 0; i < in->module_count; ++i) {
        s_qn_module* m = mod_of(in->modules[i]);
        if (engine->str.compare_str(engine, m->name, name) == 0) return m->handle;
    }
    return nullptr;
}

int64_t mod_message(p_qn engine, uint64_t cmd, void* pdat, int64_t sdat, uint64_t udat, void* module)
{
    checked(engine);
    if (module == nullptr) return QN_ERR_HANDLE;
    s_qn_module* m = mod_of(module);
    // Any command, known or not, goes straight to the module's call with the caller's data.
    return m->call(engine, m->handle, cmd, pdat, sdat, udat);
}

int64_t mod_install(p_qn engine, p_qn_str name, ph_qn_module module)
{
    checked(engine);
    QN_ASSERT(name != nullptr, "NULL != name");
    QN_ASSERT(module != nullptr, "NULL != module");
    *module = nullptr;
    void* found = mod_from_name(engine, name);
    if (found == nullptr) {
        // A name not yet registered is loaded through the local library service, which must
        // register it. If the name is still unknown after a successful load, QN_NOT_FOUND is
        // returned.
        int64_t res = engine->local.lib_install(engine, name);
        if (res != QN_OK) return res;
        found = mod_from_name(engine, name);
        if (found == nullptr) {
            push(engine, QN_NOT_FOUND, kFlagsShowAbort, std::string("Failed to load and install module '") + name + "'.");
            return QN_NOT_FOUND;
        }
    }
    // Only an uninitiated module is populated and initiated here. Failures are notified but not
    // returned: the handle is still given with QN_OK.
    if (state_of(engine, mod_of(found)) == QN_UNINITIATED) {
        if (mod_populate(engine, found) != QN_OK)
            notify(engine, kFlagsShowAbort,
                   std::string("Library '") + name + "' failed to populate the engine during module install request.");
        if (mod_initiate(engine, found) != QN_OK)
            notify(engine, kFlagsShowAbort,
                   std::string("Library '") + name + "' failed to initiate the engine during module install request.");
    }
    *module = found;
    return QN_OK;
}

int64_t mod_provider_install(p_qn engine, p_qn_str name, void* consumer, ph_qn_module provider)
{
    checked(engine);
    QN_ASSERT(name != nullptr, "name");
    QN_ASSERT(consumer != nullptr, "consumer");
    QN_ASSERT(provider != nullptr, "provider");
    void* installed = nullptr;
    int64_t res = mod_install(engine, name, &installed);
    if (res != QN_OK) {
        push(engine, res, kFlagsShowAbort,
             std::string("Failed to install module '") + name + "' in module install provider request.");
        return res;
    }
    // The installed module becomes a provider of the consumer, which may raise the consumer's
    // level.
    mod_dependency_add(engine, installed, consumer);
    *provider = installed;
    return QN_OK;
}

}  // namespace

void* qn_module_register_own(p_qn engine, p_qn_str name, f_qn_module_call call)
{
    s_qn_engine_internal* in = checked(engine);
    // Must run before any other module is registered, so that create_record makes this record the
    // own module.
    QN_ASSERT(engine->module == nullptr, "NULL == engine->module");
    QN_ASSERT(engine->core != nullptr, "NULL != engine->core");
    s_qn_module* m = create_record(engine, name, call);
    // The own module is fixed at level 0, below all others.
    m->level = 0;
    // The collection is created here only if none exists, before the uid is opened through the
    // core engine's session service.
    if (engine->module_collection == nullptr)
        engine->module_collection =
            engine->sess.collection_create(engine, "Core Engine Module Session Collection.");
    m->uid = open_uid(engine, engine->core, m);
    recompute_max_level(in);
    return m->handle;
}

void qn_populate_modules(p_qn engine)
{
    // Fills the engine's module slot table with this registry's functions; other code reaches the
    // registry only through these slots.
    auto& s = engine->mod;
    s.register_ = mod_register;
    s.deregister = mod_deregister;
    s.enumerate = mod_enumerate;
    s.dependency_add = mod_dependency_add;
    s.dependency_remove = mod_dependency_remove;
    s.pad_create = mod_pad_create;
    s.pad_retrieve = mod_pad_retrieve;
    s.pad_destroy = mod_pad_destroy;
    s.install = mod_install;
    s.provider_install = mod_provider_install;
    s.count = mod_count;
    s.from_index = mod_from_index;
    s.populate = mod_populate;
    s.initiate = mod_initiate;
    s.start = mod_start;
    s.stop = mod_stop;
    s.terminate = mod_terminate;
    s.name = mod_name;
    s.state = mod_state;
    s.from_name = mod_from_name;
    s.message = mod_message;
}

}  // namespace qn

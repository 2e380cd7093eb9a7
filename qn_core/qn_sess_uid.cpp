// Session collections: named sets of uids, each a stable identity for a name
// across openings, and the process-wide registry of collections.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qn_internal.h"

namespace qn {
namespace {

constexpr int64_t kRegistryGrowth = 16;
constexpr int64_t kFirstUidPlaces = 128;
constexpr int64_t kUidGrowth = 64;

// Every collection of every engine. It outlives any one engine's memory, so
// it lives on the process heap rather than in the engine that first made a
// collection.
s_qn_sess_collection** g_registry = nullptr;
int64_t g_registry_places = 0;
uint64_t g_serials = 0;

// The place holding the handle, -1 when none. Only the registry is read: a
// stale handle points at freed memory.
int64_t place_of(void* collection)
{
    if (collection == nullptr) return -1;
    for (int64_t i = 0; i < g_registry_places; ++i)
        if (g_registry[i] == collection) return i;
    return -1;
}

void push_bad_collection(p_qn engine)
{
    engine->error_push_code(engine, QN_ERR_HANDLE, 0, QN_RES_SESS_BAD_COLLECTION);
}

// The collection behind a handle, NULL when it is not registered.
s_qn_sess_collection* registered(void* collection)
{
    return place_of(collection) < 0 ? nullptr : static_cast<s_qn_sess_collection*>(collection);
}

// Pushes only after the registry's lock is given up.
s_qn_sess_collection* registered_or_push(p_qn engine, void* collection, qn_process_guard& guard)
{
    s_qn_sess_collection* c = registered(collection);
    if (c == nullptr) {
        guard.unlock();
        push_bad_collection(engine);
    }
    return c;
}

double now_or_placeholder(p_qn engine)
{
    return engine->sys.time_now ? engine->sys.time_now(engine) : QN_PLACEHOLDER_TIME;
}

p_qn_str copy_name(p_qn engine, p_qn_str name, uint64_t use_id)
{
    p_qn_str copy = engine->str.unmanaged_str(engine, name);
    engine->mem.change_owner_module(engine, const_cast<char*>(copy), engine->module, use_id);
    return copy;
}

int64_t take_registry_place()
{
    for (int64_t i = 0; i < g_registry_places; ++i)
        if (g_registry[i] == nullptr) return i;
    int64_t old = g_registry_places;
    size_t places = static_cast<size_t>(old + kRegistryGrowth);
    void* grown = std::realloc(g_registry, places * sizeof *g_registry);
    if (grown == nullptr) QN_FATAL("engine memory exhausted");
    g_registry = static_cast<s_qn_sess_collection**>(grown);
    std::memset(static_cast<void*>(g_registry + old), 0, kRegistryGrowth * sizeof *g_registry);
    g_registry_places = old + kRegistryGrowth;
    return old;
}

// What a lookup compares of a uid, copied under the lock.
struct uid_key {
    std::string name;
    _s_qn_typed_datum datum;
};

// The first uid of c for which match(key) holds. The comparisons are slots,
// which a library may replace, so they run without the lock: the keys are
// copied first. A collection's uids are only appended to while it is
// registered, so the first ones copied stay its first ones. Called and
// returning with the lock held through guard; NULL when none matches, and
// *gone when c was destroyed meanwhile.
template <class Match>
s_qn_sess_uid* find_uid(s_qn_sess_collection* c, qn_process_guard& guard, Match match, bool* gone)
{
    *gone = false;
    uint64_t serial = c->serial;
    for (int64_t from = 0;;) {
        int64_t end = c->uid_count;
        std::vector<uid_key> keys;
        keys.reserve(static_cast<size_t>(end - from));
        for (int64_t i = from; i < end; ++i) keys.push_back({c->uids[i]->uid_name, c->uids[i]->datum});
        guard.unlock();
        int64_t hit = -1;
        for (size_t k = 0; k < keys.size() && hit < 0; ++k)
            if (match(keys[k])) hit = from + static_cast<int64_t>(k);
        guard.lock();
        if (registered(c) == nullptr || c->serial != serial) {
            *gone = true;
            return nullptr;
        }
        if (hit >= 0) return c->uids[hit];
        if (c->uid_count == end) return nullptr;
        from = end;
    }
}

auto name_is(p_qn engine, p_qn_str name)
{
    return [engine, name](const uid_key& key) { return engine->str.compare_str(engine, name, key.name.c_str()) == 0; };
}

auto datum_is(p_qn engine, p_qn_typed_datum datum)
{
    return [engine, datum](const uid_key& key) {
        _s_qn_typed_datum held = key.datum;
        return engine->sys.datum_same(engine, &held, datum) == QN_TRUE;
    };
}

// The uid of a registered collection by name or by datum, with the lock
// held through guard as find_uid leaves it.
s_qn_sess_uid* uid_named(p_qn engine, void* collection, p_qn_str name, qn_process_guard& guard)
{
    s_qn_sess_collection* c = registered(collection);
    bool gone = false;
    return c ? find_uid(c, guard, name_is(engine, name), &gone) : nullptr;
}

s_qn_sess_uid* uid_holding(p_qn engine, void* collection, p_qn_typed_datum datum, qn_process_guard& guard)
{
    s_qn_sess_collection* c = registered(collection);
    bool gone = false;
    return c ? find_uid(c, guard, datum_is(engine, datum), &gone) : nullptr;
}

s_qn_sess_uid* uid_of(void* uid) { return static_cast<s_qn_sess_uid*>(uid); }

// ------------------------------------------------------------ collections ---

void* collection_create(p_qn engine, p_qn_str name)
{
    QN_ASSERT(name != nullptr, "NULL != name");
    // Made whole before the registry is locked: the clock, the copy and the
    // blocks are slots.
    double created = now_or_placeholder(engine);
    p_qn_str own_name = copy_name(engine, name, QN_MEM_COLLECTION_NAME);
    auto* c = static_cast<s_qn_sess_collection*>(engine->mem.allocate(
        engine, engine->module, QN_MEM_SESSION_COLLECTION, sizeof(s_qn_sess_collection)));
    size_t uid_bytes = kFirstUidPlaces * sizeof(s_qn_sess_uid*);
    auto** uids = static_cast<s_qn_sess_uid**>(engine->mem.allocate(
        engine, engine->module, QN_MEM_SESSION_UIDS, static_cast<int64_t>(uid_bytes)));
    std::memset(static_cast<void*>(uids), 0, uid_bytes);
    qn_process_guard guard = qn_lock_process();
    int64_t place = take_registry_place();
    *c = s_qn_sess_collection{own_name, created, place, uids, kFirstUidPlaces, 0, ++g_serials, engine};
    g_registry[place] = c;
    return c;
}

void* collection_find(p_qn engine, p_qn_str name)
{
    QN_ASSERT(name != nullptr, "NULL != name");
    std::vector<std::pair<void*, std::string>> known;
    {
        qn_process_guard guard = qn_lock_process();
        for (int64_t i = 0; i < g_registry_places; ++i)
            if (s_qn_sess_collection* c = g_registry[i]) known.emplace_back(c, c->name);
    }
    for (const auto& [c, text] : known)
        if (engine->str.compare_str(engine, name, text.c_str()) == 0) return c;
    return nullptr;
}

void collection_destroy(p_qn engine, void* collection)
{
    QN_ASSERT(collection != QN_INVALID_AS_HANDLE, "QN_INVALID_AS_HANDLE != collection");
    qn_process_guard guard = qn_lock_process();
    int64_t place = place_of(collection);
    if (place < 0) {
        guard.unlock();
        push_bad_collection(engine);
        return;
    }
    g_registry[place] = nullptr;
    guard.unlock();
    auto* c = static_cast<s_qn_sess_collection*>(collection);
    // Out of the registry nothing reaches it any more. The uids' values are
    // their callers'; only the collection's blocks go.
    for (int64_t i = 0; i < c->uid_count; ++i) {
        engine->mem.deallocate(engine, const_cast<char*>(c->uids[i]->uid_name));
        engine->mem.deallocate(engine, c->uids[i]);
    }
    engine->mem.deallocate(engine, c->uids);
    engine->mem.deallocate(engine, const_cast<char*>(c->name));
    engine->mem.deallocate(engine, c);
}

void collection_enum(p_qn engine, f_qn_sess_collection_enum_callback callback)
{
    QN_ASSERT(callback != nullptr, "NULL != callback");
    // The registry is read afresh each round: a callback may create or
    // destroy collections, which can move it. It runs without the lock.
    // The name is copied too: another thread may destroy the collection.
    for (int64_t i = 0;; ++i) {
        s_qn_sess_collection* c = nullptr;
        std::string name;
        {
            qn_process_guard guard = qn_lock_process();
            while (i < g_registry_places && g_registry[i] == nullptr) ++i;
            if (i >= g_registry_places) return;
            c = g_registry[i];
            name = c->name;
        }
        if (callback(engine, c, i, name.c_str()) == 0) return;
    }
}

double collection_created(p_qn engine, void* collection)
{
    qn_process_guard guard = qn_lock_process();
    s_qn_sess_collection* c = registered_or_push(engine, collection, guard);
    return c ? c->created : std::bit_cast<double>(0x7FF8000000000000ULL);
}

p_qn_str collection_name(p_qn engine, void* collection)
{
    qn_process_guard guard = qn_lock_process();
    s_qn_sess_collection* c = registered_or_push(engine, collection, guard);
    return c ? c->name : nullptr;
}

int64_t collection_size(p_qn engine, void* collection)
{
    qn_process_guard guard = qn_lock_process();
    s_qn_sess_collection* c = registered_or_push(engine, collection, guard);
    return c ? c->uid_capacity : -1;
}

// ------------------------------------------------------------------- uids ---

void* uid_open(p_qn engine, void* collection, p_qn_typed_datum datum, p_qn_str name)
{
    QN_ASSERT(name != nullptr, "NULL != name");
    QN_ASSERT(datum != nullptr, "NULL != datum");
    QN_ASSERT(collection != nullptr, "NULL != collection");
    // What a new uid needs is made before the lock is taken (the clock, the
    // copy and the blocks are slots), and dropped again when it exists.
    double now = now_or_placeholder(engine);
    p_qn_str own_name = copy_name(engine, name, QN_MEM_UID_NAME);
    auto* fresh = static_cast<s_qn_sess_uid*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_SESSION_UID, sizeof(s_qn_sess_uid)));
    auto drop_fresh = [&] {
        if (fresh == nullptr) return;
        engine->mem.deallocate(engine, const_cast<char*>(own_name));
        engine->mem.deallocate(engine, fresh);
    };

    qn_process_guard guard = qn_lock_process();
    s_qn_sess_collection* c = registered_or_push(engine, collection, guard);
    bool gone = false;
    s_qn_sess_uid* uid = c ? find_uid(c, guard, name_is(engine, name), &gone) : nullptr;
    if (gone) {
        guard.unlock();
        push_bad_collection(engine);
    }
    if (c == nullptr || gone) {
        drop_fresh();
        return nullptr;
    }
    if (uid != nullptr && uid->open) {
        guard.unlock();
        drop_fresh();
        engine->error_push_code(engine, QN_CONFLICT, 0, QN_RES_SESS_OPEN);
        p_qn_str text = engine->str.concatenate(engine, "Session already open: ", name);
        engine->str.release_buffer(engine, text);
        engine->error_push_str(engine, QN_CONFLICT, 0, text, 1);
        return nullptr;
    }
    if (uid == nullptr) {
        if (c->uid_count == c->uid_capacity) {
            int64_t places = c->uid_capacity + kUidGrowth;
            c->uids = static_cast<s_qn_sess_uid**>(
                qn_mem_reallocate(engine, engine->module, QN_MEM_SESSION_UIDS, c->uids,
                                  places * static_cast<int64_t>(sizeof(s_qn_sess_uid*)), 0));
            c->uid_capacity = places;
        }
        uid = fresh;
        fresh = nullptr;
        *uid = s_qn_sess_uid{{}, c->uid_count, own_name, now, now, 0, c};
        c->uids[c->uid_count++] = uid;
    }
    uid->opened_last = now;
    uid->datum = *datum;
    uid->open = 1;
    guard.unlock();
    drop_fresh();
    return uid;
}

void uid_close(p_qn engine, void* collection, void* uid)
{
    QN_ASSERT(uid != nullptr, "NULL != uid");
    QN_ASSERT(collection != nullptr, "NULL != collection");
    s_qn_sess_uid* u = uid_of(uid);
    qn_process_guard guard = qn_lock_process();
    bool foreign = u->collection != collection;
    u->open = 0;
    guard.unlock();
    if (foreign) engine->error_push_code(engine, QN_ERR_HANDLE, 0, QN_RES_SESS_UID_CLOSE);
}

void* uid_uid_from_name(p_qn engine, void* collection, p_qn_str name)
{
    if (name == nullptr) return nullptr;
    qn_process_guard guard = qn_lock_process();
    return uid_named(engine, collection, name, guard);
}

void* uid_uid_from_datum(p_qn engine, void* collection, p_qn_typed_datum datum)
{
    QN_ASSERT(datum != nullptr, "NULL != datum");
    QN_ASSERT(collection != nullptr, "NULL != collection");
    qn_process_guard guard = qn_lock_process();
    return uid_holding(engine, collection, datum, guard);
}

int64_t uid_is_name_open(p_qn engine, void* collection, p_qn_str name)
{
    if (name == nullptr) return 0;
    qn_process_guard guard = qn_lock_process();
    s_qn_sess_uid* uid = uid_named(engine, collection, name, guard);
    return uid ? uid->open : 0;
}

int64_t uid_is_datum_open(p_qn engine, void* collection, p_qn_typed_datum datum)
{
    if (collection == nullptr || datum == nullptr) return 0;
    qn_process_guard guard = qn_lock_process();
    s_qn_sess_uid* uid = uid_holding(engine, collection, datum, guard);
    return uid ? uid->open : 0;
}

int64_t uid_is_uid_open(p_qn, void* collection, void* uid)
{
    if (collection == nullptr || uid == nullptr) return 0;
    qn_process_guard guard = qn_lock_process();
    return uid_of(uid)->open;
}

p_qn_typed_datum uid_datum_from_name(p_qn engine, void* collection, p_qn_str name)
{
    // The datum is the first field of a uid.
    return static_cast<p_qn_typed_datum>(uid_uid_from_name(engine, collection, name));
}

p_qn_typed_datum uid_datum_from_uid(p_qn engine, void* collection, void* uid)
{
    if (collection == nullptr || uid == nullptr) return nullptr;
    qn_process_guard guard = qn_lock_process();
    bool foreign = uid_of(uid)->collection != collection;
    guard.unlock();
    if (foreign) engine->error_push_code(engine, QN_ERR_HANDLE, 0, QN_RES_SESS_UID_DATUM);
    return &uid_of(uid)->datum;
}

p_qn_str uid_name_from_datum(p_qn engine, void* collection, p_qn_typed_datum datum)
{
    QN_ASSERT(datum != nullptr, "NULL != datum");
    QN_ASSERT(collection != nullptr, "NULL != collection");
    qn_process_guard guard = qn_lock_process();
    s_qn_sess_uid* uid = uid_holding(engine, collection, datum, guard);
    return uid ? uid->uid_name : nullptr;
}

p_qn_str uid_name_from_uid(p_qn engine, void* collection, void* uid)
{
    QN_ASSERT(uid != nullptr, "NULL != uid");
    QN_ASSERT(collection != nullptr, "NULL != collection");
    qn_process_guard guard = qn_lock_process();
    bool foreign = uid_of(uid)->collection != collection;
    guard.unlock();
    if (foreign) engine->error_push_code(engine, QN_ERR_HANDLE, 0, QN_RES_SESS_UID_NAME);
    return uid_of(uid)->uid_name;
}

bool is_placeholder(double t) { return t > 0.0 && t < 1.0; }

}  // namespace

void qn_sess_collections_time_fix(p_qn, double now)
{
    qn_process_guard guard = qn_lock_process();
    for (int64_t i = 0; i < g_registry_places; ++i) {
        s_qn_sess_collection* c = g_registry[i];
        if (c == nullptr) continue;
        if (is_placeholder(c->created)) c->created = now;
        for (int64_t u = 0; u < c->uid_count; ++u) {
            s_qn_sess_uid* uid = c->uids[u];
            if (is_placeholder(uid->opened_first)) uid->opened_first = now;
            if (is_placeholder(uid->opened_last)) uid->opened_last = now;
        }
    }
}

void qn_sess_collections_forget(p_qn engine)
{
    qn_process_guard guard = qn_lock_process();
    for (int64_t i = 0; i < g_registry_places; ++i)
        if (g_registry[i] != nullptr && g_registry[i]->engine == engine) g_registry[i] = nullptr;
}

void qn_populate_sessions(p_qn engine)
{
    auto& s = engine->sess;
    s.collection_create = collection_create;
    s.collection_find = collection_find;
    s.collection_destroy = collection_destroy;
    s.collection_enum = collection_enum;
    s.collection_created = collection_created;
    s.collection_name = collection_name;
    s.collection_size = collection_size;
    s.uid_open = uid_open;
    s.uid_close = uid_close;
    s.uid_is_name_open = uid_is_name_open;
    s.uid_is_datum_open = uid_is_datum_open;
    s.uid_is_uid_open = uid_is_uid_open;
    s.uid_datum_from_name = uid_datum_from_name;
    s.uid_datum_from_uid = uid_datum_from_uid;
    s.uid_uid_from_name = uid_uid_from_name;
    s.uid_uid_from_datum = uid_uid_from_datum;
    s.uid_name_from_datum = uid_name_from_datum;
    s.uid_name_from_uid = uid_name_from_uid;
}

}  // namespace qn

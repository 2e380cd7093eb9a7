// Text-keyed hash tables with a fixed number of buckets. Keys hash by their
// code points, so only well-formed UTF-8 hashes in full; a key that is not is
// still stored and found, and each lookup reports it.
#include <cstring>

#include "qn_internal.h"
#include "qn_utf8.h"

namespace qn {
namespace {

// Largest bucket count hash_table_create accepts; a table keeps the count it was created with.
constexpr int64_t kMaxBuckets = 0x10000;

// One stored key with its datum, doubly linked within its bucket's chain so removal can unlink it
// without walking the chain; the key is the entry's own copy and is freed with it.
struct s_qn_hash_entry {
    p_qn_str key;
    void* datum;
    s_qn_hash_entry* chain_prev;
    s_qn_hash_entry* chain_next;
};

// bucket_entries[b] counts the chain at buckets[b], and entry_count is their sum; entry_new and
// entry_remove keep both in step so that index lookups can skip whole buckets.
struct s_qn_hash_table {
    int64_t bucket_count;
    s_qn_hash_entry** buckets;
    uint32_t* bucket_entries;
    uint32_t entry_count;
};

// Folds the key's code points into an ELF hash. Once a byte is not part of
// a well-formed character nothing more is folded in. Returns false when the
// key is not well formed (or cut off).
bool hash_key(p_qn_str key, uint32_t* hash)
{
    // For "ab": 'a' gives h = 0x61, then 'b' gives (0x61 << 4) + 0x62 = 0x672; the top-nibble fold
    // acts only once h grows past 28 bits.
    uint32_t h = 0;
    bool whole = true;
    for (auto* p = reinterpret_cast<const unsigned char*>(key); *p;) {
        qn_utf8_char c = qn_utf8_next(p, SIZE_MAX);
        if (!c.ok) {
            whole = false;
            break;
        }
        h = (h << 4) + c.cp;
        uint32_t g = h & 0xF0000000u;
        // Folds bits 28..31 back into bits 4..7 and then clears them, so h stays below 0x10000000
        // after every step.
        if (g != 0) h ^= g >> 24;
        h &= ~g;
        p += c.len;
    }
    *hash = h;
    return whole;
}

// Every table call goes through this, so a NULL handle ends the process at the assertion instead
// of being dereferenced.
s_qn_hash_table* table_of(void* table)
{
    QN_ASSERT(table != nullptr, "table");
    return static_cast<s_qn_hash_table*>(table);
}

struct lookup {
    uint32_t bucket;
    s_qn_hash_entry* entry;
};

// Hashes the key and scans its chain with the engine's string compare. The bucket comes back even
// on a miss, so entry_new can insert there without hashing again. A malformed key pushes
// QN_RES_HASH_KEY_UTF8, but the lookup still goes on with the partial hash.
lookup find(p_qn engine, s_qn_hash_table* t, p_qn_str key)
{
    QN_ASSERT(key != nullptr, "key");
    uint32_t h = 0;
    if (!hash_key(key, &h)) engine->error_push_code(engine, QN_INVALID, 0, QN_RES_HASH_KEY_UTF8);
    // For example, h = 0x672 in a 16-bucket table lands in bucket 2.
    uint32_t bucket = (h & 0x7FFFFFFFu) % static_cast<uint32_t>(t->bucket_count);
    for (s_qn_hash_entry* e = t->buckets[bucket]; e != nullptr; e = e->chain_next)
        if (engine->str.compare_str(engine, e->key, key) == 0) return {bucket, e};
    return {bucket, nullptr};
}

void* hash_table_create(p_qn engine, void*, int64_t table_size)
{
    // No rehashing ever happens, so a count outside 1..65536 is refused.
    if (table_size < 1 || table_size > kMaxBuckets) return nullptr;
    // All three blocks belong to the engine's module; the caller's owner argument is ignored.
    void* own = engine->module;
    auto* t = static_cast<s_qn_hash_table*>(
        engine->mem.allocate(engine, own, QN_MEM_HASH_TABLE, sizeof(s_qn_hash_table)));
    t->bucket_count = table_size;
    t->buckets = static_cast<s_qn_hash_entry**>(engine->mem.allocate(
        engine, own, QN_MEM_HASH_BUCKETS, table_size * static_cast<int64_t>(sizeof(void*))));
    t->bucket_entries = static_cast<uint32_t*>(engine->mem.allocate(
        engine, own, QN_MEM_HASH_COUNTS, table_size * static_cast<int64_t>(sizeof(uint32_t))));
    // Zeroed buckets mean empty chains, and the counts must start at zero for the index walk.
    std::memset(t->buckets, 0, static_cast<size_t>(table_size) * sizeof(void*));
    std::memset(t->bucket_entries, 0, static_cast<size_t>(table_size) * sizeof(uint32_t));
    t->entry_count = 0;
    return t;
}

void free_entry(p_qn engine, s_qn_hash_entry* e)
{
    // The key is the copy that unmanaged_str made in hash_entry_new; the datum is not touched
    // here.
    engine->mem.deallocate(engine, const_cast<char*>(e->key));
    engine->mem.deallocate(engine, e);
}

int64_t hash_table_destroy(p_qn engine, void* table)
{
    s_qn_hash_table* t = table_of(table);
    // Frees every entry with its key, then the two arrays and the record; datum pointers are not
    // freed.
    for (int64_t b = 0; b < t->bucket_count; ++b)
        for (s_qn_hash_entry* e = t->buckets[b]; e != nullptr;) {
            // next is read before the entry is freed.
            s_qn_hash_entry* next = e->chain_next;
            free_entry(engine, e);
            e = next;
        }
    engine->mem.deallocate(engine, t->buckets);
    engine->mem.deallocate(engine, t->bucket_entries);
    engine->mem.deallocate(engine, t);
    return QN_OK;
}

int64_t hash_table_entry_count(p_qn, void* table) { return table_of(table)->entry_count; }

void hash_table_enumerate(p_qn engine, void* table, f_qn_hash_table_enum_callback callback, void* user)
{
    s_qn_hash_table* t = table_of(table);
    QN_ASSERT(callback != nullptr, "callback");
    // Visits buckets in index order and each chain newest first; a nonzero callback result, taken
    // as its low 32 bits, stops the walk.
    for (int64_t b = 0; b < t->bucket_count; ++b)
        for (s_qn_hash_entry* e = t->buckets[b]; e != nullptr; e = e->chain_next)
            if (static_cast<int32_t>(callback(engine, e->key, e->datum, user)) != 0) return;
}

// With overwrite set, an existing key keeps its entry and key and only the datum is replaced; with
// overwrite 0, an existing key gives nullptr and the table is unchanged.
void* hash_entry_new(p_qn engine, p_qn_str key, void* table, void* datum, int64_t overwrite)
{
    s_qn_hash_table* t = table_of(table);
    QN_ASSERT(datum != nullptr, "datum");
    lookup found = find(engine, t, key);
    if (found.entry != nullptr) {
        if (overwrite == 0) return nullptr;
        found.entry->datum = datum;
        return found.entry;
    }
    auto* e = static_cast<s_qn_hash_entry*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_HASH_ENTRY, sizeof(s_qn_hash_entry)));
    e->key = engine->str.unmanaged_str(engine, key);
    e->datum = datum;
    e->chain_prev = nullptr;
    // New entries go to the head of the chain, so the newest entry of a bucket comes first in
    // enumerate and index lookups.
    e->chain_next = t->buckets[found.bucket];
    if (e->chain_next) e->chain_next->chain_prev = e;
    t->buckets[found.bucket] = e;
    t->bucket_entries[found.bucket] += 1;
    t->entry_count += 1;
    return e;
}

// Gives the number of the bucket that holds key, or -1 when the key is absent.
int64_t hash_entry_column(p_qn engine, p_qn_str key, void* table)
{
    lookup found = find(engine, table_of(table), key);
    return found.entry ? static_cast<int64_t>(found.bucket) : -1;
}

// A NULL chain_prev means the entry is the chain head, so the bucket pointer moves on to its
// successor. The datum is returned to the caller, or nullptr when the key is absent.
void* hash_entry_remove(p_qn engine, void* table, p_qn_str key)
{
    s_qn_hash_table* t = table_of(table);
    lookup found = find(engine, t, key);
    s_qn_hash_entry* e = found.entry;
    if (e == nullptr) return nullptr;
    if (e->chain_prev) e->chain_prev->chain_next = e->chain_next;
    else t->buckets[found.bucket] = e->chain_next;
    if (e->chain_next) e->chain_next->chain_prev = e->chain_prev;
    t->bucket_entries[found.bucket] -= 1;
    t->entry_count -= 1;
    void* datum = e->datum;
    free_entry(engine, e);
    return datum;
}

void* hash_entry_datum_from_key(p_qn engine, void* table, p_qn_str key)
{
    lookup found = find(engine, table_of(table), key);
    return found.entry ? found.entry->datum : nullptr;
}

// Indices follow enumerate's order (bucket by bucket, newest first within each), so an entry's
// index shifts as entries are added or removed.
void* hash_entry_datum_from_index(p_qn, void* table, int64_t index, pp_qn_str p_key)
{
    s_qn_hash_table* t = table_of(table);
    if (index < 0 || index >= static_cast<int64_t>(t->entry_count)) return nullptr;
    int64_t n = 0;
    for (int64_t b = 0; b < t->bucket_count; ++b) {
        // Counts [2, 0, 3] with index 3: bucket 0 brings n to 2, bucket 1 adds nothing, and bucket
        // 2 is walked until its second entry, at n = 3, is returned.
        if (n + t->bucket_entries[b] <= index) {  // skip whole buckets
            n += t->bucket_entries[b];
            continue;
        }
        for (s_qn_hash_entry* e = t->buckets[b]; e != nullptr; e = e->chain_next, ++n)
            if (n == index) {
                if (p_key) *p_key = e->key;
                return e->datum;
            }
    }
    return nullptr;
}

int64_t hash_init(p_qn) { return QN_OK; }
int64_t hash_term(p_qn) { return QN_OK; }

}  // namespace

// Uses the same hash and reduction as find, so a caller can predict a table's bucket for a key;
// buckets must be nonzero because it is the divisor.
uint32_t qn_hash_bucket(p_qn_str key, uint32_t buckets, bool* well_formed)
{
    uint32_t h = 0;
    bool ok = hash_key(key, &h);
    if (well_formed) *well_formed = ok;
    return (h & 0x7FFFFFFFu) % buckets;
}

// Fills the engine's hash slots, the only way other code reaches these functions.
void qn_populate_hash(p_qn engine)
{
    auto& s = engine->list.hash;
    s.table_create = hash_table_create;
    s.table_destroy = hash_table_destroy;
    s.table_entry_count = hash_table_entry_count;
    s.table_enumerate = hash_table_enumerate;
    s.entry_new = hash_entry_new;
    s.entry_column = hash_entry_column;
    s.entry_remove = hash_entry_remove;
    s.entry_datum_from_key = hash_entry_datum_from_key;
    s.entry_datum_from_index = hash_entry_datum_from_index;
    s.init = hash_init;
    s.term = hash_term;
}

}  // namespace qn

// Index lists: growable arrays of typed values whose entries keep their index
// from add to remove, so the index can serve as the owner's handle.
#include <cstring>

#include "qn_internal.h"

namespace qn {
namespace {

// The initial capacity, and the step by which add grows a full list.
constexpr int64_t kGrowth = 16;

// entries holds capacity cells, used of which carry QN_DATUM_IN_USE; an in-use entry keeps its
// index until it is removed or minimise moves it.
struct s_qn_index_list {
    _s_qn_typed_datum* entries;
    p_qn engine;
    int64_t capacity;
    int64_t used;
    p_qn_str name;
    void* owner;
};

s_qn_index_list* list_of(void* list)
{
    QN_ASSERT(list != nullptr, "NULL != list");
    return static_cast<s_qn_index_list*>(list);
}

bool in_use(const _s_qn_typed_datum& d) { return (d.info & QN_DATUM_IN_USE) != 0; }
bool in_range(const s_qn_index_list* l, int64_t index) { return index >= 0 && index < l->capacity; }

// A linear scan, so add costs O(capacity); -1 means every cell is in use.
int64_t lowest_free(const s_qn_index_list* l)
{
    for (int64_t i = 0; i < l->capacity; ++i)
        if (!in_use(l->entries[i])) return i;
    return -1;
}

// Resizes the entry array; false when the byte size cannot be represented.
bool resize_entries(p_qn engine, s_qn_index_list* l, int64_t capacity)
{
    int64_t bytes = 0;
    if (__builtin_mul_overflow(capacity, static_cast<int64_t>(sizeof(_s_qn_typed_datum)), &bytes)) return false;
    // The array is charged to the list's owner, while create charges the record itself to the
    // engine's module.
    l->entries = static_cast<_s_qn_typed_datum*>(
        engine->mem.reallocate(engine, l->owner, QN_MEM_INDEX_LIST, l->entries, bytes, 1));
    return true;
}

int64_t index_list_create(p_qn engine, void* owner, p_qn_str name, ph_qn_index_list list)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(list != nullptr, "NULL != list");
    auto* l = static_cast<s_qn_index_list*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_INDEX_LIST, sizeof(s_qn_index_list)));
    // The name is copied, so the caller's text need not outlive the list.
    p_qn_str copy = name ? engine->str.unmanaged_str(engine, name) : nullptr;
    *l = s_qn_index_list{nullptr, engine, 0, 0, copy, owner};
    *list = l;
    // Growth goes through the engine's grow slot, so qn_populate_index must have run; the handle
    // is stored first and is set even if growth fails.
    return engine->list.index.grow(engine, l, kGrowth);
}

int64_t index_list_destroy(p_qn engine, void* list)
{
    s_qn_index_list* l = list_of(list);
    // Only the engine recorded at creation may destroy the list.
    if (l->engine != engine) return QN_ERR_ENGINE;
    // Values are the callers'; only the list's own blocks go.
    engine->mem.deallocate(engine, const_cast<char*>(l->name));
    engine->mem.deallocate(engine, l->entries);
    engine->mem.deallocate(engine, l);
    return QN_OK;
}

int64_t index_list_used(p_qn, void* list, p_qn_sint used)
{
    s_qn_index_list* l = list_of(list);
    QN_ASSERT(used != nullptr, "NULL != used");
    *used = l->used;
    return QN_OK;
}

int64_t index_list_size(p_qn, void* list, p_qn_sint size)
{
    s_qn_index_list* l = list_of(list);
    QN_ASSERT(size != nullptr, "NULL != size");
    *size = l->capacity;
    return QN_OK;
}

int64_t index_list_grow(p_qn engine, void* list, int64_t capacity)
{
    s_qn_index_list* l = list_of(list);
    // Never shrinks: asking for no more than the current capacity succeeds with no change.
    if (capacity <= l->capacity) return QN_OK;
    int64_t old = l->capacity;
    if (!resize_entries(engine, l, capacity)) return QN_RESOURCES;
    // Whole entries are cleared, so a free entry always reads back the same.
    std::memset(static_cast<void*>(l->entries + old), 0,
                static_cast<size_t>(capacity - old) * sizeof(_s_qn_typed_datum));
    l->capacity = capacity;
    return QN_OK;
}

// Moves the in-use entry at *index down to the lowest free cell and updates *index. With 0 and 2
// used and 1 free, index 2 becomes 1. used is unchanged, because one entry only moves.
int64_t index_list_minimise(p_qn, void* list, p_qn_index index)
{
    s_qn_index_list* l = list_of(list);
    QN_ASSERT(index != nullptr, "NULL != index");
    int64_t from = *index;
    if (!in_range(l, from)) return QN_ERR_RANGE;
    if (!in_use(l->entries[from])) return QN_OK;
    int64_t to = lowest_free(l);
    // With no free cell at all, nothing can move.
    if (to < 0) return QN_RESOURCES;
    if (to > from) return QN_OK;
    l->entries[to] = l->entries[from];
    l->entries[from].info &= ~QN_DATUM_IN_USE;
    *index = to;
    return QN_OK;
}

// Cuts off only free cells: an in-use entry at or above the new capacity gives QN_CONFLICT, so no
// live index is lost; a capacity not below the current one gives QN_ALREADY.
int64_t index_list_shrink(p_qn engine, void* list, int64_t capacity)
{
    s_qn_index_list* l = list_of(list);
    if (capacity < 0) return QN_ERR_RANGE;
    if (capacity >= l->capacity) return QN_ALREADY;
    for (int64_t i = capacity; i < l->capacity; ++i)
        if (in_use(l->entries[i])) return QN_CONFLICT;
    resize_entries(engine, l, capacity);
    l->capacity = capacity;
    return QN_OK;
}

int64_t index_list_add(p_qn engine, void* list, _s_qn_typed_datum datum, p_qn_index index)
{
    s_qn_index_list* l = list_of(list);
    QN_ASSERT(index != nullptr, "NULL != index");
    // Reuses the lowest free index first; a full list grows by 16 and the entry takes the first
    // new cell, so a full list of 16 puts it at 16 with capacity 32.
    int64_t place = lowest_free(l);
    if (place < 0) {
        place = l->capacity;
        int64_t res = engine->list.index.grow(engine, l, l->capacity + kGrowth);
        if (res != QN_OK) return res;
    }
    // The flag is set here, so callers need not set it in datum.
    datum.info |= QN_DATUM_IN_USE;
    l->entries[place] = datum;
    l->used += 1;
    *index = place;
    return QN_OK;
}

int64_t index_list_valid(p_qn, void* list, int64_t index)
{
    s_qn_index_list* l = list_of(list);
    return in_range(l, index) && in_use(l->entries[index]) ? QN_TRUE : QN_FALSE;
}

// Only clears the flag, and the cell keeps its bytes until it is reused; removing a free index
// succeeds and leaves used alone.
int64_t index_list_remove(p_qn, void* list, int64_t index)
{
    s_qn_index_list* l = list_of(list);
    if (!in_range(l, index)) return QN_ERR_RANGE;
    _s_qn_typed_datum& d = l->entries[index];
    if (in_use(d)) {
        d.info &= ~QN_DATUM_IN_USE;
        l->used -= 1;
    }
    return QN_OK;
}

// Copies any in-range cell. A free cell reads as an unset value of type NONE with value 0, so
// bytes left behind by remove are not shown.
int64_t index_list_entry(p_qn, void* list, int64_t index, p_qn_typed_datum entry)
{
    s_qn_index_list* l = list_of(list);
    QN_ASSERT(entry != nullptr, "NULL != entry");
    if (!in_range(l, index)) return QN_ERR_RANGE;
    _s_qn_typed_datum copy = l->entries[index];
    if (!in_use(copy)) {
        copy.info = qn_datum_with_type(copy.info, QN_TYPE_NONE) & ~QN_DATUM_SET;
        copy.value.uint = 0;
    }
    // The list never owns what it holds, and neither does a reader's copy.
    copy.info &= ~QN_DATUM_OWNS;
    *entry = copy;
    return QN_OK;
}

}  // namespace

// Fills the engine's index slots; create and add call grow through them.
void qn_populate_index(p_qn engine)
{
    auto& s = engine->list.index;
    s.create = index_list_create;
    s.destroy = index_list_destroy;
    s.used = index_list_used;
    s.size = index_list_size;
    s.grow = index_list_grow;
    s.minimise = index_list_minimise;
    s.shrink = index_list_shrink;
    s.add = index_list_add;
    s.valid = index_list_valid;
    s.remove = index_list_remove;
    s.entry = index_list_entry;
}

}  // namespace qn

// Engine tables: named, column-typed, growable arrays of rows, optionally
// kept in the order of one column, and the process-wide registry of them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "qn_internal.h"

namespace qn {
namespace {

constexpr int64_t kRowGrowth = 128;
constexpr int64_t kRegistryGrowth = 128;
constexpr int64_t kCell = static_cast<int64_t>(sizeof(t_qn_datum));

constexpr p_qn_str kOwnershipConflict = "List add cannot complete, memory ownership conflict.";
constexpr p_qn_str kDeleteFreeFailed = "qn_table_entry_delete memory deallocation failed.";
constexpr p_qn_str kClearFreeFailed = "qn_table_entries_clear entry memory deallocation failed.";
constexpr uint32_t kLastCodeNoMemory = 8;

// ---------------------------------------------------------------- registry ---

// Tables of every engine, in creation order. It outlives any one engine's
// memory, so it lives on the process heap; engines on several threads may
// create and destroy tables at once, so one lock guards it.
std::mutex g_registry_lock;
s_qn_table** g_registry = nullptr;
int64_t g_registry_count = 0;
int64_t g_registry_capacity = 0;

void registry_add(s_qn_table* t)
{
    std::lock_guard<std::mutex> guard(g_registry_lock);
    if (g_registry_count == g_registry_capacity) {
        int64_t capacity = g_registry_capacity + kRegistryGrowth;
        void* grown = std::realloc(g_registry, static_cast<size_t>(capacity) * sizeof *g_registry);
        if (grown == nullptr) QN_FATAL("engine memory exhausted");
        g_registry = static_cast<s_qn_table**>(grown);
        std::memset(static_cast<void*>(g_registry + g_registry_capacity), 0, kRegistryGrowth * sizeof *g_registry);
        g_registry_capacity = capacity;
    }
    t->index = g_registry_count;
    g_registry[g_registry_count++] = t;
}

// False when the handle is not a live table: nothing of it is read then.
bool registry_remove(s_qn_table* t)
{
    std::lock_guard<std::mutex> guard(g_registry_lock);
    int64_t place = -1;
    for (int64_t i = 0; i < g_registry_count; ++i)
        if (g_registry[i] == t) {
            place = i;
            break;
        }
    if (place < 0) return false;
    for (int64_t i = place + 1; i < g_registry_count; ++i) {
        g_registry[i - 1] = g_registry[i];
        g_registry[i - 1]->index = i - 1;
    }
    g_registry[--g_registry_count] = nullptr;
    return true;
}

// Drops every table of engine at once, keeping the others' order.
void registry_remove_all_of(p_qn engine)
{
    std::lock_guard<std::mutex> guard(g_registry_lock);
    int64_t kept = 0;
    for (int64_t i = 0; i < g_registry_count; ++i) {
        s_qn_table* t = g_registry[i];
        if (t->engine == engine) continue;
        t->index = kept;
        g_registry[kept++] = t;
    }
    for (int64_t i = kept; i < g_registry_count; ++i) g_registry[i] = nullptr;
    g_registry_count = kept;
}

// ------------------------------------------------------------------ helpers ---

s_qn_table* table_of(void* table)
{
    QN_ASSERT(table != nullptr, "NULL != table");
    return static_cast<s_qn_table*>(table);
}

void push(p_qn engine, int64_t ecode, uint64_t scode) { engine->error_push_code(engine, ecode, 0, scode); }

bool column_in_range(const s_qn_table* t, int64_t column) { return column >= 0 && column < t->column_count; }

uint64_t type_of(s_qn_datum_info info) { return qn_datum_type(info); }
bool owns(s_qn_datum_info info) { return (info & QN_DATUM_OWNS) != 0; }

// Only texts and plain pointers are blocks a column can release.
bool releasable(uint64_t type) { return type == QN_TYPE_STR || type == QN_TYPE_SYSSTR || type == QN_TYPE_POINTER; }

// A row count as a multiple of 128; counts that could never be stored end
// the process, as the memory service does for impossible sizes.
int64_t rounded_rows(int64_t rows)
{
    if (rows <= 0) return 0;
    if (rows > INT64_MAX / kCell - kRowGrowth) QN_FATAL("invalid engine block size");
    return (rows + kRowGrowth - 1) / kRowGrowth * kRowGrowth;
}

p_qn_str copy_name(p_qn engine, p_qn_str name, uint64_t use_id)
{
    p_qn_str copy = engine->str.unmanaged_str(engine, name);
    if (copy != nullptr) engine->mem.change_owner_module(engine, const_cast<char*>(copy), engine->module, use_id);
    return copy;
}

// Storage lives in the table's own engine whoever asks, so that it goes
// with the table and not with a caller's engine.
t_qn_datum* grow_values(s_qn_table* t, t_qn_datum* values, int64_t old_rows, int64_t new_rows)
{
    p_qn owner = t->engine;
    auto* grown = static_cast<t_qn_datum*>(
        owner->mem.reallocate(owner, owner->module, QN_MEM_TABLE_ROWS, values, new_rows * kCell, 0));
    std::memset(static_cast<void*>(grown + old_rows), 0, static_cast<size_t>((new_rows - old_rows) * kCell));
    return grown;
}

void grow_storage(s_qn_table* t, int64_t rows)
{
    for (int64_t c = 0; c < t->column_count; ++c) {
        s_qn_table_column& col = t->columns[c];
        col.values = grow_values(t, col.values, col.values ? t->capacity : 0, rows);
    }
    t->capacity = rows;
}

// ------------------------------------------------------------ type families ---

// order(a, b): negative when a row holding a comes before one holding b in
// the table, positive when after, 0 when either may come first. Every text
// comparison goes through the calling engine's slot, which may be replaced
// at any time: nothing below trusts its answers to be consistent.

struct unsigned_family {
    static int order(p_qn, t_qn_datum a, t_qn_datum b) { return a.uint < b.uint ? -1 : a.uint > b.uint ? 1 : 0; }
    static bool equal(p_qn, t_qn_datum cell, t_qn_datum key) { return cell.uint == key.uint; }
    static bool key_after(p_qn, t_qn_datum cell, t_qn_datum key) { return cell.uint < key.uint; }
};

struct signed_family {
    static int order(p_qn, t_qn_datum a, t_qn_datum b) { return a.sint > b.sint ? -1 : a.sint < b.sint ? 1 : 0; }
    static bool equal(p_qn, t_qn_datum cell, t_qn_datum key) { return cell.sint == key.sint; }
    static bool key_after(p_qn, t_qn_datum cell, t_qn_datum key) { return cell.sint > key.sint; }
};

struct real_family {
    static int order(p_qn, t_qn_datum a, t_qn_datum b) { return a.real > b.real ? -1 : a.real < b.real ? 1 : 0; }
    static bool equal(p_qn engine, t_qn_datum cell, t_qn_datum key)
    {
        return qn_real_equal(engine, cell.real, key.real) == QN_TRUE;
    }
    static bool key_after(p_qn, t_qn_datum cell, t_qn_datum key) { return !(key.real > cell.real); }
};

struct str_family {
    static int64_t compare(p_qn engine, t_qn_datum a, t_qn_datum b) { return engine->str.compare_str(engine, a.str, b.str); }
    static int order(p_qn engine, t_qn_datum a, t_qn_datum b)
    {
        int64_t c = compare(engine, a, b);
        return c > 0 ? -1 : c < 0 ? 1 : 0;
    }
    static bool equal(p_qn engine, t_qn_datum cell, t_qn_datum key) { return compare(engine, cell, key) == 0; }
    static bool key_after(p_qn engine, t_qn_datum cell, t_qn_datum key) { return compare(engine, cell, key) > 0; }
};

// Code-unit order, for an engine whose system module has not filled the
// slot yet; NULL comes first.
int64_t sysstr_unit_order(p_sysstr a, p_sysstr b)
{
    if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

struct sysstr_family {
    static int64_t compare(p_qn engine, t_qn_datum a, t_qn_datum b)
    {
        f_qn_str_compare_sysstr slot = engine->str.compare_sysstr;
        return slot ? slot(engine, a.sysstr, b.sysstr) : sysstr_unit_order(a.sysstr, b.sysstr);
    }
    static int order(p_qn engine, t_qn_datum a, t_qn_datum b)
    {
        int64_t c = compare(engine, a, b);
        return c > 0 ? -1 : c < 0 ? 1 : 0;
    }
    static bool equal(p_qn engine, t_qn_datum cell, t_qn_datum key) { return compare(engine, cell, key) == 0; }
    static bool key_after(p_qn engine, t_qn_datum cell, t_qn_datum key) { return compare(engine, cell, key) > 0; }
};

// ------------------------------------------------------------------- search ---

template <typename F>
int64_t family_search(p_qn engine, const t_qn_datum* values, t_qn_datum key, int64_t lo, int64_t hi, int64_t* found)
{
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (F::equal(engine, values[mid], key)) {
            *found = 1;
            return mid;
        }
        if (F::key_after(engine, values[mid], key)) lo = mid + 1;
        else hi = mid;
    }
    return hi;
}

// --------------------------------------------------------------------- sort ---

// Every exchange moves a whole row: the cells of every column.
class row_mover {
public:
    explicit row_mover(s_qn_table* t)
    {
        columns_.reserve(static_cast<size_t>(t->column_count));
        for (int64_t c = 0; c < t->column_count; ++c) columns_.push_back(t->columns[c].values);
    }
    void swap(int64_t i, int64_t j) const
    {
        for (t_qn_datum* v : columns_) std::swap(v[i], v[j]);
    }
    // Rows i..i+n-1 with rows j..j+n-1; the two ranges do not overlap.
    void swap_ranges(int64_t i, int64_t j, int64_t n) const
    {
        for (t_qn_datum* v : columns_) std::swap_ranges(v + i, v + i + n, v + j);
    }

private:
    std::vector<t_qn_datum*> columns_;
};

template <typename F>
struct sorter {
    p_qn engine;
    const t_qn_datum* values;
    const row_mover& rows;

    bool before(int64_t i, int64_t j) const { return F::order(engine, values[i], values[j]) < 0; }

    int64_t median_of_three(int64_t a, int64_t b, int64_t c) const
    {
        if (before(a, b)) {
            if (before(b, c)) return b;
            return before(a, c) ? c : a;
        }
        if (before(a, c)) return a;
        return before(b, c) ? c : b;
    }

    // Tukey's ninther on long ranges: organ pipes and sawtooth rows do not
    // fool it the way they fool three samples.
    int64_t choose_pivot(int64_t lo, int64_t hi) const
    {
        int64_t mid = lo + (hi - lo) / 2;
        if (hi - lo < 128) return median_of_three(lo, mid, hi);
        int64_t s = (hi - lo) / 8;
        return median_of_three(median_of_three(lo, lo + s, lo + 2 * s), median_of_three(mid - s, mid, mid + s),
                               median_of_three(hi - 2 * s, hi - s, hi));
    }

    // Short ranges: insertion by adjacent exchanges, bounded by lo however
    // the comparison answers.
    void insertion(int64_t lo, int64_t hi) const
    {
        for (int64_t i = lo + 1; i <= hi; ++i)
            for (int64_t j = i; j > lo && before(j, j - 1); --j) rows.swap(j, j - 1);
    }

    // Three-way partition (Bentley and McIlroy) around a pivot parked at lo.
    // Keys equal to the pivot are set aside at both ends and brought to the
    // middle, where they drop out: equal keys cost one pass. Ordered rows
    // need no exchange beyond putting the pivot back. The pivot row always
    // counts as equal, whatever the comparison says, so both sides are
    // shorter than the range; every index stays inside lo..hi. Recursion
    // takes the shorter side and the loop the longer one, so the depth stays
    // below log2 of the rows.
    void sort(int64_t lo, int64_t hi) const
    {
        constexpr int64_t kShort = 12;
        while (hi - lo >= kShort) {
            int64_t m = choose_pivot(lo, hi);
            if (m != lo) rows.swap(lo, m);
            const t_qn_datum pivot = values[lo];
            // lo..a-1 equal, a..b-1 before, c+1..d after, d+1..hi equal.
            int64_t a = lo + 1, b = lo + 1, c = hi, d = hi;
            for (;;) {
                while (b <= c) {
                    int r = F::order(engine, values[b], pivot);
                    if (r > 0) break;
                    if (r == 0) {
                        if (a != b) rows.swap(a, b);
                        ++a;
                    }
                    ++b;
                }
                while (b <= c) {
                    int r = F::order(engine, values[c], pivot);
                    if (r < 0) break;
                    if (r == 0) {
                        if (c != d) rows.swap(c, d);
                        --d;
                    }
                    --c;
                }
                if (b >= c) {
                    // Both scans stopped on one row only when the comparison
                    // contradicted itself; it joins the after side.
                    if (b == c) --c;
                    break;
                }
                rows.swap(b++, c--);
            }
            int64_t s = std::min(a - lo, b - a);
            rows.swap_ranges(lo, b - s, s);
            s = std::min(d - c, hi - d);
            rows.swap_ranges(b, hi - s + 1, s);

            int64_t before_end = lo + (b - a) - 1;
            int64_t after_start = hi - (d - c) + 1;
            if (before_end - lo < hi - after_start) {
                sort(lo, before_end);
                lo = after_start;
            } else {
                sort(after_start, hi);
                hi = before_end;
            }
        }
        if (lo < hi) insertion(lo, hi);
    }
};

template <typename F>
void family_sort(p_qn engine, s_qn_table* table, const t_qn_datum* values, int64_t lo, int64_t hi)
{
    if (lo < 0 || hi >= table->length || hi - lo < 1) return;
    row_mover rows(table);
    sorter<F>{engine, values, rows}.sort(lo, hi);
}

struct family_procs {
    qn_table_search_proc search;
    qn_table_sort_proc sort;
};

template <typename F>
constexpr family_procs procs_of()
{
    return {family_search<F>, family_sort<F>};
}

// The search and sort for a column type; both NULL for a type without an
// order.
family_procs family_of(uint64_t type)
{
    switch (type) {
    case QN_TYPE_SINT:
    case 9:
        return procs_of<signed_family>();
    case QN_TYPE_UINT:
    case QN_TYPE_POINTER:
    case QN_TYPE_HANDLE:
    case QN_TYPE_ACTION:
        return procs_of<unsigned_family>();
    case QN_TYPE_REAL:
    case QN_TYPE_TIME:
        return procs_of<real_family>();
    case QN_TYPE_STR:
        return procs_of<str_family>();
    case QN_TYPE_SYSSTR:
        return procs_of<sysstr_family>();
    default:
        return {nullptr, nullptr};
    }
}

// ---------------------------------------------------------------- the slots ---

void* table_create(p_qn engine, p_qn_str name)
{
    QN_ASSERT(engine != nullptr, "engine");
    QN_ASSERT(name != nullptr, "name");
    auto* t = static_cast<s_qn_table*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_TABLE, sizeof(s_qn_table)));
    *t = s_qn_table{copy_name(engine, name, QN_MEM_TABLE_NAME), engine, -1, 0, 0, 0, nullptr,
                    QN_INVALID_AS_INDEX, nullptr, nullptr};
    registry_add(t);
    return t;
}

int64_t table_destroy(p_qn engine, void* table)
{
    QN_ASSERT(table != QN_INVALID_AS_HANDLE, "QN_INVALID_AS_HANDLE != table");
    // A handle destroyed before is refused before anything of it is read.
    if (!registry_remove(static_cast<s_qn_table*>(table))) return QN_ERR_HANDLE;
    s_qn_table* t = table_of(table);
    for (int64_t c = t->column_count - 1; c >= 0; --c) engine->list.table.column_delete(engine, t, c);
    engine->mem.deallocate(engine, t->columns);
    engine->mem.deallocate(engine, const_cast<char*>(t->name));
    engine->mem.deallocate(engine, t);
    return QN_OK;
}

int64_t table_sort(p_qn engine, void* table, int64_t column)
{
    s_qn_table* t = table_of(table);
    if (!column_in_range(t, column)) return QN_ERR_RANGE;
    if (column == t->sorted_column) return QN_OK;
    family_procs f = family_of(type_of(t->columns[column].info));
    if (f.sort == nullptr) return QN_UNSUPPORTED;
    t->search = f.search;
    t->sort = f.sort;
    t->sorted_column = column;
    if (t->length > 1) t->sort(engine, t, t->columns[column].values, 0, t->length - 1);
    return QN_OK;
}

int64_t table_column_add(p_qn engine, void* table, s_qn_datum_info info, p_qn_str name)
{
    s_qn_table* t = table_of(table);
    uint64_t type = type_of(info);
    if (type == QN_TYPE_NONE || type == QN_TYPE_ANY) {
        push(engine, QN_UNSUPPORTED, QN_RES_TABLE_COLUMN_TYPE);
        return QN_INVALID;
    }
    p_qn owner = t->engine;
    int64_t count = t->column_count + 1;
    t->columns = static_cast<s_qn_table_column*>(owner->mem.reallocate(
        owner, owner->module, QN_MEM_TABLE_COLUMNS, t->columns,
        count * static_cast<int64_t>(sizeof(s_qn_table_column)), 0));
    s_qn_table_column& col = t->columns[count - 1];
    col = s_qn_table_column{nullptr, info, name ? copy_name(owner, name, QN_MEM_COLUMN_NAME) : nullptr};
    if (t->capacity >= 1) col.values = grow_values(t, nullptr, 0, rounded_rows(t->capacity));
    t->column_count = count;
    return QN_OK;
}

int64_t table_column_delete(p_qn engine, void* table, int64_t column)
{
    s_qn_table* t = table_of(table);
    if (!column_in_range(t, column)) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_COLUMN_INDEX);
        return QN_ERR_RANGE;
    }
    if (column == t->sorted_column) t->sorted_column = QN_INVALID_AS_INDEX;
    else if (column < t->sorted_column) t->sorted_column -= 1;

    s_qn_table_column& col = t->columns[column];
    // Only blocks are released: an owning number column holds no addresses.
    if (owns(col.info) && releasable(type_of(col.info)))
        for (int64_t r = 0; r < t->length; ++r)
            if (col.values[r].ptr != nullptr) engine->mem.deallocate(engine, col.values[r].ptr);
    engine->mem.deallocate(engine, col.values);
    engine->mem.deallocate(engine, const_cast<char*>(col.column_name));

    for (int64_t c = column + 1; c < t->column_count; ++c) t->columns[c - 1] = t->columns[c];
    t->columns[t->column_count - 1] = s_qn_table_column{nullptr, 0, nullptr};
    t->column_count -= 1;
    return QN_OK;
}

uint64_t table_column_count(p_qn, void* table) { return static_cast<uint64_t>(table_of(table)->column_count); }

int64_t table_column_info(p_qn engine, void* table, int64_t column, pp_qn_datum_info info)
{
    s_qn_table* t = table_of(table);
    if (info == nullptr) return QN_ERR_NULL;
    if (!column_in_range(t, column)) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_INFO_COLUMN);
        return QN_ERR_RANGE;
    }
    *info = &t->columns[column].info;
    return QN_OK;
}

int64_t table_column_find(p_qn engine, void* table, p_qn_str name)
{
    s_qn_table* t = table_of(table);
    if (name == nullptr) return QN_INVALID_AS_INDEX;
    for (int64_t c = 0; c < t->column_count; ++c) {
        p_qn_str own = t->columns[c].column_name;
        if (own != nullptr && engine->str.compare_str(engine, own, name) == 0) return c;
    }
    return QN_INVALID_AS_INDEX;
}

int64_t table_column_name(p_qn engine, void* table, int64_t column, pp_qn_str name)
{
    s_qn_table* t = table_of(table);
    if (!column_in_range(t, column)) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_COLUMN_INDEX);
        return QN_ERR_RANGE;
    }
    QN_ASSERT(name != nullptr, "NULL != name");
    s_qn_table_column& col = t->columns[column];
    if (*name == nullptr) {
        *name = col.column_name;
        return QN_OK;
    }
    // The new text may be the old name itself: copy before releasing.
    p_qn_str copy = copy_name(t->engine, *name, QN_MEM_COLUMN_NAME);
    engine->mem.deallocate(engine, const_cast<char*>(col.column_name));
    col.column_name = copy;
    return QN_OK;
}

int64_t table_entry_add(p_qn engine, void* table, void* row, int64_t allow_duplicate)
{
    s_qn_table* t = table_of(table);
    QN_ASSERT(row != nullptr, "NULL != row");
    auto& datum = engine->datum;
    int64_t size = datum.array_size(engine, row);
    if (static_cast<int32_t>(size) != static_cast<int32_t>(datum.array_used(engine, row))) {
        push(engine, QN_CONFLICT, QN_RES_TABLE_ADD_COLUMNS);
        return QN_INVALID_AS_INDEX;
    }
    if (size != t->column_count) {
        push(engine, QN_ERR_SIZE, QN_RES_TABLE_ADD_SIZE);
        return QN_INVALID_AS_INDEX;
    }
    for (int64_t c = 0; c < t->column_count; ++c)
        if (type_of(datum.array_entry(engine, row, c)->info) != type_of(t->columns[c].info)) {
            push(engine, QN_CONFLICT, QN_RES_TABLE_ADD_TYPE);
            return QN_INVALID_AS_INDEX;
        }

    if (t->length >= t->capacity) grow_storage(t, rounded_rows(t->capacity + kRowGrowth));

    int64_t position = t->length;
    if (t->sorted_column != QN_INVALID_AS_INDEX && t->length > 0) {
        int64_t found = 0;
        t_qn_datum key = datum.array_entry(engine, row, t->sorted_column)->value;
        position = t->search(engine, t->columns[t->sorted_column].values, key, 0, t->length, &found);
        if (found && allow_duplicate == 0) {
            push(engine, QN_CONFLICT, QN_RES_TABLE_ADD_DUPLICATE);
            return QN_INVALID_AS_INDEX;
        }
    }
    if (position < 0 || position > t->length) {
        push(engine, QN_RESOURCES, QN_RES_TABLE_ADD_POSITION);
        return QN_INVALID_AS_INDEX;
    }
    for (int64_t c = 0; c < t->column_count; ++c)
        if (owns(datum.array_entry(engine, row, c)->info) != owns(t->columns[c].info)) {
            engine->error_push_str(engine, QN_CONFLICT, 0, kOwnershipConflict, 0);
            return QN_INVALID_AS_INDEX;
        }

    for (int64_t c = 0; c < t->column_count; ++c) {
        t_qn_datum* v = t->columns[c].values;
        if (position < t->length)
            std::memmove(static_cast<void*>(v + position + 1), v + position,
                         static_cast<size_t>((t->length - position) * kCell));
        p_qn_typed_datum cell = datum.array_entry(engine, row, c);
        v[position] = cell->value;
        cell->info &= ~QN_DATUM_OWNS;  // the block is the table's now
    }
    t->length += 1;
    return position;
}

int64_t table_entry_delete(p_qn engine, void* table, int64_t index)
{
    s_qn_table* t = table_of(table);
    if (index < 0 || index >= t->length) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW);
        return QN_ERR_RANGE;
    }
    int64_t result = QN_OK;
    bool release_failed = false;
    for (int64_t c = 0; c < t->column_count; ++c) {
        s_qn_table_column& col = t->columns[c];
        if (!owns(col.info)) continue;
        if (!releasable(type_of(col.info))) {
            push(engine, QN_ERR_RANGE, QN_RES_TABLE_FREE_TYPE);
            result = QN_ERR_NULL;
            continue;
        }
        void* block = col.values[index].ptr;
        if (block != nullptr && engine->mem.deallocate(engine, block) != QN_OK) {
            engine->sys.error_set_last_code(engine, kLastCodeNoMemory);
            push(engine, QN_ERR_RANGE, QN_RES_TABLE_FREE_FAILED);
            release_failed = true;
            result = QN_ERR_NULL;
        }
    }
    for (int64_t c = 0; c < t->column_count; ++c) {
        t_qn_datum* v = t->columns[c].values;
        std::memmove(static_cast<void*>(v + index), v + index + 1, static_cast<size_t>((t->length - index - 1) * kCell));
        v[t->length - 1].uint = 0;
    }
    t->length -= 1;
    // Raised only once the row is gone, so that a handler finds the table
    // whole.
    if (release_failed) engine->sys.exception_str(engine, kLastCodeNoMemory, kDeleteFreeFailed);
    return result;
}

template <typename F>
int64_t scan(p_qn engine, const s_qn_table* t, const t_qn_datum* values, t_qn_datum key)
{
    for (int64_t r = 0; r < t->length; ++r)
        if (F::equal(engine, values[r], key)) return r;
    return QN_INVALID_AS_INDEX;
}

// The scan's texts are compared key first, as the callers have always seen.
struct str_scan {
    static bool equal(p_qn engine, t_qn_datum cell, t_qn_datum key)
    {
        return engine->str.compare_str(engine, key.str, cell.str) == 0;
    }
};

struct real_scan {
    static bool equal(p_qn engine, t_qn_datum cell, t_qn_datum key)
    {
        return qn_real_equal(engine, key.real, cell.real) == QN_TRUE;
    }
};

int64_t table_entry_find(p_qn engine, void* table, int64_t column, p_qn_typed_datum datum)
{
    s_qn_table* t = table_of(table);
    QN_ASSERT(datum != nullptr, "NULL != datum");
    if (!column_in_range(t, column)) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_FIND_COLUMN);
        return QN_INVALID_AS_INDEX;
    }
    const s_qn_table_column& col = t->columns[column];
    uint64_t type = type_of(col.info);
    if (type_of(datum->info) != type) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_FIND_TYPE);
        return QN_INVALID_AS_INDEX;
    }
    if (column == t->sorted_column && t->length > 0) {
        int64_t found = 0;
        int64_t r = t->search(engine, col.values, datum->value, 0, t->length, &found);
        return found ? r : QN_INVALID_AS_INDEX;
    }
    switch (type) {
    case QN_TYPE_SINT:
    case QN_TYPE_UINT:
    case QN_TYPE_POINTER:
    case QN_TYPE_HANDLE:
        return scan<unsigned_family>(engine, t, col.values, datum->value);
    case QN_TYPE_REAL:
        return scan<real_scan>(engine, t, col.values, datum->value);
    case QN_TYPE_STR:
        return scan<str_scan>(engine, t, col.values, datum->value);
    default:
        return QN_UNSUPPORTED;
    }
}

p_qn_datum table_entry_retrieve(p_qn engine, void* table, int64_t column, int64_t index)
{
    s_qn_table* t = table_of(table);
    if (index < 0 || index >= t->length) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW);
        return nullptr;
    }
    if (!column_in_range(t, column)) {
        push(engine, QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_COLUMN);
        return nullptr;
    }
    return &t->columns[column].values[index];
}

int64_t table_entries_clear(p_qn engine, void* table)
{
    s_qn_table* t = table_of(table);
    int64_t result = QN_OK;
    for (int64_t c = 0; c < t->column_count && t->length > 0; ++c) {
        s_qn_table_column& col = t->columns[c];
        if (!owns(col.info)) continue;
        // One report per column: its type, not each cell, is what is wrong.
        if (!releasable(type_of(col.info))) {
            push(engine, QN_ERR_RANGE, QN_RES_TABLE_FREE_TYPE);
            result = QN_ERR_NULL;
            continue;
        }
        for (int64_t r = 0; r < t->length; ++r) {
            void* block = col.values[r].ptr;
            if (block == nullptr) continue;
            if (engine->mem.deallocate(engine, block) != QN_OK) {
                // Cells released so far are 0 and the rest still hold their
                // blocks: the table stays whole for a handler.
                engine->sys.error_set_last_code(engine, kLastCodeNoMemory);
                push(engine, QN_ERR_RANGE, QN_RES_TABLE_FREE_FAILED);
                engine->sys.exception_str(engine, kLastCodeNoMemory, kClearFreeFailed);
                return QN_ERR_NULL;
            }
            col.values[r].ptr = nullptr;
        }
    }
    t->length = 0;
    return result;
}

int64_t table_get_capacity(p_qn, void* table) { return table_of(table)->capacity; }

int64_t table_ensure_capacity(p_qn, void* table, p_qn_sint capacity)
{
    s_qn_table* t = table_of(table);
    QN_ASSERT(capacity != nullptr, "NULL != capacity");
    int64_t rows = rounded_rows(*capacity);
    *capacity = rows;
    if (t->capacity < rows) grow_storage(t, rows);
    return QN_TRUE;
}

uint64_t table_length(p_qn, void* table) { return static_cast<uint64_t>(table_of(table)->length); }

int64_t table_is_engine(p_qn engine, void* table)
{
    s_qn_table* t = table_of(table);
    if (engine == nullptr) return QN_FALSE;
    return t->engine == engine ? QN_TRUE : QN_FALSE;
}

}  // namespace

int64_t qn_table_registry_count()
{
    std::lock_guard<std::mutex> guard(g_registry_lock);
    return g_registry_count;
}

void qn_tables_forget(p_qn engine) { registry_remove_all_of(engine); }

void qn_populate_tables(p_qn engine)
{
    auto& s = engine->list.table;
    s.create = table_create;
    s.destroy = table_destroy;
    s.sort = table_sort;
    s.column_add = table_column_add;
    s.column_delete = table_column_delete;
    s.column_count = table_column_count;
    s.column_info = table_column_info;
    s.column_find = table_column_find;
    s.column_name = table_column_name;
    s.entry_add = table_entry_add;
    s.entry_delete = table_entry_delete;
    s.entry_find = table_entry_find;
    s.entry_retrieve = table_entry_retrieve;
    s.entries_clear = table_entries_clear;
    s.get_capacity = table_get_capacity;
    s.ensure_capacity = table_ensure_capacity;
    s.length = table_length;
    s.is_engine = table_is_engine;
}

}  // namespace qn

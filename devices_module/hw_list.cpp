/*
 * Keeps hardware snapshots as engine tables, with every step made through the engine's function
 * table. hw_list_create builds a table with the nine columns in hw_list_columns order, sorted by
 * INSTANCE, together with its own engine mutex. hw_list_set_current publishes one snapshot through
 * an atomic pointer and destroys the one it replaces. hw_list_diff looks each fresh row up by
 * INSTANCE in the current list and copies the unmatched rows of either side into newly created
 * added or removed lists.
 */
#include "hw_list.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace qn {
namespace {

constexpr uint64_t kLockFlags = 297;  // QN_NOTIFY_SHOW | 41
// Pushed by hw_list_lock when mutex_acquire reports QN_ABORT or QN_SYSTEM_ERROR.
constexpr p_qn_str kAbandoned = "Error in devices module. Hardware list mutex abandoned.";
constexpr p_qn_str kSystemError = "Error in devices module. Hardware list mutex system error.";

// Replaced only by the scan under its scan lock; atomic so that a reader
// never sees half a pointer.
std::atomic<t_hw_list*> g_current{nullptr};

// Owned columns carry QN_DATUM_OWNS; lookup keys and non-owning lists leave the flag off.
s_qn_datum_info column_info(bool owned)
{
    return qn_datum_with_type(owned ? QN_DATUM_OWNS : 0, QN_TYPE_SYSSTR);
}

// A null list counts as zero rows, so a missing current list simply means nothing to match.
int64_t table_rows(const t_hw_list* list)
{
    return list ? static_cast<int64_t>(list->engine->list.table.length(list->engine, list->table)) : 0;
}

// Copies row `row` of `from` into a new row of *to, made on first use.
void copy_row(const t_hw_list* from, int64_t row, t_hw_list* model, t_hw_list** to, void** cells)
{
    p_qn engine = model->engine;
    // Both the list and a reusable cell array are made on the first copy, so a diff with nothing
    // to copy leaves *to null. The list takes model's engine and owner, owns its cells and is not
    // locked.
    if (*to == nullptr) {
        *to = hw_list_create(engine, model->owner, true, false);
        *cells = engine->datum.array_create(engine, kHwColumns);
    }
    for (int64_t c = 0; c < kHwColumns; ++c) {
        _s_qn_typed_datum cell{column_info(true), {}};
        // Cells are read with hw_list_cell from the source row, one column at a time in column
        // order.
        cell.value.sysstr = engine->str.unmanaged_sysstr(engine, hw_list_cell(from, c, row));
        engine->datum.array_append(engine, *cells, &cell);
    }
    hw_list_add_row(*to, *cells);
    // Cleared so that the next row starts from an empty array; hw_list_diff destroys the array at
    // the end.
    engine->datum.array_clear(engine, *cells);
}

}  // namespace

t_hw_list* hw_list_create(p_qn engine, void* owner, bool owned, bool locked)
{
    // Starts with row_count 0 and unlocked.
    auto* list = new t_hw_list{engine, owner, nullptr, false, nullptr, 0};
    list->mutex = engine->sys.mutex_create(engine);
    list->table = engine->list.table.create(engine, kHwTableName);
    // Columns are added in hw_list_columns order, so a column's index equals its hw_column value.
    for (p_qn_str name : hw_list_columns)
        engine->list.table.column_add(engine, list->table, column_info(owned), name);
    engine->list.table.sort(engine, list->table, HW_INSTANCE);
    if (locked) hw_list_lock(list);
    return list;
}

int64_t hw_list_add_row(t_hw_list* list, void* row)
{
    // QN_INVALID_AS_INDEX on a null list or row, without touching the table.
    if (list == nullptr || row == nullptr) return QN_INVALID_AS_INDEX;
    int64_t place = list->engine->list.table.entry_add(list->engine, list->table, row, 0);
    // Only rows the table accepted (place ≥ 0) are counted, so a rejected duplicate leaves
    // row_count unchanged.
    if (place >= 0) ++list->row_count;
    return place;
}

bool hw_list_lock(t_hw_list* list)
{
    if (list == nullptr) return false;
    p_qn engine = list->engine;
    for (;;) {
        // Any result other than the three handled here yields with sleep(0) and tries again, so
        // the call returns only on acquisition, abandonment or a system error.
        int64_t res = engine->sys.mutex_acquire(engine, list->mutex, 1);
        if (res == QN_OK) {
            // Records ownership so that hw_list_destroy knows to release the mutex.
            list->locked = true;
            return true;
        }
        if (res == QN_ABORT) {
            engine->error_push_str(engine, res, kLockFlags, kAbandoned, 0);
            return false;
        }
        if (res == QN_SYSTEM_ERROR) {
            engine->error_push_str(engine, res, kLockFlags, kSystemError, 0);
            return false;
        }
        engine->sys.sleep(engine, 0);
    }
}

void hw_list_unlock(t_hw_list* list)
{
    if (list == nullptr) return;
    list->engine->sys.mutex_release(list->engine, list->mutex);
    list->locked = false;
}

void hw_list_destroy(t_hw_list** variable)
{
    if (variable == nullptr || *variable == nullptr) return;
    t_hw_list* list = *variable;
    *variable = nullptr;
    p_qn engine = list->engine;
    engine->list.table.destroy(engine, list->table);
    // Releases a held mutex before destroying it.
    if (list->locked) engine->sys.mutex_release(engine, list->mutex);
    engine->sys.mutex_destroy(engine, list->mutex);
    delete list;
}

void hw_list_set_current(t_hw_list* list)
{
    // Swaps atomically and destroys the previous snapshot here.
    t_hw_list* old = g_current.exchange(list);
    hw_list_destroy(&old);
}

t_hw_list* hw_list_current() { return g_current.load(); }

int32_t hw_list_row_count(const t_hw_list* list) { return list ? list->row_count : 0; }

p_qn hw_list_engine(const t_hw_list* list) { return list ? list->engine : nullptr; }

void* hw_list_table(const t_hw_list* list) { return list ? list->table : nullptr; }

p_sysstr hw_list_cell(const t_hw_list* list, int64_t column, int64_t row)
{
    if (list == nullptr) return nullptr;
    p_qn_datum cell = list->engine->list.table.entry_retrieve(list->engine, list->table, column, row);
    return cell ? cell->sysstr : nullptr;
}

void hw_list_diff(t_hw_list* fresh, t_hw_list* current, t_hw_list** added, t_hw_list** removed)
{
    if (fresh == nullptr || added == nullptr || removed == nullptr) return;
    int64_t fresh_rows = table_rows(fresh);
    int64_t current_rows = table_rows(current);
    // Sized for the larger table; only the first current_rows entries are ever marked or read.
    std::vector<char> seen(static_cast<size_t>(std::max(fresh_rows, current_rows)), 0);
    void* added_cells = nullptr;
    void* removed_cells = nullptr;

    for (int64_t r = 0; r < fresh_rows; ++r) {
        int64_t found = QN_INVALID_AS_INDEX;
        p_sysstr instance = hw_list_cell(fresh, HW_INSTANCE, r);
        // With no current list or no INSTANCE value, `found` stays invalid and the row counts as
        // added.
        if (current != nullptr && instance != nullptr) {
            _s_qn_typed_datum key{column_info(false), {}};
            key.value.sysstr = instance;
            found = current->engine->list.table.entry_find(current->engine, current->table, HW_INSTANCE, &key);
        }
        // Checked against current's range before it indexes `seen`.
        if (found >= 0 && found < current_rows) seen[static_cast<size_t>(found)] = 1;
        else copy_row(fresh, r, fresh, added, &added_cells);
    }
    // Current rows that no fresh row matched are the removed ones.
    for (int64_t r = 0; r < current_rows; ++r)
        if (!seen[static_cast<size_t>(r)]) copy_row(current, r, fresh, removed, &removed_cells);

    p_qn engine = fresh->engine;
    // Each cell array is reused across all copies into its list and freed once here.
    if (added_cells) engine->datum.array_destroy(engine, added_cells);
    if (removed_cells) engine->datum.array_destroy(engine, removed_cells);
}

int64_t hw_list_column_index(p_qn engine, p_qn_str name, int64_t* index)
{
    if (index == nullptr) return QN_ERR_NULL;
    // A linear scan using the engine's comparison; a null name matches nothing and gives
    // QN_ERR_NAME with *index set to invalid.
    for (int64_t c = 0; c < kHwColumns; ++c)
        if (name != nullptr && engine->str.compare_str(engine, hw_list_columns[c], name) == 0) {
            *index = c;
            return QN_OK;
        }
    *index = QN_INVALID_AS_INDEX;
    return QN_ERR_NAME;
}

int64_t hw_list_column_name(p_qn engine, int64_t index, pp_qn_str name)
{
    // A null out-pointer gives QN_ERR_NAME; an out-of-range index sets *name to null and gives
    // QN_ERR_VALUE.
    if (name == nullptr) return QN_ERR_NAME;
    if (index < 0 || index >= kHwColumns) {
        *name = nullptr;
        return QN_ERR_VALUE;
    }
    *name = engine->str.concatenate(engine, hw_list_columns[index], nullptr);
    return QN_OK;
}

}  // namespace qn

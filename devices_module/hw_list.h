// Snapshots of the attached hardware: an engine table of nine text columns
// (one row per device, kept in INSTANCE order) guarded by an engine mutex,
// the one current snapshot, and the comparison of two snapshots.
#pragma once

#include <cstdint>

#include "qn_api.h"

namespace qn {

inline constexpr int64_t kHwColumns = 9;

enum hw_column : int64_t {
    HW_PHYSICAL = 0,
    HW_INSTANCE = 1,
    HW_CLASS = 2,
    HW_LOCATION = 3,
    HW_DEVICE = 4,
    HW_NAME = 5,
    HW_PATH = 6,
    HW_DRIVER = 7,
    HW_ENUMERATOR = 8,
};

inline constexpr const char* hw_list_columns[kHwColumns] = {
    "PHYSICAL", "INSTANCE", "CLASS", "LOCATION", "DEVICE", "NAME", "PATH", "DRIVER", "ENUMERATOR",
};

inline constexpr const char* kHwTableName = "Core engine device list";

struct t_hw_list {
    p_qn engine;
    void* owner;
    void* mutex;
    bool locked;
    void* table;
    int32_t row_count;
};

// A new list: its own mutex and an empty table sorted by INSTANCE; locked
// before it is returned when asked.
t_hw_list* hw_list_create(p_qn engine, void* owner, bool owned, bool locked);
// Adds a row of nine values without duplicates; the row count goes up only
// when the table took it. Returns the row's place or -1.
int64_t hw_list_add_row(t_hw_list* list, void* row);
bool hw_list_lock(t_hw_list* list);
void hw_list_unlock(t_hw_list* list);
// Sets *list to NULL first; releases the mutex when this list holds it.
void hw_list_destroy(t_hw_list** list);

// The current snapshot. The device scan replaces it under its scan lock.
void hw_list_set_current(t_hw_list* list);
t_hw_list* hw_list_current();

int32_t hw_list_row_count(const t_hw_list* list);
p_qn hw_list_engine(const t_hw_list* list);
void* hw_list_table(const t_hw_list* list);
p_sysstr hw_list_cell(const t_hw_list* list, int64_t column, int64_t row);

// Rows of `fresh` missing from `current` go to *added, rows of `current`
// missing from `fresh` to *removed, each as owned copies in lists of
// fresh's engine; a list that would be empty stays NULL.
void hw_list_diff(t_hw_list* fresh, t_hw_list* current, t_hw_list** added, t_hw_list** removed);

int64_t hw_list_column_index(p_qn engine, p_qn_str name, int64_t* index);
int64_t hw_list_column_name(p_qn engine, int64_t index, pp_qn_str name);

}  // namespace qn

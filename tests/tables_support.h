// Helpers shared by the table tests: rows made of typed cells, a byte-order
// text comparison for the engine's slot, and a table's contents read back.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "test_engine.h"

namespace qn::test {

// What the system module's comparison does: byte order, NULL first.
inline int64_t byte_order_compare(p_qn, p_qn_str a, p_qn_str b)
{
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    int c = std::strcmp(a, b);
    return (c > 0) - (c < 0);
}

inline _s_qn_typed_datum cell(uint64_t type, uint64_t bits, uint64_t flags = QN_DATUM_SET)
{
    _s_qn_typed_datum d{qn_datum_with_type(flags, type), {}};
    d.value.uint = bits;
    return d;
}

inline _s_qn_typed_datum text_cell(p_qn_str s, uint64_t flags = QN_DATUM_SET)
{
    _s_qn_typed_datum d{qn_datum_with_type(flags, QN_TYPE_STR), {}};
    d.value.str = s;
    return d;
}

inline _s_qn_typed_datum sys_cell(p_sysstr s, uint64_t flags = QN_DATUM_SET)
{
    _s_qn_typed_datum d{qn_datum_with_type(flags, QN_TYPE_SYSSTR), {}};
    d.value.sysstr = s;
    return d;
}

// Adds one row holding cells, in an array of `size` places (cells.size() when
// -1). The array goes afterwards with whatever the table did not take.
inline int64_t add_row(p_qn e, void* table, std::vector<_s_qn_typed_datum> cells, int64_t allow_duplicate = 0,
                       int64_t size = -1)
{
    void* row = e->datum.array_create(e, size < 0 ? static_cast<int64_t>(cells.size()) : size);
    for (_s_qn_typed_datum& c : cells) e->datum.array_append(e, row, &c);
    int64_t r = e->list.table.entry_add(e, table, row, allow_duplicate);
    e->datum.array_destroy(e, row);
    return r;
}

inline s_qn_table* rec(void* table) { return static_cast<s_qn_table*>(table); }

inline uint64_t cell_bits(void* table, int64_t column, int64_t row)
{
    return rec(table)->columns[column].values[row].uint;
}

// Every cell of the rows in use, column by column.
inline std::vector<std::vector<uint64_t>> cells_of(void* table)
{
    s_qn_table* t = rec(table);
    std::vector<std::vector<uint64_t>> out(static_cast<size_t>(t->column_count));
    for (int64_t c = 0; c < t->column_count; ++c)
        for (int64_t r = 0; r < t->length; ++r) out[c].push_back(t->columns[c].values[r].uint);
    return out;
}

// An engine whose text comparison is byte order, as the table cases need
// it without the system module.
class TableCase : public EngineCase {
protected:
    void SetUp() override
    {
        EngineCase::SetUp();
        e->str.compare_str = byte_order_compare;
    }
    p_qn E() const { return e.get(); }
    auto& tab() const { return e->list.table; }
};

}  // namespace qn::test

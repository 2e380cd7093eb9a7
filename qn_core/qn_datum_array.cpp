// Typed values: assignment through the conversion matrix, release of owned
// blocks, comparison, and datum arrays (the rows handed to tables).
#include <array>
#include <cstring>

#include "qn_internal.h"

namespace qn {
namespace {

// ------------------------------------------------------ conversion matrix ---

using convert_proc = int64_t (*)(p_qn engine, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t flags);

// Both sides of the matrix have this many rows and columns; datum_assign and sys_datum_same turn
// away any type code at or above it before indexing.
constexpr uint64_t kMatrixTypes = 13;

bool dst_owns(p_qn_typed_datum dst) { return (dst->info & QN_DATUM_OWNS) != 0; }

// Fills every cell that make_matrix does not set, so most source and destination pairs come back
// as QN_UNSUPPORTED.
int64_t convert_none(p_qn, p_qn_typed_datum, p_qn_typed_datum, uint64_t) { return QN_UNSUPPORTED; }

// Only the value moves; the destination keeps its own info word, owns flag included.
int64_t convert_value(p_qn, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t)
{
    dst->value = src->value;
    return QN_OK;
}

// Copies the whole datum, info word too, so the destination takes on the source's type and owns
// flag.
int64_t convert_copy(p_qn, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t)
{
    *dst = *src;
    return QN_OK;
}

// A text result sits in the ring; an owning destination takes it out so that
// later results cannot overwrite it.
void take_text(p_qn engine, p_qn_str text, p_qn_typed_datum dst)
{
    if (dst_owns(dst)) engine->str.release_buffer(engine, text);
    dst->value.str = text;
}

int64_t convert_str_str(p_qn engine, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t)
{
    // A NULL text is a legal value and stays NULL, as (5,6) does.
    if (src->value.str == nullptr) {
        dst->value.str = nullptr;
        return QN_OK;
    }
    // The text goes through concatenate to get a new string, and take_text then decides whether
    // the destination owns it.
    take_text(engine, engine->str.concatenate(engine, src->value.str, nullptr), dst);
    return QN_OK;
}

int64_t convert_str_sysstr(p_qn engine, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t)
{
    if (src->value.str == nullptr) {
        dst->value.sysstr = nullptr;
        return QN_OK;
    }
    p_sysstr converted = nullptr;
    int64_t res = engine->str.to_sysstr(engine, src->value.str, &converted);
    // On a failed conversion the destination is left as it was.
    if (res != QN_OK) return res;
    // An owning destination takes the converted text out of its buffer, as take_text does for ring
    // text.
    if (dst_owns(dst)) engine->str.sysstr_buffer_release(engine, converted);
    dst->value.sysstr = converted;
    return res;
}

int64_t convert_uint_str(p_qn engine, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t)
{
    // Any unsigned value has a text form, so this pair needs no NULL check.
    take_text(engine, engine->str.uint_to_str(engine, src->value.uint), dst);
    return QN_OK;
}

using convert_matrix = std::array<std::array<convert_proc, kMatrixTypes>, kMatrixTypes>;

// Row: source type; column: destination type. Fixed at compile time, so no
// assignment can run before it is complete.
constexpr convert_matrix make_matrix()
{
    convert_matrix m{};
    for (auto& row : m) row.fill(convert_none);
    // Each cell on the diagonal from QN_TYPE_STATE to QN_TYPE_TIME gets a plain value copy; the
    // lines after this overwrite any cell the loop set.
    for (uint64_t t = QN_TYPE_STATE; t <= QN_TYPE_TIME; ++t) m[t][t] = convert_value;
    m[QN_TYPE_STR][QN_TYPE_STR] = convert_str_str;
    m[QN_TYPE_ACTION][QN_TYPE_ACTION] = convert_copy;
    m[QN_TYPE_STR][QN_TYPE_SYSSTR] = convert_str_sysstr;
    m[QN_TYPE_UINT][QN_TYPE_STR] = convert_uint_str;
    return m;
}

constexpr convert_matrix kMatrix = make_matrix();

// ------------------------------------------------------------ typed values ---

int64_t datum_assign(p_qn engine, p_qn_typed_datum src, p_qn_typed_datum dst, uint64_t assign_flags)
{
    QN_ASSERT(src != nullptr, "NULL != src");
    QN_ASSERT(dst != nullptr, "NULL != dst");
    // A raw assign skips both the type check and the matrix and copies the info word as well.
    if (assign_flags & QN_ASSIGN_RAW) {
        *dst = *src;
        return QN_OK;
    }
    uint64_t src_type = qn_datum_type(src->info);
    uint64_t dst_type = qn_datum_type(dst->info);
    // Without QN_ASSIGN_CHECK_TYPE, mismatched types still go to the matrix, which decides whether
    // the pair converts.
    if ((assign_flags & QN_ASSIGN_CHECK_TYPE) && src_type != dst_type) return QN_ERR_TYPE;
    if (src_type >= kMatrixTypes || dst_type >= kMatrixTypes) return QN_UNSUPPORTED;
    // For example, a UINT source and a STR destination select convert_uint_str.
    return kMatrix[src_type][dst_type](engine, src, dst, assign_flags);
}

int64_t datum_clear(p_qn engine, p_qn_typed_datum datum)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(datum != nullptr, "NULL != datum");
    // A datum without the owns flag is left untouched, value included.
    if (datum->info & QN_DATUM_OWNS) {
        engine->mem.deallocate(engine, datum->value.ptr);
        // The owns flag stays: clear-then-assign relies on it, and a second
        // clear now frees nothing.
        datum->value.uint = 0;
    }
    return QN_OK;
}

int64_t sys_datum_same(p_qn engine, p_qn_typed_datum d1, p_qn_typed_datum d2)
{
    if (d1 == nullptr || d2 == nullptr) return QN_FALSE;
    uint64_t type = qn_datum_type(d1->info);
    // Types that differ are never the same, even when the matrix could convert one into the other.
    if (type != qn_datum_type(d2->info) || type >= kMatrixTypes) return QN_FALSE;
    switch (type) {
    case QN_TYPE_NONE:
    case QN_TYPE_SYSSTR:
        // These types never compare equal, not even a datum with itself.
        return QN_FALSE;
    case QN_TYPE_REAL:
    case QN_TYPE_TIME:
        return qn_real_equal(engine, d1->value.real, d2->value.real);
    case QN_TYPE_STR: {
        p_qn_str a = d1->value.str, b = d2->value.str;
        if (a == b) return QN_TRUE;
        // A NULL text equals only another NULL; no compare service is asked.
        if (a == nullptr || b == nullptr) return QN_FALSE;
        QN_ASSERT(engine != nullptr, "NULL != engine");
        return engine->str.compare_str(engine, a, b) == 0 ? QN_TRUE : QN_FALSE;
    }
    default:
        // Every other type counts as equal only when the raw 64-bit words match.
        return d1->value.uint == d2->value.uint ? QN_TRUE : QN_FALSE;
    }
}

// ------------------------------------------------------------ datum arrays ---

struct s_qn_datum_array {
    // Capacity, fixed at creation.
    int64_t size;
    // Number of cells appended so far; entry and clear stop here.
    int64_t used;
    p_qn engine;
    _s_qn_typed_datum* cells;
};

s_qn_datum_array* array_of(void* data)
{
    QN_ASSERT(data != nullptr, "NULL != data");
    return static_cast<s_qn_datum_array*>(data);
}

void* datum_array_create(p_qn engine, int64_t columns)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    // With the max_columns of 10 that populate sets, 11 columns pushes a range error and returns
    // NULL.
    if (columns < 1 || columns > engine->list.table.max_columns) {
        engine->error_push_code(engine, QN_ERR_RANGE, 0, QN_RES_DATUM_ARRAY_COLUMNS);
        return nullptr;
    }
    auto* a = static_cast<s_qn_datum_array*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_DATUM_ARRAY, sizeof(s_qn_datum_array)));
    int64_t bytes = columns * static_cast<int64_t>(sizeof(_s_qn_typed_datum));
    auto* cells = static_cast<_s_qn_typed_datum*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_DATUM_ARRAY, bytes));
    // Zeroed cells carry no owns flag, so destroy may clear every cell, appended or not.
    std::memset(static_cast<void*>(cells), 0, static_cast<size_t>(bytes));
    *a = s_qn_datum_array{columns, 0, engine, cells};
    return a;
}

int64_t datum_array_append(p_qn engine, void* data, p_qn_typed_datum add)
{
    s_qn_datum_array* a = array_of(data);
    QN_ASSERT(add != nullptr, "NULL != add");
    // When the array is full, add keeps its owns flag and the caller still owns the block.
    if (a->used >= a->size) return QN_RESOURCES;
    a->cells[a->used++] = *add;
    // The block now belongs to the array.
    add->info &= ~QN_DATUM_OWNS;
    return QN_OK;
}

int64_t datum_array_size(p_qn, void* data) { return array_of(data)->size; }

int64_t datum_array_used(p_qn, void* data) { return array_of(data)->used; }

// Returns a pointer into the array's cells, so a write through it changes the stored datum.
p_qn_typed_datum datum_array_entry(p_qn, void* data, int64_t index)
{
    s_qn_datum_array* a = array_of(data);
    if (index < 0 || index >= a->used) return nullptr;
    return &a->cells[index];
}

int64_t datum_array_clear(p_qn engine, void* data)
{
    s_qn_datum_array* a = array_of(data);
    // Owned blocks are freed but the cells themselves stay allocated, so the array can be filled
    // again.
    for (int64_t i = 0; i < a->used; ++i) datum_clear(engine, &a->cells[i]);
    a->used = 0;
    return QN_OK;
}

int64_t datum_array_destroy(p_qn engine, void* data)
{
    s_qn_datum_array* a = array_of(data);
    // Runs over all size cells rather than only used ones.
    for (int64_t i = 0; i < a->size; ++i) datum_clear(engine, &a->cells[i]);
    // The cells go first because the header holds the only pointer to them.
    engine->mem.deallocate(engine, a->cells);
    engine->mem.deallocate(engine, a);
    return QN_OK;
}

}  // namespace

int64_t qn_real_equal(p_qn engine, double first, double second)
{
    // An engine's real_equal, when set, decides instead of exact equality; under ==, 0.1 + 0.2 and
    // 0.3 differ.
    if (engine != nullptr && engine->local.real_equal != nullptr)
        return engine->local.real_equal(engine, first, second);
    return first == second ? QN_TRUE : QN_FALSE;
}

// populate calls this right after memory init, so the array slots can allocate through
// engine->mem.
void qn_populate_datum(p_qn engine)
{
    auto& s = engine->datum;
    s.assign = datum_assign;
    s.clear = datum_clear;
    s.array_create = datum_array_create;
    s.array_append = datum_array_append;
    s.array_size = datum_array_size;
    s.array_used = datum_array_used;
    s.array_entry = datum_array_entry;
    s.array_clear = datum_array_clear;
    s.array_destroy = datum_array_destroy;
    engine->sys.datum_same = sys_datum_same;
}

}  // namespace qn

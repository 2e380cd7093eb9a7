// Engine tables through their slots: each type family against a vector of
// rows, the error contract, owned blocks, sorted-column bookkeeping,
// capacity and the process-wide registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tables_support.h"

namespace qn::test {
namespace {

using Tables = TableCase;

// The expected push for a refusal that reports a status code and a resource code; the second field
// is zero and the text empty, so it compares equal to what take_pushes() returns for such a push.
pushed code_push(int64_t code, uint64_t scode) { return {code, 0, scode, ""}; }

// ------------------------------------------------------- families vs model ---

struct family_case {
    // Used as the suffix of each instantiated test's name.
    const char* name;
    // The type given to the key column; key_pool chooses values and an order from it.
    uint64_t type;
    // When false, a find before the table is sorted is expected to return QN_UNSUPPORTED for every
    // key.
    bool scans;  // an unsorted find looks through the rows
};

// Ten families. Type 9 is given by number and is keyed like the signed family. The action family
// falls to key_pool's default case, so it gets the unsigned keys and order.
constexpr family_case kFamilies[] = {
    {"sint", QN_TYPE_SINT, true},       {"type9", 9, false},
    {"uint", QN_TYPE_UINT, true},       {"pointer", QN_TYPE_POINTER, true},
    {"handle", QN_TYPE_HANDLE, true},   {"action", QN_TYPE_ACTION, false},
    {"real", QN_TYPE_REAL, true},       {"time", QN_TYPE_TIME, false},
    {"str", QN_TYPE_STR, true},         {"sysstr", QN_TYPE_SYSSTR, false},
};

// Twenty distinct values per family; key() reduces every index modulo this.
constexpr int kDistinct = 20;
// Forty indexes, so each value appears twice and random picks produce duplicates in both the
// unsorted and the sorted phase.
constexpr int kKeys = 2 * kDistinct;  // k and k + kDistinct hold equal values

// The twenty texts are pairwise distinct. They include the empty string, case pairs, digits, a
// space and bytes above 0x7F, so byte order is exercised beyond plain letters.
const char* const kTexts[kDistinct] = {"",  "a",   "ab",  "abc", "b",  "B",  "\xC3\xA9", "\xC3\xA8", "z",  "zz",
                                       "0", "00",  "1",   " ",   "aa", "Ab", "\x7F",     "a b",      "ba", "~"};
// The UTF-16 counterparts, compared by code unit. Their order need not match the byte order of
// kTexts.
const char16_t* const kSysTexts[kDistinct] = {u"",  u"a",  u"ab", u"abc", u"b",  u"B",  u"\u00E9", u"\uFFFD", u"z",  u"zz",
                                              u"0", u"00", u"1",  u" ",   u"aa", u"Ab", u"\u0100", u"a b",    u"ba", u"~"};

// Keys with duplicates by value; texts with equal content lie in different
// buffers, so equality must come from the comparison, not the address.
class key_pool {
public:
    // Texts k and k + kDistinct are built as separate strings with equal content. Neither vector
    // grows after construction, so the c_str() pointers handed out by key() stay valid while the
    // pool lives.
    explicit key_pool(uint64_t type) : type_(type)
    {
        for (int k = 0; k < kKeys; ++k) {
            texts_.emplace_back(kTexts[k % kDistinct]);
            sys_.emplace_back(kSysTexts[k % kDistinct]);
        }
    }
    // Returns the raw cell value for index k. Only the union member that matches the family is
    // written; the rest of the datum stays zero.
    t_qn_datum key(int k) const
    {
        int d = k % kDistinct;
        t_qn_datum v{};
        switch (type_) {
        case QN_TYPE_SINT:
        case 9:
            // Gives -25 to 32 in steps of 3 (d = 0 gives -25, d = 19 gives 32), so negative and
            // positive values are mixed.
            v.sint = d * 3 - 25;
            break;
        case QN_TYPE_REAL:
        case QN_TYPE_TIME:
            // Gives -2.5 to 2.25 in quarter steps, with d = 10 giving 0.0. Index 30 also has d =
            // 10 but yields -0.0, whose bits differ from 0.0. The table must therefore treat the
            // pair as equal by value, while check_rows still expects the exact bits that were
            // added.
            v.real = k == 30 ? -0.0 : (d - 10) * 0.25;  // -0.0 equals 0.0
            break;
        case QN_TYPE_STR:
            // Points into the pool's own copy, so keys 3 and 23 have equal content at different
            // addresses.
            v.str = texts_[k].c_str();
            break;
        case QN_TYPE_SYSSTR:
            v.sysstr = sys_[k].c_str();
            break;
        // Covers uint, pointer, handle, action and any other type. For example, d = 3 gives bit 63
        // plus 21. Half of the keys therefore have the top bit set, which separates unsigned order
        // from a signed reading of the same bits.
        default:  // unsigned: the top bit set on odd keys
            v.uint = (d & 1 ? 1ULL << 63 : 0) | static_cast<uint64_t>(d) * 7;
        }
        return v;
    }

    // The family's order, written out independently.
    bool before(t_qn_datum a, t_qn_datum b) const
    {
        // Signed, real, text and system-string families come first when larger, so the table keeps
        // them descending. Unsigned families come first when smaller and are kept ascending.
        switch (type_) {
        case QN_TYPE_SINT:
        case 9:
            return a.sint > b.sint;
        case QN_TYPE_REAL:
        case QN_TYPE_TIME:
            return a.real > b.real;
        case QN_TYPE_STR:
            // strcmp compares as unsigned char, so bytes above 0x7F sort after ASCII.
            return std::strcmp(a.str, b.str) > 0;
        case QN_TYPE_SYSSTR:
            // u16string_view compares char16_t code units lexicographically. A shorter prefix
            // comes first in that order, so here it is placed later.
            return std::u16string_view(a.sysstr) > std::u16string_view(b.sysstr);
        default:
            // Ascending unsigned order puts every key with bit 63 set after all keys without it.
            return a.uint < b.uint;
        }
    }
    // Equivalence under the order rather than bit equality, so -0.0 matches 0.0 and equal texts in
    // different buffers match.
    bool same(t_qn_datum a, t_qn_datum b) const { return !before(a, b) && !before(b, a); }

private:
    uint64_t type_;
    // Own the text keys; key() hands out pointers into these strings, not into kTexts.
    std::vector<std::string> texts_;
    std::vector<std::u16string> sys_;
};

// The test's picture of one table row, held in the same order as the table.
struct model_row {
    t_qn_datum key;
    // A unique number per added row, so rows can be paired up again after the table reorders them.
    uint64_t id;
};

// One instance per entry of kFamilies.
class TableFamilies : public Tables, public ::testing::WithParamInterface<family_case> {};

TEST_P(TableFamilies, AddDeleteFindAndSortFollowAVectorOfRows)
{
    const family_case fc = GetParam();
    const key_pool keys(fc.type);
    // The seed depends on the type, so each family runs its own repeatable sequence.
    std::mt19937 rng(1234 + static_cast<unsigned>(fc.type));
    // Returns a value in 0 .. n-1. It must not be called with n = 0.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    // Column 0 holds keys of the family's type and column 1 the id. Neither column owns its cells,
    // since the info flags are zero.
    void* t = tab().create(E(), "family");
    ASSERT_EQ(tab().column_add(E(), t, qn_datum_with_type(0, fc.type), "key"), QN_OK);
    ASSERT_EQ(tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), "id"), QN_OK);

    std::vector<model_row> model;
    // Starts at 1 and increases with each accepted add, never reused.
    uint64_t next_id = 1;
    // Flips once the table is sorted. Refusals, placement and find results are all checked
    // differently afterwards.
    bool sorted = false;

    // Compares the raw 64 bits of both cells in every row. For text families this compares
    // addresses, so the table must keep the pointer it was given. After sorting, it also checks
    // that no row's key would come before its predecessor's; equal neighbours pass.
    auto check_rows = [&](const char* after) {
        SCOPED_TRACE(after);
        ASSERT_EQ(tab().length(E(), t), model.size());
        for (size_t r = 0; r < model.size(); ++r) {
            ASSERT_EQ(cell_bits(t, 0, static_cast<int64_t>(r)), model[r].key.uint) << "row " << r;
            ASSERT_EQ(cell_bits(t, 1, static_cast<int64_t>(r)), model[r].id) << "row " << r;
        }
        if (!sorted) return;
        for (size_t r = 1; r < model.size(); ++r)
            ASSERT_FALSE(keys.before(model[r].key, model[r - 1].key)) << "rows " << r - 1 << ", " << r;
    };
    // Uses the family's equivalence, so a key counts as present when an equal value in another
    // buffer or a -0.0/0.0 twin is stored.
    auto present = [&](t_qn_datum key) {
        return std::any_of(model.begin(), model.end(), [&](const model_row& m) { return keys.same(m.key, key); });
    };

    // Each step is an add with probability 6/10, a delete with 2/10 and a find with 2/10.
    auto run = [&](int steps) {
        for (int step = 0; step < steps; ++step) {
            int what = pick(10);
            if (what < 6) {
                // Half of the adds allow a duplicate.
                int64_t allow = pick(2);
                t_qn_datum key = keys.key(pick(kKeys));
                _s_qn_typed_datum k{qn_datum_with_type(QN_DATUM_SET, fc.type), key};
                // The result is the row index where the table placed the row, or -1 on refusal.
                int64_t r = add_row(E(), t, {k, cell(QN_TYPE_UINT, next_id)}, allow);
                // Only a sorted table refuses a duplicate, and only when allow is 0. The refusal
                // pushes one conflict, and the model is left unchanged because nothing was added.
                if (sorted && !allow && present(key)) {
                    ASSERT_EQ(r, -1);
                    ASSERT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_CONFLICT, QN_RES_TABLE_ADD_DUPLICATE)}));
                    continue;
                }
                // An unsorted table always appends, duplicates included.
                if (!sorted) {
                    ASSERT_EQ(r, static_cast<int64_t>(model.size()));
                }
                // For a sorted table any index from 0 to the current length is possible. Inserting
                // at r and then running check_rows proves the placement kept the order.
                ASSERT_GE(r, 0);
                ASSERT_LE(r, static_cast<int64_t>(model.size()));
                model.insert(model.begin() + r, model_row{key, next_id++});
                check_rows("add");
            } else if (what < 8) {
                // pick(0) would divide by zero, so an empty model skips the delete.
                if (model.empty()) continue;
                int64_t at = pick(static_cast<int>(model.size()));
                // The delete shifts later rows up by one, just as erase does in the model.
                ASSERT_EQ(tab().entry_delete(E(), t, at), QN_OK);
                model.erase(model.begin() + at);
                check_rows("delete");
            } else {
                t_qn_datum key = keys.key(pick(kKeys));
                _s_qn_typed_datum k{qn_datum_with_type(QN_DATUM_SET, fc.type), key};
                // Finds search column 0, the key column.
                int64_t r = tab().entry_find(E(), t, 0, &k);
                // Before the sort, a family that cannot scan refuses every find, whether or not
                // the key is present.
                if (!sorted && !fc.scans) {
                    ASSERT_EQ(r, QN_UNSUPPORTED);
                    continue;
                }
                // An absent key gives -1 in both phases.
                if (!present(key)) {
                    ASSERT_EQ(r, -1);
                } else if (sorted) {
                    ASSERT_TRUE(r >= 0 && r < static_cast<int64_t>(model.size())) << r;
                    ASSERT_TRUE(keys.same(model[r].key, key)) << "row " << r;
                } else {
                    // An unsorted scan must return the first matching row from the top; the loop
                    // always stops because the key is present.
                    int64_t first = 0;
                    while (!keys.same(model[first].key, key)) ++first;
                    ASSERT_EQ(r, first);
                }
            }
        }
    };

    run(300);  // unsorted: rows appended, finds scan
    // A copy taken before the sort, to show that the sort only permuted whole rows.
    std::vector<model_row> before_sort = model;
    ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
    // The table records which column it is ordered by.
    ASSERT_EQ(rec(t)->sorted_column, 0);
    // The sort moved whole rows: each id still beside its key.
    model.clear();
    // The model is rebuilt from the table's new order, taking both cells as raw bits.
    for (int64_t r = 0; r < static_cast<int64_t>(tab().length(E(), t)); ++r)
        model.push_back({t_qn_datum{cell_bits(t, 0, r)}, cell_bits(t, 1, r)});
    // Ids are unique, so sorting both lists by id lines up each row with itself.
    auto by_id = [](const model_row& a, const model_row& b) { return a.id < b.id; };
    std::vector<model_row> a = before_sort, b = model;
    std::sort(a.begin(), a.end(), by_id);
    std::sort(b.begin(), b.end(), by_id);
    ASSERT_EQ(a.size(), b.size());
    // Each id must still sit beside the same key bits it had before the sort.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i].id == b[i].id && a[i].key.uint == b[i].key.uint);
    sorted = true;
    // With sorted now true, check_rows also verifies the order the sort produced.
    check_rows("sort");

    run(500);  // sorted: binary search places and finds
    // The table is destroyed while it still holds rows.
    ASSERT_EQ(tab().destroy(E(), t), QN_OK);
    // Every expected push was taken during the run, so any leftover push means an unexpected
    // refusal.
    EXPECT_TRUE(take_pushes().empty());
}

// The family name becomes the test's suffix, for example EveryFamily/TableFamilies.X/sint.
INSTANTIATE_TEST_SUITE_P(EveryFamily, TableFamilies, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- error contract ---

// A table of four columns, sorted by the first, with three rows.
void* contract_table(p_qn e)
{
    // None of these columns owns its cells, so the literal strings can be stored directly.
    void* t = e->list.table.create(e, "contract");
    e->list.table.column_add(e, t, qn_datum_with_type(0, QN_TYPE_UINT), "id");
    e->list.table.column_add(e, t, qn_datum_with_type(0, QN_TYPE_STR), "name");
    // A boolean column has no order, so sorting it or searching it is refused.
    e->list.table.column_add(e, t, qn_datum_with_type(0, QN_TYPE_BOOL), "flag");
    e->list.table.column_add(e, t, qn_datum_with_type(0, QN_TYPE_SYSSTR), "label");
    // Rows go in as 30, 10, 20. The table is unsorted until the sort below, which orders the
    // ascending unsigned column to 10, 20, 30 with names a, b, c. Valid rows are then 0 to 2.
    add_row(e, t, {cell(QN_TYPE_UINT, 30), text_cell("c"), cell(QN_TYPE_BOOL, 1), sys_cell(u"z")});
    add_row(e, t, {cell(QN_TYPE_UINT, 10), text_cell("a"), cell(QN_TYPE_BOOL, 0), sys_cell(u"x")});
    add_row(e, t, {cell(QN_TYPE_UINT, 20), text_cell("b"), cell(QN_TYPE_BOOL, 1), sys_cell(u"y")});
    // Only column 0 is sorted. Column 3 holds system strings and stays unsearchable.
    e->list.table.sort(e, t, 0);
    return t;
}

// A snapshot of everything a refusal could change, including capacity and each column's info and
// name.
struct table_state {
    int64_t capacity, length, column_count, sorted_column;
    std::vector<uint64_t> infos;
    std::vector<std::string> names;
    std::vector<std::vector<uint64_t>> cells;
    // The defaulted operator compares the members in declaration order.
    bool operator==(const table_state&) const = default;
};

table_state state_of(void* table)
{
    s_qn_table* t = rec(table);
    // cells_of reads only the rows in use, so storage beyond the length is not compared.
    table_state s{t->capacity, t->length, t->column_count, t->sorted_column, {}, {}, cells_of(table)};
    for (int64_t c = 0; c < t->column_count; ++c) {
        s.infos.push_back(t->columns[c].info);
        // An unnamed column has a NULL name, which cannot build a std::string, so it is recorded
        // as "(none)".
        s.names.push_back(t->columns[c].column_name ? t->columns[c].column_name : "(none)");
    }
    return s;
}

using call = std::function<int64_t(p_qn, void*)>;

// Maps the returned pointer to 0 or 1 so the result fits the int64_t that every contract_case
// compares.
int64_t retrieved(p_qn e, void* t, int64_t column, int64_t row)
{
    return e->list.table.entry_retrieve(e, t, column, row) == nullptr ? 0 : 1;
}

// One refusal: its label for the trace, the call, the exact return value, and the pushes in the
// order they must appear.
struct contract_case {
    const char* what;
    call op;
    int64_t result;
    std::vector<pushed> pushes;
};

TEST_F(Tables, EveryRefusalHasItsResultAndPushAndChangesNothing)
{
    // Copied into the one lambda that needs it; that lambda's capture is why the cases hold
    // std::function rather than plain pointers.
    const _s_qn_typed_datum bool_key = cell(QN_TYPE_BOOL, 1);
    // Every case runs against a fresh contract_table, so no case sees the effects of another.
    const contract_case cases[] = {
        {"sort past the last column", [](p_qn e, void* t) { return e->list.table.sort(e, t, 4); }, QN_ERR_RANGE, {}},
        {"sort a negative column", [](p_qn e, void* t) { return e->list.table.sort(e, t, -1); }, QN_ERR_RANGE, {}},
        {"sort a column without an order", [](p_qn e, void* t) { return e->list.table.sort(e, t, 2); },
         QN_UNSUPPORTED, {}},
        {"sort the sorted column again", [](p_qn e, void* t) { return e->list.table.sort(e, t, 0); }, QN_OK, {}},
        {"add a column of no type",
         [](p_qn e, void* t) { return e->list.table.column_add(e, t, qn_datum_with_type(0, QN_TYPE_NONE), "n"); },
         QN_INVALID, {code_push(QN_UNSUPPORTED, QN_RES_TABLE_COLUMN_TYPE)}},
        {"add a column of any type",
         [](p_qn e, void* t) { return e->list.table.column_add(e, t, qn_datum_with_type(0, QN_TYPE_ANY), "n"); },
         QN_INVALID, {code_push(QN_UNSUPPORTED, QN_RES_TABLE_COLUMN_TYPE)}},
        {"delete past the last column", [](p_qn e, void* t) { return e->list.table.column_delete(e, t, 4); },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_COLUMN_INDEX)}},
        {"delete a negative column", [](p_qn e, void* t) { return e->list.table.column_delete(e, t, -1); },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_COLUMN_INDEX)}},
        {"info past the last column",
         [](p_qn e, void* t) {
             // Index 4 equals the column count, the first out-of-range index.
             p_qn_datum_info info = nullptr;
             return e->list.table.column_info(e, t, 4, &info);
         },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_INFO_COLUMN)}},
        {"info of a negative column",
         [](p_qn e, void* t) {
             p_qn_datum_info info = nullptr;
             return e->list.table.column_info(e, t, -1, &info);
         },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_INFO_COLUMN)}},
        {"info into nowhere", [](p_qn e, void* t) { return e->list.table.column_info(e, t, 0, nullptr); },
         QN_ERR_NULL, {}},
        {"name past the last column",
         [](p_qn e, void* t) {
             // A NULL name asks column_name to read, so this is a read past the end.
             p_qn_str name = nullptr;
             return e->list.table.column_name(e, t, 4, &name);
         },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_COLUMN_INDEX)}},
        {"rename a negative column",
         [](p_qn e, void* t) {
             // A non-NULL name asks column_name to rename, as the column tests further down show.
             p_qn_str name = "new";
             return e->list.table.column_name(e, t, -1, &name);
         },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_COLUMN_INDEX)}},
        {"add a row with a place unfilled",
         [](p_qn e, void* t) {
             // The array has four places but only three cells. An unfilled place is a column
             // conflict, which is a different refusal from an array that is too short.
             return add_row(e, t, {cell(QN_TYPE_UINT, 40), text_cell("d"), cell(QN_TYPE_BOOL, 0)}, 0, 4);
         },
         -1, {code_push(QN_CONFLICT, QN_RES_TABLE_ADD_COLUMNS)}},
        {"add a row of too few cells",
         [](p_qn e, void* t) { return add_row(e, t, {cell(QN_TYPE_UINT, 40), text_cell("d")}); }, -1,
         {code_push(QN_ERR_SIZE, QN_RES_TABLE_ADD_SIZE)}},
        {"add a row with a cell of another type",
         [](p_qn e, void* t) {
             // Only the first cell has the wrong type, and that alone refuses the whole row.
             return add_row(e, t, {cell(QN_TYPE_SINT, 40), text_cell("d"), cell(QN_TYPE_BOOL, 0), sys_cell(u"w")});
         },
         -1, {code_push(QN_CONFLICT, QN_RES_TABLE_ADD_TYPE)}},
        {"add a duplicate of the sorted column",
         [](p_qn e, void* t) {
             // 20 is already in the sorted column and duplicates are not allowed.
             return add_row(e, t, {cell(QN_TYPE_UINT, 20), text_cell("d"), cell(QN_TYPE_BOOL, 0), sys_cell(u"w")});
         },
         -1, {code_push(QN_CONFLICT, QN_RES_TABLE_ADD_DUPLICATE)}},
        {"add an owned text to a column that owns nothing",
         [](p_qn e, void* t) {
             // This refusal arrives as a push carrying text, with both numeric codes zero.
             p_qn_str owned = e->str.unmanaged_str(e, "owned");
             return add_row(e, t,
                            {cell(QN_TYPE_UINT, 40), text_cell(owned, QN_DATUM_SET | QN_DATUM_OWNS),
                             cell(QN_TYPE_BOOL, 0), sys_cell(u"w")});
         },
         -1, {{QN_CONFLICT, 0, 0, "List add cannot complete, memory ownership conflict."}}},
        {"delete the row past the last", [](p_qn e, void* t) { return e->list.table.entry_delete(e, t, 3); },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW)}},
        {"delete a negative row", [](p_qn e, void* t) { return e->list.table.entry_delete(e, t, -1); },
         QN_ERR_RANGE, {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW)}},
        {"find in a column past the last",
         [](p_qn e, void* t) {
             _s_qn_typed_datum k = cell(QN_TYPE_UINT, 10);
             return e->list.table.entry_find(e, t, 4, &k);
         },
         -1, {code_push(QN_ERR_RANGE, QN_RES_TABLE_FIND_COLUMN)}},
        {"find in a negative column",
         [](p_qn e, void* t) {
             _s_qn_typed_datum k = cell(QN_TYPE_UINT, 10);
             return e->list.table.entry_find(e, t, -1, &k);
         },
         -1, {code_push(QN_ERR_RANGE, QN_RES_TABLE_FIND_COLUMN)}},
        {"find a value of another type",
         [](p_qn e, void* t) {
             // A type mismatch is reported with a range code, not a conflict.
             _s_qn_typed_datum k = cell(QN_TYPE_SINT, 10);
             return e->list.table.entry_find(e, t, 0, &k);
         },
         -1, {code_push(QN_ERR_RANGE, QN_RES_TABLE_FIND_TYPE)}},
        {"find in a column that cannot be searched",
         [bool_key](p_qn e, void* t) {
             // The flag column is unsearchable whether or not it is sorted, and nothing is pushed.
             _s_qn_typed_datum k = bool_key;
             return e->list.table.entry_find(e, t, 2, &k);
         },
         QN_UNSUPPORTED, {}},
        {"find a system string in an unsorted column",
         [](p_qn e, void* t) {
             // System strings can be found only in a sorted column, and column 3 is not the sorted
             // one.
             _s_qn_typed_datum k = sys_cell(u"x");
             return e->list.table.entry_find(e, t, 3, &k);
         },
         QN_UNSUPPORTED, {}},
        {"find a value no row holds",
         [](p_qn e, void* t) {
             // 15 falls between 10 and 20, so the search ends without a match and with no push.
             _s_qn_typed_datum k = cell(QN_TYPE_UINT, 15);
             return e->list.table.entry_find(e, t, 0, &k);
         },
         -1, {}},
        {"retrieve the row past the last", [](p_qn e, void* t) { return retrieved(e, t, 0, 3); }, 0,
         {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW)}},
        {"retrieve a negative row", [](p_qn e, void* t) { return retrieved(e, t, 0, -1); }, 0,
         {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW)}},
        {"retrieve past the last column", [](p_qn e, void* t) { return retrieved(e, t, 4, 0); }, 0,
         {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_COLUMN)}},
        {"retrieve a negative column", [](p_qn e, void* t) { return retrieved(e, t, -1, 0); }, 0,
         {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_COLUMN)}},
        {"retrieve with row and column both wrong: the row is reported",
         [](p_qn e, void* t) { return retrieved(e, t, 9, 9); }, 0,
         {code_push(QN_ERR_RANGE, QN_RES_TABLE_RETRIEVE_ROW)}},
    };

    // Each case checks three things: the return value, the exact pushes, and that the table,
    // capacity included, is unchanged.
    for (const contract_case& c : cases) {
        SCOPED_TRACE(c.what);
        void* t = contract_table(E());
        const table_state before = state_of(t);
        EXPECT_EQ(c.op(E(), t), c.result);
        EXPECT_EQ(take_pushes(), c.pushes);
        EXPECT_EQ(state_of(t), before);
        // The result of destroy is not checked here; the destroy is cleanup.
        tab().destroy(E(), t);
    }
}

TEST_F(Tables, AFailedAddKeepsOnlyTheStorageItGrew)
{
    void* t = tab().create(E(), "full");
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), "id");
    tab().sort(E(), t, 0);
    // Each rising value is the largest so far, so the sorted table places row i at index i.
    for (uint64_t i = 0; i < 128; ++i) ASSERT_EQ(add_row(E(), t, {cell(QN_TYPE_UINT, i)}), static_cast<int64_t>(i));
    // 128 rows fill exactly one step of storage.
    ASSERT_EQ(tab().get_capacity(E(), t), 128);
    auto cells = cells_of(t);

    // The duplicate is refused only after the storage has grown to make room. The growth stays
    // while the cells stay exactly as they were.
    EXPECT_EQ(add_row(E(), t, {cell(QN_TYPE_UINT, 5)}), -1);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_CONFLICT, QN_RES_TABLE_ADD_DUPLICATE)}));
    EXPECT_EQ(tab().get_capacity(E(), t), 256);
    EXPECT_EQ(cells_of(t), cells);
    tab().destroy(E(), t);
}

// ------------------------------------------------------------- owned blocks ---

TEST_F(Tables, OwnedCellsAreReleasedByDeleteClearColumnDeleteAndDestroy)
{
    // Cells flagged both set and owned, for columns that own their blocks.
    const uint64_t owned = QN_DATUM_SET | QN_DATUM_OWNS;
    // The fixture's count of live blocks, taken before the table exists.
    const int64_t start = blocks();
    void* t = tab().create(E(), "owned");
    tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "text");
    tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_SYSSTR), "sys");
    // The three owning columns hold a text, a system string and a plain block per row.
    tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_POINTER), "block");
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), "id");
    // Sorting the empty table by id makes the ascending ids land at row index equal to the id.
    tab().sort(E(), t, 3);

    // Every third row leaves its block NULL: NULL cells are passed over.
    auto add = [&](uint64_t i) {
        // Ids 0, 3, 6 and 9 get a NULL block. The others get a 24-byte block that the table will
        // own.
        void* block = i % 3 == 0 ? nullptr : e->mem.allocate(E(), nullptr, QN_MEM_MODULE_PAD, 24);
        ASSERT_GE(add_row(E(), t,
                          {text_cell(e->str.unmanaged_str(E(), ("row " + std::to_string(i)).c_str()), owned),
                           sys_cell(e->str.unmanaged_sysstr(E(), u"row"), owned), cell(QN_TYPE_POINTER,
                           reinterpret_cast<uint64_t>(block), owned), cell(QN_TYPE_UINT, i)}),
                  0);
    };
    // Twelve rows with ids 0 to 11 at rows 0 to 11.
    for (uint64_t i = 0; i < 12; ++i) add(i);
    const int64_t full = blocks();

    // Row 4 holds id 4, which has a block; row 3 (id 3) has none.
    ASSERT_EQ(tab().entry_delete(E(), t, 4), QN_OK);
    // Id 4 owned a text, a system string and a block, so three blocks go.
    EXPECT_EQ(blocks(), full - 3);
    ASSERT_EQ(tab().entry_delete(E(), t, 3), QN_OK);
    // Row 3 still holds id 3, because only rows after 4 moved. Its NULL block is passed over, so
    // just two more go, five in all.
    EXPECT_EQ(blocks(), full - 5);

    ASSERT_EQ(tab().entries_clear(E(), t), QN_OK);
    EXPECT_EQ(tab().length(E(), t), 0u);
    // The rows go but the 128-row storage of each column stays allocated.
    EXPECT_EQ(tab().get_capacity(E(), t), 128) << "clearing keeps the storage";
    const int64_t cleared = blocks();

    for (uint64_t i = 0; i < 6; ++i) add(i);
    // Six texts, six system strings, and blocks for ids 1, 2, 4 and 5. The kept storage needs no
    // new allocation.
    EXPECT_EQ(blocks(), cleared + 6 + 6 + 4);
    // Column delete releases the texts and the column's name.
    ASSERT_EQ(tab().column_delete(E(), t, 0), QN_OK);
    // From the sixteen new blocks, eight go: six texts, the column's storage and its name.
    EXPECT_EQ(blocks(), cleared + 6 + 4 - 2) << "six texts, the storage and the name went";

    ASSERT_EQ(tab().destroy(E(), t), QN_OK);
    // Destroy releases every remaining owned cell, every column's storage and name, and the table
    // itself.
    EXPECT_EQ(blocks(), start);
    EXPECT_TRUE(take_pushes().empty());
}

TEST_F(Tables, AnOwningNumberColumnIsReportedNotReleased)
{
    void* t = tab().create(E(), "numbers");
    tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_UINT), "n");
    const uint64_t owned = QN_DATUM_SET | QN_DATUM_OWNS;
    // The zero cell is added with the owned flag like the others.
    for (uint64_t v : {0x1234ULL, 0ULL, 0x5678ULL, 0x9ABCULL}) add_row(E(), t, {cell(QN_TYPE_UINT, v, owned)});

    // The delete reports the type it cannot release with a push and returns QN_ERR_NULL, yet the
    // row is removed.
    EXPECT_EQ(tab().entry_delete(E(), t, 0), QN_ERR_NULL);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_ERR_RANGE, QN_RES_TABLE_FREE_TYPE)}));
    EXPECT_EQ(cells_of(t), (std::vector<std::vector<uint64_t>>{{0, 0x5678, 0x9ABC}}));

    // The clear likewise reports with one push and still empties the table.
    EXPECT_EQ(tab().entries_clear(E(), t), QN_ERR_NULL);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_ERR_RANGE, QN_RES_TABLE_FREE_TYPE)}));
    EXPECT_EQ(tab().length(E(), t), 0u);

    for (uint64_t v : {0x1234ULL, 0x5678ULL}) add_row(E(), t, {cell(QN_TYPE_UINT, v, owned)});
    // Deleting the column releases its storage without reporting its cells' type.
    EXPECT_EQ(tab().column_delete(E(), t, 0), QN_OK) << "the numbers are not addresses";
    EXPECT_TRUE(take_pushes().empty());
    tab().destroy(E(), t);
}

// A release that fails for one chosen block.
void* g_refused_block = nullptr;
// The engine's own release, saved so the wrapper can forward every other block to it.
f_qn_mem_deallocate g_real_deallocate = nullptr;

int64_t refusing_deallocate(p_qn engine, void* mem)
{
    // Only the chosen non-NULL block is refused; everything else, NULL included, is forwarded.
    if (mem != nullptr && mem == g_refused_block) return QN_ERROR;
    return g_real_deallocate(engine, mem);
}

// One entry per exception_str call, as the code and text joined by a space. The handler returns,
// so the engine carries on after it.
std::vector<std::string> g_raised;
void recording_exception(p_qn, int64_t code, p_qn_str text) { g_raised.push_back(std::to_string(code) + " " + text); }

class TablesReleaseFailure : public Tables {
protected:
    void SetUp() override
    {
        Tables::SetUp();
        // Saved before replacing, so TearDown can restore it.
        g_real_deallocate = e->mem.deallocate;
        e->mem.deallocate = refusing_deallocate;
        // Cleared per test, because g_raised is process-wide.
        g_raised.clear();
        t = tab().create(E(), "refusing");
        // Two owning text columns and four unsorted rows give eight owned texts.
        tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "a");
        tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "b");
        for (int i = 0; i < 4; ++i) {
            add_row(E(), t,
                    {text_cell(e->str.unmanaged_str(E(), "a"), QN_DATUM_SET | QN_DATUM_OWNS),
                     text_cell(e->str.unmanaged_str(E(), "b"), QN_DATUM_SET | QN_DATUM_OWNS)});
        }
    }
    void TearDown() override
    {
        // Restored first, so the releases done by destroy are not refused.
        e->mem.deallocate = g_real_deallocate;
        // Releases the block the test refused, which the tests leave outside the table.
        g_real_deallocate(E(), g_refused_block);
        g_refused_block = nullptr;
        tab().destroy(E(), t);
        Tables::TearDown();
    }
    void* t = nullptr;
};

TEST_F(TablesReleaseFailure, DeleteGoesOnAndRaisesOnceTheRowIsGone)
{
    // Refuses row 1's text in the first column.
    g_refused_block = rec(t)->columns[0].values[1].ptr;
    const int64_t before = blocks();
    errno = 0;
    // With the fixture's exception handler, the raise surfaces as engine_exception.
    EXPECT_THROW(tab().entry_delete(E(), t, 1), engine_exception);
    // errno is set to 8, the same code the recorded message below begins with.
    EXPECT_EQ(errno, 8);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_ERR_RANGE, QN_RES_TABLE_FREE_FAILED)}));
    // The row is removed even though one of its cells could not be released.
    EXPECT_EQ(tab().length(E(), t), 3u) << "the row is gone all the same";
    // Only the second column's text was released; the refused block still counts as live.
    EXPECT_EQ(blocks(), before - 1) << "the other column's text was released";

    // With a handler that returns, the call reports the failure itself.
    e->sys.exception_str = recording_exception;
    // The first refused block left the table with its row, so it is released by hand before a new
    // one is chosen.
    g_real_deallocate(E(), g_refused_block);
    // This time the refusal hits the second column, in row 0.
    g_refused_block = rec(t)->columns[1].values[0].ptr;
    // With a handler that returns, the delete returns QN_ERR_NULL instead of throwing.
    EXPECT_EQ(tab().entry_delete(E(), t, 0), QN_ERR_NULL);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_ERR_RANGE, QN_RES_TABLE_FREE_FAILED)}));
    // The text names the failing call, so a delete can be told apart from a clear.
    EXPECT_EQ(g_raised, (std::vector<std::string>{"8 qn_table_entry_delete memory deallocation failed."}));
    EXPECT_EQ(tab().length(E(), t), 2u);
}

TEST_F(TablesReleaseFailure, ClearStopsAtTheFirstFailureWithTheTableWhole)
{
    // Row 2 of the first column is refused, while row 3 still holds its text.
    g_refused_block = rec(t)->columns[0].values[2].ptr;
    const void* kept = rec(t)->columns[0].values[3].ptr;
    // The clear raises on row 2 and stops there.
    EXPECT_THROW(tab().entries_clear(E(), t), engine_exception);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_ERR_RANGE, QN_RES_TABLE_FREE_FAILED)}));
    // The stop leaves all four rows in place.
    EXPECT_EQ(tab().length(E(), t), 4u);
    // Rows 0 and 1 of that column were already released, and their cells were zeroed.
    EXPECT_EQ(cell_bits(t, 0, 0), 0u);
    EXPECT_EQ(cell_bits(t, 0, 1), 0u);
    // The refused block and the cell after it are left as they were.
    EXPECT_EQ(rec(t)->columns[0].values[2].ptr, g_refused_block) << "still the table's";
    EXPECT_EQ(rec(t)->columns[0].values[3].ptr, kept);

    e->sys.exception_str = recording_exception;
    // A second clear passes over the zeroed cells and is refused at row 2 again, this time
    // returning because the handler returns.
    EXPECT_EQ(tab().entries_clear(E(), t), QN_ERR_NULL);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_ERR_RANGE, QN_RES_TABLE_FREE_FAILED)}));
    EXPECT_EQ(g_raised, (std::vector<std::string>{"8 qn_table_entries_clear entry memory deallocation failed."}));

    // Once the block can go, a clear finishes the job.
    g_real_deallocate(E(), g_refused_block);
    // Zeroed by hand, so the final clear does not release the block a second time.
    rec(t)->columns[0].values[2].ptr = nullptr;
    g_refused_block = nullptr;
    // Row 2 is now NULL and nothing is refused, so the clear empties the table.
    EXPECT_EQ(tab().entries_clear(E(), t), QN_OK);
    EXPECT_EQ(tab().length(E(), t), 0u);
}

// ------------------------------------------------------------------ columns ---

TEST_F(Tables, ColumnsAreFoundNamedAndRenamed)
{
    void* t = tab().create(E(), "names");
    // An empty table has no name to match.
    EXPECT_EQ(tab().column_find(E(), t, "x"), -1) << "no columns";
    // A column may be added with no name.
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), nullptr);
    // Bit 20 is an extra flag bit that column_info must return unchanged.
    tab().column_add(E(), t, qn_datum_with_type(QN_DATUM_OWNS | (1ULL << 20), QN_TYPE_STR), "x");
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_SINT), "x");
    EXPECT_EQ(tab().column_count(E(), t), 3u);
    // Two columns named "x": the lower index wins.
    EXPECT_EQ(tab().column_find(E(), t, "x"), 1) << "the first of two";
    EXPECT_EQ(tab().column_find(E(), t, "y"), -1);
    // A NULL name matches nothing, even though column 0 has no name.
    EXPECT_EQ(tab().column_find(E(), t, nullptr), -1) << "an unnamed column is not found by NULL";

    p_qn_datum_info info = nullptr;
    ASSERT_EQ(tab().column_info(E(), t, 1, &info), QN_OK);
    EXPECT_EQ(*info, qn_datum_with_type(QN_DATUM_OWNS | (1ULL << 20), QN_TYPE_STR)) << "flag bits kept as given";

    p_qn_str name = nullptr;
    // A NULL name asks for a read, and the unnamed column reads back as NULL.
    ASSERT_EQ(tab().column_name(E(), t, 0, &name), QN_OK);
    EXPECT_EQ(name, nullptr);
    const int64_t before = blocks();
    // Renaming a column with its own name reads the name before it goes.
    name = nullptr;
    // Reads column 1's own name pointer, which the table owns.
    tab().column_name(E(), t, 1, &name);
    // Passing that pointer back renames the column to itself. The new name must be copied before
    // the old one is released, or the copy would read freed memory.
    ASSERT_EQ(tab().column_name(E(), t, 1, &name), QN_OK);
    name = nullptr;
    tab().column_name(E(), t, 1, &name);
    EXPECT_STREQ(name, "x");
    // The old name was released and one copy allocated, so the count is unchanged.
    EXPECT_EQ(blocks(), before);

    name = "renamed";
    // Naming an unnamed column allocates one block for the copy.
    ASSERT_EQ(tab().column_name(E(), t, 0, &name), QN_OK);
    EXPECT_EQ(blocks(), before + 1);
    EXPECT_EQ(tab().column_find(E(), t, "renamed"), 0);
    tab().destroy(E(), t);
}

// ------------------------------------------------------- sorted-column state ---

std::vector<std::string> texts_of(void* t, int64_t column)
{
    std::vector<std::string> out;
    // Builds a std::string from each cell, so every text in the column must be non-NULL.
    for (int64_t r = 0; r < rec(t)->length; ++r) out.emplace_back(rec(t)->columns[column].values[r].str);
    return out;
}

TEST_F(Tables, AnEmptyTableSortedByTextKeepsItsRowsDescending)
{
    void* t = tab().create(E(), "letters");
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_STR), "letter");
    // A new table reports -1 for its sorted column.
    EXPECT_EQ(rec(t)->sorted_column, -1);
    // Sorting an empty table succeeds and makes later adds placed rather than appended.
    ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
    for (p_qn_str s : {"b", "a", "c"}) add_row(E(), t, {text_cell(s)});
    // Byte order with larger texts first gives c, b, a.
    EXPECT_EQ(texts_of(t, 0), (std::vector<std::string>{"c", "b", "a"}));

    _s_qn_typed_datum a = text_cell("a");
    EXPECT_EQ(tab().entry_find(E(), t, 0, &a), 2);
    EXPECT_EQ(add_row(E(), t, {text_cell("b")}), -1);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{code_push(QN_CONFLICT, QN_RES_TABLE_ADD_DUPLICATE)}));
    // With duplicates allowed, the new "b" takes index 1 and the old one moves to 2.
    EXPECT_EQ(add_row(E(), t, {text_cell("b")}, 1), 1) << "a duplicate goes before its equal";
    tab().destroy(E(), t);
}

TEST_F(Tables, TheOrderComesFromTheEnginesCompareSlot)
{
    // A lambda without captures converts to the slot's function pointer. Negating byte order flips
    // the table's descending layout into a, b, c.
    e->str.compare_str = [](p_qn, p_qn_str a, p_qn_str b) -> int64_t { return -byte_order_compare(nullptr, a, b); };
    void* t = tab().create(E(), "reversed");
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_STR), "letter");
    for (p_qn_str s : {"b", "a", "c"}) add_row(E(), t, {text_cell(s)});
    ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
    EXPECT_EQ(texts_of(t, 0), (std::vector<std::string>{"a", "b", "c"}));
    // "bb" falls between "b" and "c" under the reversed comparison.
    add_row(E(), t, {text_cell("bb")});
    EXPECT_EQ(texts_of(t, 0), (std::vector<std::string>{"a", "b", "bb", "c"}));
    tab().destroy(E(), t);
}

TEST_F(Tables, SystemStringsUseTheirSlotOrCodeUnitOrder)
{
    for (bool slot : {false, true}) {
        SCOPED_TRACE(slot ? "slot filled" : "slot empty");
        // The filled slot reverses code-unit order.
        f_qn_str_compare_sysstr reversed = [](p_qn, p_sysstr a, p_sysstr b) -> int64_t {
            auto x = std::u16string_view(a), y = std::u16string_view(b);
            // Returns 1 when x is smaller, the reverse of code-unit order.
            return x < y ? 1 : x > y ? -1 : 0;
        };
        // With the slot NULL the table falls back to code-unit order; the loop tests both ways.
        e->str.compare_sysstr = slot ? reversed : nullptr;
        void* t = tab().create(E(), "sys");
        tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_SYSSTR), "s");
        for (p_sysstr s : {u"b", u"\u00E9", u"a"}) add_row(E(), t, {sys_cell(s)});
        ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
        std::vector<std::u16string> rows;
        for (int64_t r = 0; r < 3; ++r) rows.emplace_back(rec(t)->columns[0].values[r].sysstr);
        EXPECT_EQ(rows, slot ? (std::vector<std::u16string>{u"a", u"b", u"\u00E9"})
                             : (std::vector<std::u16string>{u"\u00E9", u"b", u"a"}));
        _s_qn_typed_datum key = sys_cell(u"b");
        // "b" is in the middle under either order, so the search must use the same comparison the
        // sort used.
        EXPECT_EQ(tab().entry_find(E(), t, 0, &key), 1);
        tab().destroy(E(), t);
    }
}

TEST_F(Tables, TheSortedColumnFollowsColumnDeletes)
{
    void* t = tab().create(E(), "bookkeeping");
    // Unnamed columns: uint, bool, sint, uint.
    for (uint64_t type : {QN_TYPE_UINT, QN_TYPE_BOOL, QN_TYPE_SINT, QN_TYPE_UINT})
        tab().column_add(E(), t, qn_datum_with_type(0, type), nullptr);
    // The sort is set on the empty table, so the rows below are placed as they arrive.
    ASSERT_EQ(tab().sort(E(), t, 2), QN_OK);
    auto add_row_of = [&](std::vector<_s_qn_typed_datum> cells) { return add_row(E(), t, std::move(cells)); };
    // The signed column keeps 9, 5, -3. The value -3 is stored as its 64-bit two's-complement
    // bits.
    for (int64_t v : {5, -3, 9})
        add_row_of({cell(QN_TYPE_UINT, 1), cell(QN_TYPE_BOOL, 0), cell(QN_TYPE_SINT, static_cast<uint64_t>(v)),
                    cell(QN_TYPE_UINT, 2)});

    ASSERT_EQ(tab().column_delete(E(), t, 0), QN_OK);
    EXPECT_EQ(rec(t)->sorted_column, 1) << "the same column, one place down";
    // Column 1 now holds the signed values, and 7 lands between 9 and 5.
    EXPECT_EQ(add_row_of({cell(QN_TYPE_BOOL, 0), cell(QN_TYPE_SINT, 7), cell(QN_TYPE_UINT, 2)}), 1);
    EXPECT_EQ(cells_of(t)[1], (std::vector<uint64_t>{9, 7, 5, static_cast<uint64_t>(-3)}));

    // Column 2 is now the last unsigned column, which comes after the sorted one.
    ASSERT_EQ(tab().column_delete(E(), t, 2), QN_OK);
    EXPECT_EQ(rec(t)->sorted_column, 1) << "a later column changes nothing";
    // The new column goes to index 2, after the sorted one, so the index holds.
    ASSERT_EQ(tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_REAL), nullptr), QN_OK);
    EXPECT_EQ(rec(t)->sorted_column, 1);

    ASSERT_EQ(tab().column_delete(E(), t, 1), QN_OK);
    EXPECT_EQ(rec(t)->sorted_column, -1) << "its own column gone, the table is unsorted";
    // Four rows exist, so an unsorted table appends the new row at index 4.
    EXPECT_EQ(add_row_of({cell(QN_TYPE_BOOL, 1), cell(QN_TYPE_REAL, 0)}), 4) << "rows are appended again";
    tab().destroy(E(), t);
}

TEST_F(Tables, SortingTheSortedColumnAgainMovesNothing)
{
    void* t = tab().create(E(), "again");
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), nullptr);
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_SINT), nullptr);
    // Each row holds the same number in both columns, unsorted as 3, 1, 2.
    for (uint64_t v : {3, 1, 2}) add_row(E(), t, {cell(QN_TYPE_UINT, v), cell(QN_TYPE_SINT, v)});
    ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
    // A write through retrieve breaks the order unnoticed.
    tab().entry_retrieve(E(), t, 0, 0)->uint = 99;
    auto cells = cells_of(t);
    // Asking again for the recorded column returns QN_OK without reordering.
    EXPECT_EQ(tab().sort(E(), t, 0), QN_OK);
    EXPECT_EQ(cells_of(t), cells);
    // Another column is a new sort.
    ASSERT_EQ(tab().sort(E(), t, 1), QN_OK);
    // The signed column sorts descending. The rows (99,1), (2,2), (3,3) become 3, 2, 1, so the
    // first column follows as 3, 2, 99.
    EXPECT_EQ(cells_of(t)[1], (std::vector<uint64_t>{3, 2, 1}));
    EXPECT_EQ(cells_of(t)[0], (std::vector<uint64_t>{3, 2, 99}));
    EXPECT_EQ(rec(t)->sorted_column, 1);
    tab().destroy(E(), t);
}

// ----------------------------------------------------------------- capacity ---

TEST_F(Tables, StorageGrowsInStepsOf128Rows)
{
    void* t = tab().create(E(), "capacity");
    // A new table has no storage.
    EXPECT_EQ(tab().get_capacity(E(), t), 0);
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), nullptr);
    // A column added before any rows gets no storage yet.
    EXPECT_EQ(rec(t)->columns[0].values, nullptr);
    // Values start at 1 so that zero can mark fresh storage. Row 129 needs a second 128-row step.
    for (uint64_t i = 0; i < 129; ++i) add_row(E(), t, {cell(QN_TYPE_UINT, i + 1)});
    EXPECT_EQ(tab().get_capacity(E(), t), 256);
    EXPECT_EQ(tab().length(E(), t), 129u);

    struct ensure_case {
        int64_t asked, written, capacity;
    };
    // The asked count is rounded up to a multiple of 128 and written back, with zero or less
    // written as 0. Capacity becomes the larger of the current value and the rounded one: 1 rounds
    // to 128 yet 256 stays, 300 grows to 384, 385 grows to 512.
    for (ensure_case c : {ensure_case{1, 128, 256}, {300, 384, 384}, {384, 384, 384}, {385, 512, 512},
                          {0, 0, 512}, {-5, 0, 512}}) {
        SCOPED_TRACE(c.asked);
        int64_t asked = c.asked;
        EXPECT_EQ(tab().ensure_capacity(E(), t, &asked), 1);
        EXPECT_EQ(asked, c.written);
        EXPECT_EQ(tab().get_capacity(E(), t), c.capacity);
    }
    // Rows kept, new storage zero.
    for (int64_t r = 0; r < 512; ++r) ASSERT_EQ(cell_bits(t, 0, r), r < 129 ? static_cast<uint64_t>(r + 1) : 0u);

    // A column added later gets storage for every row.
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_SINT), nullptr);
    ASSERT_NE(rec(t)->columns[1].values, nullptr);
    // Storage for 512 rows of 8 bytes each.
    EXPECT_EQ(e->mem.size(E(), rec(t)->columns[1].values), 512 * 8);
    tab().destroy(E(), t);

    t = tab().create(E(), "no columns");
    // A table with no columns still records the capacity rounded to 256.
    int64_t asked = 200;
    EXPECT_EQ(tab().ensure_capacity(E(), t, &asked), 1);
    EXPECT_EQ(tab().get_capacity(E(), t), 256);
    tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), nullptr);
    // A column added afterwards gets storage for that recorded capacity.
    EXPECT_EQ(e->mem.size(E(), rec(t)->columns[0].values), 256 * 8);
    tab().destroy(E(), t);
}

// ----------------------------------------------------------------- registry ---

TEST_F(Tables, DestroyingATableRenumbersTheLaterOnes)
{
    // Other tables may already be in the process-wide registry, so indexes are relative to this
    // base.
    const int64_t base = qn_table_registry_count();
    void* first = tab().create(E(), "first");
    void* second = tab().create(E(), "second");
    void* third = tab().create(E(), "third");
    // A table's index is its position in the registry; the third created sits two past the base.
    EXPECT_EQ(rec(third)->index, base + 2);
    EXPECT_STREQ(rec(second)->name, "second");
    EXPECT_EQ(tab().is_engine(E(), first), 1);
    // A NULL engine or a different engine does not own the table.
    EXPECT_EQ(tab().is_engine(nullptr, first), 0);
    TestEngine other;
    EXPECT_EQ(tab().is_engine(other.get(), first), 0);

    ASSERT_EQ(tab().destroy(E(), first), QN_OK);
    // Destroying the first table moves each later one down by one.
    EXPECT_EQ(rec(second)->index, base);
    EXPECT_EQ(rec(third)->index, base + 1);
    EXPECT_EQ(qn_table_registry_count(), base + 2);
    EXPECT_EQ(tab().destroy(E(), first), QN_ERR_HANDLE) << "a destroyed handle is refused unread";
    tab().destroy(E(), third);
    tab().destroy(E(), second);
    EXPECT_EQ(qn_table_registry_count(), base);
}

// An engine's memory term takes its tables out of the process-wide
// registry: a later destroy renumbers only live tables (under ASan, writing
// the index of a freed one shows).
TEST_F(Tables, AnEnginesMemoryTermTakesItsTablesOutOfTheRegistry)
{
    // The other engine's table is created between first and last, so last sits at base + 2.
    const int64_t base = qn_table_registry_count();
    void* first = tab().create(E(), "first");
    void* last = nullptr;
    {
        TestEngine other("other");
        // The other engine's string slots are initialised before it creates a table.
        ASSERT_EQ(other->str.init(other.get()), QN_OK);
        other->list.table.create(other.get(), "gone with its engine");
        last = tab().create(E(), "last");
        EXPECT_EQ(qn_table_registry_count(), base + 3);
    }
    // Ending the other engine removed its table, and last moved down to base + 1.
    EXPECT_EQ(qn_table_registry_count(), base + 2);
    EXPECT_EQ(rec(last)->index, base + 1);
    ASSERT_EQ(tab().destroy(E(), first), QN_OK);
    // The destroy renumbers only tables still registered.
    EXPECT_EQ(rec(last)->index, base);
    tab().destroy(E(), last);
    EXPECT_EQ(qn_table_registry_count(), base);
}

TEST(TablesRegistry, EnginesOnSeveralThreadsCreateAndDestroyAtOnce)
{
    const int64_t base = qn_table_registry_count();
    std::vector<std::thread> threads;
    // Four threads, each with its own engine, use the one shared registry at the same time.
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([n] {
            TestEngine engine;
            p_qn e = engine.get();
            std::mt19937 rng(static_cast<unsigned>(n));
            std::vector<void*> live;
            for (int i = 0; i < 300; ++i) {
                // Creates until three tables are live, then creates or destroys with equal chance.
                if (live.size() < 3 || rng() % 2) {
                    live.push_back(e->list.table.create(e, "threaded"));
                } else {
                    size_t at = rng() % live.size();
                    // Removes a randomly chosen live table, so destroys hit the middle of the
                    // registry as well as its end.
                    EXPECT_EQ(e->list.table.destroy(e, live[at]), QN_OK);
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
                }
            }
            // Anything still live is destroyed before the engine goes.
            for (void* t : live) e->list.table.destroy(e, t);
        });
    for (std::thread& t : threads) t.join();
    // Every create was matched by a destroy, so the count must come back to the base.
    EXPECT_EQ(qn_table_registry_count(), base);
}

}  // namespace
}  // namespace qn::test

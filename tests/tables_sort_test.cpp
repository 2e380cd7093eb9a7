// The table sort under stress: deep inputs on a small stack, comparisons
// that grow with n log n for ordered and equal keys, and compare slots that
// answer anything at all.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tables_support.h"

namespace qn::test {
namespace {

class TableSort : public TableCase {
protected:

    // A table of (key, id) rows, the ids 0 to n - 1 in the given key order.
    void* table_of(uint64_t type, const std::vector<uint64_t>& keys)
    {
        // Reserves room for every row before the loop.
        void* t = tab().create(E(), "sort");
        tab().column_add(E(), t, qn_datum_with_type(0, type), "key");
        tab().column_add(E(), t, qn_datum_with_type(0, QN_TYPE_UINT), "id");
        int64_t capacity = static_cast<int64_t>(keys.size());
        tab().ensure_capacity(E(), t, &capacity);
        // One two-cell row is cleared and refilled for each key. entry_add must return i, so rows
        // land in key order and an id equals its original position.
        void* row = e->datum.array_create(E(), 2);
        for (size_t i = 0; i < keys.size(); ++i) {
            e->datum.array_clear(E(), row);
            _s_qn_typed_datum k = cell(type, keys[i]);
            _s_qn_typed_datum id = cell(QN_TYPE_UINT, i);
            e->datum.array_append(E(), row, &k);
            e->datum.array_append(E(), row, &id);
            EXPECT_EQ(tab().entry_add(E(), t, row, 1), static_cast<int64_t>(i));
        }
        e->datum.array_destroy(E(), row);
        return t;
    }
};

// Runs f on a thread of its own with a stack of `bytes`.
void on_small_stack(size_t bytes, std::function<void()> f)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // A captureless lambda converts to the function pointer pthread_create needs. &f stays valid
    // because the join comes before returning.
    auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Reads each double's bits through t_qn_datum's real and uint members, so real keys fit the same
// uint64_t vector as the others.
std::vector<uint64_t> real_bits(const std::vector<double>& v)
{
    std::vector<uint64_t> out;
    for (double d : v) {
        t_qn_datum x{};
        x.real = d;
        out.push_back(x.uint);
    }
    return out;
}

// "00000000" to n - 1 with eight digits, in byte order.
std::vector<std::string> numbered_texts(size_t n)
{
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; ++i) {
        char buf[24];
        // Zero padding makes byte order match numeric order, e.g. "00000009" < "00000010". 24
        // bytes hold any size_t.
        std::snprintf(buf, sizeof buf, "%08zu", i);
        texts[i] = buf;
    }
    return texts;
}

TEST_F(TableSort, TwoHundredThousandOrderedRowsSortOnA256KiBStack)
{
    constexpr size_t n = 200000;
    std::vector<std::string> texts = numbered_texts(n);
    std::vector<uint64_t> ascending(n), descending(n), equal(n, 7), text_ascending(n);
    std::vector<double> reals(n);
    for (size_t i = 0; i < n; ++i) {
        ascending[i] = i;
        // Keys run from n down to 1.
        descending[i] = n - i;
        reals[i] = static_cast<double>(i) / 4;
        // The keys point into texts, which outlive every table built here.
        text_ascending[i] = reinterpret_cast<uint64_t>(texts[i].c_str());
    }
    struct deep_case {
        const char* what;
        uint64_t type;
        std::vector<uint64_t> keys;
    };
    // Going by the checks below, UINT sorts ascending while SINT, REAL and STR sort descending.
    // Keys 0, 1, 2 are therefore already in order as UINT but need a full reversal as SINT.
    const deep_case cases[] = {
        {"unsigned, already in order", QN_TYPE_UINT, ascending},
        {"unsigned, reversed", QN_TYPE_UINT, descending},
        {"signed, reversed for its descending order", QN_TYPE_SINT, ascending},
        {"signed, already in order", QN_TYPE_SINT, descending},
        {"all equal", QN_TYPE_UINT, equal},
        {"reals, reversed", QN_TYPE_REAL, real_bits(reals)},
        {"texts, reversed", QN_TYPE_STR, text_ascending},
    };
    for (const deep_case& c : cases) {
        SCOPED_TRACE(c.what);
        void* t = table_of(c.type, c.keys);
        int64_t res = 0;
        // With 200,000 rows, recursion one level per row on ordered input would need far more than
        // 256 KiB, so the sort passes only if its depth stays small.
        on_small_stack(256 * 1024, [&] { res = tab().sort(E(), t, 0); });
        ASSERT_EQ(res, QN_OK);
        // In order, and every id still beside its own key.
        s_qn_table* r = rec(t);
        ASSERT_EQ(r->length, static_cast<int64_t>(n));
        std::vector<bool> seen(n);
        for (int64_t i = 0; i < r->length; ++i) {
            uint64_t id = r->columns[1].values[i].uint;
            ASSERT_LT(id, n);
            ASSERT_FALSE(seen[id]);
            seen[id] = true;
            ASSERT_EQ(r->columns[0].values[i].uint, c.keys[id]) << "row " << i;
            if (i == 0) continue;
            t_qn_datum a = r->columns[0].values[i - 1], b = r->columns[0].values[i];
            switch (c.type) {
            case QN_TYPE_UINT: ASSERT_LE(a.uint, b.uint) << "row " << i; break;
            case QN_TYPE_SINT: ASSERT_GE(a.sint, b.sint) << "row " << i; break;
            case QN_TYPE_REAL: ASSERT_GE(a.real, b.real) << "row " << i; break;
            default: ASSERT_GE(std::strcmp(a.str, b.str), 0) << "row " << i;
            }
        }
        tab().destroy(E(), t);
    }
}

// Comparisons counted through the compare slot.
int64_t g_compares = 0;
// Counts every call, then answers in byte order.
int64_t counting_compare(p_qn e, p_qn_str a, p_qn_str b)
{
    ++g_compares;
    return byte_order_compare(e, a, b);
}

// 20,000 × log2(20,000) ≈ 286,000, so the ordered bound is 858,000. The bounds of 3n = 60,000 for
// equal keys and 6n = 120,000 for three keys demand linear cost on repeated keys. Strings sort
// descending, so "descending" is already in order.
TEST_F(TableSort, OrderedReversedAndEqualTextsCostNLogNComparisons)
{
    constexpr size_t n = 20000;
    std::vector<std::string> texts = numbered_texts(n);
    std::vector<uint64_t> ascending(n), descending(n), equal(n), few(n);
    for (size_t i = 0; i < n; ++i) {
        ascending[i] = reinterpret_cast<uint64_t>(texts[i].c_str());
        descending[i] = reinterpret_cast<uint64_t>(texts[n - 1 - i].c_str());
        equal[i] = reinterpret_cast<uint64_t>(texts[0].c_str());
        few[i] = reinterpret_cast<uint64_t>(texts[i % 3].c_str());
    }
    struct cost_case {
        const char* what;
        const std::vector<uint64_t>& keys;
        int64_t most;
    };
    // n log2 n is about 286,000 here; the quadratic sort this replaces needs
    // some 200 million.
    const cost_case cases[] = {
        {"ascending", ascending, 3 * 286000},
        {"descending", descending, 3 * 286000},
        {"all equal", equal, 3 * static_cast<int64_t>(n)},
        {"three keys", few, 6 * static_cast<int64_t>(n)},
    };
    // The compare slot is replaced for the whole test, so every string comparison the sort makes
    // is counted.
    e->str.compare_str = counting_compare;
    for (const cost_case& c : cases) {
        SCOPED_TRACE(c.what);
        void* t = table_of(QN_TYPE_STR, c.keys);
        g_compares = 0;
        ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
        EXPECT_LE(g_compares, c.most);
        EXPECT_GT(g_compares, 0) << "every comparison goes through the slot";
        tab().destroy(E(), t);
    }
}

// Slots that break every rule of an ordering.
std::mt19937 g_liar_rng;
// Captureless lambdas convert to f_qn_str_compare_str. They reach g_liar_rng as a global, not by
// capture.
struct liar {
    const char* what;
    f_qn_str_compare_str compare;
};
const liar kLiars[] = {
    {"always after", [](p_qn, p_qn_str, p_qn_str) -> int64_t { return 1; }},
    {"always before", [](p_qn, p_qn_str, p_qn_str) -> int64_t { return -1; }},
    {"always equal", [](p_qn, p_qn_str, p_qn_str) -> int64_t { return 0; }},
    {"the equality test", [](p_qn, p_qn_str a, p_qn_str b) -> int64_t { return std::strcmp(a, b) == 0 ? 0 : -1; }},
    {"random", [](p_qn, p_qn_str, p_qn_str) -> int64_t { return static_cast<int64_t>(g_liar_rng() % 3) - 1; }},
    {"huge", [](p_qn, p_qn_str, p_qn_str) -> int64_t {
         // Returns only INT64_MIN or INT64_MAX, picked at random.
         return g_liar_rng() % 2 ? INT64_MIN : INT64_MAX;
     }},
};

TEST_F(TableSort, AnyCompareAnswerKeepsEveryRowAndIndexInPlace)
{
    std::vector<std::string> texts(40);
    // Text i is (1 + i % 5) copies of 'a' + i % 7; for example, i = 8 gives "bbbb". Texts 35 apart
    // are equal, so keys repeat.
    for (size_t i = 0; i < texts.size(); ++i) texts[i] = std::string(1 + i % 5, static_cast<char>('a' + i % 7));
    std::mt19937 rng(7);
    std::vector<uint64_t> keys(3000);
    for (uint64_t& k : keys) k = reinterpret_cast<uint64_t>(texts[rng() % texts.size()].c_str());

    for (const liar& l : kLiars) {
        SCOPED_TRACE(l.what);
        // Reseeding per liar makes the random and huge answers repeat identically on every run.
        g_liar_rng.seed(11);
        e->str.compare_str = l.compare;
        void* t = table_of(QN_TYPE_STR, keys);
        ASSERT_EQ(tab().sort(E(), t, 0), QN_OK);
        s_qn_table* r = rec(t);
        ASSERT_EQ(r->length, static_cast<int64_t>(keys.size()));
        std::vector<bool> seen(keys.size());
        for (int64_t i = 0; i < r->length; ++i) {
            uint64_t id = r->columns[1].values[i].uint;
            ASSERT_LT(id, keys.size());
            ASSERT_FALSE(seen[id]);
            seen[id] = true;
            ASSERT_EQ(r->columns[0].values[i].uint, keys[id]);
        }
        // Searches through the same slot stay inside the rows too.
        for (size_t i = 0; i < 200; ++i) {
            _s_qn_typed_datum key = text_cell(texts[i % texts.size()].c_str());
            int64_t found = tab().entry_find(E(), t, 0, &key);
            EXPECT_TRUE(found == -1 || (found >= 0 && found < r->length)) << found;
            int64_t at = add_row(E(), t, {key, cell(QN_TYPE_UINT, keys.size() + i)}, 1);
            EXPECT_TRUE(at >= 0 && at < r->length) << at;
        }
        tab().destroy(E(), t);
    }
}

}  // namespace
}  // namespace qn::test

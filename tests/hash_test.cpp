// Hash tables: bucket placement, chains, enumeration and a model test
// against std::unordered_map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_engine.h"

namespace qn::test {
namespace {

// An equality-only comparator, 0 for identical bytes and 1 otherwise. It is installed for the
// model test so that the engine's string comparison agrees with std::string equality in the model.
int64_t byte_order(p_qn, p_qn_str a, p_qn_str b) { return std::strcmp(a, b) == 0 ? 0 : 1; }

class Hash : public ::testing::Test {
protected:
    // The block count is taken before the test body runs. The destructor compares it again, so any
    // block that a table leaves behind after destroy fails the test.
    Hash() { blocks_ = qn_mem_allocated_count(e.get()); }
    ~Hash() override
    {
        // Queued error reports are drained first, before the count is compared.
        pop_errors(e.get());
        EXPECT_EQ(qn_mem_allocated_count(e.get()), blocks_) << "a hash table block outlived its table";
    }
    TestEngine e;
    int64_t blocks_;
    int marker_ = 0;
    // The address of marker_ serves as a fixed, non-null datum; entry_new aborts on a null datum,
    // as the death test shows.
    void* value() { return &marker_; }
};

TEST_F(Hash, BucketsOfKnownKeys)
{
    struct Case {
        std::string key;
        // A value of -1 skips that bucket count for the key. The extra {1, 0} pair below checks
        // that a single bucket always gives column 0.
        int64_t at307, at433, at65536;
        bool well_formed;
    };
    // In these cases a malformed key lands where its well-formed prefix lands. "ab" followed by
    // bad bytes matches "ab", and a key that is bad from its first byte matches the empty key.
    const Case cases[] = {
        {"", 0, 0, 0, true},
        {"a", 97, 97, 97, true},
        {"ab", 115, 351, 1650, true},
        {"\xE2\x82\xAC", 75, 137, 8364, true},           // U+20AC
        {"\xF0\x9F\x98\x80", 186, 344, 62976, true},     // U+1F600
        {"quenor_io_params", 272, 48, -1, true},
        {"ab\xC3(", 115, 351, 1650, false},              // cut by a bad continuation
        {"ab\xED\xA0\x80", 115, 351, 1650, false},       // a surrogate
        {std::string("\xC0\x80x"), 0, 0, 0, false},      // overlong from the first byte
        {"ab\xF4\x90\x80\x80", 115, 351, 1650, false},   // above U+10FFFF
        {"ab\xE0\x80\x80", 115, 351, 1650, false},       // overlong three-byte
        {"ab\xF0\x8F\xBF\xBF", 115, 351, 1650, false},   // overlong four-byte
        {"ab\xF5", 115, 351, 1650, false},
        {"ab\xE2\x82", 115, 351, 1650, false},           // cut off at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.key));
        for (auto [buckets, expected] : {std::pair<int64_t, int64_t>{307, c.at307}, {433, c.at433},
                                         {65536, c.at65536}, {1, 0}}) {
            if (expected < 0) continue;
            // The table is created with e->module as its owner; the other tests pass nullptr.
            void* t = e->list.hash.table_create(e.get(), e->module, buckets);
            ASSERT_NE(t, nullptr);
            ASSERT_NE(e->list.hash.entry_new(e.get(), c.key.c_str(), t, value(), 0), nullptr);
            EXPECT_EQ(e->list.hash.entry_column(e.get(), c.key.c_str(), t), expected) << buckets;
            EXPECT_EQ(e->list.hash.entry_datum_from_key(e.get(), t, c.key.c_str()), value());
            auto errors = pop_errors(e.get());
            // Every lookup of a malformed key reports it: new, column, find.
            size_t pushes = c.well_formed ? 0 : 3;
            ASSERT_EQ(errors.size(), pushes);
            for (auto& err : errors) EXPECT_EQ(err.code, QN_INVALID);
            e->list.hash.table_destroy(e.get(), t);
            // Destroying the table may queue reports of its own; they are drained so that they do
            // not count against the next bucket count.
            pop_errors(e.get());
        }
    }
}

TEST_F(Hash, BucketCounts)
{
    // Bucket counts must lie in 1..65536. Zero, negatives, 65537 and both extremes are refused
    // with a null table.
    for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{65537}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(e->list.hash.table_create(e.get(), nullptr, n), nullptr) << n;
    EXPECT_TRUE(pop_errors(e.get()).empty()) << "refusals push nothing";
    for (int64_t n : {int64_t{1}, int64_t{65536}}) {
        void* t = e->list.hash.table_create(e.get(), nullptr, n);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(e->list.hash.table_entry_count(e.get(), t), 0);
        e->list.hash.table_destroy(e.get(), t);
    }
}

TEST_F(Hash, ChainsRunNewestFirstAndSurviveRemovals)
{
    // One bucket: every key shares the chain.
    void* t = e->list.hash.table_create(e.get(), nullptr, 1);
    int a = 1, b = 2, c = 3;
    // Each entry_new puts the key at the head of the shared chain, so index order is c, b, a.
    e->list.hash.entry_new(e.get(), "a", t, &a, 0);
    e->list.hash.entry_new(e.get(), "b", t, &b, 0);
    e->list.hash.entry_new(e.get(), "c", t, &c, 0);
    auto order = [&] {
        std::vector<std::string> keys;
        for (int64_t i = 0; i < e->list.hash.table_entry_count(e.get(), t); ++i) {
            p_qn_str key = nullptr;
            e->list.hash.entry_datum_from_index(e.get(), t, i, &key);
            keys.push_back(key);
        }
        return keys;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(e->list.hash.entry_remove(e.get(), t, "c"), &c) << "the head";
    EXPECT_EQ(order(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(e->list.hash.entry_datum_from_key(e.get(), t, "a"), &a);
    EXPECT_EQ(e->list.hash.entry_remove(e.get(), t, "a"), &a) << "the tail";
    EXPECT_EQ(e->list.hash.entry_remove(e.get(), t, "a"), nullptr) << "already gone";
    EXPECT_EQ(order(), (std::vector<std::string>{"b"}));
    // With two removals done, one entry remains. Index 1 and any negative index return null
    // without writing through the null key pointer.
    for (int64_t bad : {int64_t{-1}, int64_t{1}, INT64_MAX})
        EXPECT_EQ(e->list.hash.entry_datum_from_index(e.get(), t, bad, nullptr), nullptr);
    e->list.hash.table_destroy(e.get(), t);
}

TEST_F(Hash, OverwriteAndDuplicates)
{
    void* t = e->list.hash.table_create(e.get(), nullptr, 307);
    int first = 1, second = 2;
    void* entry = e->list.hash.entry_new(e.get(), "key", t, &first, 0);
    ASSERT_NE(entry, nullptr);
    // A duplicate key without overwrite is refused with null, and the first datum is kept.
    EXPECT_EQ(e->list.hash.entry_new(e.get(), "key", t, &second, 0), nullptr);
    EXPECT_EQ(e->list.hash.entry_datum_from_key(e.get(), t, "key"), &first);
    // With overwrite set, the existing entry is returned and its datum is replaced; no second
    // entry is made, so the count stays 1.
    EXPECT_EQ(e->list.hash.entry_new(e.get(), "key", t, &second, 1), entry);
    EXPECT_EQ(e->list.hash.entry_datum_from_key(e.get(), t, "key"), &second);
    EXPECT_EQ(e->list.hash.table_entry_count(e.get(), t), 1);
    e->list.hash.table_destroy(e.get(), t);
}

// This is a global because the callbacks are plain function pointers; the user pointer is left
// free for stop_never's counter.
std::vector<std::string> g_seen;
int64_t stop_after_first(p_qn, p_qn_str key, void*, void*)
{
    g_seen.push_back(key);
    return 0x100000001LL;  // the low 32 bits decide
}
int64_t stop_never(p_qn, p_qn_str key, void*, void* user)
{
    g_seen.push_back(key);
    ++*static_cast<int*>(user);
    return 0x100000000LL;  // low 32 bits are 0: go on
}

TEST_F(Hash, EnumerationStopsOnANonZeroAnswer)
{
    // Seven buckets for four keys spread them across several chains, so the order check below
    // covers enumeration across buckets and not only within one chain.
    void* t = e->list.hash.table_create(e.get(), nullptr, 7);
    for (const char* k : {"x", "y", "z", "w"}) e->list.hash.entry_new(e.get(), k, t, value(), 0);
    g_seen.clear();
    e->list.hash.table_enumerate(e.get(), t, stop_after_first, nullptr);
    EXPECT_EQ(g_seen.size(), 1u);
    g_seen.clear();
    int calls = 0;
    e->list.hash.table_enumerate(e.get(), t, stop_never, &calls);
    EXPECT_EQ(calls, 4);
    // Enumeration order is index order.
    for (int64_t i = 0; i < 4; ++i) {
        p_qn_str key = nullptr;
        e->list.hash.entry_datum_from_index(e.get(), t, i, &key);
        EXPECT_EQ(g_seen[static_cast<size_t>(i)], key);
    }
    e->list.hash.table_destroy(e.get(), t);
}

TEST_F(Hash, RandomSequencesAgainstUnorderedMap)
{
    e->str.compare_str = byte_order;
    // Three seeds times three bucket counts, one of which forces every key into a single chain.
    for (unsigned seed : {7u, 11u, 2026u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        for (int64_t buckets : {int64_t{1}, int64_t{13}, int64_t{433}}) {
            void* t = e->list.hash.table_create(e.get(), nullptr, buckets);
            std::unordered_map<std::string, void*> model;
            std::vector<int> values(64);
            for (int step = 0; step < 2000; ++step) {
                // Eighty possible names keep collisions, overwrites and removals frequent. About
                // one key in five gets an extra suffix.
                std::string key = "k" + std::to_string(rng() % 80);
                if (rng() % 5 == 0) key += "\xC3\xA9";
                void* v = &values[rng() % values.size()];
                // Cases 0 and 1 each take about a quarter of the steps for insert and remove; the
                // default case takes the other half for lookup.
                switch (rng() % 4) {
                case 0: {
                    bool overwrite = rng() % 2;
                    void* got = e->list.hash.entry_new(e.get(), key.c_str(), t, v, overwrite);
                    bool present = model.count(key);
                    // The model applies the table's rule: an insert fails only when the key is
                    // present and overwrite is off.
                    EXPECT_EQ(got == nullptr, present && !overwrite);
                    if (!present || overwrite) model[key] = v;
                    break;
                }
                case 1: {
                    auto it = model.find(key);
                    EXPECT_EQ(e->list.hash.entry_remove(e.get(), t, key.c_str()), it == model.end() ? nullptr : it->second);
                    if (it != model.end()) model.erase(it);
                    break;
                }
                default: {
                    auto it = model.find(key);
                    EXPECT_EQ(e->list.hash.entry_datum_from_key(e.get(), t, key.c_str()),
                              it == model.end() ? nullptr : it->second);
                    // entry_column is non-negative exactly when the key is present, so absent keys
                    // must give a negative column.
                    EXPECT_EQ(e->list.hash.entry_column(e.get(), key.c_str(), t) >= 0, it != model.end());
                }
                }
                // ASSERT stops at the first step where the sizes diverge, so the failure points at
                // the operation that caused it.
                ASSERT_EQ(e->list.hash.table_entry_count(e.get(), t), static_cast<int64_t>(model.size()));
            }
            // Index order is the table's own order, so the listing is sorted before it is compared
            // with the model.
            std::map<std::string, void*> listed;
            for (int64_t i = 0; i < e->list.hash.table_entry_count(e.get(), t); ++i) {
                p_qn_str key = nullptr;
                void* v = e->list.hash.entry_datum_from_index(e.get(), t, i, &key);
                listed[key] = v;
            }
            EXPECT_EQ(listed, (std::map<std::string, void*>(model.begin(), model.end())));
            e->list.hash.table_destroy(e.get(), t);
        }
    }
}

TEST(HashDeath, NullArguments)
{
    TestEngine e;
    void* t = e->list.hash.table_create(e.get(), nullptr, 3);
    int v = 0;
    // Each null argument aborts, and the message names the argument that was null.
    EXPECT_DEATH(e->list.hash.entry_new(e.get(), nullptr, t, &v, 0), "key");
    EXPECT_DEATH(e->list.hash.entry_new(e.get(), "k", t, nullptr, 0), "datum");
    EXPECT_DEATH(e->list.hash.entry_new(e.get(), "k", nullptr, &v, 0), "table");
    EXPECT_DEATH(e->list.hash.table_enumerate(e.get(), t, nullptr, nullptr), "callback");
    e->list.hash.table_destroy(e.get(), t);
}

}  // namespace
}  // namespace qn::test

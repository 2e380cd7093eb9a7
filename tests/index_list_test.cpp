// Index lists through their slots, against a vector of entries with
// lowest-free reuse, and their edge cases.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_engine.h"

namespace qn::test {
namespace {

using IndexList = EngineCase;

// Puts flags and type into the info word with qn_datum_with_type and the raw bits into the value,
// so one helper builds values of every type.
_s_qn_typed_datum value(uint64_t type, uint64_t flags, uint64_t bits)
{
    _s_qn_typed_datum d{qn_datum_with_type(flags, type), {}};
    d.value.uint = bits;
    return d;
}

// Compares only the info word and the raw bits, which is all the list is expected to keep.
bool same(const _s_qn_typed_datum& a, const _s_qn_typed_datum& b)
{
    return a.info == b.info && a.value.uint == b.value.uint;
}

// A new list holding the unsigned values first, first + 1, ... at 0 to n - 1.
void* list_holding(p_qn e, uint64_t n, uint64_t first = 0)
{
    void* list = nullptr;
    e->list.index.create(e, nullptr, "test list", &list);
    int64_t index = -1;
    // Fills places 0 to n - 1 in order, since an empty list always hands out the lowest free
    // place.
    for (uint64_t i = 0; i < n; ++i) e->list.index.add(e, list, value(QN_TYPE_UINT, QN_DATUM_SET, first + i), &index);
    return list;
}

// The reference: a vector of places, each free or holding what was added.
class Model {
public:
    // Starts with 16 places, the size a new list reports.
    Model() : places_(16) {}

    int64_t capacity() const { return static_cast<int64_t>(places_.size()); }
    int64_t used() const
    {
        int64_t n = 0;
        for (const place& p : places_) n += p.held.has_value();
        return n;
    }
    bool in_range(int64_t i) const { return i >= 0 && i < capacity(); }
    bool in_use(int64_t i) const { return in_range(i) && places_[i].held.has_value(); }

    // Takes the lowest free place; when all are used it grows by 16 and takes the first new one,
    // so with 16 used the next add goes to 16.
    int64_t add(const _s_qn_typed_datum& d)
    {
        int64_t at = lowest_free();
        if (at < 0) {
            at = capacity();
            places_.resize(places_.size() + 16);
        }
        // The info word is kept beside the value so a later read of the place, after removal, can
        // still show part of it.
        places_[at] = {d.info, d};
        return at;
    }
    // Removing a free place that is in range succeeds and changes nothing; only an index outside
    // the capacity is an error.
    int64_t remove(int64_t i)
    {
        if (!in_range(i)) return QN_ERR_RANGE;
        places_[i].held.reset();
        return QN_OK;
    }
    // Moves a used entry down to the lowest free place: with 0 to 5 and 2 and 4 free, index 5
    // becomes 2. A free place, or a lowest free place above the index, leaves it where it is; a
    // full list answers QN_RESOURCES.
    int64_t minimise(int64_t* i)
    {
        if (!in_range(*i)) return QN_ERR_RANGE;
        if (!in_use(*i)) return QN_OK;
        int64_t to = lowest_free();
        if (to < 0) return QN_RESOURCES;
        if (to > *i) return QN_OK;
        places_[to] = places_[*i];
        places_[*i].held.reset();
        *i = to;
        return QN_OK;
    }
    // Grows to exactly n, with no rounding to 16; an n not above the capacity, negative ones
    // included, changes nothing and still succeeds.
    int64_t grow(int64_t n)
    {
        if (n > capacity()) places_.resize(static_cast<size_t>(n));
        return QN_OK;
    }
    // A shrink to the current size or above answers QN_ALREADY, a negative one QN_ERR_RANGE, and
    // any used place at or above n answers QN_CONFLICT with nothing changed.
    int64_t shrink(int64_t n)
    {
        if (n < 0) return QN_ERR_RANGE;
        if (n >= capacity()) return QN_ALREADY;
        for (int64_t i = n; i < capacity(); ++i)
            if (in_use(i)) return QN_CONFLICT;
        places_.resize(static_cast<size_t>(n));
        return QN_OK;
    }
    // What entry hands out: the stored value, never owning; for a free
    // place no value and no type, the rest of the last word as it was.
    _s_qn_typed_datum entry(int64_t i) const
    {
        const place& p = places_[i];
        if (p.held) {
            uint64_t word = (p.held->info & ~QN_DATUM_OWNS) | QN_DATUM_IN_USE;
            return value(qn_datum_type(word), word, p.held->value.uint);
        }
        // A place that was never used has a last word of 0, so it reads back as all zero.
        return value(QN_TYPE_NONE, p.last_word & ~(QN_DATUM_OWNS | QN_DATUM_SET | QN_DATUM_IN_USE), 0);
    }

private:
    struct place {
        uint64_t last_word = 0;
        std::optional<_s_qn_typed_datum> held;
    };
    // Returns -1 when every place is used, which add and minimise each take as full.
    int64_t lowest_free() const
    {
        for (int64_t i = 0; i < capacity(); ++i)
            if (!places_[i].held) return i;
        return -1;
    }
    std::vector<place> places_;
};

TEST_F(IndexList, RandomSequencesAgainstReference)
{
    // Several fixed seeds make each failure repeatable while covering different sequences.
    for (unsigned seed : {1u, 2u, 3u, 20240611u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        // Inclusive bounds: pick(0, 9) gives ten equally likely choices, so add runs three times
        // in ten, remove and entry twice, and minimise, grow and shrink once each.
        auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };

        void* list = nullptr;
        ASSERT_EQ(e->list.index.create(e.get(), nullptr, "model", &list), QN_OK);
        Model model;
        for (int step = 0; step < 4000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            int64_t cap = model.capacity();
            // Indexes a little outside the list on both sides.
            int64_t any_index = pick(-3, cap + 3);
            switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2: {
                // Random bits in the low four and in bits 48 to 51 of the flags, together with a
                // random type and value, show which parts of the info word the list keeps.
                uint64_t flags = static_cast<uint64_t>(pick(0, 0xF)) | (static_cast<uint64_t>(pick(0, 0xF)) << 48);
                _s_qn_typed_datum d = value(static_cast<uint64_t>(pick(0, 12)), flags, rng());
                // A sentinel that no valid index equals, so an add that failed to write the index
                // would show.
                int64_t got = -77;
                ASSERT_EQ(e->list.index.add(e.get(), list, d, &got), QN_OK);
                EXPECT_EQ(got, model.add(d));
                break;
            }
            case 3:
            case 4:
                EXPECT_EQ(e->list.index.remove(e.get(), list, any_index), model.remove(any_index));
                break;
            case 5: {
                int64_t index = any_index;
                int64_t expected_index = any_index;
                EXPECT_EQ(e->list.index.minimise(e.get(), list, &index), model.minimise(&expected_index));
                EXPECT_EQ(index, expected_index);
                break;
            }
            case 6: {
                // Covers negative sizes, sizes not above the capacity and growth well past it.
                int64_t n = pick(-2, cap + 40);
                EXPECT_EQ(e->list.index.grow(e.get(), list, n), model.grow(n));
                break;
            }
            case 7: {
                // Covers negative sizes, the current size and one above, and every smaller size.
                int64_t n = pick(-2, cap + 1);
                EXPECT_EQ(e->list.index.shrink(e.get(), list, n), model.shrink(n));
                break;
            }
            default: {
                // Pre-filled so an out-of-range read can be seen leaving the datum untouched.
                _s_qn_typed_datum out = value(7, QN_DATUM_SET, 0xFEEDFACE);
                const _s_qn_typed_datum untouched = out;
                int64_t res = e->list.index.entry(e.get(), list, any_index, &out);
                if (!model.in_range(any_index)) {
                    EXPECT_EQ(res, QN_ERR_RANGE);
                    EXPECT_TRUE(same(out, untouched));
                } else {
                    EXPECT_EQ(res, QN_OK);
                    EXPECT_TRUE(same(out, model.entry(any_index)));
                }
            }
            }
            // After every step size, used and valid must match the model, so a fault shows at the
            // step that caused it.
            int64_t used = -1, size = -1;
            e->list.index.used(e.get(), list, &used);
            e->list.index.size(e.get(), list, &size);
            ASSERT_EQ(size, model.capacity());
            ASSERT_EQ(used, model.used());
            int64_t probe = pick(-3, model.capacity() + 3);
            ASSERT_EQ(e->list.index.valid(e.get(), list, probe), model.in_use(probe) ? 1 : 0) << probe;
        }
        EXPECT_EQ(e->list.index.destroy(e.get(), list), QN_OK);
        // Destroying the list must free every block it took, bringing the count back to zero.
        EXPECT_EQ(blocks(), 0);
    }
}

TEST_F(IndexList, GrowsBySixteenWhenFull)
{
    void* list = nullptr;
    ASSERT_EQ(e->list.index.create(e.get(), nullptr, "sixteen", &list), QN_OK);
    int64_t size = 0, used = -1, index = -1;
    e->list.index.size(e.get(), list, &size);
    e->list.index.used(e.get(), list, &used);
    // A new list has 16 places and none used, as the model assumes.
    EXPECT_EQ(size, 16);
    EXPECT_EQ(used, 0);
    for (int64_t i = 0; i < 17; ++i) {
        ASSERT_EQ(e->list.index.add(e.get(), list, value(QN_TYPE_SINT, QN_DATUM_SET, i), &index), QN_OK);
        EXPECT_EQ(index, i);
    }
    e->list.index.size(e.get(), list, &size);
    // The 17th add found no free place and grew the list by 16.
    EXPECT_EQ(size, 32);
    // A place that was never used reads back as nothing at all.
    _s_qn_typed_datum out{~0ULL, {}};
    EXPECT_EQ(e->list.index.entry(e.get(), list, 31, &out), QN_OK);
    EXPECT_TRUE(same(out, value(0, 0, 0)));
    e->list.index.destroy(e.get(), list);
}

TEST_F(IndexList, RemovedPlaceIsReusedAndReadsEmpty)
{
    void* list = list_holding(e.get(), 3, 100);
    int64_t index = -1;
    // Removing place 1 twice: the second remove succeeds but changes nothing.
    EXPECT_EQ(e->list.index.remove(e.get(), list, 1), QN_OK);
    EXPECT_EQ(e->list.index.remove(e.get(), list, 1), QN_OK);
    int64_t used = 0;
    e->list.index.used(e.get(), list, &used);
    EXPECT_EQ(used, 2) << "a second remove changes nothing";

    _s_qn_typed_datum out{};
    e->list.index.entry(e.get(), list, 1, &out);
    EXPECT_EQ(qn_datum_type(out.info), QN_TYPE_NONE);
    EXPECT_EQ(out.value.uint, 0u);
    EXPECT_FALSE(out.info & QN_DATUM_SET);

    // The freed place 1 is the lowest free one, so the next add takes it.
    e->list.index.add(e.get(), list, value(QN_TYPE_UINT, QN_DATUM_SET, 7), &index);
    EXPECT_EQ(index, 1);
    e->list.index.destroy(e.get(), list);
}

TEST_F(IndexList, TheListNeverOwnsWhatItHolds)
{
    void* list = nullptr;
    e->list.index.create(e.get(), nullptr, "borrowed", &list);
    // An owning pointer value, holding a real block, to show the list neither takes nor frees it.
    _s_qn_typed_datum owned = value(QN_TYPE_POINTER, QN_DATUM_SET | QN_DATUM_OWNS, 0);
    owned.value.ptr = e->mem.allocate(e.get(), nullptr, QN_MEM_DATUM_ARRAY, 8);
    int64_t index = -1;
    e->list.index.add(e.get(), list, owned, &index);
    _s_qn_typed_datum out{};
    e->list.index.entry(e.get(), list, index, &out);
    EXPECT_EQ(out.value.ptr, owned.value.ptr);
    EXPECT_FALSE(out.info & QN_DATUM_OWNS) << "a reader's copy never owns";
    e->list.index.remove(e.get(), list, index);
    e->list.index.destroy(e.get(), list);
    // The block outlives the list, so the caller still has one block to clear.
    EXPECT_EQ(blocks(), 1) << "the value's block is still the caller's";
    e->datum.clear(e.get(), &owned);
}

TEST_F(IndexList, MinimiseMovesDownToTheLowestFreePlace)
{
    // Holds 0 to 5 at places 0 to 5; places 2 and 4 are then freed.
    void* list = list_holding(e.get(), 6);
    e->list.index.remove(e.get(), list, 2);
    e->list.index.remove(e.get(), list, 4);

    int64_t moving = 5;
    EXPECT_EQ(e->list.index.minimise(e.get(), list, &moving), QN_OK);
    // Place 2 is the lowest free one, so the value 5 moves there and place 5 becomes free.
    EXPECT_EQ(moving, 2);
    _s_qn_typed_datum out{};
    e->list.index.entry(e.get(), list, 2, &out);
    EXPECT_EQ(out.value.uint, 5u);
    EXPECT_EQ(e->list.index.valid(e.get(), list, 5), 0);

    int64_t free_place = 5;
    EXPECT_EQ(e->list.index.minimise(e.get(), list, &free_place), QN_OK);
    EXPECT_EQ(free_place, 5) << "a free place is not moved";
    int64_t below = 1;
    EXPECT_EQ(e->list.index.minimise(e.get(), list, &below), QN_OK);
    EXPECT_EQ(below, 1) << "the lowest free place is above it";
    e->list.index.destroy(e.get(), list);
}

TEST_F(IndexList, ShrinkKeepsEveryEntryInUse)
{
    void* list = list_holding(e.get(), 4);
    e->list.index.grow(e.get(), list, 32);
    struct Case {
        int64_t to;
        int64_t result;
        int64_t size_after;
    };
    const Case cases[] = {
        {32, QN_ALREADY, 32}, {40, QN_ALREADY, 32}, {2, QN_CONFLICT, 32}, {-1, QN_ERR_RANGE, 32},
        {16, QN_OK, 16},      {4, QN_OK, 4},        {3, QN_CONFLICT, 4},
    };
    // The list holds 0 to 3 at places 0 to 3 and has 32 places: 32 and 40 are not smaller,
    // shrinking to 2 or 3 would drop used places, and 16 and then 4 succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        EXPECT_EQ(e->list.index.shrink(e.get(), list, c.to), c.result);
        int64_t size = 0;
        e->list.index.size(e.get(), list, &size);
        EXPECT_EQ(size, c.size_after);
    }
    _s_qn_typed_datum out{};
    e->list.index.entry(e.get(), list, 3, &out);
    // The highest used place, 3, still holds its value after shrinking to exactly 4.
    EXPECT_EQ(out.value.uint, 3u) << "entries survive a shrink";
    e->list.index.destroy(e.get(), list);
}

TEST_F(IndexList, FailuresChangeNothing)
{
    void* list = list_holding(e.get(), 16);

    // No free place: minimise has nowhere to go.
    int64_t index = 9;
    EXPECT_EQ(e->list.index.minimise(e.get(), list, &index), QN_RESOURCES);
    EXPECT_EQ(index, 9);

    // A capacity too large to count in bytes.
    EXPECT_EQ(e->list.index.grow(e.get(), list, INT64_MAX / 8), QN_RESOURCES);
    // At 16 bytes a place, INT64_MAX / 8 places would need about twice INT64_MAX bytes; the grow
    // fails and the size stays 16.
    int64_t size = 0;
    e->list.index.size(e.get(), list, &size);
    EXPECT_EQ(size, 16);

    // Add hands on what the grow slot answers and adds nothing.
    f_qn_index_list_grow grow = e->list.index.grow;
    // With every place used, add must call the grow slot; a failing slot makes add fail with that
    // same result, writing no index and adding nothing.
    e->list.index.grow = [](p_qn, void*, int64_t) -> int64_t { return QN_RESOURCES; };
    index = -5;
    EXPECT_EQ(e->list.index.add(e.get(), list, value(QN_TYPE_UINT, QN_DATUM_SET, 99), &index), QN_RESOURCES);
    EXPECT_EQ(index, -5);
    int64_t used = 0;
    e->list.index.used(e.get(), list, &used);
    EXPECT_EQ(used, 16);
    // Put back before destroy so later calls use the real grow.
    e->list.index.grow = grow;
    e->list.index.destroy(e.get(), list);
}

TEST_F(IndexList, OnlyTheCreatingEngineDestroys)
{
    TestEngine other;
    void* list = nullptr;
    e->list.index.create(e.get(), nullptr, "mine", &list);
    // A destroy by another engine answers QN_ERR_ENGINE and leaves the list whole, as the next add
    // shows.
    EXPECT_EQ(e->list.index.destroy(other.get(), list), QN_ERR_ENGINE);
    int64_t index = -1;
    EXPECT_EQ(e->list.index.add(e.get(), list, value(QN_TYPE_UINT, QN_DATUM_SET, 1), &index), QN_OK)
        << "still usable";
    EXPECT_EQ(e->list.index.destroy(e.get(), list), QN_OK);
}

TEST_F(IndexList, EntriesAreCountedForTheOwnerModule)
{
    s_qn_module owner{};
    owner.handle = &owner;
    void* list = nullptr;
    e->list.index.create(e.get(), &owner, "owned", &list);
    // The owner module is charged 16 bytes a place: 16 places give 256 bytes, growing to 40 gives
    // 640, and destroying brings both counts back to zero.
    EXPECT_EQ(owner.requested_bytes, 16 * 16);
    e->list.index.grow(e.get(), list, 40);
    EXPECT_EQ(owner.requested_bytes, 40 * 16);
    e->list.index.destroy(e.get(), list);
    EXPECT_EQ(owner.requested_bytes, 0);
    EXPECT_EQ(owner.physical_bytes, 0);
}

TEST(IndexListDeath, Preconditions)
{
    TestEngine e;
    void* list = nullptr;
    e->list.index.create(e.get(), nullptr, "death", &list);
    int64_t value = 0;
    // Each null list or out-pointer stops the process at an assertion whose text holds the quoted
    // check.
    EXPECT_DEATH(e->list.index.create(e.get(), nullptr, "x", nullptr), "NULL != list");
    EXPECT_DEATH(e->list.index.add(e.get(), nullptr, {}, &value), "NULL != list");
    EXPECT_DEATH(e->list.index.add(e.get(), list, {}, nullptr), "NULL != index");
    EXPECT_DEATH(e->list.index.minimise(e.get(), list, nullptr), "NULL != index");
    EXPECT_DEATH(e->list.index.entry(e.get(), list, 0, nullptr), "NULL != entry");
}

}  // namespace
}  // namespace qn::test

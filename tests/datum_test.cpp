// Typed values through their slots: the conversion matrix, ownership of text
// blocks, clear, comparison, and datum arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_engine.h"

namespace qn::test {
namespace {

// Bits 5 and 40 of the info word, set on sources, on cleared datums and on compared datums, so the
// tests show which calls carry the word over whole and which leave it alone.
constexpr uint64_t kSpareBits = (1ULL << 5) | (1ULL << 40);  // kept as found

// Packs type and flags with qn_datum_with_type and writes the value through the uint member, so
// every member of the value union reads these same 64 bits.
_s_qn_typed_datum typed(uint64_t type, uint64_t flags, uint64_t bits)
{
    _s_qn_typed_datum d{qn_datum_with_type(flags, type), {}};
    d.value.uint = bits;
    return d;
}

// Only the pointer is stored; the text is neither copied nor owned by the datum.
_s_qn_typed_datum text(uint64_t flags, p_qn_str s)
{
    _s_qn_typed_datum d{qn_datum_with_type(flags, QN_TYPE_STR), {}};
    d.value.str = s;
    return d;
}

// Every datum built here is marked QN_DATUM_SET, whatever the type.
_s_qn_typed_datum real(uint64_t type, double v)
{
    _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, type), {}};
    d.value.real = v;
    return d;
}

// Compares the info word and the raw 64 value bits; for texts that means the pointers, not what
// they point to.
bool same_bytes(const _s_qn_typed_datum& a, const _s_qn_typed_datum& b)
{
    return a.info == b.info && a.value.uint == b.value.uint;
}

// Does nothing; its address is the value of the action-typed source in the matrix.
int64_t action(p_qn, void*, void*, p_qn_typed_datum, uint64_t) { return QN_OK; }

using DatumAssign = EngineCase;
using DatumClear = EngineCase;
using DatumSame = EngineCase;
using DatumArray = EngineCase;

// ------------------------------------------------------------ the matrix ---

enum class effect { none, value, whole, text_copy, to_sysstr, uint_text };

// One (source type, destination type) pair that assign converts under flag 0, with what the
// destination receives.
struct converting_cell {
    uint64_t src, dst;
    effect what;
};

// Every cell that converts; every other pair of types gives -7.
constexpr converting_cell kConvertingCells[] = {
    {1, 1, effect::value},   {2, 2, effect::value},       {3, 3, effect::value},        {4, 4, effect::value},
    {5, 5, effect::text_copy}, {6, 6, effect::value},     {7, 7, effect::value},        {8, 8, effect::value},
    {9, 9, effect::value},   {10, 10, effect::value},     {11, 11, effect::value},      {12, 12, effect::whole},
    {5, 6, effect::to_sysstr}, {3, 5, effect::uint_text},
};

// Linear search of the table; a pair not listed yields effect::none, which the matrix test expects
// to come back as QN_UNSUPPORTED.
effect effect_of(uint64_t src, uint64_t dst)
{
    for (const converting_cell& c : kConvertingCells)
        if (c.src == src && c.dst == dst) return c.what;
    return effect::none;
}

// Value of every non-text, non-real source; the (3,5) cell expects exactly its unsigned decimal
// text.
constexpr uint64_t kBits = 0x1122334455667788ULL;
// Ends in a two-byte UTF-8 sequence, which the to_sysstr cell expects back as U+00E9.
constexpr p_qn_str kSourceText = "source text \xC3\xA9";
const char16_t kSourceSysText[] = u"sys text";

// Every source carries SET, the spare bits and 0x5 in bits 48 and up, so a whole copy shows in the
// destination's info word; the value is then replaced per type with a text, 2.5 or the action's
// address.
_s_qn_typed_datum source_of(uint64_t type)
{
    _s_qn_typed_datum d = typed(type, QN_DATUM_SET | kSpareBits | (0x5ULL << 48), kBits);
    if (type == QN_TYPE_STR) d.value.str = kSourceText;
    if (type == QN_TYPE_SYSSTR) d.value.sysstr = kSourceSysText;
    if (type == QN_TYPE_REAL || type == QN_TYPE_TIME) d.value.real = 2.5;
    if (type == QN_TYPE_ACTION) d.value.ptr = reinterpret_cast<void*>(&action);
    return d;
}

TEST_F(DatumAssign, EveryPairOfTypesUnderEveryFlag)
{
    // Types 13 and QN_TYPE_ANY appear in no cell, so under flag 0 every pair that involves them is
    // unsupported.
    std::vector<uint64_t> types;
    for (uint64_t t = 0; t <= 12; ++t) types.push_back(t);
    types.push_back(13);
    types.push_back(QN_TYPE_ANY);

    // 15 by 15 types under three flag settings gives 675 cases.
    for (uint64_t flags : {uint64_t{0}, QN_ASSIGN_CHECK_TYPE, QN_ASSIGN_RAW})
        for (uint64_t s : types)
            for (uint64_t d : types) {
                SCOPED_TRACE("flags " + std::to_string(flags) + " cell (" + std::to_string(s) + "," +
                             std::to_string(d) + ")");
                _s_qn_typed_datum src = source_of(s);
                const _s_qn_typed_datum src_before = src;
                // The destination gets its own word (bit 7, 0xA in bits 48 and up) and a filler
                // value, so any write to either part shows.
                _s_qn_typed_datum dst = typed(d, QN_DATUM_SET | (1ULL << 7) | (0xAULL << 48), 0xDDDDDDDDDDDDDDDDULL);
                const _s_qn_typed_datum dst_before = dst;

                int64_t res = e->datum.assign(e.get(), &src, &dst, flags);
                EXPECT_TRUE(same_bytes(src, src_before)) << "the source never changes";

                // A raw assign copies the whole datum, info word included, whatever the two types
                // are.
                if (flags == QN_ASSIGN_RAW) {
                    EXPECT_EQ(res, QN_OK);
                    EXPECT_TRUE(same_bytes(dst, src));
                    continue;
                }
                // Type checking refuses differing types before anything is written; equal types
                // fall through to the table, where (0,0), (13,13) and (ANY,ANY) are still
                // unsupported.
                if (flags == QN_ASSIGN_CHECK_TYPE && s != d) {
                    EXPECT_EQ(res, QN_ERR_TYPE);
                    EXPECT_TRUE(same_bytes(dst, dst_before));
                    continue;
                }
                effect what = effect_of(s, d);
                EXPECT_EQ(res, what == effect::none ? QN_UNSUPPORTED : QN_OK);
                // Only cell (12,12) copies the source's info word along with the value.
                if (what == effect::whole) {
                    EXPECT_TRUE(same_bytes(dst, src));
                    continue;
                }
                // In every other outcome, converted or refused, only the value part may change.
                EXPECT_EQ(dst.info, dst_before.info) << "the destination keeps its word";
                switch (what) {
                case effect::none:
                    EXPECT_EQ(dst.value.uint, dst_before.value.uint);
                    break;
                case effect::value:
                    EXPECT_EQ(dst.value.uint, src.value.uint);
                    break;
                case effect::text_copy:
                    // The destination must hold a fresh buffer with equal contents, never the
                    // source's pointer.
                    EXPECT_NE(dst.value.str, src.value.str) << "a copy, not the source's text";
                    EXPECT_STREQ(dst.value.str, kSourceText);
                    break;
                case effect::to_sysstr:
                    // The UTF-8 source comes out as UTF-16 in the system-string destination.
                    EXPECT_EQ(std::u16string(dst.value.sysstr), u"source text \u00E9");
                    break;
                case effect::uint_text:
                    EXPECT_STREQ(dst.value.str, std::to_string(kBits).c_str());
                    break;
                case effect::whole:
                    break;
                }
                // The destination has no QN_DATUM_OWNS, so any converted text lives in a ring
                // buffer and no block is counted.
                EXPECT_EQ(blocks(), 0) << "a destination that does not own holds a ring buffer";
            }
}

// Assigning into an owning destination takes the text out of the ring: the
// block is the value's until cleared, and later texts do not touch it.
TEST_F(DatumAssign, OwningDestinationTakesTheTextBlock)
{
    struct Case {
        const char* name;
        _s_qn_typed_datum src;
        uint64_t dst_type;
        std::u16string expected;  // compared as UTF-16, whichever the type
    };
    // The unsigned case uses the largest uint64, so all 20 digits must be written.
    const Case cases[] = {
        {"(5,5)", text(QN_DATUM_SET, "kept"), QN_TYPE_STR, u"kept"},
        {"(3,5)", typed(QN_TYPE_UINT, QN_DATUM_SET, 18446744073709551615ULL), QN_TYPE_STR, u"18446744073709551615"},
        {"(5,6)", text(QN_DATUM_SET, "wide \xE2\x82\xAC"), QN_TYPE_SYSSTR, u"wide \u20AC"},
    };
    // Widens each byte to one char16_t; good enough because the two narrow-text expectations are
    // plain ASCII.
    auto as_u16 = [](const _s_qn_typed_datum& d) {
        if (qn_datum_type(d.info) == QN_TYPE_SYSSTR) return std::u16string(d.value.sysstr);
        std::string s(d.value.str);
        return std::u16string(s.begin(), s.end());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _s_qn_typed_datum src = c.src;
        // The owning destination starts with a zero value, so there is no old block to account
        // for.
        _s_qn_typed_datum dst = typed(c.dst_type, QN_DATUM_SET | QN_DATUM_OWNS, 0);
        ASSERT_EQ(e->datum.assign(e.get(), &src, &dst, 0), QN_OK);
        EXPECT_EQ(blocks(), 1) << "the value owns one block";
        // Assign keeps the destination's own word, QN_DATUM_OWNS included, so a later clear knows
        // to free the block.
        EXPECT_EQ(dst.info, qn_datum_with_type(QN_DATUM_SET | QN_DATUM_OWNS, c.dst_type));

        // Go round both rings twice.
        for (int i = 0; i < 45; ++i) {
            e->str.concatenate(e.get(), "overwrite ", "everything");
            p_sysstr wide = nullptr;
            e->str.to_sysstr(e.get(), "overwrite everything", &wide);
        }
        // Every ring buffer has been reused by now, so an equal text proves the value sits in its
        // own block.
        EXPECT_EQ(as_u16(dst), c.expected);

        EXPECT_EQ(e->datum.clear(e.get(), &dst), QN_OK);
        EXPECT_EQ(blocks(), 0);
    }
}

TEST_F(DatumAssign, NonOwningDestinationBorrowsARingBuffer)
{
    // The destination lacks QN_DATUM_OWNS, so assign gives it a buffer from the same ring that
    // concatenate draws on.
    _s_qn_typed_datum src = text(QN_DATUM_SET, "borrowed");
    _s_qn_typed_datum dst = text(QN_DATUM_SET, nullptr);
    ASSERT_EQ(e->datum.assign(e.get(), &src, &dst, 0), QN_OK);
    p_qn_str held = dst.value.str;
    // The 19 texts made after the assign each get another buffer; the borrowed text is good only
    // until the ring comes back round to it.
    for (int i = 1; i < 20; ++i) EXPECT_NE(e->str.concatenate(e.get(), "later", nullptr), held) << i;
    EXPECT_EQ(e->str.concatenate(e.get(), "later", nullptr), held) << "the 20th later text takes its buffer";
    EXPECT_EQ(blocks(), 0);
}

// A NULL text is a legal value: it assigns as NULL into either text type,
// owning or not, and nothing is allocated.
TEST_F(DatumAssign, NullTextStaysNull)
{
    for (uint64_t dst_type : {QN_TYPE_STR, QN_TYPE_SYSSTR})
        for (uint64_t owns : {uint64_t{0}, QN_DATUM_OWNS}) {
            SCOPED_TRACE(std::to_string(dst_type) + (owns ? " owning" : ""));
            _s_qn_typed_datum src = text(QN_DATUM_SET, nullptr);
            // 0xBAD is a filler that must be overwritten with NULL; assign does not free an old
            // value (see ToItself), so it is never treated as a block.
            _s_qn_typed_datum dst = typed(dst_type, QN_DATUM_SET | owns, 0xBAD);
            EXPECT_EQ(e->datum.assign(e.get(), &src, &dst, 0), QN_OK);
            EXPECT_EQ(dst.value.ptr, nullptr);
            EXPECT_EQ(dst.info, qn_datum_with_type(QN_DATUM_SET | owns, dst_type));
            EXPECT_EQ(blocks(), 0);
            // Clearing a NULL value frees nothing, owning or not.
            e->datum.clear(e.get(), &dst);
        }
}

TEST_F(DatumAssign, ToItself)
{
    _s_qn_typed_datum d = text(QN_DATUM_SET | QN_DATUM_OWNS, nullptr);
    // The datum owns a block made outside the ring, the same kind a text assign into an owning
    // datum yields.
    d.value.str = e->str.unmanaged_str(e.get(), "self");
    void* original = d.value.ptr;
    // A raw copy onto itself changes nothing.
    EXPECT_EQ(e->datum.assign(e.get(), &d, &d, QN_ASSIGN_RAW), QN_OK);
    EXPECT_EQ(d.value.ptr, original);
    // A text copy onto itself reads the text before it replaces the value;
    // the caller frees the old block, as with any owning destination.
    EXPECT_EQ(e->datum.assign(e.get(), &d, &d, 0), QN_OK);
    EXPECT_STREQ(d.value.str, "self");
    EXPECT_NE(d.value.ptr, original);
    // Assign replaced the pointer without freeing it, so the old block is freed by hand; clear
    // then frees the new copy.
    e->mem.deallocate(e.get(), original);
    e->datum.clear(e.get(), &d);
}

// ----------------------------------------------------------------- clear ---

TEST_F(DatumClear, FreesOnceAndKeepsTheWord)
{
    _s_qn_typed_datum d = typed(QN_TYPE_POINTER, QN_DATUM_SET | QN_DATUM_OWNS | kSpareBits, 0);
    // Any owned block will do; the 40 bytes and the use id only give clear something to free.
    d.value.ptr = e->mem.allocate(e.get(), nullptr, QN_MEM_DATUM_ARRAY, 40);
    const uint64_t word = d.info;
    ASSERT_EQ(blocks(), 1);

    EXPECT_EQ(e->datum.clear(e.get(), &d), QN_OK);
    EXPECT_EQ(blocks(), 0);
    EXPECT_EQ(d.value.ptr, nullptr);
    EXPECT_EQ(d.info, word) << "clear-then-assign needs the owns flag";

    EXPECT_EQ(e->datum.clear(e.get(), &d), QN_OK) << "a second clear frees nothing";
    EXPECT_EQ(blocks(), 0);

    // Without the flag the value is the caller's and stays.
    _s_qn_typed_datum borrowed = typed(QN_TYPE_POINTER, QN_DATUM_SET, 0);
    // Points at a stack datum that was never allocated, so clear must leave it untouched.
    borrowed.value.ptr = &d;
    EXPECT_EQ(e->datum.clear(e.get(), &borrowed), QN_OK);
    EXPECT_EQ(borrowed.value.ptr, &d);
}

TEST_F(DatumClear, ClearThenAssignKeepsOwning)
{
    _s_qn_typed_datum dst = text(QN_DATUM_SET | QN_DATUM_OWNS, nullptr);
    for (p_qn_str value : {"first", "second", "third"}) {
        SCOPED_TRACE(value);
        _s_qn_typed_datum src = text(QN_DATUM_SET, value);
        // Clear frees the previous text but keeps QN_DATUM_OWNS, so each assign makes a new owned
        // block and only one is alive at a time; on the first pass the value is NULL and nothing
        // is freed.
        e->datum.clear(e.get(), &dst);
        ASSERT_EQ(e->datum.assign(e.get(), &src, &dst, 0), QN_OK);
        EXPECT_STREQ(dst.value.str, value);
        EXPECT_EQ(blocks(), 1);
    }
    e->datum.clear(e.get(), &dst);
    EXPECT_EQ(blocks(), 0);
}

// ----------------------------------------------------------- comparison ---

TEST_F(DatumSame, Table)
{
    // Two buffers with equal texts.
    char left[] = "same text";
    // A second array with the same characters, so the two pointers differ and only a content
    // comparison can match them.
    char right[] = "same text";
    char other[] = "other text";
    double nan = std::numeric_limits<double>::quiet_NaN();
    // Builds a system-string datum around a borrowed UTF-16 pointer.
    auto sys = [](const char16_t* s) {
        _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_SYSSTR), {}};
        d.value.sysstr = s;
        return d;
    };
    const char16_t* wide = u"wide";

    struct Case {
        const char* name;
        _s_qn_typed_datum a, b;
        int64_t same;
    };
    // Datums match only if the types match and the type has a rule; the flags never count, and for
    // this engine system strings, type 0, type 13 and ANY never match, not even with themselves.
    const Case cases[] = {
        {"signed 5 twice", typed(2, QN_DATUM_SET, 5), typed(2, QN_DATUM_SET, 5), 1},
        {"signed 5 and unsigned 5", typed(2, QN_DATUM_SET, 5), typed(3, QN_DATUM_SET, 5), 0},
        {"flags take no part", typed(2, QN_DATUM_SET, 5), typed(2, QN_DATUM_OWNS | QN_DATUM_IN_USE | kSpareBits, 5), 1},
        {"signed 5 and 6", typed(2, QN_DATUM_SET, 5), typed(2, QN_DATUM_SET, 6), 0},
        {"state", typed(1, 0, static_cast<uint64_t>(QN_ERR_TYPE)), typed(1, 0, static_cast<uint64_t>(QN_ERR_TYPE)), 1},
        {"pointer", typed(7, 0, 0x1000), typed(7, 0, 0x1000), 1},
        {"handle", typed(8, 0, 0x1000), typed(8, 0, 0x2000), 0},
        {"type 9", typed(9, 0, ~0ULL), typed(9, 0, ~0ULL), 1},
        {"bool", typed(10, 0, 1), typed(10, 0, 1), 1},
        {"action", typed(12, 0, 0x40), typed(12, 0, 0x40), 1},
        {"none never", typed(0, 0, 0), typed(0, 0, 0), 0},
        {"system strings never", sys(wide), sys(wide), 0},
        {"type 13 never", typed(13, 0, 1), typed(13, 0, 1), 0},
        {"any never", typed(QN_TYPE_ANY, 0, 1), typed(QN_TYPE_ANY, 0, 1), 0},
        {"text, same buffer", text(0, left), text(0, left), 1},
        {"text, equal texts in two buffers", text(0, left), text(0, right), 1},
        {"text, different texts", text(0, left), text(0, other), 0},
        {"text, both NULL", text(0, nullptr), text(0, nullptr), 1},
        {"text, one NULL", text(0, nullptr), text(0, left), 0},
        {"text, the other NULL", text(0, left), text(0, nullptr), 0},
        {"real", real(4, 1.5), real(4, 1.5), 1},
        {"real, exact", real(4, 1.0), real(4, std::nextafter(1.0, 2.0)), 0},
        {"real, signed zeros", real(4, 0.0), real(4, -0.0), 1},
        {"real, NaN", real(4, nan), real(4, nan), 0},
        {"time", real(11, 45000.5), real(11, 45000.5), 1},
        {"time, NaN", real(11, nan), real(11, nan), 0},
        {"real and time", real(4, 1.0), real(11, 1.0), 0},
    };
    // Each pair is compared both ways, so the result must not depend on the order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _s_qn_typed_datum a = c.a, b = c.b;
        EXPECT_EQ(e->sys.datum_same(e.get(), &a, &b), c.same);
        EXPECT_EQ(e->sys.datum_same(e.get(), &b, &a), c.same);
    }
    // A NULL on either side gives 0 rather than a failure.
    _s_qn_typed_datum a = typed(2, 0, 1);
    EXPECT_EQ(e->sys.datum_same(e.get(), &a, nullptr), 0);
    EXPECT_EQ(e->sys.datum_same(e.get(), nullptr, &a), 0);
}

TEST_F(DatumSame, RealsGoThroughAnInstalledEquality)
{
    // The hook starts unset, so the table above was compared without it.
    ASSERT_EQ(e->local.real_equal, nullptr) << "no library installs one";
    // Returns 7 rather than 1 within 0.01, so the test can tell the hook's own result is handed
    // back unchanged.
    e->local.real_equal = [](p_qn, double a, double b) -> int64_t { return std::fabs(a - b) < 0.01 ? 7 : 0; };
    _s_qn_typed_datum a = real(4, 1.0), b = real(4, 1.001), t1 = real(11, 2.0), t2 = real(11, 3.0);
    EXPECT_EQ(e->sys.datum_same(e.get(), &a, &b), 7) << "its result is handed on as it is";
    // 2.0 and 3.0 differ by more than 0.01, so the hook and an exact comparison would both give 0.
    EXPECT_EQ(e->sys.datum_same(e.get(), &t1, &t2), 0);
    EXPECT_EQ(qn_real_equal(e.get(), 1.0, 1.001), 7);
    // Without an engine there is no hook: the comparison is exact, so 1.0 and 1.001 differ while
    // -0.0 and 0.0 are equal.
    EXPECT_EQ(qn_real_equal(nullptr, 1.0, 1.001), 0);
    EXPECT_EQ(qn_real_equal(nullptr, -0.0, 0.0), 1);
}

// ---------------------------------------------------------- datum arrays ---

TEST_F(DatumArray, ColumnCountsOutsideOneToMaxColumnsAreRefused)
{
    struct Case {
        int64_t columns;
        bool made;
    };
    // The cases reach past both ends of the int64 range and check both edges, 1 and the default
    // limit of 10, which are accepted.
    const Case cases[] = {{0, false}, {11, false}, {-1, false}, {INT64_MIN, false}, {INT64_MAX, false},
                          {1, true},  {10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        void* a = e->datum.array_create(e.get(), c.columns);
        if (!c.made) {
            EXPECT_EQ(a, nullptr);
            // Each refusal pushes exactly one range error naming the column resource, with no
            // text, and leaves no block behind.
            EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_RANGE, 0, QN_RES_DATUM_ARRAY_COLUMNS, ""}}));
            EXPECT_EQ(blocks(), 0);
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(e->datum.array_size(e.get(), a), c.columns);
        EXPECT_EQ(e->datum.array_used(e.get(), a), 0);
        // The array is allocated under the datum-array use id.
        EXPECT_EQ(qn_mem_use_id(e.get(), a), QN_MEM_DATUM_ARRAY);
        e->datum.array_destroy(e.get(), a);
    }
    // The limit is the engine's word, not a constant.
    e->list.table.max_columns = 3;
    EXPECT_EQ(e->datum.array_create(e.get(), 4), nullptr);
    // Discards the range error pushed by the refused create.
    take_pushes();
    void* a = e->datum.array_create(e.get(), 3);
    EXPECT_NE(a, nullptr);
    e->datum.array_destroy(e.get(), a);
}

TEST_F(DatumArray, AppendsUntilFullAndRefusesWithoutChange)
{
    void* a = e->datum.array_create(e.get(), 10);
    for (int64_t i = 0; i < 10; ++i) {
        // Appends 0, 11, ..., 99, so each cell can be checked by its index.
        _s_qn_typed_datum v = typed(QN_TYPE_SINT, QN_DATUM_SET, static_cast<uint64_t>(i * 11));
        ASSERT_EQ(e->datum.array_append(e.get(), a, &v), QN_OK);
        EXPECT_EQ(e->datum.array_used(e.get(), a), i + 1);
    }
    _s_qn_typed_datum owning = typed(QN_TYPE_POINTER, QN_DATUM_SET | QN_DATUM_OWNS, 0);
    owning.value.ptr = e->mem.allocate(e.get(), nullptr, QN_MEM_DATUM_ARRAY, 8);
    // Once used reaches size, append returns QN_RESOURCES and leaves both the array and the
    // caller's datum unchanged, so the caller must still clear it.
    EXPECT_EQ(e->datum.array_append(e.get(), a, &owning), QN_RESOURCES);
    EXPECT_TRUE(owning.info & QN_DATUM_OWNS) << "a refused value stays the caller's";
    EXPECT_EQ(e->datum.array_used(e.get(), a), 10);
    e->datum.clear(e.get(), &owning);

    for (int64_t i = 0; i < 10; ++i) {
        p_qn_typed_datum cell = e->datum.array_entry(e.get(), a, i);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->value.sint, i * 11);
    }
    // Negative indexes and indexes at or past the used count return NULL.
    for (int64_t bad : {int64_t{-1}, int64_t{10}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(e->datum.array_entry(e.get(), a, bad), nullptr) << bad;
    e->datum.array_destroy(e.get(), a);
}

TEST_F(DatumArray, EntryStopsAtUsedNotSize)
{
    void* a = e->datum.array_create(e.get(), 4);
    _s_qn_typed_datum v = typed(QN_TYPE_SINT, QN_DATUM_SET, 1);
    e->datum.array_append(e.get(), a, &v);
    EXPECT_NE(e->datum.array_entry(e.get(), a, 0), nullptr);
    // Index 1 is inside the size of 4 but past the one used cell.
    EXPECT_EQ(e->datum.array_entry(e.get(), a, 1), nullptr);
    e->datum.array_destroy(e.get(), a);
}

TEST_F(DatumArray, AnAppendedBlockIsFreedByTheArrayOnce)
{
    void* a = e->datum.array_create(e.get(), 3);
    _s_qn_typed_datum src = text(QN_DATUM_SET, "row text");
    _s_qn_typed_datum v = text(QN_DATUM_SET | QN_DATUM_OWNS, nullptr);
    ASSERT_EQ(e->datum.assign(e.get(), &src, &v, 0), QN_OK);
    // Counts the caller's text block, which the array is now to take over.
    int64_t with_value = blocks();

    ASSERT_EQ(e->datum.array_append(e.get(), a, &v), QN_OK);
    // Append moves ownership: QN_DATUM_OWNS leaves the caller's word and shows up on the array's
    // cell, while both keep the pointer.
    EXPECT_EQ(v.info, qn_datum_with_type(QN_DATUM_SET, QN_TYPE_STR)) << "ownership passed to the array";
    EXPECT_TRUE(e->datum.array_entry(e.get(), a, 0)->info & QN_DATUM_OWNS);
    e->datum.clear(e.get(), &v);
    EXPECT_EQ(blocks(), with_value) << "the caller's clear no longer frees it";

    // Destroy frees the block the cell now owns.
    e->datum.array_destroy(e.get(), a);
    EXPECT_EQ(blocks(), 0);
}

TEST_F(DatumArray, ClearFreesOwnedValuesAndEmptiesTheArray)
{
    void* a = e->datum.array_create(e.get(), 4);
    for (int i = 0; i < 3; ++i) {
        // Cells 0 and 2 own 16-byte blocks; cell 1 borrows the address of a local variable, which
        // must never be freed.
        _s_qn_typed_datum v = typed(QN_TYPE_POINTER, QN_DATUM_SET | (i == 1 ? 0 : QN_DATUM_OWNS), 0);
        v.value.ptr = i == 1 ? static_cast<void*>(&a) : e->mem.allocate(e.get(), nullptr, QN_MEM_DATUM_ARRAY, 16);
        e->datum.array_append(e.get(), a, &v);
    }
    // Pointers kept to cells 0 and 1 so their contents can be read after the clear; the storage
    // stays because clear keeps the size.
    p_qn_typed_datum first = e->datum.array_entry(e.get(), a, 0);
    p_qn_typed_datum second = e->datum.array_entry(e.get(), a, 1);
    EXPECT_EQ(e->datum.array_clear(e.get(), a), QN_OK);
    EXPECT_EQ(e->datum.array_used(e.get(), a), 0);
    EXPECT_EQ(e->datum.array_size(e.get(), a), 4);
    // An owned value is freed and set to NULL, but QN_DATUM_OWNS stays on the cell.
    EXPECT_EQ(first->value.ptr, nullptr);
    EXPECT_TRUE(first->info & QN_DATUM_OWNS) << "the flag stays";
    EXPECT_EQ(second->value.ptr, static_cast<void*>(&a)) << "a borrowed value is left alone";
    // The used count is 0, so even index 0 is now out of range.
    EXPECT_EQ(e->datum.array_entry(e.get(), a, 0), nullptr);

    // Refilled after a clear, the array frees the new values, the old ones
    // not a second time.
    _s_qn_typed_datum v = typed(QN_TYPE_POINTER, QN_DATUM_SET | QN_DATUM_OWNS, 0);
    v.value.ptr = e->mem.allocate(e.get(), nullptr, QN_MEM_DATUM_ARRAY, 16);
    e->datum.array_append(e.get(), a, &v);
    e->datum.array_destroy(e.get(), a);
}

TEST(DatumDeath, Preconditions)
{
    TestEngine e;
    // A zeroed datum is enough, since each call must stop at its NULL check before reading the
    // datum.
    _s_qn_typed_datum d{};
    EXPECT_DEATH(e->datum.assign(e.get(), nullptr, &d, 0), "NULL != src");
    // QN_ASSIGN_RAW does not skip the check on dst.
    EXPECT_DEATH(e->datum.assign(e.get(), &d, nullptr, QN_ASSIGN_RAW), "NULL != dst");
    EXPECT_DEATH(e->datum.clear(nullptr, &d), "NULL != engine");
    EXPECT_DEATH(e->datum.clear(e.get(), nullptr), "NULL != datum");
    EXPECT_DEATH(e->datum.array_append(e.get(), nullptr, &d), "NULL != data");
}

}  // namespace
}  // namespace qn::test

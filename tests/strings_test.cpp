// Engine strings through their slots: the result rings, UTF-8/UTF-16
// conversion, copies, counts, copying into a caller's buffer, and numbers.
#include <gtest/gtest.h>

#include <iconv.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qn_utf8.h"
#include "test_engine.h"

namespace qn::test {
namespace {

// The ring record as the engine lays it out in str.internal.
struct ring_layout {
    // The engine that init filled the record for; the first test expects it to be the engine that
    // was initialised.
    p_qn owner;
    // Count of UTF-8 slots, which init sets to 20. Each take advances around this many slots
    // before the first one returns.
    int64_t str_count;
    // Count of UTF-16 slots, which init sets to 10.
    int64_t sysstr_count;
    // Array of str_count UTF-8 buffers. After init each one is 128 bytes, and growing or releasing
    // one replaces the entry in place.
    p_qn_str* str_slots;
    // Index of the slot taken last. It starts at -1, so the first take lands on slot 0, and after
    // a service writes its result it names that result's slot.
    int64_t str_index;
    // Array of sysstr_count UTF-16 buffers, tagged QN_MEM_SYSSTR_BUFFER.
    p_sysstr* sysstr_slots;
    // UTF-16 counterpart of str_index, also -1 until the first take.
    int64_t sysstr_index;
};

// Only meaningful after str.init has run, because str.internal stays null before init and after
// term.
ring_layout* ring(p_qn e) { return static_cast<ring_layout*>(e->str.internal); }

// A populated engine with its rings. Every case must leave the engine's
// block count as it found it and push no error.
class StrCase : public EngineCase {
protected:
    StrCase() : EngineCase(pushes::real) {}
    // Frees through the engine's own deallocator so the engine's block count returns to where the
    // case found it. The const_cast is needed because texts are handed out as const pointers.
    void release(const void* block) { e->mem.deallocate(e.get(), const_cast<void*>(block)); }
};

using Ring = StrCase;
using Convert = StrCase;
using Counts = StrCase;
using IntoBuffer = StrCase;
using Numbers = StrCase;

// Turns bytes into two uppercase hex digits plus a space each, so SCOPED_TRACE can show ill-formed
// input readably; "\xC3\xA9" becomes "C3 A9 ".
std::string hex_of(const std::string& bytes)
{
    std::string out;
    // Two digits, the space and snprintf's terminator fill exactly four chars.
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// ------------------------------------------------------------------ rings ---

TEST(RingLife, InitMakesThirtyBuffersOnceAndTermFreesThemAll)
{
    // A bare engine rather than the fixture, so the test itself makes the init call and sees what
    // it allocates.
    TestEngine e;
    // Baseline block count, so the test can count what init adds and what term leaves behind.
    int64_t before = qn_mem_allocated_count(e.get());
    ASSERT_EQ(e->str.init(e.get()), QN_OK);
    ring_layout* r = ring(e.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->owner, e.get());
    EXPECT_EQ(r->str_count, 20);
    EXPECT_EQ(r->sysstr_count, 10);
    // Both indices start at -1, so the first take of each ring is slot 0.
    EXPECT_EQ(r->str_index, -1);
    EXPECT_EQ(r->sysstr_index, -1);
    EXPECT_EQ(qn_mem_use_id(e.get(), r), QN_MEM_STR_SERVICE);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(r->str_slots[i])), 128);
        EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(r->str_slots[i])), QN_MEM_STR_BUFFER);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char16_t*>(r->sysstr_slots[i])), QN_MEM_SYSSTR_BUFFER);
    // 33 blocks = one record, two slot arrays, 20 UTF-8 buffers and 10 UTF-16 buffers.
    EXPECT_EQ(qn_mem_allocated_count(e.get()), before + 33);  // record, two slot arrays, 30 buffers

    // A repeated init returns QN_OK without building a second set of rings.
    EXPECT_EQ(e->str.init(e.get()), QN_OK);
    EXPECT_EQ(ring(e.get()), r) << "a second init keeps the rings";

    // Grown and released buffers are freed like the rest.
    pp_qn_str slot = e->str.next_buffer(e.get(), nullptr);
    // Growing to 5000 replaces the slot's 128-byte buffer with a larger one, which term must still
    // find through the slot.
    ASSERT_EQ(e->str.buffer_size(e.get(), slot, 5000), QN_OK);
    p_qn_str kept = e->str.sint_to_str(e.get(), 1);
    // Releasing hands this buffer to the caller and puts a fresh buffer in its slot, so term frees
    // the fresh one and must leave this one alone.
    ASSERT_EQ(e->str.release_buffer(e.get(), kept), QN_TRUE);
    EXPECT_EQ(e->str.term(e.get()), QN_OK);
    EXPECT_EQ(e->str.internal, nullptr);
    // Everything term owns is gone, including the 5000-byte buffer and the refill. Only the
    // released block remains until the caller frees it on the next line.
    EXPECT_EQ(qn_mem_allocated_count(e.get()), before + 1) << "only the released text stays, the caller's";
    e->mem.deallocate(e.get(), const_cast<char*>(kept));
    // With internal already null, a second term still returns QN_OK.
    EXPECT_EQ(e->str.term(e.get()), QN_OK) << "nothing to do twice";
}

TEST_F(Ring, FirstTakeIsSlotZeroAndTheTwentiethTakeComesBack)
{
    ring_layout* r = ring(e.get());
    int64_t sz = 0;
    // A take returns the address of the slot itself rather than the buffer, and reports the
    // buffer's size through the second argument.
    EXPECT_EQ(e->str.next_buffer(e.get(), &sz), &r->str_slots[0]);
    EXPECT_EQ(sz, 128);
    EXPECT_EQ(e->str.sysstr_buffer_next(e.get(), &sz), &r->sysstr_slots[0]);

    struct Case {
        const char* ring;
        int64_t length;
        std::function<const void*()> take;
    };
    // Each case pairs a ring with its slot count and a way to take one buffer from it; the
    // pointers are compared only, never written.
    const Case cases[] = {
        {"UTF-8", 20, [&] { return static_cast<const void*>(*e->str.next_buffer(e.get(), nullptr)); }},
        {"UTF-16", 10, [&] { return static_cast<const void*>(*e->str.sysstr_buffer_next(e.get(), nullptr)); }},
        // A service's result counts as a take like any other.
        {"results", 20, [&] { return static_cast<const void*>(e->str.uint_to_str(e.get(), 7)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ring);
        // Three rounds, so wrap-around is checked from three different starting slots and not only
        // from slot 0.
        for (int start = 0; start < 3; ++start) {
            const void* first = c.take();
            // The first take plus these length-1 takes visit every slot once. For UTF-8: slot k,
            // then k+1 through k+19 modulo 20.
            for (int64_t i = 1; i < c.length; ++i) EXPECT_NE(c.take(), first) << i;
            // The take after a full turn, number 21 for UTF-8, is slot k again and so returns the
            // same buffer.
            EXPECT_EQ(c.take(), first);
        }
    }
}

TEST_F(Ring, BufferSizeGrowsRingBuffersToExactlyTheSizeAsked)
{
    pp_qn_str slot = e->str.next_buffer(e.get(), nullptr);
    // A copy of the slot's pointer is passed rather than the slot. buffer_size still finds the
    // slot from the pointer's value.
    p_qn_str held = *slot;
    // 100 fits in the existing 128 bytes, so neither the pointer nor the size changes.
    EXPECT_EQ(e->str.buffer_size(e.get(), &held, 100), QN_OK);
    EXPECT_EQ(held, *slot) << "large enough: nothing changes";
    EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(held)), 128);

    // Writes text before growing, to check that growth keeps the bytes already there.
    std::memcpy(const_cast<char*>(held), "kept", 5);
    // The buffer grows to exactly 4000 bytes, not rounded up. The new pointer is written both into
    // the slot and into the caller's copy.
    EXPECT_EQ(e->str.buffer_size(e.get(), &held, 4000), QN_OK);
    EXPECT_EQ(held, *slot) << "the grown buffer is both in the slot and handed back";
    EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(held)), 4000);
    EXPECT_STREQ(held, "kept");
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(held)), QN_MEM_STR_BUFFER);

    pp_sysstr sslot = e->str.sysstr_buffer_next(e.get(), nullptr);
    p_sysstr sheld = *sslot;
    // The UTF-16 ring follows the same rule: its slot and the caller's copy both hold the grown
    // buffer, and the block's size equals the 1000 asked.
    EXPECT_EQ(e->str.sysstr_buffer_size(e.get(), &sheld, 1000), QN_OK);
    EXPECT_EQ(sheld, *sslot);
    EXPECT_EQ(e->mem.size(e.get(), const_cast<char16_t*>(sheld)), 1000);
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char16_t*>(sheld)), QN_MEM_SYSSTR_BUFFER);

    // Buffers that are not the ring's own are refused and left alone.
    auto* own = static_cast<char*>(e->mem.allocate(e.get(), nullptr, QN_MEM_STR_BUFFER, 16));
    p_qn_str own_ptr = own;
    EXPECT_EQ(e->str.buffer_size(e.get(), &own_ptr, 64), QN_ERR_STRING);
    EXPECT_EQ(own_ptr, own);
    EXPECT_EQ(e->mem.size(e.get(), own), 16);
    // A UTF-8 ring buffer passed to the UTF-16 size service is refused, so each size service
    // accepts only buffers of its own ring.
    p_sysstr wrong_ring = reinterpret_cast<p_sysstr>(*slot);
    EXPECT_EQ(e->str.sysstr_buffer_size(e.get(), &wrong_ring, 4096), QN_ERR_STRING);
    release(own);
}

TEST_F(Ring, ReleaseHandsTheBufferOverAndRefillsTheSlot)
{
    ring_layout* r = ring(e.get());
    // 301 bytes with the terminator exceed the slot's 128, so the slot grows. str_index then names
    // the slot that holds the result.
    p_qn_str text = e->str.concatenate(e.get(), std::string(300, 'x').c_str(), nullptr);
    int64_t slot_index = r->str_index;
    // Releasing takes the buffer out of its slot and puts a fresh 128-byte buffer there, so the
    // ring never holds a text the caller now owns.
    EXPECT_EQ(e->str.release_buffer(e.get(), text), QN_TRUE);
    EXPECT_NE(r->str_slots[slot_index], text);
    EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(r->str_slots[slot_index])), 128);
    // The released UTF-8 block is re-tagged, and its content is left intact for the caller.
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(text)), QN_MEM_RELEASED_STR);
    EXPECT_EQ(std::string(text), std::string(300, 'x'));
    // No slot holds the pointer any more, so a second release finds nothing and returns QN_FALSE.
    EXPECT_EQ(e->str.release_buffer(e.get(), text), QN_FALSE) << "released twice";
    // A pointer that no slot holds is refused with QN_FALSE rather than failing.
    EXPECT_EQ(e->str.release_buffer(e.get(), "not an engine block"), QN_FALSE);
    // Once released the block is the caller's, and it must be freed here to restore the block
    // count.
    release(text);

    p_sysstr stext = *e->str.sysstr_buffer_next(e.get(), nullptr);
    EXPECT_EQ(e->str.sysstr_buffer_release(e.get(), stext), QN_TRUE);
    // Unlike the UTF-8 path, the UTF-16 release keeps the block's original tag.
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char16_t*>(stext)), QN_MEM_SYSSTR_BUFFER) << "not re-tagged";
    EXPECT_EQ(e->str.sysstr_buffer_release(e.get(), stext), QN_FALSE);
    EXPECT_EQ(e->str.sysstr_buffer_release(e.get(), u"elsewhere"), QN_FALSE);
    release(stext);
}

TEST_F(Ring, WarmRingsCostNoAllocation)
{
    // 200 bytes, together with the 150-unit wide text, exceed a fresh slot's 128 bytes, so the
    // warm-up calls must grow slots.
    const std::string medium(200, 'm');
    const std::u16string wide(150, u'w');
    struct Case {
        const char* service;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"sint_to_str", [&] { e->str.sint_to_str(e.get(), -1234567); }},
        {"uint_to_str", [&] { e->str.uint_to_str(e.get(), 99); }},
        {"uint_to_hex", [&] { e->str.uint_to_hex(e.get(), 0xABC); }},
        {"concatenate", [&] { e->str.concatenate(e.get(), medium.c_str(), "tail"); }},
        {"to_sysstr", [&] { p_sysstr s = nullptr; e->str.to_sysstr(e.get(), medium.c_str(), &s); }},
        {"sysstr_to_str", [&] { p_qn_str t = nullptr; e->str.sysstr_to_str(e.get(), wide.c_str(), &t); }},
        {"try_sysstr_to_sint", [&] { int64_t v; e->str.try_sysstr_to_sint(e.get(), u"-0x1f", &v); }},
        {"notify_lvl_str", [&] { e->local.notify_lvl_str(e.get(), 41); }},
        {"fmt_err_msg", [&] { e->sys.fmt_err_msg(e.get(), EIO); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        // Forty calls make two full turns of the 20-slot ring, so every slot the service uses has
        // already grown to the size it needs.
        for (int i = 0; i < 40; ++i) c.call();
        int64_t blocks = qn_mem_allocated_count(e.get());
        int64_t requested = qn_mem_allocated_reqst(e.get());
        for (int i = 0; i < 100; ++i) c.call();
        // After warm-up, 100 further calls must change neither the block count nor the
        // qn_mem_allocated_reqst figure; a grown slot is reused as it is.
        EXPECT_EQ(qn_mem_allocated_count(e.get()), blocks);
        EXPECT_EQ(qn_mem_allocated_reqst(e.get()), requested);
    }
}

// A text taken 19 buffers ago is still valid; the next service may take its
// very slot, grow and move it. The input must be read first.
TEST_F(Ring, ServicesReadTheirInputBeforeReusingItsSlot)
{
    // 1001 bytes force the result's slot to grow, which may move the buffer that still holds the
    // old text.
    const std::string longer(1000, 'L');
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        p_qn_str old = e->str.concatenate(e.get(), "old text", nullptr);
        // old sits in slot k; 19 more takes reach k+19, so concatenate's own take is slot k again
        // (20 slots).
        for (int i = 0; i < 19; ++i) e->str.next_buffer(e.get(), nullptr);
        // The next take is old's slot; each order of inputs must survive it.
        p_qn_str got = which == 0   ? e->str.concatenate(e.get(), old, longer.c_str())
                       : which == 1 ? e->str.concatenate(e.get(), longer.c_str(), old)
                                    : e->str.concatenate(e.get(), old, old);
        std::string expected = which == 0 ? "old text" + longer : which == 1 ? longer + "old text" : "old textold text";
        EXPECT_EQ(std::string(got), expected);
    }

    // The conversions too, when the input lies in the very buffer that is
    // about to be grown and written.
    pp_sysstr wslot = e->str.sysstr_buffer_next(e.get(), nullptr);
    // Puts 100 'a' bytes and a terminator into a UTF-16 slot, so the slot serves as UTF-8 input
    // while also being the output buffer.
    std::memcpy(const_cast<char16_t*>(*wslot), std::string(100, 'a').c_str(), 101);
    auto narrow_in = reinterpret_cast<p_qn_str>(*wslot);
    p_sysstr wide_out = *wslot;
    // The output needs 101 UTF-16 units, 202 bytes, so the conversion grows the very buffer it
    // reads from.
    ASSERT_EQ(e->str.to_sysstr(e.get(), narrow_in, &wide_out), QN_OK);
    EXPECT_EQ(std::u16string(wide_out), std::u16string(100, u'a'));

    pp_qn_str nslot = e->str.next_buffer(e.get(), nullptr);
    // 256 bytes hold the 202-byte UTF-16 input copied in next.
    ASSERT_EQ(e->str.buffer_size(e.get(), nslot, 256), QN_OK);
    const std::u16string euros(100, u'\u20AC');  // 202 bytes here, 301 as UTF-8
    std::memcpy(const_cast<char*>(*nslot), euros.c_str(), (euros.size() + 1) * 2);
    auto wide_in = reinterpret_cast<p_sysstr>(*nslot);
    p_qn_str narrow_out = *nslot;
    // The UTF-8 output needs 301 bytes, so the slot must grow again while it still holds the
    // input.
    ASSERT_EQ(e->str.sysstr_to_str(e.get(), wide_in, &narrow_out), QN_OK);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(std::string(narrow_out), expected);
}

// Without str.init the ring services stop at an assertion on str.internal.
TEST(RingDeath, RingServicesNeedTheInitCall)
{
    TestEngine e;
    p_sysstr s = nullptr;
    p_qn_str t = nullptr;
    // The pattern also requires the assertion to come from a file matching qn_strings.
    EXPECT_DEATH(e->str.next_buffer(e.get(), nullptr), "NULL != engine->str.internal, file .*qn_strings");
    EXPECT_DEATH(e->str.sysstr_buffer_next(e.get(), nullptr), "NULL != engine->str.internal");
    EXPECT_DEATH(e->str.concatenate(e.get(), "a", "b"), "NULL != engine->str.internal");
    EXPECT_DEATH(e->str.sint_to_str(e.get(), 1), "NULL != engine->str.internal");
    EXPECT_DEATH(e->str.to_sysstr(e.get(), "a", &s), "NULL != engine->str.internal");
    EXPECT_DEATH(e->str.sysstr_to_str(e.get(), u"a", &t), "NULL != engine->str.internal");
    // A null engine is asserted before anything else is read.
    EXPECT_DEATH(e->str.next_buffer(nullptr, nullptr), "NULL != engine");
    // The counting, copying and parsing services need no rings.
    int64_t v = 0;
    EXPECT_EQ(e->str.try_str_to_sint(e.get(), "12", &v), QN_TRUE);
    EXPECT_EQ(e->str.code_count(e.get(), "ab"), 3);
}

// Each pointer the services need is asserted non-null.
TEST(RingDeath, NullArguments)
{
    TestEngine e;
    e->str.init(e.get());
    p_qn_str null_text = nullptr;
    uint64_t cap = 4;
    EXPECT_DEATH(e->str.buffer_size(e.get(), nullptr, 1), "NULL != buffer");
    // The star is escaped because the death-test message is matched as a regular expression.
    EXPECT_DEATH(e->str.buffer_size(e.get(), &null_text, 1), "NULL != \\*buffer");
    EXPECT_DEATH(e->str.release_buffer(e.get(), nullptr), "NULL != input");
    EXPECT_DEATH(e->str.concatenate(e.get(), nullptr, "b"), "NULL != first");
    EXPECT_DEATH(e->str.to_sysstr(e.get(), "a", nullptr), "NULL != output");
    EXPECT_DEATH(e->str.into_buffer(e.get(), "a", nullptr, &cap, 0, 0), "NULL != output");
    EXPECT_DEATH(e->str.into_buffer(e.get(), nullptr, &null_text, &cap, 0, 0), "NULL != input");
    EXPECT_DEATH(e->str.try_str_to_sint(e.get(), nullptr, nullptr), "NULL != str");
    EXPECT_DEATH(e->str.hex_to_uint(e.get(), nullptr), "NULL != hex");
}

// ------------------------------------------------------------ conversion ---

std::u16string to_wide(p_qn e, const std::string& s)
{
    // out starts null, and to_sysstr points it at the converted text. The empty fallback keeps a
    // failed conversion from crashing the test that follows.
    p_sysstr out = nullptr;
    EXPECT_EQ(e->str.to_sysstr(e, s.c_str(), &out), QN_OK);
    return out ? std::u16string(out) : std::u16string();
}

std::string to_narrow(p_qn e, const std::u16string& s)
{
    p_qn_str out = nullptr;
    EXPECT_EQ(e->str.sysstr_to_str(e, s.c_str(), &out), QN_OK);
    return out ? std::string(out) : std::string();
}

TEST_F(Convert, Utf8ToUtf16ReplacesEachIllFormedSubpart)
{
    struct Case {
        std::string in;
        std::u16string out;
    };
    // Each case lists the input bytes and the UTF-16 text expected from the engine service.
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xC3\x41", u"\uFFFDA"},                          // lead byte cut short
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},           // overlong
        {"\xE2\x82\x41", u"\uFFFDA"},                      // one replacement for two bytes
        {"\xE2\x82", u"\uFFFD"},                           // cut short by the end
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\x80\xBF", u"\uFFFD\uFFFD"},
        {"\xF5\xF8\xFF", u"\uFFFD\uFFFD\uFFFD"},
        {"a\xF0\x9F\x98z", u"a\uFFFDz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_of(c.in));
        EXPECT_EQ(to_wide(e.get(), c.in), c.out);
        int64_t units = 0;
        // With no output buffer the core converter only measures: it reports units including the
        // terminator, e.g. "\xC3\xA9" gives 1 + 1 = 2 and U+1F600 gives 2 + 1 = 3.
        EXPECT_EQ(qn_sys_utf8_to_wide(c.in.c_str(), nullptr, &units), QN_OK);
        EXPECT_EQ(units, static_cast<int64_t>(c.out.size()) + 1);
    }
}

TEST_F(Convert, Utf16ToUtf8ReplacesUnpairedSurrogates)
{
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"", ""},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD800), u'A'}, "\xEF\xBF\xBD" "A"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // The UTF-8 output is traced, since the wide input cannot be printed as it stands.
        SCOPED_TRACE(hex_of(c.out));
        EXPECT_EQ(to_narrow(e.get(), c.in), c.out);
        int64_t bytes = 0;
        // Measuring reports UTF-8 bytes including the terminator; a lone 0xD800 becomes three
        // replacement bytes, so 3 + 1 = 4.
        EXPECT_EQ(qn_sys_wide_to_utf8(c.in.c_str(), nullptr, &bytes), QN_OK);
        EXPECT_EQ(bytes, static_cast<int64_t>(c.out.size()) + 1);
    }
}

TEST_F(Convert, NullInputAndBuffersOfTheCallersOwn)
{
    p_sysstr s = u"stale";
    // A null input returns QN_FALSE and clears the output pointer, so a stale value cannot be
    // mistaken for a result.
    EXPECT_EQ(e->str.to_sysstr(e.get(), nullptr, &s), QN_FALSE);
    EXPECT_EQ(s, nullptr);
    p_qn_str t = "stale";
    EXPECT_EQ(e->str.sysstr_to_str(e.get(), nullptr, &t), QN_FALSE);
    EXPECT_EQ(t, nullptr);
    int64_t v = 77;
    // For parsing, a null input returns QN_FALSE and leaves the value as it was.
    EXPECT_EQ(e->str.try_sysstr_to_sint(e.get(), nullptr, &v), QN_FALSE);
    EXPECT_EQ(v, 77);

    // A buffer that is not the right ring's cannot be grown: refused whole.
    char16_t own16[4] = {u'x', u'x', u'x', 0};
    p_sysstr o16 = own16;
    // The caller's own 4-unit array cannot take this text and is no ring slot that could grow, so
    // the call returns QN_ERR_STRING and neither the pointer nor the array changes.
    EXPECT_EQ(e->str.to_sysstr(e.get(), "a long text that would not fit", &o16), QN_ERR_STRING);
    EXPECT_EQ(o16, own16);
    EXPECT_EQ(std::u16string(own16), u"xxx");
    char own8[4] = "xxx";
    p_qn_str o8 = own8;
    EXPECT_EQ(e->str.sysstr_to_str(e.get(), u"a long text", &o8), QN_ERR_STRING);
    EXPECT_STREQ(own8, "xxx");
    p_qn_str utf8_ring = e->str.concatenate(e.get(), "x", nullptr);
    p_sysstr wrong = reinterpret_cast<p_sysstr>(utf8_ring);
    // A UTF-8 ring buffer handed to to_sysstr is refused, just as in the size services.
    EXPECT_EQ(e->str.to_sysstr(e.get(), "y", &wrong), QN_ERR_STRING);
}

TEST(CoreConversion, CapacityCountsBytesInAndUnitsOut)
{
    // 260 bytes hold 129 characters and the terminator, not 130.
    std::vector<char16_t> out(140, u'#');
    // The size goes in as bytes of room and comes out as UTF-16 units written: 260 bytes are 130
    // units, enough for 129 characters and the terminator.
    int64_t size = 260;
    EXPECT_EQ(qn_sys_utf8_to_wide(std::string(129, 'a').c_str(), out.data(), &size), QN_OK);
    EXPECT_EQ(size, 130);
    EXPECT_EQ(out[128], u'a');
    EXPECT_EQ(out[129], 0);
    std::fill(out.begin(), out.end(), u'#');
    size = 260;
    // 130 characters need 131 units, 262 bytes, more than 260. The call fails before writing
    // anything and leaves the size unchanged.
    EXPECT_EQ(qn_sys_utf8_to_wide(std::string(130, 'a').c_str(), out.data(), &size), QN_ERR_SIZE);
    EXPECT_EQ(size, 260);
    EXPECT_EQ(out[0], u'#') << "nothing written";
    // A negative size is refused even when the input is empty.
    size = -2;
    EXPECT_EQ(qn_sys_utf8_to_wide("", out.data(), &size), QN_ERR_SIZE);

    char bytes[8];
    std::memset(bytes, '#', sizeof bytes);
    size = 3;  // "\u00E9a" needs 4 bytes with the terminator
    EXPECT_EQ(qn_sys_wide_to_utf8(u"\u00E9a", bytes, &size), QN_ERR_SIZE);
    EXPECT_EQ(bytes[0], '#');
    // é takes two bytes, a one and the terminator one more, so exactly 4 fits; the size comes back
    // as the bytes written, terminator included.
    size = 4;
    EXPECT_EQ(qn_sys_wide_to_utf8(u"\u00E9a", bytes, &size), QN_OK);
    EXPECT_EQ(size, 4);
    EXPECT_STREQ(bytes, "\xC3\xA9" "a");
}

// glibc's iconv is the independent judge of well-formedness.
bool iconv_accepts(const std::string& from_code, const void* data, size_t bytes)
{
    // Decoding to UTF-32LE checks the input only; a failed iconv_open counts as rejection.
    iconv_t cd = iconv_open("UTF-32LE", from_code.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Each input byte yields at most one 4-byte UTF-32 character, so this buffer cannot run out
    // and cause a false rejection.
    std::vector<char> out(bytes * 4 + 16);
    char* in = static_cast<char*>(const_cast<void*>(data));
    char* o = out.data();
    size_t in_left = bytes, out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    // Both conditions are needed: a sequence cut short by the end makes iconv fail with input left
    // over, and such input must count as rejected.
    return r != static_cast<size_t>(-1) && in_left == 0;
}

// A plain encoder with no range check; its caller keeps cp below 0x110000 and outside the
// surrogates. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void encode_utf8(char32_t cp, std::string& s)
{
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

TEST_F(Convert, RandomBytesMeasureAsWrittenAndComeOutWellFormed)
{
    // A fixed seed makes every round reproducible, and the trace prints it.
    const unsigned seed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Bytes weighted towards the interesting lead and continuation ranges.
    const unsigned char pool[] = {'a', 'Z', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                  0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        size_t len = rng() % 24;
        for (size_t i = 0; i < len; ++i) {
            // One byte in three is uniform over 1..255, never zero, so c_str() does not end the
            // input early; the rest come from the pool.
            unsigned char b = rng() % 3 == 0 ? static_cast<unsigned char>(1 + rng() % 255) : pool[rng() % sizeof pool];
            in += static_cast<char>(b);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": " + hex_of(in));

        int64_t measured = 0;
        // First pass: measure only, in UTF-16 units including the terminator.
        ASSERT_EQ(qn_sys_utf8_to_wide(in.c_str(), nullptr, &measured), QN_OK);
        // One unit more than measured, preset to '#', catches a write past the measured length.
        std::vector<char16_t> wide(static_cast<size_t>(measured) + 1, u'#');
        // Exactly the measured units, given in bytes, so a correct measure must fit with no slack.
        int64_t size = measured * 2;
        ASSERT_EQ(qn_sys_utf8_to_wide(in.c_str(), wide.data(), &size), QN_OK);
        ASSERT_EQ(size, measured);
        // The last measured unit is the terminator, so it is excluded from the iconv check below.
        ASSERT_EQ(wide[static_cast<size_t>(measured) - 1], 0);
        ASSERT_EQ(wide[static_cast<size_t>(measured)], u'#') << "wrote past what it measured";
        ASSERT_TRUE(iconv_accepts("UTF-16LE", wide.data(), static_cast<size_t>(measured - 1) * 2));

        std::string back = to_narrow(e.get(), wide.data());
        ASSERT_TRUE(iconv_accepts("UTF-8", back.data(), back.size()));
        // Only input that iconv accepts must survive the round trip unchanged; ill-formed input
        // comes back with replacements instead.
        if (iconv_accepts("UTF-8", in.data(), in.size())) {
            ASSERT_EQ(back, in) << "valid input round-trips unchanged";
        }
    }
}

TEST_F(Convert, ValidTextRoundTripsUnchanged)
{
    const unsigned seed = 7;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        size_t len = 1 + rng() % 12;
        for (size_t i = 0; i < len; ++i) {
            char32_t cp;
            switch (rng() % 4) {
            // Never zero, which would end the C string early.
            case 0: cp = 1 + rng() % 0x7F; break;
            case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
            case 2: cp = 0x800 + rng() % (0x10000 - 0x800); break;
            default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
            }
            // The 0x800..0xFFFF draw can land on a surrogate; mapping it to U+E000 keeps every
            // code point a scalar value.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
            encode_utf8(cp, in);
        }
        SCOPED_TRACE(hex_of(in));
        std::u16string wide = to_wide(e.get(), in);
        EXPECT_EQ(to_narrow(e.get(), wide), in);
    }
}

// ------------------------------------------------ the one UTF-8 codec ---

struct step {
    char32_t cp;
    uint32_t len;
    bool ok;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of steps.
    bool operator==(const step&) const = default;
};

// gtest calls this to print steps in failure messages, e.g. "{U+fffd, 1, bad}".
void PrintTo(const step& s, std::ostream* os)
{
    *os << "{U+" << std::hex << static_cast<uint32_t>(s.cp) << std::dec << ", " << s.len << (s.ok ? ", ok}" : ", bad}");
}

// Every step over exactly these bytes, from a block of their size, so that a
// read past the end is the sanitizer's to see.
std::vector<step> steps_over(const std::string& bytes)
{
    std::vector<step> out;
    // A block of the exact size with no terminator, so any read past the last byte is an overrun
    // the sanitizer reports.
    auto block = std::make_unique<unsigned char[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        // The decoder is given the bytes left, so it must stop a sequence at the end of the block.
        qn_utf8_char c = qn_utf8_next(block.get() + i, bytes.size() - i);
        out.push_back({c.cp, c.len, c.ok});
        // A zero length would never advance, so the loop stops rather than spin.
        if (c.len == 0) break;
        i += c.len;
    }
    return out;
}

TEST(Utf8Codec, DecodingGivesOneReplacementPerMaximalIllFormedSubpart)
{
    // One replacement consuming a single byte, the usual result when a byte cannot start or
    // continue a sequence.
    const step bad1{0xFFFD, 1, false};
    struct Case {
        const char* what;
        std::string in;
        std::vector<step> steps;
    };
    // Each case gives the input, then every step expected: code point, bytes consumed, and whether
    // the sequence was well formed.
    const Case cases[] = {
        {"ASCII", "A\x7F", {{0x41, 1, true}, {0x7F, 1, true}}},
        {"shortest forms at each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80",
         {{0x80, 2, true}, {0x7FF, 2, true}, {0x800, 3, true}, {0x10000, 4, true}}},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {{0xD7FF, 3, true}, {0xE000, 3, true}}},
        {"the replacement character itself is well formed", "\xEF\xBF\xBD", {{0xFFFD, 3, true}}},
        {"the last code point", "\xF4\x8F\xBF\xBF", {{0x10FFFF, 4, true}}},
        {"overlong two bytes", "\xC0\xAF\xC1\xBF", {bad1, bad1, bad1, bad1}},
        {"overlong three bytes", "\xE0\x80\xAF\xE0\x9F\xBF", {bad1, bad1, bad1, bad1, bad1, bad1}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", {bad1, bad1, bad1, bad1}},
        {"encoded surrogates", "\xED\xA0\x80\xED\xBF\xBF", {bad1, bad1, bad1, bad1, bad1, bad1}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {bad1, bad1, bad1, bad1}},
        {"leads that lead nothing", "\xF5\x80\xF8\xFF", {bad1, bad1, bad1, bad1}},
        {"stray continuation bytes", "\x80\xBF" "a", {bad1, bad1, {'a', 1, true}}},
        {"a lead and one of two continuations", "\xE2\x82" "A", {{0xFFFD, 2, false}, {'A', 1, true}}},
        {"a lead and two of three continuations", "\xF0\x9F\x98z", {{0xFFFD, 3, false}, {'z', 1, true}}},
        {"a new lead cuts the one before", "\xE2\xC3\xA9", {bad1, {0xE9, 2, true}}},
        {"a zero byte is no continuation", std::string("\xC3\0", 2), {bad1, {0, 1, true}}},
        {"cut short by the end: one byte", "\xC3", {bad1}},
        {"cut short by the end: two of three", "\xE2\x82", {{0xFFFD, 2, false}}},
        {"cut short by the end: three of four", "\xF0\x9F\x98", {{0xFFFD, 3, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex_of(c.in));
        EXPECT_EQ(steps_over(c.in), c.steps);

        // The same through the form that stops at a terminator.
        std::vector<step> until_zero;
        // The terminator-driven form stops at the first well-formed zero, so the expected steps
        // are cut there.
        for (const step& s : c.steps) {
            if (s.ok && s.cp == 0) break;
            until_zero.push_back(s);
        }
        std::vector<step> decoded;
        auto* p = reinterpret_cast<const unsigned char*>(c.in.c_str());
        char32_t cp = 0;
        // qn_utf8_decode returns the bytes it used and 0 at the terminator, which ends the loop.
        while (size_t used = qn_utf8_decode(p, &cp)) {
            decoded.push_back({cp, static_cast<uint32_t>(used), true});
            p += used;
        }
        // decode reports no ok flag, so only code point and length are compared; a replacement
        // shows as U+FFFD with its length.
        ASSERT_EQ(decoded.size(), until_zero.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(decoded[i].cp, until_zero[i].cp);
            EXPECT_EQ(decoded[i].len, until_zero[i].len);
        }
    }
}

TEST(Utf8Codec, EncodingWritesScalarsAndReplacesTheRest)
{
    struct Case {
        char32_t cp;
        std::string utf8;
        std::u16string utf16;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {0x41, "A", u"A"},
        {0x7F, "\x7F", u"\x7F"},
        {0x80, "\xC2\x80", u"\u0080"},
        {0x7FF, "\xDF\xBF", u"\u07FF"},
        {0x800, "\xE0\xA0\x80", u"\u0800"},
        {0xD7FF, "\xED\x9F\xBF", u"\uD7FF"},
        {0xD800, fffd, u"\uFFFD"},
        {0xDFFF, fffd, u"\uFFFD"},
        {0xE000, "\xEE\x80\x80", u"\uE000"},
        {0xFFFF, "\xEF\xBF\xBF", u"\uFFFF"},
        {0x10000, "\xF0\x90\x80\x80", u"\U00010000"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {0x110000, fffd, u"\uFFFD"},
        {0xFFFFFFFF, fffd, u"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.cp));
        char bytes[4] = {};
        // qn_utf8_encode returns how many of the four bytes it wrote.
        EXPECT_EQ(std::string(bytes, qn_utf8_encode(c.cp, bytes)), c.utf8);
        std::string appended = "x";
        qn_utf8_append(appended, c.cp);
        EXPECT_EQ(appended, "x" + c.utf8);
        char16_t units[2] = {};
        // qn_utf16_encode returns one or two units; a surrogate pair is two.
        EXPECT_EQ(std::u16string(units, qn_utf16_encode(c.cp, units)), c.utf16);
        EXPECT_EQ(qn_utf8_to_u16string(c.utf8), c.utf16);
    }

    // Every scalar value comes back from its bytes as itself.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp == 0xD800) cp = 0xE000;
        char bytes[4];
        size_t n = qn_utf8_encode(cp, bytes);
        qn_utf8_char back = qn_utf8_next(reinterpret_cast<const unsigned char*>(bytes), n);
        if (back.cp != cp || back.len != n || !back.ok) {
            // Stops at the first failure so a broken codec yields one message, not a million.
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
            break;
        }
    }
}

TEST(Utf8Codec, AnyBytesBecomeWellFormedUtf16)
{
    const std::string fffd_bytes = "\xEF\xBF\xBD";
    EXPECT_EQ(qn_utf8_to_u16string(""), u"");
    // A lone 0xE9 with no continuation becomes one replacement, and the encoded surrogate ED A0 80
    // becomes three.
    EXPECT_EQ(qn_utf8_to_u16string("a\xE9" "b\xF0\x9F\x98\x80\xED\xA0\x80"),
              u"a\uFFFDb\U0001F600\uFFFD\uFFFD\uFFFD");
    // An embedded zero is converted like any other character, because the string's length, not a
    // terminator, ends the input.
    EXPECT_EQ(qn_utf8_to_u16string(std::string("a\0b", 3)), std::u16string(u"a\0b", 3)) << "the length decides";
}

// -------------------------------------------------------- counts, copies ---

TEST_F(Counts, CountsFollowTheSequenceRule)
{
    struct Case {
        const char* in;
        int64_t bytes, codes;
    };
    // bytes counts the terminator and treats null as empty. codes counts sequences plus the
    // terminator, judging each by its lead byte and whether continuation bytes follow, not by
    // range: F7 BF BF BF counts as one.
    const Case cases[] = {
        {nullptr, 1, 1},
        {"", 1, 1},
        {"abc", 4, 4},
        {"\xC3\xA9", 3, 2},
        {"\xC3" "A", 3, 3},
        {"\xE2\x82\xAC", 4, 2},
        {"\xE2\x82", 3, 3},
        {"\xF0\x9F\x98\x80", 5, 2},
        {"\xF7\xBF\xBF\xBF", 5, 2},  // counted though above U+10FFFF
        {"\xF8\x80", 3, 3},
        {"\xED\xA0\x80", 4, 2},      // counted though a surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? hex_of(c.in) : "NULL");
        EXPECT_EQ(e->str.byte_count(e.get(), c.in), c.bytes);
        EXPECT_EQ(e->str.code_count(e.get(), c.in), c.codes);
    }

    struct WideCase {
        p_sysstr in;
        int64_t units, bytes;
    };
    // The wide counts leave out the terminator in units but include it in bytes when text is
    // present: "ab" is 2 units and 2×2 + 2 = 6 bytes. A null or empty text gives 0 for both.
    const WideCase wide[] = {
        {nullptr, 0, 0}, {u"", 0, 0}, {u"ab", 2, 6}, {u"\U0001F600", 2, 6},
    };
    for (const WideCase& c : wide) {
        EXPECT_EQ(e->str.sysstr_code_count(e.get(), c.in), c.units);
        EXPECT_EQ(e->str.sysstr_byte_count(e.get(), c.in), c.bytes);
    }
}

TEST_F(Counts, CompareIsAnEqualityTest)
{
    struct Case {
        p_qn_str a, b;
        int64_t result;
    };
    // 0 only for equal texts. Any difference, or any null, gives -1; no positive result appears,
    // so the order of the arguments carries no meaning.
    const Case cases[] = {
        {"abc", "abc", 0}, {"", "", 0},         {"abc", "abd", -1},  {"abd", "abc", -1},
        {"ab", "abc", -1}, {nullptr, "a", -1},  {"a", nullptr, -1}, {nullptr, nullptr, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(e->str.compare_str(e.get(), c.a, c.b), c.result) << (c.a ? c.a : "NULL");
}

TEST_F(Counts, BytePosIsOneBasedAndZeroWhenAbsent)
{
    struct Case {
        p_qn_str str, srch;
        int64_t pos;
    };
    // Positions are one-based byte offsets, with 0 meaning not found. The é before x fills two
    // bytes, so x is at byte 3; an empty or null search finds nothing.
    const Case cases[] = {
        {"hello", "ll", 3}, {"hello", "h", 1},   {"aab", "ab", 2},     {"abc", "abc", 1},
        {"abc", "abcd", 0}, {"abc", "x", 0},     {"abc", "", 0},       {"", "a", 0},
        {nullptr, "a", 0},  {"a", nullptr, 0},   {"\xC3\xA9" "x", "x", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(e->str.byte_pos(e.get(), c.str, c.srch), c.pos)
            << (c.str ? c.str : "NULL") << " / " << (c.srch ? c.srch : "NULL");
}

TEST_F(Counts, UnmanagedCopiesAreTheCallersBlocks)
{
    EXPECT_EQ(e->str.unmanaged_str(e.get(), nullptr), nullptr);
    EXPECT_EQ(e->str.unmanaged_sysstr(e.get(), nullptr), nullptr);

    for (p_qn_str text : {"", "copy me", "\xC3\xA9"}) {
        p_qn_str copy = e->str.unmanaged_str(e.get(), text);
        EXPECT_NE(copy, text);
        EXPECT_STREQ(copy, text);
        // The copy's block is exactly byte_count, terminator included, and is tagged so it is the
        // caller's to free.
        EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(copy)), e->str.byte_count(e.get(), text));
        EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(copy)), QN_MEM_UNMANAGED_STR);
        release(copy);
    }
    struct WideCase {
        p_sysstr in;
        int64_t bytes;
    };
    // An empty text still gets its terminator.
    for (WideCase c : {WideCase{u"", 2}, WideCase{u"ab", 6}}) {
        p_sysstr copy = e->str.unmanaged_sysstr(e.get(), c.in);
        EXPECT_EQ(std::u16string(copy), std::u16string(c.in));
        EXPECT_EQ(e->mem.size(e.get(), const_cast<char16_t*>(copy)), c.bytes);
        release(copy);
    }
}

TEST_F(Counts, ConcatenateWritesARingBuffer)
{
    p_qn_str both = e->str.concatenate(e.get(), "ab", "cd");
    EXPECT_STREQ(both, "abcd");
    // The result is written into the ring slot taken last.
    EXPECT_EQ(both, ring(e.get())->str_slots[ring(e.get())->str_index]);
    p_qn_str constant = "constant";
    // A null second argument copies the first alone, into a ring buffer of its own.
    p_qn_str copy = e->str.concatenate(e.get(), constant, nullptr);
    EXPECT_STREQ(copy, "constant");
    EXPECT_NE(copy, constant);
    EXPECT_STREQ(e->str.concatenate(e.get(), "", ""), "");
}

// ----------------------------------------------------------- into_buffer ---

TEST_F(IntoBuffer, FitsCutsOrRefuses)
{
    struct Case {
        const char* input;
        uint64_t capacity;
        int64_t can_trunc;
        int64_t result;
        std::optional<std::string> holds;  // none: untouched
    };
    // Arguments after the capacity: 0 forbids growing the buffer, and the last says whether
    // cutting is allowed. A cut keeps bytes, then "...", then the terminator within the capacity:
    // 10 gives 6 + 3 + 1, and at 3 or less nothing fits.
    const Case cases[] = {
        {"abc", 20, 0, QN_OK, "abc"},
        {"abc", 4, 0, QN_OK, "abc"},
        {"abcdefghijkl", 10, 1, QN_OK, "abcdef..."},
        {"abcdefghijkl", 10, 0, QN_ABORT, std::nullopt},
        {"abcdefghijkl", 4, 1, QN_OK, "..."},
        {"abcdefghijkl", 3, 1, QN_ABORT, std::nullopt},
        {"abcdefghijkl", 2, 1, QN_ABORT, std::nullopt},
        {"abcdefghijkl", 1, 1, QN_ABORT, std::nullopt},
        {"abcdefghijkl", 0, 1, QN_ABORT, std::nullopt},
        {"", 0, 1, QN_ABORT, std::nullopt},
        {"", 1, 0, QN_OK, ""},
        // A cut is made in bytes and may split a character.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 6, 1, QN_OK, "\xC3\xA9..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, 1, QN_OK, "\xC3..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " into " + std::to_string(c.capacity));
        // 32 bytes exceed every capacity used, so the byte at the capacity can show an overrun.
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        p_qn_str out = buffer;
        uint64_t capacity = c.capacity;
        EXPECT_EQ(e->str.into_buffer(e.get(), c.input, &out, &capacity, 0, c.can_trunc), c.result);
        EXPECT_EQ(out, buffer);
        // The capacity is reported back unchanged whether the text fits, is cut or is refused.
        EXPECT_EQ(capacity, c.capacity);
        if (c.holds) {
            EXPECT_EQ(std::string(buffer), *c.holds);
            EXPECT_EQ(buffer[c.capacity], '#') << "wrote past the capacity";
        } else {
            // A refusal writes nothing at all, not even a terminator.
            EXPECT_EQ(buffer[0], '#');
        }
    }
}

TEST_F(IntoBuffer, GrowsAnEngineBlockWhenAllowed)
{
    auto* block = static_cast<char*>(e->mem.allocate(e.get(), nullptr, QN_MEM_UNMANAGED_STR, 4));
    p_qn_str out = block;
    uint64_t capacity = 4;
    const std::string text(500, 'g');
    // Growth allowed: the 4-byte block becomes exactly the 501 bytes the text needs with its
    // terminator, the capacity is set to match, and the block gets the QN_MEM_STR_INTO_BUFFER tag.
    EXPECT_EQ(e->str.into_buffer(e.get(), text.c_str(), &out, &capacity, 1, 1), QN_OK);
    EXPECT_EQ(capacity, 501u);
    EXPECT_EQ(std::string(out), text);
    EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(out)), 501);
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(out)), QN_MEM_STR_INTO_BUFFER);

    // From nothing at all.
    p_qn_str fresh = nullptr;
    uint64_t none = 0;
    // From a null pointer and a capacity of 0, a block is made with just the 4 bytes "new" needs.
    EXPECT_EQ(e->str.into_buffer(e.get(), "new", &fresh, &none, 1, 0), QN_OK);
    EXPECT_STREQ(fresh, "new");
    EXPECT_EQ(none, 4u);

    // The input may be the caller's block itself, which is about to move.
    p_qn_str self = out;
    uint64_t small = 8;
    auto* inner = const_cast<char*>(out) + 3;
    // The input starts 3 bytes into the very block being grown, 497 'g' bytes; capacity 8 forces
    // growth, so the text must be read before the block can move.
    EXPECT_EQ(e->str.into_buffer(e.get(), inner, &self, &small, 1, 0), QN_OK);
    EXPECT_EQ(std::string(self), std::string(497, 'g'));
    // The grown block replaces the earlier ones, so freeing self and fresh restores the block
    // count.
    release(self);
    release(fresh);
}

// --------------------------------------------------------------- numbers ---

TEST_F(Numbers, ParsingAcceptsOnlyTheStatedForms)
{
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // Accepted forms: an optional leading minus, then decimal digits, or "0x" in lower case
    // followed by hex digits in either case. Digits are summed without a range check, so values
    // wrap modulo 2^64: 2^64 + 1 gives 1.
    const Case cases[] = {
        {"-0x1f", -31},
        {"007", 7},
        {"0x1F", 31},
        {"0xff", 255},
        {"-12", -12},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MIN},        // summed without a range check
        {"18446744073709551617", 1},               // wraps
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"-0", 0},
        {"0X1F", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x", std::nullopt},
        {"-0x", std::nullopt},
        {"--1", std::nullopt},
        {"0x-1", std::nullopt},
        {"1f", std::nullopt},
        {"\xC3\xA9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 4242 marks the value untouched, which every refused form must leave.
        int64_t v = 4242;
        EXPECT_EQ(e->str.try_str_to_sint(e.get(), c.text, &v), c.value ? QN_TRUE : QN_FALSE);
        EXPECT_EQ(v, c.value.value_or(4242));

        // The same cases through the UTF-16 parser, after conversion; é becomes the single unit
        // U+00E9 and is refused as well.
        std::u16string wide = to_wide(e.get(), c.text);
        int64_t w = 4242;
        EXPECT_EQ(e->str.try_sysstr_to_sint(e.get(), wide.c_str(), &w), c.value ? QN_TRUE : QN_FALSE);
        EXPECT_EQ(w, c.value.value_or(4242));
    }
}

TEST_F(Numbers, HexToUintValidatesNothing)
{
    // Nothing is refused: every character shifts the value by one hex digit, and the cases show
    // characters outside the hex digits adding zero, e.g. "1G" = 1×16 + 0 = 16 and "-1" = 0×16 + 1
    // = 1. Seventeen digits wrap 16^16 to 0.
    const std::pair<const char*, uint64_t> cases[] = {
        {"0x1F", 31},
        {"1G", 16},
        {"", 0},
        {"ff", 255},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"10000000000000000", 0},  // wraps
        {"-1", 1},
        {"G", 0},
    };
    for (auto [text, value] : cases) EXPECT_EQ(e->str.hex_to_uint(e.get(), text), value) << text;
}

TEST_F(Numbers, FormattingInTheRing)
{
    // Upper-case hex with no prefix and no leading zeros.
    EXPECT_STREQ(e->str.uint_to_hex(e.get(), 0), "0");
    EXPECT_STREQ(e->str.uint_to_hex(e.get(), 1ULL << 32), "100000000");
    EXPECT_STREQ(e->str.uint_to_hex(e.get(), 255), "FF");
    EXPECT_STREQ(e->str.uint_to_hex(e.get(), UINT64_MAX), "FFFFFFFFFFFFFFFF");
    EXPECT_STREQ(e->str.sint_to_str(e.get(), -5000000000LL), "-5000000000");
    EXPECT_STREQ(e->str.sint_to_str(e.get(), INT64_MIN), "-9223372036854775808");
    EXPECT_STREQ(e->str.sint_to_str(e.get(), 0), "0");
    EXPECT_STREQ(e->str.uint_to_str(e.get(), UINT64_MAX), "18446744073709551615");

    // The hexadecimal service sets its buffer back to 128 bytes.
    ring_layout* r = ring(e.get());
    // 19 takes, then the 20th take's slot is grown to 4096; another 19 takes put the next take,
    // uint_to_hex's own, back on that slot.
    for (int i = 0; i < 19; ++i) e->str.next_buffer(e.get(), nullptr);
    pp_qn_str slot = e->str.next_buffer(e.get(), nullptr);
    ASSERT_EQ(e->str.buffer_size(e.get(), slot, 4096), QN_OK);
    for (int i = 0; i < 19; ++i) e->str.next_buffer(e.get(), nullptr);
    p_qn_str hex = e->str.uint_to_hex(e.get(), 0xBEEF);
    EXPECT_EQ(hex, *slot);
    EXPECT_EQ(slot, &r->str_slots[r->str_index]);
    // The hex service resets its slot to 128 bytes, undoing the earlier growth.
    EXPECT_EQ(e->mem.size(e.get(), const_cast<char*>(hex)), 128);
    EXPECT_STREQ(hex, "BEEF");
}

TEST_F(Numbers, ItoaIntoTheCallersBuffer)
{
    struct Case {
        bool is_signed;
        uint64_t bits;
        int32_t base;
        int32_t buf_sz;
        int64_t result;
        const char* text;  // NULL: nothing written
    };
    // buf_sz counts the terminator: 255 in base 2 needs 8 digits + 1 = 9, so 8 fails. Digits are
    // lower case up to base 36. A negative signed value has a minus only in base 10; in bases 2
    // and 16 its 64-bit pattern is printed.
    const Case cases[] = {
        {true, static_cast<uint64_t>(-1), 16, 32, QN_OK, "ffffffffffffffff"},
        {true, static_cast<uint64_t>(-255), 10, 32, QN_OK, "-255"},
        {true, static_cast<uint64_t>(INT64_MIN), 10, 32, QN_OK, "-9223372036854775808"},
        {true, static_cast<uint64_t>(-2), 2, 80, QN_OK, "1111111111111111111111111111111111111111111111111111111111111110"},
        {true, 35, 36, 2, QN_OK, "z"},
        {true, 255, 2, 9, QN_OK, "11111111"},
        {true, 255, 2, 8, QN_ERR_SIZE, nullptr},
        {true, static_cast<uint64_t>(-1), 10, 3, QN_OK, "-1"},
        {true, static_cast<uint64_t>(-1), 10, 2, QN_ERR_SIZE, nullptr},
        {false, UINT64_MAX, 10, 21, QN_OK, "18446744073709551615"},
        {false, UINT64_MAX, 10, 20, QN_ERR_SIZE, nullptr},
        {false, UINT64_MAX, 2, 65, QN_OK, "1111111111111111111111111111111111111111111111111111111111111111"},
        {false, UINT64_MAX, 2, 64, QN_ERR_SIZE, nullptr},
        {false, 0, 8, 2, QN_OK, "0"},
        {false, 0, 8, 1, QN_ERR_SIZE, nullptr},
        {false, 5, 1, 32, QN_ERR_VALUE, nullptr},
        {true, 5, 37, 32, QN_ERR_VALUE, nullptr},
        {true, 5, -10, 32, QN_ERR_VALUE, nullptr},
        {false, 5, 10, 0, QN_ERR_SIZE, nullptr},
        {true, 5, 10, -1, QN_ERR_SIZE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " base " + std::to_string(c.base) + " into " + std::to_string(c.buf_sz));
        char buf[96];
        std::memset(buf, '#', sizeof buf);
        // The case stores raw bits, so signed values are cast back before the call.
        int64_t res = c.is_signed ? e->sys.sitoa(e.get(), static_cast<int64_t>(c.bits), buf, c.buf_sz, c.base)
                                  : e->sys.uitoa(e.get(), c.bits, buf, c.buf_sz, c.base);
        EXPECT_EQ(res, c.result);
        // A text of NULL means the call must fail without touching the buffer.
        if (c.text) EXPECT_STREQ(buf, c.text);
        else EXPECT_EQ(buf[0], '#');
    }
    EXPECT_EQ(e->sys.sitoa(e.get(), 1, nullptr, 8, 10), QN_ERR_SIZE);
    // A bad base is reported before the null buffer, so the base is checked first.
    EXPECT_EQ(e->sys.uitoa(e.get(), 1, nullptr, 8, 99), QN_ERR_VALUE) << "the base is judged first";
}

}  // namespace
}  // namespace qn::test

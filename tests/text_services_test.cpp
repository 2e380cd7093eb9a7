// The system module's text services: the strict UTF-8 test, case mapping,
// trims, substring search and the two orderings, through the str slots the
// module installs.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qn_system_internal.h"
#include "system_engine.h"

namespace qn::test {
namespace {

// Makes expected and actual bytes readable in a failure message: printable ASCII stays as it is
// and every other byte becomes a backslash-x escape with two upper-case hex digits, so both sides
// of each comparison go through it and differ only where the bytes differ.
std::string hex_of(const std::string& s)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            // The high four bits pick the first digit and the low four the second, so byte 0xA9
            // gives "A" then "9".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A text in a heap block of exactly its size, so that AddressSanitizer sees
// any read before its first byte or past its terminator.
class exact_text {
public:
    // The terminator is the only byte past the text, so the block holds length plus one bytes and
    // get() stays valid only while this object lives.
    explicit exact_text(const std::string& s) : bytes_(s.begin(), s.end()) { bytes_.push_back('\0'); }
    p_qn_str get() const { return bytes_.data(); }

private:
    std::vector<char> bytes_;
};

// Each test runs on the engine e that EngineCase sets up, with the system module's text services
// laid over its str slots.
class TextServices : public EngineCase {
protected:
    void SetUp() override
    {
        EngineCase::SetUp();
        // Without this the str slots below would still be the core's own, which cannot order texts
        // and have no case mapping.
        sys::install_text(e.get());
    }
    p_qn engine() const { return e.get(); }
    // A reference to the engine's slot table, so each call goes through whatever the module
    // installed there.
    auto& str() const { return e->str; }

    // Whether text is a buffer of the ring; it stays there.
    bool in_ring(p_qn_str text)
    {
        // A text that release_buffer does not accept was not taken from the ring; one it accepts
        // is then freed through the engine's allocator, so the caller must not touch the text
        // after a true answer.
        if (str().release_buffer(engine(), text) != QN_TRUE) return false;
        e->mem.deallocate(engine(), const_cast<char*>(text));
        return true;
    }
};

// ------------------------------------------------------------ validity ---

TEST_F(TextServices, Utf8ValidTestsEveryByteByTheStrictRules)
{
    struct Case {
        const char* what;
        p_qn_str text;
        int64_t valid;
    };
    // Per the case names, overlong forms, leads from F8 up, stray or missing continuations and a
    // sequence cut by the terminator all fail, while surrogates, values above U+10FFFF and lead F7
    // pass; NULL and the empty text count as valid.
    const Case cases[] = {
        {"NULL", nullptr, QN_TRUE},
        {"empty", "", QN_TRUE},
        {"ASCII", "abc", QN_TRUE},
        {"two-byte e acute", "\xC3\xA9", QN_TRUE},
        {"overlong NUL", "\xC0\x80", QN_FALSE},
        {"overlong two-byte lead C1", "\xC1\xBF", QN_FALSE},
        {"overlong three-byte", "\xE0\x80\x80", QN_FALSE},
        {"smallest three-byte", "\xE0\xA0\x80", QN_TRUE},
        {"surrogate passes", "\xED\xA0\x80", QN_TRUE},
        {"overlong four-byte", "\xF0\x80\x80\x80", QN_FALSE},
        {"four-byte emoji", "\xF0\x9F\x98\x80", QN_TRUE},
        {"above U+10FFFF passes", "\xF4\x90\x80\x80", QN_TRUE},
        {"lead F7 passes", "\xF7\xBF\xBF\xBF", QN_TRUE},
        {"lead F8", "\xF8\x88\x80\x80\x80", QN_FALSE},
        {"byte FF after two characters", "\xC3\xA9\xC3\xA9\xFF", QN_FALSE},
        {"cut by the terminator", "\xE2\x82", QN_FALSE},
        {"stray continuation", "a\x80", QN_FALSE},
        {"lead without continuation", "\xC3" "A", QN_FALSE},
        {"four-byte with a letter inside", "\xF0\x9F" "a" "\x80", QN_FALSE},
    };
    for (const Case& c : cases) {
        // Names the failing case, since every case runs in one test.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str().utf8_valid(engine(), c.text), c.valid);
    }
}

// ---------------------------------------------------------------- case ---

struct case_case {
    const char* what;
    p_qn_str in;
    std::string upper, lower;
};

// A NULL input expects an empty result, not NULL; one case changes the byte length ("two bytes
// lower to three"), and the malformed cases check that bad bytes are copied unchanged while the
// ASCII around them is still mapped, as "a", FF, "b" rising to "A", FF, "B".
const case_case kCaseCases[] = {
    {"NULL", nullptr, "", ""},
    {"empty", "", "", ""},
    {"ASCII", "Hello, World 42", "HELLO, WORLD 42", "hello, world 42"},
    {"Latin-1", "\xC3\xA9t\xC3\xA9 \xC3\x80", "\xC3\x89T\xC3\x89 \xC3\x80", "\xC3\xA9t\xC3\xA9 \xC3\xA0"},
    {"sharp s stays one character", "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},
    {"Greek final sigma", "\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},
    {"Cyrillic", "\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
    {"dotless i rises to I", "\xC4\xB1", "I", "\xC4\xB1"},
    {"capital I with dot lowers to i", "\xC4\xB0", "\xC4\xB0", "i"},
    {"Kelvin sign lowers to k", "\xE2\x84\xAA", "\xE2\x84\xAA", "k"},
    {"two bytes lower to three", "\xC8\xBA", "\xC8\xBA", "\xE2\xB1\xA5"},
    {"Deseret, four bytes", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
    {"emoji has no case", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"byte FF copied", "a\xFF" "b", "A\xFF" "B", "a\xFF" "b"},
    {"lead without continuation copied", "\xC3(a", "\xC3(A", "\xC3(a"},
    {"surrogate bytes copied", "\xED\xA0\x80x", "\xED\xA0\x80X", "\xED\xA0\x80x"},
    {"overlong copied", "\xC0\xA1z", "\xC0\xA1Z", "\xC0\xA1z"},
    {"cut at the end copied", "e\xE2\x82", "E\xE2\x82", "e\xE2\x82"},
};

TEST_F(TextServices, CaseMapsEachCharacterAndCopiesMalformedBytes)
{
    for (const case_case& c : kCaseCases) {
        SCOPED_TRACE(c.what);
        p_qn_str up = str().to_upper_case(engine(), c.in);
        // Each result must also be a ring buffer; in_ring frees it, so up and low are not used
        // again.
        EXPECT_EQ(hex_of(up), hex_of(c.upper));
        EXPECT_TRUE(in_ring(up));
        p_qn_str low = str().to_lower_case(engine(), c.in);
        EXPECT_EQ(hex_of(low), hex_of(c.lower));
        EXPECT_TRUE(in_ring(low));
    }
}

// Restores the process locale, whatever a case set it to.
class process_locale {
public:
    // The name is copied because the text setlocale returns may be overwritten by the next
    // setlocale call.
    process_locale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
    ~process_locale() { std::setlocale(LC_ALL, saved_.c_str()); }
    // False when the machine has no such locale, so the caller can skip rather than fail.
    bool set(const char* name) { return std::setlocale(LC_ALL, name) != nullptr; }

private:
    std::string saved_;
};

TEST_F(TextServices, CaseIgnoresTheProcessLocale)
{
    process_locale locale;
    // The plain C locale knows no letters beyond ASCII.
    ASSERT_TRUE(locale.set("C"));
    // The accented letter is still mapped under the C locale, so the mapping cannot come from the
    // process locale.
    EXPECT_STREQ(str().to_upper_case(engine(), "\xC3\xA9"), "\xC3\x89");
    EXPECT_STREQ(str().to_lower_case(engine(), "\xC3\x89"), "\xC3\xA9");

    if (!locale.set("tr_TR.UTF-8")) GTEST_SKIP() << "no Turkish locale on this machine";
    EXPECT_STREQ(str().to_upper_case(engine(), "i"), "I");
    EXPECT_STREQ(str().to_lower_case(engine(), "I"), "i");
}

// --------------------------------------------------------------- trims ---

TEST_F(TextServices, TrimsTakeTheListedCharactersOffTheirEnds)
{
    struct Case {
        const char* what;
        p_qn_str in;
        std::string both, start, end;
    };
    // Per the names, trimming takes ASCII controls and blanks, no-break space, C1 controls, the
    // marks, figure space, ellipsis and BOM, but not the em space; a lone lead or continuation
    // byte is no character, so it stops the trim and keeps the blank behind it.
    const Case cases[] = {
        {"NULL", nullptr, "", "", ""},
        {"empty", "", "", "", ""},
        {"tab, blanks, no-break space, line feed", "\t  ab\xC2\xA0\n", "ab", "ab\xC2\xA0\n", "\t  ab"},
        {"blanks only", "   ", "", "", ""},
        {"inner blanks stay", " a  b ", "a  b", "a  b ", " a  b"},
        {"control characters", "\x01\x08\x0B\x0C\x0E\x1F" "x\x7F\r", "x", "x\x7F\r", "\x01\x08\x0B\x0C\x0E\x1F" "x"},
        {"C1 controls", "\xC2\x80\xC2\x85" "x\xC2\x9F", "x", "x\xC2\x9F", "\xC2\x80\xC2\x85" "x"},
        {"marks, figure space, ellipsis, BOM",
         "\xEF\xBB\xBF\xE2\x80\x8E\xE2\x80\x87" "ab\xE2\x80\xA6\xE2\x80\x8F", "ab",
         "ab\xE2\x80\xA6\xE2\x80\x8F", "\xEF\xBB\xBF\xE2\x80\x8E\xE2\x80\x87" "ab"},
        {"em space is not listed", "\xE2\x80\x83" "a\xE2\x80\x83", "\xE2\x80\x83" "a\xE2\x80\x83",
         "\xE2\x80\x83" "a\xE2\x80\x83", "\xE2\x80\x83" "a\xE2\x80\x83"},
        {"a bare A0 byte is no no-break space", "\xA0" "a\xA0", "\xA0" "a\xA0", "\xA0" "a\xA0", "\xA0" "a\xA0"},
        {"lead byte before a blank", "\xC2 a \xC2", "\xC2 a \xC2", "\xC2 a \xC2", "\xC2 a \xC2"},
        {"only the listed characters", "\xE2\x80\xA6\xC2\xA0\t", "", "", ""},
        {"non-ASCII kept", " \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", " \xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p_qn_str both = str().trim(engine(), c.in);
        EXPECT_EQ(hex_of(both), hex_of(c.both));
        // Only the two-sided trim is checked to come from the ring; the one-sided results are only
        // compared.
        EXPECT_TRUE(in_ring(both));
        EXPECT_EQ(hex_of(str().trim_start(engine(), c.in)), hex_of(c.start));
        EXPECT_EQ(hex_of(str().trim_end(engine(), c.in)), hex_of(c.end));
    }
}

TEST_F(TextServices, TrimEndNeverLooksBeforeTheText)
{
    // Continuation bytes that no lead byte owns, at the very start.
    for (const char* text : {"\x80", "\x80\x80", "\x80\x80\x80", "\x80\x80\x80\x80", "\xA0", "\x85 "}) {
        // Reading back for the start of the last character must stop at the first byte when every
        // byte is a continuation; the exact-sized block lets AddressSanitizer catch a read before
        // it.
        exact_text t(text);
        SCOPED_TRACE(hex_of(text));
        std::string expect = text;
        // Only the last input ends in an ASCII blank, the one thing that is trimmed; the bare
        // continuation before it stays.
        if (expect.back() == ' ') expect.pop_back();
        EXPECT_EQ(hex_of(str().trim_end(engine(), t.get())), hex_of(expect));
        EXPECT_EQ(hex_of(str().trim(engine(), t.get())), hex_of(expect));
    }
}

// A result taken from the ring may come back as input just when its own
// buffer comes round again.
TEST_F(TextServices, InputInTheBufferBeingTakenIsReadFirst)
{
    const std::string body(300, 'x');
    p_qn_str padded = str().concatenate(engine(), ("  " + body + "  ").c_str(), nullptr);
    // The fillers bring the ring round so that trim's result is taken from padded's own buffer;
    // trim must read all of its input before writing there.
    for (int i = 0; i < 19; ++i) str().concatenate(engine(), "filler", nullptr);
    EXPECT_EQ(str().trim(engine(), padded), body);

    p_qn_str lower = str().concatenate(engine(), ("\xC3\xA9" + body).c_str(), nullptr);
    for (int i = 0; i < 19; ++i) str().concatenate(engine(), "filler", nullptr);
    // The same for case mapping: every byte of the input must be read before the result overwrites
    // it.
    EXPECT_EQ(str().to_upper_case(engine(), lower), "\xC3\x89" + std::string(300, 'X'));
}

// -------------------------------------------------------------- search ---

TEST_F(TextServices, SubstringFindPointsIntoTheText)
{
    struct Case {
        const char* what;
        p_qn_str text, find;
        int64_t at;  // -1: NULL
    };
    const char* abcabc = "abcabc";
    const char* accent = "x\xC3\xA9y";
    // An empty or NULL text to find gives NULL, and matching is byte for byte, so a continuation
    // byte is found at offset 2 inside the accented character.
    const Case cases[] = {
        {"first of two", abcabc, "ca", 2},
        {"at the start", abcabc, "abc", 0},
        {"whole text", abcabc, "abcabc", 0},
        {"absent", abcabc, "cb", -1},
        {"longer than the text", abcabc, "abcabca", -1},
        {"empty to find", abcabc, "", -1},
        {"NULL to find", abcabc, nullptr, -1},
        {"NULL text", nullptr, "a", -1},
        {"byte for byte inside a character", accent, "\xA9", 2},
        {"character", accent, "\xC3\xA9", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p_qn_str hit = str().substr_find(engine(), c.text, c.find);
        // The hit is compared as a pointer, so it must point into the caller's own text at the
        // match, not into a copy.
        if (c.at < 0) EXPECT_EQ(hit, nullptr);
        else EXPECT_EQ(hit, c.text + c.at);
    }
}

// ----------------------------------------------------------- orderings ---

struct compare_case {
    const char* what;
    std::string first, second;
    int64_t result;
};

// Results are exact values, not just signs: differences between well-formed characters give 1 or
// -1, and several inputs with bytes that form no character give 2 or -2.
const compare_case kCompareCases[] = {
    {"equal", "abc", "abc", 0},
    {"prefix first", "ab", "abc", -1},
    {"prefix second", "abc", "ab", 1},
    {"last byte", "abc", "abd", -1},
    {"past the first word", "abcdefghij1", "abcdefghij0", 1},
    {"ASCII before e acute", "a", "\xC3\xA9", -1},
    {"e acute after z", "\xC3\xA9", "z", 1},
    {"same lead, later byte", "\xE2\x82\xAC", "\xE2\x82\xAD", -1},
    {"U+FFFF before U+1F600", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", -1},
    {"equal non-ASCII", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 0},
    {"byte FF", "\xFF", "a", 2},
    {"stray continuation at 0", "\x80", "\x81", -2},
    {"continuations at 0 and 1", "\x80\x80", "\x80\x81", -2},
    {"continuations up to 2", "\x80\x80\x80", "\x80\x80\x81", -2},
    {"four continuations", "\x80\x80\x80\x80", "\x80\x80\x80\x81", -2},
    {"continuation after ASCII", "a\x80", "ab", 2},
    {"cut by the end", "x\xE2\x82", "x\xE2\x83", -2},
    {"cut by the end, other side", "x\xE2\x83\xBF", "x\xE2\x82", 2},
    {"surrogate is no character", "\xED\xA0\x80", "\xED\xA0\x81", -2},
    {"overlong is no character", "\xC0\x80", "\xC0\x81", -2},
    {"lead then ASCII", "\xC3" "A", "\xC3\xA9", -1},
};

TEST_F(TextServices, CompareStrOrdersByCharacter)
{
    for (const compare_case& c : kCompareCases) {
        SCOPED_TRACE(c.what);
        // Exact-sized blocks let AddressSanitizer catch a comparison that reads past either
        // terminator.
        exact_text a(c.first), b(c.second);
        EXPECT_EQ(str().compare_str(engine(), a.get(), b.get()), c.result);
        // Swapping the texts must negate the result exactly.
        EXPECT_EQ(str().compare_str(engine(), b.get(), a.get()), -c.result);
    }
    // NULL orders as the empty text: equal to empty and to NULL, before any non-empty text.
    EXPECT_EQ(str().compare_str(engine(), nullptr, ""), 0);
    EXPECT_EQ(str().compare_str(engine(), "", nullptr), 0);
    EXPECT_EQ(str().compare_str(engine(), nullptr, nullptr), 0);
    EXPECT_EQ(str().compare_str(engine(), nullptr, "a"), -1);
    EXPECT_EQ(str().compare_str(engine(), "a", nullptr), 1);
}

// Code points of a well-formed text, for the model.
std::u32string code_points(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The model trusts its input: the lead alone picks the length, under 0x80 one byte, under
        // 0xE0 two, under 0xF0 three, else four.
        size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        // Each continuation adds its low six bits; for C3 A9 the lead gives 0x03, then (0x03 << 6)
        // | 0x29 = 0xE9.
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

TEST_F(TextServices, CompareStrOverRandomTexts)
{
    // Pieces: ASCII, characters of every length, and bytes that form none.
    const std::vector<std::string> well_formed = {"a", "b", "z", "~", "\xC3\xA9", "\xC3\xA8", "\xDF\xBF",
                                                  "\xE2\x82\xAC", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80",
                                                  "\xF4\x8F\xBF\xBF"};
    const std::vector<std::string> malformed = {"\x80", "\xBF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xFF",
                                                "\xF0\x9F"};
    // A fixed seed makes every round the same on each run, so a failure repeats.
    std::mt19937 rng(20240605);
    auto text = [&](bool allow_malformed) {
        std::string s;
        // Zero to five pieces, so empty texts and equal pairs both come up.
        size_t pieces = rng() % 6;
        for (size_t i = 0; i < pieces; ++i) {
            // In messy rounds about one piece in four is malformed.
            bool bad = allow_malformed && rng() % 4 == 0;
            const auto& from = bad ? malformed : well_formed;
            s += from[rng() % from.size()];
        }
        return s;
    };
    auto sign = [](int64_t v) { return (v > 0) - (v < 0); };
    for (int round = 0; round < 4000; ++round) {
        // Odd rounds mix in malformed pieces; only even rounds are checked against the model,
        // which needs well-formed text.
        bool messy = round % 2 == 1;
        const std::string x = text(messy), y = text(messy);
        exact_text a(x), b(y);
        SCOPED_TRACE(hex_of(x) + " vs " + hex_of(y));
        int64_t ab = str().compare_str(engine(), a.get(), b.get());
        int64_t ba = str().compare_str(engine(), b.get(), a.get());
        // Checks that hold for any input: antisymmetry, zero exactly when the bytes are equal, and
        // no magnitude above 2.
        ASSERT_EQ(ab, -ba);
        ASSERT_EQ(ab == 0, x == y);
        ASSERT_LE(std::abs(ab), 2);
        if (!messy) {
            // On well-formed text the sign must match comparing code points, so the order is by
            // character and not by UTF-8 byte value.
            ASSERT_EQ(sign(ab), sign(code_points(x).compare(code_points(y))));
        }
    }
}

TEST_F(TextServices, CompareSysstrByUnsignedUnits)
{
    struct Case {
        const char* what;
        p_sysstr first, second;
        int64_t result;
    };
    // Unlike compare_str, a NULL here gives -2 when first, even against NULL, and 2 when second;
    // units compare unsigned, so 0xFFFF sorts after the surrogate 0xD83D.
    const Case cases[] = {
        {"NULL and NULL", nullptr, nullptr, -2},
        {"NULL first", nullptr, u"a", -2},
        {"NULL second", u"a", nullptr, 2},
        {"equal", u"ab", u"ab", 0},
        {"both empty", u"", u"", 0},
        {"prefix first", u"ab", u"abc", -1},
        {"prefix second", u"abc", u"ab", 1},
        {"smaller unit", u"abc", u"abd", -1},
        {"units are unsigned", u"\xFFFF", u"\xD83D\xDE00", 1},
        {"ASCII before e acute", u"z", u"\x00E9", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str().compare_sysstr(engine(), c.first, c.second), c.result);
    }
}

// ------------------------------------------------------------- wiring ---

TEST_F(TextServices, SystemInitReplacesTheCoresEqualityTest)
{
    // A second engine without the system module shows what the core installs alone.
    TestEngine plain("plain");
    ASSERT_EQ(plain.populate_result(), QN_OK);
    // The core's own test cannot order.
    EXPECT_EQ(plain->str.compare_str(plain.get(), "b", "a"), -1);
    EXPECT_EQ(plain->str.to_upper_case, nullptr);

    BoxRecorder boxes;
    // Initialising the system module on the fixture engine puts ordering and case mapping in place
    // of the core's slots; the term must succeed afterwards.
    ASSERT_EQ(system_init(engine()), QN_OK);
    EXPECT_EQ(str().compare_str(engine(), "b", "a"), 1);
    EXPECT_EQ(str().compare_str(engine(), "a", "b"), -1);
    EXPECT_STREQ(str().to_upper_case(engine(), "ab"), "AB");
    EXPECT_EQ(system_term(engine()), QN_OK);
}

}  // namespace
}  // namespace qn::test

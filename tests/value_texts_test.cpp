// State, type and value texts through the sys slots system_init fills: the
// names of codes and types, every type of typed value to text and back with
// every result, and what the readers refuse without letting anything out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "system_engine.h"

namespace qn::test {
namespace {

// A recognisable pattern put into a datum before each read, so a test can tell whether
// str_to_datum wrote the value or left it exactly as it was.
constexpr uint64_t kUntouched = 0xDEADBEEFCAFEF00DULL;

// Fixture over SystemEngineCase; engine() and sys() are shorthands so every call passes the same
// engine whose slots system_init filled.
class ValueTexts : public SystemEngineCase {
protected:
    p_qn engine() const { return e.get(); }
    auto& sys() const { return e->sys; }

    // Builds a typed datum from the type and flags, with QN_DATUM_SET when no flags are given, and
    // returns datum_to_str's text as a std::string so cases compare by content.
    std::string text_of(uint64_t type, t_qn_datum value, uint64_t flags = QN_DATUM_SET)
    {
        return sys().datum_to_str(engine(), {qn_datum_with_type(flags, type), value});
    }

    BoxRecorder boxes;
};

// Zero-initialises the whole value before setting one member, so unused bytes are zero and two
// values can be compared through .uint whatever member was set; uint and real below do the same.
t_qn_datum sint(int64_t v)
{
    t_qn_datum d{};
    d.sint = v;
    return d;
}
t_qn_datum uint(uint64_t v)
{
    t_qn_datum d{};
    d.uint = v;
    return d;
}
t_qn_datum real(double v)
{
    t_qn_datum d{};
    d.real = v;
    return d;
}

// -------------------------------------------------------- state names ---

TEST_F(ValueTexts, StateToStrNamesEveryCode)
{
    // One code and the exact name state_to_str must give it.
    struct Case {
        int64_t code;
        const char* text;
    };
    // Every named code from -13 to 15, plus INT64_MAX with its own name; 7, 16, -14, INT64_MIN and
    // INT64_MAX - 1 fall between or outside the names and must come out as "UNKNOWN".
    const Case cases[] = {
        {0, "FALSE"},      {1, "TRUE"},       {2, "OFF"},         {3, "ON"},
        {4, "NONE"},       {5, "OK"},         {6, "CANCEL"},      {8, "DUPLICATE"},
        {9, "TEST"},       {10, "UNINITIATED"}, {11, "INITIATED"}, {12, "RUNNING"},
        {13, "FULL"},      {14, "EMPTY"},     {15, "ALREADY"},    {-1, "ERROR"},
        {-2, "WARNING"},   {-3, "INVALID"},   {-4, "CONFLICT"},   {-5, "SYSTEM"},
        {-6, "RESOURCES"}, {-7, "UNSUPPORTED"}, {-8, "IDLE"},     {-9, "NOT FOUND"},
        {-10, "NOT READY"}, {-11, "NOT OPEN"}, {-12, "TIMEOUT"},  {-13, "ABORT"},
        {INT64_MAX, "INVALID AS"},
        {7, "UNKNOWN"},    {16, "UNKNOWN"},   {-14, "UNKNOWN"},   {INT64_MIN, "UNKNOWN"},
        {INT64_MAX - 1, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Each name is handed back to the engine: release_buffer must return QN_TRUE, which shows
        // the text came from the ring, and once taken out it is freed with the engine's allocator.
        p_qn_str text = sys().state_to_str(engine(), c.code);
        EXPECT_STREQ(text, c.text);
        ASSERT_EQ(e->str.release_buffer(engine(), text), QN_TRUE) << "not a ring buffer";
        e->mem.deallocate(engine(), const_cast<char*>(text));
    }
    // Every listed constant has a name but the engine errors.
#define QN_EXPECT_NAME_(name)                                                            \
    EXPECT_EQ(std::string(sys().state_to_str(engine(), name)) == "UNKNOWN", name <= QN_ERR_ENGINE) << #name;
    // For each result code the list expands to, the name is "UNKNOWN" exactly when the code is at
    // or below QN_ERR_ENGINE, and a real name otherwise.
    QN_RESULT_CODES(QN_EXPECT_NAME_)
#undef QN_EXPECT_NAME_
}

// A text that str_to_state must refuse, with a label for the trace.
struct refused_state {
    const char* what;
    p_qn_str text;
};

// Reading is exact: case matters and blanks are not trimmed; module states such as RUNNING are
// refused; TEST, INVALID AS and NOT READY are written by state_to_str but have no reading;
// "UNKNOWN" does not read back as any code.
const refused_state kRefusedStates[] = {
    {"lower case", "ok"},     {"module state", "RUNNING"}, {"empty", ""},
    {"NULL", nullptr},        {"blank before", " OK"},     {"blank after", "OK "},
    {"no reading", "TEST"},   {"no reading", "INVALID AS"}, {"no reading", "NOT READY"},
    {"the unknown name", "UNKNOWN"},
};

// Seventeen names read, each to its code; every other name state_to_str writes is in
// kRefusedStates.
TEST_F(ValueTexts, StrToStateReadsSeventeenNames)
{
    struct Case {
        const char* text;
        int64_t code;
    };
    const Case cases[] = {
        {"NONE", 4},       {"OFF", 2},     {"ON", 3},           {"OK", 5},        {"ERROR", -1},
        {"WARNING", -2},   {"CONFLICT", -4}, {"ABORT", -13},    {"CANCEL", 6},    {"DUPLICATE", 8},
        {"FALSE", 0},      {"TRUE", 1},    {"IDLE", -8},        {"NOT FOUND", -9}, {"UNSUPPORTED", -7},
        {"SYSTEM", -5},    {"RESOURCES", -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each name must read to its code, and the text state_to_str writes for that code must
        // read back to the same code.
        EXPECT_EQ(sys().str_to_state(engine(), c.text), c.code);
        // What state_to_str writes for these reads back.
        EXPECT_EQ(sys().str_to_state(engine(), sys().state_to_str(engine(), c.code)), c.code);
    }
    for (const refused_state& c : kRefusedStates) {
        SCOPED_TRACE(c.what);
        // A refusal must throw engine_exception carrying this engine, QN_ERR_VALUE and this exact
        // message; returning instead counts as a failure.
        try {
            sys().str_to_state(engine(), c.text);
            ADD_FAILURE() << "no exception for " << (c.text ? c.text : "NULL");
        } catch (const engine_exception& x) {
            EXPECT_EQ(x.engine(), engine());
            EXPECT_EQ(x.code(), QN_ERR_VALUE);
            EXPECT_STREQ(x.what(), "Unable to convert QNFlagToStr; unknown flag value.");
        }
    }
}

// --------------------------------------------------------- type names ---

TEST_F(ValueTexts, TypeToStrNamesTheTypeBitsOnly)
{
    struct Case {
        s_qn_datum_info info;
        const char* name;
    };
    // Sets owner, use and other non-type bits. The last case shows flags alone has type NONE, so
    // none of these bits are type bits, and type_to_str must ignore them.
    const uint64_t flags = QN_DATUM_SET | QN_DATUM_OWNS | QN_DATUM_IN_USE | (0xFULL << 48) | 0x1230;
    // Pointer, handle, 9, 13, 0xEFE and 0xFFF have no name and give "Unknown Type"; the flagged
    // UINT and ACTION cases show the extra bits change nothing.
    const Case cases[] = {
        {qn_datum_with_type(0, QN_TYPE_NONE), "No Type"},
        {qn_datum_with_type(0, QN_TYPE_STATE), "Engine State"},
        {qn_datum_with_type(0, QN_TYPE_SINT), "Integer Number"},
        {qn_datum_with_type(0, QN_TYPE_UINT), "Natural Number"},
        {qn_datum_with_type(flags, QN_TYPE_UINT), "Natural Number"},
        {qn_datum_with_type(0, QN_TYPE_REAL), "Real Number"},
        {qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "Engine String"},
        {qn_datum_with_type(0, QN_TYPE_SYSSTR), "System String"},
        {qn_datum_with_type(0, QN_TYPE_POINTER), "Unknown Type"},
        {qn_datum_with_type(0, QN_TYPE_HANDLE), "Unknown Type"},
        {qn_datum_with_type(0, 9), "Unknown Type"},
        {qn_datum_with_type(0, QN_TYPE_BOOL), "Boolean Value"},
        {qn_datum_with_type(0, QN_TYPE_TIME), "Time Point"},
        {qn_datum_with_type(flags, QN_TYPE_ACTION), "Action"},
        {qn_datum_with_type(0, 13), "Unknown Type"},
        {qn_datum_with_type(0, QN_TYPE_ANY), "Any Type"},
        {qn_datum_with_type(0, 0xEFE), "Unknown Type"},
        {qn_datum_with_type(0, 0xFFF), "Unknown Type"},
        {flags, "No Type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(sys().type_to_str(engine(), c.info), c.name);
    }
}

// -------------------------------------------------------- value texts ---

TEST_F(ValueTexts, DatumToStrByType)
{
    // A UTF-16 text that must come out as UTF-8, "h" followed by the two bytes C3 A9.
    const char16_t* wide = u"h\u00E9";
    // none is all zero, so it stands for a NULL str or sysstr, which must be written as an empty
    // text.
    t_qn_datum text{}, none{}, wide_text{};
    text.str = "abc";
    wide_text.sysstr = wide;
    struct Case {
        const char* what;
        uint64_t type;
        t_qn_datum value;
        std::string text;
    };
    // Reals keep 15 significant digits, so 1/3 gives fifteen 3s and 123456789012345678 rounds to
    // 1.23456789012346e+17. Times count days from 1899-12-30 and print the clock only for a
    // fractional day. For -1.25 the whole part gives day -1, 1899-12-29, and the 0.25 counts
    // forward from that day's start, giving 06:00. Even half a second past midnight prints a
    // clock. Handles print in upper-case hex without a prefix, and booleans other than 0 and 1
    // print "INVALID".
    const Case cases[] = {
        {"none", QN_TYPE_NONE, uint(5), "Unknown"},
        {"state", QN_TYPE_STATE, sint(12), "RUNNING"},
        {"state without a name", QN_TYPE_STATE, sint(7), "UNKNOWN"},
        {"signed in full", QN_TYPE_SINT, sint(-5000000000), "-5000000000"},
        {"smallest signed", QN_TYPE_SINT, sint(INT64_MIN), "-9223372036854775808"},
        {"largest unsigned", QN_TYPE_UINT, uint(UINT64_MAX), "18446744073709551615"},
        {"real tenth", QN_TYPE_REAL, real(0.1), "0.1"},
        {"real whole", QN_TYPE_REAL, real(-2.0), "-2"},
        {"real zero", QN_TYPE_REAL, real(0.0), "0"},
        {"real large", QN_TYPE_REAL, real(1e20), "1e+20"},
        {"real small", QN_TYPE_REAL, real(1.5e-7), "1.5e-07"},
        {"real fifteen digits", QN_TYPE_REAL, real(1.0 / 3.0), "0.333333333333333"},
        {"real rounded", QN_TYPE_REAL, real(123456789012345678.0), "1.23456789012346e+17"},
        {"real infinity", QN_TYPE_REAL, real(-std::numeric_limits<double>::infinity()), "-inf"},
        {"real NaN", QN_TYPE_REAL, real(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {"text", QN_TYPE_STR, text, "abc"},
        {"NULL text", QN_TYPE_STR, none, ""},
        {"system text", QN_TYPE_SYSSTR, wide_text, "h\xC3\xA9"},
        {"NULL system text", QN_TYPE_SYSSTR, none, ""},
        {"pointer", QN_TYPE_POINTER, uint(0x1234), "Unknown"},
        {"handle", QN_TYPE_HANDLE, uint(255), "FF"},
        {"NULL handle", QN_TYPE_HANDLE, uint(0), "0"},
        {"type 9", 9, uint(1), "Unknown"},
        {"false", QN_TYPE_BOOL, sint(0), "FALSE"},
        {"true", QN_TYPE_BOOL, sint(1), "TRUE"},
        {"boolean 2", QN_TYPE_BOOL, sint(2), "INVALID"},
        {"boolean -1", QN_TYPE_BOOL, sint(-1), "INVALID"},
        {"date at midnight", QN_TYPE_TIME, real(45000.0), "2023-03-15"},
        {"date and noon", QN_TYPE_TIME, real(45000.5), "2023-03-15 12:00:00"},
        {"day 0", QN_TYPE_TIME, real(0.0), "1899-12-30"},
        {"before day 0", QN_TYPE_TIME, real(-1.25), "1899-12-29 06:00:00"},
        {"half a second past midnight", QN_TYPE_TIME, real(45000.0 + 500.0 / 86400000.0), "2023-03-15 00:00:00"},
        {"first day", QN_TYPE_TIME, real(-693593.0), "0001-01-01"},
        {"action", QN_TYPE_ACTION, uint(QN_ACTION_EXECUTE), "Execute"},
        {"any", QN_TYPE_ANY, uint(1), "Unknown"},
        {"type 13", 13, uint(1), "Unknown"},
        {"type FFF", 0xFFF, uint(1), "Unknown"},
    };
    // Each case is written through text_of with only QN_DATUM_SET among the flags.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_of(c.type, c.value), c.text);
    }
    // The flags have no part in it.
    EXPECT_EQ(text_of(QN_TYPE_SINT, sint(-3), QN_DATUM_OWNS | QN_DATUM_IN_USE), "-3");
}

// One reading: the type, the text, and either the value read or the result
// with the value left as it was.
struct reading {
    const char* what;
    uint64_t type;
    p_qn_str text;
    // The status str_to_datum must return for this text.
    int64_t result;
    uint64_t bits;  // the value's bits when result is 5
};

// Gives the expected bits of a real, so read reals are checked bit for bit through .uint.
uint64_t bits_of(double v)
{
    t_qn_datum d{};
    d.real = v;
    return d.uint;
}

// Integers read as strict decimal with one optional sign, leading zeros and a range check;
// unsigned takes "-0" but not "-1". Reals refuse commas, blanks, hex and overflow with
// QN_ERR_EXCEPTION, while bad integers give QN_ERR_VALUE. Booleans read TRUE and FALSE in any
// case. Times take a date, a date and time, or a time alone, with one-digit fields allowed.
// "2023-3-5 6:0:0" is ten days before 45000 (2023-03-15), so 44990, plus six hours, 0.25. Action
// reads any text, even NULL, as Execute. Types 13 and 0xEFE give QN_ERR_TYPE; the other unreadable
// types give QN_UNSUPPORTED.
const reading kReadings[] = {
    {"no type", QN_TYPE_NONE, "1", QN_UNSUPPORTED, 0},
    {"state", QN_TYPE_STATE, "NOT FOUND", QN_OK, static_cast<uint64_t>(-9)},
    {"module state", QN_TYPE_STATE, "RUNNING", QN_ERR_EXCEPTION, 0},
    {"state in lower case", QN_TYPE_STATE, "ok", QN_ERR_EXCEPTION, 0},
    {"NULL state", QN_TYPE_STATE, nullptr, QN_ERR_EXCEPTION, 0},

    {"signed", QN_TYPE_SINT, "-42", QN_OK, static_cast<uint64_t>(-42)},
    {"signed with plus", QN_TYPE_SINT, "+42", QN_OK, 42},
    {"signed leading zeros", QN_TYPE_SINT, "007", QN_OK, 7},
    {"smallest signed", QN_TYPE_SINT, "-9223372036854775808", QN_OK, 0x8000000000000000ULL},
    {"largest signed", QN_TYPE_SINT, "9223372036854775807", QN_OK, 0x7FFFFFFFFFFFFFFFULL},
    {"signed just too large", QN_TYPE_SINT, "9223372036854775808", QN_ERR_VALUE, 0},
    {"signed just too small", QN_TYPE_SINT, "-9223372036854775809", QN_ERR_VALUE, 0},
    {"signed empty", QN_TYPE_SINT, "", QN_ERR_VALUE, 0},
    {"signed NULL", QN_TYPE_SINT, nullptr, QN_ERR_VALUE, 0},
    {"signed blank before", QN_TYPE_SINT, " 5", QN_ERR_VALUE, 0},
    {"signed blank after", QN_TYPE_SINT, "5 ", QN_ERR_VALUE, 0},
    {"signed hexadecimal", QN_TYPE_SINT, "0x10", QN_ERR_VALUE, 0},
    {"signed trailing letter", QN_TYPE_SINT, "12a", QN_ERR_VALUE, 0},
    {"sign alone", QN_TYPE_SINT, "-", QN_ERR_VALUE, 0},
    {"two signs", QN_TYPE_SINT, "+-5", QN_ERR_VALUE, 0},
    {"signed with a point", QN_TYPE_SINT, "1.0", QN_ERR_VALUE, 0},

    {"largest unsigned", QN_TYPE_UINT, "18446744073709551615", QN_OK, UINT64_MAX},
    {"unsigned too large", QN_TYPE_UINT, "18446744073709551616", QN_ERR_VALUE, 0},
    {"unsigned minus one", QN_TYPE_UINT, "-1", QN_ERR_VALUE, 0},
    {"unsigned minus zero", QN_TYPE_UINT, "-0", QN_OK, 0},
    {"unsigned with plus", QN_TYPE_UINT, "+5", QN_OK, 5},
    {"unsigned NULL", QN_TYPE_UINT, nullptr, QN_ERR_VALUE, 0},

    {"real", QN_TYPE_REAL, "1.5", QN_OK, bits_of(1.5)},
    {"real negative", QN_TYPE_REAL, "-0.25", QN_OK, bits_of(-0.25)},
    {"real exponent", QN_TYPE_REAL, "1e+20", QN_OK, bits_of(1e20)},
    {"real capital exponent", QN_TYPE_REAL, "2E-3", QN_OK, bits_of(2e-3)},
    {"real whole", QN_TYPE_REAL, "7", QN_OK, bits_of(7.0)},
    {"real infinity", QN_TYPE_REAL, "-inf", QN_OK, bits_of(-std::numeric_limits<double>::infinity())},
    {"real decimal comma", QN_TYPE_REAL, "1,5", QN_ERR_EXCEPTION, 0},
    {"real blank before", QN_TYPE_REAL, " 1", QN_ERR_EXCEPTION, 0},
    {"real trailing", QN_TYPE_REAL, "1.5x", QN_ERR_EXCEPTION, 0},
    {"real out of range", QN_TYPE_REAL, "1e999", QN_ERR_EXCEPTION, 0},
    {"real hexadecimal", QN_TYPE_REAL, "0x1p3", QN_ERR_EXCEPTION, 0},
    {"real empty", QN_TYPE_REAL, "", QN_ERR_EXCEPTION, 0},
    {"real NULL", QN_TYPE_REAL, nullptr, QN_ERR_EXCEPTION, 0},

    {"pointer", QN_TYPE_POINTER, "1", QN_UNSUPPORTED, 0},
    {"handle", QN_TYPE_HANDLE, "FF", QN_UNSUPPORTED, 0},
    {"type 9", 9, "1", QN_UNSUPPORTED, 0},

    {"true in lower case", QN_TYPE_BOOL, "true", QN_OK, 1},
    {"TRUE", QN_TYPE_BOOL, "TRUE", QN_OK, 1},
    {"False", QN_TYPE_BOOL, "False", QN_OK, 0},
    {"blank before TRUE", QN_TYPE_BOOL, " TRUE", QN_ERR_VALUE, 0},
    {"boolean as number", QN_TYPE_BOOL, "1", QN_ERR_VALUE, 0},
    {"boolean empty", QN_TYPE_BOOL, "", QN_ERR_VALUE, 0},
    {"boolean NULL", QN_TYPE_BOOL, nullptr, QN_ERR_VALUE, 0},

    {"date", QN_TYPE_TIME, "2023-03-15", QN_OK, bits_of(45000.0)},
    {"date and HH:MM", QN_TYPE_TIME, "2023-03-15 12:00", QN_OK, bits_of(45000.5)},
    {"date and HH:MM:SS", QN_TYPE_TIME, "2023-03-15 06:00:00", QN_OK, bits_of(45000.25)},
    {"time alone", QN_TYPE_TIME, "18:00", QN_OK, bits_of(0.75)},
    {"one-digit fields", QN_TYPE_TIME, "2023-3-5 6:0:0", QN_OK, bits_of(44990.25)},
    {"before day 0", QN_TYPE_TIME, "1899-12-29 06:00", QN_OK, bits_of(-1.25)},
    {"first day", QN_TYPE_TIME, "0001-01-01", QN_OK, bits_of(-693593.0)},
    {"last day", QN_TYPE_TIME, "9999-12-31", QN_OK, bits_of(2958465.0)},
    {"leap day", QN_TYPE_TIME, "2024-02-29", QN_OK, bits_of(45351.0)},
    {"no leap day", QN_TYPE_TIME, "2023-02-29", QN_ERR_STRING, 0},
    {"month 13", QN_TYPE_TIME, "2023-13-01", QN_ERR_STRING, 0},
    {"month 0", QN_TYPE_TIME, "2023-00-10", QN_ERR_STRING, 0},
    {"day 0", QN_TYPE_TIME, "2023-01-00", QN_ERR_STRING, 0},
    {"year 0", QN_TYPE_TIME, "0000-01-01", QN_ERR_STRING, 0},
    {"hour 24", QN_TYPE_TIME, "24:00", QN_ERR_STRING, 0},
    {"minute 60", QN_TYPE_TIME, "12:60", QN_ERR_STRING, 0},
    {"second 60", QN_TYPE_TIME, "2023-03-15 12:00:60", QN_ERR_STRING, 0},
    {"T between", QN_TYPE_TIME, "2023-03-15T12:00", QN_ERR_STRING, 0},
    {"blank after the date", QN_TYPE_TIME, "2023-03-15 ", QN_ERR_STRING, 0},
    {"blank before", QN_TYPE_TIME, " 2023-03-15", QN_ERR_STRING, 0},
    {"two-digit year", QN_TYPE_TIME, "23-03-15", QN_ERR_STRING, 0},
    {"slashes", QN_TYPE_TIME, "2023/03/15", QN_ERR_STRING, 0},
    {"hour alone", QN_TYPE_TIME, "12", QN_ERR_STRING, 0},
    {"milliseconds", QN_TYPE_TIME, "12:00:00.5", QN_ERR_STRING, 0},
    {"time empty", QN_TYPE_TIME, "", QN_ERR_STRING, 0},
    {"time NULL", QN_TYPE_TIME, nullptr, QN_ERR_STRING, 0},

    {"action", QN_TYPE_ACTION, "whatever", QN_OK, QN_ACTION_EXECUTE},
    {"action NULL", QN_TYPE_ACTION, nullptr, QN_OK, QN_ACTION_EXECUTE},

    {"any", QN_TYPE_ANY, "1", QN_UNSUPPORTED, 0},
    {"type FFF", 0xFFF, "1", QN_UNSUPPORTED, 0},
    {"type 13", 13, "1", QN_ERR_TYPE, 0},
    {"type EFE", 0xEFE, "1", QN_ERR_TYPE, 0},
};

TEST_F(ValueTexts, StrToDatumByTypeWithEveryResult)
{
    // Each read starts with set and in-use flags and the untouched value; the info must come back
    // unchanged, and the value must hold the expected bits only on QN_OK.
    for (const reading& c : kReadings) {
        SCOPED_TRACE(c.what);
        const s_qn_datum_info info = qn_datum_with_type(QN_DATUM_SET | QN_DATUM_IN_USE, c.type);
        _s_qn_typed_datum d{info, uint(kUntouched)};
        EXPECT_EQ(sys().str_to_datum(engine(), c.text, &d, 0), c.result);
        EXPECT_EQ(d.info, info);
        EXPECT_EQ(d.value.uint, c.result == QN_OK ? c.bits : kUntouched);
    }
    // NaN has no single bit pattern to expect, so it is read separately and checked with isnan.
    _s_qn_typed_datum nan{qn_datum_with_type(0, QN_TYPE_REAL), uint(kUntouched)};
    EXPECT_EQ(sys().str_to_datum(engine(), "nan", &nan, 0), QN_OK);
    EXPECT_TRUE(std::isnan(nan.value.real));
    // A missing datum is refused with QN_ERR_NULL before any text is read.
    EXPECT_EQ(sys().str_to_datum(engine(), "1", nullptr, 0), QN_ERR_NULL);
}

// The last argument chooses whether a text is kept or copied: 0 keeps the caller's pointer, 1
// makes an engine-owned copy that the caller must free.
TEST_F(ValueTexts, StrToDatumKeepsOrCopiesTexts)
{
    const char* text = "h\xC3\xA9";
    _s_qn_typed_datum d{qn_datum_with_type(0, QN_TYPE_STR), uint(kUntouched)};
    EXPECT_EQ(sys().str_to_datum(engine(), text, &d, 0), QN_OK);
    EXPECT_EQ(d.value.str, text);

    // blocks() counts live engine blocks, so the copy must add exactly one.
    const int64_t before = blocks();
    EXPECT_EQ(sys().str_to_datum(engine(), text, &d, 1), QN_OK);
    EXPECT_NE(d.value.str, text);
    EXPECT_STREQ(d.value.str, text);
    EXPECT_EQ(blocks(), before + 1);
    e->mem.deallocate(engine(), const_cast<char*>(d.value.str));

    // A NULL text is stored as a NULL pointer even when asked to copy; nothing is allocated.
    EXPECT_EQ(sys().str_to_datum(engine(), nullptr, &d, 1), QN_OK);
    EXPECT_EQ(d.value.str, nullptr);

    // A system text is converted to UTF-16; without copying it is a borrowed ring buffer, so
    // release must return QN_TRUE.
    _s_qn_typed_datum w{qn_datum_with_type(0, QN_TYPE_SYSSTR), uint(kUntouched)};
    EXPECT_EQ(sys().str_to_datum(engine(), text, &w, 0), QN_OK);
    EXPECT_EQ(std::u16string(w.value.sysstr), u"h\u00E9");
    // Borrowed from the UTF-16 ring: taking it out proves where it is.
    EXPECT_EQ(e->str.sysstr_buffer_release(engine(), w.value.sysstr), QN_TRUE);
    e->mem.deallocate(engine(), const_cast<char16_t*>(w.value.sysstr));

    // With copying, the UTF-16 text is its own allocation, so the ring does not know it and
    // release returns QN_FALSE; the test still frees it.
    EXPECT_EQ(sys().str_to_datum(engine(), text, &w, 1), QN_OK);
    EXPECT_EQ(std::u16string(w.value.sysstr), u"h\u00E9");
    EXPECT_EQ(e->str.sysstr_buffer_release(engine(), w.value.sysstr), QN_FALSE);
    e->mem.deallocate(engine(), const_cast<char16_t*>(w.value.sysstr));

    EXPECT_EQ(sys().str_to_datum(engine(), nullptr, &w, 0), QN_OK);
    EXPECT_EQ(w.value.sysstr, nullptr);
}

// Every text datum_to_str writes for a readable type must read back to a value that writes the
// same text.
TEST_F(ValueTexts, WhatIsWrittenReadsBack)
{
    struct Case {
        uint64_t type;
        t_qn_datum value;
    };
    const Case cases[] = {
        {QN_TYPE_STATE, sint(QN_NOT_FOUND)}, {QN_TYPE_STATE, sint(QN_OK)},
        {QN_TYPE_SINT, sint(INT64_MIN)},     {QN_TYPE_SINT, sint(INT64_MAX)},  {QN_TYPE_SINT, sint(0)},
        {QN_TYPE_UINT, uint(UINT64_MAX)},    {QN_TYPE_UINT, uint(0)},
        {QN_TYPE_REAL, real(0.1)},           {QN_TYPE_REAL, real(-1e-300)},    {QN_TYPE_REAL, real(6.02214076e23)},
        {QN_TYPE_REAL, real(std::numeric_limits<double>::infinity())},
        {QN_TYPE_BOOL, sint(0)},             {QN_TYPE_BOOL, sint(1)},
        {QN_TYPE_TIME, real(45000.0)},       {QN_TYPE_TIME, real(45000.0 + 13 * 3600.0 / 86400.0 + 7 / 86400.0)},
        {QN_TYPE_TIME, real(-700.75)},       {QN_TYPE_TIME, real(2958465.0 + 86399.0 / 86400.0)},
        {QN_TYPE_ACTION, uint(QN_ACTION_EXECUTE)},
    };
    for (const Case& c : cases) {
        const std::string written = text_of(c.type, c.value);
        SCOPED_TRACE(written);
        _s_qn_typed_datum d{qn_datum_with_type(0, c.type), uint(kUntouched)};
        ASSERT_EQ(sys().str_to_datum(engine(), written.c_str(), &d, 0), QN_OK);
        EXPECT_EQ(text_of(c.type, d.value), written);
        // Other types must return the same bits. A time's text keeps whole seconds only, so it is
        // compared within half a millisecond; the chosen times all fall on whole seconds.
        if (c.type != QN_TYPE_TIME) EXPECT_EQ(d.value.uint, c.value.uint);
        else EXPECT_NEAR(d.value.real, c.value.real, 0.5 / 86400000.0);
    }
}

// ------------------------------------------- nothing gets out of reading ---

void returning_exception(p_qn, int64_t, p_qn_str) {}
// A raise hook that throws a type the engine does not know.
void foreign_exception(p_qn, int64_t, p_qn_str) { throw std::runtime_error("foreign"); }

// Whatever the raise hook does (throws the engine's exception, returns, or throws another type),
// reading the module state RUNNING must come back as QN_ERR_EXCEPTION with the value untouched.
TEST_F(ValueTexts, StrToDatumLetsNoExceptionOut)
{
    struct Case {
        const char* what;
        f_qn_exception_str raise;
    };
    const Case cases[] = {
        {"engine exception", e->sys.exception_str},
        {"a raise that returns", returning_exception},
        {"another exception type", foreign_exception},
    };
    // The real hook is kept and put back after the loop, so later code in this test uses the real
    // hook again; the EXPECTs in the loop do not stop it early.
    const f_qn_exception_str real_raise = e->sys.exception_str;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e->sys.exception_str = c.raise;
        _s_qn_typed_datum d{qn_datum_with_type(0, QN_TYPE_STATE), uint(kUntouched)};
        EXPECT_EQ(sys().str_to_datum(engine(), "RUNNING", &d, 0), QN_ERR_EXCEPTION);
        EXPECT_EQ(d.value.uint, kUntouched);
    }
    e->sys.exception_str = real_raise;
}

}  // namespace
}  // namespace qn::test

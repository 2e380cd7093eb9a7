// The text forms of the engine's values: names of state codes and of value
// types, the text of a typed value and the reading of a text into one. The
// forms are locale-free, so that a text reads back alike on every machine
// and in every process.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qn_system_internal.h"

namespace qn::sys {
namespace {

// Used both for the exception_str report and for the exception thrown by str_to_state.
constexpr p_qn_str kUnknownState = "Unable to convert QNFlagToStr; unknown flag value.";

// Passes the text with a NULL second argument to the engine's concatenate, so every returned text
// comes from the engine's string service.
p_qn_str ring_copy(p_qn engine, p_qn_str text) { return engine->str.concatenate(engine, text, nullptr); }

// ------------------------------------------------------- state names ---

struct state_name {
    int64_t code;
    const char* name;
};

// Searched in order by state_text; a code that is not listed prints as "UNKNOWN".
constexpr state_name kStateNames[] = {
    {QN_FALSE, "FALSE"},         {QN_TRUE, "TRUE"},           {QN_OFF, "OFF"},
    {QN_ON, "ON"},               {QN_NONE, "NONE"},           {QN_OK, "OK"},
    {QN_CANCEL, "CANCEL"},       {QN_DUPLICATE, "DUPLICATE"}, {QN_TEST, "TEST"},
    {QN_UNINITIATED, "UNINITIATED"}, {QN_INITIATED, "INITIATED"}, {QN_RUNNING, "RUNNING"},
    {QN_FULL, "FULL"},           {QN_EMPTY, "EMPTY"},         {QN_ALREADY, "ALREADY"},
    {QN_ERROR, "ERROR"},         {QN_WARNING, "WARNING"},     {QN_INVALID, "INVALID"},
    {QN_CONFLICT, "CONFLICT"},   {QN_SYSTEM_ERROR, "SYSTEM"}, {QN_RESOURCES, "RESOURCES"},
    {QN_UNSUPPORTED, "UNSUPPORTED"}, {QN_IDLE, "IDLE"},       {QN_NOT_FOUND, "NOT FOUND"},
    {QN_NOT_READY, "NOT READY"}, {QN_NOT_OPEN, "NOT OPEN"},   {QN_TIMEOUT, "TIMEOUT"},
    {QN_ABORT, "ABORT"},         {QN_INVALID_AS, "INVALID AS"},
};

// Only these read back, first match wins; module states and the rarer
// results have no reading.
constexpr state_name kReadableStates[] = {
    {QN_NONE, "NONE"},           {QN_OFF, "OFF"},          {QN_ON, "ON"},
    {QN_OK, "OK"},               {QN_ERROR, "ERROR"},      {QN_WARNING, "WARNING"},
    {QN_CONFLICT, "CONFLICT"},   {QN_ABORT, "ABORT"},      {QN_CANCEL, "CANCEL"},
    {QN_DUPLICATE, "DUPLICATE"}, {QN_FALSE, "FALSE"},      {QN_TRUE, "TRUE"},
    {QN_IDLE, "IDLE"},           {QN_NOT_FOUND, "NOT FOUND"}, {QN_UNSUPPORTED, "UNSUPPORTED"},
    {QN_SYSTEM_ERROR, "SYSTEM"}, {QN_RESOURCES, "RESOURCES"},
};

const char* state_text(int64_t state)
{
    for (const state_name& s : kStateNames)
        if (s.code == state) return s.name;
    return "UNKNOWN";
}

p_qn_str state_to_str(p_qn engine, int64_t state) { return ring_copy(engine, state_text(state)); }

// An unknown name has no code to answer with: the engine exception carries
// it to the caller.
int64_t str_to_state(p_qn engine, p_qn_str str)
{
    if (str != nullptr)
        for (const state_name& s : kReadableStates)
            if (std::strcmp(str, s.name) == 0) return s.code;
    if (engine->sys.exception_str != nullptr) engine->sys.exception_str(engine, QN_ERR_VALUE, kUnknownState);
    throw engine_exception(engine, QN_ERR_VALUE, kUnknownState);
}

// --------------------------------------------------------- type names ---

p_qn_str type_to_str(p_qn engine, s_qn_datum_info info)
{
    // Types without a case here, such as QN_TYPE_HANDLE and QN_TYPE_POINTER, are named "Unknown
    // Type".
    const char* name = "Unknown Type";
    switch (qn_datum_type(info)) {
    case QN_TYPE_NONE: name = "No Type"; break;
    case QN_TYPE_STATE: name = "Engine State"; break;
    case QN_TYPE_SINT: name = "Integer Number"; break;
    case QN_TYPE_UINT: name = "Natural Number"; break;
    case QN_TYPE_REAL: name = "Real Number"; break;
    case QN_TYPE_STR: name = "Engine String"; break;
    case QN_TYPE_SYSSTR: name = "System String"; break;
    case QN_TYPE_BOOL: name = "Boolean Value"; break;
    case QN_TYPE_TIME: name = "Time Point"; break;
    case QN_TYPE_ACTION: name = "Action"; break;
    case QN_TYPE_ANY: name = "Any Type"; break;
    default: break;
    }
    return ring_copy(engine, name);
}

// ------------------------------------------------------------- numbers ---

// An optional sign and decimal digits, nothing else.
struct integer_text {
    bool negative;
    uint64_t magnitude;
};

// The sign is taken here and from_chars reads only digits, so "-12" gives {true, 12}. An empty
// text or a lone sign, spaces, trailing characters and magnitudes beyond uint64_t are all refused.
std::optional<integer_text> read_integer(std::string_view text)
{
    integer_text out{false, 0};
    size_t at = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        out.negative = text[0] == '-';
        at = 1;
    }
    if (at == text.size()) return std::nullopt;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data() + at, end, out.magnitude, 10);
    if (error != std::errc() || stop != end) return std::nullopt;
    return out;
}

std::optional<int64_t> read_sint(std::string_view text)
{
    auto n = read_integer(text);
    if (!n) return std::nullopt;
    constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(INT64_MAX);
    if (n->negative) {
        // A negative may reach 2^63, so "-9223372036854775808" reads as INT64_MIN; the negation is
        // done in unsigned arithmetic before the cast.
        if (n->magnitude > kMaxMagnitude + 1) return std::nullopt;
        return static_cast<int64_t>(0 - n->magnitude);
    }
    if (n->magnitude > kMaxMagnitude) return std::nullopt;
    return static_cast<int64_t>(n->magnitude);
}

std::optional<uint64_t> read_uint(std::string_view text)
{
    auto n = read_integer(text);
    // "-0" and "+0" are accepted as 0; any other negative is refused.
    if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
    return n->magnitude;
}

p_qn_str real_text(p_qn engine, double value)
{
    char text[64];
    // Fifteen significant digits in general format, one byte kept for the terminator; 0.1 gives
    // "0.1" and 1e20 gives "1e+20". If conversion fails the text is empty.
    auto [end, error] = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::general, 15);
    *(error == std::errc() ? end : text) = '\0';
    return ring_copy(engine, text);
}

std::optional<double> read_real(std::string_view text)
{
    double value = 0;
    const char* end = text.data() + text.size();
    // Unlike read_integer, a leading '+' is refused, because from_chars accepts only '-'.
    auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

// --------------------------------------------------------------- times ---

// "YYYY-MM-DD HH:MM:SS"; the date alone at midnight.
p_qn_str time_text(p_qn engine, double value)
{
    // Depends on the time decoders being installed; if either is missing the text is "Unknown".
    auto& s = engine->sys;
    if (s.time_decode_date == nullptr || s.time_decode_time == nullptr) return ring_copy(engine, "Unknown");
    uint64_t year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, ms = 0;
    s.time_decode_date(engine, value, &year, &month, &day);
    s.time_decode_time(engine, value, &hour, &min, &sec, &ms);
    char text[64];
    // Milliseconds are never printed: 0.5 gives "1899-12-30 12:00:00", and 0.00001 (under 1 s past
    // midnight) prints "1899-12-30 00:00:00" because ms is not 0.
    if (hour == 0 && min == 0 && sec == 0 && ms == 0)
        std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu", static_cast<unsigned long long>(year),
                      static_cast<unsigned long long>(month), static_cast<unsigned long long>(day));
    else
        std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu",
                      static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                      static_cast<unsigned long long>(day), static_cast<unsigned long long>(hour),
                      static_cast<unsigned long long>(min), static_cast<unsigned long long>(sec));
    return ring_copy(engine, text);
}

// Reads min_digits to max_digits decimal digits at text[at], moving at on.
std::optional<uint64_t> read_field(std::string_view text, size_t& at, size_t min_digits, size_t max_digits)
{
    // At most max_digits are read, so "20245" with max 4 gives 2024 and leaves at on the '5'; with
    // 4 digits at most, value cannot overflow.
    uint64_t value = 0;
    size_t digits = 0;
    while (at < text.size() && digits < max_digits && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits < min_digits) return std::nullopt;
    return value;
}

bool expect(std::string_view text, size_t& at, char c)
{
    // Moves at past c only on a match.
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

struct time_fields {
    bool has_date = false;
    uint64_t year = 0, month = 0, day = 0;
    uint64_t hour = 0, min = 0, sec = 0;
};

// A date, a date and HH:MM[:SS], or the time alone.
std::optional<time_fields> read_time_fields(std::string_view text)
{
    time_fields f;
    size_t at = 0;
    // Any '-' in the text selects the date form, so "12:00-" is refused later. "2024-3-5 7:05"
    // reads as 2024-03-05 07:05:00, and the year must have exactly 4 digits.
    if (text.find('-') != std::string_view::npos) {
        auto y = read_field(text, at, 4, 4);
        if (!y || !expect(text, at, '-')) return std::nullopt;
        auto m = read_field(text, at, 1, 2);
        if (!m || !expect(text, at, '-')) return std::nullopt;
        auto d = read_field(text, at, 1, 2);
        if (!d) return std::nullopt;
        f = {true, *y, *m, *d};
        // A date alone keeps the time fields at 0, that is midnight.
        if (at == text.size()) return f;
        if (!expect(text, at, ' ')) return std::nullopt;
    }
    auto h = read_field(text, at, 1, 2);
    if (!h || !expect(text, at, ':')) return std::nullopt;
    auto mi = read_field(text, at, 1, 2);
    if (!mi) return std::nullopt;
    f.hour = *h;
    f.min = *mi;
    // Seconds are optional; anything after HH:MM must start with ':'.
    if (at < text.size()) {
        if (!expect(text, at, ':')) return std::nullopt;
        auto s = read_field(text, at, 1, 2);
        if (!s) return std::nullopt;
        f.sec = *s;
    }
    // Trailing characters refuse the whole text.
    if (at != text.size()) return std::nullopt;
    return f;
}

// Fields out of range are refused here, before the encoders see them: those
// push an error, and reading a text pushes none.
std::optional<double> read_time(p_qn engine, std::string_view text)
{
    auto& s = engine->sys;
    // Without these services nothing can be encoded, so the text is refused.
    if (s.time_encode_date == nullptr || s.time_encode_time == nullptr || s.time_days_in_month == nullptr)
        return std::nullopt;
    auto f = read_time_fields(text);
    if (!f || f->hour > 23 || f->min > 59 || f->sec > 59) return std::nullopt;
    double date = 0;
    if (f->has_date) {
        if (f->year < 1 || f->year > 9999 || f->month < 1 || f->month > 12 || f->day < 1) return std::nullopt;
        double first = 0;
        // The month length comes from the first of the month: for 2023-02-29, days_in_month gives
        // 28 and 29 is refused.
        if (s.time_encode_date(engine, f->year, f->month, 1, &first) != QN_OK) return std::nullopt;
        if (f->day > s.time_days_in_month(engine, first)) return std::nullopt;
        if (s.time_encode_date(engine, f->year, f->month, f->day, &date) != QN_OK) return std::nullopt;
    }
    double time = 0;
    // Texts carry no milliseconds, so 0 is passed.
    if (s.time_encode_time(engine, f->hour, f->min, f->sec, 0, &time) != QN_OK) return std::nullopt;
    // Before day 0 the time of day still counts away from it.
    return date < 0 ? date - time : date + time;
}

// ------------------------------------------------------------ booleans ---

// TRUE or FALSE in any case, else -1.
int64_t read_bool(p_qn engine, p_qn_str text)
{
    std::string upper;
    if (engine->str.to_upper_case != nullptr) {
        // The engine's upper-casing is used when installed; the fallback below changes ASCII
        // letters only and treats NULL as an empty text.
        upper = engine->str.to_upper_case(engine, text);
    } else {
        upper = text != nullptr ? text : "";
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return upper == "TRUE" ? QN_TRUE : upper == "FALSE" ? QN_FALSE : -1;
}

// ------------------------------------------------------- typed values ---

p_qn_str datum_to_str(p_qn engine, _s_qn_typed_datum datum)
{
    const t_qn_datum& v = datum.value;
    switch (qn_datum_type(datum.info)) {
    case QN_TYPE_STATE:
        return state_to_str(engine, v.sint);
    case QN_TYPE_SINT:
        return engine->str.sint_to_str(engine, v.sint);
    case QN_TYPE_UINT:
        return engine->str.uint_to_str(engine, v.uint);
    case QN_TYPE_REAL:
        return real_text(engine, v.real);
    case QN_TYPE_STR:
        return ring_copy(engine, v.str != nullptr ? v.str : "");
    case QN_TYPE_SYSSTR: {
        p_qn_str text = nullptr;
        // A NULL or unconvertible system string prints as an empty text rather than failing.
        if (v.sysstr == nullptr || engine->str.sysstr_to_str(engine, v.sysstr, &text) != QN_OK || text == nullptr)
            return ring_copy(engine, "");
        return text;
    }
    case QN_TYPE_HANDLE:
        // Handles print in hexadecimal.
        return engine->str.uint_to_hex(engine, v.uint);
    case QN_TYPE_BOOL:
        // Only 1 and 0 are booleans; any other stored value prints "INVALID".
        return ring_copy(engine, v.sint == 1 ? "TRUE" : v.sint == 0 ? "FALSE" : "INVALID");
    case QN_TYPE_TIME:
        return time_text(engine, v.real);
    case QN_TYPE_ACTION:
        return ring_copy(engine, "Execute");
    default:
        return ring_copy(engine, "Unknown");
    }
}

int64_t read_datum(p_qn engine, p_qn_str str, p_qn_typed_datum datum, int64_t owns_mem)
{
    const uint64_t type = qn_datum_type(datum->info);
    t_qn_datum& v = datum->value;
    // Only the texts have a value of their own for NULL.
    if (type == QN_TYPE_STR) {
        // With owns_mem == 1 the text goes through unmanaged_str; any other value stores the
        // caller's pointer as given.
        v.str = str == nullptr ? nullptr : owns_mem == 1 ? engine->str.unmanaged_str(engine, str) : str;
        return QN_OK;
    }
    if (type == QN_TYPE_SYSSTR) {
        if (str == nullptr) {
            v.sysstr = nullptr;
            return QN_OK;
        }
        p_sysstr text = nullptr;
        // On a failed conversion the datum is left unchanged.
        if (engine->str.to_sysstr(engine, str, &text) != QN_OK) return QN_ERR_STRING;
        v.sysstr = owns_mem == 1 ? engine->str.unmanaged_sysstr(engine, text) : text;
        return QN_OK;
    }
    // Every other type reads a NULL text as "", which each reader refuses, except the action type.
    const std::string_view text = str != nullptr ? str : "";
    switch (type) {
    case QN_TYPE_STATE:
        // May throw for an unknown name; str_to_datum turns that into a result.
        v.sint = str_to_state(engine, str != nullptr ? str : "");
        return QN_OK;
    case QN_TYPE_SINT:
        if (auto n = read_sint(text)) {
            v.sint = *n;
            return QN_OK;
        }
        return QN_ERR_VALUE;
    case QN_TYPE_UINT:
        if (auto n = read_uint(text)) {
            v.uint = *n;
            return QN_OK;
        }
        return QN_ERR_VALUE;
    case QN_TYPE_REAL:
        if (auto r = read_real(text)) {
            v.real = *r;
            return QN_OK;
        }
        // A bad real answers QN_ERR_EXCEPTION, not QN_ERR_VALUE as the integers and booleans do.
        return QN_ERR_EXCEPTION;
    case QN_TYPE_BOOL:
        if (int64_t b = read_bool(engine, str); b != -1) {
            v.sint = b;
            return QN_OK;
        }
        return QN_ERR_VALUE;
    case QN_TYPE_TIME:
        if (auto t = read_time(engine, text)) {
            v.real = *t;
            return QN_OK;
        }
        // A bad time answers QN_ERR_STRING.
        return QN_ERR_STRING;
    case QN_TYPE_ACTION:
        // The text is ignored; every action reads as execute.
        v.uint = QN_ACTION_EXECUTE;
        return QN_OK;
    case QN_TYPE_NONE:
    case QN_TYPE_POINTER:
    case QN_TYPE_HANDLE:
    // Codes 9 and 0xFFF are refused as unsupported like the named types, not as unknown types.
    case 9:
    case QN_TYPE_ANY:
    case 0xFFF:
        return QN_UNSUPPORTED;
    default:
        return QN_ERR_TYPE;
    }
}

// Whatever goes wrong while a text is read stays here as a result.
int64_t str_to_datum(p_qn engine, p_qn_str str, p_qn_typed_datum datum, int64_t owns_mem)
{
    // Checked here because read_datum dereferences datum before anything else.
    if (datum == nullptr) return QN_ERR_NULL;
    try {
        return read_datum(engine, str, datum, owns_mem);
    } catch (...) {
        return QN_ERR_EXCEPTION;
    }
}

}  // namespace

// Time values read and print only once install_time has also filled the time functions; until then
// time_text answers "Unknown" and read_time refuses every text.
void install_value_texts(p_qn engine)
{
    auto& s = engine->sys;
    s.str_to_state = str_to_state;
    s.state_to_str = state_to_str;
    s.datum_to_str = datum_to_str;
    s.type_to_str = type_to_str;
    s.str_to_datum = str_to_datum;
}

}  // namespace qn::sys

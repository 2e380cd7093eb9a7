// The system module's text services on engine strings: the strict UTF-8
// test, case mapping, the three trims, substring search, and the orderings
// of engine and system strings.
#include <locale.h>
#include <wctype.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "qn_system_internal.h"
#include "qn_utf8.h"

namespace qn::sys {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A result being built: on the stack while it is short, so that most
// texts cost no allocation.
class result_text {
public:
    void push(char c)
    {
        if (!spilled_ && used_ < sizeof local_) {
            local_[used_++] = c;
            return;
        }
        if (!spilled_) {
            heap_.assign(local_, used_);
            spilled_ = true;
        }
        heap_.push_back(c);
    }
    void push_utf8(char32_t cp)
    {
        char bytes[4];
        size_t n = qn_utf8_encode(cp, bytes);
        for (size_t i = 0; i < n; ++i) push(bytes[i]);
    }
    const char* data() const { return spilled_ ? heap_.data() : local_; }
    size_t size() const { return spilled_ ? heap_.size() : used_; }

private:
    char local_[512];
    size_t used_ = 0;
    bool spilled_ = false;
    std::string heap_;
};

// The next UTF-8 ring buffer holding data[0, n) and a terminator. Text that
// lies in the very buffer being taken is copied out before it can move.
p_qn_str ring_text(p_qn engine, const char* data, size_t n)
{
    int64_t size = 0;
    pp_qn_str slot = engine->str.next_buffer(engine, &size);
    std::string keep;
    auto from = reinterpret_cast<uintptr_t>(data);
    auto buffer = reinterpret_cast<uintptr_t>(*slot);
    if (n != 0 && from < buffer + static_cast<uint64_t>(size) && buffer < from + n) {
        keep.assign(data, n);
        data = keep.data();
    }
    if (static_cast<uint64_t>(size) < n + 1) engine->str.buffer_size(engine, slot, static_cast<int64_t>(n + 1));
    auto* out = const_cast<char*>(*slot);
    if (n != 0) std::memcpy(out, data, n);
    out[n] = '\0';
    return out;
}

// ------------------------------------------------------------ validity ---

int64_t utf8_valid(p_qn, p_qn_str str)
{
    if (str == nullptr) return QN_TRUE;
    auto* s = reinterpret_cast<const unsigned char*>(str);
    while (*s != 0) {
        unsigned char b = *s;
        if (b < 0x80) {
            ++s;
            continue;
        }
        size_t len;
        if (b < 0xC2) return QN_FALSE;
        else if (b <= 0xDF) len = 2;
        else if (b <= 0xEF) len = 3;
        else if (b <= 0xF7) len = 4;
        else return QN_FALSE;
        // Stops at the terminator, which is no continuation byte.
        for (size_t i = 1; i < len; ++i)
            if (!is_continuation(s[i])) return QN_FALSE;
        if ((b == 0xE0 && s[1] < 0xA0) || (b == 0xF0 && s[1] < 0x90)) return QN_FALSE;
        s += len;
    }
    return QN_TRUE;
}

// ---------------------------------------------------------------- case ---

// Never the process locale: the program's toolkit sets that from the user,
// and a Turkish one would turn "i" into a dotted capital.
class utf8_ctype {
public:
    utf8_ctype() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)))
    {
        // The locale's answers for ASCII, asked once: most text is ASCII.
        for (char32_t c = 0; c < 0x80; ++c) {
            ascii_upper_[c] = static_cast<char>(ask(c, true));
            ascii_lower_[c] = static_cast<char>(ask(c, false));
        }
    }
    ~utf8_ctype()
    {
        if (locale_ != nullptr) freelocale(locale_);
    }
    utf8_ctype(const utf8_ctype&) = delete;
    utf8_ctype& operator=(const utf8_ctype&) = delete;

    char32_t map(char32_t cp, bool upper) const
    {
        if (cp < 0x80) return static_cast<unsigned char>(upper ? ascii_upper_[cp] : ascii_lower_[cp]);
        return ask(cp, upper);
    }

private:
    char32_t ask(char32_t cp, bool upper) const
    {
        wint_t mapped;
        if (locale_ != nullptr) {
            mapped = upper ? towupper_l(static_cast<wint_t>(cp), locale_) : towlower_l(static_cast<wint_t>(cp), locale_);
        } else {
            // Without the locale only the ASCII letters are known.
            mapped = cp;
            if (upper && cp >= 'a' && cp <= 'z') mapped = cp - 32;
            if (!upper && cp >= 'A' && cp <= 'Z') mapped = cp + 32;
        }
        bool scalar = mapped <= 0x10FFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF);
        // An ASCII character keeps to ASCII, so that its table entry holds it.
        if (cp < 0x80 && mapped >= 0x80) return cp;
        return scalar ? static_cast<char32_t>(mapped) : cp;
    }

    locale_t locale_;
    char ascii_upper_[0x80];
    char ascii_lower_[0x80];
};

const utf8_ctype& ctype()
{
    static const utf8_ctype instance;
    return instance;
}

// Character by character, so that no mapping changes the count (ß stays);
// bytes that form no character are copied as they are.
p_qn_str map_case(p_qn engine, p_qn_str str, bool upper)
{
    result_text out;
    if (str != nullptr) {
        const utf8_ctype& c = ctype();
        auto* s = reinterpret_cast<const unsigned char*>(str);
        size_t n = std::strlen(str);
        for (size_t i = 0; i < n;) {
            qn_utf8_char ch = qn_utf8_next(s + i, n - i);
            if (ch.ok) {
                out.push_utf8(c.map(ch.cp, upper));
            } else {
                for (size_t k = 0; k < ch.len; ++k) out.push(static_cast<char>(s[i + k]));
            }
            i += ch.len;
        }
    }
    return ring_text(engine, out.data(), out.size());
}

p_qn_str to_lower_case(p_qn engine, p_qn_str str) { return map_case(engine, str, false); }
p_qn_str to_upper_case(p_qn engine, p_qn_str str) { return map_case(engine, str, true); }

// --------------------------------------------------------------- trims ---

bool is_ascii_trim(unsigned char b) { return (b >= 0x01 && b <= 0x20) || b == 0x7F; }

bool is_trim_char(char32_t c)
{
    return (c >= 0x01 && c <= 0x20) || (c >= 0x7F && c <= 0xA0) || c == 0x200E || c == 0x200F || c == 0x2007 ||
           c == 0x2026 || c == 0xFEFF;
}

// Where the first character that is not a trim character starts.
size_t trim_front(const unsigned char* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            if (!is_ascii_trim(s[i])) break;
            ++i;
            continue;
        }
        qn_utf8_char c = qn_utf8_next(s + i, n - i);
        if (!c.ok || !is_trim_char(c.cp)) break;
        i += c.len;
    }
    return i;
}

// Where the text ends once trim characters are taken off its end; never
// looks before from.
size_t trim_back(const unsigned char* s, size_t from, size_t n)
{
    size_t end = n;
    while (end > from) {
        if (s[end - 1] < 0x80) {
            if (!is_ascii_trim(s[end - 1])) break;
            --end;
            continue;
        }
        size_t start = end - 1;
        for (int steps = 0; steps < 3 && start > from && is_continuation(s[start]); ++steps) --start;
        qn_utf8_char c = qn_utf8_next(s + start, end - start);
        if (!c.ok || c.len != end - start || !is_trim_char(c.cp)) break;
        end = start;
    }
    return end;
}

p_qn_str trim_span(p_qn engine, p_qn_str str, bool front, bool back)
{
    if (str == nullptr) return ring_text(engine, "", 0);
    auto* s = reinterpret_cast<const unsigned char*>(str);
    size_t n = std::strlen(str);
    size_t start = front ? trim_front(s, n) : 0;
    size_t end = back ? trim_back(s, start, n) : n;
    return ring_text(engine, str + start, end - start);
}

p_qn_str trim(p_qn engine, p_qn_str str) { return trim_span(engine, str, true, true); }
p_qn_str trim_start(p_qn engine, p_qn_str str) { return trim_span(engine, str, true, false); }
p_qn_str trim_end(p_qn engine, p_qn_str str) { return trim_span(engine, str, false, true); }

// -------------------------------------------------------------- search ---

p_qn_str substr_find(p_qn, p_qn_str str, p_qn_str fnd)
{
    if (str == nullptr || fnd == nullptr || fnd[0] == '\0') return nullptr;
    return std::strstr(str, fnd);
}

// ---------------------------------------------------------- orderings ---

// Where a and b first differ within their first n bytes (n when nowhere),
// and, when both bytes there are ASCII, their order as -1 or 1 (else 0).
// The vector path reads the order from the registers it compared, so that
// no byte has to be loaded again.
struct difference {
    size_t at;
    int64_t ascii_order;
};

difference first_difference(const unsigned char* a, const unsigned char* b, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 32 <= n; i += 32) {
        __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
        __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
        if ((_mm_movemask_epi8(_mm_cmpeq_epi8(x0, y0)) & _mm_movemask_epi8(_mm_cmpeq_epi8(x1, y1))) != 0xFFFF) break;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        auto differ = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu;
        if (differ == 0) continue;
        unsigned bit = differ & (0u - differ);
        auto a_above = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, y), x)));
        auto wide = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(x, y)));
        int64_t order = (wide & bit) != 0 ? 0 : (a_above & bit) != 0 ? 1 : -1;
        return {i + static_cast<size_t>(std::countr_zero(differ)), order};
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) {
                i += static_cast<size_t>(std::countr_zero(x ^ y) / 8);
                break;
            }
        }
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) break;
    if (i == n || (a[i] | b[i]) >= 0x80) return {i, 0};
    return {i, a[i] < b[i] ? -1 : 1};
}

// Whether the byte at p of s (n bytes before its terminator) lies inside a
// well-formed character. The search for its lead byte stops at the start of
// the text, and the character must end before the terminator.
[[gnu::always_inline]] inline bool in_whole_char(const unsigned char* s, size_t n, size_t p)
{
    size_t start = p;
    for (int steps = 0; steps < 3 && start > 0 && is_continuation(s[start]); ++steps) --start;
    qn_utf8_char c = qn_utf8_next(s + start, n - start);
    return c.ok && start + c.len > p;
}

// The result at a differing byte that is not ASCII in both texts. Apart
// from the common path, which then needs fewer registers.
[[gnu::noinline]] int64_t compare_characters(const unsigned char* a, size_t n1, const unsigned char* b, size_t n2,
                                             size_t p)
{
    int64_t sign = a[p] < b[p] ? -1 : 1;
    return in_whole_char(a, n1, p) && in_whole_char(b, n2, p) ? sign : 2 * sign;
}

// Well-formed characters order by code point, which in UTF-8 is the order
// of their first differing byte; 0 only for byte-equal texts, which hash
// tables and sorted columns rely on.
int64_t compare_str(p_qn, p_qn_str first, p_qn_str second)
{
    if (first == nullptr) first = "";
    if (second == nullptr) second = "";
    size_t n1 = std::strlen(first);
    size_t n2 = std::strlen(second);
    size_t common = n1 < n2 ? n1 : n2;
    auto* a = reinterpret_cast<const unsigned char*>(first);
    auto* b = reinterpret_cast<const unsigned char*>(second);
    difference d = first_difference(a, b, common);
    if (d.at == common) return n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
    if (d.ascii_order != 0) return d.ascii_order;
    return compare_characters(a, n1, b, n2, d.at);
}

int64_t compare_sysstr(p_qn, p_sysstr first, p_sysstr second)
{
    if (first == nullptr) return -2;
    if (second == nullptr) return 2;
    for (;; ++first, ++second) {
        if (*first != *second) return *first < *second ? -1 : 1;
        if (*first == 0) return 0;
    }
}

}  // namespace

void install_text(p_qn engine)
{
    auto& s = engine->str;
    s.to_lower_case = to_lower_case;
    s.to_upper_case = to_upper_case;
    s.compare_str = compare_str;
    s.compare_sysstr = compare_sysstr;
    s.trim = trim;
    s.trim_start = trim_start;
    s.trim_end = trim_end;
    s.substr_find = substr_find;
    s.utf8_valid = utf8_valid;
}

}  // namespace qn::sys

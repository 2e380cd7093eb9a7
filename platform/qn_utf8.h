// The one UTF-8 decoder and encoder of the tree. Header only: each library
// compiles its own copy, nothing crosses a boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qn {

// One step through UTF-8: a well-formed character, or one maximal ill-formed
// subpart (overlong, surrogate, above U+10FFFF, cut short, stray byte) as
// U+FFFD with ok false. len is never 0.
struct qn_utf8_char {
    char32_t cp;
    uint32_t len;
    bool ok;
};

// The step at s, of which avail (at least 1) bytes may be read. A zero byte
// is never a continuation byte, so for text with a terminator avail may
// overstate what lies before it.
[[gnu::always_inline]] inline qn_utf8_char qn_utf8_next(const unsigned char* s, size_t avail)
{
    unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1, true};
    uint32_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        v = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (uint32_t i = 1; i < len; ++i) {
        if (i >= avail) return {0xFFFD, i, false};
        unsigned char b = s[i];
        if (b < lo || b > hi) return {0xFFFD, i, false};
        v = (v << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {v, len, true};
}

// The same over text ended by a zero byte: the bytes taken, 0 at the
// terminator; cp is U+FFFD for an ill-formed subpart.
inline size_t qn_utf8_decode(const unsigned char* s, char32_t* cp)
{
    if (s[0] == 0) return 0;
    qn_utf8_char c = qn_utf8_next(s, SIZE_MAX);
    *cp = c.cp;
    return c.len;
}

// cp as 1 to 4 bytes at out; a surrogate or a value above U+10FFFF is
// written as U+FFFD. Returns the bytes written.
inline size_t qn_utf8_encode(char32_t cp, char* out)
{
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline void qn_utf8_append(std::string& out, char32_t cp)
{
    char bytes[4];
    out.append(bytes, qn_utf8_encode(cp, bytes));
}

// cp as one UTF-16 unit or a surrogate pair at out; a surrogate or a value
// above U+10FFFF is written as U+FFFD. Returns the units written.
inline size_t qn_utf16_encode(char32_t cp, char16_t* out)
{
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return 2;
}

// Text that may hold any bytes, as UTF-16: one U+FFFD for each ill-formed
// subpart. A zero byte ends nothing here; the caller's terminator does.
inline std::u16string qn_utf8_to_u16string(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        qn_utf8_char c = qn_utf8_next(s + i, text.size() - i);
        char16_t units[2];
        out.append(units, qn_utf16_encode(c.cp, units));
        i += c.len;
    }
    return out;
}

}  // namespace qn

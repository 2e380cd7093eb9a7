// UTF-8 decoding shared by the libraries that clean or convert text. Header
// only: each library compiles its own copy, nothing crosses a boundary.
#pragma once

#include <cstddef>

namespace qn {

// One code point from well-formed UTF-8; any ill-formed maximal subpart
// (overlong, surrogate, above U+10FFFF, cut short) is one U+FFFD. Returns
// the bytes taken, 0 at the terminator; never reads past a zero byte.
inline size_t qn_utf8_decode(const unsigned char* s, char32_t* cp)
{
    unsigned char b0 = s[0];
    if (b0 == 0) return 0;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        v = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        v = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *cp = 0xFFFD;
        return 1;
    }
    for (size_t i = 1; i <= need; ++i) {
        unsigned char b = s[i];
        if (b < lo || b > hi) {
            *cp = 0xFFFD;
            return i;
        }
        v = (v << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    *cp = v;
    return need + 1;
}

}  // namespace qn

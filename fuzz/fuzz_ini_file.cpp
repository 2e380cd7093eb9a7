// The ini-file reader and writer over any bytes as a file's text. After a
// few writes, the text a save would write reads back to the same lookups for
// every section and key seen; reading it again and writing gives the same
// text; CR LF and a byte-order mark change nothing; UTF-16 text reads as its
// UTF-8 form; no name or value the reader hands out can break a line.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini_file.h"
#include "qn_utf8.h"

namespace {

using qn::platform::IniFile;

constexpr std::string_view kPath = "/fuzz/Lumivex.ini";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

void check(bool ok)
{
    if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

bool clean_name(const std::string& s)
{
    if (!s.empty() && (blank(s.front()) || blank(s.back()))) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '[' || c == ']' || c == '=' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool clean_value(const std::string& s)
{
    if (!s.empty() && (blank(s.front()) || blank(s.back()))) return false;
    return s.find_first_of("\r\n") == std::string::npos;
}

using names = std::vector<std::pair<std::string, std::string>>;

names seen(const IniFile& f)
{
    names all;
    for (const std::string& s : f.ReadSections()) {
        check(clean_name(s) && f.SectionExists(s));
        for (const std::string& k : f.ReadSection(s)) {
            check(clean_name(k));
            check(clean_value(f.ReadString(s, k, "")));
            all.emplace_back(s, k);
        }
    }
    return all;
}

void same_lookups(const IniFile& a, const IniFile& b, const names& all)
{
    check(a.ReadSections() == b.ReadSections());
    for (const std::string& s : a.ReadSections()) check(a.ReadSection(s) == b.ReadSection(s));
    for (const auto& [s, k] : all) {
        check(a.ReadString(s, k, "\x01") == b.ReadString(s, k, "\x01"));
        check(a.ReadInteger(s, k, -3) == b.ReadInteger(s, k, -3));
        check(a.ReadInt64(s, k, -3) == b.ReadInt64(s, k, -3));
        check(a.ReadBool(s, k, false) == b.ReadBool(s, k, false));
        check(a.ReadBool(s, k, true) == b.ReadBool(s, k, true));
        check(a.ReadFloat(s, k, 0.25) == b.ReadFloat(s, k, 0.25));
    }
}

std::vector<std::string> first_lines(std::string_view text, size_t count)
{
    std::vector<std::string> lines;
    while (lines.size() < count && !text.empty()) {
        size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    lines.resize(count);
    return lines;
}

// Well-formed UTF-16 after either byte-order mark as UTF-8; nothing for
// anything else.
std::optional<std::string> utf16_form(std::string_view text)
{
    const bool le = text.substr(0, 2) == "\xFF\xFE", be = text.substr(0, 2) == "\xFE\xFF";
    if ((!le && !be) || text.size() % 2 != 0 || text.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4))
        return std::nullopt;
    std::u16string units;
    for (size_t i = 2; i < text.size(); i += 2) {
        const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
        units += static_cast<char16_t>(be ? (a << 8) | b : (b << 8) | a);
    }
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        qn::qn_utf8_append(out, cp);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    IniFile a = IniFile::from_text(std::string(kPath), text);
    a.set_write_through(false);
    names all = seen(a);

    // Writes: the input's first lines, raw, as section, key and value; then
    // each of the first keys takes its neighbour's value, and its own number.
    const std::vector<std::string> raw = first_lines(text, 3);
    names written = {{raw[0], raw[1]}};
    check(a.WriteString(raw[0], raw[1], raw[2]));
    for (size_t i = 0; i < all.size() && i < 16; ++i) {
        const auto& [s, k] = all[i];
        const auto& [ns, nk] = all[(i + 1) % all.size()];
        check(a.WriteString(s, k, a.ReadString(ns, nk, "")));
        if (i % 3 == 1) check(a.WriteInt64(s, k, a.ReadInt64(s, k, static_cast<int64_t>(i) - 8)));
        if (i % 3 == 2) check(a.WriteFloat(s, k, a.ReadFloat(s, k, 0.5 * static_cast<double>(i))));
    }
    // What a write stored writes again as no change.
    for (const auto& [s, k] : written) {
        const std::string before = a.text();
        check(a.WriteString(s, k, a.ReadString(s, k, "")));
        check(a.text() == before);
    }

    // UTF-16 text reads as the same text in UTF-8 does.
    if (utf16_form(text)) {
        IniFile original = IniFile::from_text(std::string(kPath), text);
        IniFile converted = IniFile::from_text(std::string(kPath), *utf16_form(text));
        check(original.readable() && converted.readable());
        const names original_names = seen(original);
        check(seen(converted) == original_names);
        same_lookups(original, converted, original_names);
    }

    all = seen(a);
    const std::string saved = a.text();
    IniFile b = IniFile::from_text(std::string(kPath), saved);
    check(seen(b) == all);
    same_lookups(a, b, all);
    check(b.text() == saved);

    // The text as CR LF behind a byte-order mark reads the same (text behind
    // a UTF-16 mark is no longer UTF-16 behind a UTF-8 one).
    const bool utf16 = text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF";
    if (text.find('\r') == std::string::npos && text.substr(0, kBom.size()) != kBom && !utf16) {
        std::string crlf(kBom);
        for (char c : text) crlf += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
        IniFile original = IniFile::from_text(std::string(kPath), text);
        IniFile windows = IniFile::from_text(std::string(kPath), crlf);
        const names original_names = seen(original);
        check(seen(windows) == original_names);
        same_lookups(original, windows, original_names);
    }
    return 0;
}

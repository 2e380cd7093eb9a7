// The string-resource file reader over any bytes. Every row it keeps has a
// well-formed UTF-8 text that the lookup finds, line ends in CRLF read as in
// LF, and destroying the table gives back every block the reading took.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_engine.h"
#include "qn_internal.h"
#include "qn_system_internal.h"

namespace {

using namespace qn;

// The engine is built once per process with the string-resource part installed, and every input
// reuses it, so each input must give back every block it took for the count check at the end to
// hold.
p_qn engine()
{
    static p_qn e = [] {
        p_qn record = fuzz::populated_engine("fuzz_res_str");
        sys::install_string_resource(record);
        return record;
    }();
    return e;
}

struct row {
    uint64_t code;
    std::string text;
    bool operator==(const row&) const = default;
};

// A lead byte sets how many continuation bytes follow and the range of the first one: E0 80 80
// fails because after E0 it must be at least A0 (no overlong forms), and ED A0 80 fails because
// after ED it must be at most 9F (no surrogates).
bool well_formed_utf8(const std::string& s)
{
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        size_t need = 0;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) need = 2;
        else if (b >= 0xF0 && b <= 0xF4) need = 3;
        else if (b >= 0x80) return false;
        // n - i - 1 is the number of bytes after the lead and cannot go below zero since i < n, so
        // a two-byte lead as the last byte gives 0 and fails.
        if (need > n - i - 1) return false;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        for (size_t k = 1; k <= need; ++k) {
            if (p[i + k] < lo || p[i + k] > hi) return false;
            // Only the first continuation byte has a narrowed range; every later one is checked
            // against 80..BF.
            lo = 0x80;
            hi = 0xBF;
        }
        i += need + 1;
    }
    return true;
}

struct reading {
    bool complete;
    std::vector<row> rows;
};

// Builds a two-column table (code, owned string), fills it from the bytes and checks each row's
// text, then installs the sorted table as the engine's so the lookup can be tried for each kept
// code.
reading read(p_qn e, const std::string& bytes)
{
    auto& t = e->list.table;
    void* table = t.create(e, "core_string_resource_table");
    t.column_add(e, table, qn_datum_with_type(0, QN_TYPE_UINT), "String Code");
    t.column_add(e, table, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "String");
    std::istringstream in(bytes);
    reading r{sys::read_string_resources(e, table, in), {}};
    for (uint64_t i = 0; i < t.length(e, table); ++i) {
        int64_t at = static_cast<int64_t>(i);
        p_qn_str text = t.entry_retrieve(e, table, 1, at)->str;
        if (text == nullptr || !well_formed_utf8(text)) std::abort();
        r.rows.push_back({t.entry_retrieve(e, table, 0, at)->uint, text});
    }
    // Sorted on the code column before the table is installed for the lookups below.
    t.sort(e, table, 0);
    e->local.str_res_internal = table;
    for (const row& found : r.rows)
        if (e->local.string_resource(e, found.code) == nullptr) std::abort();
    // Cleared before the table is destroyed so the engine never holds a destroyed table between
    // inputs.
    e->local.str_res_internal = nullptr;
    t.destroy(e, table);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    p_qn e = engine();
    const int64_t blocks = qn_mem_allocated_count(e);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    reading lf = read(e, bytes);
    // Only input without any CR gets a CRLF twin: "a\nb" becomes "a\r\nb", and both readings must
    // agree on completeness and on every row.
    if (bytes.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        reading r = read(e, crlf);
        if (r.complete != lf.complete || r.rows != lf.rows) std::abort();
    }
    // The errors the reader pushed are drained first, since their blocks count in the total
    // compared next.
    while (e->error_pop(e, nullptr, nullptr, nullptr) == QN_OK) {
    }
    if (qn_mem_allocated_count(e) != blocks) std::abort();
    return 0;
}

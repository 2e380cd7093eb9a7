// String resources: the texts of error codes and memory-use identifiers,
// read from "qn_res_str.h" into each engine's table by the start stage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "qn_system_internal.h"

namespace qn::sys {
namespace {

constexpr p_qn_str kNotFound = "String code not found in core string resource request.";
constexpr p_qn_str kBadCode = "Invalid constant sint in string resource file.";
constexpr p_qn_str kLoadCaption = "String resource load error.";
constexpr std::string_view kFileNotFound = "File not found: ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t'; }

// Tokens are runs of anything but blanks and tabs; one that starts with
// "//" is the line's last and keeps the rest of it, blanks included.
class tokens {
public:
    explicit tokens(std::string_view line) : line_(line) {}

    // Whether any blank was passed.
    bool skip_blanks()
    {
        size_t from = at_;
        while (at_ < line_.size() && blank(line_[at_])) ++at_;
        return at_ != from;
    }
    bool at_end() const { return at_ >= line_.size(); }
    std::string_view next()
    {
        size_t from = at_;
        if (line_.substr(at_).starts_with("//")) at_ = line_.size();
        while (at_ < line_.size() && !blank(line_[at_])) ++at_;
        return line_.substr(from, at_ - from);
    }

private:
    std::string_view line_;
    size_t at_ = 0;
};

struct define_line {
    std::string_view code;
    std::optional<std::string_view> text;  // none: the line adds no row
};

// Only the first four tokens mean anything, so whatever follows the fourth
// (and so anything past the fiftieth) is never looked at.
std::optional<define_line> parse_line(std::string_view line)
{
    tokens t(line);
    t.skip_blanks();
    if (t.at_end() || t.next() != "#define") return std::nullopt;
    t.skip_blanks();
    if (t.at_end()) return std::nullopt;
    t.next();  // the name
    t.skip_blanks();
    if (t.at_end()) return std::nullopt;
    define_line d{t.next(), std::nullopt};
    bool blanks = t.skip_blanks();
    if (t.at_end()) {
        // A code followed only by blanks gives an empty text.
        if (blanks) d.text = std::string_view{};
        return d;
    }
    std::string_view text = t.next();
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    d.text = text;
    return d;
}

// The engine's conversion sums modulo 2^64; a code it has read is checked
// here for fitting: up to 2^64 - 1, or down to -2^63 with a sign.
bool fits_64_bits(std::string_view token)
{
    bool negative = token.starts_with('-');
    if (negative) token.remove_prefix(1);
    uint64_t base = 10;
    if (token.starts_with("0x")) {
        base = 16;
        token.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : token) {
        uint64_t digit = c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value)) return false;
    }
    return !negative || value <= uint64_t{1} << 63;
}

bool read_code(p_qn engine, std::string_view token, int64_t* code)
{
    std::string text(token);
    p_sysstr wide = nullptr;
    if (engine->str.to_sysstr(engine, text.c_str(), &wide) != QN_OK) return false;
    return engine->str.try_sysstr_to_sint(engine, wide, code) == QN_TRUE && fits_64_bits(token);
}

// The text goes through UTF-16 as every engine text does, so that bytes that
// are not UTF-8 reach the table as U+FFFD.
void add_row(p_qn engine, void* table, void* row, int64_t code, std::string_view token)
{
    auto& d = engine->datum;
    d.array_clear(engine, row);
    std::string text(token);
    p_sysstr wide = nullptr;
    p_qn_str owned = nullptr;
    if (engine->str.to_sysstr(engine, text.c_str(), &wide) != QN_OK) return;
    if (engine->str.sysstr_to_str(engine, wide, &owned) != QN_OK) return;
    if (engine->str.release_buffer(engine, owned) != QN_TRUE) return;

    _s_qn_typed_datum code_cell{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_UINT), {}};
    code_cell.value.uint = static_cast<uint64_t>(code);
    _s_qn_typed_datum text_cell{qn_datum_with_type(QN_DATUM_SET | QN_DATUM_OWNS, QN_TYPE_STR), {}};
    text_cell.value.str = owned;
    d.array_append(engine, row, &code_cell);
    if (d.array_append(engine, row, &text_cell) != QN_OK) {
        engine->mem.deallocate(engine, const_cast<char*>(owned));
        return;
    }
    // A refused row keeps its text in the buffer, which frees it.
    engine->list.table.entry_add(engine, table, row, 0);
}

// The whole file, when path names a regular file. What is checked is what
// was opened: a FIFO or a device swapped in after the check is neither waited
// on nor read.
std::optional<std::string> read_regular_file(const std::string& path)
{
    if (!regular_file(path)) return std::nullopt;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.emplace();
        char buffer[16384];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return text;
}

p_qn_str string_resource(p_qn engine, uint64_t code)
{
    if (engine == nullptr) return nullptr;
    void* table = engine->local.str_res_internal;
    if (table != nullptr) {
        _s_qn_typed_datum key{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_UINT), {}};
        key.value.uint = code;
        int64_t row = engine->list.table.entry_find(engine, table, 0, &key);
        if (row >= 0) {
            p_qn_datum cell = engine->list.table.entry_retrieve(engine, table, 1, row);
            if (cell != nullptr && cell->str != nullptr) return cell->str;
        }
    }
    engine->error_push_str(engine, QN_ERR_HANDLE, 0, kNotFound, 0);
    return nullptr;
}

}  // namespace

bool read_string_resources(p_qn engine, void* table, std::istream& in)
{
    // Freed however the reading ends, an engine exception included.
    struct row_buffer {
        p_qn engine;
        void* row;
        ~row_buffer()
        {
            if (row != nullptr) engine->datum.array_destroy(engine, row);
        }
    } buffer{engine, engine->datum.array_create(engine, 2)};
    void* row = buffer.row;
    if (row == nullptr) return false;
    bool complete = true;
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        if (first && line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
        first = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::optional<define_line> def = parse_line(line);
        if (!def) continue;
        int64_t code = 0;
        if (!read_code(engine, def->code, &code)) {
            complete = false;
            break;
        }
        if (def->text) add_row(engine, table, row, code, *def->text);
    }
    return complete;
}

void load_string_resources(p_qn engine, void* table, const std::string& path)
{
    std::optional<std::string> contents = read_regular_file(path);
    if (!contents) {
        std::string text = std::string(kFileNotFound) + path;
        engine->sys.information_box(engine, text.c_str(), kLoadCaption);
        return;
    }
    std::istringstream file(std::move(*contents));
    bool complete = read_string_resources(engine, table, file);
    // Reported with the file closed; the rows before the bad line stay and
    // the start stage goes on.
    if (!complete) {
        engine->error_push_str(engine, QN_ERR_VALUE, 0, kBadCode, 0);
        engine->sys.information_box(engine, kBadCode, kLoadCaption);
    }
}

void install_string_resource(p_qn engine) { engine->local.string_resource = string_resource; }

}  // namespace qn::sys

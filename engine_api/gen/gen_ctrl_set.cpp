// Turns ctrl_set.table into the control set declaration (qn_ctrl_set_gen.h)
// and its field catalogue (qn_slot_catalogue_gen.h).
//
// The record is shared by libraries built apart from one another, so the
// table is checked before anything is written: every field must start where
// the one before it ended and every sub-table must end exactly at its stated
// size. A wrong row stops the build with the table line that broke the rule.
//
// Usage: gen_ctrl_set <table> <outdir>

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t field_bytes = 8;

struct table_error : std::runtime_error {
    int line;
    table_error(int l, const std::string& what) : std::runtime_error(what), line(l) {}
};

struct param {
    std::string type;
    std::string name;
};

struct proc_type {
    std::string name;
    std::string result;
    std::vector<param> params;
};

enum class kind { slot, word, reserve, sub };

struct node {
    kind k = kind::word;
    int line = 0;
    std::size_t offset = 0;  // from the start of the enclosing struct
    std::size_t set_offset = 0;
    std::size_t bytes = 0;
    std::string member;
    std::string type;  // procedure type, C++ type, element type or struct
    std::size_t count = 1;
    std::string filled_by;
    bool replaced_by_system = false;
    std::string area;
    std::vector<node> children;
};

const std::set<std::string, std::less<>> cxx_keywords = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return",
    "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
};

bool is_identifier(std::string_view s)
{
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::string trim(std::string_view s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_ws(std::string_view s)
{
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

// Word sequences such as "void*" or "const char*" in canonical spacing.
std::string type_text(int line, std::string_view raw, const std::string& what)
{
    std::string out;
    for (const auto& tok : split_ws(raw)) {
        auto word = std::string_view(tok);
        std::size_t stars = 0;
        while (!word.empty() && word.back() == '*') {
            word.remove_suffix(1);
            ++stars;
        }
        if (!word.empty()) {
            if (!is_identifier(word))
                throw table_error(line, what + ": '" + tok + "' is not a type");
            if (!out.empty())
                out += ' ';
            out += word;
        } else if (out.empty()) {
            throw table_error(line, what + ": '" + tok + "' is not a type");
        }
        out.append(stars, '*');
    }
    if (out.empty())
        throw table_error(line, what + ": missing type");
    return out;
}

std::size_t number(int line, const std::string& tok, const std::string& what)
{
    std::size_t v = 0;
    const auto* end = tok.data() + tok.size();
    const auto r = std::from_chars(tok.data(), end, v);
    if (tok.empty() || r.ec != std::errc{} || r.ptr != end)
        throw table_error(line, what + " '" + tok + "' is not a number");
    return v;
}

std::string name(int line, const std::string& tok, const std::string& what)
{
    if (!is_identifier(tok))
        throw table_error(line, what + " '" + tok + "' is not an identifier");
    if (cxx_keywords.contains(tok))
        throw table_error(line, what + " '" + tok + "' is a C++ keyword; append '_'");
    return tok;
}

struct table {
    std::vector<proc_type> types;
    std::map<std::string, std::size_t, std::less<>> type_index;
    node record;  // kind::sub, the whole control set
};

class parser {
public:
    explicit parser(table& t) : t_(t) {}

    void row(int line, const std::string& text)
    {
        const auto toks = split_ws(text);
        if (toks.empty())
            return;
        const auto& k = toks[0];
        if (k == "type")
            type_row(line, text);
        else if (k == "record")
            record_row(line, toks);
        else if (k == "sub")
            sub_row(line, toks);
        else if (k == "end")
            end_row(line, toks);
        else if (k == "slot")
            slot_row(line, toks);
        else if (k == "word")
            word_row(line, toks);
        else if (k == "reserve")
            reserve_row(line, toks);
        else
            throw table_error(line, "unknown row kind '" + k + "'");
    }

    void finish(int last_line)
    {
        if (!record_seen_)
            throw table_error(last_line, "no record row");
        if (!open_.empty())
            throw table_error(open_.back()->line, "sub-table '" + open_.back()->member + "' has no end row");
    }

private:
    table& t_;
    std::vector<node*> open_;  // record, then nested sub-tables
    std::vector<std::size_t> next_;  // expected offset of the next row in each open struct
    std::set<std::string> struct_names_;
    bool record_seen_ = false;

    void expect(int line, const std::vector<std::string>& toks, std::size_t n, const char* form)
    {
        if (toks.size() != n)
            throw table_error(line, std::string("malformed row, expected: ") + form);
    }

    void type_row(int line, const std::string& text)
    {
        if (!open_.empty())
            throw table_error(line, "type rows belong before the record");
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open
            || !trim(std::string_view(text).substr(close + 1)).empty()
            || text.find('(', open + 1) != std::string::npos || text.find(')') != close)
            throw table_error(line, "malformed row, expected: type <name> <result> ( <type> <name>, ... )");
        const auto head = split_ws(std::string_view(text).substr(0, open));
        if (head.size() < 3)
            throw table_error(line, "malformed row, expected: type <name> <result> ( <type> <name>, ... )");
        proc_type p;
        p.name = name(line, head[1], "procedure type");
        std::string result;
        for (std::size_t i = 2; i < head.size(); ++i)
            result += head[i] + " ";
        p.result = type_text(line, result, "result of " + p.name);
        check_declared(line, p.result);

        const auto inner = trim(std::string_view(text).substr(open + 1, close - open - 1));
        std::set<std::string> seen;
        if (!inner.empty()) {
            std::string_view rest = inner;
            while (true) {
                const auto comma = rest.find(',');
                const auto item = trim(rest.substr(0, comma));
                auto words = split_ws(item);
                if (words.size() < 2)
                    throw table_error(line, p.name + ": parameter '" + item + "' needs a type and a name");
                const auto pname = name(line, words.back(), "parameter");
                if (!seen.insert(pname).second)
                    throw table_error(line, p.name + ": parameter '" + pname + "' given twice");
                words.pop_back();
                std::string ptype;
                for (const auto& w : words)
                    ptype += w + " ";
                param pa{type_text(line, ptype, p.name + " parameter " + pname), pname};
                check_declared(line, pa.type);
                p.params.push_back(std::move(pa));
                if (comma == std::string_view::npos)
                    break;
                rest = rest.substr(comma + 1);
            }
        }
        if (!t_.type_index.emplace(p.name, t_.types.size()).second)
            throw table_error(line, "procedure type '" + p.name + "' declared twice");
        t_.types.push_back(std::move(p));
    }

    // A procedure type used in a signature must come earlier in the table,
    // because the header declares the types in table order.
    void check_declared(int line, const std::string& type) const
    {
        for (const auto& w : split_ws(type)) {
            std::string base = w;
            while (!base.empty() && base.back() == '*')
                base.pop_back();
            if (base.starts_with("f_") && !t_.type_index.contains(base))
                throw table_error(line, "procedure type '" + base + "' is used before its type row");
        }
    }

    void record_row(int line, const std::vector<std::string>& toks)
    {
        expect(line, toks, 3, "record <struct> <size>");
        if (record_seen_)
            throw table_error(line, "second record row");
        record_seen_ = true;
        auto& r = t_.record;
        r.k = kind::sub;
        r.line = line;
        r.type = name(line, toks[1], "struct");
        r.bytes = number(line, toks[2], "size");
        struct_names_.insert(r.type);
        open_.push_back(&r);
        next_.push_back(0);
    }

    node& add(int line, node n)
    {
        if (open_.empty())
            throw table_error(line, "field row outside the record");
        node& parent = *open_.back();
        for (const auto& c : parent.children)
            if (c.member == n.member)
                throw table_error(line, "member '" + n.member + "' already used in this struct (line "
                                            + std::to_string(c.line) + ")");
        const std::size_t expected = next_.back();
        if (n.offset != expected)
            throw table_error(line, "'" + n.member + "' at offset " + std::to_string(n.offset)
                                        + ", but the previous field ends at " + std::to_string(expected));
        if (n.offset + n.bytes > parent.bytes)
            throw table_error(line, "'" + n.member + "' ends at " + std::to_string(n.offset + n.bytes)
                                        + ", beyond the size " + std::to_string(parent.bytes) + " of its struct");
        n.set_offset = parent.set_offset + n.offset;
        n.line = line;
        next_.back() = n.offset + n.bytes;
        parent.children.push_back(std::move(n));
        return parent.children.back();
    }

    void sub_row(int line, const std::vector<std::string>& toks)
    {
        expect(line, toks, 5, "sub <member> <struct> <set offset> <size>");
        if (open_.empty())
            throw table_error(line, "sub row outside the record");
        node n;
        n.k = kind::sub;
        n.member = name(line, toks[1], "member");
        n.type = name(line, toks[2], "struct");
        const auto set_offset = number(line, toks[3], "set offset");
        n.bytes = number(line, toks[4], "size");
        if (n.bytes == 0 || n.bytes % field_bytes != 0)
            throw table_error(line, "size " + toks[4] + " is not a whole number of 8-byte fields");
        if (!struct_names_.insert(n.type).second)
            throw table_error(line, "struct '" + n.type + "' declared twice");
        const auto base = open_.back()->set_offset;
        if (set_offset < base)
            throw table_error(line, "set offset " + toks[3] + " lies before its enclosing struct");
        n.offset = set_offset - base;
        node& added = add(line, std::move(n));
        open_.push_back(&added);
        next_.push_back(0);
    }

    void end_row(int line, const std::vector<std::string>& toks)
    {
        expect(line, toks, 1, "end");
        if (open_.empty())
            throw table_error(line, "end without an open record or sub-table");
        const node& s = *open_.back();
        if (next_.back() != s.bytes)
            throw table_error(line, "'" + (s.member.empty() ? s.type : s.member) + "' (line "
                                        + std::to_string(s.line) + ") has rows up to "
                                        + std::to_string(next_.back()) + " but its size is "
                                        + std::to_string(s.bytes));
        open_.pop_back();
        next_.pop_back();
    }

    void slot_row(int line, const std::vector<std::string>& toks)
    {
        expect(line, toks, 6, "slot <offset> <member> <procedure type> <filled by> <area>");
        node n;
        n.k = kind::slot;
        n.offset = number(line, toks[1], "offset");
        n.member = name(line, toks[2], "member");
        n.type = toks[3];
        n.bytes = field_bytes;
        if (!t_.type_index.contains(n.type))
            throw table_error(line, "unknown procedure type '" + n.type + "'");
        const auto& f = toks[4];
        if (f == "core+system") {
            n.filled_by = "core";
            n.replaced_by_system = true;
        } else if (f == "core" || f == "system" || f == "none") {
            n.filled_by = f;
        } else {
            throw table_error(line, "filled by must be core, system, core+system or none, not '" + f + "'");
        }
        n.area = toks[5];
        if ((n.filled_by == "none") != (n.area == "-"))
            throw table_error(line, "area '-' is for, and only for, slots filled by none");
        if (n.area != "-" && !is_identifier(n.area))
            throw table_error(line, "area '" + n.area + "' is not a word");
        add(line, std::move(n));
    }

    void word_row(int line, const std::vector<std::string>& toks)
    {
        expect(line, toks, 4, "word <offset> <member> <type>");
        node n;
        n.k = kind::word;
        n.offset = number(line, toks[1], "offset");
        n.member = name(line, toks[2], "member");
        n.type = type_text(line, toks[3], "type of " + n.member);
        n.bytes = field_bytes;
        add(line, std::move(n));
    }

    void reserve_row(int line, const std::vector<std::string>& toks)
    {
        expect(line, toks, 5, "reserve <offset> <member> <count> <element type>");
        node n;
        n.k = kind::reserve;
        n.offset = number(line, toks[1], "offset");
        n.member = name(line, toks[2], "member");
        n.count = number(line, toks[3], "count");
        if (n.count == 0)
            throw table_error(line, "a reserve needs at least one element");
        n.type = type_text(line, toks[4], "element type of " + n.member);
        check_declared(line, n.type);
        n.bytes = n.count * field_bytes;
        add(line, std::move(n));
    }
};

table read_table(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    table t;
    parser p(t);
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (const auto hash = text.find('#'); hash != std::string::npos)
            text.erase(hash);
        p.row(line, text);
    }
    p.finish(line);
    return t;
}

// ------------------------------------------------------------- output ---

const char* const banner =
    "// Generated by gen_ctrl_set from ctrl_set.table; do not edit. Change the\n"
    "// table, then build the target regenerate_ctrl_set_header.\n";

std::string signature(const proc_type& p)
{
    std::string s = p.result + " (*)(";
    for (std::size_t i = 0; i < p.params.size(); ++i) {
        if (i)
            s += ", ";
        s += p.params[i].type + " " + p.params[i].name;
    }
    return s + ")";
}

std::string pad(std::string s, std::size_t width)
{
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

void declare_struct(std::ostream& out, const node& s)
{
    for (const auto& c : s.children)
        if (c.k == kind::sub)
            declare_struct(out, c);
    out << "struct " << s.type << " {\n";
    for (const auto& c : s.children) {
        std::string decl;
        switch (c.k) {
        case kind::slot:
        case kind::word:
        case kind::sub: decl = c.type + " " + c.member + ";"; break;
        case kind::reserve: decl = c.type + " " + c.member + "[" + std::to_string(c.count) + "];"; break;
        }
        out << "    " << pad(decl, 60) << "// " << c.set_offset << "\n";
    }
    out << "};\n\n";
}

void assert_fields(std::ostream& out, const node& s, const std::string& record, const std::string& prefix)
{
    for (const auto& c : s.children) {
        const auto path = prefix + c.member;
        out << "static_assert(offsetof(" << record << ", " << path << ") == " << c.set_offset << ");\n";
        out << "static_assert(sizeof(" << s.type << "::" << c.member << ") == " << c.bytes << ");\n";
        if (c.k == kind::sub)
            assert_fields(out, c, record, path + ".");
    }
}

void assert_sizes(std::ostream& out, const node& s)
{
    for (const auto& c : s.children)
        if (c.k == kind::sub)
            assert_sizes(out, c);
    out << "static_assert(sizeof(" << s.type << ") == " << s.bytes << ");\n";
}

std::string ctrl_set_header(const table& t)
{
    std::ostringstream out;
    out << banner
        << "//\n"
        << "// The control set and its procedure types. qn_api.h includes this after\n"
        << "// declaring the pointer and value types that the signatures use. The\n"
        << "// comment after each member is its offset from the start of the record.\n"
        << "#pragma once\n\n"
        << "#include <cstddef>\n#include <cstdint>\n#include <type_traits>\n\n"
        << "namespace qn {\n\n";
    for (const auto& p : t.types)
        out << "using " << p.name << " = " << signature(p) << ";\n";
    out << "\n";
    declare_struct(out, t.record);
    out << "static_assert(std::is_standard_layout_v<" << t.record.type << ">);\n";
    assert_sizes(out, t.record);
    out << "\n";
    assert_fields(out, t.record, t.record.type, "");
    out << "\n}  // namespace qn\n";
    return out.str();
}

void list_fields(std::ostream& out, const node& s, const std::string& prefix, std::size_t& n)
{
    for (const auto& c : s.children) {
        const auto path = prefix + c.member;
        if (c.k == kind::sub) {
            list_fields(out, c, path + ".", n);
            continue;
        }
        const char* k = c.k == kind::slot ? "slot" : c.k == kind::word ? "word" : "reserve";
        const bool proc = c.k == kind::slot || c.type.starts_with("f_");
        out << "    {\"" << path << "\", " << c.set_offset << ", " << c.bytes << ", qn_field_kind::" << k
            << ", \"" << c.filled_by << "\", \"" << c.area << "\", \"" << (proc ? c.type : "") << "\", "
            << (c.replaced_by_system ? "true" : "false") << "},\n";
        ++n;
    }
}

void list_subs(std::ostream& out, const node& s, const std::string& prefix)
{
    for (const auto& c : s.children) {
        if (c.k != kind::sub)
            continue;
        const auto path = prefix + c.member;
        out << "    {\"" << path << "\", \"" << c.type << "\", " << c.set_offset << ", " << c.bytes << "},\n";
        list_subs(out, c, path + ".");
    }
}

std::string catalogue_header(const table& t)
{
    std::ostringstream out;
    out << banner
        << "//\n"
        << "// Every field of the control set as data, in record order: what tests and\n"
        << "// populate checks walk instead of naming each slot.\n"
        << "#pragma once\n\n"
        << "#include <cstddef>\n\n"
        << "#include \"qn_api.h\"\n\n"
        << "namespace qn {\n\n"
        << "enum class qn_field_kind { slot, word, reserve };\n\n"
        << "struct qn_field_info {\n"
        << "    const char* path;       // member path from the record, e.g. \"mem.allocate\"\n"
        << "    std::size_t offset;     // from the start of the record\n"
        << "    std::size_t bytes;\n"
        << "    qn_field_kind kind;\n"
        << "    const char* filled_by;  // slots: \"core\", \"system\" or \"none\"; otherwise \"\"\n"
        << "    const char* area;       // slots: the engine part that implements it; \"-\" when none\n"
        << "    const char* proc_type;  // slots and procedure reserves; otherwise \"\"\n"
        << "    bool replaced_by_system;  // core writes a default, the system module its own\n"
        << "};\n\n"
        << "inline constexpr qn_field_info qn_ctrl_set_fields[] = {\n";
    std::size_t n = 0;
    list_fields(out, t.record, "", n);
    out << "};\n"
        << "inline constexpr std::size_t qn_ctrl_set_field_count = " << n << ";\n"
        << "static_assert(sizeof(qn_ctrl_set_fields) / sizeof(qn_ctrl_set_fields[0]) == "
           "qn_ctrl_set_field_count);\n\n"
        << "struct qn_sub_table_info {\n"
        << "    const char* path;\n"
        << "    const char* type;\n"
        << "    std::size_t offset;\n"
        << "    std::size_t bytes;\n"
        << "};\n\n"
        << "inline constexpr qn_sub_table_info qn_ctrl_set_sub_tables[] = {\n";
    list_subs(out, t.record, "");
    out << "};\n\n}  // namespace qn\n";
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: gen_ctrl_set <table> <outdir>\n";
        return 2;
    }
    const std::string table_path = argv[1];
    try {
        const auto t = read_table(table_path);
        // Both texts are built before either file is touched, so a bad table
        // never leaves one header new and the other stale.
        const auto ctrl = ctrl_set_header(t);
        const auto cat = catalogue_header(t);
        const std::filesystem::path dir = argv[2];
        std::filesystem::create_directories(dir);
        write_file(dir / "qn_ctrl_set_gen.h", ctrl);
        write_file(dir / "qn_slot_catalogue_gen.h", cat);
    } catch (const table_error& e) {
        std::cerr << table_path << ":" << e.line << ": error: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "gen_ctrl_set: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

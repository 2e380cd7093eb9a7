// The engine's text services and hash tables, through the slots of an engine
// that lib_init set up with its system module, each beside a standard-library
// twin run on the same inputs in the same run. Prints engine / std time
// ratios. Goals: hash hit and miss at most 8 x, insert then remove at most
// 6 x (50 target-style keys of about 40 bytes in 307 buckets, against
// std::unordered_map with transparent lookup and reserve); compare, substring
// search, trim and upper case at most 2 x, on 16- and 256-byte ASCII and
// mixed texts. Printed only: 10,000 keys in 433 and in 65536 buckets, and
// compares of texts that differ inside a character. Exits with 1 when a goal
// is missed; --no-goal only prints.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qn_api.h"
#include "qn_utf8.h"

#include "bench_main.h"

namespace {

using namespace qn;

p_qn g_engine = nullptr;

// ------------------------------------------------------------- inputs ---

// Window-title style target names: machine identifier, engine index,
// session uid and name.
std::vector<std::string> target_keys(size_t count, const char* name, unsigned salt)
{
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        char key[96];
        std::snprintf(key, sizeof key, "5A3C91F0E7B2:%04zX:%08X:%s_%zu", i % 7, static_cast<unsigned>(i * 2654435761u) ^ salt,
                      name, i);
        keys.emplace_back(key);
    }
    return keys;
}

// A text of exactly n bytes: ASCII letters, or a mix of one- to four-byte
// characters.
std::string body(size_t n, bool mixed)
{
    static const char* pieces[] = {"a", "\xC3\xA9", "b", "\xE2\x82\xAC", "c", "\xF0\x9F\x98\x80", "d", "\xC3\x9F"};
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) {
        std::string piece = mixed ? pieces[i % 8] : std::string(1, static_cast<char>('a' + i % 26));
        if (s.size() + piece.size() > n) piece = "z";
        s += piece;
    }
    return s;
}

struct text_inputs {
    std::string first, second;   // equal but for the last character
    std::string wide_first, wide_second;
    std::string hay, needle;     // the needle ends the hay
    std::string padded;          // blanks round the body
};

text_inputs build_inputs(size_t n, bool mixed)
{
    text_inputs in;
    in.first = body(n - 1, mixed) + "y";
    in.second = body(n - 1, mixed) + "z";
    // The same texts, but differing inside a two-byte character.
    in.wide_first = body(n - 2, mixed) + "\xC3\xA9";
    in.wide_second = body(n - 2, mixed) + "\xC3\xA8";
    in.hay = in.first;
    in.needle = in.hay.substr(n - n / 4);
    std::string core = body(n - 6, mixed);
    in.padded = " \t " + core + " \n ";
    return in;
}

// Built once: a case and its twin read the very same bytes at the same
// addresses, so that alignment cannot favour either.
const text_inputs& inputs(size_t n, bool mixed)
{
    static std::map<std::pair<size_t, bool>, text_inputs> made;
    auto found = made.find({n, mixed});
    if (found == made.end()) found = made.emplace(std::make_pair(n, mixed), build_inputs(n, mixed)).first;
    return found->second;
}

const std::vector<std::string>& keys_of(size_t count, bool present)
{
    static std::map<std::pair<size_t, bool>, std::vector<std::string>> made;
    auto found = made.find({count, present});
    if (found == made.end())
        found = made.emplace(std::make_pair(count, present),
                             present ? target_keys(count, "channel", 0) : target_keys(count, "target", 0x5555))
                    .first;
    return found->second;
}

// ------------------------------------------------------------- twins ---

struct sv_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using std_table = std::unordered_map<std::string, void*, sv_hash, std::equal_to<>>;

const char* kBlanks = "\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0B\x0C\r\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                      "\x1A\x1B\x1C\x1D\x1E\x1F \x7F";

std::string std_trim(const char* text)
{
    std::string_view s(text);
    size_t start = s.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(kBlanks);
    return std::string(s.substr(start, end - start + 1));
}

const std::ctype<wchar_t>& wide_ctype()
{
    static const std::locale utf8("C.UTF-8");
    return std::use_facet<std::ctype<wchar_t>>(utf8);
}

std::string std_upper(const char* text, const std::ctype<wchar_t>& ct)
{
    std::string out;
    std::string_view s(text);
    out.reserve(s.size());
    auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        qn_utf8_char c = qn_utf8_next(bytes + i, s.size() - i);
        i += c.len;
        qn_utf8_append(out, static_cast<char32_t>(ct.toupper(static_cast<wchar_t>(c.cp))));
    }
    return out;
}

// ------------------------------------------------------- text cases ---

enum class text_op { compare, compare_in_character, find, trim, upper };

void text_engine(benchmark::State& state, text_op op, size_t n, bool mixed)
{
    const text_inputs& in = inputs(n, mixed);
    p_qn e = g_engine;
    auto& s = e->str;
    for (auto _ : state) {
        switch (op) {
        case text_op::compare: benchmark::DoNotOptimize(s.compare_str(e, in.first.c_str(), in.second.c_str())); break;
        case text_op::compare_in_character:
            benchmark::DoNotOptimize(s.compare_str(e, in.wide_first.c_str(), in.wide_second.c_str()));
            break;
        case text_op::find: benchmark::DoNotOptimize(s.substr_find(e, in.hay.c_str(), in.needle.c_str())); break;
        case text_op::trim: benchmark::DoNotOptimize(s.trim(e, in.padded.c_str())); break;
        case text_op::upper: benchmark::DoNotOptimize(s.to_upper_case(e, in.first.c_str())); break;
        }
    }
}

void text_std(benchmark::State& state, text_op op, size_t n, bool mixed)
{
    const text_inputs& in = inputs(n, mixed);
    const std::ctype<wchar_t>& ct = wide_ctype();
    for (auto _ : state) {
        switch (op) {
        case text_op::compare:
            benchmark::DoNotOptimize(std::string_view(in.first.c_str()).compare(std::string_view(in.second.c_str())));
            break;
        case text_op::compare_in_character:
            benchmark::DoNotOptimize(
                std::string_view(in.wide_first.c_str()).compare(std::string_view(in.wide_second.c_str())));
            break;
        case text_op::find:
            benchmark::DoNotOptimize(std::string_view(in.hay.c_str()).find(std::string_view(in.needle.c_str())));
            break;
        case text_op::trim: benchmark::DoNotOptimize(std_trim(in.padded.c_str())); break;
        case text_op::upper: benchmark::DoNotOptimize(std_upper(in.first.c_str(), ct)); break;
        }
    }
}

// ------------------------------------------------------- hash cases ---

enum class hash_op { hit, miss, insert_remove };

int g_marker = 0;

void hash_engine(benchmark::State& state, hash_op op, size_t count, int64_t buckets)
{
    p_qn e = g_engine;
    auto& h = e->list.hash;
    const std::vector<std::string>& keys = keys_of(count, true);
    const std::vector<std::string>& absent = keys_of(count, false);
    void* table = h.table_create(e, e->module, buckets);
    if (op != hash_op::insert_remove)
        for (const std::string& k : keys) h.entry_new(e, k.c_str(), table, &g_marker, 0);
    for (auto _ : state) {
        switch (op) {
        case hash_op::hit:
            for (const std::string& k : keys) benchmark::DoNotOptimize(h.entry_datum_from_key(e, table, k.c_str()));
            break;
        case hash_op::miss:
            for (const std::string& k : absent) benchmark::DoNotOptimize(h.entry_datum_from_key(e, table, k.c_str()));
            break;
        case hash_op::insert_remove:
            for (const std::string& k : keys) benchmark::DoNotOptimize(h.entry_new(e, k.c_str(), table, &g_marker, 0));
            for (const std::string& k : keys) benchmark::DoNotOptimize(h.entry_remove(e, table, k.c_str()));
            break;
        }
    }
    if (op == hash_op::hit && h.entry_datum_from_key(e, table, keys[0].c_str()) != &g_marker)
        state.SkipWithError("key not found");
    h.table_destroy(e, table);
}

void hash_std(benchmark::State& state, hash_op op, size_t count, int64_t buckets)
{
    const std::vector<std::string>& keys = keys_of(count, true);
    const std::vector<std::string>& absent = keys_of(count, false);
    std_table table;
    table.reserve(count);
    if (op != hash_op::insert_remove)
        for (const std::string& k : keys) table.emplace(k, &g_marker);
    for (auto _ : state) {
        switch (op) {
        case hash_op::hit:
            for (const std::string& k : keys) benchmark::DoNotOptimize(table.find(std::string_view(k.c_str())));
            break;
        case hash_op::miss:
            for (const std::string& k : absent) benchmark::DoNotOptimize(table.find(std::string_view(k.c_str())));
            break;
        case hash_op::insert_remove:
            for (const std::string& k : keys) benchmark::DoNotOptimize(table.emplace(k.c_str(), &g_marker));
            for (const std::string& k : keys) {
                auto it = table.find(std::string_view(k.c_str()));
                if (it != table.end()) table.erase(it);
            }
            break;
        }
    }
}

// ------------------------------------------------------------- runner ---

qn::bench::twin_cases g_pairs("std");

template <class Engine, class Std, class... Args>
void register_pair(const std::string& name, double goal, Engine engine_case, Std std_case, Args... args)
{
    g_pairs.add(name, goal, false, engine_case, std_case, args...);
}

int start()
{
    const struct {
        const char* name;
        text_op op;
    } text_ops[] = {{"compare", text_op::compare}, {"find", text_op::find}, {"trim", text_op::trim},
                    {"upper", text_op::upper}};
    for (const auto& t : text_ops)
        for (size_t n : {16, 256})
            for (bool mixed : {false, true})
                register_pair(std::string("text/") + t.name + "/" + std::to_string(n) + (mixed ? "/mixed" : "/ascii"),
                              2.0, text_engine, text_std, t.op, n, mixed);
    // Where the texts differ inside a character, the engine also checks that
    // both characters are whole, which a byte comparison never does.
    for (size_t n : {16, 256})
        register_pair("text/compare/" + std::to_string(n) + "/mixed_in_character", 0.0, text_engine, text_std,
                      text_op::compare_in_character, n, true);
    register_pair("hash/50_in_307/hit", 8.0, hash_engine, hash_std, hash_op::hit, size_t{50}, int64_t{307});
    register_pair("hash/50_in_307/miss", 8.0, hash_engine, hash_std, hash_op::miss, size_t{50}, int64_t{307});
    register_pair("hash/50_in_307/insert_remove", 6.0, hash_engine, hash_std, hash_op::insert_remove, size_t{50},
                  int64_t{307});
    register_pair("hash/10000_in_433/hit", 0.0, hash_engine, hash_std, hash_op::hit, size_t{10000}, int64_t{433});
    register_pair("hash/10000_in_65536/hit", 0.0, hash_engine, hash_std, hash_op::hit, size_t{10000},
                  int64_t{65536});

    if (lib_init(&g_engine) != QN_OK || g_engine->str.trim == nullptr) {
        std::cerr << "no engine with its system module" << std::endl;
        return 1;
    }
    return 0;
}

int finish(const qn::bench::reporter& reporter, bool goal) { return g_pairs.judge(reporter, goal); }

}  // namespace

// Enough for nanosecond cases, and the whole run stays under a minute.
const qn::bench::program qn::bench::this_program{{"--benchmark_min_time=0.1"}, nullptr, start, finish};

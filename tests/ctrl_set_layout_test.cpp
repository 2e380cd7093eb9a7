// The control set is compiled separately into the core, the system module
// and the program, so its layout is checked here from two sides: the field
// catalogue (what populate and the slot counts rely on) and the record
// declaration itself (what every caller's member access compiles to).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qn_api.h"
#include "qn_slot_catalogue_gen.h"

namespace {

using namespace qn;
using std::string_view;
using record = _s_qn_ctrl_set_1_1;

// Returns pointers into the static catalogue, in catalogue order.
// EachProcedureTypeFillsOneSlotExceptTheRepeatedOnes relies on that order when it compares lists
// of paths.
std::vector<const qn_field_info*> fields_where(bool (*pred)(const qn_field_info&))
{
    std::vector<const qn_field_info*> out;
    for (const auto& f : qn_ctrl_set_fields)
        if (pred(f))
            out.push_back(&f);
    return out;
}

bool is_slot(const qn_field_info& f) { return f.kind == qn_field_kind::slot; }

// Linear scan that returns the first entry whose path matches, or nullptr when none does.
// CatalogueCoversEveryByteOnce checks that no path is listed twice, so the first match is the only
// one.
const qn_field_info* field(string_view path)
{
    for (const auto& f : qn_ctrl_set_fields)
        if (path == f.path)
            return &f;
    return nullptr;
}

// Collects paths into a set, so the comparisons that use it ignore catalogue order and collapse
// duplicates.
std::set<std::string> paths(const std::vector<const qn_field_info*>& fs)
{
    std::set<std::string> out;
    for (const auto* f : fs)
        out.insert(f->path);
    return out;
}

// ------------------------------------------------------------ slot counts ---

TEST(CtrlSetSlots, CountsByWhoFillsThem)
{
    // Every slot falls into exactly one of core, system or none. A slot that is also
    // replaced_by_system is counted under core as well as under replaced.
    const auto slots = fields_where(is_slot);
    std::size_t core = 0, system_only = 0, none = 0, replaced = 0;
    for (const auto* s : slots) {
        const string_view by = s->filled_by;
        // Any other owner string is reported here and then left out of all three counts.
        if (by == "core")
            ++core;
        else if (by == "system")
            ++system_only;
        else if (by == "none")
            ++none;
        else
            ADD_FAILURE() << s->path << " filled by '" << by << "'";
        // A system replacement is only allowed on a slot the core already fills with a default.
        // That is why replaced is counted on top of core and not on its own.
        if (s->replaced_by_system) {
            EXPECT_EQ(by, "core") << s->path << ": only a core default can be replaced";
            ++replaced;
        }
    }
    // The numbers are consistent with each other. Two slots are replaced, so 63 - 2 = 61 are
    // system-only. 180 + 61 = 241 slots are non-zero, and 241 + 10 empty slots = 251.
    EXPECT_EQ(slots.size(), 251u);
    EXPECT_EQ(core, 180u) << "non-zero slots after populate by the core alone";
    EXPECT_EQ(system_only + replaced, 63u) << "slots the system module writes";
    EXPECT_EQ(none, 10u);
    EXPECT_EQ(core + system_only, 241u) << "non-zero slots once the system module is in";
}

TEST(CtrlSetSlots, TheTenEmptySlots)
{
    // The captureless lambda converts to the plain function pointer that fields_where takes.
    const auto empty = fields_where([](const qn_field_info& f) { return is_slot(f) && string_view(f.filled_by) == "none"; });
    const std::set<std::string> expected = {
        "local.latency_pop",     "local.latency_push",         "local.real_equal",
        "local.percent_equal",   "local.percent_less_than",    "local.percent_more_than",
        "mem.allocated_count",   "mem.allocated_phys",         "mem.allocated_reqst",
        "sys.time_compare",
    };
    EXPECT_EQ(paths(empty), expected);
}

TEST(CtrlSetSlots, OnlyStringResourceAndCompareStrAreReplacedDefaults)
{
    // Checks replaced_by_system alone, without is_slot. A non-slot field carrying the flag would
    // therefore show up here as an extra path.
    const auto replaced = fields_where([](const qn_field_info& f) { return f.replaced_by_system; });
    EXPECT_EQ(paths(replaced), (std::set<std::string>{"local.string_resource", "str.compare_str"}));
}

// The area says which part of the engine must supply a slot; a slot filled by
// the system module must name one of its parts, and a core slot one of ours.
TEST(CtrlSetSlots, AreasMatchWhoFillsTheSlot)
{
    // These are the core's areas. Owners other than none and system fall into the else branch
    // below and are checked against this set.
    const std::set<string_view> core_areas = {"errors",  "core",     "box",    "libraries", "memory",
                                              "modules", "sessions", "strings", "datum",    "tables",
                                              "hash",    "index",    "threads", "serial",   "timers",
                                              "colour"};
    const std::set<string_view> system_areas = {"text",     "time",   "folders", "values",
                                                "messages", "params", "modtest"};
    for (const auto* s : fields_where(is_slot)) {
        const string_view by = s->filled_by, area = s->area;
        // An empty slot belongs to no part of the engine, so its area must be the placeholder.
        if (by == "none") {
            EXPECT_EQ(area, "-") << s->path;
        } else if (by == "system") {
            EXPECT_TRUE(system_areas.contains(area)) << s->path << " in area " << area;
        } else {
            EXPECT_TRUE(core_areas.contains(area)) << s->path << " in area " << area;
        }
    }
    // The area is not always the prefix of the path. local.string_resource is a replaced default,
    // yet it stays in the core area.
    const std::pair<string_view, string_view> spot_checks[] = {
        {"noop", "core"},          {"local.string_resource", "core"}, {"str.compare_str", "strings"},
        {"mod.message_test", "modtest"}, {"sys.file_absolute", "libraries"}, {"sys.datum_same", "datum"},
        {"sys.sitoa", "strings"},  {"sys.information_box", "box"},   {"sys.fmt_err_msg", "errors"},
        {"mem.init", "memory"},    {"str.init", "strings"},          {"sys.time_stamp_jitter", "time"},
    };
    for (const auto& [path, area] : spot_checks) {
        const auto* f = field(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(string_view(f->area), area) << path;
    }
}

// A slot given its neighbour's type would still fit the layout; only the
// types the record really repeats may appear more than once.
TEST(CtrlSetSlots, EachProcedureTypeFillsOneSlotExceptTheRepeatedOnes)
{
    // Slots are grouped by the text of their procedure type. Within each group they keep catalogue
    // order, which is rising offset.
    std::map<std::string, std::vector<std::string>> by_type;
    for (const auto* s : fields_where(is_slot))
        by_type[s->proc_type].push_back(s->path);
    // Each list must be in catalogue order to compare equal. For example, mem.init (33056) comes
    // before mem.term (33064).
    const std::map<std::string, std::vector<std::string>> repeated = {
        {"f_qn_engine_call", {"mem.init", "mem.term", "str.init", "str.term"}},
        {"f_qn_mem_allocated", {"mem.allocated_count", "mem.allocated_phys", "mem.allocated_reqst"}},
        {"f_qn_sys_file_extract_str", {"sys.file_extract_path", "sys.file_extract_dir"}},
    };
    // An empty type would gather all untyped slots under one key. The first check below reports
    // them through the first of those paths.
    for (const auto& [type, users] : by_type) {
        EXPECT_FALSE(type.empty()) << users.front() << " has no procedure type";
        if (const auto it = repeated.find(type); it != repeated.end()) {
            EXPECT_EQ(users, it->second) << type;
        } else {
            EXPECT_EQ(users.size(), 1u) << type << " fills " << users.front() << " and others";
        }
    }
}

// ------------------------------------------------------------------ layout ---

TEST(CtrlSetLayout, CatalogueCoversEveryByteOnce)
{
    // Walks the catalogue as a tiling. Each field must start exactly where the previous one ended.
    std::size_t next = 0;
    std::set<string_view> seen;
    for (const auto& f : qn_ctrl_set_fields) {
        EXPECT_EQ(f.offset, next) << f.path << " leaves a gap or overlaps";
        // Every field is 8-aligned and, apart from reserves, exactly 8 bytes: one pointer or one
        // 64-bit word.
        EXPECT_EQ(f.offset % 8, 0u) << f.path;
        if (f.kind == qn_field_kind::reserve) {
            EXPECT_TRUE(f.bytes > 0 && f.bytes % 8 == 0) << f.path;
        } else {
            EXPECT_EQ(f.bytes, 8u) << f.path;
        }
        if (f.kind != qn_field_kind::slot) {
            EXPECT_EQ(string_view(f.filled_by), "") << f.path;
        }
        // insert returns false for a path already seen, which catches duplicates that field()
        // would silently hide.
        EXPECT_TRUE(seen.insert(f.path).second) << f.path << " listed twice";
        next = f.offset + f.bytes;
    }
    // The end of the walk must be the declared size. For example, internal at 102600 plus 8 bytes
    // gives 102608.
    EXPECT_EQ(next, sizeof(record));
    EXPECT_EQ(sizeof(record), 102608u);
    EXPECT_EQ(sizeof(record), QN_CTRL_SET_SIZE);
    EXPECT_EQ(offsetof(record, internal), 102600u);
    const auto* internal = field("internal");
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->offset, 102600u);
    // The pointer comparison shows that internal is the catalogue's last entry, not just that some
    // entry has its offset.
    EXPECT_EQ(&qn_ctrl_set_fields[qn_ctrl_set_field_count - 1], internal) << "the record ends with internal";
}

// Each case holds the expected place of a sub-table, the catalogue's side of it, and the
// compiler's offsetof/sizeof side of it, so the test can check all three against each other.
struct sub_table_case {
    const char* path;
    std::size_t offset;
    std::size_t bytes;
    std::size_t declared_offset;
    std::size_t declared_bytes;
};

TEST(CtrlSetLayout, SubTablesStartAndEndWhereTheyMust)
{
    // The sub-tables are contiguous. For example, local ends at 136 + 32920 = 33056, where mem
    // begins. list (12616 bytes) is exactly list.table 4248 + list.hash 4184 + list.index 4184.
    // param ends at 100400 + 2160 = 102560, where datum_stack lies.
    const sub_table_case cases[] = {
        {"local", 136, 32920, offsetof(record, local), sizeof(s_qn_ctrl_local_1)},
        {"mem", 33056, 2240, offsetof(record, mem), sizeof(s_qn_ctrl_mem_1)},
        {"mod", 35296, 2224, offsetof(record, mod), sizeof(s_qn_ctrl_mod_1)},
        {"sess", 37520, 2192, offsetof(record, sess), sizeof(s_qn_ctrl_sess_1)},
        {"str", 39712, 8472, offsetof(record, str), sizeof(s_qn_ctrl_str_1)},
        {"sys", 48184, 33320, offsetof(record, sys), sizeof(s_qn_ctrl_sys_1)},
        {"datum", 81504, 4168, offsetof(record, datum), sizeof(s_qn_ctrl_datum_1)},
        {"list", 85672, 12616, offsetof(record, list), sizeof(s_qn_ctrl_list_1)},
        {"list.table", 85672, 4248, offsetof(record, list.table), sizeof(s_qn_ctrl_table_1)},
        {"list.hash", 89920, 4184, offsetof(record, list.hash), sizeof(s_qn_ctrl_hash_1)},
        {"list.index", 94104, 4184, offsetof(record, list.index), sizeof(s_qn_ctrl_index_1)},
        {"msg", 98288, 2112, offsetof(record, msg), sizeof(s_qn_ctrl_msg_1)},
        {"param", 100400, 2160, offsetof(record, param), sizeof(s_qn_ctrl_param_1)},
    };
    // The set of sub-tables that the generated header lists. It must match the cases exactly,
    // which is checked at the end.
    std::set<std::string> listed;
    for (const auto& sub : qn_ctrl_set_sub_tables)
        listed.insert(sub.path);
    std::set<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expected.insert(c.path);
        EXPECT_EQ(c.declared_offset, c.offset);
        EXPECT_EQ(c.declared_bytes, c.bytes);

        // The trailing dot keeps a prefix from matching a neighbouring top-level name. Without it,
        // "datum" would also match datum_stack and datum_stack_top.
        const std::string prefix = std::string(c.path) + ".";
        const qn_field_info* first = nullptr;
        const qn_field_info* last = nullptr;
        // For list, the prefix also picks up the nested list.table, list.hash and list.index
        // fields. So its first field is list.table's first, and its last is list.index.reserve.
        for (const auto& f : qn_ctrl_set_fields)
            if (string_view(f.path).starts_with(prefix)) {
                if (!first)
                    first = &f;
                last = &f;
            }
        // ASSERT stops this case here, because last would be null as well and is dereferenced
        // below.
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->offset, c.offset) << "first field " << first->path;
        EXPECT_EQ(last->offset + last->bytes, c.offset + c.bytes) << "last field " << last->path;
        // Spare room at the end lets a later version add fields without
        // moving anything.
        EXPECT_EQ(last->kind, qn_field_kind::reserve) << last->path;

        // A case missing from qn_ctrl_set_sub_tables simply finds no match here. The listed ==
        // expected check catches it instead.
        for (const auto& sub : qn_ctrl_set_sub_tables)
            if (c.path == string_view(sub.path)) {
                EXPECT_EQ(sub.offset, c.offset);
                EXPECT_EQ(sub.bytes, c.bytes);
            }
    }
    EXPECT_EQ(listed, expected);
}

// Carries the element count rather than the byte size, so that the 8-bytes-per-element rule is
// applied in the loop.
struct reserve_case {
    const char* path;
    std::size_t offset;
    std::size_t count;
    const char* element;
    std::size_t declared_offset;
    std::size_t declared_bytes;
};

TEST(CtrlSetLayout, ReserveArrays)
{
    // Each reserve fills the space up to the next named field. For example, local.reserve runs
    // from 192 to 192 + 2048*8 = 16576 (local.machine_id), and msg.reserve runs from 98360 to
    // 98360 + 255*8 = 100400 (param).
    const reserve_case cases[] = {
        {"local.reserve", 192, 2048, "f_qn_call", offsetof(record, local.reserve), sizeof(s_qn_ctrl_local_1::reserve)},
        {"local.reserve_data", 16672, 2048, "", offsetof(record, local.reserve_data),
         sizeof(s_qn_ctrl_local_1::reserve_data)},
        {"mem.reserve", 33248, 256, "f_qn_call", offsetof(record, mem.reserve), sizeof(s_qn_ctrl_mem_1::reserve)},
        {"mod.reserve", 35472, 256, "f_qn_call", offsetof(record, mod.reserve), sizeof(s_qn_ctrl_mod_1::reserve)},
        {"sess.reserve", 37664, 256, "f_qn_call", offsetof(record, sess.reserve), sizeof(s_qn_ctrl_sess_1::reserve)},
        {"str.reserve", 39992, 1024, "f_qn_call", offsetof(record, str.reserve), sizeof(s_qn_ctrl_str_1::reserve)},
        {"sys.reserve", 48736, 4096, "f_qn_call", offsetof(record, sys.reserve), sizeof(s_qn_ctrl_sys_1::reserve)},
        {"datum.reserve", 81576, 512, "f_qn_call", offsetof(record, datum.reserve),
         sizeof(s_qn_ctrl_datum_1::reserve)},
        {"list.table.reserve", 85824, 512, "f_qn_call", offsetof(record, list.table.reserve),
         sizeof(s_qn_ctrl_table_1::reserve)},
        {"list.hash.reserve", 90008, 512, "f_qn_call", offsetof(record, list.hash.reserve),
         sizeof(s_qn_ctrl_hash_1::reserve)},
        {"list.index.reserve", 94192, 512, "f_qn_call", offsetof(record, list.index.reserve),
         sizeof(s_qn_ctrl_index_1::reserve)},
        {"msg.reserve", 98360, 255, "f_qn_call", offsetof(record, msg.reserve), sizeof(s_qn_ctrl_msg_1::reserve)},
        {"param.reserve", 100520, 255, "f_qn_call", offsetof(record, param.reserve),
         sizeof(s_qn_ctrl_param_1::reserve)},
    };
    std::set<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expected.insert(c.path);
        const auto* f = field(c.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->kind, qn_field_kind::reserve);
        EXPECT_EQ(f->offset, c.offset);
        // Each reserve element, whether a function pointer or a word, is 8 bytes.
        EXPECT_EQ(f->bytes, c.count * 8);
        EXPECT_EQ(string_view(f->proc_type), c.element);
        EXPECT_EQ(c.declared_offset, c.offset);
        EXPECT_EQ(c.declared_bytes, c.count * 8);
    }
    // The set of reserve fields must be exactly the cases above, so adding a reserve to the
    // catalogue requires adding a case here.
    EXPECT_EQ(paths(fields_where([](const qn_field_info& f) { return f.kind == qn_field_kind::reserve; })),
              expected);
}

// kind is compared as well as offset, because a word placed where a slot should be would still
// tile the layout correctly.
struct field_case {
    const char* path;
    std::size_t offset;
    qn_field_kind kind;
    std::size_t declared_offset;
};

// Fields whose place other parts of the engine name directly, plus the ones
// that sit between slots and are easy to misplace by one.
TEST(CtrlSetLayout, NamedFieldsInCatalogueAndDeclarationAgree)
{
    using K = qn_field_kind;
    // Several entries sit between neighbours of a different kind. local.real_equal is a slot at
    // 16584, between the words local.machine_id (16576) and local.reserved_real (16592).
    const field_case cases[] = {
        {"version", 0, K::word, offsetof(record, version)},
        {"name", 16, K::word, offsetof(record, name)},
        {"core", 48, K::word, offsetof(record, core)},
        {"error_push_code", 80, K::slot, offsetof(record, error_push_code)},
        {"error_push_str", 88, K::slot, offsetof(record, error_push_str)},
        {"notify_global_install", 120, K::slot, offsetof(record, notify_global_install)},
        {"reserved_header", 128, K::word, offsetof(record, reserved_header)},
        {"local.error_flags", 136, K::word, offsetof(record, local.error_flags)},
        {"local.machine_id", 16576, K::word, offsetof(record, local.machine_id)},
        {"local.real_equal", 16584, K::slot, offsetof(record, local.real_equal)},
        {"local.reserved_real", 16592, K::word, offsetof(record, local.reserved_real)},
        {"local.reserved_word", 16600, K::word, offsetof(record, local.reserved_word)},
        {"local.created", 16632, K::word, offsetof(record, local.created)},
        {"local.string_resource", 16656, K::slot, offsetof(record, local.string_resource)},
        {"local.str_res_internal", 16664, K::word, offsetof(record, local.str_res_internal)},
        {"mem.init", 33056, K::slot, offsetof(record, mem.init)},
        {"mem.term", 33064, K::slot, offsetof(record, mem.term)},
        {"mem.internal", 33072, K::word, offsetof(record, mem.internal)},
        {"mem.allocate", 33080, K::slot, offsetof(record, mem.allocate)},
        {"mem.allocated_count", 33128, K::slot, offsetof(record, mem.allocated_count)},
        {"mem.allocated_phys", 33136, K::slot, offsetof(record, mem.allocated_phys)},
        {"mem.allocated_reqst", 33144, K::slot, offsetof(record, mem.allocated_reqst)},
        {"mem.owner_engine", 33176, K::slot, offsetof(record, mem.owner_engine)},
        {"mem.enum_", 33184, K::slot, offsetof(record, mem.enum_)},
        {"mem.records", 33224, K::word, offsetof(record, mem.records)},
        {"mem.record_count", 33240, K::word, offsetof(record, mem.record_count)},
        {"mod.register_", 35296, K::slot, offsetof(record, mod.register_)},
        {"mod.message_test", 35464, K::slot, offsetof(record, mod.message_test)},
        {"sess.uid_open", 37576, K::slot, offsetof(record, sess.uid_open)},
        {"str.internal", 39728, K::word, offsetof(record, str.internal)},
        {"str.sysstr_buffer_release", 39776, K::slot, offsetof(record, str.sysstr_buffer_release)},
        {"str.compare_str", 39896, K::slot, offsetof(record, str.compare_str)},
        {"str.hex_to_uint", 39984, K::slot, offsetof(record, str.hex_to_uint)},
        {"sys.time_now", 48216, K::slot, offsetof(record, sys.time_now)},
        {"sys.ms_day", 48224, K::word, offsetof(record, sys.ms_day)},
        {"sys.tenth_ms_day", 48232, K::word, offsetof(record, sys.tenth_ms_day)},
        {"sys.time_ms_between", 48240, K::slot, offsetof(record, sys.time_ms_between)},
        {"sys.time_compare", 48288, K::slot, offsetof(record, sys.time_compare)},
        {"sys.file_exists", 48528, K::slot, offsetof(record, sys.file_exists)},
        {"sys.file_extract_path", 48536, K::slot, offsetof(record, sys.file_extract_path)},
        {"sys.file_extract_dir", 48544, K::slot, offsetof(record, sys.file_extract_dir)},
        {"sys.thread_set_priority", 48728, K::slot, offsetof(record, sys.thread_set_priority)},
        {"list.table.sort", 85688, K::slot, offsetof(record, list.table.sort)},
        {"list.table.max_columns", 85816, K::word, offsetof(record, list.table.max_columns)},
        {"list.hash.term", 90000, K::slot, offsetof(record, list.hash.term)},
        {"list.index.entry", 94184, K::slot, offsetof(record, list.index.entry)},
        {"msg.chan_send", 98344, K::slot, offsetof(record, msg.chan_send)},
        {"msg.internal", 98352, K::word, offsetof(record, msg.internal)},
        {"param.notify_remove", 100504, K::slot, offsetof(record, param.notify_remove)},
        {"param.internal", 100512, K::word, offsetof(record, param.internal)},
        {"datum_stack", 102560, K::word, offsetof(record, datum_stack)},
        {"datum_stack_top", 102568, K::word, offsetof(record, datum_stack_top)},
        {"datum_stack_capacity", 102576, K::word, offsetof(record, datum_stack_capacity)},
        {"reserved_tail", 102584, K::word, offsetof(record, reserved_tail)},
        {"datum_stack_limit", 102592, K::word, offsetof(record, datum_stack_limit)},
        {"internal", 102600, K::word, offsetof(record, internal)},
    };
    // Each case checks the catalogue against both the expected offset and offsetof, so all three
    // must agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto* f = field(c.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->offset, c.offset);
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(c.declared_offset, c.offset);
    }
}

// ------------------------------------------------------- procedure types ---

// The parameter types are the calling convention between separately built
// libraries: a 32-bit parameter declared 64-bit, or a value passed where a
// pointer is expected, breaks the call without a diagnostic.
static_assert(std::is_same_v<f_qn_call, void (*)()>);
// The pointer types must match exactly, including the width of the integers. is_same_v rejects
// int32_t where int64_t is declared.
static_assert(std::is_same_v<f_qn_engine_call, int64_t (*)(p_qn)>);
static_assert(std::is_same_v<f_qn_thread_call, uint32_t (*)(void*)>);
static_assert(std::is_same_v<f_qn_timer_callback, void (*)(p_qn, p_qn_datum, int64_t, void*)>);
static_assert(std::is_same_v<f_qn_action, int64_t (*)(p_qn, void*, void*, p_qn_typed_datum, uint64_t)>);
static_assert(std::is_same_v<f_qn_error_push_str, void (*)(p_qn, int64_t, uint64_t, p_qn_str, int64_t)>);
static_assert(std::is_same_v<f_qn_mem_allocate, void* (*)(p_qn, void*, uint64_t, int64_t)>);
static_assert(std::is_same_v<f_qn_mem_owner_engine, p_qn (*)(void*)>);
static_assert(std::is_same_v<f_qn_mod_message, int64_t (*)(p_qn, uint64_t, void*, int64_t, uint64_t, void*)>);
// This type returns a double, unlike the int64_t status most procedure types return, so a slot
// filled with a differently typed function would not convert.
static_assert(std::is_same_v<f_qn_sess_collection_created, double (*)(p_qn, void*)>);
static_assert(std::is_same_v<f_qn_str_next_buffer, pp_qn_str (*)(p_qn, p_qn_sint)>);
static_assert(std::is_same_v<f_sysstr_buffer_next, pp_sysstr (*)(p_qn, p_qn_sint)>);
// Returns a 32-bit code, not the 64-bit status the other error calls use.
static_assert(std::is_same_v<f_qn_error_get_last_code, uint32_t (*)(p_qn)>);
// The last two parameters are 32-bit, so the call can't be declared with uniform 64-bit
// parameters.
static_assert(std::is_same_v<f_qn_sys_sitoa, int64_t (*)(p_qn, int64_t, char*, int32_t, int32_t)>);
static_assert(std::is_same_v<f_qn_sys_timer_create, void* (*)(p_qn, uint64_t, f_qn_timer_callback, t_qn_datum)>);
// The typed datum is passed by value as a struct, not through a pointer, so its size and layout
// are part of the call.
static_assert(std::is_same_v<f_qn_sys_datum_to_str, p_qn_str (*)(p_qn, _s_qn_typed_datum)>);
static_assert(std::is_same_v<f_qn_sys_type_to_str, p_qn_str (*)(p_qn, s_qn_datum_info)>);
static_assert(std::is_same_v<f_qn_thread_exit, int64_t (*)(p_qn, void*, uint32_t)>);
static_assert(std::is_same_v<f_qn_hash_entry_new, void* (*)(p_qn, p_qn_str, void*, void*, int64_t)>);
static_assert(std::is_same_v<f_qn_table_entry_retrieve, p_qn_datum (*)(p_qn, void*, int64_t, int64_t)>);
// Mixes a by-value datum with a pointer parameter in one call.
static_assert(std::is_same_v<f_qn_index_list_add, int64_t (*)(p_qn, void*, _s_qn_typed_datum, p_qn_index)>);
static_assert(std::is_same_v<f_qn_msg_trgt_create, void* (*)(p_qn, p_qn_str, uint8_t, uint64_t, f_qn_msg_proc)>);
static_assert(std::is_same_v<f_qn_msg_chan_type, uint8_t (*)(p_qn, void*)>);
static_assert(
    std::is_same_v<f_qn_param_create, void* (*)(p_qn, void*, p_qn_str, void*, void*, p_qn_typed_datum, uint64_t)>);

// Slots with a shared type and the slot types of the repeated entries.
static_assert(std::is_same_v<decltype(s_qn_ctrl_mem_1::init), f_qn_engine_call>);
// These check the member types directly, so a slot declared with a neighbour's type fails to
// compile even if the catalogue text still says the right thing.
static_assert(std::is_same_v<decltype(s_qn_ctrl_str_1::term), f_qn_engine_call>);
static_assert(std::is_same_v<decltype(s_qn_ctrl_mem_1::allocated_reqst), f_qn_mem_allocated>);
static_assert(std::is_same_v<decltype(s_qn_ctrl_sys_1::file_extract_dir), f_qn_sys_file_extract_str>);
static_assert(std::is_same_v<decltype(s_qn_ctrl_str_1::compare_str), f_qn_str_compare_str>);
// Reserve arrays are declared with their element type and count. The catalogue's byte size of
// count*8 must follow from this.
static_assert(std::is_same_v<decltype(s_qn_ctrl_mem_1::reserve), f_qn_call[256]>);
static_assert(std::is_same_v<decltype(s_qn_ctrl_local_1::reserve_data), uint64_t[2048]>);
static_assert(std::is_same_v<decltype(_s_qn_ctrl_set_1_1::datum_stack), p_qn_typed_datum>);

// Slots may throw: the engine's exception crosses them on purpose.
static_assert(!std::is_nothrow_invocable_v<f_qn_noop, p_qn>);

// Captureless lambdas are needed to convert to the slot function pointers. They cannot capture
// locals, so they report what they received through this global.
struct recorded {
    p_qn engine = nullptr;
    uint64_t id = 0;
    int64_t size = 0;
    int64_t column = 0;
    int64_t owns = 0;
};
// Shared by all three lambdas below. It is reset before the calls, and each lambda overwrites only
// the members it uses.
recorded last_call;

TEST(CtrlSetCalls, CallsReachTheSlotThroughTheRecord)
{
    // The record is 102608 bytes, so it lives on the heap rather than in the test's stack frame.
    auto engine = std::make_unique<record>();
    engine->version = QN_CTRL_SET_VERSION;
    engine->name = "test";
    // Returns the engine pointer it was given, so the test can check that both the arguments and
    // the return value pass through the slot unchanged.
    engine->mem.allocate = [](p_qn e, void*, uint64_t id, int64_t sz) -> void* {
        last_call = {e, id, sz, 0, 0};
        return e;
    };
    engine->list.table.sort = [](p_qn e, void*, int64_t column) -> int64_t {
        last_call.engine = e;
        last_call.column = column;
        return QN_OK;
    };
    // Records only the last argument, to show that it arrives in the final position of the five.
    engine->error_push_str = [](p_qn e, int64_t, uint64_t, p_qn_str, int64_t owns) {
        last_call.engine = e;
        last_call.owns = owns;
    };

    // Clears results left over from any earlier run, so each check sees only the call just made.
    last_call = {};
    EXPECT_EQ(engine->mem.allocate(engine.get(), nullptr, 4143, 64), engine.get());
    EXPECT_EQ(last_call.engine, engine.get());
    EXPECT_EQ(last_call.id, 4143u);
    EXPECT_EQ(last_call.size, 64);

    // last_call.column is set only by the sort lambda, so a value of 3 shows that this particular
    // slot was reached.
    EXPECT_EQ(engine->list.table.sort(engine.get(), nullptr, 3), QN_OK);
    EXPECT_EQ(last_call.column, 3);

    engine->error_push_str(engine.get(), QN_ERROR, 0, "x", 1);
    EXPECT_EQ(last_call.owns, 1);

    // The catalogue's offset of a slot is where that member's address lies.
    const auto* raw = reinterpret_cast<const unsigned char*>(engine.get());
    // The catalogue's offset added to the base address must land on the member the compiler lays
    // out. This ties the generated table to the real record in memory.
    const auto* f = field("list.table.sort");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(raw + f->offset, reinterpret_cast<const unsigned char*>(&engine->list.table.sort));
}

}  // namespace

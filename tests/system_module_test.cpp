// The system module library's entry points and stages on a core-populated
// engine: what it writes, when it does nothing, where it looks for its
// string-resource file, and the built qn_system.so as the core loads it.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "qn_slot_catalogue_gen.h"
#include "qn_system_internal.h"
#include "qn_test_paths.h"
#include "system_engine.h"

namespace qn::test {
namespace {

using ::testing::IsEmpty;

// The areas this library fills so far; the rest of its slots come later.
const std::set<std::string> kSystemAreas = {"folders", "messages", "modtest", "params", "time", "text", "values"};

// Only slot fields reach the string conversion, because of the short-circuit, so filled_by must be
// a valid string for every slot field.
bool is_system_slot(const qn_field_info& f)
{
    return f.kind == qn_field_kind::slot && std::string(f.filled_by) == "system";
}

// Compares the f.bytes bytes at f.offset in the snapshot with the live engine. Pointers compare by
// address, not by what they point to.
bool same_bytes(const std::vector<unsigned char>& before, p_qn e, const qn_field_info& f)
{
    return std::memcmp(before.data() + f.offset, reinterpret_cast<const unsigned char*>(e) + f.offset, f.bytes) == 0;
}

// Raw byte copy of the whole control set from the engine's start, taken to compare field by field
// later.
std::vector<unsigned char> snapshot(p_qn e)
{
    auto* p = reinterpret_cast<const unsigned char*>(e);
    return {p, p + sizeof(_s_qn_ctrl_set_1_1)};
}

class SystemModule : public EngineCase {
protected:
    p_qn engine() const { return e.get(); }
    s_qn_table* resource_table() const { return static_cast<s_qn_table*>(e->local.str_res_internal); }
    BoxRecorder boxes;
};

// term, init and term again on a null engine each return QN_OK, and none of them shows a message
// box.
TEST_F(SystemModule, NullEngineGivesFiveAndDoesNothing)
{
    EXPECT_EQ(system_term(nullptr), QN_OK);
    EXPECT_EQ(system_init(nullptr), QN_OK);
    EXPECT_EQ(system_term(nullptr), QN_OK);
    EXPECT_THAT(boxes.boxes(), IsEmpty());
}

TEST_F(SystemModule, AnotherVersionShowsOneBoxAndWritesNothing)
{
    std::vector<unsigned char> before = snapshot(engine());
    // Any value other than QN_CTRL_SET_VERSION works. It is restored before the snapshot
    // comparison, because the snapshot covers the version field too.
    e->version = 0x0000000100000002ULL;
    EXPECT_EQ(system_init(engine()), QN_OK);
    e->version = QN_CTRL_SET_VERSION;

    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Quenor core error.");
    EXPECT_EQ(boxes.boxes()[0].text, "Unsupported engine version sent to the messages populate request.");
    EXPECT_EQ(snapshot(engine()), before);
}

TEST_F(SystemModule, InitWritesItsSlotsAndWordsAndNothingElse)
{
    std::vector<unsigned char> before = snapshot(engine());
    // Registry count taken before init: init registers exactly one table and term removes it
    // again.
    const int64_t tables = qn_table_registry_count();
    ASSERT_EQ(system_init(engine()), QN_OK);

    // The string-resource lookup and the ordering comparison replace core
    // defaults.
    const std::set<std::string> words = {"sys.ms_day", "sys.tenth_ms_day", "local.str_res_internal",
                                         "local.string_resource", "str.compare_str", "msg.internal",
                                         "param.internal"};
    // Each catalogue field must change exactly when it is a system slot in a listed area or one of
    // `words`. A system slot in an area outside kSystemAreas must stay untouched. A written field
    // must also differ from its old bytes, so writing back an identical value fails the check.
    for (const qn_field_info& f : qn_ctrl_set_fields) {
        SCOPED_TRACE(f.path);
        bool ours = is_system_slot(f) && kSystemAreas.count(f.area) != 0;
        bool written = ours || words.count(f.path) != 0;
        EXPECT_EQ(same_bytes(before, engine(), f), !written);
    }
    // 86,400,000 milliseconds make a day, so ms_day is one millisecond as a fraction of a day.
    // Exact equality holds because the same double expression is evaluated here.
    EXPECT_EQ(e->sys.ms_day, 1.0 / 86400000.0);
    EXPECT_EQ(e->sys.tenth_ms_day, e->sys.ms_day / 10.0);
    EXPECT_EQ(qn_table_registry_count(), tables + 1);

    EXPECT_EQ(system_term(engine()), QN_OK);
    EXPECT_EQ(qn_table_registry_count(), tables);
    EXPECT_EQ(e->local.str_res_internal, nullptr);
}

TEST_F(SystemModule, StartMakesTheSortedResourceTable)
{
    ASSERT_EQ(system_init(engine()), QN_OK);
    s_qn_table* t = resource_table();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "core_string_resource_table");
    ASSERT_EQ(t->column_count, 2);
    EXPECT_STREQ(t->columns[0].column_name, "String Code");
    // Codes are plain unsigned values. The string column carries QN_DATUM_OWNS.
    EXPECT_EQ(t->columns[0].info, qn_datum_with_type(0, QN_TYPE_UINT));
    EXPECT_STREQ(t->columns[1].column_name, "String");
    EXPECT_EQ(t->columns[1].info, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR));
    // Non-empty only if the resource file is found beside the test program.
    EXPECT_GT(t->length, 0) << "the file shipped beside the program is read";
    // The table reports column 0, the codes, as the column it is sorted on.
    EXPECT_EQ(t->sorted_column, 0);
    EXPECT_EQ(system_term(engine()), QN_OK);
}

TEST_F(SystemModule, RepeatedCallsAreHarmless)
{
    ASSERT_EQ(system_init(engine()), QN_OK);
    void* table = e->local.str_res_internal;
    // Both baselines are taken after the first init, so a second init must leave blocks and tables
    // exactly where they are.
    const int64_t blocks_started = blocks();
    const int64_t tables = qn_table_registry_count();

    // Started: populate again, initiate and start find their marks.
    EXPECT_EQ(system_init(engine()), QN_OK);
    EXPECT_EQ(e->local.str_res_internal, table);
    EXPECT_EQ(e->sys.ms_day, 1.0 / 86400000.0);
    EXPECT_EQ(blocks(), blocks_started);
    EXPECT_EQ(qn_table_registry_count(), tables);

    EXPECT_EQ(system_term(engine()), QN_OK);
    EXPECT_EQ(system_term(engine()), QN_OK);
    EXPECT_EQ(e->local.str_res_internal, nullptr);
    // tables was counted with the resource table registered, so after the second term it sits one
    // lower. The second term finds nothing left to free.
    EXPECT_EQ(qn_table_registry_count(), tables - 1);
    // Every block of the start stage is gone again, the program name's copy
    // too (EngineCase checks the count).
    EXPECT_THAT(boxes.boxes(), IsEmpty());
}

TEST_F(SystemModule, InitiateKeepsAnEarlierMillisecond)
{
    e->sys.ms_day = 0.25;
    ASSERT_EQ(system_init(engine()), QN_OK);
    EXPECT_EQ(e->sys.ms_day, 0.25);
    // With ms_day preset, the test expects neither value to be derived: tenth_ms_day stays 0.0.
    EXPECT_EQ(e->sys.tenth_ms_day, 0.0);
    EXPECT_EQ(system_term(engine()), QN_OK);
}

std::vector<uint64_t> g_message_args;

// Stores all five arguments as uint64_t and returns -42, so the test can see both the arguments
// and that message's result is passed back.
int64_t recording_message(p_qn, uint64_t cmd, void* pdat, int64_t sdat, uint64_t udat, void* module)
{
    g_message_args = {cmd, reinterpret_cast<uint64_t>(pdat), static_cast<uint64_t>(sdat), udat,
                      reinterpret_cast<uint64_t>(module)};
    return -42;
}

TEST_F(SystemModule, MessageTestForwardsItsArgumentsUnchanged)
{
    ASSERT_EQ(system_init(engine()), QN_OK);
    e->mod.message = recording_message;
    int dummy = 0;
    // -3 and the all-ones udat catch any truncation or sign change. &dummy serves as both pdat and
    // module.
    EXPECT_EQ(e->mod.message_test(engine(), 0x100007, &dummy, -3, 0xFFFFFFFFFFFFFFFFULL, &dummy), -42);
    EXPECT_EQ(g_message_args, (std::vector<uint64_t>{0x100007, reinterpret_cast<uint64_t>(&dummy),
                                                     static_cast<uint64_t>(-3), 0xFFFFFFFFFFFFFFFFULL,
                                                     reinterpret_cast<uint64_t>(&dummy)}));
    EXPECT_EQ(system_term(engine()), QN_OK);
}

// A table create that raises an engine exception through exception_str and yields no table.
void* refusing_table_create(p_qn engine, p_qn_str)
{
    engine->sys.exception_str(engine, QN_SYSTEM_ERROR, "no table");
    return nullptr;
}

TEST_F(SystemModule, AnEngineExceptionStaysInsideTheEntryPoint)
{
    e->list.table.create = refusing_table_create;
    EXPECT_EQ(system_init(engine()), QN_ERR_EXCEPTION);
    // The exception is recorded as exactly one push with its code and text. system_init reports it
    // as QN_ERR_EXCEPTION instead of letting it escape, and leaves no resource table behind.
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_SYSTEM_ERROR, 0, 0, "no table"}}));
    EXPECT_EQ(e->local.str_res_internal, nullptr);
    EXPECT_EQ(system_term(engine()), QN_OK);
}

TEST_F(SystemModule, ResourceFileBesideTheProgramElseInTheCoreFolder)
{
    ASSERT_EQ(system_init(engine()), QN_OK);
    TempDir root;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "qn_core");
    // The program folder ends in "/", and the file name is appended to it directly.
    const std::string program = (root / "bin").string() + "/";
    const std::string beside = program + "qn_res_str.h";
    const std::string fallback = (root / "qn_core" / "qn_res_str.h").string();

    struct {
        const char* what;
        bool file_beside;
        bool file_in_core;
        std::string folder;
        std::string expected;
    } cases[] = {
        {"both", true, true, program, beside},
        {"beside only", true, false, program, beside},
        {"core folder only", false, true, program, fallback},
        {"neither", false, false, program, fallback},
        {"no program folder", true, true, "", ""},
        {"relative program folder", true, true, "bin/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed before each case, so one case's files never decide the next.
        // fs::remove on a missing path does not throw.
        fs::remove(beside);
        fs::remove(fallback);
        if (c.file_beside) std::ofstream(beside) << "\n";
        if (c.file_in_core) std::ofstream(fallback) << "\n";
        // The working directory is root, so "bin/" names a real folder relative to it. The empty
        // result still expected shows that a relative program folder is refused. The "neither"
        // case shows that the core-folder path is returned even when no file exists there.
        CurrentDir here(root.path());
        EXPECT_EQ(sys::resource_file_path(engine(), c.folder), c.expected);
    }
    EXPECT_EQ(system_term(engine()), QN_OK);
}

// ------------------------------------------------------ the built library ---

TEST_F(SystemModule, TheLibraryLoadsThroughTheCoreWithoutTheCoreLibrary)
{
    // The library table's single row holds the name in column 0, the path in column 1 and the
    // dlopen handle in column 2.
    ASSERT_EQ(e->local.lib_install(engine(), "system"), QN_OK);
    void* table = qn_engine_internal(engine())->lib_table;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(e->list.table.length(engine(), table), 1u);
    EXPECT_STREQ(e->list.table.entry_retrieve(engine(), table, 0, 0)->str, "system");
    EXPECT_EQ(std::string(e->list.table.entry_retrieve(engine(), table, 1, 0)->str),
              (program_folder() / "qn_system.so").string());
    EXPECT_NE(e->sys.app_name, nullptr);
    EXPECT_NE(e->mod.message_test, nullptr);
    EXPECT_NE(e->local.str_res_internal, nullptr);

    void* lib = e->list.table.entry_retrieve(engine(), table, 2, 0)->ptr;
    EXPECT_NE(dlsym(lib, "system_init"), nullptr);
    EXPECT_NE(dlsym(lib, "system_term"), nullptr);
    // The mangled name of qn::sys::install_files must not be exported, and dlopen with RTLD_NOLOAD
    // returns null unless libqn_core.so is already loaded.
    EXPECT_EQ(dlsym(lib, "_ZN2qn3sys13install_filesEPNS_18_s_qn_ctrl_set_1_1E"), nullptr);
    // This program has the core linked in; the module must not bring the
    // shared core along.
    EXPECT_EQ(dlopen("libqn_core.so", RTLD_NOW | RTLD_NOLOAD), nullptr);

    // Unloading clears the resource table pointer and pushes no exception.
    EXPECT_EQ(qn_lib_unload_all(engine()), QN_OK);
    EXPECT_EQ(e->local.str_res_internal, nullptr);
    EXPECT_THAT(take_pushes(), IsEmpty());
}

}  // namespace
}  // namespace qn::test

// lib_init and lib_term end to end: the core engine and callers' records
// initiated, listed and started, a second lib_init, a retry after a failed
// install of the library "system", a record of another version before the
// core exists, an engine made where an ended one was, and lib_term's order. Each case runs in a process of its own: the core engine
// lives as long as the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "built_areas.h"
#include "module_fake.h"
#include "qn_slot_catalogue_gen.h"
#include "qn_test_paths.h"
#include "test_engine.h"

namespace qn::test {
namespace {

using Events = std::vector<std::string>;

// The failures of the running case, to standard error, where the parent of
// a death test shows what its child wrote.
int report_failures()
{
    // In the child this is the case that called in_own_process, so only failures recorded while
    // its body ran are counted.
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    // Every part is walked, passed or failed. With three failed checks and one success, three
    // lines are printed and 3 is returned; a part with no file prints "?" in place of its name.
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (!part.failed()) continue;
        ++failed;
        std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                     part.message());
    }
    return failed;
}

// Runs a case's body in this program started afresh for that case alone (the
// death-test machinery re-runs it), so that cases pass in any order and in
// one run; the child's failures become its exit code.
void in_own_process(void (*body)())
{
    // The "threadsafe" style runs the child by starting this test program again with only this
    // case selected, so the child begins with no core engine even when an earlier case in the same
    // run made one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child passes only if it exits with code 0. A failed EXPECT inside it does not end it, so
    // std::exit carries the count out. alarm ends a hung child by signal, which is not exit code
    // 0. The empty pattern accepts any standard error output.
    EXPECT_EXIT(
        {
            alarm(60);  // a hang fails the case instead of holding the run
            body();
            std::exit(report_failures() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "the case failed in its own process (its failures are under \"Actual msg\")";
}

// The body is declared first so the TEST can hand it to in_own_process, and its definition is left
// open for the braces after the macro. QN_PROCESS_TEST(LibInit, X) { ... } defines LibInit_X_body
// with those braces.
#define QN_PROCESS_TEST(suite, name)                              \
    void suite##_##name##_body();                                 \
    TEST(suite, name) { in_own_process(suite##_##name##_body); } \
    void suite##_##name##_body()

// A caller's own control set: zeroed, with version and name.
class CallerRecord {
public:
    // The record lives on the heap and is owned here, so its address stays fixed while the core's
    // engine list holds it as a pointer.
    explicit CallerRecord(const char* name) : record_(std::make_unique<_s_qn_ctrl_set_1_1>())
    {
        // Every byte is zeroed first, so version and name are the only fields lib_init finds set.
        std::memset(static_cast<void*>(record_.get()), 0, sizeof(_s_qn_ctrl_set_1_1));
        record_->version = QN_CTRL_SET_VERSION;
        record_->name = name;
    }
    // Records declared together, such as first and second, are destroyed in reverse order, so
    // second's engine ends before first's.
    ~CallerRecord() { term_caller_engine(record_.get()); }
    // A copy would end the same engine twice, once per owner.
    CallerRecord(const CallerRecord&) = delete;
    CallerRecord& operator=(const CallerRecord&) = delete;

    // This pointer is passed to lib_init by address; for a caller's record it comes back
    // unchanged.
    p_qn get() const { return record_.get(); }

private:
    std::unique_ptr<_s_qn_ctrl_set_1_1> record_;
};

// A null pointer asks lib_init for the core engine. A failed call is recorded, but the pointer is
// still returned, possibly null, so callers that need it check it.
p_qn start_core()
{
    p_qn core = nullptr;
    EXPECT_EQ(lib_init(&core), QN_OK);
    return core;
}

// If the read fails, the failure is recorded and d stays value-initialised, all zero.
_s_qn_typed_datum list_entry(p_qn core, int64_t index)
{
    _s_qn_typed_datum d{};
    EXPECT_EQ(core->list.index.entry(core, qn_engine_list(), index, &d), QN_OK);
    return d;
}

// The result of used() is not checked, so a failed read reports 0 engines.
int64_t engines_listed(p_qn core)
{
    int64_t used = 0;
    core->list.index.used(core, qn_engine_list(), &used);
    return used;
}

// What every initiated engine shows: listed under the core, its uid open
// in the core's engine collection, its own module "core" running at 0.
void expect_initiated(p_qn e, p_qn core)
{
    EXPECT_STREQ(e->library_name, "core");
    EXPECT_EQ(e->core, core);
    EXPECT_EQ(e->engine_collection, core->engine_collection);
    EXPECT_EQ(e->reserved_tail, -1);
    EXPECT_EQ(e->datum_stack_limit, 1024);

    // An ASSERT here returns from this helper only; the calling case goes on with its own checks.
    ASSERT_NE(e->index, QN_INVALID_AS_INDEX);
    _s_qn_typed_datum listed = list_entry(core, e->index);
    EXPECT_EQ(listed.value.ptr, e);
    EXPECT_EQ(qn_datum_type(listed.info), QN_TYPE_POINTER);
    // The mask keeps both bits, so the entry must be SET with OWNS clear.
    EXPECT_EQ(listed.info & (QN_DATUM_SET | QN_DATUM_OWNS), QN_DATUM_SET);

    ASSERT_NE(e->session_uid, nullptr);
    EXPECT_EQ(core->sess.uid_is_uid_open(core, core->engine_collection, e->session_uid), QN_TRUE);
    // The uid's name is the engine's address in decimal: an engine at 0x1000 is named "4096".
    EXPECT_EQ(core->sess.uid_name_from_uid(core, core->engine_collection, e->session_uid),
              std::to_string(reinterpret_cast<uintptr_t>(e)));
    p_qn_typed_datum uid_value = core->sess.uid_datum_from_uid(core, core->engine_collection, e->session_uid);
    EXPECT_EQ(uid_value->value.ptr, e);
    EXPECT_EQ(qn_datum_type(uid_value->info), QN_TYPE_POINTER);
    EXPECT_EQ(uid_value->info & (QN_DATUM_SET | QN_DATUM_OWNS), QN_DATUM_SET);

    ASSERT_NE(e->module, nullptr);
    auto* own = static_cast<s_qn_module*>(e->module);
    EXPECT_STREQ(own->name, "core");
    EXPECT_EQ(own->call, &module_control);
    EXPECT_EQ(own->level, 0);
    // Index 0 of an engine's modules is its own module "core".
    EXPECT_EQ(e->mod.from_index(e, 0), e->module);
    EXPECT_EQ(e->mod.state(e, e->module), QN_RUNNING);
    EXPECT_EQ(qn_engine_internal(e)->state, QN_RUNNING);
    EXPECT_STREQ(e->sess.collection_name(e, e->module_collection), "Core Engine Module Session Collection.");
    EXPECT_EQ(e->sess.uid_is_name_open(e, e->module_collection, "core"), QN_TRUE);
}

QN_PROCESS_TEST(LibInit, CoreEngineRunsListedWithItsOwnModule)
{
    // The recorder is made before the core starts, so any box raised while the core starts shows
    // up in the last check.
    BoxRecorder boxes;
    p_qn core = start_core();
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(core->name, "quenor_io");
    EXPECT_EQ(core->version, QN_CTRL_SET_VERSION);
    EXPECT_EQ(core->size, QN_CTRL_SET_SIZE);
    EXPECT_EQ(core->index, 0) << "the core is the first engine listed";
    expect_initiated(core, core);
    EXPECT_STREQ(core->sess.collection_name(core, core->engine_collection), "Core Engine Engine Session Collection.");
    EXPECT_NE(core->module_collection, core->engine_collection);
    EXPECT_EQ(core->mem.owner_module(core, qn_engine_list()), core->module);
    EXPECT_EQ(engines_listed(core), 1);
    // The creation time is checked only when no clock slot was filled; with a clock, created is
    // left unchecked.
    if (core->sys.time_now == nullptr) {
        EXPECT_EQ(core->local.created, 0.0) << "no clock when the core starts";
    }
    EXPECT_TRUE(boxes.boxes().empty());
}

QN_PROCESS_TEST(LibInit, CoreSlotsAreFilledAndUnusedSlotsStayEmpty)
{
    p_qn core = start_core();
    ASSERT_NE(core, nullptr);
    // The library "system" fills its own slots; they are its tests' to count.
    for (const qn_field_info& field : qn_ctrl_set_fields) {
        if (field.kind != qn_field_kind::slot) continue;
        SCOPED_TRACE(field.path);
        void* slot = nullptr;
        // The slot is read by its offset from the generated field table, so no member name is
        // needed; only whether it is null matters.
        std::memcpy(&slot, reinterpret_cast<const char*>(core) + field.offset, sizeof slot);
        std::string by = field.filled_by;
        if (by == "core") {
            // A slot the core fills must be set exactly when its area is among the built core
            // areas. Slots filled by other libraries are skipped.
            EXPECT_EQ(slot != nullptr, kBuiltCoreAreas.count(field.area) == 1);
        } else if (by == "none") {
            EXPECT_EQ(slot, nullptr);
        }
    }
}

QN_PROCESS_TEST(LibInit, CallerRecordsAreListedUnderTheCore)
{
    p_qn core = start_core();
    CallerRecord first("first"), second("second");
    for (const CallerRecord* rec : {&first, &second}) {
        p_qn e = rec->get();
        // A non-null record is initiated in place and listed after the core.
        ASSERT_EQ(lib_init(&e), QN_OK);
        EXPECT_EQ(e, rec->get()) << "a caller's record stays the caller's";
        expect_initiated(e, core);
        EXPECT_NE(e->module_collection, core->module_collection) << "each engine has its own modules";
        EXPECT_EQ(e->local.machine_id, core->local.machine_id);
    }
    // Indexes follow the order of initiation, after the core's 0.
    EXPECT_EQ(first.get()->index, 1);
    EXPECT_EQ(second.get()->index, 2);
    EXPECT_EQ(engines_listed(core), 3);

    // Modules of one engine are not another's.
    reset_fakes();
    p_qn e = first.get();
    ASSERT_NE(register_fake(e, 0, "A"), nullptr);
    EXPECT_EQ(core->mod.from_name(core, "A"), nullptr);
    // 2 is the own module "core" plus "A", while the core still counts only its own.
    EXPECT_EQ(e->mod.count(e), 2);
    EXPECT_EQ(core->mod.count(core), 1);
}

QN_PROCESS_TEST(LibInit, SecondCallKeepsCollectionsSlotsAndModules)
{
    p_qn core = start_core();
    reset_fakes();
    void* a = register_fake(core, 0, "A");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(core->mod.start(core, a), QN_OK);
    // What a module library puts in place of a core default stays.
    auto replaced = [](p_qn, uint64_t) -> p_qn_str { return "replaced"; };
    core->local.string_resource = replaced;
    // The whole control set is copied after the library's change, so the second call is measured
    // against it.
    const _s_qn_ctrl_set_1_1 before = *core;
    // Errors left from setup are cleared, so the last check sees only what the second lib_init and
    // B's registration pushed.
    pop_errors(core);

    BoxRecorder boxes;
    p_qn again = nullptr;
    ASSERT_EQ(lib_init(&again), QN_OK);
    EXPECT_EQ(again, core);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(std::memcmp(&before, core, sizeof before), 0) << "no word of the control set changed";
    // The unary plus turns the captureless lambda into the function pointer the slot holds.
    EXPECT_EQ(core->local.string_resource, +replaced);
    EXPECT_EQ(core->mod.state(core, core->module), QN_RUNNING);
    EXPECT_EQ(core->mod.state(core, a), QN_RUNNING);
    EXPECT_EQ(engines_listed(core), 1);

    void* b = register_fake(core, 1, "B");
    ASSERT_NE(b, nullptr);
    // 3 is "core", A and B.
    EXPECT_EQ(core->mod.count(core), 3);
    EXPECT_TRUE(pop_errors(core).empty());
}

// Takes the place of lib_install: it records each library name asked for and returns whatever the
// case set. Its static members start afresh in each case, since each case has a process of its
// own.
struct system_stub {
    static inline int64_t result = QN_OK;
    static inline std::vector<std::string> asked;
    static int64_t install(p_qn, p_qn_str name)
    {
        asked.push_back(name);
        return result;
    }
};

QN_PROCESS_TEST(LibInit, FailedSystemInstallKeepsTheOwnModuleForARetry)
{
    p_qn core = start_core();
    CallerRecord rec("retry");
    p_qn e = rec.get();
    // Populating by hand first lets the stub replace lib_install before initiation asks for
    // "system".
    ASSERT_EQ(module_control(e, nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);
    e->local.lib_install = system_stub::install;
    system_stub::result = QN_ERR_OPEN;

    // The failed initiation leaves the engine uninitiated with only its own module, and its index
    // is kept for comparison.
    EXPECT_EQ(module_control(e, nullptr, QN_MOD_CMD_INITIATE, nullptr, 0, 0), QN_ERR_OPEN);
    void* own = e->module;
    ASSERT_NE(own, nullptr) << "the own module stays";
    EXPECT_EQ(qn_engine_internal(e)->state, QN_UNINITIATED);
    EXPECT_EQ(e->mod.count(e), 1);
    int64_t index = e->index;

    BoxRecorder boxes;
    // The stub still fails, so lib_init fails too and raises one box.
    EXPECT_EQ(lib_init(&e), QN_ERR_OPEN);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Quenor core.");
    EXPECT_EQ(boxes.boxes()[0].text, "Error: library failed to initialise the engine's module.");
    EXPECT_EQ(qn_engine_internal(e)->state, QN_UNINITIATED);
    // The slot still holds the stub, so this lib_init did not populate the record again.
    EXPECT_EQ(e->local.lib_install, &system_stub::install) << "an initiated engine is not populated again";

    system_stub::result = QN_OK;
    recorded_boxes().clear();
    ASSERT_EQ(lib_init(&e), QN_OK);
    EXPECT_TRUE(boxes.boxes().empty());
    // One ask each: from the INITIATE call, the failed lib_init and the one that succeeds.
    EXPECT_EQ(system_stub::asked, (std::vector<std::string>{"system", "system", "system"}));
    // The retry reuses the first own module and list index instead of making new ones.
    EXPECT_EQ(e->module, own);
    EXPECT_EQ(e->mod.count(e), 1);
    EXPECT_EQ(e->index, index);
    expect_initiated(e, core);

    reset_fakes();
    EXPECT_NE(register_fake(e, 0, "A"), nullptr);
}

QN_PROCESS_TEST(LibInit, SystemLibraryNotInstalledThenPresent)
{
    // The core must not exist yet; the process of its own gives this.
    ASSERT_EQ(qn_core_engine(), nullptr) << "must be the first lib_init of this process";
    constexpr p_qn_str kFailed = "Error: library failed to initialise the engine's module.";
    TempDir empty, open_to_all;
    // The library is copied into a folder opened to all users, so its load is refused because of
    // that folder.
    fs::copy_file(program_folder() / "qn_system.so", open_to_all / "qn_system.so");
    fs::permissions(open_to_all.path(), fs::perms::all);
    const std::string refused = (open_to_all / "qn_system.so").string();
    // The box says why, with every error the failed install pushed.
    struct {
        std::string folder;
        int64_t result;
        std::vector<std::string> why;
    } cases[] = {
        {empty.str(), QN_ERR_OPEN,
         {"Error reported with an invalid string resource code.", "Unable to load library system"}},
        {".", QN_ERR_NAME, {"No absolute module library folder for library system"}},
        {open_to_all.str(), QN_ERR_OPEN,
         {"Refused to load library " + refused + ": its folder " + open_to_all.str() + " is writable by other users.",
          "Unable to load library system"}},
    };
    BoxRecorder boxes;
    p_qn core = nullptr;
    void* own = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // QN_MODULE_DIR points the install at this pass's folder.
        EnvVar dir("QN_MODULE_DIR", c.folder);
        recorded_boxes().clear();
        core = nullptr;
        // Each pass calls lib_init again on the same core, which stays uninitiated. The core
        // pointer is the same every time.
        EXPECT_EQ(lib_init(&core), c.result);
        ASSERT_EQ(core, qn_core_engine());
        std::string box = kFailed;
        // The box is kFailed followed by one line per error. For "." it is kFailed, then a
        // newline, then "No absolute module library folder for library system".
        for (const std::string& line : c.why) box += "\n" + line;
        ASSERT_FALSE(boxes.boxes().empty());
        EXPECT_EQ(boxes.boxes().back().caption, "Quenor core.");
        EXPECT_EQ(boxes.boxes().back().text, box);
        EXPECT_EQ(qn_engine_internal(core)->state, QN_UNINITIATED);
        // The own module made on the first failed try is kept through every later try.
        if (own == nullptr) own = core->module;
        EXPECT_EQ(core->module, own);
        std::vector<popped_error> errors = pop_errors(core);
        ASSERT_EQ(errors.size(), c.why.size());
        for (size_t i = 0; i < c.why.size(); ++i) EXPECT_EQ(errors[i].text, c.why[i]);
    }
    ASSERT_NE(own, nullptr);

    // The module folder is the core's own again, where the library is.
    recorded_boxes().clear();
    p_qn again = nullptr;
    ASSERT_EQ(lib_init(&again), QN_OK);
    EXPECT_EQ(again, core);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(core->module, own);
    EXPECT_EQ(core->mod.count(core), 1);
    expect_initiated(core, core);
}

QN_PROCESS_TEST(LibInit, TheClockFixesPlaceholderTimesOfTheCore)
{
    // A library "system" that fills no slot: the core is set up without a
    // clock, and its collections and uid keep the placeholder time.
    TempDir mods;
    // The planted fake takes the name of the library "system", so it is the one installed.
    fs::copy_file(fs::path(QN_TESTMODS_DIR) / "planted" / "qn_testmod_fakesys.so", mods / "qn_system.so");
    EnvVar dir("QN_MODULE_DIR", mods.str());
    p_qn core = start_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->sys.time_now, nullptr);
    auto* uid = static_cast<s_qn_sess_uid*>(core->session_uid);
    ASSERT_EQ(core->sess.collection_created(core, core->engine_collection), QN_PLACEHOLDER_TIME);
    ASSERT_EQ(core->sess.collection_created(core, core->module_collection), QN_PLACEHOLDER_TIME);
    ASSERT_EQ(uid->opened_first, QN_PLACEHOLDER_TIME);

    // Any value other than the placeholder makes the rewrite visible.
    constexpr double kNow = 45000.25;
    auto clock = [](p_qn) -> double { return kNow; };
    core->sys.time_now = clock;
    // A second lib_init with a clock set replaces the placeholder times of both collections and of
    // the core's uid, first and last opening alike.
    ASSERT_EQ(lib_init(&core), QN_OK);
    EXPECT_EQ(core->sess.collection_created(core, core->engine_collection), kNow);
    EXPECT_EQ(core->sess.collection_created(core, core->module_collection), kNow);
    EXPECT_EQ(uid->opened_first, kNow);
    EXPECT_EQ(uid->opened_last, kNow);

    // An engine set up while the clock runs takes its creation time.
    CallerRecord rec("clocked");
    p_qn e = rec.get();
    ASSERT_EQ(module_control(e, nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);
    // install_nothing lets initiation run without loading any library.
    e->local.lib_install = install_nothing;
    e->sys.time_now = clock;
    ASSERT_EQ(module_control(e, nullptr, QN_MOD_CMD_INITIATE, nullptr, 0, 0), QN_OK);
    EXPECT_EQ(e->local.created, kNow);
}

QN_PROCESS_TEST(LibInit, ARecordOfAnotherVersionBeforeTheCoreStarted)
{
    // Every byte past the version word stays as it came (0xA5 bytes as
    // pointers crash); with no core engine to take the error, its box says it.
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    // The version word filled this way is not QN_CTRL_SET_VERSION, so populate refuses the record.
    std::memset(static_cast<void*>(record.get()), 0xA5, sizeof *record);
    // A copy taken before the call shows whether any byte changed.
    const auto before = std::make_unique<_s_qn_ctrl_set_1_1>(*record);
    BoxRecorder boxes;
    p_qn e = record.get();
    EXPECT_EQ(lib_init(&e), QN_ERR_VERSION);
    EXPECT_EQ(e, record.get());
    EXPECT_EQ(std::memcmp(before.get(), record.get(), sizeof *record), 0) << "the record changed";
    // Two boxes: the populate step's version check first, then lib_init's own.
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[0].caption, "QN error before initialisation. ");
    EXPECT_EQ(boxes.boxes()[0].text, "Invalid version sent to core module populate request.");
    EXPECT_EQ(boxes.boxes()[1].caption, "Quenor core.");
    EXPECT_EQ(boxes.boxes()[1].text, "Error: library failed to populate engine's control set.");

    // The core engine is still to be started, and starts.
    p_qn core = start_core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(qn_engine_internal(core)->state, QN_RUNNING);
}

QN_PROCESS_TEST(LibInit, AnEngineWhoseMemoryEndedLeavesTheListForANewOneAtItsAddress)
{
    p_qn core = start_core();
    pop_errors(core);
    // One record used twice, as a caller that ends an engine and makes the
    // next one in the same place would.
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    // Rewriting the same storage gives both engines one address.
    auto fresh = [&](const char* name) {
        std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
        record->version = QN_CTRL_SET_VERSION;
        record->name = name;
        return record.get();
    };
    p_qn e = fresh("ended");
    ASSERT_EQ(lib_init(&e), QN_OK);
    void* ended_uid = e->session_uid;
    // Ending the engine takes it off the list, back to the core alone, and closes its uid.
    term_caller_engine(e);
    EXPECT_EQ(engines_listed(core), 1);
    EXPECT_EQ(core->sess.uid_is_uid_open(core, core->engine_collection, ended_uid), QN_FALSE);

    e = fresh("made anew");
    BoxRecorder boxes;
    ASSERT_EQ(lib_init(&e), QN_OK);
    expect_initiated(e, core);
    EXPECT_EQ(engines_listed(core), 2);
    // Since a uid is named by the engine's address, the engine made anew at that address gets the
    // same uid back.
    EXPECT_EQ(e->session_uid, ended_uid) << "the uid of its address opens again";
    EXPECT_TRUE(pop_errors(core).empty());
    EXPECT_TRUE(boxes.boxes().empty());
    term_caller_engine(e);
}

QN_PROCESS_TEST(LibTerm, StopsAndTerminatesTheModulesConsumersFirst)
{
    start_core();
    CallerRecord rec("ending");
    p_qn e = rec.get();
    ASSERT_EQ(lib_init(&e), QN_OK);
    reset_fakes();
    void* p = register_fake(e, 0, "P");
    void* c = register_fake(e, 1, "C");
    // C is registered at level 1 and added as P's dependent. Starting C gets both running, which
    // the stop events below show.
    e->mod.dependency_add(e, p, c);
    ASSERT_EQ(e->mod.start(e, c), QN_OK);
    pop_errors(e);
    // record_notify turns each notification into events, so the order of lib_term's steps can be
    // compared.
    ASSERT_EQ(e->local.notify_install(e, record_notify), QN_OK);
    events().clear();

    // lib_term reports QN_UNSUPPORTED even though the modules end; the case holds it to that
    // value.
    EXPECT_EQ(lib_term(e), QN_UNSUPPORTED);

    // C is reached twice, from "core" and through P.
    auto step = [](const char* verb, const char* name) {
        return Events{"note 17 Attempting to " + std::string(verb) + " module '" + name + "'.",
                      std::string(name) + " " + verb};
    };
    Events expected;
    auto append = [&](const Events& more) { expected.insert(expected.end(), more.begin(), more.end()); };
    // Two rounds of stopping, each reaching C twice before P and then "core". Termination follows
    // in the same order, and only once.
    for (int round = 0; round < 2; ++round) {
        append(step("stop", "C"));
        append(step("stop", "C"));
        append(step("stop", "P"));
        append({"note 17 Attempting to stop module 'core'."});
    }
    append(step("terminate", "C"));
    append(step("terminate", "C"));
    append(step("terminate", "P"));
    append({"note 17 Attempting to terminate module 'core'."});
    // Only then do the libraries go.
    append({"note 9 Calling library terminate procedure for library 'system'."});
    // The whole sequence must match in order, so a consumer ended after what it uses fails here.
    EXPECT_EQ(take_events(), expected);
    EXPECT_EQ(fakes()[0].state, QN_UNINITIATED);
    EXPECT_EQ(fakes()[1].state, QN_UNINITIATED);
    EXPECT_EQ(qn_engine_internal(e)->state, QN_UNINITIATED);
    EXPECT_TRUE(pop_errors(e).empty());
    // The notify is removed once the events have been checked.
    e->local.notify_remove(e, record_notify);
}

// The timer's callback can run on another thread, so the count is atomic.
std::atomic<int> g_ticks{0};
void count_tick(p_qn, p_qn_datum, int64_t, void*) { g_ticks++; }

QN_PROCESS_TEST(LibTerm, StopsTheEnginesTimersBeforeTheLibrariesGo)
{
    start_core();
    CallerRecord rec("timed");
    p_qn e = rec.get();
    ASSERT_EQ(lib_init(&e), QN_OK);
    // The interval's unit is the library's; the case only needs ticks to come.
    void* timer = e->sys.timer_create(e, 1, count_tick, t_qn_datum{});
    ASSERT_NE(timer, nullptr);
    while (g_ticks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lib_term(e), QN_UNSUPPORTED);
    // lib_term leaves the timer's id at 0.
    EXPECT_EQ(static_cast<s_qn_timer*>(timer)->timer_id, 0u);
    int seen = g_ticks.load();
    // A 20 ms pause with no new tick shows the timer stays stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_ticks.load(), seen) << "a timer ticked after lib_term";
}

QN_PROCESS_TEST(LibTerm, CoreEngineToo)
{
    p_qn core = start_core();
    EXPECT_EQ(lib_term(core), QN_UNSUPPORTED);
    // The core engine also ends uninitiated after lib_term.
    EXPECT_EQ(qn_engine_internal(core)->state, QN_UNINITIATED);
}

TEST(LibInitDeath, ACallerRecordNeedsTheCoreEngineStartedFirst)
{
    // Run in this program started afresh: here the core may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh child no core engine exists, so lib_init on a caller's record dies with a message
    // containing "CORE_ENGINE_VALID".
    EXPECT_DEATH(
        {
            CallerRecord rec("too early");
            p_qn e = rec.get();
            lib_init(&e);
        },
        "CORE_ENGINE_VALID");
}

}  // namespace
}  // namespace qn::test

// The core engine's creation, populate, the core module's command table, the
// machine identifier and the information box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "built_areas.h"
#include "qn_slot_catalogue_gen.h"
#include "test_engine.h"

namespace qn::test {
namespace {

// Returns the control set's bytes starting at a byte offset, so any field can be inspected
// whatever its declared type.
const unsigned char* bytes_of(p_qn e, size_t offset) { return reinterpret_cast<const unsigned char*>(e) + offset; }

// True only when all f.bytes bytes at f.offset are zero; a zero-length field counts as all zero.
bool all_zero(p_qn e, const qn_field_info& f)
{
    for (size_t i = 0; i < f.bytes; ++i)
        if (bytes_of(e, f.offset)[i] != 0) return false;
    return true;
}

// Copies eight bytes through memcpy, so a field at any offset can be compared as one 64-bit word;
// the field must span at least eight bytes from the offset.
uint64_t word_at(p_qn e, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, bytes_of(e, offset), sizeof v);
    return v;
}

// Checks each field of the generated catalogue after a populate. Slots must be set exactly when
// core fills them in a built area. Listed words must hold their values, the named pointers must be
// non-null, and everything else must stay zero.
TEST(Populate, FillsExactlyTheBuiltCoreSlotsAndStatedWords)
{
    TestEngine e;
    ASSERT_EQ(e.populate_result(), QN_OK);
    // The test fixture fills stand-ins; look at a fresh populate instead.
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    // Zeroing first means any non-zero byte later found in an unlisted field was written by the
    // populate.
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    record->version = QN_CTRL_SET_VERSION;
    record->name = "fresh";
    p_qn f = record.get();
    ASSERT_EQ(module_control(f, nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);

    // The core engine is null if no lib_init has run yet; the expected machine id is then 0, which
    // is checked as an all-zero field.
    p_qn core = qn_core_engine();
    const std::map<std::string, uint64_t> exact_words = {
        {"version", QN_CTRL_SET_VERSION},
        {"local.error_flags", 41},
        {"local.machine_id", core ? core->local.machine_id : 0},
        {"mem.record_capacity", 128},
        {"list.table.max_columns", 10},
    };
    const std::set<std::string> non_null_words = {"name", "mem.internal", "mem.records", "internal"};

    for (const qn_field_info& field : qn_ctrl_set_fields) {
        SCOPED_TRACE(field.path);
        std::string path = field.path;
        if (field.kind == qn_field_kind::slot) {
            // rfind with position 0 is a prefix test, so any filled_by starting with "core"
            // qualifies, but only if the slot's area is also among the built ones.
            bool expect = std::string(field.filled_by).rfind("core", 0) == 0 && kBuiltCoreAreas.count(field.area);
            EXPECT_EQ(!all_zero(f, field), expect);
        } else if (auto it = exact_words.find(path); it != exact_words.end()) {
            // A zero expectation is checked over the whole field rather than only its first eight
            // bytes.
            if (it->second == 0) EXPECT_TRUE(all_zero(f, field));
            else EXPECT_EQ(word_at(f, field.offset), it->second);
        } else if (non_null_words.count(path)) {
            EXPECT_NE(word_at(f, field.offset), 0u);
        } else {
            EXPECT_TRUE(all_zero(f, field));
        }
    }
    // The populate allocated this record's memory, so its own term slot releases it.
    f->mem.term(f);
}

// Populating a record that is already in use must overwrite replaced slots and system words but
// keep memory that already exists.
TEST(Populate, AgainRestoresCoreDefaultsAndClearsSystemWords)
{
    TestEngine e;
    // A captureless lambda converts to the plain function pointer the slot holds.
    auto replaced = [](p_qn, uint64_t) -> p_qn_str { return "replaced"; };
    e->local.string_resource = replaced;
    e->local.str_res_internal = e.get();
    e->sys.ms_day = 1.0;
    e->msg.internal = e.get();
    void* records = e->mem.records;
    ASSERT_EQ(module_control(e.get(), nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);
    // After populate, the default string resource answers null for any code, here 7.
    EXPECT_EQ(e->local.string_resource(e.get(), 7), nullptr);
    EXPECT_EQ(e->local.str_res_internal, nullptr);
    EXPECT_EQ(e->sys.ms_day, 0.0);
    EXPECT_EQ(e->msg.internal, nullptr);
    EXPECT_EQ(e->mem.records, records) << "the memory init call makes only what is missing";
}

TEST(Populate, RefusesAnotherVersionWithoutTouchingTheRecord)
{
    // Before any engine exists the refusal is reported in a box and raised
    // (once the core engine is up it is pushed there: LibInit tests).
    ASSERT_EQ(qn_core_engine(), nullptr) << "must run before any lib_init of this process";
    // Collects every information box shown while it is in scope.
    BoxRecorder boxes;
    // Every version in the list must be refused, so none may equal QN_CTRL_SET_VERSION.
    for (uint64_t version : {0ULL, 0x0000000100000002ULL, 0x0000000200000001ULL, ~0ULL}) {
        SCOPED_TRACE(version);
        auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
        // The 0xA5 fill makes any write by populate visible in the byte comparison after the call.
        std::memset(static_cast<void*>(record.get()), 0xA5, sizeof *record);
        record->version = version;
        auto copy = std::make_unique<_s_qn_ctrl_set_1_1>();
        std::memcpy(static_cast<void*>(copy.get()), record.get(), sizeof *record);
        try {
            module_control(record.get(), nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0);
            ADD_FAILURE() << "no engine exception";
        } catch (const engine_exception& x) {
            // No engine exists yet, so the exception carries a null engine.
            EXPECT_EQ(x.engine(), nullptr);
            EXPECT_EQ(x.code(), 160);
            EXPECT_STREQ(x.what(), "Invalid version sent to core module populate request.");
        }
        EXPECT_EQ(std::memcmp(record.get(), copy.get(), sizeof *record), 0);
    }
    // One box per refused version, four in all.
    EXPECT_EQ(boxes.boxes().size(), 4u);
}

TEST(LibInit, NullArgumentShowsNothing)
{
    BoxRecorder boxes;
    // A null out-pointer is refused with QN_ERR_NULL before anything is shown.
    EXPECT_EQ(lib_init(nullptr), QN_ERR_NULL);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST(LibInit, CreatesTheCoreEngineOnce)
{
    p_qn engine = nullptr;
    ASSERT_EQ(lib_init(&engine), QN_OK);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine, qn_core_engine());
    EXPECT_STREQ(engine->name, "quenor_io");
    EXPECT_EQ(engine->version, QN_CTRL_SET_VERSION);
    EXPECT_EQ(engine->size, QN_CTRL_SET_SIZE);
    EXPECT_STREQ(engine->library_name, "core");
    EXPECT_EQ(engine->core, engine);
    EXPECT_EQ(engine->reserved_tail, -1);
    EXPECT_EQ(engine->datum_stack_limit, 1024);
    // The stored id must equal a fresh computation with the default readers, which relies on that
    // computation being repeatable.
    EXPECT_EQ(engine->local.machine_id, qn_machine_id_compute(qn_machine_id_default_readers()));
    uint64_t state = 0;
    EXPECT_EQ(module_control(engine, nullptr, QN_MOD_CMD_STATE, &state, 0, 0), QN_OK);
    EXPECT_EQ(state, static_cast<uint64_t>(QN_RUNNING));

    // The memory block pointer serves as the creation's identity: a second creation would give a
    // new one.
    void* blocks = engine->mem.internal;
    p_qn again = nullptr;
    ASSERT_EQ(lib_init(&again), QN_OK);
    EXPECT_EQ(again, engine);
    EXPECT_EQ(engine->mem.internal, blocks) << "the core engine is not created a second time";
}

TEST(LibInit, RefusesCallerRecordsWithoutNameOrWithAnotherVersion)
{
    // The core engine takes the version error, so lib_init's box is the only one.
    p_qn core = nullptr;
    ASSERT_EQ(lib_init(&core), QN_OK);
    // Drains errors left by earlier calls so the later comparison sees only the version error.
    pop_errors(core);
    BoxRecorder boxes;
    struct Case {
        const char* name;
        uint64_t version;
        unsigned char fill;  // every other byte of the record
        int64_t result;
        const char* box;
    };
    constexpr p_qn_str kPopulateBox = "Error: library failed to populate engine's control set.";
    // Past the version nothing of another layout is read: 0xA5 bytes as
    // pointers crash.
    const Case cases[] = {
        {nullptr, QN_CTRL_SET_VERSION, 0, QN_ERR_NAME,
         "Error: library can't initialise an engine that hasn't got a name."},
        {"other", 0x0000000100000002ULL, 0, QN_ERR_VERSION, kPopulateBox},
        {nullptr, 0x0000000100000002ULL, 0xA5, QN_ERR_VERSION, kPopulateBox},
        {nullptr, 0xA5A5A5A5A5A5A5A5ULL, 0xA5, QN_ERR_VERSION, kPopulateBox},
        {nullptr, 0, 0xA5, QN_ERR_VERSION, kPopulateBox},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SCOPED_TRACE(c.fill);
        // Clears earlier boxes so the single-box check sees only this case's box.
        recorded_boxes().clear();
        auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
        std::memset(static_cast<void*>(record.get()), c.fill, sizeof *record);
        record->version = c.version;
        // Only zero-filled records get a name; 0xA5 records keep fill bytes in the name pointer,
        // which must never be read.
        if (c.fill == 0) record->name = c.name;
        // Snapshot copy of the record, compared byte for byte after a version refusal.
        const auto before = std::make_unique<_s_qn_ctrl_set_1_1>(*record);
        p_qn e = record.get();
        EXPECT_EQ(lib_init(&e), c.result);
        // lib_init leaves the caller's pointer as it was, even on failure.
        EXPECT_EQ(e, record.get());
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].caption, "Quenor core.");
        EXPECT_EQ(boxes.boxes()[0].text, c.box);
        // Version refusals must leave the record untouched and push exactly one abort-level error
        // onto the core engine; the name case is not checked for this.
        if (c.result == QN_ERR_VERSION) {
            EXPECT_EQ(std::memcmp(before.get(), record.get(), sizeof *record), 0) << "the record changed";
            EXPECT_EQ(pop_errors(core),
                      (std::vector<popped_error>{{QN_ERR_VERSION, QN_NOTIFY_ERROR_ABORT,
                                                  "Invalid version sent to core module populate request."}}));
        }
    }
}

// A caller-built record passed to lib_init is linked to the core engine, inherits its machine id
// and is left running.
TEST(LibInit, InitiatesACallerRecord)
{
    p_qn core = nullptr;
    ASSERT_EQ(lib_init(&core), QN_OK);
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    record->version = QN_CTRL_SET_VERSION;
    record->name = "mine";
    p_qn e = record.get();
    ASSERT_EQ(lib_init(&e), QN_OK);
    EXPECT_EQ(e, record.get());
    EXPECT_EQ(e->core, core);
    EXPECT_STREQ(e->library_name, "core");
    EXPECT_EQ(e->local.machine_id, core->local.machine_id);
    EXPECT_EQ(qn_engine_internal(e)->state, QN_RUNNING);
    // lib_term reports QN_UNSUPPORTED yet still moves the state back to QN_UNINITIATED.
    EXPECT_EQ(lib_term(e), QN_UNSUPPORTED);
    EXPECT_EQ(qn_engine_internal(e)->state, QN_UNINITIATED);
    // The test releases the record's module collection and then its memory itself.
    e->sess.collection_destroy(e, e->module_collection);
    e->mem.term(e);
}

TEST(ModuleControl, CommandTable)
{
    TestEngine e;
    struct Case {
        uint64_t cmd;
        int64_t result;
    };
    // The values probe the edges of the ranges around each accepted command: below and just beside
    // QN_MOD_CMD_TEST they are rejected as commands, while from 0x100000 upward only
    // QN_CORE_MSG_CHECK is handled and the rest are unsupported.
    const Case cases[] = {
        {0, QN_ERR_COMMAND},
        {4095, QN_ERR_COMMAND},
        {QN_MOD_CMD_TEST, QN_OK},
        {4103, QN_ERR_COMMAND},
        {4105, QN_ERR_COMMAND},
        {0xFFFFF, QN_ERR_COMMAND},
        {0x100000, QN_UNSUPPORTED},
        {QN_CORE_MSG_CHECK, QN_OK},
        {0x100002, QN_UNSUPPORTED},
        // Compared unsigned: these are not negative commands below 0x100000.
        {0x8000000000000000ULL, QN_UNSUPPORTED},
        {~0ULL, QN_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Null data pointers are enough for each command in the table.
        EXPECT_EQ(module_control(e.get(), nullptr, c.cmd, nullptr, 0, 0), c.result);
    }
}

TEST(ModuleControl, LifeCycleCommandsSetTheEngineState)
{
    p_qn core = nullptr;
    ASSERT_EQ(lib_init(&core), QN_OK);
    // Queries the state and fails the test if the query itself does not return QN_OK.
    auto state = [&] {
        uint64_t s = 0;
        EXPECT_EQ(module_control(core, nullptr, QN_MOD_CMD_STATE, &s, 0, 0), QN_OK);
        return static_cast<int64_t>(s);
    };
    EXPECT_EQ(state(), QN_RUNNING);
    const std::pair<uint64_t, int64_t> steps[] = {
        {QN_MOD_CMD_STOP, QN_INITIATED},
        {QN_MOD_CMD_START, QN_RUNNING},
        {QN_MOD_CMD_TERMINATE, QN_UNINITIATED},
        // Set up once: initiating again only sets the state.
        {QN_MOD_CMD_INITIATE, QN_INITIATED},
        {QN_MOD_CMD_START, QN_RUNNING},
    };
    // The module pointer must survive the whole cycle, including initiating again after terminate.
    void* own = core->module;
    for (auto [cmd, expected] : steps) {
        EXPECT_EQ(module_control(core, nullptr, cmd, nullptr, 0, 0), QN_OK);
        EXPECT_EQ(state(), expected) << cmd;
    }
    EXPECT_EQ(core->module, own);
    // Re-initiating must not register the core module a second time.
    EXPECT_EQ(core->mod.count(core), 1);
    // A null engine gets QN_ERR_ENGINE here, whereas populate and the message check assert on it.
    EXPECT_EQ(module_control(nullptr, nullptr, QN_MOD_CMD_INITIATE, nullptr, 0, 0), QN_ERR_ENGINE);
}

TEST(ModuleControl, StateWithoutPrivateRecordIsUninitiated)
{
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    uint64_t untouched = 77;
    // Without a private record the state is returned as the result, and the output word is left
    // unwritten.
    EXPECT_EQ(module_control(record.get(), nullptr, QN_MOD_CMD_STATE, &untouched, 0, 0), QN_UNINITIATED);
    EXPECT_EQ(untouched, 77u);
}

TEST(ModuleControl, StringRequest)
{
    TestEngine e;
    p_qn_str text = nullptr;
    // Resource code 0 is out of range and refused.
    EXPECT_EQ(module_control(e.get(), nullptr, QN_MOD_CMD_STRING, &text, 0, 0), QN_ERR_RANGE);
    EXPECT_EQ(module_control(e.get(), nullptr, QN_MOD_CMD_STRING, &text, 0, QN_MEM_MODULE), QN_OK);
    EXPECT_EQ(text, nullptr) << "the core alone knows no string resource";

    // The string request answers through the engine's string_resource slot, so replacing the slot
    // changes the answer.
    e->local.string_resource = [](p_qn, uint64_t code) -> p_qn_str {
        return code == QN_MEM_MODULE ? "module record" : nullptr;
    };
    EXPECT_EQ(module_control(e.get(), nullptr, QN_MOD_CMD_STRING, &text, 0, QN_MEM_MODULE), QN_OK);
    EXPECT_STREQ(text, "module record");
}

TEST(ModuleControlDeath, StringRequestPreconditions)
{
    TestEngine e;
    p_qn_str set = "not null";
    // The output pointer must be non-null and must point to null on entry; the regex escapes the
    // asterisk.
    EXPECT_DEATH(module_control(e.get(), nullptr, QN_MOD_CMD_STRING, nullptr, 0, 1), "NULL != name");
    EXPECT_DEATH(module_control(e.get(), nullptr, QN_MOD_CMD_STRING, &set, 0, 1), "NULL == \\*name");
    EXPECT_DEATH(module_control(nullptr, nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), "engine");
    EXPECT_DEATH(module_control(nullptr, nullptr, QN_CORE_MSG_CHECK, nullptr, 0, 0), "engine");
}

TEST(CoreSlots, NoopAndDefaultStringResource)
{
    TestEngine e;
    e->noop(e.get());
    // The default resource answers null for every code tried, including 0 and the maximum value.
    for (uint64_t code : std::initializer_list<uint64_t>{0, 1, QN_MEM_MODULE, QN_RES_MOD_TEST, ~0ULL})
        EXPECT_EQ(e->local.string_resource(e.get(), code), nullptr) << code;
}

// Static members let captureless functions be passed as reader pointers; host writes its value
// even when it reports failure.
struct FixedReaders {
    static inline bool host_ok = true;
    static inline uint32_t host_value = 0;
    static inline uint32_t signature = 0;
    static bool host(uint32_t* out)
    {
        *out = host_value;
        return host_ok;
    }
    static uint32_t cpu() { return signature; }
};

// The host value fills the high 32 bits and the sign-extended signature is added below it.
// Example: signature 0x80000000 widens to 0xFFFFFFFF80000000, and adding host 2 shifted by 32
// wraps to 0x0000000180000000. A failed host read leaves the high bits zero whatever value it
// wrote.
TEST(MachineId, HostAboveSignExtendedSignature)
{
    struct Case {
        bool host_ok;
        uint32_t host;
        uint32_t signature;
        uint64_t id;
    };
    const Case cases[] = {
        {true, 0xDEADBEEF, 0x000906EA, 0xDEADBEEF000906EAULL},
        {false, 0xDEADBEEF, 0x000906EA, 0x00000000000906EAULL},
        {true, 0, 0, 0},
        // A top bit in the signature widens with its sign, as it always did.
        {true, 0x00000002, 0x80000000, 0x0000000180000000ULL},
    };
    for (const Case& c : cases) {
        FixedReaders::host_ok = c.host_ok;
        FixedReaders::host_value = c.host;
        FixedReaders::signature = c.signature;
        EXPECT_EQ(qn_machine_id_compute({FixedReaders::host, FixedReaders::cpu}), c.id);
    }
}

TEST(MachineId, DefaultReadersNeverShowTheRawMachineId)
{
    uint64_t id = qn_machine_id_compute(qn_machine_id_default_readers());
    EXPECT_EQ(id, qn_machine_id_compute(qn_machine_id_default_readers()));
    // Shifting the low word right by 31 leaves only its top bit, which the default signature
    // reader never sets.
    EXPECT_EQ(static_cast<uint32_t>(id) >> 31, 0u) << "a processor signature has no top bit";
}

TEST(InformationBox, GoesThroughTheSink)
{
    TestEngine e;
    BoxRecorder boxes;
    // Boxes go to the recorder's sink, even with a null engine and empty texts.
    e->sys.information_box(e.get(), "text", "caption");
    e->sys.information_box(nullptr, "", "");
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[0].caption, "caption");
    EXPECT_EQ(boxes.boxes()[0].text, "text");
    EXPECT_EQ(boxes.boxes()[1].text, "");
}

TEST(InformationBox, DefaultSinkWritesToStandardError)
{
    TestEngine e;
    // With no recorder installed, the default sink writes both caption and text to standard error.
    testing::internal::CaptureStderr();
    e->sys.information_box(e.get(), "the text", "the caption");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("the caption"));
    EXPECT_THAT(err, testing::HasSubstr("the text"));
}

TEST(InformationBoxDeath, NullTextsAreFatal)
{
    TestEngine e;
    // A null text or caption ends the process through an assertion naming the argument.
    EXPECT_DEATH(e->sys.information_box(e.get(), nullptr, "c"), "assertion failed: msg, file .*qn_core.cpp, line [0-9]+");
    EXPECT_DEATH(e->sys.information_box(e.get(), "m", nullptr), "assertion failed: cap");
}

}  // namespace
}  // namespace qn::test

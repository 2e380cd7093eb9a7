// Reports before any engine exists, through the shared core library: each
// shows one box and raises an engine exception that this binary catches by
// type. Nothing here may call lib_init.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qn_api.h"

namespace {

using namespace qn;

// One shown box; the defaulted equality lets a whole vector of boxes be checked against an
// expected list in one assertion.
struct box {
    std::string caption, text;
    bool operator==(const box&) const = default;
};
// Filled by recording_sink and cleared in SetUp and before each case, so each check sees only the
// boxes of one report.
std::vector<box> g_boxes;

// The sink receives the message before the caption, and stores them swapped so the pair matches
// box's field order of caption, then text.
void recording_sink(p_qn, p_qn_str msg, p_qn_str caption) { g_boxes.push_back({caption, msg}); }

// A record populated through the core's module call, which makes no core
// engine.
std::unique_ptr<_s_qn_ctrl_set_1_1> populated(uint64_t version = QN_CTRL_SET_VERSION)
{
    auto record = std::make_unique<_s_qn_ctrl_set_1_1>();
    // Zeroes every slot first, so anything populate leaves unset stays null; TearDown depends on
    // mem.term being either null or set.
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    record->version = version;
    record->name = "no core";
    // Only the current version is populated; a record with any other version stays zeroed, so the
    // first case can send it to module_control and hit the version report.
    if (version == QN_CTRL_SET_VERSION) {
        EXPECT_EQ(module_control(record.get(), nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);
    }
    return record;
}

class NoEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installing returns the sink that was in place; TearDown puts it back so later tests keep
        // their own box behaviour.
        previous_ = qn_platform_box_install(recording_sink);
        g_boxes.clear();
    }
    void TearDown() override
    {
        qn_platform_box_install(previous_);
        // The record's memory slots are released only when populate set a term procedure.
        if (record->mem.term) record->mem.term(record.get());
    }

    std::unique_ptr<_s_qn_ctrl_set_1_1> record = populated();

private:
    qn_platform_box_proc previous_ = nullptr;
};

TEST_F(NoEngine, EveryReportShowsOneBoxAndRaises)
{
    p_qn r = record.get();
    // Version 7 differs from QN_CTRL_SET_VERSION, so this record stays zeroed and is never
    // populated.
    auto wrong_version = populated(7);
    struct Case {
        const char* what;
        std::function<void()> report;
        int64_t code;
        const char* text;
    };
    // Each case names a report together with the code and text its exception must carry; the same
    // text must also appear as the body of the single box.
    const Case cases[] = {
        {"populate request", [&] { module_control(wrong_version.get(), nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0); },
         160, "Invalid version sent to core module populate request."},
        {"push without an engine", [&] { r->error_push_str(nullptr, -1, 0, "lost", 0); }, 487,
         "No engine for core error string push request."},
        {"push with a code", [&] { r->error_push_code(nullptr, -1, 0, 1); }, 0xC0000005,
         "No control set sent to error push request."},
        {"send", [&] { r->local.notify_send(nullptr, 9, "lost"); }, 0xC0000005,
         "Null control set sent to notify request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_boxes.clear();
        try {
            c.report();
            // Reached only if the report returned instead of throwing.
            ADD_FAILURE() << "returned";
        } catch (const engine_exception& x) {
            EXPECT_EQ(x.engine(), nullptr);
            EXPECT_EQ(x.code(), c.code);
            EXPECT_STREQ(x.what(), c.text);
        }
        // Every report before initialisation shows exactly one box, with this caption and the
        // exception's text as its body.
        EXPECT_EQ(g_boxes, (std::vector<box>{{"QN error before initialisation. ", c.text}}));
    }
}

TEST_F(NoEngine, ExceptionsKeepTheLowThirtyTwoBitsOfTheCode)
{
    p_qn r = record.get();
    try {
        // Without an engine, code 0x12345678CA184835 keeps only its low 32 bits, 0xCA184835.
        r->sys.exception_str(nullptr, 0x12345678CA184835LL, "text");
        ADD_FAILURE() << "returned";
    } catch (const engine_exception& x) {
        EXPECT_EQ(x.engine(), nullptr);
        EXPECT_EQ(x.code(), 0xCA184835LL);
        EXPECT_STREQ(x.what(), "text");
    }
    try {
        // -1 is all ones in 64 bits, so keeping the low 32 bits gives 0xFFFFFFFF; the text for
        // resource code 1 comes out empty here.
        r->sys.exception_code(nullptr, -1, 1);
        ADD_FAILURE() << "returned";
    } catch (const engine_exception& x) {
        EXPECT_EQ(x.code(), 0xFFFFFFFFLL);
        EXPECT_STREQ(x.what(), "");
    }
    // With an engine the whole code goes along.
    try {
        r->sys.exception_str(r, 0x12345678CA184835LL, "text");
    } catch (const engine_exception& x) {
        EXPECT_EQ(x.engine(), r);
        EXPECT_EQ(x.code(), 0x12345678CA184835LL);
    }
    // Exceptions raised through the sys slots show no box, unlike the reports in the test above.
    EXPECT_TRUE(g_boxes.empty());
}

std::vector<std::string> g_logged;
// Joins flags, result and message into one string, so the call order and the arguments are checked
// in a single comparison; a null message is written as NULL.
int64_t log_proc(p_qn engine, uint64_t flags, int64_t res, p_qn_str msg)
{
    g_logged.push_back(std::to_string(flags) + " " + std::to_string(res) + " " + (msg ? msg : "NULL"));
    return 0;
}

TEST_F(NoEngine, LogProceduresWorkBeforeLibInit)
{
    // Installing calls the procedure once as a test, with flags 0 and no message; that call is the
    // first expected entry.
    ASSERT_EQ(lib_log_install(log_proc), QN_OK);
    record->local.notify_send(record.get(), 17, "hello");
    EXPECT_EQ(lib_log_remove(log_proc), QN_OK);
    // After removal the send no longer reaches log_proc, so "unheard" must be absent.
    record->local.notify_send(record.get(), 17, "unheard");
    EXPECT_EQ(g_logged, (std::vector<std::string>{"0 9 NULL", "17 5 hello"}));
}

}  // namespace

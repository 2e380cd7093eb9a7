// Errors, notifications and log procedures through their slots and the
// core's exports: the error list, dispatch to receivers, focus boxes, level
// names, the last system error, engine exceptions and the assertion's log.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_engine.h"

namespace qn::test {
namespace {

// What a receiver was handed.
struct call {
    // The receiver's name, which tells procedures apart in the expected lists.
    const char* who;
    p_qn engine;
    uint64_t flags;
    int64_t res;
    // nullopt when the receiver got a null pointer, so a null message and an empty one compare
    // differently.
    std::optional<std::string> msg;
    bool operator==(const call&) const = default;
};

// Every receiver appends here in call order; ErrCase clears it in SetUp.
std::vector<call> g_calls;

void record(const char* who, p_qn engine, uint64_t flags, int64_t res, p_qn_str msg)
{
    // Copies the message during the call, because a ring text handed to a receiver may be
    // overwritten once the dispatch goes on.
    g_calls.push_back({who, engine, flags, res, msg ? std::optional<std::string>(msg) : std::nullopt});
}

int64_t proc_a(p_qn e, uint64_t f, int64_t r, p_qn_str m) { record("a", e, f, r, m); return 0; }
int64_t proc_b(p_qn e, uint64_t f, int64_t r, p_qn_str m) { record("b", e, f, r, m); return 0; }
int64_t log_a(p_qn e, uint64_t f, int64_t r, p_qn_str m) { record("log", e, f, r, m); return 0; }

std::optional<std::string> text(const char* s) { return std::optional<std::string>(s); }

// A populated engine with rings, a recording box sink and empty call lists.
// Each case pops every error it caused and removes what it installed; the
// engine's block count must be back where it started.
class ErrCase : public EngineCase {
protected:
    ErrCase() : EngineCase(pushes::real) {}
    void SetUp() override
    {
        EngineCase::SetUp();
        g_calls.clear();
    }
    // Reads the engine's internal count of queued error records, so a test can check the list
    // length without popping.
    int64_t error_count() const { return qn_engine_internal(e.get())->error_count; }

    // A member, so each case records only the boxes shown during its own run.
    BoxRecorder boxes;
};

using Errors = ErrCase;
using Notify = ErrCase;
using Dispatch = ErrCase;
using LogList = ErrCase;
using SystemError = ErrCase;
using Exceptions = ErrCase;

// ---------------------------------------------------------------- levels ---

TEST_F(Notify, LevelNamesByBand)
{
    // The low byte of flags picks the name: 1 is Test, then bands of eight from 2–9 Information up
    // to 42–49 Error Exception, 50–240 Error Terminate and 241–255 Error More Terminal. For
    // example, 0x129 has low byte 41 and gives Error Abort, and 0x221 has low byte 33 and gives
    // Error Continue.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "No Notify Level"},   {1, "Test"},
        {2, "Information"},       {9, "Information"},
        {10, "Notification"},     {17, "Notification"},
        {18, "Warning"},          {25, "Warning"},
        {26, "Error Continue"},   {33, "Error Continue"},
        {34, "Error Abort"},      {41, "Error Abort"},
        {42, "Error Exception"},  {49, "Error Exception"},
        {50, "Error Terminate"},  {240, "Error Terminate"},
        {241, "Error More Terminal"}, {255, "Error More Terminal"},
        // Only the low byte is the level.
        {0x129, "Error Abort"},   {0x221, "Error Continue"},
        {0x300, "No Notify Level"}, {0xFFFFFFFFFFFFFF01ULL, "Test"},
    };
    for (auto [flags, name] : cases) {
        p_qn_str got = e->local.notify_lvl_str(e.get(), flags);
        EXPECT_STREQ(got, name) << flags;
        // release_buffer takes the name out of the ring, so the test then owns the block and must
        // deallocate it.
        EXPECT_EQ(e->str.release_buffer(e.get(), got), QN_TRUE) << "handed out in a ring buffer";
        e->mem.deallocate(e.get(), const_cast<char*>(got));
    }
}

// ------------------------------------------------------------ error list ---

TEST_F(Errors, PopGivesOldestFirstThenNotFound)
{
    int64_t code = 99;
    p_qn_str msg = "untouched";
    uint64_t flags = 99;
    // On an empty list the pop returns QN_NOT_FOUND and writes none of the out-values, so the
    // sentinels 99 and "untouched" survive.
    EXPECT_EQ(e->error_pop(e.get(), &code, &msg, &flags), QN_NOT_FOUND);
    EXPECT_EQ(code, 99);
    EXPECT_STREQ(msg, "untouched");
    EXPECT_EQ(flags, 99u);

    e->error_push_str(e.get(), -1, 0, "first", 0);
    // The second record's flags are never read, because it is popped with every out-value null.
    e->error_push_str(e.get(), -2, 0x121, "second", 0);
    EXPECT_EQ(error_count(), 2);
    EXPECT_EQ(e->error_pop(e.get(), &code, &msg, &flags), QN_OK);
    EXPECT_EQ(code, -1);
    EXPECT_STREQ(msg, "first");
    EXPECT_EQ(flags, QN_NOTIFY_ERROR_ABORT) << "flags 0 stand for the engine's default";
    EXPECT_EQ(e->error_pop(e.get(), nullptr, nullptr, nullptr), QN_OK) << "every out-value is optional";
    EXPECT_EQ(e->error_pop(e.get(), &code, &msg, &flags), QN_NOT_FOUND);
    EXPECT_EQ(error_count(), 0);

    // The emptied list fills again.
    e->error_push_str(e.get(), -3, 0, "third", 0);
    // pop_errors drains the list as {code, flags, text}; 41 is the value the default flags take in
    // every expected record.
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-3, 41, "third"}}));
}

TEST_F(Errors, RecordsOwnTheirTextsAndThePoppedTextOutlivesTheEngine)
{
    // A caller's text is copied; a handed-over block is kept and freed.
    std::string mutable_text = "copied";
    // The last argument 0 makes the engine copy the text, so changing the string afterwards leaves
    // the record unchanged.
    e->error_push_str(e.get(), -1, 0, mutable_text.c_str(), 0);
    mutable_text = "changed";
    p_qn_str handed = e->str.unmanaged_str(e.get(), "handed over");
    // With 1 the engine keeps this unmanaged block as the record's text and frees it itself, so
    // the test never deallocates handed.
    e->error_push_str(e.get(), -2, 0, handed, 1);
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-1, 41, "copied"}, {-2, 41, "handed over"}}));

    // The popped text stays valid until the next pop, even past its engine.
    p_qn_str popped = nullptr;
    {
        TestEngine other;
        other->error_push_str(other.get(), -7, 0, "from an engine that goes", 0);
        // The popped text is held after the pop; the scope then closes other's engine before the
        // text is read.
        ASSERT_EQ(other->error_pop(other.get(), nullptr, &popped, nullptr), QN_OK);
    }
    EXPECT_STREQ(popped, "from an engine that goes");
    // Popping this record through pop_errors is the next pop that may release the text taken from
    // other.
    e->error_push_str(e.get(), -8, 0, "next", 0);
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-8, 41, "next"}}));
}

TEST_F(Errors, ListKeepsTheNewestThousandAndTwentyFour)
{
    int64_t blocks = qn_mem_allocated_count(e.get());
    // 1030 pushes exceed the limit of 1024 by six, so records 0 to 5 are dropped, oldest first.
    for (int i = 0; i < 1030; ++i) e->error_push_str(e.get(), -i, 0, ("e" + std::to_string(i)).c_str(), 0);
    EXPECT_EQ(error_count(), 1024);
    // Each kept record holds two blocks, so 1024 records add exactly 2048; the dropped records
    // leave nothing behind.
    EXPECT_EQ(qn_mem_allocated_count(e.get()), blocks + 2 * 1024) << "dropped records free their texts";
    std::vector<popped_error> popped = pop_errors(e.get());
    ASSERT_EQ(popped.size(), 1024u);
    // After six drops the oldest kept record is e6 and the newest is e1029.
    EXPECT_EQ(popped.front(), (popped_error{-6, 41, "e6"}));
    EXPECT_EQ(popped.back(), (popped_error{-1029, 41, "e1029"}));
}

TEST_F(Errors, NullTextIsKeptAndPassedOn)
{
    e->local.notify_install(e.get(), proc_a);
    // Focus with level 33 reaches the receiver as 0x221, and a null text is passed on as null
    // rather than replaced.
    e->error_push_str(e.get(), -4, QN_NOTIFY_FOCUS | 33, nullptr, 0);
    // A null text handed over with 1 is kept as null too; flags 0 become the default 41.
    e->error_push_str(e.get(), -4, 0, nullptr, 1);
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", e.get(), 0x221, -4, std::nullopt},
                                          {"a", e.get(), 41, -4, std::nullopt}}));
    // Only the focus push shows a box, and its body is empty for the null text.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "") << "the box shows the empty text";
    p_qn_str msg = "set";
    EXPECT_EQ(e->error_pop(e.get(), nullptr, &msg, nullptr), QN_OK);
    EXPECT_EQ(msg, nullptr);
    // The second record's null text appears as "(null)" in pop_errors' output.
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-4, 41, "(null)"}}));
    e->local.notify_remove(e.get(), proc_a);
}

TEST_F(Errors, FocusBoxesAndTheirCaptions)
{
    struct Case {
        int64_t code;
        uint64_t flags;
        std::vector<recorded_box> boxes;
    };
    // Sets errno; the loop sets it again before each push, because the pushes and boxes of earlier
    // cases may change it.
    e->sys.error_set_last_code(e.get(), EIO);
    // Only QN_NOTIFY_FOCUS shows a box, and SHOW alone shows none; a system error with focus adds
    // a second box with the system's text, and its caption shows code -5.
    const Case cases[] = {
        {-100008, QN_NOTIFY_FOCUS | 41, {{"Core library error demaded focus,  code:-100008", "the text"}}},
        {7, QN_NOTIFY_FOCUS, {{"Core library error demaded focus,  code:7", "the text"}}},
        {-100008, QN_NOTIFY_SHOW | 41, {}},
        {-100008, 0, {}},
        {QN_SYSTEM_ERROR, QN_NOTIFY_FOCUS | 41,
         {{"Core library error demaded focus,  code:-5", "the text"},
          {"System error message.", "System error: Input/output error"}}},
        {QN_SYSTEM_ERROR, 41, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " flags " + std::to_string(c.flags));
        recorded_boxes().clear();
        errno = EIO;
        e->error_push_str(e.get(), c.code, c.flags, "the text", 0);
        ASSERT_EQ(boxes.boxes().size(), c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(boxes.boxes()[i].caption, c.boxes[i].caption);
            EXPECT_EQ(boxes.boxes()[i].text, c.boxes[i].text);
        }
        std::vector<popped_error> popped = pop_errors(e.get());
        // A system error still stores a single record, although it shows two boxes.
        ASSERT_EQ(popped.size(), 1u) << "one record, also for -5";
        EXPECT_EQ(popped[0].code, c.code);
    }
}

TEST_F(Errors, PushWithACodeTakesTheStringResource)
{
    e->local.notify_install(e.get(), proc_a);
    // The core alone knows no code: every push with a code demands focus.
    e->error_push_code(e.get(), -100004, 0, QN_RES_SESS_BAD_COLLECTION);
    e->error_push_code(e.get(), -100004, QN_NOTIFY_SHOW | 33, QN_RES_SESS_BAD_COLLECTION);
    const char* unknown = "Error reported with an invalid string resource code.";
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", e.get(), 0x229, -100004, text(unknown)},
                                          {"a", e.get(), 0x321, -100004, text(unknown)}}));
    // Both pushes with an unknown code show a focus box carrying the substituted text.
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Core library error demaded focus,  code:-100004");
    EXPECT_EQ(boxes.boxes()[0].text, unknown);

    // A known code keeps its flags as given.
    e->local.string_resource = [](p_qn, uint64_t code) -> p_qn_str {
        return code == QN_RES_SESS_BAD_COLLECTION ? "Bad collection." : nullptr;
    };
    g_calls.clear();
    // A known code keeps flags 0, which become the default 41, and shows no box, so the count
    // stays at two.
    e->error_push_code(e.get(), -100004, 0, QN_RES_SESS_BAD_COLLECTION);
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", e.get(), 41, -100004, text("Bad collection.")}}));
    EXPECT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-100004, 0x229, unknown},
                                                               {-100004, 0x321, unknown},
                                                               {-100004, 41, "Bad collection."}}));
    e->local.notify_remove(e.get(), proc_a);
}

// ------------------------------------------------------------- dispatch ---

TEST_F(Dispatch, ErrorsReachNotifyProceduresOnlyAndNotificationsBoth)
{
    // lib_log_install makes a test call into log_a, which the clear below drops.
    ASSERT_EQ(lib_log_install(log_a), QN_OK);
    EXPECT_EQ(e->local.notify_install(e.get(), proc_a), QN_OK);
    EXPECT_EQ(e->local.notify_install(e.get(), proc_b), QN_OK);
    // proc_a is installed twice; each entry is called, in install order.
    EXPECT_EQ(e->local.notify_install(e.get(), proc_a), QN_OK);
    g_calls.clear();

    // Error pushes reach the notify procedures only, while sends reach them first and then the log
    // list.
    e->error_push_str(e.get(), -3, 0, "pushed", 0);
    e->local.notify_send(e.get(), 0, "sent");
    e->local.notify_send(e.get(), 0x119, "shown");
    EXPECT_EQ(g_calls, (std::vector<call>{
                           {"a", e.get(), 41, -3, text("pushed")},
                           {"b", e.get(), 41, -3, text("pushed")},
                           {"a", e.get(), 41, -3, text("pushed")},
                           {"a", e.get(), 0, QN_OK, text("sent")},
                           {"b", e.get(), 0, QN_OK, text("sent")},
                           {"a", e.get(), 0, QN_OK, text("sent")},
                           {"log", e.get(), 0, QN_OK, text("sent")},
                           {"a", e.get(), 0x119, QN_OK, text("shown")},
                           {"b", e.get(), 0x119, QN_OK, text("shown")},
                           {"a", e.get(), 0x119, QN_OK, text("shown")},
                           {"log", e.get(), 0x119, QN_OK, text("shown")},
                       }));

    // Removing takes the first entry with the procedure.
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_a), QN_OK);
    g_calls.clear();
    e->local.notify_send(e.get(), 9, "after");
    EXPECT_EQ(g_calls, (std::vector<call>{{"b", e.get(), 9, QN_OK, text("after")},
                                          {"a", e.get(), 9, QN_OK, text("after")},
                                          {"log", e.get(), 9, QN_OK, text("after")}}));
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_a), QN_OK);
    // Once no entry is left, notify_remove returns QN_INVALID, unlike lib_log_remove's
    // QN_NOT_FOUND.
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_a), QN_INVALID);
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_b), QN_OK);
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_b), QN_INVALID);
    EXPECT_EQ(lib_log_remove(log_a), QN_OK);
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-3, 41, "pushed"}}));
}

TEST_F(Dispatch, NullNotificationPushesAnErrorAndSendsItsText)
{
    ASSERT_EQ(lib_log_install(log_a), QN_OK);
    e->local.notify_install(e.get(), proc_a);
    g_calls.clear();
    // A null message first pushes QN_ERR_STRING with flags 41; the send then goes on with that
    // message's text in place of null, reaching receivers and the log.
    e->local.notify_send(e.get(), 9, nullptr);
    const char* instead = "NULL message sent to core notify procedure.";
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", e.get(), 41, QN_ERR_STRING, text(instead)},
                                          {"a", e.get(), 9, QN_OK, text(instead)},
                                          {"log", e.get(), 9, QN_OK, text(instead)}}));
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{QN_ERR_STRING, 41, instead}}));
    e->local.notify_remove(e.get(), proc_a);
    lib_log_remove(log_a);
}

TEST_F(Dispatch, SystemErrorReachesEachProcedureTwice)
{
    e->local.notify_install(e.get(), proc_a);
    e->local.notify_install(e.get(), proc_b);
    // errno is read on entry, before the push allocates anything.
    e->sys.error_set_last_code(e.get(), EIO);
    e->error_push_str(e.get(), QN_SYSTEM_ERROR, 0, "write failed", 0);
    const char* sys = "System error: Input/output error";
    // Every procedure hears the caller's text first, then all hear "System error: " followed by
    // the system's text; only the caller's text is stored.
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", e.get(), 41, -5, text("write failed")},
                                          {"b", e.get(), 41, -5, text("write failed")},
                                          {"a", e.get(), 41, -5, text(sys)},
                                          {"b", e.get(), 41, -5, text(sys)}}));
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-5, 41, "write failed"}}));

    // A code the system has no text for leaves the prefix alone.
    g_calls.clear();
    // 100000 has no system text (fmt_err_msg returns null for it), so the second message is the
    // prefix alone.
    errno = 100000;
    e->error_push_str(e.get(), QN_SYSTEM_ERROR, 0, "odd", 0);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[2].msg, text("System error: "));
    pop_errors(e.get());
    e->local.notify_remove(e.get(), proc_a);
    e->local.notify_remove(e.get(), proc_b);
}

// Receivers that change the lists, push, take ring buffers or throw.
p_qn g_engine;
// Removes itself while being called; it must not be heard again on the next send.
int64_t remove_self(p_qn e, uint64_t f, int64_t r, p_qn_str m)
{
    record("self", e, f, r, m);
    e->local.notify_remove(e, remove_self);
    return 0;
}
// Installs proc_b and removes itself during the call; proc_b is heard only from the next send on.
int64_t install_b(p_qn e, uint64_t f, int64_t r, p_qn_str m)
{
    record("installer", e, f, r, m);
    e->local.notify_install(e, proc_b);
    e->local.notify_remove(e, install_b);
    return 0;
}
// The exception leaves through the dispatch to whoever pushed or sent.
int64_t thrower(p_qn e, uint64_t f, int64_t r, p_qn_str m)
{
    record("thrower", e, f, r, m);
    throw std::runtime_error("from a receiver");
}
// Twenty-five concatenations of 600 or more characters each.
int64_t ring_eater(p_qn e, uint64_t f, int64_t r, p_qn_str m)
{
    // Takes every buffer of both rings, growing each: a ring text handed in
    // would be freed under the receivers that follow.
    for (int i = 0; i < 25; ++i) e->str.concatenate(e, std::string(600 + i, 'r').c_str(), nullptr);
    record("eater", e, f, r, m);
    return 0;
}
// Pops the oldest record while a dispatch is still running, so the text being reported must not
// depend on that record.
int64_t popper(p_qn e, uint64_t f, int64_t r, p_qn_str m)
{
    record("popper", e, f, r, m);
    e->error_pop(e, nullptr, nullptr, nullptr);
    return 0;
}
// Pushes one nested report (-77) per outer report; the check stops the nested dispatch from
// pushing again.
int64_t nested_pusher(p_qn e, uint64_t f, int64_t r, p_qn_str m)
{
    record("pusher", e, f, r, m);
    if (r != -77) e->error_push_str(e, -77, 0, "nested", 0);
    return 0;
}

TEST_F(Dispatch, ReceiversMayChangeTheListWhileCalled)
{
    e->local.notify_install(e.get(), remove_self);
    e->local.notify_install(e.get(), install_b);
    e->local.notify_install(e.get(), proc_a);
    // During "one", proc_b is installed but not called; by "two", both self and installer are
    // gone, and the order is a, then b.
    e->local.notify_send(e.get(), 9, "one");
    e->local.notify_send(e.get(), 9, "two");
    EXPECT_EQ(g_calls, (std::vector<call>{{"self", e.get(), 9, QN_OK, text("one")},
                                          {"installer", e.get(), 9, QN_OK, text("one")},
                                          {"a", e.get(), 9, QN_OK, text("one")},
                                          {"a", e.get(), 9, QN_OK, text("two")},
                                          {"b", e.get(), 9, QN_OK, text("two")}}));
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_a), QN_OK);
    EXPECT_EQ(e->local.notify_remove(e.get(), proc_b), QN_OK);
    // remove_self already removed itself, so nothing is left to find.
    EXPECT_EQ(e->local.notify_remove(e.get(), remove_self), QN_INVALID);
}

TEST_F(Dispatch, ReceiversMayPushPopAndTakeRingBuffers)
{
    e->local.notify_install(e.get(), nested_pusher);
    e->local.notify_install(e.get(), ring_eater);
    e->local.notify_install(e.get(), popper);
    e->local.notify_install(e.get(), proc_a);
    // Both a ring text and a handed-over block reach every receiver intact.
    p_qn_str ring_text = e->str.concatenate(e.get(), "ring text", nullptr);
    e->error_push_str(e.get(), -1, QN_NOTIFY_FOCUS | 41, ring_text, 0);
    std::vector<std::string> seen;
    // Keeps only the outer report (-1), skipping the nested -77 reports.
    for (const call& c : g_calls)
        if (c.res == -1) seen.push_back(std::string(c.who) + ":" + c.msg.value_or("NULL"));
    EXPECT_EQ(seen, (std::vector<std::string>{"pusher:ring text", "eater:ring text", "popper:ring text",
                                              "a:ring text"}));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "ring text");

    g_calls.clear();
    // Flag 1 hands the block over; the engine frees it, so the test keeps no pointer to it.
    e->error_push_str(e.get(), -2, 0, e->str.unmanaged_str(e.get(), "handed"), 1);
    seen.clear();
    for (const call& c : g_calls)
        if (c.res == -2) seen.push_back(std::string(c.who) + ":" + c.msg.value_or("NULL"));
    EXPECT_EQ(seen, (std::vector<std::string>{"pusher:handed", "eater:handed", "popper:handed", "a:handed"}));
    // Drains whatever the outer and nested pushes left after popper's pops.
    pop_errors(e.get());
    for (f_qn_notify_proc p : {nested_pusher, ring_eater, popper, proc_a})
        EXPECT_EQ(e->local.notify_remove(e.get(), p), QN_OK);
}

TEST_F(Dispatch, AThrowReachesTheCallerAndLeavesTheListsSound)
{
    e->local.notify_install(e.get(), proc_a);
    e->local.notify_install(e.get(), thrower);
    e->local.notify_install(e.get(), proc_b);
    // The push stores its record before dispatching; proc_b comes after thrower, so it is never
    // reached.
    EXPECT_THROW(e->error_push_str(e.get(), -9, 0, "thrown at", 0), std::runtime_error);
    EXPECT_THROW(e->local.notify_send(e.get(), 9, "sent"), std::runtime_error);
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", e.get(), 41, -9, text("thrown at")},
                                          {"thrower", e.get(), 41, -9, text("thrown at")},
                                          {"a", e.get(), 9, QN_OK, text("sent")},
                                          {"thrower", e.get(), 9, QN_OK, text("sent")}}));
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{-9, 41, "thrown at"}}));
    EXPECT_EQ(e->local.notify_remove(e.get(), thrower), QN_OK);
    g_calls.clear();
    e->local.notify_send(e.get(), 9, "again");
    // With thrower removed, a and b both hear the send again.
    EXPECT_EQ(g_calls.size(), 2u);
    e->local.notify_remove(e.get(), proc_a);
    e->local.notify_remove(e.get(), proc_b);
}

// -------------------------------------------------------------- log list ---

int g_log_calls = 0;
int64_t counting_log(p_qn, uint64_t, int64_t, p_qn_str) { ++g_log_calls; return 0; }

TEST_F(LogList, InstallTestsTheProcedureAndRemoveFindsIt)
{
    // Null is refused with QN_ERR_NULL; remove reports QN_NOT_FOUND on an empty list and for a
    // procedure or null that is not present.
    EXPECT_EQ(lib_log_install(nullptr), QN_ERR_NULL);
    EXPECT_EQ(lib_log_remove(log_a), QN_NOT_FOUND) << "empty list";
    EXPECT_EQ(lib_log_install(log_a), QN_OK);
    // The install's test call has no engine, flags 0, result QN_TEST and a null message.
    EXPECT_EQ(g_calls, (std::vector<call>{{"log", nullptr, 0, QN_TEST, std::nullopt}}));
    EXPECT_EQ(lib_log_remove(proc_a), QN_NOT_FOUND);
    EXPECT_EQ(lib_log_remove(nullptr), QN_NOT_FOUND);
    EXPECT_EQ(lib_log_remove(log_a), QN_OK);
    EXPECT_EQ(lib_log_remove(log_a), QN_NOT_FOUND);
}

TEST_F(LogList, TheHundredAndTwentyNinthIsRefusedAndTheRestStay)
{
    // The same procedure may fill all 128 places, and each install makes its own test call.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(lib_log_install(counting_log), QN_OK) << i;
    EXPECT_EQ(g_log_calls, 128);
    // The 129th install is refused with QN_RESOURCES, and the refused procedure gets no test call.
    EXPECT_EQ(lib_log_install(log_a), QN_RESOURCES);
    EXPECT_TRUE(g_calls.empty()) << "no test call for a refused procedure";
    g_log_calls = 0;
    e->local.notify_send(e.get(), 9, "to all");
    EXPECT_EQ(g_log_calls, 128);
    EXPECT_TRUE(g_calls.empty());
    for (int i = 0; i < 128; ++i) ASSERT_EQ(lib_log_remove(counting_log), QN_OK) << i;
    EXPECT_EQ(lib_log_remove(counting_log), QN_NOT_FOUND);
    // Reset so later tests count from zero.
    g_log_calls = 0;
}

// ------------------------------------------------------- global notifies ---

TEST_F(Notify, GlobalListTestsEachProcedureFirst)
{
    p_qn core = nullptr;
    // The global list is used only after lib_init has made the core engine.
    ASSERT_EQ(lib_init(&core), QN_OK);
    const char* install_text = "Core pre-install global notify test callback.";
    const char* remove_text = "Core pre-remove global notify test callback.";
    // Even this refused remove calls proc_a with the remove text first, giving the first expected
    // entry: every remove tests the procedure before searching.
    EXPECT_EQ(e->notify_global_remove(e.get(), proc_a), QN_ERR_VALUE);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(e->notify_global_install(e.get(), proc_a), QN_OK);  // past one growth
    EXPECT_EQ(e->notify_global_install(e.get(), proc_b), QN_OK);
    EXPECT_EQ(e->notify_global_remove(e.get(), proc_a), QN_OK);
    std::vector<call> expected{{"a", e.get(), 1, QN_OK, text(remove_text)}};
    for (int i = 0; i < 9; ++i) expected.push_back({"a", e.get(), 1, QN_OK, text(install_text)});
    expected.push_back({"b", e.get(), 1, QN_OK, text(install_text)});
    expected.push_back({"a", e.get(), 1, QN_OK, text(remove_text)});
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(e->notify_global_remove(e.get(), proc_b), QN_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e->notify_global_remove(e.get(), proc_a), QN_OK);
    // One remove above and eight here take out all nine proc_a entries.
    EXPECT_EQ(e->notify_global_remove(e.get(), proc_a), QN_ERR_VALUE);
    // Sends never reach the global list.
    g_calls.clear();
    e->notify_global_install(e.get(), proc_b);
    e->local.notify_send(e.get(), 9, "not global");
    // The single call is proc_b's install test; the send adds none.
    EXPECT_EQ(g_calls.size(), 1u);
    e->notify_global_remove(e.get(), proc_b);
}

TEST_F(Notify, NullEngineMeansTheCoreEngine)
{
    p_qn core = nullptr;
    ASSERT_EQ(lib_init(&core), QN_OK);
    // Drains any errors already queued on the core, so the pops below see only this test's record.
    pop_errors(core);
    // A null engine selects the core engine, and receivers are then handed the core pointer rather
    // than null.
    EXPECT_EQ(e->local.notify_install(nullptr, proc_a), QN_OK);
    e->error_push_str(nullptr, -12, 0, "on the core", 0);
    e->local.notify_send(core, 9, "sent on the core");
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", core, 41, -12, text("on the core")},
                                          {"a", core, 9, QN_OK, text("sent on the core")}}));
    int64_t code = 0;
    p_qn_str msg = nullptr;
    EXPECT_EQ(e->error_pop(nullptr, &code, &msg, nullptr), QN_OK);
    EXPECT_EQ(code, -12);
    EXPECT_STREQ(msg, "on the core");
    EXPECT_EQ(e->error_pop(nullptr, &code, &msg, nullptr), QN_NOT_FOUND);

    // Without a control set the core's receivers hear of it, then it is
    // pushed there like any report without an engine.
    g_calls.clear();
    // Each report reaches the core's receivers twice: first with flags 553 (0x229) and then as the
    // record pushed with 41; no box is recorded here.
    e->error_push_code(nullptr, -1, 0, 1);
    e->local.notify_send(nullptr, 9, "lost");
    const char* push_text = "No control set sent to error push request.";
    const char* send_text = "Null control set sent to notify request.";
    EXPECT_EQ(g_calls, (std::vector<call>{{"a", core, 553, QN_ERR_ENGINE, text(push_text)},
                                          {"a", core, 41, QN_ERR_ENGINE, text(push_text)},
                                          {"a", core, 553, QN_ERR_ENGINE, text(send_text)},
                                          {"a", core, 41, QN_ERR_ENGINE, text(send_text)}}));
    EXPECT_EQ(pop_errors(core), (std::vector<popped_error>{{QN_ERR_ENGINE, 41, push_text},
                                                            {QN_ERR_ENGINE, 41, send_text}}));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(e->local.notify_remove(nullptr, proc_a), QN_OK);
}

void sink_a(p_qn, p_qn_str, p_qn_str) {}
void sink_b(p_qn, p_qn_str, p_qn_str) {}

TEST(BoxSink, InstallHandsBackThePreviousAndNullRestoresTheDefault)
{
    // Each install returns the sink it replaces; null restores the default, which writes the
    // caption and the text, each on its own line, to stderr with the markup unchanged.
    qn_platform_box_proc original = qn_platform_box_install(sink_a);
    EXPECT_EQ(qn_platform_box_install(sink_b), sink_a);
    EXPECT_EQ(qn_platform_box_install(nullptr), sink_b);
    testing::internal::CaptureStderr();
    qn_platform_box_show(nullptr, "<b>shown as it is</b>", "the caption");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the caption\n<b>shown as it is</b>\n");
    qn_platform_box_install(original);
}

// ---------------------------------------------------------- system error ---

TEST_F(SystemError, LastCodeIsErrnoAndItsText)
{
    // set_last_code writes errno and get_last_code reads it; fmt_err_msg returns the system's
    // text, or null for codes without one, such as 100000 and 0x80000000.
    e->sys.error_set_last_code(e.get(), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    EXPECT_EQ(e->sys.error_get_last_code(e.get()), static_cast<uint32_t>(EACCES));
    EXPECT_STREQ(e->sys.fmt_err_msg(e.get(), EIO), "Input/output error");
    EXPECT_STREQ(e->sys.fmt_err_msg(e.get(), 0), "Success");
    EXPECT_EQ(e->sys.fmt_err_msg(e.get(), 100000), nullptr);
    EXPECT_EQ(e->sys.fmt_err_msg(e.get(), 0x80000000u), nullptr);
}

// ------------------------------------------------------------ exceptions ---

TEST_F(Exceptions, CarryEngineCodeAndACutText)
{
    struct Case {
        std::string in;
        std::string kept;
    };
    // Texts up to 983 characters are kept whole; from 984 on they are cut to 980 plus "...", so
    // 1000 characters also come back as 983.
    const Case cases[] = {
        {"short", "short"},
        {"", ""},
        {std::string(983, 'x'), std::string(983, 'x')},
        {std::string(984, 'y'), std::string(980, 'y') + "..."},
        {std::string(1000, 'z'), std::string(980, 'z') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.size());
        try {
            // With an engine the full 64-bit code is kept.
            e->sys.exception_str(e.get(), 0x1234567890LL, c.in.c_str());
            ADD_FAILURE() << "returned";
        } catch (const engine_exception& x) {
            EXPECT_EQ(x.engine(), e.get());
            EXPECT_EQ(x.code(), 0x1234567890LL);
            EXPECT_EQ(std::string(x.what()), c.kept);
        }
    }
    try {
        // A null text gives an empty what(); engine_exception is caught here as std::exception.
        e->sys.exception_str(e.get(), -1, nullptr);
    } catch (const std::exception& x) {
        EXPECT_STREQ(x.what(), "") << "also caught as a standard exception";
    }
}

TEST_F(Exceptions, CodeTakesTheStringResourceText)
{
    // Returns the exception's text, or "returned" if the call did not throw.
    auto text_of = [&](uint64_t scode) {
        try {
            e->sys.exception_code(e.get(), 42, scode);
        } catch (const engine_exception& x) {
            EXPECT_EQ(x.code(), 42);
            EXPECT_EQ(x.engine(), e.get());
            return std::string(x.what());
        }
        return std::string("returned");
    };
    // Without a resource procedure the exception carries a substituted text; code 42 and the
    // engine are kept.
    EXPECT_EQ(text_of(QN_RES_MOD_TEST), "Invalid string resource sent to qn_sys_exception_code.");
    e->local.string_resource = [](p_qn, uint64_t code) -> p_qn_str { return code == QN_RES_MOD_TEST ? "known" : nullptr; };
    EXPECT_EQ(text_of(QN_RES_MOD_TEST), "known");
}

// ------------------------------------------------------------ assertions ---

int64_t log_to_stderr(p_qn engine, uint64_t flags, int64_t res, p_qn_str msg)
{
    // Skips the install's test call, so only the assertion's report is printed.
    if (res == QN_TEST) return 0;
    // The death test's pattern matches this exact line.
    std::fprintf(stderr, "logged [%s] flags %llu engine %s\n", msg ? msg : "NULL",
                 static_cast<unsigned long long>(flags), engine ? "set" : "NULL");
    return 0;
}

int g_entered = 0;
int64_t asserting_log(p_qn, uint64_t, int64_t res, p_qn_str)
{
    if (res == QN_TEST) return 0;
    // _exit(3) instead of SIGABRT makes EXPECT_EXIT fail if the log procedure is entered a second
    // time.
    if (++g_entered > 1) _exit(3);  // called again: the nested assertion did not stop at once
    // Triggers the same assertion inside the log procedure; the process must abort at once.
    g_engine->local.notify_install(g_engine, nullptr);
    return 0;
}

int64_t throwing_log(p_qn, uint64_t, int64_t res, p_qn_str)
{
    if (res == QN_TEST) return 0;
    // A throw from the log procedure must still end in SIGABRT, not unwind into the caller.
    throw std::runtime_error("from the log");
}

TEST(ErrorsDeath, Preconditions)
{
    TestEngine e;
    // Each death statement runs in a child process, so setting version 7 there leaves the parent's
    // engine untouched.
    e->str.init(e.get());
    EXPECT_DEATH(e->local.notify_install(e.get(), nullptr), "NULL != notify");
    EXPECT_DEATH(
        {
            e->version = 7;
            e->local.notify_send(e.get(), 9, "x");
        },
        "QN_CTRL_SET_VERSION == engine->version");
    EXPECT_DEATH(
        {
            e->version = 7;
            e->error_push_code(e.get(), -1, 0, 1);
        },
        "QN_CTRL_SET_VERSION == engine->version");
    EXPECT_DEATH(e->notify_global_install(e.get(), nullptr), "NULL != proc");
    EXPECT_DEATH(e->notify_global_install(nullptr, proc_a), "NULL != engine");
}

TEST(ErrorsDeath, AssertionsReachTheLogProceduresOnce)
{
    TestEngine e;
    g_engine = e.get();
    // The assertion prints its message, then passes the same text to the log with flags 41 and no
    // engine.
    EXPECT_DEATH(
        {
            lib_log_install(log_to_stderr);
            e->local.notify_install(e.get(), nullptr);
        },
        "QN assertion failed: NULL != notify, file .*qn_error.cpp, line [0-9]+\n"
        "logged \\[QN assertion failed: NULL != notify, file .*qn_error.cpp, line [0-9]+\\] flags 41 engine NULL");
    EXPECT_EXIT(
        {
            lib_log_install(asserting_log);
            e->local.notify_install(e.get(), nullptr);
        },
        testing::KilledBySignal(SIGABRT), "NULL != notify");
    EXPECT_EXIT(
        {
            lib_log_install(throwing_log);
            e->local.notify_install(e.get(), nullptr);
        },
        testing::KilledBySignal(SIGABRT), "NULL != notify");
}

}  // namespace
}  // namespace qn::test

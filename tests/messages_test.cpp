// Message targets and CALL channels: routing through the target layer,
// connections and the idle message, channel keys, target creation and
// destruction, the stages of the messaging part and its slots outside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "msg_target.h"
#include "msg_test_support.h"
#include "qn_messages_internal.h"
#include "qn_system_internal.h"
#include "system_engine.h"

namespace qn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sys::msg::r_msg_chan_conn;
using sys::msg::r_msg_target;

// Channel type values passed as the type argument of trgt_create and chan_open. CALL is the
// default in the helpers below, and TCP is used to show a target that is made but whose channel is
// refused. The tests expect 4 and 9 to raise engine_exception.
constexpr uint8_t CALL = 1, IPC = 2, TCP = 3;

// Fixture over a started system engine whose helpers wrap the engine's messaging slots. Each
// target is created with logging_target and a target_log, so every message a target receives is
// recorded for the test to inspect.
class Messages : public SystemEngineCase {
protected:
    void SetUp() override
    {
        // Wrapping the base SetUp stops this SetUp at once on a fatal failure there. The
        // empty-push check means each later take_pushes comparison sees only the pushes of its own
        // test.
        ASSERT_NO_FATAL_FAILURE(SystemEngineCase::SetUp());
        ASSERT_THAT(take_pushes(), IsEmpty());
    }
    auto& msg() { return e->msg; }
    // The messaging part's record for this engine. Tests read its state, hashes and window
    // directly, and it is compared with nullptr once the part is terminated.
    sys::msg::r_messages_module* part() { return sys::msg::messages_of(e.get()); }
    // Number of entries in the part's channel hash. Opens that share a key share one entry, so
    // this counts channels, not connections.
    int64_t channels() { return e->list.hash.table_entry_count(e.get(), part()->channel_hash); }

    // The log's user pointer is handed over with logging_target, so the target's procedure appends
    // each call to that log. Creation itself already sends a message (4096), which tests clear or
    // check.
    void* target(const char* name, target_log* log, uint8_t type = CALL)
    {
        return msg().trgt_create(e.get(), name, type, log->user(), logging_target);
    }
    // cid is the channel number. Together with the name and the type it makes the channel key, so
    // equal name, cid and type share one channel.
    void* open(const char* name, uint64_t cid = 0, uint8_t type = CALL)
    {
        return msg().chan_open(e.get(), name, "test", type, cid);
    }
    // chan_send takes the size and the packet pointer by address. Local copies are handed over, so
    // the caller's arguments are never changed by the slot.
    int64_t send(void* c, uint64_t number, void* bytes = nullptr, uint64_t size = 0)
    {
        void* packet = bytes;
        return msg().chan_send(e.get(), &size, &packet, number, c);
    }
    // The connection number given by the target's connect reply. A disconnect (message 1) must
    // carry exactly this number as its 8-byte packet.
    uint64_t remote(void* c) { return static_cast<r_msg_chan_conn*>(c)->remote; }

    RuntimeFolder run;
    // Captures the message boxes the engine shows. Stop reports each forced channel closure here,
    // with its key in the text.
    BoxRecorder boxes;
};

// The target layer decides by the number: connect and disconnect are its
// own, 2 to 4094 are refused, 4095 and above reach the procedure whole.
TEST_F(Messages, TheTargetLayerRoutesByNumber)
{
    target_log log;
    auto* t = static_cast<r_msg_target*>(target("routed", &log));
    ASSERT_NE(t, nullptr);
    void* c = open("routed");
    ASSERT_NE(c, nullptr);
    // Creating the target and opening the channel have already logged the test and connect
    // messages, so only the sends below are checked.
    log.calls.clear();
    // Connect (0) and disconnect (1) require an 8-byte packet. Here 7 and 9 bytes give QN_ERR_SIZE
    // and a null packet gives QN_ERR_NULL before any size check, so the procedure never sees them.
    uint64_t word = 0x1122334455667788;
    struct route {
        const char* what;
        uint64_t msg;
        void* packet;
        uint64_t size;
        int64_t result;
        bool reaches_procedure;
    } cases[] = {
        {"4094 is the layer's", 4094, &word, 8, QN_UNSUPPORTED, false},
        {"2 is the layer's", 2, &word, 8, QN_UNSUPPORTED, false},
        {"4095 is the first user number", 4095, &word, 8, QN_OK, true},
        {"2^32 is not a connect", uint64_t{1} << 32, &word, 8, QN_OK, true},
        {"2^63 counts as large", uint64_t{1} << 63, nullptr, 0, QN_OK, true},
        {"connect with 7 bytes", 0, &word, 7, QN_ERR_SIZE, false},
        {"connect without packet", 0, nullptr, 8, QN_ERR_NULL, false},
        {"disconnect without packet", 1, nullptr, 8, QN_ERR_NULL, false},
        {"disconnect with 9 bytes", 1, &word, 9, QN_ERR_SIZE, false},
    };
    // Each case starts from an empty log. A routed number must then appear alone and unchanged,
    // and a refused one must leave the log empty.
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.what);
        log.calls.clear();
        EXPECT_EQ(send(c, c_.msg, c_.packet, c_.size), c_.result);
        if (c_.reaches_procedure) EXPECT_THAT(log.numbers(), ElementsAre(c_.msg));
        else EXPECT_THAT(log.calls, IsEmpty());
    }
    // Only the open's own connect made a connection. None of the malformed connects (number 0)
    // added one.
    EXPECT_EQ(t->connection_count, 1) << "no failed connect made a connection";
    msg().chan_close(e.get(), c);
}

TEST_F(Messages, OneIdleMessageAtTheLastDisconnectEvenWhenItFails)
{
    target_log log;
    // Both opens use the same name, cid 0 and CALL, so they share one channel record and one hash
    // entry, but the target counts two connections.
    void* t = target("idle", &log);
    void* first = open("idle");
    void* second = open("idle");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<r_msg_chan_conn*>(first)->channel, static_cast<r_msg_chan_conn*>(second)->channel);
    EXPECT_EQ(static_cast<r_msg_target*>(t)->connection_count, 2);
    EXPECT_EQ(channels(), 1);
    log.calls.clear();

    // Closing one of two connections sends nothing to the target and keeps the channel.
    msg().chan_close(e.get(), first);
    EXPECT_THAT(log.calls, IsEmpty());
    EXPECT_EQ(channels(), 1);

    // The last one: its disconnect still gives 5 when the idle message fails.
    log.answer = [](p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t m) { return m == 4116 ? QN_ERROR : QN_OK; };
    // Sending message 1 with the connection's own number performs the last disconnect by hand. The
    // target then receives only the idle message, 4116, which the answer above makes fail.
    uint64_t id = remote(second);
    EXPECT_EQ(send(second, 1, &id, 8), QN_OK);
    EXPECT_THAT(log.calls, ElementsAre(target_call{4116, true, 0, false, ""}));
    // The failed idle message is reported as a push of QN_ERROR with 553 and the target's full
    // name. The disconnect itself still returns QN_OK, and the count drops to 0.
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERROR, 553, 0,
                                                   "Idle message on last channel disconnect for target " +
                                                       std::string(static_cast<r_msg_target*>(t)->full_name) +
                                                       " returned an error."}}));
    EXPECT_EQ(static_cast<r_msg_target*>(t)->connection_count, 0);
    // The answer is reset so the close below is answered normally. Closing the last connection
    // removes the channel's hash entry.
    log.answer = nullptr;
    msg().chan_close(e.get(), second);
    EXPECT_EQ(channels(), 0);
}

// A disconnect names a connection by the number its connect reply gave;
// any other number, an address above all, frees nothing.
TEST_F(Messages, ADisconnectOfAConnectionNotKnownFreesNothing)
{
    target_log log, other_log;
    void* t = target("guarded", &log);
    target("other", &other_log);
    void* c = open("guarded");
    void* o = open("other");
    log.calls.clear();
    // A page that cannot be read. Passed as a connection number, it would make the test crash if a
    // disconnect read through the number as a pointer.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    struct forged {
        const char* what;
        uint64_t id;
    } cases[] = {
        {"an inaccessible page's address", reinterpret_cast<uintptr_t>(page)},
        {"the channel record's address", reinterpret_cast<uintptr_t>(static_cast<r_msg_chan_conn*>(c)->channel)},
        {"another target's connection", remote(o)},
        {"the connection's number plus one", remote(c) + 1},
        {"zero", 0},
    };
    // Every forged number must give QN_INVALID, leave the one connection counted and send nothing
    // to the target.
    for (const auto& f : cases) {
        SCOPED_TRACE(f.what);
        uint64_t id = f.id;
        EXPECT_EQ(send(c, 1, &id, 8), QN_INVALID);
        EXPECT_EQ(static_cast<r_msg_target*>(t)->connection_count, 1);
        EXPECT_THAT(log.calls, IsEmpty());
    }
    // Unmapped only after the loop, so every case sees the inaccessible page.
    munmap(page, 4096);
    msg().chan_close(e.get(), c);
    msg().chan_close(e.get(), o);
}

// The name and the number are apart in a channel's key.
TEST_F(Messages, NamesAndNumbersThatRunTogetherAreDifferentChannels)
{
    target_log a, a1;
    target("a", &a);
    target("a1", &a1);
    // "a" with 12 and "a1" with 2 would both read "a12" if name and number were simply joined. Two
    // hash entries show the key keeps them apart.
    void* to_a = open("a", 12);
    void* to_a1 = open("a1", 2);
    ASSERT_NE(to_a1, nullptr);
    EXPECT_NE(static_cast<r_msg_chan_conn*>(to_a)->channel, static_cast<r_msg_chan_conn*>(to_a1)->channel);
    EXPECT_EQ(channels(), 2);
    a.calls.clear();
    a1.calls.clear();
    // A user number on the "a1" channel reaches only that target.
    EXPECT_EQ(send(to_a1, 5000), QN_OK);
    EXPECT_THAT(a.numbers(), IsEmpty());
    EXPECT_THAT(a1.numbers(), ElementsAre(5000u));

    // The stop's box still shows the key as name, number and type.
    msg().chan_close(e.get(), to_a);
    // Stop forces the still-open "a1", 2 channel closed. Its box text prints the key joined as
    // "a12CALL", which cannot be told apart from "a", 12 in the text alone.
    ASSERT_EQ(sys::messages_stop(e.get()), QN_OK);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Forcing message channel closure: a12CALL");
    EXPECT_EQ(boxes.boxes()[0].caption, "qn_messages error");
}

TEST_F(Messages, TargetCreationFailures)
{
    target_log first, second, refusing, typed;
    void* t = target("dup", &first);
    ASSERT_NE(t, nullptr);
    // The duplicate name is refused only after the new target's procedure has received the test
    // message 4096, as the second log shows.
    EXPECT_EQ(target("dup", &second), nullptr);
    EXPECT_THAT(second.numbers(), ElementsAre(4096u));
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_DUPLICATE, 0, 0,
                                                   "Hash list reports target name is a duplicate in message target "
                                                   "create request in messages module."}}));
    // The refused duplicate left the first target registered, so its name still opens a channel.
    void* c = open("dup");
    EXPECT_NE(c, nullptr) << "the first target is untouched";
    msg().chan_close(e.get(), c);

    // Any non-OK answer to the creation test message refuses the target. The answer's own code, 7,
    // is pushed with the target's name.
    refusing.answer = [](p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t) { return int64_t{7}; };
    EXPECT_EQ(target("refusing", &refusing), nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{7, 0, 0,
                                                   "Error from test call to message target refusing in target "
                                                   "creation request."}}));

    // The block count taken before the throw must be the same afterwards, so nothing allocated on
    // the way to the type check is left.
    const int64_t before = blocks();
    try {
        target("typed", &typed, 4);
        ADD_FAILURE() << "type 4 raised nothing";
    } catch (const engine_exception& x) {
        EXPECT_EQ(x.code(), QN_ERR_VALUE);
        EXPECT_STREQ(x.what(), "Unknown channel type sent to create target request.");
    }
    // The test message still reached the procedure before the unknown type raised.
    EXPECT_THAT(typed.numbers(), ElementsAre(4096u));
    EXPECT_EQ(blocks(), before);
}

TEST_F(Messages, ATargetOfAnotherEngineIsNotDestroyed)
{
    // A second engine is set up by hand with the string slots and this case's push hooks, so its
    // errors also land in take_pushes.
    TestEngine other("other engine");
    other->str.init(other.get());
    other->error_push_code = case_push_code;
    other->error_push_str = case_push_str;
    ASSERT_EQ(system_init(other.get()), QN_OK);
    target_log log;
    void* theirs = other->msg.trgt_create(other.get(), "theirs", CALL, log.user(), logging_target);
    ASSERT_NE(theirs, nullptr);
    // A target made by the other engine is refused with QN_ERR_ENGINE by this engine's destroy,
    // and remains usable in its own engine.
    EXPECT_EQ(msg().trgt_destroy(e.get(), theirs), QN_ERR_ENGINE);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_ENGINE, 0, 0, "Engine incongruity found in qn_msg_trgt_free."}}));
    void* c = other->msg.chan_open(other.get(), "theirs", "", CALL, 0);
    EXPECT_NE(c, nullptr);
    other->msg.chan_close(other.get(), c);
    // Teardown order for the other engine: close its channel, destroy its target, then terminate
    // its system.
    EXPECT_EQ(other->msg.trgt_destroy(other.get(), theirs), QN_OK);
    system_term(other.get());
}

// A destroyed target is forgotten by the channels that named it: nothing is
// sent on its behalf, sends give -9 and closes send nothing.
TEST_F(Messages, ADestroyedTargetIsNeverReachedAgain)
{
    target_log log;
    void* t = target("going", &log);
    void* c = open("going");
    log.calls.clear();
    // Destroying a target with a channel still open sends that target nothing, not even a
    // disconnect.
    EXPECT_EQ(msg().trgt_destroy(e.get(), t), QN_OK);
    EXPECT_THAT(log.calls, IsEmpty());
    // The channel outlives its target. Sends on it return QN_NOT_FOUND, and closing it sends
    // nothing and frees its hash entry.
    EXPECT_EQ(send(c, 5000), QN_NOT_FOUND);
    msg().chan_close(e.get(), c);
    EXPECT_THAT(log.calls, IsEmpty());
    EXPECT_EQ(channels(), 0);

    // Never found: the open's test message fails with -9.
    EXPECT_EQ(open("never made"), nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_NOT_FOUND, 0, 0, "Channel never made create message send test failed."}}));
    EXPECT_EQ(channels(), 0);
}

TEST_F(Messages, AFailedConnectLeavesNothing)
{
    target_log log;
    target("no connect", &log);
    log.answer = [](p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t) { return QN_OK; };
    // This connection, on the key "no connect" with cid 1, must survive the failed opens below.
    void* kept = open("no connect", 1);
    ASSERT_NE(kept, nullptr);
    // Blocks counted after the kept open, so any remnant of the two failed opens would raise the
    // count.
    const int64_t before = blocks();
    // A target that refuses the test message on the second open only.
    log.answer = [](p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t m) { return m == 4096 ? QN_ERROR : QN_OK; };
    // The first open reuses the existing channel and the second would make a new one with cid 2.
    // Both fail at the test message 4096 with the same push.
    EXPECT_EQ(open("no connect", 1), nullptr);
    EXPECT_EQ(open("no connect", 2), nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERROR, 0, 0, "Channel no connect create message send test failed."},
                                                  {QN_ERROR, 0, 0, "Channel no connect create message send test failed."}}));
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(channels(), 1) << "the existing channel and its connection stay";
    log.answer = nullptr;
    msg().chan_close(e.get(), kept);
}

TEST_F(Messages, ATcpTargetHasNoWindowAndATcpChannelRaisesLeavingNothing)
{
    target_log log;
    // The parameter tree's two targets are there already.
    const int64_t targets = e->list.hash.table_entry_count(e.get(), part()->target_hash);
    // A TCP target is created and entered in the target hash like any other, but it gets no window
    // handle.
    void* t = target("wire", &log, TCP);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<r_msg_target*>(t)->window_handle, 0u);
    EXPECT_EQ(e->list.hash.table_entry_count(e.get(), part()->target_hash), targets + 1);
    const int64_t before = blocks();
    // Opening a TCP channel raises QN_UNSUPPORTED after the target is found. The unchanged block
    // count and empty channel hash show nothing from the attempt remains.
    try {
        open("wire", 0, TCP);
        ADD_FAILURE() << "a TCP open raised nothing";
    } catch (const engine_exception& x) {
        EXPECT_EQ(x.code(), QN_UNSUPPORTED);
        EXPECT_STREQ(x.what(), "TCP channel currently unsupported.");
    }
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(channels(), 0);
    EXPECT_THROW(open("wire", 0, 9), engine_exception);
}

// Stop destroys the targets first, then closes what is still open: no
// disconnect reaches a freed target, and each forced closure is shown.
TEST_F(Messages, StopClosesWhatIsOpenAndShowsIt)
{
    target_log log, other;
    // Two opens with the same key share one channel, so stop shows one box for it.
    target("left open", &log);
    ASSERT_NE(open("left open", 7), nullptr);
    ASSERT_NE(open("left open", 7), nullptr);
    // A target with no channel gives stop nothing to close and no box.
    ASSERT_NE(target("left alone", &other), nullptr);
    log.calls.clear();
    // Stop destroys the targets before closing channels, so the forced closure sends no disconnect
    // to the log.
    ASSERT_EQ(sys::messages_stop(e.get()), QN_OK);
    EXPECT_THAT(log.calls, IsEmpty());
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Forcing message channel closure: left open7CALL");
    // After stop the part is back at QN_INITIATED, with its target hash, channel list and engine
    // window cleared.
    EXPECT_EQ(part()->state, QN_INITIATED);
    EXPECT_EQ(part()->target_hash, nullptr);
    EXPECT_EQ(part()->channel_list, nullptr);
    EXPECT_EQ(part()->engine_window, sys::msg::kNoWindow);
    // A second stop finds nothing to do. Start returns QN_OK without raising the state above
    // QN_INITIATED.
    EXPECT_EQ(sys::messages_stop(e.get()), QN_OK) << "a stopped part stops once";
    EXPECT_EQ(sys::messages_start(e.get()), QN_OK) << "and is not started again";
    EXPECT_EQ(part()->state, QN_INITIATED);
}

// Without a started part every slot says so and fails.
TEST_F(Messages, SlotsOutsideAStartedPartPushMinusElevenAndFail)
{
    target_log log;
    void* t = target("before stop", &log);
    void* c = open("before stop");
    // The channel stays open through stop, so stop's forced closure gives the one box checked at
    // the end.
    ASSERT_EQ(sys::messages_stop(e.get()), QN_OK);
    const pushed not_open{QN_NOT_OPEN, 0, 0, "The messages part of this engine is not started."};
    // Six slot calls follow, and each pushes the not-started error once. Create and open give
    // nullptr, destroy and send give QN_NOT_OPEN, the type query gives 0, and close returns
    // nothing.
    EXPECT_EQ(target("after", &log), nullptr);
    EXPECT_EQ(msg().trgt_destroy(e.get(), t), QN_NOT_OPEN);
    EXPECT_EQ(open("after"), nullptr);
    uint64_t size = 0;
    EXPECT_EQ(msg().chan_send(e.get(), &size, nullptr, 5000, c), QN_NOT_OPEN);
    EXPECT_EQ(msg().chan_type(e.get(), c), 0);
    msg().chan_close(e.get(), c);
    EXPECT_EQ(take_pushes(), std::vector<pushed>(6, not_open));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Forcing message channel closure: before stop0CALL");
}

TEST_F(Messages, StagesWithoutARecord)
{
    // After system_term the part has no record. Start and stop report QN_NOT_OPEN, terminate still
    // returns QN_OK, and creating a target pushes one error.
    ASSERT_EQ(system_term(e.get()), QN_OK);
    EXPECT_EQ(sys::messages_start(e.get()), QN_NOT_OPEN);
    EXPECT_EQ(sys::messages_stop(e.get()), QN_NOT_OPEN);
    EXPECT_EQ(sys::messages_terminate(e.get()), QN_OK);
    target_log log;
    EXPECT_EQ(target("none", &log), nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_NOT_OPEN, 0, 0, "The messages part of this engine is not started."}}));
    // Initiated but never started: terminate gives everything back.
    ASSERT_EQ(sys::messages_initiate(e.get()), QN_OK);
    // Initiating gives the record back in state QN_UNINITIATED. Terminating it before any start
    // frees the record, so part() is null again.
    EXPECT_EQ(part()->state, QN_UNINITIATED);
    EXPECT_EQ(sys::messages_terminate(e.get()), QN_OK);
    EXPECT_EQ(part(), nullptr);
}

}  // namespace
}  // namespace qn::test

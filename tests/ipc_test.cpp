// IPC channels inside one process: block sizes, replies and the reply ring,
// nested sends and the pool, discovery and the engine list, the checks of
// every header word, two engines sharing the process's records, and an
// engine on another thread reached both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "msg_target.h"
#include "msg_test_support.h"
#include "qn_messages_internal.h"
#include "qn_system_internal.h"
#include "system_engine.h"

// Runs an engine's IPC messaging inside one process and checks the internal state that the `im`
// helpers expose: the send pool, the reply ring and the engine rows. The Ipc fixture starts a
// system engine and clears this process's rows from the engine list. It then creates an IPC target
// "server", whose deliveries go into target_log, and opens a connection "test" to it. Cases either
// drive chan_send, through the send helper or directly, or inject raw frames with mw::send and
// mw::receive_record. The last case builds its own windowless engines without the fixture.
extern char** environ;

namespace qn::test {
namespace {

namespace mw = platform::msgwin;
namespace im = sys::msg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using mw::window;

// Type numbers passed to trgt_create and chan_open; the threaded case passes the literal 2, the
// same value as IPC.
constexpr uint8_t CALL = 1, IPC = 2;

// A function-local static, because record_notice is a plain function pointer with no user data
// through which to reach a fixture member; it is shared by every case.
std::vector<std::string>& notices()
{
    static std::vector<std::string> all;
    return all;
}

// A null message is stored as an empty string, so the count of entries still matches the count of
// notifications.
void record_notice(p_qn, uint64_t, p_qn_str msg) { notices().push_back(msg ? msg : ""); }

// Uppercase hex with no prefix or padding, the form the "Adding ipc engine" notice uses; 17 chars
// hold 16 digits and the terminator, so 0x1A2B gives "1A2B".
std::string hex(uint64_t value)
{
    char text[17];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// Takes this process's own engine windows out of the list, so that each
// case starts from an empty one.
void forget_listed_engines()
{
    // Each row is sent a shutdown that names its own window in both parameters, the only shutdown
    // form the discovery case shows removing a row. Delivery happens on pumping, so the wait below
    // is needed.
    for (const im::engine_row& row : im::ipc_engine_rows()) mw::broadcast(im::shutdown_message(), row.handle, row.handle);
    pump_until([] { return im::ipc_engine_rows().empty(); });
}

class Ipc : public SystemEngineCase {
protected:
    // Clears the shared notice list and routes this engine's notifications into it.
    void before_start() override
    {
        notices().clear();
        e->local.notify_send = record_notice;
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SystemEngineCase::SetUp());
        // Without an engine window, IPC targets cannot be created, as the windowless case shows,
        // so nothing below would work.
        ASSERT_NE(part()->engine_window, im::kNoWindow);
        forget_listed_engines();
        server = e->msg.trgt_create(e.get(), "server", IPC, log.user(), logging_target);
        ASSERT_NE(server, nullptr);
        // Opening a channel delivers number 4096 to the target, as the threaded case shows; that
        // is why log.calls is cleared once setup is done.
        conn = e->msg.chan_open(e.get(), "server", "test", IPC, 0);
        ASSERT_NE(conn, nullptr);
        log.calls.clear();
    }
    void TearDown() override
    {
        // Closing sends one more message to the target, so it must happen while the engine is
        // still running, before the base TearDown.
        e->msg.chan_close(e.get(), conn);
        SystemEngineCase::TearDown();
    }
    im::r_messages_module* part() { return im::messages_of(e.get()); }
    // Sends over the fixture's connection; size and packet are in-out. If the result carries reply
    // data, packet is moved to that data, and the data is then copied back into *data. If packet
    // is left pointing at *data, the string keeps what was sent.
    int64_t send(uint64_t number, std::string* data, int64_t* reply_size = nullptr)
    {
        uint64_t size = data ? data->size() : 0;
        void* packet = data ? data->data() : nullptr;
        int64_t r = e->msg.chan_send(e.get(), &size, &packet, number, conn);
        if (reply_size) *reply_size = static_cast<int64_t>(size);
        if (data && size > 0 && packet != data->data()) data->assign(static_cast<const char*>(packet), size);
        return r;
    }

    RuntimeFolder run;
    BoxRecorder boxes;
    target_log log;
    void* server = nullptr;
    void* conn = nullptr;
};

TEST_F(Ipc, APayloadFillsTheBlockAndOneByteMoreRaises)
{
    // 4072 bytes is the largest payload: a 4096-byte block less the 24-byte header of three 8-byte
    // words that the forged-header case builds.
    std::string fits(4072, 'p');
    EXPECT_EQ(send(5000, &fits), QN_OK);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].payload, std::string(4072, 'p'));

    std::string over(4073, 'p');
    try {
        send(5000, &over);
        ADD_FAILURE() << "4073 bytes raised nothing";
    } catch (const engine_exception& x) {
        EXPECT_EQ(x.code(), QN_RESOURCES);
        EXPECT_STREQ(x.what(), "Core messages exception: ipc message package greater than 4096 bytes is not allowed.");
    }
    // The raising send never reached the target, so the log still holds only the first call.
    EXPECT_EQ(log.calls.size(), 1u);
    im::pool_view pool = im::ipc_pool();
    // The slot taken for the refused send must have gone back to the pool.
    EXPECT_EQ(pool.free_count, pool.capacity) << "the raise kept no slot";
}

// Routing over IPC is the target layer's, with all 64 bits of the number.
TEST_F(Ipc, NumbersArriveWhole)
{
    // A number above 32 bits, one with only the top bit set, and 4095 each reach the target
    // unchanged.
    for (uint64_t number : {uint64_t{1} << 32, uint64_t{1} << 63, uint64_t{4095}}) {
        SCOPED_TRACE(number);
        log.calls.clear();
        EXPECT_EQ(send(number, nullptr), QN_OK);
        EXPECT_THAT(log.numbers(), ElementsAre(number));
    }
    log.calls.clear();
    // 4094 is refused with QN_UNSUPPORTED before delivery, while 4095 above is delivered.
    EXPECT_EQ(send(4094, nullptr), QN_UNSUPPORTED);
    EXPECT_THAT(log.calls, IsEmpty());
}

TEST_F(Ipc, RepliesWithAndWithoutData)
{
    static char kept[] = "sixteen bytes!!";
    log.answer = [](p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m) -> int64_t {
        // Numbers below 5000, such as the close's own message, get a plain answer.
        if (m < 5000) return QN_OK;
        if (m == 5001) {
            *size = 0;
            return 9;
        }
        *size = 16;
        *packet = kept;
        return 11;
    };
    std::string data = "question";
    int64_t size = -1;
    EXPECT_EQ(send(5001, &data, &size), 9);
    EXPECT_EQ(size, 8) << "a result other than 5 leaves size and packet alone";
    EXPECT_EQ(data, "question");

    // chan_send is called directly here so the returned packet can be compared with kept's
    // address.
    uint64_t reply_size = 8;
    void* packet = data.data();
    EXPECT_EQ(e->msg.chan_send(e.get(), &reply_size, &packet, 5002, conn), 11);
    EXPECT_EQ(reply_size, 16u);
    EXPECT_NE(packet, static_cast<void*>(kept)) << "reply data is a copy in the ring";
    EXPECT_EQ(std::memcmp(packet, kept, 16), 0);
}

TEST_F(Ipc, TheReplyRingHoldsTheLast1024Replies)
{
    // Each reply is its own 8-byte number, held in a static so the pointer outlives the call.
    log.answer = [](p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m) -> int64_t {
        static uint64_t value;
        if (m < 10000) return QN_OK;
        value = m;
        *size = sizeof value;
        *packet = &value;
        return QN_OK;
    };
    uint64_t size = 0;
    void* first = nullptr;
    // The first reply's ring entry is kept; the loop checks its content is still 10000 after each
    // of the next 1023 replies.
    ASSERT_EQ(e->msg.chan_send(e.get(), &size, &first, 10000, conn), QN_OK);
    void* later = nullptr;
    for (uint64_t i = 1; i <= 1024; ++i) {
        size = 0;
        later = nullptr;
        ASSERT_EQ(e->msg.chan_send(e.get(), &size, &later, 10000 + i, conn), QN_OK);
        if (i < 1024) {
            uint64_t still = 0;
            std::memcpy(&still, first, sizeof still);
            ASSERT_EQ(still, 10000u) << "reply " << i;
        }
    }
    // The 1025th reply, number 10000+1024 = 11024, reuses the first entry, so the ring has room
    // for exactly 1024 replies.
    EXPECT_EQ(later, first);
    uint64_t now = 0;
    std::memcpy(&now, first, sizeof now);
    EXPECT_EQ(now, 11024u);
}

// 33 sends pending at once: the pool grows by 8, and no slot that a
// waiting send uses moves.
TEST_F(Ipc, NestedSendsGrowThePoolWithoutMovingASlot)
{
    const im::pool_view before = im::ipc_pool();
    ASSERT_EQ(before.free_count, before.capacity);
    int depth = 0;
    im::pool_view deepest;
    log.answer = [&](p_qn engine, p_qn_msg_size, pp_qn_msg_pkt, uint64_t m) -> int64_t {
        if (m != 6000) return QN_OK;
        if (++depth == 33) {
            deepest = im::ipc_pool();
            return QN_OK;
        }
        uint64_t none = 0;
        return engine->msg.chan_send(engine, &none, nullptr, 6000, conn);
    };
    EXPECT_EQ(send(6000, nullptr), QN_OK);
    EXPECT_EQ(depth, 33);
    // With a starting capacity of 32, for example, 33 pending sends need 40; a pool already of 40
    // or more is expected to keep its size.
    const int64_t grown = before.capacity >= 40 ? before.capacity : 40;
    EXPECT_EQ(deepest.capacity, grown);
    EXPECT_EQ(deepest.free_count, grown - 33);
    // Each slot address taken before the growth must be unchanged while all 33 sends wait.
    for (size_t i = 0; i < before.slots.size(); ++i) EXPECT_EQ(deepest.slots[i], before.slots[i]) << "slot " << i;
    const im::pool_view after = im::ipc_pool();
    // Once the nesting unwinds, every slot is free again.
    EXPECT_EQ(after.free_count, after.capacity);
}

TEST_F(Ipc, ReplyDataOverTheBlockGivesMinusSixToTheSender)
{
    // One byte more than the 4072 that fit in a block after the header; static so the pointer is
    // valid when the engine reads it.
    static char big[4073];
    log.answer = [](p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m) -> int64_t {
        if (m != 5000) return QN_OK;
        *size = sizeof big;
        *packet = big;
        return QN_OK;
    };
    EXPECT_EQ(send(5000, nullptr), QN_RESOURCES);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_RESOURCES, 0, 0,
                                                   "Core messages exception: ipc message package greater than 4096 "
                                                   "bytes is not allowed."}}));
}

// Packs each value as 8 raw bytes in host order, then appends tail; for example, words({1, 2},
// "x") is 17 bytes long.
std::string words(std::initializer_list<uint64_t> values, const std::string& tail = "")
{
    std::string s;
    for (uint64_t v : values) s.append(reinterpret_cast<const char*>(&v), 8);
    return s + tail;
}

// A live process of this user other than this one, for as long as it lives.
struct other_process {
    other_process()
    {
        char sleep[] = "sleep", forever[] = "infinity";
        char* argv[] = {sleep, forever, nullptr};
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    ~other_process() { end(); }
    void end()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
    other_process(const other_process&) = delete;
    other_process& operator=(const other_process&) = delete;
    pid_t pid = 0;
};

TEST_F(Ipc, DiscoveryListsTheEnginesThatAnswer)
{
    int64_t count = 0;
    EXPECT_EQ(e->msg.engines_count(e.get(), &count), QN_OK);
    // Before any announcement has been seen, the count is -1 and asking for name 0 is QN_INVALID.
    EXPECT_EQ(count, -1);
    p_qn_str name = nullptr;
    EXPECT_EQ(e->msg.engines_name(e.get(), 0, &name), QN_INVALID);

    notices().clear();
    // Asking the connection's type is followed by an announcement of this engine; its row appears
    // only after pumping.
    EXPECT_EQ(e->msg.chan_type(e.get(), conn), IPC);
    ASSERT_TRUE(pump_until([] { return !im::ipc_engine_rows().empty(); }));
    // The notice gives the engine name, then the window in hex() form after "IPC:".
    const std::string notice = "Adding ipc engine: test engine , IPC:" + hex(part()->engine_window);
    EXPECT_THAT(notices(), ElementsAre(notice));
    EXPECT_EQ(e->msg.engines_count(e.get(), &count), QN_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(e->msg.engines_name(e.get(), 0, &name), QN_OK);
    EXPECT_STREQ(name, "test engine");
    EXPECT_EQ(e->msg.engines_name(e.get(), 1, &name), QN_INVALID);
    const im::engine_row row = im::ipc_engine_rows()[0];
    // A row carries the engine's window, its machine id and its index.
    EXPECT_EQ(row.handle, part()->engine_window);
    EXPECT_EQ(row.machine_id, e->local.machine_id);
    EXPECT_EQ(row.index, e->index);

    // Announced again: the notice again, no second row.
    EXPECT_EQ(e->msg.chan_type(e.get(), conn), IPC);
    ASSERT_TRUE(pump_until([] { return notices().size() == 2; }));
    EXPECT_EQ(notices()[1], notice);
    EXPECT_EQ(im::ipc_engine_rows().size(), 1u);

    // A shutdown for a window not listed, or not the poster's, changes nothing.
    // The other process is a live one: a row is kept only for a process that
    // can be watched until it ends.
    const other_process other;
    // Windows carry their process id in the upper 32 bits; here, the sleeping process's pid with 1
    // in the lower half.
    const window foreign = (static_cast<window>(other.pid) << 32) | 1u;
    // Neither shutdown matches a listed window that its own process posted, so the row stays.
    mw::broadcast(im::shutdown_message(), part()->engine_window + 1, part()->engine_window + 1);
    mw::broadcast(im::shutdown_message(), foreign, foreign);
    mw::pump();
    EXPECT_EQ(im::ipc_engine_rows().size(), 1u);
    mw::broadcast(im::shutdown_message(), part()->engine_window, part()->engine_window);
    mw::pump();
    EXPECT_THAT(im::ipc_engine_rows(), IsEmpty());

    // Another process's row goes with that process's own shutdown only.
    auto record = [&](uint16_t kind, uint64_t number, const std::string& block) {
        mw::frame_header h{mw::kFrameMagic, mw::kFrameVersion, kind, part()->engine_window, 0, number, foreign,
                           block.size()};
        return std::string(reinterpret_cast<const char*>(&h), sizeof h) + block;
    };
    const std::string announcement =
        record(mw::kFrameSent, im::QN_MSG_IPC_ANNOUNCE, words({foreign, 1, 2, 3}, std::string("far\0", 4)));
    int64_t result = 0;
    ASSERT_TRUE(
        mw::receive_record(part()->engine_window, other.pid, announcement.data(), announcement.size(), &result));
    EXPECT_EQ(result, QN_OK);
    ASSERT_EQ(im::ipc_engine_rows().size(), 1u);
    mw::broadcast(im::shutdown_message(), foreign, foreign);
    mw::pump();
    // This process broadcast the shutdown, and that is not enough to remove another process's row.
    EXPECT_EQ(im::ipc_engine_rows().size(), 1u) << "a shutdown that this process posted for it";
    const std::string shutdown = record(mw::kFramePosted, im::shutdown_message(), "");
    // The same shutdown, posted from other.pid itself, removes the row once pumped.
    ASSERT_TRUE(mw::receive_record(part()->engine_window, other.pid, shutdown.data(), shutdown.size(), &result));
    mw::pump();
    EXPECT_THAT(im::ipc_engine_rows(), IsEmpty());
}

// What a process that ended had kept goes outside every message: a pump
// inside one sees the end and leaves it, and the pump is called back once
// the message is over.
TEST_F(Ipc, WhatAnEndedProcessKeptGoesOnlyOutsideEveryMessage)
{
    other_process other;
    const pid_t pid = other.pid;
    const window foreign = (static_cast<window>(pid) << 32) | 1u;
    mw::frame_header h{mw::kFrameMagic, mw::kFrameVersion, mw::kFrameSent, part()->engine_window, 0,
                       im::QN_MSG_IPC_ANNOUNCE, foreign, 0};
    const std::string block = words({foreign, 1, 2, 3}, std::string("far\0", 4));
    // The header was built with length 0, so the length is set from the block before they are
    // joined.
    h.length = block.size();
    const std::string announcement = std::string(reinterpret_cast<const char*>(&h), sizeof h) + block;
    int64_t result = 0;
    ASSERT_TRUE(mw::receive_record(part()->engine_window, pid, announcement.data(), announcement.size(), &result));
    ASSERT_EQ(result, QN_OK);
    ASSERT_EQ(im::ipc_engine_rows().size(), 1u);

    size_t during = 0;
    // Only the test's own message: the channel's close at the end sends one
    // more, after `other` is gone.
    log.answer = [&](p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t m) -> int64_t {
        if (m != 5000) return QN_OK;
        // The process is killed and reaped inside the delivery, and the pump sees its end there.
        other.end();
        mw::pump();
        during = im::ipc_engine_rows().size();
        return QN_OK;
    };
    EXPECT_EQ(send(5000, nullptr), QN_OK);
    // The ended process's row must survive the pump inside the message.
    EXPECT_EQ(during, 1u) << "gone inside the message";
    EXPECT_TRUE(descriptor_ready()) << "no pump called back";
    mw::pump();
    // The pump after the message has returned removes it.
    EXPECT_THAT(im::ipc_engine_rows(), IsEmpty());
    notices().clear();
}

TEST_F(Ipc, AFullEngineListAnswersMinusSix)
{
    // Rows of made-up windows of this process, until the list is full.
    const window base = static_cast<window>(getpid()) << 32;
    // 32 bytes of words, then "x" and its terminating zero; only the first word changes, set to
    // the window being announced.
    std::vector<unsigned char> block(32 + 2, 0);
    block[32] = 'x';
    int64_t r = QN_OK;
    uint64_t n = 0;
    for (; n < 1100 && r == QN_OK; ++n) {
        const window w = base | (0x100000 + n);
        std::memcpy(block.data(), &w, 8);
        // The announced window is also passed as wparam; the forged cases show an announcement
        // whose first word differs from wparam is refused.
        r = mw::send(part()->engine_window, w, im::QN_MSG_IPC_ANNOUNCE, block.data(), block.size(), nullptr, 0);
    }
    EXPECT_EQ(r, QN_RESOURCES);
    // The loop counts one more time after the refused send: rows 0 to 1039 were accepted, send
    // 1041 was refused, and n ends at 1041.
    EXPECT_EQ(n, 1041u) << "1040 rows, then the refusal";
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_RESOURCES, 0, 0, "_engine_ipc_target_add hard coded resource limit reached."}}));
    // Removes the made-up rows in the same way forget_listed_engines does, so later cases start
    // empty.
    for (const im::engine_row& row : im::ipc_engine_rows()) mw::broadcast(im::shutdown_message(), row.handle, row.handle);
    mw::pump();
    EXPECT_THAT(im::ipc_engine_rows(), IsEmpty());
}

// Header words are checked before anything is written or delivered.
TEST_F(Ipc, ForgedHeaderWordsAreRefused)
{
    // The server handle is cast to read the window its target was given.
    const window target_window = static_cast<im::r_msg_target*>(server)->window_handle;
    const window engine_window = part()->engine_window;
    const window own = engine_window;
    // A window in the next pid's range, standing for another process.
    const window foreign = (static_cast<window>(getpid() + 1) << 32) | 9u;
    // Slots are taken as if sends to target_window and to foreign were pending, so replies can be
    // checked against a slot's destination; ring marks the entries already written.
    const uint64_t taken = im::ipc_take_slot_for_test(e.get(), target_window);
    const uint64_t elsewhere = im::ipc_take_slot_for_test(e.get(), foreign);
    const uint64_t ring = im::ipc_ring_taken();
    // Each case pairs a frame with the result expected. Message and reply blocks start with three
    // words: a first word, a slot token and the payload length. taken + 2 names a free slot, taken
    // - 0x10000 an older take of the same slot, and 0xFFFF a slot past the pool.
    struct forged {
        const char* what;
        window to;
        uint64_t kind;
        window wparam;
        std::string block;
        int64_t result;
    } cases[] = {
        {"a message of 23 bytes", target_window, 5000, 0, std::string(23, '\0'), QN_ERR_SIZE},
        {"a payload beyond the block", target_window, 5000, 0, words({own, taken, 9}, "12345678"), QN_ERR_SIZE},
        {"a sender window of another process", target_window, 5000, 0, words({foreign, taken, 0}), QN_INVALID},
        {"a reply of 23 bytes", engine_window, im::QN_MSG_IPC_REPLY, 0, std::string(23, '\0'), QN_ERR_SIZE},
        {"a reply beyond the block", engine_window, im::QN_MSG_IPC_REPLY, 0, words({5, taken, 9}, "12345678"), QN_ERR_SIZE},
        {"a reply to a free slot", engine_window, im::QN_MSG_IPC_REPLY, 0, words({5, taken + 2, 1}, "x"), QN_INVALID},
        {"a reply to an older take", engine_window, im::QN_MSG_IPC_REPLY, 0, words({5, taken - 0x10000, 1}, "x"), QN_INVALID},
        {"a reply to a slot beyond the pool", engine_window, im::QN_MSG_IPC_REPLY, 0, words({5, 0xFFFF, 1}, "x"), QN_INVALID},
        {"a reply from a process the send did not go to", engine_window, im::QN_MSG_IPC_REPLY, 0,
         words({5, elsewhere, 1}, "x"), QN_INVALID},
        {"an announcement of 32 bytes", engine_window, im::QN_MSG_IPC_ANNOUNCE, own, words({own, 1, 2, 3}), QN_ERR_SIZE},
        {"an announcement without its zero", engine_window, im::QN_MSG_IPC_ANNOUNCE, own, words({own, 1, 2, 3}, "ab"),
         QN_ERR_SIZE},
        {"an announcement for another window", engine_window, im::QN_MSG_IPC_ANNOUNCE, own,
         words({own + 1, 1, 2, 3}, std::string("ab\0", 3)), QN_CONFLICT},
        {"an announcement of another process's window", engine_window, im::QN_MSG_IPC_ANNOUNCE, foreign,
         words({foreign, 1, 2, 3}, std::string("ab\0", 3)), QN_CONFLICT},
        {"a block of no kind", engine_window, 4200, 0, "", QN_UNSUPPORTED},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.what);
        // Each refused frame must leave the target log, the reply ring and the engine list
        // untouched.
        EXPECT_EQ(mw::send(f.to, f.wparam, f.kind, f.block.data(), f.block.size(), nullptr, 0), f.result);
        EXPECT_THAT(log.calls, IsEmpty());
        EXPECT_EQ(im::ipc_ring_taken(), ring) << "nothing written";
        EXPECT_THAT(im::ipc_engine_rows(), IsEmpty());
    }
    // The taken slot's own reply is let in.
    EXPECT_EQ(mw::send(engine_window, 0, im::QN_MSG_IPC_REPLY, words({5, taken, 1}, "x").data(), 25, nullptr, 0), QN_OK);
    EXPECT_EQ(im::ipc_ring_taken(), ring + 1);
    // Both slots are returned, so the pool is full again for the fixture's teardown.
    im::ipc_give_slot_back_for_test(taken);
    im::ipc_give_slot_back_for_test(elsewhere);
}

// One engine's stop leaves the ring to the engines still started.
TEST_F(Ipc, ReplyDataOutlivesAnotherEnginesStop)
{
    // A second engine in the same process with index 7, started and stopped while the fixture's
    // engine keeps running.
    TestEngine other("other engine");
    other->str.init(other.get());
    other->index = 7;
    ASSERT_EQ(system_init(other.get()), QN_OK);
    log.answer = [](p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m) -> int64_t {
        static char text[] = "still here";
        if (m != 5000) return QN_OK;
        *size = sizeof text;
        *packet = text;
        return QN_OK;
    };
    uint64_t size = 0;
    void* reply = nullptr;
    ASSERT_EQ(e->msg.chan_send(e.get(), &size, &reply, 5000, conn), QN_OK);
    // The entry just written is the one before the ring's current count.
    const uint64_t entry = im::ipc_ring_taken() - 1;
    ASSERT_EQ(im::ipc_ring_entry(entry), reply);
    EXPECT_EQ(system_term(other.get()), QN_OK);
    // Stopping the other engine must leave this entry, and the data behind it, in place.
    EXPECT_EQ(im::ipc_ring_entry(entry), reply);
    EXPECT_STREQ(static_cast<const char*>(reply), "still here");
}

// Two engines, each on its own thread with its own target: a message from
// one reaches the other, whose target sends back to the first while the
// first waits.
TEST_F(Ipc, AnEngineOnAnotherThreadIsReachedBothWaysNested)
{
    target_log& mine = log;
    // Answers 7001, the worker's nested send, with six bytes from a static buffer.
    mine.answer = [](p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m) -> int64_t {
        static char pong[] = "pong-a";
        if (m != 7001) return QN_OK;
        *size = 6;
        *packet = pong;
        return QN_OK;
    };
    // The channel name is the machine id in hex, then the engine index, 0 and the target name; the
    // worker builds its own name with index 3.
    const std::string our_server = std::string(e->str.uint_to_hex(e.get(), e->local.machine_id)) + ":0:0:server";
    std::atomic<bool> ready{false}, finish{false};
    std::string their_name;
    std::thread worker([&] {
        TestEngine other("threaded engine");
        other->str.init(other.get());
        other->index = 3;
        if (system_init(other.get()) != QN_OK) return;
        // Passed to the target procedure as its user value: the worker's engine, the name to reach
        // back, the back channel once opened, and the reply text. The reply is a member, so its
        // data outlives the call.
        struct state {
            p_qn engine;
            std::string back_to;
            void* back = nullptr;
            std::string reply;
            std::atomic<bool>* finish;
        } st{other.get(), our_server, nullptr, "", &finish};
        // On 7000, opens a channel back to the fixture's server once and sends 7001 there while
        // the main thread still waits for its 7000. It then answers with "pong-b:" followed by the
        // nested reply.
        auto proc = [](p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m, uint64_t user) -> int64_t {
            auto* s = reinterpret_cast<state*>(user);
            // 7999 closes the back channel and sets finish, which ends the worker's pump loop.
            if (m == 7999) {
                // Closed while the other side waits for this answer.
                if (s->back) engine->msg.chan_close(engine, s->back);
                s->back = nullptr;
                *s->finish = true;
                return QN_OK;
            }
            if (m != 7000) return QN_OK;
            // Opening this channel delivers 4096 to the fixture's target, which is why mine
            // records 4096 before 7001.
            if (s->back == nullptr) s->back = engine->msg.chan_open(engine, s->back_to.c_str(), "back", 2, 0);
            if (s->back == nullptr) return QN_ERROR;
            uint64_t n = 4;
            void* p = const_cast<char*>("ping");
            int64_t r = engine->msg.chan_send(engine, &n, &p, 7001, s->back);
            if (r != QN_OK) return r;
            s->reply = "pong-b:" + std::string(static_cast<const char*>(p), n);
            *size = s->reply.size();
            *packet = s->reply.data();
            return QN_OK;
        };
        void* t = other->msg.trgt_create(other.get(), "there", 2, reinterpret_cast<uintptr_t>(&st), proc);
        // their_name is written before ready is set, so the main thread reads it only once it is
        // complete.
        their_name = std::string(other->str.uint_to_hex(other.get(), other->local.machine_id)) + ":3:0:there";
        ready = t != nullptr;
        // A flag wakes nobody: the main thread waits on its windows.
        mw::broadcast(0xC001, 0);
        // The worker pumps its own windows until 7999 arrives, then stops its engine on the same
        // thread.
        pump_until([&] { return finish.load(); });
        system_term(other.get());
    });
    // Pumping here lets the worker's broadcast wake the main thread.
    ASSERT_TRUE(pump_until([&] { return ready.load(); }));
    void* there = e->msg.chan_open(e.get(), their_name.c_str(), "there", IPC, 0);
    EXPECT_NE(there, nullptr);
    uint64_t size = 3;
    void* packet = const_cast<char*>("go!");
    EXPECT_EQ(e->msg.chan_send(e.get(), &size, &packet, 7000, there), QN_OK);
    // The reply is the worker's prefix joined to the fixture target's "pong-a", which arrived
    // through the nested send.
    EXPECT_EQ(std::string(static_cast<const char*>(packet), size), "pong-b:pong-a");
    EXPECT_THAT(mine.numbers(), ElementsAre(4096u, 7001u));

    size = 0;
    EXPECT_EQ(e->msg.chan_send(e.get(), &size, nullptr, 7999, there), QN_OK);
    e->msg.chan_close(e.get(), there);
    worker.join();
    EXPECT_THAT(mine.numbers(), ElementsAre(4096u, 7001u)) << "the fixture's own connection is still open";
}

// Without a private runtime folder there are no windows: the start says why
// in one line at a level the program logs, IPC targets fail with a
// notification, CALL channels work.
std::vector<std::pair<uint64_t, std::string>>& leveled()
{
    static std::vector<std::pair<uint64_t, std::string>> all;
    return all;
}

void record_leveled(p_qn, uint64_t flags, p_qn_str msg) { leveled().emplace_back(flags, msg ? msg : ""); }

TEST(IpcWithoutFolder, IpcTargetsFailSayingWhyAndCallChannelsWork)
{
    // Each case gives the runtime folder one flaw, and expects the start's warning to name it.
    struct folder_case {
        const char* what;
        std::function<void(const fs::path& run)> prepare;
        std::string why;  // <run> stands for the runtime folder
    } cases[] = {
        {"a runtime folder others may enter", [](const fs::path& run) { chmod(run.c_str(), 0755); },
         "<run> is not private (mode 0755)"},
        {"a messaging folder others may enter",
         [](const fs::path& run) {
             fs::create_directory(run / "quenor-msg");
             chmod((run / "quenor-msg").c_str(), 0755);
         },
         "<run>/quenor-msg is not private (mode 0755)"},
        {"a messaging folder that is a link to a private one",
         [](const fs::path& run) {
             fs::create_directory(run / "real");
             chmod((run / "real").c_str(), 0700);
             fs::create_directory_symlink(run / "real", run / "quenor-msg");
         },
         "<run>/quenor-msg is a link"},
        {"a messaging folder that is a plain file", [](const fs::path& run) { std::ofstream(run / "quenor-msg") << "x"; },
         "<run>/quenor-msg is not a folder"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        // The scratch folder itself is made private first, so only the flaw that prepare adds can
        // be reported.
        chmod(scratch.path().c_str(), 0700);
        c.prepare(scratch.path());
        // The engine looks for its runtime folder through XDG_RUNTIME_DIR, which points at scratch
        // while env lives.
        EnvVar env("XDG_RUNTIME_DIR", scratch.str());
        TestEngine e;
        e->str.init(e.get());
        e->error_push_code = case_push_code;
        e->error_push_str = case_push_str;
        e->local.notify_send = record_leveled;
        leveled().clear();
        BoxRecorder boxes;
        ASSERT_EQ(system_init(e.get()), QN_OK);
        EXPECT_EQ(im::messages_of(e.get())->engine_window, im::kNoWindow);
        target_log log;
        EXPECT_EQ(e->msg.trgt_create(e.get(), "windowless", IPC, log.user(), logging_target), nullptr);
        std::string why = c.why;
        // Every why starts with the five characters "<run>", which are replaced by the scratch
        // path.
        why.replace(0, 5, scratch.str());
        // The parameter tree's IPC target failed first, at system_init.
        EXPECT_THAT(leveled(),
                    ElementsAre(std::pair<uint64_t, std::string>{QN_NOTIFY_WARNING, "Inter-process messaging is off: " + why + "."},
                                std::pair<uint64_t, std::string>{0, "qn_msg_new_target() couldn't create system window handle "
                                                                    "for target test engine_params Error:D"},
                                std::pair<uint64_t, std::string>{0, "qn_msg_new_target() couldn't create system window handle "
                                                                    "for target windowless Error:D"}));
        // CALL targets and channels need no window, so they work while IPC is off.
        void* t = e->msg.trgt_create(e.get(), "called", CALL, log.user(), logging_target);
        void* conn = e->msg.chan_open(e.get(), "called", "", CALL, 0);
        ASSERT_NE(conn, nullptr);
        uint64_t size = 0;
        EXPECT_EQ(e->msg.chan_send(e.get(), &size, nullptr, 5000, conn), QN_OK);
        e->msg.chan_close(e.get(), conn);
        e->msg.trgt_destroy(e.get(), t);
        system_term(e.get());
        // IPC being off leaves only notifications; no errors are pushed.
        EXPECT_THAT(case_pushes(), IsEmpty());
    }
}

}  // namespace
}  // namespace qn::test

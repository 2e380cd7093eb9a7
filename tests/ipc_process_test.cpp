// IPC channels between two real processes: this test's engine and msg_peer,
// each reaching the other's target, discovering the other, and what a
// killed, a stopped, a forging and another user's peer can and cannot do.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msg_peer_process.h"
#include "open_descriptors.h"
#include "msg_target.h"
#include "msg_test_support.h"
#include "qn_messages_internal.h"
#include "qn_system_internal.h"
#include "system_engine.h"

namespace qn::test {
namespace {

namespace mw = platform::msgwin;
namespace im = sys::msg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using mw::window;

constexpr uint8_t IPC = 2;

std::string hex(uint64_t value)
{
    char text[17];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string words(std::initializer_list<uint64_t> values, const std::string& tail = "")
{
    std::string s;
    for (uint64_t v : values) s.append(reinterpret_cast<const char*>(&v), 8);
    return s + tail;
}

class TwoProcesses : public SystemEngineCase {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SystemEngineCase::SetUp());
        for (const im::engine_row& row : im::ipc_engine_rows()) mw::broadcast(im::shutdown_message(), row.handle, row.handle);
        pump_until([] { return im::ipc_engine_rows().empty(); });
        target = e->msg.trgt_create(e.get(), "test", IPC, log.user(), logging_target);
        ASSERT_NE(target, nullptr);
        log.answer = [](p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t m) -> int64_t {
            static std::string reply;
            if (m != 0x6001 && m != 0x6002) return QN_OK;
            reply = (m == 0x6001 ? "test-got:" : "test:") + std::string(static_cast<const char*>(*packet), *size);
            *size = reply.size();
            *packet = reply.data();
            return QN_OK;
        };
        log.calls.clear();
        peer = std::make_unique<Peer>(std::vector<std::string>{QN_MSG_PEER});
        ASSERT_NE(peer->engine_window, 0u);
    }
    void TearDown() override
    {
        for (void* c : opened) e->msg.chan_close(e.get(), c);
        peer.reset();
        mw::set_send_deadline_ms(5000);
        mw::set_not_responding_ms(0);
        mw::set_wait_budget_ms(0);
        mw::set_peer_hook(nullptr);
        SystemEngineCase::TearDown();
    }
    im::r_messages_module* part() { return im::messages_of(e.get()); }
    std::string our_name() { return "0:0:0:test"; }
    void* open_peer()
    {
        void* c = e->msg.chan_open(e.get(), (peer->prefix + ":peer").c_str(), "test", IPC, 0);
        if (c != nullptr) opened.push_back(c);
        return c;
    }
    void close_peer(void* c)
    {
        std::erase(opened, c);
        e->msg.chan_close(e.get(), c);
    }
    int64_t send(void* c, uint64_t number, const std::string& data = "", std::string* reply = nullptr)
    {
        std::string bytes = data;
        uint64_t size = bytes.size();
        void* packet = bytes.empty() ? nullptr : bytes.data();
        int64_t r = e->msg.chan_send(e.get(), &size, &packet, number, c);
        if (reply != nullptr) *reply = r == QN_OK && size > 0 ? std::string(static_cast<const char*>(packet), size) : "";
        return r;
    }

    RuntimeFolder run;
    target_log log;
    void* target = nullptr;
    std::unique_ptr<Peer> peer;
    std::vector<void*> opened;
};

TEST_F(TwoProcesses, EachSideReachesTheOthersTarget)
{
    // The peer to us, and its close gives our target the idle message.
    EXPECT_EQ(peer->ask("open " + our_name() + " 0"), "conn 0");
    EXPECT_EQ(peer->ask("send 0 0x6002 " + to_hex("xyz")), "result 5 8 " + to_hex("test:xyz"));
    EXPECT_EQ(peer->ask("close 0"), "closed");
    EXPECT_THAT(log.numbers(), ElementsAre(4096u, 0x6002u, 4116u));

    // We to the peer: results with and without reply data, and a message
    // whose handler sends back to us while we wait.
    void* c = open_peer();
    ASSERT_NE(c, nullptr);
    std::string reply;
    EXPECT_EQ(send(c, 0x5004, "", &reply), 77);
    EXPECT_EQ(send(c, 0x5002, "abc", &reply), QN_OK);
    EXPECT_EQ(reply, "peer:abc");
    EXPECT_EQ(send(c, 0x5001, our_name(), &reply), QN_OK);
    EXPECT_EQ(reply, "peer-got:test-got:from-peer");
    close_peer(c);
    EXPECT_EQ(peer->ask("calls"), "calls 4096,4096,20484,20482,20481,4116");
}

TEST_F(TwoProcesses, DiscoveryFromEachSideAndTheRowGoesWhenThePeerEnds)
{
    void* c = open_peer();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(e->msg.chan_type(e.get(), c), IPC);
    ASSERT_TRUE(pump_until([] { return im::ipc_engine_rows().size() == 2; }));
    std::vector<std::string> names;
    for (const im::engine_row& row : im::ipc_engine_rows()) names.push_back(row.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("test engine", "quenor_io"));

    ASSERT_EQ(peer->ask("open " + our_name() + " 0"), "conn 0");
    EXPECT_EQ(peer->ask("type 0"), "type 2");
    std::string engines;
    for (int i = 0; i < 200; ++i) {
        engines = peer->ask("engines");
        if (engines.rfind("engines 2 ", 0) == 0) break;
    }
    EXPECT_THAT(engines, ::testing::AnyOf("engines 2 quenor_io,test engine", "engines 2 test engine,quenor_io"));
    EXPECT_EQ(peer->ask("close 0"), "closed");

    close_peer(c);
    peer->say("exit");
    EXPECT_EQ(peer->end(), 0);
    // The shutdown message that the peer's layer posts as its windows go.
    const window gone = peer->engine_window;
    EXPECT_TRUE(pump_until([&] {
        for (const im::engine_row& row : im::ipc_engine_rows())
            if (row.handle == gone) return false;
        return true;
    }));
    EXPECT_EQ(im::ipc_engine_rows().size(), 1u);
}

TEST_F(TwoProcesses, AKilledPeerGivesZeroAtOnce)
{
    // No deadline could end these sends: only the hang-up can.
    mw::set_send_deadline_ms(3600 * 1000);
    void* c = open_peer();
    ASSERT_NE(c, nullptr);
    std::thread killer([&] {
        if (peer->line(false) == "holding") peer->signal(SIGKILL);
    });
    EXPECT_EQ(send(c, 0x5003), 0) << "killed while handling the message";
    killer.join();
    peer->end();
    EXPECT_EQ(send(c, 0x5004), 0) << "killed before the message";
    // Its sockets refuse connections now: a broadcast and a find drop them
    // with their titles.
    EXPECT_EQ(e->msg.chan_type(e.get(), c), IPC);
    void* again = open_peer();
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{0, 0, 0, "Channel " + peer->prefix + ":peer create message send test failed."}}));
    for (window w : {peer->engine_window, peer->target_window}) {
        EXPECT_FALSE(fs::exists(run.sockets() / hex(w)));
        EXPECT_FALSE(fs::exists(run.sockets() / (hex(w) + ".title")));
    }
}

// Until its not-responding time is over, a send to it fails at once without
// reaching it, also once it runs again.
TEST_F(TwoProcesses, AStoppedPeerTimesOutAndItsLateReplyIsRefused)
{
    mw::set_send_deadline_ms(300);
    void* c = open_peer();
    ASSERT_NE(c, nullptr);
    const uint64_t refused = im::ipc_refused_replies();
    peer->signal(SIGSTOP);
    peer->wait_stopped();
    std::string reply;
    EXPECT_EQ(send(c, 0x5002, "late", &reply), 0);
    peer->signal(SIGCONT);
    EXPECT_EQ(send(c, 0x5002, "skipped", &reply), 0);
    EXPECT_TRUE(pump_until([&] { return im::ipc_refused_replies() == refused + 1; }));
    mw::set_not_responding_ms(0);  // as when its time is over
    EXPECT_EQ(send(c, 0x5002, "next", &reply), QN_OK);
    EXPECT_EQ(reply, "peer:next");
    EXPECT_EQ(peer->ask("calls"), "calls 4096,4096,20482,20482");
}

int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A window of this thread that tells the peer to let go of what it holds.
int64_t releasing(void* user, window, const mw::message& m)
{
    if (m.id == mw::kCopyData) static_cast<Peer*>(user)->say("release");
    return QN_OK;
}

// A reply that comes after its send ran out, while a later send has taken
// the same slot of the pool again, names the slot's earlier generation: it
// is refused, and the later send gets its own reply.
TEST_F(TwoProcesses, ALateReplyToASlotTakenAgainIsRefusedByItsGeneration)
{
    mw::set_send_deadline_ms(300);
    void* c = open_peer();
    ASSERT_NE(c, nullptr);
    const uint64_t refused = im::ipc_refused_replies();
    EXPECT_EQ(send(c, 0x5005, "late"), 0) << "held past the deadline";
    ASSERT_EQ(peer->line(false), "holding");
    mw::set_not_responding_ms(0);  // as when its time is over
    mw::set_send_deadline_ms(5000);
    // The peer lets go from inside the next send's wait: the late reply
    // comes while that send holds the slot the first one gave back.
    const window release = mw::create("release", releasing, peer.get());
    ASSERT_NE(release, mw::kNoWindow);
    std::thread releaser([&] { mw::send(release, 0, 1, "r", 1, nullptr, 0); });
    std::string reply;
    EXPECT_EQ(send(c, 0x5002, "next", &reply), QN_OK);
    releaser.join();
    mw::destroy(release);
    EXPECT_EQ(reply, "peer:next");
    EXPECT_EQ(im::ipc_refused_replies(), refused + 1) << "the late reply was taken for the later send's";
    EXPECT_EQ(peer->ask("calls"), "calls 4096,4096,20485,20482");
}

// The core's quit watch, set by a process whose engine has started, reaches
// its loaded system module: a wait for another process ends on the signal,
// sends fail unsent while it is readable, and the watch set to none takes it
// back. The process the wait was for is not blamed.
TEST_F(TwoProcesses, AQuitWatchSetAfterTheStartEndsAWaitAndNoneTakesItBack)
{
    const std::string fifo = run.str() + "/quit";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Peer waiter({QN_MSG_PEER});
    ASSERT_EQ(waiter.ask("quitwatch " + fifo, false), "watching -1");
    const int signal = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(signal, 0);
    // A target of the holding process's own: two peers may share their
    // target names' prefix, and a name of the waiter's own would be its own.
    ASSERT_THAT(peer->ask("targets 1", false), StartsWith("targets "));
    ASSERT_EQ(waiter.ask("open " + peer->prefix + ":extra0 0", false), "conn 0");
    waiter.say("send 0 0x5003 -");
    ASSERT_EQ(peer->line(false), "holding");
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(write(signal, "q", 1), 1);
    EXPECT_EQ(waiter.line(false).value_or(""), "result 0 0 -");
    EXPECT_LT(ms_since(signalled), 2500) << "the wait ran on to its deadline";
    peer->say("release");
    EXPECT_EQ(waiter.ask("send 0 0x5002 " + to_hex("abc"), false), "result 0 3 -") << "sent while the signal waited";
    const std::string taken_back = waiter.ask("quitwatch -1", false);
    EXPECT_THAT(taken_back, StartsWith("watching "));
    EXPECT_NE(taken_back, "watching -1");
    EXPECT_EQ(waiter.ask("send 0 0x5002 " + to_hex("abc"), false), "result 5 8 " + to_hex("peer:abc"));
    close(signal);
    EXPECT_EQ(waiter.ask("close 0", false), "closed");
}

void server_of_another_user(ucred* reported, bool accepting)
{
    if (!accepting) reported->uid += 1;
}

void server_not_the_handles(ucred* reported, bool accepting)
{
    if (!accepting) reported->pid += 1;
}

TEST_F(TwoProcesses, AServerIsCheckedAtConnect)
{
    for (mw::peer_hook hook : {server_of_another_user, server_not_the_handles}) {
        mw::set_peer_hook(hook);
        EXPECT_EQ(open_peer(), nullptr);
        EXPECT_EQ(take_pushes(), (std::vector<pushed>{{0, 0, 0, "Channel " + peer->prefix + ":peer create message send test failed."}}));
    }
    mw::set_peer_hook(nullptr);
    EXPECT_NE(open_peer(), nullptr);
    EXPECT_EQ(peer->ask("calls"), "calls 4096,4096");
}

// Handles, slot words, sizes and windows that another process makes up:
// refused, and nothing is written or delivered.
TEST_F(TwoProcesses, ForgedHandlesFromThePeerAreRefused)
{
    // A disconnect naming an inaccessible page of the peer's.
    ASSERT_EQ(peer->ask("open " + our_name() + " 0"), "conn 0");
    EXPECT_EQ(peer->ask("send 0 1 page"), "result -3 8 -");
    EXPECT_EQ(static_cast<im::r_msg_target*>(target)->connection_count, 1);

    void* c = open_peer();
    ASSERT_NE(c, nullptr);
    // A connection of this process's own to our target.
    void* own = e->msg.chan_open(e.get(), "test", "own", IPC, 0);
    ASSERT_NE(own, nullptr);
    const uint64_t own_id = static_cast<im::r_msg_chan_conn*>(own)->remote;
    log.calls.clear();
    const window ours = part()->engine_window;
    const window our_target = static_cast<im::r_msg_target*>(target)->window_handle;
    const window theirs = peer->engine_window;
    const window ours_made_up = (static_cast<window>(getpid()) << 32) | 5u;
    const uint64_t ring = im::ipc_ring_taken();
    const uint64_t refused = im::ipc_refused_replies();
    std::vector<std::string> results;
    std::thread forger([&] {
        if (peer->line(false) != "holding") return;
        uint64_t word = 0;
        const im::pool_view pool = im::ipc_pool();
        for (size_t i = 0; i < pool.words.size(); ++i)
            if (pool.taken[i]) word = pool.words[i];
        auto forge = [&](window to, uint64_t kind, window wparam, window from, const std::string& block) {
            results.push_back(peer->ask("forge " + hex(to) + " " + std::to_string(kind) + " " + hex(wparam) + " " +
                                            hex(from) + " " + (block.empty() ? "-" : to_hex(block)),
                                        false));
        };
        forge(ours, 4117, 0, 0, words({5, word - 0x10000, 1}, "x"));
        forge(ours, 4117, 0, 0, words({5, word + 1, 1}, "x"));
        forge(ours, 4117, 0, 0, words({5, word, 9}, "12345678"));
        forge(ours, 4117, 0, 0, std::string(23, '\0'));
        forge(ours, 4109, theirs, 0, words({theirs, 1, 2, 3}, "ab"));
        forge(ours, 4109, theirs, 0, words({theirs + 1, 1, 2, 3}, std::string("ab\0", 3)));
        forge(ours, 4109, ours_made_up, 0, words({ours_made_up, 1, 2, 3}, std::string("ab\0", 3)));
        forge(ours, 4109, ours_made_up, ours_made_up, words({ours_made_up, 1, 2, 3}, std::string("ab\0", 3)));
        forge(our_target, 5000, 0, 0, std::string(23, '\0'));
        forge(our_target, 5000, 0, 0, words({theirs, word, 9}, "12345678"));
        forge(our_target, 5000, 0, 0, words({ours_made_up, word, 0}));
        // A disconnect of a connection that this process made, from the peer.
        results.push_back(peer->ask("send 0 1 " + to_hex(words({own_id})), false));
        peer->say("release");
    });
    EXPECT_EQ(send(c, 0x5003), QN_OK);
    forger.join();
    EXPECT_THAT(results, ElementsAre("forged -3", "forged -3", "forged -100006", "forged -100006", "forged -100006",
                                     "forged -4", "forged -4", "forged closed", "forged -100006", "forged -100006",
                                     "forged -3", "result -3 8 -"));
    EXPECT_THAT(log.calls, IsEmpty());
    EXPECT_EQ(im::ipc_ring_taken(), ring) << "no reply data written";
    EXPECT_EQ(im::ipc_refused_replies(), refused + 2);
    EXPECT_THAT(im::ipc_engine_rows(), IsEmpty());
    EXPECT_EQ(static_cast<im::r_msg_target*>(target)->connection_count, 2);
    e->msg.chan_close(e.get(), own);
    EXPECT_EQ(peer->ask("close 0"), "closed");
}

// What "repeat" reported: requests that gave 5, QN_RESOURCES and anything
// else.
std::string repeated_counts(const std::string& answer)
{
    std::istringstream words(answer);
    std::string word, ok, refused, other;
    words >> word >> ok >> refused >> other;
    return word + " " + ok + " " + refused + " " + other;
}

// A process keeps at most 1024 connect records here (its open counts): the
// connect past them is refused and keeps nothing. When the process ends its
// records go as its disconnects would have taken them, and the engine's
// blocks with them; a new process's flood of the same size ends where the
// first one did.
TEST_F(TwoProcesses, AProcessKeepsAtMost1024ConnectionsAndTheyGoWithIt)
{
    auto* t = static_cast<im::r_msg_target*>(target);
    const int64_t before = blocks();
    int64_t flooded = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer flooder({QN_MSG_PEER});
        ASSERT_EQ(flooder.ask("open " + our_name() + " 0"), "conn 0");
        EXPECT_EQ(repeated_counts(flooder.ask("repeat 0 connect 1024 0")), "repeated 1023 1 0");
        EXPECT_EQ(t->connection_count, 1024);
        if (round == 0) flooded = blocks();
        EXPECT_EQ(blocks(), flooded);
        log.calls.clear();
        flooder.say("exit");
        EXPECT_EQ(flooder.end(), 0);
        ASSERT_TRUE(pump_until([&] { return t->connection_count == 0; })) << t->connection_count << " left";
        EXPECT_EQ(blocks(), before);
        EXPECT_THAT(log.numbers(), ElementsAre(4116u)) << "one idle message as the last went";
    }
}

// A process's engine windows in the engine list: at most 16 rows, made-up
// windows or not; the 17th announcement is refused. The rows go when the
// process is gone, also when it could not say so.
TEST_F(TwoProcesses, AProcessHasAtMost16EngineRowsAndTheyGoWithIt)
{
    const window ours = part()->engine_window;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer announcer({QN_MSG_PEER});
        std::vector<std::string> results;
        for (uint32_t n = 1; n <= 17; ++n) {
            const window made_up = (static_cast<window>(announcer.process) << 32) | (0x100u + n);
            results.push_back(announcer.ask("forge " + hex(ours) + " 4109 " + hex(made_up) + " 0 " +
                                            to_hex(words({made_up, 1, 2, 3}, std::string("ab\0", 3)))));
        }
        EXPECT_EQ(std::count(results.begin(), results.end(), "forged 5"), 16);
        EXPECT_EQ(results.back(), "forged " + std::to_string(QN_RESOURCES));
        EXPECT_EQ(im::ipc_engine_rows().size(), 16u);
        announcer.signal(SIGKILL);
        announcer.end();
        ASSERT_TRUE(pump_until([] { return im::ipc_engine_rows().empty(); })) << im::ipc_engine_rows().size() << " left";
    }
}

// A connect whose record cannot be made counts nothing against its process:
// the process still makes its 1024 after it, and nothing stays behind.
TEST_F(TwoProcesses, AConnectWhoseRecordCannotBeMadeCountsNothing)
{
    auto* t = static_cast<im::r_msg_target*>(target);
    const int64_t before = blocks();
    Peer flooder({QN_MSG_PEER});
    ASSERT_EQ(flooder.ask("open " + our_name() + " 0"), "conn 0");
    {
        RefusedBlocks refused(e.get(), QN_MEM_TARGET_CONNECTION);
        EXPECT_EQ(repeated_counts(flooder.ask("repeat 0 connect 1 0")), "repeated 0 0 1");
    }
    EXPECT_EQ(t->connection_count, 1);
    EXPECT_EQ(repeated_counts(flooder.ask("repeat 0 connect 1024 0")), "repeated 1023 1 0");
    take_pushes();
    flooder.say("exit");
    EXPECT_EQ(flooder.end(), 0);
    ASSERT_TRUE(pump_until([&] { return t->connection_count == 0; })) << t->connection_count << " left";
    EXPECT_EQ(blocks(), before);
}

// A process's engine rows that go through another thread's engine window
// give their counts back to the thread that took the announcements: the
// process may announce its 16 again.
TEST_F(TwoProcesses, EngineRowsRemovedOnAnotherThreadGiveTheirCountsBack)
{
    const window ours = part()->engine_window;
    Peer announcer({QN_MSG_PEER});
    auto made_up = [&](uint32_t n) { return (static_cast<window>(announcer.process) << 32) | (0x100u + n); };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int listed = 0;
        for (uint32_t n = 1; n <= 17; ++n)
            listed += announcer.ask("forge " + hex(ours) + " 4109 " + hex(made_up(n)) + " 0 " +
                                    to_hex(words({made_up(n), 1, 2, 3}, std::string("ab\0", 3)))) == "forged 5";
        EXPECT_EQ(listed, 16);
        EXPECT_EQ(im::ipc_engine_rows().size(), 16u);
        std::thread([&] {
            const window theirs = im::ipc_engine_window_create(e.get(), "rows elsewhere");
            for (uint32_t n = 1; n <= 16; ++n)
                EXPECT_EQ(announcer.ask("shutdown " + hex(theirs) + " " + hex(made_up(n))), "shut 1");
            EXPECT_TRUE(pump_until([] { return im::ipc_engine_rows().empty(); }))
                << im::ipc_engine_rows().size() << " left";
            im::ipc_engine_window_destroy(theirs);
        }).join();
    }
}

// This thread keeps a connection to each window it sent to; to one process
// it keeps at most 32, the longest idle giving way.
TEST_F(TwoProcesses, ThisThreadKeepsAtMost32ConnectionsToAProcess)
{
    const std::string answer = peer->ask("targets 40");
    ASSERT_EQ(answer.rfind("targets ", 0), 0u) << answer;
    std::vector<window> windows;
    std::istringstream list(answer.substr(8));
    for (std::string item; std::getline(list, item, ',');) windows.push_back(std::stoull(item, nullptr, 16));
    ASSERT_EQ(windows.size(), 40u);
    // This process's connections whose other end the peer holds.
    auto connections_to_peer = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            ucred cred{};
            socklen_t length = sizeof cred;
            const int fd = std::stoi(entry.path().filename().string());
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.pid == peer->process) ++n;
        }
        return n;
    };
    const int before = connections_to_peer();
    for (window w : windows) EXPECT_EQ(mw::send(w, 0, 1, "x", 1, nullptr, 0), QN_ERR_SIZE) << "too short a block";
    EXPECT_EQ(connections_to_peer() - before, 32);
}

// A request whose sender window never takes the reply: the reply costs one
// send's deadline, less the margin that leaves its sender time for the
// answer, and the reply to the next request of that process fails at once.
// Both requests ran.
TEST_F(TwoProcesses, ARequestWhoseSenderNeverTakesItsReplyCostsOneWait)
{
    mw::set_send_deadline_ms(1000);
    const std::string deaf = peer->ask("deaf " + to_hex("never takes"));
    ASSERT_EQ(deaf.rfind("deaf ", 0), 0u) << deaf;
    const window sender = std::stoull(deaf.substr(5), nullptr, 16);
    const window our_target = static_cast<im::r_msg_target*>(target)->window_handle;
    const std::string request = "forge " + hex(our_target) + " " + std::to_string(0x6002) + " 0 0 " +
                                to_hex(words({sender, 0, 3}, "abc"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(peer->ask(request), "forged 0");
    EXPECT_GE(ms_since(started), 1000 - 250);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(peer->ask(request), "forged 0");
    EXPECT_LT(ms_since(started), 1000) << "waited again for a process not responding";
    EXPECT_THAT(log.numbers(), ElementsAre(0x6002u, 0x6002u));
}

// Discovery naming a window that never takes the announcement: nothing
// uses the announcement's answer, so nothing waits for it, and its process
// is not taken for one that stopped answering.
TEST_F(TwoProcesses, AnAnnouncementOwedToAWindowThatNeverAnswersIsNotWaitedFor)
{
    mw::set_send_deadline_ms(2000);
    const std::string deaf = peer->ask("deaf " + to_hex("never takes"));
    ASSERT_EQ(deaf.rfind("deaf ", 0), 0u) << deaf;
    EXPECT_EQ(peer->ask("discover " + hex(part()->engine_window) + " " + deaf.substr(5) + " 3", false), "discovered 3");
    const auto started = std::chrono::steady_clock::now();
    mw::pump();
    mw::pump();
    EXPECT_LT(ms_since(started), 1000) << "the announcements were waited for";
    EXPECT_NE(open_peer(), nullptr);
}

int64_t count_discovery(void* user, window, const mw::message& m)
{
    if (m.id == im::discover_message()) ++*static_cast<int*>(user);
    return QN_UNSUPPORTED;
}

// A broadcast that reaches a thread's 40 windows before it pumps, each on a
// connection of its own: every one of them gets it, also when the
// broadcaster holds all the 32 connections it may hold to the thread.
TEST_F(TwoProcesses, ABroadcastReachesEveryWindowOfAThreadThatHasNotPumpedYet)
{
    ASSERT_EQ(peer->ask("open " + our_name() + " 0"), "conn 0");
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "the broadcaster holds 32 connections to the thread" : "no other connection");
        std::vector<void*> targets;
        if (held) {
            for (int i = 0; i < 32; ++i) {
                const std::string name = "held" + std::to_string(i);
                targets.push_back(e->msg.trgt_create(e.get(), name.c_str(), IPC, log.user(), logging_target));
                EXPECT_EQ(peer->ask("open 0:0:0:" + name + " 0"), "conn " + std::to_string(i + 1));
            }
        }
        std::vector<int> heard(40, 0);
        std::vector<window> windows;
        for (int& count : heard) {
            windows.push_back(mw::create("hears " + std::to_string(windows.size()), count_discovery, &count));
            ASSERT_NE(windows.back(), mw::kNoWindow);
        }
        EXPECT_EQ(peer->ask("type 0", false), "type 2");
        EXPECT_TRUE(pump_until([&] { return std::all_of(heard.begin(), heard.end(), [](int n) { return n == 1; }); }))
            << std::count(heard.begin(), heard.end(), 0) << " windows never heard it";
        for (window w : windows) mw::destroy(w);
        for (void* t : targets) e->msg.trgt_destroy(e.get(), t);
    }
    log.calls.clear();
}

// 33 threads of this process that each sent to the peer and keep their
// connection: the 33rd send is answered all the same, on room that another
// thread's idle connection left, and the process holds 32 connections to
// the peer, as the peer allows.
TEST_F(TwoProcesses, ThreadsOfThisProcessShareThe32ConnectionsToAProcess)
{
    // This process's open connections whose other end the peer holds.
    auto live_connections = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            ucred cred{};
            socklen_t length = sizeof cred;
            const int fd = std::stoi(entry.path().filename().string());
            pollfd p{fd, POLLIN, 0};
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.pid == peer->process &&
                !(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)))
                ++n;
        }
        return n;
    };
    const int before = live_connections();
    std::mutex lock;
    std::condition_variable changed;
    int sent = 0;
    bool release = false;
    std::vector<int64_t> results(33, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 33; ++i) {
        threads.emplace_back([&, i] {
            results[i] = mw::send(peer->target_window, 0, 1, "x", 1, nullptr, 0);
            std::unique_lock<std::mutex> guard(lock);
            ++sent;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return release; });
        });
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return sent == i + 1; }));
    }
    const int held = live_connections() - before;
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 33; ++i) EXPECT_EQ(results[i], QN_ERR_SIZE) << "thread " << i << " (too short a block)";
    EXPECT_EQ(held, 32);
}

int socket_fd() { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A socket at `path`, listening or left as a closed one leaves it, with a
// title beside it; the listening socket's descriptor, or -1.
int socket_entry(const fs::path& path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::ofstream(path.string() + ".title") << "made up";
    if (listening && listen(fd, 4) == 0) return fd;
    close(fd);
    return -1;
}

// A process killed before its windows went leaves their sockets and titles
// behind; the next process clears them before its first window, and those
// of any socket nobody listens on, whatever its process looks like from
// here. One that listens stays.
TEST(DeadProcesses, TheirEntriesGoWhenTheNextProcessStarts)
{
    RuntimeFolder run;
    auto killed = std::make_unique<Peer>(std::vector<std::string>{QN_MSG_PEER});
    std::vector<fs::path> left;
    for (window w : {killed->engine_window, killed->target_window})
        for (const char* suffix : {"", ".title"}) left.push_back(run.sockets() / (hex(w) + suffix));
    killed->signal(SIGKILL);
    killed->end();
    for (const fs::path& p : left) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    // Process 1 lives, and has no window: a pid taken again, or a zombie.
    const fs::path refusing = run.sockets() / hex((window{1} << 32) | 7u);
    socket_entry(refusing, false);
    left.insert(left.end(), {refusing, refusing.string() + ".title"});
    // No such process here, yet someone listens: another pid namespace's.
    const fs::path listening = run.sockets() / hex((window{0x7FFFFFF0} << 32) | 7u);
    const int listener = socket_entry(listening, true);

    Peer next({QN_MSG_PEER});
    ASSERT_NE(next.target_window, 0u);
    for (const fs::path& p : left) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_TRUE(fs::exists(run.sockets() / hex(next.target_window)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(listening)));
    EXPECT_TRUE(fs::exists(listening.string() + ".title"));
    close(listener);
}

// A live window whose listen backlog is full refuses no connection: it
// takes none for now. The next process's sweep leaves it, and it answers
// once it takes them again.
TEST(DeadProcesses, ALiveWindowWithAFullBacklogSurvivesTheNextProcesssSweep)
{
    RuntimeFolder run;
    Peer live({QN_MSG_PEER});
    ASSERT_NE(live.target_window, 0u);
    live.signal(SIGSTOP);
    live.wait_stopped();
    const fs::path socket = run.sockets() / hex(live.target_window);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    std::vector<int> filling;
    int error = 0;
    while (error == 0 && filling.size() < 4096) {
        int fd = socket_fd();
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            filling.push_back(fd);
            continue;
        }
        error = errno;
        close(fd);
    }
    ASSERT_EQ(error, EAGAIN) << strerror(error);

    Peer next({QN_MSG_PEER});
    ASSERT_NE(next.target_window, 0u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))) << "swept, though it listens";
    EXPECT_TRUE(fs::exists(socket.string() + ".title")) << "swept, though it listens";
    // The last one queued carries a record that is no record: once its
    // close reaches here, every connection queued before it was taken up.
    const int last = filling.back();
    filling.pop_back();
    ASSERT_EQ(send(last, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), 1);
    live.signal(SIGCONT);
    for (int fd : filling) close(fd);
    pollfd closed{last, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 20000), 1) << "the backlog was never taken up";
    EXPECT_TRUE(closed.revents & POLLHUP);
    close(last);
    EXPECT_EQ(next.ask("open " + live.prefix + ":peer 0"), "conn 0");
    EXPECT_EQ(next.ask("send 0 0x5002 " + to_hex("abc")), "result 5 8 " + to_hex("peer:abc"));
}

// Processor time of a process so far, in clock ticks.
int64_t cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// Under a limit of 40 descriptors, 150 connections that bring nothing: the
// process rests its listening sockets instead of spinning, closes the
// connections as they idle, taking up the waiting ones meanwhile, and then
// serves a new peer.
TEST(FewDescriptors, IdleConnectionsNeitherSpinNorStay)
{
    RuntimeFolder run;
    Peer server({"prlimit", "--nofile=40:40", QN_MSG_PEER}, {"QN_MSG_IDLE_MS=1000"});
    ASSERT_NE(server.target_window, 0u);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (run.sockets() / hex(server.target_window)).c_str());
    std::vector<pollfd> held;
    for (int i = 0; i < 150; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) held.push_back({fd, POLLIN, 0});
        else close(fd);
    }
    ASSERT_GT(held.size(), 40u) << "the process never ran out of descriptors";
    const int64_t ticks = cpu_ticks(server.process);
    const auto started = std::chrono::steady_clock::now();
    const auto bound = started + std::chrono::seconds(60);
    size_t open = held.size();
    while (open > 0 && std::chrono::steady_clock::now() < bound) {
        if (poll(held.data(), held.size(), 1000) <= 0) continue;
        for (pollfd& p : held)
            if (p.fd >= 0 && p.revents != 0) {
                close(p.fd);
                p.fd = -1;
                --open;
            }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double share = static_cast<double>(cpu_ticks(server.process) - ticks) / sysconf(_SC_CLK_TCK) / seconds;
    EXPECT_EQ(open, 0u) << "connections still open after " << seconds << " s";
    // A listener that wakes it without rest takes most of a processor.
    EXPECT_LT(share, 0.2) << "of a processor over " << seconds << " s";
    for (pollfd& p : held)
        if (p.fd >= 0) close(p.fd);

    Peer client({QN_MSG_PEER});
    EXPECT_EQ(client.ask("open " + server.prefix + ":peer 0"), "conn 0");
    EXPECT_EQ(client.ask("send 0 0x5002 " + to_hex("abc")), "result 5 8 " + to_hex("peer:abc"));
}

// A thread keeps things for at most 128 other processes at once, each
// watched through a descriptor: the 129th is refused until one of the 128
// ends or has nothing kept any more, whichever thread gave its last count
// back, and no descriptor stays behind.
TEST(KeptForProcesses, AThreadKeepsForAtMost128ProcessesAtOnce)
{
    std::vector<pid_t> children(130);
    for (pid_t& child : children) {
        char sleep[] = "sleep", forever[] = "infinity";
        char* argv[] = {sleep, forever, nullptr};
        ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    // Watches of processes that earlier cases left, and that ended, go.
    mw::pump();
    const int before = process_descriptors();
    std::vector<im::kept_mark> marks(children.size());
    for (size_t i = 0; i < 128; ++i) EXPECT_TRUE(im::keep_for(&marks[i], children[i], im::kept::node)) << i;
    EXPECT_FALSE(im::keep_for(&marks[128], children[128], im::kept::node));
    EXPECT_EQ(process_descriptors(), before + 128);

    kill(children[0], SIGKILL);
    waitpid(children[0], nullptr, 0);
    EXPECT_TRUE(pump_until([&] { return im::keep_for(&marks[128], children[128], im::kept::node); }))
        << "the end went unseen";
    std::thread([&] { im::release_kept(&marks[1]); }).join();
    EXPECT_TRUE(im::keep_for(&marks[129], children[129], im::kept::connection))
        << "a count given back on another thread still holds its process's place";
    EXPECT_EQ(process_descriptors(), before + 128);
    for (im::kept_mark& mark : marks) im::release_kept(&mark);
    EXPECT_EQ(process_descriptors(), before);
    for (size_t i = 1; i < children.size(); ++i) {
        kill(children[i], SIGKILL);
        waitpid(children[i], nullptr, 0);
    }
}

// A peer of another user: a connection from us is closed before anything
// of what we sent reaches its target.
TEST(AnotherUser, APeerOfAnotherUserClosesOurConnectionUnheard)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    TempDir bin;
    chmod(bin.path().c_str(), 0755);
    for (const char* file : {"msg_peer", "qn_system.so", "qn_res_str.h"}) {
        fs::copy_file(program_folder() / file, bin / file);
        chmod((bin / file).c_str(), 0755);
    }
    TempDir run;
    ASSERT_EQ(chown(run.path().c_str(), 65534, 65534), 0);
    Peer nobody({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (bin / "msg_peer").string()},
                {"XDG_RUNTIME_DIR=" + run.str()});
    ASSERT_NE(nobody.target_window, 0u);
    EXPECT_NE(nobody.process, getpid());

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (run.path() / "quenor-msg" / hex(nobody.target_window)).string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    const std::string block = words({~uint64_t{0}, 0, 0});
    mw::frame_header h{mw::kFrameMagic, mw::kFrameVersion, mw::kFrameSent, nobody.target_window, 0, 0x5004, 0,
                       block.size()};
    std::string record = std::string(reinterpret_cast<const char*>(&h), sizeof h) + block;
    send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    char answer[64];
    EXPECT_LE(recv(fd, answer, sizeof answer, 0), 0) << "closed without an answer";
    close(fd);
    EXPECT_EQ(nobody.ask("calls", false), "calls 4096");
}

}  // namespace
}  // namespace qn::test

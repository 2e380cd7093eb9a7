// Message windows: their sockets and titles, finding, sends on this thread,
// to another thread and over a socket, posted messages, and the checks every
// record and every server pass before anything of them is used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "msg_test_support.h"
#include "test_engine.h"

namespace qn::test {
namespace {

namespace mw = platform::msgwin;
using mw::window;

struct seen {
    std::thread::id thread;
    uint32_t id;
    uint64_t wparam;
    uint64_t kind;
    std::string data;
    pid_t sender;
};

// A window procedure's record of its calls; `answer` decides each result.
struct recorder {
    std::vector<seen> calls;
    std::function<int64_t(window, const mw::message&)> answer = [](window, const mw::message&) { return 5; };
};

int64_t record_proc(void* user, window self, const mw::message& m)
{
    auto* r = static_cast<recorder*>(user);
    r->calls.push_back({std::this_thread::get_id(), m.id, m.wparam, m.kind,
                        std::string(static_cast<const char*>(m.data), m.size), m.sender});
    return r->answer(self, m);
}

std::string hex(uint64_t value)
{
    char text[17];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

class MsgWindows : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (window w : made_) mw::destroy(w);
        mw::set_peer_hook(nullptr);
        mw::set_send_deadline_ms(5000);
        mw::set_not_responding_ms(0);
        mw::set_wait_budget_ms(0);
        mw::set_wait_share_window_ms(0);
        mw::set_notice_interval_ms(0);
        mw::set_quit_descriptor(-1);
        mw::set_notice(nullptr);
        mw::pump();
    }
    window make(const std::string& title, recorder* r)
    {
        window w = mw::create(title, record_proc, r);
        EXPECT_NE(w, mw::kNoWindow) << strerror(errno);
        made_.push_back(w);
        return w;
    }
    fs::path socket_of(window w) const { return run.sockets() / hex(w); }

    RuntimeFolder run;
    std::vector<window> made_;
};

TEST_F(MsgWindows, ASocketNamedByTheHandleWithTheTitleBesideUntilDestroyed)
{
    recorder r;
    window a = make("first title", &r);
    window b = make("first title", &r);
    EXPECT_EQ(mw::window_pid(a), getpid());
    EXPECT_NE(a & 0xFFFFFFFFu, 0u);
    EXPECT_NE(a & 0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_NE(a, b);
    EXPECT_EQ(mode_of(run.sockets()) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_of(a))));
    std::ifstream title(socket_of(a).string() + ".title");
    std::string text((std::istreambuf_iterator<char>(title)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first title");

    mw::destroy(a);
    EXPECT_EQ(mode_of(socket_of(a)), 0u);
    EXPECT_EQ(mode_of(socket_of(a).string() + ".title"), 0u);
    EXPECT_EQ(mw::send(a, 0, 1, "x", 1, nullptr, 0), 0);
    EXPECT_TRUE(r.calls.empty());
}

TEST(MsgWindowsFolder, CreationNeedsAPrivateRuntimeFolderOfOurs)
{
    struct folder_case {
        const char* what;
        std::function<std::string(const fs::path& scratch)> prepare;  // gives XDG_RUNTIME_DIR
        bool needs_root;
    } cases[] = {
        {"a runtime folder others may enter",
         [](const fs::path& s) { fs::create_directory(s / "run"); chmod((s / "run").c_str(), 0755); return (s / "run").string(); }, false},
        {"a runtime folder that cannot be made", [](const fs::path& s) { return (s / "missing" / "run").string(); }, false},
        {"quenor-msg others may enter",
         [](const fs::path& s) {
             fs::create_directories(s / "run" / "quenor-msg");
             chmod((s / "run").c_str(), 0700);
             chmod((s / "run" / "quenor-msg").c_str(), 0755);
             return (s / "run").string();
         }, false},
        {"quenor-msg a link to a private folder",
         [](const fs::path& s) {
             fs::create_directories(s / "run" / "real");
             chmod((s / "run").c_str(), 0700);
             chmod((s / "run" / "real").c_str(), 0700);
             fs::create_directory_symlink(s / "run" / "real", s / "run" / "quenor-msg");
             return (s / "run").string();
         }, false},
        {"quenor-msg of another user",
         [](const fs::path& s) {
             fs::create_directories(s / "run" / "quenor-msg");
             chmod((s / "run").c_str(), 0700);
             chmod((s / "run" / "quenor-msg").c_str(), 0700);
             EXPECT_EQ(chown((s / "run" / "quenor-msg").c_str(), 65534, 65534), 0);
             return (s / "run").string();
         }, true},
    };
    recorder r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir scratch;
        EnvVar env("XDG_RUNTIME_DIR", c.prepare(scratch.path()));
        errno = 0;
        EXPECT_EQ(mw::create("t", record_proc, &r), mw::kNoWindow);
        EXPECT_EQ(errno, EACCES);
    }
}

// A runtime folder in a long home folder: sockets are named by handles of up
// to 16 digits, and every such name must fit a socket address, or messaging
// would work for some process numbers only. Past that, no window, and the
// reason says so.
TEST(MsgWindowsFolder, ARuntimeFolderTooLongForEverySocketNameIsRefusedWithItsReason)
{
    constexpr size_t kLongestFolder = sizeof(sockaddr_un::sun_path) - 1 - (1 + 16 + 4);
    recorder r;
    for (size_t length : {kLongestFolder, kLongestFolder + 1}) {
        SCOPED_TRACE(length);
        TempDir scratch;
        // <run>/quenor-msg is `length` characters long.
        const size_t own = length - std::string("/quenor-msg").size() - scratch.str().size() - 1;
        ASSERT_GT(own, 0u);
        const fs::path run = scratch / std::string(own, 'r');
        fs::create_directory(run);
        chmod(run.c_str(), 0700);
        EnvVar env("XDG_RUNTIME_DIR", run.string());
        errno = 0;
        const window w = mw::create("t", record_proc, &r);
        if (length == kLongestFolder) {
            EXPECT_NE(w, mw::kNoWindow) << std::strerror(errno);
            EXPECT_EQ(mw::folder_problem(), "");
            mw::destroy(w);
            continue;
        }
        EXPECT_EQ(w, mw::kNoWindow);
        EXPECT_EQ(errno, ENAMETOOLONG);
        const std::string why = mw::folder_problem();
        EXPECT_NE(why.find((run / "quenor-msg").string()), std::string::npos) << why;
        EXPECT_NE(why.find("too long"), std::string::npos) << why;
        EXPECT_NE(why.find(std::to_string(kLongestFolder)), std::string::npos) << why;
    }
}

TEST_F(MsgWindows, FindTakesOwnWindowsFirstTheOldestOfATitleAndDropsDeadOnes)
{
    recorder r;
    window a = make("same", &r);
    window b = make("same", &r);
    EXPECT_EQ(mw::find("same"), a);
    mw::destroy(a);
    EXPECT_EQ(mw::find("same"), b);
    EXPECT_EQ(mw::find("nothing of that name"), 0u);

    // A socket nobody listens on and a title whose process is gone.
    const window refusing = (static_cast<window>(getpid()) << 32) | 0x12345u;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_of(refusing).c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    std::ofstream(socket_of(refusing).string() + ".title") << "stale";
    const window gone = (window{0x7FFFFFF0} << 32) | 7u;  // no such process
    std::ofstream(socket_of(gone).string() + ".title") << "stale";

    EXPECT_EQ(mw::find("stale"), 0u);
    EXPECT_EQ(mode_of(socket_of(refusing)), 0u);
    EXPECT_EQ(mode_of(socket_of(refusing).string() + ".title"), 0u);
    EXPECT_EQ(mode_of(socket_of(gone).string() + ".title"), 0u);
}

TEST_F(MsgWindows, OnItsOwnThreadASendIsACallWithACopyOfTheBlock)
{
    recorder r;
    r.answer = [](window, const mw::message& m) {
        std::memset(m.data, '#', m.size);  // the sender's bytes stay as they were
        return int64_t{77};
    };
    window w = make("own", &r);
    const std::string head = "head:";
    std::string body = "body";
    const uint64_t kind = (uint64_t{1} << 40) | 3;
    EXPECT_EQ(mw::send(w, 0xABCD, kind, head.data(), head.size(), body.data(), body.size()), 77);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(r.calls[0].id, mw::kCopyData);
    EXPECT_EQ(r.calls[0].kind, kind);
    EXPECT_EQ(r.calls[0].wparam, 0xABCDu);
    EXPECT_EQ(r.calls[0].data, "head:body");
    EXPECT_EQ(r.calls[0].sender, getpid());
    EXPECT_EQ(body, "body");

    const std::string full(mw::kBlockMax, 'f');
    EXPECT_EQ(mw::send(w, 0, 1, full.data(), full.size(), nullptr, 0), 77);
    EXPECT_EQ(mw::send(w, 0, 1, full.data(), full.size(), "x", 1), 0) << "over 4096 bytes";
    EXPECT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(mw::send(0, 0, 1, "x", 1, nullptr, 0), 0);
    EXPECT_EQ(mw::send(mw::kNoWindow, 0, 1, "x", 1, nullptr, 0), 0);
}

TEST_F(MsgWindows, PostedMessagesWaitForThePumpAndTheDescriptorShowsThem)
{
    recorder r;
    window w = make("posted", &r);
    mw::pump();
    EXPECT_FALSE(descriptor_ready());
    mw::broadcast(0xC123, w, w);
    EXPECT_TRUE(descriptor_ready());
    EXPECT_TRUE(r.calls.empty());
    mw::pump();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].id, 0xC123u);
    EXPECT_EQ(r.calls[0].wparam, w);
    EXPECT_EQ(r.calls[0].sender, getpid());
    EXPECT_FALSE(descriptor_ready());
}

TEST_F(MsgWindows, RegisteredNumbersAreTheSameEverywhereAndDiffer)
{
    EXPECT_EQ(mw::register_message("quenor_discover_ipc_msg"), 0xEF0Eu);
    EXPECT_EQ(mw::register_message("quenor_shutdown_ipc_msg"), 0xF797u);
    for (const char* name : {"", "a", "quenor_discover_ipc_msg!"}) {
        uint32_t n = mw::register_message(name);
        EXPECT_GE(n, 0xC000u);
        EXPECT_LE(n, 0xFFFFu);
    }
}

// Another thread's window: the message runs there, and while each side
// waits it runs what is sent to its own windows; posted messages wait for
// the pump.
TEST_F(MsgWindows, AnotherThreadsWindowIsReachedBothWaysNested)
{
    recorder mine;
    window here = make("here", &mine);
    std::atomic<window> there{0};
    std::atomic<bool> finish{false};
    std::thread::id there_thread;
    std::thread worker([&] {
        there_thread = std::this_thread::get_id();
        recorder r;
        r.answer = [&](window self, const mw::message& m) -> int64_t {
            if (m.id != mw::kCopyData) return 5;
            if (m.kind == 99) {
                finish = true;
                return 5;
            }
            mw::broadcast(0xC456, self, self);
            return mw::send(here, self, 2, "back", 4, nullptr, 0) + 1;
        };
        window w = mw::create("there", record_proc, &r);
        there = w;
        mw::send(here, w, 3, "ready", 5, nullptr, 0);
        pump_until([&] { return finish.load(); });
        mw::destroy(w);
    });
    ASSERT_TRUE(pump_until([&] { return there.load() != 0 && mine.calls.size() == 1; }));
    mine.calls.clear();

    mine.answer = [&](window, const mw::message& m) -> int64_t {
        // Posted by the other thread just before it sent this.
        for (const seen& s : mine.calls)
            if (s.id == 0xC456u) return -1;
        return 40;
    };
    EXPECT_EQ(mw::send(there, here, 1, "go", 2, nullptr, 0), 41);
    ASSERT_EQ(mine.calls.size(), 1u);
    EXPECT_EQ(mine.calls[0].kind, 2u);
    EXPECT_EQ(mine.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(mine.calls[0].wparam, there.load());
    mw::pump();
    ASSERT_EQ(mine.calls.size(), 2u);
    EXPECT_EQ(mine.calls[1].id, 0xC456u);

    EXPECT_EQ(mw::send(there, here, 99, nullptr, 0, nullptr, 0), 5);
    worker.join();
    EXPECT_NE(there_thread, std::this_thread::get_id());
}

TEST_F(MsgWindows, AWindowGoesWithItsThread)
{
    window w = 0;
    recorder r;
    std::thread([&] { w = mw::create("short lived", record_proc, &r); }).join();
    ASSERT_NE(w, mw::kNoWindow);
    EXPECT_EQ(mw::find("short lived"), 0u);
    EXPECT_EQ(mw::send(w, 0, 1, "x", 1, nullptr, 0), 0);
    EXPECT_EQ(mode_of(socket_of(w)), 0u);
    EXPECT_TRUE(r.calls.empty());
}

class MsgWindowsEngine : public EngineCase {
protected:
    RuntimeFolder run;
};

int64_t raising_proc(void* user, window, const mw::message&)
{
    throw engine_exception(static_cast<p_qn>(user), QN_RESOURCES, "too big");
}

TEST_F(MsgWindowsEngine, AnEngineExceptionStopsInTheLayer)
{
    window w = mw::create("raising", raising_proc, e.get());
    ASSERT_NE(w, mw::kNoWindow);
    EXPECT_EQ(mw::send(w, 0, 1, "x", 1, nullptr, 0), QN_RESOURCES);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_RESOURCES, 0, 0, "too big"}}));
    mw::destroy(w);
}

// ------------------------------------------------------ over a socket ---

int connect_to(const fs::path& path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    return fd;
}

std::string record(uint16_t kind, window to, window from, uint64_t number, uint64_t wparam, const std::string& block,
                   uint64_t length, uint32_t magic = mw::kFrameMagic, uint16_t version = mw::kFrameVersion)
{
    mw::frame_header h{magic, version, kind, to, from, number, wparam, length};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + block;
}

// What came back on a raw connection: a result, or the connection closed.
struct answer {
    bool closed;
    int64_t result;
};

answer read_answer(int fd)
{
    EXPECT_TRUE(pump_until([&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    mw::frame_header h{};
    ssize_t n = recv(fd, &h, sizeof h, MSG_DONTWAIT);
    if (n <= 0) return {true, 0};
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.kind, mw::kFrameResult);
    return {false, static_cast<int64_t>(h.number)};
}

TEST_F(MsgWindows, EveryRecordIsCheckedBeforeAnythingOfItRuns)
{
    recorder r;
    r.answer = [](window, const mw::message&) { return int64_t{9}; };
    window w = make("checked", &r);
    const window other = (static_cast<window>(getpid() + 1) << 32) | 5u;
    const window mine = (static_cast<window>(getpid()) << 32) | 5u;
    struct record_case {
        const char* what;
        std::string bytes;
        bool delivered;
    } cases[] = {
        {"a valid block", record(mw::kFrameSent, w, mine, 7, mine, "abc", 3), true},
        {"no sending window", record(mw::kFrameSent, w, 0, 7, 0, "", 0), true},
        {"another magic", record(mw::kFrameSent, w, 0, 7, 0, "abc", 3, 0x12345678), false},
        {"another version", record(mw::kFrameSent, w, 0, 7, 0, "abc", 3, mw::kFrameMagic, 2), false},
        {"a length beyond the record", record(mw::kFrameSent, w, 0, 7, 0, "abc", 4), false},
        {"a length short of the record", record(mw::kFrameSent, w, 0, 7, 0, "abc", 2), false},
        {"a block over 4096 bytes", record(mw::kFrameSent, w, 0, 7, 0, std::string(4097, 'x'), 4097), false},
        {"for another window", record(mw::kFrameSent, w + 1, 0, 7, 0, "abc", 3), false},
        {"from another process's window", record(mw::kFrameSent, w, other, 7, other, "abc", 3), false},
        {"a result where a message belongs", record(mw::kFrameResult, w, 0, 7, 0, "", 0), false},
        {"a posted message with a block", record(mw::kFramePosted, w, 0, 0xC000, 0, "abc", 3), false},
        {"a posted number beyond 32 bits", record(mw::kFramePosted, w, 0, uint64_t{1} << 32, 0, "", 0), false},
        {"a short header", record(mw::kFrameSent, w, 0, 7, 0, "", 0).substr(0, 47), false},
        {"an unknown kind", record(9, w, 0, 7, 0, "", 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.calls.clear();
        int fd = connect_to(socket_of(w));
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        answer a = read_answer(fd);
        EXPECT_EQ(a.closed, !c.delivered);
        if (c.delivered) {
            EXPECT_EQ(a.result, 9);
            ASSERT_EQ(r.calls.size(), 1u);
            EXPECT_EQ(r.calls[0].kind, 7u);
            EXPECT_EQ(r.calls[0].sender, getpid());
        } else {
            EXPECT_TRUE(r.calls.empty());
        }
        close(fd);
    }

    // A posted record runs at the pump, with nothing to answer.
    r.calls.clear();
    int fd = connect_to(socket_of(w));
    std::string posted = record(mw::kFramePosted, w, mine, 0xC001, mine, "", 0);
    ASSERT_EQ(send(fd, posted.data(), posted.size(), MSG_NOSIGNAL), static_cast<ssize_t>(posted.size()));
    EXPECT_TRUE(pump_until([&] { return !r.calls.empty(); }));
    EXPECT_EQ(r.calls[0].id, 0xC001u);
    EXPECT_EQ(r.calls[0].wparam, mine);
    close(fd);
}

void other_user(ucred* reported, bool accepting)
{
    if (accepting) reported->uid += 1;
}

TEST_F(MsgWindows, AConnectionOfAnotherUserIsClosedUnheard)
{
    recorder r;
    window w = make("guarded", &r);
    mw::set_peer_hook(other_user);
    int fd = connect_to(socket_of(w));
    std::string bytes = record(mw::kFrameSent, w, 0, 7, 0, "abc", 3);
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_answer(fd).closed);
    EXPECT_TRUE(r.calls.empty());
    close(fd);
}

// A stand-in for another process's window: a socket of our own under a
// handle that is not one of ours, served by a thread.
class RawServer {
public:
    RawServer(const fs::path& folder, window handle, std::function<void(int conn)> serve)
    {
        fs::create_directories(folder);
        chmod(folder.c_str(), 0700);
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_ = (folder / hex(handle)).string();
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        thread_ = std::thread([this, serve] {
            for (;;) {
                int conn = accept(fd_, nullptr, nullptr);
                if (conn < 0) return;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    serving_ = conn;
                }
                serve(conn);
                std::lock_guard<std::mutex> guard(lock_);
                serving_ = -1;
                close(conn);
            }
        });
    }
    // A connection being served ends too: the sender may keep it open.
    ~RawServer()
    {
        shutdown(fd_, SHUT_RDWR);
        hang_up();
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    // Ends the connection being served, as a server that dies does.
    void hang_up()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (serving_ >= 0) shutdown(serving_, SHUT_RDWR);
    }

private:
    int fd_;
    std::string path_;
    std::mutex lock_;
    int serving_ = -1;
    std::thread thread_;
};

// A send that only its deadline can end, on a thread of its own: bounded by
// 10 s, after which the server hangs up, so that a deadline that never
// comes fails instead of holding the test.
int64_t bounded_send(RawServer& server, window to, const char* data)
{
    const std::optional<int64_t> result = within(
        std::chrono::seconds(10), [&] { return mw::send(to, 0, 1, data, 1, nullptr, 0); }, [&] { server.hang_up(); });
    EXPECT_TRUE(result.has_value()) << "the send outlived its deadline";
    return result.value_or(-1);
}

mw::frame_header read_header(int conn)
{
    unsigned char buffer[mw::kRecordMax];
    mw::frame_header h{};
    if (recv(conn, buffer, sizeof buffer, 0) >= static_cast<ssize_t>(sizeof h)) std::memcpy(&h, buffer, sizeof h);
    return h;
}

void answer_with(int conn, uint16_t kind, window to, int64_t result)
{
    mw::frame_header h{mw::kFrameMagic, mw::kFrameVersion, kind, to, 0, static_cast<uint64_t>(result), 0, 0};
    send(conn, &h, sizeof h, MSG_NOSIGNAL);
}

void server_of_another_user(ucred* reported, bool accepting)
{
    if (!accepting) reported->uid += 1;
}

void server_of_another_process(ucred* reported, bool accepting)
{
    if (!accepting) reported->pid += 1;
}

// ------------------------------------------------ what peers may hold ---

// A connection that the window closed (or never took).
bool hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Whether the answer to a record sent on the connection is there to read.
bool answered(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && !hung_up(fd);
}

// The descriptor limit that leaves `free` descriptors to open, however the
// open ones are numbered.
rlim_t limit_leaving(int free)
{
    std::set<int> open;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* entry = readdir(d))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(d)) open.insert(std::atoi(entry->d_name));
    closedir(d);
    int fd = 0;
    for (int left = free; left > 0; ++fd)
        if (open.count(fd) == 0) --left;
    return static_cast<rlim_t>(fd);
}

TEST_F(MsgWindows, AProcessHoldsAtMost32ConnectionsToAThreadsWindows)
{
    recorder r;
    window w = make("capped", &r);
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(connect_to(socket_of(w)));
    auto closed = [&] { return std::count_if(clients.begin(), clients.end(), hung_up); };
    EXPECT_TRUE(pump_until([&] { return closed() == 8; }));
    // The ones taken are served.
    const std::string bytes = record(mw::kFrameSent, w, 0, 7, 0, "abc", 3);
    for (int fd : clients) {
        if (hung_up(fd)) continue;
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        answer a = read_answer(fd);
        EXPECT_FALSE(a.closed);
        EXPECT_EQ(a.result, 5);
    }
    EXPECT_EQ(closed(), 8);
    EXPECT_EQ(r.calls.size(), 32u);
    for (int fd : clients) close(fd);
}

// With no descriptor for a connection the listening socket stays readable;
// it rests instead of waking the thread at once, and is taken up again when
// a connection closes or, failing that, shortly after.
TEST_F(MsgWindows, OutOfDescriptorsTheListenerRestsUntilAConnectionClosesOrAWhile)
{
    recorder r;
    window w = make("resting", &r);
    mw::pump();
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(connect_to(socket_of(w)));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = limit_leaving(2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    mw::pump();  // takes what it can, then runs out
    const bool spinning = descriptor_ready();
    close(clients[0]);  // taken first: its connection closes at the next pump
    mw::pump();
    const bool resumed_at_once = descriptor_ready();
    mw::pump();  // takes two more and runs out again
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(spinning) << "the listening socket still wakes the thread";
    EXPECT_TRUE(resumed_at_once) << "the listener did not come back when a connection closed";

    // Descriptors are there again, and nothing closes: the listener comes
    // back after its rest and every connection is served.
    const std::string bytes = record(mw::kFrameSent, w, 0, 7, 0, "abc", 3);
    for (size_t i = 1; i < clients.size(); ++i)
        ASSERT_EQ(send(clients[i], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(pump_until([&] { return std::all_of(clients.begin() + 1, clients.end(), answered); }));
    EXPECT_EQ(r.calls.size(), clients.size() - 1);
    for (size_t i = 1; i < clients.size(); ++i) close(clients[i]);
}

TEST_F(MsgWindows, IdleConnectionsCloseOursSooner)
{
    IdleClose idle(200);
    recorder r;
    window w = make("idle", &r);
    // A connection that never brings anything.
    int client = connect_to(socket_of(w));
    EXPECT_TRUE(pump_until([&] { return hung_up(client); }));
    close(client);

    // This thread's own connection to another process's window, idle after
    // its answer.
    const window to = (static_cast<window>(getpid()) << 32) | 0xDEF12u;
    std::atomic<bool> let_go{false};
    RawServer server(run.sockets(), to, [&](int conn) {
        read_header(conn);
        answer_with(conn, mw::kFrameResult, to, 1234);
        pollfd p{conn, POLLIN, 0};
        char b;
        let_go = poll(&p, 1, 10000) == 1 && recv(conn, &b, 1, 0) == 0;
        mw::broadcast(0xC001, 0);  // a flag wakes nobody: the test waits on its windows
    });
    EXPECT_EQ(mw::send(to, 0, 1, "a", 1, nullptr, 0), 1234);
    EXPECT_TRUE(pump_until([&] { return let_go.load(); }));
}

TEST_F(MsgWindows, ServersAreCheckedAtConnectAndAnswersOnTheirConnection)
{
    recorder r;
    make("folder maker", &r);
    // Each server a handle of its own: a window whose socket closed is gone.
    window next = (static_cast<window>(getpid()) << 32) | 0xABC00u;
    const window ours = 0;
    const window pid_one = (window{1} << 32) | 0xABCDEu;
    mw::set_send_deadline_ms(300);
    auto answers = [](int conn, window to) {
        read_header(conn);
        answer_with(conn, mw::kFrameResult, to, 1234);
    };
    struct server_case {
        const char* what;
        window handle;
        mw::peer_hook hook;
        std::function<void(int conn, window to)> serve;
        int64_t expected;
    } cases[] = {
        {"a valid answer", ours, nullptr, answers, 1234},
        // These would answer, but are never asked.
        {"a server that is not the handle's process", pid_one, nullptr, answers, 0},
        {"a server of another user", ours, server_of_another_user, answers, 0},
        {"a server of another process", ours, server_of_another_process, answers, 0},
        {"a server dying mid-send", ours, nullptr, [](int conn, window) { read_header(conn); }, 0},
        {"a server that never answers", ours, nullptr,
         [](int conn, window) {
             read_header(conn);
             char b;
             recv(conn, &b, 1, MSG_PEEK);  // until the sender gives up
         }, 0},
        {"an answer of the wrong kind", ours, nullptr,
         [](int conn, window to) { read_header(conn); answer_with(conn, mw::kFrameSent, to, 1234); }, 0},
        {"an answer for another window", ours, nullptr,
         [](int conn, window to) { read_header(conn); answer_with(conn, mw::kFrameResult, to + 1, 1234); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mw::set_peer_hook(c.hook);
        window to = c.handle != 0 ? c.handle : ++next;
        RawServer server(run.sockets(), to, [&](int conn) { c.serve(conn, to); });
        const std::optional<int64_t> result = within(
            std::chrono::seconds(10), [&] { return mw::send(to, 0, 1, "abc", 3, nullptr, 0); },
            [&] { server.hang_up(); });
        ASSERT_TRUE(result.has_value()) << "the send outlived its deadline";
        EXPECT_EQ(*result, c.expected);
        mw::set_peer_hook(nullptr);
        // These servers all run in this process: one that let its send time
        // out must not make the next case's fail at once.
        mw::set_not_responding_ms(0);
        mw::pump();
    }
}

// A window whose process takes no connection: its backlog full, a send
// gives 0 at once instead of waiting to connect.
TEST_F(MsgWindows, AWindowThatTakesNoConnectionIsNotWaitedFor)
{
    recorder r;
    make("folder maker", &r);
    mw::set_send_deadline_ms(3000);
    const window to = (static_cast<window>(getpid()) << 32) | 0xBCDE0u;
    const std::string path = socket_of(to).string();
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> filling;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            break;
        }
        filling.push_back(fd);
    }
    // On a thread of its own: a connect that waited for room would wait
    // until the listener goes, which ends it when the bound has passed.
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int64_t> result = within(
        std::chrono::seconds(3), [&] { return mw::send(to, 0, 1, "a", 1, nullptr, 0); },
        [&] {
            close(listener);
            listener = -1;
        });
    ASSERT_TRUE(result.has_value()) << "the send waited for room in the backlog";
    EXPECT_EQ(*result, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    for (int fd : filling) close(fd);
    if (listener >= 0) close(listener);
    unlink(path.c_str());
}

// A connection that its server closed while idle, unseen yet: the send goes
// on a new one.
TEST_F(MsgWindows, ASendOnAConnectionItsServerClosedGoesOnANewOne)
{
    recorder r;
    make("folder maker", &r);
    const window to = (static_cast<window>(getpid()) << 32) | 0xBCDE1u;
    std::mutex lock;
    std::condition_variable changed;
    int served = 0;
    RawServer server(run.sockets(), to, [&](int conn) {
        read_header(conn);
        answer_with(conn, mw::kFrameResult, to, 1111 * (served + 1));
        shutdown(conn, SHUT_RDWR);
        std::lock_guard<std::mutex> guard(lock);
        ++served;
        changed.notify_all();
    });
    EXPECT_EQ(mw::send(to, 0, 1, "a", 1, nullptr, 0), 1111);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return served == 1; }));
    }
    EXPECT_EQ(mw::send(to, 0, 1, "b", 1, nullptr, 0), 2222);
}

TEST_F(MsgWindows, ALateAnswerNeverReachesTheNextSend)
{
    recorder r;
    make("folder maker", &r);
    const window to = (static_cast<window>(getpid()) << 32) | 0xBCDEFu;
    mw::set_send_deadline_ms(200);
    int served = 0;
    RawServer server(run.sockets(), to, [&](int conn) {
        if (served++ == 0) {
            read_header(conn);
            char b;
            recv(conn, &b, 1, MSG_PEEK);  // the sender gave up and closed
            answer_with(conn, mw::kFrameResult, to, 1111);
            return;
        }
        read_header(conn);
        answer_with(conn, mw::kFrameResult, to, 2222);
    });
    EXPECT_EQ(bounded_send(server, to, "a"), 0);
    // Its process is not responding now; forgotten, so that the next send
    // reaches it and shows which answer it takes.
    mw::set_not_responding_ms(0);
    EXPECT_EQ(mw::send(to, 0, 1, "b", 1, nullptr, 0), 2222);
}

// A peer that answers what it has read in the order it came, as one busy
// elsewhere does: a send nested in another send to the same window still
// gets its own result, not the older one's.
TEST_F(MsgWindows, ASendNestedInAnotherToTheSameWindowGetsItsOwnResult)
{
    const window to = (static_cast<window>(getpid()) << 32) | 0xCDEF1u;
    int64_t nested_result = 0;
    recorder nesting;
    nesting.answer = [&](window, const mw::message&) {
        nested_result = mw::send(to, 0, 2, "b", 1, nullptr, 0);
        return 5;
    };
    const window trigger = make("trigger", &nesting);

    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_of(to).string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    std::thread peer([&] {
        std::vector<int> conns;
        int first = -1, second = -1;
        std::thread nudge;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((first < 0 || second < 0) && std::chrono::steady_clock::now() < bound) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (int conn : conns) fds.push_back({conn, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) conns.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const mw::frame_header h = read_header(fds[i].fd);
                if (h.number == 1) {
                    first = fds[i].fd;
                    // While the first send waits, its thread runs this one.
                    nudge = std::thread([&] { mw::send(trigger, 0, 9, "t", 1, nullptr, 0); });
                } else if (h.number == 2) {
                    second = fds[i].fd;
                }
            }
        }
        if (first >= 0) answer_with(first, mw::kFrameResult, to, 1111);
        if (second >= 0) answer_with(second, mw::kFrameResult, to, 2222);
        if (nudge.joinable()) nudge.join();
        for (int conn : conns) close(conn);
    });
    EXPECT_EQ(mw::send(to, 0, 1, "a", 1, nullptr, 0), 1111);
    EXPECT_EQ(nested_result, 2222);
    peer.join();
    close(listener);
    unlink(path.c_str());
}

// ------------------------------------------- peers that stop answering ---

// A listening socket under a handle of this process that nobody accepts: a
// send to it connects and is never answered.
class DeafWindow {
public:
    DeafWindow(const fs::path& folder, window handle) : path_((folder / hex(handle)).string())
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path_ << ": " << strerror(errno);
        EXPECT_EQ(listen(fd_, 16), 0);
    }
    ~DeafWindow()
    {
        hang_up();
        unlink(path_.c_str());
    }
    // Closes the socket: connections waiting for it are reset.
    void hang_up()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    DeafWindow(const DeafWindow&) = delete;
    DeafWindow& operator=(const DeafWindow&) = delete;
    // Waits up to 10 s for a connection to wait for it: a send has begun.
    bool sent_to() const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 && p.revents == POLLIN;
    }

private:
    std::string path_;
    int fd_;
};

// A server that answers every record of a connection with 1234, counting
// them; `on_record` runs before each answer.
std::function<void(int)> counting_server(window handle, std::atomic<int>& served,
                                         std::function<void(uint64_t number)> on_record = nullptr)
{
    return [handle, &served, on_record](int conn) {
        for (;;) {
            const mw::frame_header h = read_header(conn);
            if (h.magic != mw::kFrameMagic) return;
            ++served;
            if (on_record) on_record(h.number);
            answer_with(conn, mw::kFrameResult, handle, 1234);
        }
    };
}

// Waits for the steady clock to pass `when`: the event some rules wait for.
void wait_past(std::chrono::steady_clock::time_point when)
{
    while (std::chrono::steady_clock::now() <= when) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
        pollfd none{-1, 0, 0};
        poll(&none, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1);
    }
}

int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Rules blame and not responding: after a send to a process ran out its
// deadline, a send to any window of that process fails at once and reaches
// nothing, until the process answers a send in time or its time is over.
TEST_F(MsgWindows, AProcessThatLetASendTimeOutIsSkippedUntilItAnswersInTime)
{
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    recorder r;
    make("folder maker", &r);
    const window deaf = (static_cast<window>(getpid()) << 32) | 0xD0001u;
    const window served_window = (static_cast<window>(getpid()) << 32) | 0xD0002u;
    mw::set_send_deadline_ms(300);
    DeafWindow never(run.sockets(), deaf);
    std::atomic<int> served{0};
    std::mutex lock;
    std::condition_variable changed;
    bool deaf_done = false;
    // Record 2 is answered only after a send to the deaf window, from
    // another thread, has run out its deadline.
    RawServer server(run.sockets(), served_window, counting_server(served_window, served, [&](uint64_t number) {
                         std::unique_lock<std::mutex> guard(lock);
                         if (number == 2) changed.wait_for(guard, std::chrono::seconds(20), [&] { return deaf_done; });
                     }));

    auto started = std::chrono::steady_clock::now();
    const std::optional<int64_t> first = within(
        std::chrono::seconds(10), [&] { return mw::send(deaf, 0, 1, "a", 1, nullptr, 0); }, [&] { never.hang_up(); });
    ASSERT_TRUE(first.has_value()) << "the send outlived its deadline";
    EXPECT_EQ(*first, 0);
    EXPECT_GE(ms(std::chrono::steady_clock::now() - started), 300);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(served_window, 0, 1, "b", 1, nullptr, 0), 0) << "another window of the process";
    mw::send_unawaited(served_window, 0, 1, "c", 1, nullptr, 0);
    EXPECT_LT(ms(std::chrono::steady_clock::now() - started), 300) << "waited for a process not responding";

    // An answer in time ends it: a send with a longer deadline is answered
    // after another thread's send to the deaf window timed out.
    mw::set_not_responding_ms(0);
    const window also_deaf = (static_cast<window>(getpid()) << 32) | 0xD0003u;
    DeafWindow another(run.sockets(), also_deaf);
    int64_t timed_out = -1;
    std::thread other([&] {
        timed_out = mw::send(also_deaf, 0, 3, "n", 1, nullptr, 0);
        std::lock_guard<std::mutex> guard(lock);
        deaf_done = true;
        changed.notify_all();
    });
    ASSERT_TRUE(another.sent_to());
    mw::set_send_deadline_ms(20000);
    EXPECT_EQ(mw::send(served_window, 0, 2, "d", 1, nullptr, 0), 1234);
    other.join();
    EXPECT_EQ(timed_out, 0);
    mw::set_send_deadline_ms(300);
    EXPECT_EQ(mw::send(served_window, 0, 1, "e", 1, nullptr, 0), 1234) << "still skipped after it answered";

    // So does its time.
    mw::set_not_responding_ms(50);
    EXPECT_EQ(mw::send(deaf, 0, 1, "f", 1, nullptr, 0), 0);
    const auto marked = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(served_window, 0, 1, "g", 1, nullptr, 0), 0);
    wait_past(marked + std::chrono::milliseconds(50));
    EXPECT_EQ(mw::send(served_window, 0, 1, "h", 1, nullptr, 0), 1234) << "still skipped after its time";
    EXPECT_EQ(served.load(), 3) << "only d, e and h reached it";
}

// What the layer told the log.
std::mutex g_notices_lock;
std::vector<std::string> g_notices;

void take_notice(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_notices_lock);
    g_notices.push_back(text);
}

// The log heard from here on, into g_notices.
void listen_to_notices()
{
    {
        std::lock_guard<std::mutex> guard(g_notices_lock);
        g_notices.clear();
    }
    mw::set_notice(take_notice);
}

// How many times the log heard that a thread's budget ran out.
long long budget_told()
{
    std::lock_guard<std::mutex> guard(g_notices_lock);
    return std::count_if(g_notices.begin(), g_notices.end(), [](const std::string& text) {
        return text.find("for other processes' answers within") != std::string::npos;
    });
}

std::atomic<pid_t> g_posing_as{0};

// Accepted connections report the process the test poses as.
void posing(ucred* reported, bool accepting)
{
    if (accepting) reported->pid = g_posing_as.load();
}

// Handles of made-up processes, each a pid of its own that no process of
// this test has: g_serving_pid says which one the next connection's server
// is.
std::atomic<pid_t> g_serving_pid{0};

void serving_as(ucred* reported, bool accepting)
{
    if (!accepting) reported->pid = g_serving_pid.load();
}

window made_up(pid_t pid, uint32_t n) { return (static_cast<window>(pid) << 32) | n; }

// Sends to a process that answers at once, judged by the rule of passes as
// a busy machine may bend it: such a process is cut only after eight answers
// in a row later than 5 ms, or 2 s of such answers, as this side measures
// them (never shorter than the layer's own measure), or once it left a pass
// unanswered (a wait of its 50 ms cut); once so cut it stays cut. Any other
// refusal is a fault.
class at_once_sends {
public:
    at_once_sends(pid_t pid, window to) : pid_(pid), to_(to) {}
    // Sends until one answer came within 5 ms, so that the process has
    // answered at once by the rule's own line however busy the machine.
    bool answered_at_once()
    {
        for (int i = 0; i < 200; ++i)
            if (send() && late_in_a_row_ == 0) return true;
        return false;
    }
    bool send()
    {
        g_serving_pid = pid_;
        ++sends_;
        const auto sent = std::chrono::steady_clock::now();
        const bool answered = mw::send(to_, 0, 1, "q", 1, nullptr, 0) == 1234;
        const auto took = std::chrono::steady_clock::now() - sent;
        if (answered) {
            ++answered_;
            if (took <= std::chrono::milliseconds(5)) {
                late_in_a_row_ = 0;
            } else {
                ++late_in_a_row_;
                late_ += took;
            }
        } else if (!cut_ && (late_in_a_row_ >= 8 || late_ >= std::chrono::seconds(2) ||
                             took >= std::chrono::milliseconds(50))) {
            cut_ = true;
        } else if (!cut_) {
            ++unfair_;
        }
        return answered;
    }
    // Refusals that the rule did not allow.
    int unfair() const { return unfair_; }
    int sends() const { return sends_; }
    int answered() const { return answered_; }
    bool cut() const { return cut_; }

private:
    pid_t pid_;
    window to_;
    int sends_ = 0, answered_ = 0, unfair_ = 0, late_in_a_row_ = 0;
    std::chrono::steady_clock::duration late_{};
    bool cut_ = false;
};

// Spins for `ms`: a message whose handling takes that long, as a lookup
// among thousands of long names does.
void work_for(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Rule probation: a process whose time as not responding is over, but that has
// not answered in time since, is given only the grace: running that out as
// well makes its next time twice as long. One that answers in time within the
// grace is given its whole deadline again.
TEST_F(MsgWindows, AProcessSilentAgainAfterItsTimeGetsTheGraceThenTwiceTheTime)
{
    recorder r;
    make("folder maker", &r);
    mw::set_send_deadline_ms(1000);
    mw::set_not_responding_ms(300);
    mw::set_peer_hook(serving_as);
    const pid_t silent = 0x7FFFFF31, answering = 0x7FFFFF32;
    const window deaf = made_up(silent, 0xD00A1u), served = made_up(answering, 0xD00A2u);
    DeafWindow never(run.sockets(), deaf);
    std::atomic<int> records{0};
    // Silent on its first and third records, answering its second.
    RawServer server(run.sockets(), served, [&](int conn) {
        for (;;) {
            const mw::frame_header h = read_header(conn);
            if (h.magic != mw::kFrameMagic) return;
            if (++records != 2) {
                char b;
                recv(conn, &b, 1, MSG_PEEK);  // until the sender gives up
                return;
            }
            answer_with(conn, mw::kFrameResult, served, 1234);
        }
    });
    auto timed = [&](window to, pid_t pid, int64_t* ms) {
        g_serving_pid = pid;
        const auto started = std::chrono::steady_clock::now();
        const int64_t result = mw::send(to, 0, 1, "x", 1, nullptr, 0);
        *ms = ms_since(started);
        return result;
    };
    int64_t ms = 0;
    EXPECT_EQ(timed(deaf, silent, &ms), 0);
    EXPECT_GE(ms, 1000);
    auto marked = std::chrono::steady_clock::now();
    EXPECT_EQ(timed(deaf, silent, &ms), 0);
    EXPECT_LT(ms, 50) << "waited for a process not responding";
    wait_past(marked + std::chrono::milliseconds(300));
    EXPECT_EQ(timed(deaf, silent, &ms), 0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 250 + 150) << "given more than the grace after its time";
    marked = std::chrono::steady_clock::now();
    wait_past(marked + std::chrono::milliseconds(300 + 50));
    EXPECT_EQ(timed(deaf, silent, &ms), 0);
    EXPECT_LT(ms, 50) << "its second time was not twice as long";
    wait_past(marked + std::chrono::milliseconds(600));
    EXPECT_EQ(timed(deaf, silent, &ms), 0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 250 + 150);

    EXPECT_EQ(timed(served, answering, &ms), 0);
    EXPECT_GE(ms, 1000);
    wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_EQ(timed(served, answering, &ms), 1234) << "an answer within the grace was not taken";
    EXPECT_EQ(timed(served, answering, &ms), 0);
    EXPECT_GE(ms, 1000) << "an answer in time did not give it its whole deadline again";
    EXPECT_EQ(records.load(), 3);
}

// Rules deadline and outer grace: sends nested in another's wait share its
// deadline: one that starts just before it runs out, from a request that came
// late, ends with it, however many come one after another and whether they
// come from another thread or from another process; only the outer send, whose
// peer could not answer while the nested ones waited, gets the grace after it.
TEST_F(MsgWindows, SendsNestedLateEndByTheOutermostDeadline)
{
    constexpr int kLevels = 4;
    mw::set_send_deadline_ms(1000);
    recorder r;
    make("folder maker", &r);
    uint32_t base = 0xD0040u;
    const auto handle = [&](uint64_t level) { return (static_cast<window>(getpid()) << 32) | (base + level); };
    std::vector<int64_t> nested;
    recorder trigger;
    trigger.answer = [&](window, const mw::message& m) {
        nested[m.kind] = mw::send(handle(m.kind), 0, 2, "b", 1, nullptr, 0);
        return 5;
    };
    const window nudge = make("nudge", &trigger);
    struct nesting_case {
        const char* what;
        // Asks the nudge window for level k from another thread, once `at`
        // has passed.
        std::function<void(uint64_t k, std::chrono::steady_clock::time_point at)> ask;
    } cases[] = {
        {"another thread's sends",
         [&](uint64_t k, std::chrono::steady_clock::time_point at) {
             wait_past(at);
             mw::send(nudge, 0, k, "t", 1, nullptr, 0);
         }},
        // Each on a connection of its own, as the requests of a process
        // whose reply window never answers come.
        {"another process's requests",
         [&](uint64_t k, std::chrono::steady_clock::time_point at) {
             const int fd = connect_to(socket_of(nudge));
             const std::string request = record(mw::kFrameSent, nudge, 0, k, 0, "t", 1);
             wait_past(at);
             send(fd, request.data(), request.size(), MSG_NOSIGNAL);
             pollfd p{fd, POLLIN, 0};
             poll(&p, 1, 10000);
             close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<DeafWindow>> deaf;
        for (uint32_t i = 0; i < kLevels; ++i) deaf.push_back(std::make_unique<DeafWindow>(run.sockets(), handle(i)));
        nested.assign(kLevels, -1);
        // Each request comes 700 ms after the one before, while the send it
        // made still waits: fresh deadlines would hold the thread 3.1 s.
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> late;
        for (uint64_t k = 1; k < kLevels; ++k)
            late.emplace_back([&, k] { c.ask(k, started + std::chrono::milliseconds(700 * k)); });
        EXPECT_EQ(mw::send(handle(0), 0, 1, "a", 1, nullptr, 0), 0);
        const int64_t took = ms_since(started);
        EXPECT_TRUE(pump_until([&] { return std::count(nested.begin() + 1, nested.end(), -1) == 0; }));
        for (std::thread& t : late) t.join();
        EXPECT_THAT(std::vector<int64_t>(nested.begin() + 1, nested.end()), ::testing::Each(0));
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 1000 + 250 + 350) << "a send nested late took a deadline of its own";
        // The deaf windows are this process's, and each case waits anew.
        mw::set_not_responding_ms(0);
        mw::set_wait_budget_ms(0);
        mw::pump();
        base += 0x10;
    }
}

// Rule deadline: a send nested in another's wait, to a window that never
// answers, ends by the outer send's deadline; the outer one, whose peer never
// answers either, ends a grace later: nested peers hold the thread one
// deadline, not one each.
TEST_F(MsgWindows, ANestedWaitDoesNotPushTheOuterDeadlineBack)
{
    const window outer = (static_cast<window>(getpid()) << 32) | 0xD0031u;
    const window inner = (static_cast<window>(getpid()) << 32) | 0xD0032u;
    int64_t nested = -1;
    recorder trigger;
    trigger.answer = [&](window, const mw::message&) {
        nested = mw::send(inner, 0, 2, "b", 1, nullptr, 0);
        return 5;
    };
    const window nudge = make("nudge", &trigger);
    DeafWindow first(run.sockets(), outer);
    DeafWindow second(run.sockets(), inner);
    mw::set_send_deadline_ms(1000);
    std::thread nudger([&] {
        if (first.sent_to()) mw::send(nudge, 0, 9, "t", 1, nullptr, 0);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(outer, 0, 1, "a", 1, nullptr, 0), 0);
    const int64_t took = ms_since(started);
    EXPECT_TRUE(pump_until([&] { return nested != -1; }));
    nudger.join();
    EXPECT_EQ(nested, 0);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1000 + 250 + 350) << "the nested wait was added to the outer one";
}

// Rule deadline: messages run inside a wait take its time: a send that is
// never answered ends a grace after its deadline, however busy other threads'
// sends or other processes' requests keep the thread meanwhile.
TEST_F(MsgWindows, WorkDoneInAWaitDoesNotMoveItsDeadline)
{
    recorder busy;
    busy.answer = [](window, const mw::message&) {
        work_for(20);
        return int64_t{5};
    };
    const window worked = make("worked", &busy);
    mw::set_send_deadline_ms(500);
    struct flood_case {
        const char* what;
        std::function<void(const std::atomic<bool>& over)> flood;
    } cases[] = {
        // Two, so that one always has a send waiting while the other's runs.
        {"other threads' sends",
         [&](const std::atomic<bool>& over) {
             const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             auto sends = [&] {
                 while (!over.load() && std::chrono::steady_clock::now() < bound)
                     mw::send(worked, 0, 1, "w", 1, nullptr, 0);
             };
             std::thread second(sends);
             sends();
             second.join();
         }},
        {"another process's requests",
         [&](const std::atomic<bool>& over) {
             const int fd = connect_to(socket_of(worked));
             const std::string request = record(mw::kFrameSent, worked, 0, 1, 0, "w", 1);
             const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             while (!over.load() && std::chrono::steady_clock::now() < bound) {
                 if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) break;
                 pollfd p{fd, POLLIN, 0};
                 if (poll(&p, 1, 10000) != 1 || read_header(fd).kind != mw::kFrameResult) break;
             }
             close(fd);
         }},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const window silent = (static_cast<window>(getpid()) << 32) | (0xD0051u + n++);
        DeafWindow deaf(run.sockets(), silent);
        busy.calls.clear();
        std::atomic<bool> over{false};
        std::thread flood([&] {
            if (deaf.sent_to()) c.flood(over);
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(mw::send(silent, 0, 1, "a", 1, nullptr, 0), 0);
        const int64_t took = ms_since(started);
        over = true;
        // Its last send may wait for this thread.
        EXPECT_TRUE(pump_beside([&] { flood.join(); }));
        EXPECT_GT(busy.calls.size(), 5u) << "the flood never ran inside the wait";
        EXPECT_GE(took, 500);
        EXPECT_LT(took, 500 + 250 + 350) << "the work done inside the wait moved its deadline on";
        // The deaf windows are this process's, and each case waits anew.
        mw::set_not_responding_ms(0);
        mw::set_wait_budget_ms(0);
        mw::pump();
    }
}

// Rules outer grace and blame: a send nested in an outer one's wait, to a
// process that never answers, runs out the deadline they share: that process
// is blamed, and the outer peer, which answers as soon as its request is done,
// keeps its answer and its standing.
TEST_F(MsgWindows, OnlyTheProcessWhoseSilenceRanTheWaitOutIsBlamed)
{
    const pid_t answering = 0x7FFFFF01, silent = 0x7FFFFF02;
    const window outer = made_up(answering, 0xD0061u), inner = made_up(silent, 0xD0062u);
    mw::set_send_deadline_ms(500);
    mw::set_peer_hook(serving_as);
    int64_t nested = -1;
    recorder trigger;
    trigger.answer = [&](window, const mw::message&) {
        g_serving_pid = silent;
        nested = mw::send(inner, 0, 2, "b", 1, nullptr, 0);
        return 5;
    };
    const window nudge = make("nudge", &trigger);
    DeafWindow never(run.sockets(), inner);
    std::atomic<int> served{0};
    // Its first record makes a request of its own first, as a watcher that
    // writes back inside a notification does, and answers once that is done.
    RawServer server(run.sockets(), outer, counting_server(outer, served, [&](uint64_t number) {
                         if (number == 1) mw::send(nudge, 0, 9, "t", 1, nullptr, 0);
                     }));
    g_serving_pid = answering;
    // On this thread, which runs the nested request while it waits.
    const auto started = std::chrono::steady_clock::now();
    const int64_t result = mw::send(outer, 0, 1, "a", 1, nullptr, 0);
    const int64_t took = ms_since(started);
    EXPECT_EQ(result, 1234) << "the outer peer lost its answer";
    EXPECT_EQ(nested, 0);
    EXPECT_LT(took, 500 + 250 + 350);
    g_serving_pid = answering;
    EXPECT_EQ(mw::send(outer, 0, 3, "c", 1, nullptr, 0), 1234) << "the outer peer was blamed";
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(inner, 0, 4, "d", 1, nullptr, 0), 0);
    EXPECT_LT(ms_since(again), 250) << "the silent process was waited for again";
    EXPECT_EQ(served.load(), 2);
}

// A server that is silent on its first record until its sender gives up,
// and answers the later ones at once, counting them.
std::function<void(int)> silent_first(window handle, std::atomic<int>& records)
{
    return [handle, &records](int conn) {
        for (;;) {
            const mw::frame_header h = read_header(conn);
            if (h.magic != mw::kFrameMagic) return;
            if (++records == 1) {
                char b;
                recv(conn, &b, 1, MSG_PEEK);
                return;
            }
            answer_with(conn, mw::kFrameResult, handle, 1234);
        }
    };
}

// Rule blame: a send nested so late in another's wait that it is given less
// than the grace is cut short by the send it is nested in: its process, which
// had no fair time to answer, is not blamed, while the outer one's silent
// process is.
TEST_F(MsgWindows, ASendCutShortByTheOneItIsNestedInBlamesNobody)
{
    const pid_t outer_pid = 0x7FFFFF61, inner_pid = 0x7FFFFF62;
    const window outer = made_up(outer_pid, 0xD00D1u), inner = made_up(inner_pid, 0xD00D2u);
    mw::set_send_deadline_ms(2000);
    mw::set_peer_hook(serving_as);
    std::atomic<int> records{0};
    RawServer server(run.sockets(), inner, silent_first(inner, records));
    const auto started = std::chrono::steady_clock::now();
    int64_t nested = -1, nested_ms = -1;
    bool ran = false;
    recorder trigger;
    // The request runs well before the outer wait's last grace, and is busy
    // until 150 ms before its end before it sends.
    trigger.answer = [&](window, const mw::message&) {
        wait_past(started + std::chrono::milliseconds(2000 - 150));
        g_serving_pid = inner_pid;
        const auto sent = std::chrono::steady_clock::now();
        nested = mw::send(inner, 0, 2, "b", 1, nullptr, 0);
        nested_ms = ms_since(sent);
        ran = true;
        return 5;
    };
    const window nudge = make("nudge", &trigger);
    DeafWindow never(run.sockets(), outer);
    std::thread nudger([&] {
        wait_past(started + std::chrono::milliseconds(1000));
        mw::send(nudge, 0, 9, "t", 1, nullptr, 0);
    });
    g_serving_pid = outer_pid;
    EXPECT_EQ(mw::send(outer, 0, 1, "a", 1, nullptr, 0), 0);
    EXPECT_TRUE(ran) << "the request did not run inside the outer wait";
    EXPECT_TRUE(pump_beside([&] { nudger.join(); }));
    EXPECT_EQ(nested, 0);
    EXPECT_LT(nested_ms, 250) << "the nested send was not cut short";
    g_serving_pid = inner_pid;
    EXPECT_EQ(mw::send(inner, 0, 3, "c", 1, nullptr, 0), 1234) << "the process of the send cut short was blamed";
    EXPECT_EQ(records.load(), 2);
    g_serving_pid = outer_pid;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(outer, 0, 4, "d", 1, nullptr, 0), 0);
    EXPECT_LT(ms_since(again), 250) << "the outer send's silent process was waited for again";
}

// Accepted connections report g_posing_as, servers g_serving_pid.
void posing_both(ucred* reported, bool accepting)
{
    reported->pid = accepting ? g_posing_as.load() : g_serving_pid.load();
}

// Rule answer margin: a request of another process ends what it waits for
// early enough that its answer reaches its sender within the sender's own
// deadline, also when another process's request, nested in the wait for its
// reply, waits for a process that never answers.
TEST_F(MsgWindows, ARequestIsAnsweredWithinItsSendersDeadlineWhateverRunsInIt)
{
    const pid_t asking = 0x7FFFFF21, silent = 0x7FFFFF22;
    const window reply_window = made_up(asking, 0xD0091u), deaf_window = made_up(silent, 0xD0092u);
    mw::set_send_deadline_ms(1000);
    recorder r;
    r.answer = [&](window, const mw::message& m) -> int64_t {
        if (m.kind == 1) {
            g_serving_pid = asking;
            return mw::send(reply_window, 0, 3, "r", 1, nullptr, 0);
        }
        g_serving_pid = silent;
        return mw::send(deaf_window, 0, 4, "d", 1, nullptr, 0);
    };
    const window w = make("asked", &r);
    DeafWindow deaf(run.sockets(), deaf_window);
    mw::set_peer_hook(posing_both);
    g_posing_as = asking;
    const int first = connect_to(socket_of(w)), second = connect_to(socket_of(w));
    // The asking process's reply window: before it answers, another request
    // comes, whose reply goes nowhere.
    RawServer replies(run.sockets(), reply_window, [&](int conn) {
        read_header(conn);
        const std::string other = record(mw::kFrameSent, w, 0, 2, 0, "b", 1);
        send(second, other.data(), other.size(), MSG_NOSIGNAL);
        answer_with(conn, mw::kFrameResult, reply_window, 1234);
    });
    const std::string request = record(mw::kFrameSent, w, 0, 1, 0, "a", 1);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send(first, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const answer a = read_answer(first);
    const int64_t took = ms_since(sent);
    mw::set_peer_hook(nullptr);
    EXPECT_FALSE(a.closed);
    EXPECT_EQ(a.result, 1234);
    EXPECT_LT(took, 1000) << "the answer came after its sender would have given up";
    EXPECT_GE(took, 1000 - 500) << "the nested wait ended before its time";
    EXPECT_TRUE(pump_until([&] { return answered(second); }));
    close(first);
    close(second);
}

// Rule closing grace: a request of another process that comes in the last
// grace before a wait's end is not run inside that wait, where what it waits
// for would be cut to what is left, but once the wait is over, with all its
// time.
TEST_F(MsgWindows, AnotherProcesssRequestInAWaitsLastGraceRunsAfterIt)
{
    const pid_t silent = 0x7FFFFF41, asking = 0x7FFFFF42;
    const window deaf_window = made_up(silent, 0xD00B1u), reply_window = made_up(asking, 0xD00B2u);
    mw::set_send_deadline_ms(1000);
    recorder r;
    r.answer = [&](window, const mw::message&) -> int64_t {
        g_serving_pid = asking;
        return mw::send(reply_window, 0, 3, "r", 1, nullptr, 0);
    };
    const window w = make("asked", &r);
    DeafWindow deaf(run.sockets(), deaf_window);
    std::mutex lock;
    std::condition_variable changed;
    bool over = false;
    // Its reply window answers once the wait for the silent process is over.
    RawServer replies(run.sockets(), reply_window, [&](int conn) {
        read_header(conn);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return over; });
        answer_with(conn, mw::kFrameResult, reply_window, 1234);
    });
    mw::set_peer_hook(posing_both);
    g_posing_as = asking;
    const int client = connect_to(socket_of(w));
    mw::pump();
    const auto started = std::chrono::steady_clock::now();
    std::thread late([&] {
        wait_past(started + std::chrono::milliseconds(850));
        const std::string request = record(mw::kFrameSent, w, 0, 1, 0, "a", 1);
        send(client, request.data(), request.size(), MSG_NOSIGNAL);
    });
    g_serving_pid = silent;
    EXPECT_EQ(mw::send(deaf_window, 0, 1, "x", 1, nullptr, 0), 0);
    {
        std::lock_guard<std::mutex> guard(lock);
        over = true;
        changed.notify_all();
    }
    late.join();
    const answer a = read_answer(client);
    mw::set_peer_hook(nullptr);
    EXPECT_FALSE(a.closed);
    EXPECT_EQ(a.result, 1234) << "the request ran in the wait's last grace and lost what it waited for";
    close(client);
}

// Rules budget, proven and notice: made-up processes that each owe one answer:
// the thread waits for them its budget in all, the last of those waits cut to
// what was left; then a send to a process that has not answered in time within
// the window fails at once, while one that has answered is still waited for, a
// fifth of the budget more at most, also when it then falls silent. Once the
// waits have left the window, the budget is there again.
TEST_F(MsgWindows, AThreadWaitsForOtherProcessesAtMostItsBudget)
{
    {
        std::lock_guard<std::mutex> guard(g_notices_lock);
        g_notices.clear();
    }
    mw::set_notice(take_notice);
    mw::set_send_deadline_ms(400);
    mw::set_wait_budget_ms(1000, 3000);
    mw::set_peer_hook(serving_as);
    const pid_t proven = 0x7FFFFF10;
    const window answering = made_up(proven, 0xD0070u);
    std::atomic<int> served{0};
    std::atomic<bool> silent{false};
    // Answers at once, until told to fall silent.
    RawServer server(run.sockets(), answering, [&](int conn) {
        for (;;) {
            const mw::frame_header h = read_header(conn);
            if (h.magic != mw::kFrameMagic) return;
            ++served;
            if (silent.load()) {
                char b;
                recv(conn, &b, 1, MSG_PEEK);  // until the sender gives up
                return;
            }
            answer_with(conn, mw::kFrameResult, answering, 1234);
        }
    });
    std::vector<std::unique_ptr<DeafWindow>> owing;
    auto owes = [&](pid_t pid) {
        owing.push_back(std::make_unique<DeafWindow>(run.sockets(), made_up(pid, 0xD0071u)));
        g_serving_pid = pid;
        return made_up(pid, 0xD0071u);
    };
    auto timed_send = [&](window to, int64_t* ms) {
        const auto started = std::chrono::steady_clock::now();
        const int64_t r = mw::send(to, 0, 1, "x", 1, nullptr, 0);
        *ms = ms_since(started);
        return r;
    };
    g_serving_pid = proven;
    EXPECT_EQ(mw::send(answering, 0, 1, "x", 1, nullptr, 0), 1234);

    int64_t took[4] = {};
    const auto attack = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(timed_send(owes(0x7FFFFF11 + i), &took[i]), 0) << i;
    EXPECT_GE(took[0], 400);
    EXPECT_GE(took[1], 400);
    EXPECT_LT(took[2], 400) << "the last wait was not cut to the budget";
    // Whole milliseconds, each rounded down.
    EXPECT_GE(took[0] + took[1] + took[2], 1000 - 3) << "cut before the budget was spent";
    EXPECT_LT(took[0] + took[1] + took[2], 1000 + 150) << "waited past the budget";
    EXPECT_LT(took[3], 50) << "waited for a process past the budget";
    {
        std::lock_guard<std::mutex> guard(g_notices_lock);
        ASSERT_EQ(g_notices.size(), 1u);
        EXPECT_NE(g_notices[0].find("1000 ms"), std::string::npos) << g_notices[0];
    }

    // The process that answered in time is still waited for, within a fifth
    // more of the budget.
    g_serving_pid = proven;
    EXPECT_EQ(mw::send(answering, 0, 2, "y", 1, nullptr, 0), 1234) << "a process that answers in time lost its answer";
    silent = true;
    int64_t betrayed = 0;
    EXPECT_EQ(timed_send(answering, &betrayed), 0);
    EXPECT_GE(betrayed, 200 - 50);
    EXPECT_LT(betrayed, 200 + 150) << "waited past the budget and its fifth";
    const auto attack_over = std::chrono::steady_clock::now();
    EXPECT_EQ(served.load(), 3);
    EXPECT_LT(ms_since(attack), 1000 + 200 + 400) << "the attack held the thread longer than the budget";

    // The window passes: a new process is waited for its whole deadline again.
    wait_past(attack_over + std::chrono::milliseconds(3000 + 100));
    int64_t later = 0;
    EXPECT_EQ(timed_send(owes(0x7FFFFF15), &later), 0);
    EXPECT_GE(later, 400) << "the budget never came back";
    mw::set_notice(nullptr);
}

// Rules budget, quick and pass: every wait that a message makes the thread
// do counts toward the budget but one answered at once, however short,
// whether each send is in a message of its own or all in one: answers 20 ms
// late each spend it, and past it a process that never answered at once is
// not waited for. One that answers at once is still answered every time.
TEST_F(MsgWindows, EveryWaitCountsTowardTheBudgetAndAQuickProcessIsNeverCut)
{
    mw::set_send_deadline_ms(400);
    mw::set_peer_hook(serving_as);
    const pid_t quick_pid = 0x7FFFFF5E;
    const window quick_window = made_up(quick_pid, 0xD00C2u);
    std::atomic<int> late_served{0}, quick_served{0};
    int all_quick_answered = 0;
    RawServer quick(run.sockets(), quick_window, counting_server(quick_window, quick_served));
    constexpr int kLateSends = 40;
    // Each case has a late process of its own: the sends one case cut leave
    // their answers owed, and a process one thread answers serially would
    // take the next case's connections only once it paid them.
    pid_t late_pid = 0x7FFFFF48;
    window late_window = 0;
    // Message 1 makes one late send, message 2 all of them.
    recorder r;
    r.answer = [&](window, const mw::message& m) -> int64_t {
        g_serving_pid = late_pid;
        int answered = 0;
        for (int i = 0; i < (m.kind == 1 ? 1 : kLateSends); ++i)
            answered += mw::send(late_window, 0, 1, "l", 1, nullptr, 0) == 1234;
        return answered;
    };
    const window asked = make("sends in messages", &r);
    struct message_case {
        const char* what;
        uint64_t kind;
        int messages;
    } cases[] = {{"each send in a message of its own", 1, kLateSends}, {"all sends in one message", 2, 1}};
    pid_t owing = 0x7FFFFF52;
    uint32_t late_number = 0xD00C4u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        late_window = made_up(++late_pid, late_number++);
        // Each answer 20 ms late: 40 of them wait 800 ms, twice the budget.
        RawServer late(run.sockets(), late_window, counting_server(late_window, late_served, [](uint64_t) {
                           wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
                       }));
        mw::set_wait_budget_ms(400);
        at_once_sends quick_sends(quick_pid, quick_window);
        ASSERT_TRUE(quick_sends.answered_at_once()) << "no answer of 200 came within 5 ms";
        const auto started = std::chrono::steady_clock::now();
        int64_t answered = 0;
        EXPECT_TRUE(pump_beside([&] {
            for (int i = 0; i < c.messages; ++i) answered += mw::send(asked, 0, c.kind, "m", 1, nullptr, 0);
        }));
        const int64_t took = ms_since(started);
        // The budget, the fifth more of a process that answered in time, and
        // the wait that ran over it.
        EXPECT_LT(answered, kLateSends) << "waits of 20 ms never spent the budget";
        EXPECT_LT(took, 400 + 80 + 20 + 150) << "waited past the budget and its fifth";
        // A process that never answered this thread.
        const window deaf_window = made_up(owing, 0xD00C1u);
        DeafWindow deaf(run.sockets(), deaf_window);
        g_serving_pid = owing++;
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(mw::send(deaf_window, 0, 1, "d", 1, nullptr, 0), 0);
        EXPECT_LT(ms_since(sent), 50) << "waited past the budget";
        for (int i = 0; i < 10; ++i) quick_sends.send();
        EXPECT_EQ(quick_sends.unfair(), 0) << "a process that answers at once was cut";
        all_quick_answered += quick_sends.answered();
    }
    EXPECT_EQ(quick_served.load(), all_quick_answered);
}

// Rule budget: a wait the budget cut counts however short it was, so the last
// sliver of the budget is spent once and the budget runs out. Waits answered
// a little over 5 ms late leave a sliver of a few ms at most, whatever the
// machine's speed.
TEST_F(MsgWindows, AWaitCutByTheBudgetSpendsItsLastSliver)
{
    constexpr int kBudgetMs = 100, kRounds = 5;
    listen_to_notices();
    mw::set_send_deadline_ms(kBudgetMs);
    mw::set_peer_hook(serving_as);
    pid_t late_pid = 0x7FFFFF80;
    uint32_t number = 0xD0190u;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // A process of its own each round: its owed answers stay with it.
        const pid_t pid = late_pid++;
        const window late_window = made_up(pid, number++);
        std::atomic<int> served{0};
        RawServer late(run.sockets(), late_window, counting_server(late_window, served, [](uint64_t) {
                           wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
                       }));
        mw::set_wait_budget_ms(kBudgetMs);
        int sends = 0;
        recorder r;
        r.answer = [&](window, const mw::message&) -> int64_t {
            g_serving_pid = pid;
            const auto before = budget_told();
            for (; sends < 1000 && budget_told() == before; ++sends) mw::send(late_window, 0, 1, "l", 1, nullptr, 0);
            return 5;
        };
        const window asked = make("sends to a late process", &r);
        EXPECT_TRUE(pump_beside([&] { mw::send(asked, 0, 1, "m", 1, nullptr, 0); }));
        EXPECT_EQ(budget_told(), round) << "the budget never ran out: " << sends << " sends, the last cut ones counting nothing";
    }
    mw::set_notice(nullptr);
}

// Rule budget: the thread's own sends, cut by the budget, spend its last
// sliver too: two waits of a 150 ms deadline leave at most 20 ms of a 320 ms
// budget, whatever the machine's speed, and the budget then runs out.
TEST_F(MsgWindows, AThreadsOwnSendCutByTheBudgetSpendsItsLastSliver)
{
    listen_to_notices();
    mw::set_send_deadline_ms(150);
    mw::set_wait_budget_ms(320);
    mw::set_peer_hook(serving_as);
    recorder r;
    make("own sender", &r);  // the runtime folder, where the deaf ones listen
    std::vector<std::unique_ptr<DeafWindow>> owing;
    int sends = 0;
    for (pid_t pid = 0x7FFFFE00; sends < 100; ++sends, ++pid) {
        {
            std::lock_guard<std::mutex> guard(g_notices_lock);
            if (!g_notices.empty()) break;
        }
        const window to = made_up(pid, 0xD01A0u);
        owing.push_back(std::make_unique<DeafWindow>(run.sockets(), to));
        g_serving_pid = pid;
        EXPECT_EQ(mw::send(to, 0, 1, "o", 1, nullptr, 0), 0);
    }
    std::lock_guard<std::mutex> guard(g_notices_lock);
    EXPECT_EQ(g_notices.size(), 1u) << "the budget never ran out: " << sends << " sends, the cut ones counting nothing";
    mw::set_notice(nullptr);
}

// Rules own send and budget: a send of the thread's own code counts toward
// the budget only once it waited 100 ms: answers 20 ms late, more than the
// budget's worth, leave it whole, as a process that never answers then finds.
TEST_F(MsgWindows, AThreadsOwnSendsCountTowardTheBudgetOnlyPast100Ms)
{
    constexpr int kBudgetMs = 1000;
    mw::set_send_deadline_ms(kBudgetMs);  // and so the budget
    mw::set_wait_budget_ms(kBudgetMs);
    mw::set_peer_hook(serving_as);
    const pid_t soon_pid = 0x7FFFFF57, owing = 0x7FFFFF58;
    const window soon = made_up(soon_pid, 0xD00C8u), deaf_window = made_up(owing, 0xD00C9u);
    std::atomic<int> soon_served{0};
    RawServer soon_server(run.sockets(), soon, counting_server(soon, soon_served, [](uint64_t) {
                              wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
                          }));
    DeafWindow deaf(run.sockets(), deaf_window);
    g_serving_pid = soon_pid;
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(mw::send(soon, 0, 1, "s", 1, nullptr, 0), 1234) << i << ": answers within 100 ms spent the budget";
    // A busy machine may have made a few of the answers count; most of the
    // budget is there all the same.
    g_serving_pid = owing;
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(deaf_window, 0, 1, "d", 1, nullptr, 0), 0);
    EXPECT_GE(ms_since(sent), kBudgetMs / 2) << "answers within 100 ms spent the budget";
}

// Rules share and pass: answers that took over 5 ms, to sends that messages
// make the thread do, hold it at most a fifth of any share window, however
// the processes split them, while a process that answers at once is
// answered every time beside them.
TEST_F(MsgWindows, OtherProcessesAnswersHoldAThreadAtMostItsShareHoweverTheySplitIt)
{
    static constexpr int kShareWindowMs = 1000, kRunMs = 3000, kLateMs = 30;
    mw::set_wait_budget_ms(3600 * 1000, 3600 * 1000);  // the budget plays no part here
    mw::set_peer_hook(serving_as);
    const pid_t quick_pid = 0x7FFFFF5F;
    const window quick_window = made_up(quick_pid, 0xD00E0u);
    std::atomic<int> quick_served{0};
    RawServer quick(run.sockets(), quick_window, counting_server(quick_window, quick_served));
    std::vector<std::pair<pid_t, window>> late;
    int64_t held_ms = 0;
    int answered = 0;
    std::unique_ptr<at_once_sends> quick_sends;
    // The sends of one message, for the run's length.
    recorder r;
    r.answer = [&](window, const mw::message&) -> int64_t {
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; ms_since(started) < kRunMs; ++i) {
            const auto& [pid, to] = late[static_cast<size_t>(i) % late.size()];
            g_serving_pid = pid;
            const auto sent = std::chrono::steady_clock::now();
            answered += mw::send(to, 0, 1, "l", 1, nullptr, 0) == 1234;
            held_ms += ms_since(sent);
            if (i % 8 == 0) quick_sends->send();
        }
        return 5;
    };
    const window asked = make("sends in a message", &r);
    struct split_case {
        const char* what;
        int processes;
        bool at_once_first;  // which earns it eight passes, each answered late
    } cases[] = {{"one process", 1, false},
                 {"three processes in turn", 3, false},
                 {"one process that answered at once first", 1, true}};
    pid_t next_pid = 0x7FFFFF54;
    uint32_t n = 0xD00E1u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mw::set_wait_share_window_ms(kShareWindowMs);
        late.clear();
        std::vector<std::unique_ptr<RawServer>> servers;
        std::atomic<int> served{0};
        for (int i = 0; i < c.processes; ++i) {
            late.emplace_back(next_pid, made_up(next_pid, n++));
            ++next_pid;
            servers.push_back(std::make_unique<RawServer>(
                run.sockets(), late.back().second, counting_server(late.back().second, served, [](uint64_t number) {
                    if (number != 2) wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLateMs));
                })));
        }
        if (c.at_once_first) {
            g_serving_pid = late.front().first;
            EXPECT_EQ(mw::send(late.front().second, 0, 2, "f", 1, nullptr, 0), 1234);
        }
        quick_sends = std::make_unique<at_once_sends>(quick_pid, quick_window);
        ASSERT_TRUE(quick_sends->answered_at_once()) << "no answer of 200 came within 5 ms";
        held_ms = 0;
        answered = 0;
        EXPECT_TRUE(pump_beside([&] { mw::send(asked, 0, 1, "m", 1, nullptr, 0); }));
        // A fifth of the run, with the first window's and one wait's worth.
        EXPECT_LT(held_ms, kRunMs / 5 + kShareWindowMs / 5 + kLateMs + (c.at_once_first ? 8 * kLateMs : 0) + 150)
            << "answered " << answered;
        EXPECT_GT(held_ms, kRunMs / 5 / 2) << "the late processes were not given their share";
        EXPECT_EQ(quick_sends->unfair(), 0) << "a process that answers at once was cut: " << quick_sends->answered()
                                             << " of " << quick_sends->sends() << " answered";
        servers.clear();
    }
}

// Rule last look: an answer that came while the thread was away, running
// something nested in the wait past the wait's end and its grace, or inside
// another wait whose closing grace heard only its own peer, is taken before
// the wait gives up; its sender is not blamed.
TEST_F(MsgWindows, AnAnswerThatCameWhileTheThreadWasAwayIsTakenBeforeTheWaitGivesUp)
{
    constexpr int kDeadlineMs = 500;
    mw::set_send_deadline_ms(kDeadlineMs);
    mw::set_peer_hook(serving_as);
    recorder r;
    make("folder maker", &r);
    struct away_case {
        const char* what;
        bool nested_send;  // first a send to a silent process, to its end
    } cases[] = {{"running another thread's send past the grace", false},
                 {"in a silent process's closing grace, then running on", true}};
    pid_t pid = 0x7FFFFF71;
    uint32_t n = 0xD0101u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t answering = pid++, silent = pid++;
        const window outer = made_up(answering, n++), inner = made_up(silent, n++);
        DeafWindow deaf(run.sockets(), inner);
        std::atomic<bool> asked{false}, away{false};
        recorder busy;
        int64_t nested = -1;
        const window nudge = make("busy", &busy);
        const auto started = std::chrono::steady_clock::now();
        busy.answer = [&](window, const mw::message&) -> int64_t {
            away = true;
            if (c.nested_send) {
                g_serving_pid = silent;
                nested = mw::send(inner, 0, 2, "b", 1, nullptr, 0);
            }
            // Past the outer wait's end and its grace.
            wait_past(started + std::chrono::milliseconds(kDeadlineMs + 250 + 100));
            return 5;
        };
        // Once the first record came, this thread runs the nudge, sent from
        // another thread.
        std::thread nudger([&] {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!asked.load() && std::chrono::steady_clock::now() < bound)
                wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
            mw::send(nudge, 0, 9, "t", 1, nullptr, 0);
        });
        std::atomic<int> served{0};
        // Its first record is answered while the nudge runs: in the closing
        // grace of the nested send, when there is one.
        RawServer server(run.sockets(), outer, counting_server(outer, served, [&](uint64_t number) {
                             if (number != 1) return;
                             asked = true;
                             const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                             while (!away.load() && std::chrono::steady_clock::now() < bound)
                                 wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
                             wait_past(started + std::chrono::milliseconds(kDeadlineMs - 150));
                         }));
        g_serving_pid = answering;
        EXPECT_EQ(mw::send(outer, 0, 1, "a", 1, nullptr, 0), 1234) << "the answer was thrown away";
        EXPECT_GE(ms_since(started), kDeadlineMs + 250 + 100) << "the thread was not away past the grace";
        nudger.join();
        if (c.nested_send) {
            EXPECT_EQ(nested, 0);
        }
        g_serving_pid = answering;
        const auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(mw::send(outer, 0, 3, "c", 1, nullptr, 0), 1234) << "its sender was blamed";
        EXPECT_LT(ms_since(again), 250);
        EXPECT_EQ(served.load(), 2);
        mw::set_not_responding_ms(0);
        mw::set_wait_budget_ms(0);
    }
}

// Rule blame: a wait whose end was set by anything but its own deadline blames
// nobody, however long it was: cut by the deadline of the send it is nested
// in, or by the budget, well past the closing grace.
TEST_F(MsgWindows, AWaitEndedByAnythingButItsOwnDeadlineBlamesNobody)
{
    mw::set_peer_hook(serving_as);
    recorder r;
    make("folder maker", &r);
    struct cut_case {
        const char* what;
        // Makes the send to `to` of process `pid`, in a wait that something
        // else ends; gives how long it waited.
        std::function<int64_t(pid_t pid, window to)> cut;
    } cases[] = {
        {"by the deadline of the send it is nested in, a second before it",
         [&](pid_t pid, window to) -> int64_t {
             mw::set_send_deadline_ms(2000);
             const pid_t outer_pid = pid + 0x100;
             const window outer = made_up(outer_pid, 0xD0121u);
             DeafWindow deaf(run.sockets(), outer);
             int64_t nested = -1, nested_ms = -1;
             recorder trigger;
             trigger.answer = [&](window, const mw::message&) {
                 g_serving_pid = pid;
                 const auto sent = std::chrono::steady_clock::now();
                 nested = mw::send(to, 0, 2, "b", 1, nullptr, 0);
                 nested_ms = ms_since(sent);
                 return int64_t{5};
             };
             const window nudge = make("nudge", &trigger);
             const auto started = std::chrono::steady_clock::now();
             std::thread nudger([&] {
                 wait_past(started + std::chrono::milliseconds(1000));
                 mw::send(nudge, 0, 9, "t", 1, nullptr, 0);
             });
             g_serving_pid = outer_pid;
             EXPECT_EQ(mw::send(outer, 0, 1, "a", 1, nullptr, 0), 0);
             EXPECT_TRUE(pump_beside([&] { nudger.join(); }));
             EXPECT_EQ(nested, 0);
             return nested_ms;
         }},
        {"by the budget, 400 ms into it",
         [&](pid_t pid, window to) -> int64_t {
             mw::set_send_deadline_ms(1000);
             mw::set_wait_budget_ms(1400);
             const pid_t spender = pid + 0x100;
             const window spent = made_up(spender, 0xD0122u);
             DeafWindow deaf(run.sockets(), spent);
             g_serving_pid = spender;
             EXPECT_EQ(mw::send(spent, 0, 1, "s", 1, nullptr, 0), 0);
             g_serving_pid = pid;
             const auto sent = std::chrono::steady_clock::now();
             EXPECT_EQ(mw::send(to, 0, 1, "b", 1, nullptr, 0), 0);
             return ms_since(sent);
         }},
    };
    pid_t pid = 0x7FFFFF91;
    uint32_t n = 0xD0131u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const window silent = made_up(pid, n++);
        std::atomic<int> records{0};
        RawServer server(run.sockets(), silent, silent_first(silent, records));
        const int64_t waited = c.cut(pid, silent);
        EXPECT_GE(waited, 300) << "not above the line of the closing grace";
        EXPECT_LT(waited, 1500) << "not cut";
        mw::set_wait_budget_ms(0);
        g_serving_pid = pid;
        EXPECT_EQ(mw::send(silent, 0, 3, "c", 1, nullptr, 0), 1234) << "the process of the wait cut short was blamed";
        EXPECT_EQ(records.load(), 2);
        ++pid;
        mw::set_not_responding_ms(0);
    }
}

// Rule blame: a send to the process whose request it answers, ended by that
// request's own deadline, was ended by that process's own time: its silence
// marks it, as a send's own deadline does.
TEST_F(MsgWindows, ASendEndedByTheDeadlineOfItsOwnProcesssRequestBlamesThatProcess)
{
    mw::set_send_deadline_ms(1000);
    const pid_t asking = 0x7FFFFFD1;
    const window reply_window = made_up(asking, 0xD0171u), other_window = made_up(asking, 0xD0172u);
    recorder r;
    int64_t replied = -1;
    r.answer = [&](window, const mw::message&) -> int64_t {
        g_serving_pid = asking;
        replied = mw::send(reply_window, 0, 3, "r", 1, nullptr, 0);
        return 5;
    };
    const window w = make("asked", &r);
    DeafWindow deaf(run.sockets(), reply_window);
    std::atomic<int> served{0};
    RawServer other(run.sockets(), other_window, counting_server(other_window, served));
    mw::set_peer_hook(posing_both);
    g_posing_as = asking;
    const int client = connect_to(socket_of(w));
    const std::string request = record(mw::kFrameSent, w, 0, 1, 0, "a", 1);
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const answer a = read_answer(client);
    EXPECT_FALSE(a.closed);
    EXPECT_EQ(replied, 0);
    g_serving_pid = asking;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(other_window, 0, 4, "o", 1, nullptr, 0), 0) << "the process whose reply ran out was not blamed";
    EXPECT_LT(ms_since(again), 50);
    EXPECT_EQ(served.load(), 0);
    mw::set_peer_hook(nullptr);
    close(client);
}

// Rules deadline and outer grace: however deep the nesting, and however each
// nested peer times its requests past the end before it, the outermost wait
// ends at most one grace past its deadline.
TEST_F(MsgWindows, TheOutermostWaitEndsAtMostOneGracePastItsDeadlineHoweverDeepTheNesting)
{
    constexpr int kLevels = 8, kDeadlineMs = 1000;
    mw::set_send_deadline_ms(kDeadlineMs);
    mw::set_peer_hook(posing_both);
    recorder r;
    make("folder maker", &r);
    std::vector<pid_t> pids;
    std::vector<window> windows;
    std::vector<std::unique_ptr<DeafWindow>> deaf;
    for (int k = 0; k < kLevels; ++k) {
        pids.push_back(0x7FFFFFA0 + k);
        windows.push_back(made_up(pids.back(), 0xD0140u + static_cast<uint32_t>(k)));
        deaf.push_back(std::make_unique<DeafWindow>(run.sockets(), windows.back()));
    }
    std::chrono::steady_clock::time_point started;
    int level = 0;
    // A request of the process of level k, run while level k is the
    // innermost wait, starts level k + 1 once the deadline and k tenths of a
    // second more have passed: just past each end a grace added would give.
    recorder trigger;
    trigger.answer = [&](window, const mw::message& m) -> int64_t {
        const int k = static_cast<int>(m.kind);
        if (k != level || k + 1 >= kLevels ||
            std::chrono::steady_clock::now() < started + std::chrono::milliseconds(kDeadlineMs + 100 * k))
            return 5;
        level = k + 1;
        g_serving_pid = pids[static_cast<size_t>(k + 1)];
        mw::send(windows[static_cast<size_t>(k + 1)], 0, 2, "n", 1, nullptr, 0);
        return 5;
    };
    const window nudge = make("nudge", &trigger);
    // Each process's requests on a connection of its own, as it.
    std::vector<int> pokers;
    for (int k = 0; k < kLevels; ++k) {
        g_posing_as = pids[static_cast<size_t>(k)];
        pokers.push_back(connect_to(socket_of(nudge)));
        mw::pump();
    }
    std::atomic<bool> over{false};
    std::thread poking([&] {
        std::vector<std::string> requests;
        for (int k = 0; k < kLevels; ++k) requests.push_back(record(mw::kFrameSent, nudge, 0, static_cast<uint64_t>(k), 0, "p", 1));
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!over.load() && std::chrono::steady_clock::now() < bound) {
            for (int k = 0; k < kLevels; ++k) {
                const int fd = pokers[static_cast<size_t>(k)];
                send(fd, requests[static_cast<size_t>(k)].data(), requests[static_cast<size_t>(k)].size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
                char answer[64];
                while (recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0) {
                }
            }
            wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
    });
    g_serving_pid = pids[0];
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(mw::send(windows[0], 0, 1, "a", 1, nullptr, 0), 0);
    const int64_t took = ms_since(started);
    over = true;
    poking.join();
    EXPECT_GE(level, 2) << "the nesting never went past the deadline";
    EXPECT_GE(took, kDeadlineMs);
    EXPECT_LT(took, kDeadlineMs + 250 + 150) << "the graces added up through " << level << " levels";
    mw::set_peer_hook(nullptr);
    for (int fd : pokers) close(fd);
}

// Rule quit: while the quit descriptor is readable, a wait for another process
// ends at once and sends to other processes fail unsent; the layer leaves the
// signal to the one who reads it, and blames no process for the wait it ended.
TEST_F(MsgWindows, AQuitSignalEndsAWaitAndFailsTheSendsBehindIt)
{
    recorder r;
    make("folder maker", &r);
    mw::set_send_deadline_ms(3600 * 1000);  // only the quit can end the first send
    int quit[2];
    ASSERT_EQ(pipe2(quit, O_CLOEXEC | O_NONBLOCK), 0);
    mw::set_quit_descriptor(quit[0]);
    const window silent = (static_cast<window>(getpid()) << 32) | 0xD0011u;
    const window answering = (static_cast<window>(getpid()) << 32) | 0xD0012u;
    std::atomic<int> held{-1};
    RawServer never(run.sockets(), silent, [&](int conn) {
        read_header(conn);
        held = conn;
        // Past the grace, after which a silence would be blamed.
        wait_past(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        const char signal_number = 15;
        EXPECT_EQ(write(quit[1], &signal_number, 1), 1);  // while the send waits
        char b;
        recv(conn, &b, 1, MSG_PEEK);  // until the sender gives up
    });
    std::atomic<int> served{0};
    RawServer server(run.sockets(), answering, counting_server(answering, served));

    const std::optional<int64_t> ended = within(
        std::chrono::seconds(10), [&] { return mw::send(silent, 0, 1, "a", 1, nullptr, 0); },
        [&] { shutdown(held.load(), SHUT_RDWR); });
    ASSERT_TRUE(ended.has_value()) << "the quit signal did not end the wait";
    EXPECT_EQ(*ended, 0);
    EXPECT_EQ(mw::send(answering, 0, 1, "b", 1, nullptr, 0), 0) << "sent while a quit waited";
    char taken = 0;
    EXPECT_EQ(read(quit[0], &taken, 1), 1) << "the layer took the signal";
    EXPECT_EQ(mw::send(answering, 0, 1, "c", 1, nullptr, 0), 1234) << "the process of the ended wait was marked";
    EXPECT_EQ(served.load(), 1);
    mw::set_quit_descriptor(-1);
    close(quit[0]);
    close(quit[1]);
}

// Rule quit: a quit signal in a wait's closing grace, where only its peer is
// heard, ends the wait there, and blames nobody.
TEST_F(MsgWindows, AQuitSignalInAWaitsClosingGraceEndsIt)
{
    constexpr int kDeadlineMs = 1000, kQuitAtMs = kDeadlineMs - 150;
    mw::set_send_deadline_ms(kDeadlineMs);
    mw::set_peer_hook(serving_as);
    int quit[2];
    ASSERT_EQ(pipe2(quit, O_CLOEXEC | O_NONBLOCK), 0);
    mw::set_quit_descriptor(quit[0]);
    const pid_t pid = 0x7FFFFFB1;
    const window silent = made_up(pid, 0xD0151u);
    std::atomic<int> records{0};
    RawServer server(run.sockets(), silent, silent_first(silent, records));
    const auto started = std::chrono::steady_clock::now();
    std::thread signal([&] {
        wait_past(started + std::chrono::milliseconds(kQuitAtMs));
        const char signal_number = 15;
        EXPECT_EQ(write(quit[1], &signal_number, 1), 1);
    });
    g_serving_pid = pid;
    EXPECT_EQ(mw::send(silent, 0, 1, "a", 1, nullptr, 0), 0);
    const int64_t took = ms_since(started);
    signal.join();
    EXPECT_GE(took, kQuitAtMs);
    EXPECT_LT(took, kQuitAtMs + 100) << "the quit signal in the closing grace did not end the wait";
    char taken = 0;
    EXPECT_EQ(read(quit[0], &taken, 1), 1);
    EXPECT_EQ(mw::send(silent, 0, 2, "b", 1, nullptr, 0), 1234) << "the process of the ended wait was marked";
    mw::set_quit_descriptor(-1);
    close(quit[0]);
    close(quit[1]);
}

// Rule notice: the log hears when the budget runs out, at most once in the
// notices' interval: run out, given back as its window passes, and run out
// again is heard again only once the interval passed too.
TEST_F(MsgWindows, TheLogHearsWhenTheBudgetRunsOutAtMostOnceInTheInterval)
{
    constexpr int kDeadlineMs = 300, kWindowMs = 1500;
    listen_to_notices();
    mw::set_send_deadline_ms(kDeadlineMs);
    mw::set_wait_budget_ms(kDeadlineMs, kWindowMs);
    mw::set_peer_hook(serving_as);
    const pid_t answering = 0x7FFFFFC0;
    const window served = made_up(answering, 0xD0160u);
    std::atomic<int> count{0};
    RawServer server(run.sockets(), served, counting_server(served, count));
    std::vector<std::unique_ptr<DeafWindow>> owing;
    pid_t pid = 0x7FFFFFC1;
    auto owed_send = [&] {
        const window to = made_up(pid, 0xD0161u);
        owing.push_back(std::make_unique<DeafWindow>(run.sockets(), to));
        g_serving_pid = pid++;
        return mw::send(to, 0, 1, "x", 1, nullptr, 0);
    };
    struct interval_case {
        const char* what;
        int interval_ms;
        int told_each;  // notices per time the budget runs out
    } cases[] = {{"the interval longer than the runs", 0, 0}, {"the interval shorter than the window", kWindowMs, 1}};
    long long expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mw::set_notice_interval_ms(c.interval_ms);
        mw::set_wait_budget_ms(kDeadlineMs, kWindowMs);
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(owed_send(), 0);  // the whole budget
            EXPECT_EQ(owed_send(), 0);  // past it
            const auto spent = std::chrono::steady_clock::now();
            expected += round == 1 ? 1 : c.told_each;
            EXPECT_EQ(budget_told(), expected) << "the log did not hear that the budget ran out, or heard it too often";
            // The window passes: the budget is there again.
            wait_past(spent + std::chrono::milliseconds(kWindowMs + 200));
            g_serving_pid = answering;
            EXPECT_EQ(mw::send(served, 0, 1, "y", 1, nullptr, 0), 1234);
        }
    }
    mw::set_notice_interval_ms(0);
    mw::set_notice(nullptr);
}

// 16 records of other processes deep, one more is refused unrun, unless its
// window only takes answers: those go no deeper, and refusing one would
// report as failed what its sender already did.
TEST_F(MsgWindows, AtTheNestingLimitOnlyAWindowThatTakesAnswersRunsARecord)
{
    const pid_t other = getpid() + 1;
    for (bool answers_only : {false, true}) {
        SCOPED_TRACE(answers_only ? "a window that only takes answers" : "any other window");
        recorder leaf_calls;
        const window leaf = mw::create("leaf", record_proc, &leaf_calls, 0, answers_only);
        ASSERT_NE(leaf, mw::kNoWindow);
        made_.push_back(leaf);
        const std::string to_leaf = record(mw::kFrameSent, leaf, 0, 7, 0, "abc", 3);
        int depth = 0, deepest = 0;
        int64_t at_limit = 0;
        recorder nesting;
        nesting.answer = [&](window self, const mw::message&) {
            deepest = std::max(deepest, ++depth);
            const std::string again = record(mw::kFrameSent, self, 0, 7, 0, "abc", 3);
            int64_t ignored = 0;
            if (depth < 16) mw::receive_record(self, other, again.data(), again.size(), &ignored);
            else mw::receive_record(leaf, other, to_leaf.data(), to_leaf.size(), &at_limit);
            --depth;
            return 5;
        };
        const window nest = make("nest", &nesting);
        const std::string first = record(mw::kFrameSent, nest, 0, 7, 0, "abc", 3);
        int64_t result = 0;
        ASSERT_TRUE(mw::receive_record(nest, other, first.data(), first.size(), &result));
        EXPECT_EQ(deepest, 16);
        EXPECT_EQ(at_limit, answers_only ? 5 : QN_RESOURCES);
        EXPECT_EQ(leaf_calls.calls.size(), answers_only ? 1u : 0u);
    }
}

// Posts on the connection until it closes or 20 s pass; how many went.
uint64_t post_until_closed(int fd, const std::string& record)
{
    uint64_t sent = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < bound) {
        if (send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            ++sent;
            continue;
        }
        if (errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
    }
    return sent;
}

// While this thread waits in a send, another process posts faster than the
// thread will take its messages: past 4096 waiting, its connections close,
// what it posted goes and the log hears of it, once; another process's
// posted messages stay.
TEST_F(MsgWindows, APosterThatOutrunsTheThreadLosesItsConnectionsAndItsMessages)
{
    recorder r;
    const window w = make("posted to", &r);
    {
        std::lock_guard<std::mutex> guard(g_notices_lock);
        g_notices.clear();
    }
    mw::set_notice(take_notice);
    mw::set_peer_hook(posing);
    const pid_t flooder = getpid() + 1, quiet = getpid() + 2;
    g_posing_as = flooder;
    const int first = connect_to(socket_of(w)), second = connect_to(socket_of(w));
    mw::pump();
    g_posing_as = quiet;
    const int calm = connect_to(socket_of(w));
    mw::pump();
    g_posing_as = flooder;
    const std::string flood = record(mw::kFramePosted, w, 0, 0xC00A, 0, "", 0);
    const std::string kept = record(mw::kFramePosted, w, 0, 0xC00B, 0, "", 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(send(calm, kept.data(), kept.size(), MSG_NOSIGNAL), 48);

    std::mutex lock;
    std::condition_variable changed;
    bool flooded = false;
    uint64_t posted_first = 0, posted_again = 0;
    std::thread poster([&] {
        posted_first = post_until_closed(first, flood);
        // A new connection floods again: closed again, told no more.
        const int again = connect_to(socket_of(w));
        posted_again = post_until_closed(again, flood);
        close(again);
        std::lock_guard<std::mutex> guard(lock);
        flooded = true;
        changed.notify_all();
    });
    const window holding = (static_cast<window>(getpid()) << 32) | 0xD0021u;
    RawServer server(run.sockets(), holding, [&](int conn) {
        read_header(conn);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return flooded; });
        answer_with(conn, mw::kFrameResult, holding, 1234);
    });
    mw::set_send_deadline_ms(60000);
    EXPECT_EQ(mw::send(holding, 0, 1, "x", 1, nullptr, 0), 1234);
    poster.join();
    mw::set_peer_hook(nullptr);

    EXPECT_GT(posted_first, 4096u);
    EXPECT_GT(posted_again, 4096u);
    EXPECT_TRUE(hung_up(first));
    EXPECT_TRUE(hung_up(second)) << "the flooder's other connection";
    EXPECT_FALSE(hung_up(calm));
    mw::pump();
    const auto count = [&](uint32_t id) {
        return std::count_if(r.calls.begin(), r.calls.end(), [&](const seen& s) { return s.id == id; });
    };
    EXPECT_EQ(count(0xC00A), 0);
    EXPECT_EQ(count(0xC00B), 10);
    {
        std::lock_guard<std::mutex> guard(g_notices_lock);
        ASSERT_EQ(g_notices.size(), 1u);
        EXPECT_NE(g_notices[0].find("process " + std::to_string(flooder) + " "), std::string::npos) << g_notices[0];
    }
    mw::set_notice(nullptr);
    for (int fd : {first, second, calm}) close(fd);
}

// Writes each record on the connection, waiting at most 10 s for room each
// time; how many went.
uint64_t write_all(int fd, const std::vector<std::string>& records)
{
    uint64_t sent = 0;
    for (const std::string& r : records) {
        for (;;) {
            if (send(fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
            pollfd p{fd, POLLOUT, 0};
            if (errno != EAGAIN || poll(&p, 1, 10000) != 1 || (p.revents & (POLLHUP | POLLERR))) return sent;
        }
        ++sent;
    }
    return sent;
}

// Another process's posted messages that wait for the thread's pump, at the
// bound of 4096 and one past it, while the thread waits in a send: all 4096
// run at the next pump and a request behind them is answered; the 4097th
// closes the process's connection and drops what it posted.
TEST_F(MsgWindows, AProcessMayHave4096PostedMessagesWaitingNotOneMore)
{
    for (const uint64_t posts : {uint64_t{4096}, uint64_t{4097}}) {
        SCOPED_TRACE(posts);
        recorder r;
        const window w = make("posted to " + std::to_string(posts), &r);
        mw::set_peer_hook(posing);
        g_posing_as = getpid() + static_cast<pid_t>(posts);
        const int poster = connect_to(socket_of(w));
        mw::pump();
        std::vector<std::string> records(posts, record(mw::kFramePosted, w, 0, 0xC00A, 0, "", 0));
        records.push_back(record(mw::kFrameSent, w, 0, 7, 0, "abc", 3));

        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        uint64_t written = 0;
        bool answered = false;
        std::thread writer([&] {
            written = write_all(poster, records);
            pollfd p{poster, POLLIN, 0};
            answered = poll(&p, 1, 20000) == 1 && !hung_up(poster);
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            changed.notify_all();
        });
        // The thread reads what comes while it waits here, and runs no
        // posted message until its pump.
        const window holding = (static_cast<window>(getpid()) << 32) | (0xD0081u + static_cast<uint32_t>(posts));
        RawServer server(run.sockets(), holding, [&](int conn) {
            read_header(conn);
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return done; });
            answer_with(conn, mw::kFrameResult, holding, 1234);
        });
        mw::set_send_deadline_ms(60000);
        EXPECT_EQ(mw::send(holding, 0, 1, "x", 1, nullptr, 0), 1234);
        writer.join();
        mw::set_peer_hook(nullptr);
        const auto ran = [&](uint32_t id) {
            return std::count_if(r.calls.begin(), r.calls.end(), [&](const seen& c) { return c.id == id; });
        };
        EXPECT_EQ(ran(0xC00A), 0) << "a posted message ran before the pump";
        mw::pump();
        if (posts == 4096) {
            EXPECT_EQ(written, posts + 1);
            EXPECT_TRUE(answered) << "the request behind 4096 posted messages went unanswered";
            EXPECT_EQ(ran(mw::kCopyData), 1);
            EXPECT_EQ(ran(0xC00A), 4096);
            EXPECT_FALSE(hung_up(poster));
        } else {
            EXPECT_FALSE(answered);
            EXPECT_TRUE(hung_up(poster));
            EXPECT_EQ(ran(0xC00A), 0) << "a flooder's posted messages stayed";
        }
        close(poster);
        mw::set_send_deadline_ms(5000);
    }
}

// The count of a process's posted messages goes down as the pump runs
// them: a process that posts, and is pumped, many times the bound in all
// loses nothing.
TEST_F(MsgWindows, PostedMessagesThePumpRanNoLongerCount)
{
    recorder r;
    const window w = make("pumped", &r);
    mw::set_peer_hook(posing);
    g_posing_as = getpid() + 1;
    const int poster = connect_to(socket_of(w));
    mw::pump();
    const std::vector<std::string> round(64, record(mw::kFramePosted, w, 0, 0xC00C, 0, "", 0));
    size_t delivered = 0;
    for (int i = 0; i < 80 && !hung_up(poster); ++i) {
        ASSERT_EQ(write_all(poster, round), round.size());
        EXPECT_TRUE(pump_until([&] { return r.calls.size() == delivered + round.size(); })) << "round " << i;
        delivered = r.calls.size();
    }
    mw::set_peer_hook(nullptr);
    EXPECT_EQ(delivered, 80u * 64u);
    EXPECT_GT(delivered, 4096u);
    EXPECT_FALSE(hung_up(poster)) << "taken for a flooder";
    close(poster);
}

}  // namespace
}  // namespace qn::test

// The simulator on a pseudo-terminal: faults as its README gives them,
// partial frames, what the flush discards, pacing, its log, the wait for a
// host, and the executable.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>

#include "lumisim.h"

namespace {

using lumisim::Fault;
using lumisim::FaultKind;
using lumisim::LogEntry;
using namespace std::chrono;
using ms = milliseconds;

std::string bytes(const std::string& text)
{
    std::vector<uint8_t> b = lumisim::unhex(text);
    return std::string(b.begin(), b.end());
}

std::string hex(const std::string& s) { return lumisim::hex(std::vector<uint8_t>(s.begin(), s.end())); }

// The clock the simulator stamps its log with.
int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// The host's side of the line, raw.
class Host {
public:
    // `sent`, when given, counts every byte written.
    explicit Host(const std::string& path, int64_t* sent = nullptr) : sent_(sent)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Host()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool readable() const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    void send(const std::string& hex_text)
    {
        std::string b = bytes(hex_text);
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        if (sent_) *sent_ += static_cast<int64_t>(b.size());
    }
    // What arrives until `quiet` passes without a byte; `hung_up` tells
    // whether the line went down.
    std::string receive(ms quiet = ms(150), size_t enough = SIZE_MAX)
    {
        std::string got;
        hung_up = false;
        while (got.size() < enough) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
            char buf[256];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                hung_up = true;
                return got;
            }
            got.append(buf, static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
        return got;
    }
    bool hung_up = false;
    std::atomic<size_t> total{0};  // bytes read since the line opened

private:
    int fd_ = -1;
    int64_t* sent_;
};

// The calling process's threads.
std::set<pid_t> threads()
{
    std::set<pid_t> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        ::closedir(d);
    }
    return out;
}

// A thread's time spent ready to run but kept from a processor, in us since
// it started (0 where the kernel does not say).
int64_t kept_from_processor_us(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return 0;
    return waiting / 1000;
}

class Served : public ::testing::Test {
protected:
    void serve(const lumisim::State& s = {}, const lumisim::Options& o = {})
    {
        lumisim::Pty pty = lumisim::open_pty();
        path = pty.path;
        sim = std::make_unique<lumisim::Simulator>(pty.master, true, s, o);
        sim->start();
        sent = 0;
        host = std::make_unique<Host>(path, &sent);
        ASSERT_TRUE(host->ok());
    }
    // One exchange, as hex: what the device sent once it had answered the
    // frame (a prompt reply whole), however late a busy machine ran it.
    std::string ask(const char* frame, ms quiet = ms(150))
    {
        host->send(frame);
        EXPECT_TRUE(sim->wait_answered(sent, ms(20000)));
        return hex(host->receive(quiet));
    }
    // The same, for a reply of `expected`: its bytes are waited for however
    // late the line passes them on; then whatever else follows at once.
    std::string ask_for(const char* frame, const std::string& expected)
    {
        host->send(frame);
        EXPECT_TRUE(sim->wait_answered(sent, ms(20000)));
        const size_t n = lumisim::unhex(expected).size();
        std::string got = n == 0 ? std::string() : host->receive(ms(10000), n);
        return hex(got + host->receive());
    }
    std::vector<LogEntry> entries_of(LogEntry::Kind kind)
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : sim->log())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    void TearDown() override
    {
        // A sink a test left may read the host: it goes first.
        if (sim) sim->set_log_sink(nullptr);
        host.reset();
        sim.reset();
    }

    std::string path;
    std::unique_ptr<lumisim::Simulator> sim;
    std::unique_ptr<Host> host;
    int64_t sent = 0;  // by every host of the device
};

TEST_F(Served, StateLastsAcrossCommands)
{
    serve();
    EXPECT_EQ(ask("00 C8 02 55 56 20 20 20 20 20 20"), "01 00");
    EXPECT_EQ(ask("00 CC 02"), "01 08 55 56 20 20 20 20 20 20");
    EXPECT_EQ(ask("00 B0"), "01 00");
    EXPECT_EQ(ask("01 14"), "01 00");
    EXPECT_EQ(sim->state().mode, lumisim::Mode::running);
    EXPECT_EQ(std::string(sim->stored().channels[2].name, 2), "UV");
}

TEST_F(Served, Faults)
{
    struct Case {
        const char* name;
        Fault fault;
        const char* reply;  // to 00 40, then to another 00 40
        const char* next;
    };
    const Case cases[] = {
        {"no reply", {FaultKind::no_reply, 0x0040}, "", "01 02 02 07"},
        {"short reply", {FaultKind::short_reply, 0x0040}, "01 03 02 07", "01 02 02 07"},
        {"bad status", {FaultKind::bad_status, 0x0040}, "05 02 02 07", "01 02 02 07"},
        {"bad status of choice", {FaultKind::bad_status, 0x0040, 1, false, 0xFF}, "FF 02 02 07", "01 02 02 07"},
        {"stray bytes", {FaultKind::stray_bytes, 0x0040, 1, false, 3}, "01 02 02 07 A5 A5 A5", "01 02 02 07"},
        {"longer", {FaultKind::wrong_length, 0x0040}, "01 03 02 07 00", "01 02 02 07"},
        {"shorter", {FaultKind::wrong_length, 0x0040, 1, false, -1}, "01 01 02", "01 02 02 07"},
        {"other code untouched", {FaultKind::no_reply, 0x00AC}, "01 02 02 07", "01 02 02 07"},
        {"second frame", {FaultKind::bad_status, 0x0040, 2}, "01 02 02 07", "05 02 02 07"},
        {"any code, always", {FaultKind::bad_status, -1, 1, true}, "05 02 02 07", "05 02 02 07"},
        {"every second frame", {FaultKind::no_reply, -1, 2, true}, "01 02 02 07", ""},
        {"garbage", {FaultKind::garbage, 0x0040}, "FE FD FD F8", "01 02 02 07"},
        {"garbage of choice, always", {FaultKind::garbage, -1, 1, true, 0x10}, "11 12 12 17", "11 12 12 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve();
        sim->add_fault(c.fault);
        EXPECT_EQ(ask_for("00 40", c.reply), c.reply);
        EXPECT_EQ(ask_for("00 40", c.next), c.next);
        TearDown();
    }
}

TEST_F(Served, DelayedReply)
{
    serve();
    sim->add_fault({FaultKind::delay, 0x0040, 1, false, 800});
    auto t0 = steady_clock::now();
    EXPECT_EQ(ask("00 40", ms(1500)), "01 02 02 07");
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, ms(800));
    EXPECT_LT(took, ms(4000));
}


// A byte at a time, `value` ms apart, logged whole with its last byte; a
// flush between two bytes discards the rest.
TEST_F(Served, DribbledReply)
{
    serve();
    sim->add_fault({FaultKind::dribble, 0x0040, 1, false, 60});
    const int64_t sent_ns = monotonic_ns();
    host->send("00 40");
    std::string got;
    while (got.size() < 4) {
        const std::string more = host->receive(ms(5000), 1);
        ASSERT_FALSE(more.empty()) << "after " << hex(got);
        got += more;
    }
    const int64_t last_ns = monotonic_ns();
    EXPECT_EQ(hex(got), "01 02 02 07");
    // Three gaps of 60 ms at the least, however late the host reads.
    EXPECT_GE(last_ns - sent_ns, 180'000'000);
    const std::vector<LogEntry> frames = entries_of(LogEntry::Kind::frame);
    const std::vector<LogEntry> replies = entries_of(LogEntry::Kind::reply);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(lumisim::hex(replies[0].bytes), "01 02 02 07");
    EXPECT_GE(replies[0].ns - frames[0].ns, 180'000'000);
    EXPECT_EQ(ask("00 40"), "01 02 02 07") << "spent";

    // A minute between bytes: the flush comes between the first two.
    sim->add_fault({FaultKind::dribble, 0x0040, 1, false, 60'000});
    host->send("00 40");
    EXPECT_EQ(hex(host->receive(ms(5000), 1)), "01");
    EXPECT_EQ(ask("00 44"), "01 00");
    const std::vector<LogEntry> discarded = entries_of(LogEntry::Kind::discarded);
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(lumisim::hex(discarded[0].bytes), "02 02 07");
    EXPECT_EQ(entries_of(LogEntry::Kind::reply).size(), 3u) << "no reply logged for the part that left";
}
// From the frame on: bytes without end, none of them a reply; paced, no
// faster than the line.
TEST_F(Served, EndlessBytes)
{
    for (bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "as fast as the line takes them");
        lumisim::Options o;
        o.pace = paced;
        serve({}, o);
        sim->add_fault({FaultKind::endless_bytes, 0x0040, 1, false, 0x5A});
        EXPECT_EQ(ask("00 AC"), "01 01 0F");
        host->send("00 40");
        std::string got = host->receive(ms(150), 2000);
        const int64_t got_ns = monotonic_ns();
        host->send("00 40");
        got += host->receive(ms(150), 2000);
        EXPECT_GE(got.size(), 4000u);
        EXPECT_EQ(got.find_first_not_of('\x5A'), std::string::npos);
        // The bytes begin when the frame counts as received, as its log
        // entry is stamped; the 2000th is read no sooner than 2000 byte
        // times (86.8 us each) after that, however late the host looks.
        const std::vector<LogEntry> frames = entries_of(LogEntry::Kind::frame);
        ASSERT_GE(frames.size(), 2u);
        if (paced) {
            EXPECT_GE(got_ns - frames[1].ns, 2000 * 10'000'000'000LL / 115200);
        }
        TearDown();
    }
}

// A held reply leaves only once the test releases it, each release letting
// the next held one go, also a release that came before its frame; the rest
// of a paused reply is what a hold keeps.
TEST_F(Served, AHeldReplyLeavesOnceReleased)
{
    serve();
    sim->add_fault({FaultKind::hold, 0x0040, 1, true});
    EXPECT_EQ(ask("00 40"), "");
    EXPECT_EQ(ask("00 AC"), "") << "a reply behind a held one waits too";
    sim->release();
    EXPECT_EQ(hex(host->receive(ms(20000), 7)), "01 02 02 07 01 01 0F");
    sim->release();
    EXPECT_EQ(ask("00 40"), "01 02 02 07");
    TearDown();

    serve();
    sim->add_fault({FaultKind::pause_after_header, 0x0040});
    sim->add_fault({FaultKind::hold, 0x0040});
    EXPECT_EQ(ask("00 40"), "01 02");
    sim->release();
    EXPECT_EQ(hex(host->receive(ms(20000), 2)), "02 07");
}

// Each time the host lets go of the line after it has sent something, the
// log says so: the moment a program closed its port.
TEST_F(Served, TheHostLettingGoOfTheLineIsLogged)
{
    serve();
    std::mutex lock;
    std::condition_variable changed;
    int downs = 0;
    sim->set_log_sink([&](const LogEntry& e) {
        if (e.kind != LogEntry::Kind::line_down) return;
        std::lock_guard<std::mutex> g(lock);
        ++downs;
        changed.notify_all();
    });
    auto downs_reach = [&](int n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, ms(5000), [&] { return downs >= n; });
    };
    for (int n = 1; n <= 2; ++n) {
        if (!host) host = std::make_unique<Host>(path, &sent);
        EXPECT_EQ(ask("00 40"), "01 02 02 07");
        EXPECT_EQ(entries_of(LogEntry::Kind::line_down).size(), static_cast<size_t>(n - 1));
        host.reset();
        EXPECT_TRUE(downs_reach(n)) << n;
    }
    EXPECT_EQ(entries_of(LogEntry::Kind::line_down).size(), 2u);
}

TEST_F(Served, HangUps)
{
    struct Case {
        const char* name;
        Fault fault;
        const char* before;  // what the host got before the line went down
    };
    const Case cases[] = {
        {"in the frame", {FaultKind::hang_up_in_frame, 0x006C}, ""},
        {"in the reply", {FaultKind::hang_up_in_reply, 0x0040, 1, false, 3}, "01 02 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve();
        sim->add_fault(c.fault);
        EXPECT_EQ(ask("00 AC"), "01 01 0F");
        host->send(c.fault.code == 0x006C ? "00 6C 00 01 00" : "00 40");
        EXPECT_EQ(hex(host->receive(ms(1000))), c.before);
        EXPECT_TRUE(host->hung_up);
        EXPECT_TRUE(sim->hung_up());
        EXPECT_EQ(entries_of(LogEntry::Kind::hang_up).size(), 1u);
        TearDown();
    }
}

TEST_F(Served, PartialFrames)
{
    lumisim::Options keep;
    keep.frame_gap_ms = 1000;
    keep.flush_drops_partial = false;
    lumisim::Options drop = keep;
    drop.flush_drops_partial = true;
    lumisim::Options gap;
    gap.frame_gap_ms = 50;
    struct Case {
        const char* name;
        lumisim::Options options;
        ms pause;
        const char* reply;
        size_t dropped;
    };
    const Case cases[] = {
        {"dropped after the gap", gap, ms(150), "01 00", 1},
        {"ended by a later flush", drop, ms(20), "01 00", 1},
        {"the flush's bytes complete it", keep, ms(20), "01 00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve({}, c.options);
        host->send("00 6C 00");
        // The flush must reach the device in a read of its own.
        ASSERT_TRUE(sim->wait_for_received(3, ms(5000)));
        std::this_thread::sleep_for(c.pause);
        EXPECT_EQ(ask("00 44"), c.reply);
        EXPECT_EQ(entries_of(LogEntry::Kind::dropped).size(), c.dropped);
        // Completed by the flush's two bytes, the level became 0x44 tenths.
        EXPECT_EQ(sim->state().channels[0].level_tenths, c.dropped ? 0 : 68);
        TearDown();
    }
}

TEST_F(Served, FlushDiscardsAnUnsentReply)
{
    for (bool discards : {true, false}) {
        SCOPED_TRACE(discards ? "discards" : "keeps");
        lumisim::Options o;
        o.flush_drops_reply = discards;
        o.processing_ms[0x0040] = 300;
        serve({}, o);
        host->send("00 40");
        std::this_thread::sleep_for(ms(50));
        EXPECT_EQ(ask("00 44", ms(600)), discards ? "01 00" : "01 02 02 07 01 00");
        EXPECT_EQ(entries_of(LogEntry::Kind::discarded).size(), discards ? 1u : 0u);
        TearDown();
    }
}

TEST_F(Served, LogStampsEveryFrameAndReplyInOrder)
{
    serve();
    ask("00 40");
    ask("00 AC");
    auto log = sim->log();
    ASSERT_EQ(log.size(), 4u);
    const LogEntry::Kind kinds[] = {LogEntry::Kind::frame, LogEntry::Kind::reply, LogEntry::Kind::frame,
                                    LogEntry::Kind::reply};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].kind, kinds[i]);
        if (i > 0) {
            EXPECT_GE(log[i].ns, log[i - 1].ns);
        }
    }
    EXPECT_EQ(lumisim::hex(log[3].bytes), "01 01 0F");
}

TEST_F(Served, AReplyIsLoggedBeforeTheHostCanReadIt)
{
    // Tests read the log as soon as the host has its reply. (Paced replies
    // are logged the same way, before their last byte.)
    serve();
    std::atomic<size_t> read_before{0};
    std::atomic<int> replies{0}, early{0};
    sim->set_log_sink([&](const LogEntry& e) {
        if (e.kind != LogEntry::Kind::reply) return;
        ++replies;
        if (host->readable() || host->total > read_before) ++early;
    });
    for (auto [frame, reply] : {std::pair{"00 40", "01 02 02 07"}, {"00 AC", "01 01 0F"}, {"01 14", "01 00"}}) {
        read_before = host->total.load();
        EXPECT_EQ(ask(frame), reply);
    }
    EXPECT_EQ(replies, 3);
    EXPECT_EQ(early, 0);
}

TEST_F(Served, PacingAt115200)
{
    // 2 bytes in and 35 out at 86.8 us each: at least 3.2 ms from the first
    // byte written to the last byte read.
    lumisim::Options o;
    o.pace = true;
    const std::set<pid_t> before = threads();
    serve({}, o);
    std::vector<pid_t> waiting{static_cast<pid_t>(::gettid())};
    for (pid_t t : threads())
        if (!before.count(t)) waiting.push_back(t);
    ASSERT_EQ(waiting.size(), 2u) << "the simulator's thread";
    // What a busy machine kept the host's thread and the simulator's from
    // a processor: not the pace's.
    auto kept_us = [&] {
        int64_t sum = 0;
        for (pid_t t : waiting) sum += kept_from_processor_us(t);
        return sum;
    };
    for (int i = 0; i < 3; ++i) {
        const int64_t kept0 = kept_us();
        auto t0 = steady_clock::now();
        host->send("01 48");
        std::string got = host->receive(ms(10000), 35);
        auto took = steady_clock::now() - t0;
        const microseconds kept(kept_us() - kept0);
        ASSERT_EQ(got.size(), 35u);
        EXPECT_GE(took, microseconds(37 * 86));
        EXPECT_LT(took - kept, ms(200)) << "kept from a processor " << kept.count() << " us";
    }
    auto log = sim->log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_GE(log[1].ns - log[0].ns, 35 * 86'000) << "reply logged before its last byte could have left";
    EXPECT_LT(log[1].ns - log[0].ns, 2 * 35 * 87'000) << "the reply's bytes paced at the line's rate";
}

TEST(LumisimIdle, WaitsForAHostWithoutSpinning)
{
    lumisim::Pty pty = lumisim::open_pty();
    lumisim::Simulator sim(pty.master, true);
    sim.start();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(ms(400));
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpu(after) - cpu(before), 150'000) << "microseconds of CPU while idle";
    // A host that comes later is served.
    Host host(pty.path);
    host.send("00 40");
    EXPECT_EQ(hex(host.receive()), "01 02 02 07");
}

// The executable, run as a child.
TEST(LumisimProgram, ServesUntilTermAndRefusesBadOptions)
{
    auto run = [](const std::string& args, std::string* first_line, pid_t* pid) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::string cmd = std::string(LUMISIM_PROGRAM) + " " + args;
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        if (first_line) {
            FILE* f = fdopen(out[0], "r");
            char line[256] = {};
            if (fgets(line, sizeof line, f)) *first_line = line;
            if (!first_line->empty() && first_line->back() == '\n') first_line->pop_back();
            fclose(f);
        } else {
            ::close(out[0]);
        }
        *pid = child;
    };
    auto exit_code = [](pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (const char* bad : {"--bogus", "--channels 16", "--fault melt", "--name 4=X", "--level 0=101", "--cycle"}) {
        SCOPED_TRACE(bad);
        pid_t pid = 0;
        run(bad, nullptr, &pid);
        EXPECT_EQ(exit_code(pid), 2);
    }

    std::string path;
    pid_t pid = 0;
    run("--channels 5 --name 0=Teal --fault bad-status:code=0xAC:nth=2", &path, &pid);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    {
        Host host(path);
        ASSERT_TRUE(host.ok());
        host.send("00 AC");
        EXPECT_EQ(hex(host.receive()), "01 01 05");
        host.send("00 AC");
        EXPECT_EQ(hex(host.receive()), "05 01 05");
        host.send("00 CC 00");
        EXPECT_EQ(hex(host.receive()), "01 08 54 65 61 6C 20 20 20 20");
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(exit_code(pid), 0);
}

}  // namespace

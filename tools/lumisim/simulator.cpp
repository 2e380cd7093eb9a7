// The simulator's thread: assembles frames from the device side of a tty,
// answers them through Device, applies faults and paces bytes like a UART.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lumisim.h"
#include "lumivex_codes.h"

namespace lumisim {

namespace {

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// 10 bits per byte at 115200 baud: 86.8 us.
int64_t wire_ns(int64_t bytes) { return bytes * 10'000'000'000LL / 115200; }

timespec to_timespec(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
}

void sleep_until(int64_t ns)
{
    timespec ts = to_timespec(ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

constexpr int kNoHostWaitMs = 5;
constexpr int kHangUpAfterMs = 50;
constexpr int64_t kLastByteSpinNs = 150'000;

}  // namespace

struct Simulator::Impl {
    struct Armed {
        Fault fault;
        uint64_t seen = 0;
        bool spent = false;
    };
    struct Pending {
        std::vector<uint8_t> bytes;
        int64_t due;
        size_t hang_at;  // bytes sent before the device hangs up; npos: none
        // Held: the number of its turn (due then counts from the release,
        // by `after` ns); 0: not held.
        uint64_t held = 0;
        int64_t after = 0;
        // A dribbled reply leaves a byte at a time, and is logged whole with
        // its last byte: `whole` is set there, and no part before is logged.
        bool last = true;
        std::vector<uint8_t> whole = {};
    };
    static constexpr int64_t kHeld = INT64_MAX;
    // What the log shows once `p` has left; nullptr for a part before the
    // last of a dribbled reply.
    static const std::vector<uint8_t>* logged(const Pending& p)
    {
        if (!p.last) return nullptr;
        return p.whole.empty() ? &p.bytes : &p.whole;
    }
    static constexpr size_t npos = SIZE_MAX;

    int fd;
    bool owns_fd;
    Device device;
    Options options;

    mutable std::mutex lock;
    mutable std::condition_variable changed;  // more bytes taken in, or answered
    std::vector<LogEntry> entries;
    int64_t received = 0;
    // Bytes taken in whose frames have had every reply due written; the
    // thread's end.
    int64_t answered = 0;
    // Bytes taken in and answered so far, and when the earliest reply not
    // yet written (held ones aside) is due.
    int64_t fed = 0;
    int64_t next_unsent = INT64_MAX;
    bool ended = false;
    std::function<void(const LogEntry&)> sink;
    // Held while the sink runs, so a sink that was replaced is never called
    // again once set_log_sink returns.
    std::mutex sink_lock;
    std::vector<Armed> faults;
    std::atomic<bool> hung{false};

    std::thread thread;
    int stop_pipe[2] = {-1, -1};
    // Wakes the thread for a release.
    int wake_pipe[2] = {-1, -1};
    uint64_t released = 0;  // under lock
    // Thread only: replies held since the start.
    uint64_t holds = 0;

    // Thread only.
    std::vector<uint8_t> partial;
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    std::deque<Pending> pending;
    int64_t line_free_ns = 0;  // paced: when the last reply byte has left
    // Once an endless-bytes fault has fired: the byte, and (paced) when the
    // babble began and how much of it has left.
    std::optional<uint8_t> babble;
    int64_t babble_ns = 0;
    int64_t babbled = 0;
    // A host has sent something since the line was last down.
    bool host_held = false;

    Impl(int f, bool owns, const State& s, const Options& o) : fd(f), owns_fd(owns), device(s, o), options(o) {}

    void record(LogEntry::Kind kind, std::vector<uint8_t> bytes, int64_t ns = now_ns())
    {
        LogEntry entry{ns, kind, std::move(bytes)};
        std::lock_guard<std::mutex> calling(sink_lock);
        std::function<void(const LogEntry&)> to;
        {
            std::lock_guard<std::mutex> g(lock);
            entries.push_back(entry);
            to = sink;
        }
        if (to) to(entry);
    }

    bool fires(Armed& a, uint16_t code)
    {
        if (a.spent) return false;
        if (a.fault.code >= 0 && a.fault.code != code) return false;
        ++a.seen;
        uint64_t nth = a.fault.nth ? a.fault.nth : 1;
        if (a.fault.always) return a.seen % nth == 0;
        if (a.seen != nth) return false;
        a.spent = true;
        return true;
    }

    void hang_up()
    {
        record(LogEntry::Kind::hang_up, {});
        hung = true;
        if (owns_fd && fd >= 0) ::close(fd);
        fd = -1;
    }

    // A write that waits for room, gives up when asked to stop or when no
    // host holds the line.
    bool write_all(const uint8_t* data, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd, data + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) return false;
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(p, 2, 10) < 0 && errno != EINTR) return false;
            if (p[1].revents) return false;
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
        }
        return true;
    }

    void drop_partial(int64_t ns)
    {
        record(LogEntry::Kind::dropped, partial, ns);
        partial.clear();
    }

    void complete(int64_t ns)
    {
        std::vector<uint8_t> frame;
        frame.swap(partial);
        int64_t received = options.pace ? first_ns + wire_ns(static_cast<int64_t>(frame.size())) : ns;
        record(LogEntry::Kind::frame, frame, received);
        uint16_t code = static_cast<uint16_t>(frame[0] << 8 | frame[1]);

        std::vector<uint8_t> reply;
        bool silent = false;
        int64_t delay_ms = 0;
        int64_t pause_ms = 0;
        int64_t dribble_ms = 0;
        size_t hang_at = npos;
        bool hold = false;
        {
            std::lock_guard<std::mutex> g(lock);
            reply = device.answer(frame);
            for (Armed& a : faults) {
                if (a.fault.kind == FaultKind::hang_up_in_frame || !fires(a, code)) continue;
                int v = a.fault.value;
                switch (a.fault.kind) {
                case FaultKind::no_reply: silent = true; break;
                case FaultKind::short_reply:
                    reply[1] = static_cast<uint8_t>(std::min(255, reply[1] + (v ? v : 1)));
                    break;
                case FaultKind::bad_status: reply[0] = static_cast<uint8_t>(v ? v : 0x05); break;
                case FaultKind::stray_bytes: reply.insert(reply.end(), static_cast<size_t>(v ? v : 1), 0xA5); break;
                case FaultKind::wrong_length: {
                    int k = v ? v : 1;
                    int len = std::clamp(reply[1] + k, 0, 255);
                    reply.resize(2 + static_cast<size_t>(len), 0x00);
                    reply[1] = static_cast<uint8_t>(len);
                    break;
                }
                case FaultKind::delay: delay_ms += v; break;
                case FaultKind::hold: hold = true; break;
                case FaultKind::pause_after_header: pause_ms += v ? v : 1000; break;
                case FaultKind::hang_up_in_reply: hang_at = static_cast<size_t>(v ? v : 1); break;
                case FaultKind::hang_up_in_frame: break;
                case FaultKind::garbage:
                    for (uint8_t& b : reply) b ^= static_cast<uint8_t>(v ? v : 0xFF);
                    break;
                case FaultKind::dribble: dribble_ms = v > 0 ? v : 100; break;
                case FaultKind::endless_bytes:
                    silent = true;
                    if (!babble) {
                        babble = static_cast<uint8_t>(v ? v : 0xA5);
                        babble_ns = received;
                    }
                    break;
                }
            }
        }
        if (code == lumivex::codes::kFlushUSB && options.flush_drops_reply && !pending.empty()) {
            std::vector<uint8_t> unsent;
            for (const Pending& p : pending) unsent.insert(unsent.end(), p.bytes.begin(), p.bytes.end());
            record(LogEntry::Kind::discarded, unsent);
            pending.clear();
        }
        // A babbling device answers nothing more.
        if (silent || babble) return;
        auto it = options.processing_ms.find(code);
        int64_t processing = it == options.processing_ms.end() ? 0 : it->second;
        const int64_t after = (processing + delay_ms) * 1'000'000;
        const uint64_t turn = hold ? ++holds : 0;
        // A held piece leaves `from_release` after its release.
        const auto queue = [&](std::vector<uint8_t> bytes, int64_t from_start, size_t hang, bool held,
                               int64_t from_release) {
            if (held) pending.push_back({std::move(bytes), kHeld, hang, turn, from_release});
            else pending.push_back({std::move(bytes), received + from_start, hang});
        };
        if (pause_ms > 0 && reply.size() > 2) {
            // Two pieces on the line, each logged as it leaves; a hold keeps
            // the second.
            std::vector<uint8_t> rest(reply.begin() + 2, reply.end());
            reply.resize(2);
            const size_t rest_hang = hang_at == npos ? npos : hang_at > 2 ? hang_at - 2 : 0;
            queue(std::move(reply), after, hang_at > 2 ? npos : hang_at, false, 0);
            if (hang_at > 2) queue(std::move(rest), after + pause_ms * 1'000'000, rest_hang, hold, 0);
        } else if (dribble_ms > 0 && !hold && hang_at == npos && reply.size() >= 2) {
            for (size_t k = 0; k < reply.size(); ++k) {
                const bool last = k + 1 == reply.size();
                pending.push_back({{reply[k]}, received + after + static_cast<int64_t>(k) * dribble_ms * 1'000'000, npos,
                                   0, 0, last, last ? reply : std::vector<uint8_t>{}});
            }
        } else {
            queue(std::move(reply), after, hang_at, hold, after);
        }
        release_due();
    }

    // What has been answered of everything taken in so far: the replies due
    // by now, or every reply but a held one.
    void publish_answered()
    {
        const bool due_left = !pending.empty() && pending.front().due <= now_ns();
        int64_t next = INT64_MAX;
        for (const Pending& p : pending)
            if (p.held == 0) next = std::min(next, p.due);
        bool moved = false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (!due_left && answered != received) {
                answered = received;
                moved = true;
            }
            if (fed != received || next_unsent != next) {
                fed = received;
                next_unsent = next;
                moved = true;
            }
        }
        if (moved) changed.notify_all();
    }

    // Held replies whose turn has been released leave as they would have
    // from their frame on, counted from now.
    void release_due()
    {
        uint64_t up_to = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            up_to = released;
        }
        const int64_t now = now_ns();
        for (Pending& p : pending)
            if (p.held != 0 && p.held <= up_to) {
                p.held = 0;
                p.due = now + p.after;
            }
    }

    bool hang_up_in_frame(uint16_t code)
    {
        std::lock_guard<std::mutex> g(lock);
        bool hang = false;
        for (Armed& a : faults)
            if (a.fault.kind == FaultKind::hang_up_in_frame && fires(a, code)) hang = true;
        return hang;
    }

    // Returns false once the device has hung up.
    bool feed(const uint8_t* buf, size_t n, int64_t ns)
    {
        for (size_t i = 0; i < n; ++i) {
            // A later write that opens with the flush ends a partial frame.
            if (i == 0 && !partial.empty() && options.flush_drops_partial && n >= 2 && buf[0] == 0x00 && buf[1] == 0x44)
                drop_partial(ns);
            if (partial.empty()) first_ns = ns;
            partial.push_back(buf[i]);
            if (partial.size() < 2) continue;
            uint16_t code = static_cast<uint16_t>(partial[0] << 8 | partial[1]);
            if (partial.size() == 2 && hang_up_in_frame(code)) {
                record(LogEntry::Kind::frame, partial, ns);
                partial.clear();
                hang_up();
                return false;
            }
            int length = frame_length(code);
            if (length == 0 || static_cast<int>(partial.size()) == length) complete(ns);
        }
        last_ns = ns;
        return true;
    }

    // The replies are logged before their last byte goes out, so a host that
    // has read a reply always finds it in the log; a write that fails takes
    // the entries back.
    void log_replies(const std::vector<std::vector<uint8_t>>& sent, int64_t ns)
    {
        for (const std::vector<uint8_t>& reply : sent) record(LogEntry::Kind::reply, reply, ns);
    }
    void unlog_replies(size_t count)
    {
        std::lock_guard<std::mutex> g(lock);
        while (count-- > 0 && !entries.empty() && entries.back().kind == LogEntry::Kind::reply) entries.pop_back();
    }

    void send_front()
    {
        Pending p = std::move(pending.front());
        pending.pop_front();
        size_t count = std::min(p.bytes.size(), p.hang_at);
        std::vector<std::vector<uint8_t>> sent;
        if (p.hang_at != npos) sent.push_back({p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(count)});
        else if (const std::vector<uint8_t>* reply = logged(p)) sent.push_back(*reply);
        bool ok = true;
        if (options.pace) {
            // Absolute deadlines: a late wake-up never delays the bytes after
            // it, and a reply queued behind another follows it on the line.
            int64_t start = std::max(p.due, line_free_ns);
            for (size_t k = 0; k < count && ok; ++k) {
                int64_t deadline = start + wire_ns(static_cast<int64_t>(k) + 1);
                if (k + 1 < count) {
                    sleep_until(deadline);
                } else {
                    // The last byte ends the exchange and no later byte hides
                    // its wake-up latency: the last stretch is waited out on
                    // the CPU.
                    sleep_until(deadline - kLastByteSpinNs);
                    while (now_ns() < deadline) {
                    }
                    log_replies(sent, deadline);
                }
                ok = write_all(&p.bytes[k], 1);
            }
            if (count == 0) log_replies(sent, now_ns());
            line_free_ns = start + wire_ns(static_cast<int64_t>(count));
        } else {
            // Replies already due leave back to back, as on a serial line.
            std::vector<uint8_t> out(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(count));
            while (p.hang_at == npos && !pending.empty() && pending.front().hang_at == npos &&
                   pending.front().due <= now_ns()) {
                const Pending& next = pending.front();
                out.insert(out.end(), next.bytes.begin(), next.bytes.end());
                if (const std::vector<uint8_t>* reply = logged(next)) sent.push_back(*reply);
                pending.pop_front();
            }
            log_replies(sent, now_ns());
            if (!out.empty()) ok = write_all(out.data(), out.size());
        }
        if (!ok) unlog_replies(sent.size());
        if (p.hang_at != npos) {
            publish_answered();
            // A pty loses what the host has not read when its master closes.
            pollfd s{stop_pipe[0], POLLIN, 0};
            ::poll(&s, 1, kHangUpAfterMs);
            hang_up();
        }
    }

    // Babble: as much as the line takes, or, paced, what is due by now.
    void babble_out()
    {
        uint8_t chunk[256];
        std::memset(chunk, *babble, sizeof chunk);
        int64_t count = static_cast<int64_t>(sizeof chunk);
        if (options.pace)
            count = std::min<int64_t>(count, (now_ns() - babble_ns) * 115200 / 10'000'000'000LL - babbled);
        if (count <= 0) return;
        ssize_t w = ::write(fd, chunk, static_cast<size_t>(count));
        if (w > 0) babbled += w;
    }

    // While no host holds the line (EIO, POLLHUP) nothing it sent is kept;
    // the thread waits without spinning.
    bool wait_for_host()
    {
        if (host_held) {
            host_held = false;
            record(LogEntry::Kind::line_down, {});
        }
        if (!partial.empty()) drop_partial(now_ns());
        if (!pending.empty()) {
            std::vector<uint8_t> unsent;
            for (const Pending& p : pending) unsent.insert(unsent.end(), p.bytes.begin(), p.bytes.end());
            record(LogEntry::Kind::discarded, unsent);
            pending.clear();
        }
        pollfd s{stop_pipe[0], POLLIN, 0};
        return ::poll(&s, 1, kNoHostWaitMs) == 0 || errno == EINTR;
    }

    void run()
    {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        uint8_t buf[512];
        while (fd >= 0) {
            int64_t now = now_ns();
            int64_t gap = static_cast<int64_t>(options.frame_gap_ms) * 1'000'000;
            if (!partial.empty() && now - last_ns >= gap) drop_partial(now);
            if (!pending.empty() && pending.front().due <= now) {
                send_front();
                continue;
            }
            int64_t next = INT64_MAX;
            if (!pending.empty()) next = pending.front().due;
            if (!partial.empty()) next = std::min(next, last_ns + gap);
            // Paced babble waits for its next byte's time, not for room.
            bool babble_due = babble.has_value();
            if (babble && options.pace) {
                const int64_t wait = babble_ns + wire_ns(babbled + 1) - now;
                babble_due = wait <= 0;
                if (!babble_due) next = std::min(next, now + wait);
            }
            timespec timeout{};
            timespec* tp = nullptr;
            if (next != INT64_MAX) {
                timeout = to_timespec(std::max<int64_t>(next - now, 0));
                tp = &timeout;
            }
            publish_answered();
            const short events = babble_due ? POLLIN | POLLOUT : POLLIN;
            pollfd p[3] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
            int r = ::ppoll(p, 3, tp, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents) break;
            if (r == 0) continue;
            if (p[2].revents) {
                char drain[16];
                while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
                }
                release_due();
                continue;
            }
            if (p[0].revents & POLLNVAL) break;
            if (babble_due && (p[0].revents & POLLOUT) && !(p[0].revents & (POLLHUP | POLLERR))) {
                babble_out();
                if (!(p[0].revents & POLLIN)) continue;
            }
            if (p[0].revents & POLLIN) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    host_held = true;
                    bool alive = feed(buf, static_cast<size_t>(n), now_ns());
                    {
                        std::lock_guard<std::mutex> g(lock);
                        received += n;
                    }
                    changed.notify_all();
                    if (!alive) break;
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            }
            if (!wait_for_host()) break;
        }
        {
            std::lock_guard<std::mutex> g(lock);
            ended = true;
        }
        changed.notify_all();
    }
};

Simulator::Simulator(int fd, bool owns_fd, const State& initial, const Options& options)
    : impl_(std::make_unique<Impl>(fd, owns_fd, initial, options))
{
    if (::pipe2(impl_->stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("lumisim: pipe2 failed");
    if (::pipe2(impl_->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(impl_->stop_pipe[0]);
        ::close(impl_->stop_pipe[1]);
        throw std::runtime_error("lumisim: pipe2 failed");
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Simulator::~Simulator()
{
    stop();
    if (impl_->owns_fd && impl_->fd >= 0) ::close(impl_->fd);
    ::close(impl_->stop_pipe[0]);
    ::close(impl_->stop_pipe[1]);
    ::close(impl_->wake_pipe[0]);
    ::close(impl_->wake_pipe[1]);
}

void Simulator::start()
{
    if (impl_->thread.joinable()) return;
    impl_->thread = std::thread([this] { impl_->run(); });
}

void Simulator::stop()
{
    if (!impl_->thread.joinable()) return;
    char b = 1;
    (void)!::write(impl_->stop_pipe[1], &b, 1);
    impl_->thread.join();
    char drain[16];
    while (::read(impl_->stop_pipe[0], drain, sizeof drain) > 0) {
    }
}

void Simulator::add_fault(const Fault& fault)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->faults.push_back({fault});
}

void Simulator::clear_faults()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->faults.clear();
}

void Simulator::release()
{
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        ++impl_->released;
    }
    char b = 1;
    (void)!::write(impl_->wake_pipe[1], &b, 1);
}

std::vector<LogEntry> Simulator::log() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->entries;
}

bool Simulator::wait_for_received(int64_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(impl_->lock);
    return impl_->changed.wait_for(g, timeout, [&] { return impl_->received >= bytes; });
}

int64_t Simulator::received() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->received;
}

bool Simulator::wait_answered(int64_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(impl_->lock);
    return impl_->changed.wait_for(g, timeout, [&] { return impl_->answered >= bytes || impl_->ended; }) &&
           impl_->answered >= bytes;
}

bool Simulator::wait_replied(int64_t bytes, std::chrono::milliseconds timeout, int64_t due_by_ns) const
{
    std::unique_lock<std::mutex> g(impl_->lock);
    const auto done = [&] { return impl_->fed >= bytes && impl_->next_unsent > due_by_ns; };
    return impl_->changed.wait_for(g, timeout, [&] { return done() || impl_->ended; }) && done();
}

void Simulator::clear_log()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->entries.clear();
}

void Simulator::set_log_sink(std::function<void(const LogEntry&)> sink)
{
    std::lock_guard<std::mutex> calling(impl_->sink_lock);
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->sink = std::move(sink);
}

void Simulator::with_device(const std::function<void(Device&)>& f)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    f(impl_->device);
}

State Simulator::state() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->device.state();
}

State Simulator::stored() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->device.stored();
}

bool Simulator::hung_up() const { return impl_->hung; }

Pty open_pty()
{
    Pty pty;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) throw std::runtime_error(std::string("lumisim: posix_openpt: ") + std::strerror(errno));
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        int e = errno;
        ::close(m);
        throw std::runtime_error(std::string("lumisim: pty set-up: ") + std::strerror(e));
    }
    termios tio{};
    if (tcgetattr(m, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m, TCSANOW, &tio);
    }
    pty.master = m;
    pty.path = name;
    return pty;
}

}  // namespace lumisim

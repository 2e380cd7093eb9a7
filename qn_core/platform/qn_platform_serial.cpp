// Serial ports on termios. Windows-style port time-outs become a poll() loop
// against deadlines, and a hang-up fails a call at once instead of looking
// like a short read. A request to end the process shortens every wait to its
// grace: a device cannot hold the program's end.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "qn_platform.h"
#include "qn_unique_fd.h"

namespace qn {
namespace {

using clock_type = std::chrono::steady_clock;

// Handles are numbers that are never given out twice, so a stale handle can
// not alias a port opened later at the same address.
struct port_registry {
    std::mutex lock;
    std::unordered_map<uintptr_t, int> live;
    uintptr_t next = 0x5100;
};

port_registry& ports()
{
    static port_registry r;
    return r;
}

// Looks a handle up among the live ports; a stale or foreign one is refused
// before anything reads through it.
int fd_of(void* handle)
{
    if (handle == nullptr) return -1;
    port_registry& r = ports();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.live.find(reinterpret_cast<uintptr_t>(handle));
    return it == r.live.end() ? -1 : it->second;
}

// The calling thread's bound on its serial waits (qn_platform_comm_bound).
thread_local clock_type::time_point t_bound = clock_type::time_point::max();
// What the calling thread's last read took in (qn_platform_comm_last_read).
thread_local int64_t t_last_read = 0;

clock_type::time_point bounded(clock_type::time_point deadline) { return std::min(deadline, t_bound); }

int remaining_ms(clock_type::time_point deadline)
{
    auto left = deadline - clock_type::now();
    if (left <= clock_type::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

bool set_up(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    // DTR and RTS off; a pseudo-terminal has no modem lines to refuse this.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &lines);
    return true;
}

}  // namespace

void* qn_serial_open(const char* path, int* error, bool* setup_failed)
{
    *setup_failed = false;
    if (path == nullptr || path[0] != '/') {
        *error = ENOENT;
        return nullptr;
    }
    platform::unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *error = errno;
        return nullptr;
    }
    // Exclusive use: TIOCEXCL does not work on emulated nodes, flock does.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        *error = errno;
        return nullptr;
    }
    if (!set_up(fd.get())) {
        *error = errno;
        *setup_failed = true;
        return nullptr;
    }
    port_registry& r = ports();
    std::lock_guard<std::mutex> guard(r.lock);
    uintptr_t handle = r.next++;
    r.live[handle] = fd.release();
    return reinterpret_cast<void*>(handle);
}

bool qn_serial_is_live(void* handle) { return fd_of(handle) >= 0; }

bool qn_serial_close(void* handle, int* error)
{
    int fd = -1;
    {
        port_registry& r = ports();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.live.find(reinterpret_cast<uintptr_t>(handle));
        if (handle == nullptr || it == r.live.end()) {
            *error = EBADF;
            return false;
        }
        fd = it->second;
        r.live.erase(it);
    }
    tcflush(fd, TCOFLUSH);  // pending output would hold close() back
    if (::close(fd) != 0 && errno != EINTR) {
        *error = errno;
        return false;
    }
    return true;
}

void qn_serial_forget_last_read() { t_last_read = 0; }

namespace {

qn_serial_result read_bytes(void* handle, char* buffer, int64_t count)
{
    int fd = fd_of(handle);
    if (fd < 0) return {qn_serial_status::failed, EBADF, 0};
    auto start = clock_type::now();
    auto total = bounded(start + std::chrono::milliseconds(500 + 100 * count));
    clock_type::time_point last_byte{};
    quit_grace quit;
    int64_t got = 0;
    while (got < count) {
        auto deadline = total;
        if (got > 0) deadline = std::min(total, last_byte + std::chrono::milliseconds(250));
        int wait = remaining_ms(quit.limit(deadline));
        if (wait == 0) return {qn_serial_status::timed_out, ETIMEDOUT, got};
        pollfd p[2] = {{fd, POLLIN, 0}, {quit.fd(), POLLIN, 0}};
        int ready = ::poll(p, quit.fd() >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {qn_serial_status::failed, errno, got};
        }
        quit.noticed(p[1].revents, clock_type::now());
        if (p[0].revents == 0) continue;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return {qn_serial_status::failed, EIO, got};
            continue;
        }
        ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += n;
            last_byte = clock_type::now();
        } else if (n == 0) {
            return {qn_serial_status::failed, EIO, got};
        } else if (errno != EAGAIN && errno != EINTR) {
            return {qn_serial_status::failed, errno, got};
        }
    }
    return {qn_serial_status::ok, 0, got};
}

}  // namespace

qn_serial_result qn_serial_read(void* handle, char* buffer, int64_t count)
{
    t_last_read = 0;
    const qn_serial_result r = read_bytes(handle, buffer, count);
    t_last_read = r.transferred;
    return r;
}

qn_serial_result qn_serial_write(void* handle, const char* buffer, int64_t count)
{
    int fd = fd_of(handle);
    if (fd < 0) return {qn_serial_status::failed, EBADF, 0};
    auto deadline = bounded(clock_type::now() + std::chrono::milliseconds(500 + 100 * count));
    quit_grace quit;
    int64_t sent = 0;
    while (sent < count) {
        int wait = remaining_ms(quit.limit(deadline));
        if (wait == 0) return {qn_serial_status::timed_out, ETIMEDOUT, sent};
        pollfd p[2] = {{fd, POLLOUT, 0}, {quit.fd(), POLLIN, 0}};
        int ready = ::poll(p, quit.fd() >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {qn_serial_status::failed, errno, sent};
        }
        quit.noticed(p[1].revents, clock_type::now());
        if (p[0].revents == 0) continue;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return {qn_serial_status::failed, EIO, sent};
        ssize_t n = ::write(fd, buffer + sent, static_cast<size_t>(count - sent));
        if (n > 0) sent += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return {qn_serial_status::failed, errno, sent};
    }
    return {qn_serial_status::ok, 0, sent};
}

int64_t qn_serial_drain(void* handle, int64_t quiet_ms, int64_t max_ms)
{
    int fd = fd_of(handle);
    if (fd < 0) return -1;
    auto deadline = bounded(clock_type::now() + std::chrono::milliseconds(std::max<int64_t>(max_ms, 0)));
    quit_grace quit;
    int64_t discarded = 0;
    char sink[256];
    for (;;) {
        // Nothing pending costs no wait; after a discarded byte the line must
        // stay quiet for quiet_ms.
        int wait = 0;
        if (discarded > 0) {
            wait = static_cast<int>(
                std::min<int64_t>(std::max<int64_t>(quiet_ms, 0), remaining_ms(quit.limit(deadline))));
            if (wait == 0) return discarded;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {quit.fd(), POLLIN, 0}};
        int ready = ::poll(p, quit.fd() >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return discarded;
        quit.noticed(p[1].revents, clock_type::now());
        if (p[0].revents == 0) {
            // A poll that only heard the request looks again, now bounded by
            // its grace; otherwise the line was quiet.
            if (p[1].revents != 0) continue;
            return discarded;
        }
        // A hung-up line has nothing more to give; the next call reports it.
        if (!(p[0].revents & POLLIN)) return discarded;
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n > 0) {
            discarded += n;
            // A line that never stops talking ends at the bound.
            if (remaining_ms(quit.limit(deadline)) == 0) return discarded;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return discarded;
        }
    }
}

}  // namespace qn

int64_t qn_platform_comm_drain(void* handle, int64_t quiet_ms, int64_t max_ms)
{
    return qn::qn_serial_drain(handle, quiet_ms, max_ms);
}

int64_t qn_platform_comm_bound(int64_t deadline_ns)
{
    using qn::clock_type;
    const int64_t before =
        qn::t_bound == clock_type::time_point::max()
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(qn::t_bound.time_since_epoch()).count();
    qn::t_bound = deadline_ns <= 0 ? clock_type::time_point::max()
                                   : clock_type::time_point(std::chrono::duration_cast<clock_type::duration>(
                                         std::chrono::nanoseconds(deadline_ns)));
    return before;
}

int64_t qn_platform_comm_last_read() { return qn::t_last_read; }

int qn_platform_comm_bound_passed()
{
    return qn::t_bound != qn::clock_type::time_point::max() && qn::clock_type::now() >= qn::t_bound ? 1 : 0;
}

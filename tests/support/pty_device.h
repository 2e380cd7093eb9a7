// A pseudo-terminal whose master side plays the device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qn::test {

class PtyDevice {
public:
    PtyDevice()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master_);
        unlockpt(master_);
        path_ = ptsname(master_);
        termios tio{};
        tcgetattr(master_, &tio);
        // Raw mode, so no echo, line buffering or byte translation comes between the two sides.
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    ~PtyDevice() { hang_up(); }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }

    void send(const std::string& bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

    // Whatever reached the device within `ms`.
    std::string receive(size_t want, int ms = 2000)
    {
        std::string got;
        while (got.size() < want) {
            pollfd p{master_, POLLIN, 0};
            // `ms` bounds each wait for more bytes, not the whole call, so a steady trickle can
            // keep it reading longer; it returns once `want` bytes are in (one read may take
            // more), or on a quiet or closed line.
            if (::poll(&p, 1, ms) <= 0) break;
            char buf[512];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Waits until at least `count` bytes sent wait unread on the port's side
    // of the line; false after `ms`.
    bool wait_unread(int count, int ms = 20000) const
    {
        // Opens the port's side itself, non-blocking, because FIONREAD there counts what the
        // master wrote and the port has not read yet.
        int fd = ::open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int unread = 0;
        // Checks every 200 µs and gives up if the ioctl fails.
        while (::ioctl(fd, FIONREAD, &unread) == 0 && unread < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::close(fd);
        return unread >= count;
    }

    void hang_up()
    {
        // The port's side then sees the line hang up; setting -1 keeps a second call, as from the
        // destructor, from closing again.
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace qn::test

// A file descriptor with one owner, closed once: when the owner goes, at
// reset() or at close(). Moving hands it on; release() gives it up to a
// keeper of plain numbers.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace qn::platform {

class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes what it holds now and says whether that close succeeded: a
    // write the kernel held back can fail only here. errno tells why not.
    bool close() noexcept
    {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

    // Closes what it holds and takes `fd`. errno stays as it was, so that a
    // failure path can give up its descriptor and still report why it failed.
    void reset(int fd = -1) noexcept
    {
        const int old = fd_;
        fd_ = fd;
        if (old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

private:
    int fd_ = -1;
};

}  // namespace qn::platform

// Write seams for IniFile saves: a disk that fills up, a crash mid-write and
// a file that may not grow.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace qn::test {

// Writes part of the first buffer, then the disk is full.
inline long full_disk(int fd, const void* data, size_t size)
{
    static bool first = true;
    if (first) {
        first = false;
        return write(fd, data, std::min<size_t>(size, 64));
    }
    first = true;
    errno = ENOSPC;
    return -1;
}

// Writes half of what it is given, then the process ends as in a crash.
inline long cut_short(int fd, const void* data, size_t size)
{
    if (write(fd, data, size / 2) < 0) _exit(3);
    _exit(0);
}

// Files may grow to `bytes` while it lives; SIGXFSZ is ignored so a write
// past it fails with EFBIG. Works for root too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_signal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_signal_{};
};

}  // namespace qn::test

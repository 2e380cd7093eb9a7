// Write seams for IniFile saves: a disk that fills up and a crash mid-write.
#pragma once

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

}  // namespace qn::test

// Counting a process's open descriptors, for tests that nothing is left open.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace qn::test {

// The descriptors a process has open (this one's by default); -1 when they
// cannot be listed.
inline int open_descriptors(pid_t pid = 0)
{
    const std::string folder = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* entry = readdir(d))
        if (entry->d_name[0] != '.') ++n;
    closedir(d);
    return pid == 0 ? n - 1 : n;  // not the listing's own
}

// The process descriptors (pidfds) this process holds: the messaging layer
// watches each other process that it keeps something for through one.
inline int process_descriptors()
{
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:[pidfd]") ++n;
    }
    closedir(d);
    return n;
}

}  // namespace qn::test

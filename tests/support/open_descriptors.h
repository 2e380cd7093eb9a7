// Counting a process's open descriptors, for tests that nothing is left open.
#pragma once

#include <dirent.h>
#include <sys/types.h>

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

}  // namespace qn::test

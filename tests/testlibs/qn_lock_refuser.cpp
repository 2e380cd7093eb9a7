// Loaded into the real program with LD_PRELOAD: a file system that refuses
// locks. flock fails with ENOLCK on every file under the folder
// QN_REFUSE_LOCKS_UNDER names, and locks as ever elsewhere.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation)
{
    using lock_call = int (*)(int, int);
    static const lock_call real = reinterpret_cast<lock_call>(dlsym(RTLD_NEXT, "flock"));
    const char* under = std::getenv("QN_REFUSE_LOCKS_UNDER");
    if (under != nullptr && under[0] != '\0') {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char path[4096];
        const ssize_t n = readlink(link, path, sizeof path - 1);
        const size_t length = std::strlen(under);
        if (n > 0) {
            path[n] = '\0';
            if (std::strncmp(path, under, length) == 0 && path[length] == '/') {
                errno = ENOLCK;
                return -1;
            }
        }
    }
    return real(fd, operation);
}

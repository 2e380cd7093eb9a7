#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qn::platform {

instance_lock_result take_instance_lock(const std::string& runtime_folder, unique_fd* taken, int* error)
{
    taken->reset();
    *error = 0;
    if (runtime_folder.empty() || runtime_folder.front() != '/') {
        *error = EINVAL;
        return instance_lock_result::failed;
    }
    const std::string path = runtime_folder + "/" + kInstanceLockName;
    // No link may point the lock, and its creation, somewhere else.
    unique_fd lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!lock) {
        *error = errno;
        return instance_lock_result::failed;
    }
    struct stat st {};
    if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = st.st_mode == 0 ? errno : EINVAL;  // a FIFO or device planted there
        return instance_lock_result::failed;
    }
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return instance_lock_result::already_running;
        *error = errno;
        return instance_lock_result::failed;
    }
    *taken = std::move(lock);
    return instance_lock_result::taken;
}

}  // namespace qn::platform

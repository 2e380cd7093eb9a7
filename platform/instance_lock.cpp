/*
 * Takes an exclusive, non-blocking flock on a lock file inside an absolute runtime folder. The
 * open descriptor goes out in *fd, and the lock lasts as long as it stays open. A lock held
 * elsewhere gives already_running; any other failure gives failed, with errno in *error.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qn::platform {

instance_lock_result take_instance_lock(const std::string& runtime_folder, int* fd, int* error)
{
    *fd = -1;
    *error = 0;
    if (runtime_folder.empty() || runtime_folder.front() != '/') {
        *error = EINVAL;
        return instance_lock_result::failed;
    }
    const std::string path = runtime_folder + "/" + kInstanceLockName;
    // No link may point the lock, and its creation, somewhere else.
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (lock < 0) {
        *error = errno;
        return instance_lock_result::failed;
    }
    struct stat st {};
    if (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = st.st_mode == 0 ? errno : EINVAL;  // a FIFO or device planted there
        close(lock);
        return instance_lock_result::failed;
    }
    // Retried only when a signal interrupted the call; EWOULDBLOCK means another holder.
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(lock);
        if (e == EWOULDBLOCK) return instance_lock_result::already_running;
        *error = e;
        return instance_lock_result::failed;
    }
    *fd = lock;
    return instance_lock_result::taken;
}

}  // namespace qn::platform

#include "qn_runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qn::platform {

bool private_folder(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Another user's folder, or one others may enter, could hold a planted
    // lock or socket: refuse it rather than repair it.
    if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::string runtime_folder(const char* xdg_runtime_dir, const std::string& tmp_base)
{
    std::string folder;
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
        folder = xdg_runtime_dir;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    } else {
        folder = tmp_base + "/quenor-" + std::to_string(geteuid());
    }
    return private_folder(folder) ? folder : std::string();
}

std::string runtime_folder() { return runtime_folder(secure_getenv("XDG_RUNTIME_DIR")); }

}  // namespace qn::platform

#include "qn_runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qn::platform {

namespace {

bool refuse(int error, std::string* why, const std::string& text)
{
    if (why != nullptr) *why = text;
    errno = error;
    return false;
}

}  // namespace

bool private_folder(const std::string& path, std::string* why)
{
    if (path.empty() || path[0] != '/') return refuse(EINVAL, why, "\"" + path + "\" is not an absolute path");
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        return refuse(error, why, path + " cannot be made (" + std::strerror(error) + ")");
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        return refuse(error, why, path + " cannot be read (" + std::strerror(error) + ")");
    }
    if (S_ISLNK(st.st_mode)) return refuse(ENOTDIR, why, path + " is a link");
    if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, why, path + " is not a folder");
    // Another user's folder, or one others may enter, could hold a planted
    // lock or socket: refuse it rather than repair it.
    if (st.st_uid != geteuid()) return refuse(EACCES, why, path + " belongs to another user");
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(EACCES, why, path + " is not private (mode " + mode + ")");
    }
    return true;
}

std::string runtime_folder(const char* xdg_runtime_dir, const std::string& tmp_base, std::string* why)
{
    std::string folder;
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
        folder = xdg_runtime_dir;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    } else {
        folder = tmp_base + "/quenor-" + std::to_string(geteuid());
    }
    return private_folder(folder, why) ? folder : std::string();
}

std::string runtime_folder(std::string* why) { return runtime_folder(secure_getenv("XDG_RUNTIME_DIR"), "/tmp", why); }

}  // namespace qn::platform

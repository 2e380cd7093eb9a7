/*
 * Finds or makes the per-user runtime folder and checks that it is private. The overload without
 * places reads the environment and host name. The one taking runtime_places picks XDG_RUNTIME_DIR,
 * or else a "quenor-" + host folder in the cache folder. Both paths end in private_folder, whose
 * failures go through refuse, which sets errno and an optional text.
 */
#include "qn_runtime_folder.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qn::platform {

namespace {

// Always false, so callers can return its result directly; errno is set after *why is written, so
// the caller reads `error`.
bool refuse(int error, std::string* why, const std::string& text)
{
    if (why != nullptr) *why = text;
    errno = error;
    return false;
}

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string without_trailing_slashes(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// `folder` and its missing parents, each made 0700.
bool make_folders(const std::string& folder)
{
    // The folder is tried first; only on ENOENT is the parent made, recursively, and the folder
    // tried again. For "/a/b/c" with only "/a" present, it makes "/a/b", then "/a/b/c". EEXIST
    // counts as success.
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const size_t slash = folder.rfind('/');
    // No slash, or a parent of "/", leaves nothing further up to make.
    if (slash == std::string::npos || slash == 0) return false;
    if (!make_folders(folder.substr(0, slash))) return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// A name that is one path component: letters, digits, ".", "_" and "-".
std::string host_part(const std::string& host)
{
    // Cut to 64 bytes, then each byte outside the set becomes "_": "my host/1" gives "my_host_1".
    // An empty result, ".", or ".." becomes "localhost".
    std::string out = host.substr(0, 64);
    for (char& c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            c = '_';
    if (out.empty() || out == "." || out == "..") out = "localhost";
    return out;
}

std::string this_host()
{
    char name[HOST_NAME_MAX + 1] = {};
    // gethostname may not write the last byte, so the zeroed array still ends in a terminator when
    // the name is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string home_of_user()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
    return absolute(found->pw_dir) ? found->pw_dir : "";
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
    // lstat, not stat, so that a link at the path is seen as a link and refused rather than
    // followed.
    if (lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        return refuse(error, why, path + " cannot be read (" + std::strerror(error) + ")");
    }
    if (S_ISLNK(st.st_mode)) return refuse(ENOTDIR, why, path + " is a link");
    if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, why, path + " is not a folder");
    // Another user's folder, or one others may enter, could hold a planted
    // lock or socket: refuse it rather than repair it.
    if (st.st_uid != geteuid()) return refuse(EACCES, why, path + " belongs to another user");
    // Exactly 0700 is required: a setuid, sticky, group or other bit fails. The mode is shown as
    // four octal digits.
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(EACCES, why, path + " is not private (mode " + mode + ")");
    }
    return true;
}

std::string runtime_folder(const runtime_places& places, std::string* why)
{
    if (absolute(places.xdg_runtime_dir)) {
        const std::string folder = without_trailing_slashes(places.xdg_runtime_dir);
        return private_folder(folder, why) ? folder : std::string();
    }
    std::string cache;
    if (absolute(places.xdg_cache_home)) {
        cache = without_trailing_slashes(places.xdg_cache_home);
    } else if (absolute(places.home)) {
        const std::string home = without_trailing_slashes(places.home);
        // A home of "/" gives "/.cache" rather than "//.cache".
        cache = (home == "/" ? "" : home) + "/.cache";
    }
    if (cache.empty()) {
        refuse(ENOENT, why, "there is no runtime folder (XDG_RUNTIME_DIR) and no home folder");
        return "";
    }
    if (!make_folders(cache)) {
        const int error = errno;
        refuse(error, why, cache + " cannot be made (" + std::strerror(error) + ")");
        return "";
    }
    // For cache "/home/u/.cache" and host "box" the folder is "/home/u/.cache/quenor-box".
    const std::string folder = cache + (cache == "/" ? "" : "/") + "quenor-" + host_part(places.host);
    return private_folder(folder, why) ? folder : std::string();
}

std::string runtime_folder(std::string* why)
{
    runtime_places places;
    places.xdg_runtime_dir = secure_getenv("XDG_RUNTIME_DIR");
    places.xdg_cache_home = secure_getenv("XDG_CACHE_HOME");
    places.home = secure_getenv("HOME");
    std::string home;
    // The password database is read only when none of the three values is absolute. places.home
    // then points into the local string, which outlives the call below.
    if (!absolute(places.home) && !absolute(places.xdg_cache_home) && !absolute(places.xdg_runtime_dir)) {
        home = home_of_user();
        places.home = home.c_str();
    }
    places.host = this_host();
    return runtime_folder(places, why);
}

}  // namespace qn::platform

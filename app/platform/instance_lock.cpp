#include "instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qn::platform {

namespace {

instance_lock_result fail(int code, const std::string& text, int* error, std::string* why)
{
    *error = code;
    if (why != nullptr) *why = text;
    return instance_lock_result::failed;
}

std::string without_trailing_slashes(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

instance_lock_result elsewhere(int code, const std::string& text, int* error, std::string* why)
{
    fail(code, text, error, why);
    return instance_lock_result::not_here;
}

// What is planted at `path`, which an open refused with `code`: something
// that is no regular file of ours. "" when nothing is, or it cannot be seen
// (a folder the user may not enter).
std::string planted(const std::string& path, int code, int* planted_code)
{
    *planted_code = code;
    if (code == ELOOP) return path + " is a link";
    if (code == EISDIR) return path + " is a folder";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return path + " is a link";
    if (S_ISDIR(st.st_mode)) return path + " is a folder";
    *planted_code = EINVAL;
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    *planted_code = EACCES;
    if (st.st_uid != geteuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return "";
}

}  // namespace

instance_lock_result take_instance_lock(const std::string& folder, unique_fd* taken, int* error, std::string* why,
                                        lock_call call, const std::string& name)
{
    taken->reset();
    *error = 0;
    if (folder.empty() || folder.front() != '/')
        return fail(EINVAL, "\"" + folder + "\" is not an absolute path", error, why);
    const std::string path = without_trailing_slashes(folder) + "/" + name;
    // No link may point the lock, and its creation, somewhere else; a FIFO
    // planted there must not hold the open.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    unique_fd lock(open(path.c_str(), O_RDWR | O_CREAT | flags, 0600));
    if (!lock && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // A folder we may not write to, or a read-only file system: a lock
        // file already there still takes a lock, which flock takes on a
        // file opened for reading. Without one the folder cannot hold it.
        const int made = errno;
        lock.reset(open(path.c_str(), O_RDONLY | flags));
        if (!lock && errno == ENOENT)
            return elsewhere(made, path + " cannot be made (" + std::strerror(made) + ")", error, why);
    }
    if (!lock) {
        // Only what is planted at the name stops a start; a folder the user
        // may not enter, or any other failure, leaves the lock to another.
        const int code = errno;
        int planted_code = code;
        const std::string what = planted(path, code, &planted_code);
        if (!what.empty()) return fail(planted_code, what, error, why);
        return elsewhere(code, path + " cannot be opened (" + std::strerror(code) + ")", error, why);
    }
    struct stat st {};
    if (fstat(lock.get(), &st) != 0) {
        const int code = errno;
        return elsewhere(code, path + " cannot be read (" + std::strerror(code) + ")", error, why);
    }
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, path + " is not a regular file", error, why);
    // Whoever may open the file may lock it and keep its user out, who
    // would only be told that the program runs.
    if (st.st_uid != geteuid())
        return fail(EACCES, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", error, why);
    // Made private; one that only its user may read stays so.
    if ((st.st_mode & 07177) != 0) (void)fchmod(lock.get(), st.st_mode & 0600);
    while (call(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EINTR) continue;
        if (code == EWOULDBLOCK) return instance_lock_result::already_running;
        // A file system that takes no locks (ENOLCK, ENOTSUP), or none on a
        // file opened for reading (EBADF, as NFS), or fails otherwise.
        return elsewhere(code, path + " cannot be locked (" + std::strerror(code) + ")", error, why);
    }
    *taken = std::move(lock);
    return instance_lock_result::taken;
}

std::string runtime_lock_name(const std::string& config_folder)
{
    if (config_folder.empty()) return kInstanceLockName;
    char text[64];
    struct stat st {};
    if (stat(config_folder.c_str(), &st) == 0) {
        std::snprintf(text, sizeof text, " %llX-%llX", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
    } else {
        // 64-bit FNV-1a of the path.
        uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : without_trailing_slashes(config_folder)) hash = (hash ^ c) * 1099511628211ull;
        std::snprintf(text, sizeof text, " %016llX", static_cast<unsigned long long>(hash));
    }
    return kInstanceLockName + std::string(text);
}

program_lock take_program_lock(const std::string& config_folder,
                               const std::function<std::string(std::string* why)>& runtime_folder, lock_call call)
{
    program_lock out;
    int error = 0;
    std::string beside = "there is no configuration folder";
    instance_lock_result settings = instance_lock_result::not_here;
    if (!config_folder.empty()) {
        settings = take_instance_lock(config_folder, &out.lock, &error, &out.why, call);
        if (settings == instance_lock_result::already_running) out.why.clear();
        if (settings == instance_lock_result::failed || settings == instance_lock_result::already_running) {
            out.result = settings;
            return out;
        }
        if (settings == instance_lock_result::not_here) beside = out.why;
        out.why.clear();
    }
    // A start whose lock beside the settings failed for a while takes only
    // this one: the one that holds that lock holds this one too.
    std::string why;
    const std::string run = runtime_folder(&why);
    instance_lock_result there = instance_lock_result::not_here;
    unique_fd lock;
    if (run.empty()) why = "there is no runtime folder: " + why;
    else there = take_instance_lock(run, &lock, &error, &why, call, runtime_lock_name(config_folder));
    if (there == instance_lock_result::already_running) {
        out.lock.reset();
        out.result = instance_lock_result::already_running;
        return out;
    }
    if (settings == instance_lock_result::taken) {
        out.result = instance_lock_result::taken;
        out.runtime = std::move(lock);
        return out;
    }
    if (there != instance_lock_result::taken) {
        out.result = instance_lock_result::failed;
        out.why = beside + ", and " + why;
        return out;
    }
    out.result = instance_lock_result::taken;
    out.lock = std::move(lock);
    out.note = "The instance lock is kept in the runtime folder " + run + " because " + beside +
               ": a start with another runtime folder is not kept from running.";
    return out;
}

}  // namespace qn::platform

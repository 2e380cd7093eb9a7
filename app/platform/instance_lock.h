// One program per settings file: an exclusive lock on a file beside the
// settings it protects, so that two starts that share the settings never run
// together, whatever else differs in their environment.
#pragma once

#include <sys/file.h>

#include <functional>
#include <string>

#include "qn_unique_fd.h"

namespace qn::platform {

// The lock file's name in its folder.
inline constexpr const char* kInstanceLockName = "Lumivex Instance Mutex.";

// not_here: the lock cannot be taken in the folder (the user may not enter
// or write to it, its file system refuses locks, also on a file opened for
// reading, or anything else fails) though nothing is planted at the name;
// another folder may be tried.
enum class instance_lock_result { taken, already_running, failed, not_here };

// How a lock is taken: flock, or a stand-in for a file system that refuses it.
using lock_call = int (*)(int fd, int operation);

// Locks `name` (kInstanceLockName unless given) in `folder`. taken: `*lock` holds the lock while it
// lives (kept from children: close-on-exec). already_running: another
// process holds it. failed and not_here: `*error` is the errno, and `*why`
// (when given) says in a few words what is wrong. failed only for what is
// planted at the name, which is never followed or trusted: a link (ELOOP), a
// folder (EISDIR), anything but a regular file (EINVAL) and another user's
// file (EACCES), which could otherwise hold the lock against its user; and
// for a folder that is no absolute path (EINVAL). A lock file of ours that
// others may open is made private (0600 at most); one we may only read
// still takes the lock.
// `*lock` is empty unless taken. The file is never removed: a process that
// opened it before the removal would lock a file the next one no longer sees.
instance_lock_result take_instance_lock(const std::string& folder, unique_fd* lock, int* error,
                                        std::string* why = nullptr, lock_call call = ::flock,
                                        const std::string& name = kInstanceLockName);

// The name of the lock in the runtime folder for the settings in
// `config_folder`: kInstanceLockName and the folder's device and inode (or,
// when it cannot be looked at, a hash of its path), so that starts on other
// settings that share the runtime folder do not meet there; kInstanceLockName
// alone for none ("").
std::string runtime_lock_name(const std::string& config_folder);

struct program_lock {
    instance_lock_result result = instance_lock_result::failed;
    // taken: the lock beside the settings, or where that folder takes none,
    // the runtime folder's; and the runtime folder's as well when both were
    // taken.
    unique_fd lock;
    unique_fd runtime;
    // failed: what is wrong, for the box.
    std::string why;
    // For the log, once: where the lock is when it is not beside the
    // settings, and why.
    std::string note;
};

// The program's lock, beside its settings in `config_folder`, and in the
// runtime folder that `runtime_folder` gives ("" with its reason in *why
// when there is none) under runtime_lock_name() as well, so that any two
// starts on one settings file meet in at least one of them, however either
// fails at the other: taken, already_running (either is held), or failed
// (what is planted beside the settings, or neither could be taken, and why).
// Where there is no configuration folder ("") or the lock cannot be taken
// there (not_here), `note` says that only the runtime folder's holds, and
// why.
program_lock take_program_lock(const std::string& config_folder,
                               const std::function<std::string(std::string* why)>& runtime_folder,
                               lock_call call = ::flock);

}  // namespace qn::platform

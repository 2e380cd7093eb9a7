// One program per user: an exclusive lock on a file in the runtime folder.
#pragma once

#include <string>

#include "qn_unique_fd.h"

namespace qn::platform {

// The lock file's name in the runtime folder.
inline constexpr const char* kInstanceLockName = "Lumivex Instance Mutex.";

enum class instance_lock_result { taken, already_running, failed };

// Locks kInstanceLockName in `runtime_folder` (made private by
// runtime_folder()). taken: `*lock` holds the lock while it lives (kept from
// children: close-on-exec). already_running: another process holds it.
// failed: `*error` is the errno (ELOOP for a link planted at the name, EISDIR
// for a folder there). `*lock` is empty unless taken. The file is never
// removed: a process that opened it before the removal would lock a file the
// next one no longer sees.
instance_lock_result take_instance_lock(const std::string& runtime_folder, unique_fd* lock, int* error);

}  // namespace qn::platform

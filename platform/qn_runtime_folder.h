// The per-user runtime folder that holds the program's instance lock and the
// message layer's sockets. Nothing is cached: every caller checks afresh, so
// a folder swapped under a running program is refused at its next use.
#pragma once

#include <string>

namespace qn::platform {

// Makes `path` with mode 0700 when it is missing, then checks without
// following links that it is a folder of the effective user with mode 0700.
// false with errno set (EACCES for a folder that is not ours or not private,
// ENOTDIR for a link or any other file), and in *why, when given, a few
// words on what is wrong with it ("/run/x is not private (mode 0755)").
bool private_folder(const std::string& path, std::string* why = nullptr);

// Where the runtime folder is looked for: the values of XDG_RUNTIME_DIR,
// XDG_CACHE_HOME and HOME (each may be null), and this machine's name.
struct runtime_places {
    const char* xdg_runtime_dir = nullptr;
    const char* xdg_cache_home = nullptr;
    const char* home = nullptr;
    std::string host;
};

// `xdg_runtime_dir` when it is an absolute path. Else a folder inside the
// user's own cache folder (`xdg_cache_home` when absolute, else `home` +
// "/.cache"; made 0700 when missing), named "quenor-" + the host name: no
// other user can make it first, as one can a name in /tmp, and machines
// that share a home folder each keep their own. Checked with private_folder.
// Empty with errno (and *why) set when the folder cannot be made or is not
// private.
std::string runtime_folder(const runtime_places& places, std::string* why = nullptr);

// runtime_folder of this process's environment (read with secure_getenv; a
// HOME that is not absolute gives way to the user's home in the password
// database) and host name.
std::string runtime_folder(std::string* why = nullptr);

}  // namespace qn::platform

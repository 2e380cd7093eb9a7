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

// `xdg_runtime_dir` when it is an absolute path, else `tmp_base` +
// "/quenor-<uid>"; checked with private_folder. Empty with errno (and *why)
// set when the folder cannot be made or is not private.
std::string runtime_folder(const char* xdg_runtime_dir, const std::string& tmp_base = "/tmp",
                           std::string* why = nullptr);

// runtime_folder of this process's $XDG_RUNTIME_DIR (read with secure_getenv).
std::string runtime_folder(std::string* why = nullptr);

}  // namespace qn::platform

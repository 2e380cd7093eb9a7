// The user's folders and the running program's local configuration folder,
// which holds its settings. The engine hands the folder out and the program
// takes its instance lock there before its engine exists: both get it from
// here, so that the lock always lies beside the settings it protects.
#pragma once

#include <string>

namespace qn::platform {

// HOME when it is absolute, else the user's home in the password database;
// "" when neither gives one.
std::string home_folder();

// ${env:-home/fallback}; "" when neither gives an absolute folder. An empty
// or relative value would make a folder depend on the current folder: it
// counts as unset.
std::string xdg_folder(const char* env, const char* fallback);

// Like mkdir -p; whatever it has to make is private to the user. Whether
// `folder` is a folder now.
bool make_folders(const std::string& folder);

// The running program's path as /proc/self/exe gave it when this library was
// loaded, fixed for the run; "" when it could not be read.
std::string program_path();

// `link`, a reading of /proc/self/exe, less the " (deleted)" that the kernel
// adds once the running file was replaced or removed: the name it was started
// by. A file that is really so named and is the running one keeps it.
std::string running_file_name(std::string link);

// ${XDG_CONFIG_HOME:-$HOME/.config}/ + the running program's file name
// (program_path) without its extension, made where missing, with its trailing "/"; "" when
// there is no home or the folder cannot be made.
std::string config_folder();

}  // namespace qn::platform

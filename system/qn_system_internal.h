// Calls shared by the system module's own units. Nothing here crosses the
// library boundary: the core sees only system_init and system_term.
#pragma once

#include <string>

#include "qn_api.h"

namespace qn::sys {

// The program name, folder and file slots (populate's first installer).
void install_files(p_qn engine);

// The full path of the running program, "" when it cannot be read.
std::string program_path();

// Where the string-resource file is looked for, given the program folder
// with its trailing '/': beside the program, else "../qn_core/" from there.
// Empty when the folder is not absolute: the file is never taken from the
// current folder.
std::string resource_file_path(p_qn engine, const std::string& program_folder);

}  // namespace qn::sys

// Calls shared by the system module's own units. Nothing here crosses the
// library boundary: the core sees only system_init and system_term.
#pragma once

#include <istream>
#include <string>

#include "qn_api.h"

namespace qn::sys {

// The core engine of the engine last given to system_init; NULL before.
p_qn core_engine();

// The messaging part: its eight slots and its four stages.
void install_messaging(p_qn engine);
int64_t messages_initiate(p_qn engine);
int64_t messages_start(p_qn engine);
int64_t messages_stop(p_qn engine);
int64_t messages_terminate(p_qn engine);

// The parameter tree: its fourteen slots and its four stages.
void install_parameters(p_qn engine);
int64_t parameters_initiate(p_qn engine);
int64_t parameters_start(p_qn engine);
int64_t parameters_stop(p_qn engine);
int64_t parameters_terminate(p_qn engine);

// The program name, folder and file slots (populate's first installer).
void install_files(p_qn engine);

// The state, type and value texts of the sys sub-table.
void install_value_texts(p_qn engine);

// The text services of the str sub-table, the ordering comparison in place
// of the core's equality test among them.
void install_text(p_qn engine);

// The calendar and time-stamp slots of the sys sub-table.
void install_time(p_qn engine);

// The place a live time stamp holds in the process's table, -1 for any
// other handle.
int64_t time_stamp_place(void* handle);

// The string-resource lookup, in place of the core's that knows no code.
void install_string_resource(p_qn engine);

// Reads the string-resource file at path into the table. A missing file (or
// anything but a regular file), or a code that cannot be read, is shown in a
// box; rows read before a bad line stay.
void load_string_resources(p_qn engine, void* table, const std::string& path);

// The reading itself: false when it stopped at a code it could not read or
// that does not fit in 64 bits.
bool read_string_resources(p_qn engine, void* table, std::istream& in);

// The full path of the running program, "" when it cannot be read.
std::string program_path();

// Where the string-resource file is looked for, given the program folder
// with its trailing '/': beside the program, else "../qn_core/" from there.
// Empty when the folder is not absolute: the file is never taken from the
// current folder. Only a regular file beside the program counts.
std::string resource_file_path(p_qn engine, const std::string& program_folder);

// Whether path names a regular file once links are followed: a FIFO or a
// device would block a reader or never end.
bool regular_file(const std::string& path);

}  // namespace qn::sys

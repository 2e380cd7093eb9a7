// The log file "LumiLog.txt": made empty at the start and written one line
// per log sentence. Never another file than the user's own regular one.
#pragma once

#include <string>

#include "qn_unique_fd.h"

namespace lumivex {

class TLogFile {
public:
    // Creates the file at `path` or makes the one there empty; leaves it
    // open for writing. Empty when it is; otherwise why not (the file was
    // left as it was).
    std::string Open(const std::string& path);
    // One line: the milliseconds since the machine started, " - ", `text`
    // with line breaks as blanks. The errno of a failed write, which closes
    // the file; 0 when written whole.
    int WriteLine(const std::string& text);
    void Close() { fd_.reset(); }
    bool IsOpen() const { return static_cast<bool>(fd_); }

private:
    qn::platform::unique_fd fd_;
};

}  // namespace lumivex

// The system's text for an errno value, safe in any thread (strerror may
// share one buffer between threads).
#pragma once

#include <string.h>

#include <string>

namespace qn::platform {

inline std::string error_text(int error)
{
    char buffer[256];
    // The GNU form: the text may or may not be in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace qn::platform

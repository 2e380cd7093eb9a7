#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "qn_internal.h"

namespace qn {

void qn_assert_fail(const char* expr, const char* file, int line)
{
    // No heap here: the failure may be the heap's.
    char text[1024];
    std::snprintf(text, sizeof text, "QN assertion failed: %s, file %s, line %d", expr ? expr : "", file, line);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);

    // The log procedures hear of it too, once: an assertion raised while
    // they run ends the process at once.
    static std::atomic<bool> logging{false};
    if (!logging.exchange(true)) {
        try {
            qn_log_dispatch_fatal(QN_NOTIFY_ERROR_ABORT, text);
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace qn

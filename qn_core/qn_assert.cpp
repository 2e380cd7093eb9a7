#include <cstdio>
#include <cstdlib>

#include "qn_internal.h"

namespace qn {

void qn_assert_fail(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "QN assertion failed: %s, file %s, line %d\n", expr ? expr : "", file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qn

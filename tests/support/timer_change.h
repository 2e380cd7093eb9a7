// A change that a timer diagram reports for one of its event pairs, as the
// tests record them.
#pragma once

#include <cstdint>

namespace qn::test {

struct TimerChange {
    int32_t index;
    bool enabled;
    int32_t on;
    int32_t off;
    bool operator==(const TimerChange&) const = default;
};

}  // namespace qn::test

// Light source states the simulator starts from, shared by the tests and
// benchmarks that need the same device.
#pragma once

#include "lumisim.h"

namespace qn::test {

// Each channel off, under USB control with high gain, scale and boost: a
// close has all five settings of each to hand back.
inline lumisim::State all_to_hand_back()
{
    lumisim::State s;
    for (lumisim::Channel& c : s.channels) {
        c.on = false;
        c.usb_control = c.high_gain = c.scale = c.boost = true;
    }
    return s;
}

}  // namespace qn::test

// What the timer frames call in their timer window. The window implements
// it and hands itself to the frames it builds; what a controller frame needs
// of its controller's user record and controller window it asks the hub
// (main_hub.h), which the window hands on to it.
#pragma once

#include <cstdint>

#include "comport_ctrl.h"

namespace lumivex {

class TTimerFrameHost {
public:
    virtual void ArrangeFrames() = 0;
    // The diagram whose first timer record is `timer` takes the records'
    // values.
    virtual void RefreshDiagram(PLxTmr timer) = 0;
    virtual void RefreshCycles() = 0;
    virtual void SetShowTTL(PLumivex controller, bool show) = 0;

    // The controller's settings section: RunInclude := include, also
    // written as "RunInclude"; "LastCycles".
    virtual void SetRunInclude(PLumivex controller, bool include) = 0;
    virtual void WriteLastCycles(PLumivex controller, int64_t cycles) = 0;

protected:
    ~TTimerFrameHost() = default;
};

}  // namespace lumivex

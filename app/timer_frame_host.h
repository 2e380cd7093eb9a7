// What the timer frames call outside themselves: the timer window and, for a
// controller frame, its controller's user record, settings section and
// controller window. The timer window implements it and hands itself to the
// frames it builds.
#pragma once

#include <cstdint>

#include "comport_ctrl.h"

namespace lumivex {

class TTimerFrameHost {
public:
    // The timer window.
    virtual void ArrangeFrames() = 0;
    // The diagram whose first timer record is `timer` takes the records'
    // values.
    virtual void RefreshDiagram(PLxTmr timer) = 0;
    virtual void RefreshCycles() = 0;
    virtual void SetShowTTL(PLumivex controller, bool show) = 0;

    // The controller's user record and its settings section.
    virtual bool UseAux(PLumivex controller) = 0;
    virtual bool RunInclude(PLumivex controller) = 0;
    // RunInclude := include, also written as "RunInclude" to the section.
    virtual void SetRunInclude(PLumivex controller, bool include) = 0;
    // "LastCycles" of the section.
    virtual void WriteLastCycles(PLumivex controller, int64_t cycles) = 0;

    // The controller window: its running state (BusyRunning), the device's
    // display of its timers (a box until the user closes it) and the window
    // itself, shown and brought to the front.
    virtual void SetRunning(PLumivex controller, bool running) = 0;
    virtual void ShowLEDTimers(PLumivex controller) = 0;
    virtual void ShowAuxTimers(PLumivex controller) = 0;
    virtual void ShowController(PLumivex controller) = 0;

protected:
    ~TTimerFrameHost() = default;
};

}  // namespace lumivex

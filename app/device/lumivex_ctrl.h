// Bringing a light source into contact and out of it again: the empty record,
// its serial number, the connect that reads the whole device state and the
// close that hands the channels back.
#pragma once

#include <cstdint>

#include "comport_ctrl.h"

namespace lumivex {

void ClearLumivex(PLumivex Lumivex);

// 5, or -100011 when the text does not fit; a nil text gives "0x0000" and 0.
int64_t LoadSerialNumber(qn::p_qn engine, PLumivex Lumivex, qn::p_qn_str serial, uint64_t* number);

// The longest a connect's exchanges may take in all, the close after a
// failed one included. A sound light source needs a few milliseconds an
// exchange (53 of them), one paced on the wire with 40 ms of processing each
// about 2.3 s; the step that the bound cuts off fails the connect, as a
// failed one does, and its close then hands back under a bound of its own.
inline constexpr int64_t kLumivexConnectBoundMs = 10000;
// The longest a close may spend handing the channels back, counted from the
// close itself wherever it runs. The port is closed anyway.
inline constexpr int64_t kLumivexCloseBoundMs = 10000;

// 5, the open's failure code, or -100104 when a step failed or the connect
// ran past its bound (the port is then closed).
int64_t LumivexConnect(qn::p_qn engine, void* modulet, int32_t comport, PLumivex Lumivex);

// Drops USB control and, when the device's status was read, switches every
// channel on without high gain, scale or boost (within kLumivexCloseBoundMs
// of its own), and closes the port. While a request to end waits that the
// program has not taken (QuitPending), it leaves the port to the quit.
void LumivexClose(qn::p_qn engine, PLumivex Lumivex);

// A failure procedure for closes away from the GUI thread: closes the port,
// reports nothing.
void CloseOnFailure(PLumivex Lumivex);

}  // namespace lumivex

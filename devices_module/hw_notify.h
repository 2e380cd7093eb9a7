// The device-change watch: a udev monitor (subsystems tty and usb) on a
// thread of its own. Each burst of events leads to one call of the rescan
// procedure; a serial port's arrival also reaches the arrival procedure.
#pragma once

#include <atomic>
#include <cstdint>

#include "qn_api.h"

namespace qn {

struct t_dev_user_record;

using f_hw_arrival_proc = void (*)(p_qn engine, t_dev_user_record* user, p_sysstr name);
using f_hw_rescan_proc = void (*)(p_qn engine, t_dev_user_record* user);

// Starts the watch unless it runs; a running watch keeps the engine, record
// and procedures of its first opening. The second procedure is never called.
bool hw_notify_open(p_qn engine, t_dev_user_record* user, f_hw_arrival_proc arrival, f_hw_arrival_proc second,
                    f_hw_rescan_proc rescan);
// Stops the watch and waits for its thread; harmless when nothing runs.
void hw_notify_close();

// Receives the watch's progress texts.
extern std::atomic<void (*)(const char* text)> hw_notify_debug_proc;

// Watch threads alive now: 0 or 1.
int64_t hw_notify_watch_threads();

}  // namespace qn

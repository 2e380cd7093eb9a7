// Linux layers inside the core library that stand in for the operating
// system services the engine was designed around.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qn_api.h"

namespace qn {

// The device node the COM registry holds for `number`; empty when none.
std::string qn_platform_com_node(int64_t number);
void qn_platform_com_reset_for_tests();

// The descriptor qn_platform_quit_watch names, set without telling the
// system module; returns the one it replaces.
int qn_quit_watch_set(int fd);

// A wait that a request to end shortens (qn_platform_quit_watch): poll fd()
// beside the wait's own descriptors while it is not -1 and hand its revents
// to noticed(); limit() then gives the wait's deadline, no later than the
// grace after the request was seen (at once for a descriptor the thread
// named for itself, qn_platform_quit_watch_thread).
class quit_grace {
public:
    quit_grace();
    int fd() const { return fd_; }
    void noticed(short revents, std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point limit(std::chrono::steady_clock::time_point deadline) const;

private:
    int fd_;
    bool at_once_;
    std::optional<std::chrono::steady_clock::time_point> limit_;
};

// Serial ports. A handle is the address of a port record of ours, never a
// bare descriptor: 0 means "no port" and descriptor 0 is standard input.
enum class qn_serial_status { ok, failed, timed_out };

struct qn_serial_result {
    qn_serial_status status;
    int error;          // errno describing the failure
    int64_t transferred;
};

// Opens a device path exclusively, raw 8N1 at 115200. Returns the handle or
// NULL with `*error` set and `*setup_failed` telling a refused set-up from a
// failed open.
void* qn_serial_open(const char* path, int* error, bool* setup_failed);
// Closes a live handle; false (with `*error`) when it is not live or the
// close failed.
bool qn_serial_close(void* handle, int* error);
bool qn_serial_is_live(void* handle);
// A read ends after 500 + 100 n ms, or 250 ms after the latest byte; a write
// after 500 + 100 n ms; either, as a time-out, once the grace after a request
// to end has passed, or at the calling thread's bound (qn_platform_comm_bound),
// as the drain does. A hang-up fails at once.
qn_serial_result qn_serial_read(void* handle, char* buffer, int64_t count);
// A read that reaches no port took nothing in (qn_platform_comm_last_read).
void qn_serial_forget_last_read();
qn_serial_result qn_serial_write(void* handle, const char* buffer, int64_t count);
// Discards pending input. When something was pending, goes on until no byte
// came for `quiet_ms`, at most `max_ms` in all. Returns the bytes discarded,
// -1 for a handle that is not a live port (no system call for handle 0).
int64_t qn_serial_drain(void* handle, int64_t quiet_ms, int64_t max_ms);

}  // namespace qn

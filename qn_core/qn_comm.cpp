// The engine's serial port services: open by number or device path, write,
// read and close, with the port's failures pushed as warnings that carry the
// real system cause.
#include <cerrno>
#include <string>

#include "qn_internal.h"
#include "qn_platform.h"

namespace qn {
namespace {

// The most a single read or write may ask for; count_ok refuses anything above it with EINVAL.
constexpr int64_t kMaxCount = INT32_MAX;

// Every port failure is pushed as a warning through here, with the serial layer's own error placed
// in errno just before the push.
void push(p_qn engine, int64_t code, p_qn_str text, int error)
{
    errno = error;  // the -5 push reads the cause from here
    engine->error_push_str(engine, code, QN_NOTIFY_WARNING, text, 0);
}

constexpr p_qn_str kOpenText = "Engine stalled opening handle for comm port.";

int64_t comm_close(p_qn engine, ph_qn_comm id)
{
    QN_ASSERT(id != nullptr, "NULL != id");
    if (*id == nullptr) return QN_OK;
    void* handle = *id;
    *id = nullptr;
    int error = 0;
    if (!qn_serial_close(handle, &error)) {
        push(engine, QN_SYSTEM_ERROR, "Engine stalled closing handle for comm port.", error);
        return QN_ERR_VALUE;
    }
    return QN_OK;
}

int64_t comm_open_name(p_qn engine, p_qn_str name, ph_qn_comm id)
{
    QN_ASSERT(id != nullptr, "NULL != id");
    // Goes through the engine table, so a replaced close procedure is used. Any open port goes
    // first, and a failed close ends the open with its result.
    int64_t res = engine->sys.comm_close(engine, id);
    if (res != QN_OK) return res;
    int error = 0;
    bool setup_failed = false;
    void* handle = qn_serial_open(name, &error, &setup_failed);
    if (handle == nullptr) {
        // The serial layer opened and locked the node but refused the raw set-up. A path that does
        // not start with a slash comes back instead as a failed open with ENOENT.
        if (setup_failed) {
            push(engine, QN_SYSTEM_ERROR, "Engine stalled setting up handle for comm port.", error);
            return QN_ERR_SETUP;
        }
        push(engine, QN_SYSTEM_ERROR, kOpenText, error);
        return QN_ERR_OPEN;
    }
    *id = handle;
    return QN_OK;
}

int64_t comm_open_number(p_qn engine, int64_t number, ph_qn_comm id)
{
    // Returns before any close, so a port already held in *id stays open here.
    if (number < 1) {
        push(engine, QN_ERR_VALUE, "Engine stalled with comm port number less than 1.", EINVAL);
        return QN_ERR_VALUE;
    }
    // Empty when the registry never gave this number out or its device is unplugged.
    std::string node = qn_platform_com_node(number);
    if (node.empty()) {
        // Fails as a missing device would: the old port goes first.
        int64_t res = engine->sys.comm_close(engine, id);
        if (res != QN_OK) return res;
        push(engine, QN_SYSTEM_ERROR, kOpenText, ENOENT);
        return QN_ERR_OPEN;
    }
    return engine->sys.comm_open_name(engine, node.c_str(), id);
}

// A count the system cannot take as one 32-bit transfer is refused before
// any system call; a negative one would read into the caller's memory.
bool count_ok(p_qn engine, int64_t count, p_qn_str text)
{
    if (count >= 0 && count <= kMaxCount) return true;
    push(engine, QN_SYSTEM_ERROR, text, EINVAL);
    return false;
}

int64_t comm_write(p_qn engine, void* id, char* buffer, int64_t to_write)
{
    constexpr p_qn_str kCountText = "Engine stalled writing correct count to comm port.";
    if (!count_ok(engine, to_write, kCountText)) return QN_ERR_SIZE;
    // A zero count succeeds before the buffer is checked, so a null buffer is accepted with it.
    if (to_write == 0) return QN_OK;
    QN_ASSERT(buffer != nullptr, "NULL != buffer");
    qn_serial_result r = qn_serial_write(id, buffer, to_write);
    if (r.status == qn_serial_status::ok) return QN_OK;
    // A time-out is reported as a short transfer, QN_ERR_SIZE, apart from a failed call; the
    // transferred count is not returned here.
    if (r.status == qn_serial_status::timed_out) {
        push(engine, QN_SYSTEM_ERROR, kCountText, r.error);
        return QN_ERR_SIZE;
    }
    push(engine, QN_SYSTEM_ERROR, "Engine stalled on write command to comm port.", r.error);
    return QN_ERR_WRITE;
}

int64_t comm_read(p_qn engine, void* id, char* buffer, int64_t to_read)
{
    constexpr p_qn_str kCountText = "Engine stalled reading correct count from comm port.";
    // Reset before the count check, so a refused or empty read leaves qn_platform_comm_last_read
    // at zero instead of the previous read's count.
    qn_serial_forget_last_read();
    if (!count_ok(engine, to_read, kCountText)) return QN_ERR_SIZE;
    if (to_read == 0) return QN_OK;
    QN_ASSERT(buffer != nullptr, "NULL != buffer");
    qn_serial_result r = qn_serial_read(id, buffer, to_read);
    if (r.status == qn_serial_status::ok) return QN_OK;
    if (r.status == qn_serial_status::timed_out) {
        push(engine, QN_SYSTEM_ERROR, kCountText, r.error);
        return QN_ERR_SIZE;
    }
    push(engine, QN_SYSTEM_ERROR, "Engine stalled on read command to comm port.", r.error);
    return QN_ERR_READ;
}

}  // namespace

// comm_open_number reaches comm_close and comm_open_name, and comm_open_name reaches comm_close,
// only through this table, so a procedure replaced here changes them too.
void qn_populate_serial(p_qn engine)
{
    auto& s = engine->sys;
    s.comm_write = comm_write;
    s.comm_read = comm_read;
    s.comm_close = comm_close;
    s.comm_open_name = comm_open_name;
    s.comm_open_number = comm_open_number;
}

}  // namespace qn

// The engine interface shared by every library of the system: the control
// set and its procedure types, the typed value, handles, result codes,
// notify flags, module commands, memory-use identifiers and string-resource
// codes. Libraries built apart from one another meet only through this file,
// so nothing here may change size or place once released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

namespace qn {

// ---------------------------------------------------------------- record ---

struct _s_qn_ctrl_set_1_1;
using p_qn = _s_qn_ctrl_set_1_1*;

inline constexpr uint64_t QN_CTRL_SET_VERSION = 0x0000000100000001ULL;
inline constexpr uint64_t QN_CTRL_SET_SIZE = 102608;

// ------------------------------------------------------- pointer types ---

using p_qn_str = const char*;        // UTF-8, zero-terminated
using pp_qn_str = const char**;
using p_sysstr = const char16_t*;    // UTF-16, zero-terminated
using pp_sysstr = const char16_t**;

using p_qn_error_code = int64_t*;
using p_qn_sint = int64_t*;
using p_qn_index = int64_t*;
using p_qn_bool = int64_t*;
using p_qn_notify_flag = uint64_t*;
using p_qn_uint = uint64_t*;
using p_qn_msg_size = uint64_t*;
using p_qn_real = double*;
using p_qn_time = double*;
using p_qn_pointer = void**;
using pp_qn_msg_pkt = void**;

// A handle is the address of an engine-owned record; these point at one.
using ph_qn_module = void**;
using ph_qn_comm = void**;
using ph_qn_thread = void**;
using ph_qn_index_list = void**;
using ph_qn_parameter = void**;
using ph_qn_param_ntfy = void**;

// ---------------------------------------------------------- typed value ---

using s_qn_datum_info = uint64_t;
using p_qn_datum_info = uint64_t*;
using pp_qn_datum_info = uint64_t**;

union t_qn_datum {
    uint64_t uint;
    int64_t sint;
    double real;
    const char* str;
    const char16_t* sysstr;
    void* ptr;
};
static_assert(sizeof(t_qn_datum) == 8);
using p_qn_datum = t_qn_datum*;

struct _s_qn_typed_datum {
    s_qn_datum_info info;
    t_qn_datum value;
};
static_assert(sizeof(_s_qn_typed_datum) == 16);
using p_qn_typed_datum = _s_qn_typed_datum*;

inline constexpr uint64_t QN_DATUM_SET = 1ULL << 0;
inline constexpr uint64_t QN_DATUM_OWNS = 1ULL << 1;
inline constexpr uint64_t QN_DATUM_IN_USE = 1ULL << 2;
inline constexpr unsigned QN_DATUM_TYPE_SHIFT = 52;
inline constexpr uint64_t QN_DATUM_TYPE_MASK = 0xFFFULL << QN_DATUM_TYPE_SHIFT;

inline constexpr uint64_t QN_TYPE_NONE = 0;
inline constexpr uint64_t QN_TYPE_STATE = 1;
inline constexpr uint64_t QN_TYPE_SINT = 2;
inline constexpr uint64_t QN_TYPE_UINT = 3;
inline constexpr uint64_t QN_TYPE_REAL = 4;
inline constexpr uint64_t QN_TYPE_STR = 5;
inline constexpr uint64_t QN_TYPE_SYSSTR = 6;
inline constexpr uint64_t QN_TYPE_POINTER = 7;
inline constexpr uint64_t QN_TYPE_HANDLE = 8;
inline constexpr uint64_t QN_TYPE_BOOL = 10;
inline constexpr uint64_t QN_TYPE_TIME = 11;
inline constexpr uint64_t QN_TYPE_ACTION = 12;
inline constexpr uint64_t QN_TYPE_ANY = 0xEFF;

// Flags of f_qn_datum_assign: the types must match; a raw copy of all 16
// bytes.
inline constexpr uint64_t QN_ASSIGN_CHECK_TYPE = 1;
inline constexpr uint64_t QN_ASSIGN_RAW = 2;

// The value an action datum holds to ask for its stored action to run.
inline constexpr uint64_t QN_ACTION_EXECUTE = 0x1FFFFFFFFFFFFFFFULL;

constexpr uint64_t qn_datum_type(s_qn_datum_info info) { return info >> QN_DATUM_TYPE_SHIFT; }
constexpr s_qn_datum_info qn_datum_with_type(s_qn_datum_info info, uint64_t type)
{
    return (info & ~QN_DATUM_TYPE_MASK) | ((type & 0xFFF) << QN_DATUM_TYPE_SHIFT);
}

// --------------------------------------------------------- result codes ---

inline constexpr int64_t QN_FALSE = 0;
inline constexpr int64_t QN_TRUE = 1;
inline constexpr int64_t QN_OFF = 2;
inline constexpr int64_t QN_ON = 3;
inline constexpr int64_t QN_NONE = 4;
inline constexpr int64_t QN_OK = 5;
inline constexpr int64_t QN_CANCEL = 6;
inline constexpr int64_t QN_DUPLICATE = 8;
inline constexpr int64_t QN_TEST = 9;
inline constexpr int64_t QN_UNINITIATED = 10;
inline constexpr int64_t QN_INITIATED = 11;
inline constexpr int64_t QN_RUNNING = 12;
inline constexpr int64_t QN_FULL = 13;
inline constexpr int64_t QN_EMPTY = 14;
inline constexpr int64_t QN_ALREADY = 15;
inline constexpr int64_t QN_ERROR = -1;
inline constexpr int64_t QN_WARNING = -2;
inline constexpr int64_t QN_INVALID = -3;
inline constexpr int64_t QN_CONFLICT = -4;
inline constexpr int64_t QN_SYSTEM_ERROR = -5;
inline constexpr int64_t QN_RESOURCES = -6;
inline constexpr int64_t QN_UNSUPPORTED = -7;
inline constexpr int64_t QN_IDLE = -8;
inline constexpr int64_t QN_NOT_FOUND = -9;
inline constexpr int64_t QN_NOT_READY = -10;
inline constexpr int64_t QN_NOT_OPEN = -11;
inline constexpr int64_t QN_TIMEOUT = -12;
inline constexpr int64_t QN_ABORT = -13;
inline constexpr int64_t QN_INVALID_AS = INT64_MAX;

inline constexpr int64_t QN_ERR_ENGINE = -100000;
inline constexpr int64_t QN_ERR_VERSION = -100001;
inline constexpr int64_t QN_ERR_NULL = -100002;
inline constexpr int64_t QN_ERR_NAME = -100003;
inline constexpr int64_t QN_ERR_HANDLE = -100004;
inline constexpr int64_t QN_ERR_RANGE = -100005;
inline constexpr int64_t QN_ERR_SIZE = -100006;
inline constexpr int64_t QN_ERR_VALUE = -100008;
inline constexpr int64_t QN_ERR_STRING = -100011;
inline constexpr int64_t QN_ERR_COMMAND = -100013;
inline constexpr int64_t QN_ERR_TYPE = -100014;
inline constexpr int64_t QN_ERR_EXCEPTION = -100100;
inline constexpr int64_t QN_ERR_DUPLICATE = -100102;
inline constexpr int64_t QN_ERR_OPEN = -100103;
inline constexpr int64_t QN_ERR_READ = -100104;
inline constexpr int64_t QN_ERR_WRITE = -100105;
inline constexpr int64_t QN_ERR_SETUP = -100106;

// Every state and result code with its constant's name, in one list so that
// tables of names and tests cannot drift from the constants above.
#define QN_RESULT_CODES(X)                                                     \
    X(QN_FALSE) X(QN_TRUE) X(QN_OFF) X(QN_ON) X(QN_NONE) X(QN_OK)              \
    X(QN_CANCEL) X(QN_DUPLICATE) X(QN_TEST) X(QN_UNINITIATED)                  \
    X(QN_INITIATED) X(QN_RUNNING) X(QN_FULL) X(QN_EMPTY) X(QN_ALREADY)         \
    X(QN_ERROR) X(QN_WARNING) X(QN_INVALID) X(QN_CONFLICT)                     \
    X(QN_SYSTEM_ERROR) X(QN_RESOURCES) X(QN_UNSUPPORTED) X(QN_IDLE)            \
    X(QN_NOT_FOUND) X(QN_NOT_READY) X(QN_NOT_OPEN) X(QN_TIMEOUT) X(QN_ABORT)   \
    X(QN_INVALID_AS) X(QN_ERR_ENGINE) X(QN_ERR_VERSION) X(QN_ERR_NULL)         \
    X(QN_ERR_NAME) X(QN_ERR_HANDLE) X(QN_ERR_RANGE) X(QN_ERR_SIZE)             \
    X(QN_ERR_VALUE) X(QN_ERR_STRING) X(QN_ERR_COMMAND) X(QN_ERR_TYPE)          \
    X(QN_ERR_EXCEPTION) X(QN_ERR_DUPLICATE) X(QN_ERR_OPEN) X(QN_ERR_READ)      \
    X(QN_ERR_WRITE) X(QN_ERR_SETUP)

// Not results: the NULL handle and the "no index" answer.
inline constexpr void* QN_INVALID_AS_HANDLE = nullptr;
inline constexpr int64_t QN_INVALID_AS_INDEX = -1;

// --------------------------------------------------------- notify flags ---

inline constexpr uint64_t QN_NOTIFY_LEVEL_MASK = 0xFF;
inline constexpr uint64_t QN_NOTIFY_NONE = 0;
inline constexpr uint64_t QN_NOTIFY_TEST = 1;
inline constexpr uint64_t QN_NOTIFY_INFORMATION = 9;
inline constexpr uint64_t QN_NOTIFY_NOTIFICATION = 17;
inline constexpr uint64_t QN_NOTIFY_WARNING = 25;
inline constexpr uint64_t QN_NOTIFY_ERROR_CONTINUE = 33;
inline constexpr uint64_t QN_NOTIFY_ERROR_ABORT = 41;
inline constexpr uint64_t QN_NOTIFY_ERROR_EXCEPTION = 49;
inline constexpr uint64_t QN_NOTIFY_SHOW = 0x100;
inline constexpr uint64_t QN_NOTIFY_FOCUS = 0x200;

// ------------------------------------------------------ module commands ---

inline constexpr uint64_t QN_MOD_CMD_TEST = 4096;
inline constexpr uint64_t QN_MOD_CMD_STATE = 4097;
inline constexpr uint64_t QN_MOD_CMD_INITIATE = 4098;
inline constexpr uint64_t QN_MOD_CMD_START = 4099;
inline constexpr uint64_t QN_MOD_CMD_STOP = 4100;
inline constexpr uint64_t QN_MOD_CMD_TERMINATE = 4101;
inline constexpr uint64_t QN_MOD_CMD_STRING = 4102;
inline constexpr uint64_t QN_MOD_CMD_POPULATE = 4104;
inline constexpr uint64_t QN_MOD_MSG_FIRST = 0x100000;
inline constexpr uint64_t QN_CORE_MSG_CHECK = 0x100001;

// --------------------------------- memory-use and string-resource codes ---

// Each memory-use identifier is also a string-resource code whose text says
// what a block is for; both lists feed the shipped resource file's checks.
#define QN_MEM_IDS(X)                                                          \
    X(QN_MEM_HASH_TABLE, 4096) X(QN_MEM_HASH_BUCKETS, 4097)                    \
    X(QN_MEM_HASH_ENTRY, 4098) X(QN_MEM_HASH_COUNTS, 4099)                     \
    X(QN_MEM_MODULE, 4100) X(QN_MEM_UNMANAGED_STR, 4101)                       \
    X(QN_MEM_MODULE_NAME, 4102) X(QN_MEM_TABLE_REGISTRY, 4103)                 \
    X(QN_MEM_TABLE, 4104) X(QN_MEM_TABLE_NAME, 4105)                           \
    X(QN_MEM_TABLE_ROWS, 4106) X(QN_MEM_DATUM_ARRAY, 4109)                     \
    X(QN_MEM_TABLE_COLUMNS, 4110) X(QN_MEM_HEX_TEXT, 4113)                     \
    X(QN_MEM_STR_BUFFER, 4116) X(QN_MEM_SYSSTR_BUFFER, 4117)                   \
    X(QN_MEM_MODULE_ARRAY, 4118) X(QN_MEM_STR_INTO_BUFFER, 4119)               \
    X(QN_MEM_SESSION_UID, 4122) X(QN_MEM_SESSION_UIDS, 4123)                   \
    X(QN_MEM_SESSION_COLLECTION, 4124) X(QN_MEM_SESSION_REGISTRY, 4125)        \
    X(QN_MEM_COLLECTION_NAME, 4126) X(QN_MEM_UID_NAME, 4127)                   \
    X(QN_MEM_NOTIFY_ENTRY, 4128) X(QN_MEM_ERROR, 4129)                         \
    X(QN_MEM_STR_SERVICE, 4131) X(QN_MEM_RELEASED_STR, 4132)                   \
    X(QN_MEM_GLOBAL_NOTIFY, 4133) X(QN_MEM_MEM_RECORDS, 4134)                  \
    X(QN_MEM_MEM_RECORD, 4135) X(QN_MEM_PARAM_NODE, 4136)                      \
    X(QN_MEM_COLUMN_NAME, 4139) X(QN_MEM_TARGET_CONNECTION, 4140)              \
    X(QN_MEM_DEVICE_WATCH, 4141) X(QN_MEM_DATUM_STACK, 4143)                   \
    X(QN_MEM_CHANNEL, 4144) X(QN_MEM_CHANNEL_CONNECTION, 4145)                 \
    X(QN_MEM_INDEX_LIST, 4147) X(QN_MEM_MODULE_PAD, 4148)                      \
    X(QN_MEM_MSG_MODULE, 4149) X(QN_MEM_PARAM_MODULE, 4150)

#define QN_RES_CODES(X)                                                        \
    X(QN_RES_MOD_DUPLICATE, 0x100000001) X(QN_RES_SESS_BAD_COLLECTION, 0x101000001) \
    X(QN_RES_SESS_UID_NAME, 0x101000003) X(QN_RES_SESS_UID_CLOSE, 0x101000004) \
    X(QN_RES_SESS_UID_DATUM, 0x101000005) X(QN_RES_LIB_NO_FILE, 0x101000006)   \
    X(QN_RES_LIB_LOAD, 0x101000007) X(QN_RES_TIMER_NO_SLOT, 0x101000009)       \
    X(QN_RES_TIMER_START, 0x10100000A) X(QN_RES_HASH_KEY_UTF8, 0x10100000B)    \
    X(QN_RES_SESS_OPEN, 0x101000014) X(QN_RES_TIMER_KILL, 0x101000015)         \
    X(QN_RES_TABLE_COLUMN_TYPE, 0x101000017) X(QN_RES_TABLE_COLUMN_INDEX, 0x101000019) \
    X(QN_RES_DATUM_ARRAY_COLUMNS, 0x101000020) X(QN_RES_TABLE_ADD_COLUMNS, 0x101000021) \
    X(QN_RES_TABLE_ADD_TABLE, 0x101000022) X(QN_RES_TABLE_ADD_SIZE, 0x101000023) \
    X(QN_RES_TABLE_ADD_TYPE, 0x101000024) X(QN_RES_TABLE_FIND_TABLE, 0x101000026) \
    X(QN_RES_TABLE_FIND_COLUMN, 0x101000027) X(QN_RES_TABLE_ADD_POSITION, 0x101000029) \
    X(QN_RES_TABLE_ADD_DUPLICATE, 0x10100002B) X(QN_RES_TABLE_RETRIEVE_ROW, 0x10100002D) \
    X(QN_RES_TABLE_RETRIEVE_COLUMN, 0x10100002E) X(QN_RES_TABLE_FIND_TYPE, 0x101000031) \
    X(QN_RES_LIB_NOT_LISTED, 0x101000039) X(QN_RES_LIB_FREE, 0x10100003A)      \
    X(QN_RES_STAMP_FULL, 0x10100003C) X(QN_RES_STAMP_HANDLE, 0x10100003D)      \
    X(QN_RES_STAMP_COUNTER, 0x10100003E) X(QN_RES_STAMP_READ, 0x10100003F)     \
    X(QN_RES_STAMP_HANDLE_US, 0x101000040) X(QN_RES_STAMP_HANDLE_STOP, 0x101000042) \
    X(QN_RES_TIME_ENCODE, 0x101000047) X(QN_RES_TABLE_INFO_TABLE, 0x101000049) \
    X(QN_RES_TABLE_INFO_COLUMN, 0x10100004A) X(QN_RES_TABLE_FREE_TYPE, 0x10100004B) \
    X(QN_RES_TABLE_FREE_FAILED, 0x10100004D) X(QN_RES_MOD_TEST, 0x10100004E)   \
    X(QN_RES_MOD_INITIATE, 0x10100004F) X(QN_RES_MOD_POPULATE, 0x101000050)    \
    X(QN_RES_STACK_FULL, 0x101000051) X(QN_RES_STACK_EMPTY, 0x101000052)       \
    X(QN_RES_STACK_TYPE, 0x101000053)

#define QN_DEFINE_CODE_(name, value) inline constexpr uint64_t name = value;
QN_MEM_IDS(QN_DEFINE_CODE_)
QN_RES_CODES(QN_DEFINE_CODE_)
#undef QN_DEFINE_CODE_

struct qn_code_name {
    uint64_t code;
    const char* name;
};

// Every code the string-resource file must give a text for.
inline constexpr qn_code_name qn_resource_codes[] = {
#define QN_CODE_ROW_(name, value) {value, #name},
    QN_MEM_IDS(QN_CODE_ROW_) QN_RES_CODES(QN_CODE_ROW_)
#undef QN_CODE_ROW_
};

}  // namespace qn

#include "qn_ctrl_set_gen.h"

// ---------------------------------------------- platform layer exports ---

#define QN_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------- engine exceptions ---

namespace qn {

// What an engine raises when it cannot go on (f_qn_exception_str). Visible by
// default so that a library other than the one that threw can catch it by
// type. Engine NULL: raised before any engine existed.
class QN_EXPORT engine_exception : public std::exception {
public:
    static constexpr size_t text_capacity = 984;

    engine_exception(p_qn engine, int64_t code, p_qn_str text) noexcept : engine_(engine), code_(code)
    {
        // Too long a text keeps its first bytes and "...", filling the array.
        size_t n = text ? std::strlen(text) : 0;
        if (n < text_capacity) {
            if (n) std::memcpy(text_, text, n);
            text_[n] = '\0';
        } else {
            std::memcpy(text_, text, text_capacity - 4);
            std::memcpy(text_ + text_capacity - 4, "...", 4);
        }
    }
    const char* what() const noexcept override { return text_; }
    p_qn engine() const noexcept { return engine_; }
    int64_t code() const noexcept { return code_; }

private:
    p_qn engine_;
    int64_t code_;
    char text_[text_capacity];
};

}  // namespace qn

extern "C" {

// Where the engine libraries' message boxes go. The default writes caption
// and text to standard error; the program installs one that shows a dialog,
// tests one that records. Returns the previous sink; NULL restores the
// default.
typedef void (*qn_platform_box_proc)(qn::p_qn engine, qn::p_qn_str msg, qn::p_qn_str caption);
QN_EXPORT qn_platform_box_proc qn_platform_box_install(qn_platform_box_proc proc);

// COM numbers: a device identity keeps its number for the whole run. Assign
// gives the number for (identity, device node), -1 when refused; forget drops
// the node when it goes.
QN_EXPORT int64_t qn_platform_com_assign(const char* identity, const char* node);
QN_EXPORT void qn_platform_com_forget(const char* node);

// Discards a port's pending input; when anything was pending, also what
// follows until the line has been quiet for quiet_ms (at most max_ms in all),
// so that a late reply cannot pass as the next one. Returns the number of
// bytes discarded, -1 when the handle is not an open port. Handle NULL costs
// no system call, nor does a port with nothing pending.
QN_EXPORT int64_t qn_platform_comm_drain(void* handle, int64_t quiet_ms, int64_t max_ms);

// A bound on every serial wait of the calling thread (reads, writes and
// drains of any port): none goes past `deadline_ns`, a time of the steady
// clock (CLOCK_MONOTONIC) in nanoseconds, and one that would ends then as a
// time-out does; 0 lifts it. Returns the bound it replaces (0 for none), for
// the caller to put back.
QN_EXPORT int64_t qn_platform_comm_bound(int64_t deadline_ns);
// 1 when the calling thread has a bound and it has passed, else 0: the one
// record of the bound, which the program's exchanges consult as well.
QN_EXPORT int qn_platform_comm_bound_passed();
// The bytes that the calling thread's last serial read took in, also when it
// ended short (a time-out leaves them at the start of its buffer).
QN_EXPORT int64_t qn_platform_comm_last_read();

// A request to end the process, as the program hears it (a quit signal):
// the program names a descriptor that it makes readable when the request
// comes and drains when it takes the request in hand. Waits of the engine
// libraries that a device or a peer could hold also wake for it: a serial
// port's reads and writes give an exchange still under way a short grace
// (qn_platform_quit_grace_ms) for what the device sends, then end as a
// time-out would; the system module's message windows, from the module's
// start, end their waits for other processes at once and fail their sends
// to them. Either way the program is free to act on the request. -1 (the
// start) watches nothing. Watch returns the descriptor it replaces; any
// thread.
QN_EXPORT int qn_platform_quit_watch(int fd);
QN_EXPORT int qn_platform_quit_fd();
QN_EXPORT int64_t qn_platform_quit_grace_ms();
// What the calling thread's serial waits watch in place of that descriptor:
// `fd` (readable, it ends them at once, as a time-out), -1 nothing, -2 the
// process's again (the start). Returns what it replaces. A thread that must
// finish its exchanges whatever the process is asked names its own.
QN_EXPORT int qn_platform_quit_watch_thread(int fd);

// The message windows of the calling thread, served by the system module
// that the core engine loaded: a descriptor that stays readable while there
// is work (-1 before the module is loaded), and the call that does the work
// without blocking (nothing before).
QN_EXPORT int qn_platform_msg_fd();
QN_EXPORT void qn_platform_msg_pump();

// The core library's exports.
QN_EXPORT int64_t lib_init(qn::p_qn* engine);
QN_EXPORT int64_t lib_term(qn::p_qn engine);
// Log procedures receive every notification of every engine; usable before
// lib_init.
QN_EXPORT int64_t lib_log_install(qn::f_qn_notify_proc proc);
QN_EXPORT int64_t lib_log_remove(qn::f_qn_notify_proc proc);
QN_EXPORT int64_t module_control(qn::p_qn engine, void* module, uint64_t cmd, void* pdat, int64_t sdat,
                                 uint64_t udat);

}  // extern "C"

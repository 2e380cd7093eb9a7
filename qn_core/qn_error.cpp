// How the engine reports: the per-engine error list, notify procedures, the
// process-wide global notify and log lists, level names, the last system
// error, engine exceptions and the report before any engine exists.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qn_internal.h"

namespace qn {
namespace {

// One entry of an engine's notify list.
struct s_qn_notify {
    f_qn_notify_proc proc;
    p_qn engine;
    s_qn_notify* next;
    s_qn_notify* prev;
};

// One pushed error; the record always owns its text.
struct s_qn_error {
    s_qn_error* next;
    s_qn_error* prev;
    p_qn engine;
    int64_t ecode;
    uint64_t flags;
    p_qn_str msg;
    int64_t owns;
};

// A tray program runs for months and nothing may pop: the oldest records go.
constexpr int64_t kMaxErrors = 1024;
constexpr int32_t kMaxLogProcs = 128;
constexpr int32_t kGlobalGrowth = 8;

constexpr p_qn_str kFocusCaption = "Core library error demaded focus, ";
constexpr p_qn_str kSystemCaption = "System error message.";
constexpr p_qn_str kBeforeInitCaption = "QN error before initialisation. ";
constexpr p_qn_str kSystemPrefix = "System error: ";

// The popped error is shared by all engines. Its text is a heap copy, not an
// engine block, so it outlives the engine that pushed it.
s_qn_error g_popped{nullptr, nullptr, nullptr, 0, 0, "", 0};

// Constant-initialised, so a program may install before any constructor ran;
// of fixed size, so that a failing assertion may read it without the lock.
struct {
    f_qn_notify_proc procs[kMaxLogProcs];
    int32_t count;
} g_log{{}, 0};

struct {
    f_qn_notify_proc* procs;
    int32_t capacity;
    int32_t count;
} g_global{nullptr, 0, 0};

// The core engine once it can take reports: created and populated.
p_qn ready_core()
{
    p_qn core = qn_core_engine();
    return core != nullptr && core->internal != nullptr ? core : nullptr;
}

p_qn resolve(p_qn engine) { return engine != nullptr ? engine : ready_core(); }

s_qn_engine_internal* lists_of(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    s_qn_engine_internal* in = qn_engine_internal(engine);
    QN_ASSERT(in != nullptr, "NULL != engine->internal");
    return in;
}

void free_text(p_qn engine, p_qn_str text)
{
    if (text != nullptr) engine->mem.deallocate(engine, const_cast<char*>(text));
}

// An optional text that survives whatever the receivers do to rings and
// lists while they run.
struct held_text {
    std::string text;
    bool null;
    explicit held_text(p_qn_str t) : text(t ? t : ""), null(t == nullptr) {}
    p_qn_str get() const { return null ? nullptr : text.c_str(); }
};

// Receivers may push, send, install, remove themselves or throw: calls go
// from a copy of the list taken first, and a throw reaches the caller.
void notify_dispatch(p_qn engine, int64_t code, uint64_t flags, p_qn_str msg)
{
    s_qn_engine_internal* in = lists_of(engine);
    std::vector<std::pair<f_qn_notify_proc, p_qn>> calls;
    {
        qn_engine_guard guard(engine);
        for (auto* n = static_cast<s_qn_notify*>(in->notify_first); n != nullptr; n = n->next)
            calls.emplace_back(n->proc, n->engine);
    }
    for (auto& [proc, on] : calls) proc(on, flags, code, msg);
}

void focus_box(p_qn engine, p_qn_str text, p_qn_str caption)
{
    engine->sys.information_box(engine, text ? text : "", caption);
}

std::string focus_caption(int64_t code)
{
    char number[24];
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(code));
    return std::string(kFocusCaption) + " code:" + number;
}

s_qn_error* take_oldest(s_qn_engine_internal* in)
{
    auto* oldest = static_cast<s_qn_error*>(in->error_first);
    in->error_first = oldest->next;
    if (oldest->next) oldest->next->prev = nullptr;
    else in->error_last = nullptr;
    in->error_count -= 1;
    return oldest;
}

void free_error(p_qn engine, s_qn_error* rec)
{
    if (rec->owns == 1) free_text(engine, rec->msg);
    engine->mem.deallocate(engine, rec);
}

void append_error(p_qn engine, int64_t ecode, uint64_t flags, p_qn_str msg, int64_t owns_str)
{
    s_qn_engine_internal* in = lists_of(engine);
    // The record and its text are made, and the oldest records freed,
    // without the lock: those are slots.
    auto* rec = static_cast<s_qn_error*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_ERROR, sizeof(s_qn_error)));
    p_qn_str text = owns_str == 1 ? msg : engine->str.unmanaged_str(engine, msg);
    std::vector<s_qn_error*> dropped;
    {
        qn_engine_guard guard(engine);
        while (in->error_count >= kMaxErrors) dropped.push_back(take_oldest(in));
        *rec = s_qn_error{nullptr, static_cast<s_qn_error*>(in->error_last), engine, ecode, flags, text, 1};
        if (rec->prev) rec->prev->next = rec;
        else in->error_first = rec;
        in->error_last = rec;
        in->error_count += 1;
        in->errors_pushed += 1;
    }
    for (s_qn_error* old : dropped) free_error(engine, old);
}

// ----------------------------------------------------------- the slots ---

void error_push_str(p_qn engine, int64_t ecode, uint64_t flags, p_qn_str msg, int64_t owns_str)
{
    // errno first: anything that allocates may change it.
    int last_error = errno;
    p_qn e = resolve(engine);
    if (e == nullptr) {
        qn_error_fatal(ecode, "No engine for core error string push request.", 487);
        return;
    }
    if (flags == 0) flags = e->local.error_flags;
    held_text text(msg);
    append_error(e, ecode, flags, msg, owns_str);

    if (ecode == QN_SYSTEM_ERROR) {
        const char* sys = strerrordesc_np(last_error);
        std::string system_text = std::string(kSystemPrefix) + (sys ? sys : "");
        notify_dispatch(e, ecode, flags, text.get());
        notify_dispatch(e, ecode, flags, system_text.c_str());
        if (flags & QN_NOTIFY_FOCUS) {
            focus_box(e, text.get(), focus_caption(ecode).c_str());
            focus_box(e, system_text.c_str(), kSystemCaption);
        }
        return;
    }
    notify_dispatch(e, ecode, flags, text.get());
    if (flags & QN_NOTIFY_FOCUS) focus_box(e, text.get(), focus_caption(ecode).c_str());
}

// Without a control set neither a push nor a send has anywhere to go.
void no_control_set(p_qn_str text)
{
    p_qn core = ready_core();
    if (core != nullptr) notify_dispatch(core, QN_ERR_ENGINE, QN_NOTIFY_FOCUS | QN_NOTIFY_ERROR_ABORT, text);
    qn_error_fatal(QN_ERR_ENGINE, text, 0xC0000005);
}

void error_push_code(p_qn engine, int64_t ecode, uint64_t flags, uint64_t scode)
{
    if (engine == nullptr) {
        no_control_set("No control set sent to error push request.");
        return;
    }
    QN_ASSERT(engine->version == QN_CTRL_SET_VERSION, "QN_CTRL_SET_VERSION == engine->version");
    p_qn_str text = engine->local.string_resource(engine, scode);
    if (text == nullptr) {
        // An unknown code always brings the error in front of the user.
        if (flags == 0) flags = engine->local.error_flags;
        flags |= QN_NOTIFY_FOCUS;
        text = "Error reported with an invalid string resource code.";
    }
    error_push_str(engine, ecode, flags, text, 0);
}

int64_t error_pop(p_qn engine, p_qn_error_code ecode, pp_qn_str msg, p_qn_notify_flag flags)
{
    p_qn e = resolve(engine);
    if (e == nullptr) return QN_NOT_FOUND;
    s_qn_engine_internal* in = lists_of(e);
    s_qn_error* oldest = nullptr;
    {
        qn_process_guard popped = qn_lock_process();
        qn_engine_guard guard(e);
        if (in->error_first == nullptr) return QN_NOT_FOUND;
        oldest = take_oldest(in);

        // The popped text goes to the process heap: it must stay valid until
        // the next pop, whichever engine that is and whether this one still
        // exists.
        char* copy = nullptr;
        if (oldest->msg != nullptr) {
            copy = strdup(oldest->msg);
            if (copy == nullptr) QN_FATAL("engine memory exhausted");
        }
        if (g_popped.owns == 1) std::free(const_cast<char*>(g_popped.msg));
        g_popped = s_qn_error{nullptr, nullptr, e, oldest->ecode, oldest->flags, copy, 1};

        if (ecode) *ecode = g_popped.ecode;
        if (msg) *msg = g_popped.msg;
        if (flags) *flags = g_popped.flags;
    }
    free_error(e, oldest);
    return QN_OK;
}

int64_t notify_install(p_qn engine, f_qn_notify_proc notify)
{
    p_qn e = resolve(engine);
    QN_ASSERT(notify != nullptr, "NULL != notify");
    s_qn_engine_internal* in = lists_of(e);
    auto* n = static_cast<s_qn_notify*>(e->mem.allocate(e, e->module, QN_MEM_NOTIFY_ENTRY, sizeof(s_qn_notify)));
    qn_engine_guard guard(e);
    *n = s_qn_notify{notify, e, nullptr, static_cast<s_qn_notify*>(in->notify_last)};
    if (n->prev) n->prev->next = n;
    else in->notify_first = n;
    in->notify_last = n;
    return QN_OK;
}

int64_t notify_remove(p_qn engine, f_qn_notify_proc notify)
{
    p_qn e = resolve(engine);
    s_qn_engine_internal* in = lists_of(e);
    qn_engine_guard guard(e);
    auto* n = static_cast<s_qn_notify*>(in->notify_first);
    while (n != nullptr && n->proc != notify) n = n->next;
    if (n == nullptr) return QN_INVALID;
    if (n->prev) n->prev->next = n->next;
    else in->notify_first = n->next;
    if (n->next) n->next->prev = n->prev;
    else in->notify_last = n->prev;
    guard.unlock();
    e->mem.deallocate(e, n);
    return QN_OK;
}

void notify_send(p_qn engine, uint64_t flags, p_qn_str msg)
{
    if (engine == nullptr) {
        no_control_set("Null control set sent to notify request.");
        return;
    }
    QN_ASSERT(engine->version == QN_CTRL_SET_VERSION, "QN_CTRL_SET_VERSION == engine->version");
    if (msg == nullptr) {
        msg = "NULL message sent to core notify procedure.";
        error_push_str(engine, QN_ERR_STRING, 0, msg, 0);
    }
    held_text text(msg);
    notify_dispatch(engine, QN_OK, flags, text.get());
    qn_log_dispatch(engine, flags, text.get());
}

p_qn_str level_name(uint64_t flags)
{
    uint64_t level = flags & QN_NOTIFY_LEVEL_MASK;
    if (level == 0) return "No Notify Level";
    if (level == 1) return "Test";
    if (level <= 9) return "Information";
    if (level <= 17) return "Notification";
    if (level <= 25) return "Warning";
    if (level <= 33) return "Error Continue";
    if (level <= 41) return "Error Abort";
    if (level <= 49) return "Error Exception";
    if (level <= 240) return "Error Terminate";
    return "Error More Terminal";
}

p_qn_str notify_lvl_str(p_qn engine, uint64_t flags)
{
    p_qn e = resolve(engine);
    QN_ASSERT(e != nullptr, "NULL != engine");
    return e->str.concatenate(e, level_name(flags), nullptr);
}

p_qn global_owner()
{
    p_qn core = ready_core();
    QN_ASSERT(core != nullptr, "core engine");
    return core;
}

int64_t notify_global_install(p_qn engine, f_qn_notify_proc proc)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(proc != nullptr, "NULL != proc");
    proc(engine, QN_NOTIFY_TEST, QN_OK, "Core pre-install global notify test callback.");
    qn_process_guard guard = qn_lock_process();
    if (g_global.count == g_global.capacity) {
        p_qn core = global_owner();
        int32_t capacity = g_global.capacity + kGlobalGrowth;
        auto* grown = static_cast<f_qn_notify_proc*>(
            qn_mem_reallocate(core, core->module, QN_MEM_GLOBAL_NOTIFY, g_global.procs,
                              capacity * static_cast<int64_t>(sizeof(f_qn_notify_proc)), 0));
        std::memset(grown + g_global.capacity, 0, kGlobalGrowth * sizeof(f_qn_notify_proc));
        g_global.procs = grown;
        g_global.capacity = capacity;
    }
    g_global.procs[g_global.count++] = proc;
    return QN_OK;
}

int64_t remove_first(f_qn_notify_proc* procs, int32_t& count, f_qn_notify_proc proc)
{
    int32_t i = 0;
    while (i < count && procs[i] != proc) ++i;
    if (i == count) return QN_NOT_FOUND;
    std::memmove(procs + i, procs + i + 1, static_cast<size_t>(count - i - 1) * sizeof(f_qn_notify_proc));
    procs[--count] = nullptr;
    return QN_OK;
}

int64_t notify_global_remove(p_qn engine, f_qn_notify_proc proc)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(proc != nullptr, "NULL != proc");
    proc(engine, QN_NOTIFY_TEST, QN_OK, "Core pre-remove global notify test callback.");
    qn_process_guard guard = qn_lock_process();
    return remove_first(g_global.procs, g_global.count, proc) == QN_OK ? QN_OK : QN_ERR_VALUE;
}

uint32_t error_get_last_code(p_qn) { return static_cast<uint32_t>(errno); }
void error_set_last_code(p_qn, uint32_t code) { errno = static_cast<int>(code); }

p_qn_str sys_fmt_err_msg(p_qn engine, uint32_t code)
{
    const char* text = strerrordesc_np(static_cast<int>(code));
    if (text == nullptr) return nullptr;
    p_qn e = resolve(engine);
    QN_ASSERT(e != nullptr, "NULL != engine");
    return e->str.concatenate(e, text, nullptr);
}

[[noreturn]] void exception_str(p_qn engine, int64_t code, p_qn_str str)
{
    p_qn e = engine != nullptr ? engine : qn_core_engine();
    if (e == nullptr) throw engine_exception(nullptr, static_cast<int64_t>(static_cast<uint32_t>(code)), str);
    throw engine_exception(e, code, str);
}

[[noreturn]] void exception_code(p_qn engine, int64_t code, uint64_t scode)
{
    if (engine == nullptr) exception_str(nullptr, code, "");
    p_qn_str text = engine->local.string_resource(engine, scode);
    exception_str(engine, code, text ? text : "Invalid string resource sent to qn_sys_exception_code.");
}

}  // namespace

void qn_error_popped_setup()
{
    qn_process_guard guard = qn_lock_process();
    if (g_popped.owns == 1) std::free(const_cast<char*>(g_popped.msg));
    g_popped = s_qn_error{nullptr, nullptr, nullptr, 0, 0, "", 0};
}

namespace {

// A fixed copy: this also runs from a failing assertion, where the heap may
// be what failed. A procedure removed meanwhile may read as NULL.
void log_to(const std::array<f_qn_notify_proc, kMaxLogProcs>& calls, int32_t count, p_qn engine, uint64_t flags,
            p_qn_str msg)
{
    for (int32_t i = 0; i < count; ++i)
        if (f_qn_notify_proc proc = calls[static_cast<size_t>(i)]) proc(engine, flags, QN_OK, msg);
}

int32_t copy_log(std::array<f_qn_notify_proc, kMaxLogProcs>& calls)
{
    int32_t count = std::clamp(g_log.count, 0, kMaxLogProcs);
    std::copy(g_log.procs, g_log.procs + count, calls.begin());
    return count;
}

}  // namespace

void qn_log_dispatch(p_qn engine, uint64_t flags, p_qn_str msg)
{
    std::array<f_qn_notify_proc, kMaxLogProcs> calls;
    int32_t count;
    {
        qn_process_guard guard = qn_lock_process();
        count = copy_log(calls);
    }
    log_to(calls, count, engine, flags, msg);
}

void qn_log_dispatch_fatal(uint64_t flags, p_qn_str msg)
{
    // The holder of the process lock may be waiting for a lock that this
    // thread holds: then the list is read without it.
    std::array<f_qn_notify_proc, kMaxLogProcs> calls;
    int32_t count;
    {
        std::unique_lock<std::recursive_mutex> guard(qn_process_lock(), std::try_to_lock);
        count = copy_log(calls);
    }
    log_to(calls, count, nullptr, flags, msg);
}

int64_t qn_errors_pushed(p_qn engine)
{
    s_qn_engine_internal* in = qn_engine_internal(engine);
    if (in == nullptr) return 0;
    qn_engine_guard guard(engine);
    return in->errors_pushed;
}

std::string qn_error_texts_since(p_qn engine, int64_t pushed_before)
{
    s_qn_engine_internal* in = qn_engine_internal(engine);
    if (in == nullptr) return "";
    qn_engine_guard guard(engine);
    int64_t n = std::min(in->errors_pushed - pushed_before, in->error_count);
    std::vector<const s_qn_error*> newest;
    for (auto* r = static_cast<const s_qn_error*>(in->error_last); r != nullptr && n > 0; r = r->prev, --n)
        newest.push_back(r);
    std::string texts;
    for (auto r = newest.rbegin(); r != newest.rend(); ++r) {
        texts += '\n';
        texts += (*r)->msg != nullptr ? (*r)->msg : "";
    }
    return texts;
}

void qn_error_fatal(int64_t code, p_qn_str msg, uint64_t exception_code)
{
    if (p_qn core = ready_core()) {
        error_push_str(core, code, 0, msg, 0);
        return;
    }
    qn_platform_box_show(nullptr, msg ? msg : "", kBeforeInitCaption);
    // A core engine that exists but is not populated yet (a caller's record
    // going through lib_init first) cannot take the error; the box is shown
    // and the caller goes on to return its own result.
    if (qn_core_engine() == nullptr) exception_str(nullptr, static_cast<int64_t>(exception_code), msg);
}

void qn_populate_errors(p_qn engine)
{
    engine->error_push_code = error_push_code;
    engine->error_push_str = error_push_str;
    engine->error_pop = error_pop;
    engine->notify_global_remove = notify_global_remove;
    engine->notify_global_install = notify_global_install;
    engine->local.notify_install = notify_install;
    engine->local.notify_remove = notify_remove;
    engine->local.notify_send = notify_send;
    engine->local.notify_lvl_str = notify_lvl_str;
    engine->sys.error_get_last_code = error_get_last_code;
    engine->sys.error_set_last_code = error_set_last_code;
    engine->sys.fmt_err_msg = sys_fmt_err_msg;
    engine->sys.exception_code = exception_code;
    engine->sys.exception_str = exception_str;
}

}  // namespace qn

using namespace qn;

extern "C" {

int64_t lib_log_install(f_qn_notify_proc proc)
{
    if (proc == nullptr) return QN_ERR_NULL;
    // Past the limit the install is refused rather than silencing the rest.
    {
        qn_process_guard guard = qn_lock_process();
        if (g_log.count >= kMaxLogProcs) return QN_RESOURCES;
    }
    proc(nullptr, QN_NOTIFY_NONE, QN_TEST, nullptr);
    qn_process_guard guard = qn_lock_process();
    if (g_log.count >= kMaxLogProcs) return QN_RESOURCES;
    g_log.procs[g_log.count++] = proc;
    return QN_OK;
}

int64_t lib_log_remove(f_qn_notify_proc proc)
{
    qn_process_guard guard = qn_lock_process();
    if (g_log.count == 0) return QN_NOT_FOUND;
    return remove_first(g_log.procs, g_log.count, proc);
}

}  // extern "C"

// The "devices" module: its entry points, its call procedure with the
// subscription and property messages, and the datum stack.
#include "qn_devices_module.h"

#include <string>

#include "hw_list.h"

namespace qn {
namespace {

// Each time the stack fills it grows by this many entries: a capacity of 32 becomes 48, unless 48
// would pass datum_stack_limit.
constexpr int64_t kStackGrowth = 16;
constexpr uint64_t kStackFlags = 49;
constexpr p_qn_str kModuleName = "devices";

// Records the code and sub-code on the engine's error stack before raising, so whoever catches the
// exception still finds them there.
[[noreturn]] void stack_error(p_qn engine, uint64_t scode)
{
    engine->error_push_code(engine, QN_RESOURCES, kStackFlags, scode);
    engine->sys.exception_code(engine, QN_RESOURCES, scode);
    throw engine_exception(engine, QN_RESOURCES, "");  // exception_code never returns
}

DevicesModulePad* pad_of(p_qn engine, void* module)
{
    void* pad = nullptr;
    engine->mod.pad_retrieve(engine, module, &pad);
    return static_cast<DevicesModulePad*>(pad);
}

// A text off the datum stack. A text value that holds no text is no text:
// refused as a value of another type would be.
std::string pop_text(p_qn engine)
{
    // The text is copied out at once, because the popped slot is the one the next push overwrites.
    p_qn_str text = DatumStackPop(engine, QN_TYPE_STR)->str;
    if (text == nullptr) stack_error(engine, QN_RES_STACK_TYPE);
    return text;
}

// Pops five arguments, which the sender pushed as column name, pattern, watcher name, added code
// and removed code. A mistyped or missing argument raises, with the earlier ones already consumed.
// On success the new handle is pushed back for the sender.
int64_t subscribe(p_qn engine, void* module)
{
    // Popped in reverse order of their pushes; each pop checks its type.
    const uint64_t removed = DatumStackPop(engine, QN_TYPE_UINT)->uint;
    const uint64_t added = DatumStackPop(engine, QN_TYPE_UINT)->uint;
    const std::string watcher = pop_text(engine);
    const std::string pattern = pop_text(engine);
    const std::string column_name = pop_text(engine);
    int64_t column = QN_INVALID_AS_INDEX;
    int64_t r = hw_list_column_index(engine, column_name.c_str(), &column);
    if (r != QN_OK) return r;
    DevicesModulePad* pad = pad_of(engine, module);
    void* handle = nullptr;
    r = qn_dev_watch_register(engine, pad != nullptr ? &pad->user : nullptr, column, pattern.c_str(), watcher.c_str(),
                              added, removed, &handle);
    if (r == QN_OK) {
        t_qn_datum h{};
        h.ptr = handle;
        DatumStackPush(engine, QN_TYPE_HANDLE, h);
    }
    return r;
}

// Serves the module's own message codes, those from QN_MOD_MSG_FIRST up. Results go back through
// pdat or the datum stack, depending on the message.
int64_t message(p_qn engine, void* module, uint64_t cmd, void* pdat, uint64_t udat)
{
    switch (cmd) {
    case QN_DEVICES_SUBSCRIBE:
        return subscribe(engine, module);
    case QN_DEVICES_UNSUBSCRIBE:
        // Only a live subscription of this pad is let go.
    {
        DevicesModulePad* pad = pad_of(engine, module);
        // A null pad or pdat, a handle already released, or one registered under another record
        // all give QN_ERR_HANDLE and free nothing.
        return qn_dev_watch_unregister_of(engine, pad != nullptr ? &pad->user : nullptr, pdat);
    }
    case QN_DEVICES_PROPERTY_COUNT:
        if (pdat == nullptr) return QN_ERR_NULL;
        *static_cast<int64_t*>(pdat) = kHwColumns;
        return QN_OK;
    case QN_DEVICES_PROPERTY_INDEX: {
        int64_t index = QN_INVALID_AS_INDEX;
        int64_t r = hw_list_column_index(engine, static_cast<p_qn_str>(pdat), &index);
        // Whatever code the lookup gives, an unknown name is answered with QN_ERR_NAME. The index
        // itself goes back on the datum stack, not through pdat.
        if (r != QN_OK) return QN_ERR_NAME;
        t_qn_datum v{};
        v.sint = index;
        DatumStackPush(engine, QN_TYPE_UINT, v);
        return QN_OK;
    }
    case QN_DEVICES_PROPERTY_NAME:
        return hw_list_column_name(engine, static_cast<int64_t>(udat), static_cast<pp_qn_str>(pdat));
    default:
        return QN_UNSUPPORTED;
    }
}

// Takes this module off the scanner's users, closing the watch when it was the last, and returns
// the state to initiated; the pad keeps its subscriptions.
int64_t stop(p_qn engine, void* module)
{
    DevicesModulePad* pad = pad_of(engine, module);
    if (pad == nullptr) return QN_OK;
    int64_t r = qn_dev_using_remove(engine, module);
    pad->user.state = QN_INITIATED;
    return r;
}

// Does nothing if a pad exists. The parameter chain is best effort, each step needing the one
// before, and initiate succeeds even when it fails, leaving those fields null. An engine named
// main gets a channel named main_params.
int64_t initiate(p_qn engine, void* module)
{
    if (pad_of(engine, module) != nullptr) return QN_OK;
    void* block = nullptr;
    if (engine->mod.pad_create(engine, module, sizeof(DevicesModulePad), &block) != QN_OK || block == nullptr) {
        engine->error_push_str(engine, QN_RESOURCES, 0, "Devices module pad creation failed.", 0);
        return QN_RESOURCES;
    }
    auto* pad = static_cast<DevicesModulePad*>(block);
    *pad = DevicesModulePad{{QN_INITIATED, nullptr, nullptr}, nullptr, nullptr, nullptr};
    const std::string name = std::string(engine->name != nullptr ? engine->name : "") + "_params";
    pad->channel = engine->msg.chan_open(engine, name.c_str(), "Devices module parameters messgage channel", 1, 0);
    if (pad->channel != nullptr) pad->libraries = engine->param.child_from_name(engine, pad->channel, nullptr, "Libraries");
    if (pad->libraries != nullptr) {
        _s_qn_typed_datum none{};
        pad->devices = engine->param.create(engine, pad->channel, "Devices", pad->libraries, module, &none, 0);
    }
    return QN_OK;
}

// Registers the pad's record with the shared scanner, which opens the watch if needed and starts a
// scan for this module. On failure the error is pushed and stop undoes the registration.
int64_t start(p_qn engine, void* module)
{
    DevicesModulePad* pad = pad_of(engine, module);
    if (pad == nullptr) return QN_NOT_OPEN;
    int64_t r = qn_dev_using_add(engine, module, &pad->user);
    if (r == QN_OK) {
        pad->user.state = QN_RUNNING;
        return r;
    }
    engine->error_push_str(engine, r, engine->local.error_flags,
                           "Hardware device scan failed during devices module start.", 0);
    stop(engine, module);
    return r;
}

// Stop comes first so the scanner drops this record. The parameter goes before the channel holding
// it, and the pad goes last, since every earlier step reads it.
int64_t terminate(p_qn engine, void* module)
{
    DevicesModulePad* pad = pad_of(engine, module);
    if (pad == nullptr) return QN_OK;
    stop(engine, module);
    // The pad holds the watch nodes and subscriptions: they go first.
    qn_dev_watch_clear(engine, &pad->user);
    if (pad->devices != nullptr) {
        engine->param.destroy(engine, pad->channel, pad->devices);
        pad->devices = nullptr;
    }
    if (pad->channel != nullptr) {
        engine->msg.chan_close(engine, pad->channel);
        pad->channel = nullptr;
    }
    engine->mod.pad_destroy(engine, module);
    return QN_OK;
}

}  // namespace

// datum_stack_top is the next free slot. A full stack grows by kStackGrowth; if that would pass
// datum_stack_limit, the push raises QN_RES_STACK_FULL and leaves the stack unchanged.
void DatumStackPush(p_qn engine, uint64_t type, t_qn_datum value)
{
    if (engine->datum_stack_top == engine->datum_stack_capacity) {
        const int64_t capacity = engine->datum_stack_capacity + kStackGrowth;
        if (capacity > engine->datum_stack_limit) stack_error(engine, QN_RES_STACK_FULL);
        engine->datum_stack = static_cast<p_qn_typed_datum>(
            engine->mem.reallocate(engine, engine->module, QN_MEM_DATUM_STACK, engine->datum_stack,
                                   capacity * static_cast<int64_t>(sizeof(_s_qn_typed_datum)), 1));
        engine->datum_stack_capacity = capacity;
    }
    _s_qn_typed_datum& entry = engine->datum_stack[engine->datum_stack_top];
    entry.info = qn_datum_with_type(0, type);
    entry.value = value;
    engine->datum_stack_top += 1;
}

// The top moves down before the type check, so a mistyped entry is consumed even though the pop
// raises. Only the low twelve bits of the type are compared. The result points into the stack and
// lasts until the next push.
p_qn_datum DatumStackPop(p_qn engine, uint64_t type)
{
    if (engine->datum_stack_top <= 0) stack_error(engine, QN_RES_STACK_EMPTY);
    engine->datum_stack_top -= 1;
    _s_qn_typed_datum& entry = engine->datum_stack[engine->datum_stack_top];
    if (qn_datum_type(entry.info) != (type & 0xFFF)) stack_error(engine, QN_RES_STACK_TYPE);
    return &entry.value;
}

// TEST, STRING and POPULATE succeed doing nothing, STATE reports QN_UNINITIATED while there is no
// pad, and STOP's own result is dropped. Lower unknown codes are unsupported, and the signed
// argument is unused.
int64_t DevicesModuleCall(p_qn engine, void* module, uint64_t cmd, void* pdat, int64_t, uint64_t udat)
{
    switch (cmd) {
    case QN_MOD_CMD_TEST:
    case QN_MOD_CMD_STRING:
    case QN_MOD_CMD_POPULATE:
        return QN_OK;
    case QN_MOD_CMD_STATE: {
        DevicesModulePad* pad = pad_of(engine, module);
        if (pdat != nullptr) *static_cast<int64_t*>(pdat) = pad != nullptr ? pad->user.state : QN_UNINITIATED;
        return QN_OK;
    }
    case QN_MOD_CMD_INITIATE:
        return initiate(engine, module);
    case QN_MOD_CMD_START:
        return start(engine, module);
    case QN_MOD_CMD_STOP:
        stop(engine, module);
        return QN_OK;
    case QN_MOD_CMD_TERMINATE:
        return terminate(engine, module);
    default:
        if (cmd < QN_MOD_MSG_FIRST) return QN_UNSUPPORTED;
        return message(engine, module, cmd, pdat, udat);
    }
}

}  // namespace qn

using namespace qn;

extern "C" {

QN_EXPORT int64_t devices_init(p_qn engine)
{
    if (engine == nullptr) return QN_OK;
    engine->mod.register_(engine, kModuleName, DevicesModuleCall, 0);
    return QN_OK;
}

QN_EXPORT int64_t devices_term(p_qn engine)
{
    if (engine == nullptr) return QN_OK;
    void* module = engine->mod.from_name(engine, kModuleName);
    if (module == nullptr) return QN_OK;  // deregistering NULL would end the process
    engine->mod.deregister(engine, module);
    return QN_OK;
}

}  // extern "C"

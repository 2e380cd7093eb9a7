// The system module library: its two entry points and the five stages that
// set up and tear down what it serves on one engine.
#include "qn_msg_window.h"
#include "qn_system_internal.h"

namespace qn::sys {
namespace {

// The engine core of the engine last given to system_init; the messaging
// part's notices and process-wide errors go to it.
p_qn g_core = nullptr;

constexpr p_qn_str kResourceTable = "core_string_resource_table";

int64_t message_test(p_qn engine, uint64_t cmd, void* pdat, int64_t sdat, uint64_t udat, void* module)
{
    return engine->mod.message(engine, cmd, pdat, sdat, udat, module);
}

int64_t populate(p_qn engine)
{
    if (engine->version != QN_CTRL_SET_VERSION) {
        engine->sys.information_box(engine, "Unsupported engine version sent to the messages populate request.",
                                    "Quenor core error.");
        return QN_UNSUPPORTED;
    }
    install_files(engine);
    install_value_texts(engine);
    install_time(engine);
    install_text(engine);
    install_string_resource(engine);
    engine->mod.message_test = message_test;
    install_messaging(engine);
    install_parameters(engine);
    return QN_OK;
}

int64_t initiate(p_qn engine)
{
    if (engine->sys.ms_day != 0.0) return QN_OK;
    // What the time services' encode gives for one millisecond.
    engine->sys.ms_day = 1.0 / 86400000.0;
    engine->sys.tenth_ms_day = engine->sys.ms_day / 10.0;
    messages_initiate(engine);
    parameters_initiate(engine);
    return QN_OK;
}

std::string program_folder(p_qn engine)
{
    p_qn_str program = engine->sys.app_name(engine);
    std::string folder = engine->sys.file_extract_path(engine, program);
    engine->mem.deallocate(engine, const_cast<char*>(program));
    return folder;
}

int64_t start(p_qn engine)
{
    if (engine->local.str_res_internal != nullptr) return QN_OK;
    auto& table = engine->list.table;
    void* resources = table.create(engine, kResourceTable);
    engine->local.str_res_internal = resources;
    table.column_add(engine, resources, qn_datum_with_type(0, QN_TYPE_UINT), "String Code");
    table.column_add(engine, resources, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "String");

    load_string_resources(engine, resources, resource_file_path(engine, program_folder(engine)));
    table.sort(engine, resources, 0);

    messages_start(engine);
    parameters_start(engine);
    return QN_OK;
}

int64_t stop(p_qn engine)
{
    void* resources = engine->local.str_res_internal;
    if (resources == nullptr) return QN_OK;
    parameters_stop(engine);
    messages_stop(engine);
    engine->list.table.destroy(engine, resources);
    engine->local.str_res_internal = nullptr;
    return QN_OK;
}

int64_t terminate(p_qn engine)
{
    parameters_terminate(engine);
    messages_terminate(engine);
    return stop(engine);
}

// An engine exception must not cross into the core's library manager: it
// becomes an error of its engine.
int64_t exception_result(p_qn engine, const engine_exception& x)
{
    p_qn target = x.engine() != nullptr ? x.engine() : engine;
    if (target->error_push_str != nullptr) target->error_push_str(target, x.code(), 0, x.what(), 0);
    return QN_ERR_EXCEPTION;
}

}  // namespace

p_qn core_engine() { return g_core; }

}  // namespace qn::sys

using namespace qn;

extern "C" {

QN_EXPORT int64_t system_init(p_qn engine)
{
    if (engine == nullptr) return QN_OK;
    try {
        sys::g_core = engine->core;
        int64_t result = sys::populate(engine);
        if (result == QN_OK) result = sys::initiate(engine);
        if (result == QN_OK) result = sys::start(engine);
        if (result == QN_OK) return QN_OK;
        sys::stop(engine);
        return sys::terminate(engine);
    } catch (const engine_exception& x) {
        return sys::exception_result(engine, x);
    }
}

// The message windows of the calling thread: a descriptor readable while
// there is work, and the call that does it. The core hands both on.
QN_EXPORT int system_msg_fd() { return platform::msgwin::descriptor(); }

QN_EXPORT void system_msg_pump() { platform::msgwin::pump(); }

QN_EXPORT void system_msg_quit_fd(int fd) { platform::msgwin::set_quit_descriptor(fd); }

QN_EXPORT int64_t system_term(p_qn engine)
{
    if (engine == nullptr) return QN_OK;
    try {
        sys::stop(engine);
        sys::terminate(engine);
    } catch (const engine_exception& x) {
        sys::exception_result(engine, x);
    }
    return QN_OK;
}

}  // extern "C"

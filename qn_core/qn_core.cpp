// The core engine "quenor_io", filling a control set (populate), setting up
// an engine (initiate), the core module's call and the library's exports.
#include <cstring>

#include "qn_internal.h"

namespace qn {
namespace {

// The core engine lives inside the library for the life of the process.
alignas(16) _s_qn_ctrl_set_1_1 g_core_record;
p_qn g_core = nullptr;
char g_core_name[64];
uint64_t g_machine_id = 0;
bool g_creation_pending = true;
bool g_first_start_pending = true;
void* g_engine_list = nullptr;

constexpr p_qn_str kBoxCaption = "Quenor core.";

void create_core_engine()
{
    if (!g_creation_pending) return;
    g_core = &g_core_record;
    std::memset(static_cast<void*>(g_core), 0, sizeof(_s_qn_ctrl_set_1_1));
    g_core->version = QN_CTRL_SET_VERSION;
    g_core->size = QN_CTRL_SET_SIZE;
    g_core->name = "quenor_io";
    g_core->reserved_tail = -1;
    g_core->datum_stack_limit = 1024;
    qn_error_popped_setup();
    g_machine_id = qn_machine_id_compute(qn_machine_id_default_readers());
    std::strncpy(g_core_name, "core", sizeof g_core_name);
    g_creation_pending = false;
}

void core_noop(p_qn) {}

p_qn_str core_string_resource(p_qn, uint64_t) { return nullptr; }

void core_information_box(p_qn engine, p_qn_str msg, p_qn_str caption)
{
    QN_ASSERT(msg != nullptr, "msg");
    QN_ASSERT(caption != nullptr, "cap");
    qn_platform_box_show(engine, msg, caption);
}

void populate_core(p_qn engine)
{
    engine->noop = core_noop;
    engine->local.string_resource = core_string_resource;
    engine->sys.information_box = core_information_box;
}

int64_t populate(p_qn engine)
{
    // Memory first: its init call makes the records everything else uses.
    qn_populate_memory(engine);
    engine->mem.init(engine);
    qn_populate_datum(engine);
    qn_populate_tables(engine);
    qn_populate_index(engine);
    qn_populate_sessions(engine);
    qn_populate_strings(engine);
    qn_populate_errors(engine);
    populate_core(engine);
    qn_populate_modules(engine);
    qn_populate_serial(engine);
    qn_populate_threads(engine);
    qn_populate_libraries(engine);
    qn_populate_hash(engine);
    qn_populate_timers(engine);
    qn_populate_colour(engine);

    engine->core = nullptr;
    engine->engine_collection = nullptr;
    engine->module_collection = nullptr;
    engine->reserved_header = 0;
    engine->local.error_flags = QN_NOTIFY_ERROR_ABORT;
    engine->local.str_res_internal = nullptr;
    engine->msg.internal = nullptr;
    engine->param.internal = nullptr;
    engine->sys.ms_day = 0;
    engine->sys.tenth_ms_day = 0;
    engine->list.table.max_columns = 10;
    engine->local.machine_id = g_machine_id;
    return QN_OK;
}

void box(p_qn_str text) { core_information_box(nullptr, text, kBoxCaption); }

// Every engine list operation goes through the core engine's slots,
// whichever engine is being listed.
void engine_list_create()
{
    if (g_engine_list != nullptr) return;
    g_core->list.index.create(g_core, g_core->module, "Core Engine List", &g_engine_list);
}

void engine_list_add(p_qn engine)
{
    QN_ASSERT(g_core != nullptr && g_core->library_name != nullptr, "CORE_ENGINE_VALID");
    QN_ASSERT(g_engine_list != QN_INVALID_AS_HANDLE, "engine_list != QN_INVALID_AS_HANDLE");
    QN_ASSERT(engine->index == QN_INVALID_AS_INDEX, "QN_INVALID_AS_INDEX == engine->index");
    auto& list = g_core->list.index;
    int64_t size = 0;
    list.size(g_core, g_engine_list, &size);
    for (int64_t i = 0; i < size; ++i) {
        if (list.valid(g_core, g_engine_list, i) != QN_TRUE) continue;
        _s_qn_typed_datum entry{};
        list.entry(g_core, g_engine_list, i, &entry);
        if (entry.value.ptr == engine) return;
    }
    _s_qn_typed_datum datum{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
    datum.value.ptr = engine;
    int64_t index = QN_INVALID_AS_INDEX;
    if (list.add(g_core, g_engine_list, datum, &index) == QN_OK) engine->index = index;
}

// The engine's uid in the core's engine collection, named by its address.
void open_engine_uid(p_qn engine)
{
    _s_qn_typed_datum datum{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
    datum.value.ptr = engine;
    p_qn_str name = g_core->str.uint_to_str(g_core, reinterpret_cast<uintptr_t>(engine));
    engine->session_uid = g_core->sess.uid_open(g_core, g_core->engine_collection, &datum, name);
}

// The first set-up of an engine: header, private state, own module and its
// place among the engines.
void set_up(p_qn engine, s_qn_engine_internal* in)
{
    if (engine != g_core)
        QN_ASSERT(g_core != nullptr && g_core->library_name != nullptr, "CORE_ENGINE_VALID");
    engine->library_name = g_core_name;
    engine->core = g_core;
    engine->index = QN_INVALID_AS_INDEX;

    in->state = QN_UNINITIATED;
    in->max_level = 0;
    in->module_capacity = 0;
    in->module_count = 0;
    in->modules = nullptr;
    in->notify_first = in->notify_last = nullptr;
    in->error_first = in->error_last = nullptr;
    in->error_count = 0;
    in->timers_shut_down = 0;
    in->lib_table = nullptr;
    for (int i = 0; i < QN_TIMER_SLOTS; ++i) {
        s_qn_timer& t = in->timers[i];
        t = s_qn_timer{};
        t.handle = &t;
        t.number = i;
        t.engine = engine;
        t.timer_id = 0;
    }

    engine->datum_stack = nullptr;
    engine->datum_stack_top = 0;
    engine->datum_stack_capacity = 0;
    engine->reserved_tail = -1;
    engine->datum_stack_limit = 1024;

    qn_module_register_own(engine, g_core_name, module_control);
    qn_lib_list_create(engine);

    if (engine == g_core) {
        if (engine->engine_collection == nullptr)
            engine->engine_collection =
                engine->sess.collection_create(engine, "Core Engine Engine Session Collection.");
        engine_list_create();
    } else {
        engine->core = g_core;
        engine->engine_collection = g_core->engine_collection;
    }
    if (engine->sys.time_now != nullptr) engine->local.created = engine->sys.time_now(engine);
    engine_list_add(engine);
    open_engine_uid(engine);
}

}  // namespace

p_qn qn_core_engine() { return g_core; }

void qn_engine_unlist(p_qn engine)
{
    if (g_core == nullptr || engine == g_core || g_engine_list == nullptr) return;
    // An engine that was never initiated may hold any index: only an entry
    // that holds this very engine is its own.
    auto& list = g_core->list.index;
    _s_qn_typed_datum entry{};
    if (list.valid(g_core, g_engine_list, engine->index) == QN_TRUE &&
        list.entry(g_core, g_engine_list, engine->index, &entry) == QN_OK && entry.value.ptr == engine) {
        list.remove(g_core, g_engine_list, engine->index);
        engine->index = QN_INVALID_AS_INDEX;
    }
    if (engine->session_uid != nullptr && g_core->engine_collection != nullptr) {
        _s_qn_typed_datum key{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
        key.value.ptr = engine;
        void* uid = g_core->sess.uid_uid_from_datum(g_core, g_core->engine_collection, &key);
        if (uid != nullptr && uid == engine->session_uid)
            g_core->sess.uid_close(g_core, g_core->engine_collection, uid);
        engine->session_uid = nullptr;
    }
}

std::recursive_mutex& qn_process_lock()
{
    static auto* lock = new std::recursive_mutex;  // outlives every thread's exit hooks
    return *lock;
}

void* qn_engine_list() { return g_engine_list; }

int64_t qn_populate_request(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "engine");
    if (engine->version != QN_CTRL_SET_VERSION) {
        qn_error_fatal(QN_ERR_VERSION, "Invalid version sent to core module populate request.", 160);
        return QN_ERR_VERSION;
    }
    return populate(engine);
}

int64_t qn_engine_initiate(p_qn engine)
{
    if (engine == nullptr) return QN_ERR_ENGINE;
    s_qn_engine_internal* in = qn_engine_internal(engine);
    QN_ASSERT(in != nullptr, "NULL != engine->internal");
    if (engine->library_name == nullptr) set_up(engine, in);
    in->state = QN_INITIATED;

    // Until the library manager fills its slot there is nothing to install.
    int64_t res = engine->local.lib_install ? engine->local.lib_install(engine, "system") : QN_OK;
    if (res != QN_OK) {
        // The own module stays, so that a later lib_init can try again.
        in->state = QN_UNINITIATED;
        return res;
    }
    if (engine->sys.time_now != nullptr) {
        double now = engine->sys.time_now(engine);
        if (engine == g_core) qn_sess_collections_time_fix(engine, now);
    }
    return QN_OK;
}

}  // namespace qn

using namespace qn;

extern "C" {

int64_t module_control(p_qn engine, void*, uint64_t cmd, void* pdat, int64_t, uint64_t udat)
{
    switch (cmd) {
    case QN_MOD_CMD_TEST:
        return QN_OK;
    case QN_MOD_CMD_STATE: {
        s_qn_engine_internal* in = engine ? qn_engine_internal(engine) : nullptr;
        if (in == nullptr) return QN_UNINITIATED;
        *static_cast<uint64_t*>(pdat) = static_cast<uint64_t>(in->state);
        return QN_OK;
    }
    case QN_MOD_CMD_INITIATE:
        return qn_engine_initiate(engine);
    case QN_MOD_CMD_START:
    case QN_MOD_CMD_STOP:
    case QN_MOD_CMD_TERMINATE: {
        QN_ASSERT(engine != nullptr, "engine");
        s_qn_engine_internal* in = qn_engine_internal(engine);
        QN_ASSERT(in != nullptr, "engine->internal");
        in->state = cmd == QN_MOD_CMD_START ? QN_RUNNING
                    : cmd == QN_MOD_CMD_STOP ? QN_INITIATED
                                             : QN_UNINITIATED;
        return QN_OK;
    }
    case QN_MOD_CMD_STRING: {
        auto* name = static_cast<p_qn_str*>(pdat);
        QN_ASSERT(name != nullptr, "NULL != name");
        QN_ASSERT(*name == nullptr, "NULL == *name");
        if (udat == 0) return QN_ERR_RANGE;
        *name = engine->local.string_resource(engine, udat);
        return QN_OK;
    }
    case QN_MOD_CMD_POPULATE:
        return qn_populate_request(engine);
    case QN_CORE_MSG_CHECK:
        QN_ASSERT(engine != nullptr, "engine");
        return QN_OK;
    default:
        return cmd < QN_MOD_MSG_FIRST ? QN_ERR_COMMAND : QN_UNSUPPORTED;
    }
}

int64_t lib_init(p_qn* engine)
{
    if (engine == nullptr) return QN_ERR_NULL;
    if (g_first_start_pending) create_core_engine();
    if (*engine == nullptr) *engine = g_core;
    p_qn e = *engine;
    // A record of another version has its words elsewhere: nothing past the
    // version may be read, let alone written.
    bool current = e->version == QN_CTRL_SET_VERSION;
    if (current && e->name == nullptr) {
        box("Error: library can't initialise an engine that hasn't got a name.");
        return QN_ERR_NAME;
    }
    // An initiated engine keeps its slots and collections: populating it
    // again would cut it off from its own modules.
    if (!current || e->library_name == nullptr) {
        int64_t res = qn_populate_request(e);
        if (res != QN_OK) {
            box("Error: library failed to populate engine's control set.");
            return res;
        }
    }
    // The box says why too: whatever the failed step pushed.
    int64_t pushed = qn_errors_pushed(e);
    int64_t res = qn_engine_initiate(e);
    if (res != QN_OK) {
        box(("Error: library failed to initialise the engine's module." + qn_error_texts_since(e, pushed)).c_str());
        qn_engine_internal(e)->state = QN_UNINITIATED;
        return res;
    }
    pushed = qn_errors_pushed(e);
    res = e->mod.start(e, e->module);
    if (res != QN_OK) {
        box(("Error: library failed to start the engine's module." + qn_error_texts_since(e, pushed)).c_str());
        qn_engine_internal(e)->state = QN_UNINITIATED;
        return res;
    }
    g_first_start_pending = false;
    return QN_OK;
}

int64_t lib_term(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "engine");
    // Modules first, while their libraries and the slots those filled are
    // still there.
    engine->mod.stop(engine, engine->module);
    engine->mod.terminate(engine, engine->module);
    // No timer may tick into a library that is about to go.
    qn_timers_stop_all(engine);
    qn_lib_unload_all(engine);
    return QN_UNSUPPORTED;
}

}  // extern "C"

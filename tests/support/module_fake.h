// Modules whose call procedures record what the registry sends them and
// answer as a well-behaved module would, with a notify procedure that writes
// into the same log, so that one sequence shows commands and notifications
// in the order they happened. Any command can be made to fail.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qn_internal.h"

namespace qn::test {

struct fake_module {
    std::string name;
    int64_t state = QN_UNINITIATED;
    std::map<uint64_t, int64_t> fail;  // command -> result instead of 5
};

inline constexpr size_t kFakeCount = 24;

inline std::array<fake_module, kFakeCount>& fakes()
{
    static std::array<fake_module, kFakeCount> all;
    return all;
}

// "P initiate" for a walk's command (pdat = the module), with "(null)" or
// "(engine)" when pdat is that instead; "note <flags> <text>" for a sent
// notification. State queries are not logged.
inline std::vector<std::string>& events()
{
    static std::vector<std::string> log;
    return log;
}

inline void reset_fakes()
{
    for (fake_module& f : fakes()) f = fake_module{};
    events().clear();
}

inline const char* command_name(uint64_t cmd)
{
    switch (cmd) {
    case QN_MOD_CMD_TEST: return "test";
    case QN_MOD_CMD_INITIATE: return "initiate";
    case QN_MOD_CMD_START: return "start";
    case QN_MOD_CMD_STOP: return "stop";
    case QN_MOD_CMD_TERMINATE: return "terminate";
    case QN_MOD_CMD_STRING: return "string";
    case QN_MOD_CMD_POPULATE: return "populate";
    default: return "message";
    }
}

template <size_t N>
int64_t fake_call(p_qn engine, void* module, uint64_t cmd, void* pdat, int64_t, uint64_t)
{
    fake_module& f = fakes()[N];
    if (cmd == QN_MOD_CMD_STATE) {
        *static_cast<uint64_t*>(pdat) = static_cast<uint64_t>(f.state);
        return QN_OK;
    }
    std::string entry = f.name + " " + command_name(cmd);
    if (cmd != QN_MOD_CMD_TEST) {
        if (pdat == nullptr) entry += "(null)";
        else if (pdat == engine) entry += "(engine)";
        else if (pdat != module) entry += "(other)";
    }
    events().push_back(entry);
    if (auto it = f.fail.find(cmd); it != f.fail.end()) return it->second;
    switch (cmd) {
    case QN_MOD_CMD_INITIATE: f.state = QN_INITIATED; break;
    case QN_MOD_CMD_START: f.state = QN_RUNNING; break;
    case QN_MOD_CMD_STOP: f.state = QN_INITIATED; break;
    case QN_MOD_CMD_TERMINATE: f.state = QN_UNINITIATED; break;
    default: break;
    }
    return cmd >= QN_MOD_MSG_FIRST ? QN_UNSUPPORTED : QN_OK;
}

template <size_t... I>
constexpr std::array<f_qn_module_call, sizeof...(I)> make_fake_calls(std::index_sequence<I...>)
{
    return {fake_call<I>...};
}

inline constexpr std::array<f_qn_module_call, kFakeCount> kFakeCalls =
    make_fake_calls(std::make_index_sequence<kFakeCount>{});

// Only sends (result 5): pushed errors are checked where they are popped.
inline int64_t record_notify(p_qn, uint64_t flags, int64_t res, p_qn_str msg)
{
    if (res != QN_OK) return QN_OK;
    events().push_back("note " + std::to_string(flags) + " " + (msg ? msg : "(null)"));
    return QN_OK;
}

// The logged commands without the notifications.
inline std::vector<std::string> commands()
{
    std::vector<std::string> only;
    for (const std::string& e : events())
        if (e.rfind("note ", 0) != 0) only.push_back(e);
    return only;
}

inline std::vector<std::string> take_events() { return std::exchange(events(), {}); }

inline std::vector<std::string> take_commands()
{
    std::vector<std::string> only = commands();
    events().clear();
    return only;
}

// Ends a caller's initiated engine: its library list and module collection
// leave the process-wide registries, and no block names a module when the
// memory term call sweeps them (the sweep counts each block against its
// owner, whose record it may have freed already).
inline void term_caller_engine(p_qn e)
{
    if (e->internal != nullptr && qn_engine_internal(e)->lib_table != nullptr) qn_lib_unload_all(e);
    if (e->module_collection != nullptr) e->sess.collection_destroy(e, e->module_collection);
    if (e->internal != nullptr) {
        for (int64_t i = e->mod.count ? e->mod.count(e) : 0; i-- > 0;)
            qn_mem_move_owner(e, e->mod.from_index(e, i), nullptr);
    }
    if (e->mem.term != nullptr) e->mem.term(e);
}

// An install slot that installs nothing, for engines that run no library.
inline int64_t install_nothing(p_qn, p_qn_str) { return QN_OK; }

// Registers fake n under name on engine.
inline void* register_fake(p_qn engine, size_t n, const char* name, int64_t initiate = 0)
{
    fakes()[n].name = name;
    return engine->mod.register_(engine, name, kFakeCalls[n], initiate);
}

// The names of the modules whose uids a dependency list holds, in order.
inline std::vector<std::string> uid_names(p_qn engine, void** list, int32_t capacity)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < capacity && list[i] != nullptr; ++i) {
        EXPECT_EQ(engine->sess.uid_is_uid_open(engine, engine->module_collection, list[i]), QN_TRUE);
        names.push_back(engine->sess.uid_name_from_uid(engine, engine->module_collection, list[i]));
    }
    return names;
}

inline std::vector<std::string> providers_of(p_qn engine, void* module)
{
    auto* m = static_cast<s_qn_module*>(module);
    return uid_names(engine, m->providers, m->provider_capacity);
}

inline std::vector<std::string> consumers_of(p_qn engine, void* module)
{
    auto* m = static_cast<s_qn_module*>(module);
    return uid_names(engine, m->consumers, m->consumer_capacity);
}

inline int32_t level_of(void* module) { return static_cast<s_qn_module*>(module)->level; }

}  // namespace qn::test

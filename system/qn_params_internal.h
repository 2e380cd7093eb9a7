// The parameter tree's records, its request numbers and layouts, shared by
// the server (qn_params.cpp), the client slots (qn_params_client.cpp), the
// tests and the fuzz target.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "qn_api.h"

namespace qn::sys::params {

inline constexpr uint64_t QN_MSG_PARAM_CREATE = 0x100100;
inline constexpr uint64_t QN_MSG_PARAM_DESTROY = 0x100101;
inline constexpr uint64_t QN_MSG_PARAM_CHILD_FROM_INDEX = 0x100116;
inline constexpr uint64_t QN_MSG_PARAM_CHILD_FROM_NAME = 0x100117;
inline constexpr uint64_t QN_MSG_PARAM_CHILD_COUNT = 0x100118;
inline constexpr uint64_t QN_MSG_PARAM_NAME = 0x100119;
inline constexpr uint64_t QN_MSG_PARAM_INFO = 0x10011A;
inline constexpr uint64_t QN_MSG_PARAM_READ = 0x10011B;
inline constexpr uint64_t QN_MSG_PARAM_WRITE = 0x10011C;
inline constexpr uint64_t QN_MSG_PARAM_PARENT = 0x10011D;
inline constexpr uint64_t QN_MSG_PARAM_RENAME = 0x10011E;
inline constexpr uint64_t QN_MSG_PARAM_NOTIFY_INSTALL = 0x10011F;
inline constexpr uint64_t QN_MSG_PARAM_NOTIFY_REMOVE = 0x100120;
inline constexpr uint64_t QN_MSG_PARAM_USER = 0x100121;

inline constexpr uint64_t QN_MSG_PARAM_NTFY_CLOSE = 4101;
inline constexpr uint64_t QN_MSG_PARAM_ADDED = 4110;
inline constexpr uint64_t QN_MSG_PARAM_CHANGING = 4111;
inline constexpr uint64_t QN_MSG_PARAM_CHANGED = 4112;
inline constexpr uint64_t QN_MSG_PARAM_REMOVING = 4113;
inline constexpr uint64_t QN_MSG_PARAM_REMOVED = 4114;
inline constexpr uint64_t QN_MSG_PARAM_RENAMING = 4115;

// Where the fixed fields of the named requests end and the name begins.
inline constexpr uint64_t kCreateName = 48;
inline constexpr uint64_t kChildNameName = 16;
inline constexpr uint64_t kRenameName = 16;
inline constexpr uint64_t kInstallName = 17;

struct r_param_node;

struct r_param_ntfy {
    void* connection;
    uint64_t param;  // as the install request named it (0: the root)
    uint64_t notify_user_id;
    r_param_ntfy* next;
    uint64_t handle;     // its own number
    r_param_node* node;  // the node it watches
};

struct r_param_node {
    uint64_t handle;
    uint64_t parent_handle;
    r_param_ntfy* ntfy_head;
    r_param_ntfy* ntfy_tail;
    uint64_t user;
    p_qn engine;
    void* owner;
    p_qn_str name;
    uint8_t value_set;
    _s_qn_typed_datum datum;
    r_param_node* parent;
    r_param_node* first_child;
    r_param_node* next_sibling;
    uint64_t reply;
    uint8_t built_in;
};

// What a live number names: a node or a notify entry of this tree.
struct live_record {
    bool is_node;
    void* record;
};

struct r_params_module {
    p_qn engine;
    p_qn_str name;
    void* call_target;
    void* ipc_target;
    r_param_node devices, libraries, system, channels, root;
    uint8_t started;  // the built-in nodes exist
    // Numbers handed out are never handed out again; only these are live.
    std::unordered_map<uint64_t, live_record>* live;
};

struct r_param_ntfy_msg {
    uint64_t param;
    uint64_t parent;
    uint64_t notify_user_id;
    uint64_t info;
    uint64_t value;
    uint8_t flag;
    uint8_t unused[7];
};
static_assert(sizeof(r_param_ntfy_msg) == 48);

inline r_params_module* tree_of(p_qn engine) { return static_cast<r_params_module*>(engine->param.internal); }

// The message procedure of both "_params" targets; user 1 is the IPC target.
int64_t qn_param_msg_proc(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, uint64_t user);

}  // namespace qn::sys::params

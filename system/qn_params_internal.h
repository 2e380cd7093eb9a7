// The parameter tree's records, shared by the server (qn_params.cpp), the
// client slots (qn_params_client.cpp), the tests and the fuzz target; what
// travels between them is in qn_params_wire.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>

#include "qn_api.h"
#include "qn_messages_internal.h"
#include "qn_params_wire.h"

namespace qn::sys::params {

struct r_param_node;

struct r_param_ntfy {
    void* connection;
    uint64_t param;  // as the install request named it (0: the root)
    uint64_t notify_user_id;
    r_param_ntfy* next;
    uint64_t handle;     // its own number
    r_param_node* node;  // the node it watches
    pid_t installer;     // the other process whose request made it; 0 for this one
    msg::kept_mark counted;  // its count against the installer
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
    pid_t creator;  // the other process whose request made it; 0 for this one
    msg::kept_mark counted;  // its count against the creator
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

inline r_params_module* tree_of(p_qn engine) { return static_cast<r_params_module*>(engine->param.internal); }

// The message procedure of both "_params" targets; user 1 is the IPC target.
int64_t qn_param_msg_proc(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, uint64_t user);

}  // namespace qn::sys::params

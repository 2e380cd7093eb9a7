// The messaging part's records and the calls its two units share: targets
// and channels (qn_messages_channels.cpp), and the inter-process transport
// with its process-wide pool, reply ring and engine list (qn_ipc.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qn_api.h"
#include "qn_msg_window.h"

namespace qn::sys::msg {

using platform::msgwin::window;
inline constexpr window kNoWindow = platform::msgwin::kNoWindow;

inline constexpr uint64_t QN_MSG_CONNECT = 0;
inline constexpr uint64_t QN_MSG_DISCONNECT = 1;
inline constexpr uint64_t QN_MSG_USER_FIRST = 4095;
inline constexpr uint64_t QN_MSG_TEST = 4096;
inline constexpr uint64_t QN_MSG_IPC_ANNOUNCE = 4109;
inline constexpr uint64_t QN_MSG_IDLE = 4116;
inline constexpr uint64_t QN_MSG_IPC_REPLY = 4117;

inline constexpr uint8_t QN_CHANNEL_CALL = 1;
inline constexpr uint8_t QN_CHANNEL_IPC = 2;
inline constexpr uint8_t QN_CHANNEL_TCP = 3;

inline constexpr size_t QN_IPC_PACKET_MAX = 4096;
inline constexpr size_t QN_IPC_HEADER = 24;
inline constexpr int64_t QN_IPC_ENGINES_MAX = 1024;
inline constexpr int64_t QN_IPC_RING = 1024;

// ------------------------------------------- what other processes make us keep ---

// What another process's requests make this thread keep is counted per
// process and kind, and goes when that process is gone. This process's own
// requests are not counted.
enum class kept { connection, node, notifier, engine_row };

// A kept record's share of its process's count, carried by the record: it
// is counted once the record exists and given back as the record goes,
// whichever thread that is on. Zeroed, it counts nothing.
struct kept_mark {
    uint64_t ledger;  // the counting thread's
    uint64_t serial;  // the count it belongs to; a process seen again counts anew
    pid_t process;
    kept what;
};

// Counts the record of `mark` as one more `what` for `process`, against
// the calling thread; true and nothing counted for this process (or 0).
// false, and nothing counted, when the process has its bound of them, when
// too many processes have something kept on this thread, or when the
// process cannot be watched (it is gone already).
bool keep_for(kept_mark* mark, pid_t process, kept what);
// Gives back what `mark` counted, once; any thread may.
void release_kept(kept_mark* mark);

// Runs on the thread that kept things for a process once that process is
// gone, outside any message; whatever it kept for the process goes then.
using process_gone = void (*)(pid_t process);
void when_gone(process_gone listener);

struct r_messages_module {
    window engine_window;
    p_qn_str window_title;
    void* target_hash;
    void* channel_hash;
    void* channel_list;
    int64_t state;
};

struct r_msg_target {
    p_qn engine;
    p_qn_str full_name;
    uint8_t channel_type;
    int64_t connection_count;
    void* connections;
    uint64_t user_id;
    window window_handle;
    f_qn_msg_proc msg_proc;
};

// The connect reply carries `id`, a number no other connection of this
// process ever had; `peer` is kept only as what the opener said.
struct r_msg_trgt_conn {
    int64_t list_index;
    uint64_t peer;
    uint64_t id;
    pid_t process;
    double connected;
    kept_mark counted;
};

struct r_msg_channel {
    int64_t list_index;
    p_qn_str key;
    uint64_t cid;
    uint8_t channel_type;
    r_msg_target* target;  // CALL; NULL when not found or destroyed
    window target_window;  // IPC; 0 when not found or destroyed
    p_qn engine;
    r_messages_module* messages;
    void* connections;
};

struct r_msg_chan_conn {
    r_msg_channel* channel;
    int64_t list_index;
    p_qn_str use;
    double opened;
    uint64_t remote;
};

inline r_messages_module* messages_of(p_qn engine) { return static_cast<r_messages_module*>(engine->msg.internal); }

// The target layer: one message to a target, from process `sender`.
int64_t deliver(r_msg_target* target, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, pid_t sender);

// The process whose message this thread's target layer is delivering now;
// this process when none is.
pid_t delivering_from();

// ------------------------------------------------------------------ IPC ---

// The pool and the reply ring, made once per process and again after a
// release.
void ipc_set_up();
// A messages part started or stopped; the last stop releases the ring.
void ipc_part_started();
void ipc_part_stopped();

uint32_t discover_message();
uint32_t shutdown_message();

int64_t ipc_send(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, window target);
window ipc_engine_window_create(p_qn engine, const std::string& title);
window ipc_target_window_create(r_msg_target* target);
void ipc_window_destroy(window w);
void ipc_engine_window_destroy(window w);
int64_t ipc_discover(p_qn engine);

// The engine rows that windows of a process that is gone had.
void ipc_process_gone(pid_t process);

int64_t engines_count(p_qn engine, p_qn_index index);
int64_t engines_name(p_qn engine, int64_t index, pp_qn_str name);

// An engine exception on the core engine, or on `engine` before any
// system_init named one.
[[noreturn]] void raise_on_core(p_qn engine, int64_t code, p_qn_str text);

// --------------------------------------------------------- test windows ---

struct pool_view {
    int64_t capacity;
    int64_t free_count;
    std::vector<const void*> slots;  // where each slot lives
    std::vector<uint64_t> words;     // each slot's current word
    std::vector<bool> taken;
};
pool_view ipc_pool();
// The ring entries taken so far in this process, and replies refused.
uint64_t ipc_ring_taken();
uint64_t ipc_refused_replies();
// Rows as the engine list holds them.
struct engine_row {
    window handle;
    uint64_t machine_id;
    uint64_t session_uid;
    int64_t index;
    std::string name;
};
std::vector<engine_row> ipc_engine_rows();
// Takes a slot as a send to `target` does (the fuzz target's live pool),
// and gives it back.
uint64_t ipc_take_slot_for_test(p_qn engine, window target);
void ipc_give_slot_back_for_test(uint64_t word);
// The buffer of the ring entry that the given take (counted from 0) used;
// NULL when the ring holds no buffers now.
const void* ipc_ring_entry(uint64_t take);

}  // namespace qn::sys::msg

// Message targets and channels: named receivers with a message procedure,
// the channels that senders open to them by name, and the four stages of the
// messaging part.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qn_messages_internal.h"
#include "qn_system_internal.h"

namespace qn::sys {
namespace {

using namespace msg;

// Connect replies: never the same number twice in this process, so a stale
// or forged one names no connection.
std::atomic<uint64_t> g_next_connection{0x7A000001};

constexpr char kKeySplit = '\x1F';

// What one other process may have kept on a thread, by kind. The program's
// own tree is six nodes, one channel of its own reaches it, and a client
// opens a channel per target it uses and watches the nodes it shows: each
// bound is far above that, and small enough that every process at its
// bounds costs the program well under 2 MB.
//   connection: 1024 connect records of about 130 bytes (130 KB);
//   node: 256 parameters, names of up to 4 KB (about 1.1 MB);
//   notifier: 64 notify entries, each a channel of the program's own to
//     the process's target and a send at every change of its node;
//   engine_row: 16 engine windows announced.
constexpr int64_t kKeptMax[] = {1024, 256, 64, 16};
constexpr int kKinds = sizeof kKeptMax / sizeof kKeptMax[0];
// Each process with something kept is watched through a descriptor: no more
// than these at once on a thread.
constexpr size_t kKeepingProcessesMax = 128;

struct kept_counts {
    uint64_t serial = 0;
    int64_t n[kKinds] = {};
    bool empty() const { return std::all_of(std::begin(n), std::end(n), [](int64_t v) { return v == 0; }); }
};

// Every thread's counts by process, under one lock: a record counted on one
// thread may go on any other, and its count goes back with it. Only the
// counting thread watches the process, so only it drops a process's counts
// and its watch; one that another thread emptied goes at this thread's
// next count, or when the process ends.
std::mutex g_kept_lock;
std::unordered_map<uint64_t, std::unordered_map<pid_t, kept_counts>> g_ledgers;
std::atomic<uint64_t> g_next_ledger{1};
std::atomic<uint64_t> g_next_serial{1};

// What a thread counted counts nothing once the thread is gone.
struct thread_ledger {
    const uint64_t number = g_next_ledger.fetch_add(1);
    ~thread_ledger()
    {
        std::lock_guard<std::mutex> guard(g_kept_lock);
        g_ledgers.erase(number);
    }
};
thread_local thread_ledger t_ledger;
thread_local pid_t t_delivering_from = 0;

// The listeners of the parts that keep things for other processes.
std::mutex g_listeners_lock;
std::vector<process_gone> g_listeners;

// The IPC targets, each with the thread that made its window: only that
// thread delivers to it, and only that thread may drop what it keeps.
struct held_target {
    r_msg_target* target;
    std::thread::id owner;
};
std::mutex g_targets_lock;
std::vector<held_target> g_ipc_targets;

void hold_target(r_msg_target* t)
{
    std::lock_guard<std::mutex> guard(g_targets_lock);
    g_ipc_targets.push_back({t, std::this_thread::get_id()});
}

void drop_target(r_msg_target* t)
{
    std::lock_guard<std::mutex> guard(g_targets_lock);
    std::erase_if(g_ipc_targets, [&](const held_target& h) { return h.target == t; });
}

bool target_held_here(r_msg_target* t)
{
    std::lock_guard<std::mutex> guard(g_targets_lock);
    return std::any_of(g_ipc_targets.begin(), g_ipc_targets.end(), [&](const held_target& h) {
        return h.target == t && h.owner == std::this_thread::get_id();
    });
}

void push(p_qn engine, int64_t code, uint64_t flags, const std::string& text)
{
    p_qn_str owned = engine->str.unmanaged_str(engine, text.c_str());
    engine->error_push_str(engine, code, flags, owned, 1);
}

double now(p_qn engine) { return engine->sys.time_now != nullptr ? engine->sys.time_now(engine) : 0.0; }

std::string hex(p_qn engine, uint64_t value) { return engine->str.uint_to_hex(engine, value); }

// The slots work between the part's start and its stop only.
r_messages_module* started(p_qn engine)
{
    r_messages_module* m = messages_of(engine);
    if (m != nullptr && m->state == QN_RUNNING) return m;
    push(engine, QN_NOT_OPEN, 0, "The messages part of this engine is not started.");
    return nullptr;
}

void* allocate(p_qn engine, uint64_t use, size_t bytes)
{
    return engine->mem.allocate(engine, engine->module, use, static_cast<int64_t>(bytes));
}

void release(p_qn engine, const void* block)
{
    if (block != nullptr) engine->mem.deallocate(engine, const_cast<void*>(block));
}

std::string engine_prefix(p_qn engine)
{
    return hex(engine, engine->local.machine_id) + ":" + hex(engine, static_cast<uint64_t>(engine->index)) + ":" +
           hex(engine, reinterpret_cast<uintptr_t>(engine->session_uid)) + ":";
}

std::string full_target_name(p_qn engine, const std::string& name, uint8_t type)
{
    const char* suffix = type == QN_CHANNEL_CALL ? ":CAL" : type == QN_CHANNEL_IPC ? ":IPC" : type == QN_CHANNEL_TCP ? ":TCP" : nullptr;
    if (suffix == nullptr) engine->sys.exception_str(engine, QN_ERR_VALUE, "Unknown channel type sent to create target request.");
    return engine_prefix(engine) + name + suffix;
}

bool hex_run(const std::string& s, size_t* at)
{
    size_t start = *at;
    while (*at < s.size() && ((s[*at] >= '0' && s[*at] <= '9') || (s[*at] >= 'A' && s[*at] <= 'F'))) ++*at;
    if (*at == start || *at >= s.size() || s[*at] != ':') return false;
    ++*at;
    return true;
}

// Another engine's target: the name starts with its machine identifier,
// index and session uid.
bool names_an_engine(const std::string& name)
{
    size_t at = 0;
    return hex_run(name, &at) && hex_run(name, &at) && hex_run(name, &at);
}

std::string ipc_target_name(p_qn engine, const std::string& name)
{
    return names_an_engine(name) ? name + ":IPC" : full_target_name(engine, name, QN_CHANNEL_IPC);
}

// name, 0x1F, cid, type: no two names and numbers give one key.
std::string channel_key(p_qn engine, const std::string& name, uint8_t type, uint64_t cid)
{
    const char* kind = type == QN_CHANNEL_CALL ? "CALL" : type == QN_CHANNEL_IPC ? "IPC" : type == QN_CHANNEL_TCP ? "TCP" : nullptr;
    if (kind == nullptr)
        engine->sys.exception_str(engine, QN_ERR_NAME, "Unknown channel type sent to qn_messages _internal_channel_name.");
    return name + kKeySplit + std::string(engine->str.uint_to_str(engine, cid)) + kind;
}

// The key as the boxes show it: name, cid and type side by side.
std::string shown_key(p_qn_str key)
{
    std::string k = key;
    size_t split = k.rfind(kKeySplit);
    if (split != std::string::npos) k.erase(split, 1);
    return k;
}

std::vector<void*> list_entries(p_qn engine, void* list)
{
    std::vector<void*> entries;
    int64_t size = 0;
    engine->list.index.size(engine, list, &size);
    for (int64_t i = 0; i < size; ++i) {
        if (engine->list.index.valid(engine, list, i) != QN_TRUE) continue;
        _s_qn_typed_datum d{};
        engine->list.index.entry(engine, list, i, &d);
        entries.push_back(d.value.ptr);
    }
    return entries;
}

int64_t list_add(p_qn engine, void* list, void* entry)
{
    _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_POINTER), {}};
    d.value.ptr = entry;
    int64_t index = QN_INVALID_AS_INDEX;
    engine->list.index.add(engine, list, d, &index);
    return index;
}

void* new_list(p_qn engine, const std::string& name)
{
    void* list = nullptr;
    engine->list.index.create(engine, engine->module, name.c_str(), &list);
    return list;
}

// ----------------------------------------------------------------- targets ---

// Takes one connection out of its target and frees it.
void drop_connection(p_qn engine, r_msg_target* t, r_msg_trgt_conn* c)
{
    engine->list.index.remove(engine, t->connections, c->list_index);
    t->connection_count -= 1;
    release_kept(&c->counted);
    release(engine, c);
}

void free_target_connections(p_qn engine, r_msg_target* t)
{
    for (void* entry : list_entries(engine, t->connections))
        drop_connection(engine, t, static_cast<r_msg_trgt_conn*>(entry));
}

// A destroyed target is unknown to its engine's channels from now on: their
// sends find no target and their closes send nothing.
void forget_in_channels(p_qn engine, r_messages_module* m, r_msg_target* t)
{
    if (m->channel_list == nullptr) return;
    for (void* entry : list_entries(engine, m->channel_list)) {
        auto* ch = static_cast<r_msg_channel*>(entry);
        if (ch->target == t) ch->target = nullptr;
        if (t->window_handle != 0 && ch->target_window == t->window_handle) ch->target_window = 0;
    }
}

void destroy_target(p_qn engine, r_messages_module* m, r_msg_target* t)
{
    if (t->channel_type == QN_CHANNEL_IPC) drop_target(t);
    free_target_connections(engine, t);
    engine->list.index.destroy(engine, t->connections);
    if (t->channel_type == QN_CHANNEL_IPC) ipc_window_destroy(t->window_handle);
    forget_in_channels(engine, m, t);
    engine->list.hash.entry_remove(engine, m->target_hash, t->full_name);
    release(engine, t->full_name);
    release(engine, t);
}

void* trgt_create(p_qn engine, p_qn_str name, uint8_t chn_typ, uint64_t target_user_id, f_qn_msg_proc msg_proc)
{
    r_messages_module* m = started(engine);
    if (m == nullptr) return nullptr;
    if (name == nullptr || msg_proc == nullptr) {
        push(engine, QN_ERR_NULL, 0, "A message target needs a name and a message procedure.");
        return nullptr;
    }
    int64_t r = msg_proc(engine, nullptr, nullptr, QN_MSG_TEST, target_user_id);
    if (r != QN_OK) {
        push(engine, r, 0, std::string("Error from test call to message target ") + name + " in target creation request.");
        return nullptr;
    }
    const std::string full = full_target_name(engine, name, chn_typ);
    auto* t = static_cast<r_msg_target*>(allocate(engine, QN_MEM_CHANNEL_CONNECTION, sizeof(r_msg_target)));
    *t = r_msg_target{engine, engine->str.unmanaged_str(engine, full.c_str()), chn_typ, 0, nullptr, target_user_id, 0, msg_proc};
    t->connections = new_list(engine, "qn_messages target list");
    if (chn_typ == QN_CHANNEL_IPC) {
        t->window_handle = ipc_target_window_create(t);
        if (t->window_handle == kNoWindow) {
            const int error = errno;
            engine->list.index.destroy(engine, t->connections);
            release(engine, t->full_name);
            release(engine, t);
            std::string text = std::string("qn_msg_new_target() couldn't create system window handle for target ") + name +
                               " Error:" + hex(engine, static_cast<uint64_t>(error));
            engine->local.notify_send(engine, 0, text.c_str());
            return nullptr;
        }
    }
    if (engine->list.hash.entry_new(engine, t->full_name, m->target_hash, t, 0) == nullptr) {
        if (chn_typ == QN_CHANNEL_IPC) ipc_window_destroy(t->window_handle);
        engine->list.index.destroy(engine, t->connections);
        release(engine, t->full_name);
        release(engine, t);
        push(engine, QN_ERR_DUPLICATE, 0,
             "Hash list reports target name is a duplicate in message target create request in messages module.");
        return nullptr;
    }
    if (chn_typ == QN_CHANNEL_IPC) hold_target(t);
    return t;
}

int64_t trgt_destroy(p_qn engine, void* trgt)
{
    r_messages_module* m = started(engine);
    if (m == nullptr) return QN_NOT_OPEN;
    auto* t = static_cast<r_msg_target*>(trgt);
    if (t == nullptr || t->engine != engine) {
        push(engine, QN_ERR_ENGINE, 0, "Engine incongruity found in qn_msg_trgt_free.");
        return QN_ERR_ENGINE;
    }
    destroy_target(engine, m, t);
    return QN_OK;
}

r_msg_trgt_conn* connection_named(p_qn engine, r_msg_target* t, uint64_t id)
{
    for (void* entry : list_entries(engine, t->connections)) {
        auto* c = static_cast<r_msg_trgt_conn*>(entry);
        if (c->id == id) return c;
    }
    return nullptr;
}

// The target's last connection went: its procedure hears so once.
void went_idle(r_msg_target* t)
{
    p_qn engine = t->engine;
    uint64_t none = 0;
    int64_t r = t->msg_proc(engine, &none, nullptr, QN_MSG_IDLE, t->user_id);
    if (r != QN_OK)
        push(engine, r, QN_NOTIFY_ERROR_ABORT | QN_NOTIFY_FOCUS,
             std::string("Idle message on last channel disconnect for target ") + t->full_name + " returned an error.");
}

// A process is gone: the connections it made to this thread's targets go as
// its disconnects would have taken them.
void connections_gone(pid_t process)
{
    std::vector<r_msg_target*> here;
    {
        std::lock_guard<std::mutex> guard(g_targets_lock);
        for (const held_target& h : g_ipc_targets)
            if (h.owner == std::this_thread::get_id()) here.push_back(h.target);
    }
    for (r_msg_target* t : here) {
        // An idle message before may have destroyed it.
        if (!target_held_here(t)) continue;
        p_qn engine = t->engine;
        bool dropped = false;
        for (void* entry : list_entries(engine, t->connections)) {
            auto* c = static_cast<r_msg_trgt_conn*>(entry);
            if (c->process != process) continue;
            drop_connection(engine, t, c);
            dropped = true;
        }
        if (dropped && t->connection_count == 0) went_idle(t);
    }
}

// The transport's word that a watched process ended, on the thread that
// watched it: its counts go first, so that what the listeners drop counts
// nothing down.
void process_ended(pid_t process)
{
    {
        std::lock_guard<std::mutex> guard(g_kept_lock);
        auto ledger = g_ledgers.find(t_ledger.number);
        if (ledger != g_ledgers.end()) ledger->second.erase(process);
    }
    connections_gone(process);
    ipc_process_gone(process);
    std::vector<process_gone> listeners;
    {
        std::lock_guard<std::mutex> guard(g_listeners_lock);
        listeners = g_listeners;
    }
    for (process_gone listener : listeners) listener(process);
}

// ---------------------------------------------------------------- channels ---

void free_channel(p_qn engine, r_msg_channel* ch)
{
    r_messages_module* m = ch->messages;
    engine->list.index.destroy(engine, ch->connections);
    engine->list.index.remove(engine, m->channel_list, ch->list_index);
    engine->list.hash.entry_remove(engine, m->channel_hash, ch->key);
    release(engine, ch->key);
    release(engine, ch);
}

void free_connection(p_qn engine, r_msg_chan_conn* c)
{
    release(engine, c->use);
    release(engine, c);
}

int64_t send_on(p_qn engine, r_msg_chan_conn* c, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg)
{
    r_msg_channel* ch = c->channel;
    switch (ch->channel_type) {
    case QN_CHANNEL_CALL:
        if (ch->target == nullptr) return QN_NOT_FOUND;
        return deliver(ch->target, size, packet, msg, getpid());
    case QN_CHANNEL_IPC:
        return ipc_send(engine, size, packet, msg, ch->target_window);
    default:
        engine->sys.exception_str(engine, QN_UNSUPPORTED, "TCP channel currently unsupported.");
        return QN_UNSUPPORTED;
    }
}

bool has_target(const r_msg_channel* ch) { return ch->target != nullptr || ch->target_window != 0; }

void* chan_open(p_qn engine, p_qn_str name, p_qn_str use, uint8_t chn_typ, uint64_t cid)
{
    r_messages_module* m = started(engine);
    if (m == nullptr) return nullptr;
    if (name == nullptr) {
        push(engine, QN_ERR_NULL, 0, "A message channel needs a target name.");
        return nullptr;
    }
    const std::string key = channel_key(engine, name, chn_typ, cid);
    auto* ch = static_cast<r_msg_channel*>(engine->list.hash.entry_datum_from_key(engine, m->channel_hash, key.c_str()));
    bool made = false;
    if (ch == nullptr) {
        r_msg_target* target = nullptr;
        window target_window = 0;
        if (chn_typ == QN_CHANNEL_CALL) {
            const std::string full = full_target_name(engine, name, QN_CHANNEL_CALL);
            target = static_cast<r_msg_target*>(engine->list.hash.entry_datum_from_key(engine, m->target_hash, full.c_str()));
        } else if (chn_typ == QN_CHANNEL_IPC) {
            target_window = platform::msgwin::find(ipc_target_name(engine, name));
        }
        ch = static_cast<r_msg_channel*>(allocate(engine, QN_MEM_CHANNEL, sizeof(r_msg_channel)));
        *ch = r_msg_channel{-1, engine->str.unmanaged_str(engine, key.c_str()), cid, chn_typ, target, target_window,
                            engine, m, new_list(engine, std::string(name) + " channel connection list")};
        engine->list.hash.entry_new(engine, ch->key, m->channel_hash, ch, 0);
        ch->list_index = list_add(engine, m->channel_list, ch);
        made = true;
    }
    auto* c = static_cast<r_msg_chan_conn*>(allocate(engine, QN_MEM_CHANNEL_CONNECTION, sizeof(r_msg_chan_conn)));
    *c = r_msg_chan_conn{ch, -1, use != nullptr ? engine->str.unmanaged_str(engine, use) : nullptr, now(engine), 0};
    auto undo = [&] {
        free_connection(engine, c);
        if (made) free_channel(engine, ch);
    };
    try {
        int64_t r = send_on(engine, c, nullptr, nullptr, QN_MSG_TEST);
        if (r != QN_OK) {
            undo();
            push(engine, r, 0, std::string("Channel ") + name + " create message send test failed.");
            return nullptr;
        }
        uint64_t payload = reinterpret_cast<uintptr_t>(ch);
        uint64_t size = sizeof payload;
        void* packet = &payload;
        r = send_on(engine, c, &size, &packet, QN_MSG_CONNECT);
        // The reply is the connection's number, exactly 8 bytes.
        if (r != QN_OK || size != sizeof payload || packet == nullptr) {
            undo();
            push(engine, QN_ERR_OPEN, 0, std::string("Channel ") + name + "  open failed on connect message.");
            return nullptr;
        }
        std::memcpy(&c->remote, packet, sizeof c->remote);
    } catch (const engine_exception&) {
        undo();
        throw;
    }
    c->list_index = list_add(engine, ch->connections, c);
    return c;
}

void close_connection(p_qn engine, r_msg_chan_conn* c)
{
    r_msg_channel* ch = c->channel;
    if (has_target(ch)) {
        uint64_t payload = c->remote;
        uint64_t size = sizeof payload;
        void* packet = &payload;
        send_on(engine, c, &size, &packet, QN_MSG_DISCONNECT);
    }
    engine->list.index.remove(engine, ch->connections, c->list_index);
    free_connection(engine, c);
    int64_t used = 0;
    engine->list.index.used(engine, ch->connections, &used);
    if (used <= 0) free_channel(engine, ch);
}

void chan_close(p_qn engine, void* channel)
{
    if (started(engine) == nullptr) return;
    if (channel == nullptr) return;
    close_connection(engine, static_cast<r_msg_chan_conn*>(channel));
}

uint8_t chan_type(p_qn engine, void* channel)
{
    if (started(engine) == nullptr || channel == nullptr) return 0;
    ipc_discover(engine);
    return static_cast<r_msg_chan_conn*>(channel)->channel->channel_type;
}

int64_t chan_send(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, void* channel)
{
    if (started(engine) == nullptr) return QN_NOT_OPEN;
    if (channel == nullptr) return QN_ERR_NULL;
    return send_on(engine, static_cast<r_msg_chan_conn*>(channel), size, packet, msg);
}

int64_t collect_target(p_qn, p_qn_str, void* datum, void* user)
{
    static_cast<std::vector<r_msg_target*>*>(user)->push_back(static_cast<r_msg_target*>(datum));
    return 0;
}

}  // namespace

// --------------------------------------------------------- target layer ---

int64_t msg::deliver(r_msg_target* t, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, pid_t sender)
{
    p_qn engine = t->engine;
    if (msg >= QN_MSG_USER_FIRST) {
        struct from {
            pid_t saved;
            explicit from(pid_t sender) : saved(t_delivering_from) { t_delivering_from = sender; }
            ~from() { t_delivering_from = saved; }
        } scope(sender);
        return t->msg_proc(engine, size, packet, msg, t->user_id);
    }
    if (packet == nullptr || *packet == nullptr) return QN_ERR_NULL;
    if (msg == QN_MSG_CONNECT) {
        if (size == nullptr || *size != sizeof(uint64_t)) return QN_ERR_SIZE;
        auto* c = static_cast<r_msg_trgt_conn*>(allocate(engine, QN_MEM_TARGET_CONNECTION, sizeof(r_msg_trgt_conn)));
        *c = r_msg_trgt_conn{-1, 0, g_next_connection.fetch_add(1), sender, now(engine), {}};
        if (!keep_for(&c->counted, sender, kept::connection)) {
            release(engine, c);
            return QN_RESOURCES;
        }
        std::memcpy(&c->peer, *packet, sizeof c->peer);
        c->list_index = list_add(engine, t->connections, c);
        t->connection_count += 1;
        std::memcpy(*packet, &c->id, sizeof c->id);
        return QN_OK;
    }
    if (msg == QN_MSG_DISCONNECT) {
        if (size == nullptr || *size != sizeof(uint64_t)) return QN_ERR_SIZE;
        uint64_t id = 0;
        std::memcpy(&id, *packet, sizeof id);
        r_msg_trgt_conn* c = connection_named(engine, t, id);
        if (c == nullptr || c->process != sender) return QN_INVALID;
        drop_connection(engine, t, c);
        if (t->connection_count == 0) went_idle(t);
        *size = 0;
        return QN_OK;
    }
    return QN_UNSUPPORTED;
}

pid_t msg::delivering_from() { return t_delivering_from != 0 ? t_delivering_from : getpid(); }

// -------------------------------------------- what other processes make us keep ---

// The watch calls run under the lock: they only touch this thread's own
// watches and never come back here.
bool msg::keep_for(kept_mark* mark, pid_t process, kept what)
{
    *mark = kept_mark{};
    if (process == 0 || process == getpid()) return true;
    std::lock_guard<std::mutex> guard(g_kept_lock);
    auto& ledger = g_ledgers[t_ledger.number];
    std::erase_if(ledger, [&](const auto& entry) {
        if (entry.first == process || !entry.second.empty()) return false;
        platform::msgwin::unwatch_process(entry.first);
        return true;
    });
    auto it = ledger.find(process);
    if (it == ledger.end()) {
        if (ledger.size() >= kKeepingProcessesMax) return false;
        platform::msgwin::set_process_gone_hook(process_ended);
        if (!platform::msgwin::watch_process(process)) return false;
        it = ledger.emplace(process, kept_counts{g_next_serial.fetch_add(1), {}}).first;
    }
    int64_t& n = it->second.n[static_cast<int>(what)];
    if (n >= kKeptMax[static_cast<int>(what)]) return false;
    n += 1;
    *mark = kept_mark{t_ledger.number, it->second.serial, process, what};
    return true;
}

void msg::release_kept(kept_mark* mark)
{
    const kept_mark m = std::exchange(*mark, kept_mark{});
    if (m.serial == 0) return;
    const bool counted_here = m.ledger == t_ledger.number;
    std::lock_guard<std::mutex> guard(g_kept_lock);
    auto ledger = g_ledgers.find(m.ledger);
    if (ledger == g_ledgers.end()) return;
    auto it = ledger->second.find(m.process);
    if (it == ledger->second.end() || it->second.serial != m.serial) return;
    int64_t& n = it->second.n[static_cast<int>(m.what)];
    if (n > 0) n -= 1;
    if (!it->second.empty() || !counted_here) return;
    ledger->second.erase(it);
    platform::msgwin::unwatch_process(m.process);
}

void msg::when_gone(process_gone listener)
{
    std::lock_guard<std::mutex> guard(g_listeners_lock);
    if (std::find(g_listeners.begin(), g_listeners.end(), listener) == g_listeners.end()) g_listeners.push_back(listener);
}

// ------------------------------------------------------------------ stages ---

void install_messaging(p_qn engine)
{
    auto& s = engine->msg;
    s.engines_count = engines_count;
    s.engines_name = engines_name;
    s.trgt_create = trgt_create;
    s.trgt_destroy = trgt_destroy;
    s.chan_open = chan_open;
    s.chan_close = chan_close;
    s.chan_type = chan_type;
    s.chan_send = chan_send;
}

int64_t messages_initiate(p_qn engine)
{
    if (messages_of(engine) != nullptr) return QN_OK;
    auto* m = static_cast<r_messages_module*>(allocate(engine, QN_MEM_MSG_MODULE, sizeof(r_messages_module)));
    *m = r_messages_module{kNoWindow, nullptr, nullptr, nullptr, nullptr, QN_UNINITIATED};
    engine->msg.internal = m;
    ipc_set_up();
    m->target_hash = engine->list.hash.table_create(engine, engine->module, 307);
    return QN_OK;
}

int64_t messages_start(p_qn engine)
{
    r_messages_module* m = messages_of(engine);
    if (m == nullptr) return QN_NOT_OPEN;
    if (m->state != QN_UNINITIATED) return QN_OK;
    if (m->channel_hash == nullptr) m->channel_hash = engine->list.hash.table_create(engine, engine->module, 433);
    if (m->channel_list == nullptr) m->channel_list = new_list(engine, "qn_messages channel list");
    if (m->engine_window == kNoWindow) {
        const std::string title = engine_prefix(engine) + (engine->name != nullptr ? engine->name : "");
        release(engine, m->window_title);
        m->window_title = engine->str.unmanaged_str(engine, title.c_str());
        m->engine_window = ipc_engine_window_create(engine, title);
        if (m->engine_window == kNoWindow) {
            // Every IPC target fails after this: the log says why, once.
            const int error = errno;
            std::string why = platform::msgwin::folder_problem();
            if (why.empty()) why = std::strerror(error);
            const std::string text = "Inter-process messaging is off: " + why + ".";
            engine->local.notify_send(engine, QN_NOTIFY_WARNING, text.c_str());
        }
    }
    if (m->target_hash == nullptr) m->target_hash = engine->list.hash.table_create(engine, engine->module, 307);
    m->state = QN_RUNNING;
    ipc_part_started();
    return QN_OK;
}

int64_t messages_stop(p_qn engine)
{
    r_messages_module* m = messages_of(engine);
    if (m == nullptr) return QN_NOT_OPEN;
    if (m->state != QN_RUNNING) return QN_OK;
    std::vector<r_msg_target*> targets;
    engine->list.hash.table_enumerate(engine, m->target_hash, collect_target, &targets);
    for (r_msg_target* t : targets) destroy_target(engine, m, t);

    for (void* entry : list_entries(engine, m->channel_list)) {
        auto* ch = static_cast<r_msg_channel*>(entry);
        const std::string text = "Forcing message channel closure: " + shown_key(ch->key);
        std::vector<void*> connections = list_entries(engine, ch->connections);
        if (connections.empty()) free_channel(engine, ch);
        // The last close frees the channel.
        for (void* c : connections) close_connection(engine, static_cast<r_msg_chan_conn*>(c));
        engine->sys.information_box(engine, text.c_str(), "qn_messages error");
    }
    if (m->engine_window != kNoWindow) ipc_engine_window_destroy(m->engine_window);
    m->engine_window = kNoWindow;
    engine->list.hash.table_destroy(engine, m->target_hash);
    m->target_hash = nullptr;
    for (void* entry : list_entries(engine, m->channel_list)) {
        const std::string text = "Message channel not yet closed: " + shown_key(static_cast<r_msg_channel*>(entry)->key);
        engine->sys.information_box(engine, text.c_str(), "qn_messages error");
    }
    engine->list.index.destroy(engine, m->channel_list);
    engine->list.hash.table_destroy(engine, m->channel_hash);
    m->channel_list = nullptr;
    m->channel_hash = nullptr;
    m->state = QN_INITIATED;
    ipc_part_stopped();
    return QN_OK;
}

int64_t messages_terminate(p_qn engine)
{
    r_messages_module* m = messages_of(engine);
    if (m == nullptr) return QN_OK;
    // A started part would leave its targets, channels and windows behind.
    messages_stop(engine);
    if (m->target_hash != nullptr) engine->list.hash.table_destroy(engine, m->target_hash);
    release(engine, m->window_title);
    release(engine, m);
    engine->msg.internal = nullptr;
    return QN_OK;
}

}  // namespace qn::sys

// The inter-process transport of IPC channels: engine windows and target
// windows, the message, reply and announcement blocks, the pending-message
// pool, the reply ring and the engine list that discovery fills.
//
// Pool, ring and list are the process's, shared by every engine and thread;
// one leaf lock guards them and nothing is called while it is held.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qn_messages_internal.h"
#include "qn_system_internal.h"

namespace qn::sys::msg {
namespace {

namespace mw = platform::msgwin;

// The pool starts with 32 slots and grows by 8 at a time only when none is free.
constexpr int64_t kPoolStart = 32;
constexpr int64_t kPoolGrowth = 8;
// A slot word keeps the slot's index in slots in the low 16 bits and its generation above them.
// Adding kSlotIndexMask + 1 raises the generation and leaves the index as it is.
constexpr uint64_t kSlotIndexMask = 0xFFFF;
// Each ring entry starts with a 128-byte buffer, which only grows when a reply needs more.
constexpr int64_t kRingBuffer = 128;
// The engine list grows by 16 empty rows at a time. Rows are emptied but never removed, so the
// list never shrinks.
constexpr int64_t kEngineRows = 16;

// One request that ipc_send waits on. take_reply fills result, reply and reply_size while the send
// is still waiting, and ipc_send reads them before give_back.
struct ipc_slot {
    p_qn engine = nullptr;
    uint64_t word = 0;  // index in bits 0-15, generation above
    bool free = true;
    pid_t target_pid = 0;  // where its send went: only that process may answer
    int64_t result = QN_OK;
    uint64_t reply_size = 0;
    unsigned char* reply = nullptr;
};

struct ring_entry {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0;
};

// A row whose handle is kNoWindow is empty: counts and lookups skip it, and the next add may reuse
// it.
struct engine_data {
    window handle = kNoWindow;
    uint64_t machine_id = 0;
    uint64_t session_uid = 0;
    int64_t index = -1;
    std::string name;
    kept_mark counted{};  // its count against the announcing process
};

struct ipc_state {
    std::mutex lock;
    std::vector<std::unique_ptr<ipc_slot>> slots;  // a slot never moves
    // Equals the number of slots with free set; take_slot grows the pool only when it is 0.
    int64_t free_count = 0;
    std::vector<ring_entry> ring;
    // Counts every take ever made. Take n uses entry n % QN_IPC_RING, so a buffer handed out is
    // reused QN_IPC_RING takes later.
    uint64_t ring_taken = 0;
    std::vector<engine_data> engines;
    // How many parts are started; the ring is released when this drops to 0.
    int64_t started = 0;
    // The number of replies that take_reply turned away.
    uint64_t refused = 0;

    void release_ring()
    {
        for (ring_entry& e : ring) std::free(e.buffer);
        ring.clear();
    }
    ~ipc_state() { release_ring(); }
};

ipc_state g_ipc;

// Makes the entries only once. After release_ring, the next take makes them again.
void make_ring_locked()
{
    if (!g_ipc.ring.empty()) return;
    g_ipc.ring.resize(QN_IPC_RING);
    for (ring_entry& e : g_ipc.ring) {
        e.buffer = static_cast<unsigned char*>(std::malloc(kRingBuffer));
        e.capacity = kRingBuffer;
    }
}

// The next ring entry, at least `size` bytes; what it held is dropped.
unsigned char* take_ring_entry_locked(uint64_t size)
{
    make_ring_locked();
    // With QN_IPC_RING at, say, 8, the tenth take (ring_taken 9) reuses entry 1. The pointer
    // handed out for the second take then shows the new reply.
    ring_entry& e = g_ipc.ring[g_ipc.ring_taken++ % QN_IPC_RING];
    if (e.capacity < static_cast<int64_t>(size)) {
        std::free(e.buffer);
        e.buffer = static_cast<unsigned char*>(std::malloc(size));
        e.capacity = static_cast<int64_t>(size);
    }
    return e.buffer;
}

void grow_pool_locked(int64_t by)
{
    for (int64_t i = 0; i < by; ++i) {
        auto slot = std::make_unique<ipc_slot>();
        // A new slot's word is its bare index with generation 0. The first take raises it to
        // generation 1.
        slot->word = g_ipc.slots.size();
        g_ipc.slots.push_back(std::move(slot));
    }
    g_ipc.free_count += by;
}

ipc_slot* take_slot(p_qn engine, window target)
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    if (g_ipc.slots.empty()) grow_pool_locked(kPoolStart);
    ipc_slot* slot = nullptr;
    if (g_ipc.free_count == 0) {
        // Growing would push an index past 16 bits. Once 65536 slots are all taken, no slot is
        // given and the send fails with QN_RESOURCES.
        if (g_ipc.slots.size() + kPoolGrowth > kSlotIndexMask + 1) return nullptr;
        size_t first = g_ipc.slots.size();
        grow_pool_locked(kPoolGrowth);
        // Every slot was taken, so the first of the new ones is free.
        slot = g_ipc.slots[first].get();
    } else {
        // Takes the lowest free index; the scan is linear in the pool size.
        for (auto& s : g_ipc.slots)
            if (s->free) {
                slot = s.get();
                break;
            }
        if (slot == nullptr) return nullptr;
    }
    slot->free = false;
    // Slot 3 goes from 0x3 to 0x10003 on its first take and to 0x20003 on its second. A reply that
    // carries the word of an earlier take therefore no longer matches.
    slot->word += kSlotIndexMask + 1;
    slot->engine = engine;
    // Only the process that owns the target window may answer this slot; take_reply compares this
    // pid with the reply's sender.
    slot->target_pid = mw::window_pid(target);
    slot->result = QN_OK;
    slot->reply_size = 0;
    slot->reply = nullptr;
    g_ipc.free_count -= 1;
    return slot;
}

// The reply buffer belongs to the ring and is not freed here. What the caller got from ipc_send
// stays readable until the ring reuses that entry.
void give_back(ipc_slot* slot)
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    slot->reply = nullptr;
    slot->reply_size = 0;
    slot->free = true;
    g_ipc.free_count += 1;
}

// Notices and exceptions go to the core engine when there is one, otherwise to the engine at hand.
p_qn notice_engine(p_qn engine) { return core_engine() != nullptr ? core_engine() : engine; }

// Reads the index-th 8-byte word in native byte order; memcpy allows the block to be unaligned.
uint64_t word_at(const void* data, size_t index)
{
    uint64_t w = 0;
    std::memcpy(&w, static_cast<const unsigned char*>(data) + index * 8, sizeof w);
    return w;
}

// Upper-case hex without leading zeros, used for the log line of an added engine.
std::string hex(uint64_t value)
{
    char text[17];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// What the message windows did to a peer process reaches the log, as a
// warning: a log handler drops what comes at no level.
void layer_notice(const std::string& text)
{
    if (p_qn core = core_engine(); core != nullptr && core->local.notify_send != nullptr)
        core->local.notify_send(core, QN_NOTIFY_WARNING, text.c_str());
}

// ---------------------------------------------------------- engine list ---

// true when a row was filled, and takes `counted` into it; false when the
// window had one.
bool engine_list_add(p_qn engine, window handle, const std::string& name, uint64_t machine_id, uint64_t session_uid,
                     int64_t index, kept_mark* counted)
{
    p_qn notices = notice_engine(engine);
    std::string text = "Adding ipc engine: " + name + " , IPC:" + hex(handle);
    // Sent at level 0 before the list is searched, so a repeated announcement is logged as well.
    notices->local.notify_send(notices, 0, text.c_str());
    {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        engine_data* row = nullptr;
        // A listed handle ends the scan at once, even when an empty row came before it. The first
        // empty row found is kept for reuse.
        for (engine_data& r : g_ipc.engines) {
            if (r.handle == handle) return false;
            if (row == nullptr && r.handle == kNoWindow) row = &r;
        }
        // With no empty row, 16 more are appended, as long as the list has at most
        // QN_IPC_ENGINES_MAX rows. For example, with 16 full rows, rows 16 to 31 appear and row 16
        // is filled.
        if (row == nullptr && static_cast<int64_t>(g_ipc.engines.size()) <= QN_IPC_ENGINES_MAX) {
            size_t first = g_ipc.engines.size();
            g_ipc.engines.resize(first + kEngineRows);
            row = &g_ipc.engines[first];
        }
        if (row != nullptr) {
            *row = engine_data{handle, machine_id, session_uid, index, name, std::exchange(*counted, kept_mark{})};
            return true;
        }
    }
    // Reached only when there is no row to fill. raise_on_core throws, so the function never
    // returns from here.
    raise_on_core(engine, QN_RESOURCES, "_engine_ipc_target_add hard coded resource limit reached.");
}

bool engine_listed(window handle)
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    for (const engine_data& r : g_ipc.engines)
        if (r.handle == handle) return true;
    return false;
}

void engine_list_remove(window handle)
{
    kept_mark counted{};
    {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        auto row = std::find_if(g_ipc.engines.begin(), g_ipc.engines.end(),
                                [&](const engine_data& r) { return r.handle == handle; });
        if (row == g_ipc.engines.end()) return;
        // The row's mark is released only after the lock is dropped. The row becomes empty and
        // stays in the list.
        counted = row->counted;
        *row = engine_data{};
    }
    release_kept(&counted);
}

// ------------------------------------------------------ window procedures ---

int64_t take_reply(const mw::message& m)
{
    // The header holds the result, the slot word and the data size. The size may not exceed what
    // the block carries past the header.
    if (m.size < QN_IPC_HEADER) return QN_ERR_SIZE;
    const int64_t result = static_cast<int64_t>(word_at(m.data, 0));
    const uint64_t word = word_at(m.data, 1);
    const uint64_t size = word_at(m.data, 2);
    if (size > m.size - QN_IPC_HEADER) return QN_ERR_SIZE;
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    const uint64_t index = word & kSlotIndexMask;
    ipc_slot* slot = index < g_ipc.slots.size() ? g_ipc.slots[index].get() : nullptr;
    // The reply is refused when the index is out of range, the slot is free, or the generation
    // differs (an answer to an earlier take). It is also refused when the answer comes from a
    // process other than the one the send went to.
    if (slot == nullptr || slot->free || slot->word != word || slot->target_pid != m.sender) {
        g_ipc.refused += 1;
        return QN_INVALID;
    }
    slot->reply_size = size;
    slot->result = result;
    if (size > 0) {
        // The data is copied into a ring entry, and ipc_send hands that entry to its caller.
        slot->reply = take_ring_entry_locked(size);
        std::memcpy(slot->reply, static_cast<const unsigned char*>(m.data) + QN_IPC_HEADER, size);
    }
    return QN_OK;
}

int64_t take_announcement(p_qn engine, const mw::message& m)
{
    const auto* bytes = static_cast<const unsigned char*>(m.data);
    // An announcement is four words (window, session uid, index, machine id) followed by a
    // NUL-terminated name at offset 32. 33 bytes is the shortest, for an empty name. The last byte
    // must be NUL so that reading the name stops inside the block.
    if (m.size < 33 || bytes[m.size - 1] != 0) return QN_ERR_SIZE;
    const window handle = word_at(m.data, 0);
    // The announced window must be the one in wParam and must belong to the process that sent the
    // block. So a process can list only its own windows.
    if (handle != m.wparam || mw::window_pid(handle) != m.sender) return QN_CONFLICT;
    const std::string name(reinterpret_cast<const char*>(bytes + 32));
    // A row is kept for the announcing process, within its bound; a window
    // listed already announces again freely. The count goes into the row
    // it is for, or back.
    kept_mark counted{};
    // Refused only when the sender has no room left and the window is not listed yet.
    if (!keep_for(&counted, m.sender, kept::engine_row) && !engine_listed(handle)) return QN_RESOURCES;
    try {
        engine_list_add(engine, handle, name, word_at(m.data, 3), word_at(m.data, 1),
                        static_cast<int64_t>(word_at(m.data, 2)), &counted);
    } catch (const engine_exception&) {
        release_kept(&counted);
        throw;
    }
    // counted is empty here when a row was filled. It still holds the mark when the window was
    // already listed.
    release_kept(&counted);
    return QN_OK;
}

// Discovery: this engine answers the broadcaster with an announcement.
// Nothing uses its result, so nothing waits for it: a broadcaster that
// never takes it costs this thread nothing.
void announce(p_qn engine, window self, window to)
{
    // The block matches what take_announcement reads: words at offsets 0, 8, 16 and 24, then the
    // name with its NUL.
    const std::string name = engine->name != nullptr ? engine->name : "";
    std::vector<unsigned char> block(32 + name.size() + 1);
    const uint64_t words[4] = {self, reinterpret_cast<uintptr_t>(engine->session_uid), static_cast<uint64_t>(engine->index), engine->local.machine_id};
    std::memcpy(block.data(), words, sizeof words);
    std::memcpy(block.data() + 32, name.c_str(), name.size() + 1);
    mw::send_unawaited(to, self, QN_MSG_IPC_ANNOUNCE, block.data(), block.size(), nullptr, 0);
}

int64_t engine_window_proc(void* user, window self, const mw::message& m)
{
    auto engine = static_cast<p_qn>(user);
    if (m.id == mw::kCopyData) {
        if (m.kind == QN_MSG_IPC_REPLY) return take_reply(m);
        if (m.kind == QN_MSG_IPC_ANNOUNCE) return take_announcement(engine, m);
        return QN_UNSUPPORTED;
    }
    // Posted: counted only when the poster names a window of its own.
    const bool posters_own = mw::window_pid(m.wparam) == m.sender;
    // A discovery request is answered only when the poster names a window of its own, and the
    // answer goes to that window.
    if (m.id == discover_message()) {
        if (!posters_own) return QN_UNSUPPORTED;
        announce(engine, self, m.wparam);
        return QN_OK;
    }
    // The shutdown message carries the window that went. Only that window's own process can remove
    // it from the list.
    if (m.id == shutdown_message() && posters_own) engine_list_remove(m.wparam);
    return QN_UNSUPPORTED;
}

int64_t target_window_proc(void* user, window, const mw::message& m)
{
    if (m.id != mw::kCopyData) return QN_UNSUPPORTED;
    auto* target = static_cast<r_msg_target*>(user);
    // The request header is the reply window, the slot word and the payload size, in the order
    // ipc_send writes them.
    if (m.size < QN_IPC_HEADER) return QN_ERR_SIZE;
    const window sender_window = word_at(m.data, 0);
    const uint64_t slot_word = word_at(m.data, 1);
    uint64_t size = word_at(m.data, 2);
    if (size > m.size - QN_IPC_HEADER) return QN_ERR_SIZE;
    // kNoWindow is accepted as a sender without an engine window. Any other reply window must
    // belong to the sending process.
    if (sender_window != kNoWindow && mw::window_pid(sender_window) != m.sender) return QN_INVALID;
    void* packet = static_cast<unsigned char*>(m.data) + QN_IPC_HEADER;
    // deliver may replace size and packet with reply data; r is its result.
    int64_t r = deliver(target, &size, &packet, m.kind, m.sender);
    // With reply data, deliver's result travels inside the reply block, and this returns what the
    // sender's take_reply answered. Without reply data, deliver's result is returned directly.
    if (size > 0) {
        if (QN_IPC_HEADER + size > QN_IPC_PACKET_MAX)
            raise_on_core(target->engine, QN_RESOURCES,
                          "Core messages exception: ipc message package greater than 4096 bytes is not allowed.");
        const uint64_t header[3] = {static_cast<uint64_t>(r), slot_word, size};
        // A nested send back to the requester's engine window. It runs on the requester's thread
        // while that thread is still waiting in its own send.
        r = mw::send(sender_window, 0, QN_MSG_IPC_REPLY, header, sizeof header, packet, size);
    }
    return r;
}

}  // namespace

[[noreturn]] void raise_on_core(p_qn engine, int64_t code, p_qn_str text)
{
    p_qn e = core_engine() != nullptr ? core_engine() : engine;
    e->sys.exception_str(e, code, text);
    throw engine_exception(e, code, text);  // exception_str never returns
}

// Empties every row whose window belonged to the process that ended. Their marks are given back
// only after the lock is dropped.
void ipc_process_gone(pid_t process)
{
    std::vector<kept_mark> counted;
    {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        for (engine_data& r : g_ipc.engines)
            if (r.handle != kNoWindow && mw::window_pid(r.handle) == process) {
                counted.push_back(r.counted);
                r = engine_data{};
            }
    }
    for (kept_mark& k : counted) release_kept(&k);
}

// Makes the first 32 slots and the ring before any send. Each step does nothing when it has
// already been done.
void ipc_set_up()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    if (g_ipc.slots.empty()) grow_pool_locked(kPoolStart);
    make_ring_locked();
}

void ipc_part_started()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    g_ipc.started += 1;
    // Every start sets the layer's notice hook again; the last stop clears it.
    mw::set_notice(layer_notice);
}

// Reply data that other engines still hold lives until the last part stops.
void ipc_part_stopped()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    // A stop without a matching start keeps the count at 0, and the ring is still released.
    if (g_ipc.started > 0) g_ipc.started -= 1;
    if (g_ipc.started == 0) {
        g_ipc.release_ring();
        mw::set_notice(nullptr);
    }
}

uint32_t discover_message()
{
    // A function-local static, so the number is registered once per process. register_message
    // gives every process the same number for this name.
    static const uint32_t number = mw::register_message("quenor_discover_ipc_msg");
    return number;
}

uint32_t shutdown_message()
{
    static const uint32_t number = mw::register_message("quenor_shutdown_ipc_msg");
    return number;
}

int64_t ipc_send(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, window target)
{
    // A null size means no payload. With a payload, packet must point at it.
    const uint64_t payload = size != nullptr ? *size : 0;
    if (payload > QN_IPC_PACKET_MAX - QN_IPC_HEADER)
        raise_on_core(engine, QN_RESOURCES,
                      "Core messages exception: ipc message package greater than 4096 bytes is not allowed.");
    if (payload > 0 && (packet == nullptr || *packet == nullptr)) return QN_ERR_NULL;
    r_messages_module* m = messages_of(engine);
    ipc_slot* slot = take_slot(engine, target);
    if (slot == nullptr) return QN_RESOURCES;
    // The request header says where the reply goes, which slot it fills and how many payload bytes
    // follow.
    const uint64_t header[3] = {m != nullptr ? m->engine_window : kNoWindow, slot->word, payload};
    // While this send waits, the target's reply arrives as a nested send to this engine's window,
    // and take_reply fills the slot.
    int64_t r = mw::send(target, 0, msg, header, sizeof header, payload > 0 ? *packet : nullptr, payload);
    // On QN_OK the slot's result replaces r. When no reply came, the slot still holds the QN_OK it
    // was taken with.
    if (r == QN_OK) {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        if (size != nullptr) *size = slot->reply_size;
        // The caller gets a pointer into the ring, not a copy. It stays valid until QN_IPC_RING
        // later takes reuse that entry or the last part stops.
        if (slot->reply_size > 0 && packet != nullptr) *packet = slot->reply;
        r = slot->result;
    }
    give_back(slot);
    return r;
}

// It only takes replies and announcements, never sending while it does: a
// reply that comes while this thread is at the nesting limit is taken, or
// its target would report as failed a request it carried out.
window ipc_engine_window_create(p_qn engine, const std::string& title)
{
    return mw::create(title, engine_window_proc, engine, shutdown_message(), true);
}

window ipc_target_window_create(r_msg_target* target)
{
    return mw::create(target->full_name, target_window_proc, target);
}

void ipc_window_destroy(window w) { mw::destroy(w); }

// The others in this process hear of it through the shutdown message that
// the window's going posts; this process's list forgets it at once.
void ipc_engine_window_destroy(window w)
{
    mw::destroy(w);
    engine_list_remove(w);
}

int64_t ipc_discover(p_qn engine)
{
    if (engine == nullptr) return QN_ERR_ENGINE;
    r_messages_module* m = messages_of(engine);
    if (m == nullptr) return QN_NOT_READY;
    // wParam is this engine's window, so receivers know where to answer and can check that it
    // belongs to the poster. from is 0 when there is no window.
    mw::broadcast(discover_message(), m->engine_window, m->engine_window == kNoWindow ? 0 : m->engine_window);
    return QN_OK;
}

int64_t engines_count(p_qn, p_qn_index index)
{
    int64_t count = 0;
    {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        for (const engine_data& r : g_ipc.engines)
            if (r.handle != kNoWindow) ++count;
    }
    // Reports -1 instead of 0 when the list has no filled row.
    if (index != nullptr) *index = count > 0 ? count : -1;
    return QN_OK;
}

int64_t engines_name(p_qn engine, int64_t index, pp_qn_str name)
{
    std::string found;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        int64_t n = 0;
        for (const engine_data& r : g_ipc.engines) {
            if (r.handle == kNoWindow) continue;
            // index counts only filled rows, in row order, so an engine's index shifts when an
            // earlier row empties.
            if (n++ == index) {
                found = r.name;
                known = true;
                break;
            }
        }
    }
    if (!known) return QN_INVALID;
    // The name was copied under the lock; the string is built only after the lock is released.
    if (name != nullptr) *name = engine->str.concatenate(engine, found.c_str(), nullptr);
    return QN_OK;
}

// ------------------------------------------------------------ test windows ---

pool_view ipc_pool()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    // A snapshot taken under the lock. The slot pointers stay valid because a slot never moves.
    pool_view view{static_cast<int64_t>(g_ipc.slots.size()), g_ipc.free_count, {}, {}, {}};
    for (auto& s : g_ipc.slots) {
        view.slots.push_back(s.get());
        view.words.push_back(s->word);
        view.taken.push_back(!s->free);
    }
    return view;
}

uint64_t ipc_ring_taken()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    return g_ipc.ring_taken;
}

uint64_t ipc_refused_replies()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    return g_ipc.refused;
}

std::vector<engine_row> ipc_engine_rows()
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    std::vector<engine_row> rows;
    for (const engine_data& r : g_ipc.engines)
        if (r.handle != kNoWindow) rows.push_back({r.handle, r.machine_id, r.session_uid, r.index, r.name});
    return rows;
}

uint64_t ipc_take_slot_for_test(p_qn engine, window target)
{
    ipc_slot* slot = take_slot(engine, target);
    // 0 means failure: a taken slot's word always has generation 1 or more, so it is never 0.
    return slot != nullptr ? slot->word : 0;
}

void ipc_give_slot_back_for_test(uint64_t word)
{
    ipc_slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_ipc.lock);
        const uint64_t index = word & kSlotIndexMask;
        // Only a taken slot whose word matches exactly is given back, so a stale or repeated word
        // does nothing.
        if (index < g_ipc.slots.size() && g_ipc.slots[index]->word == word && !g_ipc.slots[index]->free)
            slot = g_ipc.slots[index].get();
    }
    if (slot != nullptr) give_back(slot);
}

const void* ipc_ring_entry(uint64_t take)
{
    std::lock_guard<std::mutex> guard(g_ipc.lock);
    // nullptr before the ring is made or after the last part has stopped.
    return g_ipc.ring.empty() ? nullptr : g_ipc.ring[take % QN_IPC_RING].buffer;
}

}  // namespace qn::sys::msg

// The parameter tree server: nodes, notify entries, the message procedure of
// the two "_params" targets with its fourteen requests, and the tree's four
// stages.
//
// Requests are outside input on both targets: every handle is looked up in
// the tree's table of live numbers, every size and name is checked before a
// byte is read. Notifiers run inside a request and may change the tree, so
// nothing is held across a send but numbers, looked up again afterwards.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qn_messages_internal.h"
#include "qn_params_internal.h"
#include "qn_system_internal.h"

namespace qn::sys {
namespace {

using namespace params;

// Handles of every tree of the process come from one counter, so a number
// of another engine's tree is never live in this one.
std::atomic<uint64_t> g_next_handle{0x5A00000001};

// The user word the IPC target is created with in start, while the CALL target gets 0.
// qn_param_msg_proc treats a request carrying it as coming from another process: it asks
// delivering_from for the sender and applies the peer refusals.
constexpr uint64_t kIpcUser = 1;

using msg::kept;

// The started trees, each with the thread that serves it: only that thread
// may drop what it keeps for a process that is gone.
struct served_tree {
    r_params_module* tree;
    std::thread::id owner;
};
// Guards g_trees. start appends to it, stop erases from it, and peer_gone scans it from whichever
// thread is told that a process is gone.
std::mutex g_trees_lock;
std::vector<served_tree> g_trees;

// Pushes `text` as an engine error with `code` and `flags`, through an engine string made from it.
void push(p_qn engine, int64_t code, uint64_t flags, const std::string& text)
{
    p_qn_str owned = engine->str.unmanaged_str(engine, text.c_str());
    engine->error_push_str(engine, code, flags, owned, 1);
}

// Null is skipped. The const is cast away so that names and reply pointers can be freed through
// the same call.
void release(p_qn engine, const void* block)
{
    if (block != nullptr) engine->mem.deallocate(engine, const_cast<void*>(block));
}

uint64_t type_of(const _s_qn_typed_datum& d) { return qn_datum_type(d.info); }

// The three types whose value word points at a block; free_value and assign release a value only
// for these.
bool owning_type(uint64_t type) { return type == QN_TYPE_STR || type == QN_TYPE_SYSSTR || type == QN_TYPE_POINTER; }

// Values that carry an address or code of the sender: a peer's would be
// read, kept, freed or called here.
bool refused_from_peer(uint64_t type) { return owning_type(type) || type == QN_TYPE_HANDLE || type == QN_TYPE_ACTION; }

// fetch_add returns the value before the increment, so successive calls yield consecutive numbers
// starting at the counter's first value, and no two calls in the process yield the same one.
uint64_t new_number() { return g_next_handle.fetch_add(1); }

// A messages part stopped before the tree has closed every channel and
// destroyed every target of the engine already.
bool messaging_up(p_qn engine)
{
    // Sends and closes are skipped unless the engine's messages part exists and is QN_RUNNING,
    // since once it stops its channels and targets are gone.
    const msg::r_messages_module* m = msg::messages_of(engine);
    return m != nullptr && m->state == QN_RUNNING;
}

// ------------------------------------------------------------ live table ---

r_param_node* node_of(r_params_module* tree, uint64_t handle)
{
    // Handle 0 names the root, but only while the tree is started. Any other number must be in the
    // live table as a node: an entry's number yields NULL here, so a notify handle cannot be used
    // where a node handle is expected.
    if (handle == 0) return tree->started ? &tree->root : nullptr;
    if (tree->live == nullptr) return nullptr;
    auto it = tree->live->find(handle);
    if (it == tree->live->end() || !it->second.is_node) return nullptr;
    return static_cast<r_param_node*>(it->second.record);
}

r_param_ntfy* entry_of(r_params_module* tree, uint64_t handle)
{
    // The mirror of node_of: a node's number yields NULL, and handle 0 has no meaning here.
    if (tree->live == nullptr) return nullptr;
    auto it = tree->live->find(handle);
    if (it == tree->live->end() || it->second.is_node) return nullptr;
    return static_cast<r_param_ntfy*>(it->second.record);
}

// ---------------------------------------------------------- notifications ---

std::vector<uint64_t> entry_numbers(const r_param_node* node)
{
    // Numbers, not pointers, because notifiers can remove entries during a pass; notify_all looks
    // each number up again before sending.
    std::vector<uint64_t> numbers;
    for (r_param_ntfy* e = node->ntfy_head; e != nullptr; e = e->next) numbers.push_back(e->handle);
    return numbers;
}

// REMOVING and REMOVED share one text, and any other msg leaves the ending empty. For a node named
// Gain and QN_MSG_PARAM_CHANGED the text is: Parameter "Gain" notify changed message returned an
// error.
std::string failure_text(const std::string& name, uint64_t msg)
{
    const char* ending = "";
    switch (msg) {
    case QN_MSG_PARAM_ADDED: ending = "added notify message returned an error."; break;
    case QN_MSG_PARAM_CHANGING: ending = "notify changing message returned an error."; break;
    case QN_MSG_PARAM_CHANGED: ending = "notify changed message returned an error."; break;
    case QN_MSG_PARAM_REMOVING:
    case QN_MSG_PARAM_REMOVED: ending = "removing notify message returned an error."; break;
    case QN_MSG_PARAM_RENAMING: ending = "renaming notify message returned an error."; break;
    }
    return "Parameter \"" + name + "\" " + ending;
}

// Sends msg to the entries the node `watched` had when the pass began and
// still has. A changing pass carries the datum from entry to entry.
void notify_all(p_qn engine, r_params_module* tree, const std::vector<uint64_t>& entries, uint64_t msg, uint64_t param,
                uint64_t parent, _s_qn_typed_datum* datum, const std::string& name)
{
    // Entries removed since the list was taken are skipped, as is every entry once messaging
    // stops. Entries installed during the pass are not in the list and get nothing.
    for (uint64_t number : entries) {
        r_param_ntfy* e = entry_of(tree, number);
        if (e == nullptr || !messaging_up(engine)) continue;
        // Zeroed first, so a pass without a datum, such as a rename, sends info and value as 0.
        r_param_ntfy_msg m{};
        m.param = param;
        m.parent = parent;
        m.notify_user_id = e->notify_user_id;
        if (datum != nullptr) {
            m.info = datum->info;
            m.value = datum->value.uint;
        }
        uint64_t size = sizeof m;
        void* packet = &m;
        int64_t r = engine->msg.chan_send(engine, &size, &packet, msg, e->connection);
        // A notifier that answered QN_OK to a changing message may have rewritten info and value
        // in m. They are copied back so the next entry, and finally do_write's assign, see the
        // amended value.
        if (r == QN_OK && msg == QN_MSG_PARAM_CHANGING) {
            datum->info = m.info;
            datum->value.uint = m.value;
        }
        // A failure is pushed as an error but never changes the caller's result. Only an added
        // pass stops at the first failing entry; the others go on to the rest.
        if (r != QN_OK) {
            push(engine, r, 0, failure_text(name, msg));
            if (msg == QN_MSG_PARAM_ADDED) return;
        }
    }
}

// Unlinks, then tells the target and closes its channel: a notifier reached
// by the 4101 finds the entry gone already.
void remove_entry(p_qn engine, r_params_module* tree, r_param_ntfy* entry)
{
    r_param_node* node = entry->node;
    r_param_ntfy* before = nullptr;
    // The walk finds the entry's predecessor. When the entry is the head, `before` stays NULL and
    // the head moves past it.
    for (r_param_ntfy* e = node->ntfy_head; e != nullptr && e != entry; e = e->next) before = e;
    if (before == nullptr) node->ntfy_head = entry->next;
    else before->next = entry->next;
    // When the entry was the only one, `before` is NULL and the tail empties along with the head.
    if (node->ntfy_tail == entry) node->ntfy_tail = before;
    tree->live->erase(entry->handle);

    // The close message carries the node's current value; the fields after the value go out
    // zeroed.
    r_param_ntfy_msg m{node->handle, node->parent_handle, entry->notify_user_id, node->datum.info,
                       node->datum.value.uint, 0, {}};
    uint64_t size = sizeof m;
    void* packet = &m;
    // With messaging stopped, the channel is gone already, so only the count and the memory are
    // given back.
    if (messaging_up(engine)) {
        engine->msg.chan_send(engine, &size, &packet, QN_MSG_PARAM_NTFY_CLOSE, entry->connection);
        engine->msg.chan_close(engine, entry->connection);
    }
    msg::release_kept(&entry->counted);
    release(engine, entry);
}

// Always takes the current head, which remove_entry unlinks, so the loop also removes any entries
// that notifiers reached by a close add to the node meanwhile.
void remove_all_entries(p_qn engine, r_params_module* tree, r_param_node* node)
{
    while (node->ntfy_head != nullptr) remove_entry(engine, tree, node->ntfy_head);
}

// The entry counts against `installer` from when it exists, before its
// channel opens: past its bound, a process has this thread send nothing.
// QN_RESOURCES or QN_NOT_OPEN in `refused` when there is none.
r_param_ntfy* make_entry(p_qn engine, r_params_module* tree, r_param_node* node, p_qn_str target, uint8_t type,
                         uint64_t param, uint64_t user_id, pid_t installer, int64_t* refused)
{
    // The record starts with handle 0 and no connection, outside the list and the live table, so
    // every failure path below can just give back its count and free it.
    auto* e = static_cast<r_param_ntfy*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_PARAM_NODE, sizeof(r_param_ntfy)));
    *e = r_param_ntfy{nullptr, param, user_id, nullptr, 0, node, installer, {}};
    // When the bound is reached, the entry is freed and QN_RESOURCES is returned with no error
    // pushed and no channel opened.
    if (!msg::keep_for(&e->counted, installer, kept::notifier)) {
        release(engine, e);
        *refused = QN_RESOURCES;
        return nullptr;
    }
    // Gives back the count before freeing the record that carries the mark.
    auto undo = [&] {
        msg::release_kept(&e->counted);
        release(engine, e);
    };
    // The node's number is saved because the open can run requests that free the node itself.
    const uint64_t number = node->handle;
    try {
        // Only CALL and IPC channels can be opened; anything else would raise.
        if (type == 1 || type == 2) {
            const std::string use = std::string(node->name) + " notification " + target;
            e->connection = engine->msg.chan_open(engine, target, use.c_str(), type, 0);
        }
    } catch (const engine_exception&) {
        // An exception from the open leaves nothing linked or counted and passes on to the caller.
        undo();
        throw;
    }
    // The open's sends may have run requests that destroyed the node.
    node = node_of(tree, number);
    // A channel type that is neither CALL nor IPC leaves the connection NULL and ends here as
    // QN_NOT_OPEN. A channel that did open for a node destroyed meanwhile is closed again.
    if (e->connection == nullptr || node == nullptr) {
        if (e->connection != nullptr) engine->msg.chan_close(engine, e->connection);
        undo();
        push(engine, QN_NOT_OPEN, 0, "Can't install parameter notify, message target channel open failed.");
        *refused = QN_NOT_OPEN;
        return nullptr;
    }
    // The entry gets its number only on success, so the live table never holds a failed one.
    // Appending at the tail makes notifications go out in install order.
    e->handle = new_number();
    e->node = node;
    if (node->ntfy_tail != nullptr) node->ntfy_tail->next = e;
    else node->ntfy_head = e;
    node->ntfy_tail = e;
    (*tree->live)[e->handle] = live_record{false, e};
    return e;
}

// ---------------------------------------------------------- assignment ---

int64_t run_action(p_qn engine, r_param_node* node, p_qn_typed_datum d)
{
    // A written value that is not an action, or that is the execute value, calls the node's stored
    // action with the node's handle and that datum. Any other action value is a new procedure: it
    // is first called with no handle and no datum, and only if it returns QN_OK is it stored raw
    // into the node.
    if (type_of(*d) != QN_TYPE_ACTION || d->value.uint == QN_ACTION_EXECUTE) {
        auto action = reinterpret_cast<f_qn_action>(node->datum.value.ptr);
        if (action == nullptr) return QN_ERR_VALUE;  // no test ever passed
        return action(engine, node->owner, reinterpret_cast<void*>(node->handle), d, node->user);
    }
    auto action = reinterpret_cast<f_qn_action>(d->value.ptr);
    if (action == nullptr) return QN_ERR_VALUE;
    // Name and handle are copied because the test call can destroy the node; it is looked up again
    // before the store.
    const std::string name = node->name;
    const uint64_t handle = node->handle;
    int64_t r = action(engine, node->owner, nullptr, nullptr, node->user);
    if (r != QN_OK) {
        push(engine, r, QN_NOTIFY_ERROR_ABORT | QN_NOTIFY_FOCUS, "Error test executing action parameter " + name);
        return r;
    }
    r_param_node* still = node_of(tree_of(engine), handle);
    if (still == nullptr) return QN_ERR_HANDLE;
    return engine->datum.assign(engine, d, &still->datum, QN_ASSIGN_RAW);
}

int64_t assign(p_qn engine, r_param_node* node, p_qn_typed_datum d)
{
    // The switch goes on the node's own type, not the written datum's. A node of type NONE accepts
    // every write and changes nothing.
    const uint64_t type = type_of(node->datum);
    switch (type) {
    case QN_TYPE_NONE:
        return QN_OK;
    case QN_TYPE_STATE:
    case QN_TYPE_SINT:
    case QN_TYPE_UINT:
    case QN_TYPE_REAL:
    case QN_TYPE_HANDLE:
    case 9:
    case QN_TYPE_BOOL:
    case QN_TYPE_TIME:
        // These values are not blocks, so the owns flag is cleared before the type-checked assign.
        node->datum.info &= ~QN_DATUM_OWNS;
        return engine->datum.assign(engine, d, &node->datum, QN_ASSIGN_CHECK_TYPE);
    case QN_TYPE_STR:
    case QN_TYPE_SYSSTR:
    case QN_TYPE_POINTER: {
        // Set so that free_value later releases the block. The old pointer is kept so it can be
        // freed once a successful assign has put a different one in place.
        node->datum.info |= QN_DATUM_OWNS;
        void* old = node->datum.value.ptr;
        int64_t r = engine->datum.assign(engine, d, &node->datum, QN_ASSIGN_CHECK_TYPE);
        // The node owned the old block: assignment frees nothing.
        if (r == QN_OK && old != nullptr && old != node->datum.value.ptr) release(engine, old);
        return r;
    }
    case QN_TYPE_ACTION:
        return run_action(engine, node, d);
    default:
        // An unknown node type is pushed as an error here, and do_write then pushes its own error
        // as well.
        push(engine, QN_ERR_TYPE, 0, std::string("Parameter ") + node->name + " invalid type on write.");
        return QN_ERR_TYPE;
    }
}

// ------------------------------------------------------ nodes ---

void link_child(r_param_node* parent, r_param_node* child)
{
    // Pushes at the front, so child index 0 is always the newest child.
    child->next_sibling = parent->first_child;
    parent->first_child = child;
}

void unlink_child(r_param_node* parent, r_param_node* child)
{
    r_param_node* before = nullptr;
    for (r_param_node* c = parent->first_child; c != nullptr && c != child; c = c->next_sibling) before = c;
    if (before == nullptr) parent->first_child = child->next_sibling;
    else before->next_sibling = child->next_sibling;
    // Cleared so the unlinked child holds no pointer into its former parent's list.
    child->next_sibling = nullptr;
}

void set_up_node(p_qn engine, r_params_module* tree, r_param_node* node, p_qn_str name, uint64_t parent_handle,
                 r_param_node* parent, void* owner, uint64_t user, uint64_t info)
{
    // Zeroing first makes children, entries, built_in, value_set, creator and the kept mark all
    // start empty.
    std::memset(static_cast<void*>(node), 0, sizeof *node);
    node->handle = new_number();
    node->parent_handle = parent_handle;
    node->user = user;
    node->engine = engine;
    node->owner = owner;
    // The name is copied, since the caller's name often lies inside a request payload that goes
    // away after the reply.
    node->name = engine->str.unmanaged_str(engine, name);
    node->datum.info = info;
    node->parent = parent;
    (*tree->live)[node->handle] = live_record{true, node};
}

void free_value(p_qn engine, r_param_node* node)
{
    // The block is released only when all three hold: the owns flag is set, the type is
    // pointer-like, and a first assign has finished. The value word is zeroed either way.
    if ((node->datum.info & QN_DATUM_OWNS) && owning_type(type_of(node->datum)) && node->value_set != 0)
        release(engine, node->datum.value.ptr);
    node->datum.value.uint = 0;
}

// Children first, deepest first, each with its notifications; a built-in
// node keeps itself, its name and its entries.
void destroy_node(p_qn engine, r_params_module* tree, r_param_node* node)
{
    // After each child is destroyed, the node is looked up again by its saved handle, because
    // notifiers may have destroyed it.
    const uint64_t handle = node->handle;
    while (node->first_child != nullptr) {
        destroy_node(engine, tree, node->first_child);
        node = node_of(tree, handle);
        if (node == nullptr) return;  // a notifier destroyed it
    }
    // A built-in node loses its children but is never unlinked or freed here; stop clears those by
    // hand.
    if (node->built_in) return;

    // REMOVING goes to the node's own entries while the node is still live and linked.
    notify_all(engine, tree, entry_numbers(node), QN_MSG_PARAM_REMOVING, node->handle, node->parent_handle, &node->datum,
               node->name);
    node = node_of(tree, handle);
    if (node == nullptr) return;
    while (node->first_child != nullptr) {  // made by a notifier meanwhile
        destroy_node(engine, tree, node->first_child);
        node = node_of(tree, handle);
        if (node == nullptr) return;
    }

    // Parent, name and value are copied before the node is freed, for the REMOVED message sent to
    // the parent's entries.
    r_param_node* parent = node->parent;
    const std::string name = node->name;
    _s_qn_typed_datum former = node->datum;
    uint64_t parent_number = parent != nullptr ? parent->handle : 0;
    if (parent != nullptr) unlink_child(parent, node);
    // Leaving the live table before the entries are removed means notifiers reached by the closes
    // can no longer find this node.
    tree->live->erase(handle);
    remove_all_entries(engine, tree, node);
    free_value(engine, node);
    msg::release_kept(&node->counted);
    release(engine, node->name);
    release(engine, node);

    // The REMOVED pass goes only to a parent that is still live after everything above.
    if (parent == nullptr) return;
    r_param_node* p = node_of(tree, parent_number);
    if (p != nullptr)
        notify_all(engine, tree, entry_numbers(p), QN_MSG_PARAM_REMOVED, handle, parent_number, &former, name);
}

// ------------------------------------------------------------- requests ---

struct request {
    p_qn engine;
    r_params_module* tree;
    p_qn_msg_size size;
    pp_qn_msg_pkt packet;
    uint64_t bytes;
    unsigned char* data;
    // True for requests that came through the IPC target. Such requests cannot create or write
    // pointer, handle or action values, and can install only IPC notifiers.
    bool from_peer;
    pid_t process;  // the other process that sent it; 0 for this one

    // The request's fixed part, as much of it as the payload holds: the
    // size rules let all of it in but a notify install's padding, where
    // its name begins.
    template <typename Fixed>
    Fixed fixed() const
    {
        // When the payload is shorter than Fixed, the rest stays zero. Copying rather than casting
        // also avoids reading the payload at Fixed's alignment.
        Fixed f{};
        std::memcpy(&f, data, std::min<uint64_t>(sizeof f, bytes));
        return f;
    }
    // Nothing is copied: `at` must stay valid after the handler returns, so it is always a node
    // field, a node's name, or the sender's own packet.
    void reply(const void* at, uint64_t n)
    {
        *size = n;
        *packet = const_cast<void*>(at);
    }
    // The reply in the request's first word.
    void reply_in_place(uint64_t value)
    {
        // Overwrites the start of the sender's packet, so the reply stays valid with no node to
        // hold it.
        std::memcpy(data, &value, sizeof value);
        reply(data, kReplyWord);
    }
    // A name that ends inside the payload; NULL otherwise.
    p_qn_str name_at(uint64_t at) const
    {
        // For a 40-byte payload and at = 32, bytes 32 to 39 are searched for a zero byte. If none
        // is found, the result is NULL and the caller answers QN_ERR_SIZE.
        if (at >= bytes || std::memchr(data + at, 0, bytes - at) == nullptr) return nullptr;
        return reinterpret_cast<p_qn_str>(data + at);
    }
};

// The node a request of one handle names; NULL when it is not live.
r_param_node* named_node(const request& q) { return node_of(q.tree, q.fixed<handle_request>().handle); }

// The reply word of a node that may be gone after notifications; the
// request's first word stands in then.
void reply_word(request& q, uint64_t node_number, uint64_t value)
{
    // While the node is live, its reply field holds the word; this is what lets the reply outlive
    // the handler.
    r_param_node* node = node_of(q.tree, node_number);
    if (node != nullptr) {
        node->reply = value;
        q.reply(&node->reply, kReplyWord);
    } else {
        q.reply_in_place(value);
    }
}

int64_t do_create(request& q)
{
    // The name is checked before the fixed part is read, so a create without a terminated name is
    // refused with QN_ERR_SIZE.
    p_qn_str name = q.name_at(kCreateName);
    if (name == nullptr) return QN_ERR_SIZE;
    const auto in = q.fixed<create_request>();
    const uint64_t parent_handle = in.parent;
    r_param_node* parent = node_of(q.tree, parent_handle);
    if (parent == nullptr) return QN_ERR_HANDLE;
    _s_qn_typed_datum init{in.info, {in.value}};
    if (q.from_peer && refused_from_peer(type_of(init))) return QN_ERR_TYPE;
    // A sibling with an equal name refuses the create with QN_DUPLICATE, before anything is
    // allocated.
    for (r_param_node* c = parent->first_child; c != nullptr; c = c->next_sibling)
        if (q.engine->str.compare_str(q.engine, c->name, name) == 0) return QN_DUPLICATE;

    p_qn engine = q.engine;
    auto* node = static_cast<r_param_node*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_PARAM_NODE, sizeof(r_param_node)));
    // Counted once it exists; set up, it carries its count.
    msg::kept_mark counted{};
    // Counted against the sending process. For a request from this process, q.process is 0, and
    // nothing is counted.
    if (!msg::keep_for(&counted, q.process, kept::node)) {
        release(engine, node);
        return QN_RESOURCES;
    }
    void* owner = reinterpret_cast<void*>(in.owner);
    set_up_node(engine, q.tree, node, name, parent_handle, parent, owner, in.user, init.info);
    // The creator is recorded so peer_gone can find the nodes a process made once that process is
    // gone.
    node->creator = q.process;
    node->counted = counted;
    link_child(parent, node);
    const uint64_t handle = node->handle;
    const std::string copy = name;
    // The assign works on a copy; `init` stays as sent, for the ADDED message.
    _s_qn_typed_datum given = init;
    assign(engine, node, &given);
    node = node_of(q.tree, handle);
    // value_set is raised only after the first assign, and only if the node survived it;
    // free_value depends on this.
    if (node != nullptr) node->value_set = 1;
    parent = node_of(q.tree, parent_handle);
    if (parent != nullptr)
        notify_all(engine, q.tree, entry_numbers(parent), QN_MSG_PARAM_ADDED, handle, parent_handle, &init, copy);
    // The reply is the new node's number, held in the node's own reply field, or in the packet if
    // the node is gone.
    reply_word(q, handle, handle);
    return QN_OK;
}

int64_t do_destroy(request& q)
{
    // A built-in node is refused with QN_UNSUPPORTED; destroying its children has to go through
    // their own handles.
    r_param_node* node = named_node(q);
    if (node == nullptr) return QN_ERR_HANDLE;
    if (node->built_in) return QN_UNSUPPORTED;
    destroy_node(q.engine, q.tree, node);
    return QN_OK;
}

int64_t do_child_from_index(request& q)
{
    const auto in = q.fixed<child_index_request>();
    r_param_node* parent = node_of(q.tree, in.parent);
    if (parent == nullptr) return QN_ERR_HANDLE;
    const auto index = static_cast<int64_t>(in.index);
    r_param_node* child = parent->first_child;
    // With children Channels, Devices, Libraries and System under the root, index 2 reaches
    // Libraries. An index past the last child gives QN_ERR_RANGE.
    for (int64_t i = 0; i < index && child != nullptr; ++i) child = child->next_sibling;
    if (child == nullptr) return QN_ERR_RANGE;
    child->reply = child->handle;
    q.reply(&child->reply, kReplyWord);
    return QN_OK;
}

int64_t do_child_from_name(request& q)
{
    p_qn_str name = q.name_at(kChildNameName);
    if (name == nullptr) return QN_ERR_SIZE;
    r_param_node* parent = node_of(q.tree, q.fixed<child_name_request>().parent);
    if (parent == nullptr) return QN_ERR_HANDLE;
    // The reply points at the parent's reply word before the search. A name that matches no child
    // replies 0 with QN_OK; a name that matches two children replies 0 with QN_ERR_DUPLICATE.
    q.reply(&parent->reply, kReplyWord);
    uint64_t found = 0;
    for (r_param_node* c = parent->first_child; c != nullptr; c = c->next_sibling) {
        if (q.engine->str.compare_str(q.engine, c->name, name) != 0) continue;
        if (found != 0) {
            parent->reply = 0;
            return QN_ERR_DUPLICATE;
        }
        found = c->handle;
    }
    parent->reply = found;
    return QN_OK;
}

int64_t do_child_count(request& q)
{
    r_param_node* parent = named_node(q);
    if (parent == nullptr) return QN_ERR_HANDLE;
    uint64_t count = 0;
    // Counted by walking the list on every request; the count is not stored anywhere.
    for (r_param_node* c = parent->first_child; c != nullptr; c = c->next_sibling) ++count;
    parent->reply = count;
    q.reply(&parent->reply, kReplyWord);
    return QN_OK;
}

int64_t do_name(request& q)
{
    r_param_node* node = named_node(q);
    if (node == nullptr) return QN_ERR_HANDLE;
    q.reply(node->name, static_cast<uint64_t>(q.engine->str.byte_count(q.engine, node->name)));
    return QN_OK;
}

int64_t do_info(request& q)
{
    r_param_node* node = named_node(q);
    if (node == nullptr) return QN_ERR_HANDLE;
    // The info word is written over the request's handle and sent back in place.
    q.reply_in_place(node->datum.info);
    return QN_OK;
}

int64_t do_read(request& q)
{
    r_param_node* node = named_node(q);
    if (node == nullptr) return QN_ERR_HANDLE;
    // The reply points straight at the node's datum, so the node's current info and value are read
    // without a copy.
    q.reply(&node->datum, kReplyDatum);
    return QN_OK;
}

int64_t do_write(request& q)
{
    // Changing notifiers may amend d before it is assigned. The reply and the changed pass both
    // carry d as it finally stood.
    const auto in = q.fixed<write_request>();
    const uint64_t handle = in.handle;
    r_param_node* node = node_of(q.tree, handle);
    if (node == nullptr) return QN_ERR_HANDLE;
    _s_qn_typed_datum d{in.info, {in.value}};
    if (q.from_peer && refused_from_peer(type_of(d))) return QN_ERR_TYPE;
    p_qn engine = q.engine;
    notify_all(engine, q.tree, entry_numbers(node), QN_MSG_PARAM_CHANGING, node->handle, node->parent_handle, &d,
               node->name);
    // A changing notifier may have destroyed the node; the write then fails with QN_ERR_HANDLE and
    // nothing is assigned.
    node = node_of(q.tree, handle);
    if (node == nullptr) return QN_ERR_HANDLE;
    const std::string name = node->name;
    int64_t r = assign(engine, node, &d);
    if (r != QN_OK) {
        push(engine, r, 0, "Parameter " + name + " error on write.");
        return r;
    }
    // The assigned datum is written over the request's own datum part, and that part becomes the
    // reply.
    std::memcpy(q.data + kWriteDatum, &d, kReplyDatum);
    q.reply(q.data + kWriteDatum, kReplyDatum);
    node = node_of(q.tree, handle);
    if (node != nullptr)
        notify_all(engine, q.tree, entry_numbers(node), QN_MSG_PARAM_CHANGED, node->handle, node->parent_handle, &d,
                   node->name);
    return QN_OK;
}

int64_t do_parent(request& q)
{
    r_param_node* node = named_node(q);
    if (node == nullptr) return QN_ERR_HANDLE;
    // For the root this is the root's own number, since start makes the root its own parent.
    q.reply(&node->parent_handle, kReplyWord);
    return QN_OK;
}

int64_t do_rename(request& q)
{
    p_qn_str name = q.name_at(kRenameName);
    if (name == nullptr) return QN_ERR_SIZE;
    r_param_node* node = node_of(q.tree, q.fixed<rename_request>().handle);
    if (node == nullptr) return QN_ERR_HANDLE;
    p_qn engine = q.engine;
    // The name is validated as UTF-8 only after the node is found. The old name is freed before
    // the new one is copied in.
    if (engine->str.utf8_valid(engine, name) != QN_TRUE) return QN_ERR_NAME;
    release(engine, node->name);
    node->name = engine->str.unmanaged_str(engine, name);
    // A rename pass sends no datum, so info and value go out as 0.
    notify_all(engine, q.tree, entry_numbers(node), QN_MSG_PARAM_RENAMING, node->handle, node->parent_handle, nullptr,
               node->name);
    return QN_OK;
}

int64_t do_notify_install(request& q)
{
    p_qn_str target = q.name_at(kInstallName);
    if (target == nullptr) return QN_ERR_SIZE;
    const auto in = q.fixed<notify_install_request>();
    const uint64_t param = in.handle;
    r_param_node* node = node_of(q.tree, param);
    if (node == nullptr) return QN_ERR_HANDLE;
    const uint8_t type = in.channel_type;
    // Peers may ask only for an IPC notifier channel.
    if (q.from_peer && type != 2) return QN_ERR_VALUE;
    const uint64_t handle = node->handle;
    int64_t refused = QN_OK;
    r_param_ntfy* e = make_entry(q.engine, q.tree, node, target, type, param, in.notify_user_id, q.process, &refused);
    // A refusal at the bound returns without any reply word. Other failures reply 0 with
    // QN_ERR_VALUE, after make_entry has pushed QN_NOT_OPEN; an exception from the open passes on
    // to the caller.
    if (refused == QN_RESOURCES) return QN_RESOURCES;
    if (e == nullptr) {
        reply_word(q, handle, 0);
        return QN_ERR_VALUE;
    }
    const uint64_t number = e->handle;
    node = node_of(q.tree, handle);
    // After the install, a changed pass with the current value goes to every entry of the node,
    // the new one included, so it learns the present value.
    if (node != nullptr) {
        _s_qn_typed_datum d = node->datum;
        notify_all(q.engine, q.tree, entry_numbers(node), QN_MSG_PARAM_CHANGED, node->handle, node->parent_handle, &d,
                   node->name);
    }
    reply_word(q, handle, number);
    return QN_OK;
}

int64_t do_notify_remove(request& q)
{
    r_param_ntfy* e = entry_of(q.tree, q.fixed<handle_request>().handle);
    if (e == nullptr) {
        *q.size = 0;
        return QN_ERR_HANDLE;
    }
    remove_entry(q.engine, q.tree, e);
    // The reply echoes the request's handle back to the sender.
    q.reply(q.data, sizeof(handle_request));
    return QN_OK;
}

int64_t do_user(request& q)
{
    r_param_node* node = named_node(q);
    if (node == nullptr) return QN_ERR_HANDLE;
    q.reply_in_place(node->user);
    return QN_OK;
}

struct handler {
    uint64_t msg;
    // For example, a rule of 16 admits only 16-byte payloads, while a rule of -33 admits 33 bytes
    // or more.
    int64_t rule;  // exact size, or -n for at least n
    int64_t (*run)(request&);
};

template <typename Fixed>
constexpr int64_t exactly = static_cast<int64_t>(sizeof(Fixed));
// The fixed part and at least the name's zero byte.
constexpr int64_t named(uint64_t name_at) { return -static_cast<int64_t>(name_at + 1); }

constexpr handler kHandlers[] = {
    {QN_MSG_PARAM_CREATE, named(kCreateName), do_create},
    {QN_MSG_PARAM_DESTROY, exactly<handle_request>, do_destroy},
    {QN_MSG_PARAM_CHILD_FROM_INDEX, exactly<child_index_request>, do_child_from_index},
    {QN_MSG_PARAM_CHILD_FROM_NAME, named(kChildNameName), do_child_from_name},
    {QN_MSG_PARAM_CHILD_COUNT, exactly<handle_request>, do_child_count},
    {QN_MSG_PARAM_NAME, exactly<handle_request>, do_name},
    {QN_MSG_PARAM_INFO, exactly<handle_request>, do_info},
    {QN_MSG_PARAM_READ, exactly<handle_request>, do_read},
    {QN_MSG_PARAM_WRITE, exactly<write_request>, do_write},
    {QN_MSG_PARAM_PARENT, exactly<handle_request>, do_parent},
    {QN_MSG_PARAM_RENAME, named(kRenameName), do_rename},
    {QN_MSG_PARAM_NOTIFY_INSTALL, named(kInstallName), do_notify_install},
    {QN_MSG_PARAM_NOTIFY_REMOVE, exactly<handle_request>, do_notify_remove},
    {QN_MSG_PARAM_USER, exactly<handle_request>, do_user},
};

const handler* handler_of(uint64_t msg)
{
    for (const handler& h : kHandlers)
        if (h.msg == msg) return &h;
    return nullptr;
}

void make_built_in(p_qn engine, r_params_module* tree, r_param_node* node, p_qn_str name)
{
    // Each built-in node sits under the root, with the engine's module as its owner and user and
    // info at 0.
    set_up_node(engine, tree, node, name, tree->root.handle, &tree->root, engine->module, 0, 0);
    node->built_in = 1;
}

}  // namespace

int64_t params::qn_param_msg_proc(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, uint64_t user)
{
    // Test, no-reply and idle messages get an empty reply and QN_OK before any other check, even
    // with no tree.
    if (msg == msg::QN_MSG_TEST || msg == kMsgParamNoReply || msg == msg::QN_MSG_IDLE) {
        if (size != nullptr) *size = 0;
        return QN_OK;
    }
    const handler* h = handler_of(msg);
    // Unknown messages are refused with QN_UNSUPPORTED before the size or the packet is touched.
    if (h == nullptr) return QN_UNSUPPORTED;
    if (size == nullptr || packet == nullptr) return QN_ERR_NULL;
    r_params_module* tree = tree_of(engine);
    const uint64_t bytes = *size;
    *size = 0;
    if (tree == nullptr || !tree->started) return QN_NOT_OPEN;
    // A non-negative rule requires that exact size; a negative rule is a minimum.
    const bool fits = h->rule >= 0 ? bytes == static_cast<uint64_t>(h->rule) : bytes >= static_cast<uint64_t>(-h->rule);
    if (!fits) return QN_ERR_SIZE;
    if (*packet == nullptr) return QN_ERR_NULL;
    // Only requests through the IPC target ask which process is being delivered from. A sender
    // that is this process is recorded as 0, so keep_for counts nothing for it and peer_gone never
    // matches it.
    const pid_t from = user == kIpcUser ? msg::delivering_from() : getpid();
    request q{engine,  tree, size, packet, bytes, static_cast<unsigned char*>(*packet), user == kIpcUser,
              from == getpid() ? 0 : from};
    if (msg == QN_MSG_PARAM_NOTIFY_REMOVE) *size = sizeof(handle_request);
    return h->run(q);
}

// ------------------------------------------------------------------ stages ---

namespace {

using namespace params;

int64_t initiate(p_qn engine)
{
    // A second initiate keeps the existing tree and returns QN_OK.
    if (tree_of(engine) != nullptr) return QN_OK;
    auto* tree = static_cast<r_params_module*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_PARAM_MODULE, sizeof(r_params_module)));
    std::memset(static_cast<void*>(tree), 0, sizeof *tree);
    tree->engine = engine;
    // The live table is made with new and freed with delete in terminate, apart from the engine's
    // allocator.
    tree->live = new std::unordered_map<uint64_t, live_record>;
    engine->param.internal = tree;
    return QN_OK;
}

// A process is gone: the notify entries it installed and the nodes it
// made on this thread's trees go, each as its remove or destroy request
// would have taken it.
void peer_gone(pid_t process)
{
    std::vector<r_params_module*> here;
    {
        // Only trees served by the calling thread are collected, because only that thread may drop
        // what it keeps. The work itself runs outside the lock, since notifiers may start or stop
        // trees, which takes this lock.
        std::lock_guard<std::mutex> guard(g_trees_lock);
        for (const served_tree& s : g_trees)
            if (s.owner == std::this_thread::get_id()) here.push_back(s.tree);
    }
    for (r_params_module* tree : here) {
        // Asked again before every removal: a notifier may have stopped this tree, and then its
        // records are no longer touched.
        auto served = [&] {
            std::lock_guard<std::mutex> guard(g_trees_lock);
            return std::any_of(g_trees.begin(), g_trees.end(), [&](const served_tree& s) { return s.tree == tree; });
        };
        if (!served()) continue;
        std::vector<uint64_t> entries, nodes;
        // Numbers are collected first because the removals below change the live table.
        for (const auto& [number, record] : *tree->live) {
            if (record.is_node && static_cast<r_param_node*>(record.record)->creator == process) nodes.push_back(number);
            if (!record.is_node && static_cast<r_param_ntfy*>(record.record)->installer == process)
                entries.push_back(number);
        }
        // Notifiers may stop the tree meanwhile; numbers are looked up anew.
        for (uint64_t number : entries)
            if (served())
                if (r_param_ntfy* e = entry_of(tree, number)) remove_entry(tree->engine, tree, e);
        // Entries go before nodes. A node already freed with an ancestor earlier in this loop
        // yields NULL and is skipped.
        for (uint64_t number : nodes)
            if (served())
                if (r_param_node* n = node_of(tree, number)) destroy_node(tree->engine, tree, n);
    }
}

int64_t start(p_qn engine)
{
    // Requires initiate first; a second start is a no-op.
    r_params_module* tree = tree_of(engine);
    if (tree == nullptr) return QN_NOT_OPEN;
    if (tree->started) return QN_OK;
    set_up_node(engine, tree, &tree->root, "Quenor", 0, nullptr, engine->module, 0, 0);
    // The root is its own parent, so a parent request on it replies the root's own number.
    tree->root.parent_handle = tree->root.handle;
    tree->root.parent = &tree->root;
    tree->root.built_in = 1;
    make_built_in(engine, tree, &tree->system, "System");
    make_built_in(engine, tree, &tree->libraries, "Libraries");
    make_built_in(engine, tree, &tree->devices, "Devices");
    make_built_in(engine, tree, &tree->channels, "Channels");
    // Newest first: "Channels" is child 0.
    for (r_param_node* n : {&tree->system, &tree->libraries, &tree->devices, &tree->channels}) link_child(&tree->root, n);

    release(engine, tree->name);
    // An engine without a name gives the tree the name "_params".
    const std::string name = std::string(engine->name != nullptr ? engine->name : "") + "_params";
    tree->name = engine->str.unmanaged_str(engine, name.c_str());
    tree->started = 1;
    msg::when_gone(peer_gone);
    {
        std::lock_guard<std::mutex> guard(g_trees_lock);
        // The starting thread is recorded as the owner; peer_gone acts only on trees whose owner
        // is the current thread.
        g_trees.push_back({tree, std::this_thread::get_id()});
    }
    // The targets are created only after started is set, so a request delivered during their
    // creation finds the tree open. Both targets share one message procedure and differ only in
    // channel type and user word.
    tree->call_target = engine->msg.trgt_create(engine, tree->name, 1, 0, qn_param_msg_proc);
    tree->ipc_target = engine->msg.trgt_create(engine, tree->name, 2, kIpcUser, qn_param_msg_proc);
    return QN_OK;
}

void drop_built_in_entries(p_qn engine, r_params_module* tree)
{
    // The built-in nodes' own entries go last, after every node under them has been destroyed.
    for (r_param_node* n : {&tree->root, &tree->system, &tree->libraries, &tree->devices, &tree->channels})
        remove_all_entries(engine, tree, n);
}

int64_t stop(p_qn engine)
{
    r_params_module* tree = tree_of(engine);
    if (tree == nullptr || !tree->started) return QN_OK;
    {
        std::lock_guard<std::mutex> guard(g_trees_lock);
        // Removed from g_trees first, so peer_gone no longer touches the tree while it is being
        // emptied.
        std::erase_if(g_trees, [&](const served_tree& s) { return s.tree == tree; });
    }
    // Each built-in node loses its children and stays itself.
    for (r_param_node* n : {&tree->system, &tree->libraries, &tree->devices, &tree->channels})
        destroy_node(engine, tree, n);
    // Nodes made directly under the root, then whatever notifiers made.
    for (;;) {
        r_param_node* other = nullptr;
        for (r_param_node* c = tree->root.first_child; c != nullptr && other == nullptr; c = c->next_sibling)
            if (!c->built_in) other = c;
        if (other == nullptr) break;
        destroy_node(engine, tree, other);
    }
    drop_built_in_entries(engine, tree);
    // Built-in nodes are part of the tree record, not allocated, so they are only taken out of the
    // live table, lose their names and are zeroed.
    for (r_param_node* n : {&tree->system, &tree->libraries, &tree->devices, &tree->channels, &tree->root}) {
        tree->live->erase(n->handle);
        release(engine, n->name);
        std::memset(static_cast<void*>(n), 0, sizeof *n);
    }
    release(engine, tree->name);
    tree->name = nullptr;
    // The targets are detached and started is cleared before they are destroyed, so requests
    // delivered meanwhile get QN_NOT_OPEN.
    void* ipc = tree->ipc_target;
    void* call = tree->call_target;
    tree->ipc_target = nullptr;
    tree->call_target = nullptr;
    tree->started = 0;
    // With messaging stopped, the targets are gone already and are not destroyed a second time.
    if (!messaging_up(engine)) return QN_OK;
    if (ipc != nullptr) engine->msg.trgt_destroy(engine, ipc);
    if (call != nullptr) engine->msg.trgt_destroy(engine, call);
    return QN_OK;
}

int64_t terminate(p_qn engine)
{
    r_params_module* tree = tree_of(engine);
    if (tree == nullptr) return QN_OK;
    // Stops the tree first, so terminate works on a started tree as well.
    stop(engine);
    delete tree->live;
    release(engine, tree);
    // Cleared so that a later initiate makes a new tree.
    engine->param.internal = nullptr;
    return QN_OK;
}

}  // namespace

int64_t parameters_initiate(p_qn engine) { return initiate(engine); }
int64_t parameters_start(p_qn engine) { return start(engine); }
int64_t parameters_stop(p_qn engine) { return stop(engine); }
int64_t parameters_terminate(p_qn engine) { return terminate(engine); }

}  // namespace qn::sys

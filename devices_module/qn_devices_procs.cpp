/*
 * Runs one process-wide device scanner shared by the modules that register as its users. The first
 * user opens the hot-plug watch, each watch burst or request starts a scan thread, and the last
 * user's departure closes the watch and drops the current list. A scan enumerates devices into a
 * fresh list, gives serial ports lasting COM numbers, diffs the fresh list with the current one,
 * and tells each user through the added and removed procedures and its subscriptions; only then
 * does the fresh list become current. Subscriptions hang off a user record as one node per watcher
 * module, each node holding a linked list of pattern entries, and live_entries lets a walk notice
 * an entry freed by a handler it called. Users, subscriptions and the identity map sit behind one
 * recursive lock, which a scan holds throughout; ended threads and the completed count have locks
 * of their own.
 */
#include "qn_devices_procs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dev_udev.h"
#include "hw_notify.h"
#include "qn_utf8.h"

namespace qn {

// Called by each scan that found a change, with the removed list before the added one. Null turns
// a procedure off, and it may be swapped while scans run.
std::atomic<f_qn_dev_list_proc> qn_dev_added_proc{nullptr};
std::atomic<f_qn_dev_list_proc> qn_dev_removed_proc{nullptr};

namespace {

constexpr size_t kUserGrowth = 8;
constexpr uint64_t kShowAbort = 297;  // QN_NOTIFY_SHOW | 41

constexpr p_qn_str kCurrentFailed = "Error updating device list. \"Current\" list mutex failed.";
constexpr p_qn_str kAddedFailed = "Error updating device list. \"Added\" list mutex failed.";
constexpr p_qn_str kRemovedFailed = "Error updating device list. \"Removed\" list mutex failed.";
constexpr p_qn_str kEnumFailed = "Windows SetupDiGetClassDevsW failed in win_qn_dev_scan.";

// One per scan thread, which deletes it at its end. qn_dev_scan_start deletes it itself when the
// thread cannot be created.
struct t_dev_scan_params {
    p_qn engine;
    void* owner;
    void* thread;
    t_hw_list* list;
    t_dev_user_record* user;
};

struct scan_state {
    // Recursive: users' procedures and watchers' messages run under it and
    // may subscribe, unsubscribe or register on the scan's own thread.
    std::recursive_mutex lock;

    // Guarded by the scan lock.
    std::vector<t_using_module> users;
    size_t user_count = 0;
    // Every subscription entry not yet unregistered. Handles are looked up here before they are
    // touched, and walks check it after each message, because a handler may free an entry.
    std::unordered_set<t_dev_watch_entry*> live_entries;
    // INSTANCE -> the identity its port was given, so that of two present
    // ports that share a serial each keeps the identity (and COM number) it
    // had.
    std::map<std::string, std::string> identities;

    // Ended scan threads whose handles are still to be destroyed.
    std::mutex ended_lock;
    std::vector<std::pair<p_qn, void*>> ended;

    std::mutex count_lock;
    std::condition_variable count_changed;
    // Counts every scan thread that reached its end, whether it scanned, found no user or failed;
    // waiters are woken on count_changed.
    uint64_t completed = 0;
};

// Nobody waits for a scan thread, so one may still be ending while the
// process exits: what it touches is never destroyed.
scan_state& scans()
{
    static auto* state = new scan_state;
    return *state;
}

// The queue is swapped out under its lock, so thread_destroy, which waits for a thread's exit,
// runs without holding that lock and ending threads can still queue.
void reap_ended_scans()
{
    std::vector<std::pair<p_qn, void*>> ended;
    {
        std::lock_guard<std::mutex> guard(scans().ended_lock);
        ended.swap(scans().ended);
    }
    // Each has returned from its last line of ours: the wait is for the
    // thread's own exit only.
    for (auto& [engine, handle] : ended) engine->sys.thread_destroy(engine, handle);
}

// The order the device table keeps, so that each add appends.
bool table_before(p_qn engine, p_sysstr a, p_sysstr b)
{
    // True when a goes first, which is when the engine's comparison calls it greater, so the table
    // runs in descending order. Without that procedure, nulls count as empty texts and code units
    // are compared, so B goes before A.
    if (f_qn_str_compare_sysstr compare = engine->str.compare_sysstr) return compare(engine, a, b) > 0;
    std::u16string_view x = a ? a : u"", y = b ? b : u"";
    return x > y;
}

// Gives every serial port its COM number and finishes its NAME.
void assign_com_numbers(std::vector<dev_udev_row>& rows)
{
    // A port keeps last scan's identity, looked up by its INSTANCE, if that is still its identity
    // or spare identity and no earlier port has claimed it. The others then take their identity,
    // else their spare, else node: plus the device node. Rows that are not serial ports get
    // nothing. The map is replaced by this scan's, so ports that are gone now are forgotten.
    std::vector<std::string> chosen(rows.size());
    std::set<std::string> taken;
    for (size_t i = 0; i < rows.size(); ++i) {
        const dev_udev_row& row = rows[i];
        if (!row.tty) continue;
        auto it = scans().identities.find(row.cells[HW_INSTANCE]);
        if (it == scans().identities.end() || taken.count(it->second)) continue;
        if (it->second == row.identity || it->second == row.spare_identity) {
            chosen[i] = it->second;
            taken.insert(it->second);
        }
    }
    std::map<std::string, std::string> identities;
    for (size_t i = 0; i < rows.size(); ++i) {
        dev_udev_row& row = rows[i];
        if (!row.tty) continue;
        // Example: two ports share identity X, with spares S1 and S2. If last scan gave the second
        // port X, the first pass gives it X again. Here the first port then finds X taken and gets
        // S1, or node: with its node if S1 were taken too.
        if (chosen[i].empty()) {
            if (!taken.count(row.identity)) chosen[i] = row.identity;
            else if (!row.spare_identity.empty() && !taken.count(row.spare_identity)) chosen[i] = row.spare_identity;
            else chosen[i] = "node:" + row.node;
            taken.insert(chosen[i]);
        }
        int64_t number = qn_platform_com_assign(chosen[i].c_str(), row.node.c_str());
        if (number > 0) row.cells[HW_NAME] += " (COM" + std::to_string(number) + ")";
        identities[row.cells[HW_INSTANCE]] = chosen[i];
    }
    scans().identities.swap(identities);
}

// A removed port's node leaves the COM registry unless a present port holds
// it now.
void forget_departed_nodes(p_qn engine, t_hw_list* fresh, t_hw_list* removed)
{
    int32_t fresh_rows = hw_list_row_count(fresh);
    for (int32_t r = 0; r < hw_list_row_count(removed); ++r) {
        p_sysstr node = hw_list_cell(removed, HW_PHYSICAL, r);
        if (node == nullptr || *node == 0) continue;
        std::u16string_view gone(node);
        bool held = false;
        for (int32_t f = 0; f < fresh_rows && !held; ++f) {
            p_sysstr now = hw_list_cell(fresh, HW_PHYSICAL, f);
            held = now != nullptr && gone == now;
        }
        if (held) continue;
        p_qn_str text = nullptr;
        if (engine->str.sysstr_to_str(engine, node, &text) == QN_OK && text != nullptr) qn_platform_com_forget(text);
    }
}

// A failed enumeration discards the fresh list and tells nobody. No difference discards it too and
// keeps the current list. Otherwise departed nodes leave the COM registry, each user is told, and
// the fresh list becomes current unless no user is left.
void run_scan(t_dev_scan_params* params)
{
    p_qn engine = params->engine;
    t_hw_list* fresh = hw_list_create(engine, params->owner, true, true);
    params->list = fresh;
    // A failed enumeration would report every device it missed as removed.
    if (win_qn_dev_scan(fresh) != QN_OK) {
        hw_list_destroy(&fresh);
        return;
    }
    t_hw_list* current = hw_list_current();
    if (!hw_list_lock(current)) engine->error_push_str(engine, QN_ERR_OPEN, kShowAbort, kCurrentFailed, 0);
    t_hw_list* added = nullptr;
    t_hw_list* removed = nullptr;
    hw_list_diff(fresh, current, &added, &removed);
    if (added == nullptr && removed == nullptr) {
        hw_list_unlock(fresh);
        hw_list_unlock(current);
        hw_list_destroy(&fresh);
        return;
    }
    forget_departed_nodes(engine, fresh, removed);
    // Entries are read afresh each time: a procedure may add or remove users.
    for (size_t i = 0; i < scans().users.size(); ++i) {
        // Copied out, because a procedure that adds a user may resize the vector and move this
        // entry.
        t_using_module user = scans().users[i];
        if (user.engine != nullptr) qn_dev_notify_user(user.engine, user.user, added, removed, false);
    }
    hw_list_destroy(&added);
    hw_list_destroy(&removed);
    // The last user may have gone meanwhile, and with it the current list.
    if (scans().user_count == 0) {
        hw_list_destroy(&fresh);
        return;
    }
    hw_list_set_current(fresh);
    hw_list_unlock(fresh);
}

// The whole scan runs under the scan lock, so scans queue one behind another and never overlap
// registration or removal. Engine exceptions are pushed as errors, and one with no engine is
// dropped. Afterwards, even when no user was left, the params are freed, the handle is queued for
// reaping and the completed count rises.
uint32_t scan_thread(void* arg)
{
    auto* params = static_cast<t_dev_scan_params*>(arg);
    p_qn engine = params->engine;
    void* handle = params->thread;
    {
        std::lock_guard<std::recursive_mutex> guard(scans().lock);
        // With no user left nothing is told and no current list is kept.
        if (scans().user_count > 0) {
            try {
                run_scan(params);
            } catch (const engine_exception& x) {
                if (x.engine() != nullptr) x.engine()->error_push_str(x.engine(), x.code(), 0, x.what(), 0);
            }
        }
    }
    delete params;
    {
        std::lock_guard<std::mutex> guard(scans().ended_lock);
        scans().ended.emplace_back(engine, handle);
    }
    {
        std::lock_guard<std::mutex> guard(scans().count_lock);
        ++scans().completed;
    }
    scans().count_changed.notify_all();
    return 0;
}

// A null or empty pattern matches nothing. One starting with * matches every row, whatever follows
// the star. Otherwise the cell must contain the pattern exactly as written: ttyUSB matches
// /dev/ttyUSB0, but ttyusb does not.
bool pattern_matches(const t_dev_watch_entry* entry, t_hw_list* list, int64_t row)
{
    p_sysstr pattern = entry->pattern;
    if (pattern == nullptr || *pattern == 0) return false;
    if (*pattern == u'*') return true;
    p_sysstr cell = hw_list_cell(list, entry->column, row);
    if (cell == nullptr || *cell == 0) return false;
    return std::u16string_view(cell).find(pattern) != std::u16string_view::npos;
}

// Sends `code` for every row of `list` the entry matches; false once a
// watcher's handler has dropped the entry.
bool send_matches(p_qn engine, t_dev_watch_entry* entry, t_hw_list* list, uint64_t code)
{
    int64_t rows = hw_list_row_count(list);
    // The watcher is read once, so the loop touches the entry again only after live_entries shows
    // it still exists.
    void* watcher = entry->node->watcher;
    for (int64_t r = 0; r < rows; ++r) {
        if (!pattern_matches(entry, list, r)) continue;
        engine->mod.message(engine, code, hw_list_table(list), r, 0, watcher);
        if (!scans().live_entries.count(entry)) return false;
    }
    return true;
}

t_dev_watch_module* find_node(t_dev_user_record* user, void* watcher)
{
    for (t_dev_watch_module* n = user->first_watch; n != nullptr; n = n->next)
        if (n->watcher == watcher) return n;
    return nullptr;
}

}  // namespace

// Registering the same engine and module again adds no entry and no count, but it still starts
// another scan. A new user takes the first free entry. When none is free, the table grows by
// kUserGrowth and the user takes the first new entry, so with eight entries taken it lands at
// index eight.
int64_t qn_dev_using_add(p_qn engine, void* module, t_dev_user_record* user)
{
    if (engine == nullptr) return QN_ERR_NULL;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    // A user registered already is found wherever it stands, so that a free
    // entry before it never makes it a second entry.
    size_t place = scans().users.size();
    bool known = false;
    for (size_t i = 0; i < scans().users.size(); ++i)
        if (scans().users[i].engine == engine && scans().users[i].module == module) {
            place = i;
            known = true;
            break;
        }
    if (!known) {
        for (size_t i = 0; i < scans().users.size(); ++i)
            if (scans().users[i].engine == nullptr) {
                place = i;
                break;
            }
        if (place == scans().users.size()) scans().users.resize(scans().users.size() + kUserGrowth, t_using_module{});
        scans().users[place] = t_using_module{engine, module, user};
        ++scans().user_count;
    }
    hw_notify_open(engine, user, nullptr, nullptr, qn_dev_scan_start);
    // When the current list already holds the present devices, this scan finds no difference and
    // tells nobody.
    qn_dev_scan_for_user(engine, module);
    return QN_OK;
}

// Clears this pair's entries. When no user is left, the watch is closed and waited for, the table
// is reset and the current list is dropped. Ended scan threads are reaped only after the scan lock
// is released.
int64_t qn_dev_using_remove(p_qn engine, void* module)
{
    {
        std::lock_guard<std::recursive_mutex> guard(scans().lock);
        // Only this module's entry: another module of the engine (the
        // program's hot-plug watch) keeps its registration.
        for (t_using_module& u : scans().users)
            if (u.engine != nullptr && u.engine == engine && u.module == module) {
                u = t_using_module{};
                --scans().user_count;
            }
        if (scans().user_count == 0) {
            hw_notify_close();
            scans().users.assign(kUserGrowth, t_using_module{});
            hw_list_set_current(nullptr);
        }
    }
    reap_ended_scans();
    return QN_OK;
}

int64_t qn_dev_scan_for_user(p_qn engine, void* module)
{
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    for (const t_using_module& u : scans().users)
        if (u.engine != nullptr && u.engine == engine && u.module == module) {
            qn_dev_scan_start(engine, u.user);
            return QN_OK;
        }
    return QN_ERR_ENGINE;
}

// Each call starts its own thread, and overlapping threads wait on the scan lock. If the thread
// cannot be created, no scan runs and the completed count does not move.
void qn_dev_scan_start(p_qn engine, t_dev_user_record* user)
{
    if (engine == nullptr) return;
    reap_ended_scans();
    auto* params = new t_dev_scan_params{engine, engine->module, nullptr, nullptr, user};
    if (engine->sys.thread_create(engine, &params->thread, scan_thread, params) != QN_OK) delete params;
}

// Takes the scan lock itself, so calls from other threads cannot interleave with a scan's identity
// updates. On enumeration failure the error goes to the list's engine and the list is left
// unfilled.
int64_t win_qn_dev_scan(t_hw_list* list)
{
    if (list == nullptr) return QN_ERR_NULL;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    std::vector<dev_udev_row> rows;
    if (!dev_enumerator.load()(rows)) {
        list->engine->error_push_str(list->engine, QN_SYSTEM_ERROR, 0, kEnumFailed, 0);
        return QN_SYSTEM_ERROR;
    }
    qn_dev_fill_list(list, rows);
    return QN_OK;
}

// Serial ports get their COM numbers first. Every non-empty cell then becomes a text, and empty
// cells become null. A stable sort keeps rows with an equal INSTANCE in enumeration order.
void qn_dev_fill_list(t_hw_list* list, std::vector<dev_udev_row>& rows)
{
    p_qn engine = list->engine;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    assign_com_numbers(rows);

    // Cells become owned texts first; the rows then go in in the table's
    // order, each one appended.
    std::vector<std::array<p_sysstr, kHwColumns>> texts(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        for (int64_t c = 0; c < kHwColumns; ++c) {
            const std::string& cell = rows[i].cells[static_cast<size_t>(c)];
            texts[i][static_cast<size_t>(c)] =
                cell.empty() ? nullptr : engine->str.unmanaged_sysstr(engine, qn_utf8_to_u16string(cell).c_str());
        }
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return table_before(engine, texts[a][HW_INSTANCE], texts[b][HW_INSTANCE]);
    });

    void* cells = engine->datum.array_create(engine, kHwColumns);
    for (size_t i : order) {
        for (p_sysstr text : texts[i]) {
            _s_qn_typed_datum cell{qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_SYSSTR), {}};
            cell.value.sysstr = text;
            engine->datum.array_append(engine, cells, &cell);
        }
        hw_list_add_row(list, cells);
        // Frees the texts of a row the table refused.
        engine->datum.array_clear(engine, cells);
    }
    engine->datum.array_destroy(engine, cells);
}

// With lock true, the two lists are locked around the calls, and a lock failure is reported and
// passed over. Each procedure skips a null list, and a null record skips the watches.
void qn_dev_notify_user(p_qn engine, t_dev_user_record* user, t_hw_list* added, t_hw_list* removed, bool lock)
{
    bool added_locked = false, removed_locked = false;
    if (lock) {
        added_locked = hw_list_lock(added);
        if (!added_locked) engine->error_push_str(engine, QN_ERR_OPEN, kShowAbort, kAddedFailed, 0);
        removed_locked = hw_list_lock(removed);
        if (!removed_locked) engine->error_push_str(engine, QN_ERR_OPEN, kShowAbort, kRemovedFailed, 0);
    }
    // Removals first: a port that went and came back within one scan must be
    // dropped before it is taken up again.
    f_qn_dev_list_proc removed_proc = qn_dev_removed_proc.load();
    if (removed_proc != nullptr && removed != nullptr) removed_proc(engine, user, removed);
    f_qn_dev_list_proc added_proc = qn_dev_added_proc.load();
    if (added_proc != nullptr && added != nullptr) added_proc(engine, user, added);
    if (user != nullptr)
        for (t_dev_watch_module* node = user->first_watch; node != nullptr; node = node->next)
            qn_dev_notify_watch(engine, node, added, removed);
    if (added_locked) hw_list_unlock(added);
    if (removed_locked) hw_list_unlock(removed);
}

void qn_dev_notify_watch(p_qn engine, t_dev_watch_module* node, t_hw_list* added, t_hw_list* removed)
{
    if (node == nullptr || node->engine != engine) return;
    if (hw_list_row_count(added) == 0 && hw_list_row_count(removed) == 0) return;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    // Each entry hears its added rows, then its removed ones; if a handler dropped the entry
    // during the added ones, the removed ones are skipped. A living entry's next is read afresh,
    // while a dropped one's was saved beforehand. If that next entry is gone, the walk stops and
    // later entries miss this diff.
    for (t_dev_watch_entry* entry = node->first; entry != nullptr;) {
        t_dev_watch_entry* next = entry->next;
        bool alive = send_matches(engine, entry, added, entry->added_code) &&
                     send_matches(engine, entry, removed, entry->removed_code);
        if (alive) next = entry->next;
        // A handler may drop subscriptions; the walk never steps onto one.
        if (next != nullptr && !scans().live_entries.count(next)) break;
        entry = next;
    }
}

// Checks run in order: handle, column range, watcher name, then record. One node per watcher
// module goes at the record's end, and the entry goes at its node's end. A null or unconvertible
// pattern is stored as null, giving an entry that matches nothing.
int64_t qn_dev_watch_register(p_qn engine, t_dev_user_record* user, int64_t column, p_qn_str pattern,
                              p_qn_str watcher, uint64_t added_code, uint64_t removed_code, void** handle)
{
    if (handle == nullptr) return QN_ERR_NULL;
    if (column < 0 || column >= kHwColumns) return QN_ERR_RANGE;
    void* module = watcher != nullptr ? engine->mod.from_name(engine, watcher) : nullptr;
    if (module == nullptr) return QN_ERR_NAME;
    if (user == nullptr) return QN_ERR_NULL;

    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    t_dev_watch_module* node = find_node(user, module);
    if (node == nullptr) {
        node = static_cast<t_dev_watch_module*>(
            engine->mem.allocate(engine, engine->module, QN_MEM_DEVICE_WATCH, sizeof(t_dev_watch_module)));
        *node = t_dev_watch_module{engine, module, nullptr, nullptr, nullptr, user->last_watch};
        if (user->last_watch) user->last_watch->next = node;
        else user->first_watch = node;
        user->last_watch = node;
    }
    p_sysstr own = nullptr;
    if (pattern != nullptr && engine->str.to_sysstr(engine, pattern, &own) == QN_OK)
        engine->str.sysstr_buffer_release(engine, own);
    else
        own = nullptr;
    auto* entry = static_cast<t_dev_watch_entry*>(
        engine->mem.allocate(engine, engine->module, QN_MEM_DEVICE_WATCH, sizeof(t_dev_watch_entry)));
    *entry = t_dev_watch_entry{column, own, added_code, removed_code, node, node->last, nullptr};
    if (node->last) node->last->next = entry;
    else node->first = entry;
    node->last = entry;
    scans().live_entries.insert(entry);
    *handle = entry;

    // Only the new subscription hears of the devices already present: the
    // record's other watchers have heard of them.
    if (t_hw_list* current = hw_list_current()) {
        const bool locked = hw_list_lock(current);
        if (!locked) engine->error_push_str(engine, QN_ERR_OPEN, kShowAbort, kAddedFailed, 0);
        send_matches(engine, entry, current, added_code);
        if (locked) hw_list_unlock(current);
    }
    return QN_OK;
}

// Erasing from live_entries first makes a second call with the same handle return QN_ERR_HANDLE
// before any memory is touched. Memory goes back through the node's engine. The node itself stays,
// even when empty, until qn_dev_watch_clear.
int64_t qn_dev_watch_unregister(p_qn engine, void* handle)
{
    if (handle == nullptr) return QN_ERR_NULL;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    auto* entry = static_cast<t_dev_watch_entry*>(handle);
    if (!scans().live_entries.erase(entry)) return QN_ERR_HANDLE;
    t_dev_watch_module* node = entry->node;
    if (entry->prev) entry->prev->next = entry->next;
    else node->first = entry->next;
    if (entry->next) entry->next->prev = entry->prev;
    else node->last = entry->prev;
    p_qn owner = node->engine != nullptr ? node->engine : engine;
    if (entry->pattern) owner->mem.deallocate(owner, const_cast<char16_t*>(entry->pattern));
    owner->mem.deallocate(owner, entry);
    return QN_OK;
}

int64_t qn_dev_watch_unregister_of(p_qn engine, t_dev_user_record* user, void* handle)
{
    if (user == nullptr || handle == nullptr) return QN_ERR_HANDLE;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    auto* entry = static_cast<t_dev_watch_entry*>(handle);
    if (!scans().live_entries.count(entry)) return QN_ERR_HANDLE;
    bool ours = false;
    for (t_dev_watch_module* n = user->first_watch; n != nullptr && !ours; n = n->next) ours = n == entry->node;
    if (!ours) return QN_ERR_HANDLE;
    return qn_dev_watch_unregister(engine, handle);
}

void qn_dev_watch_clear(p_qn engine, t_dev_user_record* user)
{
    if (user == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(scans().lock);
    while (t_dev_watch_module* node = user->first_watch) {
        while (node->first != nullptr) qn_dev_watch_unregister(engine, node->first);
        user->first_watch = node->next;
        p_qn owner = node->engine != nullptr ? node->engine : engine;
        owner->mem.deallocate(owner, node);
    }
    user->last_watch = nullptr;
}

uint64_t qn_dev_scans_completed()
{
    std::lock_guard<std::mutex> guard(scans().count_lock);
    return scans().completed;
}

// Waits until completed reaches count or the timeout passes, returning false on timeout. Read
// qn_dev_scans_completed first, say 5, then start one scan and wait for 6. The count rises for
// every ended thread, failed ones included.
bool qn_dev_wait_scans(uint64_t count, int64_t timeout_ms)
{
    std::unique_lock<std::mutex> guard(scans().count_lock);
    return scans().count_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return scans().completed >= count; });
}

}  // namespace qn

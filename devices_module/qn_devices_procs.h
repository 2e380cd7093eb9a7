// The hardware scan: registered users (an engine, a module and a user
// record), one scan thread per registration or device change, and the
// watcher modules that subscribe to added and removed devices.
//
// One scan lock is held by a whole scan (enumeration until its added and
// removed lists are gone) and by registering, removing, subscribing and
// unsubscribing. So no scan uses a list another one destroyed, snapshots are
// compared in the order they were taken, and a user hears nothing once its
// removal has returned. Lock order: scan lock, list mutexes, then whatever a
// user's procedures take.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dev_udev.h"
#include "hw_list.h"

namespace qn {

struct t_dev_watch_entry;

// One per watching module in a user record; engine memory, id 4141.
struct t_dev_watch_module {
    p_qn engine;
    void* watcher;
    t_dev_watch_entry* first;
    t_dev_watch_entry* last;
    t_dev_watch_module* next;
    t_dev_watch_module* prev;
};

// One per subscription; its address is the subscription handle.
struct t_dev_watch_entry {
    int64_t column;
    p_sysstr pattern;  // owned
    uint64_t added_code;
    uint64_t removed_code;
    t_dev_watch_module* node;
    t_dev_watch_entry* prev;
    t_dev_watch_entry* next;
};

// The part of a user's record that the scan reads: the user's own state
// word, then its watch list.
struct t_dev_user_record {
    int64_t state;
    t_dev_watch_module* first_watch;
    t_dev_watch_module* last_watch;
};

struct t_using_module {
    p_qn engine;  // NULL: a free entry
    void* module;
    t_dev_user_record* user;
};

// Called on scan threads; the list is valid only during the call.
using f_qn_dev_list_proc = void (*)(p_qn engine, t_dev_user_record* user, t_hw_list* list);
extern std::atomic<f_qn_dev_list_proc> qn_dev_added_proc;
extern std::atomic<f_qn_dev_list_proc> qn_dev_removed_proc;

int64_t qn_dev_using_add(p_qn engine, void* module, t_dev_user_record* user);
int64_t qn_dev_using_remove(p_qn engine, void* module);
int64_t qn_dev_scan_for_user(p_qn engine, void* module);
// Starts one scan thread and returns; never waits for a scan.
void qn_dev_scan_start(p_qn engine, t_dev_user_record* user);

int64_t qn_dev_watch_register(p_qn engine, t_dev_user_record* user, int64_t column, p_qn_str pattern,
                              p_qn_str watcher, uint64_t added_code, uint64_t removed_code, void** handle);
int64_t qn_dev_watch_unregister(p_qn engine, void* handle);
// As unregister, only for a live subscription of that user record.
int64_t qn_dev_watch_unregister_of(p_qn engine, t_dev_user_record* user, void* handle);
// Frees every watch node and subscription of a user record, out of the live
// set, under the scan lock.
void qn_dev_watch_clear(p_qn engine, t_dev_user_record* user);

// Fills `list` with every present device: 5, or -5 when the enumeration
// could not start. Every serial port gets its COM number here.
int64_t win_qn_dev_scan(t_hw_list* list);
// The part of the scan after the enumeration: COM numbers, then the rows in
// the table's order.
void qn_dev_fill_list(t_hw_list* list, std::vector<dev_udev_row>& rows);

void qn_dev_notify_user(p_qn engine, t_dev_user_record* user, t_hw_list* added, t_hw_list* removed, bool lock);
void qn_dev_notify_watch(p_qn engine, t_dev_watch_module* node, t_hw_list* added, t_hw_list* removed);

// Scans that have ended, whatever they found; for tests and benchmarks to
// wait on. qn_dev_wait_scans is true once at least `count` have ended.
uint64_t qn_dev_scans_completed();
bool qn_dev_wait_scans(uint64_t count, int64_t timeout_ms);

}  // namespace qn

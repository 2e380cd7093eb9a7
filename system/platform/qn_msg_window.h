// Message windows: named receivers of numbered messages with a data block,
// reached synchronously from this thread, another thread or another process
// of the same user, and of posted messages that any window may broadcast.
//
// A window belongs to the thread that created it; its procedure runs only on
// that thread, inside that thread's pump or while that thread waits in a
// send of its own (sent messages only; posted ones wait for the pump). Other
// processes reach a window through a socket in "quenor-msg/" of the runtime
// folder, named by the handle; the title lies beside it.
//
// Another process cannot hold a thread: a message of another process that
// arrives 16 levels deep in nested sends is answered QN_RESOURCES unrun
// (unless its window only takes answers); a process holds at most 32
// connections to a thread's windows, and this process at most 32 to another
// process's windows, whatever its threads; an answer is written at once or
// its connection closes; a connection idle for 30 s closes (QN_MSG_IDLE_MS in
// the environment shortens it); out of descriptors the listening sockets rest
// until a connection closes or half a second passes; at most 4096 posted
// messages of one process wait for a thread's pump, past that its
// connections close and its messages go.
//
// A thread's waits for other processes keep these rules (the tests name
// them):
//
// | rule           | value       | what it says                                        |
// |----------------|-------------|-----------------------------------------------------|
// | deadline       | 5 s         | a send waits at most this from the outermost send's |
// |                |             | start; sends nested in it share it, and what runs   |
// |                |             | inside a wait never moves it                        |
// | outer grace    | 250 ms      | a wait in which the thread ran something takes its  |
// |                |             | answer until this long after the thread came back;  |
// |                |             | however deep the nesting, no wait ends later than   |
// |                |             | this past the thread's deadline                     |
// | closing grace  | last 250 ms | only the wait's own peer (and the quit) is heard;   |
// |                |             | other requests run once the wait is over            |
// | answer margin  | 0.5 s       | a request of another process ends what it waits for |
// |                |             | this long before its sender's deadline              |
// | last look      |             | before a wait gives up, it takes what its peer has  |
// |                |             | sent already                                        |
// | budget         | 5 s a minute| every wait that a message made the thread do counts |
// |                |             | but one answered at once (within 5 ms), a wait cut  |
// |                |             | before its answer too, however short; one that      |
// |                |             | its own code made counts past 100 ms; a send waits  |
// |                |             | no longer than what is left                         |
// | proven         | a fifth     | a process that answered in time within the minute   |
// |                |             | may use a fifth of the budget more                  |
// | share          | 1 s in 5 s  | answers not at once, to sends that messages made    |
// |                |             | the thread do, hold it at most a fifth of any 5 s   |
// | pass           | 50 ms       | past the budget (or, for a send a message made, the |
// |                |             | share) a send still waits this long for a process   |
// |                |             | that answered at once within the minute: it is      |
// |                |             | never cut; none for one that left such a wait       |
// |                |             | unanswered, or answered eight in a row late, until  |
// |                |             | it answers at once again, nor for one whose late    |
// |                |             | answers to them took 2 s that minute                |
// | blame          |             | only a wait that ran out its own deadline (for a    |
// |                |             | send to a process whose request the thread runs,    |
// |                |             | that request's), or came within its closing grace   |
// |                |             | of it, marks its process not responding; one cut    |
// |                |             | sooner by the send it is nested in, the budget, the |
// |                |             | share, or ended by a quit, does not                 |
// | not responding | 30 s        | every send to it fails at once until it answers one |
// |                |             | in time or the time is over; each time again twice  |
// |                |             | as long, up to 16 times (8 minutes)                 |
// | probation      | 250 ms      | once that time is over a send to it waits this long |
// |                |             | until it answers one in time                        |
// | quit           |             | while the quit descriptor is readable every wait    |
// |                |             | ends at once, in its closing grace too              |
// | notice         | 1 minute    | the log hears, as a warning, when the budget runs   |
// |                |             | out and when the share does, each at most once a    |
// |                |             | minute                                              |
//
// The first window a process makes in a runtime folder clears it of the
// entries of windows that are gone (a socket nobody listens on, or a title
// whose process is gone).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "qn_msg_frame.h"

namespace qn::platform::msgwin {

inline constexpr window kNoWindow = ~window{0};  // creation failed

// The message of a data block (dwData, cbData, lpData).
inline constexpr uint32_t kCopyData = 0x004A;

struct message {
    uint32_t id;        // kCopyData, or a posted message's number
    uint64_t wparam;
    uint64_t kind;      // copy data: the block's kind
    void* data;         // copy data: this delivery's own copy of the block
    size_t size;
    pid_t sender;       // the process that sent or posted it, as the kernel reported it
};

using procedure = int64_t (*)(void* user, window self, const message& m);

// A new window of the calling thread, or kNoWindow with errno set (EACCES
// when the runtime folder is missing, a link, not ours or not private).
// end_message, when not 0, is broadcast with the window as wParam when the
// window goes, also when the process ends. answers_only: its procedure never
// sends while it handles a sent block, so that blocks for it run also at the
// nesting limit: they go no deeper, and an answer refused there would report
// as failed what its sender already did.
window create(const std::string& title, procedure proc, void* user, uint32_t end_message = 0,
              bool answers_only = false);

// Closes the window's socket and every connection it accepted. From another
// thread than the owner, the window is gone for finders and senders at once
// and its sockets close at the owner's next pump.
void destroy(window w);

// The window with this title: this layer's own windows first, then other
// processes' (checked by connecting); 0 when there is none.
window find(const std::string& title);

// Sends a block made of head and body to the window and gives its
// procedure's result; 0 when the window does not exist, when a frame check
// fails on either side, when the peer dies or, across processes, when no
// answer came before the send deadline (or the deadline of the send this
// one is nested in), when the window's process is not responding, when the
// thread's waiting budget leaves nothing for it or when the quit descriptor
// is readable. Waits for windows of this process without a deadline. from
// is the sending window (wParam), 0 for none.
int64_t send(window to, window from, uint64_t kind, const void* head, size_t head_size, const void* body,
             size_t body_size);

// Sends the block as send does, without waiting for another process's
// answer, which is taken and dropped when it comes; nothing is sent to a
// process that is not responding.
void send_unawaited(window to, window from, uint64_t kind, const void* head, size_t head_size, const void* body,
                    size_t body_size);

// While fd is readable, every wait for another process's answer ends at once
// and sends to other processes fail, as if they timed out; -1 for none. The
// program gives the read end of the pipe its quit signals write to and which
// only its event loop reads: a signal that comes while a send waits ends the
// wait, and the loop, reached again, quits. The layer never reads it.
void set_quit_descriptor(int fd);

// Where the layer says what it did to a peer process, one line for a log;
// nullptr for nowhere. Called on the thread that did it, with no lock held.
using notice_proc = void (*)(const std::string& text);
void set_notice(notice_proc proc);

// Posts a message to every window of this process and, without waiting, to
// every other process's window whose socket takes it at once.
void broadcast(uint32_t id, uint64_t wparam, window from = 0);

// The same number in every process for the same name: 0xC000 + the name's
// 32-bit FNV-1a hash mod 0x4000.
uint32_t register_message(const std::string& name);

// The calling thread's descriptor, readable (level-triggered) while the pump
// has work; -1 when it cannot be made.
int descriptor();

// Runs what is ready for the calling thread's windows, without blocking.
void pump();

// Another process that this thread keeps something for: when it ends,
// the hook runs on this thread from its pump, outside any message (never in
// a send's wait), and the watch is gone. false when it cannot be watched: it
// is gone already, or no descriptor is left.
using process_hook = void (*)(pid_t pid);
void set_process_gone_hook(process_hook hook);
bool watch_process(pid_t pid);
void unwatch_process(pid_t pid);

// Why this process cannot have windows in the runtime folder, in a few
// words ("/run/user/1000/quenor-msg is a link"); empty when it can.
std::string folder_problem();

// ------------------------------------------------------------- test seams ---

// The longest a send to another process waits for its answer, 5000 ms by
// default, counted from the outermost send's start; all that runs in the
// wait counts.
void set_send_deadline_ms(int ms);

// The waiting budget of each thread (5000 ms, never less than the send
// deadline) and the window it is counted over (60000 ms); 0 restores either.
// Every thread forgets what it waited and who answered it.
void set_wait_budget_ms(int ms, int window_ms = 0);

// The window of the share (5000 ms; the share is a fifth of it); 0
// restores it. Every thread forgets what it waited and who answered it.
void set_wait_share_window_ms(int ms);

// How often at most the log hears that a thread's budget, or its share, ran
// out: 60000 ms by default (0 restores it).
void set_notice_interval_ms(int ms);

// How long a process stays not responding the first time, 30000 ms by
// default (0 restores it); forgets every process marked so far.
void set_not_responding_ms(int ms);

// How long an accepted connection may bring nothing before it closes; 0
// restores the default (30 s, or QN_MSG_IDLE_MS).
void set_idle_close_ms(int ms);

// Sees (and may change) what SO_PEERCRED reported for a connection, before
// it is checked; nullptr restores the plain check.
using peer_hook = void (*)(ucred* reported, bool accepting);
void set_peer_hook(peer_hook hook);

// Runs one record as if the window `to_socket` had read it from a
// connection of process `peer`: the frame checks, then the procedure.
// false when the connection would have been closed; otherwise *result is
// the procedure's result (sent) or 0 (posted, queued for the pump).
bool receive_record(window to_socket, pid_t peer, const void* record, size_t size, int64_t* result);

}  // namespace qn::platform::msgwin

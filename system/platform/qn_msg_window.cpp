#include "qn_msg_window.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "qn_api.h"
#include "qn_runtime_folder.h"
#include "qn_unique_fd.h"

namespace qn::platform::msgwin {
namespace {

using steady = std::chrono::steady_clock;

// A peer that answers every message with a new request takes this thread one
// level deeper into its stack each round: past this depth a request from
// another process is refused at once with QN_RESOURCES, never handled.
constexpr int kNestingMax = 16;
// Connections one other process may hold to this thread's windows, and this
// process to another's windows, counted over all its threads as the other
// side counts them: room for sends nested kNestingMax deep both ways.
constexpr int kConnectionsPerPeer = 32;
// Posted messages of one other process that may wait for a thread's pump;
// past it the process's connections close and its messages go.
constexpr size_t kPostedPerPeer = 4096;
// The rules of a thread's waits for other processes, one constant each, as
// the header's table names them.
// deadline: a send to another process waits at most this (the seam changes
// it), counted from the outermost send's start; every send nested in it
// shares it.
constexpr int kSendDeadlineMs = 5000;
// outer grace: a wait in which the thread ran something takes its answer
// until this long after the thread came back, as its peer could not answer
// meanwhile; whatever the nesting, no wait goes on past the thread's
// deadline plus this.
constexpr int64_t kOuterGraceNs = 250 * 1000000;
// closing grace: in a wait's last stretch only its own peer (and the quit)
// is heard; other requests run once it is over, with their whole time.
constexpr int64_t kClosingGraceNs = 250 * 1000000;
// answer margin: a request of another process ends what it waits for this
// long before its sender's deadline (at most a quarter of it), so that its
// answer reaches a sender that waits as long as this thread would.
constexpr int64_t kAnswerMarginNs = 500 * 1000000;
// budget: what a thread waited for other processes within a sliding
// minute; every wait that a message made it do counts, unless its answer
// came within kQuickNs. Past it a send waits only as a pass, and one that
// starts within it waits no longer than what is left.
constexpr int kWaitBudgetMs = 5000;
constexpr int kWaitWindowMs = 60000;
// proven: a process that answered this thread in time within that minute
// may use a fifth more, so that other processes' attacks leave it its
// answers.
constexpr int64_t kProvenShare = 5;
// share: other processes' answers that took longer than kQuickNs, to sends
// that messages made the thread do, hold it at most a fifth of any
// kShareWindowMs; past that such a send waits only as a pass.
constexpr int kShareWindowMs = 5000;
constexpr int64_t kShareDivisor = 5;
// quick: an answer within this is one at once, and its wait counts toward
// neither the budget nor the share.
constexpr int64_t kQuickNs = 5 * 1000000;
// own send: a wait that no message made the thread do, but its own code,
// counts toward the budget only when it took longer than this, the
// interval at which a person would notice it, and past the share it waits
// all the same: the thread chose to wait on that process.
constexpr int64_t kOwnHoldNs = 100 * 1000000;
// pass: past the budget or the share a send still waits this long for a
// process that answered this thread at once within the budget's window, so
// that such a process is never cut. One that left such a wait unanswered,
// or answered kPassStrikes of them in a row later than kQuickNs, gets no
// pass until it answers within kQuickNs again; one whose late answers to
// them took kLatePassNs within that window, none until it has passed.
constexpr int64_t kPassNs = 50 * 1000000;
constexpr int kPassStrikes = 8;
constexpr int64_t kLatePassNs = 2000 * int64_t{1000000};
// not responding: a process whose own silence ran a send's deadline out gets
// no other send for this long, unless it answers one in time; each time
// again that it lets one run out before it answers in time, twice as long,
// up to 16 times.
constexpr int kNotRespondingMs = 30000;
constexpr int kStrikesMax = 5;
// notice: the log hears that a thread's budget or share ran out at most once
// this often for each of them, however often a peer makes it run out.
constexpr int kNoticeIntervalMs = 60000;
// probation: once that time is over, a send to it waits at most this until
// it answers one in time.
constexpr int64_t kProbationNs = 250 * 1000000;
// An accepted connection that brings nothing for this long is closed; this
// side's own idle connections go after half of it, before a server of this
// layer would close them under a send. QN_MSG_IDLE_MS changes it.
constexpr int kIdleCloseMs = 30000;
// Out of descriptors, the listening sockets rest this long unless a
// connection closes first.
constexpr int kAcceptRetryMs = 500;
// The timer never fires sooner than this after its last round.
constexpr int64_t kTimerFloorNs = 50 * 1000000;

struct thread_ctx;

// A process not responding, and one whose time is over but that has not
// answered in time since: a send to it then waits at most the grace, and if
// it runs that out too its next time is twice as long.
struct silence {
    int64_t until = 0;  // steady ns
    int strikes = 0;
};

// What a thread waited for other processes within a sliding window, by
// slices of a sixtieth of it; a slice partly in the window counts whole.
class wait_log {
public:
    void add(int64_t from, int64_t to, int64_t window_ns)
    {
        const int64_t length = slice_ns(window_ns);
        from = std::max(from, to - (kSlices + 1) * length);
        for (int64_t at = from; at < to;) {
            const int64_t index = at / length, end = std::min(to, (index + 1) * length);
            slice& s = slices_[static_cast<size_t>(index % (kSlices + 1))];
            if (s.index != index) s = slice{index, 0};
            s.ns += end - at;
            at = end;
        }
    }
    int64_t within(int64_t now, int64_t window_ns) const
    {
        const int64_t current = now / slice_ns(window_ns);
        int64_t sum = 0;
        for (const slice& s : slices_)
            if (s.index >= current - kSlices && s.index <= current) sum += s.ns;
        return sum;
    }
    void clear() { slices_.fill(slice{}); }

private:
    static constexpr int64_t kSlices = 60;
    static int64_t slice_ns(int64_t window_ns) { return std::max<int64_t>(window_ns / kSlices, 1); }
    struct slice {
        int64_t index = -1;
        int64_t ns = 0;
    };
    std::array<slice, kSlices + 1> slices_{};
};

struct window_rec {
    window handle = 0;
    uint64_t sequence = 0;  // creation order: find gives the oldest of a title
    std::string title;
    procedure proc = nullptr;
    void* user = nullptr;
    std::shared_ptr<thread_ctx> owner;
    std::string socket_path;
    uint32_t end_message = 0;
    bool answers_only = false;
};

// A window's listening socket.
struct listener {
    unique_fd fd;
    window w = 0;
};

// A connection another process made to one of our windows.
struct accepted_conn {
    unique_fd fd;
    window w = 0;
    pid_t peer = 0;
    bool closed = false;
    int64_t last_active = 0;  // steady ns of the last record
    int handling = 0;         // its records being run on this thread now
};

struct pending {
    bool done = false;
    bool answered = false;  // done by its answer, not by its connection's end
    int64_t result = 0;
};

// What another thread may see of a connection: whether a send uses it.
enum conn_use : int {
    kConnIdle,  // no send waits on it: another thread may take it back
    kConnBusy,  // a send is written on it or waits for its answer
    kConnShed,  // taken back by another thread for a connection of its own
};

// A connection this thread made to another process's window. Answers come
// back in the order of the nesting, so the innermost waiter takes each.
struct out_conn {
    unique_fd fd;
    window to = 0;
    thread_ctx* owner = nullptr;
    std::vector<pending*> waiters;
    bool closed = false;
    bool answered = false;    // a send on it has had its answer
    bool unawaited = false;   // a send on it whose answer nobody waits for
    int64_t last_active = 0;  // steady ns of the last answer
    std::atomic<int> use{kConnBusy};
};

// A send from another thread of this process; it lives on that thread's
// stack until done is set.
struct sent_item {
    window to = 0;
    window from = 0;
    uint64_t kind = 0;
    const void* head = nullptr;
    size_t head_size = 0;
    const void* body = nullptr;
    size_t body_size = 0;
    std::shared_ptr<thread_ctx> sender;
    int64_t result = 0;
    std::atomic<bool> done{false};
};

struct posted_item {
    window to;
    uint32_t id;
    uint64_t wparam;
    pid_t sender;
};

enum source : uint32_t {
    kSourceSent = 1,
    kSourcePosted,
    kSourceWait,
    kSourceListen,
    kSourceAccepted,
    kSourceOutgoing,
    kSourceTimer,
    kSourceProcesses
};

uint64_t event_data(source s, int fd) { return (static_cast<uint64_t>(s) << 32) | static_cast<uint32_t>(fd); }

struct thread_ctx {
    // Guards the queues, the windows to close and dead; other threads use it.
    std::mutex lock;
    std::deque<sent_item*> sent;
    std::deque<posted_item> posted;
    std::vector<window> closing;
    bool dead = false;

    unique_fd sent_efd;    // readable while sent items, answers or closings wait
    unique_fd posted_efd;  // readable while posted messages wait
    unique_fd wait_ep;     // what a waiting send runs: sent items and sockets
    unique_fd top_ep;      // the pump's descriptor: wait_ep and posted messages
    unique_fd timer_fd;    // idle connections to close, resting listeners to resume
    unique_fd process_ep;  // the watched processes' pidfds, readable as they end

    // The owner thread's own, by descriptor.
    std::unordered_map<int, listener> listeners;
    std::unordered_map<int, std::shared_ptr<accepted_conn>> accepted;
    // Each connection carries at most one send at a time: a result names no
    // send, and a peer answers unrelated sends in the order they came, so a
    // send nested in another one to the same window takes a connection of
    // its own.
    std::unordered_multimap<window, std::shared_ptr<out_conn>> outgoing;
    std::unordered_map<int, std::shared_ptr<out_conn>> outgoing_fds;
    std::vector<std::unique_ptr<unsigned char[]>> buffers;  // one per nesting depth
    size_t depth = 0;
    int remote_depth = 0;  // records of other processes being run, nested
    // What the innermost send to another process that this thread waits in,
    // or the innermost request of another process that it runs, must end by
    // (steady ns, 0 for none): a send nested in it ends no later, however
    // deep the peers nest and whatever runs meanwhile. Only a deadline_scope
    // changes it.
    int64_t deadline = 0;
    // The requests of other processes being run, outermost first: who made
    // each, and when its answer is due.
    std::vector<std::pair<pid_t, int64_t>> requests;
    int64_t outer_started = 0;  // when the outermost send to another process began
    uint64_t ran = 0;           // messages run so far, nested ones included
    int running = 0;            // messages being run now, nested ones included
    wait_log waited;            // the outermost sends' waits (the budget)
    wait_log answers;           // those that ended with their answer (the share)
    uint64_t budget_epoch = 0;  // the seam's setting that the counts are of
    bool budget_told = false;   // the log heard that the budget ran out
    int64_t budget_told_at = 0; // when the log last heard that
    int64_t share_told = 0;     // when the log last heard that the share ran out
    // Processes that answered a send of this thread in time: when they last did.
    std::unordered_map<pid_t, int64_t> proven;
    // Processes that answered this thread at once: when they last did, and
    // how their passes went since.
    struct quickness {
        int64_t at_once = 0;
        int strikes = 0;         // passes left unanswered or answered late, in a row
        int64_t late_ns = 0;     // what its late answers to passes took
        int64_t late_since = 0;  // since then
    };
    std::unordered_map<pid_t, quickness> quick;
    std::unordered_map<pid_t, int> peer_conns;  // accepted connections by process
    std::vector<int> resting;                   // listeners unwatched for want of descriptors
    int64_t resume_at = 0;
    int64_t timer_due = 0;  // 0: not armed
    std::unordered_map<pid_t, unique_fd> watched;  // pidfds by process
    std::vector<pid_t> ended;                      // seen inside a message: told at depth 0
    std::unordered_map<pid_t, size_t> posted_by;  // queued posted messages by process, under lock
    std::set<pid_t> told;                         // processes whose flood the log heard of

    bool open()
    {
        sent_efd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        posted_efd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        wait_ep.reset(epoll_create1(EPOLL_CLOEXEC));
        top_ep.reset(epoll_create1(EPOLL_CLOEXEC));
        timer_fd.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        process_ep.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!sent_efd || !posted_efd || !wait_ep || !top_ep || !timer_fd || !process_ep) return false;
        return watch(wait_ep.get(), sent_efd.get(), kSourceSent) &&
               watch(wait_ep.get(), timer_fd.get(), kSourceTimer) &&
               watch(top_ep.get(), wait_ep.get(), kSourceWait) &&
               watch(top_ep.get(), posted_efd.get(), kSourcePosted) &&
               watch(top_ep.get(), process_ep.get(), kSourceProcesses);
    }
    static bool watch(int ep, int fd, source s)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = event_data(s, fd);
        return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
};

void signal_fd(int efd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
}

void reset_fd(int efd)
{
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = read(efd, &value, sizeof value);
}

void thread_gone(void* value);

struct layer {
    std::mutex lock;  // a leaf: nothing is called while it is held
    std::unordered_map<window, std::shared_ptr<window_rec>> windows;
    std::unordered_map<thread_ctx*, std::shared_ptr<thread_ctx>> threads;
    uint32_t next_n = 0;
    uint64_t next_sequence = 1;
    pthread_key_t key{};
    bool key_made = false;
    std::atomic<int> deadline_ms{kSendDeadlineMs};
    std::atomic<int> budget_ms{kWaitBudgetMs};
    std::atomic<int> budget_window_ms{kWaitWindowMs};
    std::atomic<int> share_window_ms{kShareWindowMs};
    std::atomic<int> notice_interval_ms{kNoticeIntervalMs};
    std::atomic<uint64_t> budget_epoch{0};
    int idle_default = kIdleCloseMs;
    std::atomic<int> idle_ms{kIdleCloseMs};
    std::atomic<peer_hook> hook{nullptr};
    std::atomic<process_hook> gone_hook{nullptr};
    std::set<std::string> swept;  // runtime folders cleared of dead processes' entries
    std::atomic<int> quit_fd{-1};
    std::atomic<notice_proc> notice{nullptr};
    // Processes not responding, or on probation; marked counts them so that
    // an answer costs no lock while there are none.
    std::unordered_map<pid_t, silence> not_responding;
    std::atomic<int> marked{0};
    std::atomic<int> not_responding_ms{kNotRespondingMs};
    // This process's connections to each other process, of every thread.
    std::unordered_map<pid_t, std::vector<std::shared_ptr<out_conn>>> outgoing;

    layer()
    {
        key_made = pthread_key_create(&key, thread_gone) == 0;
        if (const char* idle = secure_getenv("QN_MSG_IDLE_MS")) {
            char* end = nullptr;
            long ms = std::strtol(idle, &end, 10);
            if (end != idle && *end == '\0' && ms > 0 && ms <= kIdleCloseMs) idle_default = static_cast<int>(ms);
        }
        idle_ms = idle_default;
        if (getrandom(&next_n, sizeof next_n, GRND_NONBLOCK) != sizeof next_n)
            next_n = static_cast<uint32_t>(steady::now().time_since_epoch().count());
    }
    ~layer();
};

layer g_layer;

// ------------------------------------------------------------- helpers ---

std::string hex(uint64_t value)
{
    char text[17];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// The longest name in the socket folder that is bound: "/", a handle of up
// to 16 digits and ".new".
constexpr size_t kSocketNameMax = 1 + 16 + 4;

// Whether every socket name fits a socket address under `folder`. A folder
// with room for short handles only would let messaging work for some
// process numbers only.
bool room_for_names(const std::string& folder)
{
    return folder.size() + kSocketNameMax < sizeof(sockaddr_un::sun_path);
}

// quenor-msg/ in the runtime folder, made and checked afresh at every use.
std::string socket_folder()
{
    std::string run = runtime_folder();
    if (run.empty()) {
        errno = EACCES;
        return "";
    }
    std::string folder = run + "/quenor-msg";
    if (!room_for_names(folder)) {
        errno = ENAMETOOLONG;
        return "";
    }
    if (!private_folder(folder)) {
        errno = EACCES;
        return "";
    }
    return folder;
}

bool socket_address(const std::string& path, sockaddr_un* address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The same user, and for a server the process its handle names.
bool peer_ok(int fd, bool accepting, pid_t want, pid_t* pid)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    if (peer_hook hook = g_layer.hook.load()) hook(&cred, accepting);
    if (cred.uid != geteuid()) return false;
    if (want != 0 && cred.pid != want) return false;
    if (pid != nullptr) *pid = cred.pid;
    return true;
}

void unlink_window_files(const std::string& socket_path)
{
    unlink(socket_path.c_str());
    unlink((socket_path + ".title").c_str());
}

bool parse_handle(const char* name, window* w)
{
    window value = 0;
    int digits = 0;
    for (const char* p = name; *p != '\0'; ++p, ++digits) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0 || digits == 16) return false;
        value = value << 4 | static_cast<unsigned>(d);
    }
    if (digits == 0 || window_pid(value) <= 0) return false;
    *w = value;
    return true;
}

bool own_window(window w)
{
    std::lock_guard<std::mutex> guard(g_layer.lock);
    return g_layer.windows.count(w) != 0;
}

std::shared_ptr<window_rec> window_of(window w)
{
    std::lock_guard<std::mutex> guard(g_layer.lock);
    auto it = g_layer.windows.find(w);
    return it == g_layer.windows.end() ? nullptr : it->second;
}

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count(); }

// ------------------------------------------------- not responding, quit ---

int64_t silence_ns(int strikes)
{
    return (int64_t{g_layer.not_responding_ms.load()} * 1000000) << (std::min(strikes, kStrikesMax) - 1);
}

void mark_not_responding(pid_t pid)
{
    const int64_t now = now_ns();
    std::lock_guard<std::mutex> guard(g_layer.lock);
    // Forgotten once it has been quiet as long again as its longest time.
    std::erase_if(g_layer.not_responding,
                  [&](const auto& entry) { return entry.second.until + silence_ns(kStrikesMax) <= now; });
    silence& s = g_layer.not_responding[pid];
    s.strikes = std::min(s.strikes + 1, kStrikesMax);
    s.until = now + silence_ns(s.strikes);
    g_layer.marked.store(static_cast<int>(g_layer.not_responding.size()));
}

bool responding(pid_t pid)
{
    if (g_layer.marked.load() == 0) return true;
    std::lock_guard<std::mutex> guard(g_layer.lock);
    auto it = g_layer.not_responding.find(pid);
    return it == g_layer.not_responding.end() || it->second.until <= now_ns();
}

// Its time is over, but it has not answered in time since.
bool on_probation(pid_t pid)
{
    if (g_layer.marked.load() == 0) return false;
    std::lock_guard<std::mutex> guard(g_layer.lock);
    return g_layer.not_responding.count(pid) != 0;
}

// It answered a send that still waited.
void answered_in_time(pid_t pid)
{
    if (g_layer.marked.load() == 0) return;
    std::lock_guard<std::mutex> guard(g_layer.lock);
    g_layer.not_responding.erase(pid);
    g_layer.marked.store(static_cast<int>(g_layer.not_responding.size()));
}

bool quit_pending()
{
    const int fd = g_layer.quit_fd.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void notice(const std::string& text)
{
    if (notice_proc proc = g_layer.notice.load()) proc(text);
}

// ------------------------------------------------------ thread contexts ---

std::shared_ptr<thread_ctx> current_shared()
{
    if (!g_layer.key_made) return nullptr;
    auto* c = static_cast<thread_ctx*>(pthread_getspecific(g_layer.key));
    std::lock_guard<std::mutex> guard(g_layer.lock);
    if (c != nullptr) {
        auto it = g_layer.threads.find(c);
        return it == g_layer.threads.end() ? nullptr : it->second;
    }
    auto made = std::make_shared<thread_ctx>();
    if (!made->open()) return nullptr;
    g_layer.threads[made.get()] = made;
    pthread_setspecific(g_layer.key, made.get());
    return made;
}

thread_ctx* current()
{
    auto* c = g_layer.key_made ? static_cast<thread_ctx*>(pthread_getspecific(g_layer.key)) : nullptr;
    return c != nullptr ? c : current_shared().get();
}

// Room for one record at the next nesting depth; every delivery reads from
// a copy of its own.
class depth_buffer {
public:
    explicit depth_buffer(thread_ctx* c) : c_(c)
    {
        if (c->buffers.size() <= c->depth) c->buffers.push_back(std::make_unique<unsigned char[]>(kRecordMax));
        buffer_ = c->buffers[c->depth++].get();
    }
    // Processes that ended while it ran are told once the pump is back.
    ~depth_buffer()
    {
        if (--c_->depth == 0 && !c_->ended.empty()) signal_fd(c_->posted_efd.get());
    }
    depth_buffer(const depth_buffer&) = delete;
    depth_buffer& operator=(const depth_buffer&) = delete;
    unsigned char* get() const { return buffer_; }

private:
    thread_ctx* c_;
    unsigned char* buffer_;
};

// ---------------------------------------------------- the thread's deadline ---

// The thread's deadline while it lives: what every send to another process
// made meanwhile ends by, however deeply nested. It only ever narrows it,
// and gives the enclosing one back at its end, however that comes. No wait
// goes on past the thread's deadline plus one outer grace.
class deadline_scope {
public:
    deadline_scope(thread_ctx* c, int64_t end) : c_(c), enclosing_(c->deadline)
    {
        c->deadline = enclosing_ != 0 ? std::min(enclosing_, end) : end;
    }
    ~deadline_scope() { c_->deadline = enclosing_; }
    deadline_scope(const deadline_scope&) = delete;
    deadline_scope& operator=(const deadline_scope&) = delete;

    // The end a send to another process that starts at `start` may have,
    // before its own deadline and budget: the thread's deadline, or once
    // that has passed, what is left of its grace (0 when nothing is).
    static int64_t latest_end(const thread_ctx* c, int64_t start)
    {
        if (c->deadline == 0 || start < c->deadline) return c->deadline != 0 ? c->deadline : INT64_MAX;
        return start < c->deadline + kOuterGraceNs ? c->deadline + kOuterGraceNs : 0;
    }
    // The last moment any wait of the thread may take its answer.
    static int64_t last(const thread_ctx* c) { return c->deadline + kOuterGraceNs; }

private:
    thread_ctx* c_;
    int64_t enclosing_;
};

// A request of another process being run, due at `answer_by`: past
// kNestingMax of them, the next is refused.
class remote_level {
public:
    remote_level(thread_ctx* c, pid_t peer, int64_t answer_by) : c_(c)
    {
        ++c->remote_depth;
        c->requests.emplace_back(peer, answer_by);
    }
    ~remote_level()
    {
        --c_->remote_depth;
        c_->requests.pop_back();
    }
    remote_level(const remote_level&) = delete;
    remote_level& operator=(const remote_level&) = delete;

private:
    thread_ctx* c_;
};

// --------------------------------------------------------------- running ---

// Runs the window's procedure. An engine exception stops here: it becomes an
// error of the engine it names and its code the result.
int64_t dispatch(thread_ctx* c, window w, const message& m)
{
    std::shared_ptr<window_rec> rec = window_of(w);
    if (rec == nullptr || rec->owner.get() != c) return 0;
    ++c->ran;
    struct run {
        thread_ctx* c;
        explicit run(thread_ctx* ctx) : c(ctx) { ++c->running; }
        ~run() { --c->running; }
    } running(c);
    int64_t result = 0;
    try {
        result = rec->proc(rec->user, w, m);
    } catch (const engine_exception& x) {
        p_qn engine = x.engine();
        if (engine != nullptr && engine->error_push_str != nullptr)
            engine->error_push_str(engine, x.code(), 0, x.what(), 0);
        result = x.code();
    }
    return result;
}

int64_t deliver_copy(thread_ctx* c, window to, window from, uint64_t kind, const void* head, size_t head_size,
                     const void* body, size_t body_size, pid_t sender)
{
    depth_buffer buffer(c);
    if (head_size) std::memcpy(buffer.get(), head, head_size);
    if (body_size) std::memcpy(buffer.get() + head_size, body, body_size);
    message m{kCopyData, from, kind, buffer.get(), head_size + body_size, sender};
    return dispatch(c, to, m);
}

// -------------------------------------------------- timer and resting ---

// Arms the thread's timer for `due` (steady ns) unless it fires sooner.
void schedule(thread_ctx* c, int64_t due)
{
    if (c->timer_due != 0 && c->timer_due <= due) return;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    if (timerfd_settime(c->timer_fd.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0) c->timer_due = due;
}

int64_t idle_ns() { return int64_t{g_layer.idle_ms.load()} * 1000000; }

// The listeners that ran out of descriptors are watched again: a descriptor
// may be free now.
void resume_listeners(thread_ctx* c)
{
    for (int fd : c->resting)
        if (c->listeners.count(fd) != 0) thread_ctx::watch(c->wait_ep.get(), fd, kSourceListen);
    c->resting.clear();
}

// Without a descriptor for the connection the listener stays readable: it
// rests instead of waking the thread again at once.
void rest_listener(thread_ctx* c, int listen_fd)
{
    epoll_ctl(c->wait_ep.get(), EPOLL_CTL_DEL, listen_fd, nullptr);
    c->resting.push_back(listen_fd);
    c->resume_at = now_ns() + int64_t{kAcceptRetryMs} * 1000000;
    schedule(c, c->resume_at);
}

void close_accepted(thread_ctx* c, const std::shared_ptr<accepted_conn>& conn)
{
    if (conn->closed) return;
    conn->closed = true;
    const int fd = conn->fd.get();
    epoll_ctl(c->wait_ep.get(), EPOLL_CTL_DEL, fd, nullptr);
    conn->fd.reset();
    c->accepted.erase(fd);
    auto count = c->peer_conns.find(conn->peer);
    if (count != c->peer_conns.end() && --count->second <= 0) c->peer_conns.erase(count);
    resume_listeners(c);
}

// The connection no longer counts among this process's connections to its
// process; another thread that took it back took it out already.
void forget_connection(const std::shared_ptr<out_conn>& conn)
{
    std::lock_guard<std::mutex> guard(g_layer.lock);
    auto it = g_layer.outgoing.find(window_pid(conn->to));
    if (it == g_layer.outgoing.end()) return;
    std::erase(it->second, conn);
    if (it->second.empty()) g_layer.outgoing.erase(it);
}

// Every send still waiting on the connection gives 0.
void close_outgoing(thread_ctx* c, const std::shared_ptr<out_conn>& conn)
{
    if (conn->closed) return;
    conn->closed = true;
    for (pending* p : conn->waiters) {
        p->done = true;
        p->result = 0;
    }
    conn->waiters.clear();
    forget_connection(conn);
    const int fd = conn->fd.get();
    epoll_ctl(c->wait_ep.get(), EPOLL_CTL_DEL, fd, nullptr);
    conn->fd.reset();
    c->outgoing_fds.erase(fd);
    auto [first, last] = c->outgoing.equal_range(conn->to);
    for (auto it = first; it != last; ++it)
        if (it->second == conn) {
            c->outgoing.erase(it);
            break;
        }
    resume_listeners(c);
}

// Whether a record waits on the descriptor; it is read before the
// connection can count as idle.
bool input_waiting(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Idle connections close, resting listeners resume, and the timer is armed
// for what comes next.
void on_timer(thread_ctx* c)
{
    reset_fd(c->timer_fd.get());
    c->timer_due = 0;
    const int64_t now = now_ns();
    if (!c->resting.empty() && now >= c->resume_at) resume_listeners(c);
    const int64_t served = idle_ns(), own = served / 2;
    std::vector<std::shared_ptr<accepted_conn>> quiet_in;
    std::vector<std::shared_ptr<out_conn>> quiet_out;
    int64_t next = c->resting.empty() ? 0 : c->resume_at;
    auto consider = [&](int64_t due) {
        if (next == 0 || due < next) next = due;
    };
    for (auto& [fd, conn] : c->accepted) {
        if (conn->handling > 0 || now - conn->last_active < served || input_waiting(fd)) {
            consider(conn->handling > 0 ? now + served : conn->last_active + served);
            continue;
        }
        quiet_in.push_back(conn);
    }
    for (auto& [fd, conn] : c->outgoing_fds) {
        if (!conn->waiters.empty() || now - conn->last_active < own) {
            consider(conn->waiters.empty() ? conn->last_active + own : now + own);
            continue;
        }
        quiet_out.push_back(conn);
    }
    for (auto& conn : quiet_in) close_accepted(c, conn);
    for (auto& conn : quiet_out) close_outgoing(c, conn);
    if (next != 0) schedule(c, std::max(next, now + kTimerFloorNs));
}

// The window's own socket and every connection it accepted.
void close_window_sockets(thread_ctx* c, window w)
{
    for (auto it = c->listeners.begin(); it != c->listeners.end();) {
        if (it->second.w == w) {
            epoll_ctl(c->wait_ep.get(), EPOLL_CTL_DEL, it->first, nullptr);
            std::erase(c->resting, it->first);
            it = c->listeners.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::shared_ptr<accepted_conn>> gone;
    for (auto& [fd, conn] : c->accepted)
        if (conn->w == w) gone.push_back(conn);
    for (auto& conn : gone) close_accepted(c, conn);
}

// One record, written at once or not at all: a peer that does not take what
// it is sent is never waited for.
bool send_now(int fd, const iovec* parts, int count)
{
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(parts);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        if (sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// A peer whose buffer is full does not read its answers: its connection
// closes.
void write_result(thread_ctx* c, const std::shared_ptr<accepted_conn>& conn, int64_t result)
{
    if (conn->closed) return;
    frame_header h{kFrameMagic, kFrameVersion, kFrameResult, conn->w, 0, static_cast<uint64_t>(result), 0, 0};
    iovec part{&h, sizeof h};
    if (!send_now(conn->fd.get(), &part, 1)) close_accepted(c, conn);
}

enum class outcome { closed, answered, queued, flooded };

// false when another process's messages waiting here are at their bound;
// this process's own are not counted.
bool queue_posted(thread_ctx* c, const posted_item& item)
{
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->dead) return true;
    if (item.sender != getpid()) {
        size_t& waiting = c->posted_by[item.sender];
        if (waiting >= kPostedPerPeer) return false;
        ++waiting;
    }
    if (c->posted.empty()) signal_fd(c->posted_efd.get());
    c->posted.push_back(item);
    return true;
}

// A process that posts faster than this thread takes its messages: its
// connections close and what it posted goes; the log hears of it once.
void drop_flooder(thread_ctx* c, pid_t peer)
{
    {
        std::lock_guard<std::mutex> guard(c->lock);
        std::erase_if(c->posted, [&](const posted_item& item) { return item.sender == peer; });
        c->posted_by.erase(peer);
    }
    std::vector<std::shared_ptr<accepted_conn>> gone;
    for (auto& [fd, conn] : c->accepted)
        if (conn->peer == peer) gone.push_back(conn);
    for (auto& conn : gone) close_accepted(c, conn);
    if (c->told.insert(peer).second)
        notice("Message windows: process " + std::to_string(peer) + " posted more than " +
               std::to_string(kPostedPerPeer) + " messages that waited; its connections were closed and its messages dropped.");
}

// The checks every record from a connection passes before anything of it is
// used, then its delivery. buffer holds the record.
outcome process_record(thread_ctx* c, window w, pid_t peer, unsigned char* buffer, size_t size, int64_t* result)
{
    frame_header h{};
    if (size < sizeof h) return outcome::closed;
    std::memcpy(&h, buffer, sizeof h);
    if (h.magic != kFrameMagic || h.version != kFrameVersion) return outcome::closed;
    if (h.length > kBlockMax || size != sizeof h + h.length) return outcome::closed;
    if (h.to != w) return outcome::closed;
    if (h.from != 0 && window_pid(h.from) != peer) return outcome::closed;
    if (h.kind == kFrameSent) {
        if (c->remote_depth >= kNestingMax) {
            std::shared_ptr<window_rec> rec = window_of(w);
            if (rec == nullptr || !rec->answers_only) {
                *result = QN_RESOURCES;
                return outcome::answered;
            }
        }
        message m{kCopyData, h.wparam, h.number, buffer + sizeof h, static_cast<size_t>(h.length), peer};
        const int64_t deadline = int64_t{g_layer.deadline_ms.load()} * 1000000;
        const int64_t answer_by = now_ns() + deadline - std::min(kAnswerMarginNs, deadline / 4);
        remote_level level(c, peer, answer_by);
        deadline_scope bound(c, answer_by);
        *result = dispatch(c, w, m);
        return outcome::answered;
    }
    if (h.kind == kFramePosted && h.length == 0 && h.number <= UINT32_MAX) {
        *result = 0;
        return queue_posted(c, {w, static_cast<uint32_t>(h.number), h.wparam, peer}) ? outcome::queued
                                                                                      : outcome::flooded;
    }
    return outcome::closed;
}

// Reads and runs one record; false when there was none or the connection
// closed.
bool read_accepted(thread_ctx* c, std::shared_ptr<accepted_conn> conn)
{
    depth_buffer buffer(c);
    ssize_t n = recv(conn->fd.get(), buffer.get(), kRecordMax, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0 || static_cast<size_t>(n) > kRecordMax) {
        close_accepted(c, conn);
        return false;
    }
    conn->last_active = now_ns();
    int64_t result = 0;
    ++conn->handling;
    const outcome done = process_record(c, conn->w, conn->peer, buffer.get(), static_cast<size_t>(n), &result);
    --conn->handling;
    switch (done) {
    case outcome::closed:
        close_accepted(c, conn);
        break;
    case outcome::answered:
        write_result(c, conn, result);
        break;
    case outcome::queued:
        break;
    case outcome::flooded:
        drop_flooder(c, conn->peer);
        break;
    }
    return !conn->closed;
}

// Whether the next record waiting on the connection is a posted one.
bool posted_waiting(int fd)
{
    frame_header h{};
    return recv(fd, &h, sizeof h, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof h) &&
           h.kind == kFramePosted;
}

// What a new connection brought already: its posted records are queued and
// a poster that hung up is closed at once, so that a broadcast to many
// windows never piles connections up against the cap. Sent records wait
// for the loop.
void take_posts(thread_ctx* c, const std::shared_ptr<accepted_conn>& conn)
{
    for (int i = 0; i < 64 && !conn->closed; ++i) {
        if (posted_waiting(conn->fd.get())) {
            read_accepted(c, conn);
            continue;
        }
        char byte;
        if (recv(conn->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) close_accepted(c, conn);
        return;
    }
}

// A connection past the cap is not kept; what it posted already is taken
// all the same.
void take_posts_unkept(thread_ctx* c, int fd, window w, pid_t peer)
{
    for (int i = 0; i < 64 && posted_waiting(fd); ++i) {
        depth_buffer buffer(c);
        const ssize_t n = recv(fd, buffer.get(), kRecordMax, MSG_DONTWAIT | MSG_TRUNC);
        if (n <= 0 || static_cast<size_t>(n) > kRecordMax) return;
        int64_t ignored = 0;
        const outcome done = process_record(c, w, peer, buffer.get(), static_cast<size_t>(n), &ignored);
        if (done == outcome::flooded) drop_flooder(c, peer);
        if (done != outcome::queued) return;
    }
}

void accept_all(thread_ctx* c, int listen_fd, window w)
{
    for (;;) {
        unique_fd fd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) rest_listener(c, listen_fd);
            return;
        }
        pid_t peer = 0;
        if (!peer_ok(fd.get(), true, 0, &peer)) continue;
        if (c->peer_conns[peer] >= kConnectionsPerPeer) {
            take_posts_unkept(c, fd.get(), w, peer);
            continue;
        }
        const int number = fd.get();
        if (!thread_ctx::watch(c->wait_ep.get(), number, kSourceAccepted)) {
            if (c->peer_conns[peer] == 0) c->peer_conns.erase(peer);
            continue;
        }
        c->peer_conns[peer] += 1;
        auto conn = std::make_shared<accepted_conn>();
        conn->fd = std::move(fd);
        conn->w = w;
        conn->peer = peer;
        conn->last_active = now_ns();
        c->accepted[number] = conn;
        schedule(c, conn->last_active + idle_ns());
        take_posts(c, conn);
        // A flood's notice went to the log, which may have closed the window.
        auto still = c->listeners.find(listen_fd);
        if (still == c->listeners.end() || still->second.w != w) return;
    }
}

// ------------------------------------------------------ waiting budget ---

int64_t budget_window_ns() { return int64_t{g_layer.budget_window_ms.load()} * 1000000; }

int64_t share_window_ns() { return int64_t{g_layer.share_window_ms.load()} * 1000000; }

// A new setting of the seams starts the thread's count afresh.
void budget_current(thread_ctx* c)
{
    const uint64_t epoch = g_layer.budget_epoch.load();
    if (c->budget_epoch == epoch) return;
    c->budget_epoch = epoch;
    c->waited.clear();
    c->answers.clear();
    c->proven.clear();
    c->quick.clear();
    c->budget_told = false;
    c->budget_told_at = 0;
    c->share_told = 0;
}

// Forgets, in a map by process, who was last seen a window ago, once it
// holds many.
void forget_old(std::unordered_map<pid_t, int64_t>& seen, int64_t now, int64_t window)
{
    if (seen.size() >= 1024) std::erase_if(seen, [&](const auto& e) { return now - e.second >= window; });
}

// The process answered a send of this thread in time.
void prove(thread_ctx* c, pid_t pid)
{
    budget_current(c);
    const int64_t now = now_ns(), window = budget_window_ns();
    forget_old(c->proven, now, window);
    c->proven[pid] = now;
}

// An outermost send's wait, unless its answer came within kQuickNs: toward
// the budget, and toward the share when it ended with its answer. One the
// thread made of its own and answered counts only past kOwnHoldNs, and only
// toward the budget. A wait cut before its answer came counts however short,
// the thread's own too, or the last sliver of a budget would stay left for
// good and every later send would still be sent and cut.
void count_wait(thread_ctx* c, int64_t start, int64_t stop, bool answered, bool own)
{
    budget_current(c);
    if (stop - start <= (!answered ? 0 : own ? kOwnHoldNs : kQuickNs)) return;
    c->waited.add(start, stop, budget_window_ns());
    if (answered && !own) c->answers.add(start, stop, share_window_ns());
}

// How long this thread may still wait for process `pid` (ns; 0 or less:
// not at all), by what it waited within the window. Never less than one
// send's deadline in all.
int64_t budget_left(thread_ctx* c, pid_t pid, int64_t now)
{
    budget_current(c);
    const int64_t window = budget_window_ns();
    const int64_t budget = int64_t{std::max(g_layer.budget_ms.load(), g_layer.deadline_ms.load())} * 1000000;
    const int64_t spent = c->waited.within(now, window) + (c->outer_started != 0 ? now - c->outer_started : 0);
    auto it = c->proven.find(pid);
    const bool answered = it != c->proven.end() && now - it->second < window;
    return budget + (answered ? budget / kProvenShare : 0) - spent;
}

// Whether other processes' answers held the thread its share of the last
// share window.
bool share_spent(thread_ctx* c, int64_t now)
{
    budget_current(c);
    const int64_t window = share_window_ns();
    return c->answers.within(now, window) >= window / kShareDivisor;
}

// The process answered a send of this thread within kQuickNs.
void answered_at_once(thread_ctx* c, pid_t pid)
{
    const int64_t now = now_ns();
    if (c->quick.size() >= 1024)
        std::erase_if(c->quick, [&](const auto& e) { return now - e.second.at_once >= budget_window_ns(); });
    thread_ctx::quickness& q = c->quick[pid];
    q.at_once = now;
    q.strikes = 0;
}

// It answered a pass `took` ns late, or not at all (0).
void pass_late(thread_ctx* c, pid_t pid, int64_t took)
{
    auto it = c->quick.find(pid);
    if (it == c->quick.end()) return;
    thread_ctx::quickness& q = it->second;
    q.strikes = took > 0 ? q.strikes + 1 : kPassStrikes;
    const int64_t now = now_ns();
    if (now - q.late_since >= budget_window_ns()) {
        q.late_ns = 0;
        q.late_since = now;
    }
    q.late_ns += took;
}

bool passes(thread_ctx* c, pid_t pid, int64_t now)
{
    auto it = c->quick.find(pid);
    if (it == c->quick.end()) return false;
    const thread_ctx::quickness& q = it->second;
    const int64_t window = budget_window_ns();
    return q.strikes < kPassStrikes && now - q.at_once < window &&
           (q.late_ns < kLatePassNs || now - q.late_since >= window);
}

void read_outgoing(thread_ctx* c, std::shared_ptr<out_conn> conn)
{
    frame_header h{};
    ssize_t n = recv(conn->fd.get(), &h, sizeof h, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    bool good = n == static_cast<ssize_t>(sizeof h) && h.magic == kFrameMagic && h.version == kFrameVersion &&
                h.kind == kFrameResult && h.to == conn->to && h.from == 0 && h.length == 0 &&
                (!conn->waiters.empty() || conn->unawaited);
    if (!good) {
        close_outgoing(c, conn);
        return;
    }
    conn->answered = true;
    conn->last_active = now_ns();
    if (conn->waiters.empty()) {
        conn->unawaited = false;
        return;
    }
    pending* p = conn->waiters.back();
    conn->waiters.pop_back();
    p->result = static_cast<int64_t>(h.number);
    p->done = true;
    p->answered = true;
    answered_in_time(window_pid(conn->to));
    prove(c, window_pid(conn->to));
    if (conn->waiters.empty()) conn->use.store(kConnIdle);
}

void handle_event(thread_ctx* c, const epoll_event& ev)
{
    auto what = static_cast<source>(ev.data.u64 >> 32);
    int fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
    switch (what) {
    case kSourceListen: {
        auto it = c->listeners.find(fd);
        if (it != c->listeners.end()) accept_all(c, fd, it->second.w);
        break;
    }
    case kSourceAccepted: {
        auto it = c->accepted.find(fd);
        if (it != c->accepted.end()) read_accepted(c, it->second);
        break;
    }
    case kSourceOutgoing: {
        auto it = c->outgoing_fds.find(fd);
        if (it != c->outgoing_fds.end()) read_outgoing(c, it->second);
        break;
    }
    case kSourceTimer:
        on_timer(c);
        break;
    default:
        break;  // the queues are looked at on every round
    }
}

// Sends from other threads of this process, and windows to close. Only as
// many as were waiting when it began: a thread that sends again at once
// never keeps a wait from looking at its deadline.
void run_sent(thread_ctx* c)
{
    reset_fd(c->sent_efd.get());
    size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        left = c->sent.size();
    }
    for (;;) {
        sent_item* item = nullptr;
        std::vector<window> closing;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            closing.swap(c->closing);
            if (!c->sent.empty() && left > 0) {
                item = c->sent.front();
                c->sent.pop_front();
                --left;
            }
        }
        for (window w : closing) close_window_sockets(c, w);
        if (item == nullptr) return;
        int64_t result = deliver_copy(c, item->to, item->from, item->kind, item->head, item->head_size, item->body,
                                      item->body_size, getpid());
        std::shared_ptr<thread_ctx> sender = std::move(item->sender);
        item->result = result;
        item->done.store(true, std::memory_order_release);
        signal_fd(sender->sent_efd.get());
    }
}

void run_posted(thread_ctx* c)
{
    reset_fd(c->posted_efd.get());
    std::deque<posted_item> items;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        items.swap(c->posted);
        c->posted_by.clear();
    }
    for (const posted_item& item : items) {
        message m{item.id, item.wparam, 0, nullptr, 0, item.sender};
        dispatch(c, item.to, m);
    }
}

// Watched processes that ended: their watches go; the hook hears of each
// only here, outside every message, as nothing of this thread is in use.
void run_ended(thread_ctx* c)
{
    epoll_event events[16];
    int n = 0;
    while ((n = epoll_wait(c->process_ep.get(), events, 16, 0)) > 0)
        for (int i = 0; i < n; ++i) {
            const auto pid = static_cast<pid_t>(events[i].data.u64);
            auto it = c->watched.find(pid);
            if (it == c->watched.end()) continue;
            epoll_ctl(c->process_ep.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
            c->watched.erase(it);
            c->ended.push_back(pid);
        }
    if (c->depth != 0) return;
    std::vector<pid_t> ended;
    ended.swap(c->ended);
    process_hook hook = g_layer.gone_hook.load();
    for (pid_t pid : ended)
        if (hook != nullptr) hook(pid);
}

enum class waited { done, timed_out, quit };

// In the grace before a wait's end and after it, the wait takes only what
// the process it waits for sends, and its answers: the request of another
// process run then would have no time left for what it waits for itself,
// and runs once the wait is over instead. Sends of other threads wait too.
// The events, from a poll of those descriptors alone; -1 for the quit. A
// quit pipe whose writer is gone is watched no more.
int closing_events(thread_ctx* c, pid_t peer, int& quit, int timeout, epoll_event* events, int size)
{
    std::vector<pollfd> fds;
    std::vector<uint64_t> data;
    auto add = [&](int fd, source s) {
        fds.push_back({fd, POLLIN, 0});
        data.push_back(event_data(s, fd));
    };
    for (auto& [fd, conn] : c->outgoing_fds)
        if (window_pid(conn->to) == peer) add(fd, kSourceOutgoing);
    for (auto& [fd, conn] : c->accepted)
        if (conn->peer == peer) add(fd, kSourceAccepted);
    for (auto& [fd, l] : c->listeners)
        if (std::find(c->resting.begin(), c->resting.end(), fd) == c->resting.end()) add(fd, kSourceListen);
    add(c->timer_fd.get(), kSourceTimer);
    if (quit >= 0) fds.push_back({quit, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout) <= 0) return 0;
    if (quit >= 0 && (fds.back().revents & POLLIN)) return -1;
    if (quit >= 0 && fds.back().revents != 0) quit = -1;
    int n = 0;
    for (size_t i = 0; i < data.size() && n < size; ++i)
        if (fds[i].revents != 0) events[n++] = epoll_event{EPOLLIN, {.u64 = data[i]}};
    return n;
}

// Runs sent messages and sockets until done() holds, `end` (steady ns, 0
// for none) passes or, with an end, the quit descriptor becomes readable;
// `peer` is the process whose answer it waits for. The end stays where it is
// whatever the wait runs; only when the thread came back from running
// something within the outer grace before it, or after it, does the wait go
// on until the grace after that, never past `last`.
template <typename Done>
waited wait_until(thread_ctx* c, Done done, int64_t end, pid_t peer = 0, int64_t last = 0)
{
    epoll_event events[16];
    int quit = end != 0 ? g_layer.quit_fd.load() : -1;
    uint64_t ran_seen = c->ran;
    int64_t back_at = 0;  // when the thread last came back from running something
    bool closing = false;
    for (;;) {
        if (!closing) run_sent(c);
        if (done()) return waited::done;
        int timeout = -1;
        if (end != 0) {
            const int64_t now = now_ns();
            if (c->ran != ran_seen) {
                ran_seen = c->ran;
                back_at = now;
            }
            int64_t until = back_at != 0 ? std::max(end, std::min(back_at, end) + kOuterGraceNs) : end;
            if (last != 0) until = std::min(until, std::max(last, end));
            if (now >= until) return waited::timed_out;
            closing = peer != 0 && now >= end - kClosingGraceNs;
            // Looked at again when the closing grace begins.
            const int64_t next = peer != 0 && !closing ? std::min(until, end - kClosingGraceNs) : until;
            timeout = static_cast<int>((std::max<int64_t>(next - now, 0) + 999999) / 1000000);
        }
        int n = 0;
        bool quitting = false;
        if (closing) {
            n = closing_events(c, peer, quit, timeout, events, 16);
            quitting = n < 0;
        } else if (quit < 0) {
            n = epoll_wait(c->wait_ep.get(), events, 16, timeout);
        } else {
            pollfd ready[2] = {{c->wait_ep.get(), POLLIN, 0}, {quit, POLLIN, 0}};
            if (poll(ready, 2, timeout) > 0) {
                quitting = (ready[1].revents & POLLIN) != 0;
                // A pipe whose writer is gone brings no signal any more.
                if (ready[1].revents != 0 && !quitting) quit = -1;
                if ((ready[0].revents & POLLIN) && !quitting) n = epoll_wait(c->wait_ep.get(), events, 16, 0);
            }
        }
        if (quitting) return waited::quit;
        for (int i = 0; i < n; ++i) handle_event(c, events[i]);
    }
}

// Counts the new connection among this process's connections to process
// `pid`, making room when they are all there: this thread's longest idle one
// goes, else one that another thread holds idle, which that thread sees
// closed as if by its server. false when every one carries a send.
bool count_connection(thread_ctx* c, pid_t pid, const std::shared_ptr<out_conn>& conn)
{
    for (int round = 0; round < 2; ++round) {
        {
            std::lock_guard<std::mutex> guard(g_layer.lock);
            auto& held = g_layer.outgoing[pid];
            if (held.size() < kConnectionsPerPeer) {
                held.push_back(conn);
                return true;
            }
            if (round == 1) {
                for (auto it = held.begin(); it != held.end(); ++it) {
                    int idle = kConnIdle;
                    if ((*it)->owner == c || !(*it)->use.compare_exchange_strong(idle, kConnShed)) continue;
                    // Its owner closes it only after taking it out under this lock.
                    shutdown((*it)->fd.get(), SHUT_RDWR);
                    *it = conn;
                    return true;
                }
                return false;
            }
        }
        std::shared_ptr<out_conn> oldest;
        for (auto& [fd, other] : c->outgoing_fds)
            if (window_pid(other->to) == pid && other->waiters.empty() &&
                (oldest == nullptr || other->last_active < oldest->last_active))
                oldest = other;
        if (oldest != nullptr) {
            close_outgoing(c, oldest);
            round = -1;  // look again: the room it left may be taken already
        }
    }
    return false;
}

// A connection of this thread to another process's window with no send on
// it, made and checked when there is none: the same user, served by the
// process the handle names. It comes marked busy.
std::shared_ptr<out_conn> connection_to(thread_ctx* c, window to)
{
    std::vector<std::shared_ptr<out_conn>> taken_back;
    std::shared_ptr<out_conn> found;
    auto [first, last] = c->outgoing.equal_range(to);
    for (auto it = first; it != last && found == nullptr; ++it) {
        const std::shared_ptr<out_conn>& conn = it->second;
        if (!conn->waiters.empty() || conn->unawaited) continue;
        int idle = kConnIdle;
        if (conn->use.compare_exchange_strong(idle, kConnBusy)) found = conn;
        else if (idle == kConnShed) taken_back.push_back(conn);
    }
    for (auto& conn : taken_back) close_outgoing(c, conn);
    if (found != nullptr) return found;
    auto conn = std::make_shared<out_conn>();
    conn->to = to;
    conn->owner = c;
    if (!count_connection(c, window_pid(to), conn)) return nullptr;
    // Whatever fails from here takes it out of the count again.
    struct uncount {
        std::shared_ptr<out_conn> conn;
        ~uncount()
        {
            if (conn != nullptr) forget_connection(conn);
        }
    } made{conn};
    std::string folder = socket_folder();
    if (folder.empty()) return nullptr;
    std::string path = folder + "/" + hex(to);
    sockaddr_un address{};
    if (!socket_address(path, &address)) return nullptr;
    // Never waits: a window whose backlog is full is not reached (EAGAIN).
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return nullptr;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Nobody listens: the window's process is gone.
        if (errno == ECONNREFUSED) unlink_window_files(path);
        return nullptr;
    }
    const int number = fd.get();
    if (!peer_ok(number, false, window_pid(to), nullptr) ||
        !thread_ctx::watch(c->wait_ep.get(), number, kSourceOutgoing))
        return nullptr;
    made.conn = nullptr;
    conn->fd = std::move(fd);
    conn->last_active = now_ns();
    c->outgoing.emplace(to, conn);
    c->outgoing_fds[number] = conn;
    schedule(c, conn->last_active + idle_ns() / 2);
    return conn;
}

// The record written on a connection to the window, busy with it; nullptr
// when it could not be.
std::shared_ptr<out_conn> write_record(thread_ctx* c, window to, const iovec* parts, int count)
{
    for (;;) {
        std::shared_ptr<out_conn> conn = connection_to(c, to);
        if (conn == nullptr) return nullptr;
        if (send_now(conn->fd.get(), parts, count)) return conn;
        // A connection that served before may have been closed by its peer
        // as idle: nothing was delivered, and a new one is tried.
        const bool closed_by_peer = conn->answered && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN);
        close_outgoing(c, conn);
        if (!closed_by_peer) return nullptr;
    }
}

int64_t notice_interval_ns() { return int64_t{g_layer.notice_interval_ms.load()} * 1000000; }

// The log hears when this thread's waiting budget runs out, at most once in
// the notices' interval.
void budget_spent(thread_ctx* c, int64_t now)
{
    if (c->budget_told) return;
    c->budget_told = true;
    if (c->budget_told_at != 0 && now - c->budget_told_at < notice_interval_ns()) return;
    c->budget_told_at = now;
    const int budget = std::max(g_layer.budget_ms.load(), g_layer.deadline_ms.load());
    const std::string window = std::to_string(g_layer.budget_window_ms.load() / 1000) + " s";
    notice("Message windows: a thread waited " + std::to_string(budget) + " ms for other processes' answers within " +
           window + "; until those waits are " + window + " old, its sends wait at most " +
           std::to_string(kPassNs / 1000000) +
           " ms, for processes that answer at once (one to a process that answered it in time within that time first "
           "gets a fifth more).");
}

// The log hears when other processes' answers held this thread its share,
// at most once in the notices' interval.
void share_spent_told(thread_ctx* c, int64_t now)
{
    if (c->share_told != 0 && now - c->share_told < notice_interval_ns()) return;
    c->share_told = now;
    notice("Message windows: other processes' answers held a thread for a fifth of " +
           std::to_string(g_layer.share_window_ms.load()) + " ms; while they do, its sends wait at most " +
           std::to_string(kPassNs / 1000000) + " ms, for processes that answer at once.");
}

// What set a send's end; only its own deadline lets its process be blamed
// when it runs out.
enum class ended_by { own, enclosing, budget, pass };

// The outermost send's wait, counted however it ends.
class outermost_wait {
public:
    outermost_wait(thread_ctx* c, int64_t start)
        : c_(c), start_(start), outermost_(c->outer_started == 0), own_(c->running == 0)
    {
        if (outermost_) c->outer_started = start;
    }
    ~outermost_wait()
    {
        if (!outermost_) return;
        c_->outer_started = 0;
        count_wait(c_, start_, now_ns(), answered, own_);
    }
    outermost_wait(const outermost_wait&) = delete;
    outermost_wait& operator=(const outermost_wait&) = delete;
    bool answered = false;

private:
    thread_ctx* c_;
    int64_t start_;
    bool outermost_;
    bool own_;
};

int64_t send_remote(thread_ctx* c, window to, window from, uint64_t kind, const void* head, size_t head_size,
                    const void* body, size_t body_size)
{
    const pid_t pid = window_pid(to);
    if (!responding(pid) || quit_pending()) return 0;
    const int64_t start = now_ns();
    // Its own deadline (or, for the process whose request this thread
    // runs, that request's), the thread's, and what the budget and the
    // share leave; a tie is its own.
    int64_t own = on_probation(pid) ? start + kProbationNs : start + int64_t{g_layer.deadline_ms.load()} * 1000000;
    for (const auto& [asking, answer_by] : c->requests)
        if (asking == pid) own = std::min(own, answer_by);
    int64_t end = own;
    ended_by by = ended_by::own;
    auto narrow = [&](int64_t bound, ended_by why) {
        if (bound < end) {
            end = bound;
            by = why;
        }
    };
    const int64_t latest = deadline_scope::latest_end(c, start);
    if (latest == 0) return 0;
    narrow(latest, ended_by::enclosing);
    const int64_t left = budget_left(c, pid, start);
    if (left <= 0) budget_spent(c, start);
    else c->budget_told = false;
    const bool shared = c->running > 0 && share_spent(c, start);
    if (shared) share_spent_told(c, start);
    const bool pass = left <= 0 || shared;
    if (!pass) {
        narrow(start + left, ended_by::budget);
    } else {
        // Past the budget or the share, only a process that answers at once
        // is waited for.
        if (!passes(c, pid, start)) return 0;
        narrow(start + kPassNs, ended_by::pass);
    }
    if (end <= start) return 0;
    frame_header h{kFrameMagic, kFrameVersion, kFrameSent, to, from, kind, from, head_size + body_size};
    iovec parts[3] = {{&h, sizeof h}, {const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    std::shared_ptr<out_conn> conn = write_record(c, to, parts, 3);
    if (conn == nullptr) return 0;
    pending p;
    conn->waiters.push_back(&p);
    outermost_wait counted(c, start);
    deadline_scope bound(c, end);
    waited how = wait_until(c, [&] { return p.done; }, end, pid, deadline_scope::last(c));
    // What its peer sent already is taken before the wait gives up: the
    // thread may have been away, or in another wait that heard only its own
    // peer, when it came.
    if (how != waited::done && !conn->closed) {
        read_outgoing(c, conn);
        if (p.answered) how = waited::done;
    }
    const int64_t stop = now_ns();
    if (how == waited::done && p.answered) {
        counted.answered = true;
        if (stop - start <= kQuickNs) answered_at_once(c, pid);
        else if (pass) pass_late(c, pid, stop - start);
        return p.result;
    }
    if (how == waited::done) return p.result;
    // The answer may still come; on this connection it could only be taken
    // for another send's.
    close_outgoing(c, conn);
    // Only its own silence, run out to its own deadline, blames a process:
    // not a wait cut short by the one it is nested in, by the budget or the
    // share, nor one that a quit signal ended. One cut at most its closing
    // grace (a tenth of a short one) short of it had its time.
    if (how != waited::timed_out) return 0;
    if (by != ended_by::pass && own - end <= std::min(kClosingGraceNs, (own - start) / 10)) {
        mark_not_responding(pid);
        c->proven.erase(pid);
    } else if (by == ended_by::pass) {
        pass_late(c, pid, 0);
    }
    return 0;
}

void send_remote_unawaited(thread_ctx* c, window to, window from, uint64_t kind, const void* head, size_t head_size,
                           const void* body, size_t body_size)
{
    if (!responding(window_pid(to)) || quit_pending()) return;
    frame_header h{kFrameMagic, kFrameVersion, kFrameSent, to, from, kind, from, head_size + body_size};
    iovec parts[3] = {{&h, sizeof h}, {const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    std::shared_ptr<out_conn> conn = write_record(c, to, parts, 3);
    if (conn == nullptr) return;
    // Not taken for another send until its answer came: that answer is not
    // the other send's. Another thread may take it back meanwhile.
    conn->unawaited = true;
    conn->last_active = now_ns();
    conn->use.store(kConnIdle);
}

int64_t send_other_thread(thread_ctx* c, const std::shared_ptr<thread_ctx>& owner, sent_item& item)
{
    {
        std::lock_guard<std::mutex> guard(owner->lock);
        if (owner->dead) return 0;
        owner->sent.push_back(&item);
    }
    signal_fd(owner->sent_efd.get());
    wait_until(c, [&] { return item.done.load(std::memory_order_acquire); }, 0);
    return item.result;
}

// A window going with its thread, or with the library.
void forget_window(const std::shared_ptr<window_rec>& rec)
{
    unlink_window_files(rec->socket_path);
}

void thread_gone(void* value)
{
    auto* raw = static_cast<thread_ctx*>(value);
    std::shared_ptr<thread_ctx> c;
    std::vector<std::shared_ptr<window_rec>> owned;
    {
        std::lock_guard<std::mutex> guard(g_layer.lock);
        auto it = g_layer.threads.find(raw);
        if (it == g_layer.threads.end()) return;
        c = it->second;
        g_layer.threads.erase(it);
        for (auto w = g_layer.windows.begin(); w != g_layer.windows.end();) {
            if (w->second->owner == c) {
                owned.push_back(w->second);
                w = g_layer.windows.erase(w);
            } else {
                ++w;
            }
        }
    }
    std::deque<sent_item*> waiting;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->dead = true;
        waiting.swap(c->sent);
        c->posted.clear();
    }
    // Its connections no longer count among the process's.
    std::vector<std::shared_ptr<out_conn>> outgoing;
    for (auto& [fd, conn] : c->outgoing_fds) outgoing.push_back(conn);
    for (auto& conn : outgoing) close_outgoing(c.get(), conn);
    for (sent_item* item : waiting) {
        std::shared_ptr<thread_ctx> sender = std::move(item->sender);
        item->result = 0;
        item->done.store(true, std::memory_order_release);
        signal_fd(sender->sent_efd.get());
    }
    for (auto& rec : owned) {
        forget_window(rec);
        rec->owner.reset();
        if (rec->end_message != 0) broadcast(rec->end_message, rec->handle, rec->handle);
    }
}

layer::~layer()
{
    std::vector<std::shared_ptr<window_rec>> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [w, rec] : windows) all.push_back(rec);
        windows.clear();
    }
    for (auto& rec : all) forget_window(rec);
    for (auto& rec : all)
        if (rec->end_message != 0) broadcast(rec->end_message, rec->handle, rec->handle);
    all.clear();
    {
        std::lock_guard<std::mutex> guard(lock);
        threads.clear();
    }
    if (key_made) pthread_key_delete(key);
    key_made = false;
}

// Connects without waiting and posts one record; a socket that refuses is
// a window whose process is gone.
void post_remote(const std::string& folder, window to, uint32_t id, uint64_t wparam, window from)
{
    std::string path = folder + "/" + hex(to);
    sockaddr_un address{};
    if (!socket_address(path, &address)) return;
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED) unlink_window_files(path);
    } else if (peer_ok(fd.get(), false, window_pid(to), nullptr)) {
        frame_header h{kFrameMagic, kFrameVersion, kFramePosted, to, from, id, wparam, 0};
        [[maybe_unused]] ssize_t n = ::send(fd.get(), &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

bool read_title(const std::string& path, std::string* title)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return false;
    title->resize(static_cast<size_t>(st.st_size));
    return read(fd.get(), title->data(), title->size()) == st.st_size;
}

template <typename Each>
void for_each_entry(const std::string& folder, Each each)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) each(name);
}

// Whether anyone listens on the socket at `path`.
bool listened(const std::string& path)
{
    sockaddr_un address{};
    if (!socket_address(path, &address)) return false;
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return true;  // cannot tell: kept
    // Only a refusal tells that nobody listens; a full backlog or a kernel
    // short of memory does not.
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
           (errno != ECONNREFUSED && errno != ENOENT);
}

// Entries that processes killed before their windows went left behind. A
// window's socket appears under its name only once it listens, so one that
// refuses is gone; a title or a socket being made without a socket beside it
// is gone when the process its handle names no longer exists. A socket that
// still listens stays, whatever its process looks like from here.
void sweep_dead(const std::string& folder)
{
    const pid_t self = getpid();
    for_each_entry(folder, [&](const std::string& name) {
        std::string base = name;
        for (const char* suffix : {".title", ".new"}) {
            const size_t n = std::strlen(suffix);
            if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
                base.resize(base.size() - n);
                break;
            }
        }
        window w = 0;
        if (!parse_handle(base.c_str(), &w)) return;
        const std::string socket_path = folder + "/" + base;
        struct stat st {};
        if (lstat(socket_path.c_str(), &st) == 0) {
            if (listened(socket_path)) return;
        } else {
            const pid_t pid = window_pid(w);
            if (pid == self || kill(pid, 0) == 0 || errno != ESRCH) return;
        }
        unlink((folder + "/" + name).c_str());
    });
}

// Names that a window being made put into the socket folder: they go again,
// newest first, unless the window came into being. errno stays as the
// failure left it.
class made_names {
public:
    made_names() = default;
    made_names(const made_names&) = delete;
    made_names& operator=(const made_names&) = delete;
    ~made_names()
    {
        const int saved = errno;
        for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) unlink(it->c_str());
        errno = saved;
    }
    void add(const std::string& path) { paths_.push_back(path); }
    void renamed(const std::string& from, const std::string& to)
    {
        std::replace(paths_.begin(), paths_.end(), from, to);
    }
    void keep() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

// Once per process and runtime folder, before its first window there.
void sweep_once(const std::string& folder)
{
    {
        std::lock_guard<std::mutex> guard(g_layer.lock);
        if (!g_layer.swept.insert(folder).second) return;
    }
    sweep_dead(folder);
}

}  // namespace

// ------------------------------------------------------------- interface ---

window create(const std::string& title, procedure proc, void* user, uint32_t end_message, bool answers_only)
{
    std::shared_ptr<thread_ctx> c = current_shared();
    if (c == nullptr || proc == nullptr) {
        errno = c == nullptr ? EMFILE : EINVAL;
        return kNoWindow;
    }
    std::string folder = socket_folder();
    if (folder.empty()) return kNoWindow;
    sweep_once(folder);
    const window pid_part = static_cast<window>(getpid()) << 32;
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t n = 0;
        {
            std::lock_guard<std::mutex> guard(g_layer.lock);
            do n = g_layer.next_n++;
            while (n == 0 || n == UINT32_MAX);
        }
        const window w = pid_part | n;
        const std::string path = folder + "/" + hex(w);
        const std::string made = path + ".new";
        const std::string title_path = path + ".title";
        sockaddr_un address{};
        if (!socket_address(made, &address)) return kNoWindow;
        unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return kNoWindow;
        // Left by a process that had this pid before.
        unlink(made.c_str());
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 64) != 0)
            continue;
        made_names names;
        names.add(made);
        unique_fd title_fd(open(title_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!title_fd) continue;
        names.add(title_path);
        const bool written = write(title_fd.get(), title.data(), title.size()) == static_cast<ssize_t>(title.size());
        title_fd.reset();
        if (!written) return kNoWindow;
        // The socket appears under its name only once it listens, so that a
        // finder never takes a window being made for one that is gone.
        if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) continue;
        names.renamed(made, path);
        if (!thread_ctx::watch(c->wait_ep.get(), fd.get(), kSourceListen)) return kNoWindow;
        names.keep();
        auto rec = std::make_shared<window_rec>(window_rec{.handle = w,
                                                           .title = title,
                                                           .proc = proc,
                                                           .user = user,
                                                           .owner = c,
                                                           .socket_path = path,
                                                           .end_message = end_message,
                                                           .answers_only = answers_only});
        const int number = fd.get();
        c->listeners[number] = listener{std::move(fd), w};
        std::lock_guard<std::mutex> guard(g_layer.lock);
        rec->sequence = g_layer.next_sequence++;
        g_layer.windows[w] = rec;
        return w;
    }
    errno = EADDRINUSE;
    return kNoWindow;
}

void destroy(window w)
{
    std::shared_ptr<window_rec> rec;
    {
        std::lock_guard<std::mutex> guard(g_layer.lock);
        auto it = g_layer.windows.find(w);
        if (it == g_layer.windows.end()) return;
        rec = it->second;
        g_layer.windows.erase(it);
    }
    forget_window(rec);
    thread_ctx* c = g_layer.key_made ? static_cast<thread_ctx*>(pthread_getspecific(g_layer.key)) : nullptr;
    if (rec->owner.get() == c) {
        close_window_sockets(c, w);
    } else {
        {
            std::lock_guard<std::mutex> guard(rec->owner->lock);
            rec->owner->closing.push_back(w);
        }
        signal_fd(rec->owner->sent_efd.get());
    }
    if (rec->end_message != 0) broadcast(rec->end_message, w, w);
}

window find(const std::string& title)
{
    {
        std::lock_guard<std::mutex> guard(g_layer.lock);
        const window_rec* best = nullptr;
        for (auto& [w, rec] : g_layer.windows)
            if (rec->title == title && (best == nullptr || rec->sequence < best->sequence)) best = rec.get();
        if (best != nullptr) return best->handle;
    }
    thread_ctx* c = current();
    std::string folder = socket_folder();
    if (c == nullptr || folder.empty()) return 0;
    window found = 0;
    for_each_entry(folder, [&](const std::string& name) {
        const std::string suffix = ".title";
        if (found != 0 || name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            return;
        window w = 0;
        if (!parse_handle(name.substr(0, name.size() - suffix.size()).c_str(), &w) || own_window(w)) return;
        std::string text;
        if (!read_title(folder + "/" + name, &text) || text != title) return;
        if (std::shared_ptr<out_conn> conn = connection_to(c, w)) {
            conn->use.store(kConnIdle);
            found = w;
        } else if (kill(window_pid(w), 0) != 0 && errno == ESRCH) {
            unlink_window_files(folder + "/" + hex(w));
        }
    });
    return found;
}

int64_t send(window to, window from, uint64_t kind, const void* head, size_t head_size, const void* body,
             size_t body_size)
{
    if (head_size + body_size > kBlockMax || to == 0 || to == kNoWindow) return 0;
    std::shared_ptr<thread_ctx> c = current_shared();
    if (c == nullptr) return 0;
    if (std::shared_ptr<window_rec> rec = window_of(to)) {
        if (rec->owner == c) return deliver_copy(c.get(), to, from, kind, head, head_size, body, body_size, getpid());
        sent_item item;
        item.to = to;
        item.from = from;
        item.kind = kind;
        item.head = head;
        item.head_size = head_size;
        item.body = body;
        item.body_size = body_size;
        item.sender = c;
        return send_other_thread(c.get(), rec->owner, item);
    }
    return send_remote(c.get(), to, from, kind, head, head_size, body, body_size);
}

void send_unawaited(window to, window from, uint64_t kind, const void* head, size_t head_size, const void* body,
                    size_t body_size)
{
    if (head_size + body_size > kBlockMax || to == 0 || to == kNoWindow) return;
    if (own_window(to)) {
        send(to, from, kind, head, head_size, body, body_size);
        return;
    }
    std::shared_ptr<thread_ctx> c = current_shared();
    if (c != nullptr) send_remote_unawaited(c.get(), to, from, kind, head, head_size, body, body_size);
}

void set_quit_descriptor(int fd) { g_layer.quit_fd.store(fd); }

void set_notice(notice_proc proc) { g_layer.notice.store(proc); }

void broadcast(uint32_t id, uint64_t wparam, window from)
{
    std::vector<std::pair<window, std::shared_ptr<thread_ctx>>> own;
    {
        std::lock_guard<std::mutex> guard(g_layer.lock);
        for (auto& [w, rec] : g_layer.windows) own.emplace_back(w, rec->owner);
    }
    const pid_t self = getpid();
    for (auto& [w, owner] : own) queue_posted(owner.get(), {w, id, wparam, self});
    std::string folder = socket_folder();
    if (folder.empty()) return;
    for_each_entry(folder, [&](const std::string& name) {
        window w = 0;
        if (!parse_handle(name.c_str(), &w) || own_window(w)) return;
        post_remote(folder, w, id, wparam, from);
    });
}

uint32_t register_message(const std::string& name)
{
    uint32_t h = 2166136261u;
    for (unsigned char b : name) {
        h ^= b;
        h *= 16777619u;
    }
    return 0xC000u + h % 0x4000u;
}

int descriptor()
{
    thread_ctx* c = current();
    return c != nullptr ? c->top_ep.get() : -1;
}

void pump()
{
    thread_ctx* c = current();
    if (c == nullptr) return;
    run_sent(c);
    epoll_event events[32];
    int n = epoll_wait(c->wait_ep.get(), events, 32, 0);
    for (int i = 0; i < n; ++i) handle_event(c, events[i]);
    run_posted(c);
    run_ended(c);
}

std::string folder_problem()
{
    std::string why;
    std::string run = runtime_folder(&why);
    if (run.empty()) return why;
    const std::string folder = run + "/quenor-msg";
    if (!room_for_names(folder))
        return "the names of its sockets in " + folder + " would be too long (that folder's name has " +
               std::to_string(folder.size()) + " characters, at most " +
               std::to_string(sizeof(sockaddr_un::sun_path) - 1 - kSocketNameMax) + " fit)";
    return private_folder(folder, &why) ? std::string() : why;
}

void set_send_deadline_ms(int ms) { g_layer.deadline_ms.store(ms > 0 ? ms : kSendDeadlineMs); }

void set_wait_budget_ms(int ms, int window_ms)
{
    g_layer.budget_ms.store(ms > 0 ? ms : kWaitBudgetMs);
    g_layer.budget_window_ms.store(window_ms > 0 ? window_ms : kWaitWindowMs);
    g_layer.budget_epoch.fetch_add(1);
}

void set_wait_share_window_ms(int ms)
{
    g_layer.share_window_ms.store(ms > 0 ? ms : kShareWindowMs);
    g_layer.budget_epoch.fetch_add(1);
}

void set_notice_interval_ms(int ms) { g_layer.notice_interval_ms.store(ms > 0 ? ms : kNoticeIntervalMs); }

void set_not_responding_ms(int ms)
{
    std::lock_guard<std::mutex> guard(g_layer.lock);
    g_layer.not_responding_ms.store(ms > 0 ? ms : kNotRespondingMs);
    g_layer.not_responding.clear();
    g_layer.marked.store(0);
}

void set_idle_close_ms(int ms) { g_layer.idle_ms.store(ms > 0 ? ms : g_layer.idle_default); }

void set_peer_hook(peer_hook hook) { g_layer.hook.store(hook); }

void set_process_gone_hook(process_hook hook) { g_layer.gone_hook.store(hook); }

bool watch_process(pid_t pid)
{
    thread_ctx* c = current();
    if (c == nullptr || pid <= 0) return false;
    if (c->watched.count(pid) != 0) return true;
    unique_fd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(pid);
    if (epoll_ctl(c->process_ep.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return false;
    c->watched.emplace(pid, std::move(fd));
    return true;
}

void unwatch_process(pid_t pid)
{
    thread_ctx* c = current();
    if (c == nullptr) return;
    auto it = c->watched.find(pid);
    if (it == c->watched.end()) return;
    epoll_ctl(c->process_ep.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
    c->watched.erase(it);
}

bool receive_record(window to_socket, pid_t peer, const void* record, size_t size, int64_t* result)
{
    thread_ctx* c = current();
    if (c == nullptr || size > kRecordMax) return false;
    depth_buffer buffer(c);
    if (size > 0) std::memcpy(buffer.get(), record, size);
    int64_t ignored = 0;
    return process_record(c, to_socket, peer, buffer.get(), size, result ? result : &ignored) != outcome::closed;
}

}  // namespace qn::platform::msgwin

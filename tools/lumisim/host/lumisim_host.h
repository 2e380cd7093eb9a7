// The host's side of a simulated light source, for tests, benchmarks and fuzz
// targets, which link the CMake target lumisim_host (it brings the device
// library): a simulator on a pseudo-terminal registered under a COM number,
// and an in-memory port for the protocol's service seam. The protocol's
// services are bound with lumivex::BindProtocol, as the program binds them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "comport_ctrl.h"
#include "lumisim.h"

namespace lumisim {

// One pushed error or one notification as a test sees it.
struct Report {
    int64_t code;
    uint64_t flags;
    std::string text;
    bool operator==(const Report&) const = default;
};

inline void PrintTo(const Report& r, std::ostream* os)
{
    *os << "{" << r.code << ", " << r.flags << ", \"" << r.text << "\"}";
}

// Every error the engine holds, oldest first; the list is empty after.
inline std::vector<Report> take_errors(qn::p_qn engine)
{
    std::vector<Report> out;
    int64_t code = 0;
    uint64_t flags = 0;
    qn::p_qn_str text = nullptr;
    while (engine->error_pop(engine, &code, &text, &flags) == qn::QN_OK) out.push_back({code, flags, text ? text : ""});
    return out;
}

// Records the notifications that reach the log procedures (pushed errors do
// not) while it exists.
class NotificationLog {
public:
    NotificationLog()
    {
        entries().clear();
        lib_log_install(record);
    }
    ~NotificationLog() { lib_log_remove(record); }
    NotificationLog(const NotificationLog&) = delete;
    NotificationLog& operator=(const NotificationLog&) = delete;
    std::vector<Report> take() { return std::exchange(entries(), {}); }

private:
    static std::vector<Report>& entries()
    {
        static std::vector<Report> e;
        return e;
    }
    static int64_t record(qn::p_qn, uint64_t flags, int64_t res, qn::p_qn_str msg)
    {
        entries().push_back({res, flags, msg ? msg : ""});
        return qn::QN_OK;
    }
};

// A simulator on a new pty whose node is registered under a COM number, as a
// device scan would register it.
class SimulatedPort {
public:
    explicit SimulatedPort(const State& state = {}, const Options& options = {})
        : pty_(open_pty()), sim_(pty_.master, true, state, options)
    {
        com_ = qn_platform_com_assign(("node:" + pty_.path).c_str(), pty_.path.c_str());
        sim_.start();
    }
    ~SimulatedPort()
    {
        sim_.stop();
        if (held_ >= 0) ::close(held_);
    }
    SimulatedPort(const SimulatedPort&) = delete;
    SimulatedPort& operator=(const SimulatedPort&) = delete;

    Simulator& sim() { return sim_; }
    int32_t com() const { return static_cast<int32_t>(com_); }
    const std::string& path() const { return pty_.path; }

    // A second descriptor of the node keeps the line up between the host's
    // close and its next open, so the device side never waits for a host.
    void hold_line()
    {
        if (held_ < 0) held_ = ::open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    // Only frames and replies, as "> 00 40" and "< 01 02 02 07".
    std::vector<std::string> traffic() const
    {
        std::vector<std::string> lines;
        for (const LogEntry& e : sim_.log()) {
            if (e.kind == LogEntry::Kind::frame) lines.push_back("> " + hex(e.bytes));
            if (e.kind == LogEntry::Kind::reply) lines.push_back("< " + hex(e.bytes));
        }
        return lines;
    }
    std::vector<std::string> frames() const
    {
        std::vector<std::string> lines;
        for (const LogEntry& e : sim_.log())
            if (e.kind == LogEntry::Kind::frame) lines.push_back(hex(e.bytes));
        return lines;
    }

private:
    Pty pty_;
    Simulator sim_;
    int64_t com_ = -1;
    int held_ = -1;
};

// An in-memory port in place of the engine's serial services. Each write
// makes the next scripted reply arrive; reads take what has arrived; a drain
// discards it. With `stream` set, everything is there from the start and a
// drain keeps it (a fuzz input has no notion of late bytes).
class MemoryPort {
public:
    explicit MemoryPort(qn::p_qn engine)
    {
        lumivex::BindProtocol(engine);
        lumivex::cpCommWrite = write;
        lumivex::cpCommRead = read;
        lumivex::cpSleep = [](qn::p_qn, uint64_t ms) { current()->waits.push_back(static_cast<int64_t>(ms)); };
        lumivex::cpYield = [](qn::p_qn) { current()->waits.push_back(0); };
        lumivex::cpCommDrain = drain;
        lumivex::cpCommLastRead = [] { return current()->last_read; };
        current() = this;
    }
    ~MemoryPort() { current() = nullptr; }
    MemoryPort(const MemoryPort&) = delete;
    MemoryPort& operator=(const MemoryPort&) = delete;

    static void* handle() { return reinterpret_cast<void*>(0x7e57); }

    Device* device = nullptr;         // when set, answers every write
    std::string answered;             // all the device's replies
    std::deque<std::string> replies;  // otherwise one arrives per write
    std::string arrived;              // bytes the host has not read yet
    bool stream = false;
    std::vector<std::string> writes;  // every write, also failed ones
    std::vector<int64_t> waits;       // per transaction: the sleep in ms, 0 for a yield
    int64_t last_read = 0;            // what the last read took in

private:
    static MemoryPort*& current()
    {
        static MemoryPort* port = nullptr;
        return port;
    }
    static int64_t write(qn::p_qn, void* id, char* buffer, int64_t n)
    {
        MemoryPort& p = *current();
        p.writes.emplace_back(buffer, static_cast<size_t>(n));
        if (id != handle()) return qn::QN_ERR_WRITE;
        if (p.device) {
            std::vector<uint8_t> reply = p.device->answer(std::vector<uint8_t>(buffer, buffer + n));
            p.arrived.append(reply.begin(), reply.end());
            p.answered.append(reply.begin(), reply.end());
        } else if (!p.replies.empty()) {
            p.arrived += p.replies.front();
            p.replies.pop_front();
        }
        return qn::QN_OK;
    }
    static int64_t read(qn::p_qn, void* id, char* buffer, int64_t n)
    {
        MemoryPort& p = *current();
        p.last_read = 0;
        if (id != handle()) return qn::QN_ERR_READ;
        size_t take = std::min(p.arrived.size(), static_cast<size_t>(n));
        p.arrived.copy(buffer, take);
        p.arrived.erase(0, take);
        p.last_read = static_cast<int64_t>(take);
        return static_cast<int64_t>(take) == n ? qn::QN_OK : qn::QN_ERR_SIZE;
    }
    static int64_t drain(void* id, int64_t, int64_t)
    {
        MemoryPort& p = *current();
        if (id != handle()) return -1;
        if (p.stream) return 0;
        int64_t n = static_cast<int64_t>(p.arrived.size());
        p.arrived.clear();
        return n;
    }
};

}  // namespace lumisim

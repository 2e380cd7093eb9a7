// What tests with message windows share: a runtime folder of their own and
// waiting on the calling thread's message descriptor, never on a sleep.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "open_descriptors.h"
#include "qn_msg_window.h"
#include "qn_test_paths.h"

namespace qn::test {

// A fresh XDG_RUNTIME_DIR for the fixture's life.
class RuntimeFolder {
public:
    RuntimeFolder() : env_("XDG_RUNTIME_DIR", dir_.str()) {}
    std::string str() const { return dir_.str(); }
    fs::path sockets() const { return dir_ / "quenor-msg"; }

private:
    TempDir dir_;
    EnvVar env_;
};

// Pumps the calling thread's windows until done() holds or the bound
// passes; false then.
template <typename Done>
bool pump_until(Done done, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    namespace mw = platform::msgwin;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        mw::pump();
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{mw::descriptor(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Runs `call` on a thread of its own and gives its result, or nullopt when
// it has not returned within `bound`; then `release` lets it return, and the
// thread is joined either way. A wait that a fault makes endless fails in
// seconds instead of holding the test.
template <typename Call, typename Release>
auto within(std::chrono::milliseconds bound, Call call, Release release) -> std::optional<decltype(call())>
{
    std::promise<decltype(call())> result;
    std::future<decltype(call())> done = result.get_future();
    std::thread runner([&] { result.set_value(call()); });
    const bool returned = done.wait_for(bound) == std::future_status::ready;
    if (!returned) release();
    runner.join();
    if (!returned) return std::nullopt;
    return done.get();
}

// Runs `work` on a thread of its own while this thread pumps its windows,
// as it must when the work sends through this thread's windows; false when
// the work took longer than `bound`. It is waited for either way.
template <typename Work>
bool pump_beside(Work work, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    namespace mw = platform::msgwin;
    const int ended = eventfd(0, EFD_CLOEXEC);
    std::thread runner([&] {
        work();
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(ended, &one, sizeof one);
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool in_time = true;
    for (;;) {
        mw::pump();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) in_time = false;
        pollfd p[2] = {{mw::descriptor(), POLLIN, 0}, {ended, POLLIN, 0}};
        poll(p, 2, in_time ? static_cast<int>(left.count()) : -1);
        if (p[1].revents & POLLIN) break;
    }
    runner.join();
    close(ended);
    return in_time;
}

// A shorter idle period for the connections of this process while it lives.
class IdleClose {
public:
    explicit IdleClose(int ms) { platform::msgwin::set_idle_close_ms(ms); }
    ~IdleClose() { platform::msgwin::set_idle_close_ms(0); }
    IdleClose(const IdleClose&) = delete;
    IdleClose& operator=(const IdleClose&) = delete;
};

// Whether the calling thread's descriptor says there is work.
inline bool descriptor_ready()
{
    pollfd p{platform::msgwin::descriptor(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

}  // namespace qn::test

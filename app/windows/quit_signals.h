// SIGTERM, SIGINT and SIGHUP end the program as "Quit" does, from the event
// loop: the handler only marks the end as requested (RequestEnd) and writes
// the signal's number to a pipe, which the GUI thread reads. While a number waits there, the engine's waits on a light
// source end after a short grace and its waits for another process's answer
// at once (qn_platform_quit_watch), so that neither holds the thread from it.
#pragma once

#include <functional>

#include <QPointer>
#include <QSocketNotifier>

#include "qn_unique_fd.h"

namespace lumivex {

class TQuitSignals {
public:
    // Takes the three signals from now on and lets them through the calling
    // thread's mask (threads started later inherit it); one that arrives
    // before Listen waits in the pipe. Main thread, before other threads.
    TQuitSignals();
    // Gives the signals back as they were.
    ~TQuitSignals();
    TQuitSignals(const TQuitSignals&) = delete;
    TQuitSignals& operator=(const TQuitSignals&) = delete;

    // false when the pipe could not be made: the signals keep their default.
    bool Installed() const { return static_cast<bool>(read_fd_); }
    // Needs the application object, which then owns the listening:
    // `onSignal` runs on the GUI thread with the number of every signal
    // taken, in order.
    void Listen(std::function<void(int)> onSignal);

private:
    qn::platform::unique_fd read_fd_;
    qn::platform::unique_fd write_fd_;
    QPointer<QSocketNotifier> notifier_;
    std::function<void(int)> on_signal_;
};

}  // namespace lumivex

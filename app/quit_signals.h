// SIGTERM, SIGINT and SIGHUP end the program as "Quit" does, from the event
// loop: the handler only writes the signal's number to a pipe, which the GUI
// thread reads.
#pragma once

#include <functional>

#include <QPointer>
#include <QSocketNotifier>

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
    bool Installed() const { return read_fd_ >= 0; }
    // Readable while a signal waits for the event loop (-1 when not
    // installed); others may watch it but never read it.
    int PendingFd() const { return read_fd_; }
    // Needs the application object, which then owns the listening:
    // `onSignal` runs on the GUI thread with the number of every signal
    // taken, in order.
    void Listen(std::function<void(int)> onSignal);

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    QPointer<QSocketNotifier> notifier_;
    std::function<void(int)> on_signal_;
};

}  // namespace lumivex

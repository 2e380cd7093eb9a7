// Work handed to the GUI thread from any other thread: the engine lets any
// thread notify or show a box, while windows belong to the GUI thread.
//
// Our own queue under a std::mutex, woken through an eventfd that a
// QSocketNotifier watches: the queue outlives every window, and
// ThreadSanitizer sees its ordering (Qt's own event queue lock is not
// instrumented in the distribution's build). Senders never wait.
#pragma once

#include <functional>

namespace lumivex {

// On the GUI thread, once the application object exists. Work posted before
// runs at the first turn of the event loop.
void GuiMailboxStart();
// Any thread. `work` runs later on the GUI thread, in posting order, each
// call inside a guard that turns an escaping exception into a box.
void PostToGui(std::function<void()> work);
// true on the thread that started the mailbox (and before it was started).
bool OnGuiThread();

}  // namespace lumivex

// The program's entry routine and what it reads from its command line.
#pragma once

#include <string>
#include <vector>

namespace lumivex {

enum class TStartWord { Run, Install };

// The arguments after the program's name, compared whole and with exact
// case: "install" anywhere ends the program; "boot", "start", "desk" and
// anything else change nothing.
TStartWord ReadCommandLine(const std::vector<std::string>& args);

// Exit codes of the program.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitAlreadyRunning = 183;
inline constexpr int kExitFailed = -1;  // seen as 255
inline constexpr int kExitNoDesktop = 1;

inline constexpr const char* kNeedsX11 = "The Lumivex control software needs an X11 desktop session.";

// Before the application object: an event dispatcher whose processEvents
// flags exclude timers, socket notifiers and user input alike.
void UseUnixEventDispatcher();

// After the application object: Qt's drawing pools stop their threads with
// it, and each thread still unwinds its own data a moment after it was waited
// for. A process that ends meanwhile leaves that data half released (a leak
// check at its exit reports it lost), so the end waits, briefly, until they
// are gone.
void AwaitDrawingThreadsEnd();

// What a quit signal does. In the event loop (`looping`): "Quit", or Qt's
// quit once quitting. Before it, where Qt cannot quit yet: the main window,
// if any, marks its end, every box in front closes and the boxes that
// follow wait for no one, so that the start goes on to the end of its path
// with that path's exit code, and a start that would run ends in order
// instead of entering the loop; returns true then. GUI thread.
bool AnswerQuitSignal(bool looping);

// Start-up, the single-instance check, the main and splash windows and the
// event loop; returns the process's exit code.
int RunMainProgram(int argc, char** argv);

}  // namespace lumivex

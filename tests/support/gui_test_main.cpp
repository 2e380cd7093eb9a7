// main() of the program's window tests: GoogleTest over one QApplication on
// the offscreen platform, with the program's cross-thread mailbox running.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "gui_mailbox.h"
#include "lumivex.h"

// The distribution's Qt and glib are not instrumented: ThreadSanitizer sees
// only their interceptor calls, never their own locks (a tray, timers and a
// worker ran clean with these). umockdev's lines are those of
// umockdev_tsan.h, for window tests that run under umockdev-wrapper. Nothing
// of ours is suppressed.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libumockdev-preload.so.0\n"
           "called_from_lib:libudev.so.1\n"
           "called_from_lib:libglib-2.0.so.0\n";
}

int main(int argc, char** argv)
{
    // Also when run by hand: no desktop, no session bus.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    lumivex::UseUnixEventDispatcher();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    lumivex::GuiMailboxStart();
    return RUN_ALL_TESTS();
}

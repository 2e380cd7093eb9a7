// main() of the program's window tests: GoogleTest over one QApplication on
// the offscreen platform, with the program's cross-thread mailbox running.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "gui_mailbox.h"
#include "lumivex.h"
#include "qt_tsan.h"

// Suppressions for Qt's own code only (qt_tsan.h).
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return qn::test::kQtTsanSuppressions;
}

int main(int argc, char** argv)
{
    // Also when run by hand: no desktop, no session bus.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    lumivex::UseUnixEventDispatcher();
    ::testing::InitGoogleTest(&argc, argv);
    int result;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        lumivex::GuiMailboxStart();
        result = RUN_ALL_TESTS();
    }
    lumivex::AwaitDrawingThreadsEnd();
    return result;
}

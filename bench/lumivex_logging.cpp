// The program as it runs for a user who watches the serial traffic: the real
// program, whose first controller window, once built, is shown, widened to
// its traffic log (as a double click does) and has "USB Logging" ticked.
// Says so on standard error with kLoggingMarker. For bench_program_polled
// --logging; not installed.
#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "fLumivex.h"
#include "lumivex.h"

namespace {

// What bench_program_polled waits for before it measures.
constexpr const char* kLoggingMarker = "lumivex_logging: the wide controller window logs the traffic";

// The controller window appears once a light source is connected; looked
// for until then.
void WatchTheTraffic()
{
    auto* look = new QTimer(qApp);
    look->setInterval(20);
    QObject::connect(look, &QTimer::timeout, [look] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* controller = qobject_cast<lumivex::TfLumivexCtrl*>(w);
            if (controller == nullptr || controller->TornDown() || controller->Device == nullptr) continue;
            controller->show();
            controller->FormDblClick();
            controller->cbLogging->setChecked(true);
            look->stop();
            std::fprintf(stderr, "%s\n", kLoggingMarker);
            std::fflush(stderr);
            return;
        }
    });
    look->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(WatchTheTraffic)

int main(int argc, char** argv) { return lumivex::RunMainProgram(argc, argv); }

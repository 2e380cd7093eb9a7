#include "fSplash.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QPixmap>
#include <QWindow>

#include "led_picture.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {

TSplash* Splash = nullptr;

namespace {

// Xvfb maps and exposes a window in 17 to 38 ms.
constexpr qint64 kExposeWaitMs = 200;

}  // namespace

// Not Qt::SplashScreen: showing one outside the event loop runs every
// pending event, timers and notifiers included.
TSplash::TSplash() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName("Splash");
    setFixedSize(395, 48);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    pMain = MakeNamed<QFrame>("pMain", this);
    pMain->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    outer->addWidget(pMain);

    auto* inner = new QHBoxLayout(pMain);
    inner->setContentsMargins(1, 1, 1, 1);
    inner->setSpacing(0);
    Panel2 = MakeNamed<QFrame>("Panel2", pMain);
    Panel2->setFixedWidth(48);
    auto* left = new QHBoxLayout(Panel2);
    left->setContentsMargins(0, 0, 0, 0);
    Image1 = MakeNamed<QLabel>("Image1", Panel2);
    Image1->setFixedSize(32, 32);
    Image1->setPixmap(QPixmap::fromImage(LedPicture()));
    left->addWidget(Image1, 0, Qt::AlignCenter);
    inner->addWidget(Panel2);

    Panel1 = MakeNamed<QLabel>("Panel1", "Initiating...", pMain);
    Panel1->setAlignment(Qt::AlignCenter);
    inner->addWidget(Panel1, 1);
    CentreOnScreen(this);
}

void TSplash::SetText(const QString& text)
{
    Panel1->setText(text);
    if (isMinimized()) showNormal();
    show();
    raise();
    repaint();
    // Until the window system has put the window up, a paint goes nowhere;
    // let it deliver that, and nothing that could start work of ours.
    QElapsedTimer waited;
    waited.start();
    while ((windowHandle() == nullptr || !windowHandle()->isExposed()) && waited.elapsed() < kExposeWaitMs)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers |
                                        QEventLoop::X11ExcludeTimers);
    repaint();
}

}  // namespace lumivex

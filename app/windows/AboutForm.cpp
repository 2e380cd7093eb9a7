#include "AboutForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPixmap>

#include <algorithm>

#include "dialogs.h"
#include "fit_caption.h"
#include "led_picture.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {

QPointer<TfAbout> fAbout;

TfAbout::TfAbout() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setObjectName("fAbout");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Tarnwell Lumivex");
    setFixedSize(293, 119);

    Image1 = MakeNamed<QLabel>("Image1", this);
    Image1->setGeometry(8, 8, 32, 32);
    Image1->setPixmap(QPixmap::fromImage(LedPicture()));

    Label1 = MakeNamed<QLabel>("Label1", this);
    Label1->setText("Lumivex Light Source Control Software\n"
                    "Version 1.1\n"
                    "Made by Tarnwell Devices.\n"
                    "Support: Tarnwell Devices technical support.");
    Label1->setGeometry(48, 8, 237, 72);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A line wider than the label at the running font wraps; the window
    // grows downwards when the lines need more height than designed.
    Label1->setWordWrap(true);
    const int grow = std::max(0, Label1->heightForWidth(Label1->width()) - Label1->height());
    Label1->resize(Label1->width(), Label1->height() + grow);
    setFixedSize(width(), height() + grow);

    bClose = MakeNamed<QPushButton>("bClose", "Close", this);
    bClose->setGeometry(205, 86 + grow, 80, 25);
    GrowLeftToCaption(bClose);
    connect(bClose, &QPushButton::clicked, this, GuardedSlot(this, &TfAbout::bCloseClick));

    CentreOnScreen(this);
}

void TfAbout::bCloseClick() { close(); }

void TfAbout::closeEvent(QCloseEvent* event)
{
    // Freed after the close (WA_DeleteOnClose); the next "About" makes another.
    if (fAbout == this) fAbout = nullptr;
    event->accept();
}

void TfAbout::mouseDoubleClickEvent(QMouseEvent*)
{
    // Owned by this window, which stays on top: the box stands in front of it.
    Guarded([this] {
        ShowMessage(TBoxIcon::Information, QCoreApplication::applicationFilePath().toStdString(), kBoxCaption, this);
    });
}

}  // namespace lumivex

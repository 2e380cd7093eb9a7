// Every caption of every window can be read whole at the font of a Linux
// desktop: each label, button, check box, radio button and group title of
// the log, splash and about windows, the controller window narrow and wide,
// the channel windows normal and advanced and the timer window with its
// frames, connected to a simulated light source on the offscreen platform.
// A caption fails when its text is wider than the room its control gives it,
// when part of it (or of a button's or group's frame) is cut off by what
// holds it or hidden under a neighbour, when it lies outside its window, or
// when it runs into the next caption on its row without a space between.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QRadioButton>
#include <QRegion>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AboutForm.h"
#include "TimerForm.h"
#include "dialogs.h"
#include "fLumivex.h"
#include "fSplash.h"
#include "fled.h"
#include "gui_support.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "main_form_test.h"
#include "tmr_cntrlr_frme.h"
#include "tmr_led_frme.h"
#include "trayiconform.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect& r, std::ostream* os)
{
    *os << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
}
QT_END_NAMESPACE

namespace {

using namespace lumivex;
using namespace lumivex::test;

constexpr int kWaitMs = 5000;

// What Qt takes on an X desktop that sets no font of its own: fontconfig's
// sans-serif, DejaVu Sans, at 9 points and 96 dots per inch (12 pixels).
const char* const kDesktopFamily = "DejaVu Sans";
constexpr int kDesktopPoints = 9;
constexpr int kDesktopPixels = 12;

// Where a control draws its caption, in the control's coordinates: `room` is
// the space the control gives the text, `ink` the text itself as placed in
// it, `words` the ink without its leading and trailing blanks.
struct Caption {
    QString text;
    QRect room;
    QRect ink;
    QRect words;
};

int Advance(const QFontMetrics& fm, const QString& text) { return fm.size(Qt::TextShowMnemonic, text).width(); }

// The ink less the blanks at either end of a one-line text.
QRect Words(const QFontMetrics& fm, const QRect& ink, const QString& text)
{
    if (text.contains('\n')) return ink;
    qsizetype first = 0, last = text.size();
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    return ink.adjusted(Advance(fm, text.left(first)), 0, -Advance(fm, text.mid(last)), 0);
}

QStyleOptionButton ButtonOption(const QAbstractButton* button)
{
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = button->text();
    return opt;
}

std::optional<Caption> CaptionOf(QWidget* w)
{
    QStyle* style = w->style();
    const QFontMetrics fm = w->fontMetrics();
    Caption c;
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty()) return std::nullopt;
        c.text = label->text();
        const int m = label->margin();
        c.room = label->contentsRect().adjusted(m, m, -m, -m);
        if (label->wordWrap()) {
            c.ink = fm.boundingRect(c.room, static_cast<int>(label->alignment()) | Qt::TextWordWrap, c.text);
            for (const QString& word : c.text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
                c.ink.setWidth(std::max(c.ink.width(), Advance(fm, word)));
        } else {
            c.ink = style->itemTextRect(fm, c.room, static_cast<int>(label->alignment()), true, c.text);
        }
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        if (button->text().isEmpty()) return std::nullopt;
        c.text = button->text();
        QStyleOptionButton opt = ButtonOption(button);
        if (button->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
        // The style's button margin belongs to the text's room.
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, &opt, button);
        const QRect contents = style->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
        c.room = contents.adjusted(margin / 2, 0, -(margin - margin / 2), 0);
        c.ink = style->itemTextRect(fm, c.room, Qt::AlignCenter, true, c.text);
    } else if (qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QRadioButton*>(w) != nullptr) {
        auto* button = static_cast<QAbstractButton*>(w);
        if (button->text().isEmpty()) return std::nullopt;
        c.text = button->text();
        const QStyleOptionButton opt = ButtonOption(button);
        const bool radio = qobject_cast<QRadioButton*>(w) != nullptr;
        c.room = style->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &opt,
                                       button);
        c.ink = style->itemTextRect(fm, c.room, Qt::AlignLeft | Qt::AlignVCenter, true, c.text);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        if (group->title().isEmpty()) return std::nullopt;
        c.text = group->title();
        QStyleOptionGroupBox opt;
        opt.initFrom(group);
        opt.text = c.text;
        opt.lineWidth = 1;
        opt.textAlignment = group->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (group->isFlat()) opt.features |= QStyleOptionFrame::Flat;
        const QRect label = style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, group);
        c.room = group->rect();
        c.ink = style->itemTextRect(fm, label, Qt::AlignLeft | Qt::AlignVCenter, true, c.text);
    } else {
        return std::nullopt;
    }
    c.words = Words(fm, c.ink, c.text);
    return c;
}

QString NameOf(const QWidget* w)
{
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

QString PathOf(const QWidget* w, const QWidget* top)
{
    QStringList parts;
    for (const QWidget* p = w; p != nullptr && p != top; p = p->parentWidget()) parts.prepend(NameOf(p));
    return NameOf(top) + "/" + parts.join('/');
}

bool IsScrollViewport(const QWidget* w)
{
    const auto* area = w->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(w->parentWidget()) : nullptr;
    return area != nullptr && area->viewport() == w;
}

// What of `rect` (in w's coordinates) the window shows: clipped by every
// widget that holds it (from a scroll box up only across: its content
// scrolls up and down) and, when `covered`, less every widget stacked above
// it on the way up.
QRegion Shown(QWidget* w, QWidget* top, const QRect& rect, bool covered)
{
    QRegion region(rect);
    QWidget* node = w;
    bool scrolled = false;
    while (node != top) {
        QWidget* parent = node->parentWidget();
        region.translate(node->pos());
        scrolled |= IsScrollViewport(parent);
        QRect clip = parent->rect();
        if (scrolled) clip = QRect(clip.x(), -(1 << 20), clip.width(), 1 << 21);
        region &= clip;
        if (!covered) {
            node = parent;
            continue;
        }
        const QObjectList& siblings = parent->children();
        for (qsizetype i = siblings.indexOf(node) + 1; i < siblings.size(); ++i) {
            auto* above = qobject_cast<QWidget*>(siblings[i]);
            if (above != nullptr && !above->isWindow() && above->isVisibleTo(top)) region -= above->geometry();
        }
        node = parent;
    }
    return region;
}

// The window's captions that do not show whole, one line each.
std::vector<std::string> CutCaptions(QWidget* top)
{
    std::vector<std::string> cut;
    struct Seen {
        QWidget* w;
        QRect words;  // in the parent's coordinates
    };
    std::vector<Seen> seen;
    QList<QWidget*> all = top->findChildren<QWidget*>();
    all.prepend(top);
    for (QWidget* w : all) {
        if (w->isWindow() && w != top) continue;
        if (!w->isVisibleTo(top) && w != top) continue;
        // A widget of another window (a menu, a dialog) is not this window's.
        if (w->window() != top) continue;
        const std::optional<Caption> c = CaptionOf(w);
        if (!c) continue;
        const std::string where = PathOf(w, top).toStdString() + " \"" + c->text.toStdString() + "\"";
        if (Shown(w, top, c->words, false).isEmpty()) {
            // A part of the window put away by design has no size (the
            // controller window's traffic log while it is narrow).
            bool put_away = false;
            for (QWidget* p = w->parentWidget(); p != top; p = p->parentWidget()) put_away |= p->rect().isEmpty();
            if (!put_away) cut.push_back(where + ": outside the window");
            continue;
        }
        const QRegion shown = Shown(w, top, c->words, true);
        // Covered whole by design (the channel window's "Busy").
        if (shown.isEmpty()) continue;
        QRect words = c->words;
        for (QWidget* p = w; p != top; p = p->parentWidget()) words.translate(p->pos());
        if (!c->room.contains(c->ink))
            cut.push_back(where + ": the text needs " + std::to_string(c->ink.width()) + "x" +
                          std::to_string(c->ink.height()) + " px, the control gives it " +
                          std::to_string(c->room.width()) + "x" + std::to_string(c->room.height()));
        else if (shown != QRegion(words))
            cut.push_back(where + ": part of the text is cut off or hidden under another control");
        // A button's and a group's frame are drawn to their edges: those show
        // whole too.
        else if (w != top && (qobject_cast<QPushButton*>(w) != nullptr || qobject_cast<QGroupBox*>(w) != nullptr) &&
                 Shown(w, top, w->rect(), true) != QRegion(w->rect().translated(w->mapTo(top, QPoint(0, 0)))))
            cut.push_back(where + ": its frame is cut off or hidden under another control");
        if (w != top) seen.push_back({w, c->words.translated(w->pos())});
    }
    // Captions side by side in one holder: a space's width at least between
    // their words, or they read as one.
    for (size_t i = 0; i < seen.size(); ++i)
        for (size_t j = 0; j < seen.size(); ++j) {
            const Seen& a = seen[i];
            const Seen& b = seen[j];
            if (i == j || a.w->parentWidget() != b.w->parentWidget()) continue;
            if (a.words.bottom() < b.words.top() || b.words.bottom() < a.words.top()) continue;
            if (a.words.left() > b.words.left()) continue;
            const int space = a.w->fontMetrics().horizontalAdvance(QLatin1Char(' '));
            if (b.words.left() - (a.words.right() + 1) < space)
                cut.push_back(PathOf(a.w, top).toStdString() + " and " + NameOf(b.w).toStdString() + ": \"" +
                              CaptionOf(a.w)->text.toStdString() + "\" runs into \"" +
                              CaptionOf(b.w)->text.toStdString() + "\"");
        }
    return cut;
}

// Shows the window, waits until it is up and names every caption cut short.
void ExpectWhole(QWidget* window, const std::string& view)
{
    SCOPED_TRACE(view);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWaitMs));
    for (const std::string& line : CutCaptions(window)) ADD_FAILURE() << view << ": " << line;
}

// The light source: four channels, one of every filter kind, two of them
// with the default names ("Channel2", "Channel4"), and four TTL outputs.
lumisim::State LightSource()
{
    lumisim::State s;
    const char* names[] = {"Blue    ", "", "Red     ", ""};
    const uint16_t waves[] = {470, 0, 625, 530};
    const uint8_t filters[][3] = {{4, 70, 20}, {0, 0, 0}, {6, 25, 255}, {5, 30, 0}};
    for (int i = 0; i < 4; ++i) {
        lumisim::Channel& c = s.channels[i];
        if (names[i][0] != '\0') lumisim::named(c, names[i]);
        lumisim::at_wavelength(c, waves[i]);
        std::memcpy(c.filter, filters[i], 3);
        c.on = c.usb_control = true;
        c.level_tenths = 500;
    }
    return s;
}

class CaptionFit : public MainFormTest {
protected:
    static void SetUpTestSuite() { QApplication::setFont(QFont(kDesktopFamily, kDesktopPoints)); }

    void SetUp() override
    {
        const QFontInfo font(QApplication::font());
        ASSERT_EQ(font.family(), kDesktopFamily) << "the desktop's font is missing (Debian: fonts-dejavu-core)";
        ASSERT_EQ(font.pixelSize(), kDesktopPixels);
        start_form("[Setup]\r\nTileAll=0\r\nTileByCntrlr=0\r\n");
    }
    void TearDown() override
    {
        MainFormTest::TearDown();
        port.reset();
    }

    // Connects the light source as the hot-plug watch lists it.
    TfLumivexCtrl* Connect()
    {
        port = std::make_unique<lumisim::SimulatedPort>(LightSource());
        port->hold_line();
        attach(port->com(), "12345");
        return window(port->com());
    }

    std::unique_ptr<lumisim::SimulatedPort> port;
};

TEST_F(CaptionFit, LogSplashAndAboutWindows)
{
    ExpectWhole(form.get(), "log window");
    // Without a tray it also shows the "Menu" button.
    form.reset();
    tray.record->available = false;
    ASSERT_NO_FATAL_FAILURE(start_form());
    ASSERT_TRUE(form->bMenu->isVisibleTo(form.get()));
    ExpectWhole(form.get(), "log window without a tray");

    TSplash splash;
    splash.SetText("Initiating Lumivex Connection...");
    ExpectWhole(&splash, "splash window");

    form->miAbout->trigger();
    ASSERT_NE(fAbout, nullptr);
    ExpectWhole(fAbout, "about window");
}

TEST_F(CaptionFit, ControllerWindowNarrowAndWide)
{
    TfLumivexCtrl* w = Connect();
    ASSERT_NE(w, nullptr);
    ExpectWhole(w, "controller window");
    w->FormDblClick();
    ExpectWhole(w, "controller window, wide");
}

// Each label of the advanced panel with the widest texts it shows: the
// dialogs' largest numbers, every filter kind, white and unnamed channels.
TEST_F(CaptionFit, ChannelWindowsNormalAndAdvanced)
{
    TfLumivexCtrl* ctrl = Connect();
    ASSERT_NE(ctrl, nullptr);
    for (TfLEDCtrl* w : ctrl->Channels) {
        ASSERT_NE(w, nullptr);
        const std::string name = "channel window " + w->windowTitle().toStdString();
        w->SetAdvanced(false, false);
        ExpectWhole(w, name);
        w->SetAdvanced(true, false);
        ExpectWhole(w, name + ", advanced");
    }

    TfLEDCtrl* w = ctrl->Channels[0];
    // The groups stand in an even column, also where one had to grow.
    EXPECT_EQ(w->rgBoost->width(), w->rgScale->width());
    EXPECT_EQ(w->rgHighGain->width(), w->rgScale->width());
    PLED led = w->LED;
    // Shown only for channels that allow it.
    led->HighGainAllowed = 1;
    w->RefreshAll();
    ASSERT_TRUE(w->rgHighGain->isVisibleTo(w));
    struct Texts {
        uint32_t wavelength;
        const char* name;
        bool shortOpen, longOpen;
        uint32_t centre;
        uint8_t bandwidth;
    };
    const Texts cases[] = {
        {999, "Channel4", false, false, 998, 98},  // "999nm", "998nm ", "Bandpass", "(98nm)."
        {470, "Blue", false, false, 470, 20},      // "Bandpass", "(20nm)."
        {0, "", false, true, 998, 0},              // "White", "Unnamed", "Longpass."
        {530, "Channel1", true, false, 998, 0},    // "Shortpass."
        {625, "Red", true, true, 500, 10},         // "None."
    };
    for (const Texts& t : cases) {
        led->Wavelength = t.wavelength;
        std::memset(led->Name, 0, sizeof led->Name);
        std::memcpy(led->Name, t.name, std::strlen(t.name));
        led->Filter.ShortOpen = t.shortOpen;
        led->Filter.LongOpen = t.longOpen;
        led->Filter.Centre = t.centre;
        led->Filter.Bandwidth = t.bandwidth;
        w->UpdateNameText();
        w->UpdateFilterText();
        ExpectWhole(w, "advanced panel showing " + w->lWave->text().toStdString() + w->lName->text().toStdString() +
                           " / " + w->lFiltCntr->text().toStdString() + w->lFiltTyp->text().toStdString() +
                           w->lFiltBW->text().toStdString());
    }
}

// With the TTL outputs shown and the controller's timers running, so that
// its frame shows "Stop".
TEST_F(CaptionFit, TimerWindowWithItsFrames)
{
    TfLumivexCtrl* ctrl = Connect();
    ASSERT_NE(ctrl, nullptr);
    ASSERT_NE(timer_window(), nullptr);
    PLumivex device = form->Slot(port->com());
    timer_window()->SetShowTTL(device, true);
    ctrl->SetRunning(true);
    timer_window()->ArrangeFrames();
    TTimerCtrlFrame* frame = timer_window()->findChild<TTimerCtrlFrame*>();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->bStop->isVisibleTo(timer_window()));
    ASSERT_EQ(timer_window()->findChildren<TTimerLEDFrame*>().size(), 8);
    ExpectWhole(timer_window(), "timer window");
    // Short enough for the scroll bar, which takes its width from the frames.
    timer_window()->resize(timer_window()->width(), 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return timer_window()->sbPanels->verticalScrollBar()->isVisible(); }, kWaitMs));
    ExpectWhole(timer_window(), "timer window with its scroll bar");

    // A wide new name: its frame's row moves right and the window follows.
    PLED led = &device->LEDs[0];
    std::memcpy(led->Name, "WWWWWWWW", 8);
    led->Wavelength = 999;
    timer_window()->ChannelNameChanged(led);
    ExpectWhole(timer_window(), "timer window after a rename");
}

// Every input box and question the windows raise, as the program builds it:
// its captions whole, and wide enough that a window manager's bar shows its
// title whole. Openbox's (Clearlooks) draws the title bold and centred
// between the icon and three buttons, and shows it whole from 110 pixels
// wider than the bold text at this font.
TEST_F(CaptionFit, InputAndQuestionBoxesShowTheirTitlesWhole)
{
    constexpr int kTitleBar = 110;
    TfLumivexCtrl* ctrl = Connect();
    ASSERT_NE(ctrl, nullptr);
    TfLEDCtrl* w = ctrl->Channels[0];
    w->lWaveDblClick();
    w->lNameDblClick();
    w->lFiltCntrDblClick();
    w->lFiltBWDblClick();
    w->lFiltTypDblClick();
    ASSERT_NE(timer_window(), nullptr);
    timer_window()->bSave->click();
    ASSERT_EQ(boxes.inputs_shown.size(), 5u);
    ASSERT_EQ(boxes.questions_shown.size(), 1u);

    std::vector<std::unique_ptr<QDialog>> dialogs;
    for (const TInput& input : boxes.inputs_shown) dialogs.push_back(MakeInputDialog(input));
    dialogs.push_back(MakeQuestionDialog(boxes.questions_shown[0]));
    for (const std::unique_ptr<QDialog>& d : dialogs) {
        const std::string title = d->windowTitle().toStdString();
        ExpectWhole(d.get(), "box \"" + title + "\"");
        QFont bold = d->font();
        bold.setBold(true);
        EXPECT_GE(d->width(), QFontMetrics(bold).horizontalAdvance(d->windowTitle()) + kTitleBar) << title;
        d->hide();
    }
}

// Where the designed texts fit (a smaller font), every control keeps its
// designed place and size, and so does every window.
TEST_F(CaptionFit, DesignedPlacesAndSizesStayWhereTheTextsFit)
{
    const QFont desktop = QApplication::font();
    QApplication::setFont(QFont(kDesktopFamily, 7));
    struct Restore {
        QFont font;
        ~Restore() { QApplication::setFont(font); }
    } restore{desktop};

    TfLumivexCtrl* ctrl = Connect();
    ASSERT_NE(ctrl, nullptr);
    form->miAbout->trigger();
    ASSERT_NE(fAbout, nullptr);
    ctrl->FormDblClick();
    TfLEDCtrl* channel = ctrl->Channels[0];
    channel->SetAdvanced(true, false);
    TTimerCtrlFrame* frame = timer_window()->findChild<TTimerCtrlFrame*>();
    ASSERT_NE(frame, nullptr);
    TTimerLEDFrame* output = timer_window()->findChild<TTimerLEDFrame*>();
    ASSERT_NE(output, nullptr);

    struct Place {
        const char* name;
        QRect actual, designed;
    };
    const Place places[] = {
        {"about window", fAbout->rect(), {0, 0, 293, 119}},
        {"about Label1", fAbout->Label1->geometry(), {48, 8, 237, 72}},
        {"about bClose", fAbout->bClose->geometry(), {205, 86, 80, 25}},
        {"wide controller window", {0, 0, ctrl->width(), 1}, {0, 0, 530, 1}},
        {"advanced channel window", {0, 0, channel->width(), 1}, {0, 0, 143, 1}},
        {"pAdv", {0, 0, channel->pAdv->width(), 1}, {0, 0, 115, 1}},
        {"Button1", channel->Button1->geometry(), {12, 4, 92, 19}},
        {"lName", {channel->lName->pos(), QSize(1, 1)}, {48, 28, 1, 1}},
        {"lFiltCntr", {channel->lFiltCntr->pos(), QSize(1, 1)}, {44, 44, 1, 1}},
        {"lFiltBW", {channel->lFiltBW->pos(), QSize(1, 1)}, {63, 64, 1, 1}},
        {"rgScale", channel->rgScale->geometry(), {8, 140, 100, 60}},
        {"rgBoost", channel->rgBoost->geometry(), {8, 216, 100, 60}},
        {"rgHighGain", channel->rgHighGain->geometry(), {8, 276, 100, 64}},
        {"timer window's least width", {0, 0, timer_window()->minimumWidth(), 1}, {0, 0, 740, 1}},
        {"timer window's bRun", timer_window()->bRun->geometry().translated(749 - timer_window()->width(), 0), {593, 7, 81, 25}},
        {"bName", frame->bName->geometry(), {32, 4, 127, 24}},
        {"Label1", {frame->Label1->pos(), QSize(1, 1)}, {168, 8, 1, 1}},
        {"seCycle", frame->seCycle->geometry(), {204, 4, 52, 24}},
        {"rgContinuous", {frame->rgContinuous->pos(), QSize(1, 1)}, {268, 8, 1, 1}},
        {"rgTrigger", {frame->rgTrigger->pos(), QSize(1, 1)}, {356, 8, 1, 1}},
        {"cbRun", {frame->cbRun->pos(), QSize(1, 1)}, {468, 8, 1, 1}},
        {"frame's bRun", frame->bRun->geometry(), {560, 7, 75, 21}},
        {"pNtTrgd", frame->pNtTrgd->geometry(), {1, 1, 646, 35}},
        {"output frame's lNme", output->lNme->geometry().adjusted(0, 0, 0, -output->lNme->height() + 1),
         {4, 9, 90, 1}},
        {"output frame's cbEnab2", {output->cbEnab2->pos(), QSize(1, 1)}, {552, 8, 1, 1}},
    };
    for (const Place& p : places) EXPECT_EQ(p.actual, p.designed) << p.name;
}

}  // namespace

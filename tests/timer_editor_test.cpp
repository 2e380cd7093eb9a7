// The timer editor inside the program: the main window lists two simulated
// light sources on pseudo-terminals and connects them, their controller
// windows make the editor, and what the user does in it (edits, drags, runs,
// stops, configuration files) is checked in the frames, the diagrams and the
// simulated devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <algorithm>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TimerForm.h"
#include "answered_reads.h"
#include "fLumivex.h"
#include "gui_support.h"
#include "ini_write_faults.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "main_form_test.h"
#include "qn_test_paths.h"
#include "text_match.h"
#include "trayiconform.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using lumisim::Mode;
using qn::platform::IniFile;
using qn::test::cut_short;
using qn::test::full_disk;

constexpr int kWaitMs = 20000;

// A: every channel and output fitted, channel 0 named Blue with pair 1 from
// 100 to 300 ms; continuous cycles, so its cycle read tells no length and the
// editor takes the settings' (500 by default).
lumisim::State StateA()
{
    lumisim::State s;
    lumisim::named(s.channels[0], "Blue");
    s.channels[0].timers[0] = {true, 100, 300};
    s.cycling = true;
    return s;
}

// B: LED channel 2 and TTL output 2 only, pair 1 from 200 to 400 ms, one
// cycle of 1000 ms per external trigger.
lumisim::State StateB()
{
    lumisim::State s;
    for (int i = 0; i < 4; ++i) {
        s.channels[i].fitted = i == 2;
        s.outputs[i].fitted = i == 2;
    }
    s.channels[2].timers[0] = {true, 200, 400};
    s.cycling = false;
    s.cycle_ms = 1000;
    return s;
}

void send_mouse(QWidget* w, QEvent::Type type, int x, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(x, 14), w->mapToGlobal(QPointF(x, 14)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}
void hover(QWidget* w, int x) { send_mouse(w, QEvent::MouseMove, x, Qt::NoButton, Qt::NoButton); }
void drag_to(QWidget* w, int x) { send_mouse(w, QEvent::MouseMove, x, Qt::NoButton, Qt::LeftButton); }
void press(QWidget* w, int x) { send_mouse(w, QEvent::MouseButtonPress, x, Qt::LeftButton, Qt::LeftButton); }
void release(QWidget* w, int x) { send_mouse(w, QEvent::MouseButtonRelease, x, Qt::LeftButton, Qt::NoButton); }

// Every entry under `root` with its kind, content and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) what += ":" + read_file(e.path());
        all[fs::relative(e.path(), root).string()] = what;
    }
    return all;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The six lines of one output in a saved file.
std::string six(const std::string& out, int enab1, int enab2, int on1, int on2, int off1, int off2)
{
    auto line = [&](const char* key, int v) { return out + ":" + key + "=" + std::to_string(v) + "\n"; };
    return line("ENAB1", enab1) + line("ENAB2", enab2) + line("ON1", on1) + line("ON2", on2) + line("OFF1", off1) +
           line("OFF2", off2);
}

class TimerEditor : public MainFormTest {
protected:
    void SetUp() override
    {
        a.sim().with_device([](lumisim::Device& d) { d.state() = StateA(); });
        b.sim().with_device([](lumisim::Device& d) { d.state() = StateB(); });
        a.hold_line();
        b.hold_line();
        ASSERT_NO_FATAL_FAILURE(start_form());
        {
            AnsweredReads answered;
            answered.next(a.sim());
            attach(a.com(), "A1001");
            answered.next(b.sim());
            attach(b.com(), "B1002");
        }
        ASSERT_NE(timer_window(), nullptr) << "made by the first controller window";
        made_timers_ = timer_window();
        ASSERT_NE(A(), nullptr);
        ASSERT_NE(B(), nullptr);
        // On screen, so that its panels take their sizes at once.
        form->miTimersClick();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(timer_window(), kWaitMs));
        // Both connected, each with its block of frames, before any test
        // reaches into them.
        for (PLumivex c : {A(), B()}) ASSERT_NE(ctrl(c), nullptr) << "COM" << c->ComPort << " not connected";
        clear_logs();
    }
    void TearDown() override
    {
        MainFormTest::TearDown();
        EXPECT_TRUE(made_timers_.isNull()) << "freed with the main window";
    }
    QPointer<TfTimers> made_timers_;

    PLumivex A() const { return form->Slot(a.com()); }
    PLumivex B() const { return form->Slot(b.com()); }
    TfLumivexCtrl* window(PLumivex c) const { return UserOf(c) ? UserOf(c)->CtrlForm : nullptr; }

    std::vector<TTimerCtrlFrame*> ctrl_frames() const
    {
        std::vector<TTimerCtrlFrame*> out;
        for (const QPointer<QWidget>& w : timer_window()->FFrames)
            if (auto* f = qobject_cast<TTimerCtrlFrame*>(w.data())) out.push_back(f);
        return out;
    }
    TTimerCtrlFrame* ctrl(PLumivex c) const
    {
        for (TTimerCtrlFrame* f : ctrl_frames())
            if (f->Controller == c) return f;
        return nullptr;
    }
    // The output frame of `output` ("led0", "aux2") of a controller.
    TTimerLEDFrame* out(PLumivex c, const std::string& output) const
    {
        const QString name = "ser" + QString::number(c->SerialNumber) + "prt" + QString::number(c->ComPort) +
                             QString::fromStdString(output);
        for (const QPointer<QWidget>& w : timer_window()->FFrames)
            if (auto* f = qobject_cast<TTimerLEDFrame*>(w.data()); f && f->objectName() == name) return f;
        return nullptr;
    }
    PTrigTimer diagram(PLumivex c, const std::string& output) const
    {
        TTimerLEDFrame* f = out(c, output);
        return f ? f->TrigTimer : nullptr;
    }
    TTrigTimerView* panel(PLumivex c, const std::string& output) const
    {
        PTrigTimer t = diagram(c, output);
        return t ? static_cast<TTrigTimerView*>(t->Panel) : nullptr;
    }
    // Frames the device saw, status polls left out.
    static std::vector<std::string> frames(const lumisim::SimulatedPort& port)
    {
        std::vector<std::string> out;
        for (const std::string& f : port.frames())
            if (f != "01 48") out.push_back(f);
        return out;
    }
    // Connected again once the hand-back of its disconnect has let go of
    // its port.
    bool connect_again(int32_t com)
    {
        return QTest::qWaitFor([&] { return !form->Controllers->HandingBack(com); }, kWaitMs) &&
               form->Controllers->ConnectController(com);
    }
    void clear_logs()
    {
        a.sim().clear_log();
        b.sim().clear_log();
    }
    // Shown controls from the top: "A", "A led0", "A led0 diagram", ... with
    // their places.
    std::vector<std::string> shown() const
    {
        std::vector<std::string> out;
        auto label = [&](const QObject* frame) {
            const std::string name = frame->objectName().toStdString();
            const std::string a_name = "ser" + std::to_string(A() ? A()->SerialNumber : 0);
            std::string who = name.rfind(a_name, 0) == 0 ? "A" : "B";
            const size_t at = name.find_first_of("la", name.find("prt"));
            return at == std::string::npos ? who : who + " " + name.substr(at);
        };
        for (const QPointer<QWidget>& w : timer_window()->FFrames) {
            if (w.isNull() || w->isHidden()) continue;
            std::string text;
            if (auto* v = qobject_cast<TTrigTimerView*>(w.data()))
                text = label(static_cast<QObject*>(static_cast<TTimerLEDFrame*>(v->Timer()->OutputFrame))) +
                       " diagram";
            else text = label(w.data());
            out.push_back(text + "@" + std::to_string(w->y()));
        }
        return out;
    }
    // The configuration's list as shown.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < timer_window()->cbConfigs->count(); ++i) out.push_back(timer_window()->cbConfigs->itemText(i).toStdString());
        return out;
    }
    fs::path timers() const { return home.folder() / "Timers"; }
    // Save through the button, the input box answered with `name`.
    void save(const std::string& name)
    {
        boxes.inputs = {name};
        timer_window()->bSave->click();
    }
    // Load through the list and the button, the question answered Yes.
    void load(const std::string& shown_name)
    {
        timer_window()->ListConfigurations();
        const int index = timer_window()->cbConfigs->findText(QString::fromStdString(shown_name));
        ASSERT_GE(index, 0) << shown_name;
        timer_window()->cbConfigs->setCurrentIndex(index);
        boxes.answers = {TBoxButton::Yes};
        timer_window()->bLoad->click();
    }

    // One event pair as the record, the output frame, the diagram and the
    // device hold it. Disabled: the frame shows 0 and the device holds none.
    void expect_pair(lumisim::SimulatedPort& port, PLumivex c, const std::string& output, int pair, bool enabled,
                     int on, int off)
    {
        SCOPED_TRACE(output + " pair " + std::to_string(pair + 1));
        const bool led = output.rfind("led", 0) == 0;
        const int i = output.back() - '0';
        const TLxTmr& t = (led ? c->LEDs[i].Timers : c->Aux[i].Timers)[pair];
        EXPECT_EQ(t.Enabled, enabled ? 1 : 0) << "record";
        if (enabled) {
            EXPECT_EQ(t.OnTime, on) << "record";
            EXPECT_EQ(t.OffTime, off) << "record";
        }
        TTimerLEDFrame* f = out(c, output);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ((pair == 0 ? f->cbEnab1 : f->cbEnab2)->isChecked(), enabled) << "frame";
        EXPECT_EQ((pair == 0 ? f->seOn1 : f->seOn2)->value(), enabled ? on : 0) << "frame";
        EXPECT_EQ((pair == 0 ? f->seOff1 : f->seOff2)->value(), enabled ? off : 0) << "frame";
        PTrigTimer d = f->TrigTimer;
        EXPECT_EQ(pair == 0 ? d->Enabled1 : d->Enabled2, enabled) << "diagram";
        if (enabled) {
            EXPECT_EQ(pair == 0 ? d->On1 : d->On2, on) << "diagram";
            EXPECT_EQ(pair == 0 ? d->Off1 : d->Off2, off) << "diagram";
        }
        const lumisim::State s = port.sim().state();
        const lumisim::Timer& dev = (led ? s.channels[i].timers : s.outputs[i].timers)[pair];
        EXPECT_EQ(dev.set, enabled) << "device";
        if (enabled) {
            EXPECT_EQ(dev.on, on) << "device";
            EXPECT_EQ(dev.off, off) << "device";
        }
    }

    // A is the one on the lower COM number, which the main window lists
    // first.
    std::unique_ptr<lumisim::SimulatedPort> p1_ = std::make_unique<lumisim::SimulatedPort>();
    std::unique_ptr<lumisim::SimulatedPort> p2_ = std::make_unique<lumisim::SimulatedPort>();
    lumisim::SimulatedPort& a = p1_->com() < p2_->com() ? *p1_ : *p2_;
    lumisim::SimulatedPort& b = p1_->com() < p2_->com() ? *p2_ : *p1_;
};

// ------------------------------------------------------------------ edits

TEST_F(TimerEditor, ListsTheConnectedControllersAndSendsEveryEditToItsDevice)
{
    std::vector<std::string> blocks;
    for (TTimerCtrlFrame* f : ctrl_frames()) blocks.push_back(f->bName->text().toStdString());
    EXPECT_EQ(blocks, (std::vector<std::string>{"Lumivex on COM" + std::to_string(a.com()),
                                                "Lumivex on COM" + std::to_string(b.com())}));
    EXPECT_EQ(ctrl(A())->seCycle->value(), 500) << "from the settings' default";
    EXPECT_TRUE(ctrl(A())->rgContinuous->isChecked());
    EXPECT_EQ(ctrl(B())->seCycle->value(), 1000) << "as the device holds it";
    EXPECT_TRUE(ctrl(B())->rgTrigger->isChecked());
    EXPECT_EQ(diagram(A(), "led0")->Name, "Blue");
    EXPECT_EQ(diagram(B(), "aux2")->Name, "TTL Out 3");
    expect_pair(a, A(), "led0", 0, true, 100, 300);
    expect_pair(b, B(), "led2", 0, true, 200, 400);
    EXPECT_TRUE(frames(a).empty() && frames(b).empty()) << "showing sends nothing";

    // Spin edits and check boxes: both pairs written or cleared, then read.
    TTimerLEDFrame* led1 = out(A(), "led1");
    led1->cbEnab2->setChecked(true);
    EXPECT_EQ(frames(a), (std::vector<std::string>{"00 D8 01", "00 DC 01 00 00 00 00", "00 D4 01", "00 E0 01"}));
    led1->seOn2->setValue(150);
    led1->seOff2->setValue(275);
    expect_pair(a, A(), "led1", 1, true, 150, 275);
    expect_pair(a, A(), "led1", 0, false, 0, 0);
    TTimerLEDFrame* aux2 = out(B(), "aux2");
    b.sim().clear_log();
    aux2->cbEnab1->setChecked(true);
    aux2->seOff1->setValue(9999);
    EXPECT_EQ(frames(b), (std::vector<std::string>{"00 E8 02 00 00 00 00", "00 FC 02", "00 EC 02", "00 F8 02",
                                                   "00 E8 02 00 00 63 63", "00 FC 02", "00 EC 02", "00 F8 02"}));
    expect_pair(b, B(), "aux2", 0, true, 0, 9999);
    EXPECT_EQ(frames(a).size(), 12u) << "A saw only its own edits";

    // A drag on B's diagram: one write and one read per move, clamped to 0
    // and B's cycle; one pixel per millisecond on this panel.
    TTrigTimerView* view = panel(B(), "led2");
    view->resize(1012, 28);
    PTrigTimer d = view->Timer();
    ASSERT_EQ(d->Width, 1000);
    ASSERT_EQ(d->MaxCycle, 1000u);
    clear_logs();
    hover(view, d->XOn1);
    press(view, d->XOn1);
    drag_to(view, 6 + 500);
    drag_to(view, -100);
    drag_to(view, 6 + 2500);
    release(view, 6 + 2500);
    hover(view, 6 + 700);
    EXPECT_EQ(frames(b), (std::vector<std::string>{"00 D0 02 05 00 04 00", "00 D4 02", "00 D0 02 00 00 04 00",
                                                   "00 D4 02", "00 D0 02 0A 00 04 00", "00 D4 02"}));
    expect_pair(b, B(), "led2", 0, true, 1000, 400);
    EXPECT_TRUE(frames(a).empty());
    // A press just right of the off edge: one millisecond later, marker too.
    b.sim().clear_log();
    hover(view, d->XOff1 + 4);
    press(view, d->XOff1 + 4);
    release(view, d->XOff1 + 4);
    EXPECT_EQ(frames(b), (std::vector<std::string>{"00 D0 02 0A 00 04 01", "00 D4 02"}));
    expect_pair(b, B(), "led2", 0, true, 1000, 401);
    EXPECT_EQ(d->XOff1, 6 + 401);

    // The editor follows the connected list.
    form->DisconnectController(a.com());
    blocks.clear();
    for (TTimerCtrlFrame* f : ctrl_frames()) blocks.push_back(f->bName->text().toStdString());
    EXPECT_EQ(blocks, std::vector<std::string>{"Lumivex on COM" + std::to_string(b.com())});
    EXPECT_EQ(timer_window()->FFrames.size(), 5u);
    ASSERT_TRUE(connect_again(a.com()));
    EXPECT_EQ(ctrl_frames().size(), 2u);
    expect_pair(a, A(), "led1", 1, true, 150, 275);
}

// ------------------------------------------------------------ run and stop

TEST_F(TimerEditor, RunsAndStopsOneAndAllControllers)
{
    auto mode = [](lumisim::SimulatedPort& p) { return p.sim().state().mode; };
    // Both included: A writes its cycle, B chooses the trigger, then both run.
    timer_window()->bRun->click();
    EXPECT_EQ(frames(a), (std::vector<std::string>{"01 00 05 00", "01 14"}));
    EXPECT_EQ(frames(b), (std::vector<std::string>{"01 08", "01 14"}));
    EXPECT_EQ(mode(a), Mode::running);
    EXPECT_EQ(mode(b), Mode::running);
    EXPECT_TRUE(a.sim().state().cycling);
    EXPECT_FALSE(b.sim().state().cycling);
    for (PLumivex c : {A(), B()}) {
        EXPECT_TRUE(window(c)->IsRunning());
        EXPECT_FALSE(ctrl(c)->bStop->isHidden()) << "only Stop";
        EXPECT_FALSE(ctrl(c)->pNtTrgd->isEnabled());
    }
    EXPECT_FALSE(out(A(), "led0")->isEnabled());
    EXPECT_FALSE(panel(B(), "led2")->isEnabled());

    // A's own Stop: the stop, then the cycle its frame shows.
    clear_logs();
    ctrl(A())->bStop->click();
    EXPECT_EQ(frames(a), (std::vector<std::string>{"01 18", "01 00 05 00"}));
    EXPECT_TRUE(frames(b).empty());
    EXPECT_EQ(mode(a), Mode::idle);
    EXPECT_EQ(mode(b), Mode::running);
    EXPECT_FALSE(window(A())->IsRunning());
    EXPECT_TRUE(ctrl(A())->bStop->isHidden());
    EXPECT_TRUE(out(A(), "led0")->isEnabled());
    EXPECT_FALSE(out(B(), "led2")->isEnabled());

    // Stop All: a stop to each, no cycle.
    clear_logs();
    timer_window()->bStopAll->click();
    EXPECT_EQ(frames(a), std::vector<std::string>{"01 18"});
    EXPECT_EQ(frames(b), std::vector<std::string>{"01 18"});
    EXPECT_EQ(mode(b), Mode::idle);
    EXPECT_FALSE(window(B())->IsRunning());

    // A now by external trigger: the choice sends what a run sends for it.
    clear_logs();
    ctrl(A())->rgTrigger->setChecked(true);
    EXPECT_EQ(frames(a), std::vector<std::string>{"01 08"});
    EXPECT_FALSE(a.sim().state().cycling);
    EXPECT_FALSE(A()->DoCycle);
    // B alone by its own Run; A, not included, stays idle under Run Included.
    clear_logs();
    ctrl(B())->bRun->click();
    EXPECT_EQ(frames(b), (std::vector<std::string>{"01 08", "01 14"}));
    EXPECT_EQ(mode(b), Mode::running);
    EXPECT_EQ(mode(a), Mode::idle);
    ctrl(B())->bStop->click();
    ctrl(A())->cbRun->setChecked(false);
    clear_logs();
    timer_window()->bRun->click();
    EXPECT_TRUE(frames(a).empty());
    EXPECT_EQ(frames(b), (std::vector<std::string>{"01 08", "01 14"}));
    EXPECT_EQ(mode(a), Mode::idle);
    EXPECT_FALSE(window(A())->IsRunning());
    EXPECT_FALSE(form->Ini->ReadBool("Lumivex:A1001", "RunInclude", true));
}

// A controller whose port a failure closed keeps its frames; its commands
// fail at once and the other controller goes on, also in Run Included.
TEST_F(TimerEditor, AControllerCutOffByAFailureKeepsItsFramesAndTheOtherGoesOn)
{
    a.sim().add_fault({lumisim::FaultKind::hang_up_in_frame, 0x00D4});
    out(A(), "led0")->seOn1->setValue(120);
    ASSERT_EQ(A()->CommHandle, nullptr) << "the failure closed the port";
    EXPECT_TRUE(std::ranges::count(memo_lines(form->Memo1), "Communications failure on COM" + std::to_string(a.com())));
    EXPECT_NE(ctrl(A()), nullptr);
    EXPECT_NE(out(A(), "led0"), nullptr);

    clear_logs();
    out(A(), "led1")->cbEnab1->setChecked(true);
    timer_window()->bRun->click();
    EXPECT_TRUE(frames(a).empty());
    EXPECT_EQ(frames(b), (std::vector<std::string>{"01 08", "01 14"}));
    EXPECT_EQ(b.sim().state().mode, Mode::running);
    // B's next command gets its own reply: nothing for B to flush.
    clear_logs();
    timer_window()->bStopAll->click();
    EXPECT_EQ(frames(b), std::vector<std::string>{"01 18"});
    EXPECT_EQ(b.sim().state().mode, Mode::idle);
    EXPECT_TRUE(frames(a).empty());
    lumisim::take_errors(form->Engine);
}

// A channel renamed or given a new wavelength through its own window's
// dialogs: the editor's output frame and diagram follow at once.
TEST_F(TimerEditor, AChannelsNewNameAndWavelengthFromItsWindowReachTheEditor)
{
    TfLEDCtrl* led = window(A())->Channels[0];
    ASSERT_NE(led, nullptr);
    led->SetAdvanced(true, false);
    led->SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(led, kWaitMs));
    ASSERT_EQ(out(A(), "led0")->lNme->text(), "Blue(0)");
    const TColour white = diagram(A(), "led0")->PulseColour;
    const QString other = out(B(), "led2")->lNme->text();

    boxes.inputs = {"Red", "470"};
    QTest::mouseDClick(led->lName, Qt::LeftButton);
    ASSERT_EQ(boxes.inputs_shown.size(), 1u);
    EXPECT_EQ(boxes.inputs_shown[0].caption, "Rename Lumivex Channel.");
    EXPECT_EQ(out(A(), "led0")->lNme->text().toStdString(), "Red(0)");
    EXPECT_EQ(diagram(A(), "led0")->Name, "Red");
    EXPECT_EQ(diagram(A(), "led0")->PulseColour, white);

    QTest::mouseDClick(led->lWave, Qt::LeftButton);
    ASSERT_EQ(boxes.inputs_shown.size(), 2u);
    EXPECT_EQ(boxes.inputs_shown[1].caption, "Diode Optical Property");
    EXPECT_EQ(out(A(), "led0")->lNme->text().toStdString(), "Red(470)");
    EXPECT_EQ(diagram(A(), "led0")->PulseColour,
              TrigTimerColours(form->Engine, RGBToColour(0, 179, 255), 0, 179, 255).Pulse);
    EXPECT_NE(diagram(A(), "led0")->PulseColour, white);
    // The other controller's frames heard nothing.
    EXPECT_EQ(out(B(), "led2")->lNme->text(), other);
}

// "Timers..." in a channel window's menu reaches the main window's timer
// window through the hub.
TEST_F(TimerEditor, AChannelWindowsTimersItemShowsTheEditor)
{
    timer_window()->hide();
    ASSERT_FALSE(timer_window()->isVisible());
    TfLEDCtrl* led = window(A())->Channels[0];
    ASSERT_NE(led, nullptr);
    led->miTimers->trigger();
    EXPECT_TRUE(timer_window()->isVisible());
}

// ----------------------------------------------------------------- layout

TEST_F(TimerEditor, FramesStackByVisibilityAndRunningStateAndTheWindowFollowsThem)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const int cap = static_cast<int>(std::nearbyint(screen->geometry().height() * 0.8));
    const std::vector<std::string> a_leds = {"A@0",        "A led0@37",  "A led0 diagram@69",  "A led1@97",
                                             "A led1 diagram@129", "A led2@157", "A led2 diagram@189", "A led3@217",
                                             "A led3 diagram@249"};
    auto with = [](std::vector<std::string> v, const std::vector<std::string>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // Each step works on what the one before left.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> shown;
        int content;          // the laid out height
        bool a_running;
        bool top_enabled;
    } steps[] = {
        {"TTL outputs hidden take no space", [] {}, with(a_leds, {"B@277", "B led2@314", "B led2 diagram@346"}), 374,
         false, true},
        {"B's TTL output shown",
         [&] { ctrl(B())->ApplyShowTTL(true); },
         with(a_leds, {"B@277", "B led2@314", "B led2 diagram@346", "B aux2@374", "B aux2 diagram@406"}), 434, false,
         true},
        {"A running: its block is disabled and shows Stop", [&] { ctrl(A())->bRun->click(); },
         with(a_leds, {"B@277", "B led2@314", "B led2 diagram@346", "B aux2@374", "B aux2 diagram@406"}), 434, true,
         true},
        {"every TTL output shown: taller than the screen allows",
         [&] { timer_window()->miTTLShow->trigger(); },
         with(with(a_leds, {"A aux0@277", "A aux0 diagram@309", "A aux1@337", "A aux1 diagram@369", "A aux2@397",
                            "A aux2 diagram@429", "A aux3@457", "A aux3 diagram@489"}),
              {"B@517", "B led2@554", "B led2 diagram@586", "B aux2@614", "B aux2 diagram@646"}),
         674, true, true},
        {"no controller connected",
         [&] {
             form->DisconnectController(a.com());
             form->DisconnectController(b.com());
         },
         {}, 0, false, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(shown(), s.shown);
        EXPECT_EQ(timer_window()->FFrameParent->height(), s.content);
        EXPECT_EQ(timer_window()->pTop->isEnabled(), s.top_enabled);
        const int h = std::min(std::max(s.content + 23, 100), cap);
        EXPECT_EQ(timer_window()->height(), h + 10 + 38);
        for (const QPointer<QWidget>& w : timer_window()->FFrames) {
            if (w.isNull() || w->isHidden()) continue;
            EXPECT_EQ(w->width(), timer_window()->sbPanels->viewport()->width());
        }
        if (!s.shown.empty()) {
            EXPECT_EQ(ctrl(A())->bStop->isHidden(), !s.a_running);
            EXPECT_EQ(ctrl(A())->pNtTrgd->isEnabled(), !s.a_running);
            EXPECT_EQ(out(A(), "led3")->isEnabled(), !s.a_running);
            EXPECT_TRUE(ctrl(B())->bStop->isHidden());
            EXPECT_TRUE(panel(B(), "led2")->isEnabled());
        }
    }
    EXPECT_EQ(timer_window()->height(), 148);
    EXPECT_GT(674 + 23, cap) << "the screen is too tall for the cap step";
}

// The window's size follows its frames also while it is closed: a controller
// connected meanwhile is stored with the arranged height, which the next
// show restores, and the place the user gave it stays.
TEST_F(TimerEditor, ArrangedWhileClosedTheWindowReopensAtTheArrangedHeight)
{
    form->DisconnectController(b.com());
    timer_window()->move(timer_window()->pos() + QPoint(7, 5));
    const QPoint place = timer_window()->pos();
    timer_window()->hide();
    ASSERT_TRUE(connect_again(b.com()));
    const int arranged = 374 + 23 + 10 + 38;
    EXPECT_EQ(form->Ini->ReadInteger("TimerWindow", "Height", -1), arranged);

    form->miTimersClick();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(timer_window(), kWaitMs));
    EXPECT_EQ(timer_window()->height(), arranged);
    EXPECT_EQ(timer_window()->pos(), place);
    EXPECT_EQ(form->Ini->ReadInteger("TimerWindow", "Height", -1), arranged);
    EXPECT_EQ(form->Ini->ReadInteger("TimerWindow", "Left", -1), place.x());
    EXPECT_EQ(form->Ini->ReadInteger("TimerWindow", "Top", -1), place.y());
}

// The window's own menu: the TTL outputs of every controller shown and
// hidden, stored per controller; the light sources' display of their timing,
// every listed one marked as displaying while the box is open.
TEST_F(TimerEditor, TheWindowsMenuShowsAndHidesEveryTTLOutputAndHasEveryDeviceShowItsTiming)
{
    const std::string done = "\n\r\n\rClick \"OK\" to exit display mode.";
    struct Case {
        QAction* item;
        bool ttl;                   // the TTL outputs shown after it
        std::vector<std::string> sent;  // to each light source
        std::string box;            // the box's text, empty for none
    };
    const Case cases[] = {
        {timer_window()->miTTLShow, true, {}, ""},
        {timer_window()->miTTLHide, false, {}, ""},
        {timer_window()->miShowLED, false, {"01 0C"}, "The Lumivexs are now displaying their current LED timer configurations."},
        {timer_window()->miShowTTL, false, {"01 10"}, "The Lumivexs are now displaying their current TTL timer configurations."},
    };
    std::vector<uint32_t> busy_in_box;
    boxes.on_box = [&](const TBox&) { busy_in_box = {UserOf(A())->Busy, UserOf(B())->Busy}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item->text().toStdString());
        clear_logs();
        boxes.shown.clear();
        busy_in_box.clear();
        c.item->trigger();
        EXPECT_EQ(frames(a), c.sent);
        EXPECT_EQ(frames(b), c.sent);
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.shown.empty());
        } else {
            ASSERT_EQ(boxes.shown.size(), 1u);
            EXPECT_EQ(boxes.shown[0].caption, "Hardware Display Mode.");
            EXPECT_EQ(boxes.shown[0].text, c.box + done);
            EXPECT_EQ(busy_in_box, (std::vector<uint32_t>{BusyDisplay, BusyDisplay}));
        }
        EXPECT_EQ(UserOf(A())->Busy, 0u);
        EXPECT_EQ(UserOf(B())->Busy, 0u);
        for (PLumivex ctl : {A(), B()}) {
            EXPECT_EQ(UserOf(ctl)->UseAux, c.ttl);
            EXPECT_EQ(form->Ini->ReadBool("Lumivex:" + std::string(ctl->SerialText), "UseAux", !c.ttl), c.ttl);
        }
        EXPECT_EQ(!out(A(), "aux0")->isHidden(), c.ttl);
        EXPECT_EQ(!out(B(), "aux2")->isHidden(), c.ttl);
        EXPECT_FALSE(out(B(), "led2")->isHidden());
    }
}

// ------------------------------------------------------ configuration files

TEST_F(TimerEditor, SavesBothControllersWithAPointInTheTimesUnderACommaLocale)
{
    // The program as a user with a comma locale runs it, where one exists.
    qn::test::EnvVar locpath("LOCPATH", QN_TEST_LOCALES);
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (comma) {
        EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    }
    out(A(), "aux3")->cbEnab2->setChecked(true);
    out(A(), "aux3")->seOn2->setValue(12);
    save("Two");
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(listed(), std::vector<std::string>{"Two"});
    EXPECT_EQ(timer_window()->cbConfigs->currentIndex(), -1);

    const std::string text = read_file(timers() / "Two.ini");
    const std::string info = "^\\[INFO\\]\nCREATE_WRITE_TIME=([0-9]+\\.[0-9]+)\nLAST_WRITE_TIME=([0-9]+\\.[0-9]+)\n\n";
    size_t end = 0;
    auto m = qn::test::search(text, info, 0, false, &end);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ((*m)[1], (*m)[2]);
    const std::string sections = text.substr(end);
    const std::string expected_a = "[LUMIVEX:A1001]\nCYCLE_TIME=500\nUSE_AUX=0\nRUN_INCLUDE=1\nD0_CYCLE=1\n" +
                                   six("L0", 1, 0, 100, 0, 300, 0) + six("L1", 0, 0, 0, 0, 0, 0) +
                                   six("L2", 0, 0, 0, 0, 0, 0) + six("L3", 0, 0, 0, 0, 0, 0) +
                                   six("A0", 0, 0, 0, 0, 0, 0) + six("A1", 0, 0, 0, 0, 0, 0) +
                                   six("A2", 0, 0, 0, 0, 0, 0) + six("A3", 0, 1, 0, 12, 0, 0);
    const std::string expected_b = "[LUMIVEX:B1002]\nCYCLE_TIME=1000\nUSE_AUX=0\nRUN_INCLUDE=1\nD0_CYCLE=0\n" +
                                   six("L2", 1, 0, 200, 0, 400, 0) + six("A2", 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(sections, expected_a + "\n" + expected_b);

    // A alone, then B alone under the same name: both sections, the first
    // creation time kept.
    form->DisconnectController(b.com());
    boxes.answers = {TBoxButton::Yes};
    save("Parts");
    ASSERT_TRUE(connect_again(b.com()));
    form->DisconnectController(a.com());
    ctrl(B())->seCycle->setValue(800);
    boxes.answers = {TBoxButton::Yes};
    save("PARTS");
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "Are you sure you would like to overwrite the configuration \"PARTS\"?");
    const std::string parts = read_file(timers() / "Parts.ini");
    m = qn::test::search(parts, info, 0, false, &end);
    ASSERT_TRUE(m.has_value()) << parts;
    const std::string created = (*m)[1];
    // B's cycle edit read back "continuous" from the device, and the frame
    // shows it.
    std::string expected_b800 = expected_b;
    expected_b800.replace(expected_b800.find("=1000"), 5, "=800");
    expected_b800.replace(expected_b800.find("D0_CYCLE=0"), 10, "D0_CYCLE=1");
    EXPECT_TRUE(ctrl(B())->rgContinuous->isChecked());
    EXPECT_EQ(parts.substr(end), expected_a + "\n" + expected_b800);
    EXPECT_EQ(entries(timers()), (std::vector<std::string>{"Parts.ini", "Two.ini"}));

    // Loaded with both connected, it sets both.
    ASSERT_TRUE(connect_again(a.com()));
    ctrl(A())->seCycle->setValue(650);
    ctrl(B())->seCycle->setValue(900);
    clear_logs();
    load("Parts");
    EXPECT_EQ(A()->CycleTime, 500u);
    EXPECT_EQ(B()->CycleTime, 800u);
    EXPECT_EQ(ctrl(A())->seCycle->value(), 500);
    EXPECT_EQ(a.sim().state().cycle_ms, 500);
    EXPECT_EQ(b.sim().state().cycle_ms, 800);
    expect_pair(a, A(), "aux3", 1, true, 12, 0);
    // The creation time of the first save is still there.
    EXPECT_NE(read_file(timers() / "Parts.ini").find("CREATE_WRITE_TIME=" + created + "\n"), std::string::npos);
}

TEST_F(TimerEditor, RefusedNamesTouchNothingOthersAreSavedListedLoadedAndDeleted)
{
    save("kept");
    ASSERT_TRUE(boxes.shown.empty());
    const auto before = snapshot(home.folder());
    ASSERT_TRUE(before.count("Lumivex.ini")) << "the settings file is in the snapshot";
    const std::string refused[] = {"../Lumivex", "..\\Lumivex", "a/b", "/tmp/x", "..", "a:b", "x\x01", "x\n"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        boxes.shown.clear();
        save(name);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].caption, "Lumivex File Creation Error.");
        EXPECT_EQ(boxes.shown[0].text, "Unable to create timer configuration file with name \"" + name + "\".");
        EXPECT_EQ(snapshot(home.folder()), before);
    }
    EXPECT_EQ(listed(), std::vector<std::string>{"kept"});

    // Used as typed.
    boxes.shown.clear();
    for (const char* name : {"a b", "é", ".x", "a.ini"}) save(name);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(entries(timers()),
              (std::vector<std::string>{".x.ini", "a b.ini", "a.ini.ini", "kept.ini", "é.ini"}));
    // Another system's upper case is shown without its extension and loads;
    // folders and half-written temporary files are not listed.
    write_text(timers() / "X.INI", "[LUMIVEX:A1001]\r\nCYCLE_TIME=321\r\n");
    fs::create_directory(timers() / "dir.ini");
    write_text(timers() / ".kept.ini.lumivex-save-Ab12Cd", "[LUMIVEX:A1001]\nCYCLE_TIME=1\n");
    timer_window()->ListConfigurations();
    EXPECT_EQ(listed(), (std::vector<std::string>{".x", "a b", "a.ini", "kept", "X", "é"}));
    EXPECT_EQ(timer_window()->cbConfigs->currentIndex(), -1) << "nothing selected";
    // A file that went, and one that cannot be read: the box, no traffic.
    clear_logs();
    boxes.shown.clear();
    timer_window()->LoadConfiguration("gone.ini");
    timer_window()->LoadConfiguration("dir.ini");
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{"Unable to locate timer configuration file",
                                                       "Unable to open timer configuration file"}));
    EXPECT_TRUE(frames(a).empty() && frames(b).empty());
    load("X");
    EXPECT_EQ(ctrl(A())->seCycle->value(), 321);
    EXPECT_EQ(a.sim().state().cycle_ms, 321);

    // Delete asks, removes the file and lists again.
    timer_window()->cbConfigs->setCurrentIndex(timer_window()->cbConfigs->findText("X"));
    boxes.answers = {TBoxButton::Yes};
    timer_window()->bDEL->click();
    EXPECT_EQ(boxes.shown.back().text, "Are you sure you would like to delete the saved configuration \"X\".");
    EXPECT_FALSE(fs::exists(timers() / "X.INI"));
    EXPECT_EQ(listed(), (std::vector<std::string>{".x", "a b", "a.ini", "kept", "é"}));
}

TEST_F(TimerEditor, ASaveThatFailsOrIsCutShortLeavesThePreviousFile)
{
    save("cfg");
    const std::string old_text = read_file(timers() / "cfg.ini");
    const std::vector<std::string> list = listed();
    out(A(), "led0")->seOn1->setValue(222);

    // The disk fills up during the save: the user is told, nothing changed.
    IniFile::set_write_seam(full_disk);
    boxes.shown.clear();
    boxes.answers = {TBoxButton::Yes};
    save("cfg");
    IniFile::set_write_seam(nullptr);
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].caption, "Overwrite Configuration?");
    EXPECT_EQ(boxes.shown[1].caption, "Lumivex File Creation Error.");
    EXPECT_EQ(boxes.shown[1].text, "Unable to create timer configuration file with name \"cfg\".");
    EXPECT_EQ(read_file(timers() / "cfg.ini"), old_text);
    EXPECT_EQ(entries(timers()), std::vector<std::string>{"cfg.ini"}) << "no temporary file left";
    EXPECT_EQ(listed(), list);

    // The program ends in the middle of a save.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IniFile::set_write_seam(cut_short);
        boxes.answers = {TBoxButton::Yes};
        timer_window()->SaveConfiguration("cfg");
        _exit(4);  // not reached: the save is cut short
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not end inside the save";
    EXPECT_EQ(read_file(timers() / "cfg.ini"), old_text);
    timer_window()->ListConfigurations();
    EXPECT_EQ(listed(), list) << "the half-written file is not listed";
    load("cfg");
    expect_pair(a, A(), "led0", 0, true, 100, 300);
}

// Files as people write them; each loads over what the one before left.
TEST_F(TimerEditor, HandWrittenFilesLoadIntoRecordsFramesDiagramsAndDevices)
{
    const std::string bom = "\xEF\xBB\xBF";
    struct Pair {
        bool enabled;
        int on, off;
    };
    struct Case {
        const char* what;
        std::string text;
        Pair a_led0[2];
        Pair b_led2[2];
        uint32_t a_cycle, b_cycle;
        bool b_continuous;
    } cases[] = {
        {"CR LF behind a byte-order mark, keys in another case; no section of B",
         bom + "[INFO]\r\nLAST_WRITE_TIME=45678,5\r\n\r\n[lumivex:A1001]\r\ncycle_time=400\r\nl0:enab1=1\r\n"
               "L0:On1=50\r\nL0:OFF1=150\r\nL0:ENAB2=10\r\nL0:ON2=200\r\nL0:OFF2=250\r\n",
         {{true, 50, 150}, {true, 200, 250}},
         {{true, 200, 400}, {false, 0, 0}},
         400,
         1000,
         false},
        {"true is not 1, an empty value and a time that is no number keep",
         "[LUMIVEX:A1001]\nL0:ENAB1=true\nL0:ENAB2=\nL0:ON2=x\nL0:OFF2=260\n",
         {{false, 0, 0}, {true, 200, 260}},
         {{true, 200, 400}, {false, 0, 0}},
         400,
         1000,
         false},
        {"times beyond what the device carries are limited; B by continuous cycles",
         "[LUMIVEX:B1002]\nCYCLE_TIME=25500\nL2:ENAB2=1\nL2:ON2=25500\nL2:OFF2=-3\nD0_CYCLE=1\n",
         {{false, 0, 0}, {true, 200, 260}},
         {{true, 200, 400}, {true, 9999, 0}},
         400,
         9999,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(timers() / "hand.ini", c.text);
        clear_logs();
        boxes.shown.clear();
        load("hand");
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{
                                     "Would you like to overwrite the current configuration with the saved "
                                     "configuration \"hand\"."});
        for (int p = 0; p < 2; ++p) {
            expect_pair(a, A(), "led0", p, c.a_led0[p].enabled, c.a_led0[p].on, c.a_led0[p].off);
            expect_pair(b, B(), "led2", p, c.b_led2[p].enabled, c.b_led2[p].on, c.b_led2[p].off);
        }
        EXPECT_EQ(A()->CycleTime, c.a_cycle);
        EXPECT_EQ(B()->CycleTime, c.b_cycle);
        EXPECT_EQ(ctrl(B())->seCycle->value(), static_cast<int>(c.b_cycle));
        // The trigger mode as loaded, so that Run sends what the frame shows.
        EXPECT_EQ(B()->DoCycle, c.b_continuous);
        EXPECT_EQ(ctrl(B())->rgContinuous->isChecked(), c.b_continuous);
        EXPECT_EQ(a.sim().state().cycle_ms, c.a_cycle);
        EXPECT_EQ(b.sim().state().cycle_ms, c.b_cycle);
        EXPECT_EQ(diagram(A(), "led0")->MaxCycle, std::max(c.a_cycle, c.b_cycle));
        // Every output of both written and read back, then the cycles, B's
        // too whether or not the file holds it.
        const auto fb = frames(b);
        EXPECT_EQ(fb.size(), 2 * 4 + 1u);
        EXPECT_EQ(fb.back(), c.b_cycle == 9999 ? "01 00 63 63" : "01 00 0A 00");
        EXPECT_EQ(frames(a).size(), 8 * 4 + 1u);
    }
}

// ------------------------------------------------------------- going away

TEST_F(TimerEditor, AControllerUnpluggedWhileItsFramesDisplayBoxIsOpen)
{
    QPointer<TTimerCtrlFrame> frame = ctrl(A());
    boxes.on_box = [&](const TBox& box) {
        if (box.caption == "Hardware Display Mode.") form->Controllers->RemoveLumivex(a.com());
    };
    // Chosen from the frame's menu with the mouse: the menu, part of the
    // frame, is still handling the click when the box returns.
    QPointer<QMenu> menu = frame->pmCtrl;
    menu->popup(timer_window()->mapToGlobal(QPoint(40, 60)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, kWaitMs));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(frame->miShowLED).center());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Hardware Display Mode.");
    EXPECT_EQ(A(), nullptr);
    EXPECT_EQ(ctrl_frames().size(), 1u);
    EXPECT_EQ(ctrl_frames()[0]->Controller, B());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.isNull() && menu.isNull(); }, kWaitMs));
    // B goes on.
    clear_logs();
    out(B(), "led2")->seOn1->setValue(210);
    expect_pair(b, B(), "led2", 0, true, 210, 400);
}

}  // namespace

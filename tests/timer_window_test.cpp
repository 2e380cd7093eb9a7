// The timer window over two simulated light sources, with the main window's
// lists played by a small stand-in: frames and their layout, diagram edits,
// running and stopping, the configuration buttons and a frame whose
// controller goes while its box is open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TimerForm.h"
#include "answered_reads.h"
#include "dialogs.h"
#include "gui_support.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::platform::IniFile;

// A listed controller as the main window keeps it.
struct Listed {
    TLumivex L;
    bool UseAux = false;
    bool RunInclude = false;
    uint32_t Busy = 0;
    bool connected = true;
};

// The main window as the timer window reaches it, with a list of its own.
class FakeMain : public TMainHub {
public:
    int32_t ConnectedCount() const override { return static_cast<int32_t>(connected().size()); }
    PLumivex ConnectedController(int32_t n) const override { return connected().at(static_cast<size_t>(n)); }
    int32_t ListedCount() const override { return static_cast<int32_t>(list.size()); }
    PLumivex ListedController(int32_t n) const override { return &list.at(static_cast<size_t>(n))->L; }
    uint32_t MaxCycleTime() const override
    {
        uint32_t m = 0;
        for (auto& c : list) m = std::max(m, c->L.CycleTime);
        return m;
    }
    void ShowAllLEDTimers() override { calls.push_back("ShowAllLEDTimers"); }
    void ShowAllTTLTimers() override { calls.push_back("ShowAllTTLTimers"); }
    PLumivex Slot(int32_t n) const override
    {
        for (auto& l : list)
            if (l->L.ComPort == n) return &l->L;
        return nullptr;
    }
    void DisconnectController(int32_t) override { calls.push_back("DisconnectController"); }
    void ConnectAgain(int32_t) override { calls.push_back("ConnectAgain"); }
    void ConnectionLost(PLumivex) override { calls.push_back("ConnectionLost"); }
    bool AutoAdvancedOn() const override { return false; }
    void ChannelSettled() override {}
    bool TileOneRowFrom(PLumivex, int32_t, int32_t) override { return false; }
    // The window under test is the fixture's own.
    void MakeTimerWindow() override {}
    void ShowTimerWindow() override {}
    void ChannelColourChanged(PLED) override {}
    void ChannelNameChanged(PLED) override {}
    IniFile* Settings() override { return ini.get(); }
    bool IniWriteBool(const char* section, const char* key, bool value) override
    {
        return ini->WriteBool(section, key, value);
    }
    bool IniWriteInteger(const char* section, const char* key, int32_t value) override
    {
        return ini->WriteInteger(section, key, value);
    }
    bool* UseAux(PLumivex c) override { return find(c) ? &find(c)->UseAux : nullptr; }
    bool* RunInclude(PLumivex c) override { return find(c) ? &find(c)->RunInclude : nullptr; }
    uint32_t Busy(PLumivex c) override { return find(c) ? find(c)->Busy : 0; }
    void SetRunning(PLumivex c, bool running) override
    {
        if (Listed* l = find(c)) l->Busy = running ? (l->Busy | BusyRunning) : (l->Busy & ~BusyRunning);
    }
    void ShowLEDTimers(PLumivex c) override
    {
        calls.push_back("ShowLEDTimers");
        if (on_show) on_show(c);
    }
    void ShowAuxTimers(PLumivex) override { calls.push_back("ShowAuxTimers"); }
    void ShowController(PLumivex) override { calls.push_back("ShowController"); }

    Listed* find(PLumivex c)
    {
        for (auto& l : list)
            if (&l->L == c) return l.get();
        return nullptr;
    }
    std::vector<PLumivex> connected() const
    {
        std::vector<PLumivex> out;
        for (auto& l : list)
            if (l->connected) out.push_back(&l->L);
        return out;
    }

    std::vector<std::unique_ptr<Listed>> list;
    std::unique_ptr<IniFile> ini;
    std::vector<std::string> calls;
    std::function<void(PLumivex)> on_show;
};

// A: channels 0 and 1, outputs 0 and 1, cycle 500 ms, continuous.
// B: channel 2 and its output only, cycle 1000 ms, by external trigger.
lumisim::State state_a()
{
    lumisim::State s;
    for (int i = 2; i < 4; ++i) {
        s.channels[i].fitted = false;
        s.outputs[i].fitted = false;
    }
    lumisim::named(s.channels[0], "Blue");
    s.channels[0].timers[0] = {true, 100, 300};
    s.cycle_ms = 500;
    s.cycling = false;  // so that the connect reads the length
    return s;
}
lumisim::State state_b()
{
    lumisim::State s;
    for (int i = 0; i < 4; ++i) {
        s.channels[i].fitted = i == 2;
        s.outputs[i].fitted = false;
    }
    s.cycle_ms = 1000;
    s.cycling = false;
    return s;
}

class TimerWindow : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumivex::BindProtocol(e);
        lumisim::take_errors(e);
        main.ini = std::make_unique<IniFile>((home.folder() / "Lumivex.ini").string());
        AnsweredReads answered;
        for (auto* port : {&a, &b}) {
            auto l = std::make_unique<Listed>();
            ClearLumivex(&l->L);
            answered.next(port->sim());
            ASSERT_EQ(LumivexConnect(e, nullptr, port->com(), &l->L), qn::QN_OK);
            // As the hot-plug watch names them.
            l->L.SerialNumber = port == &a ? 1001 : 1002;
            std::strcpy(l->L.SerialText, port == &a ? "A1001" : "B1002");
            port->sim().clear_log();
            main.list.push_back(std::move(l));
        }
        A().DoCycle = true;
        window = std::make_unique<TfTimers>(nullptr, e, &main);
    }
    void TearDown() override
    {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (auto& l : main.list)
            if (l->L.CommHandle) e->sys.comm_close(e, &l->L.CommHandle);
        lumisim::take_errors(e);
    }
    TLumivex& A() { return main.list[0]->L; }
    TLumivex& B() { return main.list[1]->L; }
    void build() { window->AddLumivex(nullptr); }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (auto& w : window->FFrames) out.push_back(w->objectName().toStdString());
        return out;
    }
    std::vector<std::string> visible()
    {
        std::vector<std::string> out;
        for (auto& w : window->FFrames)
            if (!w->isHidden()) out.push_back(w->objectName().toStdString() + "@" + std::to_string(w->y()));
        return out;
    }
    TTimerCtrlFrame* ctrl(int n) { return qobject_cast<TTimerCtrlFrame*>(window->FFrames.at(n).data()); }

    ConfigHome home;
    qn::p_qn e = nullptr;
    lumisim::SimulatedPort a{state_a()};
    lumisim::SimulatedPort b{state_b()};
    FakeMain main;
    ScriptedDialogs boxes;
    std::unique_ptr<TfTimers> window;
};

TEST_F(TimerWindow, BuildsAFrameBlockPerConnectedControllerAndArrangesThem)
{
    EXPECT_FALSE(window->pTop->isEnabled()) << "no frames yet";
    EXPECT_EQ(window->height(), 148);
    build();
    const std::string sa = "ser" + std::to_string(A().SerialNumber) + "prt" + std::to_string(A().ComPort);
    const std::string sb = "ser" + std::to_string(B().SerialNumber) + "prt" + std::to_string(B().ComPort);
    // Output frames are named; their diagram panels are not.
    EXPECT_EQ(names(), (std::vector<std::string>{sa, sa + "led0", "", sa + "led1", "", sa + "aux0", "", sa + "aux1", "",
                                                 sb, sb + "led2", "", sb + "aux2", ""}));
    // TTL outputs hidden while UseAux is off; each shown control below the last.
    EXPECT_EQ(visible(), (std::vector<std::string>{sa + "@0", sa + "led0@37", "@69", sa + "led1@97", "@129", sb + "@157",
                                                   sb + "led2@194", "@226"}));
    EXPECT_TRUE(window->pTop->isEnabled());
    EXPECT_EQ(window->height(), 254 + 23 + 10 + 38);
    EXPECT_EQ(ctrl(0)->bName->text(), "Lumivex on COM" + QString::number(A().ComPort));
    EXPECT_TRUE(ctrl(0)->rgContinuous->isChecked());
    EXPECT_TRUE(ctrl(9)->rgTrigger->isChecked());
    EXPECT_EQ(ctrl(0)->seCycle->value(), 500);
    // "RunInclude" defaults to on and is stored as the box shows it.
    EXPECT_TRUE(main.list[0]->RunInclude);
    EXPECT_TRUE(main.ini->ReadBool("Lumivex:" + std::string(A().SerialText), "RunInclude", false));
    // Diagrams on one scale: A's 500 ms cycle ends halfway.
    PTrigTimer d0 = window->FTimers[0]->Timer();
    EXPECT_EQ(d0->Name, "Blue");
    EXPECT_EQ(d0->MaxCycle, 1000u);
    EXPECT_TRUE(d0->Enabled1);
    EXPECT_EQ(d0->On1, 100);
    // Showing the TTL outputs stores it.
    ctrl(0)->ApplyShowTTL(true);
    EXPECT_EQ(visible().size(), 12u);
    EXPECT_TRUE(main.ini->ReadBool("Lumivex:" + std::string(A().SerialText), "UseAux", false));
    // A second rebuild gives the same frames.
    const auto before = names();
    window->RelistLumivex(nullptr);
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(a.frames().empty());
    EXPECT_TRUE(b.frames().empty());
}

// Under a font wider than the layout's the list starts right of its label
// and still ends where it was designed to, before "Load".
TEST_F(TimerWindow, AWiderFontNarrowsTheListRatherThanCoverItsLabel)
{
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPixelSize(15);
    QApplication::setFont(font);
    TfTimers wide(nullptr, e, &main);
    QApplication::setFont(before);
    EXPECT_LE(wide.Label1->geometry().right(), wide.cbConfigs->x());
    EXPECT_EQ(wide.cbConfigs->geometry().right(), 116 + 244 - 1);
    EXPECT_LT(wide.cbConfigs->geometry().right(), wide.bLoad->x());
}

TEST_F(TimerWindow, ADiagramEditIsClampedToTheCycleWrittenAndReadBack)
{
    build();
    PTrigTimer d0 = window->FTimers[0]->Timer();
    bool enabled = true;
    int32_t on = -20, off = 700;
    window->TimerPrptyChange(d0, 0, enabled, on, off);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(off, 500);
    EXPECT_EQ(a.frames(), (std::vector<std::string>{"00 D0 00 00 00 05 00", "00 D4 00"}));
    EXPECT_EQ(A().LEDs[0].Timers[0].OffTime, 500);
    auto* frame = qobject_cast<TTimerLEDFrame*>(window->FFrames.at(1).data());
    EXPECT_EQ(frame->seOff1->value(), 500);
    // A nudge past the cycle reaches the device clamped.
    a.sim().clear_log();
    d0->Off1 = 500;
    SetTrigTimerEvent1(d0, true, 0, 500);
    TrigTimerMouseDown(d0, TTrigMouseButton::Left, d0->XOff1 + 5);
    EXPECT_EQ(a.frames(), (std::vector<std::string>{"00 D0 00 00 00 05 00", "00 D4 00"}));
    EXPECT_EQ(d0->Off1, 500);
}

TEST_F(TimerWindow, RunIncludedStartsEveryIncludedControllerAndStopAllStopsThem)
{
    build();
    ctrl(9)->cbRun->setChecked(false);
    ctrl(0)->cbRun->setChecked(false);
    window->bRun->click();
    EXPECT_TRUE(a.frames().empty() && b.frames().empty()) << "nothing included: nothing sent";

    ctrl(0)->cbRun->setChecked(true);
    ctrl(9)->cbRun->setChecked(true);
    window->bRun->click();
    EXPECT_EQ(a.frames(), (std::vector<std::string>{"01 00 05 00", "01 14"}));
    EXPECT_EQ(b.frames(), (std::vector<std::string>{"01 08", "01 14"}));
    EXPECT_TRUE(main.list[0]->Busy & BusyRunning);
    EXPECT_TRUE(main.list[1]->Busy & BusyRunning);
    EXPECT_FALSE(ctrl(0)->bStop->isHidden());
    EXPECT_FALSE(ctrl(0)->pNtTrgd->isEnabled());
    EXPECT_FALSE(window->FFrames.at(1)->isEnabled());

    a.sim().clear_log();
    b.sim().clear_log();
    window->bStopAll->click();
    EXPECT_EQ(a.frames(), std::vector<std::string>{"01 18"});
    EXPECT_EQ(b.frames(), std::vector<std::string>{"01 18"});
    EXPECT_FALSE(main.list[0]->Busy & BusyRunning);
    EXPECT_TRUE(ctrl(0)->bStop->isHidden());
    EXPECT_TRUE(window->FFrames.at(1)->isEnabled());
}

// The run command goes to every included controller before any reply is read.
TEST_F(TimerWindow, RunIncludedStartsAllBeforeReadingAndASilentOneHoldsNobodyUp)
{
    build();
    struct Case {
        const char* name;
        lumisim::Fault fault;
        bool late;
    } cases[] = {
        {"A answers 50 ms late", {lumisim::FaultKind::delay, 0x0114, 1, false, 50}, true},
        {"A is silent", {lumisim::FaultKind::no_reply, 0x0114}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.sim().clear_faults();
        a.sim().add_fault(c.fault);
        a.sim().clear_log();
        b.sim().clear_log();
        window->bRun->click();
        auto at = [](lumisim::SimulatedPort& p, lumisim::LogEntry::Kind kind, const char* code) -> int64_t {
            for (const lumisim::LogEntry& e : p.sim().log())
                if (e.kind == kind && lumisim::hex(e.bytes).rfind(code, 0) == 0) return e.ns;
            return -1;
        };
        using K = lumisim::LogEntry::Kind;
        ASSERT_GT(at(b, K::frame, "01 14"), 0);
        EXPECT_LT(at(b, K::frame, "01 08"), at(a, K::frame, "01 14"));
        EXPECT_LT(at(a, K::frame, "01 00"), at(b, K::frame, "01 08"));
        if (c.late) {
            // A's last entry is its late reply to the run: B was started
            // before it left.
            const auto log = a.sim().log();
            ASSERT_EQ(log.back().kind, K::reply);
            EXPECT_LT(at(b, K::frame, "01 14"), log.back().ns);
        }
        EXPECT_EQ(b.frames(), (std::vector<std::string>{"01 08", "01 14"}));
        // B's next command gets its own reply: no flush on B.
        b.sim().clear_log();
        ctrl(9)->bStopClick();
        EXPECT_EQ(b.frames(), (std::vector<std::string>{"01 18", "01 00 0A 00"}));
        EXPECT_TRUE(main.list[0]->Busy & BusyRunning) << "running from the request, whatever the answer";
        window->bStopAllClick();
        lumisim::take_errors(e);
    }
}

TEST_F(TimerWindow, SaveListLoadAndDelete)
{
    build();
    boxes.inputs = {std::nullopt, std::string("Blue set")};
    window->bSave->click();  // cancelled
    EXPECT_EQ(window->cbConfigs->count(), 0);
    window->bSave->click();
    ASSERT_EQ(boxes.inputs_shown.size(), 2u);
    EXPECT_EQ(boxes.inputs_shown[0].caption, "Save Timer Configuration As...");
    EXPECT_EQ(boxes.inputs_shown[0].prompt, "Configuration Name:");
    ASSERT_EQ(window->cbConfigs->count(), 1);
    EXPECT_EQ(window->cbConfigs->currentIndex(), -1);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(home.folder() / "Timers" / "Blue set.ini"));

    // The same name again: the question; Cancel writes nothing.
    const auto stamp = std::filesystem::last_write_time(home.folder() / "Timers" / "Blue set.ini");
    const std::string text = read_file(home.folder() / "Timers" / "Blue set.ini");
    boxes.answers = {TBoxButton::Cancel};
    window->SaveConfiguration("BLUE SET");
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Overwrite Configuration?");
    EXPECT_EQ(boxes.shown[0].text, "Are you sure you would like to overwrite the configuration \"BLUE SET\"?");
    EXPECT_EQ(read_file(home.folder() / "Timers" / "Blue set.ini"), text);
    EXPECT_EQ(std::filesystem::last_write_time(home.folder() / "Timers" / "Blue set.ini"), stamp);
    boxes.shown.clear();
    window->SaveConfiguration("");
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"You need to enter a name to save the configuration as."});
    boxes.shown.clear();

    // Refused names: the box, and no file anywhere.
    for (const char* name : {"../Lumivex", "a/b", "..", "a:b"}) {
        window->SaveConfiguration(name);
        ASSERT_FALSE(boxes.shown.empty());
        EXPECT_EQ(boxes.shown.back().caption, "Lumivex File Creation Error.");
        EXPECT_EQ(boxes.shown.back().text, std::string("Unable to create timer configuration file with name \"") +
                                               name + "\".");
    }
    EXPECT_FALSE(std::filesystem::exists(home.folder() / "Lumivex.ini.ini"));
    boxes.shown.clear();

    // Load: both controllers' pairs written and read, then the cycle to
    // connected controllers only.
    A().LEDs[0].Timers[0].OnTime = 7;
    main.list[1]->connected = false;
    e->sys.comm_close(e, &B().CommHandle);
    window->RelistLumivex(nullptr);
    a.sim().clear_log();
    window->cbConfigs->setCurrentIndex(0);
    boxes.answers = {TBoxButton::Yes};
    window->bLoadClick();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text,
              "Would you like to overwrite the current configuration with the saved configuration \"Blue set\".");
    EXPECT_EQ(A().LEDs[0].Timers[0].OnTime, 100);
    const std::vector<std::string> expected = {"00 D0 00 01 00 03 00", "00 E4 00", "00 D4 00", "00 E0 00",
                                               "00 D8 01", "00 E4 01", "00 D4 01", "00 E0 01",
                                               "00 F0 00", "00 FC 00", "00 EC 00", "00 F8 00",
                                               "00 F0 01", "00 FC 01", "00 EC 01", "00 F8 01",
                                               "01 00 05 00"};
    EXPECT_EQ(a.frames(), expected);
    EXPECT_TRUE(b.frames().empty());
    // The closed port of B is left alone: no failure reported for nothing.
    EXPECT_EQ(lumisim::take_errors(e), std::vector<lumisim::Report>{});

    // Load without a selection, a missing file, Delete.
    boxes.shown.clear();
    window->cbConfigs->setCurrentIndex(-1);
    window->bLoadClick();
    window->LoadConfiguration("gone.ini");
    window->cbConfigs->setCurrentIndex(0);
    boxes.answers = {TBoxButton::Yes};
    window->bDELClick();
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{
                                 "No configuration has been selected to load.",
                                 "Unable to locate timer configuration file",
                                 "Are you sure you would like to delete the saved configuration \"Blue set\"."}));
    EXPECT_EQ(window->cbConfigs->count(), 0);
}

// A name that is not UTF-8 shows with replacement characters; load, save
// over and delete still reach its file by its own bytes.
TEST_F(TimerWindow, ANameThatIsNotUtf8IsLoadedSavedOverAndDeletedByItsBytes)
{
    namespace fs = std::filesystem;
    build();
    const fs::path timers = home.folder() / "Timers";
    const std::string name = "Blau \xFF\xFE";
    const fs::path file = timers / (name + ".ini");
    std::ofstream(file) << "[LUMIVEX:A1001]\nCYCLE_TIME=321\n";
    window->ListConfigurations();
    ASSERT_EQ(window->cbConfigs->count(), 1);
    EXPECT_TRUE(window->cbConfigs->itemText(0).contains(QChar(0xFFFD))) << window->cbConfigs->itemText(0).toStdString();

    window->cbConfigs->setCurrentIndex(0);
    boxes.answers = {TBoxButton::Yes};
    window->bLoadClick();
    ASSERT_EQ(boxes.shown.size(), 1u) << ::testing::PrintToString(boxes.texts());
    EXPECT_EQ(boxes.shown[0].caption, "Load Timer Configuration.");
    EXPECT_EQ(A().CycleTime, 321u);

    // Saved under the name offered: the question, and the same file.
    boxes.shown.clear();
    window->cbConfigs->setCurrentIndex(0);
    boxes.on_input = [this](const TInput& input) { boxes.inputs.push_back(input.text); };
    boxes.answers = {TBoxButton::Yes};
    A().CycleTime = 654;
    window->bSaveClick();
    boxes.on_input = nullptr;
    ASSERT_EQ(boxes.shown.size(), 1u) << ::testing::PrintToString(boxes.texts());
    EXPECT_EQ(boxes.shown[0].caption, "Overwrite Configuration?");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(timers)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name + ".ini"});
    EXPECT_EQ(IniFile(file.string()).ReadInteger("LUMIVEX:A1001", "CYCLE_TIME", 0), 654);

    boxes.shown.clear();
    window->cbConfigs->setCurrentIndex(0);
    boxes.answers = {TBoxButton::Yes};
    window->bDELClick();
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(window->cbConfigs->count(), 0);
}

// A name whose file is a link (hidden from the list) is refused with the
// creation box, without the question and without writing through it.
TEST_F(TimerWindow, SavingUnderTheNameOfALinkIsRefused)
{
    namespace fs = std::filesystem;
    build();
    const fs::path outside = home.scratch() / "passwd";
    std::ofstream(outside) << "root:x:0:0:root:/root:/bin/bash\n";
    const fs::path link = home.folder() / "Timers" / "epasswd.ini";
    fs::create_symlink(outside, link);
    window->ListConfigurations();
    EXPECT_EQ(window->cbConfigs->count(), 0);
    boxes.answers = {TBoxButton::Yes};
    window->SaveConfiguration("epasswd");
    EXPECT_EQ(boxes.texts(),
              std::vector<std::string>{"Unable to create timer configuration file with name \"epasswd\"."});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(outside), "root:x:0:0:root:/root:/bin/bash\n");
}

// Stored bounds far outside the screen, or larger than it, are brought
// inside before the window shows, and stored as shown.
TEST_F(TimerWindow, StoredBoundsOutsideTheScreenAreBroughtInsideAndStored)
{
    main.ini->WriteInteger("TimerWindow", "Left", 2147483647);
    main.ini->WriteInteger("TimerWindow", "Top", -2147483647);
    main.ini->WriteInteger("TimerWindow", "Width", 40000);
    main.ini->WriteInteger("TimerWindow", "Height", 40000);
    window->show();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->frameGeometry())) << window->frameGeometry().width();
    const QRect stored(main.ini->ReadInteger("TimerWindow", "Left", -1), main.ini->ReadInteger("TimerWindow", "Top", -1),
                       main.ini->ReadInteger("TimerWindow", "Width", -1),
                       main.ini->ReadInteger("TimerWindow", "Height", -1));
    EXPECT_TRUE(area.contains(stored)) << stored.x() << "," << stored.y() << " " << stored.width() << "x"
                                       << stored.height();
    EXPECT_EQ(stored, QRect(window->pos(), window->size()));
}

// Made closed in a later run, the window holds its stored place and width
// (widened as its frames need); the height its frames give it is stored at
// once and shown.
TEST_F(TimerWindow, MadeClosedItKeepsItsStoredPlaceAndStoresTheArrangedHeight)
{
    window.reset();
    main.ini->WriteInteger("TimerWindow", "Left", 23);
    main.ini->WriteInteger("TimerWindow", "Top", 45);
    main.ini->WriteInteger("TimerWindow", "Width", 750);
    main.ini->WriteInteger("TimerWindow", "Height", 500);
    main.ini->WriteBool("TimerWindow", "Visible", false);
    window = std::make_unique<TfTimers>(nullptr, e, &main);
    build();
    using Bounds = std::array<int, 4>;
    const Bounds want{23, 45, std::max(750, window->minimumWidth()), 254 + 23 + 10 + 38};
    auto stored = [this] {
        return Bounds{main.ini->ReadInteger("TimerWindow", "Left", -1), main.ini->ReadInteger("TimerWindow", "Top", -1),
                      main.ini->ReadInteger("TimerWindow", "Width", -1),
                      main.ini->ReadInteger("TimerWindow", "Height", -1)};
    };
    EXPECT_EQ(stored(), want);
    window->show();
    EXPECT_EQ((Bounds{window->x(), window->y(), window->width(), window->height()}), want);
    EXPECT_EQ(stored(), want);
}

TEST_F(TimerWindow, AFrameWhoseControllerGoesWhileItsBoxIsOpen)
{
    build();
    QPointer<TTimerCtrlFrame> frame = ctrl(0);
    // The box's answer comes after an unplug that rebuilt the window.
    main.on_show = [this](PLumivex) {
        main.list[0]->connected = false;
        window->RelistLumivex(nullptr);
    };
    frame->miShowLED->trigger();
    EXPECT_EQ(main.calls, std::vector<std::string>{"ShowLEDTimers"});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(frame.isNull());
    EXPECT_EQ(window->FFrames.size(), 5u) << "B's block only";
}

// What the main window does after a communication failure that ends with
// the controller's disconnection: the timer window is built again while the
// frame's handler is still running.
TimerWindow* g_window_test = nullptr;
void fail_and_relist(PLumivex L)
{
    L->Engine->sys.comm_close(L->Engine, &L->CommHandle);
    g_window_test->main.find(L)->connected = false;
    g_window_test->window->RelistLumivex(L);
}

TEST_F(TimerWindow, AFrameWhoseControllerGoesDuringItsEdit)
{
    build();
    g_window_test = this;
    A().OnCommFail = fail_and_relist;
    a.sim().add_fault({lumisim::FaultKind::hang_up_in_frame, 0x0104});
    QPointer<TTimerCtrlFrame> frame = ctrl(0);
    frame->seCycle->setValue(700);
    A().OnCommFail = nullptr;
    EXPECT_EQ(window->FFrames.size(), 5u) << "B's block only";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(frame.isNull());
    lumisim::take_errors(e);
}

TEST_F(TimerWindow, ChannelNoticesStatusTextsAndTheWindowsPlace)
{
    build();
    PTrigTimer d0 = window->FTimers[0]->Timer();
    auto* frame = qobject_cast<TTimerLEDFrame*>(window->FFrames.at(1).data());
    A().LEDs[0].Red = 0x20;
    A().LEDs[0].Green = 0x80;
    A().LEDs[0].Blue = 0xE0;
    window->ChannelColourChanged(&A().LEDs[0]);
    EXPECT_EQ(d0->PulseColour, RGBToColour(0x20, 0x80, 0xE0));
    std::memcpy(A().LEDs[0].Name, " Cyan   ", 8);
    A().LEDs[0].Wavelength = 505;
    window->ChannelNameChanged(&A().LEDs[0]);
    EXPECT_EQ(d0->Name, "Cyan");
    EXPECT_EQ(frame->lNme->text(), "Cyan(505)");
    // A channel without a diagram changes nothing.
    TLED other;
    window->ChannelNameChanged(&other);
    window->ChannelColourChanged(&other);

    TrigTimerMouseMove(d0, d0->XOn1, 10);
    EXPECT_EQ(window->StatusBar1->currentMessage(), "Cyan On Event 1 Slide.");

    // Shown: "Visible" and the bounds are stored; hidden again: not visible;
    // hidden because the program ends: left as it was.
    window->show();
    EXPECT_TRUE(main.ini->ReadBool("TimerWindow", "Visible", false));
    window->hide();
    EXPECT_FALSE(main.ini->ReadBool("TimerWindow", "Visible", true));
    window->show();
    window->FQuitting = true;
    window->hide();
    EXPECT_TRUE(main.ini->ReadBool("TimerWindow", "Visible", false));
    // A window made later opens by itself.
    window.reset();
    window = std::make_unique<TfTimers>(nullptr, e, &main);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->FConfigFolder, (home.folder() / "Timers").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(home.folder() / "Timers"));
}

}  // namespace

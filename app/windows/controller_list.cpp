#include "controller_list.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialogs.h"
#include "fLumivex.h"
#include "gui_mailbox.h"
#include "fled.h"
#include "lumivex_ctrl.h"
#include "widget_helpers.h"

namespace lumivex {

namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// The device's serial text up to its first zero.
std::string SerialOf(const TLumivex& L) { return std::string(L.SerialText, strnlen(L.SerialText, sizeof L.SerialText)); }

std::string FirmwareOf(const TLumivex& L) { return Num(L.FirmwareHigh) + "." + Num(L.FirmwareLow); }

// A caption as desktops may show it: mnemonic marks left out.
QString PlainCaption(const QAction* item) { return item->text().remove('&'); }

// A hand-back ends this long after its bound at most: the read its bound
// cut, and the port's close.
constexpr std::chrono::milliseconds kHandBackEndsWithinMs{1000};

// Takes an item out of its menu now and frees it once no handler of it can
// be running any more.
void DropItem(QAction*& item)
{
    if (item == nullptr) return;
    for (QObject* o : item->associatedObjects())
        if (auto* w = qobject_cast<QWidget*>(o)) w->removeAction(item);
    item->deleteLater();
    item = nullptr;
}

}  // namespace

void CommFailure(PLumivex L)
{
    if (L == nullptr) return;
    TLumivexUser* user = UserOf(L);
    if (user && user->List) {
        user->List->CommFailed(L);
        return;
    }
    // No list holds it: its port is closed all the same.
    qn::p_qn engine = L->Engine ? L->Engine : cpEngine;
    if (L->CommHandle != nullptr && engine) engine->sys.comm_close(engine, &L->CommHandle);
    L->CommHandle = nullptr;
}

void TControllerList::CommFailed(PLumivex L)
{
    TLumivexUser* user = UserOf(L);
    Log("Communications failure on COM" + Num(user ? user->ComNumber : L->ComPort));
    HandBacks->LetGo(Engine ? Engine : cpEngine, L);
    // A controller that never connected has no engine; closing no port does
    // nothing.
    if (L->CommHandle != nullptr) CloseOnFailure(L);
    LostConnection(L);
}

void TControllerList::LostConnection(PLumivex L)
{
    TLumivexUser* user = UserOf(L);
    if (user == nullptr || !user->Connected) return;
    user->Connected = false;
    user->Failed = true;
    if (user->Counted) {
        user->Counted = false;
        --ConnectedNum_;
    }
    if (user->ConnectItem) user->ConnectItem->setText("Connect");
    if (user->CtrlForm) user->CtrlForm->MarkCommFailed();
    Log("Disconnected Lumivex [" + SerialOf(*L) + "] Firmware Version: " + FirmwareOf(*L));
}

TControllerList::TControllerList(QWidget* owner, TMainHub* hub, QMenu* controllers)
    : QObject(owner), Owner(owner), Hub(hub), ControllersMenu(controllers)
{
    Lumivexes.resize(10);
    // A zero timer: the step comes once the window system's events are done.
    AllTmr = new QTimer(this);
    AllTmr->setSingleShot(true);
    AllTmr->setInterval(0);
    connect(AllTmr, &QTimer::timeout, this, [this] { Guarded([this] { AllStep(); }); });
    // A hand-back's end reaches the GUI thread, and this list while it is.
    Alive = std::make_shared<TControllerList*>(this);
    HandBacks = std::make_unique<THandBacks>([alive = Alive](int32_t com) {
        PostToGui([alive, com] {
            if (*alive) (*alive)->HandBackEnded(com);
        });
    });
    InstallHandBacks(HandBacks.get());
}

TControllerList::~TControllerList()
{
    *Alive = nullptr;
    RemoveHandBacks(HandBacks.get());
    HandBacks.reset();
}

void TControllerList::HandBackEnded(int32_t n)
{
    TLumivexUser* user = UserOf(Slot(n));
    if (user == nullptr || !user->ConnectPending || HandBacks->Running(n)) return;
    user->ConnectPending = false;
    if (AllStopped || QuitStep() != TQuitStep::Running) return;
    if (!ConnectController(n)) Log("Lumivex Connection error reported.");
}

PLumivex TControllerList::Slot(int32_t n) const
{
    if (n < 1 || static_cast<size_t>(n) > Lumivexes.size()) return nullptr;
    return Lumivexes[static_cast<size_t>(n) - 1].get();
}

void TControllerList::AddLumivex(PCPDataRec record)
{
    BusyCursor busy;
    const int32_t n = record->PortNumber;
    // The watch gives no other numbers.
    if (n < 1 || n > 255) {
        std::fprintf(stderr, "Assertion failed: 1 <= PortNumber <= 255 (%d), %s, line %d\n", n, __FILE__, __LINE__);
        std::abort();
    }
    if (static_cast<size_t>(n) > Lumivexes.size()) Lumivexes.resize(static_cast<size_t>(n));
    std::unique_ptr<TLumivex>& slot = Lumivexes[static_cast<size_t>(n) - 1];
    if (slot == nullptr) slot = std::make_unique<TLumivex>();
    PLumivex L = slot.get();
    if (L->CommHandle != nullptr) {
        Log("COM" + Num(n) + " is already open.");
        return;
    }
    // Listed before (never connected, or failed): its user record and menu
    // are used again, a window it kept goes first.
    TLumivexUser* user = UserOf(L);
    if (user && user->CtrlForm) {
        DisconnectController(n);
        L = Slot(n);
        if (L == nullptr) return;
        user = UserOf(L);
    }

    Log("COM" + Num(n) + " clearing Lumivex record.");
    ClearLumivex(L);
    L->ComPort = static_cast<int16_t>(n);
    L->OnCommFail = CommFailure;

    Log("COM" + Num(n) + " populating serial number data.");
    (void)LoadSerialNumber(Engine, L, record->PortSerialText.c_str(), nullptr);

    if (user == nullptr) {
        user = new TLumivexUser;
        user->ComNumber = L->ComPort;
        user->LumivexRec = L;
        user->List = this;
    }
    user->Busy = 0;
    L->ControllerRecord = user;

    Log("COM" + Num(n) + " creating menu items.");
    if (user->ControllerItem == nullptr) {
        user->ControllerMenu = new QMenu("Lumivex on COM" + QString::number(n), ControllersMenu);
        user->ControllerItem = user->ControllerMenu->menuAction();
        user->ControllerItem->setData(n);
        ControllersMenu->addMenu(user->ControllerMenu);
        user->ConnectItem = new QAction("Connect", user->ControllerMenu);
        user->ConnectItem->setData(n);
        QAction* item = user->ConnectItem;
        connect(item, &QAction::triggered, this, [this, item] { Guarded([&] { ConnectItemClick(item); }); });
        user->ControllerMenu->addAction(item);
        ++ListedNum_;
    } else {
        user->ConnectItem->setText("Connect");
    }

    emit listed(n);
}

bool TControllerList::ConnectController(int32_t n)
{
    PLumivex L = Slot(n);
    TLumivexUser* user = UserOf(L);
    if (L == nullptr || user == nullptr) return false;

    const BusyCursor busy;
    const auto done = qScopeGuard([this] { emit connectEnded(); });
    emit connectStarted();

    // One bound for the device's part of the whole connection: the connect,
    // the close when it fails and the channel windows' first commands.
    const ExchangeBound bound(kLumivexConnectBoundMs);
    int64_t r = LumivexConnect(Engine, nullptr, n, L);
    if (r != qn::QN_OK) {
        Log("Error connecting to Lumivex on COM" + Num(n) + ".", true);
        HandBacks->LetGo(Engine, L);
        return false;
    }
    ++ConnectedNum_;
    user->Counted = true;
    user->WindowItem = new QAction("Controller...", user->ControllerMenu);
    user->WindowItem->setData(n);
    {
        QAction* item = user->WindowItem;
        connect(item, &QAction::triggered, this, [this, item] { Guarded([&] { ControllerItemClick(item); }); });
        user->ControllerMenu->addAction(item);
    }
    for (int i = 0; i < channel_count(*L); ++i) {
        TLED& led = L->LEDs[i];
        if (!led.Present) {
            led.Window = nullptr;
            continue;
        }
        auto* u = new TLEDUser;
        led.Window = u;
        u->MenuItem = new QAction("LED " + QString::number(i + 1), user->ControllerMenu);
        u->MenuItem->setData(i);
        u->MenuItem->setCheckable(true);
        QAction* item = u->MenuItem;
        connect(item, &QAction::triggered, this, [this, item] { Guarded([&] { LEDItemClick(item); }); });
        user->ControllerMenu->addAction(item);
    }
    user->CtrlForm = new TfLumivexCtrl(Owner, Engine, L, Hub);
    connect(user->CtrlForm, &TfLumivexCtrl::logged, this, [this](const std::string& text) { Log(text); });
    user->CtrlForm->BuildChannelForms(
        [this](PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height) {
            emit retileRequested(record, channel, dLeft, dTop, height);
        });
    // Whole or not at all: a channel whose first commands did not go
    // through (the bound ran out, the line failed) is not under the
    // program's control, and the controller is not connected.
    if (!user->CtrlForm || !user->CtrlForm->AllChannelsSetUp() || L->CommHandle == nullptr) {
        DropWindows(L);
        Log("Error connecting to Lumivex on COM" + Num(n) + ".", true);
        HandBacks->LetGo(Engine, L);
        return false;
    }
    user->ConnectItem->setText("Disconnect");
    user->Connected = true;
    user->Failed = false;
    emit connected(L);
    Log("Connected Lumivex [" + SerialOf(*L) + "] Firmware Version: " + FirmwareOf(*L));
    return true;
}

void TControllerList::ConnectItemClick(QAction* item)
{
    const int32_t n = item->data().toInt();
    if (PlainCaption(item) == "Connect") Connect(n);
    else DisconnectController(n);
}

void TControllerList::Connect(int32_t n)
{
    TLumivexUser* user = UserOf(Slot(n));
    if (user == nullptr) return;
    // The windows that show the failure go first.
    if (user->Failed) DisconnectController(n);
    // Its port is still held by the hand-back: taken once that has ended.
    if (HandBacks->Running(n)) {
        if (!user->ConnectPending)
            Log("Lumivex on COM" + Num(n) + " is being handed back; it connects once that has ended.");
        user->ConnectPending = true;
        return;
    }
    if (!ConnectController(n)) Log("Lumivex Connection error reported.");
}

bool TControllerList::DropWindows(PLumivex L)
{
    TLumivexUser* user = UserOf(L);
    for (int i = 0; i < channel_count(*L); ++i) {
        TLEDUser* u = LEDUserOf(&L->LEDs[i]);
        if (u == nullptr) continue;
        L->LEDs[i].Window = nullptr;
        DropItem(u->MenuItem);
        delete u;
    }
    if (user && user->WindowItem) DropItem(user->WindowItem);
    if (user == nullptr || user->CtrlForm == nullptr) return false;
    TfLumivexCtrl* form = user->CtrlForm;
    // Torn down now, freed once no handler of it can be running (this may
    // be its own "Disconnect").
    form->TearDown();
    form->deleteLater();
    user->CtrlForm = nullptr;
    user->ConnectItem->setText("Connect");
    user->Connected = false;
    user->Failed = false;
    if (user->Counted) {
        user->Counted = false;
        --ConnectedNum_;
    }
    return true;
}

void TControllerList::DisconnectController(int32_t n)
{
    PLumivex L = Slot(n);
    if (L == nullptr) return;
    TLumivexUser* user = UserOf(L);
    if (user) user->ConnectPending = false;
    // After a failure the log has said so already.
    const bool told = user && user->Failed;
    if (DropWindows(L) && !told)
        Log("Disconnected Lumivex [" + SerialOf(*L) + "] Firmware Version: " + FirmwareOf(*L));
    Log("Closing comm connection to Lumivex [" + SerialOf(*L) + "]");
    HandBacks->LetGo(Engine, L);
    // The tiling and the timer window follow.
    emit disconnected(L);
    Log("Finished Lumivex disconnect.");
}

void TControllerList::RemoveLumivex(int32_t n)
{
    Log("Remove Lumivex called on COM" + Num(n));
    // The device went: its port has nothing to hand back to, and a hand-back
    // under way ends.
    if (PLumivex L = Slot(n)) L->PortGone = true;
    HandBacks->Gone(n);
    DisconnectController(n);
    // Its port is let go of before it is said to be removed: a hand-back
    // told that it is gone ends at once.
    HandBacks->Wait(n, std::chrono::steady_clock::now() + kHandBackEndsWithinMs);
    Log("Removing Lumivex from device list GUI.");
    PLumivex L = Slot(n);
    if (L == nullptr) return;
    Log("Unlinking COM" + Num(n) + " Lumivex device record from list.");
    // Freed last, after its strings and the sentences that name it.
    const std::unique_ptr<TLumivex> owned = std::move(Lumivexes[static_cast<size_t>(n) - 1]);
    if (ListedNum_ > 0) --ListedNum_;
    TLumivexUser* user = UserOf(L);
    L->ControllerRecord = nullptr;
    Log("Removing device menu item from tray icon.");
    if (user) {
        DropItem(user->ConnectItem);
        if (user->ControllerMenu) {
            ControllersMenu->removeAction(user->ControllerItem);
            user->ControllerMenu->deleteLater();
        }
        user->ControllerMenu = nullptr;
        user->ControllerItem = nullptr;
    }
    Log("Freeing Lumivex user record.");
    delete user;
    Log("Freeing Lumivex device record.");
}

void TControllerList::HandBackAll()
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L == nullptr || L->CommHandle == nullptr) continue;
        HandBacks->LetGo(Engine, L);
    }
    // Side by side, each within its own bound, and those under way since
    // before the quit too: the program's end waits for the slowest light
    // source, not for all of them in turn.
    HandBacks->WaitAll(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLumivexCloseBoundMs) +
                       kHandBackEndsWithinMs);
}

void TControllerList::RemoveAll()
{
    StopAll();
    BeginHandBack();
    HandBackAll();
    EndQuit();
    for (size_t i = 0; i < Lumivexes.size(); ++i)
        if (Lumivexes[i] != nullptr) Guarded([&] { RemoveLumivex(static_cast<int32_t>(i) + 1); });
    Lumivexes.clear();
}

std::vector<TfLumivexCtrl*> TControllerList::Windows() const
{
    std::vector<TfLumivexCtrl*> windows;
    for (const auto& owned : Lumivexes) {
        TLumivexUser* user = UserOf(owned.get());
        if (user && user->CtrlForm && !user->CtrlForm->TornDown()) windows.push_back(user->CtrlForm);
    }
    return windows;
}

void TControllerList::ControllerItemClick(QAction* item)
{
    TLumivexUser* user = UserOf(Slot(item->data().toInt()));
    if (user == nullptr || user->CtrlForm == nullptr) return;
    TfLumivexCtrl* form = user->CtrlForm;
    form->setVisible(!form->isVisible());
    if (form->isVisible()) {
        form->raise();
        form->activateWindow();
    }
}

void TControllerList::LEDItemClick(QAction* item)
{
    auto* menu = qobject_cast<QMenu*>(item->parent());
    if (menu == nullptr) return;
    const int32_t n = menu->menuAction()->data().toInt();
    const int32_t i = item->data().toInt();
    PLumivex L = Slot(n);
    TLumivexUser* user = UserOf(L);
    if (user == nullptr || user->CtrlForm == nullptr) return;
    user->CtrlForm->ShowChannel(i);
    // Qt toggled the check on the trigger: it follows the window.
    TLEDUser* u = i >= 0 && i < channel_count(*L) ? LEDUserOf(&L->LEDs[i]) : nullptr;
    if (u && u->MenuItem == item) item->setChecked(u->ChannelForm && u->ChannelForm->isVisible());
}

// One connect or one close of a slow light source holds the GUI thread up to
// its bound: all of them at once would hold it that many times over, with no
// window, menu or quit answering meanwhile.
void TControllerList::ConnectAll() { StartAll(TAllCommand::Connect); }

void TControllerList::DisconnectAll() { StartAll(TAllCommand::Disconnect); }

bool TControllerList::PortWanted(TAllCommand command, PLumivex L)
{
    return command == TAllCommand::Connect ? L->CommHandle == nullptr : L->CommHandle != nullptr;
}

void TControllerList::StartAll(TAllCommand command)
{
    if (AllStopped) return;
    if (AllCommand != command) {
        AllQueue.clear();
        AllTaken.clear();
        AllCommand = command;
    }
    for (size_t k = 0; k < Lumivexes.size(); ++k) {
        PLumivex L = Lumivexes[k].get();
        TLumivexUser* user = UserOf(L);
        if (L == nullptr || user == nullptr || user->ConnectItem == nullptr || !PortWanted(command, L)) continue;
        QAction* item = user->ConnectItem;
        if (std::find(AllTaken.begin(), AllTaken.end(), item) != AllTaken.end()) continue;
        AllTaken.emplace_back(item);
        AllQueue.push_back({static_cast<int32_t>(k) + 1, item});
    }
    // A step under way (this click came from inside it) goes on when it ends.
    if (AllStepping) return;
    if (AllQueue.empty()) {
        AllCommand = TAllCommand::None;
        AllTaken.clear();
        return;
    }
    AllTmr->start();
}

void TControllerList::AllStep()
{
    const QPointer<TControllerList> self(this);
    while (!AllQueue.empty()) {
        const TAllStep step = AllQueue.front();
        AllQueue.pop_front();
        // Unplugged, listed again, connected or failed since the click: what
        // its item would do now is not what the command was for.
        PLumivex L = Slot(step.Com);
        TLumivexUser* user = UserOf(L);
        if (user == nullptr || user->ConnectItem != step.Item || !PortWanted(AllCommand, L)) continue;
        AllStepping = true;
        user->ConnectItem->trigger();
        if (self == nullptr) return;
        AllStepping = false;
        break;
    }
    if (AllQueue.empty()) {
        AllCommand = TAllCommand::None;
        AllTaken.clear();
        return;
    }
    if (!AllStopped) AllTmr->start();
}

void TControllerList::StopAll()
{
    AllStopped = true;
    AllTmr->stop();
    AllQueue.clear();
    AllTaken.clear();
    AllCommand = TAllCommand::None;
}

void TControllerList::ClickConnectItem(int32_t n)
{
    TLumivexUser* user = UserOf(Slot(n));
    if (user && user->ConnectItem) user->ConnectItem->trigger();
}

int32_t TControllerList::ListedCount() const
{
    return static_cast<int32_t>(std::count_if(Lumivexes.begin(), Lumivexes.end(), [](const auto& L) { return L != nullptr; }));
}

PLumivex TControllerList::ListedController(int32_t n) const
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L != nullptr && n-- == 0) return L;
    }
    return nullptr;
}

int32_t TControllerList::ConnectedCount() const
{
    return static_cast<int32_t>(
        std::count_if(Lumivexes.begin(), Lumivexes.end(), [](const auto& L) { return L && L->CommHandle; }));
}

PLumivex TControllerList::ConnectedController(int32_t n) const
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L != nullptr && L->CommHandle != nullptr && n-- == 0) return L;
    }
    return nullptr;
}

uint32_t TControllerList::MaxCycleTime() const
{
    uint32_t most = 0;
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L != nullptr) most = std::max(most, L->CycleTime);
    }
    return most;
}

void TControllerList::ShowAllChannelForms()
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        TLumivexUser* user = UserOf(L);
        if (L && L->CommHandle && user && user->CtrlForm) user->CtrlForm->BringChannelsToFront();
    }
}

void TControllerList::ShowAllTTLTimers()
{
    ShowAllTimers(lumivex::ShowAuxTimers, "The Lumivexs are now displaying their current TTL timer configurations.");
}

void TControllerList::ShowAllLEDTimers()
{
    ShowAllTimers(lumivex::ShowLEDTimers, "The Lumivexs are now displaying their current LED timer configurations.");
}

void TControllerList::ShowAllTimers(bool (*command)(PLumivex), const char* text)
{
    // Addressed by COM number: after the box each is found again.
    std::vector<int32_t> listed;
    for (int32_t i = 0; i < ListedCount(); ++i) {
        PLumivex L = ListedController(i);
        if (L == nullptr) continue;
        const int32_t n = UserOf(L) ? UserOf(L)->ComNumber : L->ComPort;
        listed.push_back(n);
        if (TLumivexUser* user = UserOf(L)) user->Busy |= BusyDisplay;
        command(L);
    }
    QPointer<TControllerList> self(this);
    const auto clear = qScopeGuard([&] {
        if (self == nullptr) return;
        for (int32_t n : listed)
            if (TLumivexUser* user = UserOf(Slot(n))) user->Busy &= ~BusyDisplay;
    });
    TBox box;
    box.caption = "Hardware Display Mode.";
    box.text = std::string(text) + "\n\r\n\rClick \"OK\" to exit display mode.";
    box.icon = TBoxIcon::Information;
    ShowBox(box);
}

TLumivexUser* TControllerList::ListedUser(PLumivex controller) const
{
    if (controller == nullptr) return nullptr;
    for (const auto& L : Lumivexes)
        if (L.get() == controller) return UserOf(controller);
    return nullptr;
}

TfLumivexCtrl* TControllerList::ListedWindow(PLumivex controller) const
{
    TLumivexUser* user = ListedUser(controller);
    return user ? user->CtrlForm : nullptr;
}

bool* TControllerList::UseAux(PLumivex controller)
{
    TLumivexUser* user = ListedUser(controller);
    return user ? &user->UseAux : nullptr;
}

bool* TControllerList::RunInclude(PLumivex controller)
{
    TLumivexUser* user = ListedUser(controller);
    return user ? &user->RunInclude : nullptr;
}

uint32_t TControllerList::Busy(PLumivex controller)
{
    TLumivexUser* user = ListedUser(controller);
    return user ? user->Busy : 0;
}

// The running state is the controller window's: it also hides and shows
// the channel windows.
void TControllerList::SetRunning(PLumivex controller, bool running)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) w->SetRunning(running);
}

void TControllerList::ShowLEDTimers(PLumivex controller)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) w->ShowLEDTimers();
}

void TControllerList::ShowAuxTimers(PLumivex controller)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) w->ShowAuxTimers();
}

void TControllerList::ShowController(PLumivex controller)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) {
        w->show();
        w->raise();
        w->activateWindow();
    }
}

}  // namespace lumivex

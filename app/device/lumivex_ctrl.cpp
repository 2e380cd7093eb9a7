#include "lumivex_ctrl.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace lumivex {

using namespace qn;

namespace {

constexpr uint64_t kFailFlags = QN_NOTIFY_ERROR_ABORT;
constexpr uint64_t kCloseFailFlags = QN_NOTIFY_SHOW | QN_NOTIFY_ERROR_ABORT;
constexpr size_t kSerialBuffer = 32;

void clear_timer(TLxTmr& t, PLumivex owner, int16_t number, bool is_led)
{
    t.Owner = owner;
    t.Number = number;
    t.IsLED = is_led;
    t.Enabled = 0;
    t.OnTime = 0;
    t.OffTime = 0;
}

THandBacks* g_hand_backs = nullptr;

// A line that owes nothing, has been asked nothing and has sent nothing
// that no reply accounts for.
void line_afresh(PLumivex L)
{
    L->StrayBytes = 0;
    L->OwedHeader = 0;
    L->OwedPayload = 0;
    L->OwedUntilNs = 0;
    L->SilentSinceNs = 0;
}

int64_t connect_failed(p_qn engine, PLumivex L, p_qn_str text)
{
    L->Connected = false;
    LetGo(engine, L);
    engine->error_push_str(engine, QN_ERR_READ, kFailFlags, text, 0);
    // The log sees notifications only, so it must name the step that failed.
    engine->local.notify_send(engine, kFailFlags, text);
    return QN_ERR_READ;
}

struct channel_read {
    bool (*read)(PLED);
    p_qn_str failure;
};

constexpr channel_read kChannelReads[] = {
    {ReadLEDName, "Lumivex connect failed to read LED name."},
    {ReadWavelength, "Lumivex connect failed to read LED wavelength."},
    {ReadLEDTimer1, "Lumivex connect failed to read LED timer 1."},
    {ReadLEDTimer2, "Lumivex connect failed to read LED timer 2."},
    {ReadFilter, "Lumivex connect failed to read filter data."},
    {ReadGain, "Lumivex connect failed to read LED gain."},
    {ReadUSBPercent, "Lumivex connect failed to read LED USB percent."},
    {ReadUSBBits, "Lumivex connect failed to read LED USB bits."},
};

// Returns the failure text of the first step that fails, nullptr when all
// succeeded. A step cut off by the connect's bound fails with its own text.
p_qn_str read_device(PLumivex L)
{
    if (!FlushUSB(L)) return "Lumivex error flushing USB buffers. Connect failed.";
    if (!ReadFirmware(L)) return "Lumivex connect failed to read firmware version.";
    if (!ReadLEDsPresent(L)) return "Lumivex connect failed to read LEDs present.";
    for (int i = 0; i < aux_count(*L); ++i) L->Aux[i].Present = i < kChannels && L->LEDs[i].Present;
    if (!ReadCycleTime(L)) return "Lumivex connect failed to read cycle time.";
    if (!ReadStatusBundle(L)) return "Lumivex connect failed to read status bundle.";
    for (int i = 0; i < aux_count(*L); ++i) {
        if (!L->Aux[i].Present) continue;
        if (!ReadAuxTimer1(&L->Aux[i])) return "Lumivex connect failed to read Aux timer 1.";
        if (!ReadAuxTimer2(&L->Aux[i])) return "Lumivex connect failed to read Aux timer 2.";
    }
    for (int i = 0; i < channel_count(*L); ++i)
        for (const channel_read& step : kChannelReads)
            if (!step.read(&L->LEDs[i])) return step.failure;
    return nullptr;
}

}  // namespace

void ClearLumivex(PLumivex L)
{
    L->Engine = nullptr;
    L->ComPort = -1;
    L->Modulet = nullptr;
    L->CommHandle = nullptr;
    L->Connected = false;
    L->ChannelCount = kChannels;
    L->AuxCount = kOutputs;
    L->DoCycle = false;
    L->OnUSBLog = nullptr;
    L->CycleTime = 0;
    L->SerialNumber = 0;
    std::strcpy(L->SerialText, "0x0000");
    L->ControllerRecord = nullptr;
    L->OnCommFail = nullptr;
    L->FlushDepth = 0;
    line_afresh(L);
    L->PortGone = false;
    L->FailureTold = false;
    L->PresenceKnown = false;
    for (int i = 0; i < aux_count(*L); ++i) {
        TAux& a = L->Aux[i];
        a.Index = static_cast<int16_t>(i);
        a.Present = false;
        a.Owner = L;
        for (int16_t j = 0; j < 2; ++j) clear_timer(a.Timers[j], L, j, false);
    }
    for (int i = 0; i < channel_count(*L); ++i) {
        TLED& c = L->LEDs[i];
        for (int16_t j = 0; j < 2; ++j) clear_timer(c.Timers[j], L, j, true);
        c.Present = false;
        c.Index = static_cast<int16_t>(i);
        c.Owner = L;
        c.USBBits = 0;
        c.USBPercent = 0.0;
        c.Wavelength = 0;
        c.LEDOn = 0;
        c.Ready = 0;
        c.HighGainAllowed = 0;
        c.GainFlag = 0;
        c.Filter.Centre = 500;
        c.Filter.Bandwidth = 10;
        c.Filter.StoredInHead = false;
        c.Filter.Valid = false;
        c.Filter.ShortOpen = true;
        c.Filter.LongOpen = true;
        c.Window = nullptr;
    }
}

int64_t LoadSerialNumber(p_qn engine, PLumivex L, p_qn_str serial, uint64_t* number)
{
    if (serial == nullptr) {
        if (number) *number = 0;
        L->SerialNumber = 0;
        std::strcpy(L->SerialText, "0x0000");
        return QN_OK;
    }
    p_qn_str out = L->SerialText;
    uint64_t size = kSerialBuffer;
    if (engine->str.into_buffer(engine, serial, &out, &size, 0, 0) != QN_OK) return QN_ERR_STRING;
    // The digits follow a "0x"; a shorter text has none (a one-digit USB
    // serial gives "7").
    p_qn_str digits = std::strlen(L->SerialText) > 2 ? L->SerialText + 2 : "";
    uint64_t value = engine->str.hex_to_uint(engine, digits);
    if (number) *number = value;
    L->SerialNumber = static_cast<uint32_t>(value);
    return QN_OK;
}

int64_t LumivexConnect(p_qn engine, void* modulet, int32_t comport, PLumivex L)
{
    if (engine == nullptr || L == nullptr) return QN_ERR_NULL;
    // The hand-back after a failure has a bound of its own.
    const ExchangeBound bound(kLumivexConnectBoundMs);
    if (L->CommHandle == nullptr) {
        int64_t r = engine->sys.comm_open_number(engine, comport, &L->CommHandle);
        if (r != QN_OK) {
            engine->error_push_str(engine, r, kFailFlags, "Lumivex connection failed.", 0);
            return r;
        }
        L->Engine = engine;
        L->ComPort = static_cast<int16_t>(comport);
        L->Modulet = modulet;
        line_afresh(L);
        L->PortGone = false;
        L->FailureTold = false;
    } else if (engine != L->Engine) {
        return connect_failed(engine, L, "Lumivex Engine sanity check failed.");
    } else if (comport != L->ComPort) {
        return connect_failed(engine, L, "Lumivex Comm port sanity check failed.");
    } else if (modulet != L->Modulet) {
        return connect_failed(engine, L, "Lumivex Modulet sanity check failed.");
    }
    if (p_qn_str failure = read_device(L)) return connect_failed(engine, L, failure);
    return QN_OK;
}

void CloseOnFailure(PLumivex L)
{
    if (L == nullptr || L->CommHandle == nullptr) return;
    p_qn engine = L->Engine ? L->Engine : cpEngine;
    if (engine) engine->sys.comm_close(engine, &L->CommHandle);
    L->CommHandle = nullptr;
}

namespace {

// What the hand-back sends a channel: on, and no high gain, scale or boost,
// each where the status says it is not so (`all`: whatever it says).
void restore(TLED& c, bool all)
{
    if (all || c.LEDOn != 1) {
        c.LEDOn = 1;
        SetLEDOn(&c);
    }
    if (all || c.HighGain == 1) {
        c.HighGain = 0;
        SetHighGain(&c);
    }
    if (all || c.Scale == 1) {
        c.Scale = 0;
        SetScale(&c);
    }
    if (all || c.Boost == 1) {
        c.Boost = 0;
        SetBoost(&c);
    }
}

void hand_back(PLumivex L)
{
    // Which channels to hand back: the fitted ones, every one while that is
    // not known.
    auto fitted = [L](int i) { return !L->PresenceKnown || L->LEDs[i].Present; };
    // What the program took goes back first, to every channel: a slow
    // device whose bound runs out meanwhile has its front panel back.
    for (int i = 0; i < channel_count(*L); ++i) {
        if (!fitted(i)) continue;
        L->LEDs[i].ControlMode = 0;
        SetControlMode(&L->LEDs[i]);
    }
    // The rest from what the device says now: an earlier status may be
    // out of date (a reload since, a front panel's change).
    const bool read = ReadStatusBundle(L);
    for (int i = 0; i < channel_count(*L); ++i) {
        if (!fitted(i)) continue;
        TLED& c = L->LEDs[i];
        if (read && c.ControlMode == 1) {
            c.ControlMode = 0;
            SetControlMode(&c);
        }
        restore(c, !read);
    }
}

// A hand-back's copy of its record: the port, the channels' state and what
// its line owes, but nothing of the windows.
std::unique_ptr<TLumivex> hand_back_copy(const TLumivex& L)
{
    auto copy = std::make_unique<TLumivex>(L);
    TLumivex& c = *copy;
    for (TLED& led : c.LEDs) {
        led.Owner = &c;
        led.Window = nullptr;
        for (TLxTmr& t : led.Timers) t.Owner = &c;
    }
    for (TAux& aux : c.Aux) {
        aux.Owner = &c;
        for (TLxTmr& t : aux.Timers) t.Owner = &c;
    }
    c.ControllerRecord = nullptr;
    c.OnUSBLog = nullptr;
    // A failure of the line during the hand-back ends it: told to nobody but
    // the engine's error list, the port closed.
    c.OnCommFail = CloseOnFailure;
    c.FailureTold = false;
    c.FlushDepth = 0;
    return copy;
}

// The record whose port was handed over: closed, owing nothing.
void handed_over(PLumivex L)
{
    L->CommHandle = nullptr;
    line_afresh(L);
}

}  // namespace

void LumivexClose(p_qn engine, PLumivex L)
{
    if (engine == nullptr || L == nullptr || L->CommHandle == nullptr) return;
    // Nothing cuts a hand-back but its bound; one on a hand-back thread keeps
    // what that thread watches.
    std::optional<HandingBack> uncut;
    if (!HandingBack::OnThisThread()) uncut.emplace();
    // Past it nothing more is handed back; the port is closed all the same.
    // Its own: what a failed exchange left of its bound says nothing of
    // whether the device still answers.
    const ExchangeBound bound(kLumivexCloseBoundMs, ExchangeBound::Own);
    try {
        hand_back(L);
    } catch (...) {
        engine->error_push_str(engine, QN_ABORT, kCloseFailFlags,
                               "Failed to elegantly close the comm connection to an Lumivex.", 0);
    }
    try {
        engine->sys.comm_close(engine, &L->CommHandle);
    } catch (...) {
        L->CommHandle = nullptr;
        engine->error_push_str(engine, QN_ABORT, kCloseFailFlags, "Failed to close the system comm port to an Lumivex.",
                               0);
    }
}

struct THandBacks::Entry {
    int32_t com = 0;
    std::unique_ptr<TLumivex> record;
    std::atomic<bool> gone{false};
    // Readable once gone: wakes the serial wait under way.
    int gone_fd = -1;
    std::thread thread;
    // Guarded by the lock.
    bool ended = false;
    ~Entry()
    {
        if (gone_fd >= 0) ::close(gone_fd);
    }
};

THandBacks::THandBacks(TEnded ended) : ended_(std::move(ended)) {}

THandBacks::~THandBacks()
{
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [this] {
        return std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->ended; });
    });
    Reap();
}

void THandBacks::Start(p_qn engine, PLumivex L)
{
    if (engine == nullptr || L == nullptr || L->CommHandle == nullptr) return;
    auto entry = std::make_shared<Entry>();
    entry->com = L->ComPort;
    entry->record = hand_back_copy(*L);
    entry->gone_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    handed_over(L);
    {
        std::lock_guard<std::mutex> g(lock_);
        Reap();
        try {
            entry->thread = std::thread([this, engine, entry] { Run(engine, entry); });
            entries_.push_back(entry);
            return;
        } catch (const std::system_error&) {
        }
    }
    // No thread to be had: here, then.
    const HandingBack uncut(&entry->gone, entry->gone_fd);
    LumivexClose(engine, entry->record.get());
}

void THandBacks::Run(p_qn engine, const std::shared_ptr<Entry>& entry)
{
    {
        const HandingBack uncut(&entry->gone, entry->gone_fd);
        try {
            LumivexClose(engine, entry->record.get());
        } catch (...) {
            CloseOnFailure(entry->record.get());
        }
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        entry->ended = true;
    }
    changed_.notify_all();
    // Told after it counts as ended, so that whoever is told finds it so.
    if (ended_) ended_(entry->com);
}

void THandBacks::Gone(int32_t com)
{
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& e : entries_) {
        if (e->com != com || e->ended) continue;
        e->gone.store(true);
        const uint64_t one = 1;
        if (e->gone_fd >= 0) (void)!::write(e->gone_fd, &one, sizeof one);
    }
}

bool THandBacks::Running(int32_t com)
{
    std::lock_guard<std::mutex> g(lock_);
    Reap();
    return std::any_of(entries_.begin(), entries_.end(), [com](const auto& e) { return e->com == com; });
}

bool THandBacks::Wait(int32_t com, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> g(lock_);
    const bool none = changed_.wait_until(g, deadline, [this, com] {
        return std::none_of(entries_.begin(), entries_.end(), [com](const auto& e) { return e->com == com && !e->ended; });
    });
    Reap();
    return none;
}

bool THandBacks::WaitAll(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> g(lock_);
    const bool all = changed_.wait_until(g, deadline, [this] {
        return std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->ended; });
    });
    Reap();
    return all;
}

void THandBacks::Reap()
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!(*it)->ended) {
            ++it;
            continue;
        }
        // It has ended but for its last words: a moment's wait.
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = entries_.erase(it);
    }
}

void InstallHandBacks(THandBacks* handBacks) { g_hand_backs = handBacks; }

void RemoveHandBacks(THandBacks* handBacks)
{
    if (g_hand_backs == handBacks) g_hand_backs = nullptr;
}

namespace {

void let_go(p_qn engine, PLumivex L, THandBacks* via)
{
    if (L == nullptr || L->CommHandle == nullptr) return;
    // A port that is gone has nothing to hand back to.
    if (L->PortGone) {
        CloseOnFailure(L);
        return;
    }
    if (L->Engine) engine = L->Engine;
    if (engine == nullptr) return;
    if (via) via->Start(engine, L);
    else LumivexClose(engine, L);
}

}  // namespace

void THandBacks::LetGo(p_qn engine, PLumivex L) { let_go(engine, L, this); }

void LetGo(p_qn engine, PLumivex L) { let_go(engine, L, g_hand_backs); }

}  // namespace lumivex

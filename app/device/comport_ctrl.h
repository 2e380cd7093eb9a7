// The light source's records and its serial protocol: frames out, replies in,
// one operation per device command. Runs on the main thread, and a hand-back
// on a thread of its own with a record of its own; reaches the port through
// the engine services copied into the globals below.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "qn_api.h"

namespace lumivex {

struct TLumivex;
using PLumivex = TLumivex*;

using TUSBLog = void (*)(PLumivex Lumivex, const char* str);
using TCommFail = void (*)(PLumivex Lumivex);

// Busy bits of a controller, kept by the main window's record of it.
inline constexpr uint32_t BusyCommFailed = 0x01;
inline constexpr uint32_t BusyDisplay = 0x02;
inline constexpr uint32_t BusyClosing = 0x04;
inline constexpr uint32_t BusyStoring = 0x08;
inline constexpr uint32_t BusyRunning = 0x10;
// Any of these keeps the controller window's status polling out.
inline constexpr uint32_t BusyPollMask = 0x1F;

inline constexpr int kChannels = 4;
inline constexpr int kOutputs = 4;
inline constexpr int kReplySize = 264;

// Every field starts zeroed so that no record is ever read indeterminate;
// ClearLumivex gives the empty state.
struct TLxTmr {
    PLumivex Owner = nullptr;
    int16_t Number = 0;
    bool IsLED = false;
    int64_t Enabled = 0;
    uint16_t OnTime = 0;
    uint16_t OffTime = 0;
};
using PLxTmr = TLxTmr*;

struct TLEDFilter {
    bool Valid = false;
    uint32_t Centre = 0;
    uint8_t Bandwidth = 0;
    bool ShortOpen = false;
    bool LongOpen = false;
    bool StoredInHead = false;
};

struct TLumivexParams {
    void* Handles[12] = {};
};

struct TLEDParams {
    void* Handles[11] = {};
};

// The characters of a channel's name that a light source keeps.
inline constexpr int kLEDNameChars = 8;

struct TLED {
    bool Present = false;
    PLumivex Owner = nullptr;
    int16_t Index = 0;
    TLxTmr Timers[2];
    double USBPercent = 0.0;
    double ReadPercent = 0.0;
    uint16_t USBBits = 0;
    double BundleRatio = 0.0;
    int64_t ControlMode = 0;
    int64_t LEDOn = 0;
    int64_t Ready = 0;
    int64_t Locked = 0;
    int64_t StatusBit3 = 0;
    int64_t StatusBit4 = 0;
    int64_t Scale = 0;
    int64_t HighGain = 0;
    int64_t GainFlag = 0;
    int64_t HighGainAllowed = 0;
    int64_t Boost = 0;
    uint32_t Wavelength = 0;
    uint8_t Red = 0;
    uint8_t Green = 0;
    uint8_t Blue = 0;
    char Name[kLEDNameChars + 1] = {};  // device bytes as they came; always ended
    TLEDFilter Filter;
    TLEDParams Params;
    void* Window = nullptr;
};
using PLED = TLED*;

struct TAux {
    bool Present = false;
    PLumivex Owner = nullptr;
    int16_t Index = 0;
    TLxTmr Timers[2];
};
using PAux = TAux*;

struct TLumivex {
    qn::p_qn Engine = nullptr;
    void* Modulet = nullptr;
    bool Connected = false;
    int16_t FirmwareHigh = 0;
    int16_t FirmwareLow = 0;
    uint32_t SerialNumber = 0;
    char SerialText[33] = {};
    int16_t ComPort = 0;
    void* CommHandle = nullptr;
    uint64_t ChannelCount = 0;
    TLED LEDs[kChannels];
    uint64_t AuxCount = 0;
    TAux Aux[kOutputs];
    bool DoCycle = false;
    uint32_t CycleTime = 0;
    uint8_t LastStatus = 0;
    uint8_t ReplySource = 0;
    TLumivexParams Params;
    uint8_t Reply[kReplySize] = {};
    void* ControllerRecord = nullptr;
    TUSBLog OnUSBLog = nullptr;
    TCommFail OnCommFail = nullptr;
    // How deep the transport's flushes are nested for this controller.
    int32_t FlushDepth = 0;
    // Bytes received since the last exchange that succeeded which no reply
    // accounts for (invalid headers, what a flush discarded).
    int64_t StrayBytes = 0;
    // The reply of an exchange that was cut (late past its read limit, or
    // ended by a bound or the quit) is still on its way: so many bytes of its
    // header, then of its payload (counted once its header is whole; the
    // status byte already taken in OwedStatus). The next exchange takes them
    // off the line first, by the reply's own length; one of the GUI thread
    // waits for them until OwedUntilNs (steady-clock ns: the cut read's own
    // limit, counted from the cut) and starts only once they came.
    int32_t OwedHeader = 0;
    int32_t OwedPayload = 0;
    uint8_t OwedStatus = 0;
    int64_t OwedUntilNs = 0;
    // Since when the light source has owed an answer and sent nothing
    // (steady-clock ns; 0: it has answered all it was asked). Past
    // kPortSilentMs its port has failed.
    int64_t SilentSinceNs = 0;
    // The port itself failed (hung up, an I/O error, the device gone): it is
    // closed, not handed back.
    bool PortGone = false;
    // A failure of this port was reported: the exchanges that follow on the
    // port let go of report nothing more, until it is opened again.
    bool FailureTold = false;
    // Which channels are fitted was read since the record was cleared.
    bool PresenceKnown = false;
};

// A light source that has owed an answer this long without sending a byte
// has failed, as a port that fails does; a reply merely late is no failure.
inline constexpr int64_t kPortSilentMs = 6000;

// The engine services, copied in by BindProtocol once the engine runs.
extern qn::p_qn cpEngine;
extern qn::f_qn_sys_comm_write cpCommWrite;
extern qn::f_qn_sys_comm_read cpCommRead;
extern qn::f_qn_str_sint_to_str cpSintToStr;
extern qn::f_qn_error_push_str cpErrorPushStr;
extern qn::f_qn_str_uint_to_hex cpUintToHex;
extern qn::f_qn_sys_sleep cpSleep;
extern qn::f_qn_sys_yield cpYield;
// Discards a port's stale input before a flush; the serial layer's from the
// start.
using f_comm_drain = int64_t (*)(void* handle, int64_t quiet_ms, int64_t max_ms);
extern f_comm_drain cpCommDrain;
// Bounds the thread's serial waits by a steady-clock deadline in ns (0
// lifts it), and tells whether that bound has passed; the serial layer's
// from the start. The serial layer keeps the one bound of the thread.
using f_comm_bound = int64_t (*)(int64_t deadline_ns);
extern f_comm_bound cpCommBound;
using f_comm_bound_passed = int (*)();
extern f_comm_bound_passed cpCommBoundPassed;
// The bytes the thread's last read took in, also when it ended short; the
// serial layer's from the start.
using f_comm_last_read = int64_t (*)();
extern f_comm_last_read cpCommLastRead;

// Fills every service copy above from `engine`, in that order. The program
// binds through it once its engine runs, and so do the tests, benchmarks and
// fuzz targets: a copy it missed shows in all of them.
void BindProtocol(qn::p_qn engine);

// Bounds every exchange of the calling thread, and the serial waits under
// them, by a deadline `ms` from its making until it goes: an exchange not
// begun by then sends nothing, one under way ends then, and a failure past
// it is no failure of the port (nothing is reported, no failure procedure is
// called). Nested, the earliest deadline holds: one counted from the
// outermost, unless the inner one is `Own`, which counts from itself alone
// (the close: a hand-back never gets what a failed exchange left of its
// bound). The connect, the close and the controller list around a whole
// connection make one each, and so does each status poll.
class ExchangeBound {
public:
    enum Kind { Nested, Own };
    explicit ExchangeBound(int64_t ms, Kind kind = Nested);
    ~ExchangeBound();
    ExchangeBound(const ExchangeBound&) = delete;
    ExchangeBound& operator=(const ExchangeBound&) = delete;

    // Whether the calling thread's exchanges are past their bound now.
    static bool Passed();

private:
    int64_t before_;
};

// The program's end, owned here and taken in order, never back: Running;
// Requested (a quit signal, "Quit", a log-out: an exchange of the GUI thread
// under way is cut and none starts, so that the program can take the request
// in hand); HandingBack (every light source is handed back, each on a thread
// of its own: nothing cuts a hand-back but its bound, however many signals
// follow); Ended. Any thread; RequestEnd also from a signal handler. A new
// run starts afresh (QuitReset).
enum class TQuitStep : int { Running, Requested, HandingBack, Ended };
TQuitStep QuitStep();
void RequestEnd();
void BeginHandBack();
void EndQuit();
void QuitReset();
// The request waits for the program: Requested.
bool QuitPending();

// The calling thread hands a light source back while this lives: no request
// to end cuts its exchanges or their serial waits, only its bound and, when
// given, `gone` (the port went away; `gone_fd`, -1 for none, becomes readable
// with it and wakes a wait under way).
class HandingBack {
public:
    explicit HandingBack(const std::atomic<bool>* gone = nullptr, int gone_fd = -1);
    ~HandingBack();
    HandingBack(const HandingBack&) = delete;
    HandingBack& operator=(const HandingBack&) = delete;
    static bool OnThisThread();

private:
    const std::atomic<bool>* before_;
    int watched_;
};

// The entries of ChannelCount and AuxCount that exist in the record.
inline int channel_count(const TLumivex& L)
{
    return L.ChannelCount < kChannels ? static_cast<int>(L.ChannelCount) : kChannels;
}
inline int aux_count(const TLumivex& L) { return L.AuxCount < kOutputs ? static_cast<int>(L.AuxCount) : kOutputs; }

// ------------------------------------------------------------ transport ---

void AppendHexByte(std::string& line, uint8_t value);
bool SendCommand(PLumivex Lumivex, const uint8_t* bytes, int16_t count);
bool ReadReply(PLumivex Lumivex, int16_t& Length, bool& Flushed);
bool Transact(PLumivex Lumivex, const uint8_t* bytes, uint32_t wait, int16_t count, int16_t expected);
// Transact in two halves, for exchanges with several controllers at once:
// the command is sent (false: it was not), then its reply is waited for,
// read and checked. Between the two the controller takes no other exchange.
bool BeginTransact(PLumivex Lumivex, const uint8_t* bytes, int16_t count);
bool EndTransact(PLumivex Lumivex, uint32_t wait, int16_t expected);
// Takes the rest of a cut exchange's reply off the line, by its own length,
// and what is left after it; false when the exchange to follow may not start
// (the rest did not come within its bound, the exchange's bound passed, a
// quit waits, the line babbles or failed). On a thread that hands the light
// source back, a rest that does not come within its bound is given up: the
// device is flushed and the exchange goes ahead.
// Transact does this first.
bool TakeOwedReply(PLumivex Lumivex);
// Whether a reply is owed (TakeOwedReply).
inline bool ReplyOwed(const TLumivex& L) { return L.OwedHeader > 0 || L.OwedPayload > 0; }

// ---------------------------------------------------------- controller ---

bool ReadFirmware(PLumivex Lumivex);
bool FlushUSB(PLumivex Lumivex);
bool ReadLEDsPresent(PLumivex Lumivex);
bool StoreSettings(PLumivex Lumivex);
bool StoreAllChannels(PLumivex Lumivex);
bool WriteCycleTime(PLumivex Lumivex);
bool ReadCycleTime(PLumivex Lumivex);
bool SetExternalTrigger(PLumivex Lumivex);
bool ShowLEDTimers(PLumivex Lumivex);
bool ShowAuxTimers(PLumivex Lumivex);
bool RunTimers(PLumivex Lumivex);
bool StopTimers(PLumivex Lumivex);
bool ReadStatusBundle(PLumivex Lumivex);
// ReadStatusBundle in the two halves of Transact.
bool BeginStatusBundle(PLumivex Lumivex);
bool EndStatusBundle(PLumivex Lumivex);
bool RevertSettings(PLumivex Lumivex);
// Controllers ended by nullptr; every one is started before any reply is read.
bool RunAllDevices(const PLumivex* Lumivexes);

// ------------------------------------------------------------- channel ---

bool SetLEDOn(PLED LED);
bool SetControlMode(PLED LED);
bool SetHighGain(PLED LED);
bool ReadGain(PLED LED);
bool WriteUSBPercent(PLED LED);
bool ReadUSBPercent(PLED LED);
bool ReadUSBBits(PLED LED);
bool SetScale(PLED LED);
bool Calibrate(PLED LED);
bool SetBoost(PLED LED);
bool WriteWavelength(PLED LED);
bool ReadWavelength(PLED LED);
bool WriteFilter(PLED LED);
bool ReadFilter(PLED LED);
bool WriteLEDName(PLED LED);
bool ReadLEDName(PLED LED);
bool WriteLEDTimer1(PLED LED);
bool ReadLEDTimer1(PLED LED);
bool ClearLEDTimer1(PLED LED);
bool WriteLEDTimer2(PLED LED);
bool ReadLEDTimer2(PLED LED);
bool ClearLEDTimer2(PLED LED);
bool StoreChannel(PLED LED);

// ------------------------------------------------------------- outputs ---

bool WriteAuxTimer1(PAux Aux);
bool ReadAuxTimer1(PAux Aux);
bool ClearAuxTimer1(PAux Aux);
bool WriteAuxTimer2(PAux Aux);
bool ReadAuxTimer2(PAux Aux);
bool ClearAuxTimer2(PAux Aux);

}  // namespace lumivex

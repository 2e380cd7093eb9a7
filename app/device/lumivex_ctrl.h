// Bringing a light source into contact and out of it again: the empty record,
// its serial number, the connect that reads the whole device state, the
// hand-back that gives the channels back to the front panel, and letting go
// of a light source, which hands it back on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "comport_ctrl.h"

namespace lumivex {

void ClearLumivex(PLumivex Lumivex);

// 5, or -100011 when the text does not fit; a nil text gives "0x0000" and 0.
int64_t LoadSerialNumber(qn::p_qn engine, PLumivex Lumivex, qn::p_qn_str serial, uint64_t* number);

// The longest a connect's exchanges may take in all. A sound light source
// needs a few milliseconds an exchange (53 of them), one paced on the wire
// with 40 ms of processing each about 2.3 s; the step that the bound cuts off
// fails the connect, as a failed one does, and the light source is then
// handed back under a bound of the hand-back's own.
inline constexpr int64_t kLumivexConnectBoundMs = 10000;
// The longest a hand-back may spend, counted from the hand-back itself
// wherever it runs. The port is closed anyway.
inline constexpr int64_t kLumivexCloseBoundMs = 10000;

// 5, the open's failure code, or -100104 when a step failed or the connect
// ran past its bound (the light source is then let go, LetGo).
int64_t LumivexConnect(qn::p_qn engine, void* modulet, int32_t comport, PLumivex Lumivex);

// The one hand-back, on the calling thread, within kLumivexCloseBoundMs of
// its own that no request to end cuts: USB control of every fitted channel
// (every channel, while which are fitted is not known) is released first;
// then each is switched on, without high gain, scale or boost, judged from
// the status it reads itself (all of it sent where it could read none); then
// the port is closed. Nothing is sent on a closed port.
void LumivexClose(qn::p_qn engine, PLumivex Lumivex);

// A failure procedure for hand-backs away from the GUI thread: closes the
// port, reports nothing.
void CloseOnFailure(PLumivex Lumivex);

// Every hand-back the program has under way, each on a thread of its own
// with a copy of its record, so that nothing the windows do meets it; the
// record itself reads its port closed as soon as it is handed over. `ended`
// is told each COM number whose hand-back has ended, on that hand-back's
// thread.
class THandBacks {
public:
    using TEnded = std::function<void(int32_t com)>;
    explicit THandBacks(TEnded ended = nullptr);
    // Waits for every hand-back (each ends at its bound).
    ~THandBacks();
    THandBacks(const THandBacks&) = delete;
    THandBacks& operator=(const THandBacks&) = delete;

    // Takes over the open port of `L` and hands it back (here, when no
    // thread can be had).
    void Start(qn::p_qn engine, PLumivex L);
    // LetGo through these hand-backs.
    void LetGo(qn::p_qn engine, PLumivex L);
    // COM n's port went away: its hand-back under way sends no more and ends.
    void Gone(int32_t com);
    // A hand-back of COM n has not ended.
    bool Running(int32_t com);
    // Waits until no hand-back of COM n is under way, or until `deadline`;
    // true when none is.
    bool Wait(int32_t com, std::chrono::steady_clock::time_point deadline);
    // Waits until every hand-back has ended, or until `deadline`; true when
    // all have.
    bool WaitAll(std::chrono::steady_clock::time_point deadline);

private:
    struct Entry;
    void Run(qn::p_qn engine, const std::shared_ptr<Entry>& entry);
    // Joins the threads of those that have ended; with the lock held.
    void Reap();

    TEnded ended_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Where LetGo hands light sources back: the program's THandBacks (the one
// installed last, until it is removed); none (the start) hands back on the
// calling thread. GUI thread.
void InstallHandBacks(THandBacks* handBacks);
void RemoveHandBacks(THandBacks* handBacks);

// Every way the program stops using a light source's open port ends here:
// a port that is gone is closed; any other is handed back, on a thread of its
// own when hand-backs are installed (the record's port reads closed at
// once), else here.
void LetGo(qn::p_qn engine, PLumivex Lumivex);

}  // namespace lumivex

/*
 * Runs a turn of status polls over several light sources and decides which sources poll alone and
 * which wait for a shared turn. PollStatusBundles fills in each TStatusPoll: Sent, Read, TookMs
 * and Own. TPollTurns keeps one Source record per Id in a map and one gate credit shared by all of
 * them. Due and Next choose Alone, Turn or Wait, and TakeTurn orders the sources that are waiting.
 * Took uses a poll's timing to move its source between backed off and full rate, and Held charges
 * slow holds against the credit.
 */
#include "status_polls.h"

#include <algorithm>
#include <chrono>

namespace lumivex {

namespace {

int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether an exchange may still go to the light source: a failure procedure
// closes its port.
bool open(const TStatusPoll& p) { return p.Lumivex != nullptr && p.Lumivex->CommHandle != nullptr; }

}  // namespace

void PollStatusBundles(std::vector<TStatusPoll>& polls)
{
    std::vector<int64_t> sent_us(polls.size(), 0);
    for (TStatusPoll& p : polls) {
        // Every field is reset first, so a poll that is passed over reads as not sent and not
        // read, with a time of zero.
        p.Sent = p.Read = p.Own = false;
        p.TookMs = 0;
    }
    // What a cut poll left on a line is taken off before any command goes
    // out, so that no one's reply waits behind it.
    for (TStatusPoll& p : polls) {
        if (!open(p)) continue;
        const ExchangeBound bound(kPollBoundMs);
        (void)TakeOwedReply(p.Lumivex);
    }
    for (size_t i = 0; i < polls.size(); ++i) {
        if (!open(polls[i])) continue;
        sent_us[i] = now_us();
        const ExchangeBound bound(kPollBoundMs);
        polls[i].Sent = BeginStatusBundle(polls[i].Lumivex);
    }
    // No slow poll's reply read so far in the turn.
    bool none_slow = true;
    for (size_t i = 0; i < polls.size(); ++i) {
        TStatusPoll& p = polls[i];
        if (!p.Sent || !open(p)) continue;
        {
            // Each poll's own bound, counted from its command.
            const ExchangeBound bound((sent_us[i] - now_us()) / 1000 + kPollBoundMs);
            p.Read = EndStatusBundle(p.Lumivex);
        }
        p.TookMs = (now_us() - sent_us[i]) / 1000;
        // Own is true only while no earlier reply in this turn took longer than kSlowPollMs. The
        // first slow reply makes every later poll's time not its own.
        p.Own = none_slow;
        none_slow = none_slow && p.TookMs <= kSlowPollMs;
    }
}

// ---------------------------------------------------------------- turns ---

void TPollTurns::Refill(int64_t now)
{
    // The first call only starts the clock, so no credit is added for time before it. A `now` that
    // does not move forward adds nothing.
    if (!CreditStarted) {
        CreditStarted = true;
        CreditAt = now;
    }
    if (now <= CreditAt) return;
    // The cap is kPollShare * kPollCreditMs, which is 5000. Since a slow millisecond costs 10
    // credit, a full credit covers a 500 ms hold at once.
    Credit = std::min(Credit + (now - CreditAt), kPollShare * kPollCreditMs);
    CreditAt = now;
}

TPollTurns::Step TPollTurns::Due(Id id, int64_t now)
{
    Source& s = Sources[id];
    // A prompt source never gets a WaitingSince mark. A new Id is created here with AtSpeed false,
    // so it always waits for its first turn.
    if (s.AtSpeed && !s.BackedOff) return {Step::Alone};
    if (s.WaitingSince < 0) s.WaitingSince = now;
    return Next(now);
}

TPollTurns::Step TPollTurns::Next(int64_t now)
{
    if (std::none_of(Sources.begin(), Sources.end(), [](const auto& s) { return s.second.WaitingSince >= 0; }))
        return {Step::None};
    const int64_t opens = GateOpensAt(now);
    if (opens <= now) return {Step::Turn};
    return {Step::Wait, opens};
}

void TPollTurns::StopWaiting(Id id)
{
    auto it = Sources.find(id);
    if (it != Sources.end()) it->second.WaitingSince = -1;
}

void TPollTurns::Remove(Id id) { Sources.erase(id); }

int64_t TPollTurns::GateOpensAt(int64_t now)
{
    Refill(now);
    // A credit of -c reopens the gate after c ms, because each ms adds one credit. For example, a
    // credit of -900 at `now` opens the gate at now + 900.
    return Credit < 0 ? now - Credit : now;
}

std::vector<TPollTurns::Id> TPollTurns::TakeTurn(int64_t now)
{
    (void)now;
    std::vector<std::pair<Id, Source*>> waiting;
    for (auto& [id, s] : Sources)
        if (s.WaitingSince >= 0) waiting.emplace_back(id, &s);
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        // An OwnAt of -1 sorts first, so a source whose time has never been its own goes ahead of
        // others with the same OrderMs.
        if (a.second->OrderMs != b.second->OrderMs) return a.second->OrderMs < b.second->OrderMs;
        if (a.second->OwnAt != b.second->OwnAt) return a.second->OwnAt < b.second->OwnAt;
        return a.second->WaitingSince < b.second->WaitingSince;
    });
    std::vector<Id> turn;
    for (auto& [id, s] : waiting) {
        s->WaitingSince = -1;
        turn.push_back(id);
    }
    return turn;
}

TPollTurns::Change TPollTurns::Took(Id id, int64_t ms, bool own, int64_t now)
{
    Source& s = Sources[id];
    // A time not its own places it behind the prompt ones and before the
    // slow ones.
    s.OrderMs = own ? ms : std::min(ms, kSlowPollMs);
    if (own) s.OwnAt = now;
    if (ms > kSlowPollMs) {
        s.AtSpeed = false;
        s.AtSpeedSince = -1;
        ++s.SlowInARow;
        if (s.BackedOff || s.SlowInARow < kSlowPollsInARow) return Change::None;
        s.BackedOff = true;
        return Change::BackedOff;
    }
    s.AtSpeed = true;
    s.SlowInARow = 0;
    if (!s.BackedOff) return Change::None;
    // The at-speed run is counted from the start of the first prompt poll. For example, a 50 ms
    // poll ending at 10000 sets 9950, and a prompt poll ending at 11950 or later brings the source
    // back to full rate.
    if (s.AtSpeedSince < 0) {
        s.AtSpeedSince = now - ms;
        return Change::None;
    }
    if (now - s.AtSpeedSince < kAtSpeedForMs) return Change::None;
    s.BackedOff = false;
    s.AtSpeedSince = -1;
    return Change::AtFullRate;
}

void TPollTurns::Held(int64_t ms, int64_t now)
{
    // The hold's own time refills as any time does.
    Refill(now - ms);
    if (ms > kSlowPollMs) Credit -= kPollShare * ms;
    Refill(now);
}

bool TPollTurns::BackedOff(Id id) const
{
    auto it = Sources.find(id);
    return it != Sources.end() && it->second.BackedOff;
}

bool TPollTurns::Waiting(Id id) const
{
    auto it = Sources.find(id);
    return it != Sources.end() && it->second.WaitingSince >= 0;
}

}  // namespace lumivex

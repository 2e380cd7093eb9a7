// The status polls of the connected light sources: how a turn of them runs,
// and TPollTurns, the one scheduler that tells a slow light source from a
// prompt one and gives the slow ones their turns through one gate.
//
// A prompt light source polls at its own rate, alone. A light source whose
// polls are not known to be at speed (a new one, one whose last poll was
// slow, one backed off) waits for a turn instead. At a turn every waiting
// light source polls, side by side: their commands all go out before any
// reply is read, so that a turn of many slow light sources holds the GUI
// thread about as long as one. Polls that hold the GUI thread longer than
// kSlowPollMs spend the gate's credit, which grows by one tenth of the time
// that passes (a hold of h leaves the gate shut for nine times h once the
// credit is spent): so slow polls together hold the GUI thread at most a
// tenth of the time, however many light sources there are, while a prompt
// source's rare slow poll (a busy machine) is covered by the credit.
//
// Time is steady-clock milliseconds, handed in by the caller. GUI thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "comport_ctrl.h"

namespace lumivex {

// A poll (its command to its reply) slower than this is slow.
inline constexpr int64_t kSlowPollMs = 100;
// A light source backs off after this many slow polls in a row: one slow
// poll is the machine as often as the light source.
inline constexpr int kSlowPollsInARow = 3;
// A backed-off light source polls at its full rate again once its polls have
// answered within kSlowPollMs for this long in a row.
inline constexpr int64_t kAtSpeedForMs = 2000;
// Slow polls together hold the GUI thread at most 1 / kPollShare of the time.
inline constexpr int64_t kPollShare = 10;
// Each poll ends within this of its command; a reply still to come then is
// owed, and taken off the line before the light source's next exchange.
// Above the longest a reply's header may take (700 ms) and its payload after.
inline constexpr int64_t kPollBoundMs = 1000;
// The gate's credit when no slow poll held the GUI thread for a while: the
// hold it lets through at once.
inline constexpr int64_t kPollCreditMs = 500;

// One light source's poll in a turn; Sent, Read and TookMs are filled in.
struct TStatusPoll {
    PLumivex Lumivex = nullptr;
    // Its command went out, and its status bundle came back whole.
    bool Sent = false;
    bool Read = false;
    // From its command to the end of its reply (or of the wait for it).
    int64_t TookMs = 0;
    // TookMs is its own time: no slow poll's reply was read before its own
    // in the turn. Otherwise it may be the wait for that one rather than its
    // own time.
    bool Own = false;
};

// Polls the light sources of `polls` side by side, in their order: first
// each one's owed reply is taken off its line, then every command goes out,
// then every reply is read, each within kPollBoundMs of its command. A light
// source whose port closed meanwhile is passed over.
void PollStatusBundles(std::vector<TStatusPoll>& polls);

class TPollTurns {
public:
    using Id = const void*;
    enum class Change { None, BackedOff, AtFullRate };
    // What to do next: poll the light source alone now, start a turn now,
    // wait for the gate until `At`, or nothing (no one waits).
    struct Step {
        enum Kind { Alone, Turn, Wait, None } Kind;
        int64_t At = 0;
    };

    // `id`'s poll is due at `now`: it polls at once, alone, or waits for a
    // turn, which may start now (an unknown `id` is a new light source).
    Step Due(Id id, int64_t now);
    // After polls, and when the gate's wait is over: a turn, or the wait.
    Step Next(int64_t now);
    // `id` waits no more (its polling stopped), or is gone.
    void StopWaiting(Id id);
    void Remove(Id id);

    // When the gate opens; `now` when it is open.
    int64_t GateOpensAt(int64_t now);
    // Every waiting light source, in the order its poll goes in the turn:
    // the one that answered quickest last first, then the one whose time was
    // last its own longest ago, then the one waiting longest. The replies
    // are read in this order, so that a poll's time is its own rather than
    // the wait for a slower one; a light source whose time was not its own
    // may be quicker than that, and goes next time before every slow one.
    // They wait no more.
    std::vector<Id> TakeTurn(int64_t now);

    // `id`'s poll took `ms`, ending at `now`; `own`: as TStatusPoll's.
    // Whether it backed off or came back to its full rate. (A time that was
    // not its own is at most the wait for a slow one read before it, which
    // goes behind it next time.)
    Change Took(Id id, int64_t ms, bool own, int64_t now);
    // Polls (a turn, or a poll alone) held the GUI thread `ms` up to `now`.
    void Held(int64_t ms, int64_t now);

    bool BackedOff(Id id) const;
    bool Waiting(Id id) const;

private:
    struct Source {
        // A poll at speed since it came, and none slow since.
        bool AtSpeed = false;
        int SlowInARow = 0;
        bool BackedOff = false;
        int64_t AtSpeedSince = -1;
        // Its place in a turn: the time of its last poll, at most
        // kSlowPollMs when that may not have been its own.
        int64_t OrderMs = 0;
        // When a poll's time was last its own (-1: never).
        int64_t OwnAt = -1;
        int64_t WaitingSince = -1;
    };
    void Refill(int64_t now);

    std::unordered_map<Id, Source> Sources;
    // The gate's credit in ms of time passing: each ms adds one, each ms of
    // a slow hold takes kPollShare; the gate is open from 0 up.
    int64_t Credit = kPollShare * kPollCreditMs;
    int64_t CreditAt = 0;
    bool CreditStarted = false;
};

}  // namespace lumivex

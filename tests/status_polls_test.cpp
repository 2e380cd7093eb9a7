// Status polls: the turns of slow light sources, played on a model clock
// with light sources whose replies take a given time (who polls when, how
// long the GUI thread is held), the rule that tells a slow light source from
// a prompt one, and a turn's polls against the simulator on pseudo-terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "status_polls.h"

namespace {

using namespace lumivex;
using Change = TPollTurns::Change;
using Step = TPollTurns::Step;

// ------------------------------------------------------------- the model ---

// A light source of the model: each poll's reply takes latency(now) ms; its
// timer ticks every `interval` ms once it is connected at `from`.
struct ModelLamp {
    std::function<int64_t(int64_t now)> latency;
    int64_t interval = 25;
    int64_t from = 0;
    // When each poll ended, and the changes of rate it brought.
    std::vector<int64_t> polls = {};
    std::vector<Change> changes = {};
};

ModelLamp answering_in(int64_t ms, int64_t interval = 25, int64_t from = 0)
{
    return {[ms](int64_t) { return ms; }, interval, from};
}

// The program's GUI thread as the controller windows drive it: a timer tick
// asks the turns, a poll or a turn holds the thread for its replies (the
// replies of a turn come side by side; each one read takes a millisecond
// more), and the gate's timer starts the next turn.
class Model {
public:
    explicit Model(std::vector<ModelLamp> lamps) : lamps(std::move(lamps))
    {
        for (const ModelLamp& l : this->lamps) next_tick.push_back(l.from + l.interval);
    }

    void run_until(int64_t end)
    {
        for (;;) {
            size_t lamp = lamps.size();
            int64_t at = gate_at;
            for (size_t i = 0; i < lamps.size(); ++i)
                if (at < 0 || next_tick[i] < at) {
                    at = next_tick[i];
                    lamp = i;
                }
            if (at > end) return;
            now = std::max(now, at);
            if (lamp == lamps.size()) {
                gate_at = -1;
                step(turns.Next(now), lamp);
            } else {
                // A tick missed while the thread was held comes once, late.
                next_tick[lamp] = now + lamps[lamp].interval;
                step(turns.Due(&lamps[lamp], now), lamp);
            }
        }
    }

    // Polls per lamp, those that ended from `from` on.
    std::vector<size_t> counts(int64_t from = 0) const
    {
        std::vector<size_t> out;
        for (const ModelLamp& l : lamps)
            out.push_back(static_cast<size_t>(
                std::count_if(l.polls.begin(), l.polls.end(), [&](int64_t t) { return t >= from; })));
        return out;
    }
    // The longest a lamp went without a poll, from its connect to `end`.
    int64_t longest_unpolled(const ModelLamp& l, int64_t end) const
    {
        int64_t last = l.from, longest = 0;
        for (int64_t t : l.polls) {
            longest = std::max(longest, t - last);
            last = t;
        }
        return std::max(longest, end - last);
    }

    TPollTurns turns;
    std::vector<ModelLamp> lamps;
    int64_t now = 0;
    // The GUI thread held by polls longer than a slow poll, and the longest.
    int64_t slow_held = 0;
    int64_t longest_hold = 0;

private:
    void step(Step s, size_t alone)
    {
        switch (s.Kind) {
        case Step::Alone: poll({alone}); break;
        case Step::Turn: {
            std::vector<size_t> turn;
            for (TPollTurns::Id id : turns.TakeTurn(now)) turn.push_back(static_cast<const ModelLamp*>(id) - lamps.data());
            poll(turn);
            break;
        }
        case Step::Wait: gate_at = s.At; break;
        case Step::None: gate_at = -1; break;
        }
    }

    // The commands go out together and the replies are read in the turn's
    // order, each read taking a millisecond: a poll's time is its own, or
    // the wait for a slower one read before it. It is told as its own while
    // no slow poll was read before it.
    void poll(const std::vector<size_t>& which)
    {
        const int64_t start = now;
        std::vector<int64_t> took;
        std::vector<bool> own;
        int64_t read_from = 0;
        bool none_slow = true;
        for (size_t i : which) {
            read_from = std::max(read_from, lamps[i].latency(start)) + 1;
            took.push_back(read_from);
            own.push_back(none_slow);
            none_slow = none_slow && read_from <= kSlowPollMs;
        }
        now = start + read_from;
        for (size_t k = 0; k < which.size(); ++k) {
            ModelLamp& l = lamps[which[k]];
            l.polls.push_back(now);
            const Change c = turns.Took(&l, took[k], own[k], now);
            if (c != Change::None) l.changes.push_back(c);
        }
        turns.Held(read_from, now);
        if (read_from > kSlowPollMs) slow_held += read_from;
        longest_hold = std::max(longest_hold, read_from);
        step(turns.Next(now), lamps.size());
    }

    std::vector<int64_t> next_tick;
    int64_t gate_at = -1;
};

std::string list(const std::vector<size_t>& v)
{
    std::string s;
    for (size_t n : v) s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

constexpr int64_t kMinute = 60000;

// Eight light sources whose polls take 550 ms: each is polled at least every
// 15 s, and their polls together hold the GUI thread about a tenth of the
// time (the credit and one turn beyond it, at most).
TEST(PollTurns, EightSlowLightSourcesAreEachPolledOftenWithinATenthOfTheTime)
{
    std::vector<ModelLamp> lamps;
    for (int i = 0; i < 8; ++i) lamps.push_back(answering_in(550));
    Model m(std::move(lamps));
    m.run_until(kMinute);
    for (const ModelLamp& l : m.lamps)
        EXPECT_LE(m.longest_unpolled(l, kMinute), 15000) << "polls per light source " << list(m.counts());
    EXPECT_LE(m.slow_held, kMinute / kPollShare + kPollCreditMs + m.longest_hold)
        << "polls per light source " << list(m.counts());
    EXPECT_LE(m.longest_hold, 600);
}

// Slow light sources polled at different rates, or at the same, take turns
// alike: once each has been polled (the credit may let the first poll twice
// before the others are connected), none is polled more than once more than
// another.
TEST(PollTurns, SlowLightSourcesGetTheirTurnsFairlyWhateverTheirIntervals)
{
    struct Case {
        const char* name;
        std::vector<int64_t> intervals;
    };
    const Case cases[] = {{"every 1000 ms and every 25 ms", {1000, 25}},
                          {"every 25 ms and every 1000 ms", {25, 1000}},
                          {"three every 25 ms", {25, 25, 25}},
                          {"every 25, 100 and 400 ms", {25, 100, 400}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ModelLamp> lamps;
        for (int64_t interval : c.intervals) lamps.push_back(answering_in(550, interval));
        Model m(std::move(lamps));
        m.run_until(kMinute);
        int64_t all_polled = 0;
        for (const ModelLamp& l : m.lamps) {
            ASSERT_FALSE(l.polls.empty()) << "polls per light source " << list(m.counts());
            all_polled = std::max(all_polled, l.polls.front());
        }
        const std::vector<size_t> n = m.counts(all_polled + 1);
        EXPECT_LE(*std::max_element(n.begin(), n.end()) - *std::min_element(n.begin(), n.end()), 1u)
            << "polls per light source since each was polled " << list(n) << ", in all " << list(m.counts());
        EXPECT_GE(*std::min_element(n.begin(), n.end()), 6u) << list(n);
    }
}

// Twelve slow light sources connected one after another within a second and
// a half: each has its first poll within seconds, and from then on none goes
// unpolled for a minute, nor for a quarter of one.
TEST(PollTurns, ManySlowLightSourcesConnectedAtOnceAreEachPolledSoon)
{
    std::vector<ModelLamp> lamps;
    for (int i = 0; i < 12; ++i) lamps.push_back(answering_in(550, 25, 125 * i));
    Model m(std::move(lamps));
    m.run_until(kMinute);
    for (const ModelLamp& l : m.lamps) {
        ASSERT_FALSE(l.polls.empty()) << "polls per light source " << list(m.counts());
        EXPECT_LE(l.polls.front() - l.from, 10000) << "polls per light source " << list(m.counts());
        EXPECT_LE(m.longest_unpolled(l, kMinute), 15000) << "polls per light source " << list(m.counts());
    }
}

// A prompt light source whose poll the machine delays now and then (one in
// two seconds, 150 ms late) is never backed off and keeps its rate: the
// credit covers the delayed poll, and its next poll is at speed.
TEST(PollTurns, APromptLightSourceOnABusyMachineKeepsItsFullRate)
{
    ModelLamp busy{[](int64_t now) { return now % 2000 < 25 ? 150 : 3; }, 25, 0};
    Model m({busy, answering_in(3)});
    m.run_until(kMinute);
    EXPECT_TRUE(m.lamps[0].changes.empty()) << "backed off on a busy machine";
    EXPECT_GE(m.lamps[0].polls.size(), m.lamps[1].polls.size() * 95 / 100)
        << "polls " << list(m.counts()) << " against the same light source on an idle machine";
}

// A backed-off light source that is prompt again comes back to its full rate
// beside slow ones: its reply is read before theirs, so its poll's time is
// its own.
TEST(PollTurns, ALightSourcePromptAgainComesBackBesideSlowOnes)
{
    constexpr int64_t kPromptFrom = 20000;
    // Its timer ticks before or after theirs.
    for (size_t at : {0u, 3u}) {
        SCOPED_TRACE(at);
        std::vector<ModelLamp> lamps;
        for (int i = 0; i < 3; ++i) lamps.push_back(answering_in(550));
        lamps.insert(lamps.begin() + static_cast<std::ptrdiff_t>(at),
                     {[](int64_t now) -> int64_t { return now < kPromptFrom ? 550 : 3; }, 25, 0});
        Model m(std::move(lamps));
        m.run_until(kMinute);
        EXPECT_EQ(m.lamps[at].changes, (std::vector<Change>{Change::BackedOff, Change::AtFullRate}));
        // At its full rate it polls alone between the turns, many times a
        // second.
        EXPECT_GE(m.counts(kMinute - 10000)[at], 100u) << "polls in the last 10 s " << list(m.counts(kMinute - 10000));
    }
}

// A poll that hits its bound: the turn holds the GUI thread no longer than
// the bound, and light sources beside it are still polled often.
TEST(PollTurns, ALightSourceAtItsBoundHoldsATurnNoLongerThanTheBound)
{
    std::vector<ModelLamp> lamps{answering_in(kPollBoundMs)};
    for (int i = 0; i < 3; ++i) lamps.push_back(answering_in(550));
    Model m(std::move(lamps));
    m.run_until(kMinute);
    EXPECT_LE(m.longest_hold, kPollBoundMs + 10);
    for (const ModelLamp& l : m.lamps) EXPECT_LE(m.longest_unpolled(l, kMinute), 15000) << list(m.counts());
}

// Which polls back a light source off and bring it back: `ms` is each
// poll's time, one poll every 100 ms.
TEST(PollTurns, ALightSourceBacksOffAfterSlowPollsInARowAndComesBackAfterTwoSecondsAtSpeed)
{
    struct Case {
        const char* name;
        std::vector<int64_t> ms;
        std::vector<Change> changes;
        bool backed_off;
    };
    const std::vector<int64_t> at_speed_3s(31, 5);
    auto then = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"one slow poll", {5, 300, 5, 5}, {}, false},
        {"two in a row", {300, 300, 5, 300, 300, 5}, {}, false},
        {"three in a row", {300, 300, 300}, {Change::BackedOff}, true},
        {"back after 2 s at speed", then({300, 300, 300}, at_speed_3s), {Change::BackedOff, Change::AtFullRate},
         false},
        {"not after one poll at speed", {300, 300, 300, 5, 300, 5, 5}, {Change::BackedOff}, true},
        {"slow one poll in three stays backed off",
         then({300, 300, 300}, {5, 5, 300, 5, 5, 300, 5, 5, 300, 5, 5, 300, 5, 5, 300, 5, 5, 300, 5, 5, 300, 5, 5, 300}),
         {Change::BackedOff}, true},
        {"slow again after coming back", then(then({300, 300, 300}, at_speed_3s), {300, 300, 300}),
         {Change::BackedOff, Change::AtFullRate, Change::BackedOff}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPollTurns turns;
        int id = 0;
        std::vector<Change> changes;
        int64_t now = 0;
        for (int64_t ms : c.ms) {
            now += 100;
            const Change change = turns.Took(&id, ms, true, now);
            if (change != Change::None) changes.push_back(change);
        }
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(turns.BackedOff(&id), c.backed_off);
    }
}

// A new light source, or one whose last poll was slow, waits for a turn; one
// at speed polls alone. A turn takes everyone waiting, quickest first, and
// the gate then stays shut nine times the turn's hold once the credit is
// spent.
TEST(PollTurns, WhoWaitsAndHowLongTheGateStaysShut)
{
    TPollTurns turns;
    int a = 0, b = 0, c = 0;
    int64_t now = 1000;
    EXPECT_EQ(turns.Due(&a, now).Kind, Step::Turn) << "a new one waits for a turn, open at once";
    EXPECT_EQ(turns.TakeTurn(now), std::vector<TPollTurns::Id>{&a});
    EXPECT_EQ(turns.Took(&a, 5, true, now + 5), Change::None);
    turns.Held(5, now + 5);
    EXPECT_EQ(turns.Due(&a, now + 30).Kind, Step::Alone) << "at speed";

    // b slow, c new: both wait; the credit lets b's turn through.
    now = 2000;
    ASSERT_EQ(turns.Due(&b, now).Kind, Step::Turn);
    ASSERT_EQ(turns.TakeTurn(now).size(), 1u);
    turns.Took(&b, 400, true, now + 400);
    turns.Held(400, now + 400);
    now += 400;
    EXPECT_EQ(turns.Next(now).Kind, Step::None);
    EXPECT_EQ(turns.Due(&b, now).Kind, Step::Turn) << "the credit of 500 ms covers a hold of 400";
    EXPECT_EQ(turns.Due(&c, now).Kind, Step::Turn);
    EXPECT_EQ(turns.TakeTurn(now), (std::vector<TPollTurns::Id>{&c, &b})) << "the quickest last time first";
    turns.Took(&c, 0, true, now + 400);
    turns.Took(&b, 400, true, now + 400);
    turns.Held(400, now + 400);
    now += 400;
    ASSERT_EQ(turns.Due(&b, now).Kind, Step::Wait);
    // The credit was 500 - 400 + 40 = 140 ms of hold; the second turn took
    // 400 - 40 more: shut until 2200 ms of time have given the rest back.
    const int64_t opens = turns.GateOpensAt(now);
    EXPECT_EQ(opens, now + 10 * (400 - 140) - 400);
    EXPECT_EQ(turns.Next(opens - 1).Kind, Step::Wait);
    EXPECT_EQ(turns.Next(opens).Kind, Step::Turn);
    EXPECT_EQ(turns.Due(&a, now).Kind, Step::Alone) << "a prompt one never waits for the gate";

    turns.StopWaiting(&b);
    EXPECT_FALSE(turns.Waiting(&b));
    EXPECT_EQ(turns.Next(now).Kind, Step::None);
}

// ------------------------------------------------- a turn's polls, for real

std::vector<std::string> g_traffic;

void usb_log(PLumivex L, const char* line) { g_traffic.push_back(std::to_string(L->ComPort) + " " + line); }

int g_comm_fails = 0;

void comm_fail(PLumivex L)
{
    ++g_comm_fails;
    L->Engine->sys.comm_close(L->Engine, &L->CommHandle);
}

class TurnPolls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumisim::take_errors(e);
        BindProtocol(e);
        g_traffic.clear();
        g_comm_fails = 0;
    }
    void TearDown() override
    {
        for (auto& p : ports) p->sim().set_log_sink(nullptr);
        for (auto& L : records)
            if (L->CommHandle) e->sys.comm_close(e, &L->CommHandle);
    }
    // A light source on a port of its own, its record connected to it.
    PLumivex add(const std::vector<lumisim::Fault>& faults)
    {
        ports.push_back(std::make_unique<lumisim::SimulatedPort>());
        for (const lumisim::Fault& f : faults) ports.back()->sim().add_fault(f);
        records.push_back(std::make_unique<TLumivex>());
        PLumivex L = records.back().get();
        ClearLumivex(L);
        EXPECT_EQ(e->sys.comm_open_number(e, ports.back()->com(), &L->CommHandle), qn::QN_OK);
        L->Engine = e;
        L->ComPort = static_cast<int16_t>(ports.back()->com());
        L->ChannelCount = 4;
        L->OnCommFail = comm_fail;
        L->OnUSBLog = usb_log;
        return L;
    }

    qn::p_qn e = nullptr;
    std::vector<std::unique_ptr<lumisim::SimulatedPort>> ports;
    // A reply has left a simulator whose log the test watches.
    std::mutex replied_lock;
    std::condition_variable replied_changed;
    bool replied = false;
    std::vector<std::unique_ptr<TLumivex>> records;
};

// Three light sources answering 300 ms late: every command goes out before
// any reply is read, so that the turn waits for the three side by side.
TEST_F(TurnPolls, EveryCommandGoesOutBeforeAnyReplyIsRead)
{
    const lumisim::Fault late{lumisim::FaultKind::delay, 0x0148, 1, true, 300};
    std::vector<TStatusPoll> polls;
    for (int i = 0; i < 3; ++i) polls.push_back({add({late})});
    PollStatusBundles(polls);
    for (const TStatusPoll& p : polls) {
        EXPECT_TRUE(p.Sent);
        EXPECT_TRUE(p.Read);
        EXPECT_GE(p.TookMs, 300);
    }
    size_t commands = 0;
    for (const std::string& line : g_traffic) {
        if (line.find("I/P") != std::string::npos) break;
        commands += line.find("O/P") != std::string::npos;
    }
    EXPECT_EQ(commands, 3u) << "commands out before the first reply was read";
    EXPECT_EQ(g_comm_fails, 0);
}

// A slow light source's reply read first: the prompt ones' times behind it,
// the wait for the slow one, are told as not their own.
TEST_F(TurnPolls, ATimeThatWasTheWaitForAnotherIsToldApart)
{
    std::vector<TStatusPoll> polls{{add({{lumisim::FaultKind::delay, 0x0148, 1, true, 300}})}, {add({})}, {add({})}};
    PollStatusBundles(polls);
    ASSERT_TRUE(polls[0].Read && polls[1].Read && polls[2].Read);
    EXPECT_TRUE(polls[0].Own);
    EXPECT_GE(polls[0].TookMs, 300);
    for (size_t i : {1u, 2u}) {
        EXPECT_FALSE(polls[i].Own) << i;
        EXPECT_GE(polls[i].TookMs, 299) << i;
    }
    // Alone, a prompt one's time is its own.
    std::vector<TStatusPoll> alone{{polls[1].Lumivex}};
    PollStatusBundles(alone);
    EXPECT_TRUE(alone[0].Own);
}

// A reply dribbled at 60 ms a byte would take 2.1 s: the poll ends within
// its bound, and the port has not failed. Cut at the bound, its reply is
// owed: once it has come, the next poll takes it off the line first and
// reads its own. (A busy machine may stall the simulator past the serial
// layer's limit between two bytes, 250 ms: the poll then ends there, and the
// reply is flushed instead.)
TEST_F(TurnPolls, APollEndsWithinItsBoundAndTheLineIsInStepAfter)
{
    PLumivex L = add({{lumisim::FaultKind::dribble, 0x0148, 1, false, 60}});
    ports[0]->sim().set_log_sink([this](const lumisim::LogEntry& entry) {
        if (entry.kind != lumisim::LogEntry::Kind::reply) return;
        std::lock_guard<std::mutex> g(replied_lock);
        replied = true;
        replied_changed.notify_all();
    });
    std::vector<TStatusPoll> polls{{L}};
    const auto t0 = std::chrono::steady_clock::now();
    PollStatusBundles(polls);
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(polls[0].Sent);
    EXPECT_FALSE(polls[0].Read);
    EXPECT_LT(took, kPollBoundMs + 1000) << "held past its bound";
    EXPECT_EQ(g_comm_fails, 0);
    if (!ReplyOwed(*L)) return;

    {
        std::unique_lock<std::mutex> g(replied_lock);
        ASSERT_TRUE(replied_changed.wait_for(g, std::chrono::seconds(20), [&] { return replied; }));
    }
    PollStatusBundles(polls);
    EXPECT_TRUE(polls[0].Read);
    EXPECT_EQ(g_comm_fails, 0);
}

// A light source whose port is closed is passed over: nothing is written to
// it and no failure is reported; the others are polled.
TEST_F(TurnPolls, ALightSourceWithItsPortClosedIsPassedOver)
{
    PLumivex closed = add({});
    PLumivex open = add({});
    e->sys.comm_close(e, &closed->CommHandle);
    std::vector<TStatusPoll> polls{{closed}, {open}};
    PollStatusBundles(polls);
    EXPECT_FALSE(polls[0].Sent);
    EXPECT_TRUE(polls[1].Read);
    EXPECT_EQ(g_comm_fails, 0);
    EXPECT_TRUE(lumisim::take_errors(e).empty());
}

}  // namespace

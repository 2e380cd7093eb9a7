// The system module's calendar services and its process-wide time stamps,
// through the slots its installer fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "qn_system_internal.h"
#include "test_engine.h"

namespace qn::test {
namespace {

using ::testing::IsEmpty;

// A time of day is stored as a fraction of one day, so a count of milliseconds divided by this
// gives the value; for example, noon is 43200000 / 86400000 = 0.5.
constexpr double kMsDay = 86400000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test calls the time services through the function slots in the engine's sys table, which
// install_time fills. A test that overwrites a slot therefore changes what the other services
// reach through that slot.
class TimeServices : public EngineCase {
protected:
    void SetUp() override
    {
        EngineCase::SetUp();
        // Runs after the base SetUp, on the engine that the base leaves in e, so every test starts
        // with the installed slots.
        sys::install_time(e.get());
    }
    p_qn engine() const { return e.get(); }
    auto& sys() const { return e->sys; }

    // Builds the list of exactly one pushed record that a refused call is expected to leave: the
    // error code, the sub code scode, 0 and empty text in the other fields.
    std::vector<pushed> pushed_once(int64_t code, uint64_t scode) { return {{code, 0, scode, ""}}; }
};

// ------------------------------------------------------------ calendar ---

TEST_F(TimeServices, EncodeTime)
{
    // Each field is reduced modulo 65536 before range checks. So (1<<32)+3 becomes 3, 65536+4
    // becomes 4 and a msec of 65536 becomes 0, giving 3*3600000 + 4*60000 = 11040000 ms.
    // UINT64_MAX becomes 65535 and is refused.
    struct {
        uint64_t hour, min, sec, msec;
        int64_t result;
        double ms;  // of the day; unused when refused
    } cases[] = {
        {0, 0, 0, 0, QN_OK, 0},
        {0, 0, 0, 1, QN_OK, 1},
        {12, 0, 0, 0, QN_OK, 43200000},
        {23, 59, 59, 999, QN_OK, 86399999},
        // Each number is taken modulo 65536 first.
        {65537, 0, 0, 0, QN_OK, 3600000},
        {(1ULL << 32) + 3, 65536 + 4, 0, 65536, QN_OK, 3 * 3600000 + 4 * 60000},
        {24, 0, 0, 0, QN_ERR_VALUE, 0},
        {0, 60, 0, 0, QN_ERR_VALUE, 0},
        {0, 0, 60, 0, QN_ERR_VALUE, 0},
        {0, 0, 0, 1000, QN_ERR_VALUE, 0},
        {65536 + 24, 0, 0, 0, QN_ERR_VALUE, 0},
        {UINT64_MAX, 0, 0, 0, QN_ERR_VALUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.min << ":" << c.sec << "." << c.msec);
        // The -7.0 sentinel shows whether a refused call left the output untouched.
        double time = -7.0;
        EXPECT_EQ(sys().time_encode_time(engine(), c.hour, c.min, c.sec, c.msec, &time), c.result);
        if (c.result == QN_OK) {
            // The comparison is exact, so the service must produce the same double as ms / kMsDay
            // computed here.
            EXPECT_EQ(time, c.ms / kMsDay);
            EXPECT_THAT(take_pushes(), IsEmpty());
        } else {
            EXPECT_EQ(time, -7.0) << "a refused time is not written";
            EXPECT_EQ(take_pushes(), pushed_once(QN_ERR_VALUE, QN_RES_TIME_ENCODE));
        }
    }
}

TEST_F(TimeServices, EncodeDate)
{
    // Dates count whole days from 1899-12-30 as day 0. 1900 is not a leap year, so 1900-01-01 is
    // day 2, February starts at day 33 and 1900-03-01 is day 61. Only the years 1 to 9999 are
    // accepted, and a year of 65536 reduces to 0 and is refused.
    struct {
        uint64_t year, month, day;
        int64_t result;
        double days;
    } cases[] = {
        {1899, 12, 30, QN_OK, 0},
        {1899, 12, 29, QN_OK, -1},
        {1900, 1, 1, QN_OK, 2},
        {1900, 3, 1, QN_OK, 61},
        {1970, 1, 1, QN_OK, 25569},
        {2000, 2, 29, QN_OK, 36585},
        {1, 1, 1, QN_OK, -693593},
        {9999, 12, 31, QN_OK, 2958465},
        {65536 + 2000, 65536 + 2, 65536 + 29, QN_OK, 36585},
        {2000, 2, 30, QN_ERR_VALUE, 0},
        {1900, 2, 29, QN_ERR_VALUE, 0},
        {2023, 2, 29, QN_ERR_VALUE, 0},
        {2023, 4, 31, QN_ERR_VALUE, 0},
        {0, 1, 1, QN_ERR_VALUE, 0},
        {10000, 1, 1, QN_ERR_VALUE, 0},
        {2000, 0, 1, QN_ERR_VALUE, 0},
        {2000, 13, 1, QN_ERR_VALUE, 0},
        {2000, 1, 0, QN_ERR_VALUE, 0},
        {65536, 1, 1, QN_ERR_VALUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        // The -7.5 sentinel must survive every refused date.
        double date = -7.5;
        EXPECT_EQ(sys().time_encode_date(engine(), c.year, c.month, c.day, &date), c.result);
        if (c.result == QN_OK) {
            EXPECT_EQ(date, c.days);
            EXPECT_THAT(take_pushes(), IsEmpty());
        } else {
            EXPECT_EQ(date, -7.5);
            EXPECT_EQ(take_pushes(), pushed_once(QN_ERR_VALUE, QN_RES_TIME_ENCODE));
        }
    }
}

// Holds all seven decoded parts, so one defaulted comparison checks a whole date and time at once.
struct decoded {
    uint64_t year, month, day, hour, min, sec, msec;
    bool operator==(const decoded&) const = default;
};

// gtest finds this printer by argument lookup in the same namespace, so a failure prints a
// readable date instead of raw bytes.
void PrintTo(const decoded& d, std::ostream* os)
{
    *os << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.min << ":" << d.sec << "." << d.msec;
}

TEST_F(TimeServices, DecodeDateAndTime)
{
    // For -1.25, the whole part -1 gives 1899-12-29 and the fraction 0.25 gives 06:00. 86399999.4
    // ms rounds to 86399999. 1 - 1e-12 would round to 86400000 ms, so it is held at 23:59:59.999.
    struct {
        double time;
        decoded expected;
    } cases[] = {
        {0.0, {1899, 12, 30, 0, 0, 0, 0}},
        {36585.75, {2000, 2, 29, 18, 0, 0, 0}},
        // Before day 0 the whole part counts back and the fraction still
        // counts forward into that day.
        {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
        {-0.5, {1899, 12, 30, 12, 0, 0, 0}},
        {2.0 + 1.0 / kMsDay, {1900, 1, 1, 0, 0, 0, 1}},
        // Rounded to the millisecond, but never into the next day.
        {1.0 - 1e-12, {1899, 12, 30, 23, 59, 59, 999}},
        {86399999.4 / kMsDay, {1899, 12, 30, 23, 59, 59, 999}},
        {-693593.0, {1, 1, 1, 0, 0, 0, 0}},
        {2958465.5, {9999, 12, 31, 12, 0, 0, 0}},
        // Outside the years 1 to 9999, or not a number: zeros.
        {2958466.0, {0, 0, 0, 0, 0, 0, 0}},
        {-693594.0, {0, 0, 0, 0, 0, 0, 0}},
        {1e300, {0, 0, 0, 0, 0, 0, 0}},
        {-1e300, {0, 0, 0, 0, 0, 0, 0}},
        {kNaN, {0, 0, 0, 0, 0, 0, 0}},
        {kInf, {0, 0, 0, 0, 0, 0, 0}},
        {-kInf, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time);
        // Starting every part at 9 proves that the zeros for out-of-range values are actually
        // written.
        decoded d{9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(sys().time_decode_date(engine(), c.time, &d.year, &d.month, &d.day), QN_OK);
        EXPECT_EQ(sys().time_decode_time(engine(), c.time, &d.hour, &d.min, &d.sec, &d.msec), QN_OK);
        EXPECT_EQ(d, c.expected);
    }
    // Unwanted parts may be left out.
    EXPECT_EQ(sys().time_decode_date(engine(), 36585.75, nullptr, nullptr, nullptr), QN_OK);
    EXPECT_EQ(sys().time_decode_time(engine(), 36585.75, nullptr, nullptr, nullptr, nullptr), QN_OK);
    // Out-of-range, NaN and infinite inputs still return QN_OK and push nothing; they only yield
    // zeros.
    EXPECT_THAT(take_pushes(), IsEmpty());
}

// A date and time as one value: before day 0 the time is subtracted, since
// the fraction counts forward from the start of the day either way.
double compose(double date, double time) { return date >= 0 ? date + time : date - time; }

TEST_F(TimeServices, EncodeThenDecodeGivesTheSameNumbers)
{
    // Counts the days actually checked, so an early break cannot pass unnoticed.
    int64_t checked = 0;
    // Every day of the years 1 to 9999, each with another time of day.
    for (int64_t n = 0;; ++n) {
        decoded in{};
        // Day -693593 is 0001-01-01, so n walks forward one day at a time until it passes
        // 9999-12-31 at day 2958465.
        double date = -693593.0 + static_cast<double>(n);
        if (date > 2958465.0) break;
        ASSERT_EQ(sys().time_decode_date(engine(), date, &in.year, &in.month, &in.day), QN_OK);
        // Gives each day a different time of day. For n = 3, this is 3*7919 + 1 = 23758 ms, which
        // is 00:00:23.758.
        uint64_t ms = static_cast<uint64_t>(n * 7919 + n / 3) % 86400000;
        in.hour = ms / 3600000;
        in.min = ms / 60000 % 60;
        in.sec = ms / 1000 % 60;
        in.msec = ms % 1000;

        double encoded_date = 0, encoded_time = 0;
        ASSERT_EQ(sys().time_encode_date(engine(), in.year, in.month, in.day, &encoded_date), QN_OK);
        // Encoding the decoded parts must give back exactly the day the loop started from.
        ASSERT_EQ(encoded_date, date);
        ASSERT_EQ(sys().time_encode_time(engine(), in.hour, in.min, in.sec, in.msec, &encoded_time), QN_OK);

        // For day -1 and time 0.25, compose gives -1.25, which decodes back to 1899-12-29 06:00,
        // matching the parts it was built from.
        double both = compose(encoded_date, encoded_time);
        decoded out{};
        sys().time_decode_date(engine(), both, &out.year, &out.month, &out.day);
        sys().time_decode_time(engine(), both, &out.hour, &out.min, &out.sec, &out.msec);
        ASSERT_EQ(out, in) << "day " << date;
        ++checked;
    }
    // The range is inclusive: 2958465 + 693593 + 1 = 3652059 days.
    EXPECT_EQ(checked, 2958465 + 693593 + 1);

    // Every second of a day, each with another millisecond, and every
    // millisecond of its first and last second.
    std::vector<uint64_t> times;
    // s*37 % 1000 varies the millisecond from one second to the next; for example, second 3 is
    // taken at 3111 ms.
    for (uint64_t s = 0; s < 86400; ++s) times.push_back(s * 1000 + s * 37 % 1000);
    for (uint64_t x = 0; x < 1000; ++x) {
        times.push_back(x);
        // Both edges of the day are covered millisecond by millisecond: 0 to 999 and 86399000 to
        // 86399999.
        times.push_back(86399000 + x);
    }
    for (uint64_t ms : times) {
        double time = 0;
        ASSERT_EQ(sys().time_encode_time(engine(), ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, &time),
                  QN_OK);
        uint64_t h = 0, m = 0, s = 0, x = 0;
        // Adding day 45000 makes the whole part take up much of the double's precision, so the
        // rounding back to whole milliseconds is tested away from day 0.
        sys().time_decode_time(engine(), 45000.0 + time, &h, &m, &s, &x);
        // Rebuilds the millisecond count from the four parts; it must equal the input.
        ASSERT_EQ(((h * 60 + m) * 60 + s) * 1000 + x, ms);
    }
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(TimeServices, LeapYearsAndMonthLengths)
{
    struct {
        uint64_t year, month;
        int64_t leap;
        uint64_t days;
    } cases[] = {
        {2000, 2, QN_TRUE, 29}, {1900, 2, QN_FALSE, 28}, {2024, 2, QN_TRUE, 29}, {2023, 2, QN_FALSE, 28},
        {2023, 4, QN_FALSE, 30}, {2023, 1, QN_FALSE, 31}, {2023, 12, QN_FALSE, 31}, {1, 2, QN_FALSE, 28},
        {1600, 2, QN_TRUE, 29}, {9999, 11, QN_FALSE, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month);
        double date = 0;
        // Day 13 plus 0.75 shows that both services read only the date part of a value that also
        // carries a time.
        ASSERT_EQ(sys().time_encode_date(engine(), c.year, c.month, 13, &date), QN_OK);
        date += 0.75;
        int64_t leap = -1;
        EXPECT_EQ(sys().time_is_leap_year(engine(), date, &leap), QN_OK);
        EXPECT_EQ(leap, c.leap);
        // time_days_in_month returns the count itself rather than a status, so 0 is its only way
        // to show failure.
        EXPECT_EQ(sys().time_days_in_month(engine(), date), c.days);
    }
    // A value that decodes to zeros has no month.
    for (double bad : {kNaN, kInf, 1e300, 2958466.0}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sys().time_days_in_month(engine(), bad), 0u);
        int64_t leap = -1;
        EXPECT_EQ(sys().time_is_leap_year(engine(), bad, &leap), QN_OK);
        // Even for these values the status is QN_OK, and the answer is QN_FALSE.
        EXPECT_EQ(leap, QN_FALSE);
    }
    EXPECT_THAT(take_pushes(), IsEmpty());
}

// These stubs fail with QN_RESOURCES and write none of their outputs.
int64_t refusing_decode_date(p_qn, double, p_qn_uint, p_qn_uint, p_qn_uint) { return QN_RESOURCES; }
int64_t refusing_leap_year(p_qn, double, p_qn_bool) { return QN_RESOURCES; }

TEST_F(TimeServices, MonthLengthsDecodeThroughTheSlots)
{
    double feb_2000 = 36585.0;
    // Keeps the installed decoder so it can be put back at the end.
    auto decode = sys().time_decode_date;
    sys().time_is_leap_year = refusing_leap_year;
    // February needs the leap-year answer. With only that slot refusing, the month length is 0,
    // which shows that time_days_in_month reaches time_is_leap_year through its slot.
    EXPECT_EQ(sys().time_days_in_month(engine(), feb_2000), 0u);
    sys().time_decode_date = refusing_decode_date;
    int64_t leap = -1;
    // With the decoder slot refusing as well, the month length is still 0.
    EXPECT_EQ(sys().time_days_in_month(engine(), feb_2000), 0u);
    // Reinstalling puts back the real leap-year slot. The decoder is then replaced again, so only
    // decoding refuses.
    sys::install_time(engine());
    sys().time_decode_date = refusing_decode_date;
    // time_is_leap_year decodes through the slot too; it passes back the decoder's status and
    // leaves leap unwritten.
    EXPECT_EQ(sys().time_is_leap_year(engine(), feb_2000, &leap), QN_RESOURCES);
    EXPECT_EQ(leap, -1);
    sys().time_decode_date = decode;
    // With every slot real again, February 2000 has 29 days.
    EXPECT_EQ(sys().time_days_in_month(engine(), feb_2000), 29u);
}

TEST_F(TimeServices, MillisecondsBetween)
{
    // The result is (finish - start) * kMsDay, rounded to the nearest millisecond: 0.4 ms gives 0
    // and 0.6 ms gives 1. Results beyond int64 saturate, -infinity gives INT64_MIN, and inf - inf
    // is NaN, which gives 0.
    struct {
        double start, finish;
        int64_t ms;
    } cases[] = {
        {0, 0, 0},
        {0, 1, 86400000},
        {1, 0, -86400000},
        {36585.25, 36585.5, 21600000},
        {45000, 45000 + 1 / kMsDay, 1},
        {45000 + 1 / kMsDay, 45000, -1},
        {0, 0.4 / kMsDay, 0},
        {0, 0.6 / kMsDay, 1},
        {-1.25, 2958465.0, static_cast<int64_t>((2958465.0 + 1.25) * kMsDay)},
        // No integer answer: saturated, and 0 for what is not a number.
        {0, 1e300, INT64_MAX},
        {0, -1e300, INT64_MIN},
        {kInf, 0, INT64_MIN},
        {kNaN, 0, 0},
        {kInf, kInf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " to " << c.finish);
        EXPECT_EQ(sys().time_ms_between(engine(), c.start, c.finish), c.ms);
    }
}

// The local time as a day count from the system clock, computed apart.
double system_clock_days()
{
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // localtime_r needs whole seconds; the milliseconds stay in ms for the result.
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    // Day 25569 is 1970-01-01, and tm_gmtoff (seconds east of UTC) shifts UTC to local time. For
    // example, ms = 0 at UTC+1 gives 25569 + 3600000 / 86400000, about 25569.0417.
    return 25569.0 + (static_cast<double>(ms) + local.tm_gmtoff * 1000.0) / kMsDay;
}

TEST_F(TimeServices, NowIsTheLocalSystemClock)
{
    double before = system_clock_days();
    double now = sys().time_now(engine());
    double after = system_clock_days();
    // The service's value must fall between the two reference readings, with one second (1/86400
    // day) of slack on each side.
    EXPECT_GE(now, before - 1.0 / 86400);
    EXPECT_LE(now, after + 1.0 / 86400);

    // Its date is today's local date, as the calendar services read it.
    time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    uint64_t year = 0, month = 0, day = 0;
    sys().time_decode_date(engine(), sys().time_now(engine()), &year, &month, &day);
    // The clock read and the service read may straddle midnight and land on different days, so the
    // date check is skipped in the last minute of the day.
    if (local.tm_hour == 23 && local.tm_min == 59) GTEST_SKIP() << "too close to midnight";
    EXPECT_EQ(year, static_cast<uint64_t>(local.tm_year + 1900));
    EXPECT_EQ(month, static_cast<uint64_t>(local.tm_mon + 1));
    EXPECT_EQ(day, static_cast<uint64_t>(local.tm_mday));
}

// --------------------------------------------------------- time stamps ---

TEST_F(TimeServices, AStoppedPlaceIsTakenAgain)
{
    // time_stamp_start returns an opaque handle; time_stamp_place reports its place in the table.
    void* first = sys().time_stamp_start(engine());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sys::time_stamp_place(first), 0) << "the first time stamp takes place 0";
    void* second = sys().time_stamp_start(engine());
    EXPECT_EQ(sys::time_stamp_place(second), 1);
    sys().time_stamp_stop(engine(), first);
    // A stopped handle reports place -1.
    EXPECT_EQ(sys::time_stamp_place(first), -1);
    void* third = sys().time_stamp_start(engine());
    // The next start takes the lowest free place, so the freed place 0 comes back while place 1
    // stays where it was.
    EXPECT_EQ(sys::time_stamp_place(third), 0);
    EXPECT_EQ(sys::time_stamp_place(second), 1);
    sys().time_stamp_stop(engine(), second);
    sys().time_stamp_stop(engine(), third);
    EXPECT_THAT(take_pushes(), IsEmpty());
}

// The table has 520 places, 0 to 519, each given to exactly one live stamp.
TEST_F(TimeServices, AtMost520TimeStampsLiveAtOnce)
{
    std::vector<void*> live;
    std::set<int64_t> places;
    for (int i = 0; i < 520; ++i) {
        void* s = sys().time_stamp_start(engine());
        ASSERT_NE(s, nullptr) << "start " << i;
        live.push_back(s);
        places.insert(sys::time_stamp_place(s));
    }
    EXPECT_EQ(places.size(), 520u);
    EXPECT_EQ(*places.begin(), 0);
    EXPECT_EQ(*places.rbegin(), 519);
    EXPECT_THAT(take_pushes(), IsEmpty());

    // The 521st start returns nullptr and pushes QN_RESOURCES with QN_RES_STAMP_FULL.
    EXPECT_EQ(sys().time_stamp_start(engine()), nullptr);
    EXPECT_EQ(take_pushes(), pushed_once(QN_RESOURCES, QN_RES_STAMP_FULL));

    // A stopped one makes room for exactly one more, in its place.
    sys().time_stamp_stop(engine(), live[100]);
    live[100] = sys().time_stamp_start(engine());
    ASSERT_NE(live[100], nullptr);
    // The single freed place, 100, is the one reused; the table is full again straight after.
    EXPECT_EQ(sys::time_stamp_place(live[100]), 100);
    EXPECT_EQ(sys().time_stamp_start(engine()), nullptr);
    EXPECT_EQ(take_pushes(), pushed_once(QN_RESOURCES, QN_RES_STAMP_FULL));

    for (void* s : live) sys().time_stamp_stop(engine(), s);
    EXPECT_THAT(take_pushes(), IsEmpty());
    // Once every stamp is stopped, place 0 is free again and is the first taken.
    void* again = sys().time_stamp_start(engine());
    EXPECT_EQ(sys::time_stamp_place(again), 0);
    sys().time_stamp_stop(engine(), again);
}

TEST_F(TimeServices, HandlesThatAreNotLiveTimeStamps)
{
    void* stopped = sys().time_stamp_start(engine());
    sys().time_stamp_stop(engine(), stopped);
    int local = 0;
    // Shaped like a record, but never started.
    struct {
        int32_t place;
        int64_t counter, frequency;
    } foreign{0, 0, 1};
    // The handles are a stopped stamp, null, a stack int, the look-alike record and a small
    // integer address; each must be turned away.
    void* handles[] = {stopped, nullptr, &local, &foreign, reinterpret_cast<void*>(0x10)};

    struct {
        const char* what;
        void (*call)(p_qn, void*);
        // Each operation has its own sub code, so the push shows which service refused.
        uint64_t scode;
    } ops[] = {
        {"ms", [](p_qn e, void* h) { EXPECT_EQ(e->sys.time_stamp_get_ms(e, h, 1), 0u); }, QN_RES_STAMP_HANDLE},
        {"us", [](p_qn e, void* h) { EXPECT_EQ(e->sys.time_stamp_get_us(e, h, 1), 0u); }, QN_RES_STAMP_HANDLE_US},
        {"restart", [](p_qn e, void* h) { e->sys.time_stamp_restart(e, h); }, QN_RES_STAMP_HANDLE},
        {"stop", [](p_qn e, void* h) { e->sys.time_stamp_stop(e, h); }, QN_RES_STAMP_HANDLE_STOP},
    };
    for (const auto& op : ops)
        for (void* h : handles) {
            SCOPED_TRACE(testing::Message() << op.what << " " << h);
            op.call(engine(), h);
            // Each refusal pushes exactly one QN_ERR_HANDLE record; the getters also return 0.
            EXPECT_EQ(take_pushes(), pushed_once(QN_ERR_HANDLE, op.scode));
        }
    EXPECT_EQ(local, 0);
    // Neither the int nor the look-alike record may have been written through.
    EXPECT_EQ(foreign.counter, 0);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(TimeServices, ElapsedTimeAndRestarts)
{
    void* s = sys().time_stamp_start(engine());
    ASSERT_NE(s, nullptr);
    sleep_ms(30);
    // A restart flag of 0 reads the elapsed time without resetting the start.
    uint64_t us = sys().time_stamp_get_us(engine(), s, 0);
    EXPECT_GE(us, 30000u);
    // Restart 2 is no restart; only exactly 1 is.
    for (int64_t restart : {2, 0, -1, 3}) {
        SCOPED_TRACE(restart);
        EXPECT_GE(sys().time_stamp_get_ms(engine(), s, restart), 30u);
    }
    // Only a restart flag of exactly 1 resets the start to the moment read, so the reading
    // straight after is near zero.
    EXPECT_GE(sys().time_stamp_get_ms(engine(), s, 1), 30u);
    EXPECT_LE(sys().time_stamp_get_ms(engine(), s, 0), 5u) << "restarted at the moment read";

    sleep_ms(20);
    EXPECT_GE(sys().time_stamp_get_us(engine(), s, 1), 20000u);
    EXPECT_LE(sys().time_stamp_get_us(engine(), s, 0), 5000u);

    sleep_ms(20);
    int64_t place = sys::time_stamp_place(s);
    // time_stamp_restart resets the start without reading the elapsed time.
    sys().time_stamp_restart(engine(), s);
    EXPECT_LE(sys().time_stamp_get_ms(engine(), s, 0), 5u);
    EXPECT_EQ(sys::time_stamp_place(s), place) << "restarting keeps the place";

    // The jitter service reports 0.0 here.
    EXPECT_EQ(sys().time_stamp_jitter(engine()), 0.0);
    sys().time_stamp_stop(engine(), s);
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(TimeServices, TimeStampsFromManyThreadsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so the threads share no counter.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                void* a = sys().time_stamp_start(engine());
                void* b = sys().time_stamp_start(engine());
                // Two live stamps in the same thread must have distinct, non-null handles and
                // distinct places. With 4 threads there are at most 8 live stamps at once, well
                // under 520.
                if (a == nullptr || b == nullptr || a == b) ++failures[t];
                if (sys::time_stamp_place(a) < 0 || sys::time_stamp_place(a) == sys::time_stamp_place(b))
                    ++failures[t];
                sys().time_stamp_get_ms(engine(), a, i % 2);
                sys().time_stamp_restart(engine(), b);
                sys().time_stamp_stop(engine(), a);
                sys().time_stamp_stop(engine(), b);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_THAT(take_pushes(), IsEmpty());
    void* again = sys().time_stamp_start(engine());
    // After every thread has stopped its stamps, place 0 is free again, which shows each stop gave
    // its place back.
    EXPECT_EQ(sys::time_stamp_place(again), 0) << "every place was given back";
    sys().time_stamp_stop(engine(), again);
}

}  // namespace
}  // namespace qn::test

// The calendar services (day counts in local time, day 0 being 30 December
// 1899) and the process-wide high-resolution time stamps.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "qn_system_internal.h"

namespace qn::sys {
namespace {

// 24 × 60 × 60 × 1000; whole days and the time of day are split on this, so fractions of a day map
// to whole milliseconds.
constexpr int64_t kMsPerDay = 86400000;
// 1 January 1970 as a day count.
constexpr int64_t kUnixEpochDay = 25569;
// 1 January 0001 and 31 December 9999 as day counts.
constexpr int64_t kFirstDay = -693593;
// Both bounds are compared with the truncated day count in time_decode_date before it is converted
// to an integer.
constexpr int64_t kLastDay = 2958465;

// Indexed by month − 1, so the month must already be in 1..12; February's leap day is added by
// month_length and time_days_in_month.
constexpr uint64_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian rule: 1900 is not a leap year, 2000 and 2024 are.
bool leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Callers check month is in 1..12 first; otherwise the table index is out of range.
uint64_t month_length(int64_t year, uint64_t month)
{
    return month == 2 && leap(year) ? 29 : kMonthDays[month - 1];
}

// Proleptic Gregorian days since 1 January 1970 and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Counts years from 1 March, so February is the last month and a leap day falls at a year's
    // end; January 2000 is treated as month 11 of 1999.
    y -= m <= 2;
    // Floor division for negative years; an era is a 400-year cycle of 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: 1 March gives (0 + 2) / 5 = 0, 1 January gives (153 × 10 + 2) /
    // 5 = 306.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The offset makes 1 January 1970 come out as 0: it traces to era 4, doe 135080, and 4 ×
    // 146097 + 135080 = 719468.
    return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil: z counts days from 1 January 1970, and the outputs are a proleptic
// Gregorian year, a month in 1..12 and a day in 1..31.
void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days inside the era so that yoe lands in 0..399, including the last day of
    // a 400-year cycle.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March, 0..11; months 10 and 11 become January and February of the
    // next year.
    const int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

// Lets callers pass NULL for any output they do not want.
void put(p_qn_uint out, uint64_t value)
{
    if (out != nullptr) *out = value;
}

// Errors are only recorded when an engine is given; the third argument is always 0.
void push_code(p_qn engine, int64_t code, uint64_t scode)
{
    if (engine != nullptr) engine->error_push_code(engine, code, 0, scode);
}

// ------------------------------------------------------------ calendar ---

double time_now(p_qn)
{
    // The real-time clock gives UTC; the local offset is added below so the result is a local day
    // count.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    tm local{};
    // tm_gmtoff is seconds east of UTC; if localtime_r fails the result stays in UTC.
    long offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
    int64_t ms = (static_cast<int64_t>(seconds) + offset) * 1000 + ts.tv_nsec / 1000000;
    // Whole days and the time of day apart, so the fraction is exact to the
    // millisecond.
    int64_t days = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
    // Always in 0..kMsPerDay − 1, even before 1970: ms = −1 gives days = −1 and of_day = 86399999.
    int64_t of_day = ms - days * kMsPerDay;
    // Noon on 1 January 1970 gives 25569 + 43200000 / 86400000 = 25569.5.
    return static_cast<double>(days + kUnixEpochDay) + static_cast<double>(of_day) / kMsPerDay;
}

int64_t time_ms_between(p_qn, double start, double finish)
{
    // Both inputs are day counts, so the difference in days is scaled to milliseconds; 0.5 days
    // apart gives 43200000.
    double ms = (finish - start) * static_cast<double>(kMsPerDay);
    // llround has no answer for these; saturate rather than return garbage.
    if (std::isnan(ms)) return 0;
    // 9.2233720368547758e18 is 2^63, the first value too large for int64_t.
    if (ms >= 9.2233720368547758e18) return INT64_MAX;
    if (ms <= -9.2233720368547758e18) return INT64_MIN;
    return std::llround(ms);
}

int64_t time_encode_time(p_qn engine, uint64_t hour, uint64_t min, uint64_t sec, uint64_t msec, p_qn_time time)
{
    // Only the low 16 bits of each field count, so an hour of 0x10005 is read as 5.
    hour &= 0xFFFF;
    min &= 0xFFFF;
    sec &= 0xFFFF;
    msec &= 0xFFFF;
    // Every field is checked before anything is written, so a refused call leaves *time untouched.
    if (hour >= 24 || min >= 60 || sec >= 60 || msec >= 1000) {
        push_code(engine, QN_ERR_VALUE, QN_RES_TIME_ENCODE);
        return QN_ERR_VALUE;
    }
    // 12:30:00.000 gives 45000000 ms, stored as 45000000 / 86400000 ≈ 0.5208333.
    uint64_t ms = hour * 3600000 + min * 60000 + sec * 1000 + msec;
    if (time != nullptr) *time = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
    return QN_OK;
}

int64_t time_decode_time(p_qn, double time, p_qn_uint hour, p_qn_uint min, p_qn_uint sec, p_qn_uint msec)
{
    // NaN and infinities decode as midnight.
    int64_t ms = 0;
    if (std::isfinite(time)) {
        // The fraction's sign only says which side of day 0 the date lies.
        double fraction = std::fabs(time - std::trunc(time));
        // −1.25 gives fraction 0.25 and 21600000 ms, that is 06:00:00.000.
        ms = std::llround(fraction * static_cast<double>(kMsPerDay));
        // A fraction a hair below 1 stays on its own day.
        if (ms >= kMsPerDay) ms = kMsPerDay - 1;
    }
    // 45296789 ms splits into 12 h, 34 min, 56 s and 789 ms.
    put(hour, static_cast<uint64_t>(ms / 3600000));
    put(min, static_cast<uint64_t>(ms / 60000 % 60));
    put(sec, static_cast<uint64_t>(ms / 1000 % 60));
    put(msec, static_cast<uint64_t>(ms % 1000));
    return QN_OK;
}

// Returns a whole day count with no time of day; masking works as in time_encode_time.
int64_t time_encode_date(p_qn engine, uint64_t year, uint64_t month, uint64_t day, p_qn_time date)
{
    year &= 0xFFFF;
    month &= 0xFFFF;
    day &= 0xFFFF;
    // Short-circuit order matters: month_length runs only after month is known to be in 1..12.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > month_length(static_cast<int64_t>(year), month)) {
        push_code(engine, QN_ERR_VALUE, QN_RES_TIME_ENCODE);
        return QN_ERR_VALUE;
    }
    // 1 January 1970 gives 0 + kUnixEpochDay = 25569.
    int64_t days = days_from_civil(static_cast<int64_t>(year), static_cast<int64_t>(month),
                                   static_cast<int64_t>(day)) + kUnixEpochDay;
    if (date != nullptr) *date = static_cast<double>(days);
    return QN_OK;
}

int64_t time_decode_date(p_qn, double time, p_qn_uint year, p_qn_uint month, p_qn_uint day)
{
    // A date outside 1 January 0001 .. 31 December 9999, or not finite, decodes as year, month and
    // day 0, and the call still returns QN_OK.
    int64_t y = 0, m = 0, d = 0;
    // Checked as a double first: a huge count does not fit an integer.
    if (std::isfinite(time) && std::trunc(time) >= kFirstDay && std::trunc(time) <= kLastDay)
        civil_from_days(static_cast<int64_t>(std::trunc(time)) - kUnixEpochDay, &y, &m, &d);
    put(year, static_cast<uint64_t>(y));
    put(month, static_cast<uint64_t>(m));
    put(day, static_cast<uint64_t>(d));
    return QN_OK;
}

// Reaches the date through engine->sys, so engine must not be NULL; year 0 marks an undecodable
// date and yields QN_FALSE.
int64_t time_is_leap_year(p_qn engine, double time, p_qn_bool is_leap)
{
    uint64_t year = 0, month = 0, day = 0;
    int64_t res = engine->sys.time_decode_date(engine, time, &year, &month, &day);
    if (res != QN_OK) return res;
    if (is_leap != nullptr) *is_leap = year != 0 && leap(static_cast<int64_t>(year)) ? QN_TRUE : QN_FALSE;
    return QN_OK;
}

// Answers 0 rather than an error code when the date cannot be decoded.
uint64_t time_days_in_month(p_qn engine, double date)
{
    uint64_t year = 0, month = 0, day = 0;
    if (engine->sys.time_decode_date(engine, date, &year, &month, &day) != QN_OK) return 0;
    // A date that does not decode has month 0, which indexes nothing.
    if (month < 1 || month > 12) return 0;
    int64_t is_leap = QN_FALSE;
    // Leap status comes from the installed time_is_leap_year, which decodes the same date again.
    if (engine->sys.time_is_leap_year(engine, date, &is_leap) != QN_OK) return 0;
    return month == 2 && is_leap == QN_TRUE ? 29 : kMonthDays[month - 1];
}

// --------------------------------------------------------- time stamps ---

struct r_time_stamp {
    // Index of this stamp in stamp_table::places.
    int32_t place;
    // Clock reading, in counts of frequency, at start or the last restart.
    int64_t counter;
    int64_t frequency;  // counts per second
};

// Capacity starts at 0 or 8 and grows by 8, so it stays a multiple of 8.
constexpr int32_t kStampGrowth = 8;
// Growth is allowed while capacity ≤ 512, so at most 520 stamps are live at once.
constexpr int32_t kStampGrowLimit = 512;

// Shared by every engine of the process, and so by their threads.
struct stamp_table {
    // Guards places, used and the fields of every stamp.
    std::mutex lock;
    std::vector<r_time_stamp*> places;  // size is the capacity; empty places NULL
    // Number of non-NULL entries in places.
    int32_t used = 0;

    // Runs at process exit and frees the stamps that were never stopped.
    ~stamp_table()
    {
        for (r_time_stamp* s : places) delete s;
    }
};

// Function-local static: built on first use, and the language makes that first construction
// thread-safe.
stamp_table& stamps()
{
    static stamp_table table;
    return table;
}

// Monotonic nanoseconds, so a wall-clock change does not affect elapsed times.
bool read_counter(int64_t* counter, int64_t* frequency)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *counter = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    *frequency = 1000000000;
    return true;
}

// The place of a live handle, -1 otherwise. Only the table is read: a stale
// handle points at freed memory. Called with the lock held.
int32_t place_of(const stamp_table& t, void* handle)
{
    // Compares pointer values only and never dereferences handle.
    if (handle == nullptr) return -1;
    for (size_t i = 0; i < t.places.size(); ++i)
        if (t.places[i] == handle) return static_cast<int32_t>(i);
    return -1;
}

void* time_stamp_start(p_qn engine)
{
    stamp_table& t = stamps();
    r_time_stamp* stamp = nullptr;
    bool counted = false;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        int32_t capacity = static_cast<int32_t>(t.places.size());
        int32_t place = -1;
        // A full table grows by kStampGrowth, and the first new slot is used; at the limit, place
        // stays −1 and the start fails.
        if (t.used == capacity) {
            if (capacity <= kStampGrowLimit) {
                t.places.resize(static_cast<size_t>(capacity + kStampGrowth), nullptr);
                place = capacity;
            }
        } else {
            // Otherwise the lowest free slot is reused.
            for (int32_t i = 0; i < capacity && place < 0; ++i)
                if (t.places[static_cast<size_t>(i)] == nullptr) place = i;
        }
        // nothrow: a failed allocation leaves stamp NULL and ends in the QN_RESOURCES error below.
        if (place >= 0) stamp = new (std::nothrow) r_time_stamp{place, 0, 0};
        if (stamp != nullptr) {
            t.places[static_cast<size_t>(place)] = stamp;
            t.used += 1;
            // A failed read still returns a live handle, with counter and frequency left at 0, but
            // also records an error.
            counted = read_counter(&stamp->counter, &stamp->frequency);
        }
    }
    // Errors are pushed after the lock is released.
    if (stamp == nullptr) {
        push_code(engine, QN_RESOURCES, QN_RES_STAMP_FULL);
        return nullptr;
    }
    if (!counted) push_code(engine, QN_SYSTEM_ERROR, QN_RES_STAMP_COUNTER);
    return stamp;
}

enum class elapsed_result { ok, bad_handle, no_counter };

// Counts since the stamp × scale / frequency: 1.5e9 ns with scale 1e3 gives 1500 ms.
elapsed_result elapsed(void* handle, int64_t restart, double scale, uint64_t* out)
{
    stamp_table& t = stamps();
    std::lock_guard<std::mutex> guard(t.lock);
    int32_t place = place_of(t, handle);
    if (place < 0) return elapsed_result::bad_handle;
    r_time_stamp* s = t.places[static_cast<size_t>(place)];
    int64_t now = 0, frequency = 0;
    if (!read_counter(&now, &frequency) || frequency <= 0) return elapsed_result::no_counter;
    // Rounded to nearest, ties to even.
    double value = std::nearbyint(1.0 / static_cast<double>(frequency) * static_cast<double>(now - s->counter) * scale);
    *out = value > 0.0 ? static_cast<uint64_t>(value) : 0;
    // Only exactly 1 restarts the stamp; any other value leaves it running from its old start.
    if (restart == 1) {
        s->counter = now;
        s->frequency = frequency;
    }
    return elapsed_result::ok;
}

uint64_t stamp_get(p_qn engine, void* handle, int64_t restart, double scale, uint64_t bad_handle_code)
{
    uint64_t value = 0;
    switch (elapsed(handle, restart, scale, &value)) {
    case elapsed_result::ok:
        return value;
    case elapsed_result::bad_handle:
        push_code(engine, QN_ERR_HANDLE, bad_handle_code);
        return 0;
    case elapsed_result::no_counter:
        push_code(engine, QN_SYSTEM_ERROR, QN_RES_STAMP_READ);
        return 0;
    }
    // Only reached for a value outside the enum's three cases.
    return 0;
}

uint64_t time_stamp_get_ms(p_qn engine, void* handle, int64_t restart)
{
    // Scale 1e3 turns seconds into milliseconds.
    return stamp_get(engine, handle, restart, 1e3, QN_RES_STAMP_HANDLE);
}

uint64_t time_stamp_get_us(p_qn engine, void* handle, int64_t restart)
{
    // Scale 1e6 gives microseconds and reports a bad handle under its own code.
    return stamp_get(engine, handle, restart, 1e6, QN_RES_STAMP_HANDLE_US);
}

// The counter is read again under the lock; an unknown handle changes nothing.
void time_stamp_restart(p_qn engine, void* handle)
{
    bool live = false, counted = false;
    {
        stamp_table& t = stamps();
        std::lock_guard<std::mutex> guard(t.lock);
        int32_t place = place_of(t, handle);
        live = place >= 0;
        if (live) {
            r_time_stamp* s = t.places[static_cast<size_t>(place)];
            counted = read_counter(&s->counter, &s->frequency);
        }
    }
    if (!live) push_code(engine, QN_ERR_HANDLE, QN_RES_STAMP_HANDLE);
    else if (!counted) push_code(engine, QN_SYSTEM_ERROR, QN_RES_STAMP_COUNTER);
}

// The stamp is unlinked under the lock and freed after it is released, so its place can be reused
// at once; a second stop with the same handle finds nothing and reports a bad handle.
void time_stamp_stop(p_qn engine, void* handle)
{
    r_time_stamp* stopped = nullptr;
    {
        stamp_table& t = stamps();
        std::lock_guard<std::mutex> guard(t.lock);
        int32_t place = place_of(t, handle);
        if (place >= 0) {
            stopped = t.places[static_cast<size_t>(place)];
            t.places[static_cast<size_t>(place)] = nullptr;
            t.used -= 1;
        }
    }
    if (stopped == nullptr) {
        push_code(engine, QN_ERR_HANDLE, QN_RES_STAMP_HANDLE_STOP);
        return;
    }
    delete stopped;
}

// Always 0.
double time_stamp_jitter(p_qn) { return 0.0; }

}  // namespace

// −1 when handle is NULL or not a live stamp.
int64_t time_stamp_place(void* handle)
{
    stamp_table& t = stamps();
    std::lock_guard<std::mutex> guard(t.lock);
    return place_of(t, handle);
}

// The first install allocates 8 places; later installs keep the shared table and its live stamps,
// and only fill in this engine's function table.
void install_time(p_qn engine)
{
    {
        stamp_table& t = stamps();
        std::lock_guard<std::mutex> guard(t.lock);
        if (t.places.empty()) t.places.resize(kStampGrowth, nullptr);
    }
    auto& s = engine->sys;
    s.time_now = time_now;
    s.time_ms_between = time_ms_between;
    s.time_decode_date = time_decode_date;
    s.time_encode_date = time_encode_date;
    s.time_decode_time = time_decode_time;
    s.time_encode_time = time_encode_time;
    s.time_is_leap_year = time_is_leap_year;
    s.time_days_in_month = time_days_in_month;
    s.time_stamp_get_ms = time_stamp_get_ms;
    s.time_stamp_get_us = time_stamp_get_us;
    s.time_stamp_start = time_stamp_start;
    s.time_stamp_restart = time_stamp_restart;
    s.time_stamp_stop = time_stamp_stop;
    s.time_stamp_jitter = time_stamp_jitter;
}

}  // namespace qn::sys

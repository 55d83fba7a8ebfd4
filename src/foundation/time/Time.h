// The program's wall-clock type, its conversions to file times and calendar dates, and the monotonic clocks.
#pragma once

#include <cstdint>

namespace Veltrane::Time {

// Nanoseconds since 2000-01-01 00:00:00 UTC. INT64_MIN and INT64_MAX stand for "before" and "after" the
// representable range; every conversion into a Timestamp saturates at them.
using Timestamp = int64_t;

// A broken-down UTC time.
struct Calendar {
    int32_t year;        // e.g. 2014
    int32_t month;       // 1-12
    int32_t day;         // day of month, 1-31
    int32_t hour;        // 0-23
    int32_t minute;      // 0-59
    int32_t second;      // 0-59
    int32_t nanosecond;  // 0-999999999
    int32_t dayOfWeek;   // 0 = Sunday
    int32_t dayOfYear;   // 0-based: 1 January is 0
};

// 100 ns intervals since 1601-01-01 (a Windows FILETIME), rounding toward minus infinity.
uint64_t ToFileTime(Timestamp time);
// The Timestamp of a FILETIME value, saturated outside the representable range.
Timestamp FromFileTime(uint64_t fileTime);

// The wall clock: the system time read once when the clock is set up, advanced by the monotonic counter.
Timestamp GetSystemTime();

// Monotonic clocks from an arbitrary origin; only differences of two readings of one clock mean anything.
int64_t GetNanoseconds();
int64_t GetMicroseconds();
uint64_t GetMilliseconds();
uint64_t GetSeconds();

// The 32-bit millisecond tick count, extended past its wrap to 64 bits.
uint64_t GetTickMilliseconds();

// UTC calendar of a Timestamp. Saturated values give the ends of the FILETIME range.
Calendar ToCalendar(Timestamp time);
// The Timestamp of a calendar date (day of week and day of year are ignored). A date before the range, or
// one with a field out of range, gives INT64_MIN; one after the range gives INT64_MAX.
Timestamp FromCalendar(const Calendar& calendar);

// Where the clocks come from. The system's source is used unless a test injects another.
struct ClockSource {
    bool (*queryFrequency)(int64_t* frequency);  // counter ticks per second; false when there is no counter
    int64_t (*readCounter)();
    uint64_t (*readSystemFileTime)();  // the system clock as a FILETIME value
    uint32_t (*readTickCount)();       // milliseconds, wrapping at 2^32
    bool calibrate;                    // the counter is trusted only when it agrees with the tick count
};

// Replaces the clock source (null restores the system's) and drops the clock record, so the next reading
// sets the clocks up again from the new source. Not to be called while other threads read the clocks.
void SetClockSource(const ClockSource* source);

// Whether the source's counter runs at the rate it claims: up to three tick-count intervals are timed with
// the counter and one must agree within 10 %.
[[nodiscard]] bool CalibrateCounter(const ClockSource& source);

}  // namespace Veltrane::Time

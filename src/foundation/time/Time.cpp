// Timestamps, file-time and calendar conversions, and the clocks built on the system's counter.
#include "foundation/time/Time.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "foundation/module/Using.h"
#include "platform/thread/Clock.h"

namespace Veltrane::Time {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// 100 ns intervals from 1601-01-01 to 2000-01-01, and from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeAt2000 = 125911584000000000ULL;
constexpr uint64_t kFileTimeAt1970 = 116444736000000000ULL;
// The FILETIME values whose Timestamps would leave the signed 64-bit range.
constexpr uint64_t kFileTimeLowest = 33677863631452241ULL;
constexpr uint64_t kFileTimeHighest = 218145304368547758ULL;
constexpr uint64_t kFileTimePerSecond = 10000000ULL;
constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 back to 1601-01-01, the FILETIME epoch.
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int32_t kFirstYear = 1601;
constexpr int32_t kLastYear = 30827;

constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeapYear(int64_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int32_t DaysInMonth(int32_t year, int32_t month) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years keep the arithmetic exact).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int32_t* year, int32_t* month, int32_t* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int32_t>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    *month = static_cast<int32_t>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    *year = static_cast<int32_t>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
    return sum;
}

// counter x unitsPerSecond / frequency, truncated, without the rounding of a floating-point factor.
int64_t ScaleCounter(int64_t counter, int64_t frequency, int64_t unitsPerSecond) {
    if (frequency == unitsPerSecond) return counter;
    if (frequency <= 1000000000 && unitsPerSecond <= 1000000000) {
        const int64_t whole = counter / frequency;
        const int64_t rest = counter % frequency;
        return whole * unitsPerSecond + rest * unitsPerSecond / frequency;
    }
    return static_cast<int64_t>(static_cast<__int128>(counter) * unitsPerSecond / frequency);
}

// The system's source: CLOCK_MONOTONIC in nanoseconds as the counter, CLOCK_REALTIME as the wall clock.
bool SystemFrequency(int64_t* frequency) {
    *frequency = 1000000000;
    return true;
}
int64_t SystemCounter() {
    return platform::clock::MonotonicNanoseconds();
}
uint64_t SystemFileTime() {
    const int64_t ns = platform::clock::RealtimeNanoseconds();
    const int64_t units = ns / 100 - (ns % 100 < 0 ? 1 : 0);
    return kFileTimeAt1970 + static_cast<uint64_t>(units);
}
uint32_t SystemTickCount() {
    return static_cast<uint32_t>(platform::clock::MonotonicNanoseconds() / 1000000);
}

constexpr ClockSource kSystemSource{&SystemFrequency, &SystemCounter, &SystemFileTime, &SystemTickCount,
                                    false};

std::atomic<const ClockSource*> g_source{&kSystemSource};

struct ClockRecord {
    const ClockSource* source;
    int64_t frequency;  // 0 when the counter is not usable and the clocks fall back to the tick count
    int64_t startCounter;
    Timestamp startWall;
};

std::atomic<ClockRecord*> g_clock{nullptr};

ClockRecord* BuildClock() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    auto* record = new ClockRecord{source, 0, 0, 0};
    int64_t frequency = 0;
    if (source->queryFrequency(&frequency) && frequency > 0 &&
        (!source->calibrate || CalibrateCounter(*source))) {
        record->frequency = frequency;
        record->startCounter = source->readCounter();
        record->startWall = FromFileTime(source->readSystemFileTime());
    }
    return record;
}

// Built without a lock on first use; a thread that loses the race to publish its record drops it.
const ClockRecord* Clock() {
    ClockRecord* record = g_clock.load(std::memory_order_acquire);
    if (record != nullptr) return record;
    ClockRecord* fresh = BuildClock();
    if (g_clock.compare_exchange_strong(record, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return record;
}

void FreeClock() {
    delete g_clock.exchange(nullptr, std::memory_order_acq_rel);
}

// At exit, once "Veltrane::Log" and every other user have let go, the clock record is freed.
Using::Registration g_timeRegistration("Veltrane::Time", &FreeClock);

// Tick-count extension, process-wide; the spin lock serialises read-and-extend.
std::atomic<int32_t> g_tickLock{0};
uint32_t g_lastTick = 0;
uint64_t g_tickOffset = 0;

// Spins until the tick count moves off `from`; gives up when the counter says two seconds went by without a
// tick (or after a bounded number of spins), so a stuck clock cannot hang calibration.
bool WaitForTick(const ClockSource& source, int64_t frequency, uint32_t from, uint32_t* tick,
                 int64_t* counter) {
    const int64_t start = source.readCounter();
    for (uint32_t spins = 0; spins < (1u << 26); ++spins) {
        *tick = source.readTickCount();
        if (*tick != from) {
            *counter = source.readCounter();
            return true;
        }
        const int64_t now = source.readCounter();
        if (now - start > 2 * frequency || now < start) return false;
    }
    return false;
}

}  // namespace

uint64_t ToFileTime(Timestamp time) {
    const int64_t units = time / 100 - (time % 100 < 0 ? 1 : 0);
    return kFileTimeAt2000 + static_cast<uint64_t>(units);
}

Timestamp FromFileTime(uint64_t fileTime) {
    if (fileTime <= kFileTimeLowest) return kMin;
    if (fileTime > kFileTimeHighest) return kMax;
    return static_cast<int64_t>(fileTime * 100 - kFileTimeAt2000 * 100);
}

Timestamp GetSystemTime() {
    const ClockRecord* clock = Clock();
    if (clock->frequency == 0) return FromFileTime(clock->source->readSystemFileTime());
    const int64_t elapsed = clock->source->readCounter() - clock->startCounter;
    return SaturatingAdd(clock->startWall, ScaleCounter(elapsed, clock->frequency, 1000000000));
}

int64_t GetNanoseconds() {
    const ClockRecord* clock = Clock();
    if (clock->frequency == 0) return static_cast<int64_t>(GetTickMilliseconds() * 1000000);
    return ScaleCounter(clock->source->readCounter(), clock->frequency, 1000000000);
}

int64_t GetMicroseconds() {
    const ClockRecord* clock = Clock();
    if (clock->frequency == 0) return static_cast<int64_t>(GetTickMilliseconds() * 1000);
    return ScaleCounter(clock->source->readCounter(), clock->frequency, 1000000);
}

uint64_t GetMilliseconds() {
    const ClockRecord* clock = Clock();
    if (clock->frequency == 0) return GetTickMilliseconds();
    return static_cast<uint64_t>(ScaleCounter(clock->source->readCounter(), clock->frequency, 1000));
}

uint64_t GetSeconds() {
    const ClockRecord* clock = Clock();
    if (clock->frequency == 0) return GetTickMilliseconds() / 1000;
    return static_cast<uint64_t>(ScaleCounter(clock->source->readCounter(), clock->frequency, 1));
}

uint64_t GetTickMilliseconds() {
    while (g_tickLock.fetch_add(1, std::memory_order_acquire) != 0) {
        g_tickLock.fetch_sub(1, std::memory_order_relaxed);
        platform::clock::Sleep(0);
    }
    const uint32_t tick = g_source.load(std::memory_order_acquire)->readTickCount();
    if (tick < g_lastTick) g_tickOffset += uint64_t{1} << 32;
    g_lastTick = tick;
    const uint64_t result = g_lastTick + g_tickOffset;
    g_tickLock.fetch_sub(1, std::memory_order_release);
    return result;
}

Calendar ToCalendar(Timestamp time) {
    Calendar calendar{};
    const int64_t nanosecond = time % 1000000000;
    calendar.nanosecond = static_cast<int32_t>(nanosecond < 0 ? nanosecond + 1000000000 : nanosecond);

    const int64_t seconds = static_cast<int64_t>(ToFileTime(time) / kFileTimePerSecond);
    const int64_t days = seconds / kSecondsPerDay;  // since 1601-01-01, a Monday
    const int64_t secondOfDay = seconds % kSecondsPerDay;
    CivilFromDays(days - kDaysFrom1601To1970, &calendar.year, &calendar.month, &calendar.day);
    calendar.hour = static_cast<int32_t>(secondOfDay / 3600);
    calendar.minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    calendar.second = static_cast<int32_t>(secondOfDay % 60);
    calendar.dayOfWeek = static_cast<int32_t>((days + 1) % 7);
    calendar.dayOfYear = kDaysBeforeMonth[calendar.month - 1] + calendar.day - 1 +
                         (calendar.month > 2 && IsLeapYear(calendar.year) ? 1 : 0);
    return calendar;
}

Timestamp FromCalendar(const Calendar& c) {
    // The ranges a Windows SYSTEMTIME accepts; anything else fails to convert and counts as "before".
    if (c.year < kFirstYear || c.year > kLastYear || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
        c.second < 0 || c.second > 59) {
        return kMin;
    }
    const int64_t days = DaysFromCivil(c.year, c.month, c.day) + kDaysFrom1601To1970;
    const int64_t seconds = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
    const Timestamp whole = FromFileTime(static_cast<uint64_t>(seconds) * kFileTimePerSecond);
    // The saturated ends stay as they are: adding the nanoseconds to them would overflow.
    if (whole == kMin || whole == kMax) return whole;
    return SaturatingAdd(whole, c.nanosecond);
}

void SetClockSource(const ClockSource* source) {
    g_source.store(source != nullptr ? source : &kSystemSource, std::memory_order_release);
    FreeClock();
}

bool CalibrateCounter(const ClockSource& source) {
    int64_t frequency = 0;
    if (!source.queryFrequency(&frequency) || frequency <= 0) return false;
    uint32_t tick = 0;
    int64_t counter = 0;
    if (!WaitForTick(source, frequency, source.readTickCount(), &tick, &counter)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t nextTick = 0;
        int64_t nextCounter = 0;
        if (!WaitForTick(source, frequency, tick, &nextTick, &nextCounter)) return false;
        const double counterSeconds =
            static_cast<double>(nextCounter - counter) / static_cast<double>(frequency);
        const double tickSeconds = static_cast<uint32_t>(nextTick - tick) / 1000.0;
        if (counterSeconds > 0 && std::fabs(counterSeconds - tickSeconds) / counterSeconds < 0.1) return true;
        tick = nextTick;
        counter = nextCounter;
    }
    return false;
}

}  // namespace Veltrane::Time

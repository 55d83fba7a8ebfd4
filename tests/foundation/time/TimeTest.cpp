// Timestamp conversions at their boundaries, calendar dates, and the clocks over injected sources.
#include "foundation/time/Time.h"

#include "foundation/module/Using.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

using Veltrane::Time::Calendar;
using Veltrane::Time::ClockSource;
using Veltrane::Time::Timestamp;
namespace vt = Veltrane::Time;

// The conversions saturate to these two values; kMin is also what FromCalendar returns for invalid
// fields.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(TimeFileTime, FromFileTimeSaturatesAtTheRangeEnds) {
    struct Case {
        uint64_t fileTime;
        Timestamp expected;
    };
    // A file time counts 100 ns units from 1601, and 125911584000000000 of them lead to 2000,
    // where a timestamp is 0. 33677863631452242 lies 92233720368547758 units below that, giving
    // -9223372036854775800; one unit less would pass INT64_MIN and saturates. The upper end works
    // the same way.
    const Case cases[] = {
        {0, kMin},
        {33677863631452241ULL, kMin},
        {33677863631452242ULL, -9223372036854775800LL},
        {125911584000000000ULL, 0},
        {125911584000000001ULL, 100},
        {218145304368547758ULL, 9223372036854775800LL},
        {218145304368547759ULL, kMax},
        {std::numeric_limits<uint64_t>::max(), kMax},
    };
    for (const Case& c : cases) EXPECT_EQ(vt::FromFileTime(c.fileTime), c.expected) << c.fileTime;
}

TEST(TimeFileTime, ToFileTimeRoundsTowardMinusInfinity) {
    struct Case {
        Timestamp time;
        uint64_t expected;
    };
    // Plain integer division would round negative times toward zero. Here -1 ns belongs to the
    // unit that began at -100 ns, so it gives ...999999999, the same as -100, and -101 falls into
    // the unit before.
    const Case cases[] = {
        {0, 125911584000000000ULL},    {-1, 125911583999999999ULL},   {-100, 125911583999999999ULL},
        {-101, 125911583999999998ULL}, {99, 125911584000000000ULL},   {100, 125911584000000001ULL},
        {kMin, 33677863631452241ULL},  {kMax, 218145304368547758ULL},
    };
    for (const Case& c : cases) EXPECT_EQ(vt::ToFileTime(c.time), c.expected) << c.time;
}

TEST(TimeFileTime, RoundTripKeepsWhole100NanosecondUnits) {
    // The first and last values are the outermost multiples of 100 in the range, so rounding down
    // cannot push them into saturation.
    for (Timestamp t : {kMin + 8, Timestamp{-1000}, Timestamp{0}, Timestamp{123456789}, kMax - 7}) {
        // In C++ the remainder of a negative number is negative or zero, so 100 is added before
        // the second modulo. For 123456789 this takes off 89 and expects 123456700.
        EXPECT_EQ(vt::FromFileTime(vt::ToFileTime(t)), t - ((t % 100) + 100) % 100) << t;
    }
}

// Months and days count from 1, dayOfWeek from 0 for Sunday, and dayOfYear from 0 for the first of
// January.
void ExpectCalendar(const Calendar& c, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                    int32_t second, int32_t nanosecond, int32_t dayOfWeek, int32_t dayOfYear) {
    EXPECT_EQ(c.year, year);
    EXPECT_EQ(c.month, month);
    EXPECT_EQ(c.day, day);
    EXPECT_EQ(c.hour, hour);
    EXPECT_EQ(c.minute, minute);
    EXPECT_EQ(c.second, second);
    EXPECT_EQ(c.nanosecond, nanosecond);
    EXPECT_EQ(c.dayOfWeek, dayOfWeek);
    EXPECT_EQ(c.dayOfYear, dayOfYear);
}

TEST(TimeCalendar, KnownDates) {
    ExpectCalendar(vt::ToCalendar(0), 2000, 1, 1, 0, 0, 0, 0, 6, 0);
    // One nanosecond before 2000 must borrow through every field, down to the last day of 1999, a
    // Friday.
    ExpectCalendar(vt::ToCalendar(-1), 1999, 12, 31, 23, 59, 59, 999999999, 5, 364);
    // 2000 is a leap year, 2100 is not.
    const Timestamp day = 86400LL * 1000000000;
    // 31 days of January and 29 of February make 60, so day 60 is the first of March.
    ExpectCalendar(vt::ToCalendar(60 * day), 2000, 3, 1, 0, 0, 0, 0, 3, 60);
    // The two trailing zeros are the weekday and the day of the year. FromCalendar does not need
    // them, and ToCalendar works them out: Monday and 31 + 28 = 59.
    const Calendar march2100{2100, 3, 1, 12, 30, 15, 5, 0, 0};
    ExpectCalendar(vt::ToCalendar(vt::FromCalendar(march2100)), 2100, 3, 1, 12, 30, 15, 5, 1, 59);
    // 1970-01-01 was a Thursday, 946684800 s before 2000.
    ExpectCalendar(vt::ToCalendar(-946684800LL * 1000000000), 1970, 1, 1, 0, 0, 0, 0, 4, 0);
    // A leap year ends on day 365 when counted from 0.
    ExpectCalendar(vt::ToCalendar(vt::FromCalendar({2024, 12, 31, 23, 59, 59, 0, 0, 0})), 2024, 12, 31, 23,
                   59, 59, 0, 2, 365);
}

// 64 bits of signed nanoseconds reach about 292 years to either side of 2000, hence 1707 and 2292.
// Converting the ends back must give exactly the same ends.
TEST(TimeCalendar, SaturatedEndsGiveTheEndsOfTheFileTimeRange) {
    const Calendar low = vt::ToCalendar(kMin);
    EXPECT_EQ(low.year, 1707);
    EXPECT_EQ(vt::FromCalendar(low), kMin);
    const Calendar high = vt::ToCalendar(kMax);
    EXPECT_EQ(high.year, 2292);
    EXPECT_EQ(vt::FromCalendar(high), kMax);
}

TEST(TimeCalendar, RoundTripAcrossTheWholeRange) {
    // INT64_MIN lies 854775808 ns below this whole second. Times between the two have no calendar
    // date of their own and do not survive the round trip.
    const Timestamp firstSecond = -9223372036000000000LL;
    // A fixed seed, so a failing value turns up again on the next run.
    std::mt19937_64 random(20000101);
    for (int i = 0; i < 20000; ++i) {
        const auto t = static_cast<Timestamp>(random());
        if (t < firstSecond) continue;
        // ASSERT stops at the first mismatch; a systematic error would otherwise print thousands
        // of them.
        ASSERT_EQ(vt::FromCalendar(vt::ToCalendar(t)), t) << t;
    }
    // The first whole second above INT64_MIN starts the calendar's range; below it every time is "before".
    for (Timestamp t :
         {kMin, firstSecond, firstSecond + 1, Timestamp{-1}, Timestamp{0}, Timestamp{1}, kMax - 1, kMax}) {
        EXPECT_EQ(vt::FromCalendar(vt::ToCalendar(t)), t) << t;
    }
}

TEST(TimeCalendar, FromCalendarSaturatesAndRefusesInvalidFields) {
    struct Case {
        Calendar calendar;
        Timestamp expected;
    };
    // Years 1601 to 30827 are accepted and saturate, so 2300 gives kMax and 1601 gives kMin. Years
    // outside those limits are refused with kMin, which is why 30828 gives kMin although it lies
    // past the top. 2001-02-29 is refused because 2001 is no leap year. In the last row the
    // weekday 3 and day 300 do not match the date and are ignored: one second plus 7 ns is
    // 1000000007.
    const Case cases[] = {
        // Past the top of the range: stays INT64_MAX instead of overflowing when the nanoseconds are added.
        {{2300, 1, 1, 0, 0, 0, 999999999, 0, 0}, kMax},
        {{30827, 12, 31, 23, 59, 59, 999999999, 0, 0}, kMax},
        {{1601, 1, 1, 0, 0, 0, 5, 0, 0}, kMin},
        {{1600, 12, 31, 0, 0, 0, 0, 0, 0}, kMin},
        {{30828, 1, 1, 0, 0, 0, 0, 0, 0}, kMin},
        {{2001, 2, 29, 0, 0, 0, 0, 0, 0}, kMin},
        {{2000, 13, 1, 0, 0, 0, 0, 0, 0}, kMin},
        {{2000, 1, 0, 0, 0, 0, 0, 0, 0}, kMin},
        {{2000, 1, 1, 24, 0, 0, 0, 0, 0}, kMin},
        {{2000, 1, 1, 0, 60, 0, 0, 0, 0}, kMin},
        {{2000, 1, 1, 0, 0, 60, 0, 0, 0}, kMin},
        // The last whole second of the range plus nanoseconds that would overflow saturates.
        {{2292, 4, 10, 23, 47, 16, 999999999, 0, 0}, kMax},
        {{2000, 2, 29, 0, 0, 0, 0, 0, 0}, 59 * 86400LL * 1000000000},
        {{2000, 1, 1, 0, 0, 1, 7, 3, 300}, 1000000007},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vt::FromCalendar(c.calendar), c.expected)
            << c.calendar.year << "-" << c.calendar.month << "-" << c.calendar.day;
    }
}

// A simulated machine: every tick-count read advances time by one microsecond; the counter runs at a
// chosen rate against real time.
struct FakeMachine {
    // Static, because a ClockSource is made of plain functions that receive no object. The state
    // therefore survives from one test to the next, and SetUp has to reset it.
    static inline int64_t s_nowMicroseconds = 0;
    static inline double s_counterRate = 1.0;  // counter seconds per real second
    // Does not move with the simulated time; it changes only when a test sets it.
    static inline uint64_t s_wallFileTime = 0;
    static inline uint32_t s_tickOverride = 0;
    static inline bool s_useTickOverride = false;

    // One million counts per second makes one count a microsecond, so counter values compare
    // directly with s_nowMicroseconds.
    static bool Frequency(int64_t* frequency) {
        *frequency = 1000000;
        return true;
    }
    static int64_t Counter() {
        // At a rate of 1.5, for example, 1000 real microseconds read as 1500 counts.
        return static_cast<int64_t>(static_cast<double>(s_nowMicroseconds) * s_counterRate);
    }
    static uint64_t Wall() { return s_wallFileTime; }
    // Since reading moves time on, code that spins until the tick count changes gets there after
    // at most 1000 reads. With the override set, time stands still and the chosen value is
    // returned.
    static uint32_t Tick() {
        if (s_useTickOverride) return s_tickOverride;
        ++s_nowMicroseconds;
        return static_cast<uint32_t>(s_nowMicroseconds / 1000);
    }
};

class TimeClock : public ::testing::Test {
protected:
    void SetUp() override {
        FakeMachine::s_nowMicroseconds = 5000000;
        FakeMachine::s_counterRate = 1.0;
        // 1000 seconds after the start of 2000, a multiple of 100 ns, so it converts to a file
        // time and back without loss.
        FakeMachine::s_wallFileTime = vt::ToFileTime(1000000000000LL);
        FakeMachine::s_useTickOverride = false;
    }
    // Null returns to the system's clocks, so later tests do not read the fake machine.
    void TearDown() override { vt::SetClockSource(nullptr); }

    ClockSource m_source{&FakeMachine::Frequency, &FakeMachine::Counter, &FakeMachine::Wall,
                         &FakeMachine::Tick, true};
};

// An exact counter and one running 5% fast both pass; the next test shows that 50% off in either
// direction does not.
TEST_F(TimeClock, CalibrationAcceptsACounterThatAgreesWithTheTickCount) {
    EXPECT_TRUE(vt::CalibrateCounter(m_source));
    FakeMachine::s_counterRate = 1.05;
    EXPECT_TRUE(vt::CalibrateCounter(m_source));
}

TEST_F(TimeClock, CalibrationRejectsACounterAtTheWrongRate) {
    FakeMachine::s_counterRate = 1.5;
    EXPECT_FALSE(vt::CalibrateCounter(m_source));
    FakeMachine::s_counterRate = 0.5;
    EXPECT_FALSE(vt::CalibrateCounter(m_source));
    ClockSource noCounter = m_source;
    // A failing frequency query stands for a machine that has no usable counter.
    noCounter.queryFrequency = [](int64_t*) { return false; };
    EXPECT_FALSE(vt::CalibrateCounter(noCounter));
}

// The tick count stays at 7 for good, so a calibration that only waited for it to change would
// never return.
TEST_F(TimeClock, CalibrationGivesUpOnAStuckTickCount) {
    FakeMachine::s_useTickOverride = true;
    FakeMachine::s_tickOverride = 7;
    ClockSource stuck = m_source;
    // Moves time on by itself, because Tick no longer does so while the override is set. The
    // counter thus keeps running against a tick count that stands still.
    stuck.readCounter = [] { return FakeMachine::s_nowMicroseconds += 1000; };
    EXPECT_FALSE(vt::CalibrateCounter(stuck));
}

TEST_F(TimeClock, AfterFailedCalibrationTheClocksFollowTheTickCountAndTheSystemClock) {
    // Twice the real speed, far enough off for calibration to fail.
    FakeMachine::s_counterRate = 2.0;
    vt::SetClockSource(&m_source);
    EXPECT_EQ(vt::GetSystemTime(), 1000000000000LL);  // sets the clocks up: calibration fails
    // Set only after the clocks are up, so calibration ran on a moving tick count. From here the
    // value is frozen and the readings below can be compared exactly.
    FakeMachine::s_useTickOverride = true;
    FakeMachine::s_tickOverride = 123456;
    // The other units are checked against this one reading: 123456 ms would be 123 s, 123456000 us
    // and 123456000000 ns.
    const uint64_t ticks = vt::GetTickMilliseconds();
    EXPECT_EQ(vt::GetMilliseconds(), ticks);
    EXPECT_EQ(vt::GetSeconds(), ticks / 1000);
    EXPECT_EQ(vt::GetMicroseconds(), static_cast<int64_t>(ticks * 1000));
    EXPECT_EQ(vt::GetNanoseconds(), static_cast<int64_t>(ticks * 1000000));
    EXPECT_EQ(vt::GetSystemTime(), 1000000000000LL);
    // 5000 units of 100 ns are 500000 ns. Without a counter, the system time is read from the wall
    // clock each time and shows the change at once.
    FakeMachine::s_wallFileTime += 5000;  // the system clock is set 500 us later
    EXPECT_EQ(vt::GetSystemTime(), 1000000500000LL);
}

TEST_F(TimeClock, WithACalibratedCounterTheWallClockIgnoresLaterClockChanges) {
    vt::SetClockSource(&m_source);
    const Timestamp start = vt::GetSystemTime();
    EXPECT_GE(start, 1000000000000LL);
    FakeMachine::s_wallFileTime += 36000000000ULL;  // the system clock jumps an hour ahead
    // Only the counter moves by this much, so it is all that the next reading may show.
    FakeMachine::s_nowMicroseconds += 250;
    const Timestamp later = vt::GetSystemTime();
    // 250 us of counter time and nothing of the hour: the wall clock is read once at the start and
    // then carried forward by the counter.
    EXPECT_EQ(later - start, 250000);
    const int64_t us = vt::GetMicroseconds();
    // Holds exactly because the counter runs at rate 1.0 with one count per microsecond.
    EXPECT_EQ(us, FakeMachine::s_nowMicroseconds);
    EXPECT_EQ(vt::GetMilliseconds(), static_cast<uint64_t>(us / 1000));
    EXPECT_EQ(vt::GetNanoseconds(), us * 1000);
    EXPECT_EQ(vt::GetSeconds(), static_cast<uint64_t>(us / 1000000));
}

TEST_F(TimeClock, TickCountKeepsRisingAcrossItsWrap) {
    ClockSource wrapping = m_source;
    wrapping.calibrate = false;
    FakeMachine::s_useTickOverride = true;
    vt::SetClockSource(&wrapping);
    // 16 ms before the 32-bit tick count wraps to zero.
    FakeMachine::s_tickOverride = 0xFFFFFFF0u;
    const uint64_t before = vt::GetTickMilliseconds();
    // Only the low half is compared, so the check does not depend on what the upper half already
    // holds.
    EXPECT_EQ(before & 0xFFFFFFFFu, 0xFFFFFFF0u);
    FakeMachine::s_tickOverride = 0x10;
    const uint64_t after = vt::GetTickMilliseconds();
    // From 0xFFFFFFF0 to the wrap is 0x10, and 0x10 more after it makes 0x20, so the reading rises
    // by 32 ms instead of falling.
    EXPECT_EQ(after - before, 0x20u);
    // The wrap must add exactly 2^32 to the upper part while the low part restarts at 0x10.
    EXPECT_EQ(after - 0x10, (before - 0xFFFFFFF0u) + (uint64_t{1} << 32));
    FakeMachine::s_tickOverride = 0x11;
    // An ordinary step after the wrap adds 1, which shows that the carry is not applied a second
    // time.
    EXPECT_EQ(vt::GetTickMilliseconds(), after + 1);
}

TEST(TimeSystemClock, TickCountNeverGoesBackWhenReadFromManyThreads) {
    std::vector<std::thread> threads;
    // One element per thread, so the threads never write to the same counter and need no lock.
    std::vector<int> backwards(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&backwards, t] {
            uint64_t last = vt::GetTickMilliseconds();
            for (int i = 0; i < 20000; ++i) {
                const uint64_t next = vt::GetTickMilliseconds();
                // Equal readings are fine, as many reads fall into the same millisecond; only a
                // smaller one counts as going back.
                if (next < last) ++backwards[t];
                last = next;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : backwards) EXPECT_EQ(count, 0);
}

TEST(TimeModule, RegistersWithTheUseRegistry) {
    const auto* module = Veltrane::Using::GlobalUse::FindOrAdd("Veltrane::Time");
    ASSERT_NE(module, nullptr);
    EXPECT_GE(module->useCount, 1);
    EXPECT_NE(module->callback, nullptr);
}

TEST(TimeSystemClock, ReadingsAreSaneAndMonotonic) {
    const Timestamp now = vt::GetSystemTime();
    // Some time after 2020 and before 2100.
    EXPECT_GT(now, 20LL * 365 * 86400 * 1000000000);
    EXPECT_LT(now, 100LL * 365 * 86400 * 1000000000);
    int64_t last = vt::GetNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        const int64_t next = vt::GetNanoseconds();
        // Allows equal values, since two reads can fall within the same step of the clock.
        ASSERT_GE(next, last);
        last = next;
    }
    // Read before the milliseconds, so that time passing in between can only make the right-hand
    // side larger.
    const int64_t us = vt::GetMicroseconds();
    EXPECT_LE(static_cast<uint64_t>(us / 1000), vt::GetMilliseconds());
    EXPECT_LE(vt::GetSeconds(), vt::GetMilliseconds() / 1000);
}

TEST(TimeSystemClock, WallClockAgreesWithTheSystemClock) {
    vt::SetClockSource(nullptr);  // set the clocks up afresh from the system
    // Unix time starts in 1970 and timestamps in 2000; this is the distance between them in
    // seconds.
    constexpr int64_t kUnixTo2000Seconds = 946684800;
    // 50 ms of slack on either side, as the two clocks are read separately and need not agree to
    // the nanosecond.
    constexpr int64_t kToleranceNs = 50'000'000;
    // The reading under test sits between two system clock readings, so a slow run only widens the
    // accepted interval and does not fail the test.
    const auto before = std::chrono::system_clock::now();
    const Timestamp wall = vt::GetSystemTime();
    const auto after = std::chrono::system_clock::now();
    const auto since2000 = [&](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() -
               kUnixTo2000Seconds * 1'000'000'000;
    };
    EXPECT_GE(wall, since2000(before) - kToleranceNs);
    EXPECT_LE(wall, since2000(after) + kToleranceNs);
}

}  // namespace

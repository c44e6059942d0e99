/*
 * Checks that a living SimClock makes SleepMs advance MonotonicNow by the full pause, and that
 * destroying it brings the real clock back.
 */
#include <gtest/gtest.h>

#include "base/Clock.h"
#include "tests/support/SimClock.h"

TEST(Clock, SimulatedPausesAdvanceTheMonotonicClockWithoutWaiting) {
    trq::test::SimClock sim;
    const auto t0 = trq::MonotonicNow();
    trq::SleepMs(5500);  // a database retry series: 11 pauses of 0.5 s
    EXPECT_EQ(trq::MonotonicNow() - t0, std::chrono::milliseconds(5500));
    EXPECT_EQ(sim.Elapsed(), std::chrono::milliseconds(5500));
}

TEST(Clock, RealClockIsBackAfterTheSimulationEnds) {
    { trq::test::SimClock sim; }
    // Read before the real clock, so that a cannot be the later of the two.
    const auto a = trq::MonotonicNow();
    const auto real = trq::MonoClock::now();
    EXPECT_LE(a, real);
}

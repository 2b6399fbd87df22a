// The rate limit of the title bar, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"
#include "tests/support/manual_clock.h"

namespace kova {
namespace {

using std::chrono::milliseconds;

TEST(RateLimit, TheFirstShowsAtOnceAndLaterOnesWaitOutTheInterval) {
    testing::ManualClock clock;
    RateLimit limit(clock, milliseconds(100));
    EXPECT_EQ(limit.Wait(), milliseconds(0)) << "nothing shown yet";
    limit.Shown();
    EXPECT_EQ(limit.Wait(), milliseconds(100));
    clock.Advance(milliseconds(30));
    EXPECT_EQ(limit.Wait(), milliseconds(70));
    clock.Advance(milliseconds(69));
    EXPECT_EQ(limit.Wait(), milliseconds(1));
    clock.Advance(milliseconds(1));
    EXPECT_EQ(limit.Wait(), milliseconds(0));
    clock.Advance(milliseconds(5000));
    EXPECT_EQ(limit.Wait(), milliseconds(0)) << "a long pause owes nothing";
    limit.Shown();
    EXPECT_EQ(limit.Wait(), milliseconds(100)) << "measured from the last one shown";
}

TEST(RateLimit, APartOfAMillisecondLeftStillWaitsAWholeOne) {
    testing::ManualClock clock;
    RateLimit limit(clock, milliseconds(100));
    limit.Shown();
    clock.Advance(milliseconds(99) + std::chrono::microseconds(500));
    EXPECT_EQ(limit.Wait(), milliseconds(1));
    clock.Advance(std::chrono::microseconds(500));
    EXPECT_EQ(limit.Wait(), milliseconds(0));
}

}  // namespace
}  // namespace kova

// The run watchdog's deadlines and its bounded second chances, on real timers.
#include "runwatchdog.h"

#include "test_mainwindow_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <climits>

using namespace oradel::run;

namespace {

// Checks the watchdog's deadline arithmetic, its retry counts and its expiry signals. The first
// two tests only call methods and compare results, while the last waits on real timers, so it
// needs a running Qt event loop and takes seconds.
TEST(RunWatchdog, WaitsForTheDriversHardStopAndAMargin)
{
    struct Case
    {
        int exposureUs;
        // For 999'999 µs, 999 + 2000 stays below the 3000 floor, giving 3000 + 2000 + 1000 = 6000;
        // 1'500'000 µs gives 3500 + 3000 = 6500.
        int deadlineMs;
    };
    // Driver: max(exposure/1000 + 2000, 3000) ms, then 2000 ms more; the watchdog adds 1000 ms.
    for (const Case &c : {Case{53, 6000}, Case{0, 6000}, Case{-5, 6000}, Case{999'999, 6000},
                          Case{1'500'000, 6500}, Case{5'000'000, 10000}, Case{INT_MAX, 2147483 + 5000}})
        EXPECT_EQ(RunWatchdog::acquisitionDeadlineMs(c.exposureUs), c.deadlineMs) << c.exposureUs;
}

TEST(RunWatchdog, CountsFailuresUntilTheRetriesAreUsedUpAndSuccessStartsAfresh)
{
    RunWatchdog watchdog;
    EXPECT_TRUE(watchdog.acquisitionFailed());
    EXPECT_TRUE(watchdog.acquisitionFailed());
    // True grants another try: two for an acquisition, then the third failure in a row is refused.
    EXPECT_FALSE(watchdog.acquisitionFailed());
    watchdog.acquisitionSucceeded();
    EXPECT_TRUE(watchdog.acquisitionFailed());

    // Positioning has its own count: the acquisition failure just recorded doesn't use up its
    // single retry.
    EXPECT_TRUE(watchdog.positioningFailed());
    EXPECT_FALSE(watchdog.positioningFailed());
    watchdog.reset();
    EXPECT_EQ(watchdog.acquisitionFailures(), 0);
    EXPECT_TRUE(watchdog.positioningFailed());
}

TEST(RunWatchdog, APositioningDeadlineExpiresOnceAndDisarmingSilencesIt)
{
    RunWatchdog watchdog;
    QSignalSpy positioning(&watchdog, &RunWatchdog::positioningExpired);
    QSignalSpy acquisition(&watchdog, &RunWatchdog::acquisitionExpired);
    watchdog.armPositioning();
    EXPECT_TRUE(watchdog.positioningArmed());
    ASSERT_TRUE(windowtest::waitUntil([&] { return positioning.count() == 1; }, 10000));
    // Expiry itself disarms the deadline, without a call to disarmPositioning.
    EXPECT_FALSE(watchdog.positioningArmed());

    watchdog.armAcquisition(53);
    watchdog.armPositioning();
    watchdog.disarmAcquisition();
    watchdog.disarmPositioning();
    EXPECT_FALSE(watchdog.acquisitionArmed());
    EXPECT_FALSE(watchdog.positioningArmed());
    // A later single-shot must come first: nothing was left running.
    bool later = false;
    QTimer::singleShot(RunWatchdog::kPositioningTimeoutMs + 200, [&] { later = true; });
    ASSERT_TRUE(windowtest::waitUntil([&] { return later; }, 10000));
    // Still the one expiry from the first arming.
    EXPECT_EQ(positioning.count(), 1);
    EXPECT_EQ(acquisition.count(), 0);
}

} // namespace

/*
 * Checks that Measure returns non-zero handle, thread and private-byte counts for this process. It
 * also checks that ExpectNoGrowthSince reports a failure when the earlier usage has zero handles
 * or zero threads.
 */
#include "RobustnessSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

// "0 leaked" is worth something only when the counts were taken.
TEST(Measure, CountsThisProcessAndAnUncountedStartFailsTheCheck)
{
    const robustness::Usage now = robustness::Measure();
    EXPECT_GT(now.handles, 0u);
    EXPECT_GT(now.threads, 0u);
    EXPECT_GT(now.privateBytes, 0u);

    robustness::Usage noHandles = now;
    noHandles.handles = 0;
    // EXPECT_NONFATAL_FAILURE requires exactly one non-fatal failure whose message contains the
    // text. The check returns before settling, so the tolerance of 0 plays no part.
    EXPECT_NONFATAL_FAILURE(robustness::ExpectNoGrowthSince(noHandles, 0), "was not counted");
    robustness::Usage noThreads = now;
    noThreads.threads = 0;
    EXPECT_NONFATAL_FAILURE(robustness::ExpectNoGrowthSince(noThreads, 0), "was not counted");
}

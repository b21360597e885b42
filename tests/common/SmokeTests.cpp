/*
 * Checks that a backslash is appended to a path that lacks one.
 */
#include "common/ExCommon.h"

#include <gtest/gtest.h>

TEST(Smoke, BackslashRule)
{
    EXPECT_EQ(L"C:\\X\\", ExCommon::AddBackslash(L"C:\\X"));
}

#include "config/InstallFolders.h"

#include <gtest/gtest.h>

TEST(InstallFolders, DataFoldersSitBelowCommonAppData)
{
    EXPECT_EQ(L"C:\\ProgramData\\ArdentisKvr", GetArdentisKvrDataFolder());
    EXPECT_EQ(L"C:\\ProgramData\\ArdentisKvr\\Logs", GetLogsFolder());
}

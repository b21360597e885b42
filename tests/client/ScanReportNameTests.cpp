// The scan report's file is created exclusively under a name nobody can
// guess: files laid in its way are never written into.

#include "client/ScanTestSupport.h"

#include "common/ExCommon.h"
#include "support/ImportHook.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace scantest;

// Plants a file under every report name the scan could pick over the next twenty seconds, so each
// exclusive create collides. The scan must still succeed, name no report, and leave every planted
// file as it was.
TEST_F(ScanTest, ReportNamesAllTakenLeaveTheReportOutAndTheirFilesAlone)
{
    // Brisko.dll draws the report name through its own import of the random source.
    testsupport::FixedRandom random(31337, testsupport::BriskoDll());
    const std::wstring prefix = ExCommon::GetTempFolder() + L"\\BriskoScanReport.";
    // The window now..now+20 is inclusive, giving 21 names, enough for report creation to happen
    // up to 20 seconds after this point.
    const long long now = std::time(nullptr);
    std::vector<std::wstring> theirs;
    for (long long seconds = now; seconds <= now + 20; ++seconds)
    {
        // A name is prefix, seconds, random value and ".tmp": second 100 with value 7 gives prefix
        // + "1007.tmp".
        theirs.push_back(prefix + std::to_wstring(seconds) + std::to_wstring(random.Value()) + L".tmp");
        // The content "theirs" is read back at the end to show that no planted file was written
        // into or truncated.
        testsupport::WriteFileBytes(theirs.back(), "theirs");
    }
    const std::string scenario =
        R"({"scan":{"taskId":"TASK-R1","code":0,"progress":[{"category":2,"itemId":301,"current":1,"total":1,)"
        R"("stage":1,"stageCount":1}]},"getLastComputerScanStatistics":{"record":{"lastScanType":3,)"
        R"("lastScanFinished":true,"stLastScanTime":1,"stLastScanEndTime":2,"statistics":{"performance":[1,0],)"
        R"("stability":[2,0],"speed":[3,0]},"allTimeStatistics":{"performance":[1,0],"stability":[2,0],)"
        R"("speed":[3,0]},"scanId":"TASK-R1"}},"getComputerScanDetails":{"details":"[1]"}})";

    const ScanRun run = Run(scenario);

    EXPECT_TRUE(run.result);
    ASSERT_FALSE(run.high.empty());
    const Packet& closing = run.high.back();
    EXPECT_EQ("Succeeded", closing["Result"]);
    // An empty ScanReport value means the report was left out, while Result stays Succeeded.
    EXPECT_EQ("", closing["ScanReport"]);
    // The issue total is still reported although no report file exists.
    EXPECT_EQ("6", closing["TotalIssues"]);
    // The failure is logged with tag 4 and shows the prefix followed by an asterisk rather than
    // one concrete name.
    EXPECT_TRUE(Contains(run.log, Tagged(4, L"BriskoClient::Scan - failed to create the report file " + prefix +
                                                L"* . Error=80")));
    for (const std::wstring& name : theirs)
    {
        // Narrow(name) labels a failed expectation with the path; each planted file is then
        // deleted.
        EXPECT_EQ("theirs", testsupport::ReadFileBytes(name)) << Narrow(name);
        ::DeleteFileW(name.c_str());
    }
}

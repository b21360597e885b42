// A scan report written in full reaches the control centre even when the
// scratch file beside it cannot be removed (a scanner or an indexer holds it).

#include "client/ScanTestSupport.h"

#include "common/ExCommon.h"
#include "support/HeldFiles.h"

#include <gtest/gtest.h>

using namespace scantest;

// Runs one successful scan while deletes under the report prefix are held and refused. It then
// checks that the closing high-priority packet still names the report, and that exactly one
// refused path, the report's scratch sibling, was recorded.
TEST_F(ScanTest, ReportIsKeptWhenOnlyItsScratchFileIsHeld)
{
    // The scripted SDK answers with one progress step, finished statistics and details padded with
    // spaces. The stored report therefore shows whether the details were written back in compact
    // form.
    const std::string scenario =
        R"({"scan":{"taskId":"TASK-K1","code":0,"progress":[{"category":2,"itemId":301,"current":1,"total":1,)"
        R"("stage":1,"stageCount":1}]},"getLastComputerScanStatistics":{"record":{"lastScanType":3,)"
        R"("lastScanFinished":true,"stLastScanTime":1,"stLastScanEndTime":2,"statistics":{"performance":[1,0],)"
        R"("stability":[2,0],"speed":[3,0]},"allTimeStatistics":{"performance":[1,0],"stability":[2,0],)"
        R"("speed":[3,0]},"scanId":"TASK-K1"}},"getComputerScanDetails":{"details":" [ 1 , 2 ] "}})";
    // Paths starting with this prefix are the ones the hold covers; held.Refused() reads back
    // which of them were refused at the end.
    const std::wstring prefix = ExCommon::GetTempFolder() + L"\\BriskoScanReport.";
    // Brisko.dll deletes through its own import.
    testsupport::HeldFiles held(prefix, testsupport::BriskoDll());

    const ScanRun run = Run(scenario);

    EXPECT_TRUE(run.result);
    ASSERT_FALSE(run.high.empty());
    const Packet& closing = run.high.back();
    EXPECT_EQ("Succeeded", closing["Result"]);
    // The packet carries the report path as UTF-8, so it is widened before it is used as a file
    // path.
    const std::wstring report = ExCommon::ToWide(closing["ScanReport"], CP_UTF8);
    ASSERT_FALSE(report.empty()) << "the written report was thrown away";
    // The padded details arrive compacted, so the report holds re-serialised JSON, not the raw
    // string.
    EXPECT_EQ("[1,2]", testsupport::ReadFileBytes(report));
    const std::vector<std::wstring> refused = held.Refused();
    ASSERT_EQ(1u, refused.size()) << "only the scratch file is deleted";
    const std::wstring scratch = refused[0];
    // The scratch name must be the full report name, then a dot, then a suffix: a report X.tmp
    // gives X.tmp.<suffix>.
    EXPECT_EQ(report + L".", scratch.substr(0, report.size() + 1));
    // The warning must be logged with tag 3 and carry both full paths and the error code. Both
    // files stay on disk after the run, so the test deletes them itself.
    EXPECT_TRUE(
        Contains(run.log, Tagged(3, L"BriskoClient::Scan - report " + report + L" written, but its scratch file " +
                                        scratch + L" was left behind. Error=32")));
    ::DeleteFileW(scratch.c_str());
    ::DeleteFileW(report.c_str());
}

// Scans and cleans through the real exports of Brisko.dll over the SDK
// simulator, with the control-centre console as a separate process recording
// every packet on both queues.

#include "client/ScanTestSupport.h"

#include "common/ExCommon.h"
#include "support/ImportHook.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <winternl.h>

using namespace scantest;
using testsupport::JsonPointer;
using testsupport::JsonText;

namespace
{
// A statistics record in the form the simulator hands back: each category is a two-number array,
// detected first and fixed second. The record is spliced into scenarios without its closing brace,
// so callers append the scanId member and close the object themselves.
constexpr char kStatisticsRecord[] = R"("lastScanType":3,"lastScanFinished":true,"stLastScanTime":1700000000,
    "stLastScanEndTime":1700000060,"statistics":{"performance":[10,1],"stability":[20,2],"speed":[30,3]},
    "allTimeStatistics":{"performance":[28,19],"stability":[16,11],"speed":[35,27]})";

// The statistics text the driver builds from kStatisticsRecord and a scan id.
std::string StatisticsText(const std::string& scanId)
{
    // Each [detected, fixed] array of kStatisticsRecord becomes an object with itemsDetected and
    // itemsFixed, and scanId is appended last. For example, "performance":[10,1] turns into
    // {"itemsDetected":10,"itemsFixed":1}. Key order and spacing must match the driver's output
    // exactly, because tests compare the whole string.
    return R"({"lastScanType":3,"lastScanFinished":true,"stLastScanTime":1700000000,"stLastScanEndTime":1700000060,)"
           R"("statistics":{"performance":{"itemsDetected":10,"itemsFixed":1},"stability":{"itemsDetected":20,)"
           R"("itemsFixed":2},"speed":{"itemsDetected":30,"itemsFixed":3}},"allTimeStatistics":{"performance":)"
           R"({"itemsDetected":28,"itemsFixed":19},"stability":{"itemsDetected":16,"itemsFixed":11},"speed":)"
           R"({"itemsDetected":35,"itemsFixed":27}},"scanId":")" +
           scanId + R"("})";
}

// Where the driver writes its report files: the temp folder, a backslash and the fixed name start.
// Tests that unset TEMP must call this while TEMP is unset, so the prefix matches the folder the
// driver actually used.
std::string ReportPrefix()
{
    return Narrow(ExCommon::GetTempFolder()) + "\\BriskoScanReport.";
}

// The prefix, the time and a random number as digits, then ".tmp".
bool IsReportPath(const std::string& path, const std::string& prefix)
{
    // The size check demands at least one character between prefix and suffix. So prefix + ".tmp"
    // is rejected, while prefix + "123.tmp" is accepted.
    const std::string suffix = ".tmp";
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    {
        return false;
    }
    // Only digits may fill the middle; a dot, letter or sign anywhere in it makes the path fail.
    const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

bool IsGuid(const std::string& text)
{
    // Only uppercase hex in the 8-4-4-4-12 layout matches, without braces. A lowercase GUID fails.
    return std::regex_match(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
}

std::vector<std::string> Keys(const Packet& packet)
{
    // std::map keeps its keys sorted, so callers can compare the result with an alphabetical list
    // to check the exact set of keys.
    std::vector<std::string> keys;
    for (const auto& pair : packet.pairs)
    {
        keys.push_back(pair.first);
    }
    return keys;
}

// The lines appear in this order (each at its first occurrence after the last).
void ExpectInOrder(const std::vector<std::wstring>& lines, const std::vector<std::wstring>& wanted)
{
    // next only moves forward, so each wanted text must occur after the previous match. Once a
    // text is missing, next reaches the end and every later text is reported missing too.
    size_t next = 0;
    for (const std::wstring& text : wanted)
    {
        while (next < lines.size() && lines[next].find(text) == std::wstring::npos)
        {
            ++next;
        }
        EXPECT_LT(next, lines.size()) << "missing or out of order: " << Narrow(text);
        // Steps past the matched line, so the same line cannot satisfy two wanted texts in a row.
        ++next;
    }
}

// What every packet of one call shares.
void ExpectSameScan(const ScanRun& run, const std::string& scanId)
{
    // Keep-alives are already left out of run.high, so every packet checked here is a scanner
    // response.
    for (const auto* queue : {&run.high, &run.low})
    {
        for (const Packet& packet : *queue)
        {
            EXPECT_EQ("Brisko", packet.type);
            EXPECT_EQ("ScannerResponse", packet.subtype);
            EXPECT_EQ(Narrow(run.channel), packet.channelid);
            EXPECT_EQ(scanId, packet["ScanID"]);
        }
    }
}

void ExpectReleasedDetails(const testsupport::SdkSimulator& sdk)
{
    // Null detail pointers are skipped, because only real handouts need to come back.
    std::vector<uintptr_t> issued;
    for (const auto& call : sdk.Calls("getComputerScanDetails"))
    {
        if (JsonPointer(call["out"], "detailsPtr") != 0)
        {
            issued.push_back(JsonPointer(call["out"], "detailsPtr"));
        }
    }
    std::vector<uintptr_t> released;
    for (const auto& call : sdk.Calls("releaseScanDetails"))
    {
        // The simulator marks a release as known only when the pointer is one it handed out. A
        // stray or doubled release fails here.
        EXPECT_EQ("true", JsonText(call["out"], "known"));
        released.push_back(JsonPointer(call["args"], "ptr"));
    }
    // Comparing the vectors checks counts and order together: every pointer issued is released
    // exactly once, in the order issued.
    EXPECT_EQ(issued, released);
}
} // namespace

// The full path of one successful stand-alone scan of type 3: progress records, chase, statistics,
// report file, SDK arguments, log lines and, finally, the client's teardown.
TEST_F(ScanTest, SuccessfulScanSendsEveryPacketInOrder)
{
    // Five records. The second is category 4 (a keep-alive) and sends no low packet. The first
    // carries extraInfo, whose name is appended to the category text with the item percent
    // truncated, 42.7 becoming [42%]. The last returns to stage 1, so the final overall progress
    // is 1.
    const std::string scenario = R"({"getLocalComputerID":{"id":"PC-42"},
        "getLastComputerScanStatistics":{"record":{)" +
                                 std::string(kStatisticsRecord) + R"(,"scanId":"TASK-MAIN-1"}},
        "getComputerScanDetails":{"details":
            "{ \"taskId\" : \"TASK-MAIN-1\",\n \"items\" : [ {\"id\": 1, \"name\": \"caf\u00e9\"} ] }"},
        "scan":{"taskId":"TASK-MAIN-1","progress":[
            {"delayMs":5,"category":0,"itemId":101,"itemPercent":42.7,"current":5,"total":10,"stage":1,"stageCount":3,
             "extraInfo":"{\"name\":\"Updater.exe\"}"},
            {"category":4,"itemId":101,"current":9,"total":10,"stage":1,"stageCount":3},
            {"delayMs":5,"category":1,"itemId":201,"current":10,"total":10,"stage":2,"stageCount":3},
            {"category":3,"itemId":401,"current":10,"total":10,"stage":3,"stageCount":3},
            {"category":0,"itemId":101,"current":10,"total":10,"stage":1,"stageCount":3}]}})";
    sdk.SetScenario(scenario);
    ScanCall call;
    call.scanType = 3;
    call.standAlone = true;
    const ScanRun run = Call(call);
    EXPECT_TRUE(run.result);
    // Equal thread counts before and after show that the ticker and any worker threads were joined
    // before the export returned.
    EXPECT_EQ(run.threadsBefore, run.threadsAfter) << "a thread of the scan outlived the call";

    // The low queue: one packet per record that is no keep-alive, then the chase from 99.
    struct Expected
    {
        const char* message;
        const char* stage;
        const char* category;
        const char* progress;
    };
    const Expected expected[] = {
        {"Startup programs: Updater.exe[42%]", "1", "0", "16"},
        {"Registry entries", "2", "1", "49"},
        {"Junk files", "3", "3", "82"},
        {"Startup programs", "1", "0", "99"},
    };
    // Four records that are not keep-alives, plus one chase packet. The chase starts at 99 and a
    // step of five would pass 100, so it sends only 99.
    ASSERT_EQ(5u, run.low.size());
    for (size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        const Packet& packet = run.low[i];
        EXPECT_EQ(expected[i].message, packet["DisplayMsg"]);
        EXPECT_EQ(expected[i].stage, packet["OverAllProgress"]);
        EXPECT_EQ(expected[i].category, packet["ScanCategory"]);
        EXPECT_EQ(expected[i].progress, packet["Progress"]);
        EXPECT_EQ("Running", packet["Status"]);
        EXPECT_EQ("Pending", packet["Result"]);
        EXPECT_EQ("3", packet["ScanType"]);
        EXPECT_EQ("1", packet["ScanMode"]);
        // run.seconds is the wall-clock bound on the whole call, so no elapsed time reported
        // inside it can exceed it.
        EXPECT_LE(std::stoi(packet["TimeElapsed"]), run.seconds);
    }
    EXPECT_EQ("99", run.low[4]["Progress"]) << "the chase starts at the overall progress and stays below 100";
    EXPECT_TRUE(IsTickerText(run.low[4]["DisplayMsg"], {kFinalizeText}));

    // The driver makes its own scan id rather than reusing the SDK task id; the next two checks
    // enforce both parts of that.
    const std::string scanId = run.high.at(0)["ScanID"];
    EXPECT_TRUE(IsGuid(scanId)) << scanId;
    EXPECT_NE("TASK-MAIN-1", scanId);
    ExpectSameScan(run, scanId);

    const HighPackets high = SortHigh(run);
    ASSERT_NE(nullptr, high.initial);
    ASSERT_NE(nullptr, high.finalising);
    ASSERT_NE(nullptr, high.hundred);
    ASSERT_NE(nullptr, high.closing);
    // The result must be the very last high packet: no ticker round may arrive after it.
    EXPECT_EQ(&run.high.back(), high.closing);
    // Pointers into run.high compare by position, so this checks that the finalising packet was
    // sent before the Progress 100 packet.
    EXPECT_LT(high.finalising, high.hundred);

    const Packet& initial = *high.initial;
    // The initial packet's full key set. An extra or missing key fails, not only a wrong value.
    EXPECT_EQ((std::vector<std::string>{"CreationTime", "DisplayMsg", "OverAllProgress", "Priority", "Progress",
                                        "Result", "ScanCategory", "ScanID", "ScanMode", "ScanType", "StandAlone",
                                        "Status", "TimeElapsed", "VulnerabilityScan"}),
              Keys(initial));
    EXPECT_EQ("high", initial["Priority"]);
    EXPECT_EQ("Pending", initial["Result"]);
    EXPECT_EQ("0", initial["OverAllProgress"]);
    EXPECT_EQ("-1", initial["ScanCategory"]);
    // The initial packet reports Progress 1 even though OverAllProgress is 0.
    EXPECT_EQ("1", initial["Progress"]);
    EXPECT_EQ(kInitText, initial["DisplayMsg"]);
    EXPECT_LE(std::stoi(initial["TimeElapsed"]), run.seconds);
    EXPECT_EQ("true", initial["VulnerabilityScan"]);
    EXPECT_EQ("true", initial["StandAlone"]);

    ExpectOnlyTickerAfterHundred(run, high);
    EXPECT_EQ("99", (*high.finalising)["Progress"]);
    // The finalising packet keeps the stage of the last record (stage 1), not the highest stage
    // seen.
    EXPECT_EQ("1", (*high.finalising)["OverAllProgress"]) << "the last record's values stay";
    EXPECT_TRUE(IsTickerText((*high.hundred)["DisplayMsg"], {kFinalizeText}));

    // Ticker packets: the current packet with dots; the first adds one.
    const std::vector<std::string> bases = {kInitText,          "Startup programs: Updater.exe[42%]",
                                            "Registry entries", "Junk files",
                                            "Startup programs", kFinalizeText};
    // Even a short scan gets a ticker packet, because the round that the stop wakes still sends
    // one.
    ASSERT_FALSE(high.ticker.empty()) << "the ticker's last round always sends one packet";
    const std::string first = (*high.ticker.front())["DisplayMsg"];
    // The first ticker packet adds exactly one dot to a base text with no dots, so the last
    // character is a dot and the one before it is not.
    EXPECT_EQ('.', first.back());
    EXPECT_NE('.', first[first.size() - 2]);
    for (const Packet* packet : high.ticker)
    {
        EXPECT_TRUE(IsTickerText((*packet)["DisplayMsg"], bases)) << (*packet)["DisplayMsg"];
        // A ticker packet after the driver's 100 must itself say 100. The ticker copies the
        // current packet, so it cannot show progress going back.
        EXPECT_TRUE(packet < high.hundred || (*packet)["Progress"] == "100");
    }

    const Packet& closing = *high.closing;
    EXPECT_EQ((std::vector<std::string>{"Aborted", "CreationTime", "DisplayMsg", "Priority", "Result", "ScanID",
                                        "ScanMode", "ScanReport", "ScanStats", "ScanType", "StandAlone", "Status",
                                        "TotalIssues", "Val", "VulnerabilityScan"}),
              Keys(closing));
    EXPECT_EQ("Completed", closing["Status"]);
    EXPECT_EQ("Succeeded", closing["Result"]);
    EXPECT_EQ(kSuccessText, closing["DisplayMsg"]);
    EXPECT_EQ("3", closing["ScanType"]);
    EXPECT_EQ("1", closing["ScanMode"]);
    // Val and TotalIssues are the sum of itemsDetected in the record's last-scan statistics: 10 +
    // 20 + 30 = 60.
    EXPECT_EQ("60", closing["Val"]);
    EXPECT_EQ("60", closing["TotalIssues"]);
    EXPECT_EQ("false", closing["Aborted"]);
    EXPECT_EQ("true", closing["StandAlone"]);
    // The statistics record names TASK-MAIN-1, which matches the SDK's task id, so they are
    // attached. The scan id in ScanStats is the record's, not the driver's GUID.
    EXPECT_EQ(StatisticsText("TASK-MAIN-1"), closing["ScanStats"]);
    const std::string report = closing["ScanReport"];
    EXPECT_TRUE(IsReportPath(report, ReportPrefix())) << report;
    // The report is the details text re-serialised as compact UTF-8 JSON: whitespace is dropped
    // and the é is written as its two UTF-8 bytes.
    EXPECT_EQ("{\"taskId\":\"TASK-MAIN-1\",\"items\":[{\"id\":1,\"name\":\"caf\xC3\xA9\"}]}",
              testsupport::ReadFileBytes(ExCommon::ToWide(report, CP_UTF8)));
    ::DeleteFileW(ExCommon::ToWide(report, CP_UTF8).c_str());
    EXPECT_EQ(0u, run.keepAlives);

    // What the SDK was handed.
    const auto scans = sdk.Calls("scan");
    ASSERT_EQ(1u, scans.size());
    EXPECT_TRUE(sdk.Calls("clean").empty());
    const auto& args = scans[0]["args"];
    EXPECT_EQ(Narrow(kToken), JsonText(args, "token"));
    EXPECT_EQ("3", JsonText(args, "scanType"));
    EXPECT_EQ("-3", JsonText(args["options"], "malwareSearchDepth"));
    EXPECT_EQ("1", JsonText(args["options"], "OptimzeServices"));
    EXPECT_EQ("0", JsonText(args["options"], "PerformanceTweaks"));
    // All five records, the keep-alive among them, reached the callback.
    EXPECT_EQ("5", JsonText(scans[0]["out"], "delivered"));
    for (const char* function : {"getLocalComputerID", "getLastComputerScanStatistics", "getComputerScanDetails"})
    {
        ASSERT_EQ(1u, sdk.Calls(function).size()) << function;
        EXPECT_EQ(Narrow(kToken), JsonText(sdk.Calls(function)[0]["args"], "token")) << function;
    }
    EXPECT_EQ("PC-42", JsonText(sdk.Calls("getComputerScanDetails")[0]["args"], "computerId"));
    EXPECT_EQ("TASK-MAIN-1", JsonText(sdk.Calls("getComputerScanDetails")[0]["args"], "taskId"));
    ExpectReleasedDetails(sdk);
    EXPECT_EQ(1u, sdk.Calls("releaseComputerID").size());

    const std::wstring options =
        L"{\"FixMalware\":true,\"malwareSearchDepth\":-3,\"CleanBHOs\":false,\"UpdateVulnerableApps\":true,"
        L"\"UpdateDrivers\":false,\"DefragDisks\":false,\"OptimizeSystemRestore\":false,\"CleanJunkFiles\":true,"
        L"\"RegistryFixes\":false,\"OptimizeInternetSettings\":false,\"OptimzeServices\":true,"
        L"\"PerformanceTweaks\":false,\"CleanScheduledTasks\":false,\"CleanStartupPrograms\":false,"
        L"\"scanBenchmarks\":false,\"scanInstalledSoftware\":false,\"scanRunningProcesses\":false,"
        L"\"scanMemoryUtilization\":false,\"scanBandwidth\":false,\"scanDrives\":true}";
    const std::wstring token = kToken;
    // Log lines are matched by substring and in order. The token appears only as its first four
    // characters, an ellipsis and its length in parentheses, never in full.
    ExpectInOrder(
        run.log,
        {Tagged(6, L"(*) BriskoClient::Scan - Scanning 3 now, " + options),
         Tagged(3, L"categoryDescription from extra field = Startup programs: Updater.exe"),
         Tagged(6, L"Speed-Startup programs: Updater.exe"), Tagged(6, L"Callback data: Keep Alive."),
         Tagged(6, L"Stability-Registry entries"), Tagged(6, L"Clean-Junk files"), Tagged(6, L"Speed-Startup programs"),
         Tagged(6, L"(*) BriskoClient::Scan - Completed,retCode = 0,  szTaskID = TASK-MAIN-1"),
         Tagged(6, L"Invoking GetLocalComputerID now..."), Tagged(6, L"Invoking GetLastComputerScanStatistics now..."),
         Tagged(6, L"BriskoClient::GetLastComputerScanStatistics - Token:" + token.substr(0, 4) + L"\x2026(" +
                       std::to_wstring(token.size()) + L"), ComputerID:PC-42"),
         Tagged(6, L"Invoking m_pFuncGetComputerScanDetails now..."),
         Tagged(6, L"ScanStats: " + ExCommon::ToWide(StatisticsText("TASK-MAIN-1"))),
         Tagged(3, L"BriskoClient::Scan - Will chase from 99 to 100"),
         Tagged(6, L"(*) BriskoClient::Scan - Scan completed."),
         Tagged(6, L"(*) BriskoClient::Scan - Waiting for thread to exit..."), Tagged(6, L"Set Completed Invoked.")});
    EXPECT_FALSE(Contains(run.log, L"Progress error"));
    // The report is written to the log only at DEBUG level, and this line must not appear at the
    // level the tests run with.
    EXPECT_FALSE(Contains(run.log, L"Writing GetComputerScanDetails")) << "the log report is for level DEBUG only";

    // Destroying the client straight after the scan: nothing of the scan is
    // left running, and the SDK got back all it handed out.
    EXPECT_FALSE(clienttest::Api().Destroy(client));
    // Cleared so that TearDown does not destroy the client a second time.
    client = nullptr;
    const auto trace = sdk.Trace();
    ASSERT_FALSE(trace.empty());
    // The last trace entry is the SDK's detach. Its outstanding counts show that nothing handed
    // out during the scan was left unreleased.
    EXPECT_EQ("DllMain", JsonText(trace.back(), "fn"));
    EXPECT_EQ("detach", JsonText(trace.back(), "reason"));
    EXPECT_EQ("0", JsonText(trace.back()["outstanding"], "scanDetails"));
    EXPECT_EQ("0", JsonText(trace.back()["outstanding"], "computerId"));
}

namespace
{
// A scan or clean of one record that completes its only stage.
std::string OneRecordScenario(Mode mode, const std::string& taskId, int code, const std::string& more)
{
    // Builds a scenario with one record that completes stage 1 of 1 under the "scan" or "clean"
    // key, and code as the operation's return code. The text in more is added as further top-level
    // members, so it must begin with a comma.
    return std::string("{\"") + (mode == Mode::Scan ? "scan" : "clean") + "\":{\"taskId\":\"" + taskId +
           "\",\"code\":" + std::to_string(code) +
           R"(,"progress":[{"category":2,"itemId":301,"current":1,"total":1,"stage":1,"stageCount":1}]})" + more + "}";
}

std::string Record(const std::string& scanId)
{
    // A statistics record for scanId, with its leading comma, ready to be passed as
    // OneRecordScenario's more.
    return R"(,"getLastComputerScanStatistics":{"record":{)" + std::string(kStatisticsRecord) + R"(,"scanId":")" +
           scanId + R"("}})";
}

// The report files named by `prefix` (a folder and the start of a name).
std::vector<std::wstring> ReportFiles(const std::string& prefix)
{
    // The folder part is everything up to and including the last backslash. FindFirstFileW returns
    // bare names, and this part is needed to make full paths from them.
    const std::wstring pattern = ExCommon::ToWide(prefix, CP_UTF8) + L"*";
    const std::wstring folder = pattern.substr(0, pattern.rfind(L'\\') + 1);
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found = {};
    const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    // No matching file gives an empty list rather than a failure.
    if (search != INVALID_HANDLE_VALUE)
    {
        do
        {
            names.push_back(folder + found.cFileName);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    // Sorting makes before-and-after lists comparable whatever order the search returns them in.
    std::sort(names.begin(), names.end());
    return names;
}

// TEMP removed for a scope and put back afterwards.
class UnsetTemp
{
public:
    // The temp folder is saved before TEMP is removed. The destructor writes this saved value
    // back, not whatever TEMP held.
    explicit UnsetTemp(bool active) : m_saved(ExCommon::GetTempFolder()), m_active(active)
    {
        // When inactive, the guard neither unsets nor restores anything, so cases that keep TEMP
        // share the same code path.
        if (m_active)
        {
            ::SetEnvironmentVariableW(L"TEMP", nullptr);
        }
    }
    ~UnsetTemp()
    {
        if (m_active)
        {
            ::SetEnvironmentVariableW(L"TEMP", m_saved.c_str());
        }
    }

private:
    std::wstring m_saved;
    bool m_active;
};
} // namespace

// Each case runs one scan or clean and checks the closing packet's statistics, issue count and
// report file. Every case must also leave no stray report files and release every detail pointer
// the SDK handed out.
TEST_F(ScanTest, StatisticsAndReportAfterTheOperation)
{
    // Details as a JSON array with spacing; a written report must hold its compact form,
    // [1,{"a":true}].
    const std::string details = R"(,"getComputerScanDetails":{"details":"[ 1, {\"a\" : true} ]"})";
    struct Case
    {
        const char* name;
        Mode mode;
        std::string scenario;
        bool result;
        std::string stats;  // ScanStats
        bool report;        // a report file with the details as compact JSON
        const char* issues; // Val and TotalIssues
        std::wstring line;
        bool unsetTemp;
    };
    // The comparison of scan ids ignores case, but a prefix match is not enough in either
    // direction. When the ids differ, ScanStats is still sent but the details are not fetched: no
    // report file, and an issue count of 0.
    const Case cases[] = {
        {"scan id differing only in case", Mode::Scan,
         OneRecordScenario(Mode::Scan, "Task-Ab1", 0, Record("tASK-aB1") + details), true, StatisticsText("tASK-aB1"),
         true, "60", Tagged(6, L"ScanStats: " + ExCommon::ToWide(StatisticsText("tASK-aB1"))), false},
        {"clean counts fixed items", Mode::Clean,
         OneRecordScenario(Mode::Clean, "TASK-B2", 0, Record("TASK-B2") + details), true, StatisticsText("TASK-B2"),
         true, "6", Tagged(6, L"(*) BriskoClient::Scan - Cleanning 3 now, {"), false},
        {"statistics of another scan", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-C3", 0, Record("OTHER-9") + details), true, StatisticsText("OTHER-9"),
         false, "0",
         Tagged(3, L"ScanStats: " + ExCommon::ToWide(StatisticsText("OTHER-9")) +
                       L" is having different scanID than TASK-C3 and will be ignored."),
         false},
        {"statistics id a prefix of the task id", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-P1", 0, Record("TASK-P") + details), true, StatisticsText("TASK-P"), false,
         "0",
         Tagged(3, L"ScanStats: " + ExCommon::ToWide(StatisticsText("TASK-P")) +
                       L" is having different scanID than TASK-P1 and will be ignored."),
         false},
        {"task id a prefix of the statistics id", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-Q", 0, Record("TASK-Q1") + details), true, StatisticsText("TASK-Q1"),
         false, "0",
         Tagged(3, L"ScanStats: " + ExCommon::ToWide(StatisticsText("TASK-Q1")) +
                       L" is having different scanID than TASK-Q and will be ignored."),
         false},
        {"details that cannot be written", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-R2", 0,
                           Record("TASK-R2") + R"(,"getComputerScanDetails":{"details":"not JSON"})"),
         true, StatisticsText("TASK-R2"), false, "60",
         Tagged(4, L"JsonConverter - WriteAllText - failed to parse the text for file "), false},
        {"details refused", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-D4", 0,
                           Record("TASK-D4") + R"(,"getComputerScanDetails":{"code":3,"details":"{}"})"),
         true, StatisticsText("TASK-D4"), false, "60",
         Tagged(4, L"BriskoClient::Scan GetComputerScanDetails Failed, errCode = 3"), false},
        {"SDK error", Mode::Scan, OneRecordScenario(Mode::Scan, "TASK-E5", 5, Record("TASK-E5") + details), false,
         StatisticsText("TASK-E5"), true, "60",
         Tagged(6, L"(*) BriskoClient::Scan - Completed,retCode = 5,  szTaskID = TASK-E5"), false},
        {"TEMP unset", Mode::Scan, OneRecordScenario(Mode::Scan, "TASK-F6", 0, Record("TASK-F6") + details), true,
         StatisticsText("TASK-F6"), true, "60", L"", true},
        {"no computer id", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-G7", 0, Record("TASK-G7") + R"(,"getLocalComputerID":{"code":4})"), true,
         "", false, "0", Tagged(4, L"GetLocalComputerID failed, id:"), false},
        {"statistics refused", Mode::Scan,
         OneRecordScenario(Mode::Scan, "TASK-H8", 0, R"(,"getLastComputerScanStatistics":{"code":6})"), true, "", false,
         "0", Tagged(4, L"BriskoClient::GetLastComputerScanStatistics Failed, errCode = 6"), false},
    };
    // Cases run one after another on the same client and console; each trace is cleared first, so
    // the SDK calls counted belong to that case only.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdk.ClearTrace();
        ScanRun run;
        std::string prefix;
        std::vector<std::wstring> reportsBefore;
        {
            // The prefix, the file list and the run all happen while TEMP is unset for that case,
            // so all three see the same folder.
            UnsetTemp temp(c.unsetTemp);
            prefix = ReportPrefix();
            reportsBefore = ReportFiles(prefix);
            run = Run(c.scenario, c.mode);
        }
        EXPECT_EQ(c.result, run.result);
        EXPECT_EQ(run.threadsBefore, run.threadsAfter);
        ASSERT_FALSE(run.high.empty());
        const Packet& closing = run.high.back();
        EXPECT_EQ("Completed", closing["Status"]);
        EXPECT_EQ(c.result ? "Succeeded" : "Failed", closing["Result"]);
        // A successful result carries its text in DisplayMsg, a failed one in ErrorMsg.
        EXPECT_EQ(c.result ? kSuccessText : kErrorText, closing[c.result ? "DisplayMsg" : "ErrorMsg"]);
        EXPECT_EQ(c.mode == Mode::Scan ? "1" : "2", closing["ScanMode"]);
        EXPECT_EQ(c.stats, closing["ScanStats"]);
        // A clean counts itemsFixed (1 + 2 + 3 = 6), a scan counts itemsDetected (60). With
        // statistics not attached, both fields are 0.
        EXPECT_EQ(c.issues, closing["Val"]);
        EXPECT_EQ(c.issues, closing["TotalIssues"]);
        EXPECT_EQ("false", closing["Aborted"]);
        const std::string report = closing["ScanReport"];
        if (c.report)
        {
            EXPECT_TRUE(IsReportPath(report, prefix)) << report;
            EXPECT_EQ("[1,{\"a\":true}]", testsupport::ReadFileBytes(ExCommon::ToWide(report, CP_UTF8)));
            EXPECT_TRUE(::DeleteFileW(ExCommon::ToWide(report, CP_UTF8).c_str()));
        }
        else
        {
            // When no report is written, the key is still present but empty, not absent.
            EXPECT_EQ("", report);
        }
        // Nothing but the announced report is left behind, not even an empty file.
        EXPECT_EQ(reportsBefore, ReportFiles(prefix));
        if (!c.line.empty())
        {
            EXPECT_TRUE(Contains(run.log, c.line)) << Narrow(c.line);
        }
        // The chase and the final 100 follow every operation that was not cancelled.
        EXPECT_TRUE(Contains(run.log, Tagged(3, L"BriskoClient::Scan - Will chase from 100 to 100")));
        // One record at 100 percent, then a chase from 100 that sends exactly one packet at 100.
        // Cases whose SDK call returns an error code still get both.
        ASSERT_EQ(2u, run.low.size());
        EXPECT_EQ("100", run.low[1]["Progress"]);
        EXPECT_EQ(c.mode == Mode::Scan ? 1u : 0u, sdk.Calls("scan").size());
        EXPECT_EQ(c.mode == Mode::Clean ? 1u : 0u, sdk.Calls("clean").size());
        ExpectReleasedDetails(sdk);
    }
    // Only the scan of the other task leaves the details alone.
    EXPECT_FALSE(Contains(log.NewLines(), L"different scanID than TASK-D4"));
}

// A cancel requested before any scan stops the next scan at its first callback, and the request is
// then used up.
TEST_F(ScanTest, CancelBeforeTheCallStopsAtTheFirstRecordAndIsThenCleared)
{
    const std::string scenario = R"({"scan":{"taskId":"TASK-K1","progress":[
        {"category":0,"itemId":101,"current":1,"total":2,"stage":1,"stageCount":1},
        {"category":1,"itemId":201,"current":2,"total":2,"stage":1,"stageCount":1}]}})";
    // No scan is running yet, so the request is kept until the next scan.
    EXPECT_TRUE(clienttest::Api().Cancel(client, L"early"));
    const ScanRun cancelled = Run(scenario);
    EXPECT_FALSE(cancelled.result);
    EXPECT_EQ(cancelled.threadsBefore, cancelled.threadsAfter);
    const auto scans = sdk.Calls("scan");
    ASSERT_EQ(1u, scans.size());
    // The SDK reports code 8 after the stop. Only one record was delivered, because the callback
    // asked it to stop.
    EXPECT_EQ("8", JsonText(scans[0], "code"));
    EXPECT_EQ("1", JsonText(scans[0]["out"], "delivered"));
    EXPECT_EQ("true", JsonText(scans[0]["out"], "stopped"));
    EXPECT_TRUE(cancelled.low.empty()) << "no progress and no chase after a cancel";

    const HighPackets high = SortHigh(cancelled);
    ASSERT_NE(nullptr, high.finalising);
    ASSERT_NE(nullptr, high.hundred);
    ASSERT_NE(nullptr, high.closing);
    // The finalising packet shows 0 because the stopped record sent no progress.
    EXPECT_EQ("0", (*high.finalising)["Progress"]);
    ExpectOnlyTickerAfterHundred(cancelled, high);
    for (const Packet* packet : high.ticker)
    {
        EXPECT_TRUE(IsTickerText((*packet)["DisplayMsg"], {kInitText, kFinalizeText})) << (*packet)["DisplayMsg"];
    }
    const Packet& closing = *high.closing;
    EXPECT_EQ("Failed", closing["Result"]);
    EXPECT_EQ(kAbortedText, closing["ErrorMsg"]);
    EXPECT_EQ("<absent>", closing["DisplayMsg"]);
    EXPECT_EQ("true", closing["Aborted"]);
    // With no statistics record in this scenario, the figure comes from the simulator's default
    // record, and it shows the statistics step still runs.
    EXPECT_EQ("9", closing["TotalIssues"]) << "the statistics step still runs after a cancel";
    ExpectInOrder(cancelled.log, {Tagged(3, L"Callback recongnized stop request."),
                                  Tagged(6, L"(*) BriskoClient::Scan - Completed,retCode = 8,  szTaskID = TASK-K1"),
                                  Tagged(3, L"Scan cancled by user."), Tagged(6, L"ScanStats: "),
                                  Tagged(6, L"Set Completed Invoked.")});
    EXPECT_FALSE(Contains(cancelled.log, L"Will chase"));
    ::DeleteFileW(ExCommon::ToWide(closing["ScanReport"], CP_UTF8).c_str());

    // The request is used up: the next scan runs to its end, and until its own
    // result its packets still carry what the cancelled one's result set.
    const ScanRun next = Run(scenario);
    EXPECT_TRUE(next.result);
    ASSERT_EQ(3u, next.low.size());
    EXPECT_EQ("50", next.low[0]["Progress"]);
    EXPECT_EQ("100", next.low[1]["Progress"]);
    EXPECT_EQ("100", next.low[2]["Progress"]);
    for (const Packet& packet : next.low)
    {
        // Aborted, ErrorMsg and ScanStats from the cancelled run's closing packet stay in the
        // shared packet until this run's own result replaces them.
        EXPECT_EQ("true", packet["Aborted"]);
        EXPECT_EQ(kAbortedText, packet["ErrorMsg"]);
        EXPECT_EQ(closing["ScanStats"], packet["ScanStats"]);
    }
    EXPECT_NE(closing["ScanID"], next.low[0]["ScanID"]);
    EXPECT_EQ("Succeeded", next.high.back()["Result"]);
    EXPECT_EQ("false", next.high.back()["Aborted"]);
    EXPECT_EQ("<absent>", next.high.back()["ErrorMsg"]);
    ::DeleteFileW(ExCommon::ToWide(next.high.back()["ScanReport"], CP_UTF8).c_str());
}

// A cancel from another thread while the ticker is going round. The scan keeps sending
// keep-alives, so only the callback's stop can end it early.
TEST_F(ScanTest, CancelFromAnotherThreadWhileTheTickerRuns)
{
    // One record, then keep-alives for up to 20 s: the ticker goes round its
    // dots undisturbed until the cancel stops the next keep-alive.
    sdk.SetScenario(R"({"scan":{"taskId":"TASK-T1","progress":[
        {"category":0,"itemId":101,"current":1,"total":2,"stage":1,"stageCount":1},
        {"category":4,"delayMs":20,"repeat":1000}]}})");
    const std::wstring channel = L"CT";
    // True once the console has shown this channel's high packets reach three dots and then return
    // to the bare text, which is one full ticker cycle.
    const auto wrapped = [&]
    {
        bool dotted = false;
        for (const Packet& packet : console->Packets())
        {
            if (packet.High() && packet.channel == "CT")
            {
                dotted = dotted || packet["DisplayMsg"] == "Startup programs...";
                if (dotted && packet["DisplayMsg"] == "Startup programs")
                {
                    return true;
                }
            }
        }
        return false;
    };
    testsupport::Thread canceller(
        [&]
        {
            // If the cycle never shows, the cancel is still sent after 15 s. The scenario's
            // keep-alives would otherwise run for about 20 s.
            const ULONGLONG deadline = ::GetTickCount64() + 15000;
            while (!wrapped() && ::GetTickCount64() < deadline)
            {
                ::Sleep(20);
            }
            // The cancel names "scan-CT", and the log check below expects exactly that request
            // text.
            clienttest::Api().Cancel(client, L"scan-CT");
        });
    ScanCall call;
    call.channel = channel.c_str();
    const ScanRun run = Call(call);
    canceller.join();

    EXPECT_FALSE(run.result);
    const auto scans = sdk.Calls("scan");
    ASSERT_EQ(1u, scans.size());
    EXPECT_EQ("8", JsonText(scans[0], "code"));
    EXPECT_EQ("true", JsonText(scans[0]["out"], "stopped"));
    const auto callbacks = sdk.Calls("scan.callback");
    ASSERT_FALSE(callbacks.empty());
    // The last callback returned 0, which tells the SDK to stop. Fewer than 1001 callbacks means
    // the repeats were cut short.
    EXPECT_EQ("0", JsonText(callbacks.back(), "result"));
    EXPECT_LT(callbacks.size(), 1001u);

    ASSERT_EQ(1u, run.low.size()) << "no chase after a cancel";
    // 1 of 2 in the only stage gives 50. No chase follows because the scan was cancelled.
    EXPECT_EQ("50", run.low[0]["Progress"]);
    const HighPackets high = SortHigh(run);
    ASSERT_NE(nullptr, high.finalising);
    ASSERT_NE(nullptr, high.hundred);
    ASSERT_NE(nullptr, high.closing);
    EXPECT_EQ("50", (*high.finalising)["Progress"]);
    ExpectOnlyTickerAfterHundred(run, high);
    std::vector<std::string> shown;
    for (const Packet* packet : high.ticker)
    {
        // Only ticker packets sent before the finalising packet are collected, which is the span
        // in which the ticker decorates the record's text.
        if (packet < high.finalising)
        {
            shown.push_back((*packet)["DisplayMsg"]);
        }
        EXPECT_TRUE(packet < high.hundred || (*packet)["Progress"] == "100");
    }
    // The dots grow to three and start again.
    const std::vector<std::string> cycle = {"Startup programs.", "Startup programs..", "Startup programs...",
                                            "Startup programs"};
    // std::search finds the four texts as consecutive ticker packets, in the order given.
    EXPECT_NE(shown.end(), std::search(shown.begin(), shown.end(), cycle.begin(), cycle.end()));
    EXPECT_EQ("Failed", (*high.closing)["Result"]);
    EXPECT_EQ("true", (*high.closing)["Aborted"]);
    EXPECT_EQ(kAbortedText, (*high.closing)["ErrorMsg"]);
    EXPECT_TRUE(Contains(run.log, Tagged(3, L"BriskoClient::CancelScan - request to cancel scan: scan-CT")));
    EXPECT_TRUE(Contains(run.log, Tagged(3, L"Scan cancled by user.")));
    EXPECT_FALSE(Contains(run.log, L"Will chase"));
    ::DeleteFileW(ExCommon::ToWide((*high.closing)["ScanReport"], CP_UTF8).c_str());
}

// Arguments the export rejects end the call before any SDK function runs. A closing packet is sent
// whenever there is a channel to send it on.
TEST_F(ScanTest, RefusedCallsSendOnlyAFailedResult)
{
    struct Case
    {
        const char* name;
        ScanCall call;
        bool delivered; // a closing packet reaches the console
    };
    // Builds a ScanCall with the given fields; options stay null unless nullOptions is set.
    const auto make = [](Mode mode, uint32_t scanType, const wchar_t* token, const wchar_t* channel, bool nullChannel,
                         bool nullOptions)
    {
        ScanCall call;
        call.mode = mode;
        call.scanType = scanType;
        call.token = token;
        call.channel = channel;
        call.nullChannel = nullChannel;
        call.nullOptions = nullOptions;
        return call;
    };
    // Each case uses a different scanType, 7 to 11, so the ScanType of each closing packet shows
    // it came from that case's call.
    const Case cases[] = {
        {"empty token", make(Mode::Scan, 7, L"", nullptr, false, false), true},
        {"null token", make(Mode::Clean, 8, nullptr, nullptr, false, false), true},
        {"empty channel", make(Mode::Scan, 9, kToken, L"", false, false), true},
        {"null options", make(Mode::Clean, 10, kToken, nullptr, false, true), true},
        {"null channel", make(Mode::Scan, 11, kToken, nullptr, true, false), false},
    };
    sdk.SetScenario(R"({"scan":{"progress":[]},"clean":{"progress":[]}})");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ScanRun run = Call(c.call);
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.threadsBefore, run.threadsAfter);
        EXPECT_TRUE(Contains(run.log, Tagged(4, L"BriskoClient::Scan - Invalid argument(s).")));
        EXPECT_TRUE(Contains(run.log, Tagged(6, L"Set Completed Invoked.")));
        EXPECT_FALSE(Contains(run.log, L"Waiting for thread to exit"));
        EXPECT_TRUE(run.low.empty());
        // With a null channel there is no channel to address a packet to, so nothing reaches the
        // console.
        ASSERT_EQ(c.delivered ? 1u : 0u, run.high.size());
        if (!c.delivered)
        {
            continue;
        }
        const Packet& closing = run.high[0];
        EXPECT_EQ("Completed", closing["Status"]);
        EXPECT_EQ("Failed", closing["Result"]);
        EXPECT_EQ(kErrorText, closing["ErrorMsg"]);
        EXPECT_EQ(std::to_string(c.call.scanType), closing["ScanType"]);
        EXPECT_EQ(c.call.mode == Mode::Scan ? "1" : "2", closing["ScanMode"]);
        EXPECT_EQ("false", closing["Aborted"]);
        // VulnerabilityScan is false here, unlike the definitions case below, where the options
        // had already been read before the call was refused.
        EXPECT_EQ("false", closing["VulnerabilityScan"]);
        EXPECT_EQ("", closing["ScanStats"]);
        EXPECT_EQ("", closing["ScanReport"]);
        EXPECT_EQ("0", closing["TotalIssues"]);
        EXPECT_TRUE(IsGuid(closing["ScanID"]));
    }
    // The check covers all five cases together, because the trace is not cleared between them.
    EXPECT_TRUE(sdk.Trace().empty()) << "a refused call reaches no SDK function";

    // Definitions that cannot be loaded refuse the call the same way; once the
    // file is back, the next call loads it.
    const std::wstring definitions = clienttest::InstalledSuite().LanguageFolder() + L"\\Definitions.json";
    const std::wstring aside = definitions + L".aside";
    // Moving the file aside makes loading the definitions fail; it is moved back before any check
    // can stop the test early.
    ASSERT_TRUE(::MoveFileW(definitions.c_str(), aside.c_str()));
    ScanRun refused = Run(R"({"scan":{"progress":[]}})");
    ASSERT_TRUE(::MoveFileW(aside.c_str(), definitions.c_str()));
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.threadsBefore, refused.threadsAfter);
    EXPECT_TRUE(Contains(refused.log, Tagged(4, L"BriskoClient::LoadDefinitions - Failed to load Definitions file.")));
    EXPECT_TRUE(sdk.Trace().empty());
    EXPECT_TRUE(refused.low.empty());
    ASSERT_EQ(1u, refused.high.size());
    EXPECT_EQ("Failed", refused.high[0]["Result"]);
    EXPECT_EQ(kErrorText, refused.high[0]["ErrorMsg"]);
    EXPECT_EQ("true", refused.high[0]["VulnerabilityScan"]) << "the options were read before the definitions";

    const ScanRun loaded = Run(R"({"scan":{"taskId":"TASK-L1","progress":[
        {"category":3,"itemId":401,"current":1,"total":1,"stage":1,"stageCount":1}]}})");
    EXPECT_TRUE(loaded.result);
    ASSERT_FALSE(loaded.low.empty());
    // The next call loads the definitions again, which shows because category 3 gets its display
    // text, "Junk files", from them.
    EXPECT_EQ("Junk files", loaded.low[0]["DisplayMsg"]);
    ::DeleteFileW(ExCommon::ToWide(loaded.high.back()["ScanReport"], CP_UTF8).c_str());
}

TEST_F(ScanTest, ChaseClimbsInStepsOfFiveWithoutReaching100OnTheLowQueue)
{
    // One record at a tenth of the first of three stages: 3 percent.
    const ScanRun run = Run(R"({"clean":{"taskId":"TASK-P1","progress":[
        {"category":3,"itemId":401,"current":1,"total":10,"stage":1,"stageCount":3}]}})",
                            Mode::Clean);
    EXPECT_TRUE(run.result);
    // The record at 3, then chase packets at 3, 8, ..., 98: twenty steps, since 103 would pass
    // 100. That makes 21 low packets, and the chase never puts 100 on the low queue.
    ASSERT_EQ(21u, run.low.size());
    EXPECT_EQ("3", run.low[0]["Progress"]);
    for (size_t i = 1; i < run.low.size(); ++i)
    {
        EXPECT_EQ(std::to_string(3 + 5 * (i - 1)), run.low[i]["Progress"]);
        EXPECT_TRUE(IsTickerText(run.low[i]["DisplayMsg"], {kFinalizeText}));
    }
    const HighPackets high = SortHigh(run);
    ASSERT_NE(nullptr, high.finalising);
    EXPECT_EQ("3", (*high.finalising)["Progress"]);
    ExpectOnlyTickerAfterHundred(run, high);
    for (const Packet* packet : high.ticker)
    {
        // The ticker's packets keep ScanMode 2 from the clean, so it copies the current packet
        // rather than building its own.
        EXPECT_EQ("2", (*packet)["ScanMode"]);
    }
    EXPECT_TRUE(Contains(run.log, Tagged(3, L"BriskoClient::Scan - Will chase from 3 to 100")));
    EXPECT_EQ("Succeeded", run.high.back()["Result"]);
    ::DeleteFileW(ExCommon::ToWide(run.high.back()["ScanReport"], CP_UTF8).c_str());
}

// A scan that runs past 30 seconds tells the control centre, on the high
// queue, that its client is still alive; the packet is addressed to the
// scan's channel and comes before the result.
TEST_F(ScanTest, ScanLongerThanThirtySecondsSendsAKeepAlive)
{
    // A 31 s delay before the only record keeps the scan running past the 30 s mark at which a
    // keep-alive is due.
    const ScanRun run = Run(R"({"scan":{"taskId":"TASK-LONG","progress":[{"delayMs":31000,"category":2,"itemId":301,)"
                            R"("current":1,"total":1,"stage":1,"stageCount":1}]}})");
    EXPECT_TRUE(run.result);
    // keepAlives counts what the run removed from run.high, so the high packets are read again
    // from the console to find the keep-alive's position.
    EXPECT_EQ(1u, run.keepAlives);

    std::vector<Packet> high;
    for (Packet& packet : console->Packets())
    {
        // The console records every test's channels; only this run's channel on the high queue is
        // kept.
        if (packet.channel == Narrow(run.channel) && packet.High())
        {
            high.push_back(std::move(packet));
        }
    }
    const auto keepAlive =
        std::find_if(high.begin(), high.end(), [](const Packet& packet) { return packet.subtype == "KeepAlive"; });
    const auto closing =
        std::find_if(high.begin(), high.end(), [](const Packet& packet) { return packet["Status"] == "Completed"; });
    ASSERT_NE(high.end(), keepAlive);
    ASSERT_NE(high.end(), closing);
    // Position within the filtered list shows the order the console received them in.
    EXPECT_LT(keepAlive - high.begin(), closing - high.begin());
    EXPECT_EQ("Brisko", keepAlive->type);
    EXPECT_EQ(Narrow(run.channel), keepAlive->channelid);
    EXPECT_EQ(run.threadsBefore, run.threadsAfter);
}

namespace
{
// Stretches the ticker's waits of Brisko.dll (its period is the library's
// only one-second wait on an event; the logger waits as long for its mutex)
// to half a minute and records how they end, so that whether the stop wakes
// the ticker shows in what ended its wait, not in how long the machine took.
class TickerWaits
{
public:
    // Registers this object for the static hook; only one TickerWaits may exist at a time.
    TickerWaits() { s_self = this; }
    ~TickerWaits() { s_self = nullptr; }
    TickerWaits(const TickerWaits&) = delete;
    TickerWaits& operator=(const TickerWaits&) = delete;

    bool Hooked() const { return m_hook.Hooked(); }
    // The comma operator resets both counters in one statement.
    void Clear() { m_ended = 0, m_byEvent = 0; }
    long Ended() const { return m_ended.load(); }
    long EndedByEvent() const { return m_byEvent.load(); }

private:
    static constexpr DWORD kTickerPeriodMs = 1000;
    static constexpr DWORD kStretchedMs = 30000;

    // Asks ntdll for the handle's object type name. A missing function, a failed query (a negative
    // status) or a name too large for the 512-byte buffer counts as not an event.
    static bool IsEvent(HANDLE handle)
    {
        using QueryObject = LONG(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);
        static const auto query = reinterpret_cast<QueryObject>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
        alignas(8) BYTE buffer[512] = {};
        if (query == nullptr || query(handle, ObjectTypeInformation, buffer, sizeof(buffer), nullptr) < 0)
        {
            return false;
        }
        const auto& type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
        // TypeName.Length is in bytes, not characters, so it is divided by sizeof(wchar_t).
        return std::wstring(type.Buffer, type.Length / sizeof(wchar_t)) == L"Event";
    }

    // Replaces every WaitForSingleObject call the DLL imports. Anything other than a 1000 ms wait
    // on an event passes through unchanged, so the logger's one-second mutex wait keeps its real
    // timeout.
    static DWORD WINAPI StretchedWait(HANDLE handle, DWORD timeoutMs)
    {
        TickerWaits* self = s_self.load();
        if (timeoutMs != kTickerPeriodMs || self == nullptr || !IsEvent(handle))
        {
            return ::WaitForSingleObjectEx(handle, timeoutMs, FALSE);
        }
        // The ticker's wait is stretched to 30 s, so it can end promptly only if its event is set.
        const DWORD result = ::WaitForSingleObjectEx(handle, kStretchedMs, FALSE);
        // Counts only if the same instance is still registered when the wait ends; a wait that
        // outlives it is not counted.
        if (s_self.load() == self)
        {
            // WAIT_OBJECT_0 means the event woke the wait; a timeout adds to m_ended only.
            self->m_byEvent += result == WAIT_OBJECT_0 ? 1 : 0;
            ++self->m_ended;
        }
        return result;
    }

    std::atomic<long> m_ended{0};
    std::atomic<long> m_byEvent{0};
    // Patches only the DLL's import of WaitForSingleObject, so the test process's own waits are
    // left alone.
    testsupport::ImportHook m_hook{"kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&StretchedWait),
                                   testsupport::BriskoDll()};
    static inline std::atomic<TickerWaits*> s_self{nullptr};
};
} // namespace

// The ticker is woken by the stop instead of sleeping out its second, so the
// end of a scan does not wait for it. With its period stretched to 30 s,
// every scan's ticker wait ends by its event: a ticker that sleeps makes no
// such wait, and one the stop does not wake outlives the scan.
TEST_F(ScanTest, StoppingTheTickerDoesNotWaitOutItsPeriod)
{
    // Five rounds, each with a record delayed 1.2 s, so the ticker can reach at least one wait
    // before the stop.
    TickerWaits waits;
    ASSERT_TRUE(waits.Hooked());
    long ended = 0;
    size_t tickerPackets = 0;
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE(round);
        waits.Clear();
        const ScanRun run = Run(R"({"scan":{"taskId":"TASK-TAIL","progress":[{"delayMs":1200,"category":2,)"
                                R"("itemId":301,"current":1,"total":1,"stage":1,"stageCount":1}]}})");
        EXPECT_TRUE(run.result);
        // Every stretched wait that ended was ended by its event. A timeout would make Ended
        // larger, and a ticker left waiting would make the thread counts differ.
        EXPECT_EQ(waits.Ended(), waits.EndedByEvent());
        ended += waits.Ended();
        // The round the stop woke still sends its packet, before the result.
        const HighPackets high = SortHigh(run);
        tickerPackets += high.ticker.size();
        ASSERT_NE(nullptr, high.closing);
        EXPECT_EQ(high.closing, &run.high.back());
    }
    // Over all rounds, at least one stretched wait took place, so the test did not pass with the
    // hook never firing.
    EXPECT_GE(ended, 1);
    EXPECT_GE(tickerPackets, 1u);
}

/*
 * Drives the library's client entry points through Api() against an SDK simulator that records
 * each call it receives, with its arguments and outputs, as JSON trace entries. Each test sets a
 * scenario that fixes the simulator's answers. It then checks the entry point's result, the bytes
 * of any file written and the lines added to the log, and that the simulator's allocations came
 * back to it. ClientTest creates one client per test and clears the trace afterwards, so a test's
 * trace holds only the calls that test caused.
 */
#include "client/ClientTestSupport.h"
#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace testsupport;
using namespace clienttest;

namespace
{
// The module name is the 64-bit SDK's, the file these tests expect the loader to look for; a
// failed Create must leave it out of the process.
bool SdkLoaded() { return ::GetModuleHandleW(L"zelnor_api64.dll") != nullptr; }

// A client over the simulator, destroyed with the test.
class ClientTest : public ::testing::Test
{
protected:
    // Create itself calls the SDK (the next test sees its two debug-log calls), so the trace is
    // cleared only after it.
    void SetUp() override
    {
        ASSERT_NE(nullptr, Api().Create);
        client = Api().Create();
        ASSERT_NE(nullptr, client);
        sdk.ClearTrace();
    }
    void TearDown() override
    {
        if (client != nullptr)
        {
            // Destroy is expected to return false for a live client, as it does for a null one.
            EXPECT_FALSE(Api().Destroy(client));
        }
    }

    // Every list and identifier the SDK handed out came back to it.
    void ExpectEverythingReleased(const char* getter, const char* pointer, const char* release) const
    {
        // Pointers are gathered in call order and compared as whole vectors, so releases must
        // match issues one for one and in the same order. A null output counts as nothing issued,
        // and each release must name a pointer the simulator reports as known.
        std::vector<uintptr_t> issued;
        for (const auto& call : sdk.Calls(getter))
        {
            if (JsonPointer(call["out"], pointer) != 0)
            {
                issued.push_back(JsonPointer(call["out"], pointer));
            }
        }
        std::vector<uintptr_t> released;
        for (const auto& call : sdk.Calls(release))
        {
            EXPECT_EQ("true", JsonText(call["out"], "known"));
            released.push_back(JsonPointer(call["args"], "ptr"));
        }
        EXPECT_EQ(issued, released);
    }

    // Members are built in declaration order: the simulator needs the scratch folder first, and
    // the log capture starts before SetUp's Create, so log.NewLines also returns the Init lines of
    // the fixture's own client.
    ScratchFolder scratch{L"client"};
    SdkSimulator sdk{scratch};
    LogCapture log{Logger::Instance().LogPath()};
    void* client = nullptr;
};
} // namespace

TEST_F(ClientTest, CreatePointsTheSdkLogAndPutsBothFoldersOnPath)
{
    // The trace was cleared after the fixture's client, so it holds only this second Create's
    // calls: level 0 first, then the log folder as UTF-8.
    void* second = Api().Create();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(client, second);

    const auto trace = sdk.Trace();
    std::vector<std::string> calls;
    for (const auto& entry : trace)
    {
        calls.push_back(JsonText(entry, "fn"));
    }
    ASSERT_EQ((std::vector<std::string>{"setDebugLogLevel", "setDebugLogPath"}), calls);
    EXPECT_EQ("0", JsonText(trace[0]["args"], "level"));
    EXPECT_EQ(ExCommon::ToNarrow(GetLogsFolder() + L"\\BriskoSDK", CP_UTF8), JsonText(trace[1]["args"], "folder"));
    EXPECT_EQ(L"C:\\ProgramData\\ArdentisKvr\\Logs\\BriskoSDK", ExCommon::ToWide(JsonText(trace[1]["args"], "folder")));
    // On PATH once: the process's first client put them there.
    const std::wstring path = L";" + ExCommon::GetEnv(L"PATH") + L";";
    // With semicolons added at both ends of PATH, each find matches a whole entry, so a folder
    // whose text merely begins another entry does not count.
    EXPECT_NE(std::wstring::npos, path.find(L";" + InstalledSuite().installFolder + L";"));
    EXPECT_NE(std::wstring::npos, path.find(L";" + sdk.Folder() + L";"));

    // Destroying one client leaves the other usable.
    EXPECT_FALSE(Api().Destroy(second));
    EXPECT_TRUE(Api().AddComputer(client, L"token-1"));
    const auto lines = log.NewLines();
    EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoClient::Init - Invoked."));
    EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoClient::Init - Success."));
    EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoClient::DeInit - DeInit."));
}

// Two failures are tried. In the first, the complete simulator is given no AppDir, so the file is
// never found. In the second, a simulator with one export missing is registered under the
// WOW6432Node key, so the load succeeds but binding fails. In both cases Create returns null, the
// module is unloaded and no GetProcAddress line is logged.
TEST(ClientCreateTest, FailsWithoutAUsableSdkAndLeavesItUnloaded)
{
    ScratchFolder scratch(L"client-fail");
    for (auto variant : {SdkSimulator::Variant::Complete, SdkSimulator::Variant::MissingOneExport})
    {
        const bool missingFile = variant == SdkSimulator::Variant::Complete;
        SCOPED_TRACE(missingFile ? "no AppDir" : "one export missing");
        SdkSimulator sdk(scratch, variant, missingFile ? nullptr : kSdkKeyWow);
        LogCapture log(Logger::Instance().LogPath());
        EXPECT_EQ(nullptr, Api().Create());
        EXPECT_FALSE(SdkLoaded());
        const auto lines = log.NewLines();
        EXPECT_EQ(missingFile, Contains(lines, L"[ ERROR  ] - BriskoClient::Init : file zelnor_api64.dll does not exist"));
        EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoClient::Init - Failed."));
        EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoClient::DeInit - DeInit."));
        EXPECT_FALSE(Contains(lines, L"GetProcAddress"));
    }
}

TEST_F(ClientTest, ComputerListIsWrittenAsCompactUtf8Json)
{
    struct Case
    {
        const char* name;
        const char* scenario;
        bool result;
        const char* file; // expected bytes; null: no file
        const wchar_t* line;
    };
    // Expected results: the list ends at the first record without a name, so C3 after B2 is
    // dropped, and keys are written as "ID" and "name". A null or an empty array gives "[]" and
    // the same NULL-array line. Quotes and backslashes stay escaped, while non-ASCII text, a
    // surrogate pair included, is written as raw UTF-8 bytes. An SDK failure writes no file.
    const Case cases[] = {
        {"second record without a name ends the list",
         R"({"getComputerList":{"computers":[{"id":"A1","name":"Office"},{"id":"B2","name":null},{"id":"C3","name":"Den"}]}})",
         true, R"([{"ID":"A1","name":"Office"}])", nullptr},
        {"null array", R"({"getComputerList":{"computers":null}})", true, "[]",
         L"[ ERROR  ] - BriskoClient::GetComputerList succeeded but returned NULL computers array."},
        {"empty array", R"({"getComputerList":{"computers":[]}})", true, "[]",
         L"succeeded but returned NULL computers array."},
        {"quotes, backslashes and non-ASCII",
         "{\"getComputerList\":{\"computers\":[{\"id\":\"Q\\\"1\",\"name\":\"say \\\"hi\\\" C:\\\\x caf\\u00e9 \\u65e5\\ud83d\\ude00\"}]}}",
         true, "[{\"ID\":\"Q\\\"1\",\"name\":\"say \\\"hi\\\" C:\\\\x caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\"}]", nullptr},
        {"SDK failure", R"({"getComputerList":{"code":5}})", false, nullptr,
         L"[ ERROR  ] - BriskoClient::GetComputerList Failed, errCode = 5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdk.SetScenario(c.scenario);
        const std::wstring path = scratch / L"computers.json";
        ::DeleteFileW(path.c_str());
        LogCapture caseLog(Logger::Instance().LogPath());
        EXPECT_EQ(c.result, Api().Computers(client, L"token-1", path.c_str()));
        if (c.file != nullptr)
        {
            EXPECT_EQ(c.file, ReadFileBytes(path));
        }
        else
        {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
        }
        if (c.line != nullptr)
        {
            EXPECT_TRUE(Contains(caseLog.NewLines(), c.line));
        }
    }
    // Without an output path nothing is asked of the SDK and nothing written.
    sdk.SetScenario("{}");
    sdk.ClearTrace();
    // A null path and an empty path are both refused before the SDK is asked, as the empty
    // getComputerList trace below confirms.
    for (const wchar_t* noPath : {static_cast<const wchar_t*>(nullptr), L""})
    {
        LogCapture caseLog(Logger::Instance().LogPath());
        EXPECT_FALSE(Api().Computers(client, L"token-1", noPath));
        EXPECT_TRUE(Contains(caseLog.NewLines(), L"[ ERROR  ] - BriskoClient::GetComputerList - Invalid output path."));
    }
    EXPECT_TRUE(sdk.Calls("getComputerList").empty());

    // A failing SDK leaves an existing file as it was.
    const std::wstring kept = scratch / L"kept.json";
    WriteFileBytes(kept, "[\"old\"]");
    sdk.SetScenario(R"({"getComputerList":{"code":2,"computers":null}})");
    EXPECT_FALSE(Api().Computers(client, L"token-1", kept.c_str()));
    EXPECT_EQ("[\"old\"]", ReadFileBytes(kept));

    // Every non-empty list went back to the SDK, the failed one included.
    std::vector<uintptr_t> handedBack;
    for (const auto& call : sdk.Calls("getComputerList"))
    {
        // Lists with a zero count or a null pointer are not expected back; the rest must be
        // released in the order they were issued.
        if (JsonText(call["out"], "count") != "0" && JsonPointer(call["out"], "listPtr") != 0)
        {
            handedBack.push_back(JsonPointer(call["out"], "listPtr"));
        }
    }
    std::vector<uintptr_t> released;
    for (const auto& call : sdk.Calls("releaseComputerList"))
    {
        EXPECT_EQ("true", JsonText(call["out"], "known"));
        released.push_back(JsonPointer(call["args"], "ptr"));
    }
    EXPECT_EQ(handedBack, released);
}

TEST_F(ClientTest, LocalComputerIdIsTruncatedAndReleased)
{
    // This identifier is longer than the client writes: the second case expects it cut to 519
    // units, which with the terminator fill 520.
    const std::string longId(600, 'K');
    struct Case
    {
        std::string scenario;
        bool result;
        std::wstring expected; // buffer content afterwards
        const wchar_t* line;
    };
    // An empty or null identifier still returns true but leaves an empty string and logs an error.
    // An SDK failure returns false and leaves the buffer untouched, whatever id the scenario
    // holds.
    const Case cases[] = {
        {R"({"getLocalComputerID":{"id":"LOCAL-7"}})", true, L"LOCAL-7",
         L"[ALW  ] - BriskoClient::GetLocalComputerID - LOCAL-7"},
        {R"({"getLocalComputerID":{"id":")" + longId + R"("}})", true, std::wstring(519, L'K'), nullptr},
        {R"({"getLocalComputerID":{"id":""}})", true, L"",
         L"[ ERROR  ] - BriskoClient::GetLocalComputerID - Empty ComputerID received from the SDK."},
        {R"({"getLocalComputerID":{"id":null}})", true, L"", L"Empty ComputerID received from the SDK."},
        {R"({"getLocalComputerID":{"code":3,"id":"IGNORED"}})", false, L"untouched",
         L"[ ERROR  ] - BriskoClient::GetLocalComputerID Failed, errCode = 3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scenario.substr(0, 60));
        sdk.SetScenario(c.scenario);
        // The '#' filling after "untouched" would show in the comparison if the client wrote past
        // its limit or left out the terminator.
        std::vector<wchar_t> buffer(600, L'#');
        wcscpy(buffer.data(), L"untouched");
        LogCapture caseLog(Logger::Instance().LogPath());
        EXPECT_EQ(c.result, Api().ComputerId(client, L"token-1", buffer.data()));
        EXPECT_EQ(c.expected, std::wstring(buffer.data()));
        if (c.line != nullptr)
        {
            EXPECT_TRUE(Contains(caseLog.NewLines(), c.line));
        }
    }
    ExpectEverythingReleased("getLocalComputerID", "idPtr", "releaseComputerID");
}

TEST_F(ClientTest, AccountAndStatisticsQueries)
{
    sdk.SetScenario(R"({"addLocalComputerToAccount":{"code":9},
        "getLastComputerScanStatistics":{"record":{"lastScanType":2,"lastScanFinished":true,
            "stLastScanTime":1700000000,"stLastScanEndTime":1700000060,
            "statistics":{"performance":[3,1],"stability":[2,0],"speed":[4,4]},
            "allTimeStatistics":{"performance":[28,19],"stability":[16,11],"speed":[35,27]},"scanId":"TASK-9"}},
        "getComputerMonthlyStatistics":{"words":[4,2048,3600]}})");
    EXPECT_FALSE(Api().AddComputer(client, L"token-1"));

    ComputerScanStatistics statistics;
    // The 0xAB filling lets the reserved[0] check below tell a cleared record from one left as it
    // was.
    std::memset(&statistics, 0xAB, sizeof(statistics));
    // This token is seventeen units long. The log must show only its first four units, an ellipsis
    // and that length, and the full text must not appear at all.
    EXPECT_TRUE(Api().Statistics(client, L"tok-secret-123456", L"PC-1", &statistics));
    EXPECT_EQ(2, statistics.lastScanType);
    EXPECT_EQ(1, statistics.lastScanFinished);
    EXPECT_EQ(1700000060, statistics.stLastScanEndTime);
    EXPECT_EQ(1, statistics.statistics.performance.itemsFixed);
    EXPECT_EQ(35, statistics.allTimeStatistics.speed.itemsDetected);
    EXPECT_STREQ(L"TASK-9", statistics.scanId);
    EXPECT_EQ(0, statistics.reserved[0]) << "the record is cleared before the SDK fills it";
    EXPECT_FALSE(Api().Statistics(client, L"tok", L"PC-1", nullptr));

    ComputerMonthlyStatistics monthly = {{9, 9, 9}};
    EXPECT_TRUE(Api().Monthly(client, L"token-1", L"PC-1", 0x1122334455667788ull, &monthly));
    EXPECT_EQ(4u, monthly.words[0]);
    EXPECT_EQ(3600u, monthly.words[2]);
    // The 64-bit value must reach the SDK unchanged, so the trace's decimal text is compared with
    // the value's own decimal form.
    EXPECT_EQ(std::to_string(0x1122334455667788ull), JsonText(sdk.Calls("getComputerMonthlyStatistics").at(0)["args"], "value"));
    EXPECT_FALSE(Api().Monthly(client, L"token-1", L"PC-1", 1, nullptr));
    // Still only one call: a null output record is refused without asking the SDK.
    EXPECT_EQ(1u, sdk.Calls("getComputerMonthlyStatistics").size());

    sdk.SetScenario(R"({"getLastComputerScanStatistics":{"code":4},"getComputerMonthlyStatistics":{"code":6}})");
    EXPECT_FALSE(Api().Statistics(client, L"token-1", L"PC-1", &statistics));
    EXPECT_FALSE(Api().Monthly(client, L"token-1", L"PC-1", 1, &monthly));

    const auto lines = log.NewLines();
    EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoClient::AddLocalComputerToAccount Failed, errCode = 9"));
    EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoClient::GetLastComputerScanStatistics - Token:tok-\x2026(17), ComputerID:PC-1"));
    EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoClient::GetLastComputerScanStatistics - scanStatistics is NULL."));
    EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoClient::GetLastComputerScanStatistics Failed, errCode = 4"));
    EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoClient::GetComputerMonthlyStatistics Failed, errCode = 6"));
    EXPECT_FALSE(Contains(lines, L"tok-secret-123456"));
}

TEST_F(ClientTest, CancelAndNullArguments)
{
    EXPECT_TRUE(Api().Cancel(client, L"scan-7"));
    EXPECT_TRUE(Contains(log.NewLines(), L"[WARN] - BriskoClient::CancelScan - request to cancel scan: scan-7"));

    LogCapture quiet(Logger::Instance().LogPath());
    ComputerScanStatistics statistics{};
    ComputerMonthlyStatistics monthly{};
    wchar_t buffer[520] = {};
    EXPECT_FALSE(Api().Destroy(nullptr));
    EXPECT_FALSE(Api().Cancel(nullptr, L"x"));
    EXPECT_FALSE(Api().Computers(nullptr, L"t", L"C:\\x.json"));
    EXPECT_FALSE(Api().AddComputer(nullptr, L"t"));
    EXPECT_FALSE(Api().ComputerId(nullptr, L"t", buffer));
    EXPECT_FALSE(Api().Statistics(nullptr, L"t", L"c", &statistics));
    EXPECT_FALSE(Api().Monthly(nullptr, L"t", L"c", 0, &monthly));
    // With a null client every entry point returns false without logging or calling the SDK. The
    // empty trace also shows that cancelling with a live client made no SDK call.
    EXPECT_TRUE(quiet.NewText().empty());
    EXPECT_TRUE(sdk.Trace().empty());
}

/*
 * Drives the server's exported functions against the SDK simulator and checks three things: what
 * each call returns, the SDK calls the simulator traced, and the log lines written. ServerTest
 * gives every test a fresh scratch folder and a capture of the logger's file. ReadyServerTest adds
 * a simulator in that folder and a server that is created before the test body and destroyed in
 * TearDown. Scenarios are JSON text naming per-function codes and outputs, and the trace is
 * cleared before each step so that Calls returns only that step's SDK calls.
 */
#include "api/BriskoExports.h"
#include "common/ExCommon.h"
#include "logging/Logger.h"
#include "support/SdkSimulator.h"
#include "support/ServerApi.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// True while a module with the SDK library's file name is mapped in this process; it proves that a
// failed Create or the last Destroy unloads the library.
bool SdkLoaded() { return ::GetModuleHandleW(L"zelnor_api64.dll") != nullptr; }

class ServerTest : public ::testing::Test
{
protected:
    // A null Create pointer means the server exports could not be resolved, so every test stops
    // here before calling through it.
    void SetUp() override { ASSERT_NE(nullptr, ServerExports().Create); }

    std::vector<std::wstring> NewLog() const { return log.NewLines(); }

    ScratchFolder scratch{L"server"};
    LogCapture log{Logger::Instance().LogPath()};
};

// A server over a healthy simulator, destroyed with the test.
class ReadyServerTest : public ServerTest
{
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        server = ServerExports().Create();
        ASSERT_NE(nullptr, server);
        // Drops the calls Create made, so a test's trace starts empty and Calls or Trace see only
        // what the test body triggers.
        sdk.ClearTrace();
    }
    // Runs before the members are destroyed, so the server is destroyed while the simulator member
    // is still alive.
    void TearDown() override
    {
        if (server != nullptr)
        {
            ServerExports().Destroy(server);
        }
    }

    SdkSimulator sdk{scratch};
    void* server = nullptr;
};
} // namespace

TEST_F(ServerTest, WithoutAppDirCreateFailsAndLeavesNothingLoaded)
{
    // With the third argument null, the folder lookup finds no folder (the warning expected below
    // shows this), so Create fails before anything is loaded.
    SdkSimulator sdk(scratch, SdkSimulator::Variant::Complete, nullptr);
    EXPECT_EQ(nullptr, ServerExports().Create());
    EXPECT_FALSE(SdkLoaded());
    const auto lines = NewLog();
    EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoServer::Init : file zelnor_api64.dll does not exist"));
    EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - BriskoServer::Init - Failed."));
    EXPECT_TRUE(Contains(lines, L"[WARN] - GetHelvorSDKFolder - Could not find the Helvor folder: "));
}

TEST_F(ServerTest, LibraryMissingOneExportFailsAndIsUnloaded)
{
    // Every export is present but one, so the load succeeds and the lookup of the missing function
    // fails.
    SdkSimulator sdk(scratch, SdkSimulator::Variant::MissingOneExport);
    EXPECT_EQ(nullptr, ServerExports().Create());
    EXPECT_FALSE(SdkLoaded());
    EXPECT_TRUE(Contains(NewLog(), L"[ ERROR  ] - BriskoServer::Init : GetProcAddress failed, gle = "));
    // A detach as the last DllMain entry proves the server freed the library it had loaded, after
    // the failed lookup.
    const auto detaches = sdk.Calls("DllMain");
    ASSERT_FALSE(detaches.empty());
    EXPECT_EQ("detach", JsonText(detaches.back(), "reason"));
}

// The WOW6432Node value is used when its folder exists; otherwise the native value is used. Either
// way the loaded module must be the simulator's DLL, and PATH must begin with the used value
// exactly as stored.
TEST_F(ServerTest, SdkFolderLookupOrderAndPath)
{
    struct Case
    {
        const char* name;
        bool wowExists;      // the WOW6432Node value names an existing folder
        bool nativeExists;   // the native key's value names an existing folder
        bool trailingSlash;  // the value that is used ends in a backslash
        const wchar_t* expectLine;
        const wchar_t* forbidLine;
    };
    const Case cases[] = {
        {"wow only", true, false, false, L"Helvor WOW6432Node folder is: ", L"Could not find"},
        {"wow missing, native used", false, true, false, L"GetHelvorSDKFolder - Helvor folder is: ", nullptr},
        {"trailing backslash", true, false, true, L"Helvor WOW6432Node folder is: ", L"Could not find"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScratchFolder caseScratch(L"sdkpath");
        SdkSimulator sdk(caseScratch, SdkSimulator::Variant::Complete, nullptr, L"native");
        const std::wstring used = sdk.Folder() + (c.trailingSlash ? L"\\" : L"");
        ScopedRegistryKey wow(kSdkKeyWow);
        ScopedRegistryKey native(kSdkKeyNative);
        wow.SetString(L"AppDir", c.wowExists ? used : caseScratch / L"absent");
        native.SetString(L"AppDir", c.nativeExists ? used : caseScratch / L"absent2");
        LogCapture caseLog(Logger::Instance().LogPath());

        void* server = ServerExports().Create();
        ASSERT_NE(nullptr, server);
        wchar_t loaded[MAX_PATH] = {};
        ::GetModuleFileNameW(::GetModuleHandleW(L"zelnor_api64.dll"), loaded, MAX_PATH);
        EXPECT_TRUE(ExCommon::EqualsIgnoreCase(sdk.DllPath(), loaded)) << ExCommon::ToNarrow(loaded);
        EXPECT_TRUE(ExCommon::StartsWith(ExCommon::GetEnv(L"PATH"), used + L";"));
        ServerExports().Destroy(server);
        EXPECT_FALSE(SdkLoaded());

        const auto lines = caseLog.NewLines();
        EXPECT_TRUE(Contains(lines, c.expectLine));
        if (c.forbidLine != nullptr)
        {
            EXPECT_FALSE(Contains(lines, c.forbidLine));
        }
        // Two backslashes before the file name would mean the trailing separator was doubled when
        // the folder and file name were joined.
        EXPECT_FALSE(Contains(lines, L"\\\\zelnor_api64.dll"));
    }
}

// Status 2 leads to createAccount and status 1 to resumeAccount; statuses 0 and 3 succeed with no
// further call. A failing code from any call makes Validate false, and a failing getAccountStatus
// stops before its status is acted on.
TEST_F(ReadyServerTest, ValidateAccountFollowsTheAccountStatus)
{
    struct Case
    {
        const char* scenario;
        bool result;
        std::vector<std::string> calls; // SDK account calls after getAccountStatus
        const wchar_t* line;
    };
    const Case cases[] = {
        {R"({"getAccountStatus":{"status":2}})", true, {"createAccount"},
         L"[ALW  ] - BriskoServer::ValidateAccount - Account acct-1 created successfully."},
        {R"({"getAccountStatus":{"status":2},"createAccount":{"code":7}})", false, {"createAccount"},
         L"[ ERROR  ] - BriskoServer::ValidateAccount - m_pFuncCreateAccount Failed, errCode = 7"},
        {R"({"getAccountStatus":{"status":1}})", true, {"resumeAccount"},
         L"[ALW  ] - BriskoServer::ValidateAccount - Account acct-1 resumed successfully."},
        {R"({"getAccountStatus":{"status":1},"resumeAccount":{"code":5}})", false, {"resumeAccount"},
         L"[ ERROR  ] - BriskoServer::ValidateAccount - m_pFuncResumeAccount Failed, errCode = 5"},
        {R"({"getAccountStatus":{"status":0}})", true, {},
         L"[ALW  ] - BriskoServer::ValidateAccount - Account acct-1 is active and ready: 0"},
        {R"({"getAccountStatus":{"status":3}})", true, {},
         L"[ALW  ] - BriskoServer::ValidateAccount - Account acct-1 is active and ready: 3"},
        {R"({"getAccountStatus":{"code":4,"status":2}})", false, {},
         L"[ ERROR  ] - BriskoServer::ValidateAccount - m_pFuncGetAccountStatus Failed, errCode = 4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        sdk.SetScenario(c.scenario);
        sdk.ClearTrace();
        LogCapture caseLog(Logger::Instance().LogPath());
        // Every case validates the same account, so each traced SDK call must carry that id and
        // the key the server uses when no setting overrides it.
        EXPECT_EQ(c.result, ServerExports().Validate(server, L"acct-1"));

        std::vector<std::string> calls;
        for (const auto& entry : sdk.Trace())
        {
            calls.push_back(JsonText(entry, "fn"));
            if (calls.back() != "DllMain")
            {
                EXPECT_EQ("acct-1", JsonText(entry["args"], "accountId"));
                EXPECT_EQ("QZT", JsonText(entry["args"], "key"));
            }
        }
        std::vector<std::string> expected{"getAccountStatus"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(expected, calls);

        const auto lines = caseLog.NewLines();
        EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoServer::ValidateAccount acct-1 - Invoked."));
        EXPECT_TRUE(Contains(lines, c.line));
    }
}

// Values set in the settings key are used. Values that are present but empty, and values that are
// absent, both fall back to the same defaults. The key shows in createAccount, and the two
// accounts show in the two getSessionToken calls made by Token and Token2, in that order.
TEST_F(ServerTest, SdkKeyAndAccountsComeFromSettings)
{
    const struct
    {
        const char* name;
        const wchar_t* stored; // null: the values are absent
        const char* key;
        const char* account;
        const char* account2;
    } cases[] = {
        {"set", L"", "K9X", "first@example.test", "second@example.test"},
        {"present but empty", L"", "QZT", "optimizer@brisko.ardentis.example",
         "optimizer2@brisko.ardentis.example"},
        {"absent", nullptr, "QZT", "optimizer@brisko.ardentis.example", "optimizer2@brisko.ardentis.example"},
    };
    // One simulator serves all cases; status 2 makes Validate call createAccount, whose traced
    // args expose the key.
    SdkSimulator sdk(scratch);
    sdk.SetScenario(R"({"getAccountStatus":{"status":2}})");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedRegistryKey settings(L"SOFTWARE\\Ardentis\\Brisko");
        // Only the set case writes real values, and for it stored merely needs to be non-null; the
        // other cases write the empty string or nothing.
        const bool set = std::string(c.name) == "set";
        if (c.stored != nullptr)
        {
            settings.SetString(L"SdkKey", set ? L"K9X" : c.stored);
            settings.SetString(L"SessionAccount", set ? L"first@example.test" : c.stored);
            settings.SetString(L"SessionAccount2", set ? L"second@example.test" : c.stored);
        }
        sdk.ClearTrace();

        void* server = ServerExports().Create();
        ASSERT_NE(nullptr, server);
        EXPECT_TRUE(ServerExports().Validate(server, L"acct-2"));
        wchar_t* token = nullptr;
        wchar_t buffer[512] = {};
        EXPECT_TRUE(ServerExports().Token(server, &token));
        EXPECT_TRUE(ServerExports().Token2(server, buffer));
        EXPECT_TRUE(ServerExports().Release(server, token));
        ServerExports().Destroy(server);

        EXPECT_EQ(c.key, JsonText(sdk.Calls("createAccount").at(0)["args"], "key"));
        const auto tokens = sdk.Calls("getSessionToken");
        ASSERT_EQ(2u, tokens.size());
        EXPECT_EQ(c.account, JsonText(tokens[0]["args"], "accountEmail"));
        EXPECT_EQ(c.account2, JsonText(tokens[1]["args"], "accountEmail"));
        EXPECT_EQ(c.key, JsonText(tokens[1]["args"], "key"));
    }
}

// The host receives its own process-heap copy, not the SDK's pointer. Releasing by that copy, or
// by any buffer holding the same text, must hand the SDK back the pointer it issued for that text.
TEST_F(ReadyServerTest, TokenCycleGivesTheSdkBackItsOwnPointer)
{
    sdk.SetScenario(R"({"getSessionToken":{"tokens":["tok-0001-secret-a","tok-0002-secret-b"]}})");
    wchar_t* first = nullptr;
    wchar_t* second = nullptr;
    ASSERT_TRUE(ServerExports().Token(server, &first));
    ASSERT_TRUE(ServerExports().Token(server, &second));
    EXPECT_STREQ(L"tok-0001-secret-a", first);
    EXPECT_NE(static_cast<SIZE_T>(-1), ::HeapSize(::GetProcessHeap(), 0, first)) << "not a process-heap block";

    const auto issued = sdk.Calls("getSessionToken");
    ASSERT_EQ(2u, issued.size());
    EXPECT_NE(reinterpret_cast<uintptr_t>(first), JsonPointer(issued[0]["out"], "tokenPtr"));

    // Released once with the host copy, once with another buffer holding the text.
    EXPECT_TRUE(ServerExports().Release(server, first));
    std::wstring sameText = second;
    EXPECT_TRUE(ServerExports().Release(server, sameText.data()));
    const auto released = sdk.Calls("releaseSessionToken");
    ASSERT_EQ(2u, released.size());
    // Releases reach the SDK in the order they were made, each with the exact pointer the matching
    // getSessionToken traced.
    EXPECT_EQ(JsonPointer(issued[0]["out"], "tokenPtr"), JsonPointer(released[0]["args"], "ptr"));
    EXPECT_EQ(JsonPointer(issued[1]["out"], "tokenPtr"), JsonPointer(released[1]["args"], "ptr"));
    EXPECT_EQ("true", JsonText(released[0]["out"], "known"));
    EXPECT_EQ("true", JsonText(released[1]["out"], "known"));

    // The store is empty again: a second release finds nothing.
    LogCapture again(Logger::Instance().LogPath());
    // The text was already released, so the lookup fails, an error line is logged, and the SDK
    // gets no third release.
    EXPECT_FALSE(ServerExports().Release(server, sameText.c_str()));
    EXPECT_TRUE(Contains(again.NewLines(), L"[ ERROR  ] - BriskoServer::ReleaseSessionToken - token not found:tok-"));
    EXPECT_EQ(2u, sdk.Calls("releaseSessionToken").size());
}

// Token2 copies the text into the caller's buffer and returns true even with the scripted code 3.
// It stores nothing, so releasing that text finds no entry and never calls the SDK.
TEST_F(ReadyServerTest, SecondGetterRecordsNothing)
{
    sdk.SetScenario(R"({"getSessionToken":{"code":3,"tokens":["tok2-secret-value-xyz"]}})");
    wchar_t buffer[512] = {};
    EXPECT_TRUE(ServerExports().Token2(server, buffer)); // its code is ignored
    EXPECT_STREQ(L"tok2-secret-value-xyz", buffer);
    EXPECT_FALSE(ServerExports().Release(server, buffer));
    EXPECT_TRUE(sdk.Calls("releaseSessionToken").empty());
    EXPECT_TRUE(Contains(NewLog(), L"BriskoServer::ReleaseSessionToken - token not found:"));
}

// Scenario tokens are taken in order, one per getSessionToken call: the first null goes to Token
// and the second to Token2.
TEST_F(ReadyServerTest, TokenEdgeCases)
{
    // A null token fails; a failing code still hands the token out and records it.
    sdk.SetScenario(R"({"getSessionToken":{"tokens":[null,null]}})");
    wchar_t* token = nullptr;
    EXPECT_FALSE(ServerExports().Token(server, &token));
    EXPECT_EQ(nullptr, token);
    wchar_t buffer[64] = L"untouched";
    EXPECT_FALSE(ServerExports().Token2(server, buffer));
    EXPECT_STREQ(L"untouched", buffer);
    EXPECT_TRUE(Contains(NewLog(), L"BriskoServer::GetSessionToken - m_pFuncGetSessionToken returned NULL."));

    sdk.SetScenario(R"({"getSessionToken":{"code":6,"tokens":["tok-failing-code-1"]}})");
    // Code 6 makes Token return false, yet the token is handed out and stored, so the release that
    // follows succeeds.
    EXPECT_FALSE(ServerExports().Token(server, &token));
    ASSERT_NE(nullptr, token);
    EXPECT_STREQ(L"tok-failing-code-1", token);
    EXPECT_TRUE(ServerExports().Release(server, token));

    // The same text twice: one entry, released once.
    sdk.SetScenario(R"({"getSessionToken":{"tokens":["tok-twice-abcdef","tok-twice-abcdef"]}})");
    wchar_t* a = nullptr;
    wchar_t* b = nullptr;
    EXPECT_TRUE(ServerExports().Token(server, &a));
    EXPECT_TRUE(ServerExports().Token(server, &b));
    // Each call gets its own host copy even for equal text, while the store keeps one entry per
    // text, so a second release of that text fails.
    EXPECT_NE(a, b);
    std::wstring text = b;
    EXPECT_TRUE(ServerExports().Release(server, text.c_str()));
    EXPECT_FALSE(ServerExports().Release(server, text.c_str()));
    EXPECT_STREQ(L"tok-twice-abcdef", b) << "the unrecorded copy stays the host's";
}

// Each null instance or argument gives false before anything is logged or any SDK function is
// called, so both the trace and the log stay empty.
TEST_F(ReadyServerTest, NullArgumentsFailSilently)
{
    wchar_t* token = nullptr;
    wchar_t buffer[64] = {};
    LogCapture quiet(Logger::Instance().LogPath());
    EXPECT_FALSE(ServerExports().Destroy(nullptr));
    EXPECT_FALSE(ServerExports().Validate(nullptr, L"acct"));
    EXPECT_FALSE(ServerExports().Validate(server, nullptr));
    EXPECT_FALSE(ServerExports().Token(nullptr, &token));
    EXPECT_FALSE(ServerExports().Token(server, nullptr));
    EXPECT_FALSE(ServerExports().Token2(nullptr, buffer));
    EXPECT_FALSE(ServerExports().Token2(server, nullptr));
    EXPECT_FALSE(ServerExports().Release(nullptr, L"x"));
    EXPECT_FALSE(ServerExports().Release(server, nullptr));
    EXPECT_TRUE(quiet.NewText().empty());
    EXPECT_TRUE(sdk.Trace().empty());
}

// The library stays mapped until both servers are destroyed, and destroying the first server
// leaves the second usable. Destroy returns false both times, even though the last call does
// unload the library.
TEST_F(ServerTest, InstancesAreIndependentAndDestroyReturnsFalse)
{
    SdkSimulator sdk(scratch);
    void* first = ServerExports().Create();
    void* second = ServerExports().Create();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(ServerExports().Destroy(first));
    EXPECT_TRUE(SdkLoaded());
    EXPECT_TRUE(ServerExports().Validate(second, L"acct-3"));
    EXPECT_FALSE(ServerExports().Destroy(second));
    EXPECT_FALSE(SdkLoaded());
    const auto lines = NewLog();
    EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoServer::Init - Invoked."));
    EXPECT_TRUE(Contains(lines, L"[ALW  ] - BriskoServer::Init - Success."));
}

// Tokens appear in the log only in shortened form: Token=, the first four characters, an ellipsis
// (U+2026), then the length in brackets. Example: a 36-character token starting abcd appears as
// Token=abcd…(36). Neither getter's whole text may appear, not even through the failed second
// release.
TEST_F(ReadyServerTest, NoLogLineCarriesAWholeToken)
{
    wchar_t* token = nullptr;
    wchar_t buffer[512] = {};
    ASSERT_TRUE(ServerExports().Token(server, &token));
    ASSERT_TRUE(ServerExports().Token2(server, buffer));
    const std::wstring first = token;
    const std::wstring second = buffer;
    ASSERT_TRUE(ServerExports().Release(server, token));
    EXPECT_FALSE(ServerExports().Release(server, first.c_str()));
    const std::wstring text = log.NewText();
    EXPECT_NE(std::wstring::npos, text.find(L"Token=" + first.substr(0, 4) + L"\x2026(" +
                                            std::to_wstring(first.size()) + L")"));
    EXPECT_EQ(std::wstring::npos, text.find(first));
    EXPECT_EQ(std::wstring::npos, text.find(second));
}

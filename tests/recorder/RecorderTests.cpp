// The SDK recorder in front of the simulator, driven through the real
// Brisko.dll: a session is recorded, then replayed by the simulator alone, and
// the control centre and the SDK must see the same thing both times.

#include "config/RapidJsonConfig.h"

#include "client/ScanTestSupport.h"
#include "common/ExCommon.h"
#include "common/Handles.h"
#include "sdk/SdkContract.h"
#include "support/SdkSimulator.h"
#include "support/ServerApi.h"
#include "support/TestSupport.h"
#include "support/UnloadFrees.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;
using scantest::ControlCentre;
using scantest::Narrow;
using scantest::Packet;

namespace
{
constexpr char kAccountId[] = "acct-SECRET-REC-1f3b";

// Fresh tokens from the simulator (it is unloaded and loaded again with the
// recorder, and a scripted list would start again), a computer list,
// statistics that belong to the first scan, a scan over three stages with
// extra-info texts and keep-alives, and a clean.
constexpr char kRichScenario[] = R"({
  "getAccountStatus": { "status": 2 },
  "getComputerList": { "computers": [ { "id": "PC-REC-1", "name": "Office \"main\"" },
                                      { "id": "PC-REC-2", "name": "Lab" } ] },
  "getLocalComputerID": { "id": "PC-REC-1" },
  "getComputerMonthlyStatistics": { "words": [7, 4096, 1234] },
  "getLastComputerScanStatistics": { "record": {
      "lastScanType": 3, "lastScanFinished": true, "stLastScanTime": 1700000000, "stLastScanEndTime": 1700000090,
      "statistics": { "performance": [3, 1], "stability": [2, 0], "speed": [4, 2] },
      "allTimeStatistics": { "performance": [30, 20], "stability": [12, 9], "speed": [40, 33] },
      "scanId": "TASK-REC-1" } },
  "getComputerScanDetails": { "details": "{\"items\":[{\"name\":\"UpdaterHelper.exe\",\"status\":\"detected\"}]}" },
  "scan": { "taskId": "TASK-REC-1", "progress": [
      { "delayMs": 5, "category": 0, "itemId": 101, "current": 1, "total": 3, "stage": 1, "stageCount": 3 },
      { "delayMs": 5, "category": 0, "itemId": 102, "itemPercent": 40.0, "current": 2, "total": 3, "stage": 1,
        "stageCount": 3, "extraInfo": "{\"name\": \"UpdaterHelper.exe\"}" },
      { "delayMs": 5, "category": 4 },
      { "delayMs": 5, "category": 1, "itemId": 201, "current": 1, "total": 2, "stage": 2, "stageCount": 3,
        "extraInfo": "{\"name\": \"Windows Search\"}" },
      { "delayMs": 5, "category": 1, "itemId": 202, "current": 2, "total": 2, "stage": 2, "stageCount": 3 },
      { "delayMs": 5, "category": 2, "itemId": 301, "itemPercent": 75.5, "current": 1, "total": 4, "stage": 3,
        "stageCount": 3, "repeat": 3 },
      { "delayMs": 5, "category": 4 },
      { "delayMs": 5, "category": 3, "itemId": 401, "current": 4, "total": 4, "stage": 3, "stageCount": 3,
        "extraInfo": "{\"name\": \"Temporary files\"}" } ] },
  "clean": { "taskId": "TASK-REC-2", "progress": [
      { "delayMs": 5, "category": 3, "itemId": 401, "current": 1, "total": 2, "stage": 1, "stageCount": 1 },
      { "delayMs": 5, "category": 3, "itemId": 402, "current": 2, "total": 2, "stage": 1, "stageCount": 1,
        "extraInfo": "{\"name\": \"Temporary files\"}" } ] }
})";

// The last scan fails inside the SDK after one record.
constexpr char kFailingScenario[] = R"({
  "getLocalComputerID": { "id": "PC-REC-1" },
  "scan": { "code": 5, "taskId": "TASK-REC-4", "progress": [
      { "delayMs": 5, "category": 2, "itemId": 301, "current": 1, "total": 2, "stage": 1, "stageCount": 1 } ] }
})";

// Values that differ from run to run by design: the scan's own GUID, times,
// and the report's random file name (its content is compared instead).
const std::set<std::string> kVolatileKeys = {"ScanID", "TimeElapsed", "CreationTime", "ScanReport"};

// The ticker animates the display message once a second, and whichever
// packet goes out next carries its dots: they are the clock's, not the SDK's.
std::string WithoutTickerDots(std::string text)
{
    for (int dot = 0; dot < 3 && !text.empty() && text.back() == '.'; ++dot)
    {
        text.pop_back();
    }
    return text;
}

std::string Describe(const Packet& packet)
{
    std::string text = packet.queue + " " + packet.type + "/" + packet.subtype + " on " + packet.channel + ":";
    for (const auto& pair : packet.pairs)
    {
        if (pair.first == "ScanReport")
        {
            text += " report=" + (pair.second.empty() ? std::string() : ReadFileBytes(ExCommon::ToWide(pair.second)));
        }
        else if (pair.first == "DisplayMsg")
        {
            text += " DisplayMsg=" + WithoutTickerDots(pair.second);
        }
        else if (kVolatileKeys.count(pair.first) == 0)
        {
            text += " " + pair.first + "=" + pair.second;
        }
    }
    return text;
}

// The packets of one scan or clean that do not depend on timing: every
// low-queue packet, and the driver's own high-queue packets (the ticker's
// copies and the keep-alives come as the clock says).
std::vector<std::string> StablePackets(ControlCentre& console, const std::wstring& channel)
{
    EXPECT_TRUE(console.Drain(channel));
    scantest::ScanRun run;
    run.channel = channel;
    for (Packet& packet : console.Packets())
    {
        if (packet.channel == Narrow(channel) && packet.subtype != "KeepAlive")
        {
            (packet.High() ? run.high : run.low).push_back(std::move(packet));
        }
    }
    std::vector<std::string> stable;
    for (const Packet& packet : run.low)
    {
        stable.push_back(Describe(packet));
    }
    const scantest::HighPackets high = scantest::SortHigh(run);
    for (const Packet* packet : {high.initial, high.finalising, high.hundred, high.closing})
    {
        stable.push_back(packet != nullptr ? Describe(*packet) : std::string("<missing driver packet>"));
    }
    return stable;
}

// One SDK call of the trace without what is not the call's: sequence,
// process, pointers, and the secrets, which a replay holds as placeholders.
std::string NormalisedCall(const rapidjson::Value& line)
{
    static const std::set<std::string> kSecretFields = {"token", "accountId", "accountEmail", "newAccountId", "key"};
    const std::string function = JsonText(line, "fn");
    rapidjson::Document copy;
    copy.CopyFrom(line, copy.GetAllocator());
    copy.RemoveMember("seq");
    copy.RemoveMember("pid");
    for (const char* part : {"args", "out"})
    {
        if (!copy.HasMember(part) || !copy[part].IsObject())
        {
            continue;
        }
        rapidjson::Value& members = copy[part];
        for (auto it = members.MemberBegin(); it != members.MemberEnd();)
        {
            const std::string name = it->name.GetString();
            const bool pointer = it->value.IsString() && std::string(it->value.GetString()).rfind("0x", 0) == 0;
            const bool secret = kSecretFields.count(name) != 0 || (function == "releaseSessionToken" && name == "text");
            it = pointer || secret ? members.EraseMember(it) : it + 1;
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    copy.Accept(writer);
    return buffer.GetString();
}

std::vector<std::string> SdkCalls(const SdkSimulator& sdk)
{
    std::vector<std::string> calls;
    for (const rapidjson::Document& line : sdk.Trace())
    {
        const std::string function = JsonText(line, "fn");
        if (function != "DllMain" && function != "scenario")
        {
            calls.push_back(NormalisedCall(line));
        }
    }
    return calls;
}

// What the host saw of one session, and what the SDK never got back.
struct Session
{
    std::vector<std::string> packets;
    std::vector<std::string> results;
    std::vector<std::string> calls;
    std::string outstanding;
};

// The first difference only: whole streams would bury it.
void ExpectSameLines(const std::vector<std::string>& original, const std::vector<std::string>& replayed,
                     const char* what)
{
    for (size_t i = 0; i < original.size() && i < replayed.size(); ++i)
    {
        if (original[i] != replayed[i])
        {
            ADD_FAILURE() << what << " differ at " << i << ":\n  recorded: " << original[i]
                          << "\n  replayed: " << replayed[i];
            return;
        }
    }
    EXPECT_EQ(original.size(), replayed.size()) << what;
}

struct Step
{
    const wchar_t* channel;
    bool clean;
    bool cancelFirst;
};

constexpr Step kSteps[] = {
    {L"rec-scan", false, false},
    {L"rec-clean", true, false},
    {L"rec-cancelled", false, true},
    {L"rec-failed", false, false},
};

// The host's steps: a server that comes and goes (so the SDK is unloaded and
// loaded again), then a server and a client through queries, a scan, a
// clean, a scan cancelled before it starts and a scan the SDK fails.
// `beforeStep` may change the scenario between steps.
Session RunSession(const ScratchFolder& scratch, const SdkSimulator& sdk, const std::function<void(size_t)>& beforeStep)
{
    Session session;
    ControlCentre console(scratch);
    EXPECT_TRUE(console.Ready());
    const ServerApi& server = ServerExports();
    const clienttest::ClientApi& client = clienttest::Api();
    const std::wstring account = ExCommon::ToWide(kAccountId);

    void* first = server.Create();
    EXPECT_NE(nullptr, first);
    session.results.push_back("validate " + std::to_string(server.Validate(first, account.c_str())));
    wchar_t* early = nullptr;
    session.results.push_back("early token " + std::to_string(server.Token(first, &early)));
    session.results.push_back("early release " + std::to_string(server.Release(first, early)));
    server.Destroy(first);

    void* keeper = server.Create();
    EXPECT_NE(nullptr, keeper);
    session.results.push_back("validate " + std::to_string(server.Validate(keeper, account.c_str())));
    wchar_t* token = nullptr;
    session.results.push_back("token " + std::to_string(server.Token(keeper, &token)));
    wchar_t second[512] = {};
    session.results.push_back("token2 " + std::to_string(server.Token2(keeper, second)));
    void* scanner = client.Create();
    EXPECT_NE(nullptr, scanner);

    const std::wstring listFile = scratch / L"computers.json";
    session.results.push_back("computers " + std::to_string(client.Computers(scanner, token, listFile.c_str())) + " " +
                              ReadFileBytes(listFile));
    wchar_t computerId[BRISKO_COMPUTER_ID_CHARS] = {};
    session.results.push_back("id " + std::to_string(client.ComputerId(scanner, token, computerId)) + " " +
                              Narrow(computerId));
    ComputerScanStatistics statistics = {};
    session.results.push_back("statistics " +
                              std::to_string(client.Statistics(scanner, token, computerId, &statistics)) + " " +
                              Narrow(statistics.scanId) + " " + std::to_string(statistics.stLastScanEndTime) + " " +
                              std::to_string(statistics.allTimeStatistics.speed.itemsFixed));
    ComputerMonthlyStatistics monthly = {};
    session.results.push_back("monthly " + std::to_string(client.Monthly(scanner, token, computerId, 30, &monthly)) +
                              " " + std::to_string(monthly.words[0]) + " " + std::to_string(monthly.words[1]) + " " +
                              std::to_string(monthly.words[2]));
    session.results.push_back("add " + std::to_string(client.AddComputer(scanner, token)));

    const ScanOptions options = scantest::DefaultOptions();
    for (size_t i = 0; i < std::size(kSteps); ++i)
    {
        beforeStep(i);
        const Step& step = kSteps[i];
        if (step.cancelFirst)
        {
            client.Cancel(scanner, step.channel);
        }
        const auto run = step.clean ? client.Clean : client.Scan;
        session.results.push_back(Narrow(step.channel) + " " +
                                  std::to_string(run(scanner, token, step.channel, 3, false, &options)));
        for (std::string& packet : StablePackets(console, step.channel))
        {
            session.packets.push_back(std::move(packet));
        }
    }

    client.Destroy(scanner);
    session.results.push_back("release " + std::to_string(server.Release(keeper, token)));
    server.Destroy(keeper);
    EXPECT_EQ(0u, console.Stop());
    session.calls = SdkCalls(sdk);
    const std::vector<rapidjson::Document> loads = sdk.Calls("DllMain");
    if (!loads.empty() && loads.back().HasMember("outstanding"))
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        loads.back()["outstanding"].Accept(writer);
        session.outstanding = buffer.GetString();
    }
    return session;
}

rapidjson::Document ParseJson(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text.substr(0, 200);
    return document;
}

// Every secret the SDK saw or handed out during the session, as the
// simulator traced it in the clear.
std::set<std::string> SecretsOf(const SdkSimulator& sdk)
{
    std::set<std::string> secrets;
    for (const rapidjson::Document& line : sdk.Trace())
    {
        for (const char* part : {"args", "out"})
        {
            for (const char* field : {"token", "accountId", "accountEmail", "newAccountId", "key"})
            {
                const std::string value = line.HasMember(part) ? JsonText(line[part], field) : "<absent>";
                if (value != "<absent>" && value != "<null>" && !value.empty())
                {
                    secrets.insert(value);
                }
            }
        }
    }
    return secrets;
}

// The recording lists the very calls the simulator traced, in the same
// order, and each placeholder stands for one text only, also across the
// recorder's unload and reload in the middle of the session.
void ExpectOnePlaceholderPerSecret(const rapidjson::Document& recording, const SdkSimulator& sdk)
{
    std::vector<const rapidjson::Value*> traced;
    const std::vector<rapidjson::Document> trace = sdk.Trace();
    for (const rapidjson::Document& line : trace)
    {
        const std::string function = JsonText(line, "fn");
        if (line.HasMember("code") && function != "DllMain")
        {
            traced.push_back(&line);
        }
    }
    const rapidjson::Value& calls = recording["recording"]["calls"];
    ASSERT_EQ(traced.size(), calls.Size());
    std::map<std::string, std::string> meaning;
    auto pair = [&](const std::string& placeholder, const std::string& clear)
    {
        if (placeholder == "<absent>" || placeholder == "<null>")
        {
            return;
        }
        const auto found = meaning.emplace(placeholder, clear).first;
        EXPECT_EQ(found->second, clear) << placeholder << " stands for two texts";
    };
    for (rapidjson::SizeType i = 0; i < calls.Size(); ++i)
    {
        const rapidjson::Value& recorded = calls[i];
        const rapidjson::Value& line = *traced[i];
        ASSERT_EQ(JsonText(line, "fn"), JsonText(recorded, "fn")) << "call " << i;
        // The simulator traces a released token's text, not its pointer, as "out".
        const bool release = JsonText(line, "fn") == "releaseSessionToken";
        for (const char* field : {"token", "accountId", "accountEmail", "newAccountId", "key"})
        {
            const bool released = release && std::string(field) == "token";
            pair(JsonText(recorded["args"], field),
                 released ? JsonText(line["out"], "text") : JsonText(line["args"], field));
        }
        if (line.HasMember("out"))
        {
            pair(JsonText(recorded, "token"), JsonText(line["out"], "token"));
        }
    }
    EXPECT_GE(meaning.size(), 5u);
}

const rapidjson::Value* RecordedCall(const rapidjson::Document& recording, const std::string& function, size_t nth)
{
    for (const rapidjson::Value& call : recording["recording"]["calls"].GetArray())
    {
        if (JsonText(call, "fn") == function && nth-- == 0)
        {
            return &call;
        }
    }
    return nullptr;
}

class RecorderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(EnvPath(L"BRISKO_CONTROL_CENTRE").empty()) << "BRISKO_CONTROL_CENTRE is not set";
        ASSERT_FALSE(EnvPath(L"BRISKO_SDK_RECORDER_DIR").empty()) << "BRISKO_SDK_RECORDER_DIR is not set";
        clienttest::InstalledSuite();
    }

    void TearDown() override
    {
        ::SetEnvironmentVariableW(L"ZELNOR_REC_OUT", nullptr);
        ::SetEnvironmentVariableW(L"ZELNOR_SIM_SPEED", nullptr);
    }
};

TEST_F(RecorderTest, ASessionRecordedThroughBriskoReplaysToTheSamePacketsAndCalls)
{
    ScratchFolder recordScratch(L"rec-record");
    const std::wstring recordingPath = recordScratch / L"recording.json";
    Session original;
    std::set<std::string> secrets;
    {
        SdkSimulator sdk(recordScratch, SdkSimulator::Variant::BehindRecorder);
        sdk.SetScenario(kRichScenario);
        ::SetEnvironmentVariableW(L"ZELNOR_REC_OUT", recordingPath.c_str());
        original = RunSession(recordScratch, sdk,
                              [&](size_t step)
                              {
                                  if (step == 3)
                                  {
                                      sdk.SetScenario(kFailingScenario);
                                  }
                              });
        secrets = SecretsOf(sdk);
        ExpectOnePlaceholderPerSecret(ParseJson(ReadFileBytes(recordingPath)), sdk);
        // Every release reached the simulator with a pointer it handed out:
        // the recorder passed the very pointers on both ways.
        for (const char* release :
             {"releaseSessionToken", "releaseComputerList", "releaseComputerID", "releaseScanDetails"})
        {
            for (const rapidjson::Document& call : sdk.Calls(release))
            {
                EXPECT_EQ("true", JsonText(call["out"], "known")) << release;
            }
        }
    }
    ::SetEnvironmentVariableW(L"ZELNOR_REC_OUT", nullptr);

    // The run itself did what the scenario asked, so the comparison below
    // compares something.
    const std::vector<std::string> expectedResults = {"rec-scan 1", "rec-clean 1", "rec-cancelled 0", "rec-failed 0"};
    for (const std::string& result : expectedResults)
    {
        EXPECT_NE(original.results.end(), std::find(original.results.begin(), original.results.end(), result))
            << result;
    }
    EXPECT_GT(original.packets.size(), 20u);

    const std::string recording = ReadFileBytes(recordingPath);
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(1u, secrets.count(kAccountId)) << "the session did not use the account";
    EXPECT_GE(secrets.size(), 5u) << "tokens, the key and the accounts";
    for (const std::string& secret : secrets)
    {
        EXPECT_EQ(std::string::npos, recording.find(secret)) << "the recording holds " << secret;
    }

    const rapidjson::Document parsed = ParseJson(recording);
    ASSERT_TRUE(parsed.IsObject() && parsed.HasMember("recording"));
    // The first token went with the server that came and went.
    const rapidjson::Value* firstToken = RecordedCall(parsed, "getSessionToken", 1);
    const rapidjson::Value* firstScan = RecordedCall(parsed, "scan", 0);
    const rapidjson::Value* cancelled = RecordedCall(parsed, "scan", 1);
    ASSERT_TRUE(firstToken != nullptr && firstScan != nullptr && cancelled != nullptr);
    // The same token always gets the same placeholder: the scan names the one
    // getSessionToken handed out.
    EXPECT_EQ(JsonText(*firstToken, "token"), JsonText((*firstScan)["args"], "token"));
    const rapidjson::Value& progress = (*firstScan)["progress"];
    ASSERT_TRUE(progress.IsArray());
    EXPECT_EQ(10u, progress.Size());
    for (const rapidjson::Value& record : progress.GetArray())
    {
        EXPECT_EQ(JsonText(*firstScan, "thread"), JsonText(record, "thread"));
        EXPECT_EQ("1", JsonText(record, "answer"));
    }
    EXPECT_EQ("{\"name\": \"Windows Search\"}", JsonText(progress[3], "extraInfo"));
    EXPECT_EQ("8", JsonText(*cancelled, "code"));
    ASSERT_EQ(1u, (*cancelled)["progress"].Size());
    EXPECT_EQ("0", JsonText((*cancelled)["progress"][0], "answer")) << "the host's cancel request";

    // The simulator alone, playing the recording, four times faster.
    ScratchFolder replayScratch(L"rec-replay");
    SdkSimulator replay(replayScratch);
    replay.SetScenario(recording);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SPEED", L"4");
    const Session replayed = RunSession(replayScratch, replay, [](size_t) {});

    ExpectSameLines(original.results, replayed.results, "host results");
    ExpectSameLines(original.packets, replayed.packets, "packets");
    ExpectSameLines(original.calls, replayed.calls, "SDK calls");
    // Unloading the recorder unloaded the real SDK, which then held what the
    // session never gave back: the same as the replay's.
    EXPECT_FALSE(original.outstanding.empty());
    EXPECT_EQ(original.outstanding, replayed.outstanding);
    for (const rapidjson::Document& line : replay.Trace())
    {
        EXPECT_FALSE(line.HasMember("unexpected")) << NormalisedCall(line);
    }
}

// Loaded by itself, as a host would load the SDK, in front of the simulator.
class RecorderModuleTest : public RecorderTest
{
protected:
    template <typename Fn> Fn Get(const char* name)
    {
        Fn function = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), name)));
        EXPECT_NE(nullptr, function) << name;
        return function;
    }

    ScratchFolder scratch{L"rec-module"};
    UniqueModule module;
    SdkKey key{L"K-SECRET-REC-91"};
};

TEST_F(RecorderModuleTest, HandsOnTheRealPointersAndWritesBesideItselfByDefault)
{
    SdkSimulator sdk(scratch, SdkSimulator::Variant::BehindRecorder, nullptr);
    sdk.SetScenario(R"({"getSessionToken":{"tokens":["tok-SECRET-REC-aa01"]},"getLocalComputerID":{"id":"ID-1"}})");
    module.reset(::LoadLibraryW(sdk.DllPath().c_str()));
    ASSERT_TRUE(module);
    wchar_t* token = nullptr;
    ASSERT_EQ(0, Get<PFN_getSessionToken>("getSessionToken")(L"who@example.test", &token, &key));
    ASSERT_NE(nullptr, token);
    EXPECT_EQ(std::wstring(L"tok-SECRET-REC-aa01"), token);
    wchar_t* id = nullptr;
    ASSERT_EQ(0, Get<PFN_getLocalComputerID>("getLocalComputerID")(token, &id));
    EXPECT_EQ(0, Get<PFN_releaseComputerID>("releaseComputerID")(id));
    EXPECT_EQ(0, Get<PFN_releaseSessionToken>("releaseSessionToken")(token));
    // A null out-pointer reaches the real SDK, which refuses it itself.
    EXPECT_EQ(87, Get<PFN_getLocalComputerID>("getLocalComputerID")(L"x", nullptr));

    const std::vector<rapidjson::Document> handedOut = sdk.Calls("getSessionToken");
    ASSERT_EQ(1u, handedOut.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(token), JsonPointer(handedOut[0]["out"], "tokenPtr"));
    const std::vector<rapidjson::Document> released = sdk.Calls("releaseComputerID");
    ASSERT_EQ(1u, released.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(id), JsonPointer(released[0]["args"], "ptr"));
    EXPECT_EQ("true", JsonText(released[0]["out"], "known"));

    const std::vector<std::wstring> files = ListFolder(sdk.Folder(), L"zelnor-recording-*.json");
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::wstring::npos,
              files[0].find(L"zelnor-recording-" + std::to_wstring(::GetCurrentProcessId()) + L"-"));
    const std::string recording = ReadFileBytes(sdk.Folder() + L"\\" + files[0]);
    for (const char* secret : {"tok-SECRET-REC-aa01", "who@example.test", "K-SECRET-REC-91"})
    {
        EXPECT_EQ(std::string::npos, recording.find(secret)) << secret;
    }
    const rapidjson::Document parsed = ParseJson(recording);
    const rapidjson::Value* getId = RecordedCall(parsed, "getLocalComputerID", 0);
    const rapidjson::Value* release = RecordedCall(parsed, "releaseSessionToken", 0);
    ASSERT_TRUE(getId != nullptr && release != nullptr);
    EXPECT_EQ("token-1", JsonText((*getId)["args"], "token"));
    EXPECT_EQ("ID-1", JsonText(*getId, "id"));
    EXPECT_EQ("token-1", JsonText((*release)["args"], "token"));
    EXPECT_EQ("key-1", JsonText((*RecordedCall(parsed, "getSessionToken", 0))["args"], "key"));
    const rapidjson::Value* refused = RecordedCall(parsed, "getLocalComputerID", 1);
    ASSERT_NE(nullptr, refused);
    EXPECT_EQ("87", JsonText(*refused, "code"));
    EXPECT_EQ("<absent>", JsonText(*refused, "id"));
    module.reset();
}

int32_t StopAtSecond(const ScanProgressRecord*, void* context)
{
    return ++*static_cast<int*>(context) < 2 ? 1 : 0;
}

// The simulator, replaying an SDK that reported its second record from a
// thread of its own, stands for a real SDK doing so; the host stops there.
TEST_F(RecorderModuleTest, RecordsTheReportingThreadAndTheHostsStopRequest)
{
    SdkSimulator sdk(scratch, SdkSimulator::Variant::BehindRecorder, nullptr);
    sdk.SetScenario(R"({"speed":0,"recording":{"calls":[{"fn":"scan","thread":1,"code":0,"taskId":"T-9","progress":[
        {"thread":1,"category":0,"itemId":101,"current":1,"total":3,"stage":1,"stageCount":1},
        {"thread":2,"category":0,"itemId":102,"current":2,"total":3,"stage":1,"stageCount":1},
        {"thread":1,"category":0,"itemId":103,"current":3,"total":3,"stage":1,"stageCount":1}]}]}})");
    const std::wstring recordingPath = scratch / L"threads.json";
    ::SetEnvironmentVariableW(L"ZELNOR_REC_OUT", recordingPath.c_str());
    module.reset(::LoadLibraryW(sdk.DllPath().c_str()));
    ASSERT_TRUE(module);
    int answered = 0;
    wchar_t taskId[kTaskIdUnits] = {};
    const ScanOptions options = scantest::DefaultOptions();
    EXPECT_EQ(kSdkCancelled,
              Get<PFN_scan>("scan")(L"tok-SECRET-REC-bb02", 3, &answered, StopAtSecond, &options, taskId));
    EXPECT_EQ(2, answered);
    module.reset();

    const rapidjson::Document parsed = ParseJson(ReadFileBytes(recordingPath));
    const rapidjson::Value* scan = RecordedCall(parsed, "scan", 0);
    ASSERT_NE(nullptr, scan);
    EXPECT_EQ("8", JsonText(*scan, "code"));
    EXPECT_EQ("T-9", JsonText(*scan, "taskId"));
    EXPECT_EQ("0", JsonText((*scan)["args"]["options"], "CleanBHOs"));
    EXPECT_EQ("-3", JsonText((*scan)["args"]["options"], "malwareSearchDepth"));
    const rapidjson::Value& progress = (*scan)["progress"];
    ASSERT_EQ(2u, progress.Size());
    EXPECT_EQ(JsonText(*scan, "thread"), JsonText(progress[0], "thread"));
    EXPECT_NE(JsonText(*scan, "thread"), JsonText(progress[1], "thread"));
    EXPECT_EQ("1", JsonText(progress[0], "answer"));
    EXPECT_EQ("0", JsonText(progress[1], "answer"));
    EXPECT_EQ("102", JsonText(progress[1], "itemId"));
}

// A failing SDK may leave the host's own value in an out-pointer, and a host
// need not have set it: the recorder must not read it as the SDK's text.
TEST_F(RecorderModuleTest, AnOutputTheSdkLeftAsItWasIsNeverRead)
{
    SdkSimulator sdk(scratch, SdkSimulator::Variant::BehindRecorder, nullptr);
    sdk.SetScenario(R"({"recording":{"calls":[{"fn":"getLocalComputerID","code":5,"untouched":true},
        {"fn":"getComputerScanDetails","code":6,"untouched":true}]}})");
    const std::wstring recordingPath = scratch / L"untouched.json";
    ::SetEnvironmentVariableW(L"ZELNOR_REC_OUT", recordingPath.c_str());
    module.reset(::LoadLibraryW(sdk.DllPath().c_str()));
    ASSERT_TRUE(module);
    wchar_t* const garbage = reinterpret_cast<wchar_t*>(static_cast<uintptr_t>(0x10));
    wchar_t* id = garbage;
    EXPECT_EQ(5, Get<PFN_getLocalComputerID>("getLocalComputerID")(L"t", &id));
    EXPECT_EQ(garbage, id);
    wchar_t* details = garbage;
    EXPECT_EQ(6, Get<PFN_getComputerScanDetails>("getComputerScanDetails")(L"t", L"PC", L"T", &details));
    EXPECT_EQ(garbage, details);
    module.reset();

    const rapidjson::Document parsed = ParseJson(ReadFileBytes(recordingPath));
    for (const char* function : {"getLocalComputerID", "getComputerScanDetails"})
    {
        const rapidjson::Value* call = RecordedCall(parsed, function, 0);
        ASSERT_NE(nullptr, call) << function;
        EXPECT_EQ("true", JsonText(*call, "untouched")) << function;
        EXPECT_EQ("<absent>", JsonText(*call, "id")) << function;
        EXPECT_EQ("<absent>", JsonText(*call, "details")) << function;
    }
}

// The real SDK named in the environment is taken only by an absolute path:
// any other name would be looked for in whatever folder the host stands in.
TEST_F(RecorderModuleTest, RealSdkNamedByARelativePathIsRefused)
{
    SdkSimulator sdk(scratch, SdkSimulator::Variant::BehindRecorder, nullptr);
    const std::wstring elsewhere = scratch / L"elsewhere";
    ASSERT_TRUE(::CreateDirectoryW(elsewhere.c_str(), nullptr));
    const std::wstring real = elsewhere + L"\\real-sdk.dll";
    ASSERT_TRUE(::MoveFileW((sdk.Folder() + L"\\zelnor_api64.real.dll").c_str(), real.c_str()));
    const std::wstring rooted = real.substr(2); // the same file, from the current drive's root
    ASSERT_EQ(L':', real[1]);
    const struct
    {
        std::wstring named;
        std::wstring currentFolder;
        int32_t code;
    } cases[] = {
        {real, scratch.Path(), 0},
        {L"real-sdk.dll", elsewhere, 126},
        {L".\\real-sdk.dll", elsewhere, 126},
        {L"elsewhere\\real-sdk.dll", scratch.Path(), 126},
        {rooted, scratch.Path(), 126},
    };
    std::wstring savedFolder(MAX_PATH, L'\0');
    savedFolder.resize(::GetCurrentDirectoryW(MAX_PATH, savedFolder.data()));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.named));
        ASSERT_TRUE(::SetCurrentDirectoryW(c.currentFolder.c_str()));
        ::SetEnvironmentVariableW(L"ZELNOR_REC_SDK", c.named.c_str());
        module.reset(::LoadLibraryW(sdk.DllPath().c_str()));
        ASSERT_TRUE(module);
        int32_t status = -1;
        EXPECT_EQ(c.code, Get<PFN_getAccountStatus>("getAccountStatus")(L"acct", &status, &key));
        module.reset();
    }
    ::SetEnvironmentVariableW(L"ZELNOR_REC_SDK", nullptr);
    ::SetCurrentDirectoryW(savedFolder.c_str());
}

// The runtime's exception pool goes back as the very last step of an unload,
// after the recorder's static destructors.
TEST_F(RecorderModuleTest, ExceptionPoolIsTheLastBlockGivenBackAtUnload)
{
    SdkSimulator sdk(scratch, SdkSimulator::Variant::BehindRecorder, nullptr);
    module.reset(::LoadLibraryW(sdk.DllPath().c_str()));
    ASSERT_TRUE(module);
    int32_t status = -1;
    EXPECT_EQ(0, Get<PFN_getAccountStatus>("getAccountStatus")(L"acct", &status, &key));

    ExpectExceptionPoolLast(UnloadFrees::FreeLibraryAndWatch(module.release()));
}

TEST_F(RecorderModuleTest, WithoutTheRealSdkEveryCallFailsAndNothingIsRecorded)
{
    SdkSimulator sdk(scratch, SdkSimulator::Variant::BehindRecorder, nullptr);
    ASSERT_TRUE(::DeleteFileW((sdk.Folder() + L"\\zelnor_api64.real.dll").c_str()));
    module.reset(::LoadLibraryW(sdk.DllPath().c_str()));
    ASSERT_TRUE(module);
    int32_t status = -1;
    EXPECT_EQ(126, Get<PFN_getAccountStatus>("getAccountStatus")(L"acct", &status, &key));
    EXPECT_EQ(-1, status);
    wchar_t* token = nullptr;
    EXPECT_EQ(126, Get<PFN_getSessionToken>("getSessionToken")(L"who@example.test", &token, &key));
    EXPECT_EQ(nullptr, token);
    module.reset();
    EXPECT_TRUE(ListFolder(sdk.Folder(), L"zelnor-recording-*.json").empty());
}
} // namespace

/*
 * Loads the simulated SDK library straight from its build folder and calls its exports by name.
 * Each test checks what a call hands back and the JSON line the library appends to a trace file
 * for that call. SimulatorTest points the library at a per-test scenario file and trace file
 * through environment variables before loading it, then unloads it and clears them. Script
 * rewrites the scenario between calls, and Trace parses the trace one document per line. At, Text
 * and Number read nested fields without failing on absent ones, and RecordProgress copies each
 * progress record into a ProgressRecorder.
 */
#include "config/RapidJsonConfig.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "sdk/SdkContract.h"
#include "support/SdkSimulator.h"
#include "support/TestSupport.h"
#include "support/UnloadFrees.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

namespace
{
// The code the simulator answers with when it refuses an argument, or a pointer it did not hand
// out, as the release and null-pointer tests expect.
constexpr int32_t kBadArgument = 87;

// CTest hands over the build tree's Unix path; Wine maps the root to Z:.
std::wstring SimulatorFolder()
{
    // Example: /build/sim becomes Z:\build\sim; an empty value or a Windows path is returned
    // unchanged.
    std::wstring folder = ExCommon::GetEnv(L"BRISKO_SDK_SIM_DIR");
    if (!folder.empty() && folder[0] == L'/')
    {
        folder = L"Z:" + ExCommon::ReplaceAllCopy(folder, L"/", L"\\");
    }
    return folder;
}

std::string Utf8(const std::wstring& text)
{
    return ExCommon::ToNarrow(text, CP_UTF8);
}

std::string Hex(const void* pointer)
{
    char text[32];
    // Same form as the trace's pointer text: 0x followed by lowercase hex with no padding, so null
    // gives 0x0.
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

const rapidjson::Value& At(const rapidjson::Value& object, const char* name)
{
    // A default-constructed rapidjson value is null, so a missing member or a non-object yields a
    // null value that further lookups pass through without failing.
    static const rapidjson::Value kAbsent;
    if (!object.IsObject())
    {
        return kAbsent;
    }
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? kAbsent : found->value;
}

const rapidjson::Value& At(const rapidjson::Value& object, const char* outer, const char* inner)
{
    // Example: At(line, args, key) gives the key string, or the null value when the line has no
    // args object.
    return At(At(object, outer), inner);
}

std::string Text(const rapidjson::Value& value)
{
    // A sentinel, so a missing or non-string field shows up as a mismatch rather than as an access
    // to the wrong type.
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string("<not text>");
}

int64_t Number(const rapidjson::Value& value)
{
    // INT64_MIN stands for absent or non-integer. Values above INT64_MAX also land here, which is
    // why the largest 64-bit value is read with GetUint64 directly.
    return value.IsInt64() ? value.GetInt64() : INT64_MIN;
}

using TraceLines = std::vector<rapidjson::Document>;

// The whole file is read at once, and each line must be one JSON document. An unparsable line is
// reported but still kept, so counts stay aligned with calls.
TraceLines ReadTrace(const std::wstring& path)
{
    TraceLines lines;
    std::istringstream stream(testsupport::ReadFileBytes(path));
    std::string text;
    while (std::getline(stream, text))
    {
        rapidjson::Document line;
        line.Parse(text.c_str());
        EXPECT_FALSE(line.HasParseError()) << "trace line is not JSON: " << text;
        lines.push_back(std::move(line));
    }
    return lines;
}

// The pointers point into lines, so the TraceLines passed in must outlive them; callers keep the
// trace in a named local for this reason.
std::vector<const rapidjson::Value*> LinesOf(const TraceLines& lines, const std::string& function)
{
    std::vector<const rapidjson::Value*> found;
    for (const rapidjson::Document& line : lines)
    {
        if (Text(At(line, "fn")) == function)
        {
            found.push_back(&line);
        }
    }
    return found;
}

// What a progress callback saw; extraInfo is copied because its pointer is
// only valid during the call.
struct Delivered
{
    ScanProgressRecord record;
    std::optional<std::wstring> extraInfo;
};

struct ProgressRecorder
{
    std::vector<Delivered> delivered;
    std::vector<DWORD> threads;
    // SIZE_MAX is never reached, so by default every callback asks to continue.
    size_t stopAfter = SIZE_MAX;
};

int32_t RecordProgress(const ScanProgressRecord* status, void* context)
{
    auto* recorder = static_cast<ProgressRecorder*>(context);
    // The copy's extraInfo pointer is nulled so no stored record points at the simulator's buffer;
    // a null extraInfo stays nullopt.
    Delivered copy{*status, std::nullopt};
    if (status->extraInfo != nullptr)
    {
        copy.extraInfo = status->extraInfo;
    }
    copy.record.extraInfo = nullptr;
    recorder->delivered.push_back(copy);
    recorder->threads.push_back(::GetCurrentThreadId());
    // Returns 1 to continue, and 0 once the count reaches stopAfter. Example: with stopAfter 2,
    // the first record gets 1 and the second gets 0.
    return recorder->delivered.size() >= recorder->stopAfter ? 0 : 1;
}

template <typename Fn> Fn Resolve(HMODULE module, const char* name)
{
    // GetProcAddress gives FARPROC, and going through void* converts it to the typed export
    // pointer.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

class SimulatorTest : public ::testing::Test
{
protected:
    // Both variables are set before LoadLibrary, because the library traces its attach on load;
    // the load test expects that attach as the first line.
    void SetUp() override
    {
        ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", m_scenario.c_str());
        ::SetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", m_trace.c_str());
        m_module.reset(::LoadLibraryW((SimulatorFolder() + L"\\zelnor_api64.dll").c_str()));
        ASSERT_TRUE(m_module) << "cannot load the simulator from " << ExCommon::ToNarrow(SimulatorFolder());
    }

    void TearDown() override
    {
        // Unloading before the variables are cleared lets the detach line still reach this test's
        // trace file. Clearing them afterwards keeps later loads from inheriting this scenario.
        m_module.reset();
        ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", nullptr);
        ::SetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", nullptr);
    }

    template <typename Fn> Fn Get(const char* name)
    {
        Fn function = Resolve<Fn>(m_module.get(), name);
        // EXPECT, not ASSERT: a missing export is reported by name, and null is returned to the
        // caller.
        EXPECT_NE(nullptr, function) << name;
        return function;
    }

    void Script(const std::string& json) { testsupport::WriteFileBytes(m_scenario, json); }
    TraceLines Trace() const { return ReadTrace(m_trace); }

    testsupport::ScratchFolder m_folder{L"sdk-sim"};
    // Derived from m_folder, so both must stay declared after it; members are initialised in
    // declaration order.
    std::wstring m_scenario = m_folder / L"scenario.json";
    std::wstring m_trace = m_folder / L"trace.jsonl";
    UniqueModule m_module;
    // Its address is traced as keyPtr, so tests compare against &m_key as well as its text.
    SdkKey m_key{L"QZT"};
};

// The scripted tokens come out in order, null included. Rewriting the same content keeps the
// position. Past the end, each call gets a fresh 36-character token that differs from the last.
// New content restarts from its own list with its own code.
TEST_F(SimulatorTest, TokensFollowTheScriptThenFreshOnesAndRestartWhenTheScriptChanges)
{
    const std::string script = R"({"getSessionToken":{"tokens":["alpha",null,"q\"uo\\te \u00e9"]}})";
    Script(script);
    auto getToken = Get<PFN_getSessionToken>("getSessionToken");
    std::vector<wchar_t*> tokens;
    auto take = [&](int32_t expectedCode)
    {
        // A non-null marker, so a null result proves the simulator wrote the out pointer.
        wchar_t* token = reinterpret_cast<wchar_t*>(1);
        EXPECT_EQ(expectedCode, getToken(L"owner \"one\"@example.com", &token, &m_key));
        tokens.push_back(token);
        return token == nullptr ? std::optional<std::wstring>() : std::optional<std::wstring>(token);
    };

    EXPECT_EQ(L"alpha", take(0));
    EXPECT_EQ(std::nullopt, take(0));
    Script(script); // the same content: the sequence goes on
    EXPECT_EQ(L"q\"uo\\te \u00e9", take(0));
    const std::optional<std::wstring> fresh = take(0);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(36u, fresh->size());
    EXPECT_NE(fresh, take(0));
    Script(R"({"getSessionToken":{"code":7,"tokens":["again"]}})");
    EXPECT_EQ(L"again", take(7));

    const TraceLines trace = Trace();
    const auto lines = LinesOf(trace, "getSessionToken");
    ASSERT_EQ(tokens.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const rapidjson::Value& line = *lines[i];
        // The account text holds quotes, so this also checks that the trace escapes them into
        // valid JSON.
        EXPECT_EQ("owner \"one\"@example.com", Text(At(line, "args", "accountEmail")));
        EXPECT_EQ("QZT", Text(At(line, "args", "key")));
        EXPECT_EQ(Hex(&m_key), Text(At(line, "args", "keyPtr")));
        // The traced tokenPtr is the exact address the caller received, and a null token is traced
        // as 0x0.
        EXPECT_EQ(Hex(tokens[i]), Text(At(line, "out", "tokenPtr")));
        if (tokens[i] == nullptr)
        {
            EXPECT_TRUE(At(line, "out", "token").IsNull());
        }
        else
        {
            EXPECT_EQ(Utf8(tokens[i]), Text(At(line, "out", "token")));
        }
    }
    // Only the last call ran under the changed script, with code 7.
    EXPECT_EQ(7, Number(At(*lines.back(), "code")));
}

// A release frees only a live pointer this library handed out as a token. A copy of the text, a
// computer id, or a token already released each give kBadArgument. Only the real release gets the
// scripted code 3.
TEST_F(SimulatorTest, ReleaseFreesOnlyPointersItHandedOutUnderTheirKind)
{
    Script(R"({"releaseSessionToken":{"code":3}})");
    auto getToken = Get<PFN_getSessionToken>("getSessionToken");
    auto releaseToken = Get<PFN_releaseSessionToken>("releaseSessionToken");
    auto getId = Get<PFN_getLocalComputerID>("getLocalComputerID");
    auto releaseId = Get<PFN_releaseComputerID>("releaseComputerID");
    wchar_t* token = nullptr;
    wchar_t* kept = nullptr;
    wchar_t* id = nullptr;
    ASSERT_EQ(0, getToken(L"a@example.com", &token, &m_key));
    ASSERT_EQ(0, getToken(L"a@example.com", &kept, &m_key));
    ASSERT_EQ(0, getId(L"tok", &id));
    const std::wstring copy = token;

    EXPECT_EQ(kBadArgument, releaseToken(copy.c_str())); // same text, foreign buffer
    EXPECT_EQ(kBadArgument, releaseToken(id));           // outstanding, but not a token
    EXPECT_EQ(3, releaseToken(token));                   // the scripted code
    EXPECT_EQ(kBadArgument, releaseToken(token));        // already released
    EXPECT_EQ(0, releaseId(id));
    // Unloading writes the detach line, with its count of still outstanding pointers by kind.
    m_module.reset();

    const TraceLines trace = Trace();
    const auto releases = LinesOf(trace, "releaseSessionToken");
    ASSERT_EQ(4u, releases.size());
    // One entry per traced release, in call order, with whether the library knew the pointer.
    const std::vector<const void*> pointers = {copy.c_str(), id, token, token};
    const std::vector<bool> known = {false, false, true, false};
    for (size_t i = 0; i < releases.size(); ++i)
    {
        EXPECT_EQ(Hex(pointers[i]), Text(At(*releases[i], "args", "ptr"))) << i;
        EXPECT_EQ(known[i], At(*releases[i], "out", "known").GetBool()) << i;
    }
    EXPECT_EQ("computerId", Text(At(*releases[1], "out", "heldAs")));
    EXPECT_EQ(Utf8(copy), Text(At(*releases[2], "out", "text")));
    const auto detach = LinesOf(trace, "DllMain").back();
    EXPECT_EQ("detach", Text(At(*detach, "reason")));
    // kept was handed out and never released, so one token is still outstanding; the computer id
    // was released.
    EXPECT_EQ(1, Number(At(*detach, "outstanding", "token")));
    EXPECT_EQ(0, Number(At(*detach, "outstanding", "computerId")));
}

// Lists are arrays of record pointers ended by a null entry. A null name stays null, and a failing
// code with null computers writes a null list. An empty array still gives a list holding only the
// terminator. Without scripted computers, the list is one record built from the scripted local id.
TEST_F(SimulatorTest, ComputerListsKeepNullNamesNullArraysAndEmptyArrays)
{
    auto getList = Get<PFN_getComputerList>("getComputerList");
    auto releaseList = Get<PFN_releaseComputerList>("releaseComputerList");
    ComputerRecord** list = nullptr;

    Script(R"({"getComputerList":{"computers":[{"id":"A1","name":"Office"},{"id":"B2","name":null},)"
           R"({"id":"C3","name":"Den"}]}})");
    ASSERT_EQ(0, getList(L"tok", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ(L"A1", list[0]->id);
    EXPECT_STREQ(L"Office", list[0]->name);
    EXPECT_STREQ(L"B2", list[1]->id);
    EXPECT_EQ(nullptr, list[1]->name);
    EXPECT_STREQ(L"Den", list[2]->name);
    EXPECT_EQ(nullptr, list[3]);
    // Kept so it can be compared with the traced listPtr after the list is released.
    ComputerRecord** const first = list;
    EXPECT_EQ(0, releaseList(list));

    Script(R"({"getComputerList":{"code":5,"computers":null}})");
    // A non-null marker, so the null below proves the list pointer was written.
    list = reinterpret_cast<ComputerRecord**>(1);
    EXPECT_EQ(5, getList(L"tok", &list));
    EXPECT_EQ(nullptr, list);

    Script(R"({"getComputerList":{"computers":[]}})");
    ASSERT_EQ(0, getList(L"tok", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list[0]);
    EXPECT_EQ(0, releaseList(list));

    Script(R"({"getLocalComputerID":{"id":"LOCAL-1"}})");
    ASSERT_EQ(0, getList(L"tok", &list));
    EXPECT_STREQ(L"LOCAL-1", list[0]->id);
    // The name comes from the simulator's default, since the script gives only the id.
    EXPECT_STREQ(L"DESKTOP-SIM", list[0]->name);
    EXPECT_EQ(nullptr, list[1]);
    EXPECT_EQ(0, releaseList(list));

    const TraceLines trace = Trace();
    const auto lists = LinesOf(trace, "getComputerList");
    ASSERT_EQ(4u, lists.size());
    EXPECT_EQ(Hex(first), Text(At(*lists[0], "out", "listPtr")));
    // The failed call handed out no list, which is why three releases follow four calls.
    EXPECT_EQ("0x0", Text(At(*lists[1], "out", "listPtr")));
    const auto releases = LinesOf(trace, "releaseComputerList");
    ASSERT_EQ(3u, releases.size());
    EXPECT_TRUE(At(*releases[0], "out", "known").GetBool());
    // Records are counted without the terminator: A1, B2 and C3 give 3.
    EXPECT_EQ(3, Number(At(*releases[0], "out", "records")));
}

// Runs each test once with scan and once with clean as the export name.
class SimulatorOperationTest : public SimulatorTest, public ::testing::WithParamInterface<const char*>
{
};

// The other operation's section carries a wrong task id, to show that each export reads only its
// own section. The repeat of 3 delivers the second record three times.
TEST_P(SimulatorOperationTest, DeliversEveryScriptedFieldAndWritesTheTaskId)
{
    const std::string name = GetParam();
    const std::string other = name == "scan" ? "clean" : "scan";
    Script(R"({")" + other + R"(":{"taskId":"Wrong","progress":[]},")" + name +
           R"(":{"taskId":"Task-42","progress":[)"
           R"({"category":2,"itemId":301,"itemPercent":42.7,"current":5,"total":10,"stage":2,"stageCount":3,)"
           R"("extraInfo":"{\"name\":\"Disk \\\"C:\\\"\"}"},)"
           R"({"category":1,"itemId":7,"current":7,"total":9,"stage":4,"stageCount":5,"extraInfo":null,"repeat":3})"
           R"(]}})");
    // clean takes the same arguments as scan, so both are called through the scan pointer type.
    auto operation = Get<PFN_scan>(name.c_str());
    ScanOptions options = {};
    options.FixMalware = 1;
    options.malwareSearchDepth = -3;
    options.UpdateVulnerableApps = 1;
    options.scanDrives = 2;
    wchar_t taskId[kTaskIdUnits];
    // Filled with # so the terminator after Task-42 proves the simulator wrote the buffer.
    std::fill(std::begin(taskId), std::end(taskId), L'#');
    ProgressRecorder recorder;

    EXPECT_EQ(0, operation(L"tok", 9, &recorder, &RecordProgress, &options, taskId));

    EXPECT_STREQ(L"Task-42", taskId);
    ASSERT_EQ(4u, recorder.delivered.size());
    const ScanProgressRecord& named = recorder.delivered[0].record;
    EXPECT_EQ(2, named.category);
    EXPECT_EQ(301, named.itemId);
    EXPECT_DOUBLE_EQ(42.7, named.itemPercent);
    EXPECT_EQ(5u, named.current);
    EXPECT_EQ(10u, named.total);
    EXPECT_EQ(2u, named.stage);
    EXPECT_EQ(3u, named.stageCount);
    EXPECT_EQ(std::optional<std::wstring>(L"{\"name\":\"Disk \\\"C:\\\"\"}"), recorder.delivered[0].extraInfo);
    for (uint32_t i = 1; i < 4; ++i)
    {
        const ScanProgressRecord& repeated = recorder.delivered[i].record;
        EXPECT_EQ(1, repeated.category);
        EXPECT_EQ(7, repeated.itemId);
        // An absent itemPercent arrives as 0.
        EXPECT_EQ(0.0, repeated.itemPercent);
        // i runs from 1 to 3, so current is 7, 8, 9: the scripted 7 plus one per repeat.
        EXPECT_EQ(6u + i, repeated.current);
        EXPECT_EQ(9u, repeated.total);
        EXPECT_EQ(4u, repeated.stage);
        EXPECT_EQ(5u, repeated.stageCount);
        EXPECT_EQ(std::nullopt, recorder.delivered[i].extraInfo);
    }

    const TraceLines trace = Trace();
    const auto callbacks = LinesOf(trace, name + ".callback");
    ASSERT_EQ(4u, callbacks.size());
    for (size_t i = 0; i < callbacks.size(); ++i)
    {
        EXPECT_EQ(static_cast<int64_t>(i), Number(At(*callbacks[i], "index")));
        EXPECT_EQ(1, Number(At(*callbacks[i], "result")));
    }
    const auto calls = LinesOf(trace, name);
    ASSERT_EQ(1u, calls.size());
    const rapidjson::Value& call = *calls[0];
    // The operation's own line is written after all its callbacks, so its seq is greater than the
    // last callback's.
    EXPECT_GT(Number(At(call, "seq")), Number(At(*callbacks.back(), "seq")));
    EXPECT_EQ("tok", Text(At(call, "args", "token")));
    EXPECT_EQ(9, Number(At(call, "args", "scanType")));
    EXPECT_EQ(Hex(&recorder), Text(At(call, "args", "context")));
    EXPECT_EQ(Hex(reinterpret_cast<const void*>(&RecordProgress)), Text(At(call, "args", "callback")));
    EXPECT_EQ(Hex(taskId), Text(At(call, "args", "taskIdPtr")));
    const rapidjson::Value& traced = At(call, "args", "options");
    EXPECT_EQ(1, Number(At(traced, "FixMalware")));
    EXPECT_EQ(-3, Number(At(traced, "malwareSearchDepth")));
    EXPECT_EQ(1, Number(At(traced, "UpdateVulnerableApps")));
    // Not set in options, so the zeroed ScanOptions gives 0.
    EXPECT_EQ(0, Number(At(traced, "DefragDisks")));
    EXPECT_EQ(2, Number(At(traced, "scanDrives")));
    EXPECT_EQ("Task-42", Text(At(call, "out", "taskId")));
    // delivered counts callback calls: four here, because of the repeat.
    EXPECT_EQ(4, Number(At(call, "out", "delivered")));
    EXPECT_EQ(0, Number(At(call, "code")));
}

INSTANTIATE_TEST_SUITE_P(ScanAndClean, SimulatorOperationTest, ::testing::Values("scan", "clean"));

TEST_F(SimulatorTest, TaskIdLongerThanTheBufferIsCutToFit)
{
    // 600 characters against a buffer of kTaskIdUnits: the copy keeps kTaskIdUnits minus one of
    // them, plus the terminator.
    Script(R"({"scan":{"progress":[],"taskId":")" + std::string(600, 'x') + R"("}})");
    wchar_t taskId[kTaskIdUnits];
    std::fill(std::begin(taskId), std::end(taskId), L'#');
    ProgressRecorder recorder;
    ScanOptions options = {};

    EXPECT_EQ(0, Get<PFN_scan>("scan")(L"tok", 1, &recorder, &RecordProgress, &options, taskId));

    EXPECT_EQ(std::wstring(kTaskIdUnits - 1, L'x'), std::wstring(taskId));
    // An empty progress list makes no callbacks at all.
    EXPECT_TRUE(recorder.delivered.empty());
}

TEST_F(SimulatorTest, StopRequestEndsWithCancelledAndNoFurtherRecord)
{
    // Five records are scripted, but stopAfter 2 makes the second callback answer 0. The scan then
    // returns kSdkCancelled instead of the scripted 3 and delivers no third record.
    Script(R"({"scan":{"code":3,"taskId":"T-stop","progress":[{"current":1,"total":5,"repeat":5}]}})");
    wchar_t taskId[kTaskIdUnits] = {};
    ProgressRecorder recorder;
    recorder.stopAfter = 2;
    ScanOptions options = {};

    EXPECT_EQ(kSdkCancelled, Get<PFN_scan>("scan")(L"tok", 1, &recorder, &RecordProgress, &options, taskId));

    EXPECT_EQ(2u, recorder.delivered.size());
    EXPECT_STREQ(L"T-stop", taskId);
    ComputerScanStatistics statistics = {};
    // The cancelled scan still counts as the last one: the statistics carry its task id and mark
    // it unfinished.
    ASSERT_EQ(0, Get<PFN_getLastComputerScanStatistics>("getLastComputerScanStatistics")(L"tok", L"id", &statistics));
    EXPECT_STREQ(L"T-stop", statistics.scanId);
    EXPECT_EQ(0, statistics.lastScanFinished);
    const TraceLines trace = Trace();
    const auto callbacks = LinesOf(trace, "scan.callback");
    ASSERT_EQ(2u, callbacks.size());
    EXPECT_EQ(1, Number(At(*callbacks[0], "result")));
    EXPECT_EQ(0, Number(At(*callbacks[1], "result")));
    EXPECT_EQ(kSdkCancelled, Number(At(*LinesOf(trace, "scan").at(0), "code")));
}

// With the scenario variable removed, the built-in default scan runs. Keep-alive records are left
// out of the stage and count checks.
TEST_F(SimulatorTest, DefaultScanIsRealisticAndTheStatisticsCarryItsTaskId)
{
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", nullptr);
    wchar_t taskId[kTaskIdUnits] = {};
    ProgressRecorder recorder;
    ScanOptions options = {};

    ASSERT_EQ(0, Get<PFN_scan>("scan")(L"tok", 1, &recorder, &RecordProgress, &options, taskId));

    EXPECT_EQ(36u, std::wstring(taskId).size());
    ASSERT_GE(recorder.delivered.size(), 15u);
    std::set<int32_t> categories;
    size_t named = 0;
    uint32_t lastStage = 0;
    for (const Delivered& delivered : recorder.delivered)
    {
        const ScanProgressRecord& record = delivered.record;
        categories.insert(record.category);
        if (record.category == kCategoryKeepAlive)
        {
            continue;
        }
        EXPECT_EQ(3u, record.stageCount);
        EXPECT_LE(record.current, record.total);
        // Stages never go back across the records that are not keep-alive.
        EXPECT_GE(record.stage, lastStage);
        lastStage = record.stage;
        if (delivered.extraInfo)
        {
            rapidjson::Document extra;
            extra.Parse(Utf8(*delivered.extraInfo).c_str());
            EXPECT_TRUE(At(extra, "name").IsString()) << Utf8(*delivered.extraInfo);
            ++named;
        }
    }
    // Every category from 0 to 4 appears at least once.
    EXPECT_EQ((std::set<int32_t>{0, 1, 2, 3, 4}), categories);
    EXPECT_GE(named, 2u);

    auto getStatistics = Get<PFN_getLastComputerScanStatistics>("getLastComputerScanStatistics");
    ComputerScanStatistics statistics = {};
    ASSERT_EQ(0, getStatistics(L"tok", L"id", &statistics));
    EXPECT_STREQ(taskId, statistics.scanId);
    // Matches the scanType 1 passed to scan.
    EXPECT_EQ(1, statistics.lastScanType);
    EXPECT_EQ(1, statistics.lastScanFinished);
    EXPECT_GT(statistics.stLastScanTime, 0);
    EXPECT_GE(statistics.stLastScanEndTime, statistics.stLastScanTime);
    EXPECT_GT(statistics.statistics.performance.itemsDetected + statistics.statistics.stability.itemsDetected +
                  statistics.statistics.speed.itemsDetected,
              0);

    wchar_t* details = nullptr;
    ASSERT_EQ(0, Get<PFN_getComputerScanDetails>("getComputerScanDetails")(L"tok", L"id", taskId, &details));
    rapidjson::Document report;
    report.Parse(Utf8(details).c_str());
    EXPECT_EQ(Utf8(taskId), Text(At(report, "taskId")));
    EXPECT_TRUE(At(report, "items").IsArray());
    EXPECT_EQ(0, Get<PFN_releaseScanDetails>("releaseScanDetails")(details));

    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", m_scenario.c_str());
    // The scenario variable is restored first, so this partial record is read. It overrides only
    // the fields it names: speed [7,1] gives itemsDetected 7 and itemsFixed 1, while scanId and
    // performance keep the last scan's values.
    Script(R"({"getLastComputerScanStatistics":{"record":{"lastScanType":5,"statistics":{"speed":[7,1]}}}})");
    const ComputerScanStatistics before = statistics;
    statistics = {};
    ASSERT_EQ(0, getStatistics(L"tok", L"id", &statistics));
    EXPECT_STREQ(taskId, statistics.scanId);
    EXPECT_EQ(5, statistics.lastScanType);
    EXPECT_EQ(7, statistics.statistics.speed.itemsDetected);
    EXPECT_EQ(1, statistics.statistics.speed.itemsFixed);
    EXPECT_EQ(before.statistics.performance.itemsDetected, statistics.statistics.performance.itemsDetected);

    Script(R"({"getLastComputerScanStatistics":{"code":4,"record":{"scanId":"other"}}})");
    // A failing code still writes the scripted record, so scanId becomes other.
    EXPECT_EQ(4, getStatistics(L"tok", L"id", &statistics));
    EXPECT_STREQ(L"other", statistics.scanId);
}

TEST_F(SimulatorTest, ScriptedCodesAndOutputsReachTheCaller)
{
    // Each function is scripted its own code; deleteAccount has none and returns 0. The third
    // monthly word equals UINT64_MAX, so it is read back with GetUint64, because Number cannot
    // hold it.
    Script(R"({"createAccount":{"code":11},"resumeAccount":{"code":12},"getAccountStatus":{"code":13,"status":2},)"
           R"("getComputerMonthlyStatistics":{"code":14,"words":[1,2,18446744073709551615]},)"
           R"("setDebugLogLevel":{"code":15},"getComputerScanDetails":{"details":null}})");
    int32_t status = -1;
    ComputerMonthlyStatistics monthly = {};
    // A non-null marker, so the null below shows that a null details text was written along with
    // code 0.
    wchar_t* details = reinterpret_cast<wchar_t*>(1);

    EXPECT_EQ(11, Get<PFN_createAccount>("createAccount")(L"acct", &m_key));
    EXPECT_EQ(12, Get<PFN_resumeAccount>("resumeAccount")(L"acct", &m_key));
    EXPECT_EQ(0, Get<PFN_deleteAccount>("deleteAccount")(L"acct", &m_key));
    EXPECT_EQ(13, Get<PFN_getAccountStatus>("getAccountStatus")(L"acct", &status, &m_key));
    EXPECT_EQ(2, status);
    EXPECT_EQ(
        14, Get<PFN_getComputerMonthlyStatistics>("getComputerMonthlyStatistics")(L"tok", L"pc", UINT64_MAX, &monthly));
    EXPECT_EQ(1u, monthly.words[0]);
    EXPECT_EQ(2u, monthly.words[1]);
    EXPECT_EQ(UINT64_MAX, monthly.words[2]);
    EXPECT_EQ(15, Get<PFN_setDebugLogLevel>("setDebugLogLevel")(-1));
    EXPECT_EQ(0, Get<PFN_setDebugLogPath>("setDebugLogPath")(L"C:\\Logs\\Zelnor"));
    EXPECT_EQ(0, Get<PFN_getComputerScanDetails>("getComputerScanDetails")(L"tok", L"pc", L"task", &details));
    EXPECT_EQ(nullptr, details);

    const TraceLines trace = Trace();
    EXPECT_EQ("acct", Text(At(*LinesOf(trace, "createAccount").at(0), "args", "accountId")));
    const rapidjson::Value& monthlyLine = *LinesOf(trace, "getComputerMonthlyStatistics").at(0);
    // The UINT64_MAX value argument is traced without loss.
    EXPECT_EQ(UINT64_MAX, At(monthlyLine, "args", "value").GetUint64());
    EXPECT_EQ("pc", Text(At(monthlyLine, "args", "computerId")));
    EXPECT_EQ(-1, Number(At(*LinesOf(trace, "setDebugLogLevel").at(0), "args", "level")));
    EXPECT_EQ("C:\\Logs\\Zelnor", Text(At(*LinesOf(trace, "setDebugLogPath").at(0), "args", "folder")));
    EXPECT_EQ(2, Number(At(*LinesOf(trace, "getAccountStatus").at(0), "out", "status")));
}

TEST_F(SimulatorTest, NullOutPointersAreRefusedWithoutACrash)
{
    // Each entry calls one export with a pointer it writes through or reads from set to null.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
        {"getSessionToken", [&] { return Get<PFN_getSessionToken>("getSessionToken")(L"a", nullptr, &m_key); }},
        {"getAccountStatus", [&] { return Get<PFN_getAccountStatus>("getAccountStatus")(L"a", nullptr, &m_key); }},
        {"getComputerList", [&] { return Get<PFN_getComputerList>("getComputerList")(L"t", nullptr); }},
        {"getLocalComputerID", [&] { return Get<PFN_getLocalComputerID>("getLocalComputerID")(L"t", nullptr); }},
        {"getLastComputerScanStatistics",
         [&] { return Get<PFN_getLastComputerScanStatistics>("getLastComputerScanStatistics")(L"t", L"c", nullptr); }},
        {"getComputerMonthlyStatistics",
         [&] { return Get<PFN_getComputerMonthlyStatistics>("getComputerMonthlyStatistics")(L"t", L"c", 1, nullptr); }},
        {"getComputerScanDetails",
         [&] { return Get<PFN_getComputerScanDetails>("getComputerScanDetails")(L"t", L"c", L"k", nullptr); }},
        {"scan", [&] { return Get<PFN_scan>("scan")(L"t", 1, nullptr, &RecordProgress, nullptr, nullptr); }},
        {"clean",
         [&]
         {
             wchar_t taskId[kTaskIdUnits] = {};
             return Get<PFN_clean>("clean")(L"t", 1, nullptr, nullptr, nullptr, taskId);
         }},
        {"releaseComputerList", [&] { return Get<PFN_releaseComputerList>("releaseComputerList")(nullptr); }},
    };
    for (const auto& [name, call] : calls)
    {
        EXPECT_EQ(kBadArgument, call()) << name;
    }
    const TraceLines trace = Trace();
    // No progress callback runs when the call is refused.
    EXPECT_TRUE(LinesOf(trace, "scan.callback").empty());
    EXPECT_TRUE(LinesOf(trace, "clean.callback").empty());
}

TEST_F(SimulatorTest, UnusableScenarioFilesGiveTheHealthyDefaults)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"getAccountStatus\": {\"code\": 5"},
        {"not an object", "[1, 2]"},
        {"nested too deeply", "{\"getAccountStatus\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"", ""},
    };
    auto getStatus = Get<PFN_getAccountStatus>("getAccountStatus");
    for (const auto& [error, content] : cases)
    {
        Script(content);
        int32_t status = -1;
        // Every unusable file falls back to the defaults: code 0 and status 0.
        EXPECT_EQ(0, getStatus(L"acct", &status, &m_key)) << error;
        EXPECT_EQ(0, status) << error;
    }
    const TraceLines trace = Trace();
    const auto rejected = LinesOf(trace, "scenario");
    // The empty file gives defaults without a scenario line, so only the first three cases are
    // traced, each with its label as the error text.
    ASSERT_EQ(3u, rejected.size());
    for (size_t i = 0; i < rejected.size(); ++i)
    {
        EXPECT_EQ(cases[i].first, Text(At(*rejected[i], "error")));
    }
}

TEST_F(SimulatorTest, LoadAndUnloadAreTracedInSequence)
{
    Get<PFN_invalidateSessionToken>("invalidateSessionToken")(L"tok");
    m_module.reset();

    const TraceLines trace = Trace();
    // Only the attach, the call and the detach.
    ASSERT_EQ(3u, trace.size());
    EXPECT_EQ("DllMain", Text(At(trace[0], "fn")));
    EXPECT_EQ("attach", Text(At(trace[0], "reason")));
    EXPECT_EQ("invalidateSessionToken", Text(At(trace[1], "fn")));
    EXPECT_EQ("detach", Text(At(trace[2], "reason")));
    for (size_t i = 0; i < trace.size(); ++i)
    {
        EXPECT_EQ(static_cast<int64_t>(::GetCurrentProcessId()), Number(At(trace[i], "pid")));
        // seq counts from 1 across every line, DllMain lines included.
        EXPECT_EQ(static_cast<int64_t>(i + 1), Number(At(trace[i], "seq")));
    }
}

// The runtime's exception pool goes back as the very last step of an unload:
// the simulator's static destructors run after its DllMain and may still
// throw and catch.
TEST_F(SimulatorTest, ExceptionPoolIsTheLastBlockGivenBackAtUnload)
{
    Script(R"({"getSessionToken":{"tokens":["pool-order-token"]}})");
    wchar_t* token = nullptr;
    ASSERT_EQ(0, Get<PFN_getSessionToken>("getSessionToken")(L"owner@example.com", &token, &m_key));
    EXPECT_EQ(0, Get<PFN_releaseSessionToken>("releaseSessionToken")(token));

    // release hands the handle over, so UniqueModule does not free the library a second time.
    const std::vector<size_t> sizes = testsupport::UnloadFrees::FreeLibraryAndWatch(m_module.release());

    testsupport::ExpectExceptionPoolLast(sizes);
}

// A recording as the SDK recorder writes it: calls in the order they
// returned, each with the answer the real SDK gave.
constexpr char kRecording[] = R"({"speed":0,"recording":{"format":1,"calls":[
 {"fn":"getSessionToken","seq":1,"args":{"accountEmail":"account-1","key":"key-1"},"code":0,"token":"token-1"},
 {"fn":"getAccountStatus","seq":2,"code":0,"status":2},
 {"fn":"getSessionToken","seq":3,"code":4,"token":null},
 {"fn":"getComputerStatistics","seq":4,"code":0,"record":{"lastScanType":2,"lastScanFinished":0,
   "stLastScanTime":11,"stLastScanEndTime":12,"statistics":{"performance":[1,2],"stability":[3,4],"speed":[5,6]},
   "allTimeStatistics":{"performance":[7,8],"stability":[9,10],"speed":[11,12]},"scanId":"T-0"}},
 {"fn":"scan","seq":5,"thread":7,"code":0,"taskId":"T-1","progress":[
   {"delayMs":0.25,"atMs":0.25,"thread":7,"answer":1,"category":1,"itemId":201,"itemPercent":12.5,"current":1,
    "total":2,"stage":1,"stageCount":2,"extraInfo":"{\"name\": \"x\"}"},
   {"delayMs":0.5,"atMs":1.0,"thread":9,"answer":1,"category":4,"itemId":0,"itemPercent":0,"current":0,"total":0,
    "stage":0,"stageCount":0,"extraInfo":null}],"returnDelayMs":0.1}
]}})";

// Each function replays its own recorded calls in order, whatever the other functions have done,
// and arguments are not matched. Once a function's calls are used up, or for a function never
// recorded, the answer is 1168 with outputs untouched, and the trace marks the call unexpected.
TEST_F(SimulatorTest, RecordingIsPlayedCallByCallAndCallsItDidNotExpectAreReported)
{
    Script(kRecording);
    auto getToken = Get<PFN_getSessionToken>("getSessionToken");
    auto getStatus = Get<PFN_getAccountStatus>("getAccountStatus");
    auto getStatistics = Get<PFN_getComputerStatistics>("getComputerStatistics");
    auto scan = Get<PFN_scan>("scan");
    wchar_t* token = nullptr;
    int32_t status = -1;

    // Each function takes its own next call, whatever the others did.
    ASSERT_EQ(0, getStatus(L"someone", &status, &m_key));
    EXPECT_EQ(2, status);
    ASSERT_EQ(0, getToken(L"someone@example.test", &token, &m_key));
    EXPECT_EQ(std::wstring(L"token-1"), token);
    // The second recorded getSessionToken carries code 4 and a null token.
    EXPECT_EQ(4, getToken(L"someone@example.test", &token, &m_key));
    EXPECT_EQ(nullptr, token);
    ComputerScanStatistics record = {};
    ASSERT_EQ(0, getStatistics(L"token-1", L"PC", &record));
    EXPECT_EQ(2, record.lastScanType);
    // allTimeStatistics speed [11,12] gives itemsFixed 12.
    EXPECT_EQ(12, record.allTimeStatistics.speed.itemsFixed);
    EXPECT_EQ(std::wstring(L"T-0"), record.scanId);
    ProgressRecorder progress;
    wchar_t taskId[kTaskIdUnits] = {};
    const ScanOptions options = {};
    ASSERT_EQ(0, scan(L"token-1", 3, &progress, RecordProgress, &options, taskId));
    EXPECT_EQ(std::wstring(L"T-1"), taskId);
    ASSERT_EQ(2u, progress.delivered.size());
    EXPECT_EQ(1, progress.delivered[0].record.category);
    EXPECT_EQ(12.5, progress.delivered[0].record.itemPercent);
    EXPECT_EQ(2u, progress.delivered[0].record.stageCount);
    EXPECT_EQ(std::optional<std::wstring>(L"{\"name\": \"x\"}"), progress.delivered[0].extraInfo);
    EXPECT_EQ(4, progress.delivered[1].record.category);
    // The recorded SDK reported the second record from a thread of its own.
    EXPECT_EQ(::GetCurrentThreadId(), progress.threads[0]);
    EXPECT_NE(::GetCurrentThreadId(), progress.threads[1]);

    // Past the recording, and a function it never saw: 1168, nothing written.
    token = reinterpret_cast<wchar_t*>(1);
    EXPECT_EQ(1168, getToken(L"someone@example.test", &token, &m_key));
    EXPECT_EQ(reinterpret_cast<wchar_t*>(1), token);
    EXPECT_EQ(1168, scan(L"token-1", 3, &progress, RecordProgress, &options, taskId));
    // The refused scan delivered no further records.
    EXPECT_EQ(2u, progress.delivered.size());
    EXPECT_EQ(1168, Get<PFN_setComputerName>("setComputerName")(L"token-1", L"PC", L"name"));
    // Unloading here writes the detach line checked at the end.
    m_module.reset();

    const TraceLines trace = Trace();
    std::vector<std::string> unexpected;
    for (const rapidjson::Document& line : trace)
    {
        if (At(line, "unexpected").IsBool())
        {
            unexpected.push_back(Text(At(line, "fn")));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"getSessionToken", "scan", "setComputerName"}), unexpected);
    // A release of what the replay handed out is still checked and freed.
    const auto detach = LinesOf(trace, "DllMain").back();
    // token-1 was handed out by the replay and never released, so it is counted as outstanding.
    EXPECT_EQ(1, Number(At(*detach, "outstanding", "token")));
}

// Pace is behaviour here, not speed: the recorded delays are waited out, or
// divided by the factor that the environment gives.
TEST_F(SimulatorTest, RecordingKeepsItsPaceUnlessASpeedFactorIsGiven)
{
    // Paced, the first scan waits 300 + 300 + 200 = 800 ms. With the speed variable at 2, the 300
    // ms delay of setDebugLogLevel is halved to 150 ms. The bounds of 780 and 140 leave room for
    // the tick counter's coarse steps.
    const std::string recording = R"({"recording":{"calls":[
 {"fn":"scan","code":0,"taskId":"T","progress":[{"delayMs":300,"category":4},{"delayMs":300,"category":4}],
  "returnDelayMs":200},
 {"fn":"scan","code":0,"taskId":"T","progress":[{"delayMs":30000,"category":4},{"delayMs":30000,"category":4}],
  "returnDelayMs":20000},
 {"fn":"setDebugLogLevel","code":3,"returnDelayMs":300}]}})";
    Script(recording);
    auto scan = Get<PFN_scan>("scan");
    ProgressRecorder progress;
    wchar_t taskId[kTaskIdUnits] = {};
    const ScanOptions options = {};
    auto elapsedMs = [](const std::function<void()>& action)
    {
        const ULONGLONG start = ::GetTickCount64();
        action();
        return ::GetTickCount64() - start;
    };

    EXPECT_GE(elapsedMs([&] { EXPECT_EQ(0, scan(L"t", 3, &progress, RecordProgress, &options, taskId)); }), 780u);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SPEED", L"0");
    // Paced, this call would take 80 s: no load makes it that slow unpaced.
    EXPECT_LT(elapsedMs([&] { EXPECT_EQ(0, scan(L"t", 3, &progress, RecordProgress, &options, taskId)); }), 80000u);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SPEED", L"2");
    EXPECT_GE(elapsedMs([&] { EXPECT_EQ(3, Get<PFN_setDebugLogLevel>("setDebugLogLevel")(2)); }), 140u);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SPEED", nullptr);
    // Two records from each of the two scans.
    EXPECT_EQ(4u, progress.delivered.size());
}

// The full build exports every name in kSdkFunctions. The partial build lacks exactly
// getAccountStatus and setComputerName and has all the rest.
TEST(SimulatorExports, FullLibraryHasAllNamesAndThePartialOneLacksOnlyGetAccountStatus)
{
    for (const bool partial : {false, true})
    {
        const std::wstring path = SimulatorFolder() + (partial ? L"\\partial" : L"") + L"\\zelnor_api64.dll";
        UniqueModule module(::LoadLibraryW(path.c_str()));
        ASSERT_TRUE(module) << ExCommon::ToNarrow(path);
        for (const char* name : testsupport::kSdkFunctions)
        {
            const bool expected =
                !partial || (std::string(name) != "getAccountStatus" && std::string(name) != "setComputerName");
            EXPECT_EQ(expected, ::GetProcAddress(module.get(), name) != nullptr) << name << " partial=" << partial;
        }
    }
}
} // namespace

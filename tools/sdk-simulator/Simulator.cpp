// The optimiser SDK's exported functions with their exact argument lists.
// Each call reads the scenario again, answers from it or with a healthy
// default, records what it hands out and appends one line to the trace.

#include "Ids.h"
#include "Ledger.h"
#include "OptionsFields.h"
#include "ScanHistory.h"
#include "ScanScript.h"
#include "Scenario.h"
#include "StaticRuntime.h"
#include "Trace.h"

#include "sdk/SdkContract.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <type_traits>

using sim::Answer;
using sim::Kind;
using sim::Ledger;
using sim::Scenario;
using sim::TraceLine;

namespace
{
// A null out-pointer is refused, as the SDK would refuse a bad parameter.
constexpr int32_t kBadArgument = 87;
// Returned by Guarded when the body throws anything.
constexpr int32_t kInternalError = 1359;
// A played recording holds no more calls of the function (ERROR_NOT_FOUND).
constexpr int32_t kNotRecorded = 1168;

// Nothing may leave an export but a status code.
template <typename Body> int32_t Guarded(Body&& body) noexcept
{
    // Any exception, a failed allocation included, becomes kInternalError, so none crosses the C
    // boundary into the host.
    try
    {
        return body();
    }
    catch (...)
    {
        return kInternalError;
    }
}

// Every non-throwing return path of an export ends here, so each call writes one trace line with
// the code as its last field.
int32_t Finish(TraceLine& line, int32_t code)
{
    line.Int("code", code).Write();
    return code;
}

// The answer's code, returned at the recorded pace.
int32_t Answered(TraceLine& line, const Answer& answer, ULONGLONG sinceTick)
{
    // Sleeps before the trace line is written, so the line appears when the call returns. The wait
    // counts from sinceTick, which each caller takes when the export is entered.
    answer.PaceReturn(sinceTick);
    return Finish(line, answer.Code());
}

// A recorded SDK that left an output as the caller had it, so the replay
// leaves it too.
bool LeftUntouched(TraceLine& line, const Answer& answer)
{
    // Only a boolean true counts; a missing member, false, or another type lets the call write its
    // output.
    const rapidjson::Value* untouched = sim::Member(answer.Section(), "untouched");
    if (untouched == nullptr || !untouched->IsBool() || !untouched->GetBool())
    {
        return false;
    }
    line.BeginObject("out").Bool("untouched", true).EndObject();
    return true;
}

// A call the played recording did not expect: marked in the trace, nothing
// written for the caller.
int32_t Unexpected(TraceLine& line)
{
    // Returns kNotRecorded without touching any out-parameter.
    line.Bool("unexpected", true);
    return Finish(line, kNotRecorded);
}

void AddKey(TraceLine& line, const SdkKey* key)
{
    // A null key traces a null text beside a null pointer, so no member of it is read.
    line.Text("key", key != nullptr ? key->text : nullptr).Pointer("keyPtr", key);
}

int32_t AccountCall(const char* function, const wchar_t* accountId, const SdkKey* key)
{
    // Taken before loading, so reading and parsing the file count toward the recorded return
    // delay.
    const ULONGLONG started = ::GetTickCount64();
    // The temporary Scenario serves only this claim; during replay it consumes the function's next
    // recorded entry.
    const Answer answer = Scenario::Load().Claim(function);
    TraceLine line(function);
    line.BeginObject("args").Text("accountId", accountId);
    AddKey(line, key);
    line.EndObject();
    return answer.Unexpected() ? Unexpected(line) : Answered(line, answer, started);
}

int32_t TokenCall(const char* function, const wchar_t* token)
{
    const ULONGLONG started = ::GetTickCount64();
    const Answer answer = Scenario::Load().Claim(function);
    TraceLine line(function);
    line.BeginObject("args").Text("token", token).EndObject();
    return answer.Unexpected() ? Unexpected(line) : Answered(line, answer, started);
}

int32_t ReleaseCall(const char* function, const void* pointer, Kind kind)
{
    const ULONGLONG started = ::GetTickCount64();
    const Answer answer = Scenario::Load().Claim(function);
    // Checked before Ledger::Release, so an unexpected release leaves the ledger's entry
    // outstanding.
    if (answer.Unexpected())
    {
        TraceLine line(function);
        line.BeginObject("args").Pointer("ptr", pointer).EndObject();
        return Unexpected(line);
    }
    const sim::ReleaseResult result = Ledger::Release(pointer, kind);
    TraceLine line(function);
    line.BeginObject("args").Pointer("ptr", pointer).EndObject();
    line.BeginObject("out").Bool("known", result.known);
    // heldAs is traced only when the ledger reports a kind for the pointer.
    if (result.heldAs)
    {
        line.Text("heldAs", std::string(sim::KindName(*result.heldAs)));
    }
    // A known list reports its record count; every other known kind reports its text.
    if (result.known && kind == Kind::ComputerList)
    {
        line.UInt("records", result.records);
    }
    else if (result.known)
    {
        line.Text("text", result.text.c_str());
    }
    line.EndObject();
    // A pointer the ledger does not know returns kBadArgument at once, without the scripted code
    // or delay.
    if (!result.known)
    {
        return Finish(line, kBadArgument);
    }
    return Answered(line, answer, started);
}

// Successive calls take successive entries; past the end, fresh tokens. A
// recorded call names its own token.
std::optional<std::wstring> NextToken(const rapidjson::Value* section)
{
    // A recorded token, even a null one, takes precedence and leaves the token index untouched.
    const sim::TextMember recorded = sim::ReadTextMember(section, "token");
    if (recorded.present)
    {
        return recorded.text;
    }
    // Example: with tokens ["a", null], the first call gives a, the second a null pointer, and the
    // third and later ones the text from NewGuidText. An entry of any other type also falls
    // through to NewGuidText.
    const size_t index = Scenario::ClaimTokenIndex();
    const rapidjson::Value* tokens = sim::Member(section, "tokens");
    if (tokens != nullptr && tokens->IsArray() && index < tokens->Size())
    {
        const rapidjson::Value& entry = (*tokens)[static_cast<rapidjson::SizeType>(index)];
        if (entry.IsNull())
        {
            return std::nullopt;
        }
        if (entry.IsString())
        {
            return sim::ToWide(entry);
        }
    }
    return sim::NewGuidText();
}

std::optional<std::wstring> LocalComputerId(const rapidjson::Value* section)
{
    const sim::TextMember id = sim::ReadTextMember(section, "id");
    // A scripted null gives no id; an absent or non-text id gives kDefaultComputerId.
    return id.present ? id.text : std::optional<std::wstring>(sim::kDefaultComputerId);
}

struct ScriptedList
{
    // Set when computers is explicitly null, so the caller receives a null list instead of an
    // empty one.
    bool null = false;
    std::vector<sim::ComputerEntry> entries;
};

// The local computer of the default list is getLocalComputerID's, as the
// scenario scripts it (a played recording lists every computer itself).
ScriptedList ComputerList(const Scenario& scenario, const rapidjson::Value* section)
{
    ScriptedList list;
    const rapidjson::Value* computers = sim::Member(section, "computers");
    if (computers != nullptr && computers->IsNull())
    {
        list.null = true;
        return list;
    }
    if (computers == nullptr || !computers->IsArray())
    {
        // Without a computers array, the list holds one entry whose id comes from
        // getLocalComputerID's scripted id, so both calls agree. A null id there still falls back
        // to kDefaultComputerId here.
        const std::optional<std::wstring> id = LocalComputerId(scenario.Section("getLocalComputerID"));
        list.entries.push_back({id.value_or(sim::kDefaultComputerId), std::wstring(sim::kDefaultComputerName)});
        return list;
    }
    for (const rapidjson::Value& computer : computers->GetArray())
    {
        // An id or name that is missing, null or not text stays an empty optional in the entry.
        list.entries.push_back(
            {sim::ReadTextMember(&computer, "id").text, sim::ReadTextMember(&computer, "name").text});
    }
    return list;
}

// The caller's buffer holds kTaskIdUnits units; a longer id is cut to fit.
void WriteTaskId(const std::wstring& text, wchar_t* buffer)
{
    // Keeps one unit for the terminator: a text of kTaskIdUnits units or longer is cut to
    // kTaskIdUnits - 1.
    const size_t units = text.size() < kTaskIdUnits - 1 ? text.size() : kTaskIdUnits - 1;
    text.copy(buffer, units);
    buffer[units] = L'\0';
}

int32_t RunOperation(const char* function, const char* callbackName, bool clean, const wchar_t* token,
                     uint32_t scanType, void* context, ScanCallbackFn callback, const ScanOptions* options,
                     wchar_t* taskId)
{
    // The claim is made before the argument check, so during replay a refused call still uses up
    // one recorded entry. Every export that checks an out-pointer keeps this same order.
    const Answer answer = Scenario::Load().Claim(function);
    TraceLine line(function);
    line.BeginObject("args").Text("token", token).UInt("scanType", scanType).Pointer("context", context);
    line.Pointer("callback", reinterpret_cast<const void*>(callback));
    sim::AddScanOptions(line, options);
    line.Pointer("taskIdPtr", taskId).EndObject();
    // A null taskId or callback refuses the call before any progress is played or any history is
    // stored.
    if (taskId == nullptr || callback == nullptr)
    {
        return Finish(line, kBadArgument);
    }
    if (answer.Unexpected())
    {
        return Unexpected(line);
    }
    const sim::ScanScript script = sim::ReadScanScript(answer.Section());
    // The id is in the caller's buffer before the first callback runs.
    WriteTaskId(script.taskId, taskId);
    // The code and end time are filled in below once the run is over.
    sim::Operation operation{taskId, scanType, clean, 0, sim::UnixNow(), 0};
    const sim::ProgressRun run =
        sim::PlayProgress(callbackName, script.steps, callback, context, answer.Speed(), script.ignoreStop);
    // A stopped run skips the scripted return delay and reports kSdkCancelled instead of the
    // scripted code.
    if (!run.stopped)
    {
        // This delay counts from the end of the progress, not from the start of the call.
        answer.PaceReturn(::GetTickCount64());
    }
    operation.code = run.stopped ? kSdkCancelled : script.code;
    operation.ended = sim::UnixNow();
    // Kept in ScanHistory, which getComputerScanDetails falls back to when no details are
    // scripted.
    sim::ScanHistory::Remember(operation);
    line.BeginObject("out").Text("taskId", taskId).UInt("delivered", run.delivered).Bool("stopped", run.stopped);
    line.EndObject();
    return Finish(line, operation.code);
}

void AddComputerArgs(TraceLine& line, const wchar_t* token, const wchar_t* computerId)
{
    line.Text("token", token).Text("computerId", computerId);
}

// The monthly words: the scenario's where it gives them, else fixed ones.
void MonthlyWords(const rapidjson::Value* section, uint64_t (&words)[3])
{
    const rapidjson::Value* scripted = sim::Member(section, "words");
    if (scripted == nullptr || !scripted->IsArray())
    {
        return;
    }
    // Only the first three entries are read, and an entry that is not an unsigned 64-bit integer
    // keeps its prior value. With the caller's defaults, [7, "x"] gives 7, 2048, 3600.
    for (rapidjson::SizeType i = 0; i < scripted->Size() && i < 3; ++i)
    {
        words[i] = (*scripted)[i].IsUint64() ? (*scripted)[i].GetUint64() : words[i];
    }
}

void TraceAttach()
{
    TraceLine line("DllMain");
    line.Text("reason", std::string("attach")).Write();
}

// What was never given back stays listed, so a test can find a leak.
void TraceDetach(TraceLine::Locking locking)
{
    TraceLine line("DllMain");
    line.Text("reason", std::string("detach")).BeginObject("outstanding");
    // One count per kind the ledger hands out; a nonzero count at detach means pointers that were
    // never released.
    for (const Kind kind : {Kind::Token, Kind::ComputerList, Kind::ComputerId, Kind::ScanDetails})
    {
        line.UInt(sim::KindName(kind), Ledger::Outstanding(kind));
    }
    line.EndObject().Write(locking);
}
} // namespace

// C linkage keeps the export names plain.
extern "C"
{

    int32_t createAccount(const wchar_t* accountId, const SdkKey* key)
    {
        // The lambdas capture the arguments by reference; Guarded calls each one at once, so the
        // arguments are still alive.
        return Guarded([&] { return AccountCall("createAccount", accountId, key); });
    }

    int32_t deleteAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return Guarded([&] { return AccountCall("deleteAccount", accountId, key); });
    }

    int32_t suspendAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return Guarded([&] { return AccountCall("suspendAccount", accountId, key); });
    }

    int32_t resumeAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return Guarded([&] { return AccountCall("resumeAccount", accountId, key); });
    }

    int32_t changeAccountID(const wchar_t* accountId, const wchar_t* newAccountId, const SdkKey* key)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("changeAccountID");
                TraceLine line("changeAccountID");
                line.BeginObject("args").Text("accountId", accountId).Text("newAccountId", newAccountId);
                AddKey(line, key);
                line.EndObject();
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                return Answered(line, answer, started);
            });
    }

    // Checks run in this order: null out-pointer, unexpected call, untouched output, then a token
    // from NextToken stored through the ledger.
    int32_t getSessionToken(const wchar_t* accountEmail, wchar_t** token, const SdkKey* key)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getSessionToken");
                TraceLine line("getSessionToken");
                line.BeginObject("args").Text("accountEmail", accountEmail);
                AddKey(line, key);
                line.Pointer("tokenOut", token).EndObject();
                if (token == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                // An untouched output still returns the answer's code after its delay.
                if (LeftUntouched(line, answer))
                {
                    return Answered(line, answer, started);
                }
                const std::optional<std::wstring> text = NextToken(answer.Section());
                *token = text ? Ledger::NewText(Kind::Token, *text) : nullptr;
                // A null token traces as null text and a null pointer; otherwise both the ledger's
                // text and its address are traced.
                line.BeginObject("out").Text("token", *token).Pointer("tokenPtr", *token).EndObject();
                return Answered(line, answer, started);
            });
    }

    int32_t releaseSessionToken(const wchar_t* token)
    {
        return Guarded([&] { return ReleaseCall("releaseSessionToken", token, Kind::Token); });
    }

    int32_t getAccountStatus(const wchar_t* accountId, int32_t* status, const SdkKey* key)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getAccountStatus");
                TraceLine line("getAccountStatus");
                line.BeginObject("args").Text("accountId", accountId);
                AddKey(line, key);
                line.Pointer("statusOut", status).EndObject();
                if (status == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                // Past this check, status is always written: the scripted status, or 0 when it is
                // absent or not an integer.
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                *status = static_cast<int32_t>(sim::IntMember(answer.Section(), "status").value_or(0));
                line.BeginObject("out").Int("status", *status).EndObject();
                return Answered(line, answer, started);
            });
    }

    // Answers with the scripted code only; no computer is added to any list that getComputerList
    // returns.
    int32_t addLocalComputerToAccount(const wchar_t* token)
    {
        return Guarded([&] { return TokenCall("addLocalComputerToAccount", token); });
    }

    int32_t scan(const wchar_t* token, uint32_t scanType, void* context, ScanCallbackFn callback,
                 const ScanOptions* options, wchar_t* taskId)
    {
        // scan and clean share RunOperation. They differ only in the clean flag stored with the
        // operation and in the callback name traced for progress.
        return Guarded(
            [&] {
                return RunOperation("scan", "scan.callback", false, token, scanType, context, callback, options,
                                    taskId);
            });
    }

    int32_t clean(const wchar_t* token, uint32_t scanType, void* context, ScanCallbackFn callback,
                  const ScanOptions* options, wchar_t* taskId)
    {
        return Guarded(
            [&] {
                return RunOperation("clean", "clean.callback", true, token, scanType, context, callback, options,
                                    taskId);
            });
    }

    // The folder is only traced; nothing is written there.
    int32_t setDebugLogPath(const wchar_t* folder)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("setDebugLogPath");
                TraceLine line("setDebugLogPath");
                line.BeginObject("args").Text("folder", folder).EndObject();
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                return Answered(line, answer, started);
            });
    }

    int32_t setDebugLogLevel(int32_t level)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("setDebugLogLevel");
                TraceLine line("setDebugLogLevel");
                line.BeginObject("args").Int("level", level).EndObject();
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                return Answered(line, answer, started);
            });
    }

    int32_t getComputerList(const wchar_t* token, ComputerRecord*** list)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getComputerList");
                TraceLine line("getComputerList");
                line.BeginObject("args").Text("token", token).Pointer("listOut", list).EndObject();
                if (list == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                if (LeftUntouched(line, answer))
                {
                    return Answered(line, answer, started);
                }
                // A null computers member gives a null list pointer and a traced count of 0.
                // Anything else is copied into a list from the ledger, which counts it outstanding
                // until releaseComputerList.
                const ScriptedList scripted = ComputerList(scenario, answer.Section());
                *list = scripted.null ? nullptr : Ledger::NewComputerList(scripted.entries);
                line.BeginObject("out").Pointer("listPtr", *list).UInt("count", scripted.entries.size()).EndObject();
                return Answered(line, answer, started);
            });
    }

    int32_t releaseComputerList(ComputerRecord** list)
    {
        return Guarded([&] { return ReleaseCall("releaseComputerList", list, Kind::ComputerList); });
    }

    int32_t getLastComputerScanStatistics(const wchar_t* token, const wchar_t* computerId,
                                          ComputerScanStatistics* statistics)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getLastComputerScanStatistics");
                TraceLine line("getLastComputerScanStatistics");
                line.BeginObject("args");
                AddComputerArgs(line, token, computerId);
                line.Pointer("statisticsPtr", statistics).EndObject();
                if (statistics == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                // The statistics are always written from ScanHistory::Statistics of the record
                // member, which is passed as null when the section has none.
                const rapidjson::Value* section = answer.Section();
                *statistics = sim::ScanHistory::Statistics(sim::Member(section, "record"));
                line.BeginObject("out").Text("scanId", statistics->scanId).EndObject();
                return Answered(line, answer, started);
            });
    }

    int32_t getComputerStatistics(const wchar_t* token, const wchar_t* computerId, ComputerScanStatistics* statistics)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getComputerStatistics");
                TraceLine line("getComputerStatistics");
                line.BeginObject("args");
                AddComputerArgs(line, token, computerId);
                line.Pointer("statisticsPtr", statistics).EndObject();
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                // Left untouched unless a "record" is scripted or recorded.
                const rapidjson::Value* record = sim::Member(answer.Section(), "record");
                // Unlike getLastComputerScanStatistics, a null statistics pointer is not refused
                // here; the call simply writes nothing.
                if (record != nullptr && record->IsObject() && statistics != nullptr)
                {
                    *statistics = sim::ScanHistory::Statistics(record);
                    line.BeginObject("out").Text("scanId", statistics->scanId).EndObject();
                }
                return Answered(line, answer, started);
            });
    }

    int32_t getComputerMonthlyStatistics(const wchar_t* token, const wchar_t* computerId, uint64_t value,
                                         ComputerMonthlyStatistics* statistics)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getComputerMonthlyStatistics");
                const rapidjson::Value* section = answer.Section();
                TraceLine line("getComputerMonthlyStatistics");
                line.BeginObject("args");
                AddComputerArgs(line, token, computerId);
                line.UInt("value", value).Pointer("statisticsPtr", statistics).EndObject();
                if (statistics == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                // Defaults for any word the scenario does not give. The value argument is only
                // traced, and the words never depend on it.
                uint64_t words[3] = {4, 2048, 3600};
                MonthlyWords(section, words);
                // All three words are copied even when none are scripted.
                std::copy(words, words + 3, statistics->words);
                line.BeginObject("out").UIntArray("words", words, 3).EndObject();
                return Answered(line, answer, started);
            });
    }

    // Answers the scripted code only: the token is neither released nor marked in the ledger, so
    // it stays outstanding until releaseSessionToken.
    int32_t invalidateSessionToken(const wchar_t* token)
    {
        return Guarded([&] { return TokenCall("invalidateSessionToken", token); });
    }

    int32_t getLocalComputerID(const wchar_t* token, wchar_t** computerId)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getLocalComputerID");
                TraceLine line("getLocalComputerID");
                line.BeginObject("args").Text("token", token).Pointer("idOut", computerId).EndObject();
                if (computerId == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                if (LeftUntouched(line, answer))
                {
                    return Answered(line, answer, started);
                }
                // A scripted null id sets the out-pointer to null and puts nothing in the ledger.
                const std::optional<std::wstring> id = LocalComputerId(answer.Section());
                *computerId = id ? Ledger::NewText(Kind::ComputerId, *id) : nullptr;
                line.BeginObject("out").Text("id", *computerId).Pointer("idPtr", *computerId).EndObject();
                return Answered(line, answer, started);
            });
    }

    int32_t releaseComputerID(wchar_t* computerId)
    {
        return Guarded([&] { return ReleaseCall("releaseComputerID", computerId, Kind::ComputerId); });
    }

    // The name is only traced; getComputerList answers from the scenario and never reflects it.
    int32_t setComputerName(const wchar_t* token, const wchar_t* computerId, const wchar_t* name)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("setComputerName");
                TraceLine line("setComputerName");
                line.BeginObject("args");
                AddComputerArgs(line, token, computerId);
                line.Text("name", name).EndObject();
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                return Answered(line, answer, started);
            });
    }

    int32_t getComputerScanDetails(const wchar_t* token, const wchar_t* computerId, const wchar_t* taskId,
                                   wchar_t** details)
    {
        return Guarded(
            [&]
            {
                const ULONGLONG started = ::GetTickCount64();
                const Scenario scenario = Scenario::Load();
                const Answer answer = scenario.Claim("getComputerScanDetails");
                TraceLine line("getComputerScanDetails");
                line.BeginObject("args");
                AddComputerArgs(line, token, computerId);
                line.Text("taskId", taskId).Pointer("detailsOut", details).EndObject();
                if (details == nullptr)
                {
                    return Finish(line, kBadArgument);
                }
                if (answer.Unexpected())
                {
                    return Unexpected(line);
                }
                if (LeftUntouched(line, answer))
                {
                    return Answered(line, answer, started);
                }
                // A scripted details member, even a null one, takes precedence. Only when it is
                // absent is the text looked up by taskId and computerId in ScanHistory.
                const sim::TextMember scripted = sim::ReadTextMember(answer.Section(), "details");
                const std::optional<std::wstring> text =
                    scripted.present ? scripted.text : sim::ScanHistory::Details(taskId, computerId);
                *details = text ? Ledger::NewText(Kind::ScanDetails, *text) : nullptr;
                // The traced length is in UTF-16 units, and 0 for a null text.
                line.BeginObject("out")
                    .Pointer("detailsPtr", *details)
                    .UInt("length", text ? text->size() : 0)
                    .EndObject();
                return Answered(line, answer, started);
            });
    }

    int32_t releaseScanDetails(wchar_t* details)
    {
        return Guarded([&] { return ReleaseCall("releaseScanDetails", details, Kind::ScanDetails); });
    }

    // Every exception is swallowed and TRUE is always returned, so loading and unloading never
    // fail because of the trace.
    BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
    {
        try
        {
            // DisableThreadLibraryCalls stops the thread attach and detach notifications, which
            // this entry point does not handle.
            if (reason == DLL_PROCESS_ATTACH)
            {
                ::DisableThreadLibraryCalls(instance);
                TraceAttach();
            }
            else if (reason == DLL_PROCESS_DETACH)
            {
                // A non-null reserved argument means the process is ending.
                TraceDetach(reserved != nullptr ? TraceLine::Locking::ProcessExit : TraceLine::Locking::Normal);
                // The outstanding counts are traced before the static runtime is released.
                StaticRuntime::ReleaseOnUnload(reserved);
            }
        }
        catch (...)
        {
        }
        return TRUE;
    }

} // extern "C"

// Each export must match the contract's pointer type exactly.
// NOLINTBEGIN(bugprone-macro-parentheses): name is pasted into a type name and a string
#define SIM_MATCHES_CONTRACT(name)                                                                                     \
    static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " differs from the SDK contract")
// NOLINTEND(bugprone-macro-parentheses)
SIM_MATCHES_CONTRACT(createAccount);
SIM_MATCHES_CONTRACT(deleteAccount);
SIM_MATCHES_CONTRACT(suspendAccount);
SIM_MATCHES_CONTRACT(resumeAccount);
SIM_MATCHES_CONTRACT(changeAccountID);
SIM_MATCHES_CONTRACT(getSessionToken);
SIM_MATCHES_CONTRACT(releaseSessionToken);
SIM_MATCHES_CONTRACT(getAccountStatus);
SIM_MATCHES_CONTRACT(addLocalComputerToAccount);
SIM_MATCHES_CONTRACT(scan);
SIM_MATCHES_CONTRACT(clean);
SIM_MATCHES_CONTRACT(setDebugLogPath);
SIM_MATCHES_CONTRACT(setDebugLogLevel);
SIM_MATCHES_CONTRACT(getComputerList);
SIM_MATCHES_CONTRACT(releaseComputerList);
SIM_MATCHES_CONTRACT(getLastComputerScanStatistics);
SIM_MATCHES_CONTRACT(getComputerStatistics);
SIM_MATCHES_CONTRACT(getComputerMonthlyStatistics);
SIM_MATCHES_CONTRACT(invalidateSessionToken);
SIM_MATCHES_CONTRACT(getLocalComputerID);
SIM_MATCHES_CONTRACT(releaseComputerID);
SIM_MATCHES_CONTRACT(setComputerName);
SIM_MATCHES_CONTRACT(getComputerScanDetails);
SIM_MATCHES_CONTRACT(releaseScanDetails);
#undef SIM_MATCHES_CONTRACT

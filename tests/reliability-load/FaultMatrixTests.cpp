/*
 * Runs every server and client export under each injected fault and checks three things: each
 * export gives its expected result, no token handed out appears whole in the log, and handles and
 * threads come back to their starting counts. Each FaultCase injects its fault into an
 * Environment, whose guards undo it when the environment leaves scope. RunServer and RunClient
 * then fill a Results map keyed by export name, which is compared against the case's failing set.
 * A warm-up run precedes the measured rows, and TablePart decides which rows this process plays.
 */
#include "RobustnessSupport.h"

#include "client/ClientTestSupport.h"
#include "client/ScanTestSupport.h"
#include "common/ExCommon.h"
#include "ipc/IpcClient.h"
#include "ipc/QueueTestSupport.h"
#include "logging/LogArchiver.h"
#include "logging/Logger.h"
#include "support/Progress.h"
#include "support/SdkSimulator.h"
#include "support/ServerApi.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// Passed to every client export and added to the tokens searched for in the log, so it must never
// be logged whole either.
constexpr wchar_t kToken[] = L"tok-robust-4c1e8b02-77d5";
constexpr wchar_t kAccount[] = L"robust@example.test";

// Scans that reach 100 at once, so that the progress chase is one step.
constexpr char kQuickScan[] = R"({"code":0,"taskId":"TASK-R","progress":[{"category":0,"itemId":101,"current":1,
"total":1,"stage":1,"stageCount":1}]})";

// The exports that must report failure when one SDK function fails.
const std::map<std::string, std::set<std::string>> kFailingExports = {
    // GetSessionToken2 hands over whatever token came back and ignores the code.
    {"getSessionToken", {"GetSessionToken"}},
    {"releaseSessionToken", {"ReleaseSessionToken"}},
    {"getAccountStatus", {"ValidateAccount"}},
    {"addLocalComputerToAccount", {"AddLocalComputerToAccount"}},
    {"scan", {"Scan"}},
    {"clean", {"Clean"}},
    {"getComputerList", {"GetComputerList"}},
    {"getLastComputerScanStatistics", {"GetLastComputerScanStatistics"}},
    {"getComputerMonthlyStatistics", {"GetComputerMonthlyStatistics"}},
    {"getLocalComputerID", {"GetLocalComputerID"}},
};

// Builds the simulator script for one failing SDK function. Scan and clean always answer with
// kQuickScan, and the failing one gets code 7. For "getSessionToken" the result is
// {"scan":…,"clean":…,"getSessionToken":{"code":7}}. For "scan", the scan member itself carries
// "code":7 and no extra member is added. An empty name gives only the two healthy members.
std::string Scenario(const std::string& failing)
{
    std::string json = "{";
    for (const char* operation : {"scan", "clean"})
    {
        std::string member = kQuickScan;
        if (failing == operation)
        {
            // 8 is the length of the text "code":0 with its quotes, so only that member is
            // replaced.
            member.replace(member.find("\"code\":0"), 8, "\"code\":7");
        }
        json += std::string("\"") + operation + "\":" + member + ",";
    }
    if (!failing.empty() && failing != "scan" && failing != "clean")
    {
        json += "\"" + failing + "\":{\"code\":7},";
    }
    // Every member ends in a comma, so the last one is overwritten with the closing brace.
    json.back() = '}';
    return json;
}

using Guard = std::shared_ptr<void>;

// A shared_ptr holding null with a deleter still runs the deleter once, when its last copy goes.
// Copies kept in Environment::guards therefore undo a fault when the environment is destroyed.
Guard Defer(std::function<void()> undo)
{
    return Guard(nullptr, [undo](void*) { undo(); });
}

// Members are destroyed in reverse order of declaration, so the guards undo their faults before
// the console and the simulator are torn down.
struct Environment
{
    // The row's scratch folder is declared before the environment in the test loop, so it outlives
    // it.
    const ScratchFolder& scratch;
    std::unique_ptr<SdkSimulator> sdk;
    std::unique_ptr<scantest::ControlCentre> console;
    std::vector<Guard> guards;
};

// One row of the matrix. inject sets up the environment and the fault, and failing names the
// Results keys that must come out false. Every other key must come out true, and check may be
// null.
struct FaultCase
{
    std::string name;
    std::function<void(Environment&)> inject;
    std::set<std::string> failing;
    // Checks after the exports ran, with the fault still in place.
    std::function<void(Environment&, const std::wstring& channel)> check;
};

using Results = std::map<std::string, bool>;

// Tokens the server handed out; none may appear whole in the log.
std::vector<std::wstring>& IssuedTokens()
{
    // Cleared before each row. RunServer appends what the server returns, and the test adds kToken
    // afterwards.
    static std::vector<std::wstring> tokens;
    return tokens;
}

// Calls the server exports in order and records each boolean under its export name. When creation
// fails nothing further is recorded, so only the CreateServer key is compared.
void RunServer(Results& results)
{
    const ServerApi& api = ServerExports();
    void* server = api.Create();
    results["CreateServer"] = server != nullptr;
    if (server == nullptr)
    {
        return;
    }
    results["ValidateAccount"] = api.Validate(server, kAccount);
    wchar_t* token = nullptr;
    results["GetSessionToken"] = api.Token(server, &token);
    wchar_t buffer[512] = {};
    results["GetSessionToken2"] = api.Token2(server, buffer);
    // Both tokens are kept whenever one came back, even from a failing call, so the log check
    // covers them.
    if (token != nullptr)
    {
        IssuedTokens().push_back(token);
    }
    if (buffer[0] != L'\0')
    {
        IssuedTokens().push_back(buffer);
    }
    // ReleaseSessionToken is recorded only when there was a token to release; otherwise its key is
    // absent and never compared.
    if (token != nullptr)
    {
        results["ReleaseSessionToken"] = api.Release(server, token);
    }
    // The test requires Destroy to return false here.
    EXPECT_FALSE(api.Destroy(server));
}

// Follows the same pattern for the client exports; every call uses kToken, and the statistics
// calls use the fixed computer id COMPUTER-R.
void RunClient(const ScratchFolder& scratch, const std::wstring& channel, Results& results)
{
    const clienttest::ClientApi& api = clienttest::Api();
    void* client = api.Create();
    results["CreateClient"] = client != nullptr;
    if (client == nullptr)
    {
        return;
    }
    results["GetComputerList"] = api.Computers(client, kToken, (scratch / L"computers.json").c_str());
    results["AddLocalComputerToAccount"] = api.AddComputer(client, kToken);
    wchar_t computer[BRISKO_COMPUTER_ID_CHARS] = {};
    results["GetLocalComputerID"] = api.ComputerId(client, kToken, computer);
    ComputerScanStatistics statistics = {};
    results["GetLastComputerScanStatistics"] = api.Statistics(client, kToken, L"COMPUTER-R", &statistics);
    ComputerMonthlyStatistics monthly = {};
    results["GetComputerMonthlyStatistics"] = api.Monthly(client, kToken, L"COMPUTER-R", 0, &monthly);
    const ScanOptions options = scantest::DefaultOptions();
    results["Scan"] = api.Scan(client, kToken, channel.c_str(), 3, false, &options);
    // Clean runs on the channel name plus "c", so its packets never count against the scan's
    // channel in ExpectOneClosingPacket.
    results["Clean"] = api.Clean(client, kToken, (channel + L"c").c_str(), 3, false, &options);
    results["CancelScan"] = api.Cancel(client, L"robust");
    EXPECT_FALSE(api.Destroy(client));
}

// What a healthy environment gives: the simulator in place, no console.
void Healthy(Environment& env)
{
    // Replaces any earlier simulator, so a case can call Healthy first and then adjust env.sdk.
    env.sdk = std::make_unique<SdkSimulator>(env.scratch);
}

// Reads the bytes before replace runs, so the guard can delete whatever is there and write the
// original back, even when replace deleted the file.
void SwapFile(Environment& env, const std::wstring& path, const std::function<void()>& replace)
{
    const std::string saved = ReadFileBytes(path);
    replace();
    env.guards.push_back(Defer(
        [path, saved]
        {
            ::DeleteFileW(path.c_str());
            WriteFileBytes(path, saved);
        }));
}

// A file held open by another owner with no sharing at all.
void LockFile(Environment& env, const std::wstring& path)
{
    // Allocated on the heap so the handle outlives this call; the guard's deleter closes it. A
    // share mode of 0 makes every other open of the file fail while it is held.
    auto* file = new UniqueFile(
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(file->is_valid()) << "could not lock the file";
    env.guards.push_back(Guard(file, [](void* owner) { delete static_cast<UniqueFile*>(owner); }));
}

std::vector<FaultCase> FileFaults(const std::wstring& fileName, const std::string& label,
                                  const std::set<std::string>& failing)
{
    // The path is computed when the case is injected, not when the list is built.
    const auto path = [fileName] { return clienttest::InstalledSuite().LanguageFolder() + L"\\" + fileName; };
    return {
        {label + " missing",
         [=](Environment& env)
         {
             Healthy(env);
             SwapFile(env, path(), [=] { ::DeleteFileW(path().c_str()); });
         },
         failing, nullptr},
        {label + " empty",
         [=](Environment& env)
         {
             Healthy(env);
             SwapFile(env, path(), [=] { WriteFileBytes(path(), ""); });
         },
         failing, nullptr},
        {label + " locked",
         [=](Environment& env)
         {
             Healthy(env);
             LockFile(env, path());
         },
         failing, nullptr},
    };
}

// Writes 200-character filler packets until the queue reports full, giving up after 100000 writes.
// The region view is kept in guards so the mapping, and with it the full queue, stays in place
// while the exports run. A failed assertion returns before the guard is added.
void FillQueue(const wchar_t* queue, uint64_t size, std::vector<Guard>& guards)
{
    auto region = std::make_shared<queuetest::RegionView>(queuetest::RegionView::Make(queue, size));
    ASSERT_TRUE(region->Valid());
    IpcClient writer;
    ASSERT_TRUE(writer.Create(SMIPCKVR::kClient, queue, size));
    const std::wstring filler(200, L'x');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i)
    {
        writer.Write(L"filler", filler.c_str(), (filler.size() + 1) * sizeof(wchar_t), &full);
    }
    ASSERT_TRUE(full);
    guards.push_back(region);
}

// The closing packet of a scan on `channel` reached the console.
void ExpectOneClosingPacket(Environment& env, const std::wstring& channel)
{
    // Drain must succeed first. Then only packets on this channel that are high priority and no
    // longer running count as closing, and exactly one must be found.
    ASSERT_TRUE(env.console->Drain(channel));
    size_t closing = 0;
    for (const scantest::Packet& packet : env.console->Packets())
    {
        closing += packet.channel == scantest::Narrow(channel) && packet.High() && !packet.Running() ? 1 : 0;
    }
    EXPECT_EQ(1u, closing);
}

std::vector<FaultCase> Cases()
{
    std::vector<FaultCase> cases;
    // No console is started here, so every export must still succeed with nobody reading the
    // queues.
    cases.push_back({"control centre absent", Healthy, {}, nullptr});
    cases.push_back({"SDK missing",
                     [](Environment& env) {
                         // The null third argument leaves no SDK to load, so both Create calls
                         // must fail.
                         env.sdk =
                             std::make_unique<SdkSimulator>(env.scratch, SdkSimulator::Variant::Complete, nullptr);
                     },
                     {"CreateServer", "CreateClient"},
                     nullptr});
    cases.push_back({"one SDK export missing",
                     [](Environment& env) {
                         env.sdk = std::make_unique<SdkSimulator>(env.scratch, SdkSimulator::Variant::MissingOneExport);
                     },
                     {"CreateServer", "CreateClient"},
                     nullptr});
    // Each SDK function gets its own row. Functions absent from kFailingExports are expected to
    // leave every export succeeding.
    for (const char* function : kSdkFunctions)
    {
        const auto found = kFailingExports.find(function);
        cases.push_back({std::string("SDK ") + function + " failing",
                         [function](Environment& env)
                         {
                             Healthy(env);
                             env.sdk->SetScenario(Scenario(function));
                         },
                         found != kFailingExports.end() ? found->second : std::set<std::string>(), nullptr});
    }
    // Both console queues are filled before any export runs, and every export must still report
    // success.
    cases.push_back({"control centre queues full",
                     [](Environment& env)
                     {
                         Healthy(env);
                         FillQueue(ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize, env.guards);
                         FillQueue(ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize, env.guards);
                     },
                     {},
                     nullptr});
    // A peer process takes the high queue's mutex, signals the named event and is killed while
    // holding it, so the next writer finds the mutex abandoned. The wait gives the peer up to 20
    // seconds, and the check then needs the scan's closing packet to arrive exactly once.
    cases.push_back({"queue mutex abandoned by a killed writer",
                     [](Environment& env)
                     {
                         Healthy(env);
                         env.console = std::make_unique<scantest::ControlCentre>(env.scratch);
                         ASSERT_TRUE(env.console->Ready());
                         const std::wstring ready = queuetest::UniqueName(L"HoldReady");
                         UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
                         queuetest::ChildProcess holder(queuetest::Quote(queuetest::PeerPath()) + L" hold " +
                                                        ControlCentreQueues::kHighName + L" " + ready);
                         ASSERT_TRUE(holder.Started());
                         ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event.get(), 20000));
                         holder.Kill();
                     },
                     {},
                     ExpectOneClosingPacket});
    cases.push_back({"log file not writable",
                     [](Environment& env)
                     {
                         Healthy(env);
                         auto* file =
                             new UniqueFile(::CreateFileW(Logger::Instance().LogPath(), GENERIC_READ | GENERIC_WRITE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                          nullptr, OPEN_EXISTING, 0, nullptr));
                         // An exclusive lock over the whole range, with both length halves at
                         // MAXDWORD, blocks every write to the log while the exports run. The
                         // guard unlocks the range before closing the handle.
                         OVERLAPPED everything = {};
                         ASSERT_TRUE(::LockFileEx(file->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                                  MAXDWORD, MAXDWORD, &everything));
                         env.guards.push_back(Guard(file,
                                                    [](void* owner)
                                                    {
                                                        auto* held = static_cast<UniqueFile*>(owner);
                                                        OVERLAPPED all = {};
                                                        ::UnlockFileEx(held->get(), 0, MAXDWORD, MAXDWORD, &all);
                                                        delete held;
                                                    }));
                     },
                     {},
                     nullptr});
    cases.push_back({"TEMP and TMP unset",
                     [](Environment& env)
                     {
                         Healthy(env);
                         // Both values are saved first so the guard can set them back after the
                         // row.
                         const std::wstring temp = ExCommon::GetEnv(L"TEMP");
                         const std::wstring tmp = ExCommon::GetEnv(L"TMP");
                         ::SetEnvironmentVariableW(L"TEMP", nullptr);
                         ::SetEnvironmentVariableW(L"TMP", nullptr);
                         env.guards.push_back(Defer(
                             [temp, tmp]
                             {
                                 ::SetEnvironmentVariableW(L"TEMP", temp.c_str());
                                 ::SetEnvironmentVariableW(L"TMP", tmp.c_str());
                             }));
                     },
                     {},
                     nullptr});
    // Faults in the definitions file must make only Scan and Clean fail, while faults in the
    // resource file must leave every export succeeding.
    for (FaultCase& fault : FileFaults(L"Definitions.json", "definitions file", {"Scan", "Clean"}))
    {
        cases.push_back(std::move(fault));
    }
    for (FaultCase& fault : FileFaults(L"resource.json", "resource file", {}))
    {
        cases.push_back(std::move(fault));
    }
    return cases;
}

// The log grown past its limit while the compressor is nowhere to be found:
// the next line rotates it and the archiver must give up quietly.
FaultCase CompressorMissing()
{
    return {"log rotation with the compressor missing",
            [](Environment& env)
            {
                Healthy(env);
                const std::wstring compressor = GetCompressorPath(false);
                // The compressor is moved aside only if it is present, and the guard moves it
                // back.
                if (ExCommon::Win32FileExists(compressor))
                {
                    const std::wstring away = compressor + L".away";
                    ASSERT_TRUE(::MoveFileExW(compressor.c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING));
                    env.guards.push_back(Defer([compressor, away] { ::MoveFileW(away.c_str(), compressor.c_str()); }));
                }
                UniqueFile file(::CreateFileW(Logger::Instance().LogPath(), FILE_APPEND_DATA,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
                ASSERT_TRUE(file.is_valid());
                const std::string padding(1 << 20, ' ');
                // Appends whole 1 MiB blocks until at least MaxSize bytes were added. With a 5 MiB
                // limit that is five blocks, so the log is already over its limit before the next
                // line is logged.
                for (uint32_t written = 0; written < Logger::Instance().MaxSize(); written += 1 << 20)
                {
                    DWORD done = 0;
                    ASSERT_TRUE(::WriteFile(file.get(), padding.data(), 1 << 20, &done, nullptr));
                }
            },
            {},
            [](Environment&, const std::wstring&)
            {
                // The oversized log was rotated away and logging went on.
                const std::string text = ReadFileBytes(Logger::Instance().LogPath());
                // The padded log alone was at least MaxSize, so a size strictly below it shows
                // that rotation took place.
                EXPECT_LT(text.size(), Logger::Instance().MaxSize());
            }};
}
} // namespace

TEST(FaultMatrix, EveryExportGivesItsResultUnderEveryFaultWithoutLeaks)
{
    std::vector<FaultCase> cases = Cases();
    cases.push_back(CompressorMissing());
    // These are totals for the closing summary; survived counts the rows that reached the end of
    // the loop.
    size_t survived = 0;
    size_t leakedHandles = 0;
    size_t leakedThreads = 0;
    size_t credentialLeaks = 0;
    unsigned serial = 0;

    // Loads everything that stays loaded, the measuring included, so that the
    // counts below are not taken before the first use.
    robustness::Measure();
    Logger::Instance().LogPath();
    {
        // The warm-up runs a healthy environment through every export, outside any measurement.
        ScratchFolder scratch(L"warm");
        Environment env{scratch, nullptr, nullptr, {}};
        Healthy(env);
        Results results;
        RunServer(results);
        RunClient(scratch, L"warm-up", results);
    }

    const TablePart part;
    // Only the rows this part owns are played, and the progress total counts only those.
    TableProgress progress("fault matrix" + part.Label(), part.MineOf(cases.size()));
    size_t played = 0;
    for (size_t row = 0; row < cases.size(); ++row)
    {
        if (!part.Mine(row))
        {
            continue;
        }
        const FaultCase& fault = cases[row];
        ++played;
        SCOPED_TRACE(fault.name);
        // Each row gets a fresh channel (fault-1, fault-2 and so on), so packets from earlier rows
        // never match.
        const std::wstring channel = L"fault-" + std::to_wstring(++serial);
        ScratchFolder scratch(L"fault");
        // Usage and the log position are taken before the fault is injected, so anything the
        // injection leaks or logs counts against the row.
        const robustness::Usage before = robustness::Measure();
        const LogCapture log(Logger::Instance().LogPath());
        IssuedTokens().clear();
        {
            Environment env{scratch, nullptr, nullptr, {}};
            fault.inject(env);
            // A fatal assertion inside inject ends the whole test and skips the remaining rows.
            // The guards already added still undo the fault as env goes out of scope.
            if (::testing::Test::HasFatalFailure())
            {
                return;
            }
            Results results;
            RunServer(results);
            RunClient(scratch, channel, results);
            for (const auto& result : results)
            {
                // A key must be true exactly when it is not in the failing set. For the
                // definitions-missing row, Scan and Clean must be false and every other key true.
                EXPECT_EQ(fault.failing.count(result.first) == 0, result.second) << result.first;
            }
            // kToken is added so that the token the client passed in is searched for as well.
            IssuedTokens().push_back(kToken);
            for (const std::wstring& line : log.NewLines())
            {
                for (const std::wstring& token : IssuedTokens())
                {
                    EXPECT_EQ(std::wstring::npos, line.find(token)) << "a whole token in the log";
                    credentialLeaks += line.find(token) != std::wstring::npos ? 1 : 0;
                }
            }
            if (fault.check)
            {
                fault.check(env, channel);
            }
            if (env.console)
            {
                // A started console must stop with 0.
                EXPECT_EQ(0u, env.console->Stop());
            }
        }
        // The environment has been destroyed by now, so every guard has run. SettleTo receives the
        // starting usage, and only growth above it counts as a leak.
        const robustness::Usage after = robustness::SettleTo(before);
        EXPECT_LE(after.handles, before.handles);
        EXPECT_LE(after.threads, before.threads);
        leakedHandles += after.handles > before.handles ? after.handles - before.handles : 0;
        leakedThreads += after.threads > before.threads ? after.threads - before.threads : 0;
        ++survived;
        progress.RowDone(fault.name);
    }
    robustness::Summarise("reliability: fault-matrix" + part.Label() + ": " + std::to_string(played) + " faults, " +
                          std::to_string(survived) + " survived, " + std::to_string(leakedHandles) +
                          " leaked handles, " + std::to_string(leakedThreads) + " leaked threads, " +
                          std::to_string(credentialLeaks) + " logged tokens");
}

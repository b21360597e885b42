/*
 * Implements the scan and clean subcommands. Options are parsed into a ScanRequest, a console
 * control handler is installed and the client is loaded through WithClient. Scan or Clean then
 * runs on a worker thread while this thread polls every 100 ms, updating a ProgressView from a
 * PacketTracker fed by the queues, a packets file or nothing. Ctrl+C, Ctrl+Break, closing the
 * console and --timeout all go through RequestCancel into the process-wide g_cancel. CancelGuard
 * fills that state only while the operation runs; a request that comes earlier skips the
 * operation. Afterwards a Summary is built from the result packet or from library queries, then
 * printed and recorded in the JSON report.
 */
#include "ScanCommand.h"

#include "BriskoLibrary.h"
#include "HostConsole.h"
#include "JsonReport.h"
#include "PacketFeed.h"
#include "ProgressView.h"

#include "common/ExCommon.h"
#include "common/Locks.h"

#include <process.h>

#include <atomic>
#include <optional>

namespace
{
// Sets both how often the view redraws and how late a timeout can be noticed, at most about 100
// ms.
constexpr DWORD kRefreshMs = 100;
// After the call returns, waits at most this long for the result packet.
constexpr DWORD kResultWaitMs = 3000;
constexpr uint32_t kDefaultScanType = 1;
constexpr size_t kMaxChannelUnits = 35;
// On the third request the handler stops claiming the event.
constexpr int kPressesBeforeGivingUp = 3;
constexpr ULONGLONG kFileTimeUnitsPerSecond = 10000000;
// Keeps the default channel short: "brisko-" (7) plus a process ID of up to 10 digits, "-" and at
// most 9 tick digits comes to 27 units, within the 35 allowed.
constexpr ULONGLONG kChannelTickModulus = 1000000000;

// Find handles signal failure with INVALID_HANDLE_VALUE and are closed with FindClose, so they
// need their own traits.
struct FindTraits
{
    using pointer = HANDLE;
    static pointer Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(pointer h) noexcept { ::FindClose(h); }
};
using UniqueFind = UniqueResource<FindTraits>;

struct FlagOption
{
    const wchar_t* name;
    // A pointer to member lets one loop set any of the flags.
    uint8_t ScanOptions::*field;
    const wchar_t* help;
};

// The same table feeds ReadScanRequest and ScanSpec, so one row adds both the option and its help
// line. The help text is the member's name.
const FlagOption kFlagOptions[] = {
    {L"--fix-malware", &ScanOptions::FixMalware, L"FixMalware"},
    {L"--clean-bhos", &ScanOptions::CleanBHOs, L"CleanBHOs"},
    {L"--update-vulnerable-apps", &ScanOptions::UpdateVulnerableApps, L"UpdateVulnerableApps"},
    {L"--update-drivers", &ScanOptions::UpdateDrivers, L"UpdateDrivers"},
    {L"--defrag-disks", &ScanOptions::DefragDisks, L"DefragDisks"},
    {L"--optimize-system-restore", &ScanOptions::OptimizeSystemRestore, L"OptimizeSystemRestore"},
    {L"--clean-junk-files", &ScanOptions::CleanJunkFiles, L"CleanJunkFiles"},
    {L"--registry-fixes", &ScanOptions::RegistryFixes, L"RegistryFixes"},
    {L"--optimize-internet-settings", &ScanOptions::OptimizeInternetSettings, L"OptimizeInternetSettings"},
    {L"--performance-tweaks", &ScanOptions::PerformanceTweaks, L"PerformanceTweaks"},
    {L"--optimize-services", &ScanOptions::OptimzeServices, L"OptimzeServices"},
    {L"--clean-scheduled-tasks", &ScanOptions::CleanScheduledTasks, L"CleanScheduledTasks"},
    {L"--clean-startup-programs", &ScanOptions::CleanStartupPrograms, L"CleanStartupPrograms"},
    {L"--scan-benchmarks", &ScanOptions::scanBenchmarks, L"scanBenchmarks"},
    {L"--scan-installed-software", &ScanOptions::scanInstalledSoftware, L"scanInstalledSoftware"},
    {L"--scan-running-processes", &ScanOptions::scanRunningProcesses, L"scanRunningProcesses"},
    {L"--scan-memory-utilization", &ScanOptions::scanMemoryUtilization, L"scanMemoryUtilization"},
    {L"--scan-bandwidth", &ScanOptions::scanBandwidth, L"scanBandwidth"},
    {L"--scan-drives", &ScanOptions::scanDrives, L"scanDrives"},
};

struct ScanRequest
{
    bool clean = false;
    uint32_t scanType = kDefaultScanType;
    bool standAlone = false;
    ScanOptions options = {};
    std::wstring channel;
    std::wstring packetsFile;
    // Zero means no timeout.
    uint32_t timeoutSeconds = 0;
    bool verbose = false;
};

enum class Feed
{
    Queues,
    File,
    None,
};

// What the summary shows, from the result packet or, without one, from the
// library's own queries.
struct Summary
{
    std::wstring outcome;
    std::wstring message;
    std::optional<int> issues;
    std::wstring report; // empty: none found
    std::wstring scanId;
    bool fromPackets = false;
    bool aborted = false;
};

// The process ID and tick count make channels of concurrent runs unlikely to collide.
std::wstring DefaultChannel()
{
    return L"brisko-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64() % kChannelTickModulus);
}

// Each option overrides the default only when it is present. The first invalid option sets problem
// and returns false, which can leave request partly filled.
bool ReadNumbers(const ParsedCommand& args, ScanRequest& request, std::wstring& problem)
{
    uint64_t number = 0;
    if (args.Has(L"--type"))
    {
        if (!ParseUnsigned(args.Value(L"--type"), UINT32_MAX, number))
        {
            problem = L"--type needs a whole number from 0 to 4294967295";
            return false;
        }
        request.scanType = static_cast<uint32_t>(number);
    }
    if (args.Has(L"--timeout"))
    {
        // The range is one second to one day. Zero is rejected because 0 means no timeout.
        if (!ParseUnsigned(args.Value(L"--timeout"), 86400, number) || number == 0)
        {
            problem = L"--timeout needs a number of seconds from 1 to 86400";
            return false;
        }
        request.timeoutSeconds = static_cast<uint32_t>(number);
    }
    // ParseSigned32 writes straight into the options that go to the library.
    if (args.Has(L"--malware-depth") &&
        !ParseSigned32(args.Value(L"--malware-depth"), request.options.malwareSearchDepth))
    {
        problem = L"--malware-depth needs a whole number";
        return false;
    }
    return true;
}

bool ReadScanRequest(const ParsedCommand& args, bool clean, ScanRequest& request, std::wstring& problem)
{
    request.clean = clean;
    request.standAlone = args.Has(L"--stand-alone");
    request.verbose = args.Has(L"--verbose");
    request.packetsFile = args.Value(L"--packets");
    // The generated name is used only when --channel is absent. An explicit empty --channel fails
    // the check below.
    request.channel = args.Value(L"--channel", DefaultChannel());
    if (request.channel.empty() || request.channel.size() > kMaxChannelUnits)
    {
        problem = L"--channel needs 1 to 35 characters";
        return false;
    }
    const bool all = args.Has(L"--all");
    for (const FlagOption& flag : kFlagOptions)
    {
        // Every flag is written, 1 or 0, so --all or the flag's own option decides each one.
        request.options.*flag.field = all || args.Has(flag.name) ? 1 : 0;
    }
    return ReadNumbers(args, request, problem);
}

// Ctrl+C, Ctrl+Break, closing the window and --timeout all end in CancelScan.
// The console calls the handler on a thread of its own at any time, so the
// state it reads lives for the whole process and is guarded by a lock. The
// handler stands for the whole command: a request that comes before the
// client exists is kept, and the operation is then never started.
struct CancelState
{
    CriticalSection lock;
    const BriskoApi* api = nullptr;
    void* client = nullptr;
    PacketTracker* tracker = nullptr;
    std::wstring scanName;
    // Atomic so that Requested can read it without taking the lock.
    std::atomic<int> requests{0};
};

CancelState g_cancel;

// Counts every request. CancelScan is called only while CancelGuard has set a client; before or
// after that the request is only counted. Returns true for the first two requests and false for
// the third, so the third falls through to the default handler.
bool RequestCancel(const wchar_t* reason)
{
    CriticalSectionLock guard(g_cancel.lock);
    const int requests = ++g_cancel.requests;
    if (g_cancel.client != nullptr)
    {
        g_cancel.tracker->FreezeProgress();
        // The reason is appended to the channel name, for example "brisko-123-456 (timeout)".
        g_cancel.api->CancelScan(g_cancel.client, (g_cancel.scanName + L" (" + reason + L")").c_str());
    }
    // A third press means the user has given up waiting: let the default
    // handler end the process.
    return requests < kPressesBeforeGivingUp;
}

BOOL WINAPI OnConsoleControl(DWORD type)
{
    // Other events are not claimed, so the next handler in the chain receives them.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
    {
        return FALSE;
    }
    // All three accepted events are labelled "Ctrl+C" in the reason.
    return RequestCancel(L"Ctrl+C") ? TRUE : FALSE;
}

// The tests' way to press Ctrl+C at a chosen point of the command, the same
// as the console's: BRISKO_HOST_TEST_CTRL_C names the point (start: before
// the library is loaded; client: the client exists; running: the request
// goes to CancelScan as the operation starts; finished: it has returned).
void TestCtrlCAt(const wchar_t* point)
{
    // Acts only when the variable equals the point's name exactly.
    if (ExCommon::GetEnv(L"BRISKO_HOST_TEST_CTRL_C") == point)
    {
        OnConsoleControl(CTRL_C_EVENT);
    }
}

// From the command's start to its end.
class ConsoleControlScope
{
public:
    ConsoleControlScope()
    {
        // g_cancel lives for the whole process, so the count is reset when each command starts.
        g_cancel.requests = 0;
        ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    }
    // Removes the handler when the command ends, so later console events no longer reach
    // RequestCancel.
    ~ConsoleControlScope() { ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE); }

    ConsoleControlScope(const ConsoleControlScope&) = delete;
    ConsoleControlScope& operator=(const ConsoleControlScope&) = delete;
};

// While the operation runs, a request goes on to CancelScan.
class CancelGuard
{
public:
    // Publishes all fields under the lock, so the handler never sees a partly set state.
    CancelGuard(const BriskoApi& api, void* client, const std::wstring& scanName, PacketTracker& tracker)
    {
        CriticalSectionLock guard(g_cancel.lock);
        g_cancel.api = &api;
        g_cancel.client = client;
        g_cancel.tracker = &tracker;
        g_cancel.scanName = scanName;
    }

    ~CancelGuard()
    {
        CriticalSectionLock guard(g_cancel.lock);
        // Clearing the client makes later requests only count. They no longer reach CancelScan or
        // the tracker once the operation has returned. api and scanName are left set, but
        // RequestCancel uses them only when client is non-null.
        g_cancel.client = nullptr;
        g_cancel.tracker = nullptr;
    }

    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

    // Also counts requests made before the guard existed, because the count runs from
    // ConsoleControlScope's reset.
    static bool Requested() { return g_cancel.requests.load() > 0; }
};

// Shared with the worker thread. result is written there and read by Drive only after the thread
// has ended.
struct OperationCall
{
    const BriskoApi* api;
    void* client;
    const wchar_t* token;
    const ScanRequest* request;
    bool result = false;
};

unsigned __stdcall RunOperation(void* context)
{
    auto& call = *static_cast<OperationCall*>(context);
    const ScanRequest& request = *call.request;
    // Both exports are called with the same arguments, so one call site serves scan and clean.
    const auto operation = request.clean ? call.api->Clean : call.api->Scan;
    call.result = operation(call.client, call.token, request.channel.c_str(), request.scanType, request.standAlone,
                            &request.options);
    return 0;
}

const wchar_t* Title(const ScanRequest& request)
{
    return request.clean ? L"Clean" : L"Scan";
}

// Tries this process's own queues first. If they cannot start, it follows the --packets file when
// one was given and can be started. Otherwise it reports that there is no feed and explains why.
Feed StartFeed(QueueFeed& queues, FileFeed& file, const ScanRequest& request)
{
    if (queues.Start())
    {
        HostConsole::Out(L"Progress: brisko.exe serves the control-centre queues itself\n");
        return Feed::Queues;
    }
    if (!request.packetsFile.empty() && file.Start())
    {
        HostConsole::Out(L"Progress: following the control centre's packets in " + request.packetsFile + L"\n");
        return Feed::File;
    }
    if (!request.packetsFile.empty())
    {
        HostConsole::Err(L"brisko: cannot read " + request.packetsFile + L"; no progress to show\n");
    }
    else
    {
        HostConsole::Out(L"Progress: a control centre serves the queues; pass --packets FILE (its --json --out "
                         L"file) to follow them\n");
    }
    return Feed::None;
}

// Runs the call on a worker thread and keeps the view alive on this one.
bool Drive(const BriskoApi& api, void* client, const wchar_t* token, const ScanRequest& request, PacketTracker& tracker,
           ProgressView& view)
{
    // Lives on Drive's stack. Drive waits for the thread to end before reading it, so the pointer
    // the worker uses stays valid while the thread runs.
    OperationCall call{&api, client, token, &request};
    // Set up before the thread starts, so any request during the operation reaches CancelScan.
    CancelGuard cancel(api, client, request.channel, tracker);
    // From here a request reaches the library, which keeps it for the
    // operation about to start.
    TestCtrlCAt(L"running");
    UniqueHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RunOperation, &call, 0, nullptr)));
    if (!thread)
    {
        HostConsole::Err(L"brisko: cannot start the worker thread\n");
        return false;
    }
    // The deadline is in milliseconds: --timeout 30 at tick 5000 gives 35000. Zero means none.
    const ULONGLONG deadline = request.timeoutSeconds == 0 ? 0 : ::GetTickCount64() + request.timeoutSeconds * 1000ULL;
    // Returns when the thread ends or every kRefreshMs. Any result other than WAIT_TIMEOUT ends
    // the loop.
    while (::WaitForSingleObject(thread.get(), kRefreshMs) == WAIT_TIMEOUT)
    {
        // Fires at most once, because after the first request Requested() is true. It also stays
        // quiet if the user has already cancelled.
        if (deadline != 0 && ::GetTickCount64() >= deadline && !CancelGuard::Requested())
        {
            RequestCancel(L"timeout");
        }
        view.Update(tracker.Snapshot(), CancelGuard::Requested());
    }
    return call.result;
}

// Joins the two 32-bit halves into one 64-bit count.
ULONGLONG FileTimeValue(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Without a result packet the report path is unknown; the newest report in
// TEMP written since the operation began is the best guess.
std::wstring NewestReport(ULONGLONG since)
{
    const std::wstring folder = ExCommon::GetEnv(L"TEMP");
    WIN32_FIND_DATAW found = {};
    // Matches report files in TEMP by their name pattern.
    const UniqueFind search(::FindFirstFileW((folder + L"\\BriskoScanReport.*.tmp").c_str(), &found));
    if (!search)
    {
        return std::wstring();
    }
    std::wstring newest;
    // Starting the comparison at since drops reports older than the operation. With >=, a tie goes
    // to the file found later.
    ULONGLONG newestTime = since;
    do
    {
        const ULONGLONG written = FileTimeValue(found.ftLastWriteTime);
        // Each file written at or after the current newest replaces it.
        if (written >= newestTime)
        {
            newestTime = written;
            newest = folder + L"\\" + found.cFileName;
        }
    } while (::FindNextFileW(search.get(), &found));
    return newest;
}

// Sums the fixed counts (clean) or detected counts (scan) over the three categories of the last
// scan. Returns nullopt when either library call fails.
std::optional<int> IssuesFromStatistics(const BriskoApi& api, void* client, const wchar_t* token, bool clean)
{
    wchar_t computerId[BRISKO_COMPUTER_ID_CHARS] = {};
    ComputerScanStatistics statistics = {};
    if (!api.GetLocalComputerID(client, token, computerId) ||
        !api.GetLastComputerScanStatistics(client, token, computerId, &statistics))
    {
        return std::nullopt;
    }
    const StatisticsBlock& block = statistics.statistics;
    return clean ? block.performance.itemsFixed + block.stability.itemsFixed + block.speed.itemsFixed
                 : block.performance.itemsDetected + block.stability.itemsDetected + block.speed.itemsDetected;
}

Summary FromPackets(const OperationState& state)
{
    Summary summary;
    summary.aborted = state.aborted;
    // Aborted takes precedence over succeeded.
    summary.outcome = state.aborted ? L"Aborted" : (state.succeeded ? L"Succeeded" : L"Failed");
    summary.message = state.resultMessage;
    summary.issues = state.issues;
    summary.report = state.report;
    summary.scanId = state.scanId;
    summary.fromPackets = true;
    return summary;
}

Summary FromLibrary(const BriskoApi& api, void* client, const wchar_t* token, const ScanRequest& request, bool result,
                    ULONGLONG started)
{
    Summary summary;
    // Only a failed call after a cancel request counts as aborted. A call that returns true after
    // a cancel is still reported as Succeeded.
    summary.aborted = !result && CancelGuard::Requested();
    summary.outcome = result ? L"Succeeded" : (summary.aborted ? L"Aborted" : L"Failed");
    summary.issues = IssuesFromStatistics(api, client, token, request.clean);
    summary.report = NewestReport(started);
    return summary;
}

std::wstring IssuesText(const Summary& summary)
{
    if (!summary.issues)
    {
        return L"unknown";
    }
    // Marks figures that come from the library rather than from the result packet.
    return std::to_wstring(*summary.issues) + (summary.fromPackets ? L"" : L" (from the last scan statistics)");
}

std::wstring ReportText(const Summary& summary)
{
    if (summary.report.empty())
    {
        return L"none";
    }
    return summary.report + (summary.fromPackets ? L"" : L" (newest in TEMP)");
}

// For example: "Scan finished: Succeeded - msg", then lines for issues found, report and log file.
void PrintSummary(const ScanRequest& request, const Summary& summary)
{
    std::wstring text = std::wstring(Title(request)) + L" finished: " + summary.outcome;
    if (!summary.message.empty())
    {
        text += L" - " + summary.message;
    }
    text += std::wstring(L"\n  ") + (request.clean ? L"Issues fixed:  " : L"Issues found:  ") + IssuesText(summary);
    text += L"\n  Report:        " + ReportText(summary);
    text += L"\n  Log file:      " + HostLogPath() + L"\n";
    HostConsole::Out(text);
}

rapidjson::Value TextOrNull(const std::wstring& text)
{
    return text.empty() ? rapidjson::Value(rapidjson::kNullType) : JsonReport::Text(text);
}

// Where each figure came from goes with it: the result packet, or the
// library's statistics and the newest report in TEMP when no packet could
// be followed.
rapidjson::Value SummaryJson(const Summary& summary)
{
    auto& allocator = JsonReport::Allocator();
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("result", JsonReport::Text(summary.outcome), allocator);
    object.AddMember("message", TextOrNull(summary.message), allocator);
    // The issues member is null when the count is unknown.
    object.AddMember("issues", summary.issues ? rapidjson::Value(*summary.issues) : rapidjson::Value(), allocator);
    object.AddMember("report", TextOrNull(summary.report), allocator);
    object.AddMember("scanId", TextOrNull(summary.scanId), allocator);
    // String literals live for the whole program, so StringRef can point at them without a copy.
    object.AddMember("source", rapidjson::StringRef(summary.fromPackets ? "packets" : "library"), allocator);
    return object;
}

rapidjson::Value PacketCountsJson(const OperationState& state)
{
    auto& allocator = JsonReport::Allocator();
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("received", state.packets, allocator);
    object.AddMember("progress", state.progressPackets, allocator);
    object.AddMember("results", state.resultPackets, allocator);
    return object;
}

const wchar_t* FeedName(Feed feed)
{
    switch (feed)
    {
    case Feed::Queues:
        return L"queues";
    case Feed::File:
        return L"file";
    default:
        return L"none";
    }
}

void SetScanMembers(Feed feed, const OperationState& state, const Summary& summary)
{
    JsonReport::Set("progressSource", std::wstring(FeedName(feed)));
    JsonReport::Set("summary", SummaryJson(summary));
    JsonReport::Set("packets", PacketCountsJson(state));
}

// Two seconds earlier than now, so a report whose timestamp was rounded down still compares at or
// after the start.
ULONGLONG NowAsFileTime()
{
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    // File times on some file systems are coarse: allow a little slack.
    return FileTimeValue(now) - 2 * kFileTimeUnitsPerSecond;
}

// The library prints a line per progress record to the standard output;
// unless asked for, those go to NUL so that they do not break the view.
bool DriveQuietly(const BriskoApi& api, void* client, const wchar_t* token, const ScanRequest& request,
                  PacketTracker& tracker, ProgressView& view)
{
    // With --json the standard output is the result object's alone, so
    // --verbose lines go to the error stream.
    std::optional<LibraryOutputDiversion> diversion;
    // The diversion lives until DriveQuietly returns. It is empty when --verbose is given without
    // JSON, so the library's lines go to standard output.
    if (!request.verbose)
    {
        diversion.emplace(LibraryOutputDiversion::Target::Nul);
    }
    else if (JsonReport::Enabled())
    {
        diversion.emplace(LibraryOutputDiversion::Target::ErrorStream);
    }
    return Drive(api, client, token, request, tracker, view);
}

int RunOperationWithView(const BriskoApi& api, void* client, const wchar_t* token, const ScanRequest& request)
{
    PacketTracker tracker(request.channel);
    QueueFeed queues(tracker);
    FileFeed file(tracker, request.packetsFile);
    const Feed feed = StartFeed(queues, file, request);
    // The view redraws in place only when standard output is a console and --verbose is off. With
    // --verbose the library's lines are let through, so the view prints plain lines.
    ProgressView view(Title(request), HostConsole::OutIsConsole() && !request.verbose, feed != Feed::None);
    // Taken before the operation starts, so NewestReport can ignore older reports.
    const ULONGLONG started = NowAsFileTime();
    const bool result = DriveQuietly(api, client, token, request, tracker, view);
    TestCtrlCAt(L"finished");
    // The result packet is the library's last write; its reader may lag.
    if (feed != Feed::None)
    {
        // Only a feed can deliver the result packet, so without one there is nothing to wait for.
        tracker.WaitForResult(kResultWaitMs);
    }
    file.Stop();
    const OperationState state = tracker.Snapshot();
    view.Finish(state, CancelGuard::Requested());
    // Uses the result packet when the tracker has seen the operation complete. Otherwise it falls
    // back to library queries and TEMP.
    const Summary summary =
        state.completed ? FromPackets(state) : FromLibrary(api, client, token, request, result, started);
    PrintSummary(request, summary);
    SetScanMembers(feed, state, summary);
    if (!result)
    {
        JsonReport::NoteError(std::wstring(Title(request)) + L" " + (summary.aborted ? L"cancelled" : L"failed") +
                              (summary.message.empty() ? L"" : L": " + summary.message));
    }
    // Success gives kExitOk, a cancelled failure gives kExitAborted and any other failure gives
    // kExitFailed.
    return result ? kExitOk : (summary.aborted ? kExitAborted : kExitFailed);
}

// Ctrl+C came while the library was being loaded or the client made: the
// operation is not started. CancelScan puts the request in the library's log.
int CancelledBeforeStart(const BriskoApi& api, void* client, const ScanRequest& request)
{
    // Nothing is running, but CancelScan still receives the request.
    api.CancelScan(client, (request.channel + L" (Ctrl+C before the start)").c_str());
    Summary summary;
    summary.aborted = true;
    summary.outcome = L"Aborted";
    summary.message = L"Cancelled before it started (Ctrl+C)";
    PrintSummary(request, summary);
    // An empty OperationState gives packet counts with nothing received.
    SetScanMembers(Feed::None, OperationState(), summary);
    JsonReport::NoteError(std::wstring(Title(request)) + L" cancelled before it started");
    return kExitAborted;
}

// Lists the fixed options first, then one option per flag in table order, then the client options.
CommandSpec ScanSpec(bool clean)
{
    CommandSpec syntax{
        clean ? L"clean" : L"scan",
        L"",
        0,
        0,
        clean ? L"Runs a clean (Clean) through Brisko.dll with a live progress bar; Ctrl+C cancels it (CancelScan)."
              : L"Runs a scan (Scan) through Brisko.dll with a live progress bar; Ctrl+C cancels it (CancelScan).",
        {
            {L"--type", L"N", L"scan type passed to the optimiser (default 1)"},
            {L"--stand-alone", nullptr, L"mark the operation as stand-alone"},
            {L"--channel", L"ID", L"control-centre channel (default brisko-<pid>-<ticks>)"},
            {L"--packets", L"FILE", L"follow a running control-centre console's --json --out FILE"},
            {L"--timeout", L"SECONDS", L"cancel the operation after this long"},
            {L"--verbose", nullptr, L"let the library's own console lines through (plain progress lines)"},
            {L"--all", nullptr, L"set every option flag below"},
            {L"--malware-depth", L"N", L"malwareSearchDepth (default 0)"},
        },
    };
    for (const FlagOption& flag : kFlagOptions)
    {
        syntax.options.push_back({flag.name, nullptr, flag.help});
    }
    const std::vector<OptionSpec> client = ClientOptions();
    syntax.options.insert(syntax.options.end(), client.begin(), client.end());
    return syntax;
}

int RunScanCommand(const CommandSpec& syntax, const ParsedCommand& args, bool clean)
{
    ScanRequest request;
    std::wstring problem;
    if (!ReadScanRequest(args, clean, request, problem))
    {
        return UsageError(syntax, problem);
    }
    // Recorded before the library is loaded, so these members are present even if loading fails.
    JsonReport::Set("operation", std::wstring(clean ? L"clean" : L"scan"));
    JsonReport::Set("scanType", static_cast<int64_t>(request.scanType));
    JsonReport::Set("channel", request.channel);
    // The scope spans loading, the operation and the summary, so a request at any of these points
    // is counted.
    const ConsoleControlScope console;
    TestCtrlCAt(L"start");
    return WithClient(args.Value(L"--dll"), args.Value(L"--token"),
                      [&request](const BriskoApi& api, void* client, const wchar_t* token)
                      {
                          HostConsole::Out(std::wstring(Title(request)) + L" of type " +
                                           std::to_wstring(request.scanType) + L" on channel " + request.channel +
                                           L"\n");
                          TestCtrlCAt(L"client");
                          // A request that came while the library loaded or the client was made
                          // ends the command here, without Scan or Clean.
                          if (CancelGuard::Requested())
                          {
                              return CancelledBeforeStart(api, client, request);
                          }
                          return RunOperationWithView(api, client, token, request);
                      });
}

int RunScan(const CommandSpec& syntax, const ParsedCommand& args)
{
    return RunScanCommand(syntax, args, false);
}

int RunClean(const CommandSpec& syntax, const ParsedCommand& args)
{
    return RunScanCommand(syntax, args, true);
}
} // namespace

// Both commands share one handler body, which differs only by the clean flag.
std::vector<HostCommand> ScanCommands()
{
    return {{ScanSpec(false), &RunScan}, {ScanSpec(true), &RunClean}};
}

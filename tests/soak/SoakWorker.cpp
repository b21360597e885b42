// soak_worker: one host process of the soak. It loads Brisko.dll as a service
// host does, runs several threads that call the sixteen exports in random but
// legal orders for a round, destroys everything, frees the library, measures
// what is left, and does it again. Everything it saw goes to results.jsonl in
// its folder for the driver to check; a call that does not return within the
// bound, or a crash, ends the process after its threads' last steps are
// written to steps.txt and the standard error stream.

#include "SoakCommon.h"
#include "reliability-load/RobustnessSupport.h"
#include "support/TestSupport.h"

#include "Brisko.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <process.h>
#include <string>
#include <vector>

namespace
{
using namespace soak;

// Holds one function pointer per export, typed with decltype of the declarations in Brisko.h so
// each call is checked against the header's signature. ResolveAll fills it again after every
// LoadLibraryW, since the library may load at another address each round.
struct Exports
{
    decltype(&::CreateServer) createServer = nullptr;
    decltype(&::DestroyServer) destroyServer = nullptr;
    decltype(&::ValidateAccount) validateAccount = nullptr;
    decltype(&::GetSessionToken) getSessionToken = nullptr;
    decltype(&::GetSessionToken2) getSessionToken2 = nullptr;
    decltype(&::ReleaseSessionToken) releaseSessionToken = nullptr;
    decltype(&::CreateClient) createClient = nullptr;
    decltype(&::DestroyClient) destroyClient = nullptr;
    decltype(&::Scan) scan = nullptr;
    decltype(&::Clean) clean = nullptr;
    decltype(&::CancelScan) cancelScan = nullptr;
    decltype(&::GetComputerList) getComputerList = nullptr;
    decltype(&::AddLocalComputerToAccount) addLocalComputer = nullptr;
    decltype(&::GetLocalComputerID) getLocalComputerId = nullptr;
    decltype(&::GetLastComputerScanStatistics) getLastStatistics = nullptr;
    decltype(&::GetComputerMonthlyStatistics) getMonthlyStatistics = nullptr;
};

// Looks one export up by name and stores it in the typed pointer; the pass through void* converts
// the FARPROC to the target type. Returns false when the name is absent, and the pointer is then
// null.
template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return target != nullptr;
}

// The && chain stops at the first export that is missing; RunRound then reports the library as not
// loaded and the worker's rounds end.
bool ResolveAll(HMODULE module, Exports& e)
{
    return Resolve(module, "CreateServer", e.createServer) && Resolve(module, "DestroyServer", e.destroyServer) &&
           Resolve(module, "ValidateAccount", e.validateAccount) &&
           Resolve(module, "GetSessionToken", e.getSessionToken) &&
           Resolve(module, "GetSessionToken2", e.getSessionToken2) &&
           Resolve(module, "ReleaseSessionToken", e.releaseSessionToken) &&
           Resolve(module, "CreateClient", e.createClient) && Resolve(module, "DestroyClient", e.destroyClient) &&
           Resolve(module, "Scan", e.scan) && Resolve(module, "Clean", e.clean) &&
           Resolve(module, "CancelScan", e.cancelScan) && Resolve(module, "GetComputerList", e.getComputerList) &&
           Resolve(module, "AddLocalComputerToAccount", e.addLocalComputer) &&
           Resolve(module, "GetLocalComputerID", e.getLocalComputerId) &&
           Resolve(module, "GetLastComputerScanStatistics", e.getLastStatistics) &&
           Resolve(module, "GetComputerMonthlyStatistics", e.getMonthlyStatistics);
}

// Command-line settings with their defaults; ParseSettings overwrites only the names given.
// boundMs is the watchdog's limit for one call, roundMs the length of each round, and threads the
// number of host threads, not counting the canceller.
struct Settings
{
    uint64_t seed = 1;
    unsigned generation = 0;
    unsigned process = 0;
    unsigned rounds = 3;
    unsigned roundMs = 4000;
    unsigned threads = 3;
    unsigned boundMs = 120000;
    std::wstring folder;
};

// What each thread is doing, for the watchdog and for the dump on failure.
class StepBoard
{
public:
    StepBoard() { ::InitializeSRWLock(&m_lock); }

    // Records the call and its start time for Overdue and writes a new ring entry, overwriting the
    // oldest once twelve are held. Only the pointer to `call` is kept, and every caller passes a
    // string literal.
    void Begin(const char* call, const std::string& detail)
    {
        AcquireSRWLockExclusive(&m_lock);
        m_call = call;
        m_since = Now();
        m_ring[m_next % kRing] = std::to_string(m_since) + " " + call + " " + detail;
        ++m_next;
        ReleaseSRWLockExclusive(&m_lock);
    }

    // Appends the result to the newest entry and clears the running call, so Overdue stops
    // reporting it. The m_next check covers an End with no Begin before it.
    void End(const std::string& result)
    {
        AcquireSRWLockExclusive(&m_lock);
        if (m_next > 0)
        {
            m_ring[(m_next - 1) % kRing] += " -> " + result;
        }
        m_call = nullptr;
        ReleaseSRWLockExclusive(&m_lock);
    }

    // The call running longer than `boundMs`, or null.
    const char* Overdue(unsigned boundMs, uint64_t& forMs)
    {
        // Shared lock, since the watchdog only reads; Begin and End take the lock exclusively.
        AcquireSRWLockShared(&m_lock);
        const char* call = m_call;
        // Computed even when no call is running; the result is then null and the watchdog ignores
        // forMs.
        forMs = Now() - m_since;
        ReleaseSRWLockShared(&m_lock);
        return call != nullptr && forMs > boundMs ? call : nullptr;
    }

    std::string Dump()
    {
        AcquireSRWLockShared(&m_lock);
        std::string text;
        // Oldest entry still held: with m_next = 15, first is 3, and entries 3 to 14 are printed
        // from slots 3 to 11 then 0 to 2, oldest first.
        const size_t first = m_next > kRing ? m_next - kRing : 0;
        for (size_t i = first; i < m_next; ++i)
        {
            text += "    " + m_ring[i % kRing] + "\n";
        }
        // A call with no End yet is the one that hung, or that was running when the crash came.
        if (m_call != nullptr)
        {
            text += "    (still in " + std::string(m_call) + ")\n";
        }
        ReleaseSRWLockShared(&m_lock);
        return text;
    }

private:
    // Twelve last steps per thread are kept for the dump.
    static constexpr size_t kRing = 12;
    SRWLOCK m_lock;
    const char* m_call = nullptr;
    uint64_t m_since = 0;
    std::string m_ring[kRing];
    // Count of every Begin so far; modulo kRing it gives the slot, and it never wraps back to
    // zero.
    size_t m_next = 0;
};

// A client slot: the owner thread creates and destroys the client under the
// exclusive lock; the canceller calls CancelScan under the shared lock, so a
// cancel never overlaps the destroy of the same handle.
struct ClientSlot
{
    ClientSlot() { ::InitializeSRWLock(&lock); }
    SRWLOCK lock;
    // Written only by the owning HostThread, under the exclusive lock; the canceller reads it
    // under the shared lock.
    void* client = nullptr;
};

// State of the worker shared by all its threads, and by the watchdog and crash filter through
// g_process. boards has one entry per host thread plus one for the canceller; slots has one per
// host thread only.
struct Process
{
    Settings settings;
    Exports api;
    std::vector<std::unique_ptr<StepBoard>> boards;
    std::vector<std::unique_ptr<ClientSlot>> slots;
    CRITICAL_SECTION resultsLock;
    std::string results;
    // Atomic because every host thread and the canceller increment it at once; RunRound resets it
    // before the threads start.
    std::atomic<unsigned long long> operations{0};
    // Changed only by wmain between rounds, while no host thread runs; threads read it to seed
    // their streams and name their channels.
    unsigned round = 0;
    // Set by RunRound before its threads start and only read by them; each thread loops until
    // Now() passes it.
    uint64_t deadline = 0;
};

// Set by wmain before the crash filter and the watchdog are installed; both reach the process
// through it.
Process* g_process = nullptr;

// Dumps every board under that board's own lock; returns empty text if g_process is not yet set.
std::string AllSteps()
{
    std::string text;
    if (g_process == nullptr)
    {
        return text;
    }
    for (size_t i = 0; i < g_process->boards.size(); ++i)
    {
        text += "  thread " + std::to_string(i) + ":\n" + g_process->boards[i]->Dump();
    }
    return text;
}

// Writes raw bytes, truncating the file unless `append`, in which case the bytes go at the end and
// the file is created if absent. The sharing flags let the driver read or delete the file while it
// is open here. A file that cannot be opened is skipped silently, since this also runs on the
// crash path.
void WriteText(const std::wstring& path, const std::string& text, bool append)
{
    HANDLE file = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        return;
    }
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file); // NOLINT: no owner types on the dump path, which may run inside a crash filter
}

// The text goes to the standard error stream first and then replaces steps.txt, so the last steps
// reach the driver even if the file cannot be written. TerminateProcess runs no destructors or DLL
// detach handlers and stops the other threads where they are.
[[noreturn]] void DumpAndExit(const std::string& why, int code)
{
    const std::string text = "soak_worker g" + std::to_string(g_process->settings.generation) + "p" +
                             std::to_string(g_process->settings.process) + " round " +
                             std::to_string(g_process->round) + ": " + why + "\n" + AllSteps();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    WriteText(g_process->settings.folder + L"\\steps.txt", text, false);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    // TerminateProcess on the current process does not return; the empty loop lets the function
    // keep its [[noreturn]] promise.
    for (;;)
    {
    }
}

// Installed as the unhandled exception filter: formats the exception code and address into a fixed
// stack buffer and ends the process with kExitCrash, so it never returns a verdict to the system.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info)
{
    char text[96];
    std::snprintf(text, sizeof(text), "crash: exception 0x%08lx at %p",
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                  info->ExceptionRecord->ExceptionAddress);
    DumpAndExit(text, kExitCrash);
}

// Polls every 250 ms until wmain signals `stop`; the first board whose call has run past boundMs
// ends the process with kExitWatchdog. The canceller's board is checked as well.
unsigned __stdcall Watchdog(void* parameter)
{
    const HANDLE stop = parameter;
    // A polling period, not a margin: the bound itself is minutes.
    while (::WaitForSingleObject(stop, 250) == WAIT_TIMEOUT)
    {
        for (size_t i = 0; i < g_process->boards.size(); ++i)
        {
            uint64_t forMs = 0;
            if (const char* call = g_process->boards[i]->Overdue(g_process->settings.boundMs, forMs))
            {
                DumpAndExit("watchdog: " + std::string(call) + " on thread " + std::to_string(i) +
                                " has not returned after " + std::to_string(forMs) + " ms",
                            kExitWatchdog);
            }
        }
    }
    return 0;
}

// ---- the simulator's script for one round ----------------------------------

int ErrorCode(Rng& rng, unsigned failPercent)
{
    // Returns 0 unless a failPercent-percent draw fires; then one of these six codes, each with
    // equal odds, becomes the operation's "code" in the scenario.
    static const int kCodes[] = {1, 5, 87, 1168, 8, -3};
    return rng.Percent(failPercent) ? kCodes[rng.Below(6)] : 0;
}

// Builds one progress record as JSON text: delay, category, item and percent, position `current`
// of `total`, and a stage from 1 to 3 spread over the records. With count 12, index 0 gives stage
// 1, index 4 gives 1 + 12/12 = 2, index 11 gives 1 + 33/12 = 3. The count == 0 guard keeps the
// division defined.
std::string Record(Rng& rng, bool ownThreads, unsigned index, unsigned count)
{
    static const int kItems[] = {101, 201, 301, 401};
    const unsigned category = rng.Below(5);
    std::string text = "{\"delayMs\":" + std::to_string(rng.Between(0, 8)) + ",\"category\":" +
                       std::to_string(category) + ",\"itemId\":" + std::to_string(kItems[rng.Below(4)]) +
                       ",\"itemPercent\":" + std::to_string(rng.Below(101)) + ",\"current\":" +
                       std::to_string(index + 1) + ",\"total\":" + std::to_string(count) +
                       ",\"stage\":" + std::to_string(1 + index * 3 / (count == 0 ? 1 : count)) +
                       ",\"stageCount\":3";
    // One record in five carries an extraInfo string whose value is itself escaped JSON naming an
    // item file.
    if (rng.Percent(20))
    {
        text += ",\"extraInfo\":\"{\\\"name\\\":\\\"Item" + std::to_string(index) + ".exe\\\"}\"";
    }
    // When the operation runs on its own threads, each record names thread 1 or 2 with equal odds.
    if (ownThreads)
    {
        text += ",\"thread\":" + std::string(rng.Percent(50) ? "2" : "1");
    }
    return text + "}";
}

// Short, long, slow or empty: what the SDK reports while it scans.
std::string Progress(Rng& rng, bool ownThreads)
{
    // Ten kinds: 0 gives an empty list, 1 to 5 give between 2 and 12 records, 6 to 9 between 20
    // and 60.
    const unsigned kind = rng.Below(10);
    if (kind == 0)
    {
        return "[]";
    }
    std::string text = "[";
    const unsigned count = kind < 6 ? rng.Between(2, 12) : rng.Between(20, 60);
    for (unsigned i = 0; i < count; ++i)
    {
        text += (i == 0 ? "" : ",") + Record(rng, ownThreads, i, count);
    }
    // Kinds 8 and 9 add one record with a delay of 400 to 1500 ms.
    if (kind >= 8)
    {
        // A record that keeps the SDK busy, as a long disk pass does.
        text += ",{\"delayMs\":" + std::to_string(rng.Between(400, 1500)) + ",\"category\":4}";
    }
    // Kind 9 also adds a record carrying a repeat count of 400 with a 1 ms delay.
    if (kind == 9)
    {
        text += ",{\"delayMs\":1,\"category\":2,\"itemId\":301,\"current\":0,\"total\":400,\"stage\":3,"
                "\"stageCount\":3,\"repeat\":400}";
    }
    return text + "]";
}

// One scan or clean entry: a 30% chance of a failing code, 40% of running on its own threads,
// which then also tags each record, and 20% of a delayed return of 1 to 400 ms, followed by the
// progress list.
std::string Operation(Rng& rng, const char* name)
{
    const bool ownThreads = rng.Percent(40);
    std::string text = std::string("\"") + name + "\":{\"code\":" + std::to_string(ErrorCode(rng, 30));
    if (ownThreads)
    {
        text += ",\"thread\":1";
    }
    if (rng.Percent(20))
    {
        text += ",\"returnDelayMs\":" + std::to_string(rng.Between(1, 400));
    }
    return text + ",\"progress\":" + Progress(rng, ownThreads) + "}";
}

// The whole scenario for one round: account status, account create and resume, session token,
// which in 30% of rounds carries the list [null], six queries each failing 15% of the time, then
// scan and clean.
std::string Scenario(Rng& rng)
{
    std::string text = "{\"getAccountStatus\":{\"code\":" + std::to_string(ErrorCode(rng, 15)) +
                       ",\"status\":" + std::to_string(rng.Below(3)) + "}";
    text += ",\"createAccount\":{\"code\":" + std::to_string(ErrorCode(rng, 20)) + "}";
    text += ",\"resumeAccount\":{\"code\":" + std::to_string(ErrorCode(rng, 20)) + "}";
    text += ",\"getSessionToken\":{\"code\":" + std::to_string(ErrorCode(rng, 10)) +
            (rng.Percent(30) ? ",\"tokens\":[null]" : "") + "}";
    for (const char* name : {"getComputerList", "getLocalComputerID", "addLocalComputerToAccount",
                             "getLastComputerScanStatistics", "getComputerMonthlyStatistics", "getComputerScanDetails"})
    {
        text += std::string(",\"") + name + "\":{\"code\":" + std::to_string(ErrorCode(rng, 15)) + "}";
    }
    text += "," + Operation(rng, "scan") + "," + Operation(rng, "clean") + "}";
    return text;
}

// ---- one host thread ---------------------------------------------------------

std::string Narrow(const std::wstring& text)
{
    // Each wide character is cast to char; the channel names passed here are built from ASCII
    // letters and digits only, so they come through unchanged.
    return std::string(text.begin(), text.end());
}

// One host thread for one round: owns its server handle, session tokens and client slot, and makes
// random calls until the deadline, then tears everything down. A new one is built each round, so
// m_scans and m_tokens start empty.
class HostThread
{
public:
    // The stream is derived from the seed, generation * 1000 + process, the round and 100 + index:
    // generation 2, process 3, thread 1 give 2003 and 101. The canceller uses 99 and RunRound 1 as
    // the last argument.
    HostThread(Process& process, unsigned index)
        : m_p(process), m_index(index), m_board(*process.boards[index]), m_slot(*process.slots[index]),
          m_rng(Derive(process.settings.seed, process.settings.generation * 1000 + process.settings.process,
                       process.round, 100 + index))
    {
    }

    void Run()
    {
        // Checked only between steps, so a step begun just before the deadline still runs to its
        // end.
        while (Now() < m_p.deadline)
        {
            Step();
            ++m_p.operations;
            // A 30% chance of a pause under 15 ms varies how the threads interleave.
            if (m_rng.Percent(30))
            {
                ::Sleep(m_rng.Below(15));
            }
        }
        // Destroys the client and the server, so the round's after-measurements are taken with
        // this thread's handles given back.
        TearDown();
    }

private:
    // Brackets a call with Begin and End so the watchdog can time it and the dump shows it with
    // its result.
    template <typename Call>
    bool Timed(const char* name, const std::string& detail, Call call)
    {
        m_board.Begin(name, detail);
        const bool result = call();
        m_board.End(result ? "true" : "false");
        return result;
    }

    // One of the held tokens at random, or kOfflineToken when none is held, so queries and scans
    // also run before any token was obtained.
    const wchar_t* Token()
    {
        return m_tokens.empty() ? kOfflineToken : m_tokens[m_rng.Below(static_cast<uint32_t>(m_tokens.size()))];
    }

    void Step()
    {
        // 40% server steps, 25% queries, 35% scans.
        const unsigned pick = m_rng.Below(100);
        if (pick < 40)
        {
            ServerStep();
        }
        else if (pick < 65)
        {
            QueryStep();
        }
        else
        {
            ScanStep();
        }
    }

    void ServerStep()
    {
        // With no server the step only creates one; a null result leaves the next server step to
        // try again.
        if (m_server == nullptr)
        {
            m_board.Begin("CreateServer", "");
            m_server = m_p.api.createServer();
            m_board.End(m_server != nullptr ? "handle" : "null");
            return;
        }
        // 20% ValidateAccount, 30% GetSessionToken, 10% GetSessionToken2, 25% release one token,
        // 15% destroy the server.
        const unsigned pick = m_rng.Below(100);
        if (pick < 20)
        {
            Timed("ValidateAccount", "", [&] { return m_p.api.validateAccount(m_server, L"soak-account-id"); });
        }
        else if (pick < 50)
        {
            wchar_t* token = nullptr;
            const bool got = Timed("GetSessionToken", "", [&] { return m_p.api.getSessionToken(m_server, &token); });
            // A token handed over with a failed result is not the host's to use.
            if (got && token != nullptr)
            {
                m_tokens.push_back(token);
            }
        }
        else if (pick < 60)
        {
            // Fixed 1024-character buffer for the call to fill; its text is not kept.
            wchar_t buffer[1024] = {};
            Timed("GetSessionToken2", "", [&] { return m_p.api.getSessionToken2(m_server, buffer); });
        }
        else if (pick < 85)
        {
            ReleaseOneToken();
        }
        else
        {
            DestroyServer();
        }
    }

    // Called only while m_server is set, from ServerStep and from DestroyServer.
    void ReleaseOneToken()
    {
        if (m_tokens.empty())
        {
            return;
        }
        const size_t at = m_rng.Below(static_cast<uint32_t>(m_tokens.size()));
        // The host often passes a copy of the text, not the pointer it got.
        const std::wstring copy = m_tokens[at];
        // Half the time the host's own copy is passed, half the time the pointer the SDK handed
        // out; `copy` lives until the call has returned.
        const wchar_t* passed = m_rng.Percent(50) ? copy.c_str() : m_tokens[at];
        Timed("ReleaseSessionToken", "", [&] { return m_p.api.releaseSessionToken(m_server, passed); });
        // Dropped whatever the result, so each token is passed to ReleaseSessionToken at most
        // once.
        m_tokens.erase(m_tokens.begin() + static_cast<ptrdiff_t>(at));
    }

    void DestroyServer()
    {
        // Every held token goes back before its server is destroyed.
        while (!m_tokens.empty())
        {
            ReleaseOneToken();
        }
        Timed("DestroyServer", "", [&] { return m_p.api.destroyServer(m_server); });
        // Cleared whatever DestroyServer returned, so the next server step creates a fresh server.
        m_server = nullptr;
    }

    // Creates the client lazily: the create call runs outside the lock and only the store is
    // locked, which is enough because only this thread writes the slot. A null result makes the
    // calling step do nothing.
    void* Client()
    {
        if (m_slot.client == nullptr)
        {
            m_board.Begin("CreateClient", "");
            void* client = m_p.api.createClient();
            m_board.End(client != nullptr ? "handle" : "null");
            AcquireSRWLockExclusive(&m_slot.lock);
            m_slot.client = client;
            ReleaseSRWLockExclusive(&m_slot.lock);
        }
        return m_slot.client;
    }

    void DestroyClient()
    {
        // The exclusive lock is held across DestroyClient, so the canceller cannot reach the
        // handle between clearing the slot and destroying it.
        AcquireSRWLockExclusive(&m_slot.lock);
        void* client = m_slot.client;
        m_slot.client = nullptr;
        if (client != nullptr)
        {
            Timed("DestroyClient", "", [&] { return m_p.api.destroyClient(client); });
        }
        ReleaseSRWLockExclusive(&m_slot.lock);
    }

    void QueryStep()
    {
        void* client = Client();
        if (client == nullptr)
        {
            return;
        }
        const wchar_t* token = Token();
        switch (m_rng.Below(6))
        {
        case 0: {
            // Each thread writes its list to its own file, named by its index, so threads never
            // share an output file.
            const std::wstring path = m_p.settings.folder + L"\\computers-" + std::to_wstring(m_index) + L".json";
            Timed("GetComputerList", "", [&] { return m_p.api.getComputerList(client, token, path.c_str()); });
            break;
        }
        case 1:
            Timed("AddLocalComputerToAccount", "", [&] { return m_p.api.addLocalComputer(client, token); });
            break;
        case 2: {
            wchar_t id[BRISKO_COMPUTER_ID_CHARS] = {};
            if (Timed("GetLocalComputerID", "", [&] { return m_p.api.getLocalComputerId(client, token, id); }))
            {
                // Later statistics calls use the ID from the last successful call, and the initial
                // ID until one succeeds.
                m_computerId = id;
            }
            break;
        }
        case 3: {
            ComputerScanStatistics statistics = {};
            Timed("GetLastComputerScanStatistics", "", [&] {
                return m_p.api.getLastStatistics(client, token, m_computerId.c_str(), &statistics);
            });
            break;
        }
        case 4: {
            ComputerMonthlyStatistics monthly = {};
            Timed("GetComputerMonthlyStatistics", "", [&] {
                // A fresh random value from the thread's stream is passed as the fourth argument.
                return m_p.api.getMonthlyStatistics(client, token, m_computerId.c_str(), m_rng.Next(), &monthly);
            });
            break;
        }
        default:
            // One query step in six destroys the client instead, so the next query or scan creates
            // another.
            DestroyClient();
            break;
        }
    }

    void ScanStep()
    {
        void* client = Client();
        if (client == nullptr)
        {
            return;
        }
        // 35% Clean, 65% Scan.
        const bool clean = m_rng.Percent(35);
        // Unique per scan across generations, processes, rounds and threads: generation 2, process
        // 3, round 1, thread 0 and its fourth scan give "g2p3r1t0n3".
        const std::wstring channel = L"g" + std::to_wstring(m_p.settings.generation) + L"p" +
                                     std::to_wstring(m_p.settings.process) + L"r" + std::to_wstring(m_p.round) + L"t" +
                                     std::to_wstring(m_index) + L"n" + std::to_wstring(m_scans++);
        // Each option flag, the search depth from 0 to 3, a scan type from 1 to 3 and the
        // stand-alone flag are drawn at random.
        ScanOptions options = {};
        options.FixMalware = static_cast<uint8_t>(m_rng.Below(2));
        options.UpdateVulnerableApps = static_cast<uint8_t>(m_rng.Below(2));
        options.CleanJunkFiles = static_cast<uint8_t>(m_rng.Below(2));
        options.malwareSearchDepth = static_cast<int32_t>(m_rng.Below(4));
        const uint32_t scanType = m_rng.Between(1, 3);
        const bool standAlone = m_rng.Percent(50);
        const wchar_t* token = Token();
        // Start and end come from Now() on either side of the call and are written with the
        // channel, so the driver can place the scan in time.
        const uint64_t start = Now();
        const bool result = Timed(clean ? "Clean" : "Scan", Narrow(channel), [&] {
            return (clean ? m_p.api.clean : m_p.api.scan)(client, token, channel.c_str(), scanType, standAlone,
                                                          &options);
        });
        const uint64_t end = Now();
        // One JSON line per scan: round, channel, mode 1 for Scan or 2 for Clean, the result, the
        // times and the process id.
        const std::string line = "{\"type\":\"scan\",\"round\":" + std::to_string(m_p.round) + ",\"channel\":\"" +
                                 Narrow(channel) + "\",\"mode\":" + (clean ? "2" : "1") +
                                 ",\"result\":" + (result ? "true" : "false") + ",\"start\":" + std::to_string(start) +
                                 ",\"end\":" + std::to_string(end) + ",\"pid\":" +
                                 std::to_string(::GetCurrentProcessId()) + "}\n";
        ::EnterCriticalSection(&m_p.resultsLock);
        // results is shared by every host thread, hence the critical section; RunRound writes it
        // out after all threads are joined.
        m_p.results += line;
        ::LeaveCriticalSection(&m_p.resultsLock);
    }

    void TearDown()
    {
        DestroyClient();
        if (m_server != nullptr)
        {
            DestroyServer();
        }
    }

    Process& m_p;
    unsigned m_index;
    StepBoard& m_board;
    ClientSlot& m_slot;
    Rng m_rng;
    void* m_server = nullptr;
    std::vector<wchar_t*> m_tokens;
    std::wstring m_computerId = L"5C1D7A3E-2F4B-4E8A-9B61-0D3C7F2A8E14";
    unsigned m_scans = 0;
};

// Cancels at random moments, on clients that may or may not be scanning.
void Canceller(Process& process, StepBoard& board)
{
    Rng rng(Derive(process.settings.seed, process.settings.generation * 1000 + process.settings.process,
                   process.round, 99));
    // Sleeps 100 to 1500 ms between cancels, then picks a random host thread's slot.
    while (Now() < process.deadline)
    {
        ::Sleep(rng.Between(100, 1500));
        ClientSlot& slot = *process.slots[rng.Below(static_cast<uint32_t>(process.slots.size()))];
        // The shared lock holds off that slot's DestroyClient for the whole cancel; the client may
        // be idle, scanning or querying.
        AcquireSRWLockShared(&slot.lock);
        if (slot.client != nullptr)
        {
            // The canceller has its own board, so a CancelScan that hangs is caught by the
            // watchdog too.
            board.Begin("CancelScan", "");
            const bool result = process.api.cancelScan(slot.client, L"soak-cancel");
            board.End(result ? "true" : "false");
            ++process.operations;
        }
        ReleaseSRWLockShared(&slot.lock);
    }
}

// Start argument for one thread; RunRound keeps these in a vector sized before any thread starts,
// so each address stays valid until the thread has copied it.
struct ThreadStart
{
    Process* process;
    unsigned index;
};

unsigned __stdcall RunHostThread(void* parameter)
{
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    // The extra last index, equal to settings.threads, runs the canceller; indices 0 to threads -
    // 1 run host threads.
    if (start.index == start.process->settings.threads)
    {
        Canceller(*start.process, *start.process->boards[start.index]);
    }
    else
    {
        HostThread(*start.process, start.index).Run();
    }
    return 0;
}

// Bytes allocated and not yet freed, over every heap of the process. Unlike
// committed memory, it does not keep the high-water mark of a busy round.
unsigned long long HeapBytesInUse()
{
    // Room for 256 heap handles; GetProcessHeaps returns the total count, which may be larger, so
    // the loop also stops at the vector's size.
    std::vector<HANDLE> heaps(256);
    const DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    unsigned long long total = 0;
    for (DWORD i = 0; i < count && i < heaps.size(); ++i)
    {
        // A heap that cannot be locked is skipped and adds nothing.
        if (!::HeapLock(heaps[i]))
        {
            continue;
        }
        PROCESS_HEAP_ENTRY entry = {};
        while (::HeapWalk(heaps[i], &entry))
        {
            // Only busy, that is allocated, entries count; free blocks and region or uncommitted
            // ranges add nothing.
            total += (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 ? entry.cbData : 0;
        }
        ::HeapUnlock(heaps[i]);
    }
    return total;
}

std::string UsageJson(const robustness::Usage& usage, size_t tls, unsigned long long heap)
{
    return "{\"handles\":" + std::to_string(usage.handles) + ",\"threads\":" + std::to_string(usage.threads) +
           ",\"private\":" + std::to_string(usage.privateBytes) + ",\"tls\":" + std::to_string(tls) +
           ",\"heap\":" + std::to_string(heap) + "}";
}

// One round: writes a fresh scenario, sets the two environment variables to it and to a per-round
// trace file, measures, loads the library, runs the threads until the deadline, frees the library,
// measures again and appends the round's lines to results.jsonl. Returns false only when the
// library or an export cannot be loaded.
bool RunRound(Process& process, const std::wstring& dll)
{
    Rng rng(Derive(process.settings.seed, process.settings.generation * 1000 + process.settings.process,
                   process.round, 1));
    // The variables are set before LoadLibraryW, so they are in place when the library loads.
    const std::wstring scenario = process.settings.folder + L"\\scenario.json";
    WriteText(scenario, Scenario(rng), false);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", scenario.c_str());
    const std::wstring trace = process.settings.folder + L"\\trace-r" + std::to_wstring(process.round) + L".jsonl";
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", trace.c_str());

    // Taken before the load, so the after-figures compare the process with the library gone
    // against the process that never had it this round.
    const robustness::Usage before = robustness::Measure();
    const size_t tlsBefore = robustness::FreeTlsSlots();
    const unsigned long long heapBefore = HeapBytesInUse();
    HMODULE module = ::LoadLibraryW(dll.c_str());
    if (module == nullptr || !ResolveAll(module, process.api))
    {
        std::fprintf(stderr, "soak_worker: Brisko.dll could not be loaded (gle %lu)\n", ::GetLastError());
        return false;
    }
    // Reset before the threads start, so the round line counts this round's calls only.
    process.operations = 0;
    process.deadline = Now() + process.settings.roundMs;
    // The host threads plus one canceller.
    const unsigned count = process.settings.threads + 1;
    std::vector<ThreadStart> starts(count);
    std::vector<HANDLE> threads;
    for (unsigned i = 0; i < count; ++i)
    {
        starts[i] = ThreadStart{&process, i};
        const uintptr_t handle = ::_beginthreadex(nullptr, 0, &RunHostThread, &starts[i], 0, nullptr);
        if (handle != 0)
        {
            threads.push_back(reinterpret_cast<HANDLE>(handle));
        }
    }
    ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    // Closed only after every thread has finished.
    for (HANDLE thread : threads)
    {
        ::CloseHandle(thread); // NOLINT: joined above, owned only here
    }
    ::FreeLibrary(module);
    // True when no module of that name is still loaded after FreeLibrary.
    const bool unloaded = ::GetModuleHandleW(dll.c_str()) == nullptr;
    const robustness::Usage after = robustness::SettleTo(before);
    const size_t tlsAfter = robustness::FreeTlsSlots();
    const unsigned long long heapAfter = HeapBytesInUse();
    // The round line carries both measurements: handles, threads, private bytes, free TLS slots
    // and heap bytes in use.
    process.results += "{\"type\":\"round\",\"round\":" + std::to_string(process.round) + ",\"operations\":" +
                       std::to_string(process.operations.load()) + ",\"unloaded\":" + (unloaded ? "true" : "false") +
                       ",\"pid\":" + std::to_string(::GetCurrentProcessId()) + ",\"before\":" +
                       UsageJson(before, tlsBefore, heapBefore) + ",\"after\":" + UsageJson(after, tlsAfter, heapAfter) + "}\n";
    // One append per round; the buffer is then cleared for the next round's lines.
    WriteText(process.settings.folder + L"\\results.jsonl", process.results, true);
    process.results.clear();
    // steps.txt is replaced with the latest steps after each round; a crash or watchdog dump
    // replaces it again.
    WriteText(process.settings.folder + L"\\steps.txt", "last steps after round " + std::to_string(process.round) +
                                                            ":\n" + AllSteps(), false);
    return true;
}

// Arguments come in name and value pairs from argv[1]: an unknown name fails, a trailing name with
// no value is ignored, and a value that is not a number parses as 0. "--threads 4 --folder out"
// gives 4 threads. Fails without a folder or with zero threads.
bool ParseSettings(int argc, wchar_t** argv, Settings& s)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::wstring name = argv[i];
        const wchar_t* value = argv[i + 1];
        const unsigned long long number = std::wcstoull(value, nullptr, 10);
        if (name == L"--seed") s.seed = number;
        else if (name == L"--generation") s.generation = static_cast<unsigned>(number);
        else if (name == L"--process") s.process = static_cast<unsigned>(number);
        else if (name == L"--rounds") s.rounds = static_cast<unsigned>(number);
        else if (name == L"--round-ms") s.roundMs = static_cast<unsigned>(number);
        else if (name == L"--threads") s.threads = static_cast<unsigned>(number);
        else if (name == L"--bound-ms") s.boundMs = static_cast<unsigned>(number);
        else if (name == L"--folder") s.folder = value;
        else return false;
    }
    return !s.folder.empty() && s.threads > 0;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Static, so it stays valid for the watchdog and the crash filter through g_process for the
    // life of the process.
    static Process process;
    if (!ParseSettings(argc, argv, process.settings))
    {
        std::fputs("usage: soak_worker --folder DIR [--seed N --generation G --process I --rounds R --round-ms MS "
                   "--threads T --bound-ms MS]\n",
                   stderr);
        return kExitSetup;
    }
    g_process = &process;
    // Reserved once, so that the host's own bookkeeping does not grow the heap
    // between the measurements of a round.
    process.results.reserve(8 << 20);
    ::InitializeCriticalSection(&process.resultsLock);
    // One board and one slot for each host thread plus the canceller; the canceller's slot is then
    // removed, leaving `threads` slots whose indices match the host threads'.
    for (unsigned i = 0; i <= process.settings.threads; ++i)
    {
        process.boards.push_back(std::make_unique<StepBoard>());
        process.slots.push_back(std::make_unique<ClientSlot>());
    }
    process.slots.pop_back(); // the canceller owns no client
    ::SetUnhandledExceptionFilter(&OnCrash);
    const std::wstring dll = testsupport::EnvPath(L"BRISKO_DLL");
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The watchdog spans every round and stops only once the loop has ended and the event is set.
    HANDLE watchdog = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &Watchdog, stop, 0, nullptr));
    int status = 0;
    // Rounds run one after another in the same process; a load failure ends the loop with
    // kExitSetup.
    for (process.round = 0; process.round < process.settings.rounds; ++process.round)
    {
        if (!RunRound(process, dll))
        {
            status = kExitSetup;
            break;
        }
    }
    ::SetEvent(stop);
    ::WaitForSingleObject(watchdog, INFINITE);
    return status;
}

// soak_driver: runs Brisko.dll under random interleavings for a given time and
// checks, all the way, that nothing is lost. From one seed it starts
// generations of host processes (soak_worker.exe), drives the real
// control-centre console (start, stop, restart, stall) and injects faults
// (missing definitions or resource files, a log held open by a viewer), then
// checks every invariant after each generation and once more at the end.
//
//   soak_driver.exe [--seed N] [--seconds S] [--processes P] [--threads T]
//                   [--rounds R] [--round-ms MS] [--bound-ms MS] [--names N]
//
// Prints one figures line and "SOAK PASSED" or "SOAK FAILED"; on a failure
// also the seed, the generation and round, and each process's last steps.
//
// Seeds that found faults, kept as replays (scripts/soak.sh):
//   --seed 64095377 --minutes 30   records of one thread out of time order
//                                  after a rotation that a log viewer refused
//   --seed 20261213 --names 1      torn records of host processes that share
//                                  one log (Wine orders no appends)

#include "ControlCentreChaos.h"
#include "SoakCommon.h"
#include "SoakVerifier.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "support/SdkSimulator.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <process.h>
#include <string>
#include <vector>

using namespace soak;
using namespace testsupport;

namespace
{
struct Options
{
    uint64_t seed = 0;
    bool seedGiven = false;
    unsigned seconds = 60;
    unsigned processes = 3;
    unsigned threads = 3;
    unsigned rounds = 3;
    unsigned roundMs = 3000;
    unsigned boundMs = 120000;
    // How many executable names the host processes share out (process i runs
    // as name i modulo this); fewer names than processes share logs.
    unsigned names = 0;
};

bool ParseOptions(int argc, wchar_t** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::wstring name = argv[i];
        const unsigned long long value = std::wcstoull(argv[i + 1], nullptr, 10);
        if (name == L"--seed")
        {
            o.seed = value;
            o.seedGiven = true;
        }
        else if (name == L"--seconds")
            o.seconds = static_cast<unsigned>(value);
        else if (name == L"--processes")
            o.processes = static_cast<unsigned>(value);
        else if (name == L"--threads")
            o.threads = static_cast<unsigned>(value);
        else if (name == L"--rounds")
            o.rounds = static_cast<unsigned>(value);
        else if (name == L"--round-ms")
            o.roundMs = static_cast<unsigned>(value);
        else if (name == L"--bound-ms")
            o.boundMs = static_cast<unsigned>(value);
        else if (name == L"--names")
            o.names = static_cast<unsigned>(value);
        else
            return false;
    }
    o.names = o.names == 0 || o.names > o.processes ? o.processes : o.names;
    return argc % 2 == 1 && o.processes >= 1 && o.threads >= 1 && o.rounds >= 1;
}

uint64_t RandomSeed()
{
    LARGE_INTEGER counter = {};
    ::QueryPerformanceCounter(&counter);
    return Derive(static_cast<uint64_t>(counter.QuadPart), ::GetCurrentProcessId()) % 1000000000ull;
}

// The installed suite the library reads its folders and texts from.
class Suite
{
public:
    explicit Suite(const std::wstring& root) : m_brisko(root + L"\\Brisko"), m_language(m_brisko + L"\\en")
    {
        ExCommon::CreateFolderTree(root + L"\\Suite");
        ExCommon::CreateFolderTree(m_language);
        WriteFileBytes(Resources(), kResourceJson);
        WriteFileBytes(Definitions(), kDefinitionsJson);
        Set(L"SOFTWARE\\Ardentis", L"InstallPath", root + L"\\Suite");
        Set(L"SOFTWARE\\Ardentis", L"Lang", L"en");
        Set(L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", m_brisko);
        Set(L"SOFTWARE\\Ardentis\\Brisko", L"SessionAccount", ExCommon::ToWide(kAccount1));
        Set(L"SOFTWARE\\Ardentis\\Brisko", L"SessionAccount2", ExCommon::ToWide(kAccount2));
    }

    std::wstring Resources() const { return m_language + L"\\resource.json"; }
    std::wstring Definitions() const { return m_language + L"\\Definitions.json"; }

    static constexpr char kResourceJson[] =
        R"({"JID_Speed":"Speed","JID_Stability":"Stability","JID_Performance":"Performance","JID_Clean":"Clean",)"
        R"("JID_Unknown":"Other","JID_InitScan":"Preparing the scan","JID_ScanAborted":"Scan aborted",)"
        R"("JID_FinalizeScan":"Finishing the scan","JID_ScanCompleteSuccess":"Scan complete",)"
        R"("JID_ScannerError":"Scanner error"})";
    static constexpr char kDefinitionsJson[] = R"([{"category":0,"subcategory":101,"description":"Startup programs"},)"
                                               R"({"category":1,"subcategory":201,"description":"Registry entries"},)"
                                               R"({"category":2,"subcategory":301,"description":"Services"},)"
                                               R"({"category":3,"subcategory":401,"description":"Junk files"}])";

private:
    void Set(const wchar_t* key, const wchar_t* name, const std::wstring& value)
    {
        m_values.push_back(std::make_unique<ScopedRegistryValue>(key, name, value));
    }

    std::wstring m_brisko;
    std::wstring m_language;
    std::vector<std::unique_ptr<ScopedRegistryValue>> m_values;
};

// Faults and console changes at random moments, from their own seeded stream,
// paused while the driver checks a generation.
class Chaos
{
public:
    Chaos(uint64_t seed, ControlCentreChaos& console, const Suite& suite, std::wstring log, Figures& figures)
        : m_rng(Derive(seed, 7)), m_console(console), m_suite(suite), m_log(std::move(log)), m_figures(figures)
    {
        ::InitializeCriticalSection(&m_lock);
        m_wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }

    void Start()
    {
        m_thread.reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &Chaos::Run, this, 0, nullptr)));
    }

    void Finish()
    {
        m_stop = true;
        ::SetEvent(m_wake.get());
        ::WaitForSingleObject(m_thread.get(), INFINITE);
    }

    // Holds the chaos still (every fault undone) while the caller checks.
    void Pause() { ::EnterCriticalSection(&m_lock); }
    void Continue() { ::LeaveCriticalSection(&m_lock); }

    std::vector<std::string> events;

private:
    static unsigned __stdcall Run(void* self)
    {
        static_cast<Chaos*>(self)->Loop();
        return 0;
    }

    // Waits without holding the lock; true when the soak is ending.
    bool Wait(unsigned ms) { return ::WaitForSingleObject(m_wake.get(), ms) == WAIT_OBJECT_0 || m_stop; }

    void Note(const std::string& what) { events.push_back(std::to_string(Now()) + " " + what); }

    void Loop()
    {
        while (!Wait(m_rng.Between(500, 4000)))
        {
            const unsigned hold = m_rng.Between(300, 3000);
            ::EnterCriticalSection(&m_lock);
            Act(m_rng.Below(100), hold);
            ::LeaveCriticalSection(&m_lock);
        }
    }

    void Act(unsigned pick, unsigned hold)
    {
        if (pick < 20)
        {
            Note(m_console.Up() ? "console restart" : "console start");
            if (m_console.Up() && !m_console.Stop())
            {
                ++m_figures.violations[kConsole];
            }
            m_console.Start();
            ++m_figures.restarts;
        }
        else if (pick < 32)
        {
            Note("console stop");
            if (m_console.Up() && !m_console.Stop())
            {
                ++m_figures.violations[kConsole];
            }
        }
        else if (pick < 45 && m_console.Up())
        {
            // Long enough for the hosts to fill the high queue.
            Note("console stall " + std::to_string(hold) + " ms");
            m_console.Stall();
            ++m_figures.faults;
            Hold(hold);
            m_console.Resume();
        }
        else if (pick < 68)
        {
            MissingFor(m_suite.Definitions(), "definitions", hold);
        }
        else if (pick < 78)
        {
            MissingFor(m_suite.Resources(), "resources", hold);
        }
        else if (pick < 90)
        {
            Note("log viewer " + std::to_string(hold) + " ms");
            // A viewer that shares reading and writing but not deletion:
            // rotation cannot move the file while it is open.
            UniqueFile viewer(::CreateFileW(m_log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ++m_figures.faults;
            Hold(hold);
        }
        else if (!m_console.Up())
        {
            Note("console start");
            m_console.Start();
            ++m_figures.restarts;
        }
    }

    void Hold(unsigned ms) { Wait(ms); }

    void MissingFor(const std::wstring& path, const char* what, unsigned hold)
    {
        Note(std::string(what) + " missing " + std::to_string(hold) + " ms");
        const std::wstring aside = path + L".aside";
        if (::MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
        {
            ++m_figures.faults;
            Hold(hold);
            ::MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }

    Rng m_rng;
    ControlCentreChaos& m_console;
    const Suite& m_suite;
    std::wstring m_log;
    Figures& m_figures;
    CRITICAL_SECTION m_lock;
    UniqueHandle m_wake;
    UniqueHandle m_thread;
    std::atomic<bool> m_stop{false};
};

// By default each host process runs under a name of its own, so each has its
// own log: Wine places the writes of two processes that append to one file
// without ordering them, so lines of a log shared by name tear there.
std::wstring HostName(unsigned index)
{
    return L"soak_host" + std::to_wstring(index);
}

std::wstring HostPath(const std::wstring& runFolder, unsigned index)
{
    return runFolder + L"\\" + HostName(index) + L".exe";
}

struct Worker
{
    UniqueHandle process;
    std::wstring folder;
    DWORD startError = 0;
};

Worker Launch(const Options& o, uint64_t seed, unsigned generation, unsigned index, const std::wstring& runFolder)
{
    Worker worker;
    worker.folder = ProcessFolder(runFolder, generation, index);
    ExCommon::CreateFolderTree(worker.folder);
    std::wstring commandLine = Quote(HostPath(runFolder, index % o.names)) + L" --seed " + std::to_wstring(seed) +
                               L" --generation " + std::to_wstring(generation) + L" --process " +
                               std::to_wstring(index) + L" --rounds " + std::to_wstring(o.rounds) + L" --round-ms " +
                               std::to_wstring(o.roundMs) + L" --threads " + std::to_wstring(o.threads) +
                               L" --bound-ms " + std::to_wstring(o.boundMs) + L" --folder " + Quote(worker.folder);
    UniqueFile errors = InheritableFile(worker.folder + L"\\stderr.txt");
    worker.process = StartRedirected(commandLine, nullptr, errors.get());
    worker.startError = worker.process ? 0 : ::GetLastError();
    return worker;
}

void PrintFailure(uint64_t seed, unsigned generation, const std::vector<Worker>& workers, const std::string& why)
{
    std::printf("SOAK FAILURE: seed %llu, generation %u: %s\n", static_cast<unsigned long long>(seed), generation,
                why.c_str());
    for (const Worker& worker : workers)
    {
        std::printf("--- %s\n%s%s", ExCommon::ToNarrow(worker.folder).c_str(),
                    ReadFileBytes(worker.folder + L"\\stderr.txt").c_str(),
                    ReadFileBytes(worker.folder + L"\\steps.txt").c_str());
    }
    std::fflush(stdout);
}

// A mutex left abandoned by a process that died holding it is reported to
// the next waiter once; the driver waits on each shared one after every
// generation, when no host holds them.
void CheckAbandoned(Figures& figures)
{
    for (const wchar_t* name : {L"Global\\Mutex_CntrlCtrShrMemHighQueue", L"Global\\Mutex_CntrlCtrShrMemLowQueue",
                                L"Global\\VelmoraResourceMgr.mtx"})
    {
        UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name));
        if (!mutex)
        {
            continue;
        }
        const DWORD wait = ::WaitForSingleObject(mutex.get(), 60000);
        if (wait == WAIT_ABANDONED)
        {
            ++figures.violations[kAbandoned];
            std::printf("abandoned mutex %s\n", ExCommon::ToNarrow(name).c_str());
        }
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        {
            ::ReleaseMutex(mutex.get());
        }
    }
}

int RunSoak(const Options& o)
{
    std::printf("soak: seed %llu, %u s, %u processes x %u threads, %u rounds of %u ms per process\n",
                static_cast<unsigned long long>(o.seed), o.seconds, o.processes, o.threads, o.rounds, o.roundMs);
    std::printf("soak: phase 1 of 3: set-up (host copies, logger keys, console, simulator)\n");
    std::fflush(stdout);
    ScratchFolder run(L"soak-" + std::to_wstring(o.seed));
    Suite suite(run.Path());
    SdkSimulator sdk(run);
    std::vector<std::wstring> logFolders;
    std::vector<std::unique_ptr<ScopedRegistryKey>> loggerKeys;
    for (unsigned i = 0; i < o.names; ++i)
    {
        if (!::CopyFileW((ModuleFolder() + L"\\soak_worker.exe").c_str(), HostPath(run.Path(), i).c_str(), FALSE))
        {
            std::printf("soak: soak_worker.exe could not be copied\nSOAK FAILED\n");
            return 1;
        }
        // Small logs rotate often; the debug level logs every queue write.
        loggerKeys.push_back(std::make_unique<ScopedRegistryKey>(L"SOFTWARE\\Ardentis\\Logger\\" + HostName(i)));
        loggerKeys.back()->SetDword(L"level", 1);
        loggerKeys.back()->SetDword(L"max_size_mb", 1);
        const std::wstring hostLog = DefaultLogPath(HostName(i));
        logFolders.push_back(hostLog.substr(0, hostLog.rfind(L'\\')));
        RemoveTree(logFolders.back());
    }
    const std::wstring log = DefaultLogPath(HostName(0));

    Figures figures;
    ControlCentreChaos console(EnvPath(L"BRISKO_CONTROL_CENTRE"), run.Path());
    console.Start();
    ++figures.restarts;
    Chaos chaos(o.seed, console, suite, log, figures);
    chaos.Start();
    Verifier verifier(figures);
    const uint64_t end = Now() + static_cast<uint64_t>(o.seconds) * 1000;
    bool failed = false;
    unsigned generation = 0;
    std::printf("soak: phase 2 of 3: generations of %u host processes for %u s\n", o.processes, o.seconds);
    std::fflush(stdout);
    for (; !failed && (generation == 0 || Now() < end); ++generation)
    {
        std::vector<Worker> workers;
        for (unsigned i = 0; i < o.processes; ++i)
        {
            workers.push_back(Launch(o, o.seed, generation, i, run.Path()));
        }
        std::vector<DWORD> codes;
        for (Worker& worker : workers)
        {
            const DWORD limit = o.rounds * (o.roundMs + o.boundMs) + 120000;
            DWORD code = 0xFFFFFFFF;
            if (worker.process && ::WaitForSingleObject(worker.process.get(), limit) == WAIT_OBJECT_0)
            {
                ::GetExitCodeProcess(worker.process.get(), &code);
            }
            else if (worker.process)
            {
                ::TerminateProcess(worker.process.get(), 0xDEAD);
            }
            else
            {
                // No host starts when the prefix's Wine server is gone: say
                // so, rather than count it as a hung host.
                std::printf("soak: a host process could not be started, error %lu\n", worker.startError);
            }
            codes.push_back(code);
        }
        // The chaos thread counts too; every figure changes under its lock.
        chaos.Pause();
        const Figures before = figures;
        std::string why;
        for (DWORD code : codes)
        {
            if (code != 0)
            {
                ++figures.violations[code == kExitWatchdog || code == 0xFFFFFFFF ? kHang : kCrash];
                why += "a host process ended with code " + std::to_string(code) + "; ";
            }
        }
        if (console.Up() && !console.Drain())
        {
            ++figures.violations[kConsole];
            why += "the console did not drain; ";
        }
        CheckAbandoned(figures);
        std::vector<std::wstring> folders;
        for (const Worker& worker : workers)
        {
            folders.push_back(worker.folder);
        }
        verifier.CheckGeneration(folders, console);
        chaos.Continue();
        why = figures.NewViolations(before);
        if (!why.empty())
        {
            PrintFailure(o.seed, generation, workers, why);
            failed = true;
        }
        ++figures.generations;
        // One line per generation: a long run shows that it is alive.
        std::printf(
            "soak: generation %u done: %llu rounds, %llu scans, %llu packets, %llu console starts, %llu faults\n",
            generation, figures.rounds, figures.scans, figures.packets, figures.restarts, figures.faults);
        std::fflush(stdout);
    }
    chaos.Finish();
    console.Stop();
    std::printf("soak: phase 3 of 3: the logs of %u host names\n", o.names);
    std::fflush(stdout);
    for (const std::wstring& folder : logFolders)
    {
        verifier.CheckLogs(folder);
    }
    failed = failed || figures.AnyViolation();
    std::printf("soak: seed %llu: %s\n", static_cast<unsigned long long>(o.seed), figures.Text().c_str());
    if (failed)
    {
        for (const std::string& event : chaos.events)
        {
            std::printf("  chaos %s\n", event.c_str());
        }
        for (const std::string& detail : verifier.Details())
        {
            std::printf("  %s\n", detail.c_str());
        }
        std::printf("replay: bash scripts/soak.sh --seed %llu --minutes %u\n", static_cast<unsigned long long>(o.seed),
                    (o.seconds + 59) / 60);
    }
    std::printf("%s\n", failed ? "SOAK FAILED" : "SOAK PASSED");
    std::fflush(stdout);
    return failed ? 1 : 0;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fputs("usage: soak_driver [--seed N] [--seconds S] [--processes P] [--threads T] [--rounds R] "
                   "[--round-ms MS] [--bound-ms MS] [--names N]\n",
                   stderr);
        return 2;
    }
    if (!options.seedGiven)
    {
        options.seed = RandomSeed();
    }
    try
    {
        return RunSoak(options);
    }
    catch (const std::exception& error)
    {
        std::printf("soak: %s\nSOAK FAILED\n", error.what());
        return 1;
    }
}

// B6 to B9: one scan through the real exports, as a host runs it, with
// whatever scenario ZELNOR_SIM_SCENARIO names. Prints the time the Scan export
// took, this host's peak working set, and when the call began and ended on the
// wall clock, so that scans in several processes and the DLL's own log lines
// can be set against each other.
//
// brisko_bench_e2e.exe DLL CHANNEL [GATE]   runs one scan on CHANNEL; with GATE,
//                                           only once that named event is set
// brisko_bench_e2e.exe --stop NAME          sets the named event (stops a
//                                           console, opens a gate)

#include "Brisko.h"
#include "common/Handles.h"

#include <psapi.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace
{
template <typename Function> bool Resolve(HMODULE module, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return function != nullptr;
}

struct Api
{
    decltype(&::CreateServer) createServer = nullptr;
    decltype(&::DestroyServer) destroyServer = nullptr;
    decltype(&::GetSessionToken) getSessionToken = nullptr;
    decltype(&::ReleaseSessionToken) releaseSessionToken = nullptr;
    decltype(&::CreateClient) createClient = nullptr;
    decltype(&::DestroyClient) destroyClient = nullptr;
    decltype(&::Scan) scan = nullptr;

    bool Bind(HMODULE module)
    {
        return Resolve(module, "CreateServer", createServer) && Resolve(module, "DestroyServer", destroyServer) &&
               Resolve(module, "GetSessionToken", getSessionToken) &&
               Resolve(module, "ReleaseSessionToken", releaseSessionToken) &&
               Resolve(module, "CreateClient", createClient) && Resolve(module, "DestroyClient", destroyClient) &&
               Resolve(module, "Scan", scan);
    }
};

int SetStopEvent(const wchar_t* name)
{
    UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    return event && ::SetEvent(event.get()) ? 0 : 1;
}

// Seconds on the wall clock, the same in every process.
double WallSeconds()
{
    FILETIME now = {};
    ::GetSystemTimePreciseAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Counted from 2020 so that the microseconds survive a double.
    constexpr uint64_t k2020 = 132223104000000000ULL;
    return static_cast<double>(ticks - k2020) / 1e7;
}

// Milliseconds since local midnight, on the clock the log's time stamps use.
long LocalMillisecondOfDay()
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    return ((now.wHour * 60L + now.wMinute) * 60L + now.wSecond) * 1000L + now.wMilliseconds;
}

// Holds the scan until the driver opens the gate, so that scans in several
// processes start together rather than a process start-up apart.
bool WaitAtGate(const wchar_t* gateName)
{
    UniqueHandle gate(::CreateEventW(nullptr, TRUE, FALSE, gateName));
    if (!gate)
    {
        return false;
    }
    std::fprintf(stderr, "READY\n");
    std::fflush(stderr);
    return ::WaitForSingleObject(gate.get(), 120000) == WAIT_OBJECT_0;
}

int RunScan(const wchar_t* dllPath, const wchar_t* channel, const wchar_t* gateName)
{
    UniqueModule module(::LoadLibraryW(dllPath));
    Api api;
    if (!module || !api.Bind(module.get()))
    {
        std::fprintf(stderr, "brisko_bench_e2e: cannot load %ls\n", dllPath);
        return 2;
    }
    void* server = api.createServer();
    wchar_t* token = nullptr;
    if (server == nullptr || !api.getSessionToken(server, &token) || token == nullptr)
    {
        std::fprintf(stderr, "brisko_bench_e2e: no session token\n");
        return 2;
    }
    void* client = api.createClient();
    ScanOptions options = {};
    if (gateName != nullptr && !WaitAtGate(gateName))
    {
        std::fprintf(stderr, "brisko_bench_e2e: the gate never opened\n");
        return 2;
    }
    LARGE_INTEGER frequency = {};
    LARGE_INTEGER start = {};
    LARGE_INTEGER end = {};
    ::QueryPerformanceFrequency(&frequency);
    const long calledAt = LocalMillisecondOfDay();
    const double wallStart = WallSeconds();
    ::QueryPerformanceCounter(&start);
    const bool scanned = client != nullptr && api.scan(client, token, channel, 1, false, &options);
    ::QueryPerformanceCounter(&end);
    const double wallEnd = WallSeconds();
    const long returnedAt = LocalMillisecondOfDay();

    api.destroyClient(client);
    api.releaseSessionToken(server, token);
    ::HeapFree(::GetProcessHeap(), 0, token);
    api.destroyServer(server);

    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof(memory));
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
    std::fprintf(stderr, "E2E\t%.6f\t%llu\t%d\t%lu\t%ld\t%ld\t%.6f\t%.6f\n", seconds,
                 static_cast<unsigned long long>(memory.PeakWorkingSetSize), scanned ? 1 : 0,
                 static_cast<unsigned long>(::GetCurrentProcessId()), calledAt, returnedAt, wallStart, wallEnd);
    return scanned ? 0 : 1;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wstring(argv[1]) == L"--stop")
    {
        return SetStopEvent(argv[2]);
    }
    if (argc != 3 && argc != 4)
    {
        std::fprintf(stderr, "usage: brisko_bench_e2e.exe DLL CHANNEL [GATE] | --stop EVENT\n");
        return 2;
    }
    return RunScan(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
}

// B6: one scan through the real exports, as a host runs it, with whatever
// scenario ZELNOR_SIM_SCENARIO names. Prints the time the Scan export took
// and this host's peak working set.
//
// brisko_bench_e2e.exe DLL CHANNEL     runs one scan on CHANNEL
// brisko_bench_e2e.exe --stop NAME     sets the named event (stops a console)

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

int RunScan(const wchar_t* dllPath, const wchar_t* channel)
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
    LARGE_INTEGER frequency = {};
    LARGE_INTEGER start = {};
    LARGE_INTEGER end = {};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    const bool scanned = client != nullptr && api.scan(client, token, channel, 1, false, &options);
    ::QueryPerformanceCounter(&end);

    api.destroyClient(client);
    api.releaseSessionToken(server, token);
    ::HeapFree(::GetProcessHeap(), 0, token);
    api.destroyServer(server);

    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof(memory));
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
    std::fprintf(stderr, "E2E\t%.6f\t%llu\t%d\n", seconds, static_cast<unsigned long long>(memory.PeakWorkingSetSize),
                 scanned ? 1 : 0);
    return scanned ? 0 : 1;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wstring(argv[1]) == L"--stop")
    {
        return SetStopEvent(argv[2]);
    }
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: brisko_bench_e2e.exe DLL CHANNEL | --stop EVENT\n");
        return 2;
    }
    return RunScan(argv[1], argv[2]);
}

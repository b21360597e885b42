// A host process for tests that need one of a given name or configuration.
// Copied under other names, it logs through the runtime exactly as a real
// host of that name would.
//
//   probe log LEVEL TEXT          one message through Logger::Log
//   probe fill LEVEL BYTES        messages until about BYTES of log were written
//   probe fileexists PATH         Win32FileExists; exit code 1 when it exists
//   probe dll PATH LEVEL TEXT     loads a DLL carrying the runtime and logs through it
//   probe idle                    only starts the logger
//   probe burst COUNT EVENT       waits for the named event, then logs COUNT
//                                 numbered records as fast as it can

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "logging/Logger.h"

#include <cwchar>
#include <string>

namespace
{
int Fill(int level, unsigned long bytes)
{
    const std::wstring filler(200, L'x');
    unsigned long written = 0;
    for (unsigned long i = 0; written < bytes; ++i)
    {
        Logger::Log(level, L"fill %lu %s", i, filler.c_str());
        written += 2 * 260;
    }
    return 0;
}

// The record carries its number at both ends, so that a reader can tell a
// whole record from one that another write cut into.
int Burst(unsigned long count, const wchar_t* eventName)
{
    UniqueHandle start(::OpenEventW(SYNCHRONIZE, FALSE, eventName));
    if (!start || ::WaitForSingleObject(start.get(), 60000) != WAIT_OBJECT_0)
    {
        return 5;
    }
    const std::wstring filler(120, L'b');
    for (unsigned long i = 0; i < count; ++i)
    {
        Logger::Log(2, L"burst %lu %s end %lu", i, filler.c_str(), i);
    }
    return 0;
}

int LogThroughDll(const wchar_t* path, int level, const wchar_t* text)
{
    UniqueModule module(::LoadLibraryW(path));
    if (!module)
    {
        return 3;
    }
    using ProbeLog = void (*)(int, const wchar_t*);
    auto log = reinterpret_cast<ProbeLog>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "ProbeLog")));
    if (log == nullptr)
    {
        return 4;
    }
    log(level, text);
    return 0;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"log" && argc == 4)
    {
        Logger::Log(_wtoi(argv[2]), L"%s", argv[3]);
        return 0;
    }
    if (command == L"fill" && argc == 4)
    {
        return Fill(_wtoi(argv[2]), std::wcstoul(argv[3], nullptr, 10));
    }
    if (command == L"fileexists" && argc == 3)
    {
        return ExCommon::Win32FileExists(argv[2]) ? 1 : 0;
    }
    if (command == L"dll" && argc == 5)
    {
        return LogThroughDll(argv[2], _wtoi(argv[3]), argv[4]);
    }
    if (command == L"burst" && argc == 4)
    {
        return Burst(std::wcstoul(argv[2], nullptr, 10), argv[3]);
    }
    if (command == L"idle")
    {
        Logger::Instance();
        return 0;
    }
    return 2;
}

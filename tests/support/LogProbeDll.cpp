// A DLL that carries the runtime, so that tests can watch the logger as a
// module inside someone else's process.

#include "logging/Logger.h"

#include <windows.h>

extern "C" __declspec(dllexport) void ProbeLog(int level, const wchar_t* text)
{
    Logger::Log(level, L"%s", text);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

#include <windows.h>

// Loading does no work of the library's own: instances are made and torn down
// only by the Create and Destroy exports.
//
// Once loaded, the library stays until the process ends. It links the C++
// runtime and its thread library statically, and these cannot give back what
// they took for a thread that used them (a thread handle, an event, two
// semaphores, a TLS slot and some heap per unload), so a host that loaded and
// unloaded the library repeatedly would run out of TLS slots after about a
// thousand rounds. Pinned, a second LoadLibrary finds the same module and the
// cost is paid once.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        HMODULE pinned = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(instance), &pinned);
    }
    return TRUE;
}

#include "api/StaticRuntime.h"

#include <windows.h>

// Loading and unloading do no work of the library's own: instances are made
// and torn down only by the Create and Destroy exports, and the module's
// statics (the logger, which closes its file) go when the host frees it.
// What is left here is the statically linked runtime's own housekeeping; a
// process without a free TLS slot cannot give each thread its own exception
// state, so the library refuses to load there.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        return StaticRuntime::ReadyForThreads() ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH)
    {
        StaticRuntime::NoteProcessDetach(reserved);
    }
    else if (reason == DLL_THREAD_DETACH)
    {
        StaticRuntime::NoteThreadDetach();
    }
    return TRUE;
}

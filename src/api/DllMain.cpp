#include <windows.h>

// Loading and unloading do no work of the library's own: instances are made
// and torn down only by the Create and Destroy exports.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

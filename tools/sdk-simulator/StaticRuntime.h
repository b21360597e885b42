#pragma once

#include <windows.h>

namespace __gnu_cxx
{
// libstdc++'s release of its emergency exception pool.
void __freeres() noexcept; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libstdc++'s name
} // namespace __gnu_cxx

namespace StaticRuntime
{
// The simulator links the C++ runtime statically, so it carries its own copy
// of the runtime's emergency exception pool: about 71 KiB taken from the
// process heap when the library loads and never given back. Brisko loads and
// unloads the SDK with every client, so the host would lose that much per
// client. Called from DllMain's process detach; when the process is ending
// (reserved is not null) the heap goes with it and nothing is done.
inline void ReleaseOnUnload(LPVOID reserved) noexcept
{
#if defined(__GLIBCXX__)
    if (reserved == nullptr)
    {
        __gnu_cxx::__freeres();
    }
#else
    (void)reserved;
#endif
}
} // namespace StaticRuntime

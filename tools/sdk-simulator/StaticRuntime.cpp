#include "StaticRuntime.h"

#include <cstdlib>

namespace __gnu_cxx
{
// libstdc++'s release of its emergency exception pool.
void __freeres() noexcept; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libstdc++'s name
} // namespace __gnu_cxx

namespace
{
bool g_freedByHost = false;

void ReleasePool()
{
#if defined(__GLIBCXX__)
    if (g_freedByHost)
    {
        __gnu_cxx::__freeres();
    }
#endif
}

// Runs before any other static constructor of the library, so the release is
// registered first and, the registrations running in reverse, after every
// static destructor.
__attribute__((constructor(101))) void RegisterPoolRelease()
{
    // Without the registration the pool is simply not given back.
    (void)std::atexit(&ReleasePool);
}
} // namespace

namespace StaticRuntime
{
void NoteProcessDetach(LPVOID reserved) noexcept
{
    g_freedByHost = reserved == nullptr;
}
} // namespace StaticRuntime

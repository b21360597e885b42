#pragma once

// Giving back what the statically linked C and C++ runtimes take for
// themselves, so that a host can free Brisko.dll and load it again without
// losing anything.

#include <windows.h>

namespace StaticRuntime
{
// From DllMain's process attach: false when the per-thread exception state
// has no TLS slot, and the load must fail.
bool ReadyForThreads() noexcept;

// From DllMain's process detach, before the runtime's own teardown: whether
// the host freed the library (reserved null) or the process is ending.
void NoteProcessDetach(LPVOID reserved) noexcept;

// From DllMain's thread detach: the ending thread's exception state.
void NoteThreadDetach() noexcept;
} // namespace StaticRuntime

#pragma once

#include <windows.h>

namespace StaticRuntime
{
// The stand-ins link the C++ runtime statically, so each carries its own copy
// of the runtime's emergency exception pool: about 71 KiB taken from the
// process heap when the library loads and never given back. Brisko loads and
// unloads the SDK with every client, so the host would lose that much per
// client. The pool goes back as the very last step of an unload, after every
// static destructor of the library (which may still throw and catch); when
// the process is ending (reserved is not null) the heap goes with it and
// nothing is done. Called from DllMain's process detach.
void NoteProcessDetach(LPVOID reserved) noexcept;
} // namespace StaticRuntime

#pragma once

// Memory that runs out on request, for the client tests: this executable's
// operator new fails once on the thread named here. Only code linked into the
// test executable allocates through it (a client built from the library's
// sources), not Brisko.dll or the SDK simulator.

#include <windows.h>

// The next allocation of `thread` throws std::bad_alloc, once; 0 disarms.
void FailNextAllocationOn(DWORD thread);

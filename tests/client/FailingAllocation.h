#pragma once

// Memory that runs out on request, for the client tests: this executable's
// operator new fails once on the thread named here. Only code linked into the
// test executable allocates through it (a client built from the library's
// sources), not Brisko.dll or the SDK simulator.

#include <windows.h>

#include <vector>

// The next allocation of `thread` throws std::bad_alloc, once; 0 disarms
// (this and FailEveryAllocationOn).
void FailNextAllocationOn(DWORD thread);

// Every second allocation of these threads (up to eight) throws until
// disarmed: for threads the library starts, whose roles the test cannot tell,
// running code that absorbs a failure in one step and allocates again in the
// next.
void FailEverySecondAllocationOn(const std::vector<DWORD>& threads);

// The threads of this process, as the system lists them.
std::vector<DWORD> ProcessThreads();

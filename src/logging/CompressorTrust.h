#pragma once

// Whether this process may start the suite's compressor. The compressor runs
// with the host's own account, and the service host is LocalSystem while
// ordinary users may create files and folders under ProgramData: a program
// that another account could have written or replaced is never started.

#include <string>

// Why the program at `executable` must not be started; empty when it may.
// Its folder must exist, and both the folder and the program (when present:
// a missing program simply fails to start) must be owned by SYSTEM,
// Administrators, TrustedInstaller or the account this process runs as, with
// no access-control entry that lets any other account write, append, delete,
// or change the owner or the DACL. A null DACL lets everyone do all of that.
std::wstring CompressorRefusal(const std::wstring& executable);

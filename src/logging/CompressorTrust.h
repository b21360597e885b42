#pragma once

// Whether this process may start the suite's compressor. The compressor runs
// with the host's own account, and the service host is LocalSystem while
// ordinary users may create files and folders under ProgramData: a program
// that another account could have written or replaced is never started.

#include "common/Handles.h"
#include "common/SecurePath.h"

#include <string>

// The checked compressor, held for its start: every folder from the volume
// root down and the program itself stay open without write or delete
// sharing, so that nothing can be swapped in between the check and the start.
struct CompressorHold
{
    SecurePath::HeldFolders folders;
    UniqueFile program;
};

// Why the program at `executable` must not be started; empty when it may.
//
// A privileged host (SecurePath::IsPrivilegedHost) checks every folder from
// the volume root down: no reparse point, a trusted owner, and no untrusted
// account that may remove, replace or re-permission what a folder holds (nor
// add to the program's own folder, where a planted library would be loaded);
// the program must exist, be no reparse point, have a trusted owner, let no
// untrusted account write, append, delete or re-permission it, and be where
// its path says. On success `hold`, when given, keeps it all open.
//
// Any other host checks, by path, the program's folder (which must exist) and
// the program when present, for a trusted owner and untrusted writers.
std::wstring CompressorRefusal(const std::wstring& executable, CompressorHold* hold = nullptr);

#pragma once

// Finding and loading the optimiser SDK library, shared by the server and the
// client instances.

#include "common/Handles.h"

#include <windows.h>

#include <string>
#include <vector>

// The folder in which the SDK vendor installed its library; possibly empty.
std::wstring GetHelvorSDKFolder();

// Puts `searchFolders` at the front of PATH in their written order, taking
// out the entries further back that name the same folders (compared without
// letter case, quotes or a trailing backslash), then loads the SDK library by
// its full path. Its own dependencies are searched for beside it, in
// `searchFolders` (added for this load only) and in the system folder. On
// failure logs the owner's "does not exist" or "LoadLibrary failed" line and
// returns an empty module.
UniqueModule LoadSdkLibrary(const wchar_t* owner, const std::vector<std::wstring>& searchFolders);

// Looks one export up by name into a typed function pointer (null when absent).
template <typename Function>
void ResolveSdkFunction(HMODULE module, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

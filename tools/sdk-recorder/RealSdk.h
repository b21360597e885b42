#pragma once

// The real optimiser SDK behind the recorder: found beside the recorder under
// the name zelnor_api64.real.dll, or at the full path that ZELNOR_REC_SDK
// names, loaded at the first call (never from DllMain, under the loader lock)
// and given back when the recorder is unloaded.

#include "sdk/SdkContract.h"

#include <windows.h>

#include <string>

namespace rec
{
struct SdkTable
{
    PFN_createAccount createAccount = nullptr;
    PFN_deleteAccount deleteAccount = nullptr;
    PFN_suspendAccount suspendAccount = nullptr;
    PFN_resumeAccount resumeAccount = nullptr;
    PFN_changeAccountID changeAccountID = nullptr;
    PFN_getSessionToken getSessionToken = nullptr;
    PFN_releaseSessionToken releaseSessionToken = nullptr;
    PFN_getAccountStatus getAccountStatus = nullptr;
    PFN_addLocalComputerToAccount addLocalComputerToAccount = nullptr;
    PFN_scan scan = nullptr;
    PFN_clean clean = nullptr;
    PFN_setDebugLogPath setDebugLogPath = nullptr;
    PFN_setDebugLogLevel setDebugLogLevel = nullptr;
    PFN_getComputerList getComputerList = nullptr;
    PFN_releaseComputerList releaseComputerList = nullptr;
    PFN_getLastComputerScanStatistics getLastComputerScanStatistics = nullptr;
    PFN_getComputerStatistics getComputerStatistics = nullptr;
    PFN_getComputerMonthlyStatistics getComputerMonthlyStatistics = nullptr;
    PFN_invalidateSessionToken invalidateSessionToken = nullptr;
    PFN_getLocalComputerID getLocalComputerID = nullptr;
    PFN_releaseComputerID releaseComputerID = nullptr;
    PFN_setComputerName setComputerName = nullptr;
    PFN_getComputerScanDetails getComputerScanDetails = nullptr;
    PFN_releaseScanDetails releaseScanDetails = nullptr;
};

// Set from DllMain: the recorder's own module.
void SetOwnModule(HMODULE module) noexcept;
std::wstring OwnFolder();

// Where the real SDK is looked for.
std::wstring RealSdkPath();
// Every function resolved, or null when the real SDK cannot be loaded, lacks
// a function, or is the recorder itself.
const SdkTable* RealSdk() noexcept;
// On unload the real SDK goes too; when the process ends it is left alone.
void ReleaseRealSdk(LPVOID reserved) noexcept;
} // namespace rec

/*
 * Loads the real SDK library on the first call to RealSdk and resolves its exports into one shared
 * table. Callers get that table only when every export was found. The library's path comes from
 * ZELNOR_REC_SDK, which is accepted only as an absolute path, or else from a fixed file name in
 * the recorder's own folder. SetOwnModule has to run before the first load so that both the folder
 * lookup and the check against loading the recorder itself see the right module. ReleaseRealSdk
 * frees the library and clears the table's availability.
 */
#include "RealSdk.h"

#include "Environment.h"

namespace rec
{
namespace
{
// Null until SetOwnModule; GetModuleFileNameW then reports the process's executable instead.
HMODULE g_own = nullptr;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
HMODULE g_real = nullptr;
SdkTable g_table;
// True only when the library loaded and all exports resolved; RealSdk hands out g_table on nothing
// less.
bool g_complete = false;

template <typename Function> bool Resolve(HMODULE module, const char* name, Function& target)
{
    // The pointer passes through void* so that FARPROC can be cast to each slot's own function
    // type.
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return target != nullptr;
}

bool ResolveAll(HMODULE module, SdkTable& table)
{
    // &= instead of && keeps resolving after a miss, so every slot is filled or set to null.
    bool all = true;
    all &= Resolve(module, "createAccount", table.createAccount);
    all &= Resolve(module, "deleteAccount", table.deleteAccount);
    all &= Resolve(module, "suspendAccount", table.suspendAccount);
    all &= Resolve(module, "resumeAccount", table.resumeAccount);
    all &= Resolve(module, "changeAccountID", table.changeAccountID);
    all &= Resolve(module, "getSessionToken", table.getSessionToken);
    all &= Resolve(module, "releaseSessionToken", table.releaseSessionToken);
    all &= Resolve(module, "getAccountStatus", table.getAccountStatus);
    all &= Resolve(module, "addLocalComputerToAccount", table.addLocalComputerToAccount);
    all &= Resolve(module, "scan", table.scan);
    all &= Resolve(module, "clean", table.clean);
    all &= Resolve(module, "setDebugLogPath", table.setDebugLogPath);
    all &= Resolve(module, "setDebugLogLevel", table.setDebugLogLevel);
    all &= Resolve(module, "getComputerList", table.getComputerList);
    all &= Resolve(module, "releaseComputerList", table.releaseComputerList);
    all &= Resolve(module, "getLastComputerScanStatistics", table.getLastComputerScanStatistics);
    all &= Resolve(module, "getComputerStatistics", table.getComputerStatistics);
    all &= Resolve(module, "getComputerMonthlyStatistics", table.getComputerMonthlyStatistics);
    all &= Resolve(module, "invalidateSessionToken", table.invalidateSessionToken);
    all &= Resolve(module, "getLocalComputerID", table.getLocalComputerID);
    all &= Resolve(module, "releaseComputerID", table.releaseComputerID);
    all &= Resolve(module, "setComputerName", table.setComputerName);
    all &= Resolve(module, "getComputerScanDetails", table.getComputerScanDetails);
    all &= Resolve(module, "releaseScanDetails", table.releaseScanDetails);
    return all;
}

// Runs once through InitOnceExecuteOnce and always reports success, so a failed load is not tried
// again; failure shows only as g_complete false.
BOOL CALLBACK LoadOnce(PINIT_ONCE, PVOID, PVOID*)
{
    try
    {
        const std::wstring path = RealSdkPath();
        // A full path, so that the search order can never pick the recorder again.
        g_real = path.empty() ? nullptr : ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (g_real != nullptr && g_real == g_own)
        {
            // The recorder found itself: forwarding would call itself forever.
            ::FreeLibrary(g_real);
            g_real = nullptr;
        }
        g_complete = g_real != nullptr && ResolveAll(g_real, g_table);
    }
    catch (...)
    {
        g_complete = false;
    }
    return TRUE;
}
} // namespace

void SetOwnModule(HMODULE module) noexcept
{
    g_own = module;
}

std::wstring OwnFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = ::GetModuleFileNameW(g_own, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
        {
            return std::wstring();
        }
        // A length equal to the buffer size means the name was cut, so the buffer doubles and the
        // call repeats.
        if (length < path.size())
        {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // The folder is returned without its final separator; with no separator at all the result is
    // empty.
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

namespace
{
// A drive and its root ("C:\...") or a share ("\\server\..."): a name that
// is relative to a current folder, or to the current drive, would be
// searched for or resolved against whatever folder the host stands in.
bool IsAbsolutePath(const std::wstring& path)
{
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // "C:\x" passes; "C:x", which is relative to drive C's current folder, does not.
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && separator(path[2]);
    // "\\server\share" passes; a third separator, as in "\\\x", is refused.
    const bool share = path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
    return drive || share;
}
} // namespace

std::wstring RealSdkPath()
{
    std::wstring named = EnvironmentText(L"ZELNOR_REC_SDK");
    if (!named.empty())
    {
        // Refused rather than looked for anywhere: no real SDK, every call fails.
        return IsAbsolutePath(named) ? named : std::wstring();
    }
    const std::wstring folder = OwnFolder();
    // With no folder known, the path is empty and LoadOnce loads nothing.
    return folder.empty() ? std::wstring() : folder + L"\\zelnor_api64.real.dll";
}

const SdkTable* RealSdk() noexcept
{
    ::InitOnceExecuteOnce(&g_once, LoadOnce, nullptr, nullptr);
    return g_complete ? &g_table : nullptr;
}

void ReleaseRealSdk(LPVOID reserved) noexcept
{
    // A null reserved is required, and the recorder's own handle is never freed here.
    if (reserved == nullptr && g_real != nullptr && g_real != g_own)
    {
        ::FreeLibrary(g_real);
        g_real = nullptr;
        g_complete = false;
    }
}
} // namespace rec

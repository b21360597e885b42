#include "config/InstallFolders.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "common/SecurePath.h"
#include "config/Reg.h"
#include "config/W32SecAttr.h"
#include "logging/Logger.h"

#include <shlobj.h>

#include <memory>

namespace
{
constexpr wchar_t kSuiteKey[] = L"SOFTWARE\\Ardentis";
constexpr wchar_t kInstallPath[] = L"InstallPath";
constexpr wchar_t kAgentKey[] = L"SOFTWARE\\WOW6432Node\\DADive";
constexpr wchar_t kAgentService[] = L"QXSVC";

// One per process. Clients of several threads may be created while another
// client scans and its logger reads the logs folder, so every read and write
// of an entry holds the lock; a std::wstring written while another thread
// copies it corrupts the heap.
struct FolderCache
{
    bool primed = false;
    std::wstring root;
    std::wstring ardentis;
    std::wstring antiVirus;
    std::wstring webFilter;
    std::wstring backup;
    std::wstring brisko;
    std::wstring velmora;
    std::wstring vpn;
    std::wstring scam;
    std::wstring config;
    std::wstring logs;
    std::wstring language;
};

FolderCache g_cache;
// Guards the entries. Lookups never run under it: they log, and the logger
// reads the logs folder through this cache.
SRWLOCK g_cacheLock = SRWLOCK_INIT;
// Lets one thread at a time prime the cache, so that the lookups (and the
// agent folder's service query and warning lines) run once per process.
SRWLOCK g_primeLock = SRWLOCK_INIT;

class SharedLock
{
public:
    explicit SharedLock(SRWLOCK& lock) noexcept : m_lock(lock) { ::AcquireSRWLockShared(&m_lock); }
    ~SharedLock() { ::ReleaseSRWLockShared(&m_lock); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SRWLOCK& m_lock;
};

class ExclusiveLock
{
public:
    explicit ExclusiveLock(SRWLOCK& lock) noexcept : m_lock(lock) { ::AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ::ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

std::wstring Read(const std::wstring FolderCache::*entry)
{
    SharedLock lock(g_cacheLock);
    return g_cache.*entry;
}

void Store(std::wstring FolderCache::*entry, std::wstring value)
{
    ExclusiveLock lock(g_cacheLock);
    if ((g_cache.*entry).empty())
    {
        (g_cache.*entry).swap(value);
    }
}

std::wstring ReadSuiteValue(const wchar_t* subkey, const wchar_t* name)
{
    std::wstring value;
    Reg key;
    if (key.Open(HKEY_LOCAL_MACHINE, subkey, KEY_READ))
    {
        key.GetString(name, value);
        key.Close();
    }
    return value;
}

std::wstring ProductFolder(const wchar_t* product)
{
    return ReadSuiteValue((std::wstring(kSuiteKey) + L"\\" + product).c_str(), kInstallPath);
}

// An entry that holds a value is returned as it is; an empty one is looked up
// afresh and not stored.
template <typename Lookup>
std::wstring Cached(std::wstring FolderCache::*entry, Lookup lookup)
{
    std::wstring value = Read(entry);
    return value.empty() ? lookup() : value;
}

std::wstring ReadArdentisInstallFolder() { return ReadSuiteValue(kSuiteKey, kInstallPath); }

std::wstring ComputeConfigFolder()
{
    const std::wstring install = GetArdentisInstallFolder();
    return install.empty() ? std::wstring() : ExCommon::AddBackslash(install) + L"Config";
}

std::wstring ComputeLogsFolder() { return ExCommon::AddBackslash(GetArdentisKvrDataFolder()) + L"Logs"; }

// The agent installer records its executable; the folder is what holds it.
std::wstring AgentFolderFromRegistry()
{
    std::wstring folder = ReadSuiteValue(kAgentKey, L"InstallDir");
    if (!folder.empty() && ExCommon::EndsWith(ExCommon::ToLower(folder), L".exe"))
    {
        ExCommon::ReplaceAll(folder, ExCommon::FilePathToFileNameWithExt(folder), L"");
        folder = ExCommon::RemoveTrailingBackslash(folder);
    }
    return folder;
}

std::wstring AgentFolderFromService(const std::wstring& fallback)
{
    std::wstring image = GetServiceImagePath(kAgentService);
    if (image.empty())
    {
        if (Logger::Level() <= 3)
        {
            Logger::Log(3, L"GetVelmoraInstallFolder: no service path was located");
        }
        return fallback;
    }
    ExCommon::ReplaceAll(image, L"\"", L"");
    std::wstring folder;
    ExCommon::MoveUpFolder(image, 1, folder);
    folder = ExCommon::RemoveTrailingBackslash(folder);
    if (Logger::Level() <= 6)
    {
        Logger::Log(6, L"GetVelmoraInstallFolder: Final path from service:%s", folder.c_str());
    }
    return folder;
}

std::wstring ComputeVelmoraInstallFolder()
{
    ExCommon::Is64BitOS();
    std::wstring folder = AgentFolderFromRegistry();
    if (!folder.empty() && ExCommon::IsDirectory(folder))
    {
        return folder;
    }
    if (Logger::Level() <= 3)
    {
        Logger::Log(3,
                    L"GetVelmoraInstallFolder: Path:%s was missing from regsitry or does not exist, will try to "
                    L"locate via service path.",
                    folder.c_str());
    }
    return AgentFolderFromService(folder);
}

// Both configuration queries follow the same protocol: ask for the size (the
// call fails with ERROR_INSUFFICIENT_BUFFER), then read into a buffer of it.
template <typename Query>
std::unique_ptr<BYTE[]> QuerySized(Query query)
{
    DWORD needed = 0;
    if (query(nullptr, 0, &needed) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
    {
        return nullptr;
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[needed]());
    if (!buffer || !query(buffer.get(), needed, &needed))
    {
        return nullptr;
    }
    return buffer;
}
} // namespace

std::wstring GetServiceImagePath(const wchar_t* serviceName)
{
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
    {
        return std::wstring();
    }
    UniqueServiceHandle service(::OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_CONFIG));
    if (!service)
    {
        return std::wstring();
    }
    const auto config = QuerySized([&](BYTE* buffer, DWORD size, DWORD* needed) {
        return ::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), size,
                                     needed) != FALSE;
    });
    const auto description = QuerySized([&](BYTE* buffer, DWORD size, DWORD* needed) {
        return ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer, size, needed) != FALSE;
    });
    if (!config || !description)
    {
        return std::wstring();
    }
    const wchar_t* image = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.get())->lpBinaryPathName;
    return image != nullptr ? std::wstring(image) : std::wstring();
}

// The lookups run once per process: a later client finds the cache primed,
// even where an entry came out empty, and asks neither the registry nor the
// service manager again.
void InitFolderCache()
{
    ExclusiveLock prime(g_primeLock);
    {
        SharedLock lock(g_cacheLock);
        if (g_cache.primed)
        {
            return;
        }
    }
    Store(&FolderCache::root, ReadSuiteValue(kSuiteKey, L"RootPath"));
    Store(&FolderCache::ardentis, ReadArdentisInstallFolder());
    Store(&FolderCache::antiVirus, ProductFolder(L"Anti-Virus"));
    Store(&FolderCache::webFilter, ProductFolder(L"WebFilter"));
    Store(&FolderCache::backup, ProductFolder(L"Backup"));
    Store(&FolderCache::brisko, ProductFolder(L"Brisko"));
    Store(&FolderCache::velmora, ComputeVelmoraInstallFolder());
    Store(&FolderCache::vpn, ProductFolder(L"VPN"));
    Store(&FolderCache::scam, ProductFolder(L"Scam"));
    Store(&FolderCache::config, ComputeConfigFolder());
    Store(&FolderCache::logs, ComputeLogsFolder());
    Store(&FolderCache::language, ReadSuiteValue(kSuiteKey, L"Lang"));
    ExclusiveLock lock(g_cacheLock);
    g_cache.primed = true;
}

void ResetFolderCache()
{
    ExclusiveLock prime(g_primeLock);
    FolderCache empty;
    ExclusiveLock lock(g_cacheLock);
    std::swap(g_cache, empty);
}

std::wstring GetArdentisInstallFolder() { return Cached(&FolderCache::ardentis, ReadArdentisInstallFolder); }
std::wstring GetAntiVirusInstallFolder()
{
    return Cached(&FolderCache::antiVirus, [] { return ProductFolder(L"Anti-Virus"); });
}
std::wstring GetWebFilterInstallFolder()
{
    return Cached(&FolderCache::webFilter, [] { return ProductFolder(L"WebFilter"); });
}
std::wstring GetBriskoInstallFolder()
{
    return Cached(&FolderCache::brisko, [] { return ProductFolder(L"Brisko"); });
}
std::wstring GetVelmoraInstallFolder() { return Cached(&FolderCache::velmora, ComputeVelmoraInstallFolder); }
std::wstring GetConfigFolder() { return Cached(&FolderCache::config, ComputeConfigFolder); }
std::wstring GetLogsFolder() { return Cached(&FolderCache::logs, ComputeLogsFolder); }

// The language is the one entry that a lookup stores by itself once found.
std::wstring GetLanguage()
{
    std::wstring language = Read(&FolderCache::language);
    if (language.empty())
    {
        language = ReadSuiteValue(kSuiteKey, L"Lang");
        Store(&FolderCache::language, language);
    }
    return language;
}

std::wstring GetCommonAppDataFolder()
{
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
    {
        return std::wstring();
    }
    return folder;
}

std::wstring GetArdentisKvrDataFolder()
{
    const std::wstring common = GetCommonAppDataFolder();
    return common.empty() ? std::wstring() : ExCommon::AddBackslash(common) + L"ArdentisKvr";
}

std::wstring GetStoredDataFolder() { return ExCommon::AddBackslash(GetArdentisKvrDataFolder()) + L"StoredData"; }
std::wstring GetStoredDataLogsFolder() { return ExCommon::AddBackslash(GetStoredDataFolder()) + L"Logs"; }
std::wstring GetBriskoSDKLogFolder() { return ExCommon::AddBackslash(GetLogsFolder()) + L"BriskoSDK"; }

namespace
{
// Made with its DACL in the creating call: set afterwards by path, the DACL
// would go wherever the path leads by then.
void CreateStoredDataFolderByPath(const std::wstring& folder, SECURITY_ATTRIBUTES* security)
{
    ExCommon::CreateFolderTree(folder.substr(0, folder.rfind(L'\\')));
    if (!::CreateDirectoryW(folder.c_str(), security))
    {
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES)
        {
            ::SetFileAttributesW(folder.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
    }
}
} // namespace

std::wstring EnsureStoredDataFolder(std::wstring* refusal)
{
    std::wstring folder = GetStoredDataFolder();
    const bool privileged = SecurePath::IsPrivilegedHost();
    if (!privileged && ExCommon::IsDirectory(folder))
    {
        return folder;
    }
    W32SecAttr security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (security.Create(GENERIC_ALL, 0x1F01FF, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT))
    {
        attributes = security.Attributes();
    }
    if (!privileged)
    {
        CreateStoredDataFolderByPath(folder, attributes);
        return folder;
    }
    SecurePath::HeldFolders held;
    const std::wstring why =
        held.Hold(folder, GetCommonAppDataFolder(), SecurePath::FolderRule::OwnerOnly, true, attributes);
    if (!why.empty())
    {
        const std::wstring line = L"EnsureStoredDataFolder - " + folder + L" refused: " + why;
        if (refusal != nullptr)
        {
            *refusal = line;
        }
        else
        {
            Logger::Log(4, L"%s", line.c_str());
        }
    }
    return folder;
}

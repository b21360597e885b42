#include "sdk/SdkLoader.h"

#include "common/ExCommon.h"
#include "config/Reg.h"
#include "logging/Logger.h"

#include <algorithm>

namespace
{
constexpr wchar_t kSdkKeyWow[] = L"SOFTWARE\\WOW6432Node\\Helvane\\PC Brisko";
constexpr wchar_t kSdkKey[] = L"SOFTWARE\\Helvane\\PC Brisko";

std::wstring ReadAppDir(const wchar_t* subkey)
{
    std::wstring folder;
    Reg key;
    if (key.Open(HKEY_LOCAL_MACHINE, subkey, KEY_READ))
    {
        key.GetString(L"AppDir", folder);
    }
    return folder;
}

bool NamesFolder(const std::wstring& folder) { return !folder.empty() && ExCommon::IsDirectory(folder); }

std::wstring SdkFileName()
{
    return ExCommon::Is64BitOS() ? L"zelnor_api64.dll" : L"zelnor_api.dll";
}

// One PATH entry as a folder to compare: without quotes or a trailing
// backslash, lower-cased.
std::wstring FolderKey(std::wstring folder)
{
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
    {
        folder = folder.substr(1, folder.size() - 2);
    }
    while (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':')
    {
        folder.pop_back();
    }
    return ExCommon::ToLower(folder);
}

// PATH split at its separators, empty entries kept, so that what is not
// ours goes back exactly as it was.
std::vector<std::wstring> PathEntries(const std::wstring& path)
{
    std::vector<std::wstring> entries;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find(L';', start);
        end = end == std::wstring::npos ? path.size() : end;
        entries.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// The folders to search, once each and in their written order; empty folders
// name nothing to search.
std::vector<std::wstring> DistinctFolders(const std::vector<std::wstring>& folders, std::vector<std::wstring>& keys)
{
    std::vector<std::wstring> distinct;
    for (const std::wstring& folder : folders)
    {
        const std::wstring key = FolderKey(folder);
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
        {
            distinct.push_back(folder);
            keys.push_back(key);
        }
    }
    return distinct;
}

bool PathStartsWith(const std::vector<std::wstring>& entries, const std::vector<std::wstring>& keys)
{
    if (entries.size() < keys.size())
    {
        return false;
    }
    for (size_t i = 0; i < keys.size(); ++i)
    {
        if (FolderKey(entries[i]) != keys[i])
        {
            return false;
        }
    }
    return true;
}

// The instance's folders must be searched first, in their written order,
// whatever an earlier instance left there (a server whose SDK folder failed
// stands in front otherwise). A service creates clients all day: a folder
// that PATH holds further back is moved to the front rather than added
// again, so PATH never grows towards its limit.
void PutFoldersFirstOnPath(const std::vector<std::wstring>& folders)
{
    std::vector<std::wstring> keys;
    const std::vector<std::wstring> ours = DistinctFolders(folders, keys);
    const std::wstring path = ExCommon::GetEnv(L"PATH");
    const std::vector<std::wstring> entries = PathEntries(path);
    if (ours.empty() || PathStartsWith(entries, keys))
    {
        return;
    }
    std::wstring rest;
    bool first = true;
    for (const std::wstring& entry : entries)
    {
        if (std::find(keys.begin(), keys.end(), FolderKey(entry)) != keys.end())
        {
            continue;
        }
        rest += first ? L"" : L";";
        rest += entry;
        first = false;
    }
    ExCommon::SetPathWithFoldersFirst(ours, rest);
}

// AddDllDirectory and RemoveDllDirectory came with the same update as the
// search flags: resolved at run time, so that a system without them still
// loads this library and takes the plain load below.
struct DllDirectoryCalls
{
    using Add = DLL_DIRECTORY_COOKIE(WINAPI*)(PCWSTR);
    using Remove = BOOL(WINAPI*)(DLL_DIRECTORY_COOKIE);

    Add add = nullptr;
    Remove remove = nullptr;

    DllDirectoryCalls()
    {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel != nullptr)
        {
            add = reinterpret_cast<Add>(reinterpret_cast<void*>(::GetProcAddress(kernel, "AddDllDirectory")));
            remove = reinterpret_cast<Remove>(reinterpret_cast<void*>(::GetProcAddress(kernel, "RemoveDllDirectory")));
        }
        if (add == nullptr || remove == nullptr)
        {
            add = nullptr;
            remove = nullptr;
        }
    }
};

// The instance's folders, searched for the SDK's own dependencies during
// one load only, so that no other load of the host process is widened.
// Every AddDllDirectory call adds an entry of its own that only its cookie
// removes: two instances loading at once, even for the same folder, never
// take each other's folder away, and nothing stays added after both.
class LoadSearchFolders
{
public:
    explicit LoadSearchFolders(const std::vector<std::wstring>& folders)
    {
        const DllDirectoryCalls calls;
        m_remove = calls.remove;
        for (const std::wstring& folder : folders)
        {
            // A folder that cannot be added (empty, relative, missing) has
            // nothing to offer the load.
            const DLL_DIRECTORY_COOKIE cookie = calls.add != nullptr && !folder.empty() ? calls.add(folder.c_str())
                                                                                        : nullptr;
            if (cookie != nullptr)
            {
                m_cookies.push_back(cookie);
            }
        }
    }

    ~LoadSearchFolders()
    {
        const DWORD error = ::GetLastError();
        for (DLL_DIRECTORY_COOKIE cookie : m_cookies)
        {
            m_remove(cookie);
        }
        ::SetLastError(error);
    }

    LoadSearchFolders(const LoadSearchFolders&) = delete;
    LoadSearchFolders& operator=(const LoadSearchFolders&) = delete;

private:
    DllDirectoryCalls::Remove m_remove = nullptr;
    std::vector<DLL_DIRECTORY_COOKIE> m_cookies;
};

// The SDK's own dependencies are searched in its folder, in the instance's
// folders and in System32 (and the host's own folder), whether or not the
// host hardened its DLL search (SetDefaultDllDirectories), and never in the
// current folder or the rest of PATH, where a user may have planted a
// library. Only a system that does not know the flags (it refuses them as an
// invalid parameter) loads as before, through PATH; any other failure is the
// SDK's own, and a second, wider search would only run a failing SDK's
// start-up code twice.
HMODULE LoadWithItsDependencies(const std::wstring& path, const std::vector<std::wstring>& searchFolders)
{
    const LoadSearchFolders added(searchFolders);
    HMODULE module =
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER)
    {
        module = ::LoadLibraryW(path.c_str());
    }
    return module;
}

std::wstring JoinFolders(const std::vector<std::wstring>& folders)
{
    std::wstring joined;
    for (const std::wstring& folder : folders)
    {
        if (!folder.empty())
        {
            joined += joined.empty() ? L"" : L"; ";
            joined += folder;
        }
    }
    return joined.empty() ? L"(no folder)" : joined;
}
} // namespace

std::wstring GetHelvorSDKFolder()
{
    std::wstring folder = ReadAppDir(kSdkKeyWow);
    if (NamesFolder(folder))
    {
        Logger::Log(6, L"GetHelvorSDKFolder - Helvor WOW6432Node folder is: %s", folder.c_str());
        return folder;
    }
    Logger::Log(3, L"GetHelvorSDKFolder - Could not find the Helvor folder in WOW6432Node: %s", folder.c_str());
    folder = ReadAppDir(kSdkKey);
    if (NamesFolder(folder))
    {
        Logger::Log(6, L"GetHelvorSDKFolder - Helvor folder is: %s", folder.c_str());
    }
    else
    {
        Logger::Log(3, L"GetHelvorSDKFolder - Could not find the Helvor folder: %s", folder.c_str());
    }
    return folder;
}

UniqueModule LoadSdkLibrary(const wchar_t* owner, const std::vector<std::wstring>& searchFolders)
{
    PutFoldersFirstOnPath(searchFolders);
    const std::wstring fileName = SdkFileName();
    const std::wstring path = ExCommon::AddBackslash(GetHelvorSDKFolder()) + fileName;
    if (!ExCommon::Win32FileExists(path))
    {
        Logger::Log(4, L"%s::Init : file %s does not exist", owner, path.c_str());
        return UniqueModule();
    }
    UniqueModule module(LoadWithItsDependencies(path, searchFolders));
    if (!module)
    {
        const DWORD error = ::GetLastError();
        Logger::Log(4, L"%s::Init : LoadLibrary failed, gle = %d", owner, static_cast<int>(error));
        if (error == ERROR_MOD_NOT_FOUND)
        {
            Logger::Log(4,
                        L"%s::Init : the SDK or a library it needs was not found; it is searched for beside the SDK, "
                        L"in %s and in the system folder, not in other PATH folders or the current folder",
                        owner, JoinFolders(searchFolders).c_str());
        }
    }
    return module;
}

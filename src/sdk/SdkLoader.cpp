#include "sdk/SdkLoader.h"

#include "common/ExCommon.h"
#include "config/Reg.h"
#include "logging/Logger.h"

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

bool OnPath(const std::wstring& path, const std::wstring& key)
{
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find(L';', start);
        end = end == std::wstring::npos ? path.size() : end;
        if (FolderKey(path.substr(start, end - start)) == key)
        {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A service creates clients all day: folders that PATH holds already are not
// put in front again, or PATH would grow towards its limit. Empty folders
// name nothing to search.
std::vector<std::wstring> FoldersMissingFromPath(const std::vector<std::wstring>& folders)
{
    const std::wstring path = ExCommon::GetEnv(L"PATH");
    std::vector<std::wstring> missing;
    std::wstring added;
    for (const std::wstring& folder : folders)
    {
        const std::wstring key = FolderKey(folder);
        if (!key.empty() && !OnPath(path, key) && !OnPath(added, key))
        {
            missing.push_back(folder);
            added += key + L';';
        }
    }
    return missing;
}

// The SDK's own dependencies sit beside it. A host that has hardened its DLL
// search (SetDefaultDllDirectories) no longer searches PATH, so the SDK's
// folder is named for this load; systems without those flags refuse them and
// load as before, through PATH.
HMODULE LoadBesideItsDependencies(const std::wstring& path)
{
    HMODULE module =
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    return module != nullptr ? module : ::LoadLibraryW(path.c_str());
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
    const std::vector<std::wstring> missing = FoldersMissingFromPath(searchFolders);
    if (!missing.empty())
    {
        ExCommon::AddFoldersToPath(missing);
    }
    const std::wstring fileName = SdkFileName();
    const std::wstring path = ExCommon::AddBackslash(GetHelvorSDKFolder()) + fileName;
    if (!ExCommon::Win32FileExists(path))
    {
        Logger::Log(4, L"%s::Init : file %s does not exist", owner, path.c_str());
        return UniqueModule();
    }
    UniqueModule module(LoadBesideItsDependencies(path));
    if (!module)
    {
        Logger::Log(4, L"%s::Init : LoadLibrary failed, gle = %d", owner, static_cast<int>(::GetLastError()));
    }
    return module;
}

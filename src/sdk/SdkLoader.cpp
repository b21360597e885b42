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
    ExCommon::AddFoldersToPath(searchFolders);
    const std::wstring fileName = SdkFileName();
    const std::wstring path = ExCommon::AddBackslash(GetHelvorSDKFolder()) + fileName;
    if (!ExCommon::Win32FileExists(path))
    {
        Logger::Log(4, L"%s::Init : file %s does not exist", owner, path.c_str());
        return UniqueModule();
    }
    UniqueModule module(::LoadLibraryW(path.c_str()));
    if (!module)
    {
        Logger::Log(4, L"%s::Init : LoadLibrary failed, gle = %d", owner, static_cast<int>(::GetLastError()));
    }
    return module;
}

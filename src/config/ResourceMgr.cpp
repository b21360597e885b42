#include "config/ResourceMgr.h"

#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "config/JsonHelper.h"
#include "config/W32SecAttr.h"
#include "logging/Logger.h"

#include <cwctype>

namespace
{
std::wstring TemporaryCopyPrefix()
{
    return ExCommon::GetEnv(L"TEMP") + L"\\ResourceMgr.";
}

// The copy of a read-only resource file is read-only too, and would otherwise
// stay behind for good.
void RemoveCopy(const std::wstring& copy)
{
    if (copy.empty())
    {
        return;
    }
    const DWORD attributes = ::GetFileAttributesW(copy.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    {
        ::SetFileAttributesW(copy.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (!::DeleteFileW(copy.c_str()))
    {
        Logger::Log(4, L"ResourceMgr - Load - failed to delete file %s . Error=%ld", copy.c_str(),
                    static_cast<long>(::GetLastError()));
    }
}
} // namespace

ResourceMgr& ResourceMgr::Instance()
{
    static ResourceMgr instance;
    return instance;
}

// Peers under other accounts copy the same files, so they must be able to open
// the mutex with full access.
ResourceMgr::ResourceMgr() : fileMutex(::CreateMutexW(GetOpenSecurityAttributes(), FALSE, kFileMutexName)) {}

bool ResourceMgr::AddBriskoResource()
{
    Logger::Log(6, L"ResourceMgr::AddBriskoResource - invoked");
    std::wstring path;
    try
    {
        const std::wstring language = GetLanguage();
        path = ExCommon::AddBackslash(GetBriskoInstallFolder()) +
               (language.empty() ? std::wstring(L"resource.json") : language + L"\\resource.json");
    }
    catch (...)
    {
        return false;
    }
    return Load(path);
}

bool ResourceMgr::Load(const std::wstring& path)
{
    std::wstring copy;
    bool result = false;
    try
    {
        CriticalSectionLock guard(lock);
        result = LoadLocked(path, copy);
    }
    catch (...)
    {
        Logger::Log(4, L"ResourceMgr - Load - exception caught");
        result = false;
    }
    RemoveCopy(copy);
    return result;
}

bool ResourceMgr::LoadLocked(const std::wstring& path, std::wstring& copy)
{
    std::wstring fileKey = ExCommon::ToLower(path);
    if (loadedFiles.find(fileKey) != loadedFiles.end())
    {
        Logger::Log(3, L"ResourceMgr::Load - File already proceedded: %s", path.c_str());
        return true;
    }
    if (!ExCommon::Win32FileExists(path))
    {
        Logger::Log(3, L"ResourceMgr::Load - File does not exist : %s", path.c_str());
        return false;
    }
    const std::wstring prefix = TemporaryCopyPrefix();
    copy = ExCommon::CreateScratchFile(prefix);
    if (copy.empty())
    {
        Logger::Log(4, L"ResourceMgr - Load - failed to create a temporary file %s* for %s . Error=%ld", prefix.c_str(),
                    path.c_str(), static_cast<long>(::GetLastError()));
        return false;
    }
    if (!CopyWithRetry(path, copy))
    {
        return false;
    }
    if (!JsonHelper::Load(copy, resources, true, false))
    {
        Logger::Log(4, L"ResourceMgr - Failed to load %s", path.c_str());
        return false;
    }
    loadedFiles[std::move(fileKey)] = true;
    return true;
}

bool ResourceMgr::CopyWithRetry(const std::wstring& source, const std::wstring& copy)
{
    DWORD error = ERROR_SUCCESS;
    DWORD waitResult = WAIT_OBJECT_0;
    if (CopyUnderFileMutex(source, copy, error, waitResult))
    {
        return true;
    }
    Logger::Log(3, L"ResourceMgr - Load - Failed to copy file %s into %s . Error=%ld, dwLockRes = %d", source.c_str(),
                copy.c_str(), static_cast<long>(error), static_cast<int>(waitResult));
    ::Sleep(kCopyRetryPauseMs);
    if (CopyUnderFileMutex(source, copy, error, waitResult))
    {
        return true;
    }
    Logger::Log(4, L"ResourceMgr - Load Retry - Failed to copy file %s into %s . Error=%ld", source.c_str(),
                copy.c_str(), static_cast<long>(error));
    return false;
}

// The wait is bounded: a peer that keeps the mutex must not stop this process
// from reading its texts, so the copy is made whatever the wait gave. A wait
// that found the mutex abandoned holds it too, and its line says 128 so that
// a crashed peer shows in the log.
bool ResourceMgr::CopyUnderFileMutex(const std::wstring& source, const std::wstring& copy, DWORD& error,
                                     DWORD& waitResult)
{
    MutexLock held(fileMutex.get(), kFileMutexWaitMs);
    waitResult = held.WaitResult();
    const bool copied = ExCommon::CopyFileOverwrite(source.c_str(), copy.c_str());
    error = copied ? ERROR_SUCCESS : ::GetLastError();
    return copied;
}

std::wstring ResourceMgr::GetString(const std::wstring& key)
{
    try
    {
        CriticalSectionLock guard(lock);
        // The progress callback looks texts up for every record: the lowered
        // key goes into a buffer that keeps its capacity between calls.
        lookupKey.assign(key);
        for (wchar_t& c : lookupKey)
        {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        const auto found = resources.find(lookupKey);
        return found == resources.end() ? std::wstring() : found->second;
    }
    catch (...)
    {
        return std::wstring();
    }
}

bool ResourceMgr::DeInit()
{
    Logger::Log(6, L"ResourceMgr::DeInit - invoked");
    CriticalSectionLock guard(lock);
    resources.clear();
    loadedFiles.clear();
    return true;
}

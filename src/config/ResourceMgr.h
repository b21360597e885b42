#pragma once

// The process's display texts: one table from text key to text in the suite's
// language, filled from resource.json files. Other processes of the suite may
// replace those files at any time, so each is read from a private copy taken
// under a machine-wide mutex.

#include "common/Handles.h"
#include "common/Locks.h"

#include <windows.h>

#include <map>
#include <string>

class ResourceMgr
{
public:
    static constexpr const wchar_t* kFileMutexName = L"Global\\VelmoraResourceMgr.mtx";
    static constexpr DWORD kFileMutexWaitMs = 5000;
    static constexpr DWORD kCopyRetryPauseMs = 1000;

    static ResourceMgr& Instance();

    // Loads <Brisko folder>\<language>\resource.json, or <Brisko folder>\resource.json without a language.
    bool AddBriskoResource();
    // A file already loaded (in any letter case) is not read again until DeInit.
    bool Load(const std::wstring& path);
    // Empty when the key (in any letter case) has no text.
    std::wstring GetString(const std::wstring& key);
    // Forgets every text and every loaded file, for every user in the process.
    bool DeInit();

    ResourceMgr(const ResourceMgr&) = delete;
    ResourceMgr& operator=(const ResourceMgr&) = delete;

private:
    ResourceMgr();
    ~ResourceMgr() = default;

    bool LoadLocked(const std::wstring& path, std::wstring& copy);
    bool CopyWithRetry(const std::wstring& source, const std::wstring& copy);
    bool CopyUnderFileMutex(const std::wstring& source, const std::wstring& copy, DWORD& error, DWORD& waitResult);

    std::map<std::wstring, bool> loadedFiles;
    std::map<std::wstring, std::wstring> resources;
    // GetString's lowered key, guarded by `lock`.
    std::wstring lookupKey;
    UniqueHandle fileMutex;
    CriticalSection lock;
};

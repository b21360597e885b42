#pragma once

// Folders of the suite's components as their installers recorded them under
// HKLM\SOFTWARE\Ardentis, and the shared-data folders below the machine's
// common application-data folder. A missing record yields an empty string.

#include <string>

void InitFolderCache();
// Empties every cache entry. Only tests call it: the product keeps the cache
// for the life of the module.
void ResetFolderCache();

std::wstring GetArdentisInstallFolder();
std::wstring GetAntiVirusInstallFolder();
std::wstring GetWebFilterInstallFolder();
std::wstring GetBriskoInstallFolder();
std::wstring GetVelmoraInstallFolder();
std::wstring GetConfigFolder();
std::wstring GetLogsFolder();
std::wstring GetLanguage();

std::wstring GetArdentisKvrDataFolder();
std::wstring GetStoredDataFolder();
std::wstring GetStoredDataLogsFolder();
std::wstring GetBriskoSDKLogFolder();

std::wstring EnsureStoredDataFolder();

// The binary path of a service's configuration; empty when the service manager
// or the service cannot be queried.
std::wstring GetServiceImagePath(const wchar_t* serviceName);

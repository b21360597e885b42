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

// The machine's common application-data folder; empty when the shell call fails.
std::wstring GetCommonAppDataFolder();

// Makes sure the shared-data folder exists and returns its path. A new one is
// created with an inheritable DACL that grants Administrators and Everyone
// everything; an existing one is left as it is. A privileged host
// (SecurePath::IsPrivilegedHost) refuses a shared-data folder, or a folder
// on the way from the common application-data folder down, that is a
// reparse point or has an untrusted owner: the reason is logged as an ERROR,
// or handed to `refusal` when given (the logger, whose log is not open yet).
std::wstring EnsureStoredDataFolder(std::wstring* refusal = nullptr);

// The binary path of a service's configuration; empty when the service manager
// or the service cannot be queried.
std::wstring GetServiceImagePath(const wchar_t* serviceName);

#pragma once

// Small stateless helpers for text, paths, files, the environment and facts
// about the process and the machine. Safe to call from any thread; failures
// come back as results (false, an empty string, 0xFFFFFFFF), never as throws.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ExCommon
{
// Text ----------------------------------------------------------------------
std::wstring ToWide(const std::string& text, UINT codePage = CP_ACP) noexcept;
std::string ToNarrow(const std::wstring& text, UINT codePage = CP_ACP) noexcept;

std::wstring ToLower(std::wstring text);
std::string ToLower(std::string text);
bool EqualsIgnoreCase(const std::wstring& left, const std::wstring& right);
bool EqualsIgnoreCase(const std::string& left, const std::string& right);

bool StartsWith(const std::wstring& text, const std::wstring& prefix);
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::wstring& text, const std::wstring& suffix);
bool EndsWith(const std::string& text, const std::string& suffix);

void ReplaceAll(std::wstring& text, const std::wstring& find, const std::wstring& replacement);
std::wstring ReplaceAllCopy(std::wstring text, const std::wstring& find, const std::wstring& replacement);

std::wstring NumberToString(uint32_t number);
std::wstring NewGuidString();

// Paths and files -------------------------------------------------------------
std::wstring AddBackslash(const std::wstring& path);
std::wstring RemoveTrailingBackslash(const std::wstring& path);
// Base name and extension (with its dot) of a path; false, without a log line,
// when either is longer than 255 units, the splitter's limit.
bool SplitFileName(const std::wstring& path, std::wstring& name, std::wstring& ext);
std::wstring FilePathToFileName(const std::wstring& path);
std::wstring FilePathToFileNameWithExt(const std::wstring& path);
bool MoveUpFolder(const std::wstring& source, unsigned count, std::wstring& out);
bool IsDirectory(const std::wstring& path);
bool Win32FileExists(const std::wstring& path);
bool CopyFileOverwrite(const wchar_t* source, const wchar_t* destination);
void CreateFolderTree(const std::wstring& path);
std::wstring GetModulePath(HMODULE module = nullptr);
// Creates, empty and exclusively, the first name from `nextName` that no file
// holds yet, so that no two processes, and no user who laid a file in the
// way, ever share the file the caller writes. Empty when no name could be
// created (every attempt found its name taken, a name that cannot be created
// at all, or an empty name); GetLastError then says why.
std::wstring CreateUniqueFile(const std::function<std::wstring()>& nextName);
// `prefix`, the seconds since 1970 and a number from the system's random
// source, then ".tmp"; empty when the random source fails.
std::wstring TimeAndRandomName(const std::wstring& prefix);
// CreateUniqueFile over TimeAndRandomName(prefix).
std::wstring CreateScratchFile(const std::wstring& prefix);
// A number from the system's cryptographic random source.
bool RandomNumber(uint32_t& value);
std::wstring GetFileVersionString(const std::wstring& path);

// Environment, process and machine -------------------------------------------
std::wstring GetEnv(const wchar_t* name);
std::wstring GetTempFolder();
bool AddFoldersToPath(const std::vector<std::wstring>& folders);
bool AddFoldersToPath(const std::wstring& folder);
// PATH becomes `folders` joined with ";", then ";" and `rest` (what the
// caller keeps of the old value); logged and false when it cannot be set.
bool SetPathWithFoldersFirst(const std::vector<std::wstring>& folders, const std::wstring& rest);
DWORD GetCurrentSessionId();
std::wstring GetProcessorArchitectureDesc();
// The table text for one architecture code; logs nothing, so the logger may use it.
std::wstring ProcessorArchitectureText(WORD code);
bool IsUserAdmin();
bool Is64BitOS();
} // namespace ExCommon

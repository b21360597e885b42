#pragma once

// Helpers the test executables share: scratch folders, registry keys that
// remove themselves, UTF-16 log files and child processes.

#include "common/Handles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport
{
// A fresh folder below %TEMP%, removed with everything in it on destruction.
class ScratchFolder
{
public:
    explicit ScratchFolder(const std::wstring& tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::wstring operator/(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// An HKLM key whose whole tree is deleted on destruction. A key that existed
// before is saved (as a flag only) so that only keys the test made go away.
class ScopedRegistryKey
{
public:
    explicit ScopedRegistryKey(std::wstring subkey, bool create = true);
    ~ScopedRegistryKey();
    ScopedRegistryKey(const ScopedRegistryKey&) = delete;
    ScopedRegistryKey& operator=(const ScopedRegistryKey&) = delete;

    const std::wstring& Subkey() const { return m_subkey; }
    void SetString(const wchar_t* name, const std::wstring& value) const;
    void SetDword(const wchar_t* name, DWORD value) const;
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) const;

private:
    std::wstring m_subkey;
};

// One HKLM string value set for a scope: the value it replaced (or its
// absence) comes back afterwards, and a key the guard had to create is removed
// again when it is left empty. Never deletes a key that held anything else.
class ScopedRegistryValue
{
public:
    ScopedRegistryValue(std::wstring subkey, std::wstring name, const std::wstring& value);
    ~ScopedRegistryValue();
    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

private:
    std::wstring m_subkey;
    std::wstring m_name;
    bool m_keyExisted = false;
    bool m_hadValue = false;
    DWORD m_type = 0;
    std::vector<BYTE> m_saved;
};

// Deletes an HKLM key tree; no error when it is absent.
void DeleteRegistryTree(const std::wstring& subkey);
bool ReadRegistryDword(const std::wstring& subkey, const wchar_t* name, DWORD& value);
// Creates the key when needed.
void WriteRegistryDword(const std::wstring& subkey, const wchar_t* name, DWORD value);

std::string ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
// The file as UTF-16 text, without its byte-order mark.
std::wstring ReadUtf16File(const std::wstring& path);
void RemoveTree(const std::wstring& path);
std::vector<std::wstring> ListFolder(const std::wstring& folder, const std::wstring& pattern = L"*");
std::vector<std::wstring> SplitLines(const std::wstring& text);
// The lines of a text another process is still appending to: only those its
// '\n' has closed, without it.
std::vector<std::string> CompleteLines(const std::string& text);

// Log lines: how many hold `text`, and whether any does.
size_t CountContaining(const std::vector<std::wstring>& lines, const std::wstring& text);
bool Contains(const std::vector<std::wstring>& lines, const std::wstring& text);

// A message as the logger writes it at `level`: the level's tag, " - ", the
// message.
std::wstring Tagged(int level, const std::wstring& message);

// A path CTest handed over in an environment variable; a Unix path becomes its
// Wine drive Z: form. Empty when the variable is unset.
std::wstring EnvPath(const wchar_t* variable);

// The real Brisko.dll (named by BRISKO_DLL), loaded once per test process as
// a host loads it; null, with a test failure, when it cannot be loaded.
HMODULE BriskoDll();

// One export into a typed function pointer; a missing one fails the test.
template <typename Function>
void ResolveExport(HMODULE module, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    EXPECT_NE(nullptr, target) << name;
}

// Folder holding the test executables and their helper programs.
std::wstring TestBinFolder();
std::wstring ModuleFolder();

// A path or argument in double quotes, for a command line.
std::wstring Quote(const std::wstring& text);

// Polls the condition every 10 ms until it holds (true) or the time is up.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 5000);

bool EventExists(const std::wstring& name);
// Whether a server holds the named queue: its server-running event exists.
bool QueueServed(const std::wstring& queue);

// Runs a command line, waits at most timeoutMs and returns its exit code
// (0xFFFFFFFF when it could not be started or did not end in time).
DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);

// A file made anew for writing that a child process can inherit as its
// standard output or error.
UniqueFile InheritableFile(const std::wstring& path);

// Starts a command line whose standard input is NUL and whose standard output
// and error go to the given handles (NUL where null), without a console
// window of its own. Returns the process (not valid when it could not be
// started; GetLastError then says why) and its id in `processId`.
UniqueHandle StartRedirected(const std::wstring& commandLine, HANDLE out = nullptr, HANDLE err = nullptr,
                             DWORD flags = 0, DWORD* processId = nullptr);

// How often `part` occurs in `text`, overlapping occurrences included.
size_t Occurrences(const std::string& text, const std::string& part);

// Copies probe.exe to <folder>\<name>.exe and returns the copy's path.
std::wstring MakeProbeCopy(const std::wstring& folder, const std::wstring& name);

// Text appended to a log file after the capture was made.
class LogCapture
{
public:
    explicit LogCapture(std::wstring path);
    std::wstring NewText() const;
    std::vector<std::wstring> NewLines() const;

private:
    std::wstring m_path;
    size_t m_startBytes = 0;
};

// Where a process of the given name logs by default.
std::wstring DefaultLogPath(const std::wstring& processName);
} // namespace testsupport

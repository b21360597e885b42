/*
 * Helpers for tests that touch the file system, the registry and child processes. Scratch folders
 * and registry keys are cleared when built and removed when destroyed, and ScopedRegistryValue
 * puts back whatever value it replaced. File readers open with full sharing and hand raw bytes to
 * UTF-16 and line helpers. Child processes are started through one retrying routine and are then
 * either waited on or handed back as handles. LogCapture remembers a file's size and later returns
 * only the text added after that point.
 */
#include "support/TestSupport.h"

#include "common/ExCommon.h"
#include "config/InstallFolders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace testsupport
{
namespace
{
// Gives every ScratchFolder in this process its own suffix, so two folders with the same tag never
// share a path; the counter is atomic so that concurrent constructions get distinct numbers.
std::atomic<unsigned> g_scratchCounter{0};

// Shares read, write and delete access, so a file another handle holds open with the same sharing
// can still be opened; callers check the result with !file or is_valid().
UniqueFile OpenShared(const std::wstring& path, DWORD access, DWORD disposition)
{
    return UniqueFile(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}
} // namespace

ScratchFolder::ScratchFolder(const std::wstring& tag)
{
    const std::wstring root = ExCommon::AddBackslash(ExCommon::GetTempFolder()) + L"brisko-tests";
    // With tag "logs", process id 4120 and counter 3, the path is the temp folder plus
    // "brisko-tests\logs-4120-3".
    m_path = root + L"\\" + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(g_scratchCounter++);
    // Removes anything left at this path by an earlier process with the same id, so each folder
    // starts empty.
    RemoveTree(m_path);
    ExCommon::CreateFolderTree(m_path);
}

ScratchFolder::~ScratchFolder() { RemoveTree(m_path); }

// The key tree is always deleted first; with create false the key stays absent until a setter
// creates it. The destructor deletes it whether or not it existed before.
ScopedRegistryKey::ScopedRegistryKey(std::wstring subkey, bool create) : m_subkey(std::move(subkey))
{
    DeleteRegistryTree(m_subkey);
    if (create)
    {
        UniqueRegKey key;
        // Uses EXPECT, not ASSERT, so a failure is recorded and construction still completes.
        EXPECT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    }
}

ScopedRegistryKey::~ScopedRegistryKey() { DeleteRegistryTree(m_subkey); }

// Opens or creates the key on each call, so this works even when the constructor did not create
// it; an ASSERT failure ends only this call.
void ScopedRegistryKey::SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) const
{
    UniqueRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, key.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes));
}

void ScopedRegistryKey::SetString(const wchar_t* name, const std::wstring& value) const
{
    // The size includes the terminating null: L"hi" gives (2 + 1) * 2 = 6 bytes.
    SetRaw(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void ScopedRegistryKey::SetDword(const wchar_t* name, DWORD value) const
{
    SetRaw(name, REG_DWORD, &value, sizeof(value));
}

// Records whether the key existed and the value's previous type and bytes, so the destructor can
// restore exactly that state.
ScopedRegistryValue::ScopedRegistryValue(std::wstring subkey, std::wstring name, const std::wstring& value)
    : m_subkey(std::move(subkey)), m_name(std::move(name))
{
    UniqueRegKey key;
    DWORD disposition = 0;
    EXPECT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, key.put(), &disposition));
    // Any other disposition means this call created the key, so the destructor may delete it.
    m_keyExisted = disposition == REG_OPENED_EXISTING_KEY;
    DWORD bytes = 0;
    // The first query passes no buffer and only reports the type and the size needed.
    if (::RegQueryValueExW(key.get(), m_name.c_str(), nullptr, &m_type, nullptr, &bytes) == ERROR_SUCCESS)
    {
        m_saved.resize(bytes);
        // Only a successful second read counts as a saved value; otherwise the destructor deletes
        // the value instead of restoring it.
        m_hadValue = ::RegQueryValueExW(key.get(), m_name.c_str(), nullptr, &m_type, m_saved.data(), &bytes) ==
                     ERROR_SUCCESS;
    }
    ::RegSetValueExW(key.get(), m_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

ScopedRegistryValue::~ScopedRegistryValue()
{
    UniqueRegKey key;
    // If the key can no longer be opened, nothing is restored.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS)
    {
        return;
    }
    if (m_hadValue)
    {
        ::RegSetValueExW(key.get(), m_name.c_str(), 0, m_type, m_saved.data(), static_cast<DWORD>(m_saved.size()));
        return;
    }
    ::RegDeleteValueW(key.get(), m_name.c_str());
    // Counts what is left after the value is removed, to decide whether the key can go too.
    DWORD subkeys = 0;
    DWORD values = 0;
    ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr);
    key.reset();
    // The key is deleted only if this object created it and it is now empty, so entries added by
    // others are kept.
    if (!m_keyExisted && subkeys == 0 && values == 0)
    {
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_subkey.c_str());
    }
}

// Both results are ignored, so a missing key is not an error; RegDeleteKeyW then removes the key
// itself if it still exists.
void DeleteRegistryTree(const std::wstring& subkey)
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, subkey.c_str());
}

// RRF_RT_REG_DWORD accepts only DWORD data, so this returns false both for a missing value and for
// a value of another type.
bool ReadRegistryDword(const std::wstring& subkey, const wchar_t* name, DWORD& value)
{
    DWORD bytes = sizeof(value);
    DWORD type = 0;
    return ::RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), name, RRF_RT_REG_DWORD, &type, &value, &bytes) ==
           ERROR_SUCCESS;
}

// Creates the key if it is missing; any failure stops this call through ASSERT.
void WriteRegistryDword(const std::wstring& subkey, const wchar_t* name, DWORD value)
{
    UniqueRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, key.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

// Returns an empty string both for a missing file and for an empty one. Reads in 64 KiB chunks
// until ReadFile fails or returns zero bytes.
std::string ReadFileBytes(const std::wstring& path)
{
    UniqueFile file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    std::string bytes;
    if (!file)
    {
        return bytes;
    }
    char buffer[65536];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
    {
        bytes.append(buffer, read);
    }
    return bytes;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    // CREATE_ALWAYS truncates an existing file, so the file ends up holding exactly these bytes.
    UniqueFile file = OpenShared(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_TRUE(file.is_valid()) << "cannot write " << ExCommon::ToNarrow(path);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

// Reads the bytes as UTF-16 and drops any odd trailing byte: 7 bytes give 3 characters. A leading
// byte order mark is removed.
std::wstring ReadUtf16File(const std::wstring& path)
{
    const std::string bytes = ReadFileBytes(path);
    std::wstring text(bytes.size() / 2, L'\0');
    memcpy(text.data(), bytes.data(), text.size() * 2);
    if (!text.empty() && text[0] == 0xFEFF)
    {
        text.erase(0, 1);
    }
    return text;
}

// Deletes a file or a whole folder tree and ignores every failure; a path that does not exist
// returns at once.
void RemoveTree(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
        return;
    }
    // Children are removed first because RemoveDirectoryW only removes empty folders.
    for (const std::wstring& name : ListFolder(path))
    {
        RemoveTree(path + L"\\" + name);
    }
    ::RemoveDirectoryW(path.c_str());
}

// Returns bare names, not full paths, and skips "." and ".."; a missing folder or no match gives
// an empty list.
std::vector<std::wstring> ListFolder(const std::wstring& folder, const std::wstring& pattern)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data = {};
    HANDLE find = ::FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
    {
        return names;
    }
    do
    {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
        {
            names.push_back(name);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
}

// Keeps only lines that end in '\n' and drops a trailing partial line: "a\nb\nc" gives {"a", "b"}.
// Any '\r' stays in the line.
std::vector<std::string> CompleteLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Splits only on CRLF and keeps a trailing unterminated part: "a\r\n\r\nb" gives {"a", "", "b"},
// while "a\r\n" gives {"a"}.
std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end = text.find(L"\r\n"); end != std::wstring::npos; end = text.find(L"\r\n", start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (start < text.size())
    {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Counts matching lines, not matches, so a line holding the text twice adds 1.
size_t CountContaining(const std::vector<std::wstring>& lines, const std::wstring& text)
{
    size_t count = 0;
    for (const std::wstring& line : lines)
    {
        count += line.find(text) != std::wstring::npos ? 1 : 0;
    }
    return count;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& text)
{
    return CountContaining(lines, text) > 0;
}

// level indexes the table directly, so it must be 0 to 6; Tagged(3, L"x") gives L"[WARN] - x", and
// level 0 gives L" - x".
std::wstring Tagged(int level, const std::wstring& message)
{
    static const wchar_t* const tags[] = {L"",           L"[DEBUG]",   L"[INFO ]", L"[WARN]",
                                          L"[ ERROR  ]", L"[ FATAL ]", L"[ALW  ]"};
    return std::wstring(tags[level]) + L" - " + message;
}

std::wstring ModuleFolder()
{
    std::wstring folder;
    ExCommon::MoveUpFolder(ExCommon::GetModulePath(nullptr), 1, folder);
    return ExCommon::RemoveTrailingBackslash(folder);
}

// Turns a Unix-style path into one on Wine's Z: drive: "/tmp/a/b.dll" becomes "Z:\tmp\a\b.dll".
// Other paths are returned unchanged.
std::wstring EnvPath(const wchar_t* variable)
{
    std::wstring path = ExCommon::GetEnv(variable);
    if (!path.empty() && path[0] == L'/')
    {
        for (wchar_t& c : path)
        {
            c = c == L'/' ? L'\\' : c;
        }
        path = L"Z:" + path;
    }
    return path;
}

HMODULE BriskoDll()
{
    // The static makes loading happen once per process; a failed load stays null and each call
    // records another non-fatal failure.
    static const HMODULE module = ::LoadLibraryW(EnvPath(L"BRISKO_DLL").c_str());
    EXPECT_NE(nullptr, module) << "Brisko.dll not loaded";
    return module;
}

std::wstring TestBinFolder() { return ModuleFolder(); }

std::wstring Quote(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// Polls every 10 ms. The condition runs at least once even with a zero timeout, and it is not
// checked again after the deadline passes.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs)
{
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (!condition())
    {
        if (::GetTickCount64() > deadline)
        {
            return false;
        }
        ::Sleep(10);
    }
    return true;
}

bool EventExists(const std::wstring& name)
{
    UniqueHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    return event.is_valid();
}

// For queue "Main" this checks the event "Global\Event_Main_SrvRun".
bool QueueServed(const std::wstring& queue)
{
    return EventExists(L"Global\\Event_" + queue + L"_SrvRun");
}

// Wine now and then answers a process start with ERROR_INTERNAL_ERROR while
// many processes start at once: the child never existed, nothing of the test
// ran in it, and the same start goes through when made again. Only that
// answer is tried again, at most twice, and each time says so.
static BOOL StartChild(std::wstring& line, BOOL inherit, DWORD flags, STARTUPINFOW& startup, PROCESS_INFORMATION& info)
{
    // Tries at most three times in total; any other error ends the loop at once.
    for (int attempt = 1;; ++attempt)
    {
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup,
                             &info))
        {
            return TRUE;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 3)
        {
            ::SetLastError(error);
            return FALSE;
        }
        std::printf("StartChild: Wine refused the start with error %lu (attempt %d), starting again: %s\n", error,
                    attempt, ExCommon::ToNarrow(line).c_str());
    }
}

// Starts the command without inherited handles and waits up to timeoutMs for it to exit. Every
// failure returns 0xFFFFFFFF, the same value a child exiting with -1 gives, so the printed line is
// what tells them apart.
DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    std::wstring mutableLine = commandLine;
    // Each way of ending without the child's own exit code says so: a bare
    // -1 cannot tell a start that failed from a child that hung.
    if (!StartChild(mutableLine, FALSE, 0, startup, info))
    {
        const DWORD error = ::GetLastError();
        std::printf("RunProcess: the start failed with error %lu: %s\n", error,
                    ExCommon::ToNarrow(commandLine).c_str());
        return 0xFFFFFFFF;
    }
    // Wrapping both handles closes them on every return path.
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    const ULONGLONG started = ::GetTickCount64();
    // A timeout and a failed wait both end with the child being terminated.
    const DWORD waited = ::WaitForSingleObject(process.get(), timeoutMs);
    if (waited != WAIT_OBJECT_0)
    {
        // The error is read before TerminateProcess can overwrite it.
        const DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), 0xFFFFFFFF);
        std::printf("RunProcess: no exit after %llu ms (wait result %lu, error %lu), stopped: %s\n",
                    ::GetTickCount64() - started, waited, error, ExCommon::ToNarrow(commandLine).c_str());
        return 0xFFFFFFFF;
    }
    // The preset value is what gets returned if GetExitCodeProcess fails.
    DWORD code = 0xFFFFFFFF;
    if (!::GetExitCodeProcess(process.get(), &code))
    {
        std::printf("RunProcess: no exit code, error %lu: %s\n", ::GetLastError(),
                    ExCommon::ToNarrow(commandLine).c_str());
    }
    return code;
}

// The handle is inheritable so it can be passed as out or err to StartRedirected; CREATE_ALWAYS
// empties the file first.
UniqueFile InheritableFile(const std::wstring& path)
{
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
    return UniqueFile(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Gives the child NUL as stdin and as any output stream passed as null. The caller owns the
// returned process handle; on failure the handle is empty and processId is left untouched.
UniqueHandle StartRedirected(const std::wstring& commandLine, HANDLE out, HANDLE err, DWORD flags, DWORD* processId)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    // NUL is opened inheritable so the child gets its own copy; the parent's copy closes when this
    // function returns.
    UniqueFile nul(
        ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = out != nullptr ? out : nul.get();
    startup.hStdError = err != nullptr ? err : nul.get();
    PROCESS_INFORMATION info = {};
    std::wstring line = commandLine;
    // Handle inheritance is on, so out and err must be inheritable handles, such as those from
    // InheritableFile.
    if (!StartChild(line, TRUE, flags, startup, info))
    {
        return UniqueHandle();
    }
    UniqueHandle thread(info.hThread);
    if (processId != nullptr)
    {
        *processId = info.dwProcessId;
    }
    return UniqueHandle(info.hProcess);
}

// Overlapping matches count: "aaa" holds "aa" twice.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++count;
    }
    return count;
}

std::wstring MakeProbeCopy(const std::wstring& folder, const std::wstring& name)
{
    const std::wstring copy = folder + L"\\" + name + L".exe";
    // FALSE lets the copy overwrite an earlier one; the path is returned even if copying failed.
    EXPECT_TRUE(::CopyFileW((TestBinFolder() + L"\\probe.exe").c_str(), copy.c_str(), FALSE))
        << "probe.exe missing next to the test executable";
    return copy;
}

// A missing file counts as size 0, so all of its later content counts as new.
LogCapture::LogCapture(std::wstring path) : m_path(std::move(path)), m_startBytes(ReadFileBytes(m_path).size()) {}

std::wstring LogCapture::NewText() const
{
    const std::string bytes = ReadFileBytes(m_path);
    if (bytes.size() <= m_startBytes)
    {
        return std::wstring();
    }
    // The byte order mark is skipped only when the capture began at an empty file; a file of FF FE
    // 41 00 with start 0 gives L"A".
    size_t start = m_startBytes == 0 && bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : m_startBytes;
    std::wstring text((bytes.size() - start) / 2, L'\0');
    memcpy(text.data(), bytes.data() + start, text.size() * 2);
    return text;
}

std::vector<std::wstring> LogCapture::NewLines() const { return SplitLines(NewText()); }

// For process "probe" this gives GetLogsFolder() plus "\probe\probe.log".
std::wstring DefaultLogPath(const std::wstring& processName)
{
    return GetLogsFolder() + L"\\" + processName + L"\\" + processName + L".log";
}
} // namespace testsupport

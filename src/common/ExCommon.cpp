/*
 * Implements the ExCommon helpers: text conversion and comparison, path splitting and walking,
 * file creation and copying, environment reads and PATH edits, and queries about the session,
 * processor and Administrators group. The functions keep no state between calls; private helpers
 * in the anonymous namespace back several of them. CreateScratchFile chains three steps:
 * TimeAndRandomName builds a candidate from the clock and RandomNumber, and CreateUniqueFile
 * retries candidates until one is created new. Environment reads go through ReadVariable, so they
 * see the process's own block, including any change SetPathWithFoldersFirst made.
 */
#include "common/ExCommon.h"

#include "common/Handles.h"
#include "logging/Logger.h"

#include <ntsecapi.h>
#include <objbase.h>

#include <ctime>
#include <cwctype>
#include <memory>
#include <new>

namespace
{
// The splitter's limit for a base name or extension, terminator included, which leaves 255 usable
// units.
constexpr size_t kSplitBufferUnits = 256;
// Room for a module path; a path that fills it is treated as cut off.
constexpr DWORD kModulePathUnits = 520;

template <typename String>
bool StartsWithT(const String& text, const String& prefix)
{
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <typename String>
bool EndsWithT(const String& text, const String& suffix)
{
    // The size check must come first, because otherwise text.size() - suffix.size() would wrap and
    // compare would throw out_of_range.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// SplitFileName plus a warning log line, shared by FilePathToFileName and
// FilePathToFileNameWithExt.
bool SplitName(const std::wstring& path, std::wstring& name, std::wstring& ext)
{
    if (ExCommon::SplitFileName(path, name, ext))
    {
        return true;
    }
    Logger::Log(4, L"ExCommon::FilePathToFileName Failed to _wsplitpath_s %s , GLE = %d", path.c_str(),
                static_cast<int>(::GetLastError()));
    return false;
}

// Cuts the last folder level off `out`; false when there is none to cut.
bool MoveUpOnce(std::wstring& out)
{
    if (out.empty())
    {
        return false;
    }
    size_t slash = out.rfind(L'\\');
    if (slash == std::wstring::npos)
    {
        return false;
    }
    // A trailing backslash is dropped first so it is not counted as a level. "C:\a\b\" becomes
    // "C:\a\b" and then "C:\a\". "C:\" becomes "C:", has no backslash left and fails.
    if (slash == out.size() - 1)
    {
        out.erase(slash);
    }
    if (out.empty())
    {
        return false;
    }
    slash = out.rfind(L'\\');
    if (slash == std::wstring::npos)
    {
        return false;
    }
    out.erase(slash);
    out += L'\\';
    return true;
}

// Clears the flag so a later copy or create does not fail on a read-only target. A path whose
// attributes cannot be read is left alone.
void ClearReadOnly(const wchar_t* path)
{
    const DWORD attributes = ::GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
    {
        ::SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

// A name somebody else holds: a file, a folder, or a file on its way out.
bool NameTaken(DWORD error)
{
    // Access denied counts as taken, so CreateUniqueFile tries another name instead of giving up.
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
}

// The process's own copy of a variable (what SetEnvironmentVariableW
// changed), read in full; an unset variable reads as empty.
std::wstring ReadVariable(const wchar_t* name)
{
    // This first call returns the size needed with the terminator. The second returns the length
    // copied without it.
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
    {
        return std::wstring();
    }
    std::wstring value(size, L'\0');
    const DWORD read = ::GetEnvironmentVariableW(name, value.data(), size);
    // A result not below size means the variable grew between the calls, and that reads as empty
    // instead of a half-copied value.
    value.resize(read < size ? read : 0);
    return value;
}
} // namespace

namespace ExCommon
{
// Both conversions run on logging and error paths: when memory runs out they
// give an empty text rather than throw.
std::wstring ToWide(const std::string& text, UINT codePage) noexcept
{
    if (text.empty())
    {
        return std::wstring();
    }
    const int length = static_cast<int>(text.size());
    // The first call only measures. The second must fill exactly that many units, or the result is
    // empty.
    const int units = ::MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (units <= 0)
    {
        return std::wstring();
    }
    try
    {
        std::wstring result(static_cast<size_t>(units), L'\0');
        if (::MultiByteToWideChar(codePage, 0, text.data(), length, result.data(), units) != units)
        {
            return std::wstring();
        }
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return std::wstring();
    }
}

std::string ToNarrow(const std::wstring& text, UINT codePage) noexcept
{
    if (text.empty())
    {
        return std::string();
    }
    const int length = static_cast<int>(text.size());
    const int bytes = ::WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
    {
        return std::string();
    }
    try
    {
        std::string result(static_cast<size_t>(bytes), '\0');
        if (::WideCharToMultiByte(codePage, 0, text.data(), length, result.data(), bytes, nullptr, nullptr) != bytes)
        {
            return std::string();
        }
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return std::string();
    }
}

std::wstring ToLower(std::wstring text)
{
    for (wchar_t& c : text)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

std::string ToLower(std::string text)
{
    for (char& c : text)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool EqualsIgnoreCase(const std::wstring& left, const std::wstring& right)
{
    // Sizes are compared first, so texts of unequal length never build the two lowered copies.
    return left.size() == right.size() && ToLower(left) == ToLower(right);
}

bool EqualsIgnoreCase(const std::string& left, const std::string& right)
{
    return left.size() == right.size() && ToLower(left) == ToLower(right);
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) { return StartsWithT(text, prefix); }
bool StartsWith(const std::string& text, const std::string& prefix) { return StartsWithT(text, prefix); }
bool EndsWith(const std::wstring& text, const std::wstring& suffix) { return EndsWithT(text, suffix); }
bool EndsWith(const std::string& text, const std::string& suffix) { return EndsWithT(text, suffix); }

void ReplaceAll(std::wstring& text, const std::wstring& find, const std::wstring& replacement)
{
    // An empty find would match at every position without end, and find equal to replacement would
    // change nothing.
    if (find.empty() || find == replacement)
    {
        return;
    }
    for (size_t at = text.find(find); at != std::wstring::npos; at = text.find(find, at))
    {
        text.replace(at, find.size(), replacement);
        // Skipping past the inserted text keeps a replacement that contains find from being
        // matched again: "a" to "aa" in "aa" gives "aaaa".
        at += replacement.size();
    }
}

std::wstring ReplaceAllCopy(std::wstring text, const std::wstring& find, const std::wstring& replacement)
{
    ReplaceAll(text, find, replacement);
    return text;
}

std::wstring NumberToString(uint32_t number) { return std::to_wstring(number); }

std::wstring NewGuidString()
{
    GUID guid = {};
    if (FAILED(::CoCreateGuid(&guid)))
    {
        return std::wstring();
    }
    wchar_t text[40] = {};
    // StringFromGUID2 returns the units written with the terminator: 38 characters of braced text
    // plus one.
    if (::StringFromGUID2(guid, text, 40) != 39)
    {
        return std::wstring();
    }
    // Skips the opening brace and keeps the 36 characters before the closing one.
    return std::wstring(text + 1, 36);
}

std::wstring AddBackslash(const std::wstring& path)
{
    // A path ending in ':', such as "C:", is returned as is, so it is not turned into the drive's
    // root.
    if (path.empty() || path.back() == L'\\' || path.back() == L':')
    {
        return path;
    }
    return path + L'\\';
}

std::wstring RemoveTrailingBackslash(const std::wstring& path)
{
    if (!path.empty() && path.back() == L'\\')
    {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

bool SplitFileName(const std::wstring& path, std::wstring& name, std::wstring& ext)
{
    // Buffers as long as the path can never be too small, so the runtime's
    // invalid-parameter handler (which may end the process) is never reached;
    // the splitter's own limit is applied afterwards.
    const size_t units = path.size() + 1;
    std::wstring nameBuffer(units, L'\0');
    std::wstring extBuffer(units, L'\0');
    if (_wsplitpath_s(path.c_str(), nullptr, 0, nullptr, 0, nameBuffer.data(), units, extBuffer.data(), units) != 0)
    {
        return false;
    }
    // The buffers are zero-filled past the parts: keep each up to its terminator.
    name = nameBuffer.substr(0, nameBuffer.find(L'\0'));
    ext = extBuffer.substr(0, extBuffer.find(L'\0'));
    return name.size() < kSplitBufferUnits && ext.size() < kSplitBufferUnits;
}

std::wstring FilePathToFileName(const std::wstring& path)
{
    std::wstring name;
    std::wstring ext;
    return SplitName(path, name, ext) ? name : std::wstring();
}

std::wstring FilePathToFileNameWithExt(const std::wstring& path)
{
    std::wstring name;
    std::wstring ext;
    return SplitName(path, name, ext) ? name + ext : std::wstring();
}

bool MoveUpFolder(const std::wstring& source, unsigned count, std::wstring& out)
{
    Logger::Log(1, L"MoveUpFolder : Source = %s , Count = %d", source.c_str(), count);
    out = source;
    bool ok = true;
    // A count of 0 returns source unchanged. The first level that cannot be cut stops the walk,
    // and out is cleared.
    for (unsigned i = 0; i < count && ok; ++i)
    {
        ok = MoveUpOnce(out);
    }
    if (!ok)
    {
        out.clear();
    }
    Logger::Log(ok ? 1 : 3, L"MoveUpFolder : Source = %s , Count = %d -> NewFolder = %s, Result = %d", source.c_str(),
                count, out.c_str(), ok ? 1 : 0);
    return ok;
}

bool IsDirectory(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Win32FileExists(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD error = ::GetLastError();
        if (Logger::Level() <= 1)
        {
            Logger::Log(1, L"Win32FileExists: File:%s, GLE:%u", path.c_str(), error);
        }
        return false;
    }
    // An existing directory gives false: only files count.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool CopyFileOverwrite(const wchar_t* source, const wchar_t* destination)
{
    if (destination == nullptr || source == nullptr || !Win32FileExists(source))
    {
        return false;
    }
    // CopyFileW refuses to overwrite a read-only destination, so the flag is cleared first.
    ClearReadOnly(destination);
    return ::CopyFileW(source, destination, FALSE) != FALSE;
}

void CreateFolderTree(const std::wstring& path)
{
    // Creates each prefix that ends at a slash or backslash, from the root down. A failed call,
    // for example on a folder that already exists, is ignored.
    for (size_t at = path.find_first_of(L"\\/"); at != std::wstring::npos; at = path.find_first_of(L"\\/", at + 1))
    {
        ::CreateDirectoryW(path.substr(0, at + 1).c_str(), nullptr);
    }
    // When the last folder cannot be created, most often because it exists, its read-only flag is
    // cleared.
    if (!::CreateDirectoryW(path.c_str(), nullptr))
    {
        ClearReadOnly(path.c_str());
    }
}

std::wstring GetModulePath(HMODULE module)
{
    wchar_t buffer[kModulePathUnits] = {};
    const DWORD length = ::GetModuleFileNameW(module, buffer, kModulePathUnits);
    // GetModuleFileNameW returns the full buffer size when it truncates; that case gives an empty
    // string.
    return std::wstring(buffer, length < kModulePathUnits ? length : 0);
}

std::wstring CreateUniqueFile(const std::function<std::wstring()>& nextName)
{
    // Each attempt asks for a fresh name. The loop ends early on an empty name or on an error
    // other than a taken name.
    constexpr int kAttempts = 64;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        std::wstring name = nextName();
        if (name.empty())
        {
            error = ERROR_INVALID_NAME;
            break;
        }
        // CREATE_NEW with no sharing fails on any existing name, so success means this call made
        // the file.
        UniqueFile file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
        if (file)
        {
            return name;
        }
        error = ::GetLastError();
        if (!NameTaken(error))
        {
            break;
        }
    }
    ::SetLastError(error);
    return std::wstring();
}

std::wstring TimeAndRandomName(const std::wstring& prefix)
{
    uint32_t random = 0;
    if (!RandomNumber(random))
    {
        return std::wstring();
    }
    // For example, prefix "X." gives "X.", then the seconds and the random number run together,
    // then ".tmp".
    return prefix + std::to_wstring(static_cast<long long>(std::time(nullptr))) + std::to_wstring(random) + L".tmp";
}

std::wstring CreateScratchFile(const std::wstring& prefix)
{
    return CreateUniqueFile([&prefix] { return TimeAndRandomName(prefix); });
}

// rand() starts from the same seed in every thread, so a user could lay its
// names in a service's way; the system source is what rand_s draws from.
bool RandomNumber(uint32_t& value)
{
    uint32_t drawn = 0;
    // RtlGenRandom fills the four bytes; on failure value keeps what it held.
    if (!::RtlGenRandom(&drawn, sizeof(drawn)))
    {
        return false;
    }
    value = drawn;
    return true;
}

std::wstring GetFileVersionString(const std::wstring& path)
{
    if (path.empty())
    {
        return std::wstring();
    }
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
    {
        return std::wstring();
    }
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size]);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoLength = 0;
    // The root block "\\" holds the fixed file info, and its length is checked before it is read.
    if (!data || !::GetFileVersionInfoW(path.c_str(), 0, size, data.get()) ||
        !::VerQueryValueW(data.get(), L"\\", reinterpret_cast<void**>(&info), &infoLength) || info == nullptr ||
        infoLength < sizeof(VS_FIXEDFILEINFO))
    {
        return std::wstring();
    }
    return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L'.' + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
           L'.' + std::to_wstring(HIWORD(info->dwFileVersionLS)) + L'.' +
           std::to_wstring(LOWORD(info->dwFileVersionLS));
}

std::wstring GetEnv(const wchar_t* name)
{
    // A null name gives an empty string without reading the environment.
    return name == nullptr ? std::wstring() : ReadVariable(name);
}

std::wstring GetTempFolder() { return GetEnv(L"TEMP"); }

bool AddFoldersToPath(const std::vector<std::wstring>& folders)
{
    return SetPathWithFoldersFirst(folders, ReadVariable(L"PATH"));
}

bool SetPathWithFoldersFirst(const std::vector<std::wstring>& folders, const std::wstring& rest)
{
    if (folders.empty())
    {
        // No folders leaves PATH as it is and reports success.
        return true;
    }
    std::wstring joined;
    for (const std::wstring& folder : folders)
    {
        if (!joined.empty())
        {
            joined += L';';
        }
        joined += folder;
    }
    // Folders A and B with rest R give "A;B;R". An empty rest still leaves a trailing ';'.
    const std::wstring value = joined + L';' + rest;
    if (!::SetEnvironmentVariableW(L"PATH", value.c_str()))
    {
        const DWORD error = ::GetLastError();
        if (Logger::Level() <= 5)
        {
            // Logs only the folders added, not the whole new value.
            Logger::Log(5, L"SetEnvironmentVariable failed, gle:%u, size:%u, Path:%s", error,
                        static_cast<unsigned>(joined.size()), joined.c_str());
        }
        return false;
    }
    return true;
}

bool AddFoldersToPath(const std::wstring& folder) { return AddFoldersToPath(std::vector<std::wstring>{folder}); }

DWORD GetCurrentSessionId()
{
    DWORD sessionId = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &sessionId))
    {
        Logger::Log(4, L"ExCommon::GeCurrentSessionId failed, gle:%d", static_cast<int>(::GetLastError()));
        // 0xFFFFFFFF marks failure, since 0 is a valid session id.
        return 0xFFFFFFFF;
    }
    return sessionId;
}

std::wstring ProcessorArchitectureText(WORD code)
{
    switch (code)
    {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return L"PROCESSOR_ARCHITECTURE_AMD64";
    case PROCESSOR_ARCHITECTURE_ARM:
        return L"PROCESSOR_ARCHITECTURE_ARM";
    case 12:
        return L"PROCESSOR_ARCHITECTURE_ARM64";
    case PROCESSOR_ARCHITECTURE_IA64:
        return L"PROCESSOR_ARCHITECTURE_IA64";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return L"PROCESSOR_ARCHITECTURE_INTEL";
    case PROCESSOR_ARCHITECTURE_UNKNOWN:
        return L"PROCESSOR_ARCHITECTURE_UNKNOWN";
    default:
        return L"UnsupportedValue";
    }
}

std::wstring GetProcessorArchitectureDesc()
{
    SYSTEM_INFO info = {};
    ::GetNativeSystemInfo(&info);
    const WORD code = info.wProcessorArchitecture;
    std::wstring text = ProcessorArchitectureText(code);
    // Logs only codes below PROCESSOR_ARCHITECTURE_UNKNOWN that the table does not name; the text
    // is returned either way.
    if (code < PROCESSOR_ARCHITECTURE_UNKNOWN && text == L"UnsupportedValue" && Logger::Level() <= 4)
    {
        Logger::Log(4, L"GetProcessorArchitectureDesc - Unsupported value:%u", static_cast<unsigned>(code));
    }
    return text;
}

bool IsUserAdmin()
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    UniqueSid admins;
    // The SID of the built-in Administrators group: NT authority, built-in domain, administrators
    // alias.
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                    0, 0, admins.put()))
    {
        return false;
    }
    BOOL member = FALSE;
    // A null token checks the calling thread's token, impersonation included. A failed check
    // counts as not a member.
    return ::CheckTokenMembership(nullptr, admins.get(), &member) && member;
}

bool Is64BitOS()
{
    // Returns true without asking the system, after logging the reason at level 6.
    Logger::Log(6, L"is64BitOS:: Yes , 64-bit programs run only on Win64");
    return true;
}
} // namespace ExCommon

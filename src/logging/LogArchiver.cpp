/*
 * Archives a log file by renaming it with a local date and time stamp and starting the suite's
 * compressor on the renamed file. ArchiveLogFile picks one of two paths. An unprivileged host
 * renames by path and starts the compressor with a command line naming both files. A privileged
 * host goes through ArchiveHeld: it holds the folders open, renames the log by handle, holds the
 * checked compressor, and starts it with only the log and archive-folder handles inherited, in a
 * minimal environment. Refusals go through Refuse, either back to the caller or into the log.
 */
#include "logging/LogArchiver.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "common/HeldFolder.h"
#include "common/SecurePath.h"
#include "logging/CompressorTrust.h"
#include "logging/Logger.h"
#include "logging/names/LogNames.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <vector>

namespace
{
constexpr int kCommonAppDataCreate = 0x8023; // CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE
// The buffer is zero-filled before the call, so a successful answer reaches the std::wstring
// already terminated.
constexpr size_t kFolderUnits = 520;
// Both stamp helpers zero their last unit, so a 260-unit buffer keeps at most 259 characters of
// date or time.
constexpr int kStampUnits = 260;
constexpr int kSuffixPartUnits = 250;

using SHGetFolderPathWFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

// shell32 normally answers; SHFolder.dll is the redistributable fallback for
// systems whose shell lacks the call.
std::wstring CommonAppDataFrom(const wchar_t* library)
{
    // UniqueModule frees the library on every return; on success the folder text is copied into
    // the returned string before that happens.
    UniqueModule module(::LoadLibraryW(library));
    if (!module)
    {
        return std::wstring();
    }
    const FARPROC proc = ::GetProcAddress(module.get(), "SHGetFolderPathW");
    if (proc == nullptr)
    {
        return std::wstring();
    }
    // The cast through void* converts the generic FARPROC into the exact signature of
    // SHGetFolderPathW.
    const auto getFolderPath = reinterpret_cast<SHGetFolderPathWFn>(reinterpret_cast<void*>(proc));
    wchar_t folder[kFolderUnits] = {};
    // Any failure yields an empty string, which makes CommonAppDataFolder try the fallback
    // library.
    if (FAILED(getFolderPath(nullptr, kCommonAppDataCreate, nullptr, 0, folder)))
    {
        return std::wstring();
    }
    return folder;
}

std::wstring CommonAppDataFolder()
{
    // An empty result means neither library answered; every caller treats that as "cannot archive"
    // and returns false.
    std::wstring folder = CommonAppDataFrom(L"shell32.dll");
    if (folder.empty())
    {
        folder = CommonAppDataFrom(L"SHFolder.dll");
    }
    return folder;
}

std::wstring FormatDate(const SYSTEMTIME& when, const wchar_t* picture, int units)
{
    std::vector<wchar_t> text(units, L'\0');
    ::GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &when, picture, text.data(), units);
    // GetDateFormatW's result is not checked: on failure the buffer stays all zeros and the result
    // is empty, and forcing the last unit to zero bounds the string to the buffer.
    text[units - 1] = L'\0';
    return text.data();
}

std::wstring FormatTime(const SYSTEMTIME& when, const wchar_t* picture, int units)
{
    std::vector<wchar_t> text(units, L'\0');
    ::GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &when, picture, text.data(), units);
    // Same bound as FormatDate: a failed call yields an empty string rather than reading past the
    // buffer.
    text[units - 1] = L'\0';
    return text.data();
}

bool SplitExtension(const std::wstring& path, std::wstring& ext)
{
    std::wstring name;
    // Only the extension and the success of the split are kept; the name part is discarded.
    return ExCommon::SplitFileName(path, name, ext);
}

std::wstring FolderOf(const std::wstring& path)
{
    // For "C:\logs\a.log" this gives "C:\logs"; a path without a backslash gives an empty string.
    const size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// A logger that archives its own file has it closed meanwhile and takes the
// line back to write later.
void Refuse(const std::wstring& line, std::wstring* refusal)
{
    if (refusal != nullptr)
    {
        *refusal = line;
    }
    else
    {
        Logger::Log(4, L"%s", line.c_str());
    }
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

std::wstring CompressorCommandLine(const std::wstring& quotedCompressor, const std::wstring& archivedName,
                                   const std::wstring& archiveName)
{
    return quotedCompressor + L" -compressfile " + Quoted(archivedName) + L" " + Quoted(archiveName);
}

// `application` names the program when the caller checked and holds it: the
// start then runs exactly that file, rather than resolving the command
// line's first token again.
bool StartHidden(const std::wstring& commandLine, const std::wstring& application, DWORD waitMs)
{
    // CreateProcessW may write into its command-line argument, so it gets a terminated, writable
    // copy.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info = {};
    // A console program started from a GUI host would otherwise flash a
    // terminal window, hidden show state or not.
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr, nullptr, FALSE,
                          NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
    {
        const DWORD error = ::GetLastError();
        Logger::Log(4, L"ExCreateProces failed, app=%s, gle=%d", commandLine.c_str(), static_cast<int>(error));
        return false;
    }
    // Both handles close on return. The wait is bounded by waitMs and its result ignored, so true
    // means the compressor started, not that it finished; zero does not wait.
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (waitMs != 0)
    {
        ::WaitForSingleObject(process.get(), waitMs);
    }
    return true;
}

std::wstring NameOf(const std::wstring& path)
{
    // With no backslash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
    return path.substr(path.rfind(L'\\') + 1);
}

UniqueHandle Inheritable(HANDLE handle)
{
    HANDLE copy = nullptr;
    // The copy is inheritable with the same access, while the original stays non-inheritable; the
    // copy reaches the child only because it is in the handle list.
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    {
        return UniqueHandle();
    }
    return UniqueHandle(copy);
}

// The compressor of a privileged host resolves nothing: the system folder is
// its current folder, its environment names only the system's own folders
// (not the host's current folder, not the PATH an SDK loader reordered).
std::vector<wchar_t> MinimalEnvironment(const std::wstring& windows)
{
    std::vector<wchar_t> block;
    // For "C:\Windows" the drive is "C:" and PATH becomes "C:\Windows\system32;C:\Windows". Each
    // entry ends in a zero and one more zero ends the block, as CREATE_UNICODE_ENVIRONMENT
    // expects.
    const std::wstring drive = windows.substr(0, 2);
    std::wstring path = L"PATH=" + windows;
    path += L"\\system32;";
    path += windows;
    for (const std::wstring& entry : {L"SystemDrive=" + drive, L"SystemRoot=" + windows, L"windir=" + windows, path})
    {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

std::wstring SystemFolder(UINT(WINAPI* query)(LPWSTR, UINT))
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = query(folder, MAX_PATH);
    // A zero length is a failure, and a length of MAX_PATH or more means the folder did not fit;
    // both give an empty string, which StartWithHandles refuses.
    return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(folder, length);
}

// Starts the checked, held program with exactly `handles` inherited, nothing
// else of the host's.
bool StartWithHandles(const std::wstring& program, const std::wstring& commandLine, HANDLE source, HANDLE folder,
                      DWORD waitMs)
{
    const std::wstring windows = SystemFolder(&::GetSystemWindowsDirectoryW);
    const std::wstring system = SystemFolder(&::GetSystemDirectoryW);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The first call only reports the needed size; the list is then allocated with it.
    std::vector<BYTE> list(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    HANDLE handles[] = {source, folder};
    if (windows.empty() || system.empty() || size == 0 || !::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    {
        Logger::Log(4, L"ExCreateProces failed, app=%s, gle=%d", commandLine.c_str(),
                    static_cast<int>(::GetLastError()));
        return false;
    }
    // From here on the attribute list is deleted on every return, after CreateProcessW has used
    // it.
    struct ListOwner
    {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListOwner() { ::DeleteProcThreadAttributeList(list); }
    } owner{attributes};
    // bInheritHandles is TRUE below, but this list limits inheritance to the two handles in the
    // array, which stays alive until CreateProcessW returns.
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof(handles),
                                     nullptr, nullptr))
    {
        Logger::Log(4, L"ExCreateProces failed, app=%s, gle=%d", commandLine.c_str(),
                    static_cast<int>(::GetLastError()));
        return false;
    }
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    std::vector<wchar_t> environment = MinimalEnvironment(windows);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info = {};
    // The child runs in the system folder with only the minimal environment, so it resolves
    // nothing through the host's current folder or PATH.
    if (!::CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE,
                          NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                              EXTENDED_STARTUPINFO_PRESENT,
                          environment.data(), system.c_str(), &startup.StartupInfo, &info))
    {
        const DWORD error = ::GetLastError();
        Logger::Log(4, L"ExCreateProces failed, app=%s, gle=%d", commandLine.c_str(), static_cast<int>(error));
        return false;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (waitMs != 0)
    {
        ::WaitForSingleObject(process.get(), waitMs);
    }
    return true;
}

std::wstring HandleText(HANDLE handle)
{
    // Inherited handles keep their values in the child, so the compressor can read them from this
    // decimal text.
    return std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
}

// The privileged host's archiving, all by handle: the log is opened by name
// in its held folder (no reparse point, no other names), renamed in that
// folder, and handed to the compressor together with the held folder the
// archive goes to. The compressor inherits both and resolves no path.
bool ArchiveHeld(const std::wstring& path, const std::wstring& archiveName, DWORD waitMs, std::wstring* refusal)
{
    const HeldFolder::OwnToken own;
    // A non-empty refusal from the token stops the archive before anything is held or renamed.
    if (!own.Refusal().empty())
    {
        Refuse(L"ArchiveLogFile - " + path + L" not archived: " + own.Refusal(), refusal);
        return false;
    }
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    const std::wstring archivedName = ArchivedLogName(path, now);
    const std::wstring common = CommonAppDataFolder();
    // A path without an extension or a missing common folder ends the attempt without any message.
    if (archivedName.empty() || common.empty())
    {
        return false;
    }
    SecurePath::HeldFolders logFolders;
    // The log's folder is held before the log is opened, so the name opened next is looked up in
    // that held folder.
    std::wstring why = logFolders.Hold(FolderOf(path), common, SecurePath::FolderRule::NoReplace);
    if (!why.empty())
    {
        Refuse(L"ArchiveLogFile - " + path + L" not archived: " + why, refusal);
        return false;
    }
    // Shared for writing and deleting: other processes of the same name may
    // still have the log open, and the compressor removes it by this handle.
    HeldFolder::Opened log = HeldFolder::OpenFile(
        logFolders.Held(), NameOf(path), DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, HeldFolder::Disposition::OpenExisting);
    if (!log)
    {
        // A plain open failure, such as a missing log, returns false with no message; only a
        // refusal is reported.
        if (!log.refusal.empty())
        {
            Refuse(L"ArchiveLogFile - " + path + L" not archived: " + log.refusal, refusal);
        }
        return false;
    }
    // The rename stays inside the held folder and does not replace an existing file (false). On
    // failure the log keeps its name and no message is given.
    if (HeldFolder::MoveInto(log.handle.get(), logFolders.Held(), NameOf(archivedName), false) != ERROR_SUCCESS)
    {
        return false;
    }
    const std::wstring program = GetCompressorPath(false);
    CompressorHold hold;
    // From here on a refusal leaves the log renamed but uncompressed, as the message says. On
    // success hold keeps the compressor and its folders open through the start.
    why = CompressorRefusal(program, &hold);
    if (!why.empty())
    {
        Refuse(L"ArchiveLogFile - compressor not started, " + archivedName + L" stays uncompressed: " + why, refusal);
        return false;
    }
    const std::wstring archive = archiveName.empty() ? DefaultArchiveName(archivedName) : archiveName;
    SecurePath::HeldFolders archiveFolders;
    // When the archive goes to the log's own folder, that held folder's handle is reused instead
    // of holding it again.
    const bool besideTheLog = ExCommon::EqualsIgnoreCase(FolderOf(archive), FolderOf(path));
    if (!besideTheLog)
    {
        why = archiveFolders.Hold(FolderOf(archive), common, SecurePath::FolderRule::NoReplace);
        if (!why.empty())
        {
            Refuse(L"ArchiveLogFile - compressor not started, " + archivedName + L" stays uncompressed: " + why,
                   refusal);
            return false;
        }
    }
    // These copies close when this function returns, after the child has received its own
    // inherited copies.
    const UniqueHandle source = Inheritable(log.handle.get());
    const UniqueHandle folder = Inheritable(besideTheLog ? logFolders.Last() : archiveFolders.Last());
    if (!source || !folder)
    {
        Logger::Log(4, L"ExCreateProces failed, app=%s, gle=%d", program.c_str(), static_cast<int>(::GetLastError()));
        return false;
    }
    // The archive is passed by name only; the compressor gets the folder it goes in as the second
    // handle value.
    const std::wstring commandLine = Quoted(program) + L" -compresshandles " + HandleText(source.get()) + L" " +
                                     HandleText(folder.get()) + L" " + Quoted(NameOf(archive));
    return StartWithHandles(program, commandLine, source.get(), folder.get(), waitMs);
}
} // namespace

std::wstring ArchivedLogName(const std::wstring& path, const SYSTEMTIME& when)
{
    std::wstring ext;
    // A failed split gives an empty name, which both archive paths treat as failure.
    if (path.empty() || !SplitExtension(path, ext))
    {
        return std::wstring();
    }
    const std::wstring date = FormatDate(when, L"dd-MM-yy", kStampUnits);
    const std::wstring time = FormatTime(when, L"HH-mm-ss", kStampUnits);
    return LogNames::ArchivedName(path, ext, date, time);
}

std::wstring DefaultArchiveName(const std::wstring& archivedName)
{
    // When name.gz already exists, the current std::time value is passed so that LogNames can form
    // another name; otherwise it gets 0.
    const bool taken = ExCommon::Win32FileExists(archivedName + L".gz");
    return LogNames::ArchiveName(archivedName, taken, taken ? static_cast<long long>(std::time(nullptr)) : 0);
}

std::wstring TimeStampedLogName(const std::wstring& name, const SYSTEMTIME& when)
{
    // The time is formatted before the date here, the reverse of ArchivedLogName, and each part
    // keeps at most 249 characters.
    const std::wstring time = FormatTime(when, L"HH-mm-ss", kSuffixPartUnits);
    const std::wstring date = FormatDate(when, L"dd-MM-yy", kSuffixPartUnits);
    return LogNames::TimeStampedName(name, time, date);
}

std::wstring MakeTimeStampedLogName(const std::wstring& name)
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    return TimeStampedLogName(name, now);
}

std::wstring GetCompressorPath(bool quote)
{
    const std::wstring folder = CommonAppDataFolder();
    if (folder.empty())
    {
        return std::wstring();
    }
    const std::wstring path = ExCommon::AddBackslash(folder) + kCompressorRelativePath;
    return quote ? Quoted(path) : path;
}

bool ArchiveLogFile(const std::wstring& path, const std::wstring& archiveName, DWORD waitMs, std::wstring* refusal)
{
    // The quoted form is used in the unprivileged command line, and an empty result stops both
    // paths before anything is renamed.
    const std::wstring compressor = GetCompressorPath(true);
    if (compressor.empty())
    {
        return false;
    }
    if (SecurePath::IsPrivilegedHost())
    {
        return ArchiveHeld(path, archiveName, waitMs, refusal);
    }
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    const std::wstring archivedName = ArchivedLogName(path, now);
    if (archivedName.empty())
    {
        return false;
    }
    // MOVEFILE_COPY_ALLOWED lets the rename cross volumes by copy and delete; without a replace
    // flag, an existing target makes it fail silently.
    if (!::MoveFileExW(path.c_str(), archivedName.c_str(), MOVEFILE_COPY_ALLOWED))
    {
        return false;
    }
    const std::wstring program = GetCompressorPath(false);
    // This is the by-path check only, with no hold, so the start below resolves the compressor's
    // path again.
    const std::wstring why = CompressorRefusal(program);
    if (!why.empty())
    {
        Refuse(L"ArchiveLogFile - compressor not started, " + archivedName + L" stays uncompressed: " + why, refusal);
        return false;
    }
    const std::wstring archive = archiveName.empty() ? DefaultArchiveName(archivedName) : archiveName;
    // With an empty application name, CreateProcessW takes the program from the quoted first token
    // of the command line.
    return StartHidden(CompressorCommandLine(compressor, archivedName, archive), L"", waitMs);
}

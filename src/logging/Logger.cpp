#include "logging/Logger.h"

#include "common/ExCommon.h"
#include "common/Locks.h"
#include "common/SecurePath.h"
#include "config/InstallFolders.h"
#include "config/Reg.h"
#include "logging/LogArchiver.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <new>
#include <vector>

namespace
{
constexpr wchar_t kMutexPrefix[] = L"LOGGER_147958DA_9436_4e47_94D4_F5F6A49F0CDE";
constexpr wchar_t kConfigKey[] = L"SOFTWARE\\Ardentis\\Logger\\";
constexpr wchar_t kDashes[] = L"------------------------------------------------------------";
constexpr uint64_t kMegabyte = 1048576;
constexpr DWORD kNameUnits = 32767;

// The suite's other components. Their logs go to the shared-data logs folder,
// and they are never archived on rotation.
constexpr const wchar_t* kComponents[] = {
    L"ardentisinstaller", L"ardentissetup",   L"ardentispackage", L"antiviruspackage", L"webfilterpackage",
    L"backuppackage",     L"briskopackage",   L"vpnpackage",      L"scampackage",      L"setup",
    L"uninstall",         L"ardentisremover", L"ardupdatesetup",  L"ardsupporttool",   L"ardrepairtool",
};

// Component processes whose log names carry a fixed suffix, and the two that
// carry the session or the process identifier on top.
constexpr wchar_t kComponentPrefix[] = L"ardsvc";
constexpr wchar_t kComponentSuffix[] = L"_svc";
constexpr wchar_t kEventViewerComponent[] = L"ardsvceventviewer";
constexpr wchar_t kSiblingTool[] = L"ardcollector";

const wchar_t* const kLevelNames[] = {L"NONE ", L"DEBUG", L"INFO ", L"WARN", L"ERROR ", L"FATAL", L"ALW  "};

// The thread that is constructing the logger. Anything it logs meanwhile (the
// helpers the start-up uses) would re-enter the one-time construction.
std::atomic<DWORD> g_constructingThread{0};

bool IsConstructingThread() noexcept
{
    return g_constructingThread.load(std::memory_order_relaxed) == ::GetCurrentThreadId();
}

bool CopyToField(wchar_t (&field)[Logger::kPathUnits], const std::wstring& text)
{
    if (text.size() >= Logger::kPathUnits)
    {
        field[0] = L'\0';
        return false;
    }
    wmemcpy(field, text.c_str(), text.size() + 1);
    return true;
}

std::wstring BaseName(const std::wstring& path, std::wstring* ext = nullptr)
{
    std::wstring name;
    std::wstring extension;
    if (!ExCommon::SplitFileName(path, name, extension))
    {
        return std::wstring();
    }
    if (ext != nullptr)
    {
        *ext = extension;
    }
    return name;
}

HMODULE ThisModule() noexcept
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

bool IsAbsolute(const std::wstring& path)
{
    return (path.size() >= 2 && path[1] == L':') || path.compare(0, 2, L"\\\\") == 0;
}

bool IsComponentRow(const std::wstring& lowerName, const wchar_t* row) { return lowerName == row; }

const wchar_t* MatchComponent(const std::wstring& lowerName)
{
    for (const wchar_t* row : kComponents)
    {
        if (IsComponentRow(lowerName, row))
        {
            return row;
        }
    }
    return nullptr;
}

// Reads a 4-byte value of any type; false when it is absent or longer.
bool ReadConfigValue(Reg& key, const wchar_t* name, int32_t& value)
{
    DWORD data = 0;
    DWORD length = sizeof(data);
    if (!key.IsOpen() || !key.GetBinary(name, &data, length))
    {
        return false;
    }
    value = static_cast<int32_t>(data);
    return true;
}

void WriteConfigDefault(const std::wstring& keyPath, const wchar_t* name, DWORD value)
{
    Reg key;
    if (key.Create(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_ALL_ACCESS))
    {
        key.SetDword(name, value);
    }
}

// Every module of the process that carries a logger opens the one mutex by
// name, some of them first on a thread that impersonates a client: a null DACL
// lets each of them in, where default security would shut such a module out
// of the log for its whole life. A child process has a mutex of its own, so
// the handle is not inherited. Null (default security) when the descriptor
// cannot be set up.
SECURITY_ATTRIBUTES* OpenMutexAttributes(SECURITY_DESCRIPTOR& descriptor, SECURITY_ATTRIBUTES& attributes) noexcept
{
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE))
    {
        return nullptr;
    }
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return &attributes;
}

// Why a place this module's log needed was refused while no log was open to
// say so. The debugger hears it at once; the next log of this module that
// opens writes it as an ERROR line.
std::wstring g_unsaidRefusal;

void ReportWithoutLog(const std::wstring& line) noexcept
{
    try
    {
        ::OutputDebugStringW((line + L"\n").c_str());
        g_unsaidRefusal = line;
    }
    catch (...)
    {
    }
}

// The log file as opened: refused when it is a reparse point, has a second
// name elsewhere (a hard link), or is not where its path says.
std::wstring OpenedFileRefusal(HANDLE file, const std::wstring& path)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag)) ||
        !::GetFileInformationByHandle(file, &info))
    {
        return path + L": its attributes cannot be read, error " + std::to_wstring(::GetLastError());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        return path + L" is a reparse point";
    }
    if (info.nNumberOfLinks > 1)
    {
        return path + L" has other names (hard links)";
    }
    return SecurePath::IsFinalPath(file, path) ? std::wstring() : path + L" resolves to another place";
}

// Serialises the appends of every process that writes one log file, where
// the system does not make an append one step on its own (Wine places an
// append-only write at the end it last saw, not at the end at the moment of
// writing). An exclusive lock on one byte far past any real content blocks no
// reader or writer of the log. Bounded like the logger's mutex: a process
// that holds the lock too long costs a line its order, never the line.
class AppendLock
{
public:
    explicit AppendLock(HANDLE file) noexcept : m_file(file)
    {
        const ULONGLONG deadline = ::GetTickCount64() + Logger::kLockTimeoutMs;
        for (;;)
        {
            OVERLAPPED at = Where();
            if (::LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            {
                m_locked = true;
                return;
            }
            if (::GetLastError() != ERROR_LOCK_VIOLATION || ::GetTickCount64() >= deadline)
            {
                return;
            }
            ::Sleep(0);
        }
    }
    ~AppendLock()
    {
        if (m_locked)
        {
            OVERLAPPED at = Where();
            ::UnlockFileEx(m_file, 0, 1, 0, &at);
        }
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;

private:
    static OVERLAPPED Where() noexcept
    {
        OVERLAPPED at = {};
        at.Offset = 0xFFFFFFFE;
        at.OffsetHigh = 0x7FFFFFFF;
        return at;
    }

    HANDLE m_file;
    bool m_locked = false;
};

void FormatTag(int level, wchar_t (&tag)[16])
{
    const wchar_t* name = (level >= 0 && level <= 6) ? kLevelNames[level] : L"";
    const bool spaced = level == 4 || level == 5;
    _snwprintf(tag, 15, spaced ? L"[ %s ]" : L"[%s]", name);
    tag[15] = L'\0';
}
} // namespace

Logger& Logger::Instance()
{
    static Logger instance;
    return instance;
}

Logger::Logger()
{
    g_constructingThread.store(::GetCurrentThreadId(), std::memory_order_relaxed);
    // Out of memory at start-up leaves the logger closed rather than throwing
    // out of every log call.
    try
    {
        Construct();
    }
    catch (...)
    {
    }
    g_constructingThread.store(0, std::memory_order_relaxed);
}

void Logger::Construct()
{
    std::wstring moduleExt;
    CopyToField(moduleName, BaseName(ExCommon::GetModulePath(ThisModule()), &moduleExt));
    isDll = ExCommon::EqualsIgnoreCase(moduleExt, L".dll") ? 1 : 0;

    processPath = ExCommon::GetModulePath(nullptr);
    CopyToField(processName, BaseName(processPath));

    const std::wstring mutexName = std::wstring(kMutexPrefix) + L"__" + processName + L"__" +
                                   std::to_wstring(::GetCurrentProcessId());
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    mutex.reset(::CreateMutexW(OpenMutexAttributes(descriptor, attributes), FALSE, mutexName.c_str()));

    Start(processName, true);
}

Logger::~Logger()
{
    MutexLock lock(mutex.get(), kLockTimeoutMs);
    if (lock && file)
    {
        file.reset();
        fileOpen = false;
    }
}

void Logger::Start(const wchar_t* name, bool banner)
{
    if (file)
    {
        return;
    }
    ConfigurePaths(name);
    if (level != 0)
    {
        OpenFile();
    }
    MutexLock lock(mutex.get(), kLockTimeoutMs);
    if (lock)
    {
        RefreshSizeAndRotate();
    }
    if (banner)
    {
        // The banner's buffers are the only large ones: without them, go on without it.
        try
        {
            WriteBanner();
        }
        catch (const std::bad_alloc&)
        {
        }
    }
    SayUnsaidRefusal();
}

void Logger::SayUnsaidRefusal()
{
    if (fileOpen && !g_unsaidRefusal.empty())
    {
        LogMessage(4, L"%s", g_unsaidRefusal.c_str());
        g_unsaidRefusal.clear();
    }
}

// The folders below the common application-data folder that a privileged
// host relies on for its log: no reparse point and a trusted owner on each;
// where the log is archived, the compressor later works on it by path, so
// nobody else may remove or replace anything in them either.
std::wstring Logger::HoldLogFolders(SecurePath::HeldFolders& held, bool create) const
{
    const SecurePath::FolderRule rule =
        archiveOnRotate ? SecurePath::FolderRule::NoReplace : SecurePath::FolderRule::OwnerOnly;
    return held.Hold(logFolder[0] != L'\0' ? logFolder : logPath, GetCommonAppDataFolder(), rule, create);
}

void Logger::ConfigurePaths(const wchar_t* name)
{
    const std::wstring lowerName = ExCommon::ToLower(name);
    if (lowerName == L"setup")
    {
        archiveOnRotate = false;
    }
    const wchar_t* component = MatchComponent(lowerName);
    bool timeStamped = (component != nullptr && std::wstring(component) == L"uninstall") ||
                       lowerName == L"updater" || lowerName == L"setup";

    std::wstring base;
    if (component != nullptr)
    {
        archiveOnRotate = false;
        std::wstring refusal;
        EnsureStoredDataFolder(&refusal);
        if (!refusal.empty())
        {
            ReportWithoutLog(refusal);
        }
        base = GetStoredDataLogsFolder();
        // A privileged host makes the folders itself, each checked as it goes.
        if (!base.empty() && !ExCommon::IsDirectory(base) && !SecurePath::IsPrivilegedHost())
        {
            ExCommon::CreateFolderTree(base);
        }
        base = ExCommon::AddBackslash(base);
    }
    else
    {
        if (lowerName == L"x86" || lowerName == L"x64")
        {
            archiveOnRotate = false;
            timeStamped = true;
        }
        base = ExCommon::AddBackslash(GetLogsFolder());
    }

    if (CopyToField(logPath, base + name + L"\\") && MakeLogFolder())
    {
        wmemcpy(logFolder, logPath, kPathUnits);
        std::wstring fileName = name;
        if (ExCommon::StartsWith(lowerName, kComponentPrefix))
        {
            if (lowerName == kEventViewerComponent)
            {
                fileName += std::to_wstring(ExCommon::GetCurrentSessionId());
            }
            fileName += kComponentSuffix;
        }
        else if (lowerName == kSiblingTool)
        {
            fileName += std::to_wstring(::GetCurrentProcessId());
        }
        fileName = timeStamped ? MakeTimeStampedLogName(fileName) : fileName + L".log";
        // A path that does not fit its field leaves the logger closed.
        if (!CopyToField(logPath, std::wstring(logFolder) + fileName))
        {
            logPath[0] = L'\0';
        }
    }
    else
    {
        logPath[0] = L'\0';
    }

    level = 2;
    maxSize = 10 * kMegabyte;
    ApplyRegistryConfiguration(name);
}

// Creates the folder in logPath level by level; false (and logPath emptied by
// the caller) when it is relative or a level cannot be made.
bool Logger::MakeLogFolder()
{
    if (SecurePath::IsPrivilegedHost())
    {
        SecurePath::HeldFolders held;
        const std::wstring refusal = HoldLogFolders(held, true);
        if (!refusal.empty())
        {
            ReportWithoutLog(L"Logger - log folder " + std::wstring(logPath) + L" refused: " + refusal);
            return false;
        }
        return true;
    }
    std::wstring folder = logPath;
    if (ExCommon::IsDirectory(folder))
    {
        return true;
    }
    if (!IsAbsolute(folder))
    {
        return false;
    }
    for (wchar_t& c : folder)
    {
        c = (c == L'/') ? L'\\' : c;
    }
    folder = ExCommon::AddBackslash(folder);
    for (size_t at = folder.find(L'\\', 3); at != std::wstring::npos; at = folder.find(L'\\', at + 1))
    {
        if (!::CreateDirectoryW(folder.substr(0, at).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        {
            return false;
        }
    }
    return CopyToField(logPath, folder);
}

void Logger::ApplyRegistryConfiguration(const wchar_t* name)
{
    const std::wstring keyPath = std::wstring(kConfigKey) + name;
    Reg key;
    key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ);

    int32_t configured = 0;
    if (ReadConfigValue(key, L"level", configured))
    {
        level = configured;
    }
    else
    {
        WriteConfigDefault(keyPath, L"level", static_cast<DWORD>(level));
    }

    int32_t megabytes = 0;
    if (ReadConfigValue(key, L"max_size_mb", megabytes))
    {
        // A DWORD in the registry: read back as unsigned, and multiplied in
        // 64 bits so that 4096 and more do not wrap to a limit of nothing.
        maxSize = (megabytes == 0 ? 1u : static_cast<uint32_t>(megabytes)) * kMegabyte;
    }
    else
    {
        WriteConfigDefault(keyPath, L"max_size_mb", static_cast<DWORD>(maxSize / kMegabyte));
    }
}

// Every process of one name shares the file, but each has a mutex of its own
// (the name carries the process identifier). A handle with append access and
// no write access has the system place each write at the end of the file as
// one step, so records of different processes never land on one another.
// Read access only lets the handle take the byte-range lock of AppendLock.
void Logger::OpenFile()
{
    // No path: its folder was refused or did not fit, and that was said.
    if (logPath[0] == L'\0')
    {
        return;
    }
    if (!SecurePath::IsPrivilegedHost())
    {
        OpenFileByPath(0);
        return;
    }
    // Held until the file is open: from then on the log is written through
    // its handle, wherever its folders go.
    SecurePath::HeldFolders held;
    std::wstring refusal = HoldLogFolders(held, false);
    if (refusal.empty())
    {
        OpenFileByPath(FILE_FLAG_OPEN_REPARSE_POINT);
        refusal = file ? OpenedFileRefusal(file.get(), logPath) : std::wstring();
    }
    if (!refusal.empty())
    {
        file.reset();
        fileOpen = false;
        ReportWithoutLog(L"Logger - " + std::wstring(logPath) + L" not opened: " + refusal);
    }
}

void Logger::OpenFileByPath(DWORD flags)
{
    CreateMarkedFile(logPath);
    file.reset(::CreateFileW(logPath, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    fileOpen = file.is_valid();
}

void Logger::WriteBanner()
{
    if (isDll == 1)
    {
        LogMessage(1, L"Logger Started in dll: Module Name[%s]", moduleName);
        LogMessage(1, kDashes);
        return;
    }
    std::vector<wchar_t> user(kNameUnits, L'\0');
    std::vector<wchar_t> computer(kNameUnits, L'\0');
    DWORD userUnits = kNameUnits;
    DWORD computerUnits = kNameUnits;
    ::GetUserNameW(user.data(), &userUnits);
    ::GetComputerNameW(computer.data(), &computerUnits);

    SYSTEM_INFO info = {};
    ::GetNativeSystemInfo(&info);
    const std::wstring version = ExCommon::GetFileVersionString(processPath);
    const std::wstring architecture = ExCommon::ProcessorArchitectureText(info.wProcessorArchitecture);
    LogMessage(6,
               L"Logger Started:\r\n\tMachine Name[%s]\r\n\tUser Name[%s]\r\n\tModule Name[%s]\r\n\tVersion[%s]\r\n"
               L"\tProcessorArchitecture[%s]\r\n\tHasAdminRights:[%s]",
               computer.data(), user.data(), processName, version.c_str(), architecture.c_str(),
               ExCommon::IsUserAdmin() ? L"Yes" : L"No");
}

void Logger::RefreshSizeAndRotate()
{
    if (!file)
    {
        return;
    }
    // The whole 64-bit size: a log kept from rotating can pass 4 GiB, and its
    // low half alone would read as a small file that never rotates again.
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size))
    {
        return;
    }
    currentSize = static_cast<uint64_t>(size.QuadPart);
    if (maxSize > currentSize)
    {
        rotateRetryAt = 0;
        return;
    }
    if (currentSize >= rotateRetryAt)
    {
        Rotate();
    }
}

void Logger::Rotate()
{
    if (!fileOpen || !file)
    {
        return;
    }
    // Closing, moving and reopening all happen by path: a privileged host
    // does them only while the folders are held and pass. Otherwise it keeps
    // writing to the open file and tries again once it has grown by another
    // full limit.
    SecurePath::HeldFolders held;
    if (SecurePath::IsPrivilegedHost())
    {
        const std::wstring why = HoldLogFolders(held, false);
        if (!why.empty())
        {
            rotateRetryAt = currentSize + maxSize;
            LogMessage(4, L"Logger::Rotate - %s not rotated: %s", logPath, why.c_str());
            return;
        }
    }
    file.reset();
    std::wstring refusal;
    if (archiveOnRotate)
    {
        // Runs inside a log call, which must not throw.
        try
        {
            ArchiveLogFile(logPath, std::wstring(), 0, &refusal);
        }
        catch (...)
        {
        }
    }
    OpenFile();
    held.Release();
    // Said once the fresh file is open: while archiving, the log had none.
    if (!refusal.empty())
    {
        LogMessage(4, L"%s", refusal.c_str());
    }
    SayUnsaidRefusal();
    if (!archiveOnRotate || !file)
    {
        return;
    }
    LARGE_INTEGER fresh = {};
    if (::GetFileSizeEx(file.get(), &fresh) && maxSize <= static_cast<uint64_t>(fresh.QuadPart))
    {
        // The full log could not be moved aside: a reader holds it without
        // delete sharing, or the archive name is taken. Trying again on every
        // line would close, move and reopen under the process-wide lock each
        // time; try again once the file has grown by another full limit.
        currentSize = static_cast<uint64_t>(fresh.QuadPart);
        rotateRetryAt = currentSize + maxSize;
        LogMessage(3, L"Logger::Rotate: %s could not be archived, next attempt at %llu bytes.", logPath,
                   static_cast<unsigned long long>(rotateRetryAt));
    }
}

// A new log comes into being with its byte-order mark already in it: made
// under a name nobody else uses and moved into place without replacing, so
// that a process of the same name that opens the log at the same moment
// never puts a record in front of the mark. Where the scratch file cannot be
// made, the open that follows makes an empty log, which takes the mark with
// its first record.
void Logger::CreateMarkedFile(const std::wstring& path)
{
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    {
        return;
    }
    const std::wstring scratch = ExCommon::CreateScratchFile(path + L".");
    if (scratch.empty())
    {
        return;
    }
    UniqueFile fresh(::CreateFileW(scratch.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    const wchar_t mark = 0xFEFF;
    DWORD written = 0;
    const bool marked = fresh && ::WriteFile(fresh.get(), &mark, sizeof(mark), &written, nullptr) &&
                        written == sizeof(mark);
    fresh.reset();
    // Losing the race to another process is fine: its file has the mark.
    if (!marked || !::MoveFileExW(scratch.c_str(), path.c_str(), 0))
    {
        ::DeleteFileW(scratch.c_str());
    }
}

bool Logger::Passes(int messageLevel) const noexcept
{
    return fileOpen && messageLevel != 0 && messageLevel >= level;
}

void Logger::LogMessage(int messageLevel, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(messageLevel, format, args);
    va_end(args);
}

// The limit is inclusive: 5119 units fill the buffer up to its terminator,
// which the C runtime leaves out when the text fits exactly.
bool Logger::FormatText(wchar_t (&message)[kMessageUnits], const wchar_t* format, va_list args) noexcept
{
    const int written = _vsnwprintf(message, kMessageUnits - 1, format, args);
    if (written < 0 || static_cast<size_t>(written) > kMessageUnits - 1)
    {
        return false;
    }
    message[written] = L'\0';
    return true;
}

bool Logger::FormatTextA(char (&message)[kMessageUnits], const char* format, va_list args) noexcept
{
    const int written = _vsnprintf(message, kMessageUnits - 1, format, args);
    if (written < 0 || static_cast<size_t>(written) > kMessageUnits - 1)
    {
        return false;
    }
    message[written] = '\0';
    return true;
}

void Logger::LogV(int messageLevel, const wchar_t* format, va_list args) noexcept
{
    if (!Passes(messageLevel) || format == nullptr)
    {
        return;
    }
    wchar_t message[kMessageUnits];
    if (FormatText(message, format, args))
    {
        WriteLine(messageLevel, message);
    }
}

void Logger::LogAV(int messageLevel, const char* format, va_list args) noexcept
{
    if (!Passes(messageLevel) || format == nullptr)
    {
        return;
    }
    char message[kMessageUnits];
    if (FormatTextA(message, format, args))
    {
        WriteLineA(messageLevel, message);
    }
}

void Logger::Log(int messageLevel, const wchar_t* format, ...) noexcept
{
    if (IsConstructingThread())
    {
        return;
    }
    va_list args;
    va_start(args, format);
    Instance().LogV(messageLevel, format, args);
    va_end(args);
}

void Logger::LogA(int messageLevel, const char* format, ...) noexcept
{
    if (IsConstructingThread())
    {
        return;
    }
    va_list args;
    va_start(args, format);
    Instance().LogAV(messageLevel, format, args);
    va_end(args);
}

int Logger::Level() noexcept
{
    return IsConstructingThread() ? 0 : Instance().level;
}

void Logger::WriteLineA(int messageLevel, const char* text) noexcept
{
    if (text == nullptr)
    {
        return;
    }
    // When memory runs out the line is lost, rather than written empty.
    try
    {
        const std::wstring wide = ExCommon::ToWide(text);
        if (!wide.empty() || text[0] == '\0')
        {
            WriteLine(messageLevel, wide.c_str());
        }
    }
    catch (const std::bad_alloc&)
    {
    }
}

void Logger::WriteLine(int messageLevel, const wchar_t* text) noexcept
{
    if (text == nullptr)
    {
        return;
    }
    MutexLock lock(mutex.get(), kLockTimeoutMs);
    if (!lock)
    {
        return;
    }
    // A rotation writes lines of its own; stamped after it, this line follows
    // them in time as well as in the file.
    RefreshSizeAndRotate();
    if (!fileOpen)
    {
        return;
    }
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    wchar_t date[64] = {};
    wchar_t time[64] = {};
    ::GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &now, L"dd/MM/yy", date, 64);
    ::GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &now, L"HH:mm:ss", time, 64);
    wchar_t tag[16];
    FormatTag(messageLevel, tag);

    // The byte-order mark rides in front of the first line of a new file, so
    // the record starts one unit in.
    wchar_t line[kLineUnits + 1];
    line[0] = 0xFEFF;
    wchar_t* record = line + 1;
    const int units = _snwprintf(record, kLineUnits - 1, L"%s %s:%03d [P:%5d][T:%5d] %s - %s%s", date, time,
                                 now.wMilliseconds, static_cast<int>(::GetCurrentProcessId()),
                                 static_cast<int>(::GetCurrentThreadId()), tag, text, L"\r\n");
    if (units < 0 || static_cast<size_t>(units) >= kLineUnits)
    {
        return;
    }
    // The mark goes only into an empty file, decided under the lock that
    // every writer of the file takes.
    const AppendLock append(file.get());
    LARGE_INTEGER end = {};
    if (!::GetFileSizeEx(file.get(), &end))
    {
        return;
    }
    const bool fresh = end.QuadPart == 0;
    const wchar_t* start = fresh ? line : record;
    const DWORD bytes = static_cast<DWORD>((units + (fresh ? 1 : 0)) * sizeof(wchar_t));
    DWORD written = 0;
    ::WriteFile(file.get(), start, bytes, &written, nullptr);
}

// Taking the stream's text copies it; when memory runs out the line is lost,
// but a destructor that threw would end the process.
LogStream::~LogStream() noexcept
{
    try
    {
        Logger::Instance().WriteLine(m_level, m_stream.str().c_str());
    }
    catch (...)
    {
    }
}

LogStreamA::~LogStreamA() noexcept
{
    try
    {
        Logger::Instance().WriteLineA(m_level, m_stream.str().c_str());
    }
    catch (...)
    {
    }
}

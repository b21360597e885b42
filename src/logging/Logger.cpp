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
    if (lock)
    {
        file.Close();
    }
}

void Logger::ReportWithoutLog(const std::wstring& line) noexcept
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

void Logger::Start(const wchar_t* name, bool banner)
{
    if (file.IsOpen())
    {
        return;
    }
    ConfigurePaths(name);
    file.Configure(logPath, logFolder, maxSize, archiveOnRotate);
    if (level != 0)
    {
        file.Open();
    }
    MutexLock lock(mutex.get(), kLockTimeoutMs);
    if (lock)
    {
        file.Append(0, nullptr);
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
    if (file.IsOpen() && !g_unsaidRefusal.empty())
    {
        LogMessage(4, L"%s", g_unsaidRefusal.c_str());
        g_unsaidRefusal.clear();
    }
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
        const std::wstring refusal = SharedLogFile::HoldFolders(held, logPath, archiveOnRotate, true);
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

bool Logger::Passes(int messageLevel) const noexcept
{
    return file.IsOpen() && messageLevel != 0 && messageLevel >= level;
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
    if (lock)
    {
        file.Append(messageLevel, text);
    }
}

// Called by the file once any rotation the line triggered is done: stamped
// after it, the line follows the rotation's own lines in time as well as in
// the file.
size_t Logger::Compose(int messageLevel, const wchar_t* text, wchar_t* record, size_t units) noexcept
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    if (now.wSecond != stampSecond.wSecond || now.wMinute != stampSecond.wMinute || now.wHour != stampSecond.wHour ||
        now.wDay != stampSecond.wDay || now.wMonth != stampSecond.wMonth || now.wYear != stampSecond.wYear ||
        stampDate[0] == L'\0')
    {
        ::GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &now, L"dd/MM/yy", stampDate, 64);
        ::GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &now, L"HH:mm:ss", stampTime, 64);
        stampSecond = now;
    }
    wchar_t tag[16];
    FormatTag(messageLevel, tag);
    const int written = _snwprintf(record, units - 1, L"%s %s:%03d [P:%5d][T:%5d] %s - %s%s", stampDate, stampTime,
                                   now.wMilliseconds, static_cast<int>(::GetCurrentProcessId()),
                                   static_cast<int>(::GetCurrentThreadId()), tag, text, L"\r\n");
    if (written < 0 || static_cast<size_t>(written) >= units)
    {
        return 0;
    }
    return static_cast<size_t>(written);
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

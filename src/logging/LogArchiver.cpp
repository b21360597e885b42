#include "logging/LogArchiver.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "common/SecurePath.h"
#include "logging/CompressorTrust.h"
#include "logging/Logger.h"
#include "logging/names/LogNames.h"

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <vector>

namespace
{
constexpr int kCommonAppDataCreate = 0x8023; // CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE
constexpr size_t kFolderUnits = 520;
constexpr int kStampUnits = 260;
constexpr int kSuffixPartUnits = 250;

using SHGetFolderPathWFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

// shell32 normally answers; SHFolder.dll is the redistributable fallback for
// systems whose shell lacks the call.
std::wstring CommonAppDataFrom(const wchar_t* library)
{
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
    const auto getFolderPath = reinterpret_cast<SHGetFolderPathWFn>(reinterpret_cast<void*>(proc));
    wchar_t folder[kFolderUnits] = {};
    if (FAILED(getFolderPath(nullptr, kCommonAppDataCreate, nullptr, 0, folder)))
    {
        return std::wstring();
    }
    return folder;
}

std::wstring CommonAppDataFolder()
{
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
    text[units - 1] = L'\0';
    return text.data();
}

std::wstring FormatTime(const SYSTEMTIME& when, const wchar_t* picture, int units)
{
    std::vector<wchar_t> text(units, L'\0');
    ::GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &when, picture, text.data(), units);
    text[units - 1] = L'\0';
    return text.data();
}

bool SplitExtension(const std::wstring& path, std::wstring& ext)
{
    std::wstring name;
    return ExCommon::SplitFileName(path, name, ext);
}

std::wstring FolderOf(const std::wstring& path)
{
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
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info = {};
    // A console program started from a GUI host would otherwise flash a
    // terminal window, hidden show state or not.
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info))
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
} // namespace

std::wstring ArchivedLogName(const std::wstring& path, const SYSTEMTIME& when)
{
    std::wstring ext;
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
    const bool taken = ExCommon::Win32FileExists(archivedName + L".gz");
    return LogNames::ArchiveName(archivedName, taken, taken ? static_cast<long long>(std::time(nullptr)) : 0);
}

std::wstring TimeStampedLogName(const std::wstring& name, const SYSTEMTIME& when)
{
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
    const std::wstring compressor = GetCompressorPath(true);
    if (compressor.empty())
    {
        return false;
    }
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    const std::wstring archivedName = ArchivedLogName(path, now);
    if (archivedName.empty())
    {
        return false;
    }
    // A privileged host moves the log, and has it compressed, only while the
    // folders down to it are held and pass: the compressor works on both
    // names by path, as the host's own account.
    SecurePath::HeldFolders logFolders;
    if (SecurePath::IsPrivilegedHost())
    {
        const std::wstring why = logFolders.Hold(FolderOf(path), CommonAppDataFolder(), SecurePath::FolderRule::NoReplace);
        if (!why.empty())
        {
            Refuse(L"ArchiveLogFile - " + path + L" not archived: " + why, refusal);
            return false;
        }
    }
    if (!::MoveFileExW(path.c_str(), archivedName.c_str(), MOVEFILE_COPY_ALLOWED))
    {
        return false;
    }
    const std::wstring program = GetCompressorPath(false);
    CompressorHold hold;
    const std::wstring why = CompressorRefusal(program, &hold);
    if (!why.empty())
    {
        Refuse(L"ArchiveLogFile - compressor not started, " + archivedName + L" stays uncompressed: " + why, refusal);
        return false;
    }
    const std::wstring archive = archiveName.empty() ? DefaultArchiveName(archivedName) : archiveName;
    return StartHidden(CompressorCommandLine(compressor, archivedName, archive), hold.program ? program : L"",
                       waitMs);
}

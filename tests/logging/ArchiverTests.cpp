#include "logging/LogArchiver.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "config/InstallFolders.h"
#include "logging/CompressorTestHelpers.h"
#include "logging/CompressorTrust.h"
#include "logging/Logger.h"
#include "support/ImportHook.h"
#include "support/SecurityModel.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwchar>
#include <map>

#include <ctime>
#include <cwctype>
#include <string>
#include <vector>

using testsupport::ListFolder;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace
{
constexpr DWORD kCompressorWaitMs = 60000;

SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME time = {};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    return time;
}

SYSTEMTIME Now()
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    return now;
}

bool AllDigits(const std::wstring& text)
{
    if (text.empty())
    {
        return false;
    }
    for (wchar_t unit : text)
    {
        if (!std::iswdigit(unit))
        {
            return false;
        }
    }
    return true;
}

std::wstring FolderOf(const std::wstring& path)
{
    return path.substr(0, path.rfind(L'\\'));
}

// Puts the built compressor at its installed place, or takes the installed one
// away, for one test. Whatever was there before is back afterwards.
class ScopedCompressor
{
public:
    explicit ScopedCompressor(bool present) : m_installed(GetCompressorPath(false))
    {
        const bool exists = ExCommon::Win32FileExists(m_installed);
        if (present && !exists)
        {
            Install();
        }
        else if (!present && exists)
        {
            m_aside = m_installed + L".aside";
            ::MoveFileExW(m_installed.c_str(), m_aside.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }

    ~ScopedCompressor()
    {
        if (!m_aside.empty())
        {
            ::MoveFileExW(m_aside.c_str(), m_installed.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        if (m_placed)
        {
            ::DeleteFileW(m_installed.c_str());
        }
        // Only folders this fixture made, and only when nothing else is in them.
        for (auto folder = m_madeFolders.rbegin(); folder != m_madeFolders.rend(); ++folder)
        {
            ::RemoveDirectoryW(folder->c_str());
        }
    }

    ScopedCompressor(const ScopedCompressor&) = delete;
    ScopedCompressor& operator=(const ScopedCompressor&) = delete;

    const std::wstring& Path() const { return m_installed; }

private:
    void Install()
    {
        const std::wstring built = compressortest::BuiltCompressor();
        ASSERT_FALSE(built.empty()) << "BRISKO_COMPRESSOR_EXE is not set and no compressor is installed";
        const std::wstring shared = FolderOf(m_installed);
        for (const std::wstring& folder : {FolderOf(shared), shared})
        {
            if (!ExCommon::IsDirectory(folder))
            {
                m_madeFolders.push_back(folder);
            }
        }
        ExCommon::CreateFolderTree(shared);
        ASSERT_TRUE(::CopyFileW(built.c_str(), m_installed.c_str(), TRUE)) << ExCommon::ToNarrow(built);
        m_placed = true;
    }

    std::wstring m_installed;
    std::wstring m_aside;
    bool m_placed = false;
    std::vector<std::wstring> m_madeFolders;
};

TEST(ArchivedLogName, MovesTheFilesOwnExtensionBehindDateAndTime)
{
    struct Case
    {
        const wchar_t* path;
        SYSTEMTIME when;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"C:\\Logs\\X\\X.log", At(2026, 12, 4, 21, 56, 34), L"C:\\Logs\\X\\X[04-12-26][21-56-34].log"},
        {L"C:\\Logs\\X\\X.log", At(2027, 1, 5, 3, 4, 5), L"C:\\Logs\\X\\X[05-01-27][03-04-05].log"},
        {L"C:\\Logs\\a.log\\X.log", At(2026, 12, 4, 21, 56, 34), L"C:\\Logs\\a.log\\X[04-12-26][21-56-34].log"},
        {L"C:\\Logs\\a.log\\X.log.log", At(2026, 12, 4, 21, 56, 34), L"C:\\Logs\\a.log\\X.log[04-12-26][21-56-34].log"},
        {L"C:\\Logs\\a.log\\X", At(2026, 12, 4, 21, 56, 34), L"C:\\Logs\\a.log\\X[04-12-26][21-56-34]"},
        {L"C:\\Logs\\X\\X.txt", At(2026, 12, 4, 0, 0, 0), L"C:\\Logs\\X\\X[04-12-26][00-00-00].txt"},
    };
    for (const Case& testCase : cases)
    {
        EXPECT_EQ(testCase.expected, ArchivedLogName(testCase.path, testCase.when));
    }
}

TEST(ArchivedLogName, EmptyWhenThePathCannotBeSplit)
{
    EXPECT_EQ(L"", ArchivedLogName(L"", At(2026, 12, 4, 21, 56, 34)));
    EXPECT_EQ(L"", ArchivedLogName(L"C:\\Logs\\" + std::wstring(300, L'n') + L".log", At(2026, 12, 4, 21, 56, 34)));
}

TEST(DefaultArchiveName, AddsGzOrSecondsSince1970WhenTheArchiveExists)
{
    testsupport::ScratchFolder scratch(L"archive-name");
    const std::wstring archived = scratch / L"X[04-12-26][21-56-34].log";
    EXPECT_EQ(archived + L".gz", DefaultArchiveName(archived));

    WriteFileBytes(archived + L".gz", "earlier");
    const long long before = std::time(nullptr);
    const std::wstring name = DefaultArchiveName(archived);
    const long long after = std::time(nullptr);

    ASSERT_TRUE(ExCommon::StartsWith(name, archived));
    ASSERT_TRUE(ExCommon::EndsWith(name, L".gz"));
    const std::wstring seconds = name.substr(archived.size(), name.size() - archived.size() - 3);
    ASSERT_TRUE(AllDigits(seconds)) << ExCommon::ToNarrow(name);
    EXPECT_GE(std::stoll(seconds), before);
    EXPECT_LE(std::stoll(seconds), after);
}

TEST(TimeStampedLogName, PutsTimeBeforeDate)
{
    EXPECT_EQ(L"updater_[21-56-34][04-12-26].log", TimeStampedLogName(L"updater", At(2026, 12, 4, 21, 56, 34)));
    EXPECT_EQ(L"setup_[03-04-05][05-01-27].log", TimeStampedLogName(L"setup", At(2027, 1, 5, 3, 4, 5)));

    const SYSTEMTIME before = Now();
    const std::wstring name = MakeTimeStampedLogName(L"setup");
    const SYSTEMTIME after = Now();
    EXPECT_TRUE(name == TimeStampedLogName(L"setup", before) || name == TimeStampedLogName(L"setup", after))
        << ExCommon::ToNarrow(name);
}

TEST(GetCompressorPath, BelowTheCommonApplicationDataFolder)
{
    wchar_t common[MAX_PATH] = {};
    ASSERT_EQ(S_OK, ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common));
    const std::wstring expected = ExCommon::AddBackslash(common) + L"Ardentis\\Shared\\LogCompressor.exe";

    EXPECT_EQ(expected, GetCompressorPath(false));
    EXPECT_EQ(L"\"" + expected + L"\"", GetCompressorPath(true));
}

class ArchiveLogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ExCommon::CreateFolderTree(m_folder);
        WriteFileBytes(m_log, m_content);
    }

    std::vector<std::wstring> Files() const { return ListFolder(m_folder); }

    // A privileged host's compressor removes the moved log by its handle: the
    // name goes when the last handle to it closes, which Wine completes a
    // moment after the compressor's exit has been signalled. Waits (bounded)
    // until `count` files are left.
    void SettleTo(size_t count) const
    {
        for (int round = 0; round < 3000 && Files().size() > count; ++round)
        {
            ::Sleep(10);
        }
    }

    // The one file left in the log folder, which must carry a stamp taken
    // between `before` and `after`, in front of `tail`.
    std::wstring StampedFile(const SYSTEMTIME& before, const SYSTEMTIME& after, const std::wstring& tail) const
    {
        const std::vector<std::wstring> files = Files();
        if (files.size() != 1)
        {
            std::string names;
            for (const std::wstring& file : files)
            {
                names += " " + ExCommon::ToNarrow(file);
            }
            ADD_FAILURE() << "expected one file in the log folder, found" << names;
            return std::wstring();
        }
        const std::wstring path = m_folder + L"\\" + files[0];
        EXPECT_TRUE(path == ArchivedLogName(m_log, before) + tail || path == ArchivedLogName(m_log, after) + tail)
            << ExCommon::ToNarrow(path);
        return path;
    }

    testsupport::ScratchFolder m_scratch{L"archiver"};
    // A folder whose name carries the extension text, as a real log folder may.
    std::wstring m_folder = m_scratch.Path() + L"\\host.log";
    std::wstring m_log = m_folder + L"\\host.log";
    std::string m_content = "\xFF\xFE" + compressortest::RandomBytes(200000, 4) + std::string(300000, 'L');
};

TEST_F(ArchiveLogFileTest, MovesTheLogAndTheCompressorLeavesItsGzip)
{
    ScopedCompressor compressor(true);
    ASSERT_TRUE(ExCommon::Win32FileExists(compressor.Path()));

    const SYSTEMTIME before = Now();
    EXPECT_TRUE(ArchiveLogFile(m_log, std::wstring(), kCompressorWaitMs));
    const SYSTEMTIME after = Now();
    SettleTo(1);

    EXPECT_FALSE(ExCommon::Win32FileExists(m_log));
    const std::wstring archive = StampedFile(before, after, L".gz");
    std::string restored;
    EXPECT_TRUE(compressortest::ReadGzip(archive, restored));
    EXPECT_TRUE(restored == m_content) << "decompressed " << restored.size() << " bytes";
}

TEST_F(ArchiveLogFileTest, CompressesToTheArchiveNameTheCallerGives)
{
    ScopedCompressor compressor(true);
    const std::wstring archive = m_scratch / L"chosen.gz";

    EXPECT_TRUE(ArchiveLogFile(m_log, archive, kCompressorWaitMs));
    SettleTo(0);

    EXPECT_TRUE(Files().empty());
    std::string restored;
    EXPECT_TRUE(compressortest::ReadGzip(archive, restored));
    EXPECT_TRUE(restored == m_content);
}

// An unprivileged host tries the start, which fails; a privileged one
// requires the program to be there before it starts anything.
TEST_F(ArchiveLogFileTest, MissingCompressorLeavesTheMovedLogUncompressed)
{
    ScopedCompressor compressor(false);
    ASSERT_FALSE(ExCommon::Win32FileExists(compressor.Path()));
    Logger& logger = Logger::Instance();
    for (const auto token : {testsupport::HostToken::UnelevatedUser, testsupport::HostToken::System})
    {
        const bool privileged = token == testsupport::HostToken::System;
        SCOPED_TRACE(privileged ? "SYSTEM" : "unelevated");
        testsupport::SecurityModel model(token);
        for (const std::wstring& left : Files())
        {
            ::DeleteFileW((m_folder + L"\\" + left).c_str());
        }
        WriteFileBytes(m_log, m_content);
        const testsupport::LogCapture capture(logger.LogPath());

        const SYSTEMTIME before = Now();
        EXPECT_FALSE(ArchiveLogFile(m_log, std::wstring(), 0));
        const SYSTEMTIME after = Now();

        EXPECT_FALSE(ExCommon::Win32FileExists(m_log));
        const std::wstring moved = StampedFile(before, after, L"");
        EXPECT_EQ(m_content, ReadFileBytes(moved));
        EXPECT_EQ(privileged ? 0u : 1u, model.Starts().size());

        if (!logger.IsOpen() || logger.ConfiguredLevel() > 4)
        {
            continue;
        }
        const std::wstring expected =
            privileged ? L"[ ERROR  ] - ArchiveLogFile - compressor not started, " + moved + L" stays uncompressed: " +
                             compressor.Path() + L" does not exist\r\n"
                       : L"[ ERROR  ] - ExCreateProces failed, app=\"" + compressor.Path() + L"\" -compressfile \"" +
                             moved + L"\" \"" + moved + L".gz\", gle=";
        EXPECT_NE(std::wstring::npos, capture.NewText().find(expected)) << ExCommon::ToNarrow(capture.NewText());
    }
}

TEST_F(ArchiveLogFileTest, LogThatCannotBeMovedStaysAndNothingStarts)
{
    ScopedCompressor compressor(true);
    const std::wstring absent = m_folder + L"\\absent.log";

    EXPECT_FALSE(ArchiveLogFile(absent, std::wstring(), kCompressorWaitMs));

    EXPECT_EQ(std::vector<std::wstring>{L"host.log"}, Files());
    EXPECT_EQ(m_content, ReadFileBytes(m_log));
}
} // namespace

namespace
{
// Wine keeps no owner or DACL on files (it makes one up from the Unix mode
// bits), so the security of the compressor and its folder is answered here,
// as Windows would answer it, from an SDDL text per path.
constexpr wchar_t kNullDacl[] = L"D:NO_ACCESS_CONTROL";

class SecurityAnswers
{
public:
    SecurityAnswers()
        : m_hook("advapi32.dll", "GetNamedSecurityInfoW", reinterpret_cast<void*>(&Answer))
    {
        EXPECT_TRUE(m_hook.Hooked()) << "GetNamedSecurityInfoW is not imported by this executable";
        s_original = reinterpret_cast<decltype(&::GetNamedSecurityInfoW)>(m_hook.Original());
        s_answers.clear();
    }
    ~SecurityAnswers() { s_answers.clear(); }
    SecurityAnswers(const SecurityAnswers&) = delete;
    SecurityAnswers& operator=(const SecurityAnswers&) = delete;

    // An SDDL text, or an error code for the query to fail with.
    void Set(const std::wstring& path, const std::wstring& sddl) { s_answers[Key(path)] = {sddl, ERROR_SUCCESS}; }
    void Fail(const std::wstring& path, DWORD error) { s_answers[Key(path)] = {L"", error}; }

private:
    struct Answer_
    {
        std::wstring sddl;
        DWORD error;
    };

    static std::wstring Key(const std::wstring& path) { return ExCommon::ToLower(path); }

    static DWORD WINAPI Answer(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                               PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
    {
        const auto found = s_answers.find(Key(name));
        if (found == s_answers.end())
        {
            return s_original(name, type, what, owner, group, dacl, sacl, descriptor);
        }
        if (found->second.error != ERROR_SUCCESS)
        {
            return found->second.error;
        }
        // Wine reads "D:NO_ACCESS_CONTROL" as an empty DACL, not a null one.
        std::wstring sddl = found->second.sddl;
        const bool nullDacl = ExCommon::EndsWith(sddl, kNullDacl);
        if (nullDacl)
        {
            sddl.resize(sddl.size() - std::wcslen(kNullDacl));
        }
        return testsupport::AnswerFromSddl(sddl, nullDacl, owner, dacl, descriptor);
    }

    static inline decltype(&::GetNamedSecurityInfoW) s_original = nullptr;
    static inline std::map<std::wstring, Answer_> s_answers;
    testsupport::ImportHook m_hook;
};

std::wstring ProcessUserSid()
{
    HANDLE raw = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
    UniqueHandle token(raw);
    BYTE buffer[256] = {};
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size));
    wchar_t* text = nullptr;
    EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    UniqueLocalMemory owner(text);
    return text;
}

const std::wstring kInstaller = L"S-1-5-80-956008885-3425868233-195085520-4237549524-2271257254";
const std::wstring kOrdinaryUser = L"S-1-5-21-1111-2222-3333-1001";
// What an installer lays down: SYSTEM and Administrators full, Users read and run.
const std::wstring kProtected = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

TEST(CompressorRefusal, OnlyTrustedOwnersAndWritersLetTheCompressorStart)
{
    const std::wstring folder = L"C:\\Trust\\Shared";
    const std::wstring program = folder + L"\\LogCompressor.exe";
    const std::wstring me = ProcessUserSid();
    struct Case
    {
        const char* name;
        std::wstring folderSddl;
        std::wstring programSddl;
        std::wstring refusal; // empty: started; otherwise a text the reason contains
    };
    const Case cases[] = {
        {"SYSTEM owns both, as installed", L"O:SY" + kProtected, L"O:SY" + kProtected, L""},
        {"Administrators own them", L"O:BA" + kProtected, L"O:BA" + kProtected, L""},
        {"TrustedInstaller owns the program", L"O:SY" + kProtected,
         L"O:" + kInstaller + L"D:P(A;;FA;;;" + kInstaller + L")(A;;0x1200a9;;;WD)", L""},
        {"the host's own account, as Wine reports it", L"O:" + me + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me +
         L")(A;OICI;0x1200a9;;;WD)", L"O:" + me + L"D:(A;;FA;;;SY)(A;;FA;;;" + me + L")(A;;0x1200a9;;;WD)", L""},
        {"an inherit-only grant to Users", L"O:SY" + kProtected + L"(A;OICIIO;FA;;;BU)", L"O:SY" + kProtected, L""},
        {"a deny entry for Users", L"O:SY" + kProtected + L"(D;;FA;;;BU)", L"O:SY" + kProtected, L""},
        {"an ordinary user owns the program", L"O:SY" + kProtected, L"O:" + kOrdinaryUser + kProtected,
         program + L" is owned by " + kOrdinaryUser},
        {"Users own the folder", L"O:BU" + kProtected, L"O:SY" + kProtected, folder + L" is owned by S-1-5-32-545"},
        {"Users may write the program", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;0x2;;;BU)",
         program + L": S-1-5-32-545 may write to it (0x2)"},
        {"Everyone may append", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;0x4;;;WD)", L"S-1-1-0 may write"},
        {"Authenticated Users may delete", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;SD;;;AU)",
         L"S-1-5-11 may write"},
        {"a user may change the DACL", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;WD;;;" + kOrdinaryUser + L")",
         kOrdinaryUser + L" may write"},
        {"a user may take ownership", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;WO;;;BU)", L"may write"},
        {"generic write", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;GW;;;BU)", L"(0x40000000)"},
        {"generic all", L"O:SY" + kProtected, L"O:SY" + kProtected + L"(A;;GA;;;BU)", L"(0x10000000)"},
        {"Users may delete what the folder holds", L"O:SY" + kProtected + L"(A;;0x40;;;BU)", L"O:SY" + kProtected,
         folder + L": S-1-5-32-545 may write to it (0x40)"},
        {"Users may add files to the folder", L"O:SY" + kProtected + L"(A;CI;0x2;;;BU)", L"O:SY" + kProtected,
         folder + L": S-1-5-32-545"},
        {"a null DACL on the program", L"O:SY" + kProtected, L"O:SYD:NO_ACCESS_CONTROL", program + L" has a null DACL"},
        {"a null DACL on the folder", L"O:SYD:NO_ACCESS_CONTROL", L"O:SY" + kProtected, folder + L" has a null DACL"},
    };
    // A host without privilege: the plain check by path, as it always was.
    testsupport::SecurityModel model(testsupport::HostToken::UnelevatedUser);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SecurityAnswers answers;
        answers.Set(folder, c.folderSddl);
        answers.Set(program, c.programSddl);
        const std::wstring refusal = CompressorRefusal(program);
        if (c.refusal.empty())
        {
            EXPECT_EQ(L"", refusal) << ExCommon::ToNarrow(refusal);
        }
        else
        {
            EXPECT_NE(std::wstring::npos, refusal.find(c.refusal)) << ExCommon::ToNarrow(refusal);
        }
    }
}

TEST(CompressorRefusal, SecurityThatCannotBeReadRefusesExceptForAMissingProgram)
{
    const std::wstring folder = L"C:\\Trust\\Shared";
    const std::wstring program = folder + L"\\LogCompressor.exe";
    testsupport::SecurityModel model(testsupport::HostToken::UnelevatedUser);
    SecurityAnswers answers;
    answers.Set(folder, L"O:SY" + kProtected);
    answers.Fail(program, ERROR_ACCESS_DENIED);
    EXPECT_EQ(program + L": its owner and DACL cannot be read, error 5", CompressorRefusal(program));

    // A missing program cannot start anyway; the start reports it.
    answers.Fail(program, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(L"", CompressorRefusal(program));

    // A missing folder could be made by anyone before the start.
    answers.Fail(folder, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(folder + L": its owner and DACL cannot be read, error 2", CompressorRefusal(program));
}

// The decision holds for the real compressor: a refused one leaves the moved
// log as it is and says why; an accepted one is started hidden, without a
// console window, and does its work.
TEST_F(ArchiveLogFileTest, UntrustedCompressorIsNotStartedAndTheMovedLogStays)
{
    ScopedCompressor compressor(true);
    testsupport::SecurityModel model(testsupport::HostToken::System);
    model.SetOwnerAndDacl(compressor.Path(), L"O:" + kOrdinaryUser + kProtected);
    const testsupport::LogCapture capture(Logger::Instance().LogPath());

    const SYSTEMTIME before = Now();
    EXPECT_FALSE(ArchiveLogFile(m_log, std::wstring(), kCompressorWaitMs));
    const SYSTEMTIME after = Now();

    const std::wstring moved = StampedFile(before, after, L"");
    EXPECT_EQ(m_content, ReadFileBytes(moved));
    if (Logger::Instance().IsOpen() && Logger::Instance().ConfiguredLevel() <= 4)
    {
        EXPECT_NE(std::wstring::npos,
                  capture.NewText().find(L"[ ERROR  ] - ArchiveLogFile - compressor not started, " + moved +
                                         L" stays uncompressed: " + compressor.Path() + L" is owned by " +
                                         kOrdinaryUser))
            << ExCommon::ToNarrow(capture.NewText());
    }

    // A logger archiving its own file gets the line back to write later.
    ASSERT_TRUE(::DeleteFileW(moved.c_str()));
    WriteFileBytes(m_log, m_content);
    std::wstring refusal;
    const testsupport::LogCapture quiet(Logger::Instance().LogPath());
    EXPECT_FALSE(ArchiveLogFile(m_log, m_scratch / L"chosen.gz", 0, &refusal));
    EXPECT_NE(std::wstring::npos, refusal.find(L" is owned by " + kOrdinaryUser)) << ExCommon::ToNarrow(refusal);
    EXPECT_EQ(std::wstring::npos, quiet.NewText().find(L"compressor not started"));
}

struct StartRecord
{
    int calls = 0;
    bool inherit = true;
    DWORD flags = 0;
    DWORD startupFlags = 0;
    WORD show = SW_SHOWNORMAL;
    std::wstring folder;
    std::wstring environment;
    std::wstring commandLine;
};

// The environment block as "NAME=value;" texts, in order.
std::wstring EnvironmentText(const void* block)
{
    std::wstring text;
    for (auto* entry = static_cast<const wchar_t*>(block); entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1)
    {
        text += std::wstring(entry) + L";";
    }
    return text;
}

StartRecord g_start;
decltype(&::CreateProcessW) g_createProcess = nullptr;

BOOL WINAPI RecordStart(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                        LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                        LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info)
{
    g_start = {g_start.calls + 1,
               inherit != FALSE,
               flags,
               startup->dwFlags,
               startup->wShowWindow,
               folder != nullptr ? folder : L"",
               environment != nullptr ? EnvironmentText(environment) : L"(inherited)",
               commandLine};
    return g_createProcess(application, commandLine, process, thread, inherit, flags, environment, folder, startup,
                           info);
}

// Hidden, without a console window. An unprivileged host starts it by path as
// it always did; a privileged one hands it the moved log and the archive's
// folder as the only handles it inherits, in the system folder, with an
// environment of the system's folders only.
TEST_F(ArchiveLogFileTest, CompressorStartsHiddenWithoutAConsoleWindow)
{
    ScopedCompressor compressor(true);
    testsupport::ImportHook hook("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&RecordStart));
    ASSERT_TRUE(hook.Hooked());
    g_createProcess = reinterpret_cast<decltype(&::CreateProcessW)>(hook.Original());
    wchar_t windows[MAX_PATH] = {};
    ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    for (const auto token : {testsupport::HostToken::UnelevatedUser, testsupport::HostToken::System})
    {
        const bool privileged = token == testsupport::HostToken::System;
        SCOPED_TRACE(privileged ? "SYSTEM" : "unelevated");
        testsupport::SecurityModel model(token);
        WriteFileBytes(m_log, m_content);
        g_start = {};

        EXPECT_TRUE(ArchiveLogFile(m_log, m_scratch / L"hidden.gz", kCompressorWaitMs));

        EXPECT_EQ(1, g_start.calls);
        EXPECT_EQ(privileged, g_start.inherit);
        const DWORD extra = privileged ? CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT : 0;
        EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW) | extra, g_start.flags);
        EXPECT_EQ(static_cast<DWORD>(STARTF_USESHOWWINDOW), g_start.startupFlags);
        EXPECT_EQ(SW_HIDE, g_start.show);
        const std::wstring windowsText = windows;
        EXPECT_EQ(privileged ? std::wstring(system) : L"", g_start.folder);
        EXPECT_EQ(privileged ? L"SystemDrive=" + windowsText.substr(0, 2) + L";SystemRoot=" + windowsText +
                                   L";windir=" + windowsText + L";PATH=" + windowsText + L"\\system32;" +
                                   windowsText + L";"
                             : L"(inherited)",
                  g_start.environment);
        EXPECT_NE(std::wstring::npos,
                  g_start.commandLine.find(privileged ? L" -compresshandles " : L" -compressfile "))
            << ExCommon::ToNarrow(g_start.commandLine);
        std::string restored;
        EXPECT_TRUE(compressortest::ReadGzip(m_scratch / L"hidden.gz", restored));
        EXPECT_TRUE(restored == m_content);
        ::DeleteFileW((m_scratch / L"hidden.gz").c_str());
    }
}
} // namespace

namespace
{
// Gives the file a DACL of SYSTEM and the process's own account in full, and
// Everyone `everyone`; Wine turns it into the file's mode bits and reports
// Everyone's rights from them.
void SetEveryoneRights(const std::wstring& path, const std::wstring& everyone)
{
    const std::wstring sddl = L"D:(A;;FA;;;SY)(A;;FA;;;" + ProcessUserSid() + L")(A;;" + everyone + L";;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                       nullptr));
    UniqueLocalMemory held(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr));
}

// A real host rotating its log while everyone may write the compressor: the
// compressor is not started, and the fresh log says why.
TEST(RotationWithAnUntrustedCompressor, MovedLogStaysAndTheFreshLogSaysWhy)
{
    ScopedCompressor aside(false);
    const std::wstring built = compressortest::BuiltCompressor();
    ASSERT_FALSE(built.empty());
    ASSERT_TRUE(::CopyFileW(built.c_str(), aside.Path().c_str(), FALSE));
    struct Remove
    {
        std::wstring path;
        ~Remove() { ::DeleteFileW(path.c_str()); }
    } placed{aside.Path()};
    SetEveryoneRights(aside.Path(), L"FA");
    if (CompressorRefusal(aside.Path()).empty())
    {
        GTEST_SKIP() << "this file system keeps no rights for Everyone";
    }

    testsupport::ScratchFolder scratch(L"untrusted-compressor");
    const std::wstring name = L"lguntrusted";
    const std::wstring exe = testsupport::MakeProbeCopy(scratch.Path(), name);
    const std::wstring folder = GetLogsFolder() + L"\\" + name;
    testsupport::RemoveTree(folder);
    testsupport::ScopedRegistryKey key(L"SOFTWARE\\Ardentis\\Logger\\" + name, false);
    testsupport::WriteRegistryDword(key.Subkey(), L"level", 2);
    testsupport::WriteRegistryDword(key.Subkey(), L"max_size_mb", 1);

    ASSERT_EQ(0u, testsupport::RunProcess(L"\"" + exe + L"\" fill 2 1200000"));

    const std::vector<std::wstring> moved = ListFolder(folder, name + L"[*][*].log");
    ASSERT_EQ(1u, moved.size());
    EXPECT_TRUE(ListFolder(folder, L"*.gz").empty());
    const std::vector<std::wstring> fresh =
        testsupport::SplitLines(testsupport::ReadUtf16File(folder + L"\\" + name + L".log"));
    const std::wstring said = L"[ ERROR  ] - ArchiveLogFile - compressor not started, " + folder + L"\\" + moved[0] +
                              L" stays uncompressed: " + aside.Path() + L": S-1-1-0 may write to it";
    size_t found = 0;
    for (const std::wstring& line : fresh)
    {
        found += line.find(said) != std::wstring::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, found) << ExCommon::ToNarrow(said);
    testsupport::RemoveTree(folder);
}
} // namespace

namespace
{
using testsupport::HostToken;
using testsupport::SecurityModel;

// A compressor laid out below a scratch folder: <scratch>\Suite\Shared\LogCompressor.exe.
class PrivilegedCompressorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(::CreateDirectoryW(m_suite.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(m_shared.c_str(), nullptr));
        WriteFileBytes(m_program, "program");
    }

    testsupport::ScratchFolder m_scratch{L"privcomp"};
    std::wstring m_suite = m_scratch / L"Suite";
    std::wstring m_shared = m_suite + L"\\Shared";
    std::wstring m_program = m_shared + L"\\LogCompressor.exe";
};

// What a privileged host accepts: every folder from the volume root down,
// held and checked by handle, and the program itself.
TEST_F(PrivilegedCompressorTest, EveryComponentFromTheRootIsChecked)
{
    const std::wstring me = ProcessUserSid();
    // ProgramData's own DACL, as Ardentis\Shared inherits it when the
    // installer lays down nothing: Users may add files and folders.
    const std::wstring inherited = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
                                   L"(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)";
    enum Target
    {
        Root,
        Suite,
        Shared,
        Program
    };
    struct Case
    {
        const char* name;
        HostToken token;
        Target target;
        std::wstring sddl;      // empty: the default, an installed protected object
        bool reparse;
        std::wstring refusal;   // empty: accepted; otherwise a text of the reason
    };
    const Case cases[] = {
        {"a normal install, SYSTEM", HostToken::System, Program, L"", false, L""},
        {"a normal install, elevated", HostToken::ElevatedUser, Program, L"", false, L""},
        {"TrustedInstaller owns the program", HostToken::System, Program,
         L"O:" + kInstaller + L"D:P(A;;FA;;;" + kInstaller + L")(A;;0x1200a9;;;WD)", false, L""},
        {"Users may add folders to the root", HostToken::System, Root, L"O:SYD:P(A;;FA;;;SY)(A;;0x4;;;AU)", false,
         L""},
        {"the root is a junction", HostToken::System, Root, L"", true, L"is a reparse point"},
        {"the suite folder is a junction", HostToken::System, Suite, L"", true, L"Suite is a reparse point"},
        {"Shared is a junction", HostToken::System, Shared, L"", true, L"Shared is a reparse point"},
        {"the program is a symbolic link", HostToken::System, Program, L"", true, L"exe is a reparse point"},
        {"a user owns the suite folder", HostToken::System, Suite, L"O:" + kOrdinaryUser + kProtected, false,
         L"Suite is owned by " + kOrdinaryUser},
        {"Users may delete what the suite folder holds", HostToken::System, Suite, L"O:BA" + kProtected +
         L"(A;;0x40;;;BU)", false, L"Suite: S-1-5-32-545 may write to it (0x40)"},
        {"ProgramData's inherited DACL on Shared", HostToken::System, Shared, inherited, false,
         L"Shared: S-1-5-32-545 may write to it (0x116); the installer must give " + m_suite +
             L" the owner Administrators and a protected DACL"},
        {"the elevated host's own account owns the program", HostToken::ElevatedUser, Program,
         L"O:" + me + kProtected, false, L"exe is owned by " + me},
        {"SYSTEM's own program", HostToken::System, Program, L"O:SY" + kProtected, false, L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SecurityModel model(c.token);
        const std::wstring target = c.target == Root      ? m_program.substr(0, 3)
                                    : c.target == Suite   ? m_suite
                                    : c.target == Shared  ? m_shared
                                                          : m_program;
        if (!c.sddl.empty())
        {
            model.SetOwnerAndDacl(target, c.sddl);
        }
        if (c.reparse)
        {
            model.MarkReparsePoint(target);
        }
        const std::wstring refusal = CompressorRefusal(m_program);
        if (c.refusal.empty())
        {
            EXPECT_EQ(L"", refusal) << ExCommon::ToNarrow(refusal);
        }
        else
        {
            EXPECT_NE(std::wstring::npos, refusal.find(c.refusal)) << ExCommon::ToNarrow(refusal);
        }
    }
}

TEST_F(PrivilegedCompressorTest, MissingProgramIsRefused)
{
    SecurityModel model(HostToken::System);
    ASSERT_TRUE(::DeleteFileW(m_program.c_str()));
    EXPECT_EQ(m_program + L" does not exist", CompressorRefusal(m_program));
}

// While held, neither the program nor a folder on its way can be renamed,
// so nothing can be swapped in between the check and the start.
TEST_F(PrivilegedCompressorTest, HeldProgramAndFoldersCannotBeMovedAside)
{
    SecurityModel model(HostToken::System);
    CompressorHold hold;
    ASSERT_EQ(L"", CompressorRefusal(m_program, &hold));
    for (const std::wstring& path : {m_program, m_shared, m_suite})
    {
        SCOPED_TRACE(ExCommon::ToNarrow(path));
        EXPECT_FALSE(SecurityModel::RealMove(path, path + L".old"));
    }
    hold = CompressorHold();
    EXPECT_TRUE(SecurityModel::RealMove(m_program, m_program + L".old"));
}
} // namespace

namespace
{
enum class Swap
{
    Junction,
    ForeignFolder,
};

// A local user who, at one moment, tries to put something of its own in
// place of one component of the compressor's path: the component is renamed
// away (which fails while the host holds it) and a new one made under its
// name, with a compressor of the user's inside, shown to the host as a
// junction or as owned by the user.
class Adversary
{
public:
    Adversary(SecurityModel& model, std::wstring component, const std::wstring& program, Swap kind)
        : m_model(model), m_component(std::move(component)), m_program(program), m_kind(kind)
    {
    }
    ~Adversary()
    {
        if (m_swapped)
        {
            testsupport::RemoveTree(m_component);
            ::DeleteFileW(m_component.c_str());
            SecurityModel::RealMove(m_component + L".real", m_component);
        }
    }

    bool Swapped() const { return m_swapped; }

    void Act()
    {
        if (m_swapped || !SecurityModel::RealMove(m_component, m_component + L".real"))
        {
            return;
        }
        m_swapped = true;
        if (m_component != m_program)
        {
            SecurityModel::RealMkdir(m_component);
            for (std::wstring inner = FolderOf(m_program); inner.size() > m_component.size(); inner = FolderOf(inner))
            {
                SecurityModel::RealMkdir(inner);
            }
        }
        ::CopyFileW(compressortest::BuiltCompressor().c_str(), m_program.c_str(), FALSE);
        if (m_kind == Swap::Junction)
        {
            m_model.MarkReparsePoint(m_component);
        }
        else
        {
            m_model.SetOwnerAndDacl(m_component, L"O:" + kOrdinaryUser + kProtected);
        }
    }

private:
    SecurityModel& m_model;
    std::wstring m_component;
    std::wstring m_program;
    Swap m_kind;
    bool m_swapped = false;
};

// Component × moment × kind of swap: whatever the user does between two
// calls of the host, the only program that ever starts is the genuine one,
// and only a swap made before the host took hold of the path gets through
// to the check, which refuses it.
TEST_F(ArchiveLogFileTest, NoSwapBetweenTheCallsStartsAnotherProgram)
{
    ScopedCompressor compressor(true);
    const std::wstring program = compressor.Path();
    const SecurityModel::FileId genuine = SecurityModel::IdOf(program);
    size_t calls = 0;
    {
        SecurityModel model(HostToken::System);
        model.SetAdversary([&](const char*, const std::wstring&) { ++calls; });
        ASSERT_TRUE(ArchiveLogFile(m_log, m_scratch / L"clean.gz", kCompressorWaitMs));
        ASSERT_EQ(1u, model.Starts().size());
        EXPECT_EQ(genuine, model.Starts()[0].second);
        EXPECT_EQ(program, model.Starts()[0].first);
    }
    ASSERT_GT(calls, 10u);

    const std::wstring components[] = {FolderOf(FolderOf(program)), FolderOf(program), program};
    for (const std::wstring& component : components)
    {
        for (const Swap kind : {Swap::Junction, Swap::ForeignFolder})
        {
            size_t swaps = 0;
            for (size_t moment = 1; moment <= calls; ++moment)
            {
                SCOPED_TRACE(ExCommon::ToNarrow(component) + (kind == Swap::Junction ? " junction" : " foreign") +
                             " at call " + std::to_string(moment));
                for (const std::wstring& left : Files())
                {
                    ::DeleteFileW((m_folder + L"\\" + left).c_str());
                }
                WriteFileBytes(m_log, m_content);
                SecurityModel model(HostToken::System);
                Adversary adversary(model, component, program, kind);
                size_t seen = 0;
                model.SetAdversary([&](const char*, const std::wstring&) {
                    if (++seen == moment)
                    {
                        adversary.Act();
                    }
                });
                const bool started = ArchiveLogFile(m_log, m_scratch / L"swap.gz", kCompressorWaitMs);

                for (const auto& start : model.Starts())
                {
                    EXPECT_EQ(genuine, start.second) << "started " << ExCommon::ToNarrow(start.first);
                }
                if (adversary.Swapped())
                {
                    ++swaps;
                    EXPECT_FALSE(started);
                    EXPECT_TRUE(model.Starts().empty());
                }
                ::DeleteFileW((m_scratch / L"swap.gz").c_str());
            }
            // Swaps made before the host held the path happen, and are refused.
            EXPECT_GT(swaps, 0u);
        }
    }
}
} // namespace

namespace
{
using testsupport::HostToken;
using testsupport::SecurityModel;

// What a user who may add files to the log folder does to the compressor's
// names, with an oplock holding the compressor before its first open (here:
// the new process held before its first instruction): the partial name it
// would have used, planted as a hard link to a file of someone else's or as
// a plain file of the user's. A privileged host's compressor works in a name
// nobody can guess, writes nothing through the planted name, and the archive
// is its own file.
TEST_F(ArchiveLogFileTest, PlantedPartialNameIsNeitherWrittenNorMadeTheArchive)
{
    ScopedCompressor compressor(true);
    const std::wstring victim = m_scratch / L"victim.txt";
    const std::wstring archive = m_folder + L"\\chosen.gz";
    for (const bool link : {true, false})
    {
        SCOPED_TRACE(link ? "hard link" : "plain file");
        for (const std::wstring& left : Files())
        {
            ::DeleteFileW((m_folder + L"\\" + left).c_str());
        }
        WriteFileBytes(m_log, m_content);
        WriteFileBytes(victim, "victim");
        SecurityModel model(HostToken::System);
        SecurityModel::FileId planted{0, 0};
        model.SetStartObserver([&](DWORD pid) {
            const std::wstring partial = archive + L"." + std::to_wstring(pid) + L".partial";
            link ? (void)::CreateHardLinkW(partial.c_str(), victim.c_str(), nullptr) : WriteFileBytes(partial, "user");
            planted = SecurityModel::IdOf(partial);
        });

        EXPECT_TRUE(ArchiveLogFile(m_log, archive, kCompressorWaitMs));

        EXPECT_EQ("victim", ReadFileBytes(victim));
        std::string restored;
        EXPECT_TRUE(compressortest::ReadGzip(archive, restored));
        EXPECT_TRUE(restored == m_content);
        EXPECT_NE(planted, SecurityModel::IdOf(archive)) << "the user's file became the archive";
    }
    ::DeleteFileW(victim.c_str());
}

// A log that has another name (a user linked it to a file elsewhere before
// it was rotated) is not compressed into the log folder: the host refuses it
// and says so, and the file stays as it is.
TEST_F(ArchiveLogFileTest, HardLinkedLogIsNotHandedToTheCompressor)
{
    ScopedCompressor compressor(true);
    const std::wstring secret = m_scratch / L"secret.txt";
    WriteFileBytes(secret, "secret");
    ASSERT_TRUE(::DeleteFileW(m_log.c_str()));
    ASSERT_TRUE(::CreateHardLinkW(m_log.c_str(), secret.c_str(), nullptr));
    SecurityModel model(HostToken::System);
    std::wstring refusal;

    EXPECT_FALSE(ArchiveLogFile(m_log, std::wstring(), kCompressorWaitMs, &refusal));

    EXPECT_EQ(L"ArchiveLogFile - " + m_log + L" not archived: " + m_log + L" has other names (hard links)", refusal);
    EXPECT_EQ(std::vector<std::wstring>{L"host.log"}, Files());
    EXPECT_EQ("secret", ReadFileBytes(secret));
    EXPECT_TRUE(model.Starts().empty());
}

enum class Plant
{
    ArchiveAsLink,
    ArchiveAsFile,
    LogAsLink,
};

// Every move at every call of a privileged host's archiving: the archive
// name planted first as a hard link to a file elsewhere or as a plain file
// of the user's, or the log's name put back as a hard link to a file
// elsewhere. Nothing the host or its compressor does changes the other file,
// the only program started is the genuine one, every planted archive name
// stays the user's and not the archive, and the host returns each time.
TEST_F(ArchiveLogFileTest, NoPlantedNameBetweenTheCallsIsWrittenThrough)
{
    ScopedCompressor compressor(true);
    const SecurityModel::FileId genuine = SecurityModel::IdOf(compressor.Path());
    const std::wstring victim = m_scratch / L"victim.txt";
    const std::wstring archive = m_folder + L"\\planted.gz";
    size_t calls = 0;
    {
        SecurityModel model(HostToken::System);
        model.SetAdversary([&](const char*, const std::wstring&) { ++calls; });
        ASSERT_TRUE(ArchiveLogFile(m_log, archive, kCompressorWaitMs));
    }
    ASSERT_GT(calls, 10u);
    for (const Plant plant : {Plant::ArchiveAsLink, Plant::ArchiveAsFile, Plant::LogAsLink})
    {
        size_t planted = 0;
        for (size_t moment = 1; moment <= calls; ++moment)
        {
            SCOPED_TRACE("plant " + std::to_string(static_cast<int>(plant)) + " at call " + std::to_string(moment));
            for (const std::wstring& left : Files())
            {
                ::DeleteFileW((m_folder + L"\\" + left).c_str());
            }
            WriteFileBytes(m_log, m_content);
            WriteFileBytes(victim, "victim");
            SecurityModel model(HostToken::System);
            SecurityModel::FileId plantedId{0, 0};
            size_t seen = 0;
            model.SetAdversary([&](const char*, const std::wstring&) {
                if (++seen != moment)
                {
                    return;
                }
                const std::wstring name = plant == Plant::LogAsLink ? m_log : archive;
                if (plant == Plant::LogAsLink && !::DeleteFileW(m_log.c_str()))
                {
                    return;
                }
                const bool made = plant == Plant::ArchiveAsFile
                                      ? (WriteFileBytes(name, "user"), true)
                                      : ::CreateHardLinkW(name.c_str(), victim.c_str(), nullptr) != FALSE;
                if (made)
                {
                    ++planted;
                    plantedId = SecurityModel::IdOf(name);
                }
            });

            ArchiveLogFile(m_log, archive, kCompressorWaitMs);

            EXPECT_EQ("victim", ReadFileBytes(victim));
            for (const auto& start : model.Starts())
            {
                EXPECT_EQ(genuine, start.second) << "started " << ExCommon::ToNarrow(start.first);
            }
            if (plant == Plant::ArchiveAsFile && plantedId != SecurityModel::FileId{0, 0})
            {
                EXPECT_EQ("user", ReadFileBytes(archive));
            }
        }
        EXPECT_GT(planted, 0u);
    }
    ::DeleteFileW(victim.c_str());
}
} // namespace

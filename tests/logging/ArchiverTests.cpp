#include "logging/LogArchiver.h"

#include "common/ExCommon.h"
#include "logging/CompressorTestHelpers.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <shlobj.h>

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

    // The one file left in the log folder, which must carry a stamp taken
    // between `before` and `after`, in front of `tail`.
    std::wstring StampedFile(const SYSTEMTIME& before, const SYSTEMTIME& after, const std::wstring& tail) const
    {
        const std::vector<std::wstring> files = Files();
        if (files.size() != 1)
        {
            ADD_FAILURE() << "expected one file in the log folder, found " << files.size();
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

    EXPECT_TRUE(Files().empty());
    std::string restored;
    EXPECT_TRUE(compressortest::ReadGzip(archive, restored));
    EXPECT_TRUE(restored == m_content);
}

TEST_F(ArchiveLogFileTest, MissingCompressorLeavesTheMovedLogUncompressed)
{
    ScopedCompressor compressor(false);
    ASSERT_FALSE(ExCommon::Win32FileExists(compressor.Path()));
    Logger& logger = Logger::Instance();
    const testsupport::LogCapture capture(logger.LogPath());

    const SYSTEMTIME before = Now();
    EXPECT_FALSE(ArchiveLogFile(m_log, std::wstring(), 0));
    const SYSTEMTIME after = Now();

    EXPECT_FALSE(ExCommon::Win32FileExists(m_log));
    const std::wstring moved = StampedFile(before, after, L"");
    EXPECT_EQ(m_content, ReadFileBytes(moved));

    if (!logger.IsOpen() || logger.ConfiguredLevel() > 4)
    {
        return;
    }
    const std::wstring expected = L"[ ERROR  ] - ExCreateProces failed, app=\"" + compressor.Path() +
                                  L"\" -compressfile \"" + moved + L"\" \"" + moved + L".gz\", gle=";
    EXPECT_NE(std::wstring::npos, capture.NewText().find(expected)) << ExCommon::ToNarrow(capture.NewText());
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

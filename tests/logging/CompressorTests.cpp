/*
 * Runs the built log compressor as a child process with a "-compressfile source target" command
 * line, then checks its exit code, the gzip it leaves and the exact listing of the fixture's
 * scratch folder. SetUp picks the executable, preferring the path the harness gives in the
 * environment. Success cases expect code 0, one complete gzip stream that inflates back to the
 * source bytes, and the source gone. Failure cases expect a nonzero code and the folder left
 * exactly as it was before the run.
 */
#include "logging/CompressorTestHelpers.h"

#include "common/ExCommon.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using testsupport::ListFolder;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace
{
// Wait limit in milliseconds (60 s) handed to RunProcess for each compressor run.
constexpr DWORD kRunTimeoutMs = 60000;

// Listings are compared to whole vectors, so the order ListFolder returns must not matter; the
// sort is by wchar_t value, giving e.g. "second.log" before "taken.gz".
std::vector<std::wstring> Sorted(std::vector<std::wstring> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

class CompressorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_exe = compressortest::CompressorUnderTest();
        // An ASSERT failure in SetUp ends the test before its body runs, so no case drives a
        // missing executable.
        ASSERT_TRUE(ExCommon::Win32FileExists(m_exe)) << "LogCompressor.exe not found at " << ExCommon::ToNarrow(m_exe);
    }

    DWORD Run(const std::wstring& arguments) const
    {
        // Only the executable is quoted here, so a space in its path stays one token; callers must
        // quote their own arguments.
        return testsupport::RunProcess(L"\"" + m_exe + L"\" " + arguments, kRunTimeoutMs);
    }

    DWORD Compress(const std::wstring& source, const std::wstring& target) const
    {
        // Both paths are quoted, so a name like "log file äø.log" reaches the compressor as one
        // argument.
        return Run(L"-compressfile \"" + source + L"\" \"" + target + L"\"");
    }

    // Tests compare this exactly, so any leftover temporary file next to the target fails them.
    std::vector<std::wstring> Files() const { return Sorted(ListFolder(m_scratch.Path())); }

    testsupport::ScratchFolder m_scratch{L"compressor"};
    std::wstring m_exe;
};

struct GoodFile
{
    const char* label;
    const wchar_t* name;
    std::string content;
};

TEST_F(CompressorTest, WritesAGzipOfTheSourceAndRemovesTheSource)
{
    // The big case (1,572,871 random bytes) and the 70000-byte case both exceed the 64 KiB read
    // buffer in ReadGzip, so the read loop runs more than once.
    const GoodFile cases[] = {
        {"empty", L"empty.log", std::string()},
        {"text", L"small.log", "line one\r\nline two\r\n"},
        {"over one MiB", L"big.log", compressortest::RandomBytes(1536 * 1024 + 7, 1)},
        {"blanks and non-ASCII in the name", L"log file \u00e4\u00f8.log", std::string(70000, 'x')},
    };
    for (const GoodFile& testCase : cases)
    {
        SCOPED_TRACE(testCase.label);
        const std::wstring source = m_scratch / testCase.name;
        const std::wstring target = source + L".gz";
        WriteFileBytes(source, testCase.content);

        EXPECT_EQ(0u, Compress(source, target));

        std::string restored;
        EXPECT_TRUE(compressortest::ReadGzip(target, restored));
        EXPECT_TRUE(restored == testCase.content)
            << "decompressed " << restored.size() << " bytes, expected " << testCase.content.size();
        EXPECT_FALSE(ExCommon::Win32FileExists(source));
        // The archive must be the only entry; deleting it afterwards leaves the folder empty for
        // the next case's exact comparison.
        EXPECT_EQ(std::vector<std::wstring>{std::wstring(testCase.name) + L".gz"}, Files());
        ::DeleteFileW(target.c_str());
    }
}

TEST_F(CompressorTest, MissingSourceFailsAndWritesNothing)
{
    // With no source there must be neither an archive nor a partial target.
    EXPECT_NE(0u, Compress(m_scratch / L"absent.log", m_scratch / L"absent.log.gz"));
    EXPECT_TRUE(Files().empty());
}

TEST_F(CompressorTest, BadCommandLineFailsAndKeepsTheSource)
{
    const std::wstring source = m_scratch / L"keep.log";
    const std::wstring target = source + L".gz";
    const std::string content = "keep me\r\n";
    WriteFileBytes(source, content);
    const std::wstring quotedSource = L"\"" + source + L"\"";
    const std::wstring quotedTarget = L"\"" + target + L"\"";
    // In order: no arguments, wrong switch, switch without its dash, missing target, an extra
    // argument, empty target, empty source.
    const std::wstring commandLines[] = {
        L"",
        L"-compress " + quotedSource + L" " + quotedTarget,
        L"compressfile " + quotedSource + L" " + quotedTarget,
        L"-compressfile " + quotedSource,
        L"-compressfile " + quotedSource + L" " + quotedTarget + L" extra",
        L"-compressfile " + quotedSource + L" \"\"",
        L"-compressfile \"\" " + quotedTarget,
    };
    for (const std::wstring& arguments : commandLines)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(arguments));
        EXPECT_NE(0u, Run(arguments));
        EXPECT_EQ(content, ReadFileBytes(source));
        // After every rejected line the source keeps its bytes and no target appears.
        EXPECT_EQ(std::vector<std::wstring>{L"keep.log"}, Files());
    }
}

// Compressing a file onto itself would replace the log with its archive and
// then delete that archive as the "source".
TEST_F(CompressorTest, TargetThatIsTheSourceIsRefused)
{
    const std::wstring source = m_scratch / L"self.log";
    const std::string content = compressortest::RandomBytes(4096, 2);
    WriteFileBytes(source, content);

    EXPECT_NE(0u, Compress(source, source));
    // Differs only in letter case, so on a case-insensitive volume it names the same file.
    EXPECT_NE(0u, Compress(source, m_scratch / L"SELF.LOG"));

    EXPECT_EQ(content, ReadFileBytes(source));
    EXPECT_EQ(std::vector<std::wstring>{L"self.log"}, Files());
}

// Two rotations within one second can aim at the same archive name: the
// earlier archive must survive, and so must the second source.
TEST_F(CompressorTest, ExistingTargetIsNeitherReplacedNorLeftWithLeftovers)
{
    const std::wstring source = m_scratch / L"second.log";
    const std::wstring target = m_scratch / L"taken.gz";
    const std::string content = "second rotation\r\n";
    const std::string earlier = "earlier archive";
    WriteFileBytes(source, content);
    WriteFileBytes(target, earlier);

    EXPECT_NE(0u, Compress(source, target));

    EXPECT_EQ(earlier, ReadFileBytes(target));
    EXPECT_EQ(content, ReadFileBytes(source));
    EXPECT_EQ((std::vector<std::wstring>{L"second.log", L"taken.gz"}), Files());
}

TEST_F(CompressorTest, UnwritableTargetFailsAndKeepsTheSource)
{
    const std::wstring source = m_scratch / L"stay.log";
    const std::string content = compressortest::RandomBytes(300000, 3);
    WriteFileBytes(source, content);

    // The target's folder does not exist, so the archive cannot be created at all.
    EXPECT_NE(0u, Compress(source, m_scratch / L"no such folder\\stay.log.gz"));

    EXPECT_EQ(content, ReadFileBytes(source));
    EXPECT_EQ(std::vector<std::wstring>{L"stay.log"}, Files());
}
// A source with another name (hard link) would be compressed from, and
// removed under, a name that is not the only one of its file: refused, and
// both names and the content stay.
TEST_F(CompressorTest, LinkedSourceIsRefusedAndLeftAsItIs)
{
    const std::wstring other = m_scratch / L"other.txt";
    const std::wstring source = m_scratch / L"linked.log";
    WriteFileBytes(other, "someone else's");
    // The link gives the file a second name, so the source is not the only name of its file.
    ASSERT_TRUE(::CreateHardLinkW(source.c_str(), other.c_str(), nullptr));

    // This refusal must report exactly 5, not merely some nonzero code.
    EXPECT_EQ(5u, Compress(source, m_scratch / L"linked.log.gz"));

    EXPECT_EQ("someone else's", ReadFileBytes(other));
    EXPECT_EQ((std::vector<std::wstring>{L"linked.log", L"other.txt"}), Files());
}

// Its scratch name is drawn at random and created exclusively: nothing of a
// run is left beside the target, and the archive is its own new file.
TEST_F(CompressorTest, ScratchNameIsNewAndGoesAway)
{
    const std::wstring source = m_scratch / L"fresh.log";
    WriteFileBytes(source, compressortest::RandomBytes(100000, 5));

    EXPECT_EQ(0u, Compress(source, m_scratch / L"fresh.log.gz"));

    // A scratch file left beside the target would show up here as a second name.
    EXPECT_EQ(std::vector<std::wstring>{L"fresh.log.gz"}, Files());
}
} // namespace

/*
 * Exercises the ExCommon helpers through GoogleTest: text conversion and comparison, path
 * splitting, file and folder operations, module and version queries, environment variables and
 * machine facts. Most tests run a table of cases in a loop under SCOPED_TRACE, so a failure names
 * its case. Helpers in the anonymous namespace save and restore process variables, capture the
 * test process's own log from a given point on, run renamed probe copies with their own log level,
 * and write a version resource into a probe copy. Log checks count lines that contain an exact
 * text, so the level tags and the wording are part of what is tested.
 */
#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// The version every binary of this build carries (the CMake project version).
const wchar_t kBuildVersion[] = L"1.0.0.1";

// Reads a variable straight from the Win32 API, not through ExCommon, so the tests have their own
// reference. It returns nullopt only when the variable is unset, which lets callers tell an unset
// variable from an empty one.
std::optional<std::wstring> ReadVariableDirect(const wchar_t* name)
{
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    // A size of zero alone is not enough to decide: only the not-found error means the variable is
    // unset.
    if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
    {
        return std::nullopt;
    }
    // The first call's size counts the terminating null. The second call returns the length
    // without it, so the resize trims that null off the end.
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Puts a process variable back as it was, set or unset.
class ScopedVariable
{
public:
    // Saves the current state, set or unset, before any test changes it, so the destructor can
    // restore either case.
    explicit ScopedVariable(const wchar_t* name) : m_name(name), m_saved(ReadVariableDirect(name)) {}
    // Passing nullptr to SetEnvironmentVariableW deletes the variable, so a variable that was
    // unset at construction ends up unset again.
    ~ScopedVariable() { ::SetEnvironmentVariableW(m_name.c_str(), m_saved ? m_saved->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    // ASSERT_TRUE in a void member only returns from Set, not from the test. A failed set still
    // shows as a failure, but the calling test keeps running.
    void Set(const wchar_t* value) const { ASSERT_TRUE(::SetEnvironmentVariableW(m_name.c_str(), value)); }

private:
    std::wstring m_name;
    std::optional<std::wstring> m_saved;
};

// A probe copy of a given name with its own log level, its key and log folder
// removed before and after.
class ProbeHost
{
public:
    // Member initializers run in declaration order, and the order of the fields below matches the
    // order written here. The copy's log folder is emptied before the level is written, so
    // LogLines sees only what this copy's runs produce.
    ProbeHost(const ScratchFolder& scratch, const std::wstring& name, DWORD level)
        : m_exe(MakeProbeCopy(scratch.Path(), name)), m_logFolder(GetLogsFolder() + L"\\" + name),
          m_logFile(DefaultLogPath(name)), m_key(L"SOFTWARE\\Ardentis\\Logger\\" + name)
    {
        RemoveTree(m_logFolder);
        m_key.SetDword(L"level", level);
    }
    ~ProbeHost() { RemoveTree(m_logFolder); }

    // The executable path is quoted so that a scratch folder containing spaces still forms one
    // command-line token.
    DWORD Run(const std::wstring& arguments) const { return RunProcess(L"\"" + m_exe + L"\" " + arguments); }
    std::vector<std::wstring> LogLines() const { return SplitLines(ReadUtf16File(m_logFile)); }

private:
    std::wstring m_exe;
    std::wstring m_logFolder;
    std::wstring m_logFile;
    ScopedRegistryKey m_key;
};

// The test process's own log from the moment of construction.
class OwnLog
{
public:
    // The capture starts from the log's current contents. Construct an OwnLog right before the
    // calls under test, because Lines returns only what was written after that point.
    OwnLog() : m_capture(Logger::Instance().LogPath()) {}
    std::vector<std::wstring> Lines() const { return m_capture.NewLines(); }

private:
    LogCapture m_capture;
};

// Appends each 16-bit word little-endian, low byte first: 0x1234 becomes 0x34, 0x12.
void AppendWords(std::vector<BYTE>& blob, std::initializer_list<WORD> words)
{
    for (WORD word : words)
    {
        blob.push_back(static_cast<BYTE>(word & 0xFF));
        blob.push_back(static_cast<BYTE>(word >> 8));
    }
}

// A VS_VERSIONINFO block holding only the fixed file information.
std::vector<BYTE> VersionBlock(WORD major, WORD minor, WORD build, WORD revision)
{
    VS_FIXEDFILEINFO info = {};
    info.dwSignature = VS_FFI_SIGNATURE;
    info.dwStrucVersion = VS_FFI_STRUCVERSION;
    info.dwFileVersionMS = MAKELONG(minor, major);
    info.dwFileVersionLS = MAKELONG(revision, build);
    info.dwProductVersionMS = MAKELONG(9, 9);
    info.dwProductVersionLS = MAKELONG(9, 9);
    info.dwFileOS = VOS_NT_WINDOWS32;
    info.dwFileType = VFT_APP;

    const wchar_t key[] = L"VS_VERSION_INFO";
    std::vector<BYTE> blob;
    // Header words: a length placeholder patched at the end, the value length of 52 bytes (sizeof
    // VS_FIXEDFILEINFO), and a type of 0 for binary data.
    AppendWords(blob, {0, static_cast<WORD>(sizeof(info)), 0});
    // The range-for covers the whole array, terminating null included, so the key is written as 16
    // wide characters: 6 + 32 = 38 bytes.
    for (wchar_t c : key)
    {
        AppendWords(blob, {static_cast<WORD>(c)});
    }
    // The value must start on a 32-bit boundary. Rounding up with (size + 3) & ~3 turns 38 into
    // 40, so the block ends at 40 + 52 = 92 bytes.
    blob.resize((blob.size() + 3) & ~size_t{3}, 0);
    const size_t at = blob.size();
    blob.resize(at + sizeof(info));
    memcpy(blob.data() + at, &info, sizeof(info));
    // Patches the first word with the final total length (92, which is 0x5C then 0x00) now that
    // the block is complete.
    blob[0] = static_cast<BYTE>(blob.size() & 0xFF);
    blob[1] = static_cast<BYTE>(blob.size() >> 8);
    return blob;
}

// Replaces every resource of an executable with `version` (none when empty).
bool RewriteResources(const std::wstring& exe, const std::vector<BYTE>& version)
{
    // Passing TRUE deletes every existing resource, so the finished copy holds only what is added
    // before EndUpdateResourceW commits.
    HANDLE update = ::BeginUpdateResourceW(exe.c_str(), TRUE);
    if (update == nullptr)
    {
        return false;
    }
    bool ok =
        version.empty() || ::UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                                             MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                             const_cast<BYTE*>(version.data()), static_cast<DWORD>(version.size()));
    // If UpdateResourceW failed, the update is discarded and the file stays as it was. The result
    // is true only when the resource was added (or none was asked for) and the commit succeeded.
    return ::EndUpdateResourceW(update, ok ? FALSE : TRUE) && ok;
}

// GoogleTest builds a new fixture for each test, so each file test gets its own scratch folder
// member.
class ExCommonFiles : public ::testing::Test
{
protected:
    ScratchFolder scratch{L"excommon"};
};
} // namespace

// Text ---------------------------------------------------------------------------------------------------------------

TEST(ExCommonText, Utf8ConversionsRoundTrip)
{
    struct Case
    {
        std::string utf8;
        std::wstring wide;
    };
    // The cases cover ASCII, two- and three-byte UTF-8, a character outside the BMP that needs a
    // surrogate pair in UTF-16, and an embedded null. The length-taking constructors keep the
    // null, so the conversions must work from the string's length and not stop at the first null.
    const Case cases[] = {
        {"", L""},
        {"plain ASCII", L"plain ASCII"},
        {"h\xC3\xA9llo \xE2\x82\xAC", L"h\x00E9llo \x20AC"},
        {"\xF0\x9F\x98\x80 outside the BMP", L"\xD83D\xDE00 outside the BMP"},
        {std::string("nul\0inside", 10), std::wstring(L"nul\0inside", 10)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(c.wide, ExCommon::ToWide(c.utf8, CP_UTF8));
        EXPECT_EQ(c.utf8, ExCommon::ToNarrow(c.wide, CP_UTF8));
    }
}

TEST(ExCommonText, UnconvertibleCharactersBecomeReplacementCharacters)
{
    const std::wstring replaced{L'a', 0xFFFD, L'b'};
    const std::wstring loneSurrogate{L'a', 0xD800, L'b'};
    // An invalid UTF-8 byte 0xFF becomes U+FFFD instead of failing the whole conversion or being
    // dropped.
    EXPECT_EQ(replaced, ExCommon::ToWide(std::string{'a', '\xFF', 'b'}, CP_UTF8));
    // EF BF BD is U+FFFD in UTF-8. The literal is split because "\xBDb" would be read as a single
    // hex escape that swallows the b.
    EXPECT_EQ(std::string("a\xEF\xBF\xBD") + "b", ExCommon::ToNarrow(loneSurrogate, CP_UTF8));
}

TEST(ExCommonText, AnsiConversionsUseTheAnsiCodePageByDefault)
{
    EXPECT_EQ(L"", ExCommon::ToWide(""));
    EXPECT_EQ("", ExCommon::ToNarrow(L""));
    EXPECT_EQ(L"C:\\Program Files\\x 1", ExCommon::ToWide("C:\\Program Files\\x 1"));
    EXPECT_EQ("C:\\Program Files\\x 1", ExCommon::ToNarrow(L"C:\\Program Files\\x 1"));

    // One non-ASCII character through the machine's own ANSI code page, not UTF-8.
    const UINT acp = ::GetACP();
    // On a machine whose ANSI code page is UTF-8 the two defaults would be the same, so this block
    // would prove nothing there and is skipped.
    if (acp != CP_UTF8)
    {
        const std::string narrow = ExCommon::ToNarrow(L"\x00E9", CP_ACP);
        EXPECT_EQ(ExCommon::ToNarrow(L"\x00E9", acp), narrow);
        // Shows that the default really is the ANSI code page: a UTF-8 conversion would give the
        // two bytes C3 A9.
        EXPECT_NE("\xC3\xA9", narrow);
        EXPECT_EQ(L"\x00E9", ExCommon::ToWide(narrow));
    }
    // In code page 1252, é is the single byte 0xE9 and byte 0x80 is the euro sign, so exact bytes
    // can be checked there.
    if (acp == 1252)
    {
        EXPECT_EQ("\xE9", ExCommon::ToNarrow(L"\x00E9"));
        EXPECT_EQ(L"\x20AC", ExCommon::ToWide("\x80"));
    }
}

TEST(ExCommonText, LowerCaseAndCaseInsensitiveEquality)
{
    EXPECT_EQ(L"mixed case 123 z_", ExCommon::ToLower(std::wstring(L"MiXeD CaSe 123 Z_")));
    EXPECT_EQ("mixed case 123 z_", ExCommon::ToLower(std::string("MiXeD CaSe 123 Z_")));
    EXPECT_EQ(L"", ExCommon::ToLower(std::wstring()));

    struct Case
    {
        const char* left;
        const char* right;
        bool equal;
    };
    const Case cases[] = {
        {"Brisko.DLL", "brisko.dll", true},
        {"", "", true},
        {"abc", "ABC", true},
        {"abc", "abcd", false},
        {"abc", "abd", false},
        {"", "a", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        // The same table is checked on narrow and wide strings, so both overloads must agree,
        // including on a length mismatch such as abc against abcd.
        EXPECT_EQ(c.equal, ExCommon::EqualsIgnoreCase(std::string(c.left), std::string(c.right)));
        EXPECT_EQ(c.equal, ExCommon::EqualsIgnoreCase(ExCommon::ToWide(c.left), ExCommon::ToWide(c.right)));
    }
}

TEST(ExCommonText, StartsWithAndEndsWith)
{
    struct Case
    {
        const char* text;
        const char* part;
        bool starts;
        bool ends;
    };
    const Case cases[] = {
        {"JID_InitScan", "JID_", true, false},
        {"report.json", ".json", false, true},
        {"abc", "abc", true, true},
        {"abc", "", true, true},
        {"", "", true, true},
        {"ab", "abc", false, false}, // longer than the text
        {"bc", "abc", false, false},
        {"", "a", false, false},
        {"JID_x", "jid_", false, false}, // case-sensitive
        {"x.JSON", ".json", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text) + " / " + c.part);
        EXPECT_EQ(c.starts, ExCommon::StartsWith(std::string(c.text), std::string(c.part)));
        EXPECT_EQ(c.ends, ExCommon::EndsWith(std::string(c.text), std::string(c.part)));
        // The wide overloads are fed ToWide of the same ASCII texts, which rests on the earlier
        // conversion tests.
        EXPECT_EQ(c.starts, ExCommon::StartsWith(ExCommon::ToWide(c.text), ExCommon::ToWide(c.part)));
        EXPECT_EQ(c.ends, ExCommon::EndsWith(ExCommon::ToWide(c.text), ExCommon::ToWide(c.part)));
    }
}

TEST(ExCommonText, ReplaceAllContinuesAfterEachReplacement)
{
    struct Case
    {
        std::wstring text;
        std::wstring find;
        std::wstring replacement;
        std::wstring expected;
    };
    // Worked case: in "aaa", "aa" at 0 becomes "a", giving "aa". The search resumes after the
    // inserted text at index 1, finds no "aa" there, and stops. The empty-find case must leave the
    // text unchanged rather than loop forever.
    const Case cases[] = {
        {L"aXa", L"a", L"aa", L"aaXaa"}, // the replacement contains what is searched for
        {L"aaa", L"aa", L"a", L"aa"},    // the inserted text is not searched again
        {L"abab", L"ab", L"ba", L"baba"},
        {L"a.b.c", L".", L"", L"abc"},
        {L"%1 and %1", L"%1", L"value", L"value and value"},
        {L"nothing here", L"zz", L"y", L"nothing here"},
        {L"same same", L"same", L"same", L"same same"},
        {L"", L"a", L"b", L""},
        {L"text", L"", L"x", L"text"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.text + L" / " + c.find + L" -> " + c.replacement));
        std::wstring text = c.text;
        ExCommon::ReplaceAll(text, c.find, c.replacement);
        EXPECT_EQ(c.expected, text);

        // The copy variant must return the replaced text and leave its const input untouched.
        const std::wstring original = c.text;
        EXPECT_EQ(c.expected, ExCommon::ReplaceAllCopy(original, c.find, c.replacement));
        EXPECT_EQ(c.text, original);
    }
}

TEST(ExCommonText, NumberToStringGivesDecimalDigits)
{
    EXPECT_EQ(L"0", ExCommon::NumberToString(0));
    EXPECT_EQ(L"7", ExCommon::NumberToString(7));
    // Values at and above 2^31 check that the number is treated as unsigned, with no negative sign
    // and no wrap.
    EXPECT_EQ(L"2147483648", ExCommon::NumberToString(2147483648u));
    EXPECT_EQ(L"4294967295", ExCommon::NumberToString(4294967295u));
}

TEST(ExCommonText, NewGuidStringIsBareUpperCaseAndFresh)
{
    // Bare form: no braces, hex digits in upper case only, groups of 8-4-4-4-12 for 36 characters
    // in total.
    const std::wregex form(L"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    const std::wstring first = ExCommon::NewGuidString();
    const std::wstring second = ExCommon::NewGuidString();
    for (const std::wstring& guid : {first, second})
    {
        EXPECT_EQ(36u, guid.size());
        EXPECT_TRUE(std::regex_match(guid, form)) << ExCommon::ToNarrow(guid);
    }
    EXPECT_NE(first, second);
}

// Paths -------------------------------------------------------------------------------------------------------------

TEST(ExCommonPaths, BackslashRules)
{
    struct Case
    {
        const wchar_t* path;
        const wchar_t* added;
        const wchar_t* removed;
    };
    // Only a backslash counts as a separator, and only one trailing backslash is removed. A lone
    // "\\" becomes empty, and "C:" gains nothing.
    const Case cases[] = {
        {L"", L"", L""},
        {L"C:", L"C:", L"C:"},
        {L"C:\\", L"C:\\", L"C:"},
        {L"C:\\X", L"C:\\X\\", L"C:\\X"},
        {L"C:\\X\\", L"C:\\X\\", L"C:\\X"},
        {L"C:\\X\\\\", L"C:\\X\\\\", L"C:\\X\\"}, // only one is removed
        {L"relative", L"relative\\", L"relative"},
        {L"C:/X", L"C:/X\\", L"C:/X"}, // '/' is not a separator here
        {L"\\", L"\\", L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.path));
        EXPECT_EQ(c.added, ExCommon::AddBackslash(c.path));
        EXPECT_EQ(c.removed, ExCommon::RemoveTrailingBackslash(c.path));
    }
}

TEST(ExCommonPaths, FileNameWithAndWithoutExtension)
{
    struct Case
    {
        std::wstring path;
        std::wstring name;
        std::wstring nameWithExt;
    };
    // Both separators split the path, and only the last dot starts the extension. A name that
    // starts with a dot has an empty base name, and a path ending in a separator has no name at
    // all. A 255-character name is the longest the splitter accepts.
    const Case cases[] = {
        {L"C:\\Program Files\\Brisko\\Brisko.dll", L"Brisko", L"Brisko.dll"},
        {L"C:\\dir.v2\\archive.tar.gz", L"archive.tar", L"archive.tar.gz"},
        {L"C:/mixed/sep\\name.txt", L"name", L"name.txt"},
        {L"file", L"file", L"file"},
        {L"C:\\folder\\", L"", L""},
        {L"C:\\folder\\.hidden", L"", L".hidden"},
        {L"C:name.ext", L"name", L"name.ext"},
        {L"", L"", L""},
        {L"C:\\" + std::wstring(255, L'n') + L".txt", std::wstring(255, L'n'), std::wstring(255, L'n') + L".txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.path.substr(0, 60)));
        EXPECT_EQ(c.name, ExCommon::FilePathToFileName(c.path));
        EXPECT_EQ(c.nameWithExt, ExCommon::FilePathToFileNameWithExt(c.path));
    }
}

TEST(ExCommonPaths, FileNameTooLongForTheSplitterGivesEmptyAndLogs)
{
    // The test needs error lines to reach the log, so it refuses to run when the process's level
    // would filter them out.
    ASSERT_LE(Logger::Level(), 4);
    // One more character than the previous test's longest name, once in the name and once in the
    // extension.
    const std::wstring longName = L"C:\\dir\\" + std::wstring(256, L'n') + L".txt";
    const std::wstring longExt = L"C:\\dir\\name." + std::wstring(256, L'e');
    for (const std::wstring& path : {longName, longExt})
    {
        OwnLog log;
        EXPECT_EQ(L"", ExCommon::FilePathToFileName(path));
        EXPECT_EQ(L"", ExCommon::FilePathToFileNameWithExt(path));
        const auto lines = log.Lines();
        // Two matches per path: both functions fail and log under the same FilePathToFileName
        // text.
        EXPECT_EQ(2u, CountContaining(lines, L"[ ERROR  ] - ExCommon::FilePathToFileName Failed to _wsplitpath_s " +
                                                 path + L" , GLE = "));
    }
}

TEST(ExCommonPaths, MoveUpFolder)
{
    struct Case
    {
        const wchar_t* source;
        unsigned count;
        bool ok;
        const wchar_t* out;
    };
    // Moving up from a file path gives its folder with a trailing backslash. A count of 0 returns
    // the source unchanged. Running out of levels, an empty path, or forward slashes fail.
    const Case cases[] = {
        {L"C:\\A\\B\\file.exe", 1, true, L"C:\\A\\B\\"},
        {L"C:\\A\\B\\", 1, true, L"C:\\A\\"},
        {L"C:\\A\\B\\C\\", 2, true, L"C:\\A\\"},
        {L"C:\\A\\B\\file.exe", 3, true, L"C:\\"},
        {L"C:\\A", 1, true, L"C:\\"},
        {L"C:\\A\\B\\file.exe", 0, true, L"C:\\A\\B\\file.exe"},
        {L"C:", 1, false, L""},
        {L"C:\\", 1, false, L""},
        {L"C:\\A\\B\\", 3, false, L""}, // runs out of levels on the way
        {L"\\", 1, false, L""},
        {L"", 1, false, L""},
        {L"C:/A/B", 1, false, L""}, // only backslashes separate
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.source) + " x" + std::to_string(c.count));
        // The "stale" start value shows that the output is overwritten on failure too, with an
        // empty string.
        std::wstring out = L"stale";
        EXPECT_EQ(c.ok, ExCommon::MoveUpFolder(c.source, c.count, out));
        EXPECT_EQ(c.out, out);
    }
}

TEST(ExCommonPaths, MoveUpFolderLogsFailuresAtWarningLevel)
{
    // With the process at its default level, the failure's warning line is written and the
    // debug-level lines are not, which is what makes the exact count of one meaningful.
    ASSERT_EQ(2, Logger::Level()) << "the test process logs at its default level";
    OwnLog log;
    std::wstring out;
    ASSERT_FALSE(ExCommon::MoveUpFolder(L"C:", 1, out));
    ASSERT_TRUE(ExCommon::MoveUpFolder(L"C:\\A\\B\\", 1, out));
    const auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size()) << "successes and the entry line are debug-level";
    EXPECT_NE(std::wstring::npos,
              lines[0].find(L"[WARN] - MoveUpFolder : Source = C: , Count = 1 -> NewFolder = , Result = 0"));
}

// Files -------------------------------------------------------------------------------------------------------------

TEST_F(ExCommonFiles, FileAndDirectoryTests)
{
    const std::wstring file = scratch / L"present.txt";
    WriteFileBytes(file, "x");
    struct Case
    {
        std::wstring path;
        bool directory;
        bool file;
    };
    // A folder counts as a directory with or without a trailing backslash but never as a file. A
    // missing name or an empty path is neither.
    const Case cases[] = {
        {scratch.Path(), true, false},
        {scratch.Path() + L"\\", true, false},
        {file, false, true},
        {scratch / L"missing.txt", false, false},
        {scratch / L"no\\such\\folder", false, false},
        {L"", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.path));
        EXPECT_EQ(c.directory, ExCommon::IsDirectory(c.path));
        EXPECT_EQ(c.file, ExCommon::Win32FileExists(c.path));
    }
}

TEST_F(ExCommonFiles, MissingFileIsLoggedOnlyAtDebugLevel)
{
    const std::wstring missing = scratch / L"not-there.bin";
    const std::wstring present = scratch / L"there.bin";
    WriteFileBytes(present, "x");
    // GLE 2 is ERROR_FILE_NOT_FOUND. The line is built with the exact path, so a missing folder on
    // the way would give a different line.
    const std::wstring line = L"[DEBUG] - Win32FileExists: File:" + missing + L", GLE:2";

    // The level is set per probe name, so this check runs in separate processes at levels 1 and 2
    // without touching the test process's own level. The exit code reports whether the path was
    // found as a file.
    ProbeHost debug(scratch, L"exfileexists1", 1);
    EXPECT_EQ(0u, debug.Run(L"fileexists \"" + missing + L"\""));
    EXPECT_EQ(0u, debug.Run(L"fileexists \"" + scratch.Path() + L"\""));
    EXPECT_EQ(1u, debug.Run(L"fileexists \"" + present + L"\""));
    const auto debugLines = debug.LogLines();
    EXPECT_EQ(1u, CountContaining(debugLines, line));
    // Only the missing file produced a line; the folder and the present file added none.
    EXPECT_EQ(1u, CountContaining(debugLines, L"Win32FileExists")) << "a folder or a file present logs nothing";

    ProbeHost info(scratch, L"exfileexists2", 2);
    EXPECT_EQ(0u, info.Run(L"fileexists \"" + missing + L"\""));
    EXPECT_EQ(0u, CountContaining(info.LogLines(), L"Win32FileExists"));
}

TEST_F(ExCommonFiles, CopyFileOverwrite)
{
    const std::wstring source = scratch / L"source.txt";
    const std::wstring target = scratch / L"target.txt";
    WriteFileBytes(source, "new content");

    // Each failing call leaves no target behind, which the attribute check after the folder case
    // confirms.
    EXPECT_FALSE(ExCommon::CopyFileOverwrite(source.c_str(), nullptr));
    EXPECT_FALSE(ExCommon::CopyFileOverwrite(nullptr, target.c_str()));
    EXPECT_FALSE(ExCommon::CopyFileOverwrite((scratch / L"missing.txt").c_str(), target.c_str()));
    EXPECT_FALSE(ExCommon::CopyFileOverwrite(scratch.Path().c_str(), target.c_str())) << "a folder is no source";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(target.c_str()));
    EXPECT_FALSE(ExCommon::CopyFileOverwrite(source.c_str(), (scratch / L"no\\folder\\t.txt").c_str()));

    EXPECT_TRUE(ExCommon::CopyFileOverwrite(source.c_str(), target.c_str()));
    EXPECT_EQ("new content", ReadFileBytes(target));

    WriteFileBytes(target, "old read-only content");
    // Sets up a read-only target that the copy must still replace, then checks below that the
    // read-only flag is gone afterwards.
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_NE(0u, ::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(ExCommon::CopyFileOverwrite(source.c_str(), target.c_str()));
    EXPECT_EQ("new content", ReadFileBytes(target));
    // Windows refuses to copy over a read-only file; Wine run as root copies but keeps the flag.
    EXPECT_EQ(0u, ::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ("new content", ReadFileBytes(source));
}

TEST_F(ExCommonFiles, CreateFolderTreeMakesEveryLevel)
{
    // Forward and back slashes are mixed to show that both separate levels here, unlike in
    // MoveUpFolder.
    const std::wstring tree = scratch.Path() + L"\\one/two\\three/four";
    ExCommon::CreateFolderTree(tree);
    for (const wchar_t* level : {L"\\one", L"\\one\\two", L"\\one\\two\\three", L"\\one\\two\\three\\four"})
    {
        EXPECT_TRUE(ExCommon::IsDirectory(scratch.Path() + level)) << ExCommon::ToNarrow(level);
    }

    ExCommon::CreateFolderTree(scratch.Path() + L"\\trailing\\slash\\");
    EXPECT_TRUE(ExCommon::IsDirectory(scratch.Path() + L"\\trailing\\slash"));

    WriteFileBytes(scratch / L"one\\two\\kept.txt", "kept");
    ExCommon::CreateFolderTree(tree);
    // A second call on an existing tree must neither fail nor remove what it contains.
    EXPECT_EQ("kept", ReadFileBytes(scratch / L"one\\two\\kept.txt")) << "an existing tree is left as it is";
}

TEST_F(ExCommonFiles, CreateFolderTreeClearsReadOnlyOfAnExistingFolder)
{
    const std::wstring folder = scratch / L"locked";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_READONLY));
    // The test is skipped when the attribute did not stick, since there would then be nothing to
    // clear.
    if ((::GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_READONLY) == 0)
    {
        GTEST_SKIP() << "this file system keeps no read-only flag on folders (Wine ignores it)";
    }

    ExCommon::CreateFolderTree(folder);
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(0u, attributes & FILE_ATTRIBUTE_READONLY);
}

// Scratch names are taken exclusively: a name somebody holds is skipped, and
// when no name can be had the result is empty, never a name in use.
TEST_F(ExCommonFiles, CreateUniqueFileTakesTheFirstFreeNameOrNone)
{
    const std::wstring taken = scratch / L"taken.tmp";
    WriteFileBytes(taken, "theirs");
    const std::wstring folder = scratch / L"folder.tmp";
    ExCommon::CreateFolderTree(folder);
    const std::wstring free = scratch / L"free.tmp";
    struct Case
    {
        const char* name;
        std::vector<std::wstring> names; // the last one repeats
        std::wstring expected;
        DWORD error;
        size_t calls;
    };
    // The generator is called until a name is created. The tests expect one attempt when the name
    // is free, three when a file and then a folder are in the way, 64 in total when every name is
    // taken, and a single attempt for a missing folder or an empty name.
    const Case cases[] = {
        {"free at once", {free}, free, 0, 1},
        {"taken by a file, then a folder", {taken, folder, free}, free, 0, 3},
        {"every attempt taken", {taken, folder}, L"", ERROR_FILE_EXISTS, 64},
        {"in a missing folder: not retried", {scratch / L"absent\\x.tmp", free}, L"", ERROR_PATH_NOT_FOUND, 1},
        {"an empty name", {L""}, L"", ERROR_INVALID_NAME, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t calls = 0;
        // The lambda indexes with min so that it repeats its last name once the list runs out, and
        // counts every call.
        const std::wstring created = ExCommon::CreateUniqueFile(
            [&] { return c.names[std::min(calls++, c.names.size() - 1)]; });
        // Read at once, before any other call can overwrite the last error set by
        // CreateUniqueFile.
        const DWORD error = ::GetLastError();
        EXPECT_EQ(c.expected, created);
        EXPECT_EQ(c.calls, calls);
        if (created.empty())
        {
            EXPECT_EQ(c.error, error);
        }
        else
        {
            // A created name must be a new, empty file. It is deleted so the next case can take
            // the same free name again.
            EXPECT_EQ("", ReadFileBytes(created));
            ::DeleteFileW(created.c_str());
        }
        // After every case, the file and folder that held a name are still there and unchanged.
        EXPECT_EQ("theirs", ReadFileBytes(taken));
        EXPECT_TRUE(ExCommon::IsDirectory(folder));
    }
}

// The random part comes from the system's source: rand() gives at most
// 32767 and the same sequence in every thread, so it could be guessed.
TEST_F(ExCommonFiles, ScratchNamesAreTheTimeAndAnUnpredictableNumber)
{
    const std::wstring prefix = scratch / L"Scratch.";
    // Ten digits are the Unix seconds at creation, and the rest is the random number before
    // ".tmp".
    const std::wregex form(L"(\\d{10})(\\d+)\\.tmp");
    bool beyondRand = false;
    std::wstring previous;
    for (int i = 0; i < 20; ++i)
    {
        const long long before = std::time(nullptr);
        const std::wstring name = ExCommon::CreateScratchFile(prefix);
        const long long after = std::time(nullptr);
        ASSERT_TRUE(ExCommon::StartsWith(name, prefix)) << ExCommon::ToNarrow(name);
        std::wsmatch parts;
        const std::wstring rest = name.substr(prefix.size());
        ASSERT_TRUE(std::regex_match(rest, parts, form)) << ExCommon::ToNarrow(name);
        const long long seconds = std::stoll(parts[1].str());
        // The seconds must equal the time read just before or just after the call, which allows
        // for a second boundary falling between the two reads.
        EXPECT_TRUE(seconds == before || seconds == after);
        // Twenty numbers all at or below 32767 are taken as a sign that the number comes from
        // rand().
        beyondRand = beyondRand || std::stoull(parts[2].str()) > 32767;
        EXPECT_NE(previous, name);
        EXPECT_EQ("", ReadFileBytes(name));
        previous = name;
    }
    EXPECT_TRUE(beyondRand) << "twenty numbers all within rand()'s range";
}

TEST(ExCommonModules, GetModulePath)
{
    const std::wstring self = ExCommon::GetModulePath();
    // The test binary's own name confirms that the default argument gives the running executable's
    // path.
    EXPECT_TRUE(ExCommon::EndsWith(ExCommon::ToLower(self), std::wstring(L"\\common_tests.exe")))
        << ExCommon::ToNarrow(self);
    EXPECT_TRUE(ExCommon::Win32FileExists(self));
    EXPECT_EQ(self, ExCommon::GetModulePath(::GetModuleHandleW(nullptr)));

    const std::wstring kernel = ExCommon::GetModulePath(::GetModuleHandleW(L"kernel32.dll"));
    EXPECT_TRUE(ExCommon::EndsWith(ExCommon::ToLower(kernel), std::wstring(L"\\kernel32.dll")))
        << ExCommon::ToNarrow(kernel);

    // A handle that is no loaded module gives an empty string.
    EXPECT_EQ(L"", ExCommon::GetModulePath(reinterpret_cast<HMODULE>(0x10)));
}

TEST_F(ExCommonFiles, GetFileVersionString)
{
    const std::wstring probe = TestBinFolder() + L"\\probe.exe";
    // The untouched probe carries the build's own version from kBuildVersion.
    EXPECT_EQ(kBuildVersion, ExCommon::GetFileVersionString(probe));

    struct Case
    {
        WORD major, minor, build, revision;
        const wchar_t* expected;
    };
    // 65535 is the largest value that fits in a 16-bit part, so the full range of a part must
    // print without sign or wrap.
    const Case cases[] = {
        {10, 2, 0, 37, L"10.2.0.37"},
        {65535, 1, 300, 4, L"65535.1.300.4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.expected));
        const std::wstring copy = MakeProbeCopy(scratch.Path(), L"versioned");
        ASSERT_TRUE(RewriteResources(copy, VersionBlock(c.major, c.minor, c.build, c.revision)));
        EXPECT_EQ(c.expected, ExCommon::GetFileVersionString(copy));
    }

    const std::wstring bare = MakeProbeCopy(scratch.Path(), L"unversioned");
    // An empty block removes every resource, leaving an executable with no version at all.
    ASSERT_TRUE(RewriteResources(bare, {}));
    EXPECT_EQ(L"", ExCommon::GetFileVersionString(bare));

    WriteFileBytes(scratch / L"text.txt", "not an executable");
    EXPECT_EQ(L"", ExCommon::GetFileVersionString(scratch / L"text.txt"));
    EXPECT_EQ(L"", ExCommon::GetFileVersionString(scratch / L"missing.exe"));
    EXPECT_EQ(L"", ExCommon::GetFileVersionString(L""));
}

// Environment, process and machine ---------------------------------------------------------------------------------

TEST(ExCommonEnvironment, GetEnvReadsTheProcessEnvironment)
{
    const wchar_t name[] = L"BRISKO_EXCOMMON_TEST_VARIABLE";
    ScopedVariable variable(name);
    ::SetEnvironmentVariableW(name, nullptr);
    // An unset variable, a null name and an empty value all give an empty string.
    EXPECT_EQ(L"", ExCommon::GetEnv(name));
    EXPECT_EQ(L"", ExCommon::GetEnv(nullptr));

    variable.Set(L"C:\\some value \x00E9");
    EXPECT_EQ(L"C:\\some value \x00E9", ExCommon::GetEnv(name));

    // A value far longer than MAX_PATH must come back whole and not cut short.
    const std::wstring longValue(20000, L'v');
    variable.Set(longValue.c_str());
    EXPECT_EQ(longValue, ExCommon::GetEnv(name));

    variable.Set(L"");
    EXPECT_EQ(L"", ExCommon::GetEnv(name));
}

TEST(ExCommonEnvironment, GetTempFolderIsTempUnchanged)
{
    ScopedVariable temp(L"TEMP");
    for (const wchar_t* value : {L"C:\\brisko temp", L"C:\\brisko temp\\"})
    {
        temp.Set(value);
        // The value comes back exactly as set, with a trailing backslash kept when present.
        EXPECT_EQ(value, ExCommon::GetTempFolder());
    }
}

TEST(ExCommonEnvironment, AddFoldersToPathPrependsInOrder)
{
    struct Case
    {
        std::optional<std::wstring> oldPath;
        std::vector<std::wstring> folders;
        std::wstring expected;
    };
    const std::wstring longPath = L"C:\\long\\" + std::wstring(5000, L'p');
    // Folders are joined with ';' in the given order in front of the old value. An unset PATH
    // leaves a trailing ';'. Duplicates are kept, and a value over 5000 characters is handled.
    const Case cases[] = {
        {std::wstring(L"P"), {L"A", L"B"}, L"A;B;P"},
        {std::nullopt, {L"A", L"B"}, L"A;B;"},
        {std::wstring(L"C:\\Windows;C:\\A"), {L"C:\\A"}, L"C:\\A;C:\\Windows;C:\\A"}, // nothing de-duplicated
        {longPath, {L"C:\\sdk"}, L"C:\\sdk;" + longPath},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ExCommon::ToNarrow(c.expected.substr(0, 40)));
        // Declared inside the loop, so PATH is restored after each case and every case starts from
        // its own old value.
        ScopedVariable path(L"PATH");
        path.Set(c.oldPath ? c.oldPath->c_str() : nullptr);
        EXPECT_TRUE(ExCommon::AddFoldersToPath(c.folders));
        EXPECT_EQ(c.expected, ReadVariableDirect(L"PATH").value_or(L"<unset>"));
    }
}

TEST(ExCommonEnvironment, AddFoldersToPathSingleFolderAndEmptyList)
{
    ScopedVariable path(L"PATH");
    path.Set(L"P");
    // An empty list succeeds and leaves PATH exactly as it was.
    EXPECT_TRUE(ExCommon::AddFoldersToPath(std::vector<std::wstring>{}));
    EXPECT_EQ(L"P", ReadVariableDirect(L"PATH").value_or(L"<unset>"));

    EXPECT_TRUE(ExCommon::AddFoldersToPath(std::wstring(L"C:\\sdk")));
    EXPECT_TRUE(ExCommon::AddFoldersToPath(std::wstring(L"C:\\sdk")));
    // Each single-folder call prepends again with no duplicate check, so the folder appears twice.
    EXPECT_EQ(L"C:\\sdk;C:\\sdk;P", ReadVariableDirect(L"PATH").value_or(L"<unset>"));
}

TEST(ExCommonMachine, SessionAndArchitecture)
{
    EXPECT_NE(0xFFFFFFFFu, ExCommon::GetCurrentSessionId());

    OwnLog log;
    EXPECT_EQ(L"PROCESSOR_ARCHITECTURE_AMD64", ExCommon::GetProcessorArchitectureDesc());
    // A known architecture is reported without writing any log line.
    EXPECT_EQ(0u, CountContaining(log.Lines(), L"GetProcessorArchitectureDesc"));
}

TEST(ExCommonMachine, ProcessorArchitectureTexts)
{
    struct Case
    {
        WORD code;
        const wchar_t* text;
    };
    // The codes are the Windows PROCESSOR_ARCHITECTURE_* values. Codes 1 and 10 lie between known
    // values, and 65534 lies next to UNKNOWN, yet all three still give UnsupportedValue.
    const Case cases[] = {
        {9, L"PROCESSOR_ARCHITECTURE_AMD64"},
        {5, L"PROCESSOR_ARCHITECTURE_ARM"},
        {12, L"PROCESSOR_ARCHITECTURE_ARM64"},
        {6, L"PROCESSOR_ARCHITECTURE_IA64"},
        {0, L"PROCESSOR_ARCHITECTURE_INTEL"},
        {65535, L"PROCESSOR_ARCHITECTURE_UNKNOWN"},
        {1, L"UnsupportedValue"},
        {10, L"UnsupportedValue"},
        {65534, L"UnsupportedValue"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.text, ExCommon::ProcessorArchitectureText(c.code)) << c.code;
    }
}

TEST(ExCommonMachine, UserIsAdministratorUnderWine)
{
    // Wine gives every process a token in the Administrators group.
    EXPECT_TRUE(ExCommon::IsUserAdmin());
}

TEST(ExCommonMachine, Is64BitOSSaysSoInTheLog)
{
    OwnLog log;
    EXPECT_TRUE(ExCommon::Is64BitOS());
    const auto lines = log.Lines();
    // Exactly one line is logged, and it is at ALW level, so it is written whatever the log level.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"[ALW  ] - is64BitOS:: Yes , 64-bit programs run only on Win64"));
}

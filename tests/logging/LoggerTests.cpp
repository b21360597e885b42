/*
 * Exercises the logger from outside and from inside this process. Most tests start copies of a
 * probe executable under a chosen name, set its level and size limit in the registry, make it log,
 * and then read back its UTF-16 log file to check the tags, the start banner, the byte-order mark,
 * the level filter and rotation into gzip archives. The other tests call the logger in this
 * process through LogCapture, whose NewLines gives the lines appended since it was made, to check
 * format limits, streams, the mutex and allocation failure. A replaced global operator new lets
 * one thread make every allocation fail until it is reset.
 */
#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "logging/LogArchiver.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <aclapi.h>

#include <atomic>
#include <map>
#include <cstdarg>
#include <new>
#include <regex>
#include <string>
#include <vector>

// Allocation in this test executable fails on demand, for one thread, so that
// the logger's answer to memory running out can be checked in-process.
namespace
{
// Id of the one thread whose allocations fail; FailingAllocations sets it and puts 0 back when it
// ends.
std::atomic<DWORD> g_failAllocationsOn{0};
}

// Replaces allocation for the whole test executable, using the process heap, so the matching
// deletes below must free with HeapFree on that heap. Only the thread named in g_failAllocationsOn
// sees bad_alloc, so every other thread keeps allocating. A request for 0 bytes gets 1 byte, so it
// still returns a distinct non-null block.
void* operator new(std::size_t size)
{
    if (g_failAllocationsOn.load() == ::GetCurrentThreadId())
    {
        throw std::bad_alloc();
    }
    if (void* block = ::HeapAlloc(::GetProcessHeap(), 0, size == 0 ? 1 : size))
    {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    if (block != nullptr)
    {
        ::HeapFree(::GetProcessHeap(), 0, block);
    }
}

// The sized form ignores the size and frees like the unsized one, since HeapFree needs no size.
void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}

using namespace testsupport;

namespace
{
// Each host name is appended directly to this key, which is why it ends in a backslash.
const std::wstring kLoggerKey = L"SOFTWARE\\Ardentis\\Logger\\";

// A host process of a chosen name, with its registry key and log folder
// removed before and after the test.
class HostProcess
{
public:
    // m_logFolder is built from m_name, which works because m_name is declared first and so is set
    // first. Removing the folder here keeps a log left by an earlier run from adding lines to this
    // test's reads.
    HostProcess(const ScratchFolder& scratch, std::wstring name, std::wstring logRoot = GetLogsFolder())
        : m_name(std::move(name)), m_logFolder(logRoot + L"\\" + m_name),
          m_exe(MakeProbeCopy(scratch.Path(), m_name)), m_key(kLoggerKey + m_name, false)
    {
        RemoveTree(m_logFolder);
    }
    ~HostProcess() { RemoveTree(m_logFolder); }

    // The executable path is quoted so that a scratch path with spaces survives as one argument;
    // the tests expect RunProcess to give 0 for a good run.
    DWORD Run(const std::wstring& arguments) const { return RunProcess(L"\"" + m_exe + L"\" " + arguments); }
    // Builds the probe command "log <level> "<text>""; the text is wrapped in quotes without
    // escaping, so it must hold no double quote.
    DWORD Log(int level, const std::wstring& text) const
    {
        return Run(L"log " + std::to_wstring(level) + L" \"" + text + L"\"");
    }
    // Both values are written before the host runs, so the logger reads them at its start instead
    // of writing its own defaults.
    void Configure(DWORD level, DWORD maxSizeMb = 10) const
    {
        WriteRegistryDword(m_key.Subkey(), L"level", level);
        WriteRegistryDword(m_key.Subkey(), L"max_size_mb", maxSizeMb);
    }

    const std::wstring& Name() const { return m_name; }
    const std::wstring& LogFolder() const { return m_logFolder; }
    // The log path is <log root>\<name>\<name>.log, the same name used both for the folder and for
    // the file.
    std::wstring LogFile() const { return m_logFolder + L"\\" + m_name + L".log"; }
    std::vector<std::wstring> Lines() const { return SplitLines(ReadUtf16File(LogFile())); }

private:
    std::wstring m_name;
    std::wstring m_logFolder;
    std::wstring m_exe;
    ScopedRegistryKey m_key;
};

// Lines of one record each; the multi-line start banner is skipped.
std::vector<std::wstring> MessageLines(const std::vector<std::wstring>& lines)
{
    std::vector<std::wstring> messages;
    for (const std::wstring& line : lines)
    {
        if (!line.empty() && line[0] != L'\t' && line.find(L"Logger Started") == std::wstring::npos)
        {
            messages.push_back(line);
        }
    }
    return messages;
}

// Matches the date, the time with milliseconds, and the process and thread ids padded to five
// characters. Group 1 is the bracketed tag, matched lazily so it stops at the first closing
// bracket; group 2 is the message.
const std::wregex kRecord(LR"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \[P:[ \d]{5}\]\[T:[ \d]{5}\] (\[.*?\]) - (.*))");

std::wstring TagOf(const std::wstring& line)
{
    std::wsmatch match;
    // A line that is not a record gives "<no record>", so it shows up as a mismatching tag instead
    // of stopping the test.
    return std::regex_match(line, match, kRecord) ? match[1].str() : L"<no record>";
}

// Gives an empty string if the archive cannot be opened. Otherwise it reads 64 KiB chunks until
// gzread returns 0 at the end or a negative value on error.
std::string Gunzip(const std::wstring& path)
{
    gzFile gz = gzopen_w(path.c_str(), "rb");
    std::string data;
    if (gz == nullptr)
    {
        return data;
    }
    char buffer[65536];
    int read = 0;
    while ((read = gzread(gz, buffer, sizeof(buffer))) > 0)
    {
        data.append(buffer, static_cast<size_t>(read));
    }
    gzclose(gz);
    return data;
}

// Polls up to 300 times at 100 ms, about 30 seconds, because archives are written by the
// compressor, which may still be running after the host exits. It returns the last listing, which
// may hold fewer files than count.
std::vector<std::wstring> WaitForFiles(const std::wstring& folder, const std::wstring& pattern, size_t count)
{
    std::vector<std::wstring> found;
    for (int i = 0; i < 300 && found.size() < count; ++i)
    {
        found = ListFolder(folder, pattern);
        if (found.size() < count)
        {
            ::Sleep(100);
        }
    }
    return found;
}

class LoggerTest : public ::testing::Test
{
protected:
    ScratchFolder scratch{L"logger"};
};
} // namespace

// On the first start the host stores level 2 and a 10 MB limit, and it begins the file with the
// bytes FF FE. The second run appends to the same file without writing that mark again. Level 4 is
// written as the ERROR tag and level 2 as INFO.
TEST_F(LoggerTest, FirstStartWritesDefaultsBomBannerAndExactRecords)
{
    HostProcess host(scratch, L"lgfirst");
    ASSERT_EQ(0u, host.Log(4, L"BriskoClient::CancelScan - Not ready."));
    ASSERT_EQ(0u, host.Log(2, L"second run"));

    DWORD level = 0;
    DWORD maxSize = 0;
    EXPECT_TRUE(ReadRegistryDword(kLoggerKey + L"lgfirst", L"level", level));
    EXPECT_TRUE(ReadRegistryDword(kLoggerKey + L"lgfirst", L"max_size_mb", maxSize));
    EXPECT_EQ(2u, level);
    EXPECT_EQ(10u, maxSize);

    const std::string bytes = ReadFileBytes(host.LogFile());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ('\xFF', bytes[0]);
    EXPECT_EQ('\xFE', bytes[1]);
    const std::wstring text = ReadUtf16File(host.LogFile());
    EXPECT_EQ(std::wstring::npos, text.find(L'\xFEFF')) << "a second byte-order mark was appended";
    EXPECT_EQ(L"\r\n", text.substr(text.size() - 2));

    const std::wregex banner(LR"(\[ALW  \] - Logger Started:\r\n\tMachine Name\[.+\]\r\n\tUser Name\[.*\]\r\n)"
                             LR"(\tModule Name\[lgfirst\]\r\n\tVersion\[\d+\.\d+\.\d+\.\d+\]\r\n)"
                             LR"(\tProcessorArchitecture\[PROCESSOR_ARCHITECTURE_AMD64\]\r\n\tHasAdminRights:\[(Yes|No)\])");
    EXPECT_TRUE(std::regex_search(text, banner)) << "banner missing";

    const auto messages = MessageLines(host.Lines());
    ASSERT_EQ(2u, messages.size());
    std::wsmatch match;
    ASSERT_TRUE(std::regex_match(messages[0], match, kRecord)) << messages[0];
    EXPECT_EQ(L"[ ERROR  ]", match[1].str());
    EXPECT_EQ(L"BriskoClient::CancelScan - Not ready.", match[2].str());
    EXPECT_EQ(L"[INFO ]", TagOf(messages[1]));
}

TEST_F(LoggerTest, LevelTagsAndFilter)
{
    struct Case
    {
        DWORD configured;
        std::vector<std::wstring> expectedTags; // for message levels 1..6, in order
    };
    // Per the table, a message is written when its level is at least the configured level. For
    // example, with 5 configured only levels 5 and 6 appear, as FATAL and ALW. At 7 nothing is
    // written, and 0xFFFFFFFF acts like 1. The tags differ in width and padding, so they are
    // compared exactly.
    const Case cases[] = {
        {1, {L"[DEBUG]", L"[INFO ]", L"[WARN]", L"[ ERROR  ]", L"[ FATAL ]", L"[ALW  ]"}},
        {2, {L"[INFO ]", L"[WARN]", L"[ ERROR  ]", L"[ FATAL ]", L"[ALW  ]"}},
        {5, {L"[ FATAL ]", L"[ALW  ]"}},
        {7, {}},
        {0xFFFFFFFF, {L"[DEBUG]", L"[INFO ]", L"[WARN]", L"[ ERROR  ]", L"[ FATAL ]", L"[ALW  ]"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.configured);
        // Each case reuses the name; the previous host's destructor has already removed its
        // folder, so each case reads only its own lines.
        HostProcess host(scratch, L"lgfilter");
        host.Configure(c.configured);
        for (int level = 1; level <= 6; ++level)
        {
            ASSERT_EQ(0u, host.Log(level, L"message " + std::to_wstring(level)));
        }
        std::vector<std::wstring> tags;
        for (const std::wstring& line : MessageLines(host.Lines()))
        {
            tags.push_back(TagOf(line));
        }
        EXPECT_EQ(c.expectedTags, tags);
    }
}

// Level 0 turns logging off completely: even level 6 is not written, and no log file is created.
TEST_F(LoggerTest, LevelZeroCreatesNoFile)
{
    HostProcess host(scratch, L"lgoff");
    host.Configure(0);
    ASSERT_EQ(0u, host.Log(6, L"never written"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(host.LogFile().c_str()));
}

TEST_F(LoggerTest, LoggerInsideADllWritesItsBannerOnlyAtLevelOne)
{
    const std::wstring dll = TestBinFolder() + L"\\logprobe.dll";
    const std::wstring dashes(60, L'-');
    // The probe loads logprobe.dll and logs from it at level 3. The DLL's banner is written at
    // DEBUG, so it appears only at level 1, followed by a line of 60 dashes. At level 2 bannerAt
    // stays at lines.size(), meaning no banner was found.
    for (DWORD configured : {1u, 2u})
    {
        SCOPED_TRACE(configured);
        HostProcess host(scratch, L"lgdllhost");
        host.Configure(configured);
        ASSERT_EQ(0u, host.Run(L"dll \"" + dll + L"\" 3 \"from the dll\""));
        const auto lines = host.Lines();
        size_t bannerAt = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].find(L"[DEBUG] - Logger Started in dll: Module Name[logprobe]") != std::wstring::npos)
            {
                bannerAt = i;
            }
        }
        if (configured == 1)
        {
            ASSERT_LT(bannerAt + 1, lines.size());
            EXPECT_NE(std::wstring::npos, lines[bannerAt + 1].find(L"[DEBUG] - " + dashes));
        }
        else
        {
            EXPECT_EQ(lines.size(), bannerAt);
        }
        EXPECT_NE(std::wstring::npos, lines.back().find(L"[WARN] - from the dll"));
    }
}

// The record count of two shows that the message of 3190 'b' units is dropped whole rather than
// cut to fit, and that logging goes on after it.
TEST_F(LoggerTest, OverlongMessagesAreDroppedWhole)
{
    HostProcess host(scratch, L"lglong");
    // The record around the message takes about 50 units, so 3100 fits a
    // 3199-unit line and 3190 does not.
    ASSERT_EQ(0u, host.Log(4, std::wstring(3100, L'a')));
    ASSERT_EQ(0u, host.Log(4, std::wstring(3190, L'b')));
    ASSERT_EQ(0u, host.Log(4, L"after"));
    const auto messages = MessageLines(host.Lines());
    ASSERT_EQ(2u, messages.size());
    EXPECT_NE(std::wstring::npos, messages[0].find(std::wstring(3100, L'a')));
    EXPECT_NE(std::wstring::npos, messages[1].find(L"after"));
}

TEST_F(LoggerTest, SpecialHostNamesChooseFolderNameAndArchiving)
{
    struct Case
    {
        const wchar_t* name;
        bool sharedDataFolder;
    };
    const std::wregex stamped(LR"(_\[\d\d-\d\d-\d\d\]\[\d\d-\d\d-\d\d\]\.log)");
    // For each of these names, every start writes a new file named <name>_[..-..-..][..-..-..].log
    // instead of <name>.log, so two starts a second apart leave two files. For "setup", that
    // folder sits under the stored-data logs root instead of the usual one.
    for (const Case& c : {Case{L"setup", true}, Case{L"updater", false}, Case{L"x64", false}})
    {
        SCOPED_TRACE(c.name);
        HostProcess host(scratch, c.name, c.sharedDataFolder ? GetStoredDataLogsFolder() : GetLogsFolder());
        ASSERT_EQ(0u, host.Log(4, L"first"));
        ::Sleep(1100); // a new start in a later second gets a new file
        ASSERT_EQ(0u, host.Log(4, L"second"));
        const auto files = ListFolder(host.LogFolder());
        ASSERT_EQ(2u, files.size());
        for (const std::wstring& file : files)
        {
            EXPECT_EQ(0u, file.find(std::wstring(c.name) + L"_[")) << file.c_str();
            EXPECT_TRUE(std::regex_search(file, stamped)) << file.c_str();
        }
    }
}

TEST_F(LoggerTest, RotationArchivesAndCompressesWithoutLosingLines)
{
    // Checks that the compressor is in place first, so a missing install fails clearly here and
    // not later as a missing archive.
    ASSERT_FALSE(GetCompressorPath(false).empty());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(GetCompressorPath(false).c_str()))
        << "the test prefix must have the compressor installed";
    HostProcess host(scratch, L"lgrotate");
    // Level 2 with a 1 MB limit, so the fill crosses the limit once and leaves exactly one
    // archive.
    host.Configure(2, 1);
    ASSERT_EQ(0u, host.Run(L"fill 2 1200000"));

    const auto archives = WaitForFiles(host.LogFolder(), L"lgrotate[*][*].log.gz", 1);
    ASSERT_EQ(1u, archives.size());
    EXPECT_TRUE(std::regex_match(archives[0], std::wregex(LR"(lgrotate\[\d\d-\d\d-\d\d\]\[\d\d-\d\d-\d\d\]\.log\.gz)")));
    // The compressor removes the moved log once its archive is complete.
    for (int i = 0; i < 100 && !ListFolder(host.LogFolder(), L"lgrotate[*].log").empty(); ++i)
    {
        ::Sleep(100);
    }
    EXPECT_TRUE(ListFolder(host.LogFolder(), L"lgrotate[*].log").empty());

    // The archive holds at least 1 MiB, because the log is moved only once it has reached the
    // limit.
    const std::string archived = Gunzip(host.LogFolder() + L"\\" + archives[0]);
    ASSERT_GE(archived.size(), 1048576u);
    ASSERT_EQ("\xFF\xFE", archived.substr(0, 2));
    // The bytes after the mark are copied as UTF-16 units; an odd trailing byte would be dropped
    // by the division by 2.
    std::wstring text((archived.size() - 2) / 2, L'\0');
    memcpy(text.data(), archived.data() + 2, text.size() * 2);
    text += ReadUtf16File(host.LogFile());

    // Every fill line, archived or in the fresh file, in order and once.
    size_t expected = 0;
    // Joining the archived text and the fresh file, the fill numbers must run 0, 1, 2 and so on
    // with no gap or repeat, so rotation neither lost nor doubled a line at the switch.
    for (const std::wstring& line : MessageLines(SplitLines(text)))
    {
        std::wsmatch match;
        ASSERT_TRUE(std::regex_search(line, match, std::wregex(LR"(- fill (\d+) )"))) << line.substr(0, 80).c_str();
        EXPECT_EQ(expected, std::stoul(match[1].str()));
        ++expected;
    }
    EXPECT_GT(expected, 2000u);
}

TEST_F(LoggerTest, RotationWithoutCompressorGoesOnInAFreshFile)
{
    const std::wstring compressor = GetCompressorPath(false);
    const std::wstring hidden = compressor + L".hidden";
    // The compressor is renamed away, and the Restore destructor renames it back even when an
    // ASSERT ends the test early.
    ASSERT_TRUE(::MoveFileExW(compressor.c_str(), hidden.c_str(), MOVEFILE_REPLACE_EXISTING));
    struct Restore
    {
        std::wstring from, to;
        ~Restore() { ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); }
    } restore{hidden, compressor};

    HostProcess host(scratch, L"lgnocomp");
    host.Configure(2, 0); // 0 means a limit of 1 MiB
    ASSERT_EQ(0u, host.Run(L"fill 2 1200000"));

    // The log is still moved aside under a stamped name, but it stays uncompressed. The fresh file
    // starts again with the byte-order mark and stays under the limit.
    const auto moved = ListFolder(host.LogFolder(), L"lgnocomp[*][*].log");
    ASSERT_EQ(1u, moved.size());
    EXPECT_GE(ReadFileBytes(host.LogFolder() + L"\\" + moved[0]).size(), 1048576u);
    EXPECT_TRUE(ListFolder(host.LogFolder(), L"*.gz").empty());
    const std::string fresh = ReadFileBytes(host.LogFile());
    EXPECT_GT(fresh.size(), 2u);
    EXPECT_LT(fresh.size(), 1048576u);
    EXPECT_EQ("\xFF\xFE", fresh.substr(0, 2));
}

// A stream writes its record only when it is destroyed, hence the inner scopes; level 3 gives WARN
// and level 4 gives ERROR.
TEST(LogStreamTest, WritesOneLineWhenDestroyed)
{
    LogCapture capture(Logger::Instance().LogPath());
    {
        LogStream stream(3);
        stream << L"LogStreamTest - value " << 42 << L" and " << 1.5;
    }
    {
        LogStreamA stream(4);
        stream << "narrow " << 7;
    }
    const auto lines = capture.NewLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"[WARN] - LogStreamTest - value 42 and 1.5"));
    EXPECT_NE(std::wstring::npos, lines[1].find(L"[ ERROR  ] - narrow 7"));
}

TEST(LoggerInProcessTest, WideFormatsTakeWideAndNarrowStrings)
{
    LogCapture capture(Logger::Instance().LogPath());
    // In the wide form %s takes a wide string and %S a narrow one; in LogA %s is narrow. The é
    // checks that a character outside ASCII survives.
    Logger::Log(4, L"wide %s narrow %S number %d", L"w\x00e9", "n", -5);
    Logger::LogA(4, "ansi %s %u", "text", 7u);
    const auto lines = capture.NewLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"- wide w\x00e9 narrow n number -5"));
    EXPECT_NE(std::wstring::npos, lines[1].find(L"- ansi text 7"));
}

namespace
{
// Turns the variable arguments into the va_list that FormatText takes; the array reference fixes
// the buffer at kMessageUnits.
bool FormatWide(wchar_t (&out)[Logger::kMessageUnits], const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool fits = Logger::FormatText(out, format, args);
    va_end(args);
    return fits;
}

bool FormatNarrow(char (&out)[Logger::kMessageUnits], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool fits = Logger::FormatTextA(out, format, args);
    va_end(args);
    return fits;
}
} // namespace

// A formatted message may fill all 5119 units of its buffer; one more drops it.
TEST(LoggerLimitsTest, MessageLimitIsInclusive)
{
    const struct
    {
        size_t units;
        bool kept;
    } cases[] = {{5118, true}, {5119, true}, {5120, false}, {9000, false}};
    // With the "<" the formatted text is exactly c.units long. For example, 5119 gives "<" plus
    // 5118 'w' and is kept, while 5120 is refused, and on refusal the buffer is not compared.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.units);
        // Static, so the two large buffers are kept off the test's stack and reused by every case.
        static wchar_t wide[Logger::kMessageUnits];
        static char narrow[Logger::kMessageUnits];
        const std::wstring wideText(c.units - 1, L'w');
        const std::string narrowText(c.units - 1, 'n');
        // One unit comes from the format itself, so the argument path is used too.
        EXPECT_EQ(c.kept, FormatWide(wide, L"<%s", wideText.c_str()));
        EXPECT_EQ(c.kept, FormatNarrow(narrow, "<%s", narrowText.c_str()));
        if (c.kept)
        {
            EXPECT_EQ(L"<" + wideText, std::wstring(wide));
            EXPECT_EQ("<" + narrowText, std::string(narrow));
        }
    }
}

// The whole record, CR LF included, may fill 3199 units.
TEST(LoggerLimitsTest, LineLimitIsInclusive)
{
    LogCapture probe(Logger::Instance().LogPath());
    Logger::Log(4, L"%s", L"measure");
    const auto measured = probe.NewLines();
    ASSERT_EQ(1u, measured.size());
    const size_t recordUnits = measured[0].size() - 7 + 2; // the record around a message, with CR LF
    const size_t longest = Logger::kLineUnits - 1 - recordUnits;
    for (const auto& c : {std::make_pair(longest, true), std::make_pair(longest + 1, false)})
    {
        SCOPED_TRACE(c.first);
        LogCapture capture(Logger::Instance().LogPath());
        const std::wstring message(c.first, L'L');
        Logger::Log(4, L"%s", message.c_str());
        const auto lines = capture.NewLines();
        ASSERT_EQ(c.second ? 1u : 0u, lines.size());
        if (c.second)
        {
            EXPECT_EQ(Logger::kLineUnits - 1, lines[0].size() + 2);
        }
    }
}

namespace
{
// Begin makes allocations fail on this thread; the destructor always turns that off, even when a
// test ends early.
class FailingAllocations
{
public:
    void Begin() { g_failAllocationsOn.store(::GetCurrentThreadId()); }
    ~FailingAllocations() { g_failAllocationsOn.store(0); }
};
} // namespace

// With memory gone, logging and the conversions give up quietly, and a log
// stream going out of scope does not end the process.
TEST(LoggerOutOfMemoryTest, NothingThrowsAndTheProcessGoesOn)
{
    LogCapture capture(Logger::Instance().LogPath());
    const std::string narrow(300, 'n');
    const std::wstring wide(300, L'w');
    {
        FailingAllocations failing; // declared first: it ends after the streams
        LogStream stream(4);
        LogStreamA streamA(4);
        stream << L"stream " << wide;
        streamA << "streamA " << narrow;
        failing.Begin();
        EXPECT_TRUE(ExCommon::ToWide(narrow).empty());
        EXPECT_TRUE(ExCommon::ToNarrow(wide).empty());
        EXPECT_NO_THROW(Logger::LogA(4, "narrow %s", narrow.c_str()));
        EXPECT_NO_THROW(Logger::Instance().WriteLineA(4, narrow.c_str()));
        Logger::Log(4, L"wide needs no heap");
    } // both streams end here, with allocations still failing
    Logger::Log(4, L"after");
    const auto lines = capture.NewLines();
    // On failure, the captured text is printed to help find the stray record.
    ASSERT_EQ(2u, lines.size()) << ExCommon::ToNarrow(capture.NewText());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"- wide needs no heap"));
    EXPECT_NE(std::wstring::npos, lines[1].find(L"- after"));
}

// Every module of the process opens the logger's mutex by name, some on a
// thread that impersonates a client: it carries a null DACL.
TEST(LoggerMutexTest, OpensByNameWithFullAccessUnderANullDacl)
{
    Logger::Instance();
    const std::wstring name = L"LOGGER_147958DA_9436_4e47_94D4_F5F6A49F0CDE__logging_tests__" +
                              std::to_wstring(::GetCurrentProcessId());
    UniqueHandle mutex(::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()));
    ASSERT_TRUE(mutex.is_valid()) << ::GetLastError();
    PACL dacl = reinterpret_cast<PACL>(1);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              ::GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PRESENT);
    EXPECT_EQ(nullptr, dacl);
    ::LocalFree(descriptor);
}

// A log that has reached its limit exactly is archived before anything else
// is written to it; one just below it takes the start banner first and is
// archived on the next line.
TEST_F(LoggerTest, RotatesWhenTheFileReachesItsLimitExactly)
{
    const struct
    {
        size_t bytes;
        bool rotatedAtStart;
    } cases[] = {{1048576, true}, {1048576 - 2, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        HostProcess host(scratch, L"lgexact");
        host.Configure(2, 1);
        ExCommon::CreateFolderTree(host.LogFolder());
        // The padding is the byte-order mark, then 'p' units with a CR LF each time the size
        // reaches 254 modulo 256, so there is one line break per 256 bytes. For example, the size
        // goes 252, 254, then 258. resize trims the last step to the exact size.
        std::string padding = "\xFF\xFE";
        while (padding.size() < c.bytes)
        {
            padding += padding.size() % 256 == 254 ? std::string("\r\0\n\0", 4) : std::string("p\0", 2);
        }
        padding.resize(c.bytes);
        WriteFileBytes(host.LogFile(), padding);

        ASSERT_EQ(0u, host.Log(4, L"past the limit"));
        const auto archives = WaitForFiles(host.LogFolder(), L"lgexact[*][*].log.gz", 1);
        ASSERT_EQ(1u, archives.size());
        for (int i = 0; i < 100 && !ListFolder(host.LogFolder(), L"lgexact[*].log").empty(); ++i)
        {
            ::Sleep(100);
        }
        const std::string archived = Gunzip(host.LogFolder() + L"\\" + archives[0]);
        // At exactly 1048576 bytes the log is moved before the banner is written, so the archive
        // equals the padding and the fresh file has the banner. Two bytes short, the banner goes
        // into the old file first, so the archive only begins with the padding.
        EXPECT_EQ(c.rotatedAtStart, archived == padding) << archived.size();
        EXPECT_EQ(0u, archived.compare(0, padding.size(), padding));
        const auto fresh = host.Lines();
        EXPECT_EQ(c.rotatedAtStart, Contains(fresh, L"Logger Started:"));
        EXPECT_TRUE(Contains(fresh, L"[ ERROR  ] - past the limit"));
    }
}

// A log that cannot be moved aside (here a viewer holds it without delete
// sharing) is tried again only once it has grown by another full limit, not
// on every line.
TEST_F(LoggerTest, RotationThatCannotMoveTheLogBacksOff)
{
    HostProcess host(scratch, L"lgheld");
    host.Configure(2, 1);
    ASSERT_EQ(0u, host.Log(4, L"opened"));
    // The viewer does not share delete access, so the logger cannot rename the log while it is
    // open.
    UniqueFile viewer(::CreateFileW(host.LogFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(viewer.is_valid());
    ASSERT_EQ(0u, host.Run(L"fill 2 2400000"));
    viewer.reset();

    const auto lines = host.Lines();
    const std::wstring attempt = L"[WARN] - Logger::Rotate: " + host.LogFile() + L" could not be archived, next attempt at ";
    std::vector<std::wstring> attempts;
    for (const std::wstring& line : lines)
    {
        if (line.find(attempt) != std::wstring::npos)
        {
            attempts.push_back(line.substr(line.find(attempt) + attempt.size()));
        }
    }
    // Two attempts fit a 1 MiB limit: a failure near 1 MiB moves the next try past 2 MiB, and the
    // failure there moves it past 3 MiB. Everything stays in one file with no stamped copies.
    ASSERT_EQ(2u, attempts.size());
    // Each attempt sets the next one a full limit further on.
    const unsigned long long first = std::stoull(attempts[0]);
    const unsigned long long second = std::stoull(attempts[1]);
    EXPECT_GE(first, 2u * 1048576u);
    EXPECT_GE(second, first + 1048576u);
    EXPECT_TRUE(ListFolder(host.LogFolder(), L"lgheld[*]*").empty());
    EXPECT_GT(ReadFileBytes(host.LogFile()).size(), 2400000u);
}

// A log kept from rotating can pass 4 GiB; its size must be read whole, or its
// low half reads as a small file that never rotates again. The file is sparse,
// and a viewer keeps it in place, so nothing of the 4 GiB is written or moved.
TEST_F(LoggerTest, ALogPastFourGiBIsStillDueForRotation)
{
    HostProcess host(scratch, L"lghuge");
    host.Configure(2, 1);
    ASSERT_EQ(0u, host.Log(4, L"opened"));
    // 4 GiB plus 4096 bytes; the low 32 bits of that size are 4096, far under the 1 MiB limit, so
    // reading only the low half would make the log look tiny.
    constexpr long long kHugeSize = (4LL << 30) + 4096;
    {
        UniqueFile log(::CreateFileW(host.LogFile().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(log.is_valid());
        LARGE_INTEGER end = {};
        end.QuadPart = kHugeSize;
        ASSERT_TRUE(::SetFilePointerEx(log.get(), end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(log.get()));
    }
    UniqueFile viewer(::CreateFileW(host.LogFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(viewer.is_valid());
    ASSERT_EQ(0u, host.Log(4, L"past four GiB"));

    // Only what was written past the padding is read back.
    LARGE_INTEGER from = {};
    from.QuadPart = kHugeSize;
    ASSERT_TRUE(::SetFilePointerEx(viewer.get(), from, nullptr, FILE_BEGIN));
    // Reads up to 16 KiB back from the old end, and keeps only the whole units that were actually
    // read.
    std::wstring tail(8192, L'\0');
    DWORD read = 0;
    ASSERT_TRUE(::ReadFile(viewer.get(), tail.data(), static_cast<DWORD>(tail.size() * sizeof(wchar_t)), &read, nullptr));
    tail.resize(read / sizeof(wchar_t));
    viewer.reset();

    const std::wstring attempt = L"Logger::Rotate: " + host.LogFile() + L" could not be archived, next attempt at ";
    const size_t at = tail.find(attempt);
    ASSERT_NE(std::wstring::npos, at) << "no rotation was attempted; the log ends with:\n" << ExCommon::ToNarrow(tail, CP_UTF8);
    // The next attempt must be set a full limit past the real 64-bit size.
    EXPECT_GE(std::stoull(tail.substr(at + attempt.size())), static_cast<unsigned long long>(kHugeSize) + 1048576u);
    EXPECT_NE(std::wstring::npos, tail.find(L"[ ERROR  ] - past four GiB"));
    EXPECT_TRUE(ListFolder(host.LogFolder(), L"lghuge[*]*").empty());
}

// The limit is a DWORD of megabytes: 4096 and more must not wrap to a limit
// of nothing, which would rotate the log on every line.
TEST_F(LoggerTest, LimitsOfFourGiBAndMoreDoNotWrap)
{
    // 4096 MB times 1 MiB is exactly 2^32 bytes, which is 0 in 32 bits. With a limit of 0 the
    // second line would already trigger rotation and leave stamped files behind.
    for (const DWORD megabytes : {4096u, 4097u, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(megabytes);
        HostProcess host(scratch, L"lgwide");
        host.Configure(2, megabytes);
        ASSERT_EQ(0u, host.Log(4, L"first"));
        ASSERT_EQ(0u, host.Log(4, L"second"));
        const auto lines = host.Lines();
        EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - first"));
        EXPECT_TRUE(Contains(lines, L"[ ERROR  ] - second"));
        EXPECT_TRUE(ListFolder(host.LogFolder(), L"lgwide[*]*").empty());
    }
}

namespace
{
// A process started without waiting for it; it is ended by the test if it
// outlives it.
class RunningProcess
{
public:
    // CreateProcessW takes a writable command line, hence the copy. The thread handle is closed at
    // once when thread leaves scope, and Started reports false if creation failed.
    explicit RunningProcess(const std::wstring& commandLine)
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        std::wstring line = commandLine;
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        {
            m_process.reset(info.hProcess);
            UniqueHandle thread(info.hThread);
        }
    }
    // A writer still running when the test ends is terminated with exit code 0xFFFFFFFF.
    ~RunningProcess()
    {
        if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT)
        {
            ::TerminateProcess(m_process.get(), 0xFFFFFFFF);
        }
    }
    RunningProcess(RunningProcess&&) = default;

    bool Started() const { return m_process.is_valid(); }
    // Waits up to five minutes and gives 0xFFFFFFFF on timeout, which a test expecting 0 rejects.
    DWORD Wait() const
    {
        DWORD code = 0xFFFFFFFF;
        if (::WaitForSingleObject(m_process.get(), 300000) == WAIT_OBJECT_0)
        {
            ::GetExitCodeProcess(m_process.get(), &code);
        }
        return code;
    }

private:
    UniqueHandle m_process;
};
} // namespace

// Processes of one name share one log but each locks only its own mutex: the
// system must place every record at the end, whoever wrote last.
TEST_F(LoggerTest, SameNamedProcessesAppendWholeRecordsEachOnce)
{
    constexpr unsigned long kRecords = 3000;
    const std::wstring name = L"lgshared";
    HostProcess host(scratch, name);
    host.Configure(2);
    // A manual-reset event, so one SetEvent releases all three writers together and their bursts
    // overlap.
    const std::wstring eventName = L"Local\\lgshared_start_" + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle start(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(start.is_valid());

    std::vector<RunningProcess> writers;
    for (int copy = 0; copy < 3; ++copy)
    {
        // Each copy has its own folder but the same name, so all three write to the one log of
        // that name.
        const std::wstring folder = scratch / (L"copy" + std::to_wstring(copy));
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
        const std::wstring exe = MakeProbeCopy(folder, name);
        writers.emplace_back(Quote(exe) + L" burst " + std::to_wstring(kRecords) + L" " + eventName);
        ASSERT_TRUE(writers.back().Started());
    }
    ASSERT_TRUE(::SetEvent(start.get()));
    for (const RunningProcess& writer : writers)
    {
        EXPECT_EQ(0u, writer.Wait());
    }

    const std::string bytes = ReadFileBytes(host.LogFile());
    ASSERT_EQ("\xFF\xFE", bytes.substr(0, 2));
    const std::wstring text = ReadUtf16File(host.LogFile());
    EXPECT_EQ(std::wstring::npos, text.find(L'\xFEFF')) << "a second byte-order mark inside the log";
    const std::wregex burst(LR"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \[P:([ \d]{5})\]\[T:[ \d]{5}\] \[INFO \] - )"
                            LR"(burst (\d+) b{120} end (\d+))");
    std::map<unsigned long, std::vector<int>> seen;
    size_t torn = 0;
    for (const std::wstring& line : SplitLines(text))
    {
        if (line.find(L"burst") == std::wstring::npos)
        {
            continue;
        }
        std::wsmatch match;
        // A line with "burst" that does not match whole, or whose two numbers differ, counts as
        // torn.
        if (!std::regex_match(line, match, burst) || match[2].str() != match[3].str())
        {
            ++torn;
            continue;
        }
        // Records are grouped by the process id in the P field. resize only grows the vector the
        // first time it is used for that id.
        std::vector<int>& counts = seen[std::stoul(match[1].str())];
        counts.resize(kRecords);
        const unsigned long number = std::stoul(match[2].str());
        ASSERT_LT(number, kRecords);
        ++counts[number];
    }
    EXPECT_EQ(0u, torn);
    ASSERT_EQ(3u, seen.size());
    for (const auto& process : seen)
    {
        // Each writer's records 0 to kRecords - 1 must each appear exactly once.
        EXPECT_EQ(std::vector<int>(kRecords, 1), process.second) << "process " << process.first;
    }
}

// `brisko.exe logs` over logs that the library itself wrote: probe processes
// log through the real logger, which rotates at its 1 MiB limit and starts
// the real compressor; the tests then read the folders (or copies of them,
// damaged on purpose) through brisko.exe as a child process.

#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "config/RapidJsonConfig.h"
#include "config/json/JsonGuard.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// How long Host::Wait blocks for brisko.exe to exit; past it, Wait gives 0xFFFFFFFF, which matches
// no exit code a test expects.
constexpr DWORD kRunTimeoutMs = 120000;
// Only a failing test waits this long: every wait ends as soon as what it
// waits for is there.
constexpr DWORD kEventTimeoutMs = 120000;
// Each probe's logger settings go under this key plus the probe's name.
const std::wstring kLoggerKey = L"SOFTWARE\\Ardentis\\Logger\\";

// The path of brisko.exe comes from the BRISKO_HOST environment variable.
std::wstring HostPath()
{
    return EnvPath(L"BRISKO_HOST");
}

// brisko.exe with its standard output and error in files; ended on
// destruction if it still runs.
class Host
{
public:
    Host(const ScratchFolder& scratch, const std::wstring& arguments)
    {
        // The counter gives every run its own logsN.out and logsN.err, so several hosts in one
        // scratch folder never share output files.
        static int runs = 0;
        const std::wstring name = L"logs" + std::to_wstring(++runs);
        m_out = scratch / (name + L".out");
        m_err = scratch / (name + L".err");
        UniqueFile out = InheritableFile(m_out);
        UniqueFile err = InheritableFile(m_err);
        const std::wstring line = Quote(HostPath()) + L" logs " + arguments;
        m_process = StartRedirected(line, out.get(), err.get());
        EXPECT_TRUE(m_process.is_valid()) << ExCommon::ToNarrow(line);
    }

    ~Host()
    {
        // A zero-timeout wait that gives WAIT_TIMEOUT means the child still runs; only then is it
        // terminated, with 0xDEAD, and waited for up to five seconds.
        if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT)
        {
            ::TerminateProcess(m_process.get(), 0xDEAD);
            ::WaitForSingleObject(m_process.get(), 5000);
        }
    }

    DWORD Wait() const
    {
        DWORD code = 0xFFFFFFFF;
        // No process, or no exit within kRunTimeoutMs, leaves code at 0xFFFFFFFF.
        if (m_process && ::WaitForSingleObject(m_process.get(), kRunTimeoutMs) == WAIT_OBJECT_0)
        {
            ::GetExitCodeProcess(m_process.get(), &code);
        }
        return code;
    }

    // Each call reads the file again, so the follow test can poll a host that is still running.
    std::string Out() const { return ReadFileBytes(m_out); }
    std::string Err() const { return ReadFileBytes(m_err); }

private:
    std::wstring m_out;
    std::wstring m_err;
    UniqueHandle m_process;
};

struct Result
{
    DWORD exitCode;
    std::string out;
    std::string err;
};

Result RunLogs(const ScratchFolder& scratch, const std::wstring& arguments)
{
    Host host(scratch, arguments);
    const DWORD code = host.Wait();
    return {code, host.Out(), host.Err()};
}

// Splits at '\n' only, so a '\r' stays at a line's end, and text after the last newline is
// dropped: "a\nb" gives {"a"}, and "" gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The numbers of the probe's "fill N" records in the order printed.
std::vector<unsigned long> FillNumbers(const std::string& text)
{
    std::vector<unsigned long> numbers;
    // Captures the decimal number of a probe line such as " - fill 17 x".
    const std::regex fill(R"( - fill (\d+) x)");
    for (const std::string& line : Lines(text))
    {
        std::smatch match;
        if (std::regex_search(line, match, fill))
        {
            numbers.push_back(std::stoul(match[1].str()));
        }
    }
    return numbers;
}

// 0, 1, 2 ... without a gap or a repeat.
::testing::AssertionResult EveryFillOnceInOrder(const std::vector<unsigned long>& numbers, size_t atLeast)
{
    // Position i must hold i, so the first gap or repeat is named: {0, 1, 3} fails as "record 2 is
    // fill 3". The count check comes after the order check.
    for (size_t i = 0; i < numbers.size(); ++i)
    {
        if (numbers[i] != i)
        {
            return ::testing::AssertionFailure() << "record " << i << " is fill " << numbers[i];
        }
    }
    if (numbers.size() < atLeast)
    {
        return ::testing::AssertionFailure() << "only " << numbers.size() << " fill records";
    }
    return ::testing::AssertionSuccess();
}

// Gives the index of the first line containing text, or lines.size() when none does, so a missing
// line compares after every found one.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& text)
{
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    return static_cast<size_t>(it - lines.begin());
}

// A probe process of the given name, logging through the real logger with a
// 1 MiB limit; its key and log folder are removed before and after.
class LoggingProcess
{
public:
    // Members are initialised in declaration order, so m_name is set before m_folder and m_exe use
    // it. The folder left by an earlier run is removed before the level and size values are
    // written.
    LoggingProcess(const ScratchFolder& scratch, std::wstring name)
        : m_name(std::move(name)), m_folder(GetLogsFolder() + L"\\" + m_name),
          m_exe(MakeProbeCopy(scratch.Path(), m_name)), m_key(kLoggerKey + m_name, false)
    {
        RemoveTree(m_folder);
        WriteRegistryDword(m_key.Subkey(), L"level", 2);
        WriteRegistryDword(m_key.Subkey(), L"max_size_mb", 0); // 0 means 1 MiB
    }
    ~LoggingProcess() { RemoveTree(m_folder); }

    void Log(int level, const std::wstring& text) const
    {
        // ASSERT_EQ inside a void member ends only Log, not the test; gtest still records the
        // failure. The probe must exit with 0.
        ASSERT_EQ(0u, RunProcess(Quote(m_exe) + L" log " + std::to_wstring(level) + L" " + Quote(text)));
    }
    // About 1.2 MB of records: one rotation, and the compressor started.
    void FillPastTheLimit() const { ASSERT_EQ(0u, RunProcess(Quote(m_exe) + L" fill 2 1200000")); }

    // The rotation's archive, once the compressor has finished it and
    // removed the log it was made from.
    std::wstring WaitForArchive() const
    {
        std::vector<std::wstring> archives;
        // Polls until exactly one rotated .gz exists and no rotated plain .log does; the live
        // name.log has no '[' and so matches neither pattern.
        WaitUntil(
            [this, &archives]
            {
                archives = ListFolder(m_folder, m_name + L"[*].log.gz");
                return archives.size() == 1 && ListFolder(m_folder, m_name + L"[*].log").empty();
            },
            kEventTimeoutMs);
        // After a timeout the failure is recorded and an empty name is returned when no archive
        // was found.
        EXPECT_EQ(1u, archives.size()) << "no compressed archive in " << ExCommon::ToNarrow(m_folder);
        return archives.empty() ? std::wstring() : archives[0];
    }

    const std::wstring& Name() const { return m_name; }
    const std::wstring& Folder() const { return m_folder; }
    std::wstring LiveLog() const { return m_folder + L"\\" + m_name + L".log"; }

private:
    std::wstring m_name;
    std::wstring m_folder;
    std::wstring m_exe;
    ScopedRegistryKey m_key;
};

// Copies only the top-level entries, overwriting existing ones; a failed copy ends CopyFolder
// through ASSERT_TRUE.
void CopyFolder(const std::wstring& from, const std::wstring& to)
{
    ExCommon::CreateFolderTree(to);
    for (const std::wstring& name : ListFolder(from))
    {
        ASSERT_TRUE(::CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE));
    }
}

// Reads in 64 KiB chunks until gzread gives 0 or an error; a file that does not open, or an error
// midway, gives whatever was read before, possibly nothing.
std::string Gunzip(const std::wstring& path)
{
    gzFile gz = gzopen_w(path.c_str(), "rb");
    std::string data;
    char buffer[65536];
    int read = 0;
    while (gz != nullptr && (read = gzread(gz, buffer, sizeof(buffer))) > 0)
    {
        data.append(buffer, static_cast<size_t>(read));
    }
    if (gz != nullptr)
    {
        gzclose(gz);
    }
    return data;
}

// One process's log, rotated once and compressed by the real compressor,
// written once for the whole suite: an INFO and a WARN record before the
// fill, the fill, and an ERROR record after it, each from a process of its
// own (so four start banners of several lines each, ALW records).
class RotatedLogTest : public ::testing::Test
{
protected:
    // Runs once for the suite, so the slow fill and compression happen once; the heap objects live
    // until TearDownTestSuite, and every test reads the same probe folder.
    static void SetUpTestSuite()
    {
        s_scratch = new ScratchFolder(L"logsview");
        s_process = new LoggingProcess(*s_scratch, L"lgview");
        // Each Log and the fill run as a separate probe process, so these four calls give the four
        // start banners ExpectWholeTimeline counts.
        s_process->Log(2, L"first-record");
        s_process->Log(3, L"warn-record");
        s_process->FillPastTheLimit();
        s_process->Log(4, L"last-record");
        // Waiting here means every test sees the finished archive beside the live log, never the
        // compressor's intermediate state.
        s_archive = s_process->WaitForArchive();
    }

    static void TearDownTestSuite()
    {
        delete s_process;
        delete s_scratch;
    }

    // A copy of the process folder below a root of this test's own.
    std::wstring CopyRoot() const
    {
        // scratch belongs to the test fixture instance, so each test gets a fresh copy it may
        // damage without touching the shared probe folder.
        const std::wstring root = scratch / L"root";
        CopyFolder(s_process->Folder(), root + L"\\lgview");
        return root;
    }

    static ScratchFolder* s_scratch;
    static LoggingProcess* s_process;
    static std::wstring s_archive;
    ScratchFolder scratch{L"logs"};
};

ScratchFolder* RotatedLogTest::s_scratch = nullptr;
LoggingProcess* RotatedLogTest::s_process = nullptr;
std::wstring RotatedLogTest::s_archive;

// Checks the full ordering of one run's text: at least 2000 fill records from 0 without gaps,
// first-record before the fill, last-record as the final line, and four banners.
void ExpectWholeTimeline(const Result& run)
{
    EXPECT_EQ(0u, run.exitCode) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    EXPECT_TRUE(EveryFillOnceInOrder(FillNumbers(run.out), 2000));
    const size_t first = IndexOf(lines, "[INFO ] - first-record");
    const size_t fill = IndexOf(lines, " - fill 0 x");
    const size_t last = IndexOf(lines, "[ ERROR  ] - last-record");
    EXPECT_LT(first, fill);
    EXPECT_LT(fill, last);
    // A missing last-record makes last equal lines.size(), so this check fails in that case too.
    EXPECT_EQ(last + 1, lines.size()) << "the last record is not the last line";
    // Each start banner is one record of several lines, kept together.
    size_t banners = 0;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].find("[ALW  ] - Logger Started:") != std::string::npos)
        {
            ++banners;
            ASSERT_LT(i + 1, lines.size());
            // rfind with position 0 is a starts-with test: the banner's next line must begin with
            // the tab and "Machine Name[".
            EXPECT_EQ(0u, lines[i + 1].rfind("\tMachine Name[", 0)) << lines[i + 1];
        }
    }
    EXPECT_EQ(4u, banners);
}

TEST_F(RotatedLogTest, ReadsTheArchiveAndTheLiveLogAsOneTimeline)
{
    // Without --folder, brisko.exe reads the installed logs folder, where the probe wrote.
    const Result run = RunLogs(scratch, L"--process lgview");
    ExpectWholeTimeline(run);
    EXPECT_EQ("", run.err);
}

// Between the compressor's rename of its archive and its removal of the
// moved log, both hold the same records.
TEST_F(RotatedLogTest, ReadsAnArchiveBesideTheLogItWasMadeFromOnce)
{
    const std::wstring root = CopyRoot();
    const std::wstring archive = root + L"\\lgview\\" + s_archive;
    // Dropping ".gz" gives the rotated log's name before compression, so the decompressed copy
    // recreates the moment between the rename and the removal.
    const std::wstring moved = archive.substr(0, archive.size() - 3);
    WriteFileBytes(moved, Gunzip(archive));
    // The pattern matches the archive and the recreated log but not the live lgview.log, so
    // exactly two are expected.
    ASSERT_EQ(2u, ListFolder(root + L"\\lgview", L"lgview[*].log*").size());

    const Result run = RunLogs(scratch, L"--folder " + Quote(root) + L" --process lgview");
    ExpectWholeTimeline(run);
    EXPECT_EQ("", run.err);
}

struct Damage
{
    // Shown in failure messages.
    const char* label;
    // Turns the archive's bytes into their damaged form.
    std::string (*apply)(const std::string& archive);
    // The text expected in standard error after the archive's name and ": ".
    const char* reported;
};

std::string Truncate(const std::string& archive)
{
    // Keeps the first half, e.g. 1000 bytes become 500.
    return archive.substr(0, archive.size() / 2);
}

std::string FlipAByte(const std::string& archive)
{
    std::string damaged = archive;
    // XOR with 0x5A always changes the middle byte, because 0x5A is not zero.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
    return damaged;
}

std::string NotGzip(const std::string&)
{
    return "this was never compressed\r\n";
}

TEST_F(RotatedLogTest, ADamagedArchiveIsReportedAndSkipped)
{
    const Damage cases[] = {
        {"truncated", Truncate, "damaged archive"},
        {"a byte changed", FlipAByte, "damaged archive"},
        {"not gzip", NotGzip, "damaged archive (not in gzip format)"},
    };
    for (const Damage& damage : cases)
    {
        // Every case starts from a fresh copy; the RemoveTree at the end clears the previous one
        // first.
        const std::wstring root = CopyRoot();
        const std::wstring archive = root + L"\\lgview\\" + s_archive;
        WriteFileBytes(archive, damage.apply(ReadFileBytes(archive)));

        const Result run = RunLogs(scratch, L"--folder " + Quote(root) + L" --process lgview");
        EXPECT_EQ(0u, run.exitCode) << damage.label << "\n" << run.err;
        EXPECT_NE(std::string::npos, run.err.find(ExCommon::ToNarrow(s_archive) + ": " + damage.reported))
            << damage.label << "\n" << run.err;
        // None of the archive's records, all of the live log's.
        EXPECT_EQ(std::string::npos, run.out.find("first-record")) << damage.label;
        EXPECT_EQ(std::string::npos, run.out.find(" - fill 0 x")) << damage.label;
        EXPECT_NE(std::string::npos, run.out.find("[ ERROR  ] - last-record")) << damage.label;

        // The damaged archive alone: nothing readable, which is a failure.
        ASSERT_TRUE(::DeleteFileW((root + L"\\lgview\\lgview.log").c_str()));
        const Result alone = RunLogs(scratch, L"--folder " + Quote(root) + L" --process lgview");
        // Nothing readable gives exit code 1 and nothing on standard output.
        EXPECT_EQ(1u, alone.exitCode) << damage.label << "\n" << alone.err;
        EXPECT_NE(std::string::npos, alone.err.find("brisko: no readable log records found")) << alone.err;
        EXPECT_EQ("", alone.out) << damage.label;
        RemoveTree(root);
    }
}

TEST_F(RotatedLogTest, ATornLastRecordIsReportedAndSkipped)
{
    const std::wstring root = CopyRoot();
    const std::wstring live = root + L"\\lgview\\lgview.log";
    const std::wstring torn = L"13/12/26 16:05:12:052 [P:  123][T:  456] [INFO ] - torn-record";
    // wchar_t is two bytes on Windows, so these are the record's UTF-16 bytes as the logger writes
    // them.
    std::string bytes(reinterpret_cast<const char*>(torn.data()), torn.size() * sizeof(wchar_t));
    bytes += 'x'; // half a UTF-16 unit, as a write cut short leaves it
    WriteFileBytes(live, ReadFileBytes(live) + bytes);

    const Result run = RunLogs(scratch, L"--folder " + Quote(root) + L" --process lgview");
    ExpectWholeTimeline(run);
    EXPECT_EQ(std::string::npos, run.out.find("torn-record"));
    EXPECT_NE(std::string::npos, run.err.find("lgview.log: torn last record skipped")) << run.err;
}

// False when the text does not parse or parses to something other than an object.
bool ParseObject(rapidjson::Document& document, const std::string& text)
{
    return JsonGuard::Parse(document, text) && document.IsObject();
}

// Every line but the last is a record; the last is the closing object.
std::vector<std::string> JsonRecords(const Result& run, rapidjson::Document& closing)
{
    // The closing object is taken off the end and checked, so the caller gets only record lines;
    // empty output fails and gives no lines.
    std::vector<std::string> lines = Lines(run.out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty())
    {
        return lines;
    }
    EXPECT_TRUE(ParseObject(closing, lines.back())) << lines.back();
    lines.pop_back();
    return lines;
}

TEST_F(RotatedLogTest, JsonGivesOneObjectPerRecordAndTheFiltersSelect)
{
    rapidjson::Document closing;
    const Result all = RunLogs(scratch, L"--process lgview --json");
    const std::vector<std::string> records = JsonRecords(all, closing);
    // The fill alone gives at least 2000 records, so more than 2000 must come back.
    ASSERT_GT(records.size(), 2000u);
    EXPECT_STREQ("logs", closing["command"].GetString());
    // The closing object's count must equal the number of record lines printed.
    EXPECT_EQ(records.size(), closing["records"].GetUint64());
    EXPECT_EQ(0u, closing["problems"].Size());

    rapidjson::Document last;
    ASSERT_TRUE(ParseObject(last, records.back()));
    EXPECT_STREQ("last-record", last["message"].GetString());
    EXPECT_STREQ("lgview", last["process"].GetString());
    EXPECT_STREQ("lgview.log", last["file"].GetString());
    EXPECT_EQ(4, last["level"].GetInt());
    EXPECT_STREQ("ERROR", last["levelName"].GetString());
    EXPECT_TRUE(std::regex_match(last["time"].GetString(), std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
    // The last record's time is reused below for the --since and --until cases.
    const std::string time = last["time"].GetString();
    // Thread identifiers come back after a thread ends, so the first
    // processes may have had the last one's.
    std::vector<std::string> ofThread;
    for (const std::string& line : records)
    {
        rapidjson::Document record;
        ASSERT_TRUE(ParseObject(record, line)) << line;
        // Collects the first line of every record sharing the last record's thread, which is what
        // --thread must select.
        if (record["tid"].GetUint() == last["tid"].GetUint())
        {
            const std::string message = record["message"].GetString();
            ofThread.push_back(message.substr(0, message.find('\n')));
        }
    }
    // At least the last record and its own process's banner share that thread.
    ASSERT_GE(ofThread.size(), 2u);

    // The records each filter keeps, as their messages' beginnings.
    struct Case
    {
        std::wstring arguments;
        std::vector<std::string> messages;
    };
    // With --level 4 the ALW banners are left out without --always, so the Logger grep finds
    // nothing. --since at the last record's exact time keeps only it; --until with the date alone
    // keeps all three.
    const Case cases[] = {
        {L"--grep last-rec", {"last-record"}},
        {L"--level 4 --grep Logger", {}},
        {L"--since " + Quote(ExCommon::ToWide(time.substr(0, 10) + " " + time.substr(11))) + L" --grep -record",
         {"last-record"}},
        {L"--until " + ExCommon::ToWide(time.substr(0, 10)) + L" --grep -record",
         {"first-record", "warn-record", "last-record"}},
        {L"--thread " + std::to_wstring(last["tid"].GetUint()), ofThread},
    };
    for (const Case& c : cases)
    {
        const Result run = RunLogs(scratch, L"--process lgview --json " + c.arguments);
        // Exit code 6 means nothing matched; any selected record gives 0.
        EXPECT_EQ(c.messages.empty() ? 6u : 0u, run.exitCode) << ExCommon::ToNarrow(c.arguments) << run.err;
        std::vector<std::string> messages;
        for (const std::string& line : JsonRecords(run, closing))
        {
            rapidjson::Document record;
            ASSERT_TRUE(ParseObject(record, line)) << line;
            const std::string message = record["message"].GetString();
            messages.push_back(message.substr(0, message.find('\n')));
        }
        EXPECT_EQ(c.messages, messages) << ExCommon::ToNarrow(c.arguments);
    }
}

// Bad option values give exit code 2, missing log folders 1, and in every case nothing is printed
// on standard output.
TEST(LogsCommandTest, RefusesWhatItCannotRead)
{
    ScratchFolder scratch(L"logsbad");
    struct Case
    {
        std::wstring arguments;
        DWORD exitCode;
        std::string error;
    };
    // 4294967296 is one more than the largest 32-bit value, so it does not fit a process
    // identifier.
    const Case cases[] = {
        {L"--level LOUD", 2, "--level takes"},
        {L"--since " + Quote(L"10 parsecs ago"), 2, "--since takes"},
        {L"--until " + Quote(L"-5 min ago"), 2, "--until takes"},
        {L"--grep (", 2, "--grep takes a regular expression"},
        {L"--exclude [z-a]", 2, "--exclude takes a regular expression"},
        {L"-n many", 2, "-n takes a number"},
        {L"--pid 4294967296", 2, "--pid takes"},
        {L"--until 2026-13-01", 2, "--until takes"},
        {L"--thread -1", 2, "--thread takes"},
        {L"--process lgnosuchprocess", 1, "no log folder for process lgnosuchprocess"},
        {L"--folder " + Quote(scratch.Path()) + L" --process all", 1, "no process log folders"},
    };
    for (const Case& c : cases)
    {
        const Result run = RunLogs(scratch, c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << ExCommon::ToNarrow(c.arguments);
        EXPECT_NE(std::string::npos, run.err.find(c.error)) << ExCommon::ToNarrow(c.arguments) << "\n" << run.err;
        EXPECT_EQ("", run.out);
    }
}

TEST(LogsCommandTest, MergesSeveralProcessesIntoOneTimeline)
{
    ScratchFolder scratch(L"logsmerge");
    LoggingProcess first(scratch, L"lgmergea");
    LoggingProcess second(scratch, L"lgmergeb");
    // One process after the other, so the records' times alternate.
    first.Log(2, L"merge-1");
    second.Log(2, L"merge-2");
    first.Log(2, L"merge-3");
    second.Log(2, L"merge-4");

    const std::wstring root = scratch / L"root";
    CopyFolder(first.Folder(), root + L"\\lgmergea");
    CopyFolder(second.Folder(), root + L"\\lgmergeb");
    // Both ways of naming processes must merge the same way: a list in the installed folder, and
    // "all" in a copied root.
    for (const std::wstring& arguments :
         {std::wstring(L"--process lgmergea,lgmergeb"), L"--folder " + Quote(root) + L" --process all"})
    {
        const Result run = RunLogs(scratch, arguments);
        EXPECT_EQ(0u, run.exitCode) << run.err;
        std::vector<std::string> order;
        for (const std::string& line : Lines(run.out))
        {
            const size_t at = line.find(" - merge-");
            if (at != std::string::npos)
            {
                // Keeps the text up to the first ']' and the message from "merge-": a line
                // "[lgmergea] ... - merge-1" gives "[lgmergea]merge-1".
                order.push_back(line.substr(0, line.find(']') + 1) + line.substr(at + 3));
            }
        }
        const std::vector<std::string> expected = {"[lgmergea]merge-1", "[lgmergeb]merge-2", "[lgmergea]merge-3",
                                                   "[lgmergeb]merge-4"};
        EXPECT_EQ(expected, order) << ExCommon::ToNarrow(arguments) << "\n" << run.out;
    }
}

TEST(LogsCommandTest, FollowKeepsReadingAcrossARotation)
{
    ScratchFolder scratch(L"logsfollow");
    LoggingProcess process(scratch, L"lgfollow");
    process.Log(2, L"follow-start");

    Host follower(scratch, L"--process lgfollow --follow");
    // The fill starts only after the follower has printed the first record, so the rotation
    // happens while it is reading.
    ASSERT_TRUE(WaitUntil([&follower] { return follower.Out().find("follow-start") != std::string::npos; },
                          kEventTimeoutMs))
        << follower.Err();
    process.FillPastTheLimit();
    process.Log(2, L"follow-end");
    ASSERT_TRUE(WaitUntil([&follower] { return follower.Out().find("follow-end") != std::string::npos; },
                          kEventTimeoutMs))
        << follower.Err();
    // The rotation did happen while the follower read.
    EXPECT_FALSE(ListFolder(process.Folder(), L"lgfollow[*].log*").empty());

    const std::string out = follower.Out();
    EXPECT_TRUE(EveryFillOnceInOrder(FillNumbers(out), 2000));
    const std::vector<std::string> lines = Lines(out);
    EXPECT_LT(IndexOf(lines, " - fill 0 x"), IndexOf(lines, "follow-end"));
    // The record written before the rotation must be printed exactly once, not again after the
    // follower moves to the new file.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("follow-start") != std::string::npos; }));
    EXPECT_EQ("", follower.Err());
}

// The messages of a --json run's records, each cut at its first line.
std::vector<std::string> JsonMessages(const Result& run)
{
    // Lines that are not objects, or have no message, fail the check and are left out of the list.
    rapidjson::Document closing;
    std::vector<std::string> messages;
    for (const std::string& line : JsonRecords(run, closing))
    {
        rapidjson::Document record;
        EXPECT_TRUE(ParseObject(record, line)) << line;
        if (record.IsObject() && record.HasMember("message"))
        {
            const std::string message = record["message"].GetString();
            messages.push_back(message.substr(0, message.find('\n')));
        }
    }
    return messages;
}

// Banner messages run over several lines with machine details, so each is compared by this prefix
// alone.
const char kBanner[] = "Logger Started:";

// --level counts severity; the ALW lines (here the four start banners) come
// with --always, with INFO or lower, or alone with ALW.
TEST_F(RotatedLogTest, LevelsFilterBySeverityAndAlwaysLinesComeWhenAsked)
{
    struct Case
    {
        const wchar_t* arguments;
        DWORD exitCode;
        std::vector<std::string> messages;
    };
    const std::string b = kBanner;
    // Each banner precedes its own process's record, e.g. with --always the fill's banner falls
    // between warn-record and last-record. FATAL is above every level written, so it matches
    // nothing and exits with 6.
    const Case cases[] = {
        {L"--level WARN", 0, {"warn-record", "last-record"}},
        {L"--level warn --always", 0, {b, b, "warn-record", b, b, "last-record"}},
        {L"--level ERROR", 0, {"last-record"}},
        {L"--level 4 --always", 0, {b, b, b, b, "last-record"}},
        {L"--level FATAL", 6, {}},
        {L"--level ALW", 0, {b, b, b, b}},
        {L"--level INFO --grep \"^(Logger Started|first-record|warn-record|last-record)\"", 0,
         {b, "first-record", b, "warn-record", b, b, "last-record"}},
        {L"--level DEBUG --grep \"^(Logger|last)\"", 0, {b, b, b, b, "last-record"}},
    };
    for (const Case& c : cases)
    {
        const Result run = RunLogs(scratch, L"--process lgview --json " + std::wstring(c.arguments));
        EXPECT_EQ(c.exitCode, run.exitCode) << ExCommon::ToNarrow(c.arguments) << "\n" << run.err;
        std::vector<std::string> messages = JsonMessages(run);
        for (std::string& message : messages)
        {
            // Any message starting with the banner prefix is replaced by the prefix itself, so the
            // comparison ignores the machine-specific rest.
            if (message.rfind(kBanner, 0) == 0)
            {
                message = kBanner;
            }
        }
        EXPECT_EQ(c.messages, messages) << ExCommon::ToNarrow(c.arguments);
    }
}

// Each selection of `logs` over the rotated and compressed log: the last
// records, regular expressions, case, exclusion, a process identifier,
// relative times; and the exit code when nothing passed.
TEST_F(RotatedLogTest, EachOptionSelectsTheRecordsItNames)
{
    rapidjson::Document closing;
    // Exactly three messages end in "-record"; the last one's process identifier feeds the --pid
    // case.
    const Result all = RunLogs(scratch, L"--process lgview --json --grep -record$");
    const std::vector<std::string> lines = JsonRecords(all, closing);
    ASSERT_EQ(3u, lines.size()) << all.out;
    rapidjson::Document last;
    ASSERT_TRUE(ParseObject(last, lines.back()));
    const std::wstring lastPid = std::to_wstring(last["pid"].GetUint());

    struct Case
    {
        std::wstring arguments;
        DWORD exitCode;
        std::vector<std::string> messages;
    };
    // -n 0 selects nothing yet exits 0, unlike an unmatched filter, which exits 6. --grep is
    // case-sensitive until -i or --ignore-case is added.
    const Case cases[] = {
        {L"-n 1", 0, {"last-record"}},
        {L"--lines 2 --grep -record", 0, {"warn-record", "last-record"}},
        {L"-n 0", 0, {}},
        {L"--grep \"^(first|last)-rec\"", 0, {"first-record", "last-record"}},
        {L"--grep LAST-REC", 6, {}},
        {L"--grep LAST-REC -i", 0, {"last-record"}},
        {L"--grep -record$ --exclude ^first", 0, {"warn-record", "last-record"}},
        {L"--grep -record --exclude WARN --ignore-case", 0, {"first-record", "last-record"}},
        {L"--pid " + lastPid + L" --exclude ^Logger", 0, {"last-record"}},
        {L"--since yesterday --grep -record$", 0, {"first-record", "warn-record", "last-record"}},
        {L"--since \"1 week ago\" --grep -record$", 0, {"first-record", "warn-record", "last-record"}},
        {L"--until yesterday", 6, {}},
        {L"--until \"90 days ago\"", 6, {}},
        {L"--since now", 6, {}},
        {L"--grep no-such-message", 6, {}},
    };
    for (const Case& c : cases)
    {
        const Result run = RunLogs(scratch, L"--process lgview --json " + c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << ExCommon::ToNarrow(c.arguments) << "\n" << run.err;
        EXPECT_EQ(c.messages, JsonMessages(run)) << ExCommon::ToNarrow(c.arguments);
        // Only the exit-6 runs must say on standard error that no record matched.
        if (c.exitCode == 6)
        {
            EXPECT_NE(std::string::npos, run.err.find("brisko: no record matched")) << run.err;
        }
    }
}

// Text for a person writes the year out; the file keeps its own format.
TEST_F(RotatedLogTest, TextOutputWritesFourDigitYears)
{
    // Without --json, brisko.exe prints text.
    const Result run = RunLogs(scratch, L"--process lgview --grep last-record");
    EXPECT_EQ(0u, run.exitCode) << run.err;
    // The whole output must be this one line: a four-digit year and the ERROR tag padded to its
    // fixed width.
    const std::regex line(R"(\d\d/\d\d/20\d\d \d\d:\d\d:\d\d:\d{3} \[P:[ \d]+\]\[T:[ \d]+\] )"
                          R"(\[ ERROR  \] - last-record\n)");
    EXPECT_TRUE(std::regex_match(run.out, line)) << run.out;
    // A file is no console: no colour codes of any kind.
    EXPECT_EQ(std::string::npos, run.out.find('\x1b'));
    // The live log itself still holds two-digit years, so the four-digit form comes from
    // brisko.exe alone.
    EXPECT_TRUE(std::regex_search(ExCommon::ToNarrow(ReadUtf16File(s_process->LiveLog())),
                                  std::regex(R"((^|\n)\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \[P:)")));
}

// Records of the same time in several files, written by the test itself.
struct TieFile
{
    const wchar_t* folder; // process folder
    const wchar_t* name;
    // Each pair gives the second within 16:05 and the message.
    std::vector<std::pair<int, const char*>> records; // second of 16:05:SS, message
};

// Builds UTF-16 bytes starting with a byte-order mark, one CRLF-ended INFO record per pair, all
// with the same date, milliseconds and process and thread numbers, so only the second and message
// differ.
std::string LogBytes(const std::vector<std::pair<int, const char*>>& records)
{
    std::wstring text = L"\xFEFF";
    for (const auto& [second, message] : records)
    {
        wchar_t header[64];
        // %02d keeps the second two digits wide: 12 gives "16:05:12:052".
        _snwprintf(header, 64, L"13/12/26 16:05:%02d:052 [P:  100][T:  200] [INFO ] - ", second);
        text += header + ExCommon::ToWide(message) + L"\r\n";
    }
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

void WriteGzip(const std::wstring& path, const std::string& bytes)
{
    gzFile gz = gzopen_w(path.c_str(), "wb");
    ASSERT_NE(nullptr, gz);
    // gzwrite must report every byte written, and gzclose must succeed for the file to be
    // complete.
    EXPECT_EQ(static_cast<int>(bytes.size()), gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())));
    EXPECT_EQ(Z_OK, gzclose(gz));
}

TEST(LogsCommandTest, RecordsOfTheSameTimeKeepTheOrderTheyWereWritten)
{
    struct Case
    {
        const char* label;
        const wchar_t* processes;
        std::vector<TieFile> files;
        std::vector<std::string> expected;
    };
    // Every case has records sharing one second across files, and the expected order is the order
    // they were written: archive or moved log before the live log, and the older process first.
    const Case cases[] = {
        {"the archive's last record and the live log's first",
         L"lgtie",
         {{L"lgtie", L"lgtie[13-12-26][16-05-20].log.gz", {{12, "archive-last"}}},
          {L"lgtie", L"lgtie.log", {{12, "live-first"}, {13, "live-second"}}}},
         {"archive-last", "live-first", "live-second"}},
        {"a moved log's last record and the live log's first",
         L"lgtie",
         {{L"lgtie", L"lgtie[13-12-26][16-05-20].log", {{10, "moved-first"}, {12, "moved-last"}}},
          {L"lgtie", L"lgtie.log", {{12, "live-first"}}}},
         {"moved-first", "moved-last", "live-first"}},
        {"two processes, the older one's archive a single record",
         L"lgtiea,lgtieb",
         {{L"lgtiea", L"lgtiea[13-12-26][16-05-20].log.gz", {{10, "a-10"}}},
          {L"lgtiea", L"lgtiea.log", {{15, "a-15"}}},
          {L"lgtieb", L"lgtieb.log", {{12, "b-12"}, {15, "b-15"}}}},
         {"a-10", "b-12", "a-15", "b-15"}},
        {"two processes, the older one listed second",
         L"lgtiea,lgtieb",
         {{L"lgtiea", L"lgtiea.log", {{15, "a-15"}, {16, "a-16"}}},
          {L"lgtieb", L"lgtieb.log", {{11, "b-11"}, {15, "b-15"}}}},
         {"b-11", "b-15", "a-15", "a-16"}},
    };
    for (const Case& c : cases)
    {
        ScratchFolder scratch(L"logstie");
        const std::wstring root = scratch / L"root";
        for (const TieFile& file : c.files)
        {
            const std::wstring folder = root + L"\\" + file.folder;
            ExCommon::CreateFolderTree(folder);
            const std::wstring path = folder + L"\\" + file.name;
            const std::string bytes = LogBytes(file.records);
            // A name containing ".gz" is written compressed, like the compressor's archives; any
            // other is written as plain UTF-16.
            if (std::wstring(file.name).find(L".gz") != std::wstring::npos)
            {
                WriteGzip(path, bytes);
            }
            else
            {
                WriteFileBytes(path, bytes);
            }
        }
        const Result run = RunLogs(scratch, L"--folder " + Quote(root) + L" --process " + c.processes + L" --json");
        EXPECT_EQ(0u, run.exitCode) << c.label << "\n" << run.err;
        EXPECT_EQ(c.expected, JsonMessages(run)) << c.label;
    }
}
} // namespace

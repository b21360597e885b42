// brisko.exe as a user runs it: a separate process whose output goes to files,
// over the real Brisko.dll, the SDK simulator named in the registry, the
// sample resource and definitions files, and, for one test, a real
// control-centre console serving the queues.

#include "config/RapidJsonConfig.h"

#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "config/json/JsonGuard.h"
#include "support/SdkSimulator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// Upper bound for one host run in Wait. A run still going after 60 seconds makes Wait report
// 0xFFFFFFFF instead of an exit code, and the Child destructor then ends that run.
constexpr DWORD kRunTimeoutMs = 60000;

// Every record of a long scan is 100 ms apart, so there is time to stop it.
constexpr char kSlowScan[] = R"({"scan":{"progress":[{"delayMs":100,"category":1,"itemId":201,"current":0,
"total":200,"stage":1,"stageCount":1,"repeat":200}]}})";

// Every command the host offers. EveryCommandHasHelp checks that the general help lists each of
// them and that each accepts --help.
const char* const kCommands[] = {"validate",  "token",       "token2",       "release", "scan",   "clean",
                                 "computers", "computer-id", "add-computer", "stats",   "monthly", "version"};

// The host executable's path, taken from BRISKO_HOST. Tests that start the host assert that it is
// non-empty before doing anything else.
std::wstring HostPath()
{
    return EnvPath(L"BRISKO_HOST");
}

// A plain substring test used for every output check; an empty part is always found.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The text after `label` on the first line that has it.
std::string LineValue(const std::string& text, const std::string& label)
{
    // Finds the first occurrence anywhere in the text, not only at a line start. A label that also
    // appears inside an earlier line is therefore read from there.
    const size_t start = text.find(label);
    if (start == std::string::npos)
    {
        // A fixed marker lets callers compare the result directly with an expected value and still
        // fail visibly when the label is missing.
        return "<absent>";
    }
    // With no line end after the label, end is npos. The length computed below then exceeds what
    // is left, and substr takes the rest of the text.
    const size_t end = text.find_first_of("\r\n", start);
    std::string value = text.substr(start + label.size(), end - start - label.size());
    // Drops the spaces after the label, e.g. "Issues found:   9" gives "9". A value made only of
    // spaces becomes empty: find_first_not_of returns npos, and erase then clears everything.
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// A child process with its standard output and error in files of the scratch
// folder; ended on destruction if it is still running.
class Child
{
public:
    // The output files are named after name in the scratch folder, e.g. "run3.out" and "run3.err".
    // flags goes to the process start; the Ctrl+C test passes CREATE_NEW_CONSOLE there.
    Child(const ScratchFolder& scratch, const std::wstring& name, const std::wstring& commandLine, DWORD flags = 0)
        : m_out(scratch / (name + L".out")), m_err(scratch / (name + L".err"))
    {
        // The files are opened inheritable so that the child receives them as its standard output
        // and error. The test's own handles go out of scope when the constructor returns, and the
        // output is read back later by file name through Out and Err.
        UniqueFile out = InheritableFile(m_out);
        UniqueFile err = InheritableFile(m_err);
        m_process = StartRedirected(commandLine, out.get(), err.get(), flags, &m_pid);
        // A failed start leaves m_process empty, and the error is kept so that callers can print
        // it, as RunCommand does.
        if (!m_process)
        {
            m_startError = ::GetLastError();
        }
    }

    ~Child()
    {
        // Only a process that has not exited yet is terminated. The wait of up to five seconds
        // gives it time to end, so a hung child does not outlive the test.
        if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT)
        {
            ::TerminateProcess(m_process.get(), 0xDEAD);
            ::WaitForSingleObject(m_process.get(), 5000);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_process.is_valid(); }
    DWORD StartError() const { return m_startError; }
    DWORD Pid() const { return m_pid; }
    // Each call reads the file again, so polling, as the Ctrl+C test does, sees the output as it
    // grows.
    std::string Out() const { return ReadFileBytes(m_out); }
    std::string Err() const { return ReadFileBytes(m_err); }

    // Returns the exit code, or 0xFFFFFFFF when there is no process or it has not ended within
    // timeoutMs. A child that failed to start therefore also shows up as 0xFFFFFFFF.
    DWORD Wait(DWORD timeoutMs = kRunTimeoutMs) const
    {
        DWORD code = 0xFFFFFFFF;
        if (m_process && ::WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0)
        {
            ::GetExitCodeProcess(m_process.get(), &code);
        }
        return code;
    }

private:
    // Paths of the redirect files, kept so that Out and Err can read them after or during the run.
    std::wstring m_out;
    std::wstring m_err;
    // Empty when the start failed; Wait and the destructor check it before use.
    UniqueHandle m_process;
    // Filled in by StartRedirected. CtrlCSender attaches to the console of the process with this
    // id.
    DWORD m_pid = 0;
    DWORD m_startError = 0;
};

// The outcome of one finished run: the exit code as Wait returns it, and everything written to
// standard output and error, as text.
struct HostResult
{
    DWORD exitCode;
    std::string out;
    std::string err;
};

// Runs one command line to its end and collects its output. It is used directly where the
// fixture's --dll suffix is not wanted.
HostResult RunCommand(const ScratchFolder& scratch, const std::wstring& commandLine)
{
    // Numbers the runs within the test process so that each run gets its own pair of output files,
    // even when several runs share one scratch folder.
    static int runs = 0;
    Child child(scratch, L"run" + std::to_wstring(++runs), commandLine);
    // EXPECT rather than ASSERT, because the function returns a value. A run that did not start
    // still yields a result, with exit code 0xFFFFFFFF from Wait.
    EXPECT_TRUE(child.Started()) << "brisko.exe not started (error " << child.StartError()
                                 << "): " << ExCommon::ToNarrow(commandLine);
    // The output files are read only after the wait, so they hold everything the run wrote before
    // it ended or timed out.
    const DWORD code = child.Wait();
    return {code, child.Out(), child.Err()};
}

// An environment variable set for a scope; child processes inherit it.
class ScopedEnvironment
{
public:
    // Member initialisers run before the body, so the old value, and whether the variable existed
    // at all, are read before SetEnvironmentVariableW overwrites it.
    ScopedEnvironment(const wchar_t* name, const std::wstring& value)
        : m_name(name), m_saved(ExCommon::GetEnv(name)), m_had(::GetEnvironmentVariableW(name, nullptr, 0) != 0)
    {
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    // Restores the saved value, or removes the variable when it did not exist before, so a test's
    // setting does not leak into later tests.
    ~ScopedEnvironment() { ::SetEnvironmentVariableW(m_name, m_had ? m_saved.c_str() : nullptr); }

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Points at the caller's string, which must outlive this object; every caller here passes a
    // literal.
    const wchar_t* m_name;
    std::wstring m_saved;
    bool m_had;
};

// Ctrl+C goes to every process of a console: the test joins the child's
// console for the moment of the event and ignores the event itself until
// the guard ends, by which time the child has exited.
class CtrlCSender
{
public:
    // In the Ctrl+C test the sender is declared before the child, so it is destroyed after the
    // child. The test process therefore keeps ignoring Ctrl+C until the child has been ended and
    // waited for.
    ~CtrlCSender() { ::SetConsoleCtrlHandler(nullptr, FALSE); }

    // The ignore is set first, because the event reaches the test process too once it shares the
    // child's console. The test then leaves its own console, since a process can be attached to
    // only one.
    bool Send(DWORD pid) const
    {
        ::SetConsoleCtrlHandler(nullptr, TRUE);
        ::FreeConsole();
        // Fails when there is no console of that process to join, for instance when it has already
        // exited.
        if (!::AttachConsole(pid))
        {
            return false;
        }
        // Process group 0 sends the event to every process attached to the console: the child, and
        // the test itself, which ignores it.
        const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
        ::FreeConsole();
        return sent;
    }
};

// Parses through JsonGuard::Parse. Callers combine the result with a type check such as IsObject
// or IsArray.
bool Parse(rapidjson::Document& document, const std::string& text)
{
    return JsonGuard::Parse(document, text);
}

// The installed suite with the sample data, the simulator as its SDK, and
// TEMP in the scratch folder so that the reports land there.
class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so a missing variable stops the test
        // before any host runs.
        ASSERT_FALSE(HostPath().empty()) << "BRISKO_HOST is not set";
        ASSERT_FALSE(EnvPath(L"BRISKO_SAMPLE_DATA").empty()) << "BRISKO_SAMPLE_DATA is not set";
        // The language folder sits under the install path written below, in a subfolder named like
        // the Lang value "en". It receives copies of the two sample files.
        const std::wstring language = scratch / L"Brisko\\en";
        ExCommon::CreateFolderTree(language);
        ExCommon::CreateFolderTree(scratch / L"Suite");
        // CopyFileW with FALSE overwrites an existing file of the same name.
        for (const wchar_t* file : {L"resource.json", L"Definitions.json"})
        {
            ASSERT_TRUE(::CopyFileW((SampleFolder() + L"\\" + file).c_str(), (language + L"\\" + file).c_str(), FALSE));
        }
        // Each value goes through Set, so it is undone when the fixture is destroyed.
        Set(L"SOFTWARE\\Ardentis", L"InstallPath", scratch / L"Suite");
        Set(L"SOFTWARE\\Ardentis", L"Lang", L"en");
        Set(L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", scratch / L"Brisko");
        // The simulator's trace starts empty here, so Calls in the test body sees only this test's
        // SDK calls. Tests that run several cases clear it again themselves or count across the
        // cases.
        sdk.ClearTrace();
    }

    // The English folder of the sample data, the source of the copies made in SetUp.
    static std::wstring SampleFolder() { return EnvPath(L"BRISKO_SAMPLE_DATA") + L"\\en"; }

    // Keeps each ScopedRegistryValue alive in values until the fixture ends. unique_ptr lets the
    // vector grow without moving the objects.
    void Set(const wchar_t* key, const wchar_t* name, const std::wstring& value)
    {
        values.push_back(std::make_unique<ScopedRegistryValue>(key, name, value));
    }

    // Every fixture run ends with --dll and the library from BRISKO_DLL, placed after the caller's
    // arguments. For example, "scan --json" becomes the quoted host, then "scan --json --dll",
    // then the quoted library path.
    std::wstring HostLine(const std::wstring& arguments) const
    {
        return Quote(HostPath()) + L" " + arguments + L" --dll " + Quote(EnvPath(L"BRISKO_DLL"));
    }

    HostResult Host(const std::wstring& arguments) const { return RunCommand(scratch, HostLine(arguments)); }

    // Declaration order matters. sdk and temp use scratch, so scratch must be built first.
    // Destruction runs backwards, so the registry values and then TEMP are restored before the
    // simulator and the folder go.
    ScratchFolder scratch{L"host"};
    SdkSimulator sdk{scratch};
    // TEMP is set in the test process, and therefore in every host it starts, to the scratch
    // folder.
    ScopedEnvironment temp{L"TEMP", scratch.Path()};
    std::vector<std::unique_ptr<ScopedRegistryValue>> values;
};

// The summary's report is the simulator's detailed report, written to TEMP.
void ExpectReport(const ScratchFolder& scratch, const std::string& out)
{
    // rfind(prefix, 0) returns 0 only when the report path starts with the report-name prefix
    // inside the scratch folder. That holds because TEMP points there.
    const std::string report = LineValue(out, "Report:");
    EXPECT_EQ(0u, report.rfind(ExCommon::ToNarrow(scratch / L"BriskoScanReport."), 0)) << report;
    rapidjson::Document document;
    // The named file must hold a JSON object with an items member.
    ASSERT_TRUE(Parse(document, ReadFileBytes(ExCommon::ToWide(report))) && document.IsObject()) << report;
    EXPECT_TRUE(document.HasMember("items"));
}

void ExpectLogFile(const std::string& out)
{
    // The Log file: line must name the default log path for "brisko", and that UTF-16 log must
    // record the client's scan call.
    const std::string log = LineValue(out, "Log file:");
    EXPECT_EQ(ExCommon::ToNarrow(DefaultLogPath(L"brisko")), log);
    EXPECT_NE(std::wstring::npos, ReadUtf16File(ExCommon::ToWide(log)).find(L"BriskoClient::Scan")) << log;
}

// The options object of one traced SDK call, as the simulator records it under args.
const rapidjson::Value& Options(const rapidjson::Document& call)
{
    return call["args"]["options"];
}
} // namespace

namespace
{
// The value at a dotted path ("summary.issues", "words.1") as text: strings
// as they are, numbers in decimal, "true"/"false", "<null>", "<object>",
// "<array>" or "<absent>".
std::string JsonAt(const rapidjson::Value& root, const std::string& path)
{
    // Walks the path one dot-separated step at a time. For example, "words.1" steps into the
    // member "words" and then, because that is an array and "1" is all digits below its size, into
    // its second element.
    const rapidjson::Value* value = &root;
    // The bound is <=, so the step after the last dot is read as well. end is clamped to the size
    // when no dot follows, and start then passes the end and stops the loop. A path ending in a
    // dot therefore looks up an empty member name.
    for (size_t start = 0; start <= path.size();)
    {
        const size_t end = std::min(path.find('.', start), path.size());
        const std::string step = path.substr(start, end - start);
        start = end + 1;
        // A digit step counts as an index only on an array and only within range. Otherwise it
        // falls through to the member lookup, which fails on an array, so an out-of-range index
        // gives "<absent>".
        if (value->IsArray() && !step.empty() && step.find_first_not_of("0123456789") == std::string::npos &&
            std::stoul(step) < value->Size())
        {
            value = &(*value)[static_cast<rapidjson::SizeType>(std::stoul(step))];
            continue;
        }
        // A step into a string, number or other scalar also ends in "<absent>".
        const auto member = value->IsObject() ? value->FindMember(step.c_str()) : value->MemberEnd();
        if (!value->IsObject() || member == value->MemberEnd())
        {
            return "<absent>";
        }
        value = &member->value;
    }
    if (value->IsObject() || value->IsArray())
    {
        return value->IsObject() ? "<object>" : "<array>";
    }
    if (value->IsString())
    {
        return std::string(value->GetString(), value->GetStringLength());
    }
    if (value->IsBool())
    {
        return value->GetBool() ? "true" : "false";
    }
    // Whole numbers that fit a signed 64-bit value come out through GetInt64, and only larger
    // unsigned ones reach GetUint64. Doubles match neither and end as "<other>".
    if (value->IsInt64())
    {
        return std::to_string(value->GetInt64());
    }
    if (value->IsUint64())
    {
        return std::to_string(value->GetUint64());
    }
    return value->IsNull() ? "<null>" : "<other>";
}

// Checks the one object a --json run printed: nothing else on the standard
// output, the common members, and `expected` (path, text) pairs, where "*"
// asks for any value but null and "+" for a number above zero.
void ExpectJsonResult(const HostResult& run, const std::string& label, DWORD exitCode, const char* result,
                      const std::string& command, const std::vector<std::pair<std::string, std::string>>& expected)
{
    // The label and both streams go with each failure, so a failing case in a table can be told
    // apart from the others.
    EXPECT_EQ(exitCode, run.exitCode) << label << "\n" << run.out << run.err;
    rapidjson::Document object;
    // An ASSERT returns only from this helper, so a caller looping over cases goes on with its
    // next case.
    ASSERT_TRUE(Parse(object, run.out) && object.IsObject()) << label << ": stdout is not one JSON object:\n"
                                                             << run.out;
    // Exactly one line feed: the object sits on a single line with one line end, so any other
    // printing to standard output fails here.
    EXPECT_EQ(1, std::count(run.out.begin(), run.out.end(), '\n')) << label << "\n" << run.out;
    EXPECT_EQ(command, JsonAt(object, "command")) << label;
    EXPECT_EQ(result, JsonAt(object, "result")) << label;
    // The object repeats the process outcome, e.g. exit code 5 must come with "exitCode" 5 and a
    // result such as "aborted".
    EXPECT_EQ(std::to_string(exitCode), JsonAt(object, "exitCode")) << label;
    EXPECT_EQ(ExCommon::ToNarrow(DefaultLogPath(L"brisko")), JsonAt(object, "logFile")) << label;
    // An error member is required exactly when the exit code is non-zero, and it must be absent on
    // success.
    EXPECT_EQ(exitCode != 0, object.HasMember("error")) << label << "\n" << run.out;
    for (const auto& [path, text] : expected)
    {
        const std::string found = JsonAt(object, path);
        // "*" also accepts objects, arrays and false; it rejects only a missing or null value.
        if (text == "*")
        {
            EXPECT_TRUE(found != "<absent>" && found != "<null>") << label << ": " << path << "\n" << run.out;
        }
        else if (text == "+")
        {
            // atoll gives 0 for text that is not a number, such as "<absent>" or "<object>", so
            // such a value fails this check too.
            EXPECT_GT(std::atoll(found.c_str()), 0) << label << ": " << path << "\n" << run.out;
        }
        else
        {
            EXPECT_EQ(text, found) << label << ": " << path << "\n" << run.out;
        }
    }
}
} // namespace

TEST(HostUsage, BadArgumentsGiveExitCodeTwoAndTheUsage)
{
    // Runs the host without the fixture: no --dll, no registry values and no simulator setup.
    // Argument errors are expected under exactly those conditions.
    ASSERT_FALSE(HostPath().empty()) << "BRISKO_HOST is not set";
    ScratchFolder scratch(L"host-usage");
    // The channel case passes 37 characters, two more than the 35 that the message allows.
    const struct
    {
        const wchar_t* arguments;
        const char* problem;
        const char* usage;
    } cases[] = {
        {L"", "no command given", "usage: brisko.exe COMMAND"},
        {L"frobnicate", "unknown command frobnicate", "usage: brisko.exe COMMAND"},
        {L"scan --colour red", "unknown option --colour", "usage: brisko.exe scan"},
        {L"scan --type fast", "--type needs a whole number", "usage: brisko.exe scan"},
        {L"clean --type", "--type needs a value (N)", "usage: brisko.exe clean"},
        {L"scan --timeout 0", "--timeout needs a number of seconds", "usage: brisko.exe scan"},
        {L"scan --channel 0123456789012345678901234567890123456", "--channel needs 1 to 35 characters",
         "usage: brisko.exe scan"},
        {L"scan --stand-alone=yes", "--stand-alone takes no value", "usage: brisko.exe scan"},
        {L"validate", "missing ACCOUNT", "usage: brisko.exe validate ACCOUNT"},
        {L"token extra", "unexpected argument extra", "usage: brisko.exe token"},
        {L"computers", "missing --out FILE", "usage: brisko.exe computers"},
        {L"monthly --value -1", "--value needs a whole number", "usage: brisko.exe monthly"},
    };
    // Each case must give exit code 2, the problem after the "brisko: " prefix and the usage of
    // the command concerned, all on standard error, with standard output left empty.
    for (const auto& c : cases)
    {
        const HostResult result = RunCommand(scratch, Quote(HostPath()) + L" " + c.arguments);
        const std::string label = ExCommon::ToNarrow(c.arguments);
        EXPECT_EQ(2u, result.exitCode) << label;
        EXPECT_TRUE(Contains(result.err, std::string("brisko: ") + c.problem)) << label << "\n" << result.err;
        EXPECT_TRUE(Contains(result.err, c.usage)) << label << "\n" << result.err;
        EXPECT_EQ("", result.out) << label;
    }
}

TEST(HostUsage, EveryCommandHasHelp)
{
    ASSERT_FALSE(HostPath().empty()) << "BRISKO_HOST is not set";
    ScratchFolder scratch(L"host-help");
    const HostResult general = RunCommand(scratch, Quote(HostPath()) + L" --help");
    EXPECT_EQ(0u, general.exitCode);
    // The general help must list each command indented by two spaces and followed by one, e.g. "
    // scan ". Each command's own --help must exit 0 with its usage line and the shared --dll PATH
    // option.
    for (const char* command : kCommands)
    {
        EXPECT_TRUE(Contains(general.out, std::string("  ") + command + " ")) << command;
        const HostResult help = RunCommand(scratch, Quote(HostPath()) + L" " + ExCommon::ToWide(command) + L" --help");
        EXPECT_EQ(0u, help.exitCode) << command;
        EXPECT_TRUE(Contains(help.out, std::string("usage: brisko.exe ") + command)) << command << "\n" << help.out;
        EXPECT_TRUE(Contains(help.out, "--dll PATH")) << command;
    }
    // The "help scan" form must list the scan options; its exit code is not checked.
    const HostResult scan = RunCommand(scratch, Quote(HostPath()) + L" help scan");
    for (const char* option : {"--type N", "--stand-alone", "--packets FILE", "--fix-malware", "--malware-depth N",
                               "--optimize-services", "--scan-drives", "--token TOKEN"})
    {
        EXPECT_TRUE(Contains(scan.out, option)) << option;
    }
}

// Every display key the library looks up has a text, and the definitions
// name every item of the simulator's default scan, so the demo never falls
// back to the placeholder text.
TEST(SampleData, ResourceAndDefinitionsAreComplete)
{
    // Reads the sample files in place rather than copies; no host runs in this test.
    const std::wstring folder = EnvPath(L"BRISKO_SAMPLE_DATA") + L"\\en";
    rapidjson::Document resources;
    ASSERT_TRUE(Parse(resources, ReadFileBytes(folder + L"\\resource.json")) && resources.IsObject());
    for (const char* key :
         {"JID_InitScan", "JID_FinalizeScan", "JID_ScanCompleteSuccess", "JID_ScanAborted", "JID_ScannerError",
          "JID_Speed", "JID_Stability", "JID_Performance", "JID_Clean", "JID_Unknown"})
    {
        ASSERT_TRUE(resources.HasMember(key) && resources[key].IsString()) << key;
        EXPECT_GT(resources[key].GetStringLength(), 0u) << key;
    }

    rapidjson::Document definitions;
    ASSERT_TRUE(Parse(definitions, ReadFileBytes(folder + L"\\Definitions.json")) && definitions.IsArray());
    // Subcategories per category. insert reports false on a repeat, so a category and subcategory
    // pair listed twice fails as a duplicate.
    std::map<int, std::set<int>> items;
    for (const rapidjson::Value& entry : definitions.GetArray())
    {
        ASSERT_TRUE(entry.IsObject() && entry.HasMember("category") && entry["category"].IsInt() &&
                    entry.HasMember("subcategory") && entry["subcategory"].IsInt() && entry.HasMember("description") &&
                    entry["description"].IsString());
        const int category = entry["category"].GetInt();
        EXPECT_TRUE(category >= 0 && category <= 3) << category;
        EXPECT_GT(entry["description"].GetStringLength(), 0u);
        EXPECT_TRUE(items[category].insert(entry["subcategory"].GetInt()).second) << "duplicate item";
    }
    // Item ids per category that the simulator's default scan reports; each must have its own
    // definition.
    const std::map<int, std::vector<int>> simulated = {{0, {101, 102, 103, 104, 105}},
                                                       {1, {201, 202, 203, 204, 205}},
                                                       {2, {301, 302, 303}},
                                                       {3, {401, 402, 403, 404}}};
    for (const auto& [category, ids] : simulated)
    {
        for (const int id : ids)
        {
            // items[category] creates an empty set for a category no entry used, so a missing
            // category fails here with a count of 0.
            EXPECT_EQ(1u, items[category].count(id)) << category << "/" << id;
        }
    }
}

TEST_F(HostTest, ScanServesTheQueuesShowsProgressAndEndsWithASuccessSummary)
{
    // --all must set each of the four option flags checked below, and --malware-depth 3 must reach
    // the SDK as malwareSearchDepth "3". Without --type, scanType goes as "1".
    const HostResult result = Host(L"scan --all --malware-depth 3");
    ASSERT_EQ(0u, result.exitCode) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Progress: brisko.exe serves the control-centre queues itself")) << result.out;
    EXPECT_TRUE(Contains(result.out, "Scan 100%")) << result.out;
    EXPECT_EQ("Succeeded - Completed successfully", LineValue(result.out, "Scan finished:"));
    EXPECT_EQ("9", LineValue(result.out, "Issues found:"));
    ExpectReport(scratch, result.out);
    ExpectLogFile(result.out);

    // Calls returns the traced calls of one SDK method; exactly one scan must have been made.
    const auto scans = sdk.Calls("scan");
    ASSERT_EQ(1u, scans.size());
    EXPECT_EQ("1", JsonText(scans[0]["args"], "scanType"));
    EXPECT_EQ("3", JsonText(Options(scans[0]), "malwareSearchDepth"));
    for (const char* flag : {"FixMalware", "CleanBHOs", "OptimzeServices", "scanDrives"})
    {
        EXPECT_EQ("1", JsonText(Options(scans[0]), flag)) << flag;
    }
    // The token brisko.exe asked for went back to the SDK.
    const auto releases = sdk.Calls("releaseSessionToken");
    ASSERT_EQ(1u, releases.size());
    EXPECT_EQ("true", JsonText(releases[0]["out"], "known"));
}

TEST_F(HostTest, CleanPassesTypeAndChosenOptionsAndReportsFixedIssues)
{
    // --token supplies the session token, so the host must not ask the SDK for one. Only the
    // chosen --clean-junk-files option goes as "1", and options that were not named, such as
    // FixMalware and scanDrives, go as "0".
    const HostResult result = Host(L"clean --type 3 --stand-alone --clean-junk-files --token given-token");
    ASSERT_EQ(0u, result.exitCode) << result.out << result.err;
    EXPECT_EQ("Succeeded - Completed successfully", LineValue(result.out, "Clean finished:"));
    EXPECT_EQ("9", LineValue(result.out, "Issues fixed:"));
    ExpectReport(scratch, result.out);

    const auto cleans = sdk.Calls("clean");
    ASSERT_EQ(1u, cleans.size());
    EXPECT_EQ("given-token", JsonText(cleans[0]["args"], "token"));
    EXPECT_EQ("3", JsonText(cleans[0]["args"], "scanType"));
    EXPECT_EQ("1", JsonText(Options(cleans[0]), "CleanJunkFiles"));
    EXPECT_EQ("0", JsonText(Options(cleans[0]), "FixMalware"));
    EXPECT_EQ("0", JsonText(Options(cleans[0]), "scanDrives"));
    EXPECT_TRUE(sdk.Calls("getSessionToken").empty());
}

TEST_F(HostTest, AnSdkErrorEndsWithExitCodeOneAndTheErrorText)
{
    // The scenario makes the simulator's scan return code 5. The host must turn that into exit
    // code 1 and a Failed summary, and still print where the log is.
    sdk.SetScenario(R"({"scan":{"code":5}})");
    const HostResult result = Host(L"scan");
    EXPECT_EQ(1u, result.exitCode) << result.out << result.err;
    EXPECT_EQ("Failed - The optimiser reported an error", LineValue(result.out, "Scan finished:"));
    EXPECT_TRUE(Contains(result.out, "Log file:"));
}

TEST_F(HostTest, CtrlCDuringAScanEndsItAsAborted)
{
    // The slow scan gives about 20 seconds (200 records, 100 ms apart) in which to press Ctrl+C.
    sdk.SetScenario(kSlowScan);
    CtrlCSender sender;
    // The child gets a console of its own, so CtrlCSender can attach to it and raise the event
    // there; the output still goes to the files.
    Child host(scratch, L"interrupted", HostLine(L"scan"), CREATE_NEW_CONSOLE);
    ASSERT_TRUE(host.Started());
    // Waits up to 30 seconds for the progress text "Registry integrity" on standard output, so the
    // SDK scan is under way when the event arrives.
    ASSERT_TRUE(WaitUntil([&host] { return Contains(host.Out(), "Registry integrity"); }, 30000)) << host.Out();
    ASSERT_TRUE(sender.Send(host.Pid()));
    // Exit code 5 with the aborted summary, and the stopped SDK call traced with code "8", the
    // same pair the hook cases below expect for a press while running.
    EXPECT_EQ(5u, host.Wait()) << host.Out() << host.Err();
    EXPECT_EQ("Aborted - Stopped at your request", LineValue(host.Out(), "Scan finished:")) << host.Out();
    const auto scans = sdk.Calls("scan");
    ASSERT_EQ(1u, scans.size());
    EXPECT_EQ("8", JsonText(scans[0], "code"));
}

// Ctrl+C pressed at each point of a clean or a scan, through the tool's own
// hook (the same handler the console calls): from the start to the end of
// the work the command ends as aborted and says so; once the work has
// finished, the press changes nothing.
TEST_F(HostTest, CtrlCAtAnyPointOfTheWorkEndsAsAborted)
{
    struct Case
    {
        const wchar_t* command;
        const wchar_t* point;
        DWORD exitCode;
        const char* summary;
        size_t calls;        // of the SDK's clean or scan
        const char* sdkCode; // what the call returned, when made
    };
    // "start" and "client" come before any SDK call, so nothing is traced for them. "running"
    // stops a call, which returns "8". "finished" comes after a call that returned "0" and must
    // leave the success untouched.
    const Case cases[] = {
        {L"clean", L"start", 5, "Aborted - Cancelled before it started (Ctrl+C)", 0, ""},
        {L"clean", L"client", 5, "Aborted - Cancelled before it started (Ctrl+C)", 0, ""},
        {L"clean", L"running", 5, "Aborted - Stopped at your request", 1, "8"},
        {L"clean", L"finished", 0, "Succeeded - Completed successfully", 1, "0"},
        {L"scan", L"start", 5, "Aborted - Cancelled before it started (Ctrl+C)", 0, ""},
        {L"scan", L"running", 5, "Aborted - Stopped at your request", 1, "8"},
    };
    for (const Case& c : cases)
    {
        const std::string label = ExCommon::ToNarrow(std::wstring(c.command) + L" at " + c.point);
        // Cleared for each case, because the call counts below are per case and SetUp clears the
        // trace only once.
        sdk.ClearTrace();
        // The host started next inherits the variable, and it is removed again at the end of the
        // iteration.
        const ScopedEnvironment hook(L"BRISKO_HOST_TEST_CTRL_C", c.point);
        const HostResult result = Host(std::wstring(c.command) + L" --json");
        EXPECT_EQ(c.exitCode, result.exitCode) << label << "\n" << result.out << result.err;
        const std::string title = std::wstring(c.command) == L"clean" ? "Clean finished:" : "Scan finished:";
        // With --json the human summary goes to standard error, so the summary line is read there.
        EXPECT_EQ(c.summary, LineValue(result.err, title)) << label << "\n" << result.err;
        rapidjson::Document object;
        ASSERT_TRUE(Parse(object, result.out) && object.IsObject()) << label << "\n" << result.out;
        EXPECT_EQ(c.exitCode == 5 ? "aborted" : "ok", JsonAt(object, "result")) << label;
        // The traced SDK method has the same name as the command, "clean" or "scan".
        const auto calls = sdk.Calls(ExCommon::ToNarrow(c.command).c_str());
        ASSERT_EQ(c.calls, calls.size()) << label;
        if (c.calls == 1)
        {
            EXPECT_EQ(c.sdkCode, JsonText(calls[0], "code")) << label;
        }
    }
    // The library's log holds the request made before the start.
    EXPECT_TRUE(Contains(ExCommon::ToNarrow(ReadUtf16File(DefaultLogPath(L"brisko"))), "(Ctrl+C before the start)"));
}

// --version: the versions of brisko.exe and of the library it would load.
TEST_F(HostTest, VersionPrintsTheVersionResources)
{
    struct Case
    {
        std::wstring arguments;
        bool withLibrary;
    };
    // The third case points --dll at a file that does not exist. The version command must still
    // exit 0 and report that the library is not loaded.
    const Case cases[] = {
        {Quote(HostPath()) + L" --version --dll " + Quote(EnvPath(L"BRISKO_DLL")), true},
        {Quote(HostPath()) + L" version --dll " + Quote(EnvPath(L"BRISKO_DLL")), true},
        {Quote(HostPath()) + L" --version --dll " + Quote(scratch / L"missing\\Brisko.dll"), false},
    };
    const std::regex version(R"(\d+\.\d+\.\d+\.\d+)");
    for (const Case& c : cases)
    {
        const std::string label = ExCommon::ToNarrow(c.arguments);
        const HostResult result = RunCommand(scratch, c.arguments);
        EXPECT_EQ(0u, result.exitCode) << label << "\n" << result.err;
        // Without the multiline flag, ^ anchors at the very start of the output, so the host's own
        // line must come first. The library's line must follow a line break.
        EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(^brisko\.exe: Brisko \d+\.\d+\.\d+\.\d+ \(file )"
                                                             R"(version \d+\.\d+\.\d+\.\d+, Brisko host tool\))")))
            << label << "\n" << result.out;
        // withLibrary decides both ways: the library line appears exactly when the library loaded,
        // and the "not loaded" line exactly when it did not.
        EXPECT_EQ(c.withLibrary,
                  std::regex_search(result.out, std::regex(R"(\nBrisko\.dll: Brisko \d+\.\d+\.\d+\.\d+ \(file )"
                                                           R"(version \d+\.\d+\.\d+\.\d+, Brisko optimiser bridge\))")))
            << label << "\n" << result.out;
        EXPECT_EQ(!c.withLibrary, Contains(result.out, "Brisko.dll: not loaded")) << label << "\n" << result.out;
    }
    // In JSON the versions are members of host and library; "*" accepts any version text.
    const HostResult json = RunCommand(scratch, Quote(HostPath()) + L" --version --json --dll " +
                                                    Quote(EnvPath(L"BRISKO_DLL")));
    ExpectJsonResult(json, "--version --json", 0, "ok", "version",
                     {{"host.product", "Brisko"}, {"host.description", "Brisko host tool"}, {"host.fileVersion", "*"},
                      {"library.productVersion", "*"}, {"library.description", "Brisko optimiser bridge"}});
}

TEST_F(HostTest, TimeoutCancelsTheScan)
{
    sdk.SetScenario(kSlowScan);
    // One second is far shorter than the roughly 20 seconds kSlowScan takes. The timeout must end
    // it with exit 5 and the same aborted summary as a Ctrl+C press.
    const HostResult result = Host(L"scan --timeout 1");
    EXPECT_EQ(5u, result.exitCode) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Scan  cancelling")) << result.out;
    EXPECT_EQ("Aborted - Stopped at your request", LineValue(result.out, "Scan finished:"));
}

TEST_F(HostTest, WithAControlCentreRunningItFollowsTheConsoleFile)
{
    // Needs the control-centre console executable named in BRISKO_CONTROL_CENTRE.
    const std::wstring console = EnvPath(L"BRISKO_CONTROL_CENTRE");
    ASSERT_FALSE(console.empty()) << "BRISKO_CONTROL_CENTRE is not set";
    const std::wstring packets = scratch / L"packets.jsonl";
    // The test's process id in the event name keeps the stop events of concurrent test processes
    // apart.
    const std::wstring stop = L"Global\\BriskoHostTestStop" + std::to_wstring(::GetCurrentProcessId());
    // The console writes its packets as JSON lines to packets.jsonl and runs until the stop event
    // is set. The Child destructor ends it if the test stops before that.
    Child centre(scratch, L"console", Quote(console) + L" --json --out " + Quote(packets) + L" --stop-event " + stop);
    // The event's existence is taken as the sign that the console is up; the wait is at most 20
    // seconds.
    ASSERT_TRUE(
        WaitUntil([&stop] { return EventExists(stop); }, 20000));

    // With --packets the host reads the console's file, announces it is following the packets, and
    // must still reach 100% and find 9 issues.
    const HostResult followed = Host(L"scan --packets " + Quote(packets));
    EXPECT_EQ(0u, followed.exitCode) << followed.out << followed.err;
    EXPECT_TRUE(Contains(followed.out, "following the control centre's packets in")) << followed.out;
    EXPECT_TRUE(Contains(followed.out, "Scan 100%")) << followed.out;
    EXPECT_EQ("9", LineValue(followed.out, "Issues found:"));
    ExpectReport(scratch, followed.out);

    // Without the file there is nothing to follow: the summary comes from
    // the library's statistics and the newest report in TEMP.
    const HostResult blind = Host(L"scan");
    EXPECT_EQ(0u, blind.exitCode) << blind.out << blind.err;
    EXPECT_TRUE(Contains(blind.out, "pass --packets FILE")) << blind.out;
    EXPECT_EQ("9 (from the last scan statistics)", LineValue(blind.out, "Issues found:"));
    EXPECT_TRUE(Contains(LineValue(blind.out, "Report:"), "(newest in TEMP)"));
    // In JSON the blind run reports no progress source, a summary taken from the library and no
    // packets received.
    const HostResult blindJson = Host(L"scan --json");
    ExpectJsonResult(blindJson, "scan --json, no packets", 0, "ok", "scan",
                     {{"progressSource", "none"},
                      {"summary.source", "library"},
                      {"summary.issues", "9"},
                      {"summary.report", "*"},
                      {"packets.received", "0"}});

    // EVENT_MODIFY_STATE is the access SetEvent needs. Setting the event asks the console to stop,
    // and it must exit with 0 within 20 seconds.
    UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop.c_str()));
    ::SetEvent(event.get());
    EXPECT_EQ(0u, centre.Wait(20000));
}

TEST_F(HostTest, ComputersWritesTheListAsJson)
{
    // The out file must hold a JSON array with exactly one computer, and standard output must show
    // the simulator's computer id and name.
    const std::wstring out = scratch / L"computers.json";
    const HostResult result = Host(L"computers --out " + Quote(out));
    ASSERT_EQ(0u, result.exitCode) << result.out << result.err;
    rapidjson::Document list;
    ASSERT_TRUE(Parse(list, ReadFileBytes(out)) && list.IsArray() && list.Size() == 1u) << ReadFileBytes(out);
    EXPECT_TRUE(Contains(result.out, "5C1D7A3E-2F4B-4E8A-9B61-0D3C7F2A8E14"));
    EXPECT_TRUE(Contains(result.out, "DESKTOP-SIM"));
}

TEST_F(HostTest, QueriesPrintWhatTheLibraryReturns)
{
    const struct
    {
        const wchar_t* arguments;
        DWORD exitCode;
        const char* shown;
    } cases[] = {
        {L"validate someone@example.com", 0, "Account someone@example.com is active."},
        {L"computer-id", 0, "5C1D7A3E-2F4B-4E8A-9B61-0D3C7F2A8E14"},
        {L"add-computer", 0, "The local computer is on the account."},
        {L"stats --computer PC-7", 0, "speed 4 found / 0 fixed"},
        {L"monthly --value 7", 0, "words 4 2048 3600"},
        {L"release", 0, "A session token was obtained and released again."},
        {L"release never-handed-out", 1, "ReleaseSessionToken refused the token"},
    };
    // The expected text may be on either stream, so both are searched. "release never-handed-out"
    // must fail with exit code 1, because the simulator never issued that token.
    for (const auto& c : cases)
    {
        const HostResult result = Host(c.arguments);
        const std::string label = ExCommon::ToNarrow(c.arguments);
        EXPECT_EQ(c.exitCode, result.exitCode) << label << "\n" << result.out << result.err;
        EXPECT_TRUE(Contains(result.out + result.err, c.shown)) << label << "\n" << result.out << result.err;
    }
    // The trace collects across all the cases above. Only the stats case calls
    // getLastComputerScanStatistics, so there is exactly one call, carrying the --computer value
    // as computerId.
    const auto statistics = sdk.Calls("getLastComputerScanStatistics");
    ASSERT_EQ(1u, statistics.size());
    EXPECT_EQ("PC-7", JsonText(statistics[0]["args"], "computerId"));

    // Standard output holds nothing but the token line, so its size is checked exactly.
    for (const wchar_t* command : {L"token", L"token2"})
    {
        const HostResult result = Host(command);
        EXPECT_EQ(0u, result.exitCode);
        EXPECT_EQ(37u, result.out.size()) << result.out; // a GUID-like token and a line end
    }
}

TEST_F(HostTest, JsonGivesEveryCommandOneObjectWithItsData)
{
    // The file for computers --out; the same path must come back in the object's path member.
    const std::wstring list = scratch / L"computers.json";
    const std::string computer = "5C1D7A3E-2F4B-4E8A-9B61-0D3C7F2A8E14";
    // Each case gives the arguments, an optional simulator scenario, the expected exit code,
    // result and command member, and the (path, text) pairs for ExpectJsonResult. The stats paths
    // reach two levels into the statistics object, and the monthly paths index the words array.
    const struct
    {
        std::wstring arguments;
        const char* scenario;
        DWORD exitCode;
        const char* result;
        std::string command;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {L"validate someone@example.com", nullptr, 0, "ok", "validate",
         {{"account", "someone@example.com"}, {"active", "true"}}},
        {L"token", nullptr, 0, "ok", "token", {{"token", "*"}}},
        {L"token2", nullptr, 0, "ok", "token2", {{"token", "*"}}},
        {L"release", nullptr, 0, "ok", "release", {{"released", "true"}}},
        {L"release never-handed-out", nullptr, 1, "failed", "release", {{"released", "false"}}},
        {L"computers --out " + Quote(list), nullptr, 0, "ok", "computers",
         {{"path", ExCommon::ToNarrow(list)}, {"computers.0.ID", computer}, {"computers.0.name", "DESKTOP-SIM"}}},
        {L"computer-id", nullptr, 0, "ok", "computer-id", {{"computerId", computer}}},
        {L"add-computer", nullptr, 0, "ok", "add-computer", {{"added", "true"}}},
        {L"stats --computer PC-7", nullptr, 0, "ok", "stats",
         {{"computerId", "PC-7"},
          {"statistics.statistics.speed.itemsDetected", "4"},
          {"statistics.allTimeStatistics.speed.itemsFixed", "*"},
          {"statistics.lastScanFinished", "*"},
          {"statistics.stLastScanTime", "*"},
          {"statistics.scanId", "*"}}},
        {L"monthly --value 7", nullptr, 0, "ok", "monthly",
         {{"computerId", computer}, {"value", "7"}, {"words.0", "4"}, {"words.1", "2048"}, {"words.2", "3600"}}},
        {L"scan", nullptr, 0, "ok", "scan",
         {{"operation", "scan"},
          {"scanType", "1"},
          {"channel", "*"},
          {"progressSource", "queues"},
          {"summary.result", "Succeeded"},
          {"summary.message", "Completed successfully"},
          {"summary.issues", "9"},
          {"summary.source", "packets"},
          {"summary.report", "*"},
          {"summary.scanId", "*"},
          {"packets.received", "+"},
          {"packets.progress", "+"},
          {"packets.results", "1"}}},
        // --verbose lets the library's own lines through: to the error stream.
        {L"clean --type 3 --verbose --token given-token", nullptr, 0, "ok", "clean",
         {{"operation", "clean"}, {"scanType", "3"}, {"summary.issues", "9"}}},
        {L"scan --timeout 1", kSlowScan, 5, "aborted", "scan",
         {{"summary.result", "Aborted"}, {"error", "Scan cancelled: Stopped at your request"}}},
        {L"scan", R"({"scan":{"code":5}})", 1, "failed", "scan",
         {{"summary.result", "Failed"}, {"error", "Scan failed: The optimiser reported an error"}}},
        {L"scan --colour red", nullptr, 2, "usage", "scan", {{"error", "unknown option --colour"}}},
        {L"frobnicate", nullptr, 2, "usage", "frobnicate", {{"error", "unknown command frobnicate"}}},
        {L"scan --help", nullptr, 0, "ok", "scan", {{"usage", "*"}}},
    };
    // --json goes after the arguments here. The usage cases show the object is printed even for a
    // rejected command line, with command set to the word given, known or not.
    for (const auto& c : cases)
    {
        sdk.SetScenario(c.scenario != nullptr ? c.scenario : "");
        const HostResult run = Host(c.arguments + L" --json");
        ExpectJsonResult(run, ExCommon::ToNarrow(c.arguments), c.exitCode, c.result, c.command, c.expected);
    }

    // The progress and the human summary stay on the error stream; --json may
    // also come first.
    sdk.SetScenario("");
    // The same scan with --json placed before the command.
    const HostResult scan = Host(L"--json scan");
    ExpectJsonResult(scan, "--json scan", 0, "ok", "scan", {{"summary.issues", "9"}});
    EXPECT_TRUE(Contains(scan.err, "Scan 100%")) << scan.err;
    EXPECT_EQ("Succeeded - Completed successfully", LineValue(scan.err, "Scan finished:"));

    // Neither a command nor --dll: the object's command member is JSON null, which JsonAt prints
    // as "<null>".
    const HostResult none = RunCommand(scratch, Quote(HostPath()) + L" --json");
    ExpectJsonResult(none, "--json alone", 2, "usage", "<null>", {{"error", "no command given"}});
}

TEST_F(HostTest, SetupFailuresHaveTheirOwnExitCodes)
{
    // With --json the reasons still go to the error stream, and the object
    // names the failure too.
    const HostResult noLibrary = RunCommand(
        scratch, Quote(HostPath()) + L" computer-id --json --dll " + Quote(scratch / L"missing\\Brisko.dll"));
    // Exit code 3 when the library cannot be loaded; the JSON result is "no-library".
    EXPECT_EQ(3u, noLibrary.exitCode);
    EXPECT_TRUE(Contains(noLibrary.err, "brisko: cannot load")) << noLibrary.err;
    ExpectJsonResult(noLibrary, "no library", 3, "no-library", "computer-id", {{"error", "*"}});

    // With no SDK named in the registry the library cannot make a server.
    DeleteRegistryTree(kSdkKeyWow);
    const HostResult noSdk = Host(L"computer-id --json");
    EXPECT_EQ(4u, noSdk.exitCode);
    EXPECT_TRUE(Contains(noSdk.err, "CreateServer returned null")) << noSdk.err;
    ExpectJsonResult(noSdk, "no SDK", 4, "no-instance", "computer-id", {{"error", "*"}});
}

namespace
{
// Returns names only, without the folder, of the entries matching pattern; folders that match are
// listed too. The list is empty when nothing matches or the folder does not exist, since
// FindFirstFileW then returns INVALID_HANDLE_VALUE.
std::vector<std::wstring> FilesIn(const std::wstring& folder, const wchar_t* pattern)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found = {};
    const HANDLE search = ::FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        return names;
    }
    // A do-while, because FindFirstFileW has already filled found with the first match.
    do
    {
        names.push_back(found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}
} // namespace

// At log level DEBUG the scan also leaves its detailed report below the logs
// folder: named after the mode and the time, opened by that time as ctime
// writes it, then the header and the SDK's details as they came.
TEST_F(HostTest, DebugLevelWritesTheDetailedReportToTheLogsFolder)
{
    // The folder is created first so that FilesIn can list it before the run.
    const std::wstring folder = GetLogsFolder() + L"\\Tov.ControlCenter";
    ExCommon::CreateFolderTree(folder);
    // The scenario below embeds this same text, escaped, as the getComputerScanDetails result, and
    // the report must end with it byte for byte. The empty progress list gives a scan with no
    // progress records.
    const std::string details = R"({"taskId":"TASK-DBG","items":[{"id":7}]})";
    sdk.SetScenario(R"({"scan":{"taskId":"TASK-DBG","progress":[]},"getComputerScanDetails":{"details":)"
                    R"("{\"taskId\":\"TASK-DBG\",\"items\":[{\"id\":7}]}"}})");
    // Reports already present from earlier runs are remembered, so only the file this run adds is
    // checked.
    std::vector<std::wstring> before = FilesIn(folder, L"BriskoScan.*");
    {
        // The logger level set here lasts only for this block. The run happens at that level, and
        // the key is restored before the checks.
        ScopedRegistryKey logger(L"SOFTWARE\\Ardentis\\Logger\\brisko");
        logger.SetDword(L"level", 1);
        const HostResult result = Host(L"scan");
        ASSERT_EQ(0u, result.exitCode) << result.out << result.err;
    }
    std::vector<std::wstring> reports;
    for (const std::wstring& name : FilesIn(folder, L"BriskoScan.*"))
    {
        if (std::find(before.begin(), before.end(), name) == before.end())
        {
            reports.push_back(name);
        }
    }
    ASSERT_EQ(1u, reports.size());
    const std::wstring& name = reports[0];
    // The name has the form "BriskoScan.Scan.<stamp>.log". The prefix is 16 characters and ".log"
    // is 4, so the stamp is the name minus 20 characters, starting at position 16; a 30-character
    // name, for example, gives a 10-character stamp.
    ASSERT_EQ(0u, name.rfind(L"BriskoScan.Scan.", 0)) << ExCommon::ToNarrow(name);
    ASSERT_EQ(name.size() - 4, name.rfind(L".log"));
    const time_t stamp = _wtoi64(name.substr(16, name.size() - 20).c_str());
    // _wtoi64 gives 0 for text that is not a number, which fails here.
    EXPECT_GT(stamp, 1700000000);

    const std::string bytes = ReadFileBytes(folder + L"\\" + name);
    // asctime of localtime gives the same text as ctime: 24 characters and a line feed. resize(24)
    // drops the line feed, so the header's time must match the stamp in the name to the second, in
    // local time.
    std::string ctimeText = std::asctime(std::localtime(&stamp));
    ctimeText.resize(24);
    // A text-mode stream: each line feed goes out as carriage return and line feed.
    EXPECT_EQ(ctimeText + "Detailed Scan Report:\r\r\n" + details, bytes);
    // The library log must record this write with the full path of the new report, matched
    // exactly.
    EXPECT_NE(std::wstring::npos,
              ReadUtf16File(DefaultLogPath(L"brisko"))
                  .find(L"Writing GetComputerScanDetails detaild report to log:" + folder + L"\\" + name +
                        L", completed."));
    ::DeleteFileW((folder + L"\\" + name).c_str());
}

#include "LogsCommand.h"

#include "HostConsole.h"
#include "JsonReport.h"
#include "LogFiles.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "config/InstallFolders.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <tuple>

namespace
{
// How long a follower waits between two looks at the folders: a record
// shows up at most this late, and one that was still being written when
// read is held back for one more look.
constexpr DWORD kFollowPollMs = 100;
constexpr size_t kFlushUnits = size_t{64} * 1024;
// --grep and --exclude look at this much of a message: the standard regular
// expressions recurse once per character they walk.
constexpr size_t kMatchUnits = size_t{64} * 1024;
constexpr uint64_t kMaxTail = 100000000;

struct ProcessFolder
{
    std::wstring name;
    std::wstring path;
};

struct RecordFilter
{
    uint64_t since = 0;
    uint64_t until = UINT64_MAX;
    int level = 0;
    bool always = false;
    bool byThread = false;
    uint32_t thread = 0;
    bool byProcessId = false;
    uint32_t processId = 0;
    bool byGrep = false;
    std::wregex grep;
    bool byExclude = false;
    std::wregex exclude;

    bool Passes(const LogRecord& record) const
    {
        if (record.stamp < since || record.stamp > until || !LogText::LevelSelected(record.level, level, always) ||
            (byThread && record.tid != thread) || (byProcessId && record.pid != processId))
        {
            return false;
        }
        if (!byGrep && !byExclude)
        {
            return true;
        }
        const size_t at = std::min(record.messageAt, record.text.size());
        const auto begin = record.text.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end =
            record.text.begin() + static_cast<std::ptrdiff_t>(std::min(record.text.size(), at + kMatchUnits));
        return (!byGrep || std::regex_search(begin, end, grep)) &&
               (!byExclude || !std::regex_search(begin, end, exclude));
    }
};

std::vector<std::wstring> SplitList(const std::wstring& text)
{
    std::vector<std::wstring> items;
    size_t start = 0;
    while (start <= text.size())
    {
        const size_t end = std::min(text.find(L',', start), text.size());
        if (end > start)
        {
            items.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return items;
}

std::vector<std::wstring> SubFolders(const std::wstring& root)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found = {};
    const HANDLE search = ::FindFirstFileW((ExCommon::AddBackslash(root) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        return names;
    }
    do
    {
        const std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name != L"." && name != L"..")
        {
            names.push_back(name);
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// The folders that hold process folders: --folder, or this machine's two.
std::vector<std::wstring> LogRoots(const ParsedCommand& args)
{
    if (args.Has(L"--folder"))
    {
        return {args.Value(L"--folder")};
    }
    std::vector<std::wstring> roots = {GetLogsFolder()};
    const std::wstring stored = GetStoredDataLogsFolder();
    if (!stored.empty())
    {
        roots.push_back(stored);
    }
    return roots;
}

void AddEveryProcess(const std::vector<std::wstring>& roots, std::vector<ProcessFolder>& folders)
{
    for (const std::wstring& root : roots)
    {
        for (const std::wstring& name : SubFolders(root))
        {
            const std::wstring path = ExCommon::AddBackslash(root) + name;
            if (!LogFolder::List(path).empty())
            {
                folders.push_back({name, path});
            }
        }
    }
}

bool FindProcess(const std::vector<std::wstring>& roots, const std::wstring& name, std::vector<ProcessFolder>& folders)
{
    for (const std::wstring& root : roots)
    {
        const std::wstring path = ExCommon::AddBackslash(root) + name;
        if (ExCommon::IsDirectory(path))
        {
            folders.push_back({name, path});
            return true;
        }
    }
    return false;
}

// --process NAME[,NAME...] or all; without it, the process this tool is.
bool ResolveProcesses(const ParsedCommand& args, std::vector<ProcessFolder>& folders, std::wstring& problem)
{
    const std::vector<std::wstring> roots = LogRoots(args);
    const std::wstring self = ExCommon::FilePathToFileName(ExCommon::GetModulePath(nullptr));
    const std::vector<std::wstring> names = args.Has(L"--process") ? SplitList(args.Value(L"--process"))
                                                                   : std::vector<std::wstring>{self};
    for (const std::wstring& name : names)
    {
        if (name == L"all")
        {
            AddEveryProcess(roots, folders);
        }
        else if (name.find_first_of(L"\\/") != std::wstring::npos || !FindProcess(roots, name, folders))
        {
            problem = L"no log folder for process " + name + L" in " + roots.front() +
                      (roots.size() > 1 ? L" or " + roots.back() : L"");
            return false;
        }
    }
    if (folders.empty())
    {
        problem = L"no process log folders in " + roots.front();
        return false;
    }
    return true;
}

LocalTime Now()
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

constexpr wchar_t kTimeForms[] = L"a time such as 2026-12-13, \"2026-12-13 16:05:12\", 16:05, yesterday or "
                                 L"\"10 min ago\"";

bool ParseTimes(const ParsedCommand& args, RecordFilter& filter, std::wstring& problem)
{
    const LocalTime now = Now();
    uint64_t unused = 0;
    if (args.Has(L"--since") && !LogText::ParseTimeArgument(args.Value(L"--since"), now, filter.since, unused))
    {
        problem = std::wstring(L"--since takes ") + kTimeForms + L", not " + args.Value(L"--since");
        return false;
    }
    if (args.Has(L"--until") && !LogText::ParseTimeArgument(args.Value(L"--until"), now, unused, filter.until))
    {
        problem = std::wstring(L"--until takes ") + kTimeForms + L", not " + args.Value(L"--until");
        return false;
    }
    return true;
}

bool ParseIdentifier(const ParsedCommand& args, const wchar_t* option, const wchar_t* what, bool& given,
                     uint32_t& value, std::wstring& problem)
{
    uint64_t number = 0;
    if (!args.Has(option))
    {
        return true;
    }
    if (!ParseUnsigned(args.Value(option), UINT32_MAX, number))
    {
        problem = std::wstring(option) + L" takes " + what + L" in decimal, not " + args.Value(option);
        return false;
    }
    given = true;
    value = static_cast<uint32_t>(number);
    return true;
}

bool ParsePattern(const ParsedCommand& args, const wchar_t* option, bool ignoreCase, bool& given, std::wregex& pattern,
                  std::wstring& problem)
{
    if (!args.Has(option))
    {
        return true;
    }
    try
    {
        auto flags = std::regex_constants::ECMAScript;
        if (ignoreCase)
        {
            flags |= std::regex_constants::icase;
        }
        pattern.assign(args.Value(option), flags);
    }
    catch (const std::regex_error&)
    {
        problem = std::wstring(option) + L" takes a regular expression (ECMAScript), not " + args.Value(option);
        return false;
    }
    given = true;
    return true;
}

bool ParseFilter(const ParsedCommand& args, RecordFilter& filter, std::wstring& problem)
{
    if (!ParseTimes(args, filter, problem))
    {
        return false;
    }
    if (args.Has(L"--level") && (filter.level = LogText::ParseLevel(args.Value(L"--level"))) < 0)
    {
        problem = L"--level takes DEBUG, INFO, WARN, ERROR, FATAL, ALW or 1 to 6, not " + args.Value(L"--level");
        return false;
    }
    filter.always = args.Has(L"--always");
    const bool ignoreCase = args.Has(L"-i") || args.Has(L"--ignore-case");
    return ParseIdentifier(args, L"--thread", L"a thread identifier", filter.byThread, filter.thread, problem) &&
           ParseIdentifier(args, L"--pid", L"a process identifier", filter.byProcessId, filter.processId, problem) &&
           ParsePattern(args, L"--grep", ignoreCase, filter.byGrep, filter.grep, problem) &&
           ParsePattern(args, L"--exclude", ignoreCase, filter.byExclude, filter.exclude, problem);
}

// -n / --lines: how many of the last records; false when not given.
bool ParseTail(const ParsedCommand& args, uint64_t& count, std::wstring& problem)
{
    const wchar_t* option = args.Has(L"-n") ? L"-n" : L"--lines";
    if (!args.Has(option))
    {
        return false;
    }
    if (!ParseUnsigned(args.Value(option), kMaxTail, count))
    {
        problem = std::wstring(option) + L" takes a number of records from 0 to 100000000, not " + args.Value(option);
    }
    return true;
}

// A record's colour on a console: the severity's, the "always" lines apart.
unsigned short LevelColour(int level)
{
    switch (level)
    {
    case 1:
        return FOREGROUND_INTENSITY; // grey
    case 3:
        return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY; // yellow
    case 4:
        return FOREGROUND_RED | FOREGROUND_INTENSITY;
    case 5:
        return FOREGROUND_RED | FOREGROUND_BLUE | FOREGROUND_INTENSITY; // magenta
    case LogText::kLevelAlways:
        return FOREGROUND_GREEN | FOREGROUND_BLUE; // cyan
    default:
        return 0; // the console's own
    }
}

struct OutputStyle
{
    bool json = false;
    bool showProcess = false;
    bool colour = false;
    bool tail = false;
    uint64_t tailCount = 0;
};

// Lines for a person, or one JSON object per record; written in batches.
// With -n the history's records wait until it is read, and only the last
// ones go out.
class RecordOutput
{
public:
    explicit RecordOutput(const OutputStyle& style) : m_style(style), m_holding(style.tail) {}
    ~RecordOutput() { Flush(); }
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    void Add(const LogFile& file, const LogRecord& record)
    {
        if (!m_holding)
        {
            Write(file.Process(), file.Name(), record);
            return;
        }
        if (m_style.tailCount == 0)
        {
            return;
        }
        if (m_tail.size() == m_style.tailCount)
        {
            m_tail.pop_front();
        }
        m_tail.push_back({file.Process(), file.Name(), record});
    }

    // The history is read: what waited goes out, and what follows goes out
    // as it comes.
    void EndHistory()
    {
        for (const Held& held : m_tail)
        {
            Write(held.process, held.file, held.record);
        }
        m_tail.clear();
        m_holding = false;
        Flush();
    }

    void Flush()
    {
        if (!m_text.empty())
        {
            HostConsole::OutInColour(m_text, m_colour);
            m_text.clear();
        }
        if (!m_utf8.empty())
        {
            HostConsole::WriteJson(m_utf8);
            m_utf8.clear();
        }
    }

    uint64_t Count() const noexcept { return m_count; }

private:
    struct Held
    {
        std::wstring process;
        std::wstring file;
        LogRecord record;
    };

    void Write(const std::wstring& process, const std::wstring& file, const LogRecord& record)
    {
        ++m_count;
        if (m_style.json)
        {
            AddJson(process, file, record);
        }
        else
        {
            const unsigned short colour = m_style.colour ? LevelColour(record.level) : 0;
            if (colour != m_colour)
            {
                Flush();
                m_colour = colour;
            }
            if (m_style.showProcess)
            {
                m_text += L"[" + process + L"] ";
            }
            m_text += LogText::DisplayText(record);
            m_text += L'\n';
        }
        if (m_text.size() + m_utf8.size() / 2 >= kFlushUnits)
        {
            Flush();
        }
    }

    void AddJson(const std::wstring& process, const std::wstring& file, const LogRecord& record)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        const auto text = [&writer](const std::wstring& value)
        {
            const std::string utf8 = ExCommon::ToNarrow(value, CP_UTF8);
            writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
        };
        writer.StartObject();
        writer.Key("time");
        writer.String(LogText::IsoTime(record.stamp).c_str());
        writer.Key("process");
        text(process);
        writer.Key("file");
        text(file);
        writer.Key("pid");
        writer.Uint(record.pid);
        writer.Key("tid");
        writer.Uint(record.tid);
        writer.Key("level");
        writer.Int(record.level);
        writer.Key("levelName");
        text(LogText::LevelName(record.level));
        writer.Key("message");
        text(record.Message());
        writer.EndObject();
        m_utf8.append(buffer.GetString(), buffer.GetSize());
        m_utf8 += '\n';
    }

    OutputStyle m_style;
    bool m_holding;
    std::deque<Held> m_tail;
    std::wstring m_text;
    unsigned short m_colour = 0;
    std::string m_utf8;
    uint64_t m_count = 0;
};

struct Problem
{
    std::wstring path;
    std::wstring text;
};

// Every file of the chosen folders, merged into one timeline by the records'
// time; the records of one file keep their order in it.
class LogTimeline
{
public:
    LogTimeline(std::vector<ProcessFolder> folders, RecordFilter filter, RecordOutput& output)
        : m_folders(std::move(folders)), m_filter(std::move(filter)), m_output(output)
    {
    }

    // What the folders hold now; with `keepLive`, the live logs stay open for
    // Follow and their last record waits there.
    void ReadHistory(bool keepLive);
    // Until `stop` is set: what the live logs gain, across rotations.
    void Follow(HANDLE stop);

    const std::vector<Problem>& Problems() const noexcept { return m_problems; }
    // Records read, and of them those the filters kept.
    uint64_t Read() const noexcept { return m_read; }
    uint64_t Matched() const noexcept { return m_matched; }

private:
    struct Entry
    {
        std::unique_ptr<LogFile> file;
        uint64_t rank = 0;
        bool final = false; // nothing more will be appended: read it to its end
        bool done = false;  // read to its end and closed
    };

    void Report(const LogFile& file, const std::wstring& text);
    void ReportOrphans(const LogFile& file);
    void OpenNewFiles(bool keepLive);
    bool Known(const LogFile& file) const;
    void Emit();
    void CloseFinished();
    void CheckRotations();
    void ReadLive();
    void RankByFirstRecord();

    std::vector<ProcessFolder> m_folders;
    RecordFilter m_filter;
    RecordOutput& m_output;
    std::vector<Entry> m_entries;
    std::set<std::wstring> m_seenNames; // paths already taken
    std::vector<Problem> m_problems;
    uint64_t m_nextRank = 0;
    uint64_t m_read = 0;
    uint64_t m_matched = 0;
};

void LogTimeline::Report(const LogFile& file, const std::wstring& text)
{
    m_output.Flush();
    m_problems.push_back({file.Path(), text});
    HostConsole::Err(L"brisko: " + file.Path() + L": " + text + L"\n");
}

// Lines outside any record: the damaged start of a log, or a file in the
// folder that is no log of the library (the optimiser's own, for one).
void LogTimeline::ReportOrphans(const LogFile& file)
{
    if (file.CutRecords() != 0)
    {
        Report(file, std::to_wstring(file.CutRecords()) + L" record(s) longer than " +
                         std::to_wstring(RecordReader::kMaxRecordUnits) + L" characters cut there");
    }
    if (file.OrphanLines() == 0)
    {
        return;
    }
    Report(file, file.Records() == 0 ? std::wstring(L"no records in the log's format, skipped")
                                     : std::to_wstring(file.OrphanLines()) + L" line(s) before the first record skipped");
}

bool LogTimeline::Known(const LogFile& file) const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&file](const Entry& entry) { return entry.file->SameLogAs(file); });
}

// Files that appeared since the last look. The same log may show up twice:
// a live log moved aside while the folder was listed, or an archive while
// the log it was made from still exists; it is read once.
void LogTimeline::OpenNewFiles(bool keepLive)
{
    // Uncompressed logs first, so that the one kept of a pair is the one that
    // can still grow, or that needs no inflating.
    for (const bool gzipPass : {false, true})
    {
        for (const ProcessFolder& folder : m_folders)
        {
            for (const std::wstring& name : LogFolder::List(folder.path))
            {
                auto file = std::make_unique<LogFile>(folder.name, folder.path, name);
                if (file->IsGzip() != gzipPass || m_seenNames.count(file->Path()) != 0)
                {
                    continue;
                }
                m_seenNames.insert(file->Path());
                std::wstring problem;
                if (!file->Open(problem))
                {
                    Report(*file, problem);
                    continue;
                }
                if (!Known(*file))
                {
                    const bool final = file->IsArchive() || !keepLive;
                    m_entries.push_back({std::move(file), m_nextRank++, final, false});
                }
            }
        }
    }
}

// Files that were there from the start are ranked for records of the same
// time: first the process whose first record is older, and within one
// process the file whose first record is older, the log a rotation moved
// aside before the fresh one (it ends where the fresh one begins). A file
// whose only record is still held back counts with that record.
void LogTimeline::RankByFirstRecord()
{
    struct Key
    {
        uint64_t processFirst;
        uint64_t fileFirst;
        bool live;
        size_t opened;
        Entry* entry;
    };
    std::map<std::wstring, uint64_t> processFirst;
    std::vector<Key> keys;
    for (Entry& entry : m_entries)
    {
        uint64_t first = UINT64_MAX;
        entry.file->FirstStamp(first);
        keys.push_back({0, first, !entry.file->IsArchive(), keys.size(), &entry});
        const auto known = processFirst.emplace(entry.file->Process(), first).first;
        known->second = std::min(known->second, first);
    }
    for (Key& key : keys)
    {
        key.processFirst = processFirst[key.entry->file->Process()];
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& left, const Key& right)
              {
                  return std::tie(left.processFirst, left.fileFirst, left.live, left.opened) <
                         std::tie(right.processFirst, right.fileFirst, right.live, right.opened);
              });
    for (size_t i = 0; i < keys.size(); ++i)
    {
        keys[i].entry->rank = i;
    }
}

// Gives out every record there is, oldest first; the last record of a file
// that may still grow waits.
void LogTimeline::Emit()
{
    for (;;)
    {
        Entry* next = nullptr;
        const LogRecord* nextRecord = nullptr;
        for (Entry& entry : m_entries)
        {
            if (entry.done)
            {
                continue;
            }
            std::wstring problem;
            const LogRecord* head = entry.file->Head(entry.final, problem);
            if (!problem.empty())
            {
                Report(*entry.file, problem);
            }
            if (head != nullptr && (nextRecord == nullptr || head->stamp < nextRecord->stamp ||
                                    (head->stamp == nextRecord->stamp && entry.rank < next->rank)))
            {
                next = &entry;
                nextRecord = head;
            }
        }
        if (next == nullptr)
        {
            return;
        }
        ++m_read;
        if (m_filter.Passes(*nextRecord))
        {
            ++m_matched;
            m_output.Add(*next->file, *nextRecord);
        }
        next->file->Pop();
    }
}

void LogTimeline::CloseFinished()
{
    for (Entry& entry : m_entries)
    {
        if (entry.final && !entry.done)
        {
            ReportOrphans(*entry.file);
            entry.file->Close();
            entry.done = true;
        }
    }
    m_output.Flush();
}

void LogTimeline::ReadHistory(bool keepLive)
{
    OpenNewFiles(keepLive);
    // A rotation while the folders were listed leaves a moved log under a
    // name not yet seen.
    OpenNewFiles(keepLive);
    RankByFirstRecord();
    Emit();
    CloseFinished();
}

// A live log whose name now leads to another file (or to none) was rotated:
// the logger closed it before moving it, so what it holds now is all it will
// hold. Its name is looked at again for the fresh log.
void LogTimeline::CheckRotations()
{
    for (Entry& entry : m_entries)
    {
        if (!entry.final && !(LogFolder::IdentityOf(entry.file->Path()) == entry.file->Identity()))
        {
            entry.final = true;
            m_seenNames.erase(entry.file->Path());
        }
    }
}

// A live log that gained nothing since the last look has its held-back
// record given out: the writer puts each record down in one write.
void LogTimeline::ReadLive()
{
    for (Entry& entry : m_entries)
    {
        if (!entry.done && !entry.final && !entry.file->ReadMore())
        {
            entry.file->ReleaseHeld();
        }
    }
}

void LogTimeline::Follow(HANDLE stop)
{
    while (::WaitForSingleObject(stop, kFollowPollMs) == WAIT_TIMEOUT)
    {
        CheckRotations();
        ReadLive();
        OpenNewFiles(true);
        Emit();
        CloseFinished();
    }
    // What was complete when the follower was stopped.
    for (Entry& entry : m_entries)
    {
        if (!entry.done)
        {
            entry.file->ReadMore();
            entry.file->ReleaseHeld();
        }
    }
    Emit();
    m_output.Flush();
}

// Ctrl+C, Ctrl+Break or closing the console ends --follow; the records read
// by then are written out first.
HANDLE g_stopFollowing = nullptr;

BOOL WINAPI StopFollowing(DWORD)
{
    ::SetEvent(g_stopFollowing);
    return TRUE;
}

void SetJsonMembers(const RecordOutput& output, const LogTimeline& timeline)
{
    JsonReport::Set("records", static_cast<int64_t>(output.Count()));
    rapidjson::Value problems(rapidjson::kArrayType);
    for (const Problem& entry : timeline.Problems())
    {
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("file", JsonReport::Text(entry.path), JsonReport::Allocator());
        item.AddMember("problem", JsonReport::Text(entry.text), JsonReport::Allocator());
        problems.PushBack(item, JsonReport::Allocator());
    }
    JsonReport::Set("problems", std::move(problems));
}

// 0 when a record passed the filters, 6 when records were read but none
// passed, 1 when nothing readable was found.
int Outcome(const LogTimeline& timeline)
{
    if (timeline.Matched() != 0)
    {
        return kExitOk;
    }
    if (timeline.Read() != 0)
    {
        HostConsole::Err(L"brisko: no record matched (" + std::to_wstring(timeline.Read()) + L" read)\n");
        return kExitNoMatch;
    }
    HostConsole::Err(L"brisko: no readable log records found\n");
    return kExitFailed;
}

int Logs(const CommandSpec& syntax, const ParsedCommand& args)
{
    std::vector<ProcessFolder> folders;
    RecordFilter filter;
    OutputStyle style;
    std::wstring problem;
    style.tail = ParseTail(args, style.tailCount, problem);
    if (!problem.empty() || !ParseFilter(args, filter, problem))
    {
        return UsageError(syntax, problem);
    }
    if (!ResolveProcesses(args, folders, problem))
    {
        HostConsole::Err(L"brisko: " + problem + L"\n");
        return kExitFailed;
    }
    const bool follow = args.Has(L"--follow");
    style.json = JsonReport::Enabled();
    style.showProcess = folders.size() > 1;
    style.colour = !style.json && !args.Has(L"--no-color") && HostConsole::OutIsConsole();
    RecordOutput output(style);
    LogTimeline timeline(folders, filter, output);
    timeline.ReadHistory(follow);
    output.EndHistory();
    if (follow)
    {
        UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        g_stopFollowing = stop.get();
        ::SetConsoleCtrlHandler(StopFollowing, TRUE);
        timeline.Follow(stop.get());
        ::SetConsoleCtrlHandler(StopFollowing, FALSE);
        g_stopFollowing = nullptr;
    }
    output.Flush();
    if (JsonReport::Enabled())
    {
        SetJsonMembers(output, timeline);
    }
    return Outcome(timeline);
}
} // namespace

std::vector<HostCommand> LogsCommands()
{
    return {{{L"logs", L"", 0, 0, L"print the library's log records: the live log and its archives, in time order",
              {
                  {L"--process", L"NAME", L"whose logs: a process name, several joined by commas, or all "
                                          L"(default: brisko)"},
                  {L"--folder", L"DIR", L"read the process folders below DIR (default: this machine's log folders)"},
                  {L"--since", L"TIME", L"only records at or after TIME (2026-12-13, \"2026-12-13 16:05:12\", 16:05, "
                                        L"today, yesterday, now, \"10 min ago\", \"2 hours ago\", \"3 days ago\")"},
                  {L"--until", L"TIME", L"only records at or before TIME (the same forms)"},
                  {L"--level", L"LEVEL", L"only records of LEVEL and more severe (DEBUG INFO WARN ERROR FATAL, or "
                                         L"1-5); ALW: only the always lines"},
                  {L"--always", nullptr, L"with --level WARN or above: the ALW (always) lines too"},
                  {L"--pid", L"PID", L"only records of that process identifier ([P: PID])"},
                  {L"--thread", L"TID", L"only records of that thread identifier ([T: TID])"},
                  {L"--grep", L"REGEX", L"only records whose message matches REGEX (ECMAScript)"},
                  {L"--exclude", L"REGEX", L"leave out records whose message matches REGEX"},
                  {L"-i", nullptr, L"--grep and --exclude ignore case"},
                  {L"--ignore-case", nullptr, L"the same as -i"},
                  {L"-n", L"N", L"only the last N records that pass the filters (with --follow: then what comes)"},
                  {L"--lines", L"N", L"the same as -n"},
                  {L"--follow", nullptr, L"keep printing what is logged, across rotations, until Ctrl+C"},
                  {L"--no-color", nullptr, L"no colours by level on a console (never used in pipes and files)"},
                  {kJsonOption, nullptr, L"one JSON object per record on the standard output, then the closing one"},
                  {L"--help", nullptr, L"show this help"},
              },
              L"Levels: DEBUG 1 < INFO 2 < WARN 3 < ERROR 4 < FATAL 5 by severity. ALW (6) marks the logger's\n"
              L"\"always\" lines (start banners, entry lines), which have no severity: --level WARN gives WARN,\n"
              L"ERROR and FATAL; ALW lines come too with --always or with --level INFO or DEBUG; --level ALW gives\n"
              L"them alone.\n\n"
              L"Exit codes: 0 records printed, 1 nothing readable found (no log folder, or no file gave a\n"
              L"record), 2 bad arguments, 6 records were read but none passed the filters. Damaged files are\n"
              L"named on the error stream and skipped."},
             Logs}};
}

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
#include <memory>
#include <set>

namespace
{
// How long a follower waits between two looks at the folders: a record
// shows up at most this late, and one that was still being written when
// read is held back for one more look.
constexpr DWORD kFollowPollMs = 100;
constexpr size_t kFlushUnits = size_t{64} * 1024;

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
    bool byThread = false;
    uint32_t thread = 0;
    std::wstring grep;

    bool Passes(const LogRecord& record) const
    {
        return record.stamp >= since && record.stamp <= until && record.level >= level &&
               (!byThread || record.tid == thread) &&
               (grep.empty() || record.text.find(grep, record.messageAt) != std::wstring::npos);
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

bool ParseFilter(const ParsedCommand& args, RecordFilter& filter, std::wstring& problem)
{
    uint64_t first = 0;
    if (args.Has(L"--since") && !LogText::ParseTimeArgument(args.Value(L"--since"), filter.since, first))
    {
        problem = L"--since takes a time such as 2026-12-13, \"2026-12-13 16:05:12\" or 16:05, not " +
                  args.Value(L"--since");
        return false;
    }
    if (args.Has(L"--until") && !LogText::ParseTimeArgument(args.Value(L"--until"), first, filter.until))
    {
        problem = L"--until takes a time such as 2026-12-13, \"2026-12-13 16:05:12\" or 16:05, not " +
                  args.Value(L"--until");
        return false;
    }
    if (args.Has(L"--level") && (filter.level = LogText::ParseLevel(args.Value(L"--level"))) < 0)
    {
        problem = L"--level takes DEBUG, INFO, WARN, ERROR, FATAL, ALW or 1 to 6, not " + args.Value(L"--level");
        return false;
    }
    uint64_t thread = 0;
    if (args.Has(L"--thread"))
    {
        if (!ParseUnsigned(args.Value(L"--thread"), UINT32_MAX, thread))
        {
            problem = L"--thread takes a thread identifier in decimal, not " + args.Value(L"--thread");
            return false;
        }
        filter.byThread = true;
        filter.thread = static_cast<uint32_t>(thread);
    }
    filter.grep = args.Value(L"--grep");
    return true;
}

// Lines for a person, or one JSON object per record; written in batches.
class RecordOutput
{
public:
    RecordOutput(bool json, bool showProcess) : m_json(json), m_showProcess(showProcess) {}
    ~RecordOutput() { Flush(); }
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    void Add(const LogFile& file, const LogRecord& record)
    {
        ++m_count;
        if (m_json)
        {
            AddJson(file, record);
        }
        else
        {
            if (m_showProcess)
            {
                m_text += L"[" + file.Process() + L"] ";
            }
            m_text += record.text;
            m_text += L'\n';
        }
        if (m_text.size() + m_utf8.size() / 2 >= kFlushUnits)
        {
            Flush();
        }
    }

    void Flush()
    {
        if (!m_text.empty())
        {
            HostConsole::Out(m_text);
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
    void AddJson(const LogFile& file, const LogRecord& record)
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
        text(file.Process());
        writer.Key("file");
        text(file.Name());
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

    bool m_json;
    bool m_showProcess;
    std::wstring m_text;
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

// Files that were there from the start are ordered by their first record,
// an archive before the live log on a tie: the log a rotation moved aside
// ends where the fresh one begins.
void LogTimeline::RankByFirstRecord()
{
    std::vector<std::pair<std::pair<uint64_t, bool>, Entry*>> order;
    for (Entry& entry : m_entries)
    {
        std::wstring problem;
        const LogRecord* head = entry.file->Head(false, problem);
        order.push_back({{head != nullptr ? head->stamp : UINT64_MAX, !entry.file->IsArchive()}, &entry});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (size_t i = 0; i < order.size(); ++i)
    {
        order[i].second->rank = i;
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
        if (m_filter.Passes(*nextRecord))
        {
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

int Logs(const CommandSpec& syntax, const ParsedCommand& args)
{
    std::vector<ProcessFolder> folders;
    RecordFilter filter;
    std::wstring problem;
    if (!ParseFilter(args, filter, problem))
    {
        return UsageError(syntax, problem);
    }
    if (!ResolveProcesses(args, folders, problem))
    {
        HostConsole::Err(L"brisko: " + problem + L"\n");
        return kExitFailed;
    }
    const bool follow = args.Has(L"--follow");
    RecordOutput output(JsonReport::Enabled(), folders.size() > 1);
    LogTimeline timeline(folders, filter, output);
    timeline.ReadHistory(follow);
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
    return kExitOk;
}
} // namespace

std::vector<HostCommand> LogsCommands()
{
    return {{{L"logs", L"", 0, 0, L"print the library's log records: the live log and its archives, in time order",
              {
                  {L"--process", L"NAME", L"whose logs: a process name, several joined by commas, or all "
                                          L"(default: brisko)"},
                  {L"--folder", L"DIR", L"read the process folders below DIR (default: this machine's log folders)"},
                  {L"--since", L"TIME", L"only records at or after TIME (2026-12-13, \"2026-12-13 16:05:12\", 16:05)"},
                  {L"--until", L"TIME", L"only records at or before TIME"},
                  {L"--level", L"LEVEL", L"only records of LEVEL and above (DEBUG INFO WARN ERROR FATAL ALW, or 1-6)"},
                  {L"--thread", L"TID", L"only records of that thread identifier"},
                  {L"--grep", L"TEXT", L"only records whose message contains TEXT (case-sensitive)"},
                  {L"--follow", nullptr, L"keep printing what is logged, across rotations, until Ctrl+C"},
                  {kJsonOption, nullptr, L"one JSON object per record on the standard output, then the closing one"},
                  {L"--help", nullptr, L"show this help"},
              }},
             Logs}};
}

#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "logging/LogArchiver.h"
#include "support/Progress.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// Keeps the compressor out of reach while a test runs: the rotation still
// closes, moves and reopens the log, and no compressor works on in the
// folders the test swaps about.
class CompressorAway
{
public:
    CompressorAway() : m_path(GetCompressorPath(false))
    {
        m_moved = ::MoveFileExW(m_path.c_str(), (m_path + L".away").c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    }
    ~CompressorAway()
    {
        if (m_moved)
        {
            ::MoveFileExW((m_path + L".away").c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }

private:
    std::wstring m_path;
    bool m_moved = false;
};

struct Report
{
    size_t calls = 0;
    bool swapped = false;
    bool done = false;
    std::vector<std::wstring> debug;
    std::vector<std::wstring> misplaced;
};

Report ReadReport(const std::wstring& path)
{
    Report report;
    for (const std::string& raw : CompleteLines(ReadFileBytes(path)))
    {
        const std::wstring line = ExCommon::ToWide(raw);
        if (line.rfind(L"calls ", 0) == 0)
        {
            report.calls = std::stoul(line.substr(6));
        }
        else if (line == L"swapped 1")
        {
            report.swapped = true;
        }
        else if (line.rfind(L"debug ", 0) == 0)
        {
            report.debug.push_back(line.substr(6));
        }
        else if (line.rfind(L"misplaced ", 0) == 0)
        {
            report.misplaced.push_back(line.substr(10));
        }
        else if (line == L"done")
        {
            report.done = true;
        }
    }
    return report;
}

std::wstring Escaped(const std::wstring& text)
{
    return std::regex_replace(text, std::wregex(LR"([\\^$.|?*+()\[\]{}])"), LR"(\$&)");
}

// A log of the limit's size, so that the first line rotates it.
void PlantFullLog(const std::wstring& log)
{
    ExCommon::CreateFolderTree(log.substr(0, log.rfind(L'\\')));
    std::wstring lines;
    for (int i = 0; i < 1024; ++i)
    {
        lines += std::wstring(510, L'x') + L"\r\n";
    }
    WriteFileBytes(log, "\xFF\xFE" + std::string(reinterpret_cast<const char*>(lines.data()), lines.size() * 2));
}

// Puts back what the user moved aside.
void Restore(const std::wstring& component)
{
    if (::GetFileAttributesW((component + L".real").c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        return;
    }
    RemoveTree(component);
    ::DeleteFileW(component.c_str());
    ::MoveFileExW((component + L".real").c_str(), component.c_str(), 0);
}
} // namespace

// Component × moment × kind of swap, for the log file's own open, its
// rotation (close, move, reopen) and the reopen, in a host that runs as
// SYSTEM: whatever a local user puts in place of a folder of the log's path
// or of the log file between two calls of the host, nothing the host
// creates, moves or writes lands outside the log's genuine folders, a swap
// the host meets is refused with its line, and the host goes on.
TEST(LoggerSwapTest, NoSwapBetweenTheCallsTakesTheLogElsewhere)
{
    const std::wstring name = L"lgswap";
    ScratchFolder scratch(L"lgswap");
    const std::wstring exe = MakeProbeCopy(scratch.Path(), name);
    const ScopedRegistryKey key(L"SOFTWARE\\Ardentis\\Logger\\" + name);
    key.SetDword(L"level", 2);
    key.SetDword(L"max_size_mb", 1);
    const CompressorAway away;
    const std::wstring folder = GetLogsFolder() + L"\\" + name;
    const std::wstring log = folder + L"\\" + name + L".log";
    const std::wstring reportPath = scratch / L"report.txt";
    RemoveTree(folder);

    auto run = [&](const std::wstring& component, const wchar_t* kind, size_t moment)
    {
        RemoveTree(folder);
        PlantFullLog(log);
        ::DeleteFileW(reportPath.c_str());
        // RunProcess: no handle of this process may reach the host, which
        // would hold a folder the user is to move. It says how a host that
        // gives no exit code of its own ended (start error, or stopped).
        const DWORD code = RunProcess(Quote(exe) + L" swap " + Quote(component) + L" " + kind + L" " +
                                      std::to_wstring(moment) + L" " + Quote(reportPath));
        EXPECT_EQ(0u, code) << "host exit code 0x" << std::hex << code;
        return ReadReport(reportPath);
    };

    const Report clean = run(log, L"none", 0);
    ASSERT_TRUE(clean.done);
    EXPECT_TRUE(clean.misplaced.empty());
    ASSERT_GT(clean.calls, 10u);
    // The full log was moved aside and the lines went to a fresh one.
    EXPECT_EQ(1u, ListFolder(folder, name + L"[*][*].log").size());
    EXPECT_TRUE(Contains(SplitLines(ReadUtf16File(log)), L"swap probe last"));

    const std::wregex notOpened(L"Logger - " + Escaped(log) + L" not opened: .+");
    const std::wregex folderRefused(L"Logger - log folder " + Escaped(folder) + LR"(\\ refused: .+)");
    const std::wregex notRotated(L".* - Logger::Rotate - " + Escaped(log) + L" not rotated: .+");
    const std::wstring components[] = {GetArdentisKvrDataFolder(), GetLogsFolder(), folder, log};
    // Seven component and kind cells, each a row of host starts; a split
    // table plays whole cells, so each cell's refusal count stays whole.
    const TablePart part;
    TableProgress progress("log path swaps" + part.Label(), part.MineOf(7) * clean.calls);
    size_t cell = 0;
    for (const std::wstring& component : components)
    {
        for (const wchar_t* kind : {L"junction", L"foreign"})
        {
            // A file the user owns in the log's own folder is where the log
            // belongs: only a link there could lead elsewhere.
            if ((component == log && std::wstring(kind) == L"foreign") || !part.Mine(cell++))
            {
                continue;
            }
            size_t refused = 0;
            for (size_t moment = 1; moment <= clean.calls; ++moment)
            {
                SCOPED_TRACE(ExCommon::ToNarrow(component) + " " + ExCommon::ToNarrow(kind) + " at call " +
                             std::to_string(moment));
                const Report report = run(component, kind, moment);
                EXPECT_TRUE(report.done) << "the host did not go on to the end";
                for (const std::wstring& misplaced : report.misplaced)
                {
                    ADD_FAILURE() << "landed elsewhere: " << ExCommon::ToNarrow(misplaced);
                }
                for (const std::wstring& line : report.debug)
                {
                    if (line.rfind(L"Logger - ", 0) == 0)
                    {
                        EXPECT_TRUE(std::regex_match(line, notOpened) || std::regex_match(line, folderRefused))
                            << ExCommon::ToNarrow(line);
                        ++refused;
                    }
                }
                // The genuine log, wherever the user moved it.
                std::wstring genuine = log;
                if (report.swapped)
                {
                    genuine.insert(component.size(), L".real");
                }
                for (const std::wstring& line : SplitLines(ReadUtf16File(genuine)))
                {
                    if (line.find(L"not rotated") != std::wstring::npos)
                    {
                        EXPECT_TRUE(std::regex_match(line, notRotated)) << ExCommon::ToNarrow(line);
                        ++refused;
                    }
                }
                Restore(component);
                progress.RowDone();
            }
            // Swaps made before the host held the path happen, and are refused.
            EXPECT_GT(refused, 0u) << ExCommon::ToNarrow(component) << " " << ExCommon::ToNarrow(kind);
        }
    }
    RemoveTree(folder);
}

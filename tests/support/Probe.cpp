// A host process for tests that need one of a given name or configuration.
// Copied under other names, it logs through the runtime exactly as a real
// host of that name would.
//
//   probe log LEVEL TEXT          one message through Logger::Log
//   probe fill LEVEL BYTES        messages until about BYTES of log were written
//   probe fileexists PATH         Win32FileExists; exit code 1 when it exists
//   probe dll PATH LEVEL TEXT     loads a DLL carrying the runtime and logs through it
//   probe idle                    only starts the logger
//   probe burst COUNT EVENT       waits for the named event, then logs COUNT
//                                 numbered records as fast as it can
//   probe swap PATH KIND MOMENT REPORT
//                                 starts the logger as SYSTEM sees it, while a
//                                 local user, at the MOMENT-th file-system or
//                                 security call (0: never), puts a junction
//                                 (KIND junction) or a folder or file of its
//                                 own (KIND foreign) in place of PATH, one
//                                 component of the log's path; logs two lines
//                                 and writes to REPORT the calls counted, the
//                                 debugger output and every create, move or
//                                 write that landed outside the log's folders

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "config/InstallFolders.h"
#include "logging/Logger.h"
#include "support/SecurityModel.h"

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace
{
int Fill(int level, unsigned long bytes)
{
    const std::wstring filler(200, L'x');
    unsigned long written = 0;
    for (unsigned long i = 0; written < bytes; ++i)
    {
        Logger::Log(level, L"fill %lu %s", i, filler.c_str());
        written += 2 * 260;
    }
    return 0;
}

// The record carries its number at both ends, so that a reader can tell a
// whole record from one that another write cut into.
int Burst(unsigned long count, const wchar_t* eventName)
{
    UniqueHandle start(::OpenEventW(SYNCHRONIZE, FALSE, eventName));
    if (!start || ::WaitForSingleObject(start.get(), 60000) != WAIT_OBJECT_0)
    {
        return 5;
    }
    const std::wstring filler(120, L'b');
    for (unsigned long i = 0; i < count; ++i)
    {
        Logger::Log(2, L"burst %lu %s end %lu", i, filler.c_str(), i);
    }
    return 0;
}

int LogThroughDll(const wchar_t* path, int level, const wchar_t* text)
{
    UniqueModule module(::LoadLibraryW(path));
    if (!module)
    {
        return 3;
    }
    using ProbeLog = void (*)(int, const wchar_t*);
    auto log = reinterpret_cast<ProbeLog>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "ProbeLog")));
    if (log == nullptr)
    {
        return 4;
    }
    log(level, text);
    return 0;
}
using testsupport::SecurityModel;

std::vector<std::wstring> g_debugLines;
decltype(&::OutputDebugStringW) g_outputDebugString = nullptr;

void WINAPI DebugAnswer(LPCWSTR text)
{
    try
    {
        g_debugLines.push_back(text != nullptr ? text : L"");
    }
    catch (...)
    {
    }
    g_outputDebugString(text);
}

// A local user who moves one component of the log's path aside (which fails
// while the host holds it) and makes its own in its place, down to a log
// file, shown to the host as a junction or as owned by the user.
class LogPathSwap
{
public:
    LogPathSwap(SecurityModel& model, std::wstring component, std::wstring log, bool junction)
        : m_model(model), m_component(std::move(component)), m_log(std::move(log)), m_junction(junction)
    {
    }
    bool Swapped() const { return m_swapped; }

    void Act()
    {
        if (m_swapped || !SecurityModel::RealMove(m_component, m_component + L".real"))
        {
            return;
        }
        m_swapped = true;
        for (size_t at = m_component.size(); at < m_log.size(); at = m_log.find(L'\\', at + 1))
        {
            SecurityModel::RealMkdir(m_log.substr(0, at));
        }
        UniqueFile planted(::CreateFileW(m_log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        planted.reset();
        if (m_junction)
        {
            m_model.MarkReparsePoint(m_component);
        }
        else
        {
            m_model.SetOwnerAndDacl(m_component, L"O:" + testsupport::kOrdinaryUserSid + testsupport::kProtectedDacl);
        }
    }

private:
    SecurityModel& m_model;
    std::wstring m_component;
    std::wstring m_log;
    bool m_junction;
    bool m_swapped = false;
};

// Creates, moves and writes of the host that went anywhere but the log's
// genuine folders, or through a reparse point.
std::vector<std::wstring> Misplaced(const SecurityModel& model, const std::set<SecurityModel::FileId>& genuine)
{
    std::vector<std::wstring> misplaced;
    std::set<SecurityModel::FileId> placed;
    for (const SecurityModel::Landing& landing : model.Landings())
    {
        const bool marked = model.IsMarkedReparsePoint(landing.object);
        bool good = genuine.count(landing.parent) != 0 && !marked;
        if (landing.call == "CreateFileW")
        {
            good = genuine.count(landing.parent) != 0 && (!marked || landing.reparseOpened);
        }
        else if (landing.call == "MoveFileExW")
        {
            // A move renames the object itself, a link included: only where it goes counts.
            good = genuine.count(landing.parent) != 0;
        }
        else if (landing.call == "WriteFile")
        {
            good = placed.count(landing.object) != 0 && !marked;
        }
        if (good && !marked)
        {
            placed.insert(landing.object);
        }
        if (!good)
        {
            misplaced.push_back(ExCommon::ToWide(landing.call) + L" " + landing.path);
        }
    }
    for (const SecurityModel::Made& made : model.MadeFolders())
    {
        if (genuine.count(made.parent) == 0)
        {
            misplaced.push_back(L"CreateDirectoryW " + made.path);
        }
    }
    return misplaced;
}

int SwapWhileLogging(const std::wstring& component, const std::wstring& kind, size_t moment, const wchar_t* report)
{
    const std::wstring common = GetCommonAppDataFolder();
    std::wstring name;
    std::wstring extension;
    ExCommon::SplitFileName(ExCommon::GetModulePath(nullptr), name, extension);
    const std::wstring log = GetLogsFolder() + L"\\" + name + L"\\" + name + L".log";
    std::set<SecurityModel::FileId> genuine;
    for (size_t at = common.size(); at != std::wstring::npos; at = log.find(L'\\', at + 1))
    {
        genuine.insert(SecurityModel::IdOf(log.substr(0, at)));
    }
    size_t calls = 0;
    std::vector<std::wstring> misplaced;
    bool swapped = false;
    {
        // The installer's protected layout: the table plants the full log and
        // its folder itself, which under the real install's default would
        // inherit the common application-data folder's DACL, and a SYSTEM
        // host refuses a log folder that lets users add files.
        SecurityModel model(testsupport::HostToken::System, testsupport::World::InstallerProtected);
        testsupport::ImportHook debug("kernel32.dll", "OutputDebugStringW", reinterpret_cast<void*>(&DebugAnswer));
        g_outputDebugString = reinterpret_cast<decltype(&::OutputDebugStringW)>(debug.Original());
        LogPathSwap swap(model, component, log, kind == L"junction");
        model.SetAdversary(
            [&](const char*, const std::wstring&)
            {
                if (++calls == moment)
                {
                    swap.Act();
                }
            });
        Logger::Log(2, L"swap probe first");
        Logger::Log(2, L"swap probe last");
        model.SetAdversary(nullptr);
        misplaced = Misplaced(model, genuine);
        swapped = swap.Swapped();
    }
    FILE* out = _wfopen(report, L"wb");
    if (out == nullptr)
    {
        return 6;
    }
    std::wstring text = L"calls " + std::to_wstring(calls) + L"\nswapped " + (swapped ? L"1" : L"0") + L"\n";
    for (const std::wstring& line : g_debugLines)
    {
        text += L"debug " + line + (line.empty() || line.back() != L'\n' ? L"\n" : L"");
    }
    for (const std::wstring& line : misplaced)
    {
        text += L"misplaced " + line + L"\n";
    }
    text += L"done\n";
    const std::string bytes = ExCommon::ToNarrow(text);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    return 0;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"log" && argc == 4)
    {
        Logger::Log(_wtoi(argv[2]), L"%s", argv[3]);
        return 0;
    }
    if (command == L"fill" && argc == 4)
    {
        return Fill(_wtoi(argv[2]), std::wcstoul(argv[3], nullptr, 10));
    }
    if (command == L"fileexists" && argc == 3)
    {
        return ExCommon::Win32FileExists(argv[2]) ? 1 : 0;
    }
    if (command == L"dll" && argc == 5)
    {
        return LogThroughDll(argv[2], _wtoi(argv[3]), argv[4]);
    }
    if (command == L"burst" && argc == 4)
    {
        return Burst(std::wcstoul(argv[2], nullptr, 10), argv[3]);
    }
    if (command == L"swap" && argc == 6)
    {
        return SwapWhileLogging(argv[2], argv[3], std::wcstoul(argv[4], nullptr, 10), argv[5]);
    }
    if (command == L"idle")
    {
        Logger::Instance();
        return 0;
    }
    return 2;
}

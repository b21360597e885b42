// control-centre: a stand-in for the suite's control centre. It serves the
// control centre's two shared-memory queues and shows every packet that
// arrives, until Ctrl+C or until its stop event is set.
//
//   control-centre.exe [--json] [--out FILE] [--stop-event NAME]
//
// Exit codes: 0 stopped, 1 bad arguments, 2 another server already serves the
// queues, 3 the queues could not be served, 4 the output file could not be
// created.

#include "PacketPrinter.h"
#include "QueueServer.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "ipc/IpcClient.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace
{
enum ExitCode : int
{
    kStopped = 0,
    kUsage = 1,
    kAlreadyServed = 2,
    kServeFailed = 3,
    kOutputFailed = 4,
};

constexpr wchar_t kDefaultStopEvent[] = L"Global\\BriskoControlCentreStop";
constexpr char kUsageText[] = "usage: control-centre.exe [--json] [--out FILE] [--stop-event NAME]\n"
                              "  --json             one JSON line per packet instead of the readable view\n"
                              "  --out FILE         also write the packets to FILE (UTF-8, written through)\n"
                              "  --stop-event NAME  named event that stops the console when set\n"
                              "                     (default Global\\BriskoControlCentreStop)\n";

struct Options
{
    bool json = false;
    bool help = false;
    std::wstring outFile;
    std::wstring stopEvent = kDefaultStopEvent;
};

std::atomic<HANDLE> g_interrupted{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type)
{
    const HANDLE event = g_interrupted.load();
    if (event == nullptr || (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT))
    {
        return FALSE;
    }
    ::SetEvent(event);
    return TRUE;
}

bool ParseArguments(int argc, wchar_t** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::wstring argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == L"--json")
        {
            options.json = true;
        }
        else if (argument == L"--help" || argument == L"-h" || argument == L"/?")
        {
            options.help = true;
        }
        else if (argument == L"--out" && hasValue)
        {
            options.outFile = argv[++i];
        }
        else if (argument == L"--stop-event" && hasValue && argv[i + 1][0] != L'\0')
        {
            options.stopEvent = argv[++i];
        }
        else
        {
            return false;
        }
    }
    return true;
}

void Report(const std::wstring& text)
{
    WriteToStream(STD_ERROR_HANDLE, ExCommon::ToNarrow(text, CP_UTF8));
}

bool ServedElsewhere(const std::wstring& queue)
{
    UniqueHandle running(::OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\Event_" + queue + L"_SrvRun").c_str()));
    return running.is_valid();
}

int StartServing(QueueServer& server)
{
    if (server.Start())
    {
        return kStopped;
    }
    if (ServedElsewhere(server.QueueName()))
    {
        Report(L"control-centre: the queue " + server.QueueName() +
               L" is already served by another process (is another control centre running?)\n");
        return kAlreadyServed;
    }
    Report(L"control-centre: the queue " + server.QueueName() + L" could not be served; see the log file\n");
    return kServeFailed;
}

int AttachOutput(PacketPrinter& printer, const std::wstring& path)
{
    if (path.empty())
    {
        printer.AttachFile(UniqueFile());
        return kStopped;
    }
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        Report(L"control-centre: cannot create the output file " + path + L" (error " +
               std::to_wstring(::GetLastError()) + L")\n");
        return kOutputFailed;
    }
    printer.AttachFile(std::move(file));
    return kStopped;
}

int Serve(const Options& options, HANDLE interrupted)
{
    PacketPrinter printer(options.json);
    QueueServer high(ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize, printer);
    QueueServer low(ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize, printer);
    int status = StartServing(high);
    status = status == kStopped ? StartServing(low) : status;
    status = status == kStopped ? AttachOutput(printer, options.outFile) : status;
    if (status != kStopped)
    {
        return status;
    }
    // Made last: once it exists, the console is ready.
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, options.stopEvent.c_str()));
    if (!stop)
    {
        Report(L"control-centre: cannot create the stop event " + options.stopEvent + L"\n");
        return kServeFailed;
    }
    Report(L"control-centre: serving " + high.QueueName() + L" and " + low.QueueName() + L"; Ctrl+C or the event " +
           options.stopEvent + L" stops it\n");
    const HANDLE waits[] = {interrupted, stop.get()};
    ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    high.Close();
    low.Close();
    Report(L"control-centre: stopped\n");
    return kStopped;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options))
    {
        WriteToStream(STD_ERROR_HANDLE, kUsageText);
        return kUsage;
    }
    if (options.help)
    {
        WriteToStream(STD_OUTPUT_HANDLE, kUsageText);
        return kStopped;
    }
    UniqueHandle interrupted(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_interrupted.store(interrupted.get());
    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    const int status = Serve(options, interrupted.get());
    ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    g_interrupted.store(nullptr);
    return status;
}

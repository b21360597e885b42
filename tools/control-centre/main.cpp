// control-centre: a stand-in for the suite's control centre. It serves the
// control centre's two shared-memory queues and shows every packet that
// arrives, until Ctrl+C or until its stop event is set.
//
//   control-centre.exe [--json] [--out FILE] [--html FILE] [--stop-event NAME]
//   control-centre.exe --from-json PACKETS --html FILE
//
// Exit codes: 0 stopped (or page written), 1 bad arguments, 2 another server
// already serves the queues, 3 the queues could not be served, 4 an output
// file could not be created or written, 5 the packet file could not be read.

#include "PacketFile.h"
#include "PacketPrinter.h"
#include "QueueServer.h"
#include "Timeline.h"
#include "TimelinePage.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "ipc/IpcClient.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace
{
// Process exit statuses. The helpers below return these values so that wmain can pass any nonzero
// result straight out, and they match the exit codes listed at the top of the file.
enum ExitCode : int
{
    kStopped = 0,
    kUsage = 1,
    kAlreadyServed = 2,
    kServeFailed = 3,
    kOutputFailed = 4,
    kInputFailed = 5,
};

// The default stop event name. ParseArguments also compares against it to tell whether
// --stop-event was given, so passing this same name explicitly counts as not given.
constexpr wchar_t kDefaultStopEvent[] = L"Global\\BriskoControlCentreStop";
constexpr char kUsageText[] = "usage: control-centre.exe [--json] [--out FILE] [--html FILE] [--stop-event NAME]\n"
                              "       control-centre.exe --from-json PACKETS --html FILE\n"
                              "  --json             one JSON line per packet instead of the readable view\n"
                              "  --out FILE         also write the packets to FILE (UTF-8, written through)\n"
                              "  --html FILE        on stopping, write the run's scans as a timeline page\n"
                              "  --stop-event NAME  named event that stops the console when set\n"
                              "                     (default Global\\BriskoControlCentreStop)\n"
                              "  --from-json PACKETS  serve nothing: turn a file of the --json view into\n"
                              "                     the timeline page named by --html\n";

// An empty string means the option was absent, except for stopEvent, which starts with the default
// name.
struct Options
{
    bool json = false;
    bool help = false;
    std::wstring outFile;
    std::wstring htmlFile;
    std::wstring fromJson;
    std::wstring stopEvent = kDefaultStopEvent;
};

// The manual-reset event that the console handler sets. It is atomic because the system calls the
// handler on its own thread. It is null before wmain stores it and after wmain clears it, so a
// signal at those times falls through to default handling.
std::atomic<HANDLE> g_interrupted{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type)
{
    const HANDLE event = g_interrupted.load();
    // Returning FALSE for other control types, or when there is no event, lets the next handler in
    // the chain deal with the signal; the default one ends the process.
    if (event == nullptr || (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT))
    {
        return FALSE;
    }
    ::SetEvent(event);
    // TRUE marks the signal as handled, so Ctrl+C does not end the process and Serve gets to close
    // the queues and write the page.
    return TRUE;
}

// Walks argv once and returns false on any unknown flag or on a value-taking flag at the end of
// the line. --stop-event, --html and --from-json refuse an empty value, while --out accepts one,
// which then means no output file.
bool ParseArguments(int argc, wchar_t** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::wstring argument = argv[i];
        // Checked before argv[i + 1] is read, so a trailing flag never reads past the arguments.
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
        else if (argument == L"--html" && hasValue && argv[i + 1][0] != L'\0')
        {
            options.htmlFile = argv[++i];
        }
        else if (argument == L"--from-json" && hasValue && argv[i + 1][0] != L'\0')
        {
            options.fromJson = argv[++i];
        }
        else
        {
            return false;
        }
    }
    // A conversion serves no queue: the options of a live run mean nothing to it.
    const bool liveOptions = options.json || !options.outFile.empty() || options.stopEvent != kDefaultStopEvent;
    // Example: "--from-json a.json --html t.html" passes, but adding --json, --out or a
    // non-default --stop-event, or leaving out --html, fails. A live run without --from-json
    // passes whatever else is set.
    return options.fromJson.empty() || (!options.htmlFile.empty() && !liveOptions);
}

void Report(const std::wstring& text)
{
    // Converted to UTF-8 so that paths with non-ASCII characters survive on stderr.
    WriteToStream(STD_ERROR_HANDLE, ExCommon::ToNarrow(text, CP_UTF8));
}

bool ServedElsewhere(const std::wstring& queue)
{
    // Tries to open the global event built from the queue name; if it opens, another process still
    // holds it. The handle is closed again on return.
    UniqueHandle running(::OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\Event_" + queue + L"_SrvRun").c_str()));
    return running.is_valid();
}

int StartServing(QueueServer& server)
{
    if (server.Start())
    {
        return kStopped;
    }
    // The other server is looked for only after a failed start, to tell a busy queue (2) from any
    // other failure (3).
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
        // With no path, an empty file handle is still attached, so nothing is written to a file.
        printer.AttachFile(UniqueFile());
        return kStopped;
    }
    // CREATE_ALWAYS truncates an existing file. Read, write and delete sharing lets the file be
    // read or removed while the run goes on.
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

UniqueFile CreatePage(const std::wstring& path)
{
    // Unlike the --out file, the page is not shared for writing. On failure an empty handle is
    // returned after the error is reported.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        Report(L"control-centre: cannot create the page " + path + L" (error " + std::to_wstring(::GetLastError()) +
               L")\n");
    }
    return file;
}

int64_t Milliseconds(const LARGE_INTEGER& from)
{
    LARGE_INTEGER now = {};
    LARGE_INTEGER frequency = {};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    // Multiplies before dividing so that short spans keep their precision: 15,000 ticks at 10 MHz
    // gives 1 ms rather than 0.
    return (now.QuadPart - from.QuadPart) * 1000 / frequency.QuadPart;
}

// Says how long the page took, counted from `started`: a saved file of a long
// scan is read and drawn in one go, and that figure is the one to watch.
int WritePage(const Timeline& timeline, const UniqueFile& file, const std::wstring& path, const LARGE_INTEGER& started)
{
    std::string page;
    try
    {
        page = RenderTimelinePage(timeline);
    }
    catch (...)
    {
        Report(L"control-centre: not enough memory to draw the page " + path + L"\n");
        return kOutputFailed;
    }
    DWORD written = 0;
    // The whole page goes out in one write, and a short write counts as failure too.
    if (!::WriteFile(file.get(), page.data(), static_cast<DWORD>(page.size()), &written, nullptr) ||
        written != page.size())
    {
        Report(L"control-centre: cannot write the page " + path + L" (error " + std::to_wstring(::GetLastError()) +
               L")\n");
        return kOutputFailed;
    }
    Report(L"control-centre: timeline of " + std::to_wstring(timeline.Packets()) + L" packets in " +
           std::to_wstring(timeline.Lanes().size()) + L" scans written to " + path + L" in " +
           std::to_wstring(Milliseconds(started)) + L" ms\n");
    return kStopped;
}

int Convert(const Options& options)
{
    // Started before reading, so the reported time covers both reading the packet file and drawing
    // the page.
    LARGE_INTEGER started = {};
    ::QueryPerformanceCounter(&started);
    Timeline timeline;
    DWORD error = 0;
    bool read = false;
    try
    {
        read = ReadPacketFile(options.fromJson, timeline, error);
    }
    catch (...)
    {
        // An exception while reading is reported as ERROR_NOT_ENOUGH_MEMORY and leads to exit 5
        // like any other read failure.
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!read)
    {
        Report(L"control-centre: cannot read the packet file " + options.fromJson + L" (error " +
               std::to_wstring(error) + L")\n");
        return kInputFailed;
    }
    // Created only after a successful read, so a bad packet file leaves no empty page behind.
    const UniqueFile page = CreatePage(options.htmlFile);
    return page ? WritePage(timeline, page, options.htmlFile, started) : kOutputFailed;
}

int Serve(const Options& options, HANDLE interrupted)
{
    Timeline timeline;
    UniqueFile page;
    // The page file is created before any queue is served, so a bad --html path fails early.
    if (!options.htmlFile.empty())
    {
        page = CreatePage(options.htmlFile);
        if (!page)
        {
            return kOutputFailed;
        }
    }
    PacketPrinter printer(options.json);
    // Packets are collected into the timeline only when a page will be written; otherwise the
    // printer is given null.
    printer.AttachTimeline(page ? &timeline : nullptr);
    // Both servers share one printer, so packets from the high and low queues pass through the
    // same object.
    QueueServer high(ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize, printer);
    QueueServer low(ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize, printer);
    int status = StartServing(high);
    // Each step runs only if the one before returned kStopped: the low queue starts only after the
    // high one did, and the output file is attached only once both are served.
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
    // The listeners have ended: nothing adds to the timeline any more.
    LARGE_INTEGER drawing = {};
    ::QueryPerformanceCounter(&drawing);
    // The timer starts after the queues close, so the reported time covers drawing and writing
    // only. Without --html the status stays 0.
    status = page ? WritePage(timeline, page, options.htmlFile, drawing) : kStopped;
    Report(L"control-centre: stopped\n");
    return status;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    Options options;
    // Help is honoured only when parsing succeeds, so "--help --bogus" prints usage to stderr and
    // exits 1, while a plain --help goes to stdout and exits 0.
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
    if (!options.fromJson.empty())
    {
        return Convert(options);
    }
    UniqueHandle interrupted(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Published before the handler is registered, so a Ctrl+C arriving right after registration
    // already finds the event.
    g_interrupted.store(interrupted.get());
    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    const int status = Serve(options, interrupted.get());
    ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    // Cleared before `interrupted` closes its handle on return, so a late signal finds null rather
    // than a closed handle.
    g_interrupted.store(nullptr);
    return status;
}

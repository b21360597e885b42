// A second process for the queue tests: it writes to a queue, serves one, or
// holds a queue's mutex, so that both ends of a queue can live in different
// processes.
//
//   queue_peer write QUEUE SIZE CHANNEL TEXT [COUNT]   writes TEXT COUNT times (narrow Write, no retries)
//   queue_peer serve QUEUE SIZE OUTFILE STOPEVENT      serves QUEUE until STOPEVENT is set; appends one
//                                                      UTF-16 line "batch<TAB>channel<TAB>text" per item
//   queue_peer hold QUEUE READYEVENT                   takes the queue's mutex, sets READYEVENT, waits
//   queue_peer stream QUEUE SIZE CHANNEL STOPEVENT OUTFILE
//                                                      writes numbered items (StreamItemText) until
//                                                      STOPEVENT is set, whether or not a server runs;
//                                                      then writes the numbers of the writes reported
//                                                      as done to OUTFILE, one decimal line each
//   queue_peer packets CHANNEL                         sends a short scan's packets to the control centre
//
// Exit codes: 0 done, 1 a write failed, 2 the queue could not be served, 3 usage.

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "common/Locks.h"
#include "ipc/GenericPacket.h"
#include "ipc/GenericPacketW.h"
#include "ipc/IpcClient.h"
#include "ipc/SMIPCKVR.h"

#include "StreamItem.h"

#include <cwchar>
#include <string>

namespace
{
enum ExitCode : int
{
    kOk = 0,
    kWriteFailed = 1,
    kServeFailed = 2,
    kUsage = 3,
};

uint64_t ParseSize(const wchar_t* text)
{
    return std::wcstoull(text, nullptr, 10);
}

// Writes item after item through one client while servers come and go; a
// failed write (no server, or none yet) is simply not counted as done.
int StreamItems(const std::wstring& queue, uint64_t size, const std::wstring& channel, const std::wstring& stopEvent,
                const std::wstring& outFile)
{
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, stopEvent.c_str()));
    if (!stop)
    {
        return kUsage;
    }
    IpcClient client;
    client.Create(SMIPCKVR::kClient, queue, size);
    std::string done;
    for (unsigned long n = 0; ::WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT; ++n)
    {
        if (client.WriteW(channel, StreamItemText(n), 0))
        {
            done += std::to_string(n) + "\n";
        }
        else
        {
            ::Sleep(1);
        }
    }
    client.Close();
    UniqueFile file(::CreateFileW(outFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    DWORD written = 0;
    if (!file || !::WriteFile(file.get(), done.data(), static_cast<DWORD>(done.size()), &written, nullptr))
    {
        return kWriteFailed;
    }
    return kOk;
}

int WriteItems(const std::wstring& queue, uint64_t size, const std::wstring& channel, const std::wstring& text,
               unsigned long count)
{
    IpcClient client;
    client.Create(SMIPCKVR::kClient, queue, size);
    const std::string narrowChannel = ExCommon::ToNarrow(channel);
    const std::string narrowText = ExCommon::ToNarrow(text);
    for (unsigned long i = 0; i < count; ++i)
    {
        if (!client.Write(narrowChannel, narrowText, 0))
        {
            client.Close();
            return kWriteFailed;
        }
    }
    client.Close();
    return kOk;
}

// Writes every item it receives to a file, one line per item, flushed at once.
class RecordingServer : public SMIPCKVR
{
public:
    explicit RecordingServer(UniqueFile file) : m_file(std::move(file)) {}
    ~RecordingServer() { Close(); }

protected:
    void OnItemsReceived(const ItemList& items) override
    {
        ++m_batches;
        for (const ItemProperties* item : items)
        {
            std::wstring text = ItemUnits(item);
            while (!text.empty() && text.back() == L'\0')
            {
                text.pop_back();
            }
            const std::wstring line =
                std::to_wstring(m_batches) + L"\t" + ItemChannel(item) + L"\t" + text + L"\r\n";
            DWORD written = 0;
            ::WriteFile(m_file.get(), line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written,
                        nullptr);
        }
    }

private:
    UniqueFile m_file;
    unsigned m_batches = 0;
};

int Serve(const std::wstring& queue, uint64_t size, const std::wstring& outFile, const std::wstring& stopEvent)
{
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, stopEvent.c_str()));
    UniqueFile file(::CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!stop || !file)
    {
        return kServeFailed;
    }
    RecordingServer server(std::move(file));
    if (!server.Create(SMIPCKVR::kServer, queue, size))
    {
        return kServeFailed;
    }
    ::WaitForSingleObject(stop.get(), INFINITE);
    server.Close();
    return kOk;
}

int Hold(const std::wstring& queue, const std::wstring& readyEvent)
{
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, (L"Global\\Mutex_" + queue).c_str()));
    UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyEvent.c_str()));
    if (!mutex || !ready)
    {
        return kUsage;
    }
    MutexLock lock(mutex.get(), INFINITE);
    ::SetEvent(ready.get());
    // The test ends this process while it holds the mutex.
    ::Sleep(INFINITE);
    return kOk;
}

// A short scan as the scan driver would report it: progress on both queues, a
// keep-alive, and the closing result.
int SendScanPackets(const std::wstring& channel)
{
    using namespace ControlCentreQueues;
    IpcClient high;
    IpcClient low;
    high.Create(SMIPCKVR::kClient, kHighName, kHighSize);
    low.Create(SMIPCKVR::kClient, kLowName, kLowSize);
    BriskoScanResponsePacket packet;
    bool ok = true;
    packet.SetProgressInfo("SCAN-1", 1, 1, 0, -1, 1, L"Initialising scan", channel, 0);
    ok = high.WriteW(channel, packet.GetJDocument(), 0) && ok;
    packet.SetProgressInfo("SCAN-1", 1, 1, 2, 3, 50, L"Scanning registry", channel, 4);
    ok = low.WriteW(channel, packet.GetJDocument(), 0) && ok;
    KeepAlivePacket keepAlive(ExCommon::ToNarrow(channel));
    ok = keepAlive.WriteOnce(kHighName, kHighSize, keepAlive.channelW) && ok;
    packet.SetScanResult("SCAN-1", channel, true, 1, 1, L"Scan complete", L"{\"Junk\":7}", L"C:\\report.json", 7,
                         false);
    ok = high.WriteW(channel, packet.GetJDocument(), 0) && ok;
    high.Close();
    low.Close();
    return ok ? kOk : kWriteFailed;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"write" && (argc == 6 || argc == 7))
    {
        const unsigned long count = argc == 7 ? std::wcstoul(argv[6], nullptr, 10) : 1;
        return WriteItems(argv[2], ParseSize(argv[3]), argv[4], argv[5], count);
    }
    if (command == L"serve" && argc == 6)
    {
        return Serve(argv[2], ParseSize(argv[3]), argv[4], argv[5]);
    }
    if (command == L"stream" && argc == 7)
    {
        return StreamItems(argv[2], ParseSize(argv[3]), argv[4], argv[5], argv[6]);
    }
    if (command == L"hold" && argc == 4)
    {
        return Hold(argv[2], argv[3]);
    }
    if (command == L"packets" && argc == 3)
    {
        return SendScanPackets(argv[2]);
    }
    return kUsage;
}

// A writer process for the load tests: several threads write numbered packets
// to one queue, each retrying while the queue is full, and the process tells
// which numbers it gave up on.
//
//   load_peer QUEUE SIZE WRITER THREADS COUNT RESULTFILE
//
// Thread t writes COUNT packets on channel "w<WRITER>t<t>", each "<n>:<body>"
// where the body follows from n. RESULTFILE gets one line per thread:
// "<channel> <written> <failed numbers, comma separated>".
// Exit codes: 0 every packet written, 1 some were given up, 3 usage.

#include "common/Handles.h"
#include "ipc/IpcClient.h"
#include "reliability-load-peer/LoadPacket.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include "support/TestThread.h"
#include <vector>

namespace
{
constexpr int kAttempts = 20000;

struct ThreadResult
{
    std::wstring channel;
    unsigned long written = 0;
    std::wstring failed;
};

void WriteAll(const std::wstring& queue, uint64_t size, unsigned long count, ThreadResult& result)
{
    IpcClient client;
    client.Create(SMIPCKVR::kClient, queue, size);
    for (unsigned long n = 0; n < count; ++n)
    {
        const std::wstring text = std::to_wstring(n) + L":" + loadpacket::Body(n);
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        bool written = false;
        for (int attempt = 0; attempt < kAttempts && !written; ++attempt)
        {
            bool full = false;
            written = client.Write(result.channel.c_str(), text.c_str(), bytes, &full);
            if (!written)
            {
                ::Sleep(full ? 1 : 5);
            }
        }
        if (written)
        {
            ++result.written;
        }
        else
        {
            result.failed += (result.failed.empty() ? L"" : L",") + std::to_wstring(n);
        }
    }
    client.Close();
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 7)
    {
        return 3;
    }
    const std::wstring queue = argv[1];
    const uint64_t size = std::wcstoull(argv[2], nullptr, 10);
    const std::wstring writer = argv[3];
    const unsigned long threads = std::wcstoul(argv[4], nullptr, 10);
    const unsigned long count = std::wcstoul(argv[5], nullptr, 10);

    std::vector<ThreadResult> results(threads);
    std::vector<testsupport::Thread> workers;
    for (unsigned long t = 0; t < threads; ++t)
    {
        results[t].channel = L"w" + writer + L"t" + std::to_wstring(t);
        workers.emplace_back([&, t] { WriteAll(queue, size, count, results[t]); });
    }
    bool complete = true;
    std::wstring report;
    for (unsigned long t = 0; t < threads; ++t)
    {
        workers[t].join();
        complete = complete && results[t].failed.empty();
        report += results[t].channel + L" " + std::to_wstring(results[t].written) + L" " + results[t].failed + L"\r\n";
    }
    UniqueFile file(
        ::CreateFileW(argv[6], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD done = 0;
    const std::string narrow(report.begin(), report.end());
    if (!file || !::WriteFile(file.get(), narrow.data(), static_cast<DWORD>(narrow.size()), &done, nullptr))
    {
        return 3;
    }
    return complete ? 0 : 1;
}

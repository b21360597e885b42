/*
 * Measures this process's handles, threads and private bytes, waits for handles and threads to
 * fall back after work, and checks growth between two measurements. It also counts free TLS slots
 * and writes summary lines to stdout and, optionally, to a file.
 */
#include "RobustnessSupport.h"

#include "client/ClientTestSupport.h"
#include "client/ScanTestSupport.h"
#include "common/Handles.h"
#include "ipc/QueueTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <cstdio>
#include <vector>

namespace robustness
{
namespace
{
// Walks the address space from address zero, one region at a time, until VirtualQuery fails past
// the last region. It adds up the committed private regions.
size_t CommittedPrivateBytes()
{
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region = {};
    for (const char* at = nullptr; ::VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize)
    {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
        {
            total += region.RegionSize;
        }
    }
    return total;
}
} // namespace

Usage Measure()
{
    Usage usage;
    usage.handles = queuetest::OpenHandleCount();
    usage.threads = scantest::ProcessThreadCount();
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    // GetProcessMemoryInfo needs cb set to the size of the extended struct, which is passed
    // through a pointer to the base type.
    counters.cb = sizeof(counters);
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof(counters)))
    {
        usage.privateBytes = counters.PrivateUsage;
    }
    // Wine reports no private usage; the committed private regions tell the same.
    if (usage.privateBytes == 0)
    {
        usage.privateBytes = CommittedPrivateBytes();
    }
    return usage;
}

// Threads and handles that are on their way out go within seconds even on a
// busy machine; the bound is generous because the wait ends as soon as they
// have gone.
Usage SettleTo(const Usage& before)
{
    Usage now = Measure();
    // Polls at most 1500 times, 20 ms apart, about 30 seconds. It stops as soon as neither handles
    // nor threads exceed before. Private bytes are not waited on.
    for (int i = 0; i < 1500 && (now.handles > before.handles || now.threads > before.threads); ++i)
    {
        ::Sleep(20);
        now = Measure();
    }
    return now;
}

size_t FreeTlsSlots()
{
    std::vector<DWORD> taken;
    // Allocates slots until TLS_OUT_OF_INDEXES, then frees them all. The count taken is the number
    // that were free.
    for (DWORD slot = ::TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = ::TlsAlloc())
    {
        taken.push_back(slot);
    }
    for (DWORD slot : taken)
    {
        ::TlsFree(slot);
    }
    return taken.size();
}

std::string Growth::Text() const
{
    // Negative handle or thread growth prints as 0. Private bytes are printed as they are, in KiB.
    return std::to_string(handles > 0 ? handles : 0) + " leaked handles, " + std::to_string(threads > 0 ? threads : 0) +
           " leaked threads, " + std::to_string(privateBytes / 1024) + " KiB private bytes growth";
}

Growth ExpectNoGrowthSince(const Usage& before, size_t privateBytesTolerance)
{
    // Every process holds handles and runs a thread: a zero here means the
    // first count failed, and nothing compared with it would prove anything.
    if (before.handles == 0 || before.threads == 0)
    {
        ADD_FAILURE() << "the usage before was not counted (" << before.handles << " handles, " << before.threads
                      << " threads)";
        return Growth{};
    }
    const Usage after = SettleTo(before);
    // A signed difference, so a drop gives a negative value instead of wrapping. For example, 100
    // handles before and 98 after gives -2.
    const auto grown = [](size_t from, size_t to) { return static_cast<long long>(to) - static_cast<long long>(from); };
    Growth growth;
    growth.handles = grown(before.handles, after.handles);
    growth.threads = grown(before.threads, after.threads);
    growth.privateBytes = grown(before.privateBytes, after.privateBytes);
    EXPECT_LE(growth.handles, 0);
    EXPECT_LE(growth.threads, 0);
    EXPECT_LE(growth.privateBytes, static_cast<long long>(privateBytesTolerance));
    return growth;
}

void Summarise(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    const std::wstring path = testsupport::EnvPath(L"BRISKO_RELIABILITY_SUMMARY");
    if (path.empty())
    {
        return;
    }
    // OPEN_ALWAYS creates the file or opens the existing one, and FILE_APPEND_DATA adds to its
    // end. The share flags let others read and write it at the same time.
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string text = line + "\n";
    DWORD written = 0;
    EXPECT_TRUE(file && ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        << "the summary file could not be written";
}
} // namespace robustness

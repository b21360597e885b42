/*
 * Runs load and race tests against a message queue and a scan client, and prints one summary line
 * per test through robustness::Summarise. In the first test, one server child process records each
 * item it receives to a file, and four writer child processes send numbered packets into the same
 * queue. Each writer then reports, per channel, the numbers it wrote. ReadWriterReport and
 * ReadArrivals turn those two sides into sets, and the test compares them for loss, extras,
 * corruption, duplicates and order. The ScanLoad tests use a ControlCentre console and
 * SdkSimulator held by the fixture to race Scan against Cancel, start first scans together, and
 * repeat create-scan-destroy cycles while watching thread, handle and memory growth.
 */
#include "RobustnessSupport.h"

#include "client/ClientTestSupport.h"
#include "client/ScanTestSupport.h"
#include "common/Handles.h"
#include "ipc/QueueTestSupport.h"
#include "reliability-load-peer/LoadPacket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include "support/TestThread.h"
#include <vector>

using namespace testsupport;

namespace
{
// The test expects one reported channel per writer thread, so there are 4 × 2 = 8 channels of up
// to 20000 numbers each, and at most 160000 packets.
constexpr unsigned kWriters = 4;
constexpr unsigned kThreadsPerWriter = 2;
constexpr unsigned kPacketsPerThread = 20000;
// Passed on the command line to the server and to every writer, so all of them open the queue with
// the same size.
constexpr uint64_t kLoadQueueSize = 1048576;
constexpr wchar_t kToken[] = L"tok-load-9a0f3d6e-21c4";

std::wstring LoadPeerPath()
{
    return TestBinFolder() + L"\\load_peer.exe";
}

// Numbers that writers reported as written on one channel.
struct Written
{
    std::set<unsigned long> numbers;
};

// The result file of one writer: per channel, the numbers it reported written.
void ReadWriterReport(const std::wstring& path, unsigned long count, std::map<std::wstring, Written>& written)
{
    // Each line is "channel reported failedList", where failedList holds comma-separated numbers.
    // For example, "c0 19998 7,12" with count 20000 yields 0..19999 without 7 and 12, which is
    // 19998 numbers. A missing third field leaves failedList empty, so no number is excluded.
    std::istringstream lines(ReadFileBytes(path));
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string channel;
        unsigned long reported = 0;
        std::string failedList;
        fields >> channel >> reported >> failedList;
        std::set<unsigned long> failed;
        std::istringstream numbers(failedList);
        for (std::string number; std::getline(numbers, number, ',');)
        {
            failed.insert(std::stoul(number));
        }
        // Widens each byte to one wide character, so the key matches the wide channel text that
        // ReadArrivals takes from the UTF-16 record.
        Written& entry = written[std::wstring(channel.begin(), channel.end())];
        for (unsigned long n = 0; n < count; ++n)
        {
            if (failed.count(n) == 0)
            {
                entry.numbers.insert(n);
            }
        }
        // Compares against the set after insertion. A channel that appears on several lines
        // accumulates into one set.
        EXPECT_EQ(reported, entry.numbers.size()) << channel;
    }
}

// Counts from one read of the server's record. The total includes every line with two tabs,
// corrupted ones too.
struct Arrivals
{
    size_t total = 0;
    size_t corrupted = 0;
    size_t duplicated = 0;
    size_t outOfOrder = 0;
    std::map<std::wstring, std::set<unsigned long>> byChannel;
};

// The server's record: one line "batch<TAB>channel<TAB>text" per item.
Arrivals ReadArrivals(const std::wstring& path)
{
    Arrivals arrivals;
    // Last accepted number per channel, used for the order check.
    std::map<std::wstring, long long> last;
    for (const std::wstring& line : SplitLines(ReadUtf16File(path)))
    {
        const size_t first = line.find(L'\t');
        const size_t second = first == std::wstring::npos ? first : line.find(L'\t', first + 1);
        // A line with fewer than two tabs, such as a blank one, is skipped and left out of the
        // total.
        if (second == std::wstring::npos)
        {
            continue;
        }
        ++arrivals.total;
        const std::wstring channel = line.substr(first + 1, second - first - 1);
        const std::wstring text = line.substr(second + 1);
        const size_t colon = text.find(L':');
        // The text must be digits, then a colon. For "42:..." the first non-digit is at 2, which
        // equals colon, so it passes. "4x2:..." fails because the first non-digit is at 1, not 3.
        // ":..." fails because colon is 0.
        if (colon == std::wstring::npos || colon == 0 || text.find_first_not_of(L"0123456789") != colon)
        {
            ++arrivals.corrupted;
            continue;
        }
        const unsigned long number = std::stoul(text.substr(0, colon));
        // The body after the colon must be exactly what loadpacket::Body gives for that number.
        if (text.substr(colon + 1) != loadpacket::Body(number))
        {
            ++arrivals.corrupted;
            continue;
        }
        if (!arrivals.byChannel[channel].insert(number).second)
        {
            ++arrivals.duplicated;
        }
        const auto previous = last.find(channel);
        // The first arrival on a channel is never out of order. A repeat of the channel's last
        // number counts both as duplicated and as out of order.
        if (previous != last.end() && static_cast<long long>(number) <= previous->second)
        {
            ++arrivals.outOfOrder;
        }
        last[channel] = static_cast<long long>(number);
    }
    return arrivals;
}
} // namespace

TEST(Load, FourWriterProcessesIntoOneServedQueueLoseNothing)
{
    ScratchFolder scratch(L"load");
    const std::wstring queue = queuetest::UniqueName(L"Load");
    const std::wstring stop = queuetest::UniqueName(L"LoadStop");
    const std::wstring received = scratch / L"received.txt";
    // The server's arguments are "serve", the queue name, its size, the record path and the name
    // of the stop event.
    queuetest::ChildProcess server(queuetest::Quote(queuetest::PeerPath()) + L" serve " + queue + L" " +
                                   std::to_wstring(kLoadQueueSize) + L" " + queuetest::Quote(received) + L" " + stop);
    ASSERT_TRUE(server.Started());
    // Writers start only after QueueServed reports the queue within this bound.
    ASSERT_TRUE(
        WaitUntil([&] { return QueueServed(queue); }, 20000));

    std::vector<std::unique_ptr<queuetest::ChildProcess>> writers;
    for (unsigned w = 0; w < kWriters; ++w)
    {
        // Each writer gets the queue, its size, its index, its thread count, the packets per
        // thread and its own report path.
        writers.push_back(std::make_unique<queuetest::ChildProcess>(
            queuetest::Quote(LoadPeerPath()) + L" " + queue + L" " + std::to_wstring(kLoadQueueSize) + L" " +
            std::to_wstring(w) + L" " + std::to_wstring(kThreadsPerWriter) + L" " + std::to_wstring(kPacketsPerThread) +
            L" " + queuetest::Quote(scratch / (L"writer" + std::to_wstring(w) + L".txt"))));
        ASSERT_TRUE(writers.back()->Started());
    }
    std::map<std::wstring, Written> written;
    for (unsigned w = 0; w < kWriters; ++w)
    {
        // Writers are waited on in order, and both exit codes are accepted. What counts is the
        // report read next, which leaves out the numbers the writer lists as failed.
        const DWORD code = writers[w]->Wait(300000);
        EXPECT_TRUE(code == 0 || code == 1) << "writer " << w << " ended with " << code;
        ReadWriterReport(scratch / (L"writer" + std::to_wstring(w) + L".txt"), kPacketsPerThread, written);
    }
    // The number of arrivals the record must reach.
    size_t reported = 0;
    for (const auto& channel : written)
    {
        reported += channel.second.numbers.size();
    }

    // Everything reported written must reach the file before the server stops.
    ASSERT_TRUE(WaitUntil([&] { return ReadArrivals(received).total >= reported; }, 60000));
    // Stop is signalled only after every reported packet has arrived. The server must then exit
    // with 0.
    ASSERT_TRUE(queuetest::SetNamedEvent(stop));
    EXPECT_EQ(0u, server.Wait(30000));

    // Read again after the server has exited, so nothing more is added to the file.
    const Arrivals arrivals = ReadArrivals(received);
    size_t lost = 0;
    size_t unexpected = 0;
    for (const auto& channel : written)
    {
        // A channel with no arrivals is compared with an empty set, so every number it reported
        // counts as lost.
        const std::set<unsigned long>& got = arrivals.byChannel.count(channel.first) != 0
                                                 ? arrivals.byChannel.at(channel.first)
                                                 : std::set<unsigned long>();
        for (unsigned long n : channel.second.numbers)
        {
            lost += got.count(n) == 0 ? 1 : 0;
        }
        // Arrived numbers that the writer did not report, for example numbers it listed as failed.
        for (unsigned long n : got)
        {
            unexpected += channel.second.numbers.count(n) == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(size_t(kWriters * kThreadsPerWriter), written.size());
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(0u, unexpected);
    EXPECT_EQ(0u, arrivals.corrupted);
    EXPECT_EQ(0u, arrivals.duplicated);
    EXPECT_EQ(0u, arrivals.outOfOrder);
    // The total includes corrupted lines. So with zero corrupted and zero duplicated, this
    // equality means the record holds exactly the reported packets.
    EXPECT_EQ(reported, arrivals.total);
    robustness::Summarise(
        "reliability: load: " + std::to_string(kWriters) + " writers x " + std::to_string(kThreadsPerWriter) +
        " threads, " + std::to_string(reported) + " packets written, " + std::to_string(arrivals.total) + " arrived, " +
        std::to_string(lost) + " lost, " + std::to_string(arrivals.duplicated) + " duplicated, " +
        std::to_string(arrivals.corrupted) + " corrupted, " + std::to_string(arrivals.outOfOrder) + " out of order");
}

namespace
{
// Eight progress records 4 ms apart, the last at 100%.
constexpr char kRaceScenario[] = R"({"scan":{"code":0,"progress":[
{"delayMs":4,"category":0,"itemId":101,"current":1,"total":8,"stage":1,"stageCount":1,"repeat":7},
{"delayMs":4,"category":0,"itemId":101,"current":8,"total":8,"stage":1,"stageCount":1}]}})";

// scratch is declared before sdk and console because both are built from it. TearDown stops the
// console, expecting 0, only if SetUp got as far as creating it.
class ScanLoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console = std::make_unique<scantest::ControlCentre>(scratch);
        ASSERT_TRUE(console->Ready());
        sdk.SetScenario(kRaceScenario);
    }

    void TearDown() override
    {
        if (console)
        {
            EXPECT_EQ(0u, console->Stop());
        }
    }

    // Closing packets per channel, and whether each said the scan succeeded.
    std::map<std::string, std::vector<std::string>> ClosingResults(const std::vector<std::wstring>& channels)
    {
        std::map<std::string, std::vector<std::string>> closing;
        for (const std::wstring& channel : channels)
        {
            EXPECT_TRUE(console->Drain(channel));
            // operator[] adds an empty entry, so a channel that never closed shows up with zero
            // results and fails the caller's count check.
            closing[scantest::Narrow(channel)];
        }
        for (const scantest::Packet& packet : console->Packets())
        {
            const auto found = closing.find(packet.channel);
            // A closing packet is High, not Running and not KeepAlive. Packets on channels outside
            // the list are ignored.
            if (found != closing.end() && packet.High() && !packet.Running() && packet.subtype != "KeepAlive")
            {
                // Stored as "Result/Aborted", for example "Succeeded/false".
                found->second.push_back(packet["Result"] + "/" + packet["Aborted"]);
            }
        }
        return closing;
    }

    ScratchFolder scratch{L"scanload"};
    SdkSimulator sdk{scratch};
    std::unique_ptr<scantest::ControlCentre> console;
};
} // namespace

TEST_F(ScanLoad, ScansRacedByCancelEachCloseOnceAndLeaveNoThread)
{
    constexpr unsigned kClients = 4;
    constexpr unsigned kRounds = 25;
    const clienttest::ClientApi& api = clienttest::Api();
    void* clients[kClients] = {};
    for (void*& client : clients)
    {
        client = api.Create();
        ASSERT_NE(nullptr, client);
    }
    const ScanOptions options = scantest::DefaultOptions();
    // A fixed seed gives the same sequence of cancel delays on every run.
    std::mt19937 random(20261212);
    std::vector<std::wstring> channels;
    std::map<std::string, bool> returned;
    size_t threadLeaks = 0;
    size_t cancelled = 0;
    scantest::ProcessThreadCount();
    for (unsigned round = 0; round < kRounds; ++round)
    {
        // Taken before this round's threads start and compared after all of them are joined. Only
        // growth is added; a drop is ignored.
        const size_t threadsBefore = scantest::ProcessThreadCount();
        std::vector<testsupport::Thread> scans;
        // char rather than bool, because the threads write different elements at the same time and
        // vector<bool> packs elements into shared words.
        std::vector<char> results(kClients, 0);
        for (unsigned k = 0; k < kClients; ++k)
        {
            const std::wstring channel = L"race-" + std::to_wstring(round) + L"-" + std::to_wstring(k);
            channels.push_back(channel);
            // A delay of 0 to 59 before Cancel, so the cancel lands at different points of each
            // scan.
            const DWORD delay = random() % 60;
            scans.emplace_back(
                [&, k, channel, delay]
                {
                    // The racer cancels the same client its scan uses. It is joined inside the
                    // scan thread, so its thread is gone before threadsAfter is taken.
                    testsupport::Thread racer(
                        [&, k, delay]
                        {
                            ::Sleep(delay);
                            api.Cancel(clients[k], L"race");
                        });
                    results[k] = api.Scan(clients[k], kToken, channel.c_str(), 3, false, &options) ? 1 : 0;
                    racer.join();
                });
        }
        for (testsupport::Thread& scan : scans)
        {
            scan.join();
        }
        const size_t threadsAfter = scantest::ProcessThreadCount();
        threadLeaks += threadsAfter > threadsBefore ? threadsAfter - threadsBefore : 0;
        for (unsigned k = 0; k < kClients; ++k)
        {
            // channels.size() - kClients + k picks this round's channel. In round 2, 12 channels
            // exist, so k = 1 gives index 9, "race-2-1".
            returned[scantest::Narrow(channels[channels.size() - kClients + k])] = results[k] != 0;
        }
    }
    EXPECT_EQ(0u, threadLeaks);

    size_t closedOnce = 0;
    for (const auto& channel : ClosingResults(channels))
    {
        SCOPED_TRACE(channel.first);
        // Every channel must have exactly one closing packet. ASSERT ends the test at the first
        // channel that has none or several.
        ASSERT_EQ(1u, channel.second.size());
        ++closedOnce;
        const bool succeeded = returned[channel.first];
        // A Scan that returned true must close as "Succeeded/false". One that returned false must
        // close as "Failed/true" and is counted as cancelled.
        EXPECT_EQ(succeeded ? "Succeeded/false" : "Failed/true", channel.second[0]);
        cancelled += succeeded ? 0 : 1;
    }
    for (void* client : clients)
    {
        EXPECT_FALSE(api.Destroy(client));
    }
    robustness::Summarise("reliability: cancel-race: " + std::to_string(channels.size()) + " scans, " +
                          std::to_string(cancelled) + " cancelled, " + std::to_string(closedOnce) +
                          " closed exactly once, " + std::to_string(threadLeaks) + " leaked threads");
}

// Fresh clients load their definitions on their first scan; started together
// from fresh threads they all load at the same moment.
TEST_F(ScanLoad, ClientsScanningTogetherAllLoadTheirDefinitions)
{
    constexpr unsigned kClients = 8;
    const clienttest::ClientApi& api = clienttest::Api();
    std::vector<void*> clients;
    for (unsigned k = 0; k < kClients; ++k)
    {
        clients.push_back(api.Create());
        ASSERT_NE(nullptr, clients.back());
    }
    const ScanOptions options = scantest::DefaultOptions();
    // A manual-reset event stays signalled, so the one SetEvent releases all eight threads,
    // including any that reach the wait later.
    UniqueHandle start(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<char> results(kClients, 0);
    std::vector<testsupport::Thread> scans;
    for (unsigned k = 0; k < kClients; ++k)
    {
        scans.emplace_back(
            [&, k]
            {
                const std::wstring channel = L"together-" + std::to_wstring(k);
                ::WaitForSingleObject(start.get(), INFINITE);
                // Each thread writes only its own element of results.
                results[k] = api.Scan(clients[k], kToken, channel.c_str(), 3, false, &options) ? 1 : 0;
            });
    }
    ::SetEvent(start.get());
    for (testsupport::Thread& scan : scans)
    {
        scan.join();
    }
    for (unsigned k = 0; k < kClients; ++k)
    {
        EXPECT_EQ(1, results[k]) << "client " << k;
        EXPECT_FALSE(api.Destroy(clients[k]));
    }
}

TEST_F(ScanLoad, CreateScanDestroyCyclesDoNotGrow)
{
    // Warm-up cycles run before the measurement, so what the first cycles keep is not counted as
    // growth.
    constexpr unsigned kWarmUp = 3;
    constexpr unsigned kCycles = 50;
    constexpr size_t kPrivateBytesTolerance = 2 * 1024 * 1024;
    const clienttest::ClientApi& api = clienttest::Api();
    const ScanOptions options = scantest::DefaultOptions();
    std::vector<std::wstring> channels;
    // An ASSERT in the lambda returns only from the lambda, so the following cycles still run.
    const auto cycle = [&](unsigned n)
    {
        void* client = api.Create();
        ASSERT_NE(nullptr, client);
        channels.push_back(L"cycle-" + std::to_wstring(n));
        EXPECT_TRUE(api.Scan(client, kToken, channels.back().c_str(), 3, false, &options));
        EXPECT_FALSE(api.Destroy(client));
    };
    // Every client maps the SDK library and gives it back, so each cycle also
    // unloads and reloads the SDK.
    for (unsigned n = 0; n < kWarmUp; ++n)
    {
        cycle(n);
    }
    const robustness::Usage before = robustness::Measure();
    for (unsigned n = kWarmUp; n < kWarmUp + kCycles; ++n)
    {
        cycle(n);
    }
    const robustness::Growth growth = robustness::ExpectNoGrowthSince(before, kPrivateBytesTolerance);
    // Includes the warm-up channels: all 53 must close exactly once.
    for (const auto& channel : ClosingResults(channels))
    {
        EXPECT_EQ(1u, channel.second.size()) << channel.first;
    }
    robustness::Summarise("reliability: cycles: " + std::to_string(kCycles) +
                          " create-scan-destroy cycles (SDK unloaded each time), " + growth.Text() + " (" +
                          std::to_string(before.privateBytes / 1024) + " KiB before)");
}

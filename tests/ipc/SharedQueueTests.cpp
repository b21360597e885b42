// The writing side of the queue and the region it leaves behind, checked
// against a region made by the test (nothing drains it) or a server in
// another process.

#include "QueueTestSupport.h"

#include "common/ExCommon.h"
#include "ipc/IpcClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include "support/TestThread.h"
#include "ipc-peer/StreamItem.h"

#include <map>
#include <sstream>

using namespace queuetest;
using testsupport::LogCapture;

namespace
{
// 5120 bytes: a 16-byte header, then items of an 84-byte header plus payload. Peers get the same
// size on their command line.
constexpr uint64_t kRegionSize = 5120;

class SharedQueueTest : public ::testing::Test
{
protected:
    std::wstring queue = UniqueName(L"Queue");
    std::wstring mappingName = L"Global\\" + queue;
    // Made before any queue object, so that the test's own log lines are captured.
    LogCapture log{LogPath()};
};

class ClientOverRegionTest : public SharedQueueTest
{
protected:
    // Create succeeds here only because Make has set up the header;
    // RegionWithoutServerHeaderTakesNoItem shows a client refusing a bare header.
    void SetUp() override
    {
        ASSERT_TRUE(region.Valid());
        ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    }
    void TearDown() override { client.Close(); }

    // Leaves room for nothing: one item filling the region up to its last two bytes.
    void Fill()
    {
        // 5120-2-16-84 = 5018 payload bytes, so the item ends at 16+84+5018 = 5118.
        const std::string filler(kRegionSize - 2 - 16 - 84, 'f');
        ASSERT_TRUE(client.Write(L"fill", filler.data(), filler.size()));
        ASSERT_EQ(kRegionSize - 2, region.Header().nextOffset);
    }

    // Declared before client and built after the base's queue, so the mapping and its header exist
    // when SetUp's Create opens them.
    RegionView region = RegionView::Make(queue, kRegionSize);
    IpcClient client;
};

std::string ItemAt(const RegionView& region, uint64_t offset, size_t bytes)
{
    return std::string(reinterpret_cast<const char*>(region.Bytes() + offset), bytes);
}
} // namespace

TEST_F(ClientOverRegionTest, ItemLayoutIsByteExact)
{
    EXPECT_EQ(0u, region.Header().itemCount);
    ASSERT_TRUE(client.WriteW(L"C7", L"0123456789", 0));
    EXPECT_EQ(1u, region.Header().itemCount);
    // "0123456789" takes (10+1)*2 = 22 bytes, so the next free offset is 16+84+22 = 122.
    EXPECT_EQ(16u + 84u + 22u, region.Header().nextOffset);
    EXPECT_EQ(ItemBytes(L"C7", L"0123456789"), ItemAt(region, 16, 84 + 22));
    const uint8_t flag[] = {0xEE, 0xFF, 0xCD, 0xAB};
    // Pins the byte order in which the flag fills the item's first four bytes.
    EXPECT_EQ(0, std::memcmp(flag, region.Bytes() + 16, 4));

    // The narrow write carries the same UTF-16 text; the next item follows at once.
    ASSERT_TRUE(client.Write("ch", "abc", 0));
    EXPECT_EQ(2u, region.Header().itemCount);
    // "abc" widened is (3+1)*2 = 8 bytes; that item spans 122 to 214.
    EXPECT_EQ(122u + 84u + 8u, region.Header().nextOffset);
    EXPECT_EQ(ItemBytes(L"ch", L"abc"), ItemAt(region, 122, 84 + 8));
}

TEST_F(ClientOverRegionTest, ItemFitsExactlyUpToTheLastTwoBytes)
{
    const struct
    {
        uint64_t length;
        bool fits;
    } cases[] = {{5018, true}, {5019, false}, {~0ull, false}, {~0ull - 83, false}};
    const std::string data(5019, 'd');
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        region.Reset();
        // Preset to the opposite of the expected value, so the check proves that Write set it.
        bool outOfStorage = !c.fits;
        EXPECT_EQ(c.fits, client.Write(L"exact", data.data(), c.length, &outOfStorage));
        EXPECT_EQ(!c.fits, outOfStorage);
        EXPECT_EQ(c.fits ? 1u : 0u, region.Header().itemCount);
        EXPECT_EQ(c.fits ? kRegionSize - 2 : 16u, region.Header().nextOffset);
    }
    EXPECT_TRUE(Contains(log.NewLines(), Tagged(4, L"SMIPCKVR::Write: not enough room to store size 5019")));
}

TEST_F(ClientOverRegionTest, ChannelIsCutToThirtyFiveUnits)
{
    const std::wstring channel = L"0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_EQ(40u, channel.size());
    ASSERT_TRUE(client.WriteW(channel, L"x", 0));
    ASSERT_TRUE(client.Write(ExCommon::ToNarrow(channel), "x", 0));
    // The wide "x" item is 84+(1+1)*2 = 88 bytes, so the narrow item starts at 16+88.
    for (uint64_t offset : {16ull, 16ull + 84 + 4})
    {
        ItemProperties item = {};
        std::memcpy(&item, region.Bytes() + offset, sizeof(item));
        EXPECT_EQ(channel.substr(0, 35), std::wstring(item.channel));
        EXPECT_EQ(L'\0', item.channel[35]);
    }
}

TEST_F(ClientOverRegionTest, FullRegionFailsAtOnceWithoutRetries)
{
    Fill();
    // "late" is (4+1)*2 = 10 bytes, hence size 10 in the log; with 0 retries each write tries
    // once.
    EXPECT_FALSE(client.WriteW(L"c", L"late", 0));
    EXPECT_FALSE(client.Write("c", "late", 0));
    const auto lines = log.NewLines();
    EXPECT_EQ(2u, CountContaining(lines, Tagged(4, L"SMIPCKVR::Write: not enough room to store size 10")));
    EXPECT_EQ(0u, CountContaining(lines, L"Out of storage retry attempt"));
    EXPECT_EQ(1u, region.Header().itemCount);
}

TEST_F(ClientOverRegionTest, FullRegionRetriesAndGivesUp)
{
    Fill();
    EXPECT_FALSE(client.WriteW(L"c", L"late", 2));
    const auto lines = log.NewLines();
    const std::wstring retry = L"SMIPCKVR::WriteW: Out of storage retry attempt #";
    EXPECT_TRUE(Contains(lines, Tagged(3, retry + L"0 for Shared memory " + mappingName)));
    EXPECT_TRUE(Contains(lines, Tagged(3, retry + L"1 for Shared memory " + mappingName)));
    // With 2 retries there are attempts #0 and #1, and three room failures: the first try plus one
    // per retry.
    EXPECT_EQ(2u, CountContaining(lines, retry));
    EXPECT_EQ(3u, CountContaining(lines, L"not enough room to store size 10"));
    EXPECT_EQ(0u, CountContaining(lines, L"Succeeded"));
}

// The region is drained once the writer has been seen retrying; its retries
// outlast any delay the machine's load puts before that drain.
TEST_F(ClientOverRegionTest, FullRegionRetrySucceedsOnceDrained)
{
    // Enough retries that the writer is still retrying when the drain thread resets the region.
    constexpr int kRetries = 2000;
    Fill();
    testsupport::Thread drain(
        [this]
        {
            // Resets only after the writer has failed at least once; the 60 s cap allows for a
            // loaded machine.
            WaitUntil([&] { return CountContaining(log.NewLines(), L"Out of storage retry attempt #0") != 0; }, 60000);
            region.Reset();
        });
    EXPECT_TRUE(client.Write("c", "late", kRetries));
    drain.join();
    EXPECT_EQ(1u, region.Header().itemCount);
    const auto lines = log.NewLines();
    EXPECT_EQ(1u, CountContaining(lines, L"- Succeeded"));
    bool succeededLine = false;
    // Which attempt succeeds depends on timing, so every attempt number is checked.
    for (int attempt = 0; attempt < kRetries && !succeededLine; ++attempt)
    {
        succeededLine =
            Contains(lines, Tagged(6, L"SMIPCKVR::Write: Out of storage retry attempt #" + std::to_wstring(attempt) +
                                          L" for Shared memory " + mappingName + L" - Succeeded"));
    }
    EXPECT_TRUE(succeededLine);
}

TEST_F(SharedQueueTest, WriteThroughObjectNeverCreatedFailsWithLockMessages)
{
    IpcClient never;
    EXPECT_FALSE(never.WriteW(L"c", L"data", 3));
    EXPECT_FALSE(never.Write(L"c", "data", 4));
    // Null data is refused before any lock is tried, so only the first two writes log lock
    // failures.
    EXPECT_FALSE(never.Write(L"c", nullptr, 4));
    const auto lines = log.NewLines();
    EXPECT_EQ(2u, CountContaining(lines, Tagged(4, L"SMIPCKVR::Could not AcquireLock , err = 6")));
    EXPECT_EQ(2u, CountContaining(lines, Tagged(4, L"SMIPCKVR::Write: Cannot lock Shared memory...")));
    EXPECT_TRUE(Contains(lines, Tagged(4, L"SMIPCKVR::Write: invalid data input.")));
}

TEST_F(SharedQueueTest, CreateRefusesBadTypeAndSecondCreate)
{
    RegionView region = RegionView::Make(queue, kRegionSize);
    IpcClient client;
    EXPECT_FALSE(client.Create(3, queue, kRegionSize));
    EXPECT_FALSE(client.IsCreated());
    ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    // The second Create fails but keeps the first one, so IsCreated stays true.
    EXPECT_FALSE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    EXPECT_TRUE(client.IsCreated());
    const auto lines = log.NewLines();
    EXPECT_TRUE(Contains(lines, Tagged(4, L"SMIPCKVR::Create: Invalid Type (3).")));
    EXPECT_TRUE(Contains(lines, Tagged(3, L"SMIPCKVR::Create: Channel clready created , allocated new object.")));
    client.Close();
    EXPECT_FALSE(client.IsCreated());
}

// The client comes first; the server starts later in another process, and the
// client's next write maps the region on demand.
TEST_F(SharedQueueTest, ClientBeforeServerMapsOnFirstWrite)
{
    testsupport::ScratchFolder scratch(L"ipc-late-server");
    const std::wstring out = scratch / L"items.txt";
    const std::wstring stop = L"Global\\" + UniqueName(L"Stop");
    IpcClient client;
    // No mapping exists yet. Create fails, but the client stays usable and maps the region on a
    // later write.
    EXPECT_FALSE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    EXPECT_FALSE(client.WriteW(L"early", L"lost", 0));
    auto lines = log.NewLines();
    EXPECT_TRUE(Contains(lines, Tagged(3, L"SMIPCKVR::Client could not open file mapping for queue name : " +
                                              mappingName + L" , object (2).")));
    EXPECT_TRUE(Contains(lines, Tagged(3, L"SMIPCKVR::Write: Shared memory " + mappingName + L" is not ready.")));

    ChildProcess server(Quote(PeerPath()) + L" serve " + queue + L" 5120 " + Quote(out) + L" " + stop);
    // Waits for both the peer's stop event and its server before writing.
    ASSERT_TRUE(WaitUntil([&] { return EventExists(stop) && QueueServed(queue); }));
    // Repeats the write until the client has mapped the newly served region.
    ASSERT_TRUE(WaitUntil([&] { return client.WriteW(L"late", L"arrived", 0); }));
    EXPECT_TRUE(client.IsCreated());
    EXPECT_TRUE(WaitUntil([&] { return testsupport::ReadUtf16File(out) == L"1\tlate\tarrived\r\n"; }))
        << ExCommon::ToNarrow(testsupport::ReadUtf16File(out));
    EXPECT_TRUE(SetNamedEvent(stop));
    EXPECT_EQ(0u, server.Wait(10000));
}

TEST_F(SharedQueueTest, CreateCloseCyclesLeaveNothingBehind)
{
    const auto cycle = [&]
    {
        RecordingServer server;
        IpcClient client;
        ASSERT_TRUE(server.Create(SMIPCKVR::kServer, queue, kRegionSize));
        ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
        ASSERT_TRUE(client.WriteW(L"c", L"cycle", 0));
        ASSERT_TRUE(server.WaitForBatches(1));
        client.Close();
        server.Close();
        EXPECT_FALSE(server.IsCreated());
    };
    // One cycle runs before the baseline, so that handles kept after the first use are not counted
    // as leaked.
    cycle();
    const size_t before = OpenHandleCount();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 25; ++i)
    {
        cycle();
    }
    EXPECT_EQ(before, OpenHandleCount());
    EXPECT_FALSE(QueueServed(queue));
    EXPECT_FALSE(EventExists(L"Global\\Event_" + queue));
    UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, mappingName.c_str()));
    EXPECT_FALSE(mapping.is_valid());
    // 26 is the warm-up cycle plus the 25 counted ones.
    EXPECT_EQ(26u, CountContaining(log.NewLines(), Tagged(6, L"SMIPCKVR::Write: threadListener terminated.")));
}

// A region whose header no server has set up (a fresh mapping is all zeros;
// a server that leaves sets nextOffset to 0) takes no item: the write fails as
// it does without a server, and succeeds once a server has set the header.
TEST_F(ClientOverRegionTest, RegionWithoutServerHeaderTakesNoItem)
{
    // Every value lies inside the 16-byte header.
    for (uint64_t nextOffset : {0ull, 8ull, 15ull})
    {
        SCOPED_TRACE(nextOffset);
        region.Header().itemCount = 0;
        region.Header().nextOffset = nextOffset;
        // Zeroes the item area, so that any byte a refused write stores would show up.
        std::memset(region.Bytes() + 16, 0, 200);
        EXPECT_FALSE(client.WriteW(L"c", L"too early", 3));
        EXPECT_EQ(0u, region.Header().itemCount);
        EXPECT_EQ(nextOffset, region.Header().nextOffset);
        EXPECT_EQ(std::string(200, '\0'), ItemAt(region, 16, 200));
        EXPECT_FALSE(client.IsCreated());
        // Sets a valid header again; the same client, no longer created, maps on its next write.
        region.Reset();
        EXPECT_TRUE(client.WriteW(L"c", L"in time", 0));
        EXPECT_EQ(1u, region.Header().itemCount);
    }
    const auto lines = log.NewLines();
    // One line per header value tried.
    EXPECT_EQ(3u, CountContaining(lines, Tagged(3, L"SMIPCKVR::Write: Shared memory " + mappingName + L" is not ready.")));
    EXPECT_EQ(0u, CountContaining(lines, L"Out of storage retry attempt"));
}

// A writer in another process writes without pause while a server starts and
// stops 200 times: each write it saw succeed arrives once and intact, however
// its timing falls against the server's start and stop.
TEST_F(SharedQueueTest, EveryWriteReportedDoneArrivesOnceWhileServersComeAndGo)
{
    testsupport::ScratchFolder scratch(L"ipc-stream");
    const std::wstring done = scratch / L"done.txt";
    const std::wstring stop = L"Global\\" + UniqueName(L"Stop");
    // The peer writes until the stop event is set and records each write it saw succeed in done.
    ChildProcess writer(Quote(PeerPath()) + L" stream " + queue + L" 5120 stream " + stop + L" " + Quote(done));
    ASSERT_TRUE(WaitUntil([&] { return EventExists(stop); }));

    std::map<unsigned long, int> received;
    size_t damaged = 0;
    for (int cycle = 0; cycle < 200; ++cycle)
    {
        RecordingServer server;
        // A fresh server each cycle, living 0 to 4 ms, so the writer's timing falls on every phase
        // of start and stop.
        ASSERT_TRUE(server.Create(SMIPCKVR::kServer, queue, kRegionSize)) << cycle;
        ::Sleep(cycle % 5);
        // Close delivers what is still queued, so Batches is read only afterwards.
        server.Close();
        for (const Batch& batch : server.Batches())
        {
            for (const Item& item : batch)
            {
                // The number after the first five units. The whole text is then compared with
                // StreamItemText, so damage anywhere counts.
                const unsigned long n = std::wcstoul(item.text.c_str() + 5, nullptr, 10);
                damaged += (item.channel != L"stream" || item.text != StreamItemText(n)) ? 1 : 0;
                ++received[n];
            }
        }
    }
    ASSERT_TRUE(SetNamedEvent(stop));
    ASSERT_EQ(0u, writer.Wait(30000));

    std::istringstream file(testsupport::ReadFileBytes(done));
    std::map<unsigned long, int> reported;
    for (unsigned long n = 0; file >> n;)
    {
        ++reported[n];
    }
    EXPECT_EQ(0u, damaged);
    // Guards against the maps agreeing only because almost nothing got through.
    EXPECT_GT(reported.size(), 200u) << "the writer hardly ever found a server";
    // Equal counts mean every write reported done arrived exactly once, and nothing arrived that
    // was not reported.
    EXPECT_EQ(reported, received);
}

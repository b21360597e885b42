// The serving side: drains, batches, a second server, a writer that died
// holding the mutex, and regions that no valid writer would leave.

#include "QueueTestSupport.h"

#include "ipc/IpcClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/TestThread.h"

using namespace queuetest;
using testsupport::LogCapture;

namespace
{
constexpr uint64_t kRegionSize = 5120;

class QueueServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.Create(SMIPCKVR::kServer, queue, kRegionSize)); }

    std::wstring queue = UniqueName(L"Served");
    std::wstring mappingName = L"Global\\" + queue;
    LogCapture log{LogPath()};
    RecordingServer server{true};
};

std::vector<std::wstring> Texts(const Batch& batch)
{
    std::vector<std::wstring> texts;
    for (const Item& item : batch)
    {
        texts.push_back(item.text);
    }
    return texts;
}
} // namespace

TEST_F(QueueServerTest, FreshRegionIsEmpty)
{
    RegionView region = RegionView::Open(queue, kRegionSize);
    ASSERT_TRUE(region.Valid());
    EXPECT_EQ(0u, region.Header().itemCount);
    EXPECT_EQ(16u, region.Header().nextOffset);
}

// Writes from another process while the listener is busy pile up and arrive
// together, in write order.
TEST_F(QueueServerTest, WritesBetweenDrainsArriveAsOneBatchInOrder)
{
    IpcClient client;
    ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    ASSERT_TRUE(client.WriteW(L"C1", L"first", 0));
    ASSERT_TRUE(server.WaitForBatches(1));
    const std::wstring peer = Quote(PeerPath()) + L" write " + queue + L" 5120 C2 ";
    ASSERT_EQ(0u, testsupport::RunProcess(peer + L"second"));
    ASSERT_EQ(0u, testsupport::RunProcess(peer + L"third"));
    server.Open();
    ASSERT_TRUE(server.WaitForBatches(2));
    const auto batches = server.Batches();
    ASSERT_EQ(2u, batches.size());
    EXPECT_EQ(std::vector<std::wstring>{L"first"}, Texts(batches[0]));
    EXPECT_EQ((std::vector<std::wstring>{L"second", L"third"}), Texts(batches[1]));
    EXPECT_EQ(L"C2", batches[1][0].channel);
    EXPECT_EQ(14u, batches[1][0].size);
}

TEST_F(QueueServerTest, SecondServerIsRefused)
{
    RecordingServer second;
    EXPECT_FALSE(second.Create(SMIPCKVR::kServer, queue, kRegionSize));
    EXPECT_TRUE(
        Contains(log.NewLines(),
                 Tagged(5, L"SMIPCKVR::Create: another server is already listening on this event : Global\\Event_" +
                               queue + L"_SrvRun")));
    second.Close();
    testsupport::ScratchFolder scratch(L"ipc-second-server");
    const std::wstring peer = Quote(PeerPath()) + L" serve " + queue + L" 5120 " + Quote(scratch / L"out.txt") +
                              L" Global\\" + UniqueName(L"Stop");
    EXPECT_EQ(2u, testsupport::RunProcess(peer, 15000));

    // The first server still serves; once it has closed, another may start.
    IpcClient client;
    ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    server.Open();
    ASSERT_TRUE(client.WriteW(L"c", L"still served", 0));
    ASSERT_TRUE(server.WaitForBatches(1));
    server.Close();
    RecordingServer third;
    EXPECT_TRUE(third.Create(SMIPCKVR::kServer, queue, kRegionSize));
}

TEST_F(QueueServerTest, WriterKilledHoldingTheMutexDoesNotBlockOthers)
{
    server.Open();
    const std::wstring ready = L"Global\\" + UniqueName(L"Ready");
    UniqueHandle readyEvent(::CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
    ChildProcess holder(Quote(PeerPath()) + L" hold " + queue + L" " + ready);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(readyEvent.get(), 10000));
    holder.Kill();

    IpcClient client;
    ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    EXPECT_TRUE(client.WriteW(L"c", L"after the crash", 0));
    ASSERT_TRUE(server.WaitForBatches(1));
    EXPECT_EQ(L"after the crash", server.Batches()[0][0].text);
    EXPECT_FALSE(Contains(log.NewLines(), L"Could not AcquireLock"));
}

// Regions no valid writer leaves: the whole drain is dropped with its log
// lines, nothing is read outside the copy, and the server goes on serving.
TEST_F(QueueServerTest, MalformedRegionsAreDropped)
{
    server.Open();
    RegionView region = RegionView::Open(queue, kRegionSize);
    ASSERT_TRUE(region.Valid());
    const std::string good = ItemBytes(L"ok", L"valid");
    const uint64_t goodEnd = 16 + good.size();
    const std::wstring sizeLine = L"SMIPCKVR::GetItemProperties: Invalid Item Size.";
    const std::wstring flagLine = L"SMIPCKVR::GetItemProperties: Invalid Item Flag.";
    const std::wstring beyondLine = L"SMIPCKVR::GetItemProperties: Item beyond the end of the data.";
    const std::wstring sizeBeyondLine = L"SMIPCKVR::GetItemProperties: Item Size beyond the end of the data.";
    const std::wstring offsetLine = L"SMIPCKVR::Read: Invalid next offset ";
    const std::string zeroSized = RawItem(SMIPCKVR::kItemFlag, 0, std::string(16, 'z'));
    const struct
    {
        const char* name;
        uint64_t itemCount;
        uint64_t nextOffset;
        std::string items;
        std::wstring itemLine;
    } cases[] = {
        {"size 0 after a valid item", 2, goodEnd + zeroSized.size(), good + zeroSized, sizeLine},
        {"wrong flag", 1, goodEnd, ItemBytes(L"ok", L"valid", 0x12345678), flagLine},
        {"item count beyond the data", 5, goodEnd, good, beyondLine},
        {"item count 2^64-1", ~0ull, goodEnd, good, beyondLine},
        {"size 2^64-1", 1, 16 + 84 + 8, RawItem(SMIPCKVR::kItemFlag, ~0ull, "12345678"), sizeBeyondLine},
        {"size wraps offset", 1, 16 + 84 + 8, RawItem(SMIPCKVR::kItemFlag, ~0ull - 83, "12345678"), sizeBeyondLine},
        {"size past the used part", 1, goodEnd - 2, good, sizeBeyondLine},
        {"next offset beyond the region", 1, kRegionSize + 4096, good, offsetLine},
        {"next offset 2^64-1", 1, ~0ull, good, offsetLine},
        {"next offset inside the header", 1, 8, good, offsetLine},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture caseLog(LogPath());
        ASSERT_TRUE(region.Craft(c.itemCount, c.nextOffset, c.items));
        // The listener logs after it has let the region go: wait for its last line.
        const std::wstring lastLine = c.itemLine == offsetLine ? offsetLine : L"SMIPCKVR::Read: NULL Item Property.";
        EXPECT_TRUE(WaitUntil([&] { return Contains(caseLog.NewLines(), Tagged(4, lastLine)); }));
        EXPECT_TRUE(Contains(caseLog.NewLines(), Tagged(4, c.itemLine)));
        EXPECT_TRUE(server.Batches().empty());
    }

    IpcClient client;
    ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    ASSERT_TRUE(client.WriteW(L"c", L"after", 0));
    ASSERT_TRUE(server.WaitForBatches(1));
    EXPECT_EQ(std::vector<std::wstring>{L"after"}, Texts(server.Batches()[0]));
}

TEST_F(QueueServerTest, CloseEndsTheListenerAndReleasesTheServerEvent)
{
    server.Open();
    EXPECT_TRUE(server.Close());
    EXPECT_TRUE(Contains(log.NewLines(), Tagged(6, L"SMIPCKVR::Write: threadListener terminated.")));
    EXPECT_FALSE(QueueServed(queue));
    EXPECT_TRUE(server.Close());
}

// Writes that land while Close waits for a busy listener were reported as
// done: the listener delivers them on its way out, and writers that still hold
// the region are told that no one serves it any more.
TEST_F(QueueServerTest, CloseDeliversWhatIsLeftAndRetiresTheRegion)
{
    IpcClient client;
    ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
    ASSERT_TRUE(client.WriteW(L"c", L"a", 0));
    ASSERT_TRUE(server.WaitForBatches(1));
    ASSERT_TRUE(client.WriteW(L"c", L"b", 0));
    ASSERT_TRUE(client.WriteW(L"c", L"c", 0));
    testsupport::Thread closer([this] { server.Close(); });
    ::Sleep(200); // Close is now waiting for the listener held by the gate
    server.Open();
    closer.join();
    const auto batches = server.Batches();
    ASSERT_EQ(2u, batches.size());
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"c"}), Texts(batches[1]));

    EXPECT_FALSE(client.WriteW(L"c", L"unserved", 0));
    EXPECT_TRUE(Contains(log.NewLines(), Tagged(3, L"SMIPCKVR::Write: Shared memory " + mappingName + L" is not ready.")));
    RecordingServer next;
    ASSERT_TRUE(next.Create(SMIPCKVR::kServer, queue, kRegionSize));
    ASSERT_TRUE(WaitUntil([&] { return client.WriteW(L"c", L"served again", 0); }));
    ASSERT_TRUE(next.WaitForBatches(1));
    EXPECT_EQ(std::vector<std::wstring>{L"served again"}, Texts(next.Batches()[0]));
}

namespace
{
// Stops serving from inside its first batch, as a console told to quit by a
// packet would.
class SelfClosingServer : public SMIPCKVR
{
public:
    ~SelfClosingServer() { Close(); }
    UniqueHandle closed{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::wstring firstText;

protected:
    void OnItemsReceived(const ItemList& items) override
    {
        Close();
        // The batch stays readable after Close returns.
        firstText = ItemUnits(items[0]).c_str();
        ::SetEvent(closed.get());
    }
};
} // namespace

TEST(QueueListenerTest, CloseFromItsOwnListenerReturnsAndEndsIt)
{
    const std::wstring queue = UniqueName(L"SelfClose");
    LogCapture log(LogPath());
    IpcClient client;
    {
        SelfClosingServer server;
        ASSERT_TRUE(server.Create(SMIPCKVR::kServer, queue, kRegionSize));
        ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
        ASSERT_TRUE(client.WriteW(L"c", L"quit", 0));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(server.closed.get(), 10000)) << "Close waited for itself";
        EXPECT_EQ(L"quit", server.firstText);
        EXPECT_TRUE(WaitUntil([&] { return Contains(log.NewLines(), L"threadListener terminated."); }));
        EXPECT_FALSE(server.IsCreated());
        EXPECT_FALSE(QueueServed(queue));
        EXPECT_FALSE(client.WriteW(L"c", L"unserved", 0));
    }
    RecordingServer next;
    EXPECT_TRUE(next.Create(SMIPCKVR::kServer, queue, kRegionSize));
}

namespace
{
// Closes itself from its first batch and is served again at once, as a
// console restarting on a packet would: re-created from that same call, or by
// its owner while the old listener is still inside the call.
class RestartingServer : public SMIPCKVR
{
public:
    RestartingServer(std::wstring queue, bool fromListener) : m_queue(std::move(queue)), m_fromListener(fromListener)
    {
    }
    ~RestartingServer() { Close(); }

    bool Start() { return Create(kServer, m_queue, kRegionSize); }
    std::vector<std::wstring> Texts() const
    {
        CriticalSectionLock guard(m_lock);
        return m_texts;
    }

    UniqueHandle closed{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle recreated{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> restartedHere{false};
    std::wstring textAfterRestart;

protected:
    void OnItemsReceived(const ItemList& items) override
    {
        {
            CriticalSectionLock guard(m_lock);
            for (const ItemProperties* item : items)
            {
                m_texts.push_back(ItemUnits(item).c_str());
            }
        }
        if (m_restarted.exchange(true))
        {
            return;
        }
        Close();
        if (m_fromListener)
        {
            restartedHere.store(Start());
        }
        else
        {
            // The owner creates the server again while this call has not
            // returned; it may also wait for it to return first.
            ::SetEvent(closed.get());
            ::WaitForSingleObject(recreated.get(), 1000);
        }
        // The batch stays readable whatever the restart did.
        textAfterRestart = ItemUnits(items[0]).c_str();
    }

private:
    std::wstring m_queue;
    bool m_fromListener;
    std::atomic<bool> m_restarted{false};
    mutable CriticalSection m_lock;
    std::vector<std::wstring> m_texts;
};
} // namespace

TEST(QueueListenerTest, ServerRecreatedRightAfterClosingFromItsListenerKeepsServing)
{
    for (const bool fromListener : {true, false})
    {
        SCOPED_TRACE(fromListener ? "re-created from the listener" : "re-created by the owner");
        const std::wstring queue = UniqueName(L"Restart");
        RestartingServer server(queue, fromListener);
        ASSERT_TRUE(server.Start());
        IpcClient client;
        ASSERT_TRUE(client.Create(SMIPCKVR::kClient, queue, kRegionSize));
        ASSERT_TRUE(client.WriteW(L"c", L"restart", 0));
        if (fromListener)
        {
            ASSERT_TRUE(WaitUntil([&] { return server.restartedHere.load(); }, 10000));
        }
        else
        {
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(server.closed.get(), 10000));
            ASSERT_TRUE(server.Start());
            ::SetEvent(server.recreated.get());
        }

        ASSERT_TRUE(WaitUntil([&] { return client.WriteW(L"c", L"after", 0); }, 10000)) << "the new region is served";
        ASSERT_TRUE(client.WriteW(L"c", L"later", 0));
        EXPECT_TRUE(WaitUntil(
            [&] { return server.Texts() == std::vector<std::wstring>{L"restart", L"after", L"later"}; }, 10000));
        EXPECT_EQ(L"restart", server.textAfterRestart);
        EXPECT_TRUE(server.IsCreated());
        EXPECT_TRUE(QueueServed(queue));
    }
}

// The one-shot packet write and the keep-alive sender.

#include "QueueTestSupport.h"

#include "common/ExCommon.h"
#include "ipc/GenericPacket.h"
#include "ipc/IpcClient.h"
#include "ipc/KeepAliveSender.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <process.h>

using namespace queuetest;
using testsupport::LogCapture;

namespace
{
constexpr uint32_t kRegionSize = 5120;

class WriteOnceTest : public ::testing::Test
{
protected:
    WriteOnceTest() : packet("C7") { packet.AddKeyValue("Note", "a \"quoted\" text"); }

    std::wstring queue = UniqueName(L"Once");
    LogCapture log{LogPath()};
    KeepAlivePacket packet;
};

// The control centre's real high queue, served here for the keep-alive sender.
class KeepAliveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(high.Create(SMIPCKVR::kServer, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize));
    }

    // Nothing may arrive meanwhile.
    void ExpectQuiet(DWORD ms) const
    {
        ::Sleep(ms);
        EXPECT_TRUE(high.Batches().empty());
    }

    RecordingServer high;
};

bool Running(HANDLE thread)
{
    return ::WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
}
} // namespace

TEST_F(WriteOnceTest, WithoutServerFails)
{
    EXPECT_FALSE(packet.WriteOnce(queue, kRegionSize, L"C7"));
    EXPECT_TRUE(Contains(log.NewLines(),
                         Tagged(4, L"GenericPacket::WriteOnce: Failed to init IPC client : Queue : " + queue + L".")));
}

TEST_F(WriteOnceTest, WritesThePacketTextAsUtf16)
{
    RecordingServer server;
    ASSERT_TRUE(server.Create(SMIPCKVR::kServer, queue, kRegionSize));
    EXPECT_TRUE(packet.WriteOnce(queue, kRegionSize, L"Channel-7"));
    ASSERT_TRUE(server.WaitForBatches(1));
    const Item item = server.Batches()[0][0];
    EXPECT_EQ(L"Channel-7", item.channel);
    EXPECT_EQ(ExCommon::ToWide(packet.GetJDocument()), item.text);
    EXPECT_EQ(2 * item.text.size() + 2, item.size);
}

TEST_F(WriteOnceTest, FullRegionFailsAfterOneAttempt)
{
    RegionView region = RegionView::Make(queue, kRegionSize);
    ASSERT_TRUE(region.Valid());
    region.Header().nextOffset = kRegionSize - 100;
    EXPECT_FALSE(packet.WriteOnce(queue, kRegionSize, L"C7"));
    const auto lines = log.NewLines();
    EXPECT_TRUE(
        Contains(lines, Tagged(4, L"GenericPacket::WriteOnce: Failed to write IPC data to Queue :" + queue + L".")));
    EXPECT_EQ(1u, CountContaining(lines, L"not enough room"));
    EXPECT_EQ(0u, CountContaining(lines, L"retry attempt"));
    EXPECT_EQ(0u, region.Header().itemCount);
}

TEST_F(KeepAliveTest, WakeWhileRunningSendsTheKeepAlive)
{
    KeepAliveSender sender;
    ASSERT_TRUE(sender.Start("C7"));
    EXPECT_EQ(KeepAliveSender::kDefaultStackSize, sender.stackSize);
    ::SetEvent(sender.wakeEvent.get());
    ASSERT_TRUE(high.WaitForBatches(1));
    const Item item = high.Batches()[0][0];
    EXPECT_EQ(L"C7", item.channel);
    EXPECT_EQ(ExCommon::ToWide(sender.packet->GetJDocument()), item.text);
    EXPECT_NE(std::wstring::npos, item.text.find(L"{\"key\":\"KeepAlive\",\"value\":\"true\"}"));
    EXPECT_TRUE(sender.Finish(5000));
    EXPECT_FALSE(sender.thread.is_valid());
    EXPECT_EQ(nullptr, sender.packet);
    EXPECT_FALSE(sender.wakeEvent.is_valid());
}

TEST_F(KeepAliveTest, StoppedWhileWaitingEndsWithoutWriting)
{
    KeepAliveSender sender;
    ASSERT_TRUE(sender.Start("C7"));
    ::Sleep(50);
    EXPECT_TRUE(sender.Finish(30000));
    ExpectQuiet(200);
}

TEST_F(KeepAliveTest, WithoutPacketKeepsWaitingAndNeverWrites)
{
    KeepAliveSender record;
    record.running = true;
    record.wakeEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    record.thread.reset(
        reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &KeepAliveSender::ThreadMain, &record, 0, nullptr)));
    ASSERT_TRUE(record.thread.is_valid());
    for (int i = 0; i < 3; ++i)
    {
        ::SetEvent(record.wakeEvent.get());
        ::Sleep(30);
    }
    EXPECT_TRUE(Running(record.thread.get()));
    ExpectQuiet(100);

    // The clean-up stop must not pull the event from under a live thread.
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), record.thread.get(), ::GetCurrentProcess(), &copy, SYNCHRONIZE,
                                  FALSE, 0));
    UniqueHandle thread(copy);
    KeepAliveSender::Stop(record);
    EXPECT_FALSE(Running(thread.get()));
    EXPECT_FALSE(record.running);
    EXPECT_FALSE(record.wakeEvent.is_valid());
    EXPECT_FALSE(record.thread.is_valid());
}

namespace
{
// True once the sender has taken the wake-up: its auto-reset event is no
// longer set. A look that finds it still set takes it, so it is set again.
bool WakeTaken(const KeepAliveSender& sender)
{
    if (::WaitForSingleObject(sender.wakeEvent.get(), 0) == WAIT_TIMEOUT)
    {
        return true;
    }
    ::SetEvent(sender.wakeEvent.get());
    return false;
}
} // namespace

TEST_F(KeepAliveTest, FinishThatTimesOutKeepsTheRecord)
{
    // A busy writer: the queue mutex is held, so the sender's write waits for
    // it. The sender must be inside that write when Finish runs: a round in
    // which it was not (it had just woken) is run again.
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, L"Global\\Mutex_CntrlCtrShrMemHighQueue"));
    KeepAliveSender sender;
    bool timedOut = false;
    for (int round = 0; round < 20 && !timedOut; ++round)
    {
        ASSERT_TRUE(sender.Start("C7"));
        MutexLock hold(mutex.get(), 1000);
        ASSERT_TRUE(hold);
        ::SetEvent(sender.wakeEvent.get());
        ASSERT_TRUE(WaitUntil([&] { return WakeTaken(sender); }, 30000));
        timedOut = !sender.Finish(50);
        if (timedOut)
        {
            EXPECT_TRUE(sender.thread.is_valid());
            EXPECT_NE(nullptr, sender.packet);
            EXPECT_TRUE(sender.wakeEvent.is_valid());
        }
    }
    ASSERT_TRUE(timedOut) << "the sender never was inside its write";
    EXPECT_TRUE(sender.Finish(10000));
    ASSERT_TRUE(high.WaitForBatches(1));
}

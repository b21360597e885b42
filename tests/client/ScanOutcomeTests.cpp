// How a scan's outcome reaches the control centre when things go wrong on the
// way: a control centre that stops draining while its high queue is full, and
// a progress callback that fails. The queues are served here by a recording
// server that can be told to stall, so the test decides when the region is
// full.

#include "client/BriskoClient.h"
#include "client/ClientTestSupport.h"
#include "client/ScanOutcome.h"
#include "client/FailingAllocation.h"
#include "client/ScanTestSupport.h"
#include "common/ExCommon.h"
#include "ipc/IpcClient.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
constexpr wchar_t kFillChannel[] = L"FILL";

// Serves one queue and keeps the text of every packet. Told to stall, it
// fills its own region as soon as a packet holding the trigger text arrives
// and then stops draining until released or until the stall time has passed.
class RecordingServer : public SMIPCKVR
{
public:
    RecordingServer() : m_release(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~RecordingServer()
    {
        Release();
        Close();
    }

    void StallOn(const std::wstring& trigger, DWORD stallMs)
    {
        CriticalSectionLock lock(m_lock);
        m_trigger = trigger;
        m_stallMs = stallMs;
        m_stalled.store(false);
        ::ResetEvent(m_release.get());
    }
    void Release() { ::SetEvent(m_release.get()); }
    bool Stalled() const { return m_stalled.load(); }

    std::vector<std::wstring> Texts(const std::wstring& channel) const
    {
        CriticalSectionLock lock(m_lock);
        std::vector<std::wstring> texts;
        for (const auto& item : m_items)
        {
            if (item.first == channel)
            {
                texts.push_back(item.second);
            }
        }
        return texts;
    }

protected:
    void OnItemsReceived(const ItemList& items) override
    {
        bool stall = false;
        {
            CriticalSectionLock lock(m_lock);
            for (const ItemProperties* item : items)
            {
                std::wstring text = ItemUnits(item);
                text.erase(text.find_last_not_of(L'\0') + 1);
                const std::wstring channel = ItemChannel(item);
                if (channel == kFillChannel)
                {
                    continue;
                }
                stall = stall || (!m_trigger.empty() && !m_stalled.load() && text.find(m_trigger) != std::wstring::npos);
                m_items.emplace_back(channel, std::move(text));
            }
        }
        if (stall)
        {
            m_stalled.store(true);
            FillRegion();
            ::WaitForSingleObject(m_release.get(), m_stallMs);
        }
    }

private:
    // Writes filler items until the next one no longer fits: what is left is
    // too small for any packet of a scan.
    void FillRegion()
    {
        // Name() carries the "Global\\" prefix that Create adds itself.
        const std::wstring queue = Name().substr(Name().find(L'\\') + 1);
        IpcClient filler;
        if (!filler.Create(kClient, queue, Size()))
        {
            return;
        }
        const std::vector<uint8_t> bytes(512, 0x20);
        bool full = false;
        while (!full && filler.Write(kFillChannel, bytes.data(), bytes.size(), &full))
        {
        }
    }

    mutable CriticalSection m_lock;
    std::vector<std::pair<std::wstring, std::wstring>> m_items;
    std::wstring m_trigger;
    DWORD m_stallMs = 0;
    std::atomic<bool> m_stalled{false};
    UniqueHandle m_release;
};

bool Has(const std::wstring& packet, const std::wstring& key, const std::wstring& value)
{
    return packet.find(L"{\"key\":\"" + key + L"\",\"value\":\"" + value + L"\"}") != std::wstring::npos;
}

size_t Count(const std::vector<std::wstring>& packets, const std::wstring& key, const std::wstring& value)
{
    size_t count = 0;
    for (const std::wstring& packet : packets)
    {
        count += Has(packet, key, value) ? 1 : 0;
    }
    return count;
}

std::wstring Value(const std::wstring& packet, const std::wstring& key)
{
    const std::wstring head = L"{\"key\":\"" + key + L"\",\"value\":\"";
    const size_t start = packet.find(head);
    if (start == std::wstring::npos)
    {
        return L"<absent>";
    }
    const size_t from = start + head.size();
    return packet.substr(from, packet.find(L'"', from) - from);
}

// Both queues served by recording servers instead of the console, the
// simulator as the SDK and the suite laid out for a client.
class ScanOutcomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clienttest::InstalledSuite();
        ASSERT_FALSE(QueueServed(ControlCentreQueues::kHighName) || QueueServed(ControlCentreQueues::kLowName))
            << "a control centre is already running";
        ASSERT_TRUE(high.Create(SMIPCKVR::kServer, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize));
        ASSERT_TRUE(low.Create(SMIPCKVR::kServer, ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize));
        sdk.ClearTrace();
    }

    ScratchFolder scratch{L"scan-outcome"};
    SdkSimulator sdk{scratch};
    LogCapture log{Logger::Instance().LogPath()};
    RecordingServer high;
    RecordingServer low;
    ScanOptions options = scantest::DefaultOptions();
};

// One record that completes the only stage: the chase is a single packet and
// the final 100 follows the finalising packet within milliseconds.
constexpr char kShortScan[] = R"({"scan":{"taskId":"TASK-OUT","progress":[{"category":2,"itemId":301,"current":1,)"
                              R"("total":1,"stage":1,"stageCount":1}]}})";
} // namespace

// The control centre stops draining as the finalising packet arrives, with its
// high queue full: the final 100 and the result are retried until it drains
// again, and each arrives once. A control centre that never drains again
// within the retries is named in an ERROR with the scan.
TEST_F(ScanOutcomeTest, ResultWaitsForAStalledControlCentre)
{
    const struct
    {
        const char* name;
        DWORD stallMs;
        bool delivered;
    } cases[] = {
        {"drains again after 3 s", 3000, true},
        {"stays stalled", INFINITE, false},
    };
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring channel = L"OUT" + std::to_wstring(++round);
        high.StallOn(L"\"value\":\"Finishing the scan\"", c.stallMs);
        sdk.SetScenario(kShortScan);
        void* client = clienttest::Api().Create();
        ASSERT_NE(nullptr, client);
        LogCapture caseLog(Logger::Instance().LogPath());

        const bool result = clienttest::Api().Scan(client, scantest::kToken, channel.c_str(), 3, false, &options);
        EXPECT_FALSE(clienttest::Api().Destroy(client));
        EXPECT_TRUE(high.Stalled());
        high.Release();
        EXPECT_TRUE(result);

        const auto lines = caseLog.NewLines();
        EXPECT_TRUE(Contains(lines, L"SMIPCKVR::WriteW: Out of storage retry attempt #0 for Shared memory"));
        ASSERT_TRUE(WaitUntil([&] { return Count(high.Texts(channel), L"Status", L"Completed") == 1 || !c.delivered; },
                              10000));
        const auto packets = high.Texts(channel);
        ASSERT_FALSE(packets.empty());
        const std::wstring scanId = Value(packets.front(), L"ScanID");
        const std::wstring final100 = L"the final progress packet of scan " + scanId + L" could not be written";
        const std::wstring closing = L"the closing packet of scan " + scanId + L" could not be written";
        if (c.delivered)
        {
            EXPECT_EQ(1u, Count(packets, L"Status", L"Completed"));
            EXPECT_TRUE(Has(packets.back(), L"Status", L"Completed")) << "the result is the last packet";
            EXPECT_LE(1u, Count(packets, L"Progress", L"100"));
            EXPECT_TRUE(Contains(lines, L"Out of storage retry attempt #"));
            EXPECT_FALSE(Contains(lines, final100));
            EXPECT_FALSE(Contains(lines, closing));
        }
        else
        {
            EXPECT_EQ(0u, Count(packets, L"Status", L"Completed"));
            EXPECT_TRUE(Contains(lines, Tagged(4, L"BriskoClient::Scan - " + final100)));
            EXPECT_TRUE(Contains(lines, Tagged(4, L"BriskoClient::Scan - " + closing)));
        }
        high.StallOn(L"", 0);
    }
}

// A progress record whose handling fails (here: memory runs out inside the
// callback) stops the SDK, and the control centre hears of a scanner error,
// not of a scan the user aborted.
TEST_F(ScanOutcomeTest, FailureInsideTheCallbackEndsAsAScannerError)
{
    sdk.SetScenario(R"({"scan":{"taskId":"TASK-CB","progress":[)"
                    R"({"category":2,"itemId":301,"current":1,"total":2,"stage":1,"stageCount":1},)"
                    R"({"delayMs":1500,"category":2,"itemId":301,"current":2,"total":2,"stage":1,"stageCount":1}]}})");
    BriskoClient client;
    ASSERT_TRUE(client.Init());
    sdk.ClearTrace();

    // Once the first record has been handled, the scanning thread's next
    // allocation fails: that is inside the callback for the second record.
    const DWORD scanThread = ::GetCurrentThreadId();
    Thread arm([&] {
        if (WaitUntil([&] { return !sdk.Calls("scan.callback").empty(); }, 20000))
        {
            FailNextAllocationOn(scanThread);
        }
    });
    const std::wstring channel = L"CB1";
    const bool result = client.Scan(scantest::kToken, channel.c_str(), 1, 3, false, &options);
    arm.join();
    FailNextAllocationOn(0);
    client.DeInit();

    EXPECT_FALSE(result);
    const auto callbacks = sdk.Calls("scan.callback");
    ASSERT_EQ(2u, callbacks.size()) << "the second record stopped the scan";
    EXPECT_EQ("0", JsonText(callbacks[1], "result"));

    ASSERT_TRUE(WaitUntil([&] { return Count(high.Texts(channel), L"Status", L"Completed") == 1; }, 10000));
    const std::wstring closing = high.Texts(channel).back();
    EXPECT_TRUE(Has(closing, L"Result", L"Failed"));
    EXPECT_TRUE(Has(closing, L"ErrorMsg", L"Scanner error")) << ExCommon::ToNarrow(closing);
    EXPECT_TRUE(Has(closing, L"Aborted", L"false"));
    const auto lines = log.NewLines();
    EXPECT_TRUE(Contains(lines, Tagged(4, L"ScanCallback - exception while handling a progress record.")));
    EXPECT_TRUE(Contains(lines, Tagged(4, L"BriskoClient::Scan - the progress callback failed; the operation ends "
                                          L"as a scanner error.")));
    EXPECT_FALSE(Contains(lines, L"Scan cancled by user."));
    // Not a cancel: the shown progress is still taken to 100.
    EXPECT_TRUE(Contains(lines, L"BriskoClient::Scan - Will chase from 50 to 100"));
}

TEST(TotalIssues, AddsTheThreeCountsOfTheModeAndHoldsAtTheBounds)
{
    const struct
    {
        const char* name;
        int32_t performance;
        int32_t stability;
        int32_t speed;
        int32_t expected;
    } cases[] = {
        {"small", 10, 20, 30, 60},
        {"exactly the maximum", INT_MAX - 2, 1, 1, INT_MAX},
        {"one beyond", INT_MAX, 1, 0, INT_MAX},
        {"all three at the maximum", INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {"below the minimum", INT_MIN, -1, 0, INT_MIN},
        {"mixed signs", INT_MAX, INT_MIN, 5, 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StatisticsBlock detected{};
        detected.performance.itemsDetected = c.performance;
        detected.stability.itemsDetected = c.stability;
        detected.speed.itemsDetected = c.speed;
        EXPECT_EQ(c.expected, TotalIssues(detected, 1));
        EXPECT_EQ(0, TotalIssues(detected, 2)) << "a clean counts fixed items";

        StatisticsBlock fixed{};
        fixed.performance.itemsFixed = c.performance;
        fixed.stability.itemsFixed = c.stability;
        fixed.speed.itemsFixed = c.speed;
        EXPECT_EQ(c.expected, TotalIssues(fixed, 2));
    }
}

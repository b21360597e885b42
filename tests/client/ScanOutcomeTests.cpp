// How a scan's outcome reaches the control centre when things go wrong on the
// way: a control centre that stops draining while its high queue is full, and
// a progress callback that fails. The queues are served here by a recording
// server that can be told to stall, so the test decides when the region is
// full.

#include "client/BriskoClient.h"
#include "client/ClientTestSupport.h"
#include "client/ScanCallback.h"
#include "client/ScanOutcome.h"
#include "client/FailingAllocation.h"
#include "client/ScanTestSupport.h"
#include "common/ExCommon.h"
#include "ipc/IpcClient.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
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

// A write to the high queue has found it full and is being retried.
constexpr wchar_t kHighRetrying[] =
    L"SMIPCKVR::WriteW: Out of storage retry attempt #0 for Shared memory Global\\CntrlCtrShrMemHighQueue";
} // namespace

// The control centre stops draining as the finalising packet arrives, with its
// high queue full: the final 100 and the result are retried until it drains
// again, and each arrives once. A control centre that never drains again
// within the retries is named in an ERROR with the scan. The test ends the
// stall itself, once it has seen a write retried, so that how fast the
// machine runs decides nothing.
TEST_F(ScanOutcomeTest, ResultWaitsForAStalledControlCentre)
{
    const struct
    {
        const char* name;
        bool delivered;
    } cases[] = {
        {"drains again while the writes are retried", true},
        {"stays stalled", false},
    };
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring channel = L"OUT" + std::to_wstring(++round);
        high.StallOn(L"\"value\":\"Finishing the scan\"", INFINITE);
        sdk.SetScenario(kShortScan);
        void* client = clienttest::Api().Create();
        ASSERT_NE(nullptr, client);
        LogCapture caseLog(Logger::Instance().LogPath());

        Thread releaser;
        if (c.delivered)
        {
            releaser = Thread([&] {
                if (WaitUntil([&] { return Contains(caseLog.NewLines(), kHighRetrying); }, 60000))
                {
                    high.Release();
                }
            });
        }
        const bool result = clienttest::Api().Scan(client, scantest::kToken, channel.c_str(), 3, false, &options);
        releaser.join();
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

namespace
{
// The queue mutex a writer holds for one item; held here, every write to that
// queue waits inside its callback or thread until the test lets go.
class HeldQueueMutex
{
public:
    explicit HeldQueueMutex(const std::wstring& queue)
        : m_mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Global\\Mutex_" + queue).c_str()))
    {
        m_held = m_mutex && ::WaitForSingleObject(m_mutex.get(), 10000) == WAIT_OBJECT_0;
    }
    ~HeldQueueMutex() { Release(); }
    bool Held() const { return m_held; }
    void Release()
    {
        if (m_held)
        {
            ::ReleaseMutex(m_mutex.get());
            m_held = false;
        }
    }

private:
    UniqueHandle m_mutex;
    bool m_held = false;
};
} // namespace

// While the final 100 is retried against a control centre that does not
// drain, a late SDK callback is not held up: it returns while the retries
// still run, so the control centre, released only after it, still receives
// the final 100 and then the result, the last packet of the scan.
TEST_F(ScanOutcomeTest, OutcomeRetriesLeaveTheProgressLockFree)
{
    sdk.SetScenario(kShortScan);
    BriskoClient client;
    ASSERT_TRUE(client.Init());
    high.StallOn(L"\"value\":\"Finishing the scan\"", INFINITE);
    const std::wstring channel = L"LATE1";
    bool result = false;
    Thread scan([&] { result = client.Scan(scantest::kToken, channel.c_str(), 1, 3, false, &options); });
    const bool retrying = WaitUntil([&] { return Contains(log.NewLines(), kHighRetrying); }, 60000);

    ScanCallbackContext late;
    late.client = &client;
    late.channelId = channel;
    late.scanId = "LATE";
    late.mode = 1;
    late.startTime = static_cast<int64_t>(std::time(nullptr));
    ScanProgressRecord record{};
    record.category = kCategoryPerformance;
    record.itemId = 301;
    record.current = record.total = record.stage = record.stageCount = 1;
    const int32_t answer = retrying ? ScanCallback(&record, &late) : -1;
    high.Release();
    scan.join();
    client.DeInit();

    ASSERT_TRUE(retrying) << "the final 100 met a full queue";
    EXPECT_EQ(1, answer);
    EXPECT_TRUE(result);
    const auto lines = log.NewLines();
    EXPECT_FALSE(Contains(lines, L"the final progress packet of scan"));
    EXPECT_FALSE(Contains(lines, L"the closing packet of scan"));
    ASSERT_TRUE(WaitUntil([&] { return Count(high.Texts(channel), L"Status", L"Completed") == 1; }, 10000));
    const auto packets = high.Texts(channel);
    EXPECT_TRUE(Has(packets.back(), L"Status", L"Completed")) << "the result is the last packet";
    EXPECT_LE(1u, Count(packets, L"Progress", L"100"));
}

// A failure inside the callback asks the SDK to stop. The call fails as a
// scanner error only when the SDK did stop (8); an SDK that carried on
// decides the result with its own code.
TEST_F(ScanOutcomeTest, CallbackFailureCountsOnlyWhenTheSdkStopped)
{
    const struct
    {
        const char* name;
        const char* scan;
        bool result;
        const wchar_t* resultKey;
        const wchar_t* resultText;
    } cases[] = {
        {"the SDK stops", R"("code":0)", false, L"ErrorMsg", L"Scanner error"},
        {"the SDK carries on and succeeds", R"("code":0,"ignoreStop":true)", true, L"DisplayMsg", L"Scan complete"},
        {"the SDK carries on and fails", R"("code":5,"ignoreStop":true)", false, L"ErrorMsg", L"Scanner error"},
    };
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdk.SetScenario(std::string(R"({"scan":{"taskId":"TASK-CB",)") + c.scan + R"(,"progress":[)" +
                        R"({"category":2,"itemId":301,"current":1,"total":3,"stage":1,"stageCount":1,"repeat":3}]}})");
        BriskoClient client;
        ASSERT_TRUE(client.Init());
        sdk.ClearTrace();
        LogCapture caseLog(Logger::Instance().LogPath());
        const std::wstring channel = L"CBR" + std::to_wstring(++round);
        bool result = !c.result;
        std::atomic<DWORD> scanThread{0};
        {
            // The first callback waits for the low queue inside its write, so
            // the failure armed meanwhile lands in a callback of this scan.
            HeldQueueMutex lowQueue(ControlCentreQueues::kLowName);
            ASSERT_TRUE(lowQueue.Held());
            Thread scan([&] {
                scanThread = ::GetCurrentThreadId();
                result = client.Scan(scantest::kToken, channel.c_str(), 1, 3, false, &options);
            });
            if (WaitUntil([&] { return Contains(caseLog.NewLines(), L"(*) BriskoClient::Scan - Scanning 3 now"); },
                          30000))
            {
                FailNextAllocationOn(scanThread);
            }
            lowQueue.Release();
        }
        FailNextAllocationOn(0);
        client.DeInit();

        EXPECT_EQ(c.result, result);
        const auto lines = caseLog.NewLines();
        EXPECT_TRUE(Contains(lines, Tagged(4, L"ScanCallback - exception while handling a progress record.")));
        EXPECT_FALSE(Contains(lines, L"Scan cancled by user."));
        ASSERT_TRUE(WaitUntil([&] { return Count(high.Texts(channel), L"Status", L"Completed") == 1; }, 10000));
        const std::wstring closing = high.Texts(channel).back();
        EXPECT_TRUE(Has(closing, L"Result", c.result ? L"Succeeded" : L"Failed"));
        EXPECT_TRUE(Has(closing, c.resultKey, c.resultText)) << ExCommon::ToNarrow(closing);
        EXPECT_TRUE(Has(closing, L"Aborted", L"false"));
    }
}

// Memory running out in the display-message ticker fails its rounds only:
// the host process lives on, the ticker sends again once memory is back, and
// the scan ends as it would have.
TEST_F(ScanOutcomeTest, TickerSurvivesAFailedAllocation)
{
    sdk.SetScenario(R"({"scan":{"taskId":"TASK-TICK","progress":[)"
                    R"({"delayMs":20,"category":2,"itemId":301,"current":0,"total":100000,"stage":1,"stageCount":1,)"
                    R"("repeat":100000}]}})");
    BriskoClient client;
    ASSERT_TRUE(client.Init());
    sdk.ClearTrace();
    const std::wstring channel = L"TICK1";
    std::vector<DWORD> before = ProcessThreads();
    std::atomic<DWORD> scanThread{0};
    bool result = true;
    Thread scan([&] {
        scanThread = ::GetCurrentThreadId();
        result = client.Scan(scantest::kToken, channel.c_str(), 1, 3, false, &options);
    });
    // Once the SDK reports, the keep-alive sender and the ticker run: the
    // threads started since, other than the scan's own.
    bool armed = false;
    if (WaitUntil([&] { return !sdk.Calls("scan.callback").empty(); }, 30000))
    {
        std::vector<DWORD> started;
        for (DWORD thread : ProcessThreads())
        {
            if (thread != scanThread && std::find(before.begin(), before.end(), thread) == before.end())
            {
                started.push_back(thread);
            }
        }
        FailEverySecondAllocationOn(started);
        armed = !started.empty();
    }
    const std::wstring failed = L"BriskoClient::DisplayMsgTicker - the display message could not be sent.";
    const bool survived = armed && WaitUntil([&] { return Contains(log.NewLines(), failed); }, 30000);
    FailNextAllocationOn(0);
    const size_t sentBefore = high.Texts(channel).size();
    const bool tickedAgain =
        survived && WaitUntil([&] { return high.Texts(channel).size() > sentBefore; }, 30000);
    client.CancelScan(L"");
    scan.join();
    FailNextAllocationOn(0);
    client.DeInit();

    ASSERT_TRUE(armed);
    EXPECT_TRUE(survived);
    EXPECT_TRUE(tickedAgain) << "the ticker goes on after a failed round";
    EXPECT_FALSE(result);
    ASSERT_TRUE(WaitUntil([&] { return Count(high.Texts(channel), L"Status", L"Completed") == 1; }, 10000));
    EXPECT_TRUE(Has(high.Texts(channel).back(), L"Aborted", L"true"));
}

// The control centre goes away in the middle of a scan, and the client lets
// its region go. The closing step does not create the high queue again (a
// ticker that outlived its wait may still be writing through it): the
// result's own write maps it, once, and reaches a control centre that came
// back.
TEST_F(ScanOutcomeTest, ClosingStepLeavesAQueueItOpenedToItsWrite)
{
    const std::wstring unmapped =
        L"SMIPCKVR::Client could not open file mapping for queue name : Global\\CntrlCtrShrMemHighQueue";
    int round = 0;
    for (const bool comesBack : {true, false})
    {
        SCOPED_TRACE(comesBack ? "the control centre comes back" : "the control centre stays away");
        sdk.SetScenario(R"({"scan":{"taskId":"TASK-RE","progress":[)"
                        R"({"delayMs":20,"category":2,"itemId":301,"current":0,"total":100000,"stage":1,)"
                        R"("stageCount":1,"repeat":100000}]}})");
        BriskoClient client;
        ASSERT_TRUE(client.Init());
        sdk.ClearTrace();
        LogCapture caseLog(Logger::Instance().LogPath());
        const std::wstring channel = L"RE" + std::to_wstring(++round);
        std::atomic<DWORD> scanThread{0};
        Thread scan([&] {
            scanThread = ::GetCurrentThreadId();
            client.Scan(scantest::kToken, channel.c_str(), 1, 3, false, &options);
        });
        const bool running = WaitUntil([&] { return !sdk.Calls("scan.callback").empty(); }, 30000);
        high.Close();
        const bool letGo = WaitUntil(
            [&] {
                return Contains(caseLog.NewLines(),
                                L"SMIPCKVR::Write: Shared memory Global\\CntrlCtrShrMemHighQueue is not ready.");
            },
            30000);
        const bool back = comesBack && high.Create(SMIPCKVR::kServer, ControlCentreQueues::kHighName,
                                                   ControlCentreQueues::kHighSize);
        client.CancelScan(L"");
        scan.join();
        client.DeInit();

        ASSERT_TRUE(running);
        ASSERT_TRUE(letGo) << "the client let the region go";
        ASSERT_EQ(comesBack, back);
        wchar_t thread[16];
        _snwprintf(thread, 15, L"[T:%5d]", static_cast<int>(scanThread.load()));
        thread[15] = L'\0';
        size_t mappings = 0;
        bool closing = false;
        for (const std::wstring& line : caseLog.NewLines())
        {
            closing = closing || line.find(L"(*) BriskoClient::Scan - Waiting for thread to exit...") != std::wstring::npos;
            mappings += closing && line.find(thread) != std::wstring::npos && line.find(unmapped) != std::wstring::npos;
        }
        EXPECT_TRUE(closing);
        EXPECT_EQ(comesBack ? 0u : 1u, mappings);
        if (comesBack)
        {
            ASSERT_TRUE(WaitUntil([&] { return Count(high.Texts(channel), L"Status", L"Completed") == 1; }, 10000));
            EXPECT_TRUE(Has(high.Texts(channel).back(), L"Aborted", L"true"));
        }
    }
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

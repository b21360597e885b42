// The progress callback as the SDK drives it during a scan: what each record
// turns into on the low queue, and the stage arithmetic behind the overall
// percentage.

#include "client/ScanTestSupport.h"

#include "client/ScanCallback.h"
#include "common/ExCommon.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

using namespace scantest;
using testsupport::JsonText;

TEST(StagePercentageTest, ShareOfTheWholeOperation)
{
    struct Case
    {
        uint32_t current;
        uint32_t total;
        uint32_t stageCount;
        int32_t expected;
    };
    const Case cases[] = {
        {5, 10, 3, 16},                                             // a third of the way at half the stage
        {10, 10, 3, 33},                                            // a full stage of three gives 33, not 33.3
        {3, 10, 3, 10},       {0, 10, 3, 0},       {20, 10, 3, 33}, // past the total: no more than the stage's share
        {UINT_MAX, 1, 3, 33},                                       // and no overflow on the way
        {1, UINT_MAX, 1, 0},  {1, 1, 1, 100},      {1, 2, 1, 50},    {3, 4, 2, 37},  {1, 3, 3, 11},
        {7, 10, 7, 10},       {1, 1, 7, 14},       {99, 100, 1, 99}, {2, 3, 200, 0}, // stages too small for a whole
                                                                                     // percent
        {0, 0, 3, 0},                                                                // no total
        {5, 10, 0, 0},                                                               // no stages
        {0, 0, 0, 0},         {UINT_MAX, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, StagePercentage(c.current, c.total, c.stageCount))
            << c.current << "/" << c.total << " of " << c.stageCount << " stages";
    }
}

TEST(ItemPercentTest, OnlyWholePercentagesAnIntHoldsAreShown)
{
    struct Case
    {
        double itemPercent;
        int32_t shown;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {42.7, 42},    {100.0, 100},       {1.0, 1},       {2147483647.9, INT_MAX}, // cut to an integer
        {0.9, 0},      {0.0, 0},           {-5.5, 0},                               // not above 0
        {1e300, 0},    {2147483648.0, 0},  {-1e300, 0},                             // beyond an int
        {infinity, 0}, {-infinity, 0},     {nan, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.shown, ItemPercentShown(c.itemPercent)) << c.itemPercent;
    }
}

TEST_F(ScanTest, EachRecordBecomesOneLowQueuePacket)
{
    sdk.SetScenario(R"({"scan":{"taskId":"TASK-R1","progress":[
        {"category":0,"itemId":101,"current":10,"total":10,"stage":1,"stageCount":3,"extraInfo":""},
        {"category":4,"itemId":201,"itemPercent":50,"current":10,"total":10,"stage":5,"stageCount":1,
         "extraInfo":"{\"name\":\"k\"}"},
        {"category":1,"itemId":201,"itemPercent":0.9,"current":3,"total":10,"stage":2,"stageCount":3,"extraInfo":"{}"},
        {"category":1,"itemId":201,"current":5,"total":10,"stage":2,"stageCount":3,"extraInfo":"{} and more"},
        {"category":1,"itemId":201,"current":3,"total":10,"stage":2,"stageCount":3},
        {"category":7,"itemId":5,"current":5,"total":10,"stage":2,"stageCount":3},
        {"category":2,"itemId":301,"current":4,"total":0,"stage":3,"stageCount":3,"extraInfo":"{\"name\":\"x\"}"},
        {"category":2,"itemId":301,"itemPercent":42.7,"current":5,"total":10,"stage":3,"stageCount":0},
        {"category":0,"itemId":999,"current":0,"total":10,"stage":9,"stageCount":3,"extraInfo":"not json"},
        {"category":3,"itemId":401,"current":1,"total":1,"stage":3,"stageCount":3,"extraInfo":"{\"name\":5}"},
        {"category":3,"itemId":401,"itemPercent":100.0,"current":10,"total":10,"stage":2,"stageCount":3,
         "extraInfo":"x"},
        {"category":1,"itemId":201,"current":0,"total":0,"stage":9,"stageCount":0,"extraInfo":"[\"name\"]"}]}})");
    const ScanRun run = Call(ScanCall());
    EXPECT_TRUE(run.result);

    struct Expected
    {
        const char* message;
        const char* stage;
        const char* category;
        const char* progress;
    };
    const Expected expected[] = {
        {"Startup programs", "1", "0", "33"},
        {"Registry entries", "2", "1", "43"},
        {"Registry entries", "2", "1", "49"},   // stages 1 and 2 at 33 + 16
        {"Registry entries", "2", "1", "49"},   // counters back to 3 of 10: kept at 16
        {"Other", "2", "7", "49"},              // no such category
        {"Services: x", "3", "2", "49"},        // no total: 0
        {"Services[42%]", "3", "2", "49"},      // no stages: 0
        {"Other: ", "9", "0", "49"},            // no such item; the extra text is no JSON
        {"Junk files: ", "3", "3", "82"},       // "name" is no string
        {"Junk files: [100%]", "2", "3", "99"}, // one character of extra text is read
        {"Registry entries: ", "9", "1", "99"}, // an array is no object
    };
    ASSERT_EQ(12u, run.low.size()) << "one packet per record but the keep-alive, then one chase packet";
    for (size_t i = 0; i < 11; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].message, run.low[i]["DisplayMsg"]);
        EXPECT_EQ(expected[i].stage, run.low[i]["OverAllProgress"]);
        EXPECT_EQ(expected[i].category, run.low[i]["ScanCategory"]);
        EXPECT_EQ(expected[i].progress, run.low[i]["Progress"]);
    }
    EXPECT_EQ("99", run.low[11]["Progress"]);

    const auto callbacks = sdk.Calls("scan.callback");
    ASSERT_EQ(12u, callbacks.size());
    for (const auto& callback : callbacks)
    {
        EXPECT_EQ("1", JsonText(callback, "result"));
    }
    EXPECT_EQ(1u, CountContaining(run.log, Tagged(6, L"Callback data: Keep Alive.")));
    EXPECT_EQ(1u, CountContaining(run.log, L"Progress error"));
    EXPECT_TRUE(Contains(run.log, Tagged(4, L"Progress error: 16 >  10, Desc =   [3/ 10, 2/3]")));
    EXPECT_TRUE(Contains(run.log, Tagged(6, L"Other-Other")));
    EXPECT_TRUE(Contains(run.log, Tagged(6, L"Speed-Other: ")));
    EXPECT_TRUE(Contains(run.log, Tagged(3, L"categoryDescription from extra field = Services: x")));
    EXPECT_EQ(1u, CountContaining(run.log, L"categoryDescription from extra field = Registry entries"));
    EXPECT_FALSE(Contains(run.log, L"categoryDescription from extra field = Startup programs"));
    EXPECT_TRUE(Contains(run.log, Tagged(3, L"BriskoClient::Scan - Will chase from 99 to 100")));
    ::DeleteFileW(ExCommon::ToWide(run.high.back()["ScanReport"], CP_UTF8).c_str());
}

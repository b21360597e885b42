// The control-centre console as a separate process: packets written by
// another process show up in its output file, a second console is refused,
// and its stop event ends it. These use the control centre's real queues.

#include "QueueTestSupport.h"

#include "config/RapidJsonConfig.h"

#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"
#include "ipc/IpcClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>

using namespace queuetest;
using testsupport::CompleteLines;
using testsupport::ScratchFolder;

namespace
{
const std::wstring kHigh = ControlCentreQueues::kHighName;
const std::wstring kLow = ControlCentreQueues::kLowName;

std::wstring ConsolePath()
{
    return testsupport::EnvPath(L"BRISKO_CONTROL_CENTRE");
}

// A console started for one test and stopped through its event.
class Console
{
public:
    Console(const ScratchFolder& scratch, const std::wstring& options)
        : stopEvent(L"Global\\" + UniqueName(L"CcStop")), out(scratch / L"packets.txt"),
          process(Quote(ConsolePath()) + L" " + options + L" --out " + Quote(out) + L" --stop-event " + stopEvent)
    {
    }

    bool Ready() const
    {
        // The console counts as ready only once its stop event exists and both real queues are
        // served, so a packet written earlier than that could find no server. It waits up to 20
        // seconds.
        return WaitUntil([&] { return EventExists(stopEvent) && QueueServed(kHigh) && QueueServed(kLow); }, 20000);
    }
    std::string Output() const { return testsupport::ReadFileBytes(out); }
    bool WaitForOutput(const std::string& text) const
    {
        // Rereads the whole output file on every poll, so text that arrives in pieces is still
        // found within the 10 seconds.
        return WaitUntil([&] { return Output().find(text) != std::string::npos; }, 10000);
    }
    DWORD Stop()
    {
        // Setting the named event asks the console to end, then this waits up to 20 seconds for
        // it. The tests expect 0 back.
        SetNamedEvent(stopEvent);
        return process.Wait(20000);
    }

    std::wstring stopEvent;
    std::wstring out;
    ChildProcess process;
};

std::string Member(const rapidjson::Value& object, const char* name)
{
    const auto it = object.FindMember(name);
    // A missing or non-string member becomes "<absent>", so a check fails with a readable value
    // instead of failing on the lookup.
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string("<absent>");
}

// One JSON line of the console, flattened for the checks.
struct Shown
{
    std::string queue;
    std::string channel;
    std::string subtype;
    std::map<std::string, std::string> pairs;
};

Shown ParseLine(const std::string& line)
{
    Shown shown;
    rapidjson::Document document;
    // A line that is no JSON object with an object "packet" member is reported as a failure and
    // yields an empty Shown, so the checks that follow fail rather than read a missing member.
    if (!JsonGuard::Parse(document, line) || !document.IsObject() || !document.HasMember("packet") ||
        !document["packet"].IsObject())
    {
        ADD_FAILURE() << "not a packet line: " << line;
        return shown;
    }
    shown.queue = Member(document, "queue");
    shown.channel = Member(document, "channel");
    const rapidjson::Value& packet = document["packet"];
    shown.subtype = Member(packet, "subtype");
    EXPECT_EQ("Brisko", Member(packet, "type"));
    EXPECT_EQ("C7", Member(packet, "channelid"));
    for (const rapidjson::Value& pair : packet["keyvallist"].GetArray())
    {
        // If a key appears twice, the later pair replaces the earlier value in the map.
        shown.pairs[Member(pair, "key")] = Member(pair, "value");
    }
    return shown;
}

class ControlCentreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ConsolePath().empty()) << "BRISKO_CONTROL_CENTRE is not set";
        // The tests use the control centre's real queue names, so a running console would take the
        // packets and spoil the counts.
        ASSERT_FALSE(QueueServed(kHigh) || QueueServed(kLow)) << "a control centre is already running";
    }

    ScratchFolder scratch{L"ipc-console"};
    std::wstring peer = Quote(PeerPath());
};
} // namespace

TEST_F(ControlCentreTest, JsonLinesForEveryPacketAndSecondConsoleRefused)
{
    Console console(scratch, L"--json");
    ASSERT_TRUE(console.process.Started());
    ASSERT_TRUE(console.Ready());

    const std::wstring secondOut = scratch / L"second.txt";
    // The first console already serves both queues, so a second one, even with its own stop event,
    // must exit with 2 before creating its output file.
    EXPECT_EQ(2u, testsupport::RunProcess(Quote(ConsolePath()) + L" --json --out " + Quote(secondOut) +
                                              L" --stop-event Global\\" + UniqueName(L"CcOther"),
                                          20000));
    EXPECT_FALSE(ExCommon::Win32FileExists(secondOut));

    ASSERT_EQ(0u, testsupport::RunProcess(peer + L" packets C7"));
    // The packets command writes four packets, so four complete lines means all of them arrived.
    // Partial last lines are not counted.
    ASSERT_TRUE(WaitUntil([&] { return CompleteLines(console.Output()).size() >= 4; }, 10000)) << console.Output();
    std::vector<Shown> high;
    std::vector<Shown> low;
    for (const std::string& line : CompleteLines(console.Output()))
    {
        Shown shown = ParseLine(line);
        EXPECT_EQ("C7", shown.channel);
        (shown.queue == "CntrlCtrShrMemHighQueue" ? high : low).push_back(shown);
    }
    // Both progress packets, the keep-alive and the result are written in that order, and only the
    // second progress packet goes to the low queue. That gives 3 high lines and 1 low line.
    ASSERT_EQ(3u, high.size());
    ASSERT_EQ(1u, low.size());
    EXPECT_EQ("CntrlCtrShrMemLowQueue", low[0].queue);
    EXPECT_EQ("50", low[0].pairs["Progress"]);
    EXPECT_EQ("Scanning registry", low[0].pairs["DisplayMsg"]);
    EXPECT_EQ("ScannerResponse", high[0].subtype);
    EXPECT_EQ("1", high[0].pairs["Progress"]);
    EXPECT_EQ("KeepAlive", high[1].subtype);
    EXPECT_EQ("true", high[1].pairs["KeepAlive"]);
    EXPECT_EQ("Completed", high[2].pairs["Status"]);
    EXPECT_EQ("Succeeded", high[2].pairs["Result"]);
    EXPECT_EQ("7", high[2].pairs["TotalIssues"]);
    EXPECT_EQ("C:\\report.json", high[2].pairs["ScanReport"]);

    EXPECT_EQ(0u, console.Stop());
    EXPECT_FALSE(QueueServed(kHigh) || QueueServed(kLow));
}

TEST_F(ControlCentreTest, ReadableViewShowsProgressAndResult)
{
    Console console(scratch, L"");
    ASSERT_TRUE(console.Ready());
    ASSERT_EQ(0u, testsupport::RunProcess(peer + L" packets C7"));
    ASSERT_TRUE(console.WaitForOutput("Completed: Succeeded, 7 issues")) << console.Output();
    // Each queue has its own listener, so the low queue's packet may be shown
    // after the high queue's result.
    ASSERT_TRUE(console.WaitForOutput("50%  Scanning registry")) << console.Output();
    const std::string output = console.Output();
    // At 50 percent the 30-character bar is 15 '#' then 15 '.'.
    EXPECT_NE(std::string::npos, output.find("[###############...............]  50%  Scanning registry"));
    EXPECT_NE(std::string::npos, output.find("CntrlCtrShrMemLowQueue  channel C7  Brisko/ScannerResponse"));
    EXPECT_NE(std::string::npos, output.find("CntrlCtrShrMemHighQueue  channel C7  Brisko/KeepAlive\n    keep-alive"));
    EXPECT_NE(std::string::npos, output.find("    Scan complete\n"));
    EXPECT_EQ(0u, console.Stop());
}

TEST_F(ControlCentreTest, TextThatIsNoPacketIsShownRaw)
{
    Console console(scratch, L"--json");
    ASSERT_TRUE(console.Ready());
    IpcClient low;
    ASSERT_TRUE(low.Create(SMIPCKVR::kClient, kLow, ControlCentreQueues::kLowSize));
    // 5000 '[' followed by text cannot parse as JSON, so the console must print it with a null
    // packet. The long prefix also makes the item larger than a short packet.
    ASSERT_TRUE(low.WriteW(L"C9", std::wstring(5000, L'[') + L"not json", 0));
    ASSERT_TRUE(console.WaitForOutput("not json")) << console.Output();
    rapidjson::Document document;
    ASSERT_TRUE(JsonGuard::Parse(document, CompleteLines(console.Output()).at(0)));
    EXPECT_TRUE(document["packet"].IsNull());
    EXPECT_EQ("C9", Member(document, "channel"));
    low.Close();
    EXPECT_EQ(0u, console.Stop());
}

TEST_F(ControlCentreTest, UnknownArgumentIsRefused)
{
    // An unknown option ends the console with 1, and it must not have served either queue.
    EXPECT_EQ(1u, testsupport::RunProcess(Quote(ConsolePath()) + L" --bogus", 20000));
    EXPECT_FALSE(QueueServed(kHigh) || QueueServed(kLow));
}

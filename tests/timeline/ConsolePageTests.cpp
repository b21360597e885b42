// The console as a separate process writes the timeline page of what another
// process sent through the real queues, and turns its own packet file into
// the same lanes later; bad arguments and unusable files are refused clearly.

#include "ipc/QueueTestSupport.h"

#include "common/ExCommon.h"
#include "ipc/IpcClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace queuetest;
using testsupport::CompleteLines;
using testsupport::ScratchFolder;

namespace
{
// Empty when the environment variable is unset, and SetUp then stops each test before anything
// runs.
std::wstring ConsolePath()
{
    return testsupport::EnvPath(L"BRISKO_CONTROL_CENTRE");
}

// Returns the console's exit code, or 0xFFFFFFFF when it could not start or ran past 60 s, so a
// hang fails the comparison instead of blocking the run.
DWORD RunConsole(const std::wstring& arguments)
{
    return testsupport::RunProcess(Quote(ConsolePath()) + L" " + arguments, 60000);
}

// The facts the browser test reads too, as the page's attributes carry them.
std::string LaneAttributes(const char* channel, int reached, const char* result, int packets)
{
    // The expected opening of a lane's section tag. Every lane here must carry ScanID SCAN-1, and
    // the trailing space means data-packets must be followed by a further attribute.
    return std::string("<section class=\"lane\" data-channel=\"") + channel + "\" data-scan=\"SCAN-1\" " +
           "data-progress-reached=\"" + std::to_string(reached) + "\" data-result=\"" + result + "\" data-packets=\"" +
           std::to_string(packets) + "\" ";
}

std::string QueueRow(const std::string& queue, int count)
{
    return "<tr data-queue=\"" + queue + "\"><th>" + queue + "</th><td class=\"count\">" + std::to_string(count) +
           "</td></tr>";
}

class ConsolePageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ConsolePath().empty()) << "BRISKO_CONTROL_CENTRE is not set";
        // Both queues must be free so that the packets the peer sends reach the console started
        // here.
        ASSERT_FALSE(QueueServed(ControlCentreQueues::kHighName) || QueueServed(ControlCentreQueues::kLowName))
            << "a control centre is already running";
    }

    ScratchFolder scratch{L"timeline-console"};
};
} // namespace

TEST_F(ConsolePageTest, LivePageShowsEachChannelsScanAndThePacketFileGivesTheSameLanes)
{
    // A unique name per run, in the Global namespace so that the console and the test see the same
    // event.
    const std::wstring stop = L"Global\\" + UniqueName(L"TlStop");
    const std::wstring packets = scratch / L"packets.jsonl";
    const std::wstring live = scratch / L"live.html";
    ChildProcess console(Quote(ConsolePath()) + L" --json --out " + Quote(packets) + L" --html " + Quote(live) +
                         L" --stop-event " + stop);
    // The stop event's appearance is taken as the sign that the console is up, and the peers are
    // only started after it exists.
    ASSERT_TRUE(WaitUntil([&] { return testsupport::EventExists(stop); }, 20000));
    ASSERT_EQ(0u, testsupport::RunProcess(Quote(PeerPath()) + L" packets C7"));
    ASSERT_EQ(0u, testsupport::RunProcess(Quote(PeerPath()) + L" packets C8"));
    // Eight complete lines, four per channel as data-packets expects. CompleteLines ignores a last
    // line the console is still writing.
    ASSERT_TRUE(WaitUntil([&] { return CompleteLines(testsupport::ReadFileBytes(packets)).size() == 8; }, 10000));
    // Setting the event ends the live run, and the page is only read after the console has exited
    // with 0.
    ASSERT_TRUE(SetNamedEvent(stop));
    ASSERT_EQ(0u, console.Wait(20000));

    const std::string page = testsupport::ReadFileBytes(live);
    EXPECT_NE(std::string::npos, page.find(LaneAttributes("C7", 50, "Succeeded", 4))) << page;
    EXPECT_NE(std::string::npos, page.find(LaneAttributes("C8", 50, "Succeeded", 4)));
    // These are queue totals over both channels: three high and one low packet per lane give 6 and
    // 2.
    EXPECT_NE(std::string::npos, page.find(QueueRow("CntrlCtrShrMemHighQueue", 6)));
    EXPECT_NE(std::string::npos, page.find(QueueRow("CntrlCtrShrMemLowQueue", 2)));
    EXPECT_NE(std::string::npos, page.find("<td class=\"report\">C:\\report.json</td>"));
    EXPECT_NE(std::string::npos, page.find("timed by arrival at the console"));

    const std::wstring converted = scratch / L"converted.html";
    // The packet file turned into a page later must give the same lane facts, with its own note on
    // where the times come from instead of the live run's.
    ASSERT_EQ(0u, RunConsole(L"--from-json " + Quote(packets) + L" --html " + Quote(converted)));
    const std::string later = testsupport::ReadFileBytes(converted);
    EXPECT_NE(std::string::npos, later.find(LaneAttributes("C7", 50, "Succeeded", 4))) << later;
    EXPECT_NE(std::string::npos, later.find(LaneAttributes("C8", 50, "Succeeded", 4)));
    EXPECT_NE(std::string::npos, later.find(QueueRow("CntrlCtrShrMemHighQueue", 6)));
    EXPECT_NE(std::string::npos, later.find("read from a packet file"));
}

TEST_F(ConsolePageTest, BadArgumentsAndUnusableFilesAreRefused)
{
    const std::wstring packets = scratch / L"packets.jsonl";
    // An empty but existing packet file, so that in each case only the other arguments can be at
    // fault.
    testsupport::WriteFileBytes(packets, "");
    const std::wstring page = scratch / L"page.html";
    const std::wstring noFolder = scratch / L"absent\\page.html";
    // Each case pairs arguments with the expected exit code: 1 for a missing or conflicting
    // argument, 5 for an input file that cannot be opened, and 4 for a page in a folder that does
    // not exist, in conversion and live runs alike.
    const struct
    {
        std::wstring arguments;
        DWORD exitCode;
    } cases[] = {
        {L"--from-json " + Quote(packets), 1},
        {L"--html", 1},
        {L"--from-json " + Quote(packets) + L" --html " + Quote(page) + L" --json", 1},
        {L"--from-json " + Quote(scratch / L"absent.jsonl") + L" --html " + Quote(page), 5},
        {L"--from-json " + Quote(packets) + L" --html " + Quote(noFolder), 4},
        {L"--html " + Quote(noFolder) + L" --stop-event Global\\" + UniqueName(L"TlNever"), 4},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.exitCode, RunConsole(c.arguments)) << ExCommon::ToNarrow(c.arguments);
        // A refused run never writes the page, and none leaves a server holding the high queue
        // behind.
        EXPECT_FALSE(ExCommon::Win32FileExists(page)) << ExCommon::ToNarrow(c.arguments);
        EXPECT_FALSE(QueueServed(ControlCentreQueues::kHighName));
    }
    // An empty packet file is still a run: a page with no lanes.
    ASSERT_EQ(0u, RunConsole(L"--from-json " + Quote(packets) + L" --html " + Quote(page)));
    EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(page).find("0 packets, 0 scans"));
}

// The timeline in one process: scans told apart by channel and ScanID, the
// kinds of packet counted, silences found, the page drawn safely and within
// bounds, and the console's JSON view read back. The packets are made by the
// library's own packet classes and put in lines by the console's own printer.

#include "PacketFile.h"
#include "PacketPrinter.h"
#include "Timeline.h"
#include "TimelinePage.h"

#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"
#include "ipc/GenericPacket.h"
#include "ipc/GenericPacketW.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::ScratchFolder;

namespace
{
// Queue names passed to the printer and the timeline; the expected counts and table rows below use
// the same spelling.
const wchar_t kHigh[] = L"CntrlCtrShrMemHighQueue";
const wchar_t kLow[] = L"CntrlCtrShrMemLowQueue";

// One scan's packets as the scan driver makes them.
class ScanScript
{
public:
    // Keeps one response packet and changes it in place. Every method returns the whole packet
    // after its change, so keys set earlier, such as DisplayMsg or CreationTime, ride along in
    // every later packet.
    ScanScript(std::wstring channel, std::string scanId, int mode = 1)
        : m_channel(std::move(channel)), m_scanId(std::move(scanId)), m_mode(mode)
    {
    }

    std::wstring Progress(int stage, int progress, const std::wstring& message, int elapsed)
    {
        // Stage, progress, message, channel and elapsed seconds vary; the other arguments stay
        // fixed for all packets of the script.
        m_packet.SetProgressInfo(m_scanId, 1, m_mode, stage, 0, progress, message, m_channel, elapsed);
        return m_packet.GetJDocument();
    }
    // The driver's finalising packet, once the optimiser has returned.
    std::wstring Finalise(const std::wstring& message, int progress)
    {
        // DisplayMsg is set first and Progress second, and only the packet after both changes is
        // returned. The finalising packet therefore carries the message and the optimiser's last
        // figure together.
        m_packet.AddKeyValue(L"DisplayMsg", std::wstring_view(message));
        return Set(L"Progress", progress);
    }
    std::wstring Closing(bool succeeded, bool aborted, const std::wstring& message, const std::wstring& stats,
                         int issues, int32_t endedAt)
    {
        // The result fields go in first and CreationTime last, so the closing packet carries the
        // end stamp rather than the start stamp set earlier.
        m_packet.SetScanResult(m_scanId, m_channel, succeeded, 1, m_mode, message, stats, L"C:\\Temp\\r.json", issues,
                               aborted);
        return Set(L"CreationTime", endedAt);
    }
    // The display-message ticker: one more dot, or none after three.
    std::wstring Tick()
    {
        // Works on the message left in the packet: Starting becomes Starting., then Starting..,
        // then Starting..., then Starting again. A real message that already holds three dots,
        // such as Junk files..., loses them on the next tick.
        std::wstring message = m_packet.GetValue(L"DisplayMsg");
        const size_t dots = message.find(L"...");
        message = dots != std::wstring::npos ? message.substr(0, dots) : message + L".";
        m_packet.AddKeyValue(L"DisplayMsg", std::wstring_view(message));
        return m_packet.GetJDocument();
    }
    std::wstring Set(const wchar_t* key, int32_t value)
    {
        m_packet.AddKeyValue(std::wstring_view(key), value);
        return m_packet.GetJDocument();
    }
    std::wstring Result(bool succeeded, const std::wstring& message, int issues)
    {
        // Unlike Closing, this always uses mode 1, fixed statistics and not aborted, and it leaves
        // CreationTime as it was.
        m_packet.SetScanResult(m_scanId, m_channel, succeeded, 1, 1, message, L"{\"Junk\":7}", L"C:\\Temp\\r.json",
                               issues, false);
        return m_packet.GetJDocument();
    }
    std::wstring KeepAlive() const
    {
        // Built from a separate keep-alive packet for the channel, so it neither reads nor changes
        // the scan's packet.
        return ExCommon::ToWide(KeepAlivePacket(ExCommon::ToNarrow(m_channel)).GetJDocument());
    }
    const std::wstring& Channel() const { return m_channel; }

private:
    std::wstring m_channel;
    std::string m_scanId;
    int m_mode;
    BriskoScanResponsePacket m_packet;
};

// One record line as the console writes it. Tests below rely on it ending in a single newline,
// which they strip or precede with a carriage return.
std::string Line(const wchar_t* queue, const std::wstring& channel, const std::wstring& packet)
{
    return PacketPrinter::FormatJson(queue, channel, packet);
}

// As the live console adds a packet: parsed, with its arrival.
void Arrive(Timeline& timeline, const wchar_t* queue, const std::wstring& channel, const std::wstring& packet,
            int64_t arrivalMs)
{
    // Text that does not parse reaches the timeline as a null document. It is still counted as a
    // packet but belongs to no scan.
    rapidjson::Document document;
    const bool parsed = JsonGuard::Parse(document, ExCommon::ToNarrow(packet, CP_UTF8));
    timeline.Add(ExCommon::ToNarrow(queue), ExCommon::ToNarrow(channel), parsed ? &document : nullptr, arrivalMs);
}

size_t Count(const std::string& text, const std::string& part)
{
    // Counts occurrences that do not overlap, stepping past each match.
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

uint64_t Kind(const TimelineLane& lane, int kind)
{
    // Indexes the lane's per-kind counters with a TimelineKinds constant.
    return lane.kindCounts[kind];
}
} // namespace

TEST(TimelineTest, LanesByChannelAndScanWithKeepAlivesOnTheirChannel)
{
    // Arrivals come every 10 ms on three channels. Scan A on C7 takes the keep-alive at 10 that
    // came before its first packet, progress from both queues, the late 95 and the result: 6
    // packets, 4 high and 2 low.
    Timeline timeline;
    ScanScript first(L"C7", "SCAN-A");
    ScanScript other(L"C8", "SCAN-B");
    ScanScript second(L"C7", "SCAN-C");
    int64_t t = 0;
    // The keep-alive sender may speak before the scan's first packet.
    Arrive(timeline, kHigh, L"C7", first.KeepAlive(), t += 10);
    Arrive(timeline, kHigh, L"C7", first.Progress(0, 1, L"Starting", 0), t += 10);
    Arrive(timeline, kHigh, L"C8", other.Progress(0, 1, L"Starting", 0), t += 10);
    Arrive(timeline, kLow, L"C7", first.Progress(1, 40, L"Registry", 1), t += 10);
    Arrive(timeline, kHigh, L"C8", other.KeepAlive(), t += 10);
    Arrive(timeline, kLow, L"C8", other.Progress(1, 70, L"Junk", 1), t += 10);
    Arrive(timeline, kHigh, L"C7", first.Set(L"Progress", 100), t += 10);
    // The low queue's listener may hand over the chase after the high queue's 100.
    Arrive(timeline, kLow, L"C7", first.Set(L"Progress", 95), t += 10);
    Arrive(timeline, kHigh, L"C7", first.Result(true, L"Done", 3), t += 10);
    // Not JSON: it is counted among the 12 packets but lies outside every scan.
    Arrive(timeline, kLow, L"C9", L"[not a packet", t += 10);
    Arrive(timeline, kHigh, L"C7", second.KeepAlive(), t += 10); // before the next scan on C7
    Arrive(timeline, kHigh, L"C7", second.Progress(0, 1, L"Again", 0), t += 10);

    const auto& lanes = timeline.Lanes();
    // Lanes keep the order of first appearance; the second scan on C7 gets its own lane because
    // its ScanID differs.
    ASSERT_EQ(3u, lanes.size());
    EXPECT_EQ("C7", lanes[0].channel);
    EXPECT_EQ("SCAN-A", lanes[0].scanId);
    EXPECT_EQ("SCAN-B", lanes[1].scanId);
    EXPECT_EQ("SCAN-C", lanes[2].scanId);

    EXPECT_EQ(6u, lanes[0].packets);
    EXPECT_EQ(4u, lanes[0].queueCounts.at("CntrlCtrShrMemHighQueue"));
    EXPECT_EQ(2u, lanes[0].queueCounts.at("CntrlCtrShrMemLowQueue"));
    EXPECT_EQ(1u, Kind(lanes[0], TimelineKinds::kKeepAlive));
    EXPECT_EQ(1u, Kind(lanes[0], TimelineKinds::kResult));
    // reachedProgress keeps the highest figure seen and lastProgress the latest, so the late 95
    // does not undo the 100.
    EXPECT_EQ(100, lanes[0].reachedProgress);
    EXPECT_EQ(95, lanes[0].lastProgress);
    EXPECT_TRUE(lanes[0].closed);
    EXPECT_EQ("Succeeded", lanes[0].result.at("Result"));
    EXPECT_EQ("3", lanes[0].result.at("TotalIssues"));
    EXPECT_EQ("C:\\Temp\\r.json", lanes[0].result.at("ScanReport"));
    EXPECT_EQ(10, lanes[0].firstMs);

    EXPECT_EQ(3u, lanes[1].packets);
    EXPECT_EQ(1u, Kind(lanes[1], TimelineKinds::kKeepAlive));
    EXPECT_EQ(70, lanes[1].reachedProgress);
    EXPECT_FALSE(lanes[1].closed);

    // The keep-alive at 110 follows the closed scan A and goes to the next scan on C7, giving lane
    // 2 two packets.
    EXPECT_EQ(2u, lanes[2].packets);
    EXPECT_EQ(1u, Kind(lanes[2], TimelineKinds::kKeepAlive));

    // The totals of 8 high and 4 low make the 12, the unparsed line included.
    EXPECT_EQ(12u, timeline.Packets());
    EXPECT_EQ(1u, timeline.OutsideScans());
    EXPECT_EQ(8u, timeline.QueueCounts().at("CntrlCtrShrMemHighQueue"));
    EXPECT_EQ(4u, timeline.QueueCounts().at("CntrlCtrShrMemLowQueue"));
}

TEST(TimelineTest, TickerIsToldFromStatusPacketsAndMessagesFromTheirDots)
{
    // Arrivals are one second apart, so the eighth packet arrives at 8000 ms.
    Timeline timeline;
    ScanScript scan(L"C7", "S");
    int64_t t = 0;
    Arrive(timeline, kHigh, L"C7", scan.Progress(0, 1, L"Starting", 0), t += 1000);      // status
    Arrive(timeline, kHigh, L"C7", scan.Tick(), t += 1000);                              // ticker
    Arrive(timeline, kLow, L"C7", scan.Progress(1, 30, L"Registry", 2), t += 1000);      // progress
    Arrive(timeline, kHigh, L"C7", scan.Tick(), t += 1000);                              // ticker
    Arrive(timeline, kHigh, L"C7", scan.Tick(), t += 1000);                              // ticker
    Arrive(timeline, kHigh, L"C7", scan.Tick(), t += 1000);                              // ticker, three dots
    Arrive(timeline, kHigh, L"C7", scan.Tick(), t += 1000);                              // ticker, none again
    Arrive(timeline, kLow, L"C7", scan.Progress(2, 60, L"Junk files...", 6), t += 1000); // a message with dots
    Arrive(timeline, kHigh, L"C7", scan.Set(L"Progress", 100), t += 1000);               // status: the final 100
    Arrive(timeline, kHigh, L"C7", scan.Tick(), t += 1000);                              // ticker

    const TimelineLane& lane = timeline.Lanes().at(0);
    // Two progress packets (Registry, Junk files), two status packets (the stage-0 opening and the
    // final 100) and six tickers make the ten.
    EXPECT_EQ(2u, Kind(lane, TimelineKinds::kProgress));
    EXPECT_EQ(2u, Kind(lane, TimelineKinds::kStatus));
    EXPECT_EQ(6u, Kind(lane, TimelineKinds::kTicker));
    EXPECT_EQ(6u, lane.tickerMarks.size());
    // Only real messages are listed: ticker copies add none, and the dots a real message ends with
    // are dropped.
    ASSERT_EQ(3u, lane.messages.size());
    EXPECT_EQ("Starting", lane.messages[0].second);
    EXPECT_EQ("Registry", lane.messages[1].second);
    EXPECT_EQ("Junk files", lane.messages[2].second);
    // Stages 0, 1 and 2 are recorded; stage 2 starts with the Junk files packet at 8000 ms.
    ASSERT_EQ(3u, lane.stages.size());
    EXPECT_EQ(2, lane.stages[2].second);
    EXPECT_EQ(8000, lane.stages[2].first);
}

TEST(TimelineTest, SilenceLongerThanTheKeepAlivePeriodIsAGap)
{
    Timeline timeline;
    ScanScript scan(L"C7", "S");
    // The expected page text implies a period of 30000 ms: the gap of period + 1 shows as 30001
    // ms, starting 30.0 s after the first packet at 500.
    const int64_t period = Timeline::kKeepAlivePeriodMs;
    Arrive(timeline, kHigh, L"C7", scan.Progress(0, 1, L"Starting", 0), 500);
    Arrive(timeline, kHigh, L"C7", scan.KeepAlive(), 500 + period); // exactly the period: no gap
    // One millisecond more than the period gives a gap that starts at 500 + period and lasts
    // period + 1.
    Arrive(timeline, kLow, L"C7", scan.Progress(1, 50, L"Registry", 71), 500 + 2 * period + 1);
    Arrive(timeline, kHigh, L"C7", scan.Tick(), 500 + 2 * period + 1001);

    const TimelineLane& lane = timeline.Lanes().at(0);
    ASSERT_EQ(1u, lane.gaps.size());
    EXPECT_EQ(500 + period, lane.gaps[0].first);
    EXPECT_EQ(period + 1, lane.gaps[0].second);
    const std::string page = RenderTimelinePage(timeline);
    EXPECT_NE(std::string::npos, page.find("<li data-gap-ms=\"30001\">no packet for 30.0 s from 30.0 s</li>"));
    // Exactly one gap is drawn; the one-second step before the last tick is not a gap.
    EXPECT_EQ(1u, Count(page, "<rect class=\"gap\""));
}

// A packet file has no arrival times: the scan's own elapsed seconds give the
// axis, and a jump in them says nothing about silence (the ticker may have
// spoken every second meanwhile).
TEST(TimelineTest, PacketFileTimesComeFromElapsedSecondsAndShowNoGaps)
{
    Timeline timeline;
    ScanScript scan(L"C7", "S");
    // Elapsed 0 and then 100 seconds make the axis run from 0 to 100000 ms. The tick, which still
    // carries TimeElapsed 100, is marked at 100000 with no gap before it.
    AddPacketLine(Line(kHigh, L"C7", scan.Progress(0, 1, L"Starting", 0)), timeline);
    AddPacketLine(Line(kLow, L"C7", scan.Progress(1, 50, L"Registry", 100)), timeline);
    AddPacketLine(Line(kHigh, L"C7", scan.Tick()), timeline);
    AddPacketLine(Line(kHigh, L"C7", scan.Result(true, L"Done", 1)), timeline);

    ASSERT_FALSE(timeline.HasArrivalTimes());
    const TimelineLane& lane = timeline.Lanes().at(0);
    EXPECT_TRUE(lane.gaps.empty());
    EXPECT_EQ(0, lane.firstMs);
    EXPECT_EQ(100000, lane.lastMs);
    EXPECT_EQ(100000, lane.tickerMarks.at(0));
    const std::string page = RenderTimelinePage(timeline);
    // The page says instead that silences cannot be judged without arrival times.
    EXPECT_NE(std::string::npos, page.find("gaps cannot be told"));
}

// TimeElapsed is another process's text: no figure may overflow the clock.
TEST(TimelineTest, ElapsedSecondsBeyondAnyScanAreNoTime)
{
    Timeline timeline;
    ScanScript scan(L"C7", "S");
    // The opening packet's 7 elapsed seconds set the lane's end to 7000 ms.
    AddPacketLine(Line(kHigh, L"C7", scan.Progress(0, 1, L"Starting", 7)), timeline);
    for (const wchar_t* elapsed : {L"9223372036854775807", L"-5", L"12abc", L"99999999999999"})
    {
        // The packet spells the pair as key then value, so the zero written by Set is swapped for
        // each raw figure as text: the largest 64-bit integer, a negative, trailing letters and a
        // fourteen-digit figure.
        const std::wstring zero = L"\"TimeElapsed\",\"value\":\"0\"";
        std::wstring packet = scan.Set(L"TimeElapsed", 0);
        packet.replace(packet.find(zero), zero.size(), L"\"TimeElapsed\",\"value\":\"" + std::wstring(elapsed) + L"\"");
        AddPacketLine(Line(kLow, L"C7", packet), timeline);
    }
    const TimelineLane& lane = timeline.Lanes().at(0);
    // All five packets count, but none of the four figures moves the lane's end from 7000 ms.
    EXPECT_EQ(5u, lane.packets);
    EXPECT_EQ(7000, lane.lastMs);
}

TEST(TimelineTest, PacketFileLinesThatAreNoRecordAreCountedNotFatal)
{
    ScratchFolder scratch(L"timeline-file");
    ScanScript scan(L"C7", "S");
    // The lines are: a valid record, text that is not JSON, a record without channel or packet, an
    // empty line, a record whose packet is broken, a valid record ending in CRLF, and a last
    // record with no newline.
    std::string file = Line(kHigh, L"C7", scan.Progress(0, 1, L"Starting", 0));
    file += "not json at all\n";
    file += "{\"queue\":\"CntrlCtrShrMemLowQueue\"}\n"; // no channel, no packet
    file += "\n";
    file += Line(kLow, L"C9", L"[[[ broken"); // a record whose item was no packet
    std::string crlf = Line(kLow, L"C7", scan.Progress(1, 40, L"Registry", 1));
    // The carriage return goes just before the closing newline.
    crlf.insert(crlf.size() - 1, "\r");
    file += crlf;
    std::string last = Line(kHigh, L"C7", scan.Result(false, L"Scanner error", 0));
    last.pop_back(); // the last line has no line end
    file += last;
    testsupport::WriteFileBytes(scratch / L"packets.jsonl", file);

    Timeline timeline;
    DWORD error = 0;
    ASSERT_TRUE(ReadPacketFile(scratch / L"packets.jsonl", timeline, error));
    // The unreadable lines are the non-JSON text and the record without channel or packet; the
    // empty line counts as neither. The four packets include the broken one, which falls outside
    // any scan.
    EXPECT_EQ(2u, timeline.UnreadableLines());
    EXPECT_EQ(4u, timeline.Packets());
    EXPECT_EQ(1u, timeline.OutsideScans());
    ASSERT_EQ(1u, timeline.Lanes().size());
    // The 40 shows that the CRLF line was read, and the Failed result shows that the unterminated
    // last line was read.
    EXPECT_EQ(40, timeline.Lanes()[0].reachedProgress);
    EXPECT_EQ("Failed", timeline.Lanes()[0].result.at("Result"));
    EXPECT_EQ("Scanner error", timeline.Lanes()[0].result.at("ErrorMsg"));

    // A missing file returns false and leaves the Windows error code in error.
    EXPECT_FALSE(ReadPacketFile(scratch / L"absent.jsonl", timeline, error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
}

// What packets carry is text from another process: it must stay text.
TEST(TimelinePageTest, TextFromPacketsCannotBecomeMarkup)
{
    Timeline timeline;
    // The channel, ScanID, message and error text all carry markup. The page must hold them only
    // as escaped text, with non-ASCII characters kept as UTF-8.
    const std::wstring channel = L"C\"><script>x()</script>";
    ScanScript scan(channel, "S'<img src=http://example.invalid/a>");
    Arrive(timeline, kHigh, channel, scan.Progress(0, 1, L"<script>alert(1)</script>\u00e9t\u00e9", 0), 1);
    Arrive(timeline, kHigh, channel, scan.Result(false, L"</td><a href=\"https://example.invalid\">x</a>", 0), 2);
    const std::string page = RenderTimelinePage(timeline);

    EXPECT_EQ(std::string::npos, page.find("<script"));
    EXPECT_EQ(std::string::npos, page.find("<img"));
    EXPECT_EQ(std::string::npos, page.find("<a "));
    EXPECT_NE(std::string::npos, page.find("&lt;script&gt;alert(1)&lt;/script&gt;\xc3\xa9t\xc3\xa9"));
    EXPECT_NE(std::string::npos, page.find("data-channel=\"C&quot;&gt;&lt;script&gt;"));
    // The page also limits what it may load through its Content-Security-Policy meta tag: no
    // source at all except inline style.
    EXPECT_NE(std::string::npos, page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                           "style-src 'unsafe-inline'\">"));
}

// A long label is cut at a character, never inside one.
TEST(TimelinePageTest, LongLabelIsCutAtACharacterBoundary)
{
    Timeline timeline;
    ScanScript scan(L"C7", "S");
    // 27 ASCII letters are followed by two two-byte characters. The expected label keeps the
    // letters, drops both é characters whole, and ends with an ellipsis right before the title
    // element.
    Arrive(timeline, kHigh, L"C7", scan.Progress(0, 1, std::wstring(27, L'a') + L"\u00e9\u00e9 and more", 0), 1);
    const std::string page = RenderTimelinePage(timeline);
    EXPECT_NE(std::string::npos, page.find(">" + std::string(27, 'a') + "\xe2\x80\xa6<title>"));
}

// The drawing is bounded by the page's width, the counts stay exact.
TEST(TimelinePageTest, HundredThousandRecordsDrawThinButCountExactly)
{
    Timeline timeline;
    ScanScript scan(L"C7", "LONG");
    Arrive(timeline, kHigh, L"C7", scan.Progress(0, 1, L"Starting", 0), 0);
    // 100000 records: every tenth is a ticker on the high queue (10000), and the rest are progress
    // on the low queue (90000). They cover stages 1 to 4 and progress 0 to 99, with arrivals 10 ms
    // apart.
    for (int i = 0; i < 100000; ++i)
    {
        const std::wstring message = L"Item " + std::to_wstring(i);
        Arrive(timeline, i % 10 == 0 ? kHigh : kLow, L"C7",
               i % 10 == 0 ? scan.Tick() : scan.Progress(1 + i / 25000, i / 1000, message, i / 100), 1 + i * 10);
    }
    Arrive(timeline, kHigh, L"C7", scan.Result(true, L"Done", 5), 1000001);
    const std::string page = RenderTimelinePage(timeline);

    // The opening packet and the result bring the lane to 100002 packets.
    EXPECT_NE(std::string::npos, page.find("data-packets=\"100002\""));
    EXPECT_NE(std::string::npos, page.find("<tr data-queue=\"CntrlCtrShrMemLowQueue\"><th>CntrlCtrShrMemLowQueue</th>"
                                           "<td class=\"count\">90000</td>"));
    EXPECT_NE(std::string::npos, page.find("<tr data-kind=\"ticker\"><th>ticker</th><td class=\"count\">10000</td>"));
    const std::string start = "<polyline class=\"line\" points=\"";
    const size_t begin = page.find(start);
    ASSERT_NE(std::string::npos, begin);
    const std::string points = page.substr(begin + start.size(), page.find('"', begin + start.size()) - begin);
    // The line has one comma per point. At most 4 × 913 points and at least 900 keep it thinned
    // yet still drawn across.
    EXPECT_LE(Count(points, ","), 4u * 913);
    EXPECT_GE(Count(points, ","), 900u); // still a line across the whole width
    // Fewer than 100 message labels are drawn, while the summary still counts all 90001 messages:
    // 90000 progress items plus Starting.
    EXPECT_LT(Count(page, "<text class=\"msg\""), 100u);
    EXPECT_NE(std::string::npos, page.find("90001 display messages ("));
    EXPECT_LT(page.size(), 400u * 1024);
}

// Not a speed assertion: the figure is printed for the reader of the log.
TEST(TimelinePageTest, PacketFileOfHundredThousandPacketsPrintsItsDrawingTime)
{
    ScratchFolder scratch(L"timeline-figure");
    ScanScript scan(L"C7", "LONG");
    std::string file;
    // About 600 bytes are reserved per line, so the string does not keep reallocating while 100000
    // lines are built.
    file.reserve(100000 * 600);
    for (int i = 0; i < 100000; ++i)
    {
        file += i % 10 == 0 ? Line(kHigh, L"C7", scan.Tick())
                            : Line(kLow, L"C7", scan.Progress(1 + i / 25000, i / 1000, L"Item", i / 100));
    }
    testsupport::WriteFileBytes(scratch / L"long.jsonl", file);

    // Wall time on a busy machine says little; this thread's own time is the figure to compare.
    const auto cpuMs = []
    {
        // FILETIME counts 100 ns units, so dividing by 10000 gives milliseconds; kernel and user
        // time are then added.
        FILETIME created, exited, kernel, user;
        ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
        const auto ms = [](const FILETIME& time)
        { return ((static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000; };
        return ms(kernel) + ms(user);
    };
    // Wall time from the performance counter covers only reading the file and drawing the page,
    // not writing the file.
    LARGE_INTEGER frequency = {}, start = {}, end = {};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    const int64_t cpuStart = cpuMs();
    Timeline timeline;
    DWORD error = 0;
    ASSERT_TRUE(ReadPacketFile(scratch / L"long.jsonl", timeline, error));
    const std::string page = RenderTimelinePage(timeline);
    ::QueryPerformanceCounter(&end);
    const int64_t cpu = cpuMs() - cpuStart;
    EXPECT_EQ(100000u, timeline.Packets());
    // Only the packet count is asserted; both times are printed.
    std::printf("[  FIGURE  ] timeline: %u packets (%u MB of lines) read and drawn in %lld ms (%lld ms of CPU)\n",
                100000u, static_cast<unsigned>(file.size() >> 20),
                static_cast<long long>((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart),
                static_cast<long long>(cpu));
}

namespace
{
// The demo scan's own stamps: 2026-12-13 16:22:57 and 16:23:02 UTC.
constexpr int32_t kStarted = 1797178977;
// Five seconds after kStarted; Closing stamps the closing packet with it.
constexpr int32_t kEnded = 1797178982;
// Statistics text passed to Closing. The scan run expects its speed row and its start stamp to
// appear on the page.
const wchar_t kDemoStats[] =
    L"{\"lastScanType\":1,\"lastScanFinished\":true,\"stLastScanTime\":1797178978,\"stLastScanEndTime\":1797178981,"
    L"\"statistics\":{\"performance\":{\"itemsDetected\":3,\"itemsFixed\":0},\"stability\":{\"itemsDetected\":2,"
    L"\"itemsFixed\":0},\"speed\":{\"itemsDetected\":4,\"itemsFixed\":0}},\"allTimeStatistics\":{\"performance\":"
    L"{\"itemsDetected\":28,\"itemsFixed\":19},\"stability\":{\"itemsDetected\":16,\"itemsFixed\":11},\"speed\":"
    L"{\"itemsDetected\":35,\"itemsFixed\":27}},\"scanId\":\"TASK-1\"}";

struct DriverRun
{
    const char* name;
    // Mode 1 reads as Scan with Issues found and mode 2 as Clean with Issues fixed, per the
    // expectations below.
    int mode;
    const wchar_t* channel;
    int stopAt; // the optimiser's last figure
    bool cancelled;
    const wchar_t* stats;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
};

// One call as the driver sends it: the opening packet, the optimiser's
// records, a ticker copy, the finalising packet, the chase unless cancelled,
// the final 100 on the high queue, a ticker copy and the closing packet. The
// console's two listeners may write a chase packet down before the
// finalising one: so it is here.
std::string DriverPackets(const DriverRun& run)
{
    // CreationTime is set before any packet goes out, so every packet of the call carries the
    // start stamp until Closing replaces it.
    ScanScript scan(run.channel, "S", run.mode);
    std::string file;
    const auto add = [&](const wchar_t* queue, const std::wstring& packet)
    { file += Line(queue, run.channel, packet); };
    scan.Set(L"CreationTime", kStarted);
    add(kHigh, scan.Progress(0, 1, L"Getting ready", 0));
    // Optimiser records go every 11 points up to stopAt: 99 gives nine records (11 to 99) and 44
    // gives four. Elapsed seconds are progress / 11.
    for (int progress = 11; progress <= run.stopAt; progress += 11)
    {
        add(kLow, scan.Progress(1, progress, L"Item " + std::to_wstring(progress), progress / 11));
    }
    add(kHigh, scan.Tick());
    // Captured now, before the chase changes the packet, so it carries Finishing up with stopAt as
    // its Progress.
    const std::wstring finalising = scan.Finalise(L"Finishing up", run.stopAt);
    std::vector<std::wstring> chase;
    // The chase counts up by 5 from stopAt while it stays at most 100. From 99 that is only 99,
    // and from 22 it is sixteen values from 22 to 97. A cancelled run sends none.
    for (int progress = run.stopAt; !run.cancelled && progress <= 100; progress += 5)
    {
        chase.push_back(scan.Set(L"Progress", progress));
    }
    if (!chase.empty())
    {
        // The first chase packet is written before the finalising one, an order the two listeners
        // can produce.
        add(kLow, chase.front());
    }
    add(kHigh, finalising);
    for (size_t i = 1; i < chase.size(); ++i)
    {
        add(kLow, chase[i]);
    }
    add(kHigh, scan.Set(L"Progress", 100));
    add(kHigh, scan.Tick());
    add(kHigh,
        scan.Closing(!run.cancelled, run.cancelled,
                     run.cancelled ? L"The scan was cancelled" : L"Completed successfully", run.stats, 9, kEnded));
    return file;
}

std::string PageOf(const std::string& file)
{
    Timeline timeline;
    PacketLineReader reader(timeline);
    // The whole file is fed at once, and Finish then ends the input before the page is drawn.
    reader.Feed(file);
    reader.Finish();
    return RenderTimelinePage(timeline);
}
} // namespace

// What ran and when: scan or clean, found or fixed, the wall-clock start and
// end, the host process and channel, statistics as a table; and a cancelled
// call ends where the optimiser stopped, not at the 100 the protocol closes
// with, in brisko.exe's words.
TEST(TimelinePageTest, LaneSaysWhatRanWhenAndHowItEnded)
{
    // Four runs: a scan whose channel names a host process (344), a clean on a channel naming
    // none, a scan cancelled at 44, and statistics text that is not JSON.
    const DriverRun runs[] = {
        {"scan",
         1,
         L"brisko-344-1299451",
         99,
         false,
         kDemoStats,
         {"<span class=\"operation\">Scan</span> on channel <span class=\"channel\">brisko-344-1299451</span>",
          "<td class=\"started\">2026-12-13 16:22:57 UTC</td>", "<td class=\"ended\">2026-12-13 16:23:02 UTC</td>",
          "<td class=\"host\">brisko.exe, process 344 ", "<th>Issues found</th><td class=\"issues\">9</td>",
          "<tr data-category=\"speed\"><th>speed</th><td>4</td><td>0</td><td>35</td><td>27</td></tr>",
          "<td class=\"stats-start\">2026-12-13 16:22:58 UTC</td>", "<td class=\"stats-finished\">yes</td>",
          "data-outcome=\"Succeeded\" data-progress-real=\"99\" data-finalised=\"yes\"", "<polyline class=\"chase\"",
          "<td class=\"result Succeeded\">Succeeded</td>", "the optimiser returned at 99%"},
         {"<line class=\"cancel\"", "cancelled at", "&quot;lastScanType", "Issues fixed"}},
        {"clean on a host's own channel",
         2,
         L"my-host",
         99,
         false,
         kDemoStats,
         {"<span class=\"operation\">Clean</span>", "<th>Issues fixed</th><td class=\"issues\">9</td>",
          "<td class=\"host\"><span class=\"note\">not named in the packets"},
         {"Issues found", "brisko.exe, process"}},
        {"cancelled at 44%",
         1,
         L"brisko-380-7",
         44,
         true,
         kDemoStats,
         {"data-progress-reached=\"100\" data-result=\"Failed\"",
          "data-outcome=\"Aborted\" data-progress-real=\"44\" data-finalised=\"yes\"",
          "<td class=\"result Aborted\">Aborted</td>", "<td class=\"packet-result\">Result &quot;Failed&quot;",
          "<line class=\"cancel\"", ">cancelled at 44%</text>", "the optimiser stopped at 44%",
          "<td class=\"message\">The scan was cancelled</td>"},
         {"progress reached 100%", "the optimiser returned", "<td class=\"result Failed\">"}},
        {"statistics that are no statistics",
         1,
         L"brisko-1-2",
         22,
         false,
         L"{\"statistics\":[1,",
         {"not readable as statistics:</span> <code class=\"stats\">{&quot;statistics&quot;:[1,</code>"},
         {"<table class=\"stats\">"}},
    };
    for (const DriverRun& run : runs)
    {
        // For the cancelled run the final 100 still arrives, so data-progress-reached is 100 and
        // the packet's Result is Failed. The outcome still reads Aborted with the real figure 44.
        const std::string page = PageOf(DriverPackets(run));
        for (const std::string& part : run.shown)
        {
            EXPECT_NE(std::string::npos, page.find(part)) << run.name << ": " << part;
        }
        for (const std::string& part : run.absent)
        {
            EXPECT_EQ(std::string::npos, page.find(part)) << run.name << ": " << part;
        }
    }
}

// CreationTime is another process's text: civil dates to the year 9999, and
// beyond it no date at all.
TEST(TimelinePageTest, WallClockStampsAreCivilDatesWithinRange)
{
    // Stamps run from the epoch to the last second of year 9999, including a leap day and a
    // century year that is not a leap year. One second later the page shows no time, with the raw
    // figure.
    const struct
    {
        const char* creation;
        const char* shown;
    } stamps[] = {
        {"0", "1970-01-01 00:00:00 UTC"},           {"951782400", "2000-02-29 00:00:00 UTC"},
        {"4107542399", "2100-02-28 23:59:59 UTC"},  {"253402300799", "9999-12-31 23:59:59 UTC"},
        {"253402300800", "no time (253402300800)"},
    };
    for (const auto& stamp : stamps)
    {
        // A hand-written record whose only keys are CreationTime, ScanID and Progress, with the
        // stamp as string text.
        const std::string line = "{\"queue\":\"CntrlCtrShrMemHighQueue\",\"channel\":\"C\",\"packet\":{\"keyvallist\":["
                                 "{\"key\":\"CreationTime\",\"value\":\"" +
                                 std::string(stamp.creation) +
                                 "\"},{\"key\":\"ScanID\",\"value\":\"S\"},{\"key\":\"Progress\",\"value\":\"1\"}]}}";
        EXPECT_NE(std::string::npos, PageOf(line).find(std::string("<td class=\"started\">") + stamp.shown + "</td>"))
            << stamp.creation;
    }
}

// A saved packet file is read in pieces: a line split anywhere reads as the
// whole line, and a line far too long for any packet is counted, not kept.
TEST(TimelineTest, PacketLinesSplitAnywhereReadAsWholeAndOverlongLinesAreCounted)
{
    ScanScript scan(L"C7", "S");
    // Two records, then a 5000-byte line of x, then a last record; the overlong line is the only
    // unreadable one.
    const std::string file = Line(kHigh, L"C7", scan.Progress(0, 1, L"Starting", 0)) +
                             Line(kLow, L"C7", scan.Progress(1, 40, L"Registry", 1)) + std::string(5000, 'x') + "\n" +
                             Line(kHigh, L"C7", scan.Result(true, L"Done", 1));
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{256}})
    {
        Timeline timeline;
        // This reader gets a limit of 2000, well below the 5000-byte line.
        PacketLineReader reader(timeline, 2000);
        // Pieces of 1, 7 and 256 bytes split lines, newlines included, at every kind of place, and
        // each size must give the same counts.
        for (size_t at = 0; at < file.size(); at += piece)
        {
            reader.Feed(std::string_view(file).substr(at, piece));
        }
        reader.Finish();
        EXPECT_EQ(3u, timeline.Packets()) << piece;
        EXPECT_EQ(1u, timeline.UnreadableLines()) << piece;
        EXPECT_EQ(40, timeline.Lanes().at(0).reachedProgress);
    }
}

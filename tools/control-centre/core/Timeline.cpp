/*
 * Builds one lane per channel and ScanID from packets already parsed as JSON. Add counts every
 * packet, then sends it down one of three paths: keep-alives go to the channel's open lane or wait
 * in the pending maps, packets with a ScanID go to LaneFor and then to the closing or running
 * branch, and the rest only raise m_otherPackets. Count and Stamp are the one place where a lane's
 * counters, time span and silence gaps change. NewLane replays the pending keep-alives into the
 * lane it creates. FindEnding and Outcome only read lanes, and the page calls them once the
 * packets are in.
 */
#include "Timeline.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace
{
// Compared with the packet's queue name: packets from this queue are split into status and ticker
// in AddRunning, and the rest count as progress.
constexpr char kHighQueue[] = "CntrlCtrShrMemHighQueue";
// TimeElapsed comes from another process: a figure beyond a century is no
// time, and in milliseconds it would overflow.
constexpr int64_t kMaxElapsedSeconds = int64_t{100} * 366 * 24 * 3600;

std::string_view View(const rapidjson::Value& value)
{
    // A non-string value reads as empty, so a numeric "Progress" or "ScanID" behaves as if it were
    // not sent: ParseNumber fails on it and Add files the packet under other packets.
    return value.IsString() ? std::string_view(value.GetString(), value.GetStringLength()) : std::string_view();
}

template <typename Number> bool ParseNumber(std::string_view text, Number& number)
{
    // The whole text must be one number: "42" parses, while "42%", " 42", "+42" and "" fail, as
    // does a value out of the type's range. On failure callers ignore `number`.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

void Increment(std::map<std::string, uint64_t, std::less<>>& counts, std::string_view key, uint64_t by = 1)
{
    // The transparent comparator lets a string_view find the key, so a std::string is only built
    // when the key is new.
    auto found = counts.find(key);
    if (found == counts.end())
    {
        // New keys start at zero so that `by` is added the same way on both paths.
        found = counts.emplace(std::string(key), 0).first;
    }
    found->second += by;
}

// The ticker grows the message by up to three dots and starts again without;
// the message itself is what is left without the dots.
std::string_view WithoutDots(std::string_view message)
{
    // "Scanning..." and "Scanning" both give "Scanning", so a ticker step compares equal to the
    // message it grows. A message made only of dots becomes empty and counts as no message.
    while (!message.empty() && message.back() == '.')
    {
        message.remove_suffix(1);
    }
    return message;
}
} // namespace

namespace TimelineKinds
{
const char* Name(int kind) noexcept
{
    // Indexed by TimelineKinds::Kind, so this order must follow the enum's order.
    static const char* const kNames[kKindCount] = {"progress", "status", "ticker", "keep-alive", "result"};
    // Kinds outside the enum give an empty name rather than reading past the table.
    return kind >= 0 && kind < kKindCount ? kNames[kind] : "";
}
} // namespace TimelineKinds

// The pairs the page uses, as views into the parsed packet.
struct Timeline::Fields
{
    // Equal to the number of names in kClosing. A fixed array keeps Fields free of heap work for
    // each packet.
    static constexpr size_t kClosingKeys = 7;

    // Every view points into strings of the packet passed to Read, so a Fields is only valid while
    // that document lives. Any key that was not sent stays empty.
    std::string_view keepAlive, status, scanId, displayMsg, progress, stage, elapsed, mode, creation;
    std::pair<std::string_view, std::string_view> closing[kClosingKeys];
    size_t closingCount = 0;

    void Read(const rapidjson::Value& packet)
    {
        // A packet without a keyvallist array leaves every field empty, so Add counts it as an
        // other packet.
        const auto list = packet.FindMember("keyvallist");
        if (list == packet.MemberEnd() || !list->value.IsArray())
        {
            return;
        }
        for (const rapidjson::Value& pair : list->value.GetArray())
        {
            // Entries that are not objects, or that lack key or value, are skipped. A non-string
            // key or value comes through as empty.
            if (pair.IsObject() && pair.HasMember("key") && pair.HasMember("value"))
            {
                Take(View(pair["key"]), View(pair["value"]));
            }
        }
    }

    // A key is checked against both tables: DisplayMsg fills displayMsg and also becomes a closing
    // pair. If a wanted key repeats, its last value wins.
    void Take(std::string_view key, std::string_view value)
    {
        static const std::pair<std::string_view, std::string_view Fields::*> kWanted[] = {
            {"KeepAlive", &Fields::keepAlive},   {"Status", &Fields::status},     {"ScanID", &Fields::scanId},
            {"DisplayMsg", &Fields::displayMsg}, {"Progress", &Fields::progress}, {"OverAllProgress", &Fields::stage},
            {"TimeElapsed", &Fields::elapsed},   {"ScanMode", &Fields::mode},     {"CreationTime", &Fields::creation}};
        for (const auto& [name, member] : kWanted)
        {
            if (key == name)
            {
                // Stores through the pointer-to-member, so one table serves all nine fields.
                this->*member = value;
            }
        }
        static const std::string_view kClosing[kClosingKeys] = {"Result",   "TotalIssues", "Aborted",  "DisplayMsg",
                                                                "ErrorMsg", "ScanReport",  "ScanStats"};
        for (std::string_view name : kClosing)
        {
            // A repeated key (never sent, since keys are unique) is not kept twice.
            if (key == name && closingCount < kClosingKeys)
            {
                closing[closingCount++] = {key, value};
            }
        }
    }
};

void Timeline::Add(std::string_view queue, std::string_view channel, const rapidjson::Value* packet, int64_t arrivalMs)
{
    // The packet is counted in the run's total and in its queue before it is classified, so
    // keep-alives and unparsed items are counted too.
    ++m_packets;
    Increment(m_queueCounts, queue);
    // Sticky: once any packet carried an arrival time, Stamp measures gaps for every later packet.
    m_arrivalTimes = m_arrivalTimes || arrivalMs != kNoArrival;
    Fields fields;
    if (packet != nullptr && packet->IsObject())
    {
        fields.Read(*packet);
    }
    // Only the exact text "true" marks a keep-alive. Such a packet is never treated as a scan
    // packet, even if it carries a ScanID.
    if (fields.keepAlive == "true")
    {
        AddKeepAlive(queue, channel, arrivalMs);
    }
    else if (!fields.scanId.empty())
    {
        AddScanPacket(queue, fields, channel, arrivalMs);
    }
    else
    {
        ++m_otherPackets;
    }
}

// Keep-alives still waiting for their channel's first scan count as outside any scan, beside the
// packets that named no scan.
uint64_t Timeline::OutsideScans() const noexcept
{
    uint64_t pending = 0;
    for (const auto& [channel, times] : m_pendingKeepAlive)
    {
        pending += times.size();
    }
    return m_otherPackets + pending;
}

// Keep-alives name no scan: they belong to the channel's scan that is still
// open, or to the next one when the sender spoke before the scan's first packet.
void Timeline::AddKeepAlive(std::string_view queue, std::string_view channel, int64_t arrivalMs)
{
    // m_channelLane points at the channel's newest lane. Once that lane is closed, a keep-alive
    // waits for the channel's next scan instead.
    const auto current = m_channelLane.find(channel);
    if (current == m_channelLane.end() || m_lanes[current->second].closed)
    {
        const std::string key(channel);
        // Both pending maps are filled under the same key, which NewLane relies on when it takes
        // the queue counts.
        m_pendingKeepAlive[key].push_back(arrivalMs);
        Increment(m_pendingQueues[key], queue);
        return;
    }
    TimelineLane& lane = m_lanes[current->second];
    // Without an arrival time, the lane's TimeElapsed clock stands in.
    const int64_t timeMs = arrivalMs == kNoArrival ? lane.clockMs : arrivalMs;
    Count(lane, queue, TimelineKinds::kKeepAlive, timeMs);
    lane.keepAliveMarks.push_back(timeMs);
}

TimelineLane& Timeline::LaneFor(std::string_view channel, std::string_view scanId)
{
    // Fast path for a run of packets from one scan. The bounds check covers the initial index 0
    // while the vector is still empty.
    if (m_lastLane < m_lanes.size() && m_lanes[m_lastLane].scanId == scanId && m_lanes[m_lastLane].channel == channel)
    {
        return m_lanes[m_lastLane];
    }
    const auto found = m_laneIndex.find(std::make_pair(std::string(channel), std::string(scanId)));
    if (found != m_laneIndex.end())
    {
        m_lastLane = found->second;
        return m_lanes[found->second];
    }
    return NewLane(channel, scanId);
}

TimelineLane& Timeline::NewLane(std::string_view channel, std::string_view scanId)
{
    // The index is taken before emplace_back, so it is the position of the lane about to be added.
    m_lastLane = m_lanes.size();
    m_laneIndex.emplace(std::make_pair(std::string(channel), std::string(scanId)), m_lastLane);
    // Overwriting makes later keep-alives of this channel land in the newest lane.
    m_channelLane[std::string(channel)] = m_lastLane;
    TimelineLane& lane = m_lanes.emplace_back();
    lane.channel = channel;
    lane.scanId = scanId;
    // Pending keep-alives are counted as Count would count them, except that their queues are
    // added from m_pendingQueues in one step rather than one per packet.
    const auto pending = m_pendingKeepAlive.find(channel);
    if (pending != m_pendingKeepAlive.end())
    {
        for (const int64_t arrivalMs : pending->second)
        {
            // A new lane's clockMs is 0, so untimed keep-alives that waited are placed at the
            // lane's start.
            const int64_t timeMs = arrivalMs == kNoArrival ? lane.clockMs : arrivalMs;
            ++lane.kindCounts[TimelineKinds::kKeepAlive];
            ++lane.packets;
            Stamp(lane, timeMs);
            lane.keepAliveMarks.push_back(timeMs);
        }
        // Not checked against end: whenever m_pendingKeepAlive holds the channel, m_pendingQueues
        // holds it too, and the two are erased together.
        const auto queues = m_pendingQueues.find(channel);
        for (const auto& [queue, count] : queues->second)
        {
            Increment(lane.queueCounts, queue, count);
        }
        m_pendingKeepAlive.erase(pending);
        m_pendingQueues.erase(queues);
    }
    return lane;
}

void Timeline::AddScanPacket(std::string_view queue, const Fields& fields, std::string_view channel, int64_t arrivalMs)
{
    // LaneFor may create the lane, and that lane takes in the channel's pending keep-alives first.
    TimelineLane& lane = LaneFor(channel, fields.scanId);
    int64_t elapsedSeconds = 0;
    // The clock only moves forward. TimeElapsed "12" with clockMs 9000 sets it to 12000. A later
    // "8", a negative figure or one above the century limit leaves it as it is.
    if (ParseNumber(fields.elapsed, elapsedSeconds) && elapsedSeconds >= 0 && elapsedSeconds <= kMaxElapsedSeconds &&
        elapsedSeconds * 1000 > lane.clockMs)
    {
        lane.clockMs = elapsedSeconds * 1000;
    }
    const int64_t timeMs = arrivalMs == kNoArrival ? lane.clockMs : arrivalMs;
    int mode = 0;
    // Any parseable ScanMode replaces the lane's mode, so the last one sent wins. An unparsable
    // one keeps the earlier value.
    if (ParseNumber(fields.mode, mode))
    {
        lane.mode = mode;
    }
    int64_t creation = 0;
    const bool stamped = ParseNumber(fields.creation, creation) && creation >= 0;
    // Only the first packet with a usable CreationTime sets the start stamp.
    if (stamped && lane.firstCreation < 0)
    {
        lane.firstCreation = creation;
    }
    // A Completed packet closes the lane and is counted only as a result. Its progress and message
    // are not recorded, and its closing pairs replace any from an earlier Completed packet.
    if (fields.status == "Completed")
    {
        // -1 when the closing packet itself carried no usable CreationTime, even if earlier
        // packets did.
        lane.closingCreation = stamped ? creation : -1;
        Count(lane, queue, TimelineKinds::kResult, timeMs);
        lane.closed = true;
        lane.result.clear();
        for (size_t i = 0; i < fields.closingCount; ++i)
        {
            lane.result[std::string(fields.closing[i].first)] = std::string(fields.closing[i].second);
        }
        return;
    }
    // AddRunning records the packet and picks its kind, and only then does Count count it under
    // that kind.
    Count(lane, queue, AddRunning(lane, queue == kHighQueue, fields, timeMs), timeMs);
}

int Timeline::AddRunning(TimelineLane& lane, bool highQueue, const Fields& fields, int64_t timeMs)
{
    int progress = 0;
    // Without a parseable figure the packet still records its stage and message, but adds no
    // point.
    const bool hasProgress = ParseNumber(fields.progress, progress);
    const std::string_view message = WithoutDots(fields.displayMsg);
    const std::string_view lastMessage = lane.messages.empty() ? std::string_view() : lane.messages.back().second;
    int kind = TimelineKinds::kProgress;
    if (highQueue)
    {
        // Example on the high queue: with point 40 and message "Scanning" recorded, "Scanning.."
        // at 40 (or with no figure) is a ticker. "Scanning" at 41, a new message, or the lane's
        // first point makes it a status packet.
        const bool repeats =
            !lane.points.empty() && (!hasProgress || progress == lane.lastProgress) && message == lastMessage;
        kind = repeats ? TimelineKinds::kTicker : TimelineKinds::kStatus;
        if (repeats)
        {
            lane.tickerMarks.push_back(timeMs);
        }
    }
    int stage = 0;
    // Stages are kept only when they change: the sequence 1,1,2,2,1 is stored as 1,2,1.
    if (ParseNumber(fields.stage, stage) && (lane.stages.empty() || lane.stages.back().second != stage))
    {
        lane.stages.emplace_back(timeMs, stage);
    }
    // A message is stored when it differs from the last one stored, with dots removed, so ticker
    // steps add nothing.
    if (!message.empty() && message != lastMessage)
    {
        lane.messages.emplace_back(timeMs, std::string(message));
    }
    if (hasProgress)
    {
        // The point refers to the message in effect, which is the last one stored whether it was
        // just added or repeated. kNoMessage is used when there is no message, or when the index
        // would not fit in 32 bits.
        const uint32_t messageIndex = message.empty() || lane.messages.size() > TimelinePoint::kNoMessage
                                          ? TimelinePoint::kNoMessage
                                          : static_cast<uint32_t>(lane.messages.size() - 1);
        lane.points.push_back({timeMs, progress, messageIndex, highQueue});
        lane.lastProgress = progress;
        // Both figures are kept: lastProgress is the latest figure, which the ticker test uses,
        // and reachedProgress is the highest figure seen.
        lane.reachedProgress = std::max(lane.reachedProgress, progress);
    }
    return kind;
}

void Timeline::Count(TimelineLane& lane, std::string_view queue, int kind, int64_t timeMs)
{
    Increment(lane.queueCounts, queue);
    ++lane.kindCounts[kind];
    ++lane.packets;
    Stamp(lane, timeMs);
}

void Timeline::Stamp(TimelineLane& lane, int64_t timeMs)
{
    // Example: with lastMs 10000, a packet at 45000 stores the gap (10000, 35000). A packet
    // earlier than lastMs adds no gap. The lane's first packet (lastMs -1) adds none either.
    if (m_arrivalTimes && lane.lastMs >= 0 && timeMs - lane.lastMs > kKeepAlivePeriodMs)
    {
        lane.gaps.emplace_back(lane.lastMs, timeMs - lane.lastMs);
    }
    // firstMs and lastMs keep the lowest and highest times seen, so packets that arrive out of
    // order still widen the span correctly.
    lane.firstMs = lane.firstMs < 0 || timeMs < lane.firstMs ? timeMs : lane.firstMs;
    lane.lastMs = timeMs > lane.lastMs ? timeMs : lane.lastMs;
}

namespace
{
constexpr int kFinalProgress = 100;

std::string_view PointMessage(const TimelineLane& lane, const TimelinePoint& point) noexcept
{
    // kNoMessage, or any index past the end, reads as no message.
    return point.message < lane.messages.size() ? std::string_view(lane.messages[point.message].second)
                                                : std::string_view();
}

// The high queue keeps its order: its last figure is the final 100 (or a
// ticker copy of it), and its message is the finalising one.
const TimelinePoint* LastHighPoint(const TimelineLane& lane) noexcept
{
    // Scans from the end, because the last high-queue point is the one that carries the final 100.
    for (auto point = lane.points.rbegin(); point != lane.points.rend(); ++point)
    {
        if (point->highQueue)
        {
            return &*point;
        }
    }
    return nullptr;
}
} // namespace

bool TimelineEnding::IsChase(const TimelineLane& lane, size_t index) const noexcept
{
    // Without a known ending nothing is a chase. The finalising point itself is never a chase, so
    // its figure counts as real work.
    if (!Known() || index == finalising)
    {
        return false;
    }
    const TimelinePoint& point = lane.points[index];
    // The low queue is drained by another thread: its chase may be written
    // down before the finalising packet, never its ticker copies.
    return PointMessage(lane, point) == message && (!point.highQueue || index > finalising);
}

TimelineEnding FindEnding(const TimelineLane& lane) noexcept
{
    TimelineEnding ending;
    const TimelinePoint* last = LastHighPoint(lane);
    // An ending exists only when the last high-queue point is 100 and carries a message.
    if (last != nullptr && last->progress == kFinalProgress && !PointMessage(lane, *last).empty())
    {
        ending.message = PointMessage(lane, *last);
        for (size_t i = 0; i < lane.points.size(); ++i)
        {
            // The first high-queue point with that message is the finalising one, so later
            // high-queue copies of it fall into the chase.
            if (lane.points[i].highQueue && PointMessage(lane, lane.points[i]) == ending.message)
            {
                ending.finalising = i;
                ending.finalisingMs = lane.points[i].timeMs;
                break;
            }
        }
    }
    // Example: real points at 30 and 63 (the finalising one), then chase points at 80 and 100 with
    // its message, give realProgress 63. A lane with no points keeps -1.
    for (size_t i = 0; i < lane.points.size(); ++i)
    {
        if (!ending.IsChase(lane, i))
        {
            ending.realProgress = std::max(ending.realProgress, lane.points[i].progress);
        }
    }
    return ending;
}

std::string_view Outcome(const TimelineLane& lane)
{
    // A lane without a closing packet is "open" whatever its figures show.
    if (!lane.closed)
    {
        return "open";
    }
    const auto aborted = lane.result.find("Aborted");
    // Aborted "true" overrides the packet's Result.
    if (aborted != lane.result.end() && aborted->second == "true")
    {
        return "Aborted";
    }
    const auto result = lane.result.find("Result");
    // A closed lane whose packet sent no Result gives an empty outcome.
    return result == lane.result.end() ? std::string_view() : std::string_view(result->second);
}

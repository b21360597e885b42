#pragma once

// What the console saw of each scan, gathered packet by packet for the
// timeline page: one lane per channel and ScanID with its progress over time,
// stages, display messages, ticker and keep-alive marks, closing result and
// exact packet counts. Only what the page draws is kept, so a scan of a
// hundred thousand records costs a few megabytes.

#include "config/RapidJsonConfig.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TimelineKinds
{
// How a packet is counted in its lane. A high-queue progress packet that only
// repeats the current message with dots and the current figure is the ticker;
// one that changes them is a status packet (the opening one, the finalising
// one, the final 100).
enum Kind : int
{
    kProgress = 0,
    kStatus,
    kTicker,
    kKeepAlive,
    kResult,
    kKindCount,
};

const char* Name(int kind) noexcept;
} // namespace TimelineKinds

struct TimelinePoint
{
    static constexpr uint32_t kNoMessage = UINT32_MAX;

    int64_t timeMs;
    int progress;
    uint32_t message; // index into the lane's messages, or kNoMessage
    bool highQueue;
};

struct TimelineLane
{
    std::string channel;
    std::string scanId;
    std::map<std::string, uint64_t, std::less<>> queueCounts;
    uint64_t kindCounts[TimelineKinds::kKindCount] = {};
    uint64_t packets = 0;

    std::vector<TimelinePoint> points;
    std::vector<std::pair<int64_t, int>> stages;
    std::vector<std::pair<int64_t, std::string>> messages;
    std::vector<int64_t> tickerMarks;
    std::vector<int64_t> keepAliveMarks;
    std::vector<std::pair<int64_t, int64_t>> gaps; // start and length

    int64_t firstMs = -1;
    int64_t lastMs = -1;
    int64_t clockMs = 0; // without arrival times: the scan's own TimeElapsed
    int lastProgress = -1;
    // The highest figure: the two queues are drained by separate threads, so
    // the last figure to arrive need not be the last one sent.
    int reachedProgress = -1;
    bool closed = false;
    std::map<std::string, std::string> result;
    // ScanMode as the packets carry it: 1 scan, 2 clean, 0 when none came.
    int mode = 0;
    // Wall clock, seconds since 1970 (CreationTime): the first packet's, and
    // the closing packet's, which the driver stamps when the call ends.
    int64_t firstCreation = -1;
    int64_t closingCreation = -1;
};

// How a lane's figures end. When the optimiser returns, the driver sends a
// finalising packet on the high queue with a message of its own and the last
// figure the work reached; what follows with that message is no work: the
// chase that walks the shown figure up to 100, or after a cancel only the one
// closing 100. Known once the high queue has carried its final 100.
struct TimelineEnding
{
    static constexpr size_t kNone = SIZE_MAX;

    size_t finalising = kNone; // index into the lane's points
    int64_t finalisingMs = -1;
    int realProgress = -1; // the highest figure that no chase packet carried
    std::string_view message;

    bool Known() const noexcept { return finalising != kNone; }
    // A packet of the chase, or the closing 100 after a cancel.
    bool IsChase(const TimelineLane& lane, size_t index) const noexcept;
};

TimelineEnding FindEnding(const TimelineLane& lane) noexcept;

// Host-facing words for how a closed lane ended, as brisko.exe's summary puts
// them: "Aborted" when the user cancelled (the packet says "Failed"), else the
// packet's Result. "open" while no closing packet came.
std::string_view Outcome(const TimelineLane& lane);

class Timeline
{
public:
    // Arrival time unknown: the packet file carries none.
    static constexpr int64_t kNoArrival = -1;
    // The keep-alive sender writes every 30 s: silence longer than that means
    // the scan's process stopped talking.
    static constexpr int64_t kKeepAlivePeriodMs = 30000;

    // `packet` is the item's parsed JSON, or null when the item is no JSON
    // object. Times are milliseconds on one clock for the whole run.
    void Add(std::string_view queue, std::string_view channel, const rapidjson::Value* packet, int64_t arrivalMs);
    // A line of a packet file that is no console record.
    void AddUnreadableLine() noexcept { ++m_unreadableLines; }

    const std::vector<TimelineLane>& Lanes() const noexcept { return m_lanes; }
    const std::map<std::string, uint64_t, std::less<>>& QueueCounts() const noexcept { return m_queueCounts; }
    uint64_t Packets() const noexcept { return m_packets; }
    uint64_t OutsideScans() const noexcept;
    uint64_t UnreadableLines() const noexcept { return m_unreadableLines; }
    bool HasArrivalTimes() const noexcept { return m_arrivalTimes; }

private:
    struct Fields;

    TimelineLane& LaneFor(std::string_view channel, std::string_view scanId);
    TimelineLane& NewLane(std::string_view channel, std::string_view scanId);
    void AddKeepAlive(std::string_view queue, std::string_view channel, int64_t arrivalMs);
    void AddScanPacket(std::string_view queue, const Fields& fields, std::string_view channel, int64_t arrivalMs);
    int AddRunning(TimelineLane& lane, bool highQueue, const Fields& fields, int64_t timeMs);
    void Count(TimelineLane& lane, std::string_view queue, int kind, int64_t timeMs);
    void Stamp(TimelineLane& lane, int64_t timeMs);

    std::vector<TimelineLane> m_lanes;
    std::map<std::pair<std::string, std::string>, size_t> m_laneIndex;
    size_t m_lastLane = 0;                                    // consecutive packets mostly belong to one scan
    std::map<std::string, size_t, std::less<>> m_channelLane; // the newest lane of each channel
    std::map<std::string, std::vector<int64_t>, std::less<>> m_pendingKeepAlive; // before the channel's scan showed
    std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> m_pendingQueues;
    std::map<std::string, uint64_t, std::less<>> m_queueCounts;
    uint64_t m_packets = 0;
    uint64_t m_otherPackets = 0;
    uint64_t m_unreadableLines = 0;
    bool m_arrivalTimes = false;
};

// Saved packet files, as control-centre.exe --from-json reads them: whatever
// the bytes, every line counts once (a packet, or a line that is no record),
// the lanes and the rest hold every packet, a file read in pieces gives what
// it gives read at once, each lane's ending stays inside its figures, and the
// page has one lane section per scan with nothing from the packets turned
// into markup.

#include "FuzzCheck.h"

#include "PacketLines.h"
#include "Timeline.h"
#include "TimelinePage.h"
#include "config/json/JsonGuard.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace
{
constexpr size_t kPieceSizes = 61;
constexpr size_t kShortLimit = 200; // small enough for the fuzzer to pass it

size_t CountOf(const std::string& text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

// The lines the reader must account for, counted here on their own terms.
uint64_t LinesWithContent(std::string_view file, size_t limit)
{
    uint64_t lines = 0;
    while (true)
    {
        const size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        const bool tooLong = line.size() > limit;
        if (!line.empty() && line.back() == '\r')
        {
            line.remove_suffix(1);
        }
        line.remove_prefix(JsonGuard::BomLength(line));
        lines += tooLong || !line.empty() ? 1 : 0;
        if (end == std::string_view::npos)
        {
            return lines;
        }
        file.remove_prefix(end + 1);
    }
}

void Read(std::string_view file, size_t piece, size_t limit, Timeline& timeline)
{
    PacketLineReader reader(timeline, limit);
    for (size_t at = 0; at < file.size(); at += piece)
    {
        reader.Feed(file.substr(at, piece));
    }
    reader.Finish();
}

void CheckLanes(const Timeline& timeline)
{
    uint64_t inLanes = 0;
    for (const TimelineLane& lane : timeline.Lanes())
    {
        inLanes += lane.packets;
        const TimelineEnding ending = FindEnding(lane);
        FUZZ_CHECK(ending.realProgress <= lane.reachedProgress);
        FUZZ_CHECK(!ending.Known() || ending.finalising < lane.points.size());
        // The finalising packet is the work's last figure, never the chase's.
        FUZZ_CHECK(!ending.Known() || ending.realProgress >= lane.points[ending.finalising].progress);
    }
    FUZZ_CHECK(inLanes + timeline.OutsideScans() == timeline.Packets());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    // Drawn from the length, so that a real packet file is a seed as it is.
    const size_t piece = 1 + size % kPieceSizes;
    const size_t limit = size % 3 == 0 ? kShortLimit : PacketLineReader::kMaxLineBytes;

    Timeline whole;
    Read(file, file.size() + 1, limit, whole);
    FUZZ_CHECK(whole.Packets() + whole.UnreadableLines() == LinesWithContent(file, limit));
    CheckLanes(whole);

    Timeline pieces;
    Read(file, piece, limit, pieces);
    const std::string page = RenderTimelinePage(whole);
    FUZZ_CHECK(page == RenderTimelinePage(pieces));

    FUZZ_CHECK(CountOf(page, "<section class=\"lane\"") == whole.Lanes().size());
    FUZZ_CHECK(page.find("<script") == std::string::npos);
    FUZZ_CHECK(page.compare(page.size() - 8, 8, "</html>\n") == 0);
    return 0;
}

/*
 * Renders a Timeline as one self-contained HTML page. The page opens with a run summary and queue
 * counts. Each lane then gets a section with a heading table, an SVG drawing, a note on messages,
 * stages and progress, the closing result and statistics, the gap list and the lane's counts.
 * Every text from packets passes AppendEscaped before it is placed in text or attributes. Times go
 * through Scale onto a fixed plot, where points are thinned to four per pixel column, marks to one
 * per column, and stage lines and message labels are dropped where they would crowd. FindEnding
 * runs once per lane, and its result serves both the drawing and the progress note.
 */
#include "TimelinePage.h"

#include "config/json/JsonGuard.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace
{
// Lane drawing, in SVG user units.
constexpr int kWidth = 1000;
// Left margin for the percentage labels and row names, which are drawn right-aligned just left of
// it.
constexpr int kLeft = 76;
constexpr int kRight = 16;
// 1000 - 76 - 16 = 908 units of width for the plot.
constexpr int kPlotWidth = kWidth - kLeft - kRight;
// The space above kPlotTop holds the two rows of message labels.
constexpr int kPlotTop = 52;
constexpr int kPlotHeight = 120;
// 52 + 120 = 172: the y of 0%.
constexpr int kPlotBottom = kPlotTop + kPlotHeight;
// Rows below the plot for ticker strokes, keep-alive strokes and the time axis, in that order down
// the drawing.
constexpr int kTickerRow = 182;
constexpr int kKeepAliveRow = 198;
constexpr int kAxisRow = 226;
constexpr int kHeight = 234;
constexpr int kLabelRows[] = {18, 36};
// A message longer than this many bytes is cut in its label. kLabelCharWidth is the width
// estimated for each character when labels are placed.
constexpr size_t kLabelChars = 28;
constexpr double kLabelCharWidth = 6.6;
// The least distance between two drawn stage lines, so that their numbers do not overlap.
constexpr int kStageSpacing = 28;

// Inline because the page's content security policy allows only inline styles. The class names
// here must match the ones the Append functions write.
constexpr char kStyle[] =
    "body{font:14px/1.4 'DejaVu Sans',sans-serif;margin:16px 24px;color:#1d2733;background:#fff}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:0 0 4px}"
    "p{margin:2px 0}code{font:12px 'DejaVu Sans Mono',monospace;word-break:break-all}"
    "table{border-collapse:collapse;margin:6px 0}th,td{padding:2px 10px 2px 0;text-align:left;vertical-align:top}"
    "td.count{text-align:right;font-variant-numeric:tabular-nums}"
    ".lane{border:1px solid #c9d2dc;border-radius:6px;padding:10px 12px;margin:14px 0;max-width:1000px}"
    ".facts{display:flex;flex-wrap:wrap;gap:8px 32px;align-items:flex-start}.closing{max-width:560px}"
    ".Succeeded{color:#18794e;font-weight:bold}.Failed{color:#b42318;font-weight:bold}"
    ".Aborted{color:#b54708;font-weight:bold}.about th{font-weight:normal;color:#5b6776}"
    "table.stats td{text-align:right;font-variant-numeric:tabular-nums}table.stats th{font-weight:normal}"
    ".note{color:#5b6776;font-size:12px}svg{display:block;width:100%;height:auto}"
    "svg text{font:11px 'DejaVu Sans',sans-serif;fill:#39424e}"
    ".grid{stroke:#e3e8ee}.line{fill:none;stroke:#2563eb;stroke-width:1.6}"
    ".stage{stroke:#7c3aed;stroke-dasharray:4 3}.stagetext{fill:#6d28d9}"
    ".label{stroke:#94a3b8}.ticker{stroke:#0e9f6e}.keepalive{stroke:#d97706;stroke-width:3}"
    ".gap{fill:#fecaca;fill-opacity:.7}.end{fill:#2563eb}"
    ".chase{fill:none;stroke:#94a3b8;stroke-width:1.6;stroke-dasharray:5 4}"
    ".finalise{stroke:#64748b;stroke-dasharray:2 3}.finalisetext{fill:#475569}"
    ".cancel{stroke:#b42318;stroke-width:2}.canceltext{fill:#b42318;font-weight:bold}.real{fill:#b42318}";

void AppendNumber(std::string& out, int64_t number)
{
    // 24 bytes hold any int64 in decimal: at most 20 characters with the sign, plus the
    // terminator.
    char text[24];
    const int length = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(number));
    out.append(text, static_cast<size_t>(length));
}

void AppendFixed(std::string& out, double number)
{
    char text[32];
    // One decimal place. Example: 12345 ms through AppendSeconds gives "12.3 s".
    const int length = std::snprintf(text, sizeof(text), "%.1f", number);
    out.append(text, static_cast<size_t>(length));
}

void AppendSeconds(std::string& out, int64_t milliseconds)
{
    AppendFixed(out, static_cast<double>(milliseconds) / 1000.0);
    out += " s";
}

// Everything shown comes from packets, that is from outside: escaped for text
// and attributes alike, control characters blanked.
void AppendEscaped(std::string& out, std::string_view text)
{
    // Works byte by byte, so UTF-8 sequences pass through unchanged. Both quote characters are
    // escaped, so the result is safe inside attributes quoted either way.
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // C0 control bytes and DEL become spaces, while tabs and line ends also become spaces,
            // so a label stays on one line.
            out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        }
    }
}

// Cut at a character boundary, never inside a UTF-8 sequence.
std::string_view Shortened(std::string_view text, bool& cut)
{
    // Counted in bytes, not characters.
    cut = text.size() > kLabelChars;
    if (!cut)
    {
        return text;
    }
    size_t end = kLabelChars;
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut falls before a lead byte.
    // Example: if byte 28 is the second byte of a two-byte character, the text is cut to 27 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    {
        --end;
    }
    return text.substr(0, end);
}

// A closing pair the packet did not send reads as empty.
std::string_view Pair(const TimelineLane& lane, const char* key)
{
    const auto found = lane.result.find(key);
    return found == lane.result.end() ? std::string_view() : std::string_view(found->second);
}

class Scale
{
public:
    // The span is at least 1 ms, so a lane whose packets all share one time divides by 1, not 0,
    // and draws everything at column 0.
    explicit Scale(const TimelineLane& lane)
        : m_first(lane.firstMs), m_span(std::max<int64_t>(lane.lastMs - lane.firstMs, 1))
    {
    }

    int Column(int64_t timeMs) const
    {
        // Example: firstMs 1000 and lastMs 11000 give a span of 10000. A time of 6000 gives 5000 *
        // 908 / 10000 = 454.
        const double offset = static_cast<double>(timeMs - m_first) * kPlotWidth / static_cast<double>(m_span);
        // Clamped to 0..kPlotWidth, so a time outside the lane's span, such as a gap's end, stays
        // inside the plot.
        return static_cast<int>(std::clamp(offset, 0.0, static_cast<double>(kPlotWidth)));
    }
    int X(int64_t timeMs) const { return kLeft + Column(timeMs); }
    // Progress is clamped to 0..100. Example: 50 gives 172 - 60 = 112.
    static int Y(int progress) { return kPlotBottom - std::clamp(progress, 0, 100) * kPlotHeight / 100; }

private:
    int64_t m_first;
    int64_t m_span;
};

void AppendPoint(std::string& out, int x, int y)
{
    AppendNumber(out, x);
    out += ',';
    AppendNumber(out, y);
    out += ' ';
}

// Per pixel column only the first, lowest, highest and last figure can show,
// so at most four points a column are drawn, in the order they came.
void AppendPolyline(std::string& out, const std::vector<TimelinePoint>& points, const Scale& scale,
                    const char* cssClass)
{
    if (points.empty())
    {
        return;
    }
    out += "<polyline class=\"";
    out += cssClass;
    out += "\" points=\"";
    // Points come in time order, so each pixel column holds one contiguous run from begin to end.
    size_t begin = 0;
    while (begin < points.size())
    {
        const int column = scale.Column(points[begin].timeMs);
        size_t end = begin, low = begin, high = begin;
        while (end < points.size() && scale.Column(points[end].timeMs) == column)
        {
            low = points[end].progress < points[low].progress ? end : low;
            high = points[end].progress > points[high].progress ? end : high;
            ++end;
        }
        // The four kept indices are sorted and deduplicated, so the line visits them in arrival
        // order and a run of one point is drawn once.
        size_t chosen[] = {begin, low, high, end - 1};
        std::sort(std::begin(chosen), std::end(chosen));
        const size_t* last = std::unique(std::begin(chosen), std::end(chosen));
        for (const size_t* index = chosen; index != last; ++index)
        {
            AppendPoint(out, kLeft + column, Scale::Y(points[*index].progress));
        }
        begin = end;
    }
    out += "\"/>";
}

void AppendDot(std::string& out, const char* cssClass, int x, int y)
{
    out += "<circle class=\"";
    out += cssClass;
    out += "\" r=\"3\" cx=\"";
    AppendNumber(out, x);
    out += "\" cy=\"";
    AppendNumber(out, y);
    out += "\"/>";
}

// The work's own figures as a solid line; the chase (or the closing 100 after
// a cancel), which no work stands behind, dashed from the finalising packet on.
void AppendProgressLine(std::string& out, const TimelineLane& lane, const TimelineEnding& ending, const Scale& scale)
{
    // Each point goes to exactly one of the two lines, in lane order.
    std::vector<TimelinePoint> real, chase;
    real.reserve(lane.points.size());
    for (size_t i = 0; i < lane.points.size(); ++i)
    {
        (ending.IsChase(lane, i) ? chase : real).push_back(lane.points[i]);
    }
    if (!chase.empty())
    {
        // The dashed line starts at the finalising point, which is also the solid line's last real
        // point when no later real point follows, so the two lines join.
        chase.insert(chase.begin(), lane.points[ending.finalising]);
    }
    AppendPolyline(out, real, scale, "line");
    AppendPolyline(out, chase, scale, "chase");
    if (!real.empty())
    {
        // The dot marks the last real point, which is where the work itself stopped.
        AppendDot(out, "end", scale.X(real.back().timeMs), Scale::Y(real.back().progress));
    }
}

// Where the optimiser returned; after a cancel, where it stopped. The cancel
// request itself sends no packet: the optimiser sees it at its next record.
void AppendEndingMark(std::string& out, const TimelineEnding& ending, const Scale& scale, bool cancelled)
{
    if (!ending.Known())
    {
        return;
    }
    // The ending mark is placed at the finalising packet, both when the optimiser returned and
    // when a cancel stopped it.
    const int x = scale.X(ending.finalisingMs);
    out += "<line class=\"";
    out += cancelled ? "cancel" : "finalise";
    out += "\" x1=\"";
    AppendNumber(out, x);
    out += "\" x2=\"";
    AppendNumber(out, x);
    out += "\" y1=\"";
    AppendNumber(out, kPlotTop);
    out += "\" y2=\"";
    AppendNumber(out, kPlotBottom);
    out += "\"/>";
    std::string text = cancelled ? "cancelled at " : "optimiser returned at ";
    text += std::to_string(ending.realProgress) + "%";
    // The width is estimated from the character count, because SVG text cannot be measured here.
    const int width = static_cast<int>(static_cast<double>(text.size()) * kLabelCharWidth);
    out += "<text class=\"";
    out += cancelled ? "canceltext" : "finalisetext";
    out += "\" x=\"";
    // The text goes left of the line unless it would cross into the margin. Example: x 100 and
    // "cancelled at 40%" (16 characters, width 105) give 100 - 4 - 105 < 76, so it starts at 104.
    AppendNumber(out, x - 4 - width < kLeft ? x + 4 : x - 4 - width);
    out += "\" y=\"";
    AppendNumber(out, kPlotTop + 12);
    out += "\">";
    out += text;
    out += "</text>";
    if (cancelled)
    {
        // After a cancel, a dot marks the figure where the work stopped, since the line goes on to
        // the closing 100.
        AppendDot(out, "real", x, Scale::Y(ending.realProgress));
    }
}

// One short stroke per pixel column that holds at least one mark.
void AppendMarks(std::string& out, const std::vector<int64_t>& marks, const Scale& scale, const char* cssClass, int row,
                 int length)
{
    if (marks.empty())
    {
        return;
    }
    // kPlotWidth + 1 entries, because Column can return kPlotWidth itself.
    std::vector<bool> used(kPlotWidth + 1, false);
    out += "<path class=\"";
    out += cssClass;
    out += "\" d=\"";
    for (const int64_t mark : marks)
    {
        const int column = scale.Column(mark);
        if (!used[static_cast<size_t>(column)])
        {
            used[static_cast<size_t>(column)] = true;
            out += 'M';
            AppendNumber(out, kLeft + column);
            out += ' ';
            AppendNumber(out, row);
            out += 'v';
            AppendNumber(out, length);
        }
    }
    out += "\"/>";
}

void AppendGaps(std::string& out, const TimelineLane& lane, const Scale& scale)
{
    for (const auto& [start, length] : lane.gaps)
    {
        const int x = scale.X(start);
        out += "<rect class=\"gap\" x=\"";
        AppendNumber(out, x);
        out += "\" y=\"";
        AppendNumber(out, kPlotTop);
        out += "\" width=\"";
        // At least one unit wide, so a gap that is short against the span stays visible.
        AppendNumber(out, std::max(scale.X(start + length) - x, 1));
        out += "\" height=\"";
        AppendNumber(out, kPlotHeight);
        out += "\"><title>no packet for ";
        AppendSeconds(out, length);
        out += "</title></rect>";
    }
}

int AppendStages(std::string& out, const TimelineLane& lane, const Scale& scale)
{
    int shown = 0;
    int nextFree = 0;
    for (const auto& [timeMs, stage] : lane.stages)
    {
        const int x = scale.X(timeMs);
        // A stage within kStageSpacing units of the last one drawn is skipped. The count returned
        // shows how many were drawn.
        if (x < nextFree)
        {
            continue;
        }
        nextFree = x + kStageSpacing;
        ++shown;
        out += "<line class=\"stage\" x1=\"";
        AppendNumber(out, x);
        out += "\" x2=\"";
        AppendNumber(out, x);
        out += "\" y1=\"";
        AppendNumber(out, kPlotTop);
        out += "\" y2=\"";
        AppendNumber(out, kPlotBottom);
        out += "\"/><text class=\"stagetext\" x=\"";
        AppendNumber(out, x + 3);
        out += "\" y=\"";
        AppendNumber(out, kPlotBottom - 4);
        out += "\">";
        AppendNumber(out, stage);
        out += "</text>";
    }
    return shown;
}

int LabelWidth(std::string_view message)
{
    // Capped at kLabelChars + 1 characters: the cut text plus the ellipsis.
    return static_cast<int>(static_cast<double>(std::min(message.size(), kLabelChars + 1)) * kLabelCharWidth);
}

// The text starts at its mark, or further left where the lane ends first.
int LabelStart(int x, std::string_view message)
{
    // Example: a mark at x 950 with a 191-unit label gives min(952, 807) = 807, so the label ends
    // inside the drawing.
    return std::min(x + 2, kWidth - 2 - LabelWidth(message));
}

void AppendLabel(std::string& out, int x, int row, std::string_view message)
{
    bool cut = false;
    const std::string_view shown = Shortened(message, cut);
    out += "<line class=\"label\" x1=\"";
    AppendNumber(out, x);
    out += "\" x2=\"";
    AppendNumber(out, x);
    out += "\" y1=\"";
    // The leader line runs from just below the label down to the top of the plot, at the message's
    // time.
    AppendNumber(out, row + 4);
    out += "\" y2=\"";
    AppendNumber(out, kPlotTop);
    out += "\"/><text class=\"msg\" x=\"";
    AppendNumber(out, LabelStart(x, message));
    out += "\" y=\"";
    AppendNumber(out, row);
    out += "\">";
    AppendEscaped(out, shown);
    // The full message is kept in the title, so it shows on hover even when the label is cut.
    out += cut ? "\u2026" : "";
    out += "<title>";
    AppendEscaped(out, message);
    out += "</title></text>";
}

// A message is labelled where a row has room for it; the others stay out of
// the drawing (their number is given below it).
int AppendLabels(std::string& out, const TimelineLane& lane, const Scale& scale)
{
    int shown = 0;
    // The x where each label row is next free. A message takes the first row it fits in, leaving
    // an 8-unit space after it, and is skipped when neither row has room.
    int rowFree[] = {0, 0};
    for (const auto& [timeMs, message] : lane.messages)
    {
        const int x = scale.X(timeMs);
        const int start = LabelStart(x, message);
        for (int row = 0; row < 2; ++row)
        {
            if (start >= rowFree[row])
            {
                rowFree[row] = start + LabelWidth(message) + 8;
                AppendLabel(out, x, kLabelRows[row], message);
                ++shown;
                break;
            }
        }
    }
    return shown;
}

void AppendText(std::string& out, int x, int y, const char* anchor, std::string_view text)
{
    out += "<text x=\"";
    AppendNumber(out, x);
    out += "\" y=\"";
    AppendNumber(out, y);
    out += "\" text-anchor=\"";
    out += anchor;
    out += "\">";
    AppendEscaped(out, text);
    out += "</text>";
}

void AppendFrame(std::string& out, const TimelineLane& lane)
{
    // Grid lines and labels at 0, 50 and 100%.
    for (const int progress : {0, 50, 100})
    {
        const int y = Scale::Y(progress);
        out += "<line class=\"grid\" x1=\"";
        AppendNumber(out, kLeft);
        out += "\" x2=\"";
        AppendNumber(out, kWidth - kRight);
        out += "\" y1=\"";
        AppendNumber(out, y);
        out += "\" y2=\"";
        AppendNumber(out, y);
        out += "\"/>";
        AppendText(out, kLeft - 6, y + 4, "end", std::to_string(progress) + "%");
    }
    AppendText(out, kLeft - 6, kTickerRow + 8, "end", "ticker");
    AppendText(out, kLeft - 6, kKeepAliveRow + 9, "end", "keep-alive");
    std::string end;
    // The axis runs from 0 to the lane's span, matching Scale.
    AppendSeconds(end, lane.lastMs - lane.firstMs);
    AppendText(out, kLeft, kAxisRow, "start", "0 s");
    AppendText(out, kWidth - kRight, kAxisRow, "end", end);
}

struct Drawn
{
    int labels = 0;
    int stages = 0;
};

Drawn AppendDrawing(std::string& out, const TimelineLane& lane, const TimelineEnding& ending)
{
    // SVG draws in document order, so gaps and stages lie beneath the progress line, and labels
    // and marks are drawn last.
    const Scale scale(lane);
    out += "<svg viewBox=\"0 0 ";
    AppendNumber(out, kWidth);
    out += ' ';
    AppendNumber(out, kHeight);
    out += "\" role=\"img\" aria-label=\"progress over time\">";
    AppendFrame(out, lane);
    AppendGaps(out, lane, scale);
    Drawn drawn;
    drawn.stages = AppendStages(out, lane, scale);
    AppendProgressLine(out, lane, ending, scale);
    AppendEndingMark(out, ending, scale, Outcome(lane) == "Aborted");
    drawn.labels = AppendLabels(out, lane, scale);
    AppendMarks(out, lane.tickerMarks, scale, "ticker", kTickerRow, 9);
    AppendMarks(out, lane.keepAliveMarks, scale, "keepalive", kKeepAliveRow, 11);
    out += "</svg>";
    return drawn;
}

const char* OperationName(int mode)
{
    // Matches the ScanMode values noted on TimelineLane; any other value is named generically.
    return mode == 1 ? "Scan" : (mode == 2 ? "Clean" : "Operation");
}

// Seconds since 1970 as a UTC date and time, computed here rather than by the
// C library: the figure comes from a packet and may be anything.
void AppendUtc(std::string& out, int64_t seconds)
{
    // Kept within four-digit years, so the printed date fits the format and the buffer.
    constexpr int64_t kLastSecond = int64_t{253402300799}; // 9999-12-31 23:59:59
    if (seconds < 0 || seconds > kLastSecond)
    {
        out += "no time (";
        AppendNumber(out, seconds);
        out += ')';
        return;
    }
    const int64_t days = seconds / 86400;
    const int64_t daySeconds = seconds % 86400;
    // The civil date of a day count from 1970-01-01, in 400-year eras that
    // start on 1 March.
    const int64_t shifted = days + 719468;
    // Example: seconds 86400 give days 1 and shifted 719469. That makes era 4, dayOfEra 135081,
    // yearOfEra 369, dayOfYear 307, monthFromMarch 10, day 2 and month 1, so year is 369 + 1600 +
    // 1 = 1970: "1970-01-02 00:00:00 UTC".
    const int64_t era = shifted / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    // January and February belong to the next calendar year, because the computed year starts in
    // March.
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[48];
    const int length = std::snprintf(
        text, sizeof(text), "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
        static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(daySeconds / 3600),
        static_cast<long long>(daySeconds / 60 % 60), static_cast<long long>(daySeconds % 60));
    out.append(text, static_cast<size_t>(length));
}

bool AllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Packets do not name the process that sent them; brisko.exe's own channels
// do ("brisko-PID-N"). Any other channel is the host's choice.
void AppendHost(std::string& out, std::string_view channel)
{
    constexpr std::string_view kPrefix = "brisko-";
    // The first dash after the prefix separates two runs of digits. Both runs must be non-empty
    // and all digits, and the first run is shown as the process number.
    const size_t dash = channel.find('-', kPrefix.size());
    if (channel.substr(0, kPrefix.size()) == kPrefix && dash != std::string_view::npos &&
        AllDigits(channel.substr(kPrefix.size(), dash - kPrefix.size())) && AllDigits(channel.substr(dash + 1)))
    {
        out += "brisko.exe, process ";
        AppendEscaped(out, channel.substr(kPrefix.size(), dash - kPrefix.size()));
        out += " <span class=\"note\">(the channel's name, as brisko.exe makes it)</span>";
        return;
    }
    out += "<span class=\"note\">not named in the packets; the host chose the channel</span>";
}

void AppendFact(std::string& out, const char* label, const char* cssClass, const std::string& html)
{
    out += "<tr><th>";
    out += label;
    out += "</th><td class=\"";
    out += cssClass;
    out += "\">";
    out += html;
    out += "</td></tr>";
}

void AppendRow(std::string& out, const char* label, const char* cssClass, std::string_view value)
{
    std::string escaped;
    AppendEscaped(escaped, value);
    AppendFact(out, label, cssClass, escaped);
}

// A statistics figure as the optimiser gave it.
std::string Figure(const rapidjson::Value* value)
{
    if (value == nullptr)
    {
        return std::string();
    }
    // Int64 is tried first, so Uint64 only catches values above INT64_MAX. Doubles, nulls, arrays
    // and objects show as "?".
    if (value->IsInt64())
    {
        return std::to_string(value->GetInt64());
    }
    if (value->IsUint64())
    {
        return std::to_string(value->GetUint64());
    }
    if (value->IsBool())
    {
        return value->GetBool() ? "yes" : "no";
    }
    if (value->IsString())
    {
        std::string escaped;
        AppendEscaped(escaped, std::string_view(value->GetString(), value->GetStringLength()));
        return escaped;
    }
    return "?";
}

const rapidjson::Value* Member(const rapidjson::Value* object, const char* name)
{
    // Returns null for a missing or non-object parent, so chained lookups on a block that was not
    // sent give empty cells instead of failing.
    if (object == nullptr || !object->IsObject())
    {
        return nullptr;
    }
    const auto found = object->FindMember(name);
    return found == object->MemberEnd() ? nullptr : &found->value;
}

std::string Time(const rapidjson::Value* value)
{
    // Integers are read as seconds since 1970 and shown as UTC. Any other value is shown as Figure
    // shows it.
    if (value != nullptr && value->IsInt64())
    {
        std::string text;
        AppendUtc(text, value->GetInt64());
        return text;
    }
    return Figure(value);
}

void AppendStatisticsTable(std::string& out, const rapidjson::Value& stats)
{
    out += "<table class=\"stats\"><tr><th></th><th>this scan: detected</th><th>fixed</th>"
           "<th>all time: detected</th><th>fixed</th></tr>";
    for (const char* category : {"performance", "stability", "speed"})
    {
        // Each category gets two blocks: this scan's figures and the all-time figures, with
        // detected and fixed for each.
        const rapidjson::Value* blocks[] = {Member(Member(&stats, "statistics"), category),
                                            Member(Member(&stats, "allTimeStatistics"), category)};
        out += "<tr data-category=\"";
        out += category;
        out += "\"><th>";
        out += category;
        out += "</th>";
        for (const rapidjson::Value* block : blocks)
        {
            for (const char* figure : {"itemsDetected", "itemsFixed"})
            {
                out += "<td>" + Figure(Member(block, figure)) + "</td>";
            }
        }
        out += "</tr>";
    }
    out += "</table><table class=\"about\">";
    AppendFact(out, "Last scan started", "stats-start", Time(Member(&stats, "stLastScanTime")));
    AppendFact(out, "Last scan ended", "stats-end", Time(Member(&stats, "stLastScanEndTime")));
    AppendFact(out, "Finished", "stats-finished", Figure(Member(&stats, "lastScanFinished")));
    AppendFact(out, "Scan type", "stats-type", Figure(Member(&stats, "lastScanType")));
    AppendFact(out, "Optimiser's scan ID", "stats-id", Figure(Member(&stats, "scanId")));
    out += "</table>";
}

// ScanStats is a JSON text inside the packet, from another process: read
// with the same guard as every outside text, and shown as it came when it is
// no statistics object.
void AppendStatistics(std::string& out, std::string_view text)
{
    out += "<tr><th>Statistics</th><td class=\"statistics\">";
    rapidjson::Document stats;
    // Three cases: no ScanStats pair, a text that passes the depth check and parses as an object,
    // or anything else, which is shown escaped as sent.
    if (text.empty())
    {
        out += "<span class=\"note\">none sent</span>";
    }
    else if (JsonGuard::WithinDepth(text) &&
             !stats.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size()).HasParseError() && stats.IsObject())
    {
        AppendStatisticsTable(out, stats);
    }
    else
    {
        out += "<span class=\"note\">not readable as statistics:</span> <code class=\"stats\">";
        AppendEscaped(out, text);
        out += "</code>";
    }
    out += "</td></tr>";
}

void AppendClosing(std::string& out, const TimelineLane& lane)
{
    if (!lane.closed)
    {
        out += "<p class=\"open\">No closing packet: the scan had not ended when the console stopped listening.</p>";
        return;
    }
    const std::string_view result = Pair(lane, "Result");
    const std::string_view outcome = Outcome(lane);
    // The error message is shown only when ErrorMsg was sent and Result is not "Succeeded".
    // Otherwise the DisplayMsg pair is shown.
    const bool failed = lane.result.count("ErrorMsg") != 0 && result != "Succeeded";
    out += "<table class=\"closing\"><tr><th>Result</th><td class=\"result ";
    // One of three CSS classes. An empty or unknown outcome is styled as Failed.
    out += outcome == "Succeeded" ? "Succeeded" : (outcome == "Aborted" ? "Aborted" : "Failed");
    out += "\">";
    AppendEscaped(out, outcome);
    out += "</td></tr>";
    // For a closed lane, Outcome differs from Result only when Aborted is "true", so this row
    // appears only after a cancel.
    if (outcome != result)
    {
        // The packet's own words, for whoever reads the packet file beside the page.
        AppendRow(out, "In the packet", "packet-result",
                  "Result \"" + std::string(result) + "\", Aborted \"true\": the user cancelled");
    }
    AppendRow(out, "Message", "message", Pair(lane, failed ? "ErrorMsg" : "DisplayMsg"));
    // The label follows ScanMode: found for a scan, fixed for a clean.
    AppendRow(out, lane.mode == 1 ? "Issues found" : (lane.mode == 2 ? "Issues fixed" : "Issues"), "issues",
              Pair(lane, "TotalIssues"));
    AppendRow(out, "Report", "report", Pair(lane, "ScanReport"));
    AppendStatistics(out, Pair(lane, "ScanStats"));
    out += "</table>";
}

void AppendCountRow(std::string& out, const char* attribute, std::string_view name, uint64_t count)
{
    out += "<tr ";
    out += attribute;
    out += "=\"";
    AppendEscaped(out, name);
    out += "\"><th>";
    AppendEscaped(out, name);
    out += "</th><td class=\"count\">";
    AppendNumber(out, static_cast<int64_t>(count));
    out += "</td></tr>";
}

void AppendLaneCounts(std::string& out, const TimelineLane& lane)
{
    out += "<table class=\"counts\"><tr><th>Queue</th><th>Packets</th></tr>";
    for (const auto& [queue, count] : lane.queueCounts)
    {
        AppendCountRow(out, "data-queue", queue, count);
    }
    out += "<tr><th>Kind</th><th></th></tr>";
    for (int kind = 0; kind < TimelineKinds::kKindCount; ++kind)
    {
        AppendCountRow(out, "data-kind", TimelineKinds::Name(kind), lane.kindCounts[kind]);
    }
    AppendCountRow(out, "data-total", "all", lane.packets);
    out += "</table>";
}

void AppendGapList(std::string& out, const TimelineLane& lane, bool arrivalTimes)
{
    if (!arrivalTimes)
    {
        out += "<p class=\"gaps note\">Arrival times are not in a packet file: gaps cannot be told.</p>";
        return;
    }
    if (lane.gaps.empty())
    {
        // 30 s is the value of Timeline::kKeepAlivePeriodMs, which Stamp uses to tell gaps.
        out += "<p class=\"gaps\">No silence longer than the keep-alive period (30 s).</p>";
        return;
    }
    out += "<ul class=\"gaps\">";
    for (const auto& [start, length] : lane.gaps)
    {
        out += "<li data-gap-ms=\"";
        AppendNumber(out, length);
        out += "\">no packet for ";
        AppendSeconds(out, length);
        out += " from ";
        // Gap starts are given from the lane's own first packet, matching the drawing's axis.
        AppendSeconds(out, start - lane.firstMs);
        out += "</li>";
    }
    out += "</ul>";
}

void AppendLaneHeading(std::string& out, const TimelineLane& lane, int64_t runStart, bool arrivalTimes)
{
    out += "<h2><span class=\"operation\">";
    out += OperationName(lane.mode);
    out += "</span> on channel <span class=\"channel\">";
    AppendEscaped(out, lane.channel);
    out += "</span></h2><table class=\"about\">";
    // Started and Ended are shown only when a packet carried a usable CreationTime. Ended also
    // needs the lane to be closed.
    if (lane.firstCreation >= 0)
    {
        std::string started;
        AppendUtc(started, lane.firstCreation);
        AppendFact(out, "Started", "started", started);
    }
    if (lane.closed && lane.closingCreation >= 0)
    {
        std::string ended;
        AppendUtc(ended, lane.closingCreation);
        AppendFact(out, "Ended", "ended", ended);
    }
    std::string host;
    AppendHost(host, lane.channel);
    AppendFact(out, "Host", "host", host);
    AppendRow(out, "ScanID", "scan", lane.scanId);
    if (lane.mode != 1 && lane.mode != 2)
    {
        AppendRow(out, "ScanMode", "mode", lane.mode == 0 ? std::string_view("not sent") : "neither scan nor clean");
    }
    out += "</table><p class=\"note\">";
    if (arrivalTimes)
    {
        out += "From ";
        // With arrival times, the lane is placed against the earliest first packet over all lanes,
        // so lanes can be compared.
        AppendSeconds(out, lane.firstMs - runStart);
        out += " to ";
        AppendSeconds(out, lane.lastMs - runStart);
        out += " after the run's first packet, by arrival at the console.";
    }
    else
    {
        out += "Time axis: the scan's own elapsed seconds (TimeElapsed), ";
        AppendSeconds(out, lane.lastMs - lane.firstMs);
        out += '.';
    }
    out += "</p>";
}

void AppendProgressNote(std::string& out, const TimelineLane& lane, const TimelineEnding& ending)
{
    // A lane with no parseable progress figure keeps reachedProgress at -1.
    if (lane.reachedProgress < 0)
    {
        out += " no progress figure.";
        return;
    }
    if (!ending.Known())
    {
        out += " progress reached ";
        AppendNumber(out, lane.reachedProgress);
        out += "%.";
        return;
    }
    // A cancelled lane reports where the work stopped. A finished lane reports where the optimiser
    // returned and what the chase reached.
    if (Outcome(lane) == "Aborted")
    {
        out += " <span class=\"cancelled\">cancelled: the optimiser stopped at ";
        AppendNumber(out, ending.realProgress);
        out += "%</span>; the 100% after it is the closing packet, not progress (a cancel request sends no packet "
               "itself: the optimiser stops at its next record).";
        return;
    }
    out += " the optimiser returned at ";
    AppendNumber(out, ending.realProgress);
    out += "%, and the chase (dashed) then raised the shown figure to ";
    AppendNumber(out, lane.reachedProgress);
    out += "%.";
}

void AppendLane(std::string& out, const TimelineLane& lane, int64_t runStart, bool arrivalTimes)
{
    out += "<section class=\"lane\" data-channel=\"";
    AppendEscaped(out, lane.channel);
    out += "\" data-scan=\"";
    AppendEscaped(out, lane.scanId);
    out += "\" data-progress-reached=\"";
    AppendNumber(out, lane.reachedProgress);
    out += "\" data-result=\"";
    // data-result carries the packet's raw Result, while data-outcome below carries the shown
    // words, which differ after a cancel.
    AppendEscaped(out, lane.closed ? Pair(lane, "Result") : std::string_view("open"));
    out += "\" data-packets=\"";
    AppendNumber(out, static_cast<int64_t>(lane.packets));
    // Computed once and passed to the drawing and the progress note, so both agree on the
    // finalising point.
    const TimelineEnding ending = FindEnding(lane);
    out += "\" data-mode=\"";
    AppendNumber(out, lane.mode);
    out += "\" data-outcome=\"";
    AppendEscaped(out, Outcome(lane));
    out += "\" data-progress-real=\"";
    AppendNumber(out, ending.realProgress);
    out += "\" data-finalised=\"";
    out += ending.Known() ? "yes" : "no";
    out += "\">";
    AppendLaneHeading(out, lane, runStart, arrivalTimes);
    const Drawn drawn = AppendDrawing(out, lane, ending);
    out += "<p class=\"note\">";
    AppendNumber(out, static_cast<int64_t>(lane.messages.size()));
    out += " display messages (";
    AppendNumber(out, drawn.labels);
    out += " labelled), ";
    AppendNumber(out, static_cast<int64_t>(lane.stages.size()));
    out += " stage changes (";
    AppendNumber(out, drawn.stages);
    out += " drawn);";
    AppendProgressNote(out, lane, ending);
    out += "</p><div class=\"facts\"><div>";
    AppendClosing(out, lane);
    AppendGapList(out, lane, arrivalTimes);
    out += "</div>";
    AppendLaneCounts(out, lane);
    out += "</div></section>";
}

void AppendRunSummary(std::string& out, const Timeline& timeline)
{
    out += "<header><h1>Scan timeline</h1><p class=\"summary\">";
    AppendNumber(out, static_cast<int64_t>(timeline.Packets()));
    out += " packets, ";
    AppendNumber(out, static_cast<int64_t>(timeline.Lanes().size()));
    out += timeline.HasArrivalTimes() ? " scans, timed by arrival at the console.</p>"
                                      : " scans, read from a packet file (no arrival times).</p>";
    out += "<table id=\"queues\"><tr><th>Queue</th><th>Packets</th></tr>";
    for (const auto& [queue, count] : timeline.QueueCounts())
    {
        AppendCountRow(out, "data-queue", queue, count);
    }
    AppendCountRow(out, "data-outside", "outside any scan", timeline.OutsideScans());
    if (timeline.UnreadableLines() != 0)
    {
        AppendCountRow(out, "data-unreadable", "lines that are no packet record", timeline.UnreadableLines());
    }
    out += "</table></header>";
}
} // namespace

std::string RenderTimelinePage(const Timeline& timeline)
{
    std::string out;
    // Reserves an estimate of 64 KiB plus 96 KiB per lane, to limit reallocations while the page
    // is appended.
    out.reserve(size_t{64} * 1024 + timeline.Lanes().size() * 96 * 1024);
    out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
           "<title>Scan timeline</title><style>";
    out += kStyle;
    out += "</style></head><body>";
    AppendRunSummary(out, timeline);
    int64_t runStart = -1;
    for (const TimelineLane& lane : timeline.Lanes())
    {
        // runStart is the lowest firstMs over all lanes. It stays -1 when there are no lanes, and
        // then no lane uses it.
        runStart = runStart < 0 || lane.firstMs < runStart ? lane.firstMs : runStart;
    }
    for (const TimelineLane& lane : timeline.Lanes())
    {
        AppendLane(out, lane, runStart, timeline.HasArrivalTimes());
    }
    out += "</body></html>\n";
    return out;
}

#pragma once

// The library's log records read back from the bytes of a log file: UTF-16LE
// text after a byte-order mark, one record per write, each beginning
//
//   dd/MM/yy HH:mm:ss:mmm [P:%5d][T:%5d] TAG - message
//
// and ending in CR LF. A message may itself hold CR LF (the start banner
// does), so a line that does not begin like a record continues the one
// before it.
//
// Platform-free: the logs come from customers' machines, so this reader is
// fuzzed natively (tests/fuzz) as well as built into brisko.exe. Text is kept
// as UTF-16 code units in std::wstring whatever the width of wchar_t.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LogRecord
{
    // The local time as one number that orders like the time:
    // yyMMddHHmmss followed by the three digits of the milliseconds.
    uint64_t stamp = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
    int level = 0;     // 1 DEBUG .. 6 ALW; 0 for a tag the logger never writes
    std::wstring text; // the record as written, its lines joined by '\n'
    size_t messageAt = 0;

    std::wstring Message() const { return messageAt < text.size() ? text.substr(messageAt) : std::wstring(); }
};

// A local date and time, as the command line's relative times count from.
struct LocalTime
{
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

namespace LogText
{
constexpr int kLevelAlways = 6;

// The record's header fields from one line; false when the line does not
// begin like a record.
bool ParseHeader(const std::wstring& line, LogRecord& record);

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "ALW"; "NONE" for 0.
const wchar_t* LevelName(int level);
// A level by its name (any case) or its number 1 to 6; -1 when unknown.
int ParseLevel(const std::wstring& text);

// Whether a record of `level` is shown when `asked` was asked for (0: no
// level asked, everything). Severity counts from DEBUG to FATAL; ALW records
// are the logger's "always" lines, no severity: they come with `always`, or
// when the level asked is INFO or lower (or ALW itself, which asks for them
// alone). A tag the logger never writes comes only when no level is asked.
bool LevelSelected(int level, int asked, bool always);

// The stamp as "2026-12-13T16:05:12.052" (the log's two-digit year read as
// 20yy).
std::string IsoTime(uint64_t stamp);

// The record's text as printed for a person: the log's own line with the
// year written out ("13/12/2026 16:05:12:052 ..."); the rest as it is.
std::wstring DisplayText(const LogRecord& record);

// A stamp from a date and time; false when a field is out of range.
bool MakeStamp(int year, int month, int day, int hour, int minute, int second, int millisecond, uint64_t& stamp);

// A time given on the command line, as the first and the last stamp it
// covers: "2026-12-13" (the whole day), "2026-12-13 16:05", "2026-12-13T16:05:12",
// "2026-12-13 16:05:12.052", the log's own "13/12/26 16:05:12" or
// "13/12/26 16:05:12:052", a time alone ("16:05", "16:05:12"), which is
// today's, "today", "yesterday" (whole days), "now", or "N UNIT ago" with a
// unit of seconds, minutes, hours, days or weeks ("10 min ago", "2h ago",
// "3 days ago"). `now` is the local time that today, yesterday and ago count
// from. False when it is none of these.
bool ParseTimeArgument(const std::wstring& text, const LocalTime& now, uint64_t& first, uint64_t& last);
} // namespace LogText

// Turns the bytes of one log file, fed in pieces as they are read, into whole
// records. The last record is held back until the next one begins or the
// caller says that the file has ended, because further lines may continue it.
class RecordReader
{
public:
    // No line or record of the logger comes near this; what goes beyond it is
    // cut, so that a damaged or hostile file cannot make a record of the
    // whole file.
    static constexpr size_t kMaxRecordUnits = size_t{1} << 20;

    void Feed(const char* bytes, size_t count);

    // Records that are known to be complete, in file order.
    std::vector<LogRecord>& Ready() noexcept { return m_ready; }

    // The record held back, or null.
    const LogRecord* Held() const noexcept { return m_haveHeld ? &m_held : nullptr; }

    // The held-back record when the bytes so far end with a whole line:
    // a writer puts each record down in one write, so after a pause in the
    // writing it is complete.
    void ReleaseHeld();

    // The file has ended: the held-back record becomes ready when its last
    // line is whole. A torn tail (a record cut inside a line, or half a
    // UTF-16 unit) is dropped; the result then says what was dropped. Text
    // after the last line break that belongs to no record counts as a line
    // outside the records.
    std::wstring Finish();

    // Lines before the first record, which belong to no record.
    size_t OrphanLines() const noexcept { return m_orphanLines; }
    // Records given out so far.
    size_t Records() const noexcept { return m_records; }
    // Records cut at kMaxRecordUnits.
    size_t CutRecords() const noexcept { return m_cutRecords; }

private:
    void TakeLine(const std::wstring& line);
    void TakeLongLine(const std::wstring& line);
    void Continue(const std::wstring& line, bool newLine);

    std::wstring m_partial; // text after the last CR LF
    bool m_strayByte = false;
    unsigned char m_byte = 0;
    bool m_started = false; // the byte-order mark is handled
    bool m_haveHeld = false;
    bool m_heldCut = false;
    LogRecord m_held;
    std::vector<LogRecord> m_ready;
    size_t m_orphanLines = 0;
    size_t m_records = 0;
    size_t m_cutRecords = 0;
};

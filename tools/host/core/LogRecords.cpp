/*
 * Turns the logger's UTF-16 text into records and parses the time and level arguments used to pick
 * them. RecordReader decodes fed bytes into wide units, splits them at CRLF and hands each line to
 * TakeLine: a line ParseHeader accepts opens a record and closes the held one, while other lines
 * are appended to the held record by Continue up to kMaxRecordUnits units. Records reach m_ready
 * only once a later header, ReleaseHeld or Finish shows they are done. Stamps from the log and
 * from arguments share the decimal form MakeStamp builds, so a time range is two comparable
 * numbers.
 */
#include "LogRecords.h"

#include <cstdio>
#include <cwchar>

namespace
{
constexpr wchar_t kByteOrderMark = 0xFEFF;
constexpr size_t kStampChars = 21; // "dd/MM/yy HH:mm:ss:mmm"
constexpr size_t kYearAt = 6;      // the "yy" of the stamp
constexpr int64_t kMsPerDay = 86400000;
constexpr size_t kMaxAgoDigits = 6;

struct LevelTag
{
    const wchar_t* name;
    int level;
};
// The numbers order the levels for LevelSelected, with NONE as 0; the names are tags as they
// appear once padding blanks are removed.
constexpr LevelTag kLevels[] = {{L"NONE", 0},  {L"DEBUG", 1}, {L"INFO", 2}, {L"WARN", 3},
                                {L"ERROR", 4}, {L"FATAL", 5}, {L"ALW", 6}};

// Reads exactly count decimal digits from at; false when the text is too short or any unit is not
// a digit, so "2x" fails rather than giving 2.
bool Digits(const std::wstring& text, size_t at, size_t count, int& value)
{
    if (at + count > text.size())
    {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + count; ++i)
    {
        if (text[i] < L'0' || text[i] > L'9')
        {
            return false;
        }
        value = value * 10 + (text[i] - L'0');
    }
    return true;
}

// "[P:%5d]": blanks, then up to ten digits; `at` moves past the bracket.
bool BracketedNumber(const std::wstring& line, const wchar_t* prefix, size_t& at, uint32_t& value)
{
    const size_t prefixLength = wcslen(prefix);
    if (line.compare(at, prefixLength, prefix) != 0)
    {
        return false;
    }
    at += prefixLength;
    while (at < line.size() && line[at] == L' ')
    {
        ++at;
    }
    uint64_t number = 0;
    size_t digits = 0;
    // The ten-digit cap stops the loop before number could overflow; an eleventh digit then sits
    // where the bracket should be and the parse fails. Ten-digit values above UINT32_MAX pass the
    // cap and are refused by the test below.
    for (; at < line.size() && line[at] >= L'0' && line[at] <= L'9' && digits < 10; ++at, ++digits)
    {
        number = number * 10 + static_cast<uint64_t>(line[at] - L'0');
    }
    if (digits == 0 || number > UINT32_MAX || at >= line.size() || line[at] != L']')
    {
        return false;
    }
    value = static_cast<uint32_t>(number);
    ++at;
    return true;
}

// Blanks are dropped so a padded tag such as "INFO " matches; an unknown tag reads as level 0.
int LevelOfTag(const std::wstring& tag)
{
    std::wstring name;
    for (const wchar_t c : tag)
    {
        if (c != L' ')
        {
            name += c;
        }
    }
    for (const LevelTag& entry : kLevels)
    {
        if (name == entry.name)
        {
            return entry.level;
        }
    }
    return 0;
}

bool ParseStamp(const std::wstring& line, uint64_t& stamp)
{
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // Fixed columns: for "05/03/24 14:07:09:123" the slashes sit at 2 and 5, the blank at 8 and
    // the colons at 11, 14 and 17; the two-digit year becomes 2024.
    if (line.size() < kStampChars || line[2] != L'/' || line[5] != L'/' || line[8] != L' ' || line[11] != L':' ||
        line[14] != L':' || line[17] != L':')
    {
        return false;
    }
    return Digits(line, 0, 2, day) && Digits(line, 3, 2, month) && Digits(line, 6, 2, year) &&
           Digits(line, 9, 2, hour) && Digits(line, 12, 2, minute) && Digits(line, 15, 2, second) &&
           Digits(line, 18, 3, milli) &&
           LogText::MakeStamp(2000 + year, month, day, hour, minute, second, milli, stamp);
}

// Reads "YYYY-MM-DD" at the start; false when absent.
bool IsoDate(const std::wstring& text, int& year, int& month, int& day)
{
    return text.size() >= 10 && text[4] == L'-' && text[7] == L'-' && Digits(text, 0, 4, year) &&
           Digits(text, 5, 2, month) && Digits(text, 8, 2, day);
}

// "HH:MM", "HH:MM:SS", "HH:MM:SS.mmm" or, with `logStyle`, "HH:MM:SS:mmm".
// `last` is the last millisecond the given precision covers.
bool ClockTime(const std::wstring& text, bool logStyle, int (&fields)[4], int (&last)[4])
{
    fields[0] = fields[1] = fields[2] = fields[3] = 0;
    // "14:07" alone gives fields 14:07:00.000 and last 14:07:59.999, so a coarse time covers the
    // whole minute it names.
    if (text.size() < 5 || text[2] != L':' || !Digits(text, 0, 2, fields[0]) || !Digits(text, 3, 2, fields[1]))
    {
        return false;
    }
    last[0] = fields[0];
    last[1] = fields[1];
    last[2] = 59;
    last[3] = 999;
    if (text.size() == 5)
    {
        return true;
    }
    if (text.size() < 8 || text[5] != L':' || !Digits(text, 6, 2, fields[2]))
    {
        return false;
    }
    last[2] = fields[2];
    if (text.size() == 8)
    {
        return true;
    }
    const wchar_t separator = logStyle ? L':' : L'.';
    // The milliseconds form must be exactly 12 units long; a dot is always accepted before them
    // and, for log-style text, a colon too.
    if (text.size() != 12 || (text[8] != separator && text[8] != L'.') || !Digits(text, 9, 3, fields[3]))
    {
        return false;
    }
    last[3] = fields[3];
    return true;
}

bool StampRange(int year, int month, int day, const int (&from)[4], const int (&to)[4], uint64_t& first, uint64_t& last)
{
    return LogText::MakeStamp(year, month, day, from[0], from[1], from[2], from[3], first) &&
           LogText::MakeStamp(year, month, day, to[0], to[1], to[2], to[3], last);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (the civil-from-days algorithms, valid far beyond the log's years).
int64_t DaysFromCivil(int year, int month, int day)
{
    // Counts March as the first month, so a leap day falls at the end of the year; 2000-03-01
    // gives era 5, day of era 0 and 5 × 146097 − 719468 = 11017 days.
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil: 11017 yields 2000-03-01 again.
void CivilFromDays(int64_t days, int& year, int& month, int& day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

int64_t Milliseconds(const LocalTime& time)
{
    // Wall time as milliseconds since 1970 with no time zone involved; it feeds only differences
    // and StampAt.
    return DaysFromCivil(time.year, time.month, time.day) * kMsPerDay +
           ((time.hour * 60 + time.minute) * 60 + time.second) * int64_t{1000} + time.millisecond;
}

// The stamp of a moment; before the log's first possible year it is the
// first stamp there is, after its last the last.
uint64_t StampAt(int64_t milliseconds)
{
    // Integer division rounds toward zero, so a negative remainder moves into the previous day: −1
    // ms gives day −1 and 86399999 ms.
    int64_t days = milliseconds / kMsPerDay;
    int64_t rest = milliseconds % kMsPerDay;
    if (rest < 0)
    {
        rest += kMsPerDay;
        --days;
    }
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    if (year < 2000)
    {
        return 0;
    }
    // After 2099 MakeStamp refuses the date and leaves this value, the largest stamp there is.
    uint64_t stamp = UINT64_MAX;
    LogText::MakeStamp(year, month, day, static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                       static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000), stamp);
    return stamp;
}

std::wstring Lower(const std::wstring& text)
{
    std::wstring lower;
    for (const wchar_t c : text)
    {
        // Only ASCII letters change, so relative words match in any case without locale rules.
        lower += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    }
    return lower;
}

// Milliseconds of a unit word, 0 when it is none.
int64_t UnitMilliseconds(const std::wstring& unit)
{
    struct Unit
    {
        const wchar_t* names[5];
        int64_t milliseconds;
    };
    // nullptr pads the shorter name lists to five entries and is skipped in the search.
    static const Unit kUnits[] = {
        {{L"s", L"sec", L"secs", L"second", L"seconds"}, 1000},
        {{L"m", L"min", L"mins", L"minute", L"minutes"}, 60000},
        {{L"h", L"hr", L"hrs", L"hour", L"hours"}, 3600000},
        {{L"d", L"day", L"days", nullptr, nullptr}, kMsPerDay},
        {{L"w", L"week", L"weeks", nullptr, nullptr}, 7 * kMsPerDay},
    };
    for (const Unit& entry : kUnits)
    {
        for (const wchar_t* name : entry.names)
        {
            if (name != nullptr && unit == name)
            {
                return entry.milliseconds;
            }
        }
    }
    return 0;
}

// "N UNIT ago", the blank between N and UNIT optional.
bool AgoTime(const std::wstring& text, int64_t& milliseconds)
{
    const std::wstring suffix = L" ago";
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    {
        return false;
    }
    size_t at = 0;
    int64_t count = 0;
    // More than kMaxAgoDigits digits is refused, so count stays at most 999999 and count times a
    // week's milliseconds stays far inside int64 range.
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at)
    {
        if (at >= kMaxAgoDigits)
        {
            return false;
        }
        count = count * 10 + (text[at] - L'0');
    }
    if (at == 0)
    {
        return false;
    }
    while (at < text.size() && text[at] == L' ')
    {
        ++at;
    }
    const size_t unitEnd = text.size() - suffix.size();
    // Everything between the blanks after the number and " ago" must be one unit word: "2 hours
    // ago" and "2hours ago" give 2 × 3600000 = 7200000, while "2 hours  ago" fails on the extra
    // blank.
    const int64_t unit = at < unitEnd ? UnitMilliseconds(text.substr(at, unitEnd - at)) : 0;
    milliseconds = count * unit;
    return unit != 0;
}

bool RelativeTime(const std::wstring& original, const LocalTime& now, uint64_t& first, uint64_t& last)
{
    const std::wstring text = Lower(original);
    const int64_t current = Milliseconds(now);
    int64_t before = 0;
    // "now" and "N UNIT ago" name one moment, so first and last are the same stamp.
    if (text == L"now" || AgoTime(text, before))
    {
        first = last = StampAt(current - before);
        return true;
    }
    if (text != L"today" && text != L"yesterday")
    {
        return false;
    }
    // Midnight starting today, or one day earlier for "yesterday"; the range ends one millisecond
    // before the following midnight.
    const int64_t midnight =
        DaysFromCivil(now.year, now.month, now.day) * kMsPerDay - (text == L"today" ? 0 : kMsPerDay);
    first = StampAt(midnight);
    last = StampAt(midnight + kMsPerDay - 1);
    return true;
}
} // namespace

namespace LogText
{
bool MakeStamp(int year, int month, int day, int hour, int minute, int second, int millisecond, uint64_t& stamp)
{
    // Only years 2000 to 2099 fit, as the stamp keeps two year digits; each field is checked
    // against its range alone.
    if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59 || millisecond > 999 || hour < 0 || minute < 0 || second < 0 || millisecond < 0)
    {
        return false;
    }
    // Each field adds two decimal digits and milliseconds three: 2024-03-05 14:07:09.123 becomes
    // 240305140709 and then 240305140709123, so numeric order is time order.
    uint64_t value = static_cast<uint64_t>(year - 2000);
    for (const int field : {month, day, hour, minute, second})
    {
        value = value * 100 + static_cast<uint64_t>(field);
    }
    stamp = value * 1000 + static_cast<uint64_t>(millisecond);
    return true;
}

std::string IsoTime(uint64_t stamp)
{
    const unsigned milli = static_cast<unsigned>(stamp % 1000);
    uint64_t rest = stamp / 1000;
    unsigned fields[6] = {};
    // Peels two digits per field from the right, undoing MakeStamp: 240305140709123 gives 24, 03,
    // 05, 14, 07, 09 and 123, written as "2024-03-05T14:07:09.123".
    for (int i = 5; i >= 0; --i)
    {
        fields[i] = static_cast<unsigned>(rest % 100);
        rest /= 100;
    }
    char text[32];
    const int written = std::snprintf(text, sizeof(text), "20%02u-%02u-%02uT%02u:%02u:%02u.%03u", fields[0], fields[1],
                                      fields[2], fields[3], fields[4], fields[5], milli);
    return written > 0 ? std::string(text) : std::string();
}

bool ParseHeader(const std::wstring& line, LogRecord& record)
{
    // A header is the stamp, one blank, "[P:n][T:n]", " [", a level tag, "] - " and then the
    // message, which starts at messageAt.
    if (!ParseStamp(line, record.stamp) || line.size() < kStampChars + 1 || line[kStampChars] != L' ')
    {
        return false;
    }
    size_t at = kStampChars + 1;
    if (!BracketedNumber(line, L"[P:", at, record.pid) || !BracketedNumber(line, L"[T:", at, record.tid))
    {
        return false;
    }
    if (line.compare(at, 2, L" [") != 0)
    {
        return false;
    }
    // The first ']' after the opening bracket closes the tag, so a tag never contains ']'.
    const size_t close = line.find(L']', at + 2);
    if (close == std::wstring::npos || line.compare(close + 1, 3, L" - ") != 0)
    {
        return false;
    }
    record.level = LevelOfTag(line.substr(at + 2, close - at - 2));
    record.messageAt = close + 4;
    return true;
}

// Unknown levels print as NONE, the same name level 0 has.
const wchar_t* LevelName(int level)
{
    for (const LevelTag& entry : kLevels)
    {
        if (entry.level == level)
        {
            return entry.name;
        }
    }
    return L"NONE";
}

int ParseLevel(const std::wstring& text)
{
    // A single digit 1 to 6 is the level itself; otherwise a level name in any case, with NONE
    // refused and -1 returned when nothing matches.
    if (text.size() == 1 && text[0] >= L'1' && text[0] <= L'6')
    {
        return text[0] - L'0';
    }
    std::wstring upper;
    for (const wchar_t c : text)
    {
        upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }
    for (const LevelTag& entry : kLevels)
    {
        if (entry.level != 0 && upper == entry.name)
        {
            return entry.level;
        }
    }
    return -1;
}

bool LevelSelected(int level, int asked, bool always)
{
    // Nothing asked (0 or less) selects every record. Records at kLevelAlways pass when always is
    // set, when the ask is 2 or less, or when exactly that level is asked; others need a positive
    // level at or above the ask, and asking for kLevelAlways selects no other record.
    if (asked <= 0)
    {
        return true;
    }
    if (level == kLevelAlways)
    {
        return always || asked <= 2 || asked == kLevelAlways;
    }
    return level >= asked && asked != kLevelAlways && level > 0;
}

std::wstring DisplayText(const LogRecord& record)
{
    // Shorter text cannot hold a stamp and is shown as is; otherwise "yy" becomes "20yy", so
    // "05/03/24 ..." shows as "05/03/2024 ...".
    if (record.text.size() < kStampChars)
    {
        return record.text;
    }
    std::wstring text = record.text;
    text.insert(kYearAt, L"20");
    return text;
}

bool ParseTimeArgument(const std::wstring& text, const LocalTime& now, uint64_t& first, uint64_t& last)
{
    // Forms are tried in order: relative words, an ISO date alone (the whole day) or followed by '
    // ' or 'T' and a clock time, the log's own "dd/MM/yy HH:MM..." form, and last a bare clock
    // time on now's date.
    if (RelativeTime(text, now, first, last))
    {
        return true;
    }
    int year = 0, month = 0, day = 0;
    int from[4] = {};
    // to starts at the day's last millisecond so a date without a time covers the whole day;
    // ClockTime overwrites it when a time follows.
    int to[4] = {23, 59, 59, 999};
    if (IsoDate(text, year, month, day))
    {
        if (text.size() == 10)
        {
            return StampRange(year, month, day, from, to, first, last);
        }
        return (text[10] == L' ' || text[10] == L'T') && ClockTime(text.substr(11), false, from, to) &&
               StampRange(year, month, day, from, to, first, last);
    }
    int shortYear = 0;
    if (text.size() > 9 && text[2] == L'/' && text[5] == L'/' && text[8] == L' ' && Digits(text, 0, 2, day) &&
        Digits(text, 3, 2, month) && Digits(text, 6, 2, shortYear))
    {
        return ClockTime(text.substr(9), true, from, to) &&
               StampRange(2000 + shortYear, month, day, from, to, first, last);
    }
    return ClockTime(text, false, from, to) && StampRange(now.year, now.month, now.day, from, to, first, last);
}
} // namespace LogText

void RecordReader::Feed(const char* bytes, size_t count)
{
    std::wstring units;
    units.reserve(count / 2 + 1);
    size_t at = 0;
    // Bytes are read as little-endian UTF-16; an odd byte left at the end of one call waits in
    // m_byte and becomes the low half of the first unit of the next.
    if (m_strayByte && count > 0)
    {
        units += static_cast<wchar_t>(m_byte | (static_cast<unsigned char>(bytes[0]) << 8));
        m_strayByte = false;
        at = 1;
    }
    for (; at + 1 < count; at += 2)
    {
        units += static_cast<wchar_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
    }
    if (at < count)
    {
        m_strayByte = true;
        m_byte = static_cast<unsigned char>(bytes[at]);
    }
    // Only the first unit of the whole input is checked for a byte-order mark.
    if (!m_started && !units.empty())
    {
        m_started = true;
        if (units[0] == kByteOrderMark)
        {
            units.erase(0, 1);
        }
    }
    m_partial += units;
    size_t start = 0;
    // Only CRLF ends a line; a lone LF or CR stays inside the line's text.
    for (size_t end = m_partial.find(L"\r\n"); end != std::wstring::npos; end = m_partial.find(L"\r\n", start))
    {
        TakeLongLine(m_partial.substr(start, end - start));
        start = end + 2;
    }
    m_partial.erase(0, start);
    // A line this long is no line of the logger: it is taken in pieces as it
    // comes, the same pieces however the bytes were fed (a CR at the end may
    // still begin the line break).
    while (m_partial.size() > kMaxRecordUnits + 1)
    {
        TakeLine(m_partial.substr(0, kMaxRecordUnits));
        m_partial.erase(0, kMaxRecordUnits);
    }
}

void RecordReader::TakeLongLine(const std::wstring& line)
{
    size_t at = 0;
    // Pieces of kMaxRecordUnits units, then the rest; an empty line still reaches TakeLine once,
    // as an empty continuation.
    for (; line.size() - at > kMaxRecordUnits; at += kMaxRecordUnits)
    {
        TakeLine(line.substr(at, kMaxRecordUnits));
    }
    TakeLine(line.substr(at));
}

void RecordReader::TakeLine(const std::wstring& line)
{
    LogRecord record;
    // A header line closes the held record into m_ready and becomes the new held one; any other
    // line continues the held record, or counts as an orphan before any header has been seen.
    if (LogText::ParseHeader(line, record))
    {
        if (m_haveHeld)
        {
            m_ready.push_back(std::move(m_held));
            ++m_records;
        }
        m_held = std::move(record);
        m_haveHeld = true;
        m_heldCut = false;
        // The header line itself starts the record's text, with no newline before it.
        Continue(line, false);
        return;
    }
    if (!m_haveHeld)
    {
        ++m_orphanLines;
        return;
    }
    Continue(line, true);
}

void RecordReader::Continue(const std::wstring& line, bool newLine)
{
    // room is what is left under the kMaxRecordUnits cap; once the text reaches the cap, later
    // lines add nothing.
    const size_t room = kMaxRecordUnits > m_held.text.size() ? kMaxRecordUnits - m_held.text.size() : 0;
    const size_t needed = line.size() + (newLine ? 1 : 0);
    if (needed <= room)
    {
        if (newLine)
        {
            m_held.text += L'\n';
        }
        m_held.text += line;
        return;
    }
    if (newLine && room > 0)
    {
        m_held.text += L'\n';
    }
    // Fills the cap exactly: with room 3 and a continuation "abcd", the text gains "\n" and "ab".
    // m_cutRecords counts each record once however many lines it loses.
    m_held.text.append(line, 0, room > 0 ? room - (newLine ? 1 : 0) : 0);
    if (!m_heldCut)
    {
        m_heldCut = true;
        ++m_cutRecords;
    }
}

void RecordReader::ReleaseHeld()
{
    // While a partial line or odd byte is pending, later bytes could still continue the held
    // record, so it is kept.
    if (m_haveHeld && m_partial.empty() && !m_strayByte)
    {
        m_ready.push_back(std::move(m_held));
        ++m_records;
        m_haveHeld = false;
    }
}

// Returns the text dropped because the input ended mid-line, or an empty string when nothing was
// dropped.
std::wstring RecordReader::Finish()
{
    if (m_partial.empty() && !m_strayByte)
    {
        ReleaseHeld();
        return std::wstring();
    }
    // The cut line either begins a record of its own or continues the held
    // one; either way the record it belongs to is incomplete. Text that
    // belongs to no record is no record cut short.
    LogRecord cut;
    const bool cutIsRecord = LogText::ParseHeader(m_partial, cut);
    std::wstring dropped;
    // The unfinished line is a header of its own: the held record before it is complete and kept,
    // and only the cut line is dropped.
    if (cutIsRecord)
    {
        dropped = m_partial.empty() ? std::wstring(L"(half a character)") : m_partial;
        if (m_haveHeld)
        {
            m_ready.push_back(std::move(m_held));
            ++m_records;
        }
    }
    else if (m_haveHeld)
    {
        // The cut line continues the held record, so both are dropped together and the held record
        // is never counted.
        dropped = m_held.text + L"\n" + m_partial;
    }
    else if (!m_partial.empty())
    {
        // Cut text with no record to join only adds to the orphan count.
        ++m_orphanLines;
    }
    // All pending state is cleared so a later call finds nothing left over.
    m_haveHeld = false;
    m_partial.clear();
    m_strayByte = false;
    return dropped;
}

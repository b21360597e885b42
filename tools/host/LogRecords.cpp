/*
 * Turns the logger's UTF-16LE byte stream into records and translates between the log's text forms
 * and numeric stamps. RecordReader::Feed assembles code units, carrying an odd byte and an
 * unfinished line across calls, and hands each CRLF-ended line to TakeLine. A line that parses as
 * a header starts a record, and the text lines after it are joined to it. The newest record is
 * held back until the next header, ReleaseHeld or Finish shows it is complete, and only then moves
 * to the ready list. Stamps are the time's fields packed as decimal digits, so comparing the
 * numbers compares the times.
 */
#include "LogRecords.h"

#include <windows.h>

#include <cstdio>
#include <cwctype>

namespace
{
constexpr wchar_t kByteOrderMark = 0xFEFF;
// A header line has exactly this many characters before the space that follows the stamp.
constexpr size_t kStampChars = 21; // "dd/MM/yy HH:mm:ss:mmm"

struct LevelTag
{
    const wchar_t* name;
    int level;
};
constexpr LevelTag kLevels[] = {{L"NONE", 0}, {L"DEBUG", 1}, {L"INFO", 2}, {L"WARN", 3},
                                {L"ERROR", 4}, {L"FATAL", 5}, {L"ALW", 6}};

// Fails when the field would run past the end of the text, and on any non-digit; `value` may be
// partly written on failure. Counts here are at most 4, so the sum cannot overflow.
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
    // At most ten digits are taken; an eleventh leaves `at` on a digit instead of ']', so the
    // check below fails.
    for (; at < line.size() && line[at] >= L'0' && line[at] <= L'9' && digits < 10; ++at, ++digits)
    {
        number = number * 10 + static_cast<uint64_t>(line[at] - L'0');
    }
    // Ten digits can exceed 32 bits, which is why the sum is built in 64 bits before this range
    // check.
    if (digits == 0 || number > UINT32_MAX || at >= line.size() || line[at] != L']')
    {
        return false;
    }
    value = static_cast<uint32_t>(number);
    ++at;
    return true;
}

// Tags are padded with blanks in the log ("INFO "), so the blanks are dropped before the lookup.
// An unknown tag counts as level 0 rather than failing the header.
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
    // The separators are checked first, so Digits only ever sees positions that the length check
    // has already covered.
    if (line.size() < kStampChars || line[2] != L'/' || line[5] != L'/' || line[8] != L' ' || line[11] != L':' ||
        line[14] != L':' || line[17] != L':')
    {
        return false;
    }
    // The two-digit year is read as 20yy, the only century MakeStamp accepts.
    return Digits(line, 0, 2, day) && Digits(line, 3, 2, month) && Digits(line, 6, 2, year) &&
           Digits(line, 9, 2, hour) && Digits(line, 12, 2, minute) && Digits(line, 15, 2, second) &&
           Digits(line, 18, 3, milli) && LogText::MakeStamp(2000 + year, month, day, hour, minute, second, milli, stamp);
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
    if (text.size() != 12 || (text[8] != separator && text[8] != L'.') || !Digits(text, 9, 3, fields[3]))
    {
        return false;
    }
    last[3] = fields[3];
    return true;
}

bool StampRange(int year, int month, int day, const int (&from)[4], const int (&to)[4], uint64_t& first,
                uint64_t& last)
{
    return LogText::MakeStamp(year, month, day, from[0], from[1], from[2], from[3], first) &&
           LogText::MakeStamp(year, month, day, to[0], to[1], to[2], to[3], last);
}
} // namespace

namespace LogText
{
// Only field ranges are checked; a day such as 31/02 passes. Packed as YYMMDDhhmmssmmm: 2024-03-05
// 16:05:12.345 gives 24, 2403, 240305 and so on up to 240305160512, then ×1000+345 =
// 240305160512345.
bool MakeStamp(int year, int month, int day, int hour, int minute, int second, int millisecond, uint64_t& stamp)
{
    if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59 || millisecond > 999 || hour < 0 || minute < 0 || second < 0 || millisecond < 0)
    {
        return false;
    }
    uint64_t value = static_cast<uint64_t>(year - 2000);
    for (const int field : {month, day, hour, minute, second})
    {
        value = value * 100 + static_cast<uint64_t>(field);
    }
    stamp = value * 1000 + static_cast<uint64_t>(millisecond);
    return true;
}

// Undoes MakeStamp: the last three digits are the milliseconds, then each pair from the right is
// seconds, minutes, hours, day, month and year.
std::string IsoTime(uint64_t stamp)
{
    const unsigned milli = static_cast<unsigned>(stamp % 1000);
    uint64_t rest = stamp / 1000;
    unsigned fields[6] = {};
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

// Expects "dd/MM/yy HH:mm:ss:mmm [P:n][T:n] [TAG] - message"; the [T:] group must follow [P:]
// directly. On success messageAt points just past " - ".
bool ParseHeader(const std::wstring& line, LogRecord& record)
{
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
    // The tag ends at the first ']' after " [", so a tag cannot hold ']'.
    const size_t close = line.find(L']', at + 2);
    if (close == std::wstring::npos || line.compare(close + 1, 3, L" - ") != 0)
    {
        return false;
    }
    record.level = LevelOfTag(line.substr(at + 2, close - at - 2));
    record.messageAt = close + 4;
    return true;
}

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

// A single digit 1 to 6 is taken as is. Names match in any case, but NONE (level 0) is never
// accepted, so -1 marks bad input.
int ParseLevel(const std::wstring& text)
{
    if (text.size() == 1 && text[0] >= L'1' && text[0] <= L'6')
    {
        return text[0] - L'0';
    }
    std::wstring upper;
    for (const wchar_t c : text)
    {
        upper += static_cast<wchar_t>(std::towupper(c));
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

bool ParseTimeArgument(const std::wstring& text, uint64_t& first, uint64_t& last)
{
    int year = 0, month = 0, day = 0;
    int from[4] = {};
    // These defaults are only used for a bare date; ClockTime overwrites both arrays.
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
    // The log's own stamp form, "dd/MM/yy HH:mm...", so that a stamp copied from a line can be
    // given back.
    if (text.size() > 9 && text[2] == L'/' && text[5] == L'/' && text[8] == L' ' && Digits(text, 0, 2, day) &&
        Digits(text, 3, 2, month) && Digits(text, 6, 2, shortYear))
    {
        return ClockTime(text.substr(9), true, from, to) &&
               StampRange(2000 + shortYear, month, day, from, to, first, last);
    }
    // Anything else must be a clock time alone, which is taken on the local date of the call.
    SYSTEMTIME today = {};
    ::GetLocalTime(&today);
    return ClockTime(text, false, from, to) &&
           StampRange(today.wYear, today.wMonth, today.wDay, from, to, first, last);
}
} // namespace LogText

// Each code unit is two bytes, low byte first. An odd count leaves one byte for the next call, so
// chunk sizes need not be even.
void RecordReader::Feed(const char* bytes, size_t count)
{
    std::wstring units;
    units.reserve(count / 2 + 1);
    size_t at = 0;
    // The byte kept from the last call is the low half, and this call's first byte is the high
    // half.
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
    // Only the first unit of the whole stream is checked for a byte-order mark; later units equal
    // to it are kept as text.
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
    // Only CRLF ends a line; a lone LF stays inside the line.
    for (size_t end = m_partial.find(L"\r\n"); end != std::wstring::npos; end = m_partial.find(L"\r\n", start))
    {
        TakeLine(m_partial.substr(start, end - start));
        start = end + 2;
    }
    // What follows the last CRLF waits in m_partial until more bytes arrive.
    m_partial.erase(0, start);
}

// A header closes the record held before it and becomes the new held one. Lines before any header
// are only counted as orphans.
void RecordReader::TakeLine(std::wstring line)
{
    LogRecord record;
    if (LogText::ParseHeader(line, record))
    {
        if (m_haveHeld)
        {
            m_ready.push_back(std::move(m_held));
            ++m_records;
        }
        record.text = std::move(line);
        m_held = std::move(record);
        m_haveHeld = true;
        return;
    }
    if (!m_haveHeld)
    {
        ++m_orphanLines;
        return;
    }
    // Continuation lines are joined with LF, not the CRLF they ended with.
    m_held.text += L'\n';
    m_held.text += line;
}

void RecordReader::ReleaseHeld()
{
    // The held record is given out only when no unfinished line or half character follows it,
    // since such text may still belong to it.
    if (m_haveHeld && m_partial.empty() && !m_strayByte)
    {
        m_ready.push_back(std::move(m_held));
        ++m_records;
        m_haveHeld = false;
    }
}

// Returns the text that is given up, or empty when none is. Afterwards no record is held and no
// partial text remains.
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
    // When the unterminated text is itself a header, the held record ended before it and is
    // complete; only the cut line is lost.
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
        // Otherwise the unterminated text continues the held record, so the whole record is
        // dropped and is not counted.
        dropped = m_held.text + L"\n" + m_partial;
    }
    else if (!m_partial.empty())
    {
        // Text belonging to no record is counted like any other orphan line and reported as
        // nothing dropped.
        ++m_orphanLines;
    }
    m_haveHeld = false;
    m_partial.clear();
    m_strayByte = false;
    return dropped;
}

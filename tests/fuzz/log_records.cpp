// The log record reader of `brisko.exe logs`, over bytes of a customer's log
// file: whatever the bytes and however they are cut into reads, the records,
// the lines outside them and the torn tail come out the same; records the
// logger's format describes come back with every field; a time given on the
// command line covers what it says.
//
// The first byte chooses the check and how the bytes are cut; the seeds are
// that byte and a log the real logger wrote.

#include "FuzzCheck.h"

#include "core/LogRecords.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
struct Outcome
{
    std::vector<LogRecord> records;
    std::wstring dropped;
    size_t orphans = 0;
    size_t cut = 0;
};

bool Same(const LogRecord& left, const LogRecord& right)
{
    return left.stamp == right.stamp && left.pid == right.pid && left.tid == right.tid && left.level == right.level &&
           left.text == right.text && left.messageAt == right.messageAt;
}

// Pieces of 1 to 64 bytes, chosen by `seed`; 0 feeds everything at once.
Outcome Read(const uint8_t* data, size_t size, unsigned seed)
{
    RecordReader reader;
    Outcome outcome;
    const auto take = [&reader, &outcome]
    {
        for (LogRecord& record : reader.Ready())
        {
            outcome.records.push_back(std::move(record));
        }
        reader.Ready().clear();
    };
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < size;)
    {
        state = state * 1664525u + 1013904223u;
        const size_t piece = seed == 0 ? size : 1 + (state >> 24) % 64;
        const size_t count = piece < size - at ? piece : size - at;
        reader.Feed(reinterpret_cast<const char*>(data + at), count);
        take();
        at += count;
    }
    outcome.dropped = reader.Finish();
    take();
    outcome.orphans = reader.OrphanLines();
    outcome.cut = reader.CutRecords();
    FUZZ_CHECK(reader.Records() == outcome.records.size());
    return outcome;
}

void CheckRawBytes(const uint8_t* data, size_t size, unsigned seed)
{
    const Outcome whole = Read(data, size, 0);
    const Outcome pieces = Read(data, size, seed | 1);
    FUZZ_CHECK(whole.records.size() == pieces.records.size());
    for (size_t i = 0; i < whole.records.size(); ++i)
    {
        FUZZ_CHECK(Same(whole.records[i], pieces.records[i]));
    }
    FUZZ_CHECK(whole.dropped == pieces.dropped && whole.orphans == pieces.orphans && whole.cut == pieces.cut);
    for (const LogRecord& record : whole.records)
    {
        // Each record begins with a header that reads back the same.
        LogRecord again;
        FUZZ_CHECK(LogText::ParseHeader(record.text.substr(0, record.text.find(L'\n')), again));
        FUZZ_CHECK(again.stamp == record.stamp && again.pid == record.pid && again.tid == record.tid &&
                   again.level == record.level);
        FUZZ_CHECK(record.text.size() <= RecordReader::kMaxRecordUnits);
        FUZZ_CHECK(LogText::DisplayText(record).size() == record.text.size() + 2);
        FUZZ_CHECK(LogText::IsoTime(record.stamp).size() == 23);
    }
}

std::wstring Number(unsigned value, size_t width, wchar_t fill)
{
    std::wstring text = std::to_wstring(value);
    return text.size() < width ? std::wstring(width - text.size(), fill) + text : text;
}

// Units of a message line: anything but CR and LF, which would end it.
std::wstring MessageLine(FuzzedDataProvider& input)
{
    std::wstring line;
    const size_t units = input.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t i = 0; i < units; ++i)
    {
        const auto unit = input.ConsumeIntegral<uint16_t>();
        line += unit == L'\r' || unit == L'\n' ? L' ' : static_cast<wchar_t>(unit);
    }
    return line;
}

struct Written
{
    LogRecord record;
    std::wstring message;
};

// Records in the logger's format, some of several lines, back as written.
void CheckWrittenRecords(FuzzedDataProvider& input, unsigned seed)
{
    static const wchar_t* const kTags[] = {L"[DEBUG]", L"[INFO ]", L"[WARN ]", L"[ ERROR  ]", L"[FATAL]", L"[ALW  ]"};
    std::wstring text = L"\xFEFF";
    std::vector<Written> written;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count; ++i)
    {
        const unsigned day = input.ConsumeIntegralInRange<unsigned>(1, 31);
        const unsigned month = input.ConsumeIntegralInRange<unsigned>(1, 12);
        const unsigned year = input.ConsumeIntegralInRange<unsigned>(0, 99);
        const unsigned hour = input.ConsumeIntegralInRange<unsigned>(0, 23);
        const unsigned minute = input.ConsumeIntegralInRange<unsigned>(0, 59);
        const unsigned second = input.ConsumeIntegralInRange<unsigned>(0, 59);
        const unsigned milli = input.ConsumeIntegralInRange<unsigned>(0, 999);
        Written entry;
        entry.record.pid = input.ConsumeIntegral<uint32_t>();
        entry.record.tid = input.ConsumeIntegral<uint32_t>();
        entry.record.level = input.ConsumeIntegralInRange<int>(1, 6);
        FUZZ_CHECK(LogText::MakeStamp(2000 + static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                      static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                                      static_cast<int>(milli), entry.record.stamp));
        entry.message = MessageLine(input);
        // Further lines begin with a tab, as the start banner's do, so that
        // none of them reads as a record of its own.
        for (size_t line = input.ConsumeIntegralInRange<size_t>(0, 2); line > 0; --line)
        {
            entry.message += L"\n\t" + MessageLine(input);
        }
        std::wstring message = entry.message;
        for (size_t at = message.find(L'\n'); at != std::wstring::npos; at = message.find(L'\n', at + 2))
        {
            message.replace(at, 1, L"\r\n");
        }
        text += Number(day, 2, L'0') + L"/" + Number(month, 2, L'0') + L"/" + Number(year, 2, L'0') + L" " +
                Number(hour, 2, L'0') + L":" + Number(minute, 2, L'0') + L":" + Number(second, 2, L'0') + L":" +
                Number(milli, 3, L'0') + L" [P:" + Number(entry.record.pid, 5, L' ') + L"][T:" +
                Number(entry.record.tid, 5, L' ') + L"] " + kTags[entry.record.level - 1] + L" - " + message + L"\r\n";
        written.push_back(entry);
    }
    std::string bytes;
    for (const wchar_t unit : text)
    {
        bytes += static_cast<char>(static_cast<uint16_t>(unit) & 0xFF);
        bytes += static_cast<char>(static_cast<uint16_t>(unit) >> 8);
    }
    const Outcome read = Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), seed);
    FUZZ_CHECK(read.records.size() == written.size() && read.dropped.empty() && read.orphans == 0);
    for (size_t i = 0; i < written.size(); ++i)
    {
        const LogRecord& record = read.records[i];
        FUZZ_CHECK(record.stamp == written[i].record.stamp && record.pid == written[i].record.pid &&
                   record.tid == written[i].record.tid && record.level == written[i].record.level);
        FUZZ_CHECK(record.Message() == written[i].message);
        // The time as printed for scripts reads back as the same moment.
        const std::string iso = LogText::IsoTime(record.stamp);
        uint64_t first = 0, last = 0;
        FUZZ_CHECK(LogText::ParseTimeArgument(std::wstring(iso.begin(), iso.end()), LocalTime(), first, last));
        FUZZ_CHECK(first == record.stamp && last == record.stamp);
    }
}

LocalTime AnyTime(FuzzedDataProvider& input)
{
    LocalTime now;
    now.year = input.ConsumeIntegralInRange<int>(1990, 2110);
    now.month = input.ConsumeIntegralInRange<int>(1, 12);
    now.day = input.ConsumeIntegralInRange<int>(1, 28);
    now.hour = input.ConsumeIntegralInRange<int>(0, 23);
    now.minute = input.ConsumeIntegralInRange<int>(0, 59);
    now.second = input.ConsumeIntegralInRange<int>(0, 59);
    now.millisecond = input.ConsumeIntegralInRange<int>(0, 999);
    return now;
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Whatever the text, an accepted time covers a range in order; the units of
// "ago" agree with each other.
void CheckTimeArgument(FuzzedDataProvider& input)
{
    const LocalTime now = AnyTime(input);
    const unsigned minutes = input.ConsumeIntegralInRange<unsigned>(0, 9999);
    uint64_t first = 0, last = 0, again = 0, unused = 0;
    if (LogText::ParseTimeArgument(Wide(std::to_string(minutes) + " min ago"), now, first, last))
    {
        FUZZ_CHECK(first == last);
        FUZZ_CHECK(LogText::ParseTimeArgument(Wide(std::to_string(minutes * 60) + " seconds ago"), now, again, unused));
        FUZZ_CHECK(again == first);
        if (minutes % 60 == 0)
        {
            FUZZ_CHECK(LogText::ParseTimeArgument(Wide(std::to_string(minutes / 60) + "h ago"), now, again, unused));
            FUZZ_CHECK(again == first);
        }
    }
    uint64_t dayFirst = 0, dayLast = 0;
    if (LogText::ParseTimeArgument(L"yesterday", now, dayFirst, dayLast) && dayFirst != 0 && dayLast != UINT64_MAX)
    {
        FUZZ_CHECK(dayFirst <= dayLast && dayLast % 1000000000 == 235959999 && dayFirst % 1000000000 == 0);
    }
    const std::string text = input.ConsumeRemainingBytesAsString();
    if (LogText::ParseTimeArgument(Wide(text), now, first, last))
    {
        FUZZ_CHECK(first <= last);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const unsigned mode = data[0] & 3u;
    const unsigned seed = data[0] >> 2;
    if (mode <= 1)
    {
        CheckRawBytes(data + 1, size - 1, seed);
        return 0;
    }
    FuzzedDataProvider input(data + 1, size - 1);
    if (mode == 2)
    {
        CheckWrittenRecords(input, seed);
    }
    else
    {
        CheckTimeArgument(input);
    }
    return 0;
}

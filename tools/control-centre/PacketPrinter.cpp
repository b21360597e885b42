/*
 * Turns each queue item into either one JSON line or a readable block, writes it to standard
 * output and to an attached file, and adds it with its arrival time to an attached timeline. Print
 * formats, Emit writes and Record stamps; all three share m_lock. Output emitted before AttachFile
 * is collected in m_pending and written once a file is attached. Record does nothing until
 * AttachTimeline has set a timeline, and arrival times count from that call.
 */
#include "PacketPrinter.h"

#include "Timeline.h"

#include "config/RapidJsonConfig.h"

#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace
{
// Example: 50 percent fills 15 of the 30 cells.
constexpr int kBarWidth = 30;

using Pairs = std::map<std::string, std::string>;

// valid is true whenever the text parsed as a JSON object, even if type, subtype or keyvallist is
// missing.
struct Packet
{
    bool valid = false;
    std::string type;
    std::string subtype;
    Pairs pairs;
};

// The payload is UTF-16 with its terminating zero.
std::wstring ItemText(const ItemProperties& item)
{
    std::wstring text = SMIPCKVR::ItemUnits(&item);
    // Strips every trailing zero, not only the one terminator.
    while (!text.empty() && text.back() == L'\0')
    {
        text.pop_back();
    }
    return text;
}

std::string Utf8(const std::wstring& text)
{
    return ExCommon::ToNarrow(text, CP_UTF8);
}

// A missing member and a non-string member both give an empty string, so callers cannot tell
// either from an empty value.
std::string StringMember(const rapidjson::Value& object, const char* name)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString())
    {
        return std::string();
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

void ReadPairs(const rapidjson::Value& list, Pairs& pairs)
{
    for (const rapidjson::Value& element : list.GetArray())
    {
        if (element.IsObject())
        {
            // An element without a string "key" is stored under the empty key; a repeated key
            // keeps the last element's value.
            pairs[StringMember(element, "key")] = StringMember(element, "value");
        }
    }
}

Packet ParsePacket(const std::string& utf8)
{
    Packet packet;
    rapidjson::Document document;
    if (!JsonGuard::Parse(document, utf8) || !document.IsObject())
    {
        return packet;
    }
    packet.valid = true;
    packet.type = StringMember(document, "type");
    packet.subtype = StringMember(document, "subtype");
    const auto list = document.FindMember("keyvallist");
    if (list != document.MemberEnd() && list->value.IsArray())
    {
        ReadPairs(list->value, packet.pairs);
    }
    return packet;
}

std::string Value(const Pairs& pairs, const char* key)
{
    const auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
}

bool Has(const Pairs& pairs, const char* key)
{
    return pairs.find(key) != pairs.end();
}

// Example: "42" gives 42 * 30 / 100 = 12 filled cells, 18 dots and " 42%". Text with no number,
// such as an empty value, gives 0; "150" is clamped to 100.
std::string ProgressBar(const std::string& progressText)
{
    // strtol saturates a number out of range where atoi's result is undefined.
    long percent = std::strtol(progressText.c_str(), nullptr, 10);
    percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    const int filled = static_cast<int>(percent) * kBarWidth / 100;
    char percentText[8];
    (void)std::snprintf(percentText, sizeof(percentText), "%3ld%%", percent); // fits: percent is 0 to 100
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " + percentText;
}

// Local wall-clock time as HH:MM:SS.mmm, 12 characters plus the terminator.
std::string Clock()
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    char text[16];
    (void)std::snprintf(text, sizeof(text), "%02u:%02u:%02u.%03u", now.wHour, now.wMinute, now.wSecond,
                        now.wMilliseconds);
    return text;
}

std::string ResultLines(const Pairs& pairs)
{
    std::string lines = "    " + Value(pairs, "Status") + ": " + Value(pairs, "Result") + ", " +
                        Value(pairs, "TotalIssues") + " issues, aborted " + Value(pairs, "Aborted") + "\n";
    // ErrorMsg is used only when it is present and Result is not "Succeeded"; otherwise DisplayMsg
    // is used, which gives an empty line if it is missing.
    const char* messageKey =
        Has(pairs, "ErrorMsg") && Value(pairs, "Result") != "Succeeded" ? "ErrorMsg" : "DisplayMsg";
    lines += "    " + Value(pairs, messageKey) + "\n";
    lines += "    scan " + Value(pairs, "ScanID") + ", report " + Value(pairs, "ScanReport") + "\n";
    lines += "    stats " + Value(pairs, "ScanStats") + "\n";
    return lines;
}

std::string ProgressLines(const Pairs& pairs)
{
    std::string lines = "    " + ProgressBar(Value(pairs, "Progress")) + "  " + Value(pairs, "DisplayMsg") + "\n";
    lines += "    " + Value(pairs, "Status") + ", scan " + Value(pairs, "ScanID") + ", stage " +
             Value(pairs, "OverAllProgress") + ", category " + Value(pairs, "ScanCategory") + ", " +
             Value(pairs, "TimeElapsed") + " s elapsed\n";
    return lines;
}

std::string PairLines(const Pairs& pairs)
{
    std::string lines;
    for (const auto& [key, value] : pairs)
    {
        lines.append("    ").append(key).append(" = ").append(value).append("\n");
    }
    return lines;
}

// The checks run in this order, so a keep-alive packet never reaches the status checks, and a
// Completed packet that also has Progress is shown as a result.
std::string BodyLines(const Packet& packet)
{
    const Pairs& pairs = packet.pairs;
    if (Value(pairs, "KeepAlive") == "true")
    {
        return "    keep-alive, created " + Value(pairs, "CreationTime") + "\n";
    }
    if (Value(pairs, "Status") == "Completed")
    {
        return ResultLines(pairs);
    }
    if (Has(pairs, "Progress"))
    {
        return ProgressLines(pairs);
    }
    return PairLines(pairs);
}
} // namespace

// A console gets UTF-16 through WriteConsoleW, so non-ASCII text shows whatever the console code
// page is. A redirected handle gets the raw UTF-8 bytes. With no handle, the text is dropped.
void WriteToStream(DWORD stream, const std::string& utf8)
{
    const HANDLE handle = ::GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    {
        return;
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(handle, &mode))
    {
        const std::wstring wide = ExCommon::ToWide(utf8, CP_UTF8);
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    ::WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// After this call nothing is buffered any more. If the file passed in is empty, later output goes
// only to standard output.
void PacketPrinter::AttachFile(UniqueFile file)
{
    CriticalSectionLock guard(m_lock);
    m_file = std::move(file);
    m_fileAttached = true;
    if (!m_pending.empty())
    {
        DWORD written = 0;
        ::WriteFile(m_file.get(), m_pending.data(), static_cast<DWORD>(m_pending.size()), &written, nullptr);
        m_pending.clear();
    }
}

// The counter start taken here is the zero point of every arrival time in Record.
void PacketPrinter::AttachTimeline(Timeline* timeline)
{
    CriticalSectionLock guard(m_lock);
    m_timeline = timeline;
    ::QueryPerformanceFrequency(&m_frequency);
    ::QueryPerformanceCounter(&m_started);
}

// Any exception from formatting or recording is caught here, so a bad packet costs one stderr line
// instead of ending the caller. The text is shown before it is recorded.
void PacketPrinter::Print(const std::wstring& queue, const ItemProperties& item)
{
    try
    {
        const std::wstring channel = SMIPCKVR::ItemChannel(&item);
        const std::wstring text = ItemText(item);
        Emit(m_json ? FormatJson(queue, channel, text) : FormatReadable(queue, channel, text));
        Record(queue, channel, text);
    }
    catch (...)
    {
        WriteToStream(STD_ERROR_HANDLE, "control-centre: a packet could not be shown\n");
    }
}

// Standard output is also written under the lock, so packets from the two queues never interleave
// within a line.
void PacketPrinter::Emit(const std::string& utf8)
{
    CriticalSectionLock guard(m_lock);
    WriteToStream(STD_OUTPUT_HANDLE, utf8);
    if (!m_fileAttached)
    {
        m_pending += utf8;
        return;
    }
    if (m_file)
    {
        // Unbuffered: a reader of the file sees each packet as soon as it is written.
        DWORD written = 0;
        ::WriteFile(m_file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

// The arrival is stamped under the lock, so the two queues' packets stay in
// time order on the timeline.
void PacketPrinter::Record(const std::wstring& queue, const std::wstring& channel, const std::wstring& text)
{
    if (m_timeline == nullptr)
    {
        return;
    }
    rapidjson::Document packet;
    // Parsing runs before the lock is taken; only the timestamp and Add run under it.
    const bool parsed = JsonGuard::Parse(packet, Utf8(text));
    CriticalSectionLock guard(m_lock);
    LARGE_INTEGER now = {};
    ::QueryPerformanceCounter(&now);
    // Multiplying before dividing keeps milliseconds. Example: a difference of 3,000,000 ticks at
    // 10,000,000 per second gives 300.
    const int64_t arrivalMs = (now.QuadPart - m_started.QuadPart) * 1000 / m_frequency.QuadPart;
    m_timeline->Add(Utf8(queue), Utf8(channel), parsed ? &packet : nullptr, arrivalMs);
}

// Builds one line such as {"queue":..,"channel":..,"packet":{..}}. When the text is not JSON,
// packet is null and the raw text follows under "text". The trailing newline keeps one record per
// line.
std::string PacketPrinter::FormatJson(const std::wstring& queue, const std::wstring& channel, const std::wstring& text)
{
    const std::string utf8Text = Utf8(text);
    rapidjson::Document packet;
    const bool parsed = JsonGuard::Parse(packet, utf8Text);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("queue");
    writer.String(Utf8(queue));
    writer.Key("channel");
    writer.String(Utf8(channel));
    writer.Key("packet");
    if (parsed)
    {
        packet.Accept(writer);
    }
    else
    {
        writer.Null();
        writer.Key("text");
        writer.String(utf8Text);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// A header line with time, queue, channel and type/subtype, followed by indented body lines.
std::string PacketPrinter::FormatReadable(const std::wstring& queue, const std::wstring& channel,
                                          const std::wstring& text)
{
    const std::string utf8Text = Utf8(text);
    const Packet packet = ParsePacket(utf8Text);
    std::string lines = Clock() + "  " + Utf8(queue) + "  channel " + Utf8(channel);
    if (!packet.valid)
    {
        // Text that is not a JSON object is shown unchanged below the header.
        return lines + "  (not a packet)\n    " + utf8Text + "\n";
    }
    lines += "  " + packet.type + "/" + packet.subtype + "\n";
    return lines + BodyLines(packet);
}

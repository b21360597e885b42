#include "PacketLines.h"

#include "config/json/JsonGuard.h"

namespace
{
// A line's document fits in this much stack: the hundred thousand lines of a
// long scan cost no heap work of their own.
constexpr size_t kLinePool = size_t{16} * 1024;

const rapidjson::Value* StringMember(const rapidjson::Value& record, const char* name)
{
    const auto member = record.FindMember(name);
    return member != record.MemberEnd() && member->value.IsString() ? &member->value : nullptr;
}

std::string_view Text(const rapidjson::Value& value)
{
    return std::string_view(value.GetString(), value.GetStringLength());
}
} // namespace

void AddPacketLine(std::string_view line, Timeline& timeline)
{
    if (!line.empty() && line.back() == '\r')
    {
        line.remove_suffix(1);
    }
    line.remove_prefix(JsonGuard::BomLength(line));
    if (line.empty())
    {
        return;
    }
    char pool[kLinePool];
    rapidjson::MemoryPoolAllocator<> allocator(pool, sizeof(pool));
    rapidjson::Document record(&allocator);
    // Iterative, and only after the depth check: a hostile line cannot
    // exhaust the stack while it is parsed or destroyed.
    if (!JsonGuard::WithinDepth(line) ||
        record.Parse<rapidjson::kParseIterativeFlag>(line.data(), line.size()).HasParseError() || !record.IsObject())
    {
        timeline.AddUnreadableLine();
        return;
    }
    const rapidjson::Value* queue = StringMember(record, "queue");
    const rapidjson::Value* channel = StringMember(record, "channel");
    const auto packet = record.FindMember("packet");
    if (queue == nullptr || channel == nullptr || packet == record.MemberEnd())
    {
        timeline.AddUnreadableLine();
        return;
    }
    // A null packet is an item the console could not parse: still counted.
    timeline.Add(Text(*queue), Text(*channel), &packet->value, Timeline::kNoArrival);
}

void PacketLineReader::Feed(std::string_view bytes)
{
    for (size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n'))
    {
        if (m_pending.empty())
        {
            Take(bytes.substr(0, end));
        }
        else
        {
            m_pending.append(bytes.data(), end);
            Take(m_pending);
        }
        m_pending.clear();
        m_tooLong = false;
        bytes.remove_prefix(end + 1);
    }
    if (!m_tooLong)
    {
        m_pending.append(bytes.data(), bytes.size());
        if (m_pending.size() > m_maxLineBytes)
        {
            m_tooLong = true;
            std::string().swap(m_pending);
        }
    }
}

void PacketLineReader::Finish()
{
    Take(m_pending);
    std::string().swap(m_pending);
    m_tooLong = false;
}

void PacketLineReader::Take(std::string_view line)
{
    if (m_tooLong || line.size() > m_maxLineBytes)
    {
        m_timeline.AddUnreadableLine();
        return;
    }
    AddPacketLine(line, m_timeline);
}

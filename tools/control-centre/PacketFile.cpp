#include "PacketFile.h"

#include "common/Handles.h"
#include "config/json/JsonGuard.h"

#include <string_view>

namespace
{
constexpr DWORD kChunkSize = 1 << 20;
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

// Hands over every complete line of `pending` and keeps the unfinished rest.
void TakeLines(std::string& pending, Timeline& timeline)
{
    size_t begin = 0;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', begin))
    {
        AddPacketLine(std::string_view(pending).substr(begin, end - begin), timeline);
        begin = end + 1;
    }
    pending.erase(0, begin);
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

bool ReadPacketFile(const std::wstring& path, Timeline& timeline, DWORD& error)
{
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        error = ::GetLastError();
        return false;
    }
    std::string pending;
    std::string chunk(kChunkSize, '\0');
    DWORD read = 0;
    do
    {
        if (!::ReadFile(file.get(), chunk.data(), kChunkSize, &read, nullptr))
        {
            error = ::GetLastError();
            return false;
        }
        pending.append(chunk.data(), read);
        TakeLines(pending, timeline);
    } while (read != 0);
    AddPacketLine(pending, timeline); // a last line without its line end
    return true;
}

/*
 * Fills a narrow-text packet. Each AddKeyValue overload turns its value into text and hands
 * packettext::Store a setter that writes the text into the key's string. GetJDocument writes the
 * type, subtype, channel and all pairs as one JSON text. KeepAlivePacket presets a fixed type and
 * subtype plus three pairs.
 */
#include "ipc/GenericPacket.h"

#include "common/ExCommon.h"
#include "ipc/wire/PacketText.h"

#include <ctime>

namespace
{
constexpr char kTypeBrisko[] = "Brisko";
constexpr char kSubtypeKeepAlive[] = "KeepAlive";
constexpr char kKeyCreationTime[] = "CreationTime";
constexpr char kKeyPriority[] = "Priority";
constexpr char kValueHigh[] = "high";
constexpr char kKeyKeepAlive[] = "KeepAlive";

auto AssignText(std::string_view text)
{
    // The setter holds only a view, so the text must outlive the Store call that applies it.
    return [text](std::string& value) { value.assign(text.data(), text.size()); };
}
} // namespace

GenericPacket::~GenericPacket() = default;

bool GenericPacket::AddKeyValue(std::string_view key, std::string_view value)
{
    return packettext::Store(keyvallist, key, AssignText(value));
}

bool GenericPacket::AddKeyValue(std::string_view key, const char* value)
{
    // A null pointer is stored as an empty value instead of being read.
    return AddKeyValue(key, value != nullptr ? std::string_view(value) : std::string_view());
}

bool GenericPacket::AddKeyValue(std::string_view key, bool value)
{
    return AddKeyValue(key, packettext::FormatBool(value));
}

bool GenericPacket::AddKeyValue(std::string_view key, int32_t value)
{
    // Twelve bytes fit the longest int32 text, -2147483648, which has eleven characters, plus a
    // terminator.
    char buffer[12];
    return AddKeyValue(key, packettext::FormatInt(value, buffer));
}

std::string GenericPacket::GetJDocument() const
{
    std::string text;
    GetJDocument(text);
    return text;
}

// Out of memory gives an empty text, which the writers report.
void GenericPacket::GetJDocument(std::string& out) const
{
    try
    {
        packettext::WriteDocument(out, type, subtype, channelid, keyvallist);
    }
    catch (...)
    {
        out.clear();
    }
}

KeepAlivePacket::KeepAlivePacket(const std::string& channel)
{
    type = kTypeBrisko;
    subtype = kSubtypeKeepAlive;
    channelid = channel;
    // Seconds since the epoch, cut to 32 bits to fit the int32_t overload.
    AddKeyValue(kKeyCreationTime, static_cast<int32_t>(std::time(nullptr)));
    AddKeyValue(kKeyPriority, kValueHigh);
    AddKeyValue(kKeyKeepAlive, true);
    // The wide copy of the channel is made once here, for the queue item.
    channelW = ExCommon::ToWide(channel);
}

KeepAlivePacket::~KeepAlivePacket() = default;

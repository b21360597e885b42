#pragma once

// A packet for the control centre with narrow (8-bit) text: a type, a subtype,
// a channel identifier and key/value pairs kept in key order, sent as one
// compact JSON text.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class GenericPacket
{
public:
    // Ordered by the keys' bytes compared as unsigned; transparent so that a
    // lookup needs no temporary key string.
    using KeyValueList = std::map<std::string, std::string, std::less<>>;

    GenericPacket() = default;
    virtual ~GenericPacket();

    GenericPacket(const GenericPacket&) = delete;
    GenericPacket& operator=(const GenericPacket&) = delete;

    // Each stores the pair, replacing the value of an existing key; false
    // (packet unchanged) when storing fails.
    bool AddKeyValue(std::string_view key, std::string_view value);
    bool AddKeyValue(std::string_view key, const char* value);
    bool AddKeyValue(std::string_view key, bool value);
    bool AddKeyValue(std::string_view key, int32_t value);
    // A wide literal would otherwise be taken silently as a bool.
    bool AddKeyValue(std::string_view key, const wchar_t* value) = delete;

    // The packet as compact JSON text, bytes copied as they are.
    std::string GetJDocument() const;
    // The same into a caller's buffer, which keeps its capacity between calls.
    void GetJDocument(std::string& out) const;

    // Serialises the packet and writes it to the named queue in one step,
    // opening and closing the queue around the write.
    bool WriteOnce(const std::wstring& queue, uint32_t size, const std::wstring& channel);

    std::string type;
    std::string subtype;
    std::string channelid;
    KeyValueList keyvallist;
};

// The packet that tells the control centre that a scanning client is alive.
class KeepAlivePacket : public GenericPacket
{
public:
    explicit KeepAlivePacket(const std::string& channel);
    ~KeepAlivePacket() override;

    // The channel identifier for the queue item, in wide text.
    std::wstring channelW;
};

#pragma once

// A packet for the control centre with wide (UTF-16) text. It produces the
// same JSON shape as GenericPacket; narrow arguments are taken in the ANSI
// code page.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class GenericPacketW
{
public:
    // Ordered by the keys' UTF-16 code units compared as unsigned.
    using KeyValueList = std::map<std::wstring, std::wstring, std::less<>>;

    GenericPacketW() = default;
    virtual ~GenericPacketW();

    GenericPacketW(const GenericPacketW&) = delete;
    GenericPacketW& operator=(const GenericPacketW&) = delete;

    // Each stores the pair, replacing the value of an existing key; false
    // (packet unchanged) when storing fails.
    bool AddKeyValue(std::wstring_view key, std::wstring_view value);
    bool AddKeyValue(std::wstring_view key, const wchar_t* value);
    bool AddKeyValue(std::string_view key, std::string_view value);
    bool AddKeyValue(std::string_view key, const char* value);
    bool AddKeyValue(std::wstring_view key, bool value);
    bool AddKeyValue(std::string_view key, bool value);
    bool AddKeyValue(std::wstring_view key, int32_t value);
    bool AddKeyValue(std::string_view key, int32_t value);
    // Mixed literals would otherwise be taken silently as a bool.
    bool AddKeyValue(std::wstring_view key, const char* value) = delete;
    bool AddKeyValue(std::string_view key, const wchar_t* value) = delete;

    // A copy of the value, empty when the key is absent.
    std::wstring GetValue(std::wstring_view key) const;
    std::wstring GetValue(std::string_view key) const;

    // The packet as compact JSON text.
    std::wstring GetJDocument() const;
    // The same into a caller's buffer, which keeps its capacity between calls.
    void GetJDocument(std::wstring& out) const;

    std::wstring type;
    std::wstring subtype;
    std::wstring channelid;
    KeyValueList keyvallist;
};

// The scan driver's progress and result report.
class BriskoScanResponsePacket : public GenericPacketW
{
public:
    BriskoScanResponsePacket();
    ~BriskoScanResponsePacket() override;

    void SetProgressInfo(const std::string& scanId, int32_t scanType, int32_t scanMode, int32_t overallProgress,
                         int32_t scanCategory, int32_t progress, const std::wstring& displayMsg,
                         const std::wstring& channel, int32_t timeElapsed);
    void SetScanResult(const std::string& scanId, const std::wstring& channel, bool succeeded, int32_t scanType,
                       int32_t scanMode, const std::wstring& message, const std::wstring& scanStats,
                       const std::wstring& scanReport, int32_t totalIssues, bool aborted);
    void SetHighPriority();

    bool VulnerabilityScan = false;
    bool StandAlone = false;
};

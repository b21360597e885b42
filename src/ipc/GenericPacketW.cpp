/*
 * Builds the wide-text form of the packet. Wide keys and values are stored as they are. Narrow
 * ones are widened first: plain ASCII unit by unit, other text through ExCommon::ToWide. Numbers
 * and flags are formatted as narrow text and then widened. The narrow-key overloads and GetValue
 * catch every exception and return false or an empty value. BriskoScanResponsePacket uses these:
 * its constructor sets type, subtype, creation time and priority, SetProgressInfo adds
 * running-scan pairs to those already there, and SetScanResult starts the pairs over for the final
 * result.
 */
#include "ipc/GenericPacketW.h"

#include "common/ExCommon.h"
#include "ipc/wire/PacketText.h"

#include <algorithm>
#include <ctime>

namespace
{
constexpr wchar_t kTypeBrisko[] = L"Brisko";
constexpr wchar_t kSubtypeScannerResponse[] = L"ScannerResponse";
constexpr wchar_t kKeyCreationTime[] = L"CreationTime";
constexpr wchar_t kKeyPriority[] = L"Priority";
constexpr wchar_t kValueHigh[] = L"high";
constexpr wchar_t kKeyStatus[] = L"Status";
constexpr wchar_t kKeyResult[] = L"Result";
constexpr wchar_t kKeyScanId[] = L"ScanID";
constexpr wchar_t kKeyScanType[] = L"ScanType";
constexpr wchar_t kKeyScanMode[] = L"ScanMode";
constexpr wchar_t kKeyOverallProgress[] = L"OverAllProgress";
constexpr wchar_t kKeyScanCategory[] = L"ScanCategory";
constexpr wchar_t kKeyTimeElapsed[] = L"TimeElapsed";
constexpr wchar_t kKeyProgress[] = L"Progress";
constexpr wchar_t kKeyDisplayMsg[] = L"DisplayMsg";
constexpr wchar_t kKeyErrorMsg[] = L"ErrorMsg";
constexpr wchar_t kKeyVulnerabilityScan[] = L"VulnerabilityScan";
constexpr wchar_t kKeyStandAlone[] = L"StandAlone";
constexpr wchar_t kKeyScanStats[] = L"ScanStats";
constexpr wchar_t kKeyScanReport[] = L"ScanReport";
constexpr wchar_t kKeyVal[] = L"Val";
constexpr wchar_t kKeyTotalIssues[] = L"TotalIssues";
constexpr wchar_t kKeyAborted[] = L"Aborted";
constexpr wchar_t kStatusRunning[] = L"Running";
constexpr wchar_t kStatusCompleted[] = L"Completed";
constexpr wchar_t kResultPending[] = L"Pending";
constexpr wchar_t kResultSucceeded[] = L"Succeeded";
constexpr wchar_t kResultFailed[] = L"Failed";

bool IsAscii(std::string_view text) noexcept
{
    // The cast matters where char is signed: a byte such as 0xE9 would be negative and would pass
    // a plain < 0x80 test.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every ANSI code page maps 7-bit text to the same code points, so that text
// is widened unit by unit; anything else goes through the code page.
void AssignAnsi(std::wstring& out, std::string_view text)
{
    if (IsAscii(text))
    {
        // Each byte below 0x80 becomes the unit of the same value, so 'A' gives L'A'.
        out.assign(text.begin(), text.end());
    }
    else
    {
        // ToWide takes a std::string, hence the copy of the view.
        out = ExCommon::ToWide(std::string(text));
    }
}

// A narrow key in wide form; short 7-bit keys (all of the library's own)
// need no allocation.
class WideKey
{
public:
    // A key such as CreationTime, which is 12 ASCII bytes, is copied into the inline buffer. A key
    // longer than 64 bytes, or one holding any byte of 0x80 or more, is widened into m_heap.
    explicit WideKey(std::string_view key)
    {
        if (key.size() <= kInlineUnits && IsAscii(key))
        {
            std::copy(key.begin(), key.end(), m_inline);
            m_view = std::wstring_view(m_inline, key.size());
        }
        else
        {
            AssignAnsi(m_heap, key);
            m_view = m_heap;
        }
    }

    // The view points into this object, so it is valid only while the WideKey lives, as in the
    // Store and GetValue calls that use it.
    std::wstring_view View() const noexcept { return m_view; }

private:
    static constexpr size_t kInlineUnits = 64;
    wchar_t m_inline[kInlineUnits];
    std::wstring m_heap;
    std::wstring_view m_view;
};

auto AssignWide(std::wstring_view text)
{
    return [text](std::wstring& value) { value.assign(text.data(), text.size()); };
}

auto AssignNarrow(std::string_view text)
{
    // The narrow text is widened only when Store applies the setter, so the view must outlive that
    // call.
    return [text](std::wstring& value) { AssignAnsi(value, text); };
}

// Copying the string can throw on allocation. The failure becomes false, and each caller decides
// whether to go on.
bool AssignChannel(std::wstring& field, const std::wstring& channel) noexcept
{
    try
    {
        field = channel;
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Seconds since the epoch, cut to 32 bits.
int32_t CurrentTime()
{
    return static_cast<int32_t>(std::time(nullptr));
}
} // namespace

GenericPacketW::~GenericPacketW() = default;

bool GenericPacketW::AddKeyValue(std::wstring_view key, std::wstring_view value)
{
    return packettext::Store(keyvallist, key, AssignWide(value));
}

bool GenericPacketW::AddKeyValue(std::wstring_view key, const wchar_t* value)
{
    return AddKeyValue(key, value != nullptr ? std::wstring_view(value) : std::wstring_view());
}

bool GenericPacketW::AddKeyValue(std::string_view key, std::string_view value)
{
    // Building the WideKey and widening the value can both allocate, so every exception is caught
    // and reported as false.
    try
    {
        const WideKey wideKey(key);
        return packettext::Store(keyvallist, wideKey.View(), AssignNarrow(value));
    }
    catch (...)
    {
        return false;
    }
}

bool GenericPacketW::AddKeyValue(std::string_view key, const char* value)
{
    return AddKeyValue(key, value != nullptr ? std::string_view(value) : std::string_view());
}

bool GenericPacketW::AddKeyValue(std::wstring_view key, bool value)
{
    // FormatBool gives narrow text, which the setter widens before it is stored.
    return packettext::Store(keyvallist, key, AssignNarrow(packettext::FormatBool(value)));
}

bool GenericPacketW::AddKeyValue(std::string_view key, bool value)
{
    return AddKeyValue(key, packettext::FormatBool(value));
}

bool GenericPacketW::AddKeyValue(std::wstring_view key, int32_t value)
{
    // Twelve chars hold the longest int32 text, -2147483648, plus a terminator.
    char buffer[12];
    return packettext::Store(keyvallist, key, AssignNarrow(packettext::FormatInt(value, buffer)));
}

bool GenericPacketW::AddKeyValue(std::string_view key, int32_t value)
{
    char buffer[12];
    return AddKeyValue(key, packettext::FormatInt(value, buffer));
}

std::wstring GenericPacketW::GetValue(std::wstring_view key) const
{
    // Copying the found value can allocate. Any exception gives an empty result, the same as a
    // missing key.
    try
    {
        const auto it = keyvallist.find(key);
        return it != keyvallist.end() ? it->second : std::wstring();
    }
    catch (...)
    {
        return std::wstring();
    }
}

std::wstring GenericPacketW::GetValue(std::string_view key) const
{
    try
    {
        const WideKey wideKey(key);
        return GetValue(wideKey.View());
    }
    catch (...)
    {
        return std::wstring();
    }
}

std::wstring GenericPacketW::GetJDocument() const
{
    std::wstring text;
    GetJDocument(text);
    return text;
}

// Written directly as UTF-16. The writer only ever produces well-formed text
// (unpaired surrogates become U+FFFD), so a detour through UTF-8 and back
// would give the same units at twice the cost. Out of memory gives an empty
// text.
void GenericPacketW::GetJDocument(std::wstring& out) const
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

BriskoScanResponsePacket::BriskoScanResponsePacket()
{
    type = kTypeBrisko;
    subtype = kSubtypeScannerResponse;
    // CreationTime is set once here. SetProgressInfo keeps it, while SetScanResult replaces it
    // with the time of the result.
    AddKeyValue(kKeyCreationTime, CurrentTime());
    SetHighPriority();
}

BriskoScanResponsePacket::~BriskoScanResponsePacket() = default;

void BriskoScanResponsePacket::SetProgressInfo(const std::string& scanId, int32_t scanType, int32_t scanMode,
                                               int32_t overallProgress, int32_t scanCategory, int32_t progress,
                                               const std::wstring& displayMsg, const std::wstring& channel,
                                               int32_t timeElapsed)
{
    // If the channel cannot be copied, no pair is touched and the packet keeps its previous
    // contents.
    if (!AssignChannel(channelid, channel))
    {
        return;
    }
    AddKeyValue(kKeyStatus, kStatusRunning);
    AddKeyValue(kKeyResult, kResultPending);
    // The scan id is narrow text under a wide key, a pairing that no AddKeyValue overload takes,
    // so Store is called with a widening setter.
    packettext::Store(keyvallist, std::wstring_view(kKeyScanId), AssignNarrow(scanId));
    AddKeyValue(kKeyScanType, scanType);
    AddKeyValue(kKeyScanMode, scanMode);
    AddKeyValue(kKeyOverallProgress, overallProgress);
    AddKeyValue(kKeyScanCategory, scanCategory);
    AddKeyValue(kKeyTimeElapsed, timeElapsed);
    AddKeyValue(kKeyProgress, progress);
    AddKeyValue(kKeyDisplayMsg, displayMsg);
    // VulnerabilityScan and StandAlone are read from the packet's own members at the time of the
    // call.
    AddKeyValue(kKeyVulnerabilityScan, VulnerabilityScan);
    AddKeyValue(kKeyStandAlone, StandAlone);
}

void BriskoScanResponsePacket::SetScanResult(const std::string& scanId, const std::wstring& channel, bool succeeded,
                                             int32_t scanType, int32_t scanMode, const std::wstring& message,
                                             const std::wstring& scanStats, const std::wstring& scanReport,
                                             int32_t totalIssues, bool aborted)
{
    // Clearing drops every progress pair, such as Progress and OverAllProgress, so the creation
    // time and priority are stored again right after.
    keyvallist.clear();
    AddKeyValue(kKeyCreationTime, CurrentTime());
    SetHighPriority();
    AssignChannel(channelid, channel);
    AddKeyValue(kKeyStatus, kStatusCompleted);
    AddKeyValue(kKeyResult, succeeded ? kResultSucceeded : kResultFailed);
    // The message goes under DisplayMsg on success and under ErrorMsg on failure, so only one of
    // the two keys is present.
    AddKeyValue(succeeded ? kKeyDisplayMsg : kKeyErrorMsg, message);
    packettext::Store(keyvallist, std::wstring_view(kKeyScanId), AssignNarrow(scanId));
    AddKeyValue(kKeyScanStats, scanStats);
    AddKeyValue(kKeyScanReport, scanReport);
    AddKeyValue(kKeyScanType, scanType);
    AddKeyValue(kKeyScanMode, scanMode);
    // Val and TotalIssues both carry the issue count.
    AddKeyValue(kKeyVal, totalIssues);
    AddKeyValue(kKeyTotalIssues, totalIssues);
    AddKeyValue(kKeyVulnerabilityScan, VulnerabilityScan);
    AddKeyValue(kKeyStandAlone, StandAlone);
    AddKeyValue(kKeyAborted, aborted);
}

// Used by the constructor and by SetScanResult, which both start from no pairs and need the
// Priority pair.
void BriskoScanResponsePacket::SetHighPriority()
{
    AddKeyValue(kKeyPriority, kValueHigh);
}

/*
 * Tests the scan response packet built on GenericPacketW: the pairs it starts with, how
 * SetProgressInfo and SetScanResult fill it, SetHighPriority, and deletion through the base
 * pointer. The tests read single pairs with GetValue or compare the whole GetJDocument text, with
 * pairs in key order. A progress update adds to the pairs already present and keeps the creation
 * time. A result replaces every pair, restamping CreationTime and resetting Priority to "high",
 * which is why CreationTimeBetween brackets both the constructor and SetScanResult with clock
 * readings.
 */
#include "ipc/GenericPacketW.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace
{
// The same ID in both widths: the setters take the narrow one, and the wide one goes into the
// expected text.
const char kScanId[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const wchar_t kScanIdW[] = L"{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// The packet's CreationTime, checked to lie between two readings of the clock.
std::wstring CreationTimeBetween(const BriskoScanResponsePacket& packet, long long before, long long after)
{
    // Uses EXPECT rather than ASSERT because ASSERT cannot return a value from this function, and
    // the emptiness guard keeps std::stoll from throwing on "".
    const std::wstring time = packet.GetValue(L"CreationTime");
    EXPECT_FALSE(time.empty());
    if (!time.empty())
    {
        EXPECT_GE(std::stoll(time), before);
        EXPECT_LE(std::stoll(time), after);
    }
    return time;
}

TEST(BriskoScanResponsePacket, StartsWithItsFixedContent)
{
    const long long before = std::time(nullptr);
    BriskoScanResponsePacket packet;
    const long long after = std::time(nullptr);

    // A new packet holds only CreationTime and Priority "high"; the two flags are false and are
    // not yet written as pairs.
    const std::wstring time = CreationTimeBetween(packet, before, after);
    EXPECT_FALSE(packet.VulnerabilityScan);
    EXPECT_FALSE(packet.StandAlone);
    EXPECT_EQ(L"", packet.GetValue(L"DisplayMsg"));
    EXPECT_EQ(L"{\"type\":\"Brisko\",\"subtype\":\"ScannerResponse\",\"channelid\":\"\",\"keyvallist\":["
              L"{\"key\":\"CreationTime\",\"value\":\"" +
                  time + L"\"},{\"key\":\"Priority\",\"value\":\"high\"}]}",
              packet.GetJDocument());
}

TEST(BriskoScanResponsePacket, ProgressAddsToWhatThePacketHolds)
{
    BriskoScanResponsePacket packet;
    const std::wstring time = packet.GetValue(L"CreationTime");
    packet.AddKeyValue(L"Extra", L"kept");
    packet.AddKeyValue(L"Priority", L"low");
    packet.VulnerabilityScan = true;
    // Argument trace: 1 goes to ScanType, 2 to ScanMode, 37 to OverAllProgress, 5 to ScanCategory,
    // 60 to Progress, then DisplayMsg, the channel, and 12 to TimeElapsed. Result "Pending",
    // Status "Running" and both flags are added, while Extra and Priority "low" survive.
    packet.SetProgressInfo(kScanId, 1, 2, 37, 5, 60, L"Scanning \"C:\\Temp\"", L"chan-1", 12);

    EXPECT_EQ(L"{\"type\":\"Brisko\",\"subtype\":\"ScannerResponse\",\"channelid\":\"chan-1\",\"keyvallist\":["
              L"{\"key\":\"CreationTime\",\"value\":\"" +
                  time +
                  L"\"},"
                  L"{\"key\":\"DisplayMsg\",\"value\":\"Scanning \\\"C:\\\\Temp\\\"\"},"
                  L"{\"key\":\"Extra\",\"value\":\"kept\"},"
                  L"{\"key\":\"OverAllProgress\",\"value\":\"37\"},"
                  L"{\"key\":\"Priority\",\"value\":\"low\"},"
                  L"{\"key\":\"Progress\",\"value\":\"60\"},"
                  L"{\"key\":\"Result\",\"value\":\"Pending\"},"
                  L"{\"key\":\"ScanCategory\",\"value\":\"5\"},"
                  L"{\"key\":\"ScanID\",\"value\":\"" +
                  kScanIdW +
                  L"\"},"
                  L"{\"key\":\"ScanMode\",\"value\":\"2\"},"
                  L"{\"key\":\"ScanType\",\"value\":\"1\"},"
                  L"{\"key\":\"StandAlone\",\"value\":\"false\"},"
                  L"{\"key\":\"Status\",\"value\":\"Running\"},"
                  L"{\"key\":\"TimeElapsed\",\"value\":\"12\"},"
                  L"{\"key\":\"VulnerabilityScan\",\"value\":\"true\"}]}",
              packet.GetJDocument());

    // A second update overwrites in place: -1 is kept as "-1", an empty message replaces the old
    // one, the channel moves, and the creation time stays.
    packet.SetProgressInfo(kScanId, 1, 2, -1, 6, 0, L"", L"chan-2", 13);
    EXPECT_EQ(L"-1", packet.GetValue(L"OverAllProgress"));
    EXPECT_EQ(L"", packet.GetValue(L"DisplayMsg"));
    EXPECT_EQ(L"chan-2", packet.channelid);
    EXPECT_EQ(time, packet.GetValue(L"CreationTime"));
}

TEST(BriskoScanResponsePacket, SuccessfulResultReplacesEveryPair)
{
    BriskoScanResponsePacket packet;
    packet.StandAlone = true;
    packet.AddKeyValue(L"Priority", L"low");
    packet.SetProgressInfo(kScanId, 1, 2, 37, 5, 60, L"Scanning", L"chan-1", 12);

    const long long before = std::time(nullptr);
    // Trace: true gives Result "Succeeded", 3 goes to ScanType, 4 to ScanMode, the message to
    // DisplayMsg, then ScanStats, ScanReport, 7 to both TotalIssues and Val, and false to Aborted.
    // The progress-only keys disappear, Priority goes back to "high", and StandAlone comes from
    // the member flag.
    packet.SetScanResult(kScanId, L"chan-2", true, 3, 4, L"Done \u00e9", L"{\"issues\":7}", L"C:\\Temp\\report.json", 7,
                         false);
    const long long after = std::time(nullptr);

    const std::wstring time = CreationTimeBetween(packet, before, after);
    EXPECT_EQ(L"{\"type\":\"Brisko\",\"subtype\":\"ScannerResponse\",\"channelid\":\"chan-2\",\"keyvallist\":["
              L"{\"key\":\"Aborted\",\"value\":\"false\"},"
              L"{\"key\":\"CreationTime\",\"value\":\"" +
                  time +
                  L"\"},"
                  L"{\"key\":\"DisplayMsg\",\"value\":\"Done \u00e9\"},"
                  L"{\"key\":\"Priority\",\"value\":\"high\"},"
                  L"{\"key\":\"Result\",\"value\":\"Succeeded\"},"
                  L"{\"key\":\"ScanID\",\"value\":\"" +
                  kScanIdW +
                  L"\"},"
                  L"{\"key\":\"ScanMode\",\"value\":\"4\"},"
                  L"{\"key\":\"ScanReport\",\"value\":\"C:\\\\Temp\\\\report.json\"},"
                  L"{\"key\":\"ScanStats\",\"value\":\"{\\\"issues\\\":7}\"},"
                  L"{\"key\":\"ScanType\",\"value\":\"3\"},"
                  L"{\"key\":\"StandAlone\",\"value\":\"true\"},"
                  L"{\"key\":\"Status\",\"value\":\"Completed\"},"
                  L"{\"key\":\"TotalIssues\",\"value\":\"7\"},"
                  L"{\"key\":\"Val\",\"value\":\"7\"},"
                  L"{\"key\":\"VulnerabilityScan\",\"value\":\"false\"}]}",
              packet.GetJDocument());
}

TEST(BriskoScanResponsePacket, FailedResultCarriesAnErrorMessage)
{
    BriskoScanResponsePacket packet;
    packet.SetScanResult(kScanId, L"chan", true, 1, 1, L"Done", L"", L"", 0, false);
    // On failure the message goes to ErrorMsg instead of DisplayMsg. The first result's DisplayMsg
    // is gone, showing that a result replaces every pair. Empty stats and report are still written
    // as empty pairs.
    packet.SetScanResult(kScanId, L"chan", false, 1, 1, L"Cancelled", L"", L"", -3, true);
    const std::wstring time = packet.GetValue(L"CreationTime");

    EXPECT_EQ(L"{\"type\":\"Brisko\",\"subtype\":\"ScannerResponse\",\"channelid\":\"chan\",\"keyvallist\":["
              L"{\"key\":\"Aborted\",\"value\":\"true\"},"
              L"{\"key\":\"CreationTime\",\"value\":\"" +
                  time +
                  L"\"},"
                  L"{\"key\":\"ErrorMsg\",\"value\":\"Cancelled\"},"
                  L"{\"key\":\"Priority\",\"value\":\"high\"},"
                  L"{\"key\":\"Result\",\"value\":\"Failed\"},"
                  L"{\"key\":\"ScanID\",\"value\":\"" +
                  kScanIdW +
                  L"\"},"
                  L"{\"key\":\"ScanMode\",\"value\":\"1\"},"
                  L"{\"key\":\"ScanReport\",\"value\":\"\"},"
                  L"{\"key\":\"ScanStats\",\"value\":\"\"},"
                  L"{\"key\":\"ScanType\",\"value\":\"1\"},"
                  L"{\"key\":\"StandAlone\",\"value\":\"false\"},"
                  L"{\"key\":\"Status\",\"value\":\"Completed\"},"
                  L"{\"key\":\"TotalIssues\",\"value\":\"-3\"},"
                  L"{\"key\":\"Val\",\"value\":\"-3\"},"
                  L"{\"key\":\"VulnerabilityScan\",\"value\":\"false\"}]}",
              packet.GetJDocument());
}

TEST(BriskoScanResponsePacket, HighPriorityIsOnePair)
{
    BriskoScanResponsePacket packet;
    packet.SetHighPriority();
    packet.SetHighPriority();
    // Two calls still leave only CreationTime and Priority, so setting the priority replaces the
    // pair rather than adding one.
    EXPECT_EQ(2u, packet.keyvallist.size());
    EXPECT_EQ(L"high", packet.GetValue("Priority"));
}

TEST(BriskoScanResponsePacket, DestroyedThroughItsBase)
{
    // Deleting through GenericPacketW* must run the derived destructor; the 1000-character value
    // puts the string's storage on the heap.
    GenericPacketW* packet = new BriskoScanResponsePacket();
    packet->AddKeyValue(L"DisplayMsg", std::wstring(1000, L'x'));
    delete packet;
}
} // namespace

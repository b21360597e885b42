/*
 * Turns the SDK's record of the last scan into what a scan or clean reports back.
 * CollectStatistics gets the computer id, then the last scan statistics, and renders them as JSON
 * text. Only when the record's scan id matches the task does it fetch the detailed results, write
 * them to an exclusively created temp report and total the issues. Everything lands in the
 * caller's ScanOutcome, whose returnCode is never touched here. WriteDebugReport adds a
 * timestamped log copy at logger level 1, and ChaseProgress walks the progress bar to its end once
 * a run is over.
 */
#include "client/BriskoClient.h"

#include "client/ScanOutcome.h"
#include "common/ExCommon.h"
#include "common/text/Redaction.h"
#include "config/RapidJsonConfig.h"

#include "config/InstallFolders.h"
#include "config/JsonConverter.h"
#include "config/JsonHelper.h"
#include "logging/Logger.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace
{
// The mode value that counts detected items; any other mode counts fixed items and names the debug
// report ".Clean.".
constexpr uint32_t kModeScan = 1;
// Each chase message moves the bar five points: starting at 80 it sends 80, 85, 90, 95 and 100.
constexpr int32_t kChaseStep = 5;

void WriteBlock(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* name, const StatisticsBlock& block)
{
    const auto pair = [&writer](const char* key, const StatisticsPair& value) {
        writer.Key(key);
        writer.StartObject();
        writer.Key("itemsDetected");
        writer.Int(value.itemsDetected);
        writer.Key("itemsFixed");
        writer.Int(value.itemsFixed);
        writer.EndObject();
    };
    writer.Key(name);
    writer.StartObject();
    pair("performance", block.performance);
    pair("stability", block.stability);
    pair("speed", block.speed);
    writer.EndObject();
}

// Builds the JSON as UTF-8 with rapidjson and converts the finished buffer to UTF-16. The scan id
// is read for at most kScanIdUnits units, so an unterminated array still stops inside its bounds.
// It is narrowed with ToNarrow's default code page.
std::wstring StatisticsText(const ComputerScanStatistics& record)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("lastScanType");
    writer.Int(record.lastScanType);
    writer.Key("lastScanFinished");
    writer.Bool(record.lastScanFinished != 0);
    writer.Key("stLastScanTime");
    writer.Int64(record.stLastScanTime);
    writer.Key("stLastScanEndTime");
    writer.Int64(record.stLastScanEndTime);
    WriteBlock(writer, "statistics", record.statistics);
    WriteBlock(writer, "allTimeStatistics", record.allTimeStatistics);
    writer.Key("scanId");
    const size_t idUnits = wcsnlen(record.scanId, kScanIdUnits);
    writer.String(ExCommon::ToNarrow(std::wstring(record.scanId, idUnits)));
    writer.EndObject();
    return Utf8ToUtf16(std::string(buffer.GetString(), buffer.GetSize()));
}

// Letters A to Z compared without their case, as the SDK's task identifiers
// are hexadecimal text.
bool SameScanId(const wchar_t* left, const wchar_t* right)
{
    const auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; };
    for (; *left != L'\0' && *right != L'\0'; ++left, ++right)
    {
        if (lower(*left) != lower(*right))
        {
            return false;
        }
    }
    // Equal only when both texts end together, so "ab" against "abc" is false.
    return *left == *right;
}

} // namespace

int32_t TotalIssues(const StatisticsBlock& block, uint32_t mode)
{
    // Sums in 64 bits, where three int32 counts cannot overflow, then clamps: 2147483647 + 1 + 0
    // gives INT32_MAX instead of wrapping negative.
    const bool scan = mode == kModeScan;
    const int64_t total =
        static_cast<int64_t>(scan ? block.performance.itemsDetected : block.performance.itemsFixed) +
        (scan ? block.stability.itemsDetected : block.stability.itemsFixed) +
        (scan ? block.speed.itemsDetected : block.speed.itemsFixed);
    if (total > INT32_MAX)
    {
        return INT32_MAX;
    }
    return total < INT32_MIN ? INT32_MIN : static_cast<int32_t>(total);
}

void BriskoClient::CollectStatistics(const std::wstring& token, uint32_t mode, const wchar_t* taskId,
                                     ScanOutcome& outcome)
{
    Logger::Log(6, L"Invoking GetLocalComputerID now...");
    // Both later SDK calls need the computer id. When this call fails, the outcome keeps no
    // statistics text and zero issues.
    if (!GetLocalComputerID(token, outcome.computerId))
    {
        Logger::Log(4, L"GetLocalComputerID failed, id:%s", outcome.computerId.c_str());
        return;
    }
    Logger::Log(6, L"Invoking GetLastComputerScanStatistics now...");
    ComputerScanStatistics record;
    if (!GetLastComputerScanStatistics(token, outcome.computerId, &record))
    {
        return;
    }
    // Forces a terminator into the fixed-size id so SameScanId and the log line stop inside the
    // array.
    record.scanId[kScanIdUnits - 1] = L'\0';
    // Rendered before the id check so the mismatch log line can show the record being ignored.
    outcome.statisticsText = StatisticsText(record);
    // A record from another scan is dropped: totalIssues stays 0 and no report is written.
    if (!SameScanId(record.scanId, taskId))
    {
        Logger::Log(3, L"ScanStats: %s is having different scanID than %s and will be ignored.",
                    outcome.statisticsText.c_str(), taskId);
        return;
    }

    Logger::Log(6, L"Invoking m_pFuncGetComputerScanDetails now...");
    const int32_t code =
        m_pFuncGetComputerScanDetails(token.c_str(), outcome.computerId.c_str(), taskId, &outcome.scanDetails);
    if (code != 0)
    {
        Logger::Log(4, L"BriskoClient::Scan GetComputerScanDetails Failed, errCode = %d", code);
    }
    else
    {
        // Only at level 1 does a full copy of the details go to a log file.
        if (Logger::Level() == 1)
        {
            WriteDebugReport(mode, outcome.scanDetails);
        }
        // Taken exclusively: another process, or a user who laid files in
        // the way, must never get the report written into its file.
        const std::wstring prefix = ExCommon::GetTempFolder() + L"\\BriskoScanReport.";
        outcome.reportPath = ExCommon::CreateScratchFile(prefix);
        if (outcome.reportPath.empty())
        {
            Logger::Log(4, L"BriskoClient::Scan - failed to create the report file %s* . Error=%ld", prefix.c_str(),
                        static_cast<long>(::GetLastError()));
        }
        // Runs even when no file was created; WriteReport then returns at once and reportPath
        // stays empty.
        WriteReport(outcome);
    }
    // Counted whether or not the details call succeeded, from the current run's block and not
    // allTimeStatistics.
    outcome.totalIssues = TotalIssues(record.statistics, mode);
    Logger::Log(6, L"ScanStats: %s", outcome.statisticsText.c_str());
}

// The report's name was taken exclusively before anything was written: when
// the details cannot be written the empty file goes again, and the control
// centre is told there is no report rather than sent to an empty one.
void BriskoClient::WriteReport(ScanOutcome& outcome)
{
    if (outcome.reportPath.empty())
    {
        return;
    }
    // Null details are written as empty text rather than skipped, so the file still exists.
    if (!JsonConverter::WriteAllText(outcome.reportPath, outcome.scanDetails != nullptr ? outcome.scanDetails : L""))
    {
        ::DeleteFileW(outcome.reportPath.c_str());
        outcome.reportPath.clear();
    }
}

void BriskoClient::WriteDebugReport(uint32_t mode, const wchar_t* details)
{
    Logger::Log(6, L"Writing GetComputerScanDetails detaild report to log now...");
    const time_t now = std::time(nullptr);
    // Named by mode and seconds since 1970, for example BriskoScan.Scan.<seconds>.log. A second
    // report with the same mode in the same second replaces the first, because the stream
    // truncates.
    const std::wstring path = ExCommon::AddBackslash(GetLogsFolder()) + L"Tov.ControlCenter\\BriskoScan" +
                              (mode == kModeScan ? L".Scan." : L".Clean.") +
                              std::to_wstring(static_cast<long long>(now)) + L".log";
    std::wofstream report(path.c_str());
    if (report)
    {
        const wchar_t* stamp = _wctime(&now);
        // _wctime gives 24 characters of date and time followed by a newline, and taking 24 drops
        // that newline. A null result writes no stamp.
        report << std::wstring(stamp != nullptr ? stamp : L"", stamp != nullptr ? 24 : 0)
               << L"Detailed Scan Report:\r\n";
        if (details != nullptr)
        {
            report << details;
        }
    }
    Logger::Log(6, L"Writing GetComputerScanDetails detaild report to log:%s, completed.", path.c_str());
}

void BriskoClient::ChaseProgress(int32_t returnCode, const std::string& scanId)
{
    // A cancelled run skips the chase but still gets the final progress message.
    if (returnCode != kSdkCancelled)
    {
        std::srand(static_cast<unsigned>(std::time(nullptr))); // NOLINT(cert-msc32-c,cert-msc51-cpp): pacing only
        const int32_t from = m_progress;
        Logger::Log(3, L"BriskoClient::Scan - Will chase from %d to %d", from, 100);
        // Starts at the current progress and steps by kChaseStep, sleeping 1 to 300 ms between
        // messages. A start above 100 sends nothing.
        for (int32_t progress = from; progress <= 100; progress += kChaseStep)
        {
            SendProgress(m_lowQueue, progress);
            ::Sleep(static_cast<DWORD>(std::rand() % 300) + 1); // NOLINT(cert-msc30-c,cert-msc50-cpp): pacing only
        }
    }
    // The control centre must see the bar end even while it is slow to drain.
    SendFinalProgress(scanId);
}

/*
 * Turns each SDK progress record into a console line and a packet on the control centre's low
 * queue, and tells the SDK whether to go on. ScanCallback is the entry the SDK calls with the
 * scan's context. It forwards to HandleProgress and turns any exception into a stop request plus a
 * flag the driver reads afterwards. HandleProgress holds the progress lock, which the ticker and
 * the driver also take before changing the one shared response packet. Overall progress is the
 * sum, over stages, of the highest share each stage has reached.
 */
#include "client/ScanCallback.h"

#include "client/BriskoClient.h"
#include "config/JsonConverter.h"
#include "config/JsonHelper.h"
#include "config/ResourceMgr.h"
#include "logging/Logger.h"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace
{
// The four known categories map to their resource keys; any other value falls back to the unknown
// key.
const wchar_t* CategoryTextKey(int32_t category)
{
    switch (category)
    {
    case kCategorySpeed:
        return L"JID_Speed";
    case kCategoryStability:
        return L"JID_Stability";
    case kCategoryPerformance:
        return L"JID_Performance";
    case kCategoryClean:
        return L"JID_Clean";
    default:
        return L"JID_Unknown";
    }
}

// Looks up the category, then the item id within it. A missing category or item gives the
// localized unknown text, so empty definitions describe every record as unknown.
std::wstring Describe(const BriskoDefinitions& definitions, const ScanProgressRecord& record)
{
    const auto category = definitions.find(record.category);
    if (category != definitions.end())
    {
        const auto item = category->second.find(record.itemId);
        if (item != category->second.end())
        {
            return item->second;
        }
    }
    return ResourceMgr::Instance().GetString(L"JID_Unknown");
}

void AppendExtraName(const wchar_t* extraInfo, std::wstring& description)
{
    // Nothing is added for a null, empty or "{}" extra field. Otherwise a colon and the text
    // extracted for its "name" key are appended.
    if (extraInfo == nullptr || extraInfo[0] == L'\0' || (extraInfo[0] == L'{' && extraInfo[1] == L'}'))
    {
        return;
    }
    description += L": ";
    description += Utf8ToUtf16(JsonConverter::ExtraFromJson(extraInfo, "name"));
    Logger::Log(3, L"categoryDescription from extra field = %s", description.c_str());
}

// The console line for a record. wcout hands the CRT one character at a time,
// and an unbuffered standard output turns each into a write of its own;
// fputws passes the same characters through the same stream with one write.
// Text holding a zero is cut short by fputws, so it keeps the stream path.
void StreamProgressLine(const std::wstring& description, int32_t overall)
{
    std::wcout << description << L" - " << overall << L"%\r\n";
    // Resets the stream's error state, so one failed write does not silence every later line.
    std::wcout.clear();
}

// Appends " - N%\r\n" to the caller's text in place and writes it with one fputws, then cuts the
// text back to its old length. For example, "Cleaning junk" at 42 goes out as "Cleaning junk -
// 42%\r\n" and comes back unchanged.
void ShowProgressLine(std::wstring& description, int32_t overall)
{
    const size_t shown = description.size();
    if (description.find(L'\0') != std::wstring::npos)
    {
        StreamProgressLine(description, overall);
        return;
    }
    try
    {
        wchar_t number[16];
        // Fifteen characters hold any int, the longest being 11, so the explicit terminator is
        // only a guard.
        _snwprintf(number, 15, L"%d", static_cast<int>(overall));
        number[15] = L'\0';
        description.append(L" - ").append(number).append(L"%\r\n");
    }
    catch (...)
    {
        // If an append throws, the text is restored and the stream path writes the line instead.
        description.resize(shown);
        StreamProgressLine(description, overall);
        return;
    }
    // A console that cannot take the line has nowhere to report it either.
    (void)std::fputws(description.c_str(), stdout);
    description.resize(shown);
    std::wcout.clear();
}

std::wstring CountersText(const ScanProgressRecord& record)
{
    // For example, current 3 of 10 in stage 1 of 4 gives "  [3/ 10, 1/4]".
    return L"  [" + std::to_wstring(record.current) + L"/ " + std::to_wstring(record.total) + L", " +
           std::to_wstring(record.stage) + L"/" + std::to_wstring(record.stageCount) + L"]";
}
} // namespace

int32_t ItemPercentShown(double itemPercent)
{
    // The SDK's double may be NaN, infinite or far beyond an int, where the
    // plain conversion is undefined; none of these is a percentage to show.
    if (!(itemPercent >= 1.0) || itemPercent >= 2147483648.0)
    {
        return 0;
    }
    // Values from 1.0 up are truncated, so 42.9 shows as 42.
    return static_cast<int32_t>(itemPercent);
}

int32_t StagePercentage(uint32_t current, uint32_t total, uint32_t stageCount)
{
    if (total == 0 || stageCount == 0)
    {
        return 0;
    }
    // Worked example: stageCount 4, current 5, total 10 gives weight 0.25, share 25 and reached
    // 12. Current 30 of 10 gives reached 75, which is capped at the share of 25.
    const double weight = (100.0 / stageCount) / 100.0;
    const int32_t share = static_cast<int32_t>(weight * 100.0);
    // A current beyond the total would pass the stage's share; min() caps it.
    const double reachedValue = (static_cast<double>(current) / total) * 100.0 * weight;
    const int32_t reached = reachedValue < 100.0 ? static_cast<int32_t>(reachedValue) : 100;
    return share < reached ? share : reached;
}

int32_t BriskoClient::HandleProgress(const ScanProgressRecord* status, const ScanCallbackContext& scan)
{
    // The whole record is handled under the lock, so the stage map, the progress value and the
    // response packet change together.
    CriticalSectionLock lock(m_progressLock);
    // A pending cancel is answered with 0 before the record is examined, so every callback after
    // CancelScan asks the SDK to stop.
    if (m_cancelRequested.load())
    {
        Logger::Log(3, L"Callback recongnized stop request.");
        return 0;
    }
    if (status == nullptr)
    {
        Logger::Log(4, L"Invalid callback data, status = NULL.");
        return 0;
    }
    // Keep-alive records only get 1 back: no console line, no packet and no change to progress.
    if (status->category == kCategoryKeepAlive)
    {
        Logger::Log(6, L"Callback data: Keep Alive.");
        return 1;
    }

    const std::wstring categoryText = ResourceMgr::Instance().GetString(CategoryTextKey(status->category));
    std::wstring description = Describe(m_definitions, *status);
    AppendExtraName(status->extraInfo, description);
    Logger::Log(6, L"%s-%s", categoryText.c_str(), description.c_str());

    const int32_t percentage = StagePercentage(status->current, status->total, status->stageCount);
    m_progress = percentage;
    // operator[] creates a 0 entry for a stage seen for the first time.
    int32_t& stageValue = m_stageProgress[static_cast<int32_t>(status->stage)];
    // A stage's value never falls: a smaller share is logged as an error and the stored maximum is
    // kept.
    if (stageValue > percentage)
    {
        Logger::Log(4, L"Progress error: %d >  %d, Desc = %s", stageValue, percentage, CountersText(*status).c_str());
    }
    stageValue = stageValue > percentage ? stageValue : percentage;
    int32_t overall = 0;
    // For example, stages 0 and 1 at 25 and 12 give an overall of 37. Stages never reported add
    // nothing.
    for (const auto& stage : m_stageProgress)
    {
        overall += stage.second;
    }
    m_progress = overall;

    // The item percentage is added only to the shown text; it does not change overall.
    const int32_t itemPercent = ItemPercentShown(status->itemPercent);
    if (itemPercent > 0)
    {
        description += L"[" + std::to_wstring(itemPercent) + L"%]";
    }
    ShowProgressLine(description, overall);

    // Whole seconds since the driver recorded startTime.
    const auto elapsed = static_cast<int32_t>(std::time(nullptr) - scan.startTime);
    m_responsePacket.SetProgressInfo(scan.scanId, static_cast<int32_t>(scan.scanType), static_cast<int32_t>(scan.mode),
                                     static_cast<int32_t>(status->stage), status->category, overall, description,
                                     scan.channelId, elapsed);
    // Progress records go to the low queue, while the driver's and ticker's packets use the high
    // queue.
    SendPacket(m_lowQueue);
    return 1;
}

bool BriskoClient::OpenQueuesForProgress()
{
    // A queue that is already created is kept as it is. Each queue is tried on its own line, so a
    // failed high queue does not stop the attempt on the low one.
    const bool high = m_highQueue.IsCreated() || m_highQueue.Create(SMIPCKVR::kClient, ControlCentreQueues::kHighName,
                                                                    ControlCentreQueues::kHighSize);
    const bool low = m_lowQueue.IsCreated() ||
                     m_lowQueue.Create(SMIPCKVR::kClient, ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize);
    return high && low;
}

// The SDK calls this across its own frames: nothing may unwind through them.
int32_t ScanCallback(const ScanProgressRecord* status, void* context)
{
    // context is the ScanCallbackContext the driver handed to the SDK together with this function.
    auto& scan = *static_cast<ScanCallbackContext*>(context);
    try
    {
        return scan.client->HandleProgress(status, scan);
    }
    catch (...)
    {
        // Returning 0 asks the SDK to stop, and the driver reads this flag once the operation
        // returns.
        scan.callbackFailed.store(true);
        Logger::Log(4, L"ScanCallback - exception while handling a progress record.");
        return 0;
    }
}

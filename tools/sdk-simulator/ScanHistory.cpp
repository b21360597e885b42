/*
 * Keeps the last scan or clean passed to Remember and turns it into the SDK's statistics record,
 * and writes a scan-details JSON text. Statistics copies the remembered operation under the lock,
 * builds plausible counts from it, then lets the scenario's scripted object override any field it
 * names. Details writes a fixed list of detected items for the given task and computer without
 * consulting the remembered operation.
 */
#include "ScanHistory.h"

#include "common/Locks.h"

#include <windows.h>

#include <ctime>

namespace sim
{
namespace
{
CriticalSection g_historyLock;
Operation g_last;
// False until the first Remember, so a fresh process reports no finished scan.
bool g_any = false;

struct DetectedItem
{
    const char* category;
    int32_t itemId;
    const char* name;
};

// The fixed items Details lists, each written with status "detected" whatever task or computer is
// asked about.
constexpr DetectedItem kDetectedItems[] = {
    {"speed", 103, "UpdaterHelper.exe"},    {"speed", 104, "Startup delay"},   {"stability", 204, "Windows Search"},
    {"performance", 303, "Visual effects"}, {"clean", 402, "Temporary files"},
};

// Counts of a scan: 3 performance, 2 stability and 4 speed items; a clean
// fixes what it finds.
StatisticsBlock LastBlock(bool clean)
{
    StatisticsBlock block = {};
    block.performance = {3, clean ? 3 : 0};
    block.stability = {2, clean ? 2 : 0};
    block.speed = {4, clean ? 4 : 0};
    return block;
}

// Adds fixed history on top of the last scan: after a clean, performance {3, 3} becomes {28, 22}.
StatisticsBlock AllTimeBlock(const StatisticsBlock& last)
{
    StatisticsBlock block = last;
    block.performance.itemsDetected += 25;
    block.performance.itemsFixed += 19;
    block.stability.itemsDetected += 14;
    block.stability.itemsFixed += 11;
    block.speed.itemsDetected += 31;
    block.speed.itemsFixed += 27;
    return block;
}

void ReadPair(const rapidjson::Value* block, const char* name, StatisticsPair& pair)
{
    const rapidjson::Value* value = Member(block, name);
    if (value == nullptr || !value->IsArray())
    {
        return;
    }
    const auto values = value->GetArray();
    // The member is an array of [detected, fixed]; missing or non-integer elements keep their
    // values, so "speed": [7] sets detected to 7 and leaves fixed as it was.
    if (values.Size() > 0 && values[0].IsInt())
    {
        pair.itemsDetected = values[0].GetInt();
    }
    if (values.Size() > 1 && values[1].IsInt())
    {
        pair.itemsFixed = values[1].GetInt();
    }
}

void ReadBlock(const rapidjson::Value* scripted, const char* name, StatisticsBlock& block)
{
    const rapidjson::Value* value = Member(scripted, name);
    ReadPair(value, "performance", block.performance);
    ReadPair(value, "stability", block.stability);
    ReadPair(value, "speed", block.speed);
}

void SetScanId(ComputerScanStatistics& record, const std::wstring& id)
{
    // Copies at most kScanIdUnits - 1 units and always terminates, so a longer id is cut rather
    // than overrunning the field.
    const size_t units = id.size() < kScanIdUnits - 1 ? id.size() : kScanIdUnits - 1;
    id.copy(record.scanId, units);
    record.scanId[units] = L'\0';
}

void ApplyScript(const rapidjson::Value* scripted, ComputerScanStatistics& record)
{
    // Each member the scenario sets replaces the computed value; absent members keep it.
    record.lastScanType = static_cast<int32_t>(IntMember(scripted, "lastScanType").value_or(record.lastScanType));
    const rapidjson::Value* finished = Member(scripted, "lastScanFinished");
    if (finished != nullptr && (finished->IsBool() || finished->IsInt()))
    {
        // Accepts a bool or an integer, any non-zero integer meaning finished; other types leave
        // the computed value.
        record.lastScanFinished = finished->IsBool() ? finished->GetBool() : finished->GetInt() != 0;
    }
    record.stLastScanTime = IntMember(scripted, "stLastScanTime").value_or(record.stLastScanTime);
    record.stLastScanEndTime = IntMember(scripted, "stLastScanEndTime").value_or(record.stLastScanEndTime);
    ReadBlock(scripted, "statistics", record.statistics);
    ReadBlock(scripted, "allTimeStatistics", record.allTimeStatistics);
    const TextMember scanId = ReadTextMember(scripted, "scanId");
    if (scanId.present)
    {
        // A scanId member that carries no text clears the id rather than keeping the last task id.
        SetScanId(record, scanId.text.value_or(std::wstring()));
    }
}
} // namespace

void ScanHistory::Remember(const Operation& operation)
{
    CriticalSectionLock lock(g_historyLock);
    g_last = operation;
    g_any = true;
}

ComputerScanStatistics ScanHistory::Statistics(const rapidjson::Value* scripted)
{
    Operation last;
    bool any = false;
    {
        CriticalSectionLock lock(g_historyLock);
        // Copied under the lock so the record is then built without holding it while Remember may
        // run.
        last = g_last;
        any = g_any;
    }
    ComputerScanStatistics record = {};
    record.lastScanType = static_cast<int32_t>(last.scanType);
    // Before any Remember this gives scan type 0, unfinished, zero times and an empty scanId, with
    // the uncleaned counts.
    record.lastScanFinished = any && last.code == 0;
    record.stLastScanTime = last.started;
    record.stLastScanEndTime = last.ended;
    record.statistics = LastBlock(last.clean);
    record.allTimeStatistics = AllTimeBlock(record.statistics);
    SetScanId(record, last.taskId);
    ApplyScript(scripted, record);
    return record;
}

std::wstring ScanHistory::Details(const wchar_t* taskId, const wchar_t* computerId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("taskId");
    // Ids are converted to UTF-8 for the writer, and the finished text is converted back to wide
    // for the caller.
    const std::string task = ToUtf8(taskId);
    writer.String(task.data(), static_cast<rapidjson::SizeType>(task.size()));
    writer.Key("computerId");
    const std::string computer = ToUtf8(computerId);
    writer.String(computer.data(), static_cast<rapidjson::SizeType>(computer.size()));
    writer.Key("items");
    writer.StartArray();
    for (const DetectedItem& item : kDetectedItems)
    {
        writer.StartObject();
        writer.Key("category");
        writer.String(item.category);
        writer.Key("itemId");
        writer.Int(item.itemId);
        writer.Key("name");
        writer.String(item.name);
        writer.Key("status");
        writer.String("detected");
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return ToWide(buffer.GetString(), buffer.GetSize());
}

int64_t UnixNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}
} // namespace sim

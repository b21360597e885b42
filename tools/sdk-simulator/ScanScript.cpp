/*
 * Turns a scenario's scan or clean section into a ScanScript and plays its progress steps back
 * through the caller's callback. ReadScanScript reads the code, task id, steps and stop behaviour,
 * falling back to a built-in step table when the section has no progress array. PlayProgress paces
 * each step, expands repeats into records and hands each to Deliver, which calls the callback on
 * the calling thread or a short-lived thread of its own and traces the answer; it stops at the
 * first zero answer unless stops are ignored.
 */
#include "ScanScript.h"

#include "Ids.h"
#include "Scenario.h"
#include "Trace.h"

#include "common/Handles.h"

#include <windows.h>

namespace sim
{
namespace
{
struct DefaultStep
{
    int32_t category;
    int32_t itemId;
    double itemPercent;
    uint32_t current;
    uint32_t total;
    uint32_t stage;
    const wchar_t* extraInfo;
};

constexpr uint32_t kDefaultDelayMs = 10;
// Stage count given to every default step except keep-alives, which get zero.
constexpr uint32_t kDefaultStageCount = 3;

// Three stages (speed and stability, then performance and clean) with a few
// keep-alive records, two items that carry a name and some item percentages.
constexpr DefaultStep kDefaultSteps[] = {
    {kCategorySpeed, 101, 0.0, 1, 6, 1, nullptr},
    {kCategorySpeed, 102, 25.0, 2, 6, 1, nullptr},
    {kCategorySpeed, 103, 0.0, 3, 6, 1, L"{\"name\": \"UpdaterHelper.exe\"}"},
    {kCategoryKeepAlive, 0, 0.0, 0, 0, 0, nullptr},
    {kCategorySpeed, 104, 60.0, 4, 6, 1, nullptr},
    {kCategorySpeed, 105, 0.0, 6, 6, 1, nullptr},
    {kCategoryStability, 201, 0.0, 1, 6, 2, nullptr},
    {kCategoryStability, 202, 42.7, 2, 6, 2, nullptr},
    {kCategoryStability, 203, 0.0, 4, 6, 2, nullptr},
    {kCategoryKeepAlive, 0, 0.0, 0, 0, 0, nullptr},
    {kCategoryStability, 204, 0.0, 5, 6, 2, L"{\"name\": \"Windows Search\"}"},
    {kCategoryStability, 205, 0.0, 6, 6, 2, nullptr},
    {kCategoryPerformance, 301, 0.0, 1, 8, 3, nullptr},
    {kCategoryPerformance, 302, 0.0, 2, 8, 3, nullptr},
    {kCategoryPerformance, 303, 80.0, 3, 8, 3, nullptr},
    {kCategoryKeepAlive, 0, 0.0, 0, 0, 0, nullptr},
    {kCategoryClean, 401, 0.0, 5, 8, 3, nullptr},
    {kCategoryClean, 402, 0.0, 6, 8, 3, L"{\"name\": \"Temporary files\"}"},
    {kCategoryClean, 403, 0.0, 7, 8, 3, nullptr},
    {kCategoryClean, 404, 100.0, 8, 8, 3, nullptr},
};

std::vector<ProgressStep> DefaultSteps()
{
    std::vector<ProgressStep> steps;
    for (const DefaultStep& source : kDefaultSteps)
    {
        ProgressStep step;
        // Each of the twenty default steps waits the same 10 ms, about 200 ms in all before
        // division by speed.
        step.delayMs = kDefaultDelayMs;
        step.category = source.category;
        step.itemId = source.itemId;
        step.itemPercent = source.itemPercent;
        step.current = source.current;
        step.total = source.total;
        step.stage = source.stage;
        step.stageCount = source.category == kCategoryKeepAlive ? 0 : kDefaultStageCount;
        if (source.extraInfo != nullptr)
        {
            // Steps without a name keep extraInfo empty, so their records carry a null pointer.
            step.extraInfo = source.extraInfo;
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

uint32_t UInt32Member(const rapidjson::Value& entry, const char* name)
{
    return static_cast<uint32_t>(UIntMember(&entry, name).value_or(0));
}

ProgressStep ReadStep(const rapidjson::Value& entry, std::optional<uint64_t> callThread)
{
    ProgressStep step;
    const double delay = NumberMember(&entry, "delayMs").value_or(0.0);
    // A missing, zero or negative delay means no pause.
    step.delayMs = delay > 0.0 ? delay : 0.0;
    step.category = static_cast<int32_t>(IntMember(&entry, "category").value_or(0));
    step.itemId = static_cast<int32_t>(IntMember(&entry, "itemId").value_or(0));
    step.itemPercent = NumberMember(&entry, "itemPercent").value_or(0.0);
    step.current = UInt32Member(entry, "current");
    step.total = UInt32Member(entry, "total");
    step.stage = UInt32Member(entry, "stage");
    step.stageCount = UInt32Member(entry, "stageCount");
    step.extraInfo = ReadTextMember(&entry, "extraInfo").text;
    const int64_t repeat = IntMember(&entry, "repeat").value_or(1);
    // A missing repeat means once; a negative one is clamped to zero, which skips the step
    // entirely.
    step.repeat = repeat < 0 ? 0 : static_cast<uint32_t>(repeat);
    const std::optional<uint64_t> thread = UIntMember(&entry, "thread");
    // Set only when both the section and the entry name a thread and they differ; either one
    // missing keeps delivery on the calling thread.
    step.ownThread = callThread && thread && *thread != *callThread;
    return step;
}

std::vector<ProgressStep> ReadSteps(const rapidjson::Value* section)
{
    const rapidjson::Value* progress = Member(section, "progress");
    // Without a progress array the built-in steps play; an empty array is kept and plays no
    // records.
    if (progress == nullptr || !progress->IsArray())
    {
        return DefaultSteps();
    }
    std::vector<ProgressStep> steps;
    const std::optional<uint64_t> callThread = UIntMember(section, "thread");
    for (const rapidjson::Value& entry : progress->GetArray())
    {
        steps.push_back(ReadStep(entry, callThread));
    }
    return steps;
}

ScanProgressRecord ToRecord(const ProgressStep& step, uint32_t repetition)
{
    ScanProgressRecord record = {};
    record.category = step.category;
    record.itemId = step.itemId;
    record.itemPercent = step.itemPercent;
    // Repetition r adds r to current: current 3 with repeat 3 gives 3, 4 and 5.
    record.current = step.current + repetition;
    record.total = step.total;
    record.stage = step.stage;
    record.stageCount = step.stageCount;
    // Points into the step's own string, so the record is valid only while the steps live; each
    // record is delivered before PlayProgress moves on.
    record.extraInfo = step.extraInfo ? step.extraInfo->c_str() : nullptr;
    return record;
}

struct Delivery
{
    const ScanProgressRecord* record;
    ScanCallbackFn callback;
    void* context;
    int32_t result;
};

DWORD WINAPI DeliverOnOwnThread(LPVOID parameter)
{
    Delivery& delivery = *static_cast<Delivery*>(parameter);
    delivery.result = delivery.callback(delivery.record, delivery.context);
    return 0;
}

// The caller waits for the record as it waits for its own callbacks; a thread
// that cannot be started delivers on the calling thread instead.
int32_t Call(const ScanProgressRecord& record, ScanCallbackFn callback, void* context, bool ownThread)
{
    Delivery delivery{&record, callback, context, 0};
    if (ownThread)
    {
        // The thread gets the address of the stack-held delivery; the infinite wait below keeps it
        // alive until the callback has returned.
        UniqueHandle thread(::CreateThread(nullptr, 0, DeliverOnOwnThread, &delivery, 0, nullptr));
        if (thread)
        {
            ::WaitForSingleObject(thread.get(), INFINITE);
            return delivery.result;
        }
    }
    // Also reached when the thread could not be created.
    return callback(&record, context);
}

int32_t Deliver(const char* traceName, uint32_t index, const ScanProgressRecord& record, ScanCallbackFn callback,
                void* context, bool ownThread)
{
    const int32_t result = Call(record, callback, context, ownThread);
    // Traced after the callback returns, so the line carries its answer.
    TraceLine line(traceName);
    line.UInt("index", index).Int("result", result);
    if (ownThread)
    {
        line.Bool("ownThread", true);
    }
    line.Write();
    return result;
}
} // namespace

ScanScript ReadScanScript(const rapidjson::Value* section)
{
    ScanScript script;
    script.code = static_cast<int32_t>(IntMember(section, "code").value_or(0));
    const TextMember taskId = ReadTextMember(section, "taskId");
    // A taskId member present but holding no text gives an empty id; only an absent one draws a
    // fresh GUID text.
    script.taskId = taskId.present ? taskId.text.value_or(std::wstring()) : NewGuidText();
    script.steps = ReadSteps(section);
    const rapidjson::Value* ignoreStop = Member(section, "ignoreStop");
    // Only a JSON true turns it on; any other value leaves stops honoured.
    script.ignoreStop = ignoreStop != nullptr && ignoreStop->IsBool() && ignoreStop->GetBool();
    return script;
}

ProgressRun PlayProgress(const char* callbackTraceName, const std::vector<ProgressStep>& steps, ScanCallbackFn callback,
                         void* context, double speed, bool ignoreStop)
{
    ProgressRun run;
    Pacer pacer(speed);
    for (const ProgressStep& step : steps)
    {
        for (uint32_t repetition = 0; repetition < step.repeat; ++repetition)
        {
            pacer.Wait(step.delayMs);
            const ScanProgressRecord record = ToRecord(step, repetition);
            // The index is the count before this record, so delivered includes the record whose
            // answer asked to stop.
            if (Deliver(callbackTraceName, run.delivered++, record, callback, context, step.ownThread) == 0 &&
                !ignoreStop)
            {
                run.stopped = true;
                // With ignoreStop a zero answer is passed over, so stopped stays false and every
                // record is delivered.
                return run;
            }
        }
    }
    return run;
}
} // namespace sim

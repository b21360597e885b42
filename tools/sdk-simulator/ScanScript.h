#pragma once

// What a scan or clean plays back: its final code, the task id it writes for
// the caller, and the progress records it reports through the callback.

#include "SimJson.h"

#include "sdk/SdkContract.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim
{
struct ProgressStep
{
    // A pause before the record, in milliseconds; a recording keeps fractions.
    double delayMs = 0.0;
    int32_t category = 0;
    int32_t itemId = 0;
    double itemPercent = 0.0;
    uint32_t current = 0;
    uint32_t total = 0;
    uint32_t stage = 0;
    uint32_t stageCount = 0;
    std::optional<std::wstring> extraInfo;
    // The step is reported this many times, "current" counting up by one.
    uint32_t repeat = 1;
    // Reported from a thread of the simulator's own, not the caller's: a
    // recorded SDK did so when a record's "thread" is not its call's.
    bool ownThread = false;
};

struct ScanScript
{
    int32_t code = 0;
    std::wstring taskId;
    std::vector<ProgressStep> steps;
    // An SDK that does not honour a stop: it reports every record and
    // returns its code whatever the callback answers.
    bool ignoreStop = false;
};

// The scenario's "scan" or "clean" member; absent parts take the defaults: a
// fresh task id, code 0 and a short realistic three-stage scan.
ScanScript ReadScanScript(const rapidjson::Value* section);

struct ProgressRun
{
    uint32_t delivered = 0;
    bool stopped = false;
};

// Reports the steps in order until the callback asks to stop, each after its
// delay divided by `speed` (0: no delays). Each record delivered is traced
// under callbackTraceName with its index and the answer.
ProgressRun PlayProgress(const char* callbackTraceName, const std::vector<ProgressStep>& steps, ScanCallbackFn callback,
                         void* context, double speed, bool ignoreStop = false);
} // namespace sim

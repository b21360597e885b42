#pragma once

// The scans and cleans this process ran, which the statistics and the scan
// details describe unless the scenario scripts them.

#include "SimJson.h"

#include "sdk/SdkContract.h"

#include <cstdint>
#include <string>

namespace sim
{
struct Operation
{
    std::wstring taskId;
    uint32_t scanType = 0;
    bool clean = false;
    int32_t code = 0;
    int64_t started = 0;
    int64_t ended = 0;
};

class ScanHistory
{
public:
    static void Remember(const Operation& operation);

    // The last operation's record with plausible counts, then whatever the
    // scenario's "record" member sets; its scanId is the last task id unless
    // the scenario names one.
    static ComputerScanStatistics Statistics(const rapidjson::Value* scripted);

    // A JSON text listing the items a scan of the given task found.
    static std::wstring Details(const wchar_t* taskId, const wchar_t* computerId);
};

// Seconds since 1970.
int64_t UnixNow();
} // namespace sim

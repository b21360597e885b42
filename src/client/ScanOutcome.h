#pragma once

#include "sdk/SdkContract.h"

#include <cstdint>
#include <string>

// The code a call that failed on the library's side ends with: the closing
// packet reports it as a scanner error.
constexpr int32_t kScannerError = 9;

// What one scan or clean hands from step to step and finally to its closing
// packet.
struct ScanOutcome
{
    int32_t returnCode = kScannerError;
    std::wstring computerId;
    std::wstring statisticsText;
    std::wstring reportPath;
    int32_t totalIssues = 0;
    wchar_t* scanDetails = nullptr;
};

// The issues of a scan (items detected) or a clean (items fixed), held at the
// bounds of int32 when the SDK's three counts add up beyond them.
int32_t TotalIssues(const StatisticsBlock& block, uint32_t mode);

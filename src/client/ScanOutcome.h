#pragma once

#include <cstdint>
#include <string>

// What one scan or clean hands from step to step and finally to its closing
// packet.
struct ScanOutcome
{
    int32_t returnCode = 9;
    std::wstring computerId;
    std::wstring statisticsText;
    std::wstring reportPath;
    int32_t totalIssues = 0;
    wchar_t* scanDetails = nullptr;
};

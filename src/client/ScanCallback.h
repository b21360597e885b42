#pragma once

// What the scan driver hands the SDK with each scan or clean: the callback and
// the record it gets back as its user data.

#include "sdk/SdkContract.h"

#include <atomic>
#include <cstdint>
#include <string>

class BriskoClient;

struct ScanCallbackContext
{
    BriskoClient* client = nullptr;
    std::wstring channelId;
    std::string narrowChannel;
    std::string scanId;
    int64_t startTime = 0;
    uint32_t scanType = 0;
    uint32_t mode = 0;
    // Set when handling a record failed: the stop the callback then asks for
    // is the library's failure, not the user's cancel.
    std::atomic<bool> callbackFailed{false};
};

// 1 lets the SDK go on; 0 asks it to stop (a cancel request, or no record).
int32_t ScanCallback(const ScanProgressRecord* status, void* context);

// The share of the whole operation that a record's stage has reached, from 0
// to 100 / stageCount. Records without a total or without stages count as 0.
int32_t StagePercentage(uint32_t current, uint32_t total, uint32_t stageCount);

// The item percentage a record shows after its description: the value cut to
// an integer, or 0 (nothing shown) when that is not above 0 or not a value an
// int holds.
int32_t ItemPercentShown(double itemPercent);

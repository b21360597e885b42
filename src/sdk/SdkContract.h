#pragma once

// What Brisko relies on of the optimiser SDK (zelnor_api64.dll): the exported
// functions with their argument lists, and the records that cross the SDK
// boundary. The SDK returns a signed 32-bit status, 0 on success; strings are
// UTF-16; whatever the SDK allocates goes back to its own release function.

// The records that the host sees too come from the public header, so the
// two can never describe different layouts.
#include "Brisko.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// The server's SDK key: one pointer to the key text. The SDK receives the
// record's address.
struct SdkKey
{
    const wchar_t* text;
};

// Progress categories of ScanProgressRecord::category.
enum ScanCategory : int32_t
{
    kCategorySpeed = 0,
    kCategoryStability = 1,
    kCategoryPerformance = 2,
    kCategoryClean = 3,
    kCategoryKeepAlive = 4,
};

struct ScanProgressRecord
{
    int32_t category;
    int32_t itemId;
    double itemPercent;
    uint32_t current;
    uint32_t total;
    uint32_t stage;
    uint32_t stageCount;
    const wchar_t* extraInfo;
};

constexpr size_t kScanIdUnits = BRISKO_SCAN_ID_CHARS;

// One entry of the SDK's computer list; the list is a null-terminated array of
// pointers to these.
struct ComputerRecord
{
    const wchar_t* id;
    const wchar_t* name;
};

// 1 lets the SDK go on; 0 asks it to stop, after which scan/clean return 8.
using ScanCallbackFn = int32_t (*)(const ScanProgressRecord* status, void* context);

constexpr int32_t kSdkCancelled = 8;
constexpr size_t kTaskIdUnits = 512;

// Account statuses of getAccountStatus; every other value means active.
constexpr int32_t kAccountSuspended = 1;
constexpr int32_t kAccountMissing = 2;

// Server table.
using PFN_createAccount = int32_t (*)(const wchar_t* accountId, const SdkKey* key);
using PFN_deleteAccount = int32_t (*)(const wchar_t* accountId, const SdkKey* key);
using PFN_suspendAccount = int32_t (*)(const wchar_t* accountId, const SdkKey* key);
using PFN_resumeAccount = int32_t (*)(const wchar_t* accountId, const SdkKey* key);
using PFN_changeAccountID = int32_t (*)(const wchar_t* accountId, const wchar_t* newAccountId, const SdkKey* key);
using PFN_getSessionToken = int32_t (*)(const wchar_t* accountEmail, wchar_t** token, const SdkKey* key);
using PFN_releaseSessionToken = int32_t (*)(const wchar_t* token);
using PFN_getAccountStatus = int32_t (*)(const wchar_t* accountId, int32_t* status, const SdkKey* key);

// Client table.
using PFN_addLocalComputerToAccount = int32_t (*)(const wchar_t* token);
using PFN_scan = int32_t (*)(const wchar_t* token, uint32_t scanType, void* context, ScanCallbackFn callback,
                             const ScanOptions* options, wchar_t* taskId);
using PFN_clean = PFN_scan;
using PFN_setDebugLogPath = int32_t (*)(const wchar_t* folder);
using PFN_setDebugLogLevel = int32_t (*)(int32_t level);
using PFN_getComputerList = int32_t (*)(const wchar_t* token, ComputerRecord*** list);
using PFN_releaseComputerList = int32_t (*)(ComputerRecord** list);
using PFN_getLastComputerScanStatistics = int32_t (*)(const wchar_t* token, const wchar_t* computerId,
                                                      ComputerScanStatistics* statistics);
using PFN_getComputerStatistics = int32_t (*)(const wchar_t* token, const wchar_t* computerId,
                                              ComputerScanStatistics* statistics);
using PFN_getComputerMonthlyStatistics = int32_t (*)(const wchar_t* token, const wchar_t* computerId, uint64_t value,
                                                     ComputerMonthlyStatistics* statistics);
using PFN_invalidateSessionToken = int32_t (*)(const wchar_t* token);
using PFN_getLocalComputerID = int32_t (*)(const wchar_t* token, wchar_t** computerId);
using PFN_releaseComputerID = int32_t (*)(wchar_t* computerId);
using PFN_setComputerName = int32_t (*)(const wchar_t* token, const wchar_t* computerId, const wchar_t* name);
using PFN_getComputerScanDetails = int32_t (*)(const wchar_t* token, const wchar_t* computerId, const wchar_t* taskId,
                                               wchar_t** details);
using PFN_releaseScanDetails = int32_t (*)(wchar_t* details);

} // extern "C"

static_assert(sizeof(wchar_t) == 2, "the SDK speaks UTF-16");

static_assert(offsetof(ScanOptions, FixMalware) == 0);
static_assert(offsetof(ScanOptions, malwareSearchDepth) == 4);
static_assert(offsetof(ScanOptions, CleanBHOs) == 8);
static_assert(offsetof(ScanOptions, UpdateVulnerableApps) == 9);
static_assert(offsetof(ScanOptions, UpdateDrivers) == 10);
static_assert(offsetof(ScanOptions, DefragDisks) == 11);
static_assert(offsetof(ScanOptions, OptimizeSystemRestore) == 12);
static_assert(offsetof(ScanOptions, CleanJunkFiles) == 13);
static_assert(offsetof(ScanOptions, RegistryFixes) == 14);
static_assert(offsetof(ScanOptions, OptimizeInternetSettings) == 15);
static_assert(offsetof(ScanOptions, PerformanceTweaks) == 16);
static_assert(offsetof(ScanOptions, OptimzeServices) == 17);
static_assert(offsetof(ScanOptions, CleanScheduledTasks) == 18);
static_assert(offsetof(ScanOptions, CleanStartupPrograms) == 19);
static_assert(offsetof(ScanOptions, scanBenchmarks) == 20);
static_assert(offsetof(ScanOptions, scanInstalledSoftware) == 21);
static_assert(offsetof(ScanOptions, scanRunningProcesses) == 22);
static_assert(offsetof(ScanOptions, scanMemoryUtilization) == 23);
static_assert(offsetof(ScanOptions, scanBandwidth) == 24);
static_assert(offsetof(ScanOptions, scanDrives) == 25);
static_assert(sizeof(ScanOptions) == 28);

static_assert(offsetof(ScanProgressRecord, category) == 0);
static_assert(offsetof(ScanProgressRecord, itemId) == 4);
static_assert(offsetof(ScanProgressRecord, itemPercent) == 8);
static_assert(offsetof(ScanProgressRecord, current) == 16);
static_assert(offsetof(ScanProgressRecord, total) == 20);
static_assert(offsetof(ScanProgressRecord, stage) == 24);
static_assert(offsetof(ScanProgressRecord, stageCount) == 28);
static_assert(offsetof(ScanProgressRecord, extraInfo) == 32);
static_assert(sizeof(ScanProgressRecord) == 40);

static_assert(sizeof(StatisticsBlock) == 24);
static_assert(offsetof(StatisticsBlock, performance) == 0);
static_assert(offsetof(StatisticsBlock, stability) == 8);
static_assert(offsetof(StatisticsBlock, speed) == 16);
static_assert(offsetof(StatisticsPair, itemsFixed) == 4);

static_assert(offsetof(ComputerScanStatistics, lastScanType) == 0);
static_assert(offsetof(ComputerScanStatistics, lastScanFinished) == 4);
static_assert(offsetof(ComputerScanStatistics, stLastScanTime) == 8);
static_assert(offsetof(ComputerScanStatistics, stLastScanEndTime) == 16);
static_assert(offsetof(ComputerScanStatistics, statistics) == 24);
static_assert(offsetof(ComputerScanStatistics, allTimeStatistics) == 48);
static_assert(offsetof(ComputerScanStatistics, scanId) == 72);
static_assert(sizeof(ComputerScanStatistics) == 1096);

static_assert(sizeof(ComputerMonthlyStatistics) == 24);
static_assert(offsetof(ComputerRecord, name) == 8);

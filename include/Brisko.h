/*
 * Brisko.h: the C interface of Brisko.dll (64-bit Windows).
 *
 * Usable from C99 and later and from C++. Link with the import library
 * (libBrisko.dll.a for mingw, Brisko.lib for MSVC) and ship Brisko.dll beside
 * the host. Every function returns false (or null) on failure and never lets
 * an exception out; the reason is in the host's log file.
 *
 * Handles are opaque: a server handle comes from CreateServer, a client handle
 * from CreateClient. Every function taking a handle returns false at once for
 * a null handle. Strings are terminated UTF-16 (wchar_t). A handle must not be
 * used after its Destroy function, and a Destroy call must not overlap any
 * other call on the same handle.
 *
 * Loading and unloading: loading starts nothing, and the library may be freed
 * and loaded again any number of times. Destroy every handle first; after the
 * last FreeLibrary the module is unmapped, its log file is closed, and every
 * handle, thread, TLS slot and block of memory it took is given back, so the
 * file can be renamed or replaced in place. The next load reads its settings
 * and the logger's configuration from the registry afresh.
 */
#ifndef BRISKO_H
#define BRISKO_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(BRISKO_BUILDING_DLL)
#define BRISKO_API
#elif defined(_WIN32)
#define BRISKO_API __declspec(dllimport)
#else
#define BRISKO_API
#endif

#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define BRISKO_NOEXCEPT noexcept
#define BRISKO_STATIC_ASSERT(condition, message) static_assert(condition, message)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define BRISKO_NOEXCEPT
#define BRISKO_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else
/* Older compilers: an array of negative size stops the build instead. */
#define BRISKO_NOEXCEPT
#define BRISKO_ASSERT_NAME2(line) brisko_layout_assert_##line
#define BRISKO_ASSERT_NAME(line) BRISKO_ASSERT_NAME2(line)
#define BRISKO_STATIC_ASSERT(condition, message) typedef char BRISKO_ASSERT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif

/* Size of the buffer that GetLocalComputerID fills, in wide characters. */
#define BRISKO_COMPUTER_ID_CHARS 520
/* Size of ComputerScanStatistics.scanId, in wide characters. */
#define BRISKO_SCAN_ID_CHARS 512

#ifdef __cplusplus
extern "C" {
#endif

/* What a scan or clean may do; passed to the optimiser unchanged. Every
   one-byte member is a flag, non-zero meaning true. */
typedef struct ScanOptions
{
    uint8_t FixMalware;
    uint8_t reserved1[3];
    int32_t malwareSearchDepth;
    uint8_t CleanBHOs;
    uint8_t UpdateVulnerableApps;
    uint8_t UpdateDrivers;
    uint8_t DefragDisks;
    uint8_t OptimizeSystemRestore;
    uint8_t CleanJunkFiles;
    uint8_t RegistryFixes;
    uint8_t OptimizeInternetSettings;
    uint8_t PerformanceTweaks;
    uint8_t OptimzeServices;
    uint8_t CleanScheduledTasks;
    uint8_t CleanStartupPrograms;
    uint8_t scanBenchmarks;
    uint8_t scanInstalledSoftware;
    uint8_t scanRunningProcesses;
    uint8_t scanMemoryUtilization;
    uint8_t scanBandwidth;
    uint8_t scanDrives;
} ScanOptions;

typedef struct StatisticsPair
{
    int32_t itemsDetected;
    int32_t itemsFixed;
} StatisticsPair;

typedef struct StatisticsBlock
{
    StatisticsPair performance;
    StatisticsPair stability;
    StatisticsPair speed;
} StatisticsBlock;

/* A computer's last scan as the optimiser recorded it. Times are seconds since
   1970-01-01 UTC. */
typedef struct ComputerScanStatistics
{
    int32_t lastScanType;
    uint8_t lastScanFinished;
    uint8_t reserved[3];
    int64_t stLastScanTime;
    int64_t stLastScanEndTime;
    StatisticsBlock statistics;
    StatisticsBlock allTimeStatistics;
    wchar_t scanId[BRISKO_SCAN_ID_CHARS];
} ComputerScanStatistics;

/* Three words filled by the optimiser; their meaning is the optimiser's. */
typedef struct ComputerMonthlyStatistics
{
    uint64_t words[3];
} ComputerMonthlyStatistics;

/* ---- Server family: the machine's optimiser account and its tokens ---- */

/* Loads the optimiser and returns a new server, or null when it cannot. */
BRISKO_API void* CreateServer(void) BRISKO_NOEXCEPT;
/* Releases the server. Always returns false: the result carries no meaning.
   Tokens from GetSessionToken not yet released stay valid; they are then the
   host's to free with HeapFree(GetProcessHeap(), 0, token). */
BRISKO_API bool DestroyServer(void* server) BRISKO_NOEXCEPT;
/* Makes sure the account exists and is active, creating or resuming it. */
BRISKO_API bool ValidateAccount(void* server, const wchar_t* accountId) BRISKO_NOEXCEPT;
/* Stores a new session token in *token. Pass it to ReleaseSessionToken on the
   same server, which frees it; the host does not free it itself. *token is
   also set when the optimiser returned a token with an error code and the
   result is false: release that token too. */
BRISKO_API bool GetSessionToken(void* server, wchar_t** token) BRISKO_NOEXCEPT;
/* Copies a session token of the second account, with its terminator, into
   buffer. The buffer must hold the whole token: its size is not passed and
   the copy is not bounded. Nothing is recorded, so the token is not passed
   to ReleaseSessionToken. */
BRISKO_API bool GetSessionToken2(void* server, wchar_t* buffer) BRISKO_NOEXCEPT;
/* Gives back a token from GetSessionToken and frees it; false for a token
   this server did not hand out. */
BRISKO_API bool ReleaseSessionToken(void* server, const wchar_t* token) BRISKO_NOEXCEPT;

/* ---- Client family: scans, cleans and queries; token is a session token ---- */

/* Loads the optimiser and returns a new client, or null when it cannot. */
BRISKO_API void* CreateClient(void) BRISKO_NOEXCEPT;
/* Releases the client. Always returns false: the result carries no meaning. */
BRISKO_API bool DestroyClient(void* client) BRISKO_NOEXCEPT;
/* Runs one scan to its end on the calling thread, reporting progress to the
   control centre on channelId. token and channelId must not be empty and
   options not null. True when the optimiser completed the scan. Two scans or
   cleans on one client must not overlap. */
BRISKO_API bool Scan(void* client, const wchar_t* token, const wchar_t* channelId, uint32_t scanType, bool standAlone,
                     const ScanOptions* options) BRISKO_NOEXCEPT;
/* As Scan, for a clean. */
BRISKO_API bool Clean(void* client, const wchar_t* token, const wchar_t* channelId, uint32_t scanType,
                      bool standAlone, const ScanOptions* options) BRISKO_NOEXCEPT;
/* Asks the client's running scan or clean to stop; returns at once. May be
   called from any thread. scanName is only written to the log. A request
   made while nothing runs stops the client's next scan or clean. */
BRISKO_API bool CancelScan(void* client, const wchar_t* scanName) BRISKO_NOEXCEPT;
/* Writes the account's computers to outputPath as a JSON array of
   {"ID", "name"} objects. */
BRISKO_API bool GetComputerList(void* client, const wchar_t* token, const wchar_t* outputPath) BRISKO_NOEXCEPT;
/* Adds this computer to the account that the token belongs to. */
BRISKO_API bool AddLocalComputerToAccount(void* client, const wchar_t* token) BRISKO_NOEXCEPT;
/* Fills computerId, a buffer of BRISKO_COMPUTER_ID_CHARS wide characters,
   with the local computer's identifier (cut to 519 characters, always
   terminated). On failure the buffer is left untouched. */
BRISKO_API bool GetLocalComputerID(void* client, const wchar_t* token, wchar_t* computerId) BRISKO_NOEXCEPT;
/* Clears *statistics and fills it with the computer's last scan. */
BRISKO_API bool GetLastComputerScanStatistics(void* client, const wchar_t* token, const wchar_t* computerId,
                                              ComputerScanStatistics* statistics) BRISKO_NOEXCEPT;
/* Clears *statistics and fills it; value is passed to the optimiser unchanged. */
BRISKO_API bool GetComputerMonthlyStatistics(void* client, const wchar_t* token, const wchar_t* computerId,
                                             uint64_t value, ComputerMonthlyStatistics* statistics) BRISKO_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records cross the DLL boundary byte for byte. */
BRISKO_STATIC_ASSERT(sizeof(wchar_t) == 2, "wchar_t must be UTF-16");
BRISKO_STATIC_ASSERT(sizeof(bool) == 1, "bool must be one byte");

BRISKO_STATIC_ASSERT(offsetof(ScanOptions, FixMalware) == 0, "ScanOptions.FixMalware");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, malwareSearchDepth) == 4, "ScanOptions.malwareSearchDepth");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, CleanBHOs) == 8, "ScanOptions.CleanBHOs");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, UpdateVulnerableApps) == 9, "ScanOptions.UpdateVulnerableApps");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, UpdateDrivers) == 10, "ScanOptions.UpdateDrivers");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, DefragDisks) == 11, "ScanOptions.DefragDisks");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, OptimizeSystemRestore) == 12, "ScanOptions.OptimizeSystemRestore");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, CleanJunkFiles) == 13, "ScanOptions.CleanJunkFiles");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, RegistryFixes) == 14, "ScanOptions.RegistryFixes");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, OptimizeInternetSettings) == 15, "ScanOptions.OptimizeInternetSettings");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, PerformanceTweaks) == 16, "ScanOptions.PerformanceTweaks");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, OptimzeServices) == 17, "ScanOptions.OptimzeServices");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, CleanScheduledTasks) == 18, "ScanOptions.CleanScheduledTasks");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, CleanStartupPrograms) == 19, "ScanOptions.CleanStartupPrograms");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, scanBenchmarks) == 20, "ScanOptions.scanBenchmarks");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, scanInstalledSoftware) == 21, "ScanOptions.scanInstalledSoftware");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, scanRunningProcesses) == 22, "ScanOptions.scanRunningProcesses");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, scanMemoryUtilization) == 23, "ScanOptions.scanMemoryUtilization");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, scanBandwidth) == 24, "ScanOptions.scanBandwidth");
BRISKO_STATIC_ASSERT(offsetof(ScanOptions, scanDrives) == 25, "ScanOptions.scanDrives");
BRISKO_STATIC_ASSERT(sizeof(ScanOptions) == 28, "ScanOptions size");

BRISKO_STATIC_ASSERT(offsetof(StatisticsPair, itemsDetected) == 0, "StatisticsPair.itemsDetected");
BRISKO_STATIC_ASSERT(offsetof(StatisticsPair, itemsFixed) == 4, "StatisticsPair.itemsFixed");
BRISKO_STATIC_ASSERT(sizeof(StatisticsPair) == 8, "StatisticsPair size");
BRISKO_STATIC_ASSERT(offsetof(StatisticsBlock, performance) == 0, "StatisticsBlock.performance");
BRISKO_STATIC_ASSERT(offsetof(StatisticsBlock, stability) == 8, "StatisticsBlock.stability");
BRISKO_STATIC_ASSERT(offsetof(StatisticsBlock, speed) == 16, "StatisticsBlock.speed");
BRISKO_STATIC_ASSERT(sizeof(StatisticsBlock) == 24, "StatisticsBlock size");

BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, lastScanType) == 0, "ComputerScanStatistics.lastScanType");
BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, lastScanFinished) == 4,
                     "ComputerScanStatistics.lastScanFinished");
BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, stLastScanTime) == 8, "ComputerScanStatistics.stLastScanTime");
BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, stLastScanEndTime) == 16,
                     "ComputerScanStatistics.stLastScanEndTime");
BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, statistics) == 24, "ComputerScanStatistics.statistics");
BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, allTimeStatistics) == 48,
                     "ComputerScanStatistics.allTimeStatistics");
BRISKO_STATIC_ASSERT(offsetof(ComputerScanStatistics, scanId) == 72, "ComputerScanStatistics.scanId");
BRISKO_STATIC_ASSERT(sizeof(ComputerScanStatistics) == 1096, "ComputerScanStatistics size");

BRISKO_STATIC_ASSERT(offsetof(ComputerMonthlyStatistics, words) == 0, "ComputerMonthlyStatistics.words");
BRISKO_STATIC_ASSERT(sizeof(ComputerMonthlyStatistics) == 24, "ComputerMonthlyStatistics size");

#endif /* BRISKO_H */

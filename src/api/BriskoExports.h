#pragma once

// The library's exported C interface (undecorated names, listed in Brisko.def).

#include "sdk/SdkContract.h"

extern "C" {

void* CreateServer() noexcept;
bool DestroyServer(void* server) noexcept;
bool ValidateAccount(void* server, const wchar_t* accountId) noexcept;
bool GetSessionToken(void* server, wchar_t** token) noexcept;
bool GetSessionToken2(void* server, wchar_t* buffer) noexcept;
bool ReleaseSessionToken(void* server, const wchar_t* token) noexcept;

void* CreateClient() noexcept;
bool DestroyClient(void* client) noexcept;
bool Scan(void* client, const wchar_t* token, const wchar_t* channelId, uint32_t scanType, bool standAlone,
          const ScanOptions* options) noexcept;
bool Clean(void* client, const wchar_t* token, const wchar_t* channelId, uint32_t scanType, bool standAlone,
           const ScanOptions* options) noexcept;
bool CancelScan(void* client, const wchar_t* scanName) noexcept;
bool GetComputerList(void* client, const wchar_t* token, const wchar_t* outputPath) noexcept;
bool AddLocalComputerToAccount(void* client, const wchar_t* token) noexcept;
bool GetLocalComputerID(void* client, const wchar_t* token, wchar_t* computerId) noexcept;
bool GetLastComputerScanStatistics(void* client, const wchar_t* token, const wchar_t* computerId,
                                   ComputerScanStatistics* statistics) noexcept;
bool GetComputerMonthlyStatistics(void* client, const wchar_t* token, const wchar_t* computerId, uint64_t value,
                                  ComputerMonthlyStatistics* statistics) noexcept;

} // extern "C"

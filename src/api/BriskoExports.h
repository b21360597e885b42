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

} // extern "C"

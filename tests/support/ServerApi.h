#pragma once

// The server exports, looked up in the real Brisko.dll as a host would.

#include "api/BriskoExports.h"

namespace testsupport
{
struct ServerApi
{
    decltype(&::CreateServer) Create = nullptr;
    decltype(&::DestroyServer) Destroy = nullptr;
    decltype(&::ValidateAccount) Validate = nullptr;
    decltype(&::GetSessionToken) Token = nullptr;
    decltype(&::GetSessionToken2) Token2 = nullptr;
    decltype(&::ReleaseSessionToken) Release = nullptr;
};

// Resolved on the first call; a missing export fails that test.
const ServerApi& ServerExports();
} // namespace testsupport

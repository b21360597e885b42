/*
 * Implements the server family of exports. Null handles and null pointer arguments are refused
 * before any work is done, and each body runs under GuardExport and forwards to the BriskoServer
 * behind the handle.
 */
#include "api/BriskoExports.h"
#include "api/ExportGuard.h"
#include "server/BriskoServer.h"

#include <new>

namespace
{
BriskoServer* AsServer(void* handle) noexcept
{
    return static_cast<BriskoServer*>(handle);
}
} // namespace

extern "C" {

void* CreateServer() noexcept
{
    // Null when allocation or Init fails, or when Init throws.
    return GuardExport<void*>(L"CreateServer", nullptr, []() -> void* {
        return CreateInitialised<BriskoServer>();
    });
}

bool DestroyServer(void* server) noexcept
{
    if (server == nullptr)
    {
        return false;
    }
    return GuardExport(L"DestroyServer", false, [server] {
        BriskoServer* instance = AsServer(server);
        // DeInit comes first and the delete comes last. Tokens still held are discarded rather
        // than freed, so per the header they become the host's, and the answer is always false.
        instance->DeInit();
        instance->DiscardTokens();
        delete instance;
        return false;
    });
}

bool ValidateAccount(void* server, const wchar_t* accountId) noexcept
{
    if (server == nullptr || accountId == nullptr)
    {
        return false;
    }
    // Unlike the client family, a null accountId is refused here instead of being turned into an
    // empty string.
    return GuardExport(L"ValidateAccount", false, [=] { return AsServer(server)->ValidateAccount(accountId); });
}

bool GetSessionToken(void* server, wchar_t** token) noexcept
{
    if (server == nullptr || token == nullptr)
    {
        return false;
    }
    // The token stored in *token is one the server records, so that ReleaseSessionToken can match
    // it later.
    return GuardExport(L"GetSessionToken", false, [=] { return AsServer(server)->GetSessionToken(token); });
}

bool GetSessionToken2(void* server, wchar_t* buffer) noexcept
{
    if (server == nullptr || buffer == nullptr)
    {
        return false;
    }
    return GuardExport(L"GetSessionToken2", false, [=] { return AsServer(server)->GetSessionToken2(buffer); });
}

bool ReleaseSessionToken(void* server, const wchar_t* token) noexcept
{
    if (server == nullptr || token == nullptr)
    {
        return false;
    }
    // A token from GetSessionToken2 is never recorded, so releasing one here answers false.
    return GuardExport(L"ReleaseSessionToken", false, [=] { return AsServer(server)->ReleaseSessionToken(token); });
}

} // extern "C"

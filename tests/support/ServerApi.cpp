/*
 * Looks up the server's exported functions in the DLL only once and keeps them in a static table,
 * so every caller gets the same table.
 */
#include "support/ServerApi.h"

#include "support/TestSupport.h"

namespace testsupport
{
const ServerApi& ServerExports()
{
    static ServerApi api;
    static bool resolved = false;
    if (!resolved)
    {
        // The flag is set before the lookups, so they never run twice; if the DLL failed to load,
        // every entry keeps its null default.
        resolved = true;
        if (HMODULE module = BriskoDll())
        {
            ResolveExport(module, "CreateServer", api.Create);
            ResolveExport(module, "DestroyServer", api.Destroy);
            ResolveExport(module, "ValidateAccount", api.Validate);
            ResolveExport(module, "GetSessionToken", api.Token);
            ResolveExport(module, "GetSessionToken2", api.Token2);
            ResolveExport(module, "ReleaseSessionToken", api.Release);
        }
    }
    return api;
}
} // namespace testsupport

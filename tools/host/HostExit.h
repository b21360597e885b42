#pragma once

// Exit codes shared by every subcommand of brisko.exe.
enum HostExit : int
{
    kExitOk = 0,
    kExitFailed = 1,     // the export reported failure
    kExitUsage = 2,      // bad arguments
    kExitNoLibrary = 3,  // Brisko.dll could not be loaded or lacks an export
    kExitNoInstance = 4, // CreateServer/CreateClient returned null, or no session token
    kExitAborted = 5,    // the scan or clean was cancelled
    kExitNoMatch = 6,    // logs: records were read, but none passed the filters
};

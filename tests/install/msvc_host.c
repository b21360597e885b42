/* A host linked as an MSVC team links it: by a link.exe-style linker against
   Brisko.lib, with no C runtime at all. Only kernel32 and Brisko.dll are
   imported, so every call below proves an entry of Brisko.lib. */
#include <Brisko.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT ((unsigned long)-11)

static void Say(const char* text)
{
    unsigned long size = 0;
    unsigned long written = 0;
    while (text[size] != '\0')
    {
        ++size;
    }
    WriteFile(GetStdHandle(STD_OUTPUT), text, size, &written, 0);
}

/* Static, so that no memset or stack probe is asked of a runtime that is not there. */
static wchar_t g_computer[BRISKO_COMPUTER_ID_CHARS];
static ComputerScanStatistics g_statistics;

static int UseClient(const wchar_t* token)
{
    void* client = CreateClient();
    if (client == 0)
    {
        Say("CreateClient failed\n");
        return 0;
    }
    const int read = GetLocalComputerID(client, token, g_computer) &&
                     GetLastComputerScanStatistics(client, token, g_computer, &g_statistics);
    DestroyClient(client);
    if (!read || g_computer[0] == 0)
    {
        Say("no computer identifier or statistics\n");
        return 0;
    }
    return 1;
}

void HostEntry(void)
{
    void* server = CreateServer();
    if (server == 0)
    {
        Say("CreateServer failed\n");
        ExitProcess(1);
    }
    wchar_t* token = 0;
    int succeeded = GetSessionToken(server, &token) && UseClient(token);
    if (token != 0)
    {
        succeeded = ReleaseSessionToken(server, token) && succeeded;
    }
    DestroyServer(server);
    Say(succeeded ? "msvc host: server, token, client and statistics through Brisko.lib\n" : "msvc host: failed\n");
    ExitProcess(succeeded ? 0 : 1);
}

/* A host of Brisko.dll: takes a session token, runs a scan, and reads the
   local computer's statistics. Progress goes to the control centre on the
   channel given to Scan, and the library prints a line per progress record
   to this process's standard output. */
#include <Brisko.h>

#include <stdio.h>

static int ScanAndReport(void* client, const wchar_t* token)
{
    ScanOptions options = {0};
    options.CleanJunkFiles = 1;
    options.RegistryFixes = 1;
    if (!Scan(client, token, L"my-host", 1, false, &options))
    {
        fprintf(stderr, "the scan failed; see the host's log file\n");
        return 1;
    }

    static wchar_t computer[BRISKO_COMPUTER_ID_CHARS];
    static ComputerScanStatistics statistics;
    if (!GetLocalComputerID(client, token, computer) ||
        !GetLastComputerScanStatistics(client, token, computer, &statistics))
    {
        fprintf(stderr, "no statistics; see the host's log file\n");
        return 1;
    }
    const StatisticsBlock* found = &statistics.statistics;
    printf("scan %ls of %ls: %d performance, %d stability, %d speed issues\n", statistics.scanId, computer,
           found->performance.itemsDetected, found->stability.itemsDetected, found->speed.itemsDetected);
    return 0;
}

int main(void)
{
    void* server = CreateServer();
    if (server == NULL)
    {
        fprintf(stderr, "CreateServer failed; see the host's log file\n");
        return 1;
    }
    int status = 1;
    wchar_t* token = NULL;
    if (GetSessionToken(server, &token))
    {
        void* client = CreateClient();
        if (client != NULL)
        {
            status = ScanAndReport(client, token);
            DestroyClient(client);
        }
    }
    /* A token comes with some errors too: it goes back in every case. */
    if (token != NULL)
    {
        ReleaseSessionToken(server, token);
    }
    DestroyServer(server);
    return status;
}

/*
 * Calls every export of Brisko.dll through the public header and the import
 * library, in the subset of C and C++ that both hosts compile. Null handles
 * are refused with false and leave every output untouched; the Create
 * functions return a handle or null depending on whether an optimiser is
 * installed, so only a handle they do return is exercised.
 */
#ifndef BRISKO_TEST_EXPORT_CALLS_H
#define BRISKO_TEST_EXPORT_CALLS_H

#include <stdio.h>
#include <string.h>

/* Counts the failed expectations of both export groups in one run; RunExportCalls turns the total
   into the host's exit code. */
static int g_failures = 0;

/* A failed check is printed and counted but does not stop the run, so one run reports every call
   that went wrong. */
static void Expect(int condition, const char* what)
{
    if (!condition)
    {
        ++g_failures;
        printf("FAILED: %s\n", what);
    }
}

static void CallServerExports(void)
{
    /* The out-pointer starts at this one-element array, so after the null-handle call the test can
       tell whether GetSessionToken wrote to it at all. */
    wchar_t sentinel[1] = {L'x'};
    wchar_t* token = sentinel;
    wchar_t buffer[64];
    void* server;

    /* Every slot holds 'x' beforehand, so any write by GetSessionToken2 would show in buffer[0]. */
    wmemset(buffer, L'x', 64);
    Expect(!DestroyServer(NULL), "DestroyServer(NULL)");
    Expect(!ValidateAccount(NULL, L"account"), "ValidateAccount(NULL, ...)");
    Expect(!GetSessionToken(NULL, &token), "GetSessionToken(NULL, ...)");
    Expect(token == sentinel, "GetSessionToken(NULL, ...) leaves the out-pointer");
    Expect(!GetSessionToken2(NULL, buffer), "GetSessionToken2(NULL, ...)");
    Expect(buffer[0] == L'x', "GetSessionToken2(NULL, ...) leaves the buffer");
    Expect(!ReleaseSessionToken(NULL, L"token"), "ReleaseSessionToken(NULL, ...)");

    /* The null-handle checks come first because they need no server; a null return here means no
       optimiser is installed, and then the handle checks are skipped. */
    server = CreateServer();
    if (server != NULL)
    {
        Expect(!ValidateAccount(server, NULL), "ValidateAccount(server, NULL)");
        Expect(!GetSessionToken(server, NULL), "GetSessionToken(server, NULL)");
        Expect(!GetSessionToken2(server, NULL), "GetSessionToken2(server, NULL)");
        Expect(!ReleaseSessionToken(server, NULL), "ReleaseSessionToken(server, NULL)");
        /* The check expects false from DestroyServer even on a live server, as the header comment
           says. */
        Expect(!DestroyServer(server), "DestroyServer(server) returns false");
    }
    printf("CreateServer gave %s\n", server != NULL ? "a server" : "null (no optimiser installed)");
}

static void CallClientExports(void)
{
    ScanOptions options;
    ComputerScanStatistics statistics;
    ComputerMonthlyStatistics monthly;
    wchar_t computerId[BRISKO_COMPUTER_ID_CHARS];
    void* client;

    /* Every field starts at zero and only two are set, so no uninitialised bytes are passed to
       Scan and Clean. */
    memset(&options, 0, sizeof(options));
    options.malwareSearchDepth = 2;
    options.CleanJunkFiles = 1;
    /* The 0xAB pattern fills every byte, so a field still equal to 0xABABABAB (or its 64-bit form)
       proves the refused call wrote nothing. */
    memset(&statistics, 0xAB, sizeof(statistics));
    memset(&monthly, 0xAB, sizeof(monthly));
    wmemset(computerId, L'x', BRISKO_COMPUTER_ID_CHARS);

    Expect(!DestroyClient(NULL), "DestroyClient(NULL)");
    Expect(!Scan(NULL, L"token", L"C7", 1, true, &options), "Scan(NULL, ...)");
    Expect(!Clean(NULL, L"token", L"C7", 1, false, &options), "Clean(NULL, ...)");
    Expect(!CancelScan(NULL, L"scan"), "CancelScan(NULL, ...)");
    Expect(!GetComputerList(NULL, L"token", L"computers.json"), "GetComputerList(NULL, ...)");
    Expect(!AddLocalComputerToAccount(NULL, L"token"), "AddLocalComputerToAccount(NULL, ...)");
    Expect(!GetLocalComputerID(NULL, L"token", computerId), "GetLocalComputerID(NULL, ...)");
    Expect(computerId[0] == L'x' && computerId[BRISKO_COMPUTER_ID_CHARS - 1] == L'x',
           "GetLocalComputerID(NULL, ...) leaves the buffer");
    Expect(!GetLastComputerScanStatistics(NULL, L"token", L"id", &statistics),
           "GetLastComputerScanStatistics(NULL, ...)");
    Expect(statistics.lastScanType == (int32_t)0xABABABAB,
           "GetLastComputerScanStatistics(NULL, ...) leaves the record");
    Expect(!GetComputerMonthlyStatistics(NULL, L"token", L"id", (uint64_t)1 << 40, &monthly),
           "GetComputerMonthlyStatistics(NULL, ...)");
    Expect(monthly.words[2] == 0xABABABABABABABABull, "GetComputerMonthlyStatistics(NULL, ...) leaves the record");

    client = CreateClient();
    if (client != NULL)
    {
        /* CancelScan is the one call expected to succeed on a freshly created client. */
        Expect(CancelScan(client, L"scan"), "CancelScan(client, ...) on a ready client");
        Expect(!DestroyClient(client), "DestroyClient(client) returns false");
    }
    printf("CreateClient gave %s\n", client != NULL ? "a client" : "null (no optimiser installed)");
}

/* Runs the server group before the client group and returns 0 when nothing failed, 1 otherwise;
   main returns this as the process exit code in both hosts. */
static int RunExportCalls(const char* language)
{
    CallServerExports();
    CallClientExports();
    printf("%s host: %d failure(s)\n", language, g_failures);
    return g_failures == 0 ? 0 : 1;
}

#endif /* BRISKO_TEST_EXPORT_CALLS_H */

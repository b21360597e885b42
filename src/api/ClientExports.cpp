/*
 * Implements the client family of exports. Each one checks the handle for null and then runs its
 * body through GuardExport, so an exception becomes a logged false, before forwarding to the
 * BriskoClient behind the handle. CreateClient builds and initialises the instance, and
 * DestroyClient de-initialises and deletes it; every other call needs a live handle between those
 * two. Null strings become empty strings, so the client refuses them itself, and results are
 * copied here into the host's buffer or file.
 */
#include "api/BriskoExports.h"
#include "api/ExportGuard.h"
#include "client/BriskoClient.h"
#include "client/ComputerList.h"
#include "config/JsonConverter.h"

#include <cwchar>
#include <new>

namespace
{
// Size of the host's buffer in wide characters, the same as BRISKO_COMPUTER_ID_CHARS; one unit is
// kept for the terminator.
constexpr size_t kComputerIdUnits = 520;
// Scan and Clean reach the same BriskoClient::Scan and differ only in this mode value.
constexpr uint32_t kModeScan = 1;
constexpr uint32_t kModeClean = 2;

// The handle's type is not checked: any non-null pointer is taken as a BriskoClient.
BriskoClient* AsClient(void* handle) noexcept
{
    return static_cast<BriskoClient*>(handle);
}

// Strings the host must pass but the boundary does not test: a null one is
// taken as empty, so the SDK or the file writer refuses it instead of the
// library reading through a null pointer.
std::wstring Owned(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}
} // namespace

extern "C" {

void* CreateClient() noexcept
{
    // Null when allocation or Init fails; a throw from Init is logged by the guard, which then
    // answers null as well.
    return GuardExport<void*>(L"CreateClient", nullptr, []() -> void* {
        return CreateInitialised<BriskoClient>();
    });
}

bool DestroyClient(void* client) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    // Answers DeInit's result, and the instance is deleted whatever DeInit returns.
    return GuardExport(L"DestroyClient", false, [client] {
        BriskoClient* instance = AsClient(client);
        const bool result = instance->DeInit();
        delete instance;
        return result;
    });
}

bool Scan(void* client, const wchar_t* token, const wchar_t* channelId, uint32_t scanType, bool standAlone,
          const ScanOptions* options) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    // The pointers are captured by value and passed on as given, so the client checks token,
    // channelId and options itself.
    return GuardExport(L"Scan", false, [=] {
        return AsClient(client)->Scan(token, channelId, kModeScan, scanType, standAlone, options);
    });
}

bool Clean(void* client, const wchar_t* token, const wchar_t* channelId, uint32_t scanType, bool standAlone,
           const ScanOptions* options) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    return GuardExport(L"Clean", false, [=] {
        return AsClient(client)->Scan(token, channelId, kModeClean, scanType, standAlone, options);
    });
}

bool CancelScan(void* client, const wchar_t* scanName) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    // A null name is logged as empty; the request goes through either way.
    return GuardExport(L"CancelScan", false,
                       [=] { return AsClient(client)->CancelScan(scanName != nullptr ? scanName : L""); });
}

bool GetComputerList(void* client, const wchar_t* token, const wchar_t* outputPath) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    return GuardExport(L"GetComputerList", false, [=] {
        const std::wstring path = Owned(outputPath);
        // Without a file to write the SDK's list would only be fetched and
        // dropped, and the writer would make its scratch file in the host's
        // current folder.
        if (path.empty())
        {
            Logger::Log(4, L"BriskoClient::GetComputerList - Invalid output path.");
            return false;
        }
        std::vector<ComputerEntry> computers;
        if (!AsClient(client)->GetComputerList(Owned(token), computers))
        {
            return false;
        }
        // The JSON array of ID and name objects becomes the file's text; a failed write makes the
        // call false even though the list was fetched.
        return JsonConverter::WriteAllText(path, ComputerListToJson(computers));
    });
}

bool AddLocalComputerToAccount(void* client, const wchar_t* token) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    return GuardExport(L"AddLocalComputerToAccount", false,
                       [=] { return AsClient(client)->AddLocalComputerToAccount(Owned(token)); });
}

bool GetLocalComputerID(void* client, const wchar_t* token, wchar_t* computerId) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    return GuardExport(L"GetLocalComputerID", false, [=] {
        std::wstring id;
        // The client is asked first, so a null buffer still costs a lookup before the call answers
        // false.
        if (!AsClient(client)->GetLocalComputerID(Owned(token), id) || computerId == nullptr)
        {
            return false;
        }
        // Truncates to the host's 520-character buffer, always terminated.
        const size_t units = id.size() < kComputerIdUnits ? id.size() : kComputerIdUnits - 1;
        // An id of 600 units copies 519 of them and puts the terminator at index 519; an id of 10
        // copies all 10 and puts it at index 10.
        std::wmemcpy(computerId, id.c_str(), units);
        computerId[units] = L'\0';
        return true;
    });
}

bool GetLastComputerScanStatistics(void* client, const wchar_t* token, const wchar_t* computerId,
                                   ComputerScanStatistics* statistics) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    return GuardExport(L"GetLastComputerScanStatistics", false, [=] {
        // Clearing and filling *statistics is left to the client, and the pointer is passed
        // through as given.
        return AsClient(client)->GetLastComputerScanStatistics(Owned(token), Owned(computerId), statistics);
    });
}

bool GetComputerMonthlyStatistics(void* client, const wchar_t* token, const wchar_t* computerId, uint64_t value,
                                  ComputerMonthlyStatistics* statistics) noexcept
{
    if (client == nullptr)
    {
        return false;
    }
    return GuardExport(L"GetComputerMonthlyStatistics", false, [=] {
        return AsClient(client)->GetComputerMonthlyStatistics(Owned(token), Owned(computerId), value, statistics);
    });
}

} // extern "C"

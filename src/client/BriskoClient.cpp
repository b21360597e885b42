/*
 * Loads the SDK library, resolves its client functions into typed member pointers, and wraps the
 * account and statistics queries so that each one checks readiness, logs SDK error codes and
 * releases SDK-allocated memory. Init must succeed before any query. It binds the library, sets
 * the SDK's debug logging and only then raises the ready flag that each query and CancelScan test
 * first. DeInit waits for the ticker thread, closes both queues, unloads the module and clears the
 * definitions and stage progress. LoadDefinitions reads the language's definitions file once and
 * keeps it until DeInit.
 */
#include "client/BriskoClient.h"

#include "common/ExCommon.h"
#include "common/text/Redaction.h"
#include "config/InstallFolders.h"
#include "config/JsonConverter.h"
#include "config/ResourceMgr.h"
#include "logging/Logger.h"
#include "sdk/SdkLoader.h"

#include <cstring>

BriskoClient::~BriskoClient()
{
    // A ticker whose bounded wait ran out still uses this client.
    StopTicker(INFINITE);
}

// A second call after success skips straight to reporting ready. A failed Bind leaves the flag
// false, so a later call runs the whole sequence again, including the folder cache and resource
// registration.
bool BriskoClient::Init()
{
    Logger::Log(6, L"BriskoClient::Init - Invoked.");
    if (!m_bReady)
    {
        InitFolderCache();
        ResourceMgr::Instance().AddBriskoResource();
        if (Bind())
        {
            // Both debug settings run only after Bind proved every pointer non-null.
            m_pFuncSetDebugLogLevel(0);
            m_pFuncSetDebugLogPath(GetBriskoSDKLogFolder().c_str());
            m_bReady = true;
        }
    }
    if (m_bReady)
    {
        Logger::Log(6, L"BriskoClient::Init - Success.");
    }
    else
    {
        Logger::Log(4, L"BriskoClient::Init - Failed.");
    }
    return m_bReady;
}

bool BriskoClient::Bind()
{
    // LoadSdkLibrary is given the install folder and the SDK folder. An empty handle ends the bind
    // before any function is resolved.
    m_hSdkModule = LoadSdkLibrary(L"BriskoClient", {GetArdentisInstallFolder(), GetHelvorSDKFolder()});
    if (!m_hSdkModule)
    {
        return false;
    }
    HMODULE module = m_hSdkModule.get();
    // Each export is looked up by name into its pointer. The check at the end treats any pointer
    // still null as a failed bind.
    ResolveSdkFunction(module, "addLocalComputerToAccount", m_pFuncAddLocalComputerToAccount);
    ResolveSdkFunction(module, "scan", m_pFuncScan);
    ResolveSdkFunction(module, "clean", m_pFuncClean);
    ResolveSdkFunction(module, "setDebugLogPath", m_pFuncSetDebugLogPath);
    ResolveSdkFunction(module, "setDebugLogLevel", m_pFuncSetDebugLogLevel);
    ResolveSdkFunction(module, "getComputerList", m_pFuncGetComputerList);
    ResolveSdkFunction(module, "releaseComputerList", m_pFuncReleaseComputerList);
    ResolveSdkFunction(module, "getLastComputerScanStatistics", m_pFuncGetLastComputerScanStatistics);
    ResolveSdkFunction(module, "getComputerStatistics", m_pFuncGetComputerStatistics);
    ResolveSdkFunction(module, "getComputerMonthlyStatistics", m_pFuncGetComputerMonthlyStatistics);
    ResolveSdkFunction(module, "invalidateSessionToken", m_pFuncInvalidateSessionToken);
    ResolveSdkFunction(module, "getLocalComputerID", m_pFuncGetLocalComputerID);
    ResolveSdkFunction(module, "releaseComputerID", m_pFuncReleaseComputerID);
    ResolveSdkFunction(module, "setComputerName", m_pFuncSetComputerName);
    ResolveSdkFunction(module, "getComputerScanDetails", m_pFuncGetComputerScanDetails);
    ResolveSdkFunction(module, "releaseScanDetails", m_pFuncReleaseScanDetails);
    // All sixteen pointers must be set, or Init leaves the client not ready.
    return m_pFuncAddLocalComputerToAccount && m_pFuncScan && m_pFuncClean && m_pFuncSetDebugLogPath &&
           m_pFuncSetDebugLogLevel && m_pFuncGetComputerList && m_pFuncReleaseComputerList &&
           m_pFuncGetLastComputerScanStatistics && m_pFuncGetComputerStatistics &&
           m_pFuncGetComputerMonthlyStatistics && m_pFuncInvalidateSessionToken && m_pFuncGetLocalComputerID &&
           m_pFuncReleaseComputerID && m_pFuncSetComputerName && m_pFuncGetComputerScanDetails &&
           m_pFuncReleaseScanDetails;
}

bool BriskoClient::DeInit()
{
    Logger::Log(6, L"BriskoClient::DeInit - DeInit.");
    // The flag drops first. Then the ticker, which writes through the high queue, is waited for
    // without limit before the queues close and the module is unloaded.
    m_bReady = false;
    StopTicker(INFINITE);
    m_lowQueue.Close();
    m_highQueue.Close();
    m_hSdkModule.reset();
    for (auto& category : m_definitions)
    {
        category.second.clear();
    }
    m_definitions.clear();
    m_stageProgress.clear();
    ResourceMgr::Instance().DeInit();
    // Returns false on every path, so callers get no success signal from it.
    return false;
}

bool BriskoClient::LoadDefinitions()
{
    // A non-empty map counts as loaded. A file that yields an empty map is therefore read again on
    // every call.
    if (!m_definitions.empty())
    {
        return true;
    }
    // Built as install folder, then language folder, then Definitions.json, each level joined
    // through AddBackslash.
    const std::wstring path = ExCommon::AddBackslash(ExCommon::AddBackslash(GetBriskoInstallFolder()) + GetLanguage()) +
                              L"Definitions.json";
    if (!JsonConverter::FromJson(path, m_definitions))
    {
        Logger::Log(4, L"BriskoClient::LoadDefinitions - Failed to load Definitions file.");
        return false;
    }
    return true;
}

bool BriskoClient::CancelScan(const wchar_t* scanName)
{
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::CancelScan - Not ready.");
        return false;
    }
    Logger::Log(3, L"BriskoClient::CancelScan - request to cancel scan: %s", scanName);
    // Only raises the shared flag; the scan name is logged but never matched. The running scan's
    // next progress callback sees the flag and returns 0 to the SDK, and Scan lowers the flag
    // again when it closes.
    m_cancelRequested.store(true);
    return true;
}

void BriskoClient::ReleaseComputerList(ComputerRecord** list)
{
    // An empty array is not handed back to the SDK.
    if (list != nullptr && list[0] != nullptr)
    {
        m_pFuncReleaseComputerList(list);
    }
}

bool BriskoClient::GetComputerList(const std::wstring& token, std::vector<ComputerEntry>& computers)
{
    // Cleared up front, so every false return leaves the vector empty.
    computers.clear();
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::GetComputerList - Not ready.");
        return false;
    }
    ComputerRecord** list = nullptr;
    // The SDK fills list with an array of record pointers ending in null. It is released on the
    // error path too, in case the SDK allocated one there.
    const int32_t code = m_pFuncGetComputerList(token.c_str(), &list);
    if (code != 0)
    {
        Logger::Log(4, L"BriskoClient::GetComputerList Failed, errCode = %d", code);
        ReleaseComputerList(list);
        return false;
    }
    // A null or empty array counts as success with no computers. Nothing needs releasing, since
    // ReleaseComputerList would skip it anyway.
    if (list == nullptr || list[0] == nullptr)
    {
        Logger::Log(4, L"BriskoClient::GetComputerList succeeded but returned NULL computers array.");
        return true;
    }
    // Walks to the null terminator. A record missing its id or name ends the walk: computers
    // before it are kept, later ones are dropped, and the call still succeeds.
    for (ComputerRecord** record = list; *record != nullptr; ++record)
    {
        if ((*record)->id == nullptr || (*record)->name == nullptr)
        {
            break;
        }
        computers.emplace_back((*record)->id, (*record)->name);
    }
    // Released only after each id and name has been copied into the vector's own strings.
    ReleaseComputerList(list);
    return true;
}

bool BriskoClient::GetLocalComputerID(const std::wstring& token, std::wstring& computerId)
{
    computerId.clear();
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::GetLocalComputerID - Not ready.");
        return false;
    }
    wchar_t* id = nullptr;
    // Whatever the code, an id the SDK handed back is released below.
    const int32_t code = m_pFuncGetLocalComputerID(token.c_str(), &id);
    if (code != 0)
    {
        Logger::Log(4, L"BriskoClient::GetLocalComputerID Failed, errCode = %d", code);
    }
    else
    {
        // An empty id still returns true, because the result depends only on code. Callers must
        // check computerId for emptiness.
        if (id != nullptr && id[0] != L'\0')
        {
            computerId = id;
        }
        else
        {
            Logger::Log(4, L"BriskoClient::GetLocalComputerID - Empty ComputerID received from the SDK.");
        }
        Logger::Log(6, L"BriskoClient::GetLocalComputerID - %s", computerId.c_str());
    }
    if (id != nullptr)
    {
        m_pFuncReleaseComputerID(id);
    }
    return code == 0;
}

bool BriskoClient::AddLocalComputerToAccount(const std::wstring& token)
{
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::AddLocalComputerToAccount - Not ready.");
        return false;
    }
    const int32_t code = m_pFuncAddLocalComputerToAccount(token.c_str());
    if (code != 0)
    {
        Logger::Log(4, L"BriskoClient::AddLocalComputerToAccount Failed, errCode = %d", code);
        return false;
    }
    return true;
}

bool BriskoClient::GetLastComputerScanStatistics(const std::wstring& token, const std::wstring& computerId,
                                                 ComputerScanStatistics* statistics)
{
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::GetLastComputerScanStatistics - Not ready.");
        return false;
    }
    if (statistics == nullptr)
    {
        Logger::Log(4, L"BriskoClient::GetLastComputerScanStatistics - scanStatistics is NULL.");
        return false;
    }
    // The token is redacted before logging; the computer id is logged as it is.
    Logger::Log(6, L"BriskoClient::GetLastComputerScanStatistics - Token:%s, ComputerID:%s",
                RedactToken(token.c_str()).c_str(), computerId.c_str());
    // The caller's struct is zeroed first, so fields the SDK leaves unset read as 0, both on
    // success and on failure.
    std::memset(statistics, 0, sizeof(*statistics));
    const int32_t code = m_pFuncGetLastComputerScanStatistics(token.c_str(), computerId.c_str(), statistics);
    if (code != 0)
    {
        Logger::Log(4, L"BriskoClient::GetLastComputerScanStatistics Failed, errCode = %d", code);
        return false;
    }
    return true;
}

bool BriskoClient::GetComputerMonthlyStatistics(const std::wstring& token, const std::wstring& computerId,
                                                uint64_t value, ComputerMonthlyStatistics* statistics)
{
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::GetComputerMonthlyStatistics - Not ready.");
        return false;
    }
    if (statistics == nullptr)
    {
        // Unlike GetLastComputerScanStatistics, a null output returns false without a log line.
        return false;
    }
    std::memset(statistics, 0, sizeof(*statistics));
    // value is passed to the SDK unchanged.
    const int32_t code = m_pFuncGetComputerMonthlyStatistics(token.c_str(), computerId.c_str(), value, statistics);
    if (code != 0)
    {
        Logger::Log(4, L"BriskoClient::GetComputerMonthlyStatistics Failed, errCode = %d", code);
        return false;
    }
    return true;
}

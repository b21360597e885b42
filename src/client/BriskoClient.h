#pragma once

// The client face of the library: it binds the SDK's client functions, answers
// queries about the account's computers and runs scans and cleans, keeping the
// control centre informed through its two queues.

#include "common/Handles.h"
#include "common/Locks.h"
#include "config/BriskoDefinitions.h"
#include "ipc/GenericPacketW.h"
#include "ipc/IpcClient.h"
#include "sdk/SdkContract.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

using ComputerEntry = std::pair<std::wstring, std::wstring>;

struct ScanCallbackContext;
struct ScanOutcome;

class BriskoClient
{
public:
    BriskoClient() = default;
    ~BriskoClient();
    BriskoClient(const BriskoClient&) = delete;
    BriskoClient& operator=(const BriskoClient&) = delete;

    bool Init();
    bool DeInit();
    bool LoadDefinitions();

    bool CancelScan(const wchar_t* scanName);

    // One SDK scan (mode 1) or clean (any other mode), run to its end on the
    // caller's thread while the control centre is kept informed.
    bool Scan(const wchar_t* token, const wchar_t* channelId, uint32_t mode, uint32_t scanType, bool standAlone,
              const ScanOptions* options);

    bool GetComputerList(const std::wstring& token, std::vector<ComputerEntry>& computers);
    bool GetLocalComputerID(const std::wstring& token, std::wstring& computerId);
    bool AddLocalComputerToAccount(const std::wstring& token);
    bool GetLastComputerScanStatistics(const std::wstring& token, const std::wstring& computerId,
                                       ComputerScanStatistics* statistics);
    bool GetComputerMonthlyStatistics(const std::wstring& token, const std::wstring& computerId, uint64_t value,
                                      ComputerMonthlyStatistics* statistics);

    bool IsReady() const noexcept { return m_bReady; }
    const BriskoDefinitions& Definitions() const noexcept { return m_definitions; }

    // For benchmarks that drive ScanCallback without an SDK: opens the control
    // centre's queues as a scan does. True when both are open.
    bool OpenQueuesForProgress();

private:
    friend int32_t ScanCallback(const ScanProgressRecord* status, void* context);
    int32_t HandleProgress(const ScanProgressRecord* status, const ScanCallbackContext& scan);

    bool Bind();
    void ReleaseComputerList(ComputerRecord** list);

    bool RunScan(const wchar_t* token, const wchar_t* channelId, uint32_t mode, uint32_t scanType,
                 const ScanOptions* options, ScanCallbackContext& context, ScanOutcome& outcome);
    void StartTicker();
    void StopTicker(DWORD timeoutMs);
    static unsigned __stdcall DisplayMsgTicker(void* client);
    void TickOnce();
    void SendProgress(IpcClient& queue, int32_t progress);
    void SendPacket(IpcClient& queue);
    struct PendingPacket
    {
        std::wstring text;
        std::wstring channel;
    };
    PendingPacket HoldOutcomePacket();
    bool WriteOutcomePacket(const PendingPacket& pending);
    void SendFinalProgress(const std::string& scanId);
    void SendClosingPacket(const ScanCallbackContext& context, const ScanOutcome& outcome);
    void CollectStatistics(const std::wstring& token, uint32_t mode, const wchar_t* taskId, ScanOutcome& outcome);
    void WriteReport(ScanOutcome& outcome);
    void WriteDebugReport(uint32_t mode, const wchar_t* details);
    void ChaseProgress(int32_t returnCode, const std::string& scanId);

    UniqueModule m_hSdkModule;
    PFN_addLocalComputerToAccount m_pFuncAddLocalComputerToAccount = nullptr;
    PFN_scan m_pFuncScan = nullptr;
    PFN_clean m_pFuncClean = nullptr;
    PFN_setDebugLogPath m_pFuncSetDebugLogPath = nullptr;
    PFN_setDebugLogLevel m_pFuncSetDebugLogLevel = nullptr;
    PFN_getComputerList m_pFuncGetComputerList = nullptr;
    PFN_releaseComputerList m_pFuncReleaseComputerList = nullptr;
    PFN_getLastComputerScanStatistics m_pFuncGetLastComputerScanStatistics = nullptr;
    PFN_getComputerStatistics m_pFuncGetComputerStatistics = nullptr;
    PFN_getComputerMonthlyStatistics m_pFuncGetComputerMonthlyStatistics = nullptr;
    PFN_invalidateSessionToken m_pFuncInvalidateSessionToken = nullptr;
    PFN_getLocalComputerID m_pFuncGetLocalComputerID = nullptr;
    PFN_releaseComputerID m_pFuncReleaseComputerID = nullptr;
    PFN_setComputerName m_pFuncSetComputerName = nullptr;
    PFN_getComputerScanDetails m_pFuncGetComputerScanDetails = nullptr;
    PFN_releaseScanDetails m_pFuncReleaseScanDetails = nullptr;
    bool m_bReady = false;
    BriskoDefinitions m_definitions;
    std::map<int32_t, int32_t> m_stageProgress;
    int32_t m_progress = 0;
    BriskoScanResponsePacket m_responsePacket;
    IpcClient m_lowQueue;
    IpcClient m_highQueue;
    UniqueHandle m_tickerThread;
    // Set to stop the ticker: it waits on this for its period rather than
    // sleeping, so the end of a scan does not wait out the rest of a second.
    UniqueHandle m_tickerWake;
    std::atomic<bool> m_tickerRunning{true};
    CriticalSection m_progressLock;
    std::atomic<bool> m_cancelRequested{false};
    // The final 100 or the result has been taken for writing: the ticker
    // sends nothing until it is written. Guarded by the progress lock.
    bool m_resultPending = false;

    // The response packet's text, kept between writes so that its buffer is
    // reused; guarded by the progress lock like the packet.
    std::wstring m_packetText;
};

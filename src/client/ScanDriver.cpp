#include "client/BriskoClient.h"

#include "client/ScanCallback.h"
#include "client/ScanOutcome.h"
#include "common/ExCommon.h"
#include "common/text/Redaction.h"
#include "config/RapidJsonConfig.h"

#include "config/JsonHelper.h"
#include "config/ResourceMgr.h"
#include "ipc/KeepAliveSender.h"
#include "logging/Logger.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <process.h>

#include <cstring>
#include <ctime>

namespace
{
constexpr uint32_t kModeScan = 1;
constexpr uint32_t kKeepAliveStackSize = 524288;
constexpr DWORD kKeepAliveWaitMs = 150;
constexpr DWORD kTickerWaitMs = 5000;
constexpr DWORD kTickerPeriodMs = 1000;
// The packets that tell the control centre how a scan ended are retried while
// its high queue is full, 50 ms apart, for up to about five seconds.
constexpr int kOutcomeRetries = 100;

std::wstring Text(const wchar_t* key)
{
    return ResourceMgr::Instance().GetString(key);
}

bool IsEmpty(const wchar_t* text)
{
    return text == nullptr || text[0] == L'\0';
}

// The options record for the log, one compact JSON object. The text lists
// OptimzeServices before PerformanceTweaks, unlike the record.
std::wstring OptionsText(const ScanOptions& options)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto flag = [&writer](const char* name, uint8_t value) {
        writer.Key(name);
        writer.Bool(value != 0);
    };
    writer.StartObject();
    flag("FixMalware", options.FixMalware);
    writer.Key("malwareSearchDepth");
    writer.Int(options.malwareSearchDepth);
    flag("CleanBHOs", options.CleanBHOs);
    flag("UpdateVulnerableApps", options.UpdateVulnerableApps);
    flag("UpdateDrivers", options.UpdateDrivers);
    flag("DefragDisks", options.DefragDisks);
    flag("OptimizeSystemRestore", options.OptimizeSystemRestore);
    flag("CleanJunkFiles", options.CleanJunkFiles);
    flag("RegistryFixes", options.RegistryFixes);
    flag("OptimizeInternetSettings", options.OptimizeInternetSettings);
    flag("OptimzeServices", options.OptimzeServices);
    flag("PerformanceTweaks", options.PerformanceTweaks);
    flag("CleanScheduledTasks", options.CleanScheduledTasks);
    flag("CleanStartupPrograms", options.CleanStartupPrograms);
    flag("scanBenchmarks", options.scanBenchmarks);
    flag("scanInstalledSoftware", options.scanInstalledSoftware);
    flag("scanRunningProcesses", options.scanRunningProcesses);
    flag("scanMemoryUtilization", options.scanMemoryUtilization);
    flag("scanBandwidth", options.scanBandwidth);
    flag("scanDrives", options.scanDrives);
    writer.EndObject();
    return Utf8ToUtf16(std::string(buffer.GetString(), buffer.GetSize()));
}

const wchar_t* ResultTextKey(int32_t returnCode)
{
    if (returnCode == 0)
    {
        return L"JID_ScanCompleteSuccess";
    }
    return returnCode == kSdkCancelled ? L"JID_ScanAborted" : L"JID_ScannerError";
}
} // namespace

bool BriskoClient::Scan(const wchar_t* token, const wchar_t* channelId, uint32_t mode, uint32_t scanType,
                        bool standAlone, const ScanOptions* options)
{
    ScanCallbackContext context;
    context.client = this;
    context.scanId = ExCommon::ToNarrow(ExCommon::NewGuidString());
    context.scanType = scanType;
    context.mode = mode;
    context.channelId = channelId != nullptr ? channelId : L"";
    ScanOutcome outcome;

    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoClient::Scan - Not ready.");
    }
    else if (IsEmpty(token) || IsEmpty(channelId) || options == nullptr)
    {
        Logger::Log(4, L"BriskoClient::Scan - Invalid argument(s).");
    }
    else
    {
        {
            CriticalSectionLock lock(m_progressLock);
            m_responsePacket.VulnerabilityScan = options->UpdateVulnerableApps != 0;
            m_responsePacket.StandAlone = standAlone;
        }
        if (LoadDefinitions())
        {
            try
            {
                RunScan(token, channelId, mode, scanType, options, context, outcome);
            }
            catch (...)
            {
                // The closing step still runs: it stops the ticker and tells
                // the control centre that the call failed.
                Logger::Log(4, L"BriskoClient::Scan - exception during the operation.");
            }
        }
    }

    // Closing, on every path.
    {
        CriticalSectionLock lock(m_progressLock);
        m_stageProgress.clear();
    }
    m_cancelRequested.store(false);
    m_tickerRunning.store(false);
    if (m_tickerThread)
    {
        Logger::Log(6, L"(*) BriskoClient::Scan - Waiting for thread to exit...");
        StopTicker(kTickerWaitMs);
    }
    if (channelId != nullptr)
    {
        // A client that has never opened its high queue (an early exit on the
        // first call) opens it now, or the control centre would never hear
        // that the call failed. A queue opened before is left to its write,
        // which maps it again on demand: a ticker that outlived its wait may
        // still be writing through it, and Create would replace its mutex.
        if (m_highQueue.Name().empty())
        {
            m_highQueue.Create(SMIPCKVR::kClient, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize);
        }
        SendClosingPacket(context, outcome);
    }
    if (outcome.scanDetails != nullptr)
    {
        m_pFuncReleaseScanDetails(outcome.scanDetails);
    }
    Logger::Log(6, L"Set Completed Invoked.");
    return outcome.returnCode == 0;
}

bool BriskoClient::RunScan(const wchar_t* token, const wchar_t* channelId, uint32_t mode, uint32_t scanType,
                           const ScanOptions* options, ScanCallbackContext& context, ScanOutcome& outcome)
{
    // A ticker left over from a call whose wait ran out may still be writing
    // through the high queue: it ends before Create touches that queue.
    StopTicker(INFINITE);
    m_progress = 0;
    context.narrowChannel = ExCommon::ToNarrow(channelId);
    context.startTime = static_cast<int64_t>(std::time(nullptr));
    m_highQueue.Create(2, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize);
    m_lowQueue.Create(2, ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize);

    // The record outlives its thread: if the bounded wait below runs out, its
    // destructor waits for the thread before the packet and event go.
    KeepAliveSender keepAlive;
    keepAlive.Start(context.narrowChannel, kKeepAliveStackSize);
    StartTicker();

    {
        CriticalSectionLock lock(m_progressLock);
        const auto elapsed = static_cast<int32_t>(std::time(nullptr) - context.startTime);
        m_responsePacket.SetProgressInfo(context.scanId, static_cast<int32_t>(scanType), static_cast<int32_t>(mode),
                                         0, -1, 1, Text(L"JID_InitScan"), channelId, elapsed);
        SendPacket(m_highQueue);
    }

    wchar_t taskId[kTaskIdUnits] = {};
    const std::wstring optionsText = OptionsText(*options);
    Logger::Log(6,
                mode == kModeScan ? L"(*) BriskoClient::Scan - Scanning %d now, %s"
                                  : L"(*) BriskoClient::Scan - Cleanning %d now, %s",
                static_cast<int>(scanType), optionsText.c_str());
    const PFN_scan operation = mode == kModeScan ? m_pFuncScan : m_pFuncClean;
    outcome.returnCode = operation(token, scanType, &context, ScanCallback, options, taskId);
    taskId[kTaskIdUnits - 1] = L'\0';
    Logger::Log(6, L"(*) BriskoClient::Scan - Completed,retCode = %d,  szTaskID = %s", outcome.returnCode, taskId);
    if (context.callbackFailed.load() && outcome.returnCode == kSdkCancelled)
    {
        // The SDK stopped because the callback failed, not because the user
        // asked: the control centre must not show an aborted scan.
        Logger::Log(4, L"BriskoClient::Scan - the progress callback failed; the operation ends as a scanner error.");
        outcome.returnCode = kScannerError;
    }
    else if (context.callbackFailed.load())
    {
        // The SDK went on without the stop the failed callback asked for: its
        // own code is the operation's result.
        Logger::Log(3, L"BriskoClient::Scan - the progress callback failed; the SDK carried on and returned %d.",
                    outcome.returnCode);
    }
    else if (outcome.returnCode == kSdkCancelled)
    {
        Logger::Log(3, L"Scan cancled by user.");
    }

    {
        CriticalSectionLock lock(m_progressLock);
        m_responsePacket.AddKeyValue(L"DisplayMsg", Text(L"JID_FinalizeScan"));
        m_responsePacket.AddKeyValue(L"Progress", m_progress);
        SendPacket(m_highQueue);
    }

    CollectStatistics(token, mode, taskId, outcome);
    ChaseProgress(outcome.returnCode, context.scanId);

    keepAlive.Finish(kKeepAliveWaitMs);
    Logger::Log(6, L"(*) BriskoClient::Scan - Scan completed.");
    return true;
}

void BriskoClient::SendPacket(IpcClient& queue)
{
    m_responsePacket.GetJDocument(m_packetText);
    queue.WriteW(m_responsePacket.channelid, m_packetText, 0);
}

// Called under the progress lock with the packet as it must go out: takes its
// text and holds the ticker back, so that nothing it sends can come after.
BriskoClient::PendingPacket BriskoClient::HoldOutcomePacket()
{
    PendingPacket pending;
    m_responsePacket.GetJDocument(pending.text);
    pending.channel = m_responsePacket.channelid;
    m_resultPending = true;
    return pending;
}

// Outside the progress lock: the retries may last seconds against a control
// centre that does not drain, and the ticker and late callbacks must not wait
// for them.
bool BriskoClient::WriteOutcomePacket(const PendingPacket& pending)
{
    return m_highQueue.WriteW(pending.channel, pending.text, kOutcomeRetries);
}

void BriskoClient::SendFinalProgress(const std::string& scanId)
{
    PendingPacket pending;
    {
        CriticalSectionLock lock(m_progressLock);
        m_responsePacket.AddKeyValue(L"Progress", 100);
        pending = HoldOutcomePacket();
    }
    const bool written = WriteOutcomePacket(pending);
    {
        // The ticker goes on until the closing step, as before the final 100.
        CriticalSectionLock lock(m_progressLock);
        m_resultPending = false;
    }
    if (!written)
    {
        Logger::Log(4, L"BriskoClient::Scan - the final progress packet of scan %S could not be written to %s.",
                    scanId.c_str(), m_highQueue.Name().c_str());
    }
}

void BriskoClient::SendProgress(IpcClient& queue, int32_t progress)
{
    CriticalSectionLock lock(m_progressLock);
    m_responsePacket.AddKeyValue(L"Progress", progress);
    SendPacket(queue);
}

void BriskoClient::SendClosingPacket(const ScanCallbackContext& context, const ScanOutcome& outcome)
{
    const std::wstring resultText = Text(ResultTextKey(outcome.returnCode));
    PendingPacket pending;
    {
        // Stays pending: a ticker that outlived its wait sends nothing more.
        CriticalSectionLock lock(m_progressLock);
        m_responsePacket.SetScanResult(context.scanId, context.channelId, outcome.returnCode == 0,
                                       static_cast<int32_t>(context.scanType), static_cast<int32_t>(context.mode),
                                       resultText, outcome.statisticsText, outcome.reportPath, outcome.totalIssues,
                                       outcome.returnCode == kSdkCancelled);
        pending = HoldOutcomePacket();
    }
    if (!WriteOutcomePacket(pending))
    {
        Logger::Log(4, L"BriskoClient::Scan - the closing packet of scan %S could not be written to %s.",
                    context.scanId.c_str(), m_highQueue.Name().c_str());
    }
}

void BriskoClient::StartTicker()
{
    // A ticker left over from a call whose wait ran out must end before the
    // flag is raised again, or it would carry on beside the new one.
    StopTicker(INFINITE);
    {
        CriticalSectionLock lock(m_progressLock);
        m_resultPending = false;
    }
    if (!m_tickerWake)
    {
        m_tickerWake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    else
    {
        ::ResetEvent(m_tickerWake.get());
    }
    m_tickerRunning.store(true);
    const uintptr_t thread = _beginthreadex(nullptr, 0, DisplayMsgTicker, this, 0, nullptr);
    m_tickerThread.reset(reinterpret_cast<HANDLE>(thread));
}

// Ends the ticker: the flag goes down and the thread is waited for. A thread
// still running after the wait keeps its handle here, so the client is not
// torn down under it.
void BriskoClient::StopTicker(DWORD timeoutMs)
{
    m_tickerRunning.store(false);
    if (m_tickerWake)
    {
        ::SetEvent(m_tickerWake.get());
    }
    if (m_tickerThread && ::WaitForSingleObject(m_tickerThread.get(), timeoutMs) == WAIT_OBJECT_0)
    {
        m_tickerThread.reset();
    }
}

// A stop wakes the ticker at once rather than after the rest of its second;
// the round it is in still sends its packet, the last one before the result.
// An exception leaving a thread procedure ends the host process: a round that
// fails (memory running out) is logged and the next one tries again.
unsigned __stdcall BriskoClient::DisplayMsgTicker(void* client)
{
    auto* self = static_cast<BriskoClient*>(client);
    while (self->m_tickerRunning.load())
    {
        if (self->m_tickerWake)
        {
            ::WaitForSingleObject(self->m_tickerWake.get(), kTickerPeriodMs);
        }
        else
        {
            ::Sleep(kTickerPeriodMs);
        }
        try
        {
            self->TickOnce();
        }
        catch (...)
        {
            Logger::Log(4, L"BriskoClient::DisplayMsgTicker - the display message could not be sent.");
        }
    }
    return 0;
}

// The display message gains a dot a second up to three, then starts again.
// Nothing goes out once the result is pending: it must stay the last packet.
void BriskoClient::TickOnce()
{
    CriticalSectionLock lock(m_progressLock);
    if (m_resultPending)
    {
        return;
    }
    std::wstring message = m_responsePacket.GetValue(L"DisplayMsg");
    const size_t dots = message.size() >= 3 ? message.find(L"...") : std::wstring::npos;
    if (dots != std::wstring::npos)
    {
        message.erase(dots);
    }
    else
    {
        message += L'.';
    }
    m_responsePacket.AddKeyValue(L"DisplayMsg", message);
    SendPacket(m_highQueue);
}

/*
 * Drives a console child process through starts, drains, stalls and stops, and records when it was
 * served and when it was stalled. Start launches it with a fresh output file and a stop-event name
 * tied to this process id. It waits for that event to appear, then opens client ends of both
 * queues. Stop resumes the console, drains it, closes the queues and signals the event, forcing
 * termination if it does not exit; the destructor does the same.
 */
#include "ControlCentreChaos.h"

#include "SoakCommon.h"
#include "support/TestSupport.h"

#include <tlhelp32.h>

namespace soak
{
namespace
{
using NtProcessCall = LONG(NTAPI*)(HANDLE);

NtProcessCall NtCall(const char* name)
{
    // GetProcAddress yields null for a missing export, and Suspend checks for that.
    return reinterpret_cast<NtProcessCall>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

} // namespace

ControlCentreChaos::ControlCentreChaos(std::wstring executable, std::wstring folder)
    : m_executable(std::move(executable)), m_folder(std::move(folder)),
      m_stopEvent(L"Global\\BriskoSoakConsoleStop_" + std::to_wstring(::GetCurrentProcessId()))
{
}

ControlCentreChaos::~ControlCentreChaos()
{
    if (m_process)
    {
        Resume();
        Stop();
    }
}

bool ControlCentreChaos::Start()
{
    if (m_process)
    {
        return true;
    }
    // The name uses the count before it is incremented, so the first run writes console-0.jsonl
    // and a failed launch reuses the same name.
    const std::wstring out = m_folder + L"\\console-" + std::to_wstring(m_starts) + L".jsonl";
    std::wstring commandLine = testsupport::Quote(m_executable) + L" --json --out " + testsupport::Quote(out) +
                               L" --stop-event " + m_stopEvent;
    m_process = testsupport::StartRedirected(commandLine);
    if (!m_process)
    {
        return false;
    }
    ++m_starts;
    m_outputs.push_back(out);
    // The console makes its stop event last, once both queues are served.
    const bool ready = testsupport::WaitUntil(
        [&]
        { return testsupport::EventExists(m_stopEvent) || ::WaitForSingleObject(m_process.get(), 0) != WAIT_TIMEOUT; },
        120000);
    // The wait also ends if the process exits, but an exit without the event counts as failure.
    if (!ready || !testsupport::EventExists(m_stopEvent))
    {
        // Another console still held the queues: it was not ours to wait for.
        ::WaitForSingleObject(m_process.get(), 20000);
        m_process.reset();
        return false;
    }
    // This interval stays open until Stop fills in its end.
    m_served.push_back(Interval{Now(), UINT64_MAX});
    m_high.Create(SMIPCKVR::kClient, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize);
    m_low.Create(SMIPCKVR::kClient, ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize);
    return true;
}

bool ControlCentreChaos::Drain()
{
    if (!m_process || m_stalled)
    {
        return false;
    }
    const std::wstring marker = L"soak-marker-" + std::to_wstring(m_markers++);
    // The high queue may be full for a moment while the hosts flood it.
    bool written = false;
    // Up to 200 attempts 50 ms apart, about ten seconds in all, and both writes must succeed in
    // the same attempt.
    for (int attempt = 0; attempt < 200 && !written; ++attempt)
    {
        written = m_high.WriteW(kMarkerChannel, marker, 10) && m_low.WriteW(kMarkerChannel, marker, 10);
        if (!written)
        {
            ::Sleep(50);
        }
    }
    // This matches the marker as the JSON output shows it; the marker is ASCII, so copying it
    // character by character keeps it intact.
    const std::string shown = "\"text\":\"" + std::string(marker.begin(), marker.end()) + "\"";
    // Exactly two copies are expected, one from each queue.
    return written &&
           testsupport::WaitUntil([&] { return testsupport::Occurrences(testsupport::ReadFileBytes(m_outputs.back()), shown) == 2; },
                                  120000);
}

bool ControlCentreChaos::Stop()
{
    if (!m_process)
    {
        return true;
    }
    Resume();
    // The served interval ends when stopping begins, so the drain and shutdown fall outside it.
    const uint64_t stopping = Now();
    const bool drained = Drain();
    m_high.Close();
    m_low.Close();
    UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, m_stopEvent.c_str()));
    bool stopped = event && ::SetEvent(event.get()) && ::WaitForSingleObject(m_process.get(), 60000) == WAIT_OBJECT_0;
    if (!stopped)
    {
        ::TerminateProcess(m_process.get(), 0xDEAD);
        ::WaitForSingleObject(m_process.get(), 20000);
    }
    m_process.reset();
    // A live process exists only after a successful Start, which pushed this interval.
    m_served.back().to = stopping;
    return drained && stopped;
}

bool ControlCentreChaos::Suspend(bool suspend)
{
    const NtProcessCall call = NtCall(suspend ? "NtSuspendProcess" : "NtResumeProcess");
    // NTSTATUS zero means success.
    return call != nullptr && call(m_process.get()) == 0;
}

void ControlCentreChaos::Stall()
{
    if (m_process && !m_stalled && Suspend(true))
    {
        m_stalled = true;
        m_stalls.push_back(Interval{Now(), UINT64_MAX});
    }
}

void ControlCentreChaos::Resume()
{
    if (m_stalled)
    {
        Suspend(false);
        m_stalled = false;
        // This closes the interval that Stall opened.
        m_stalls.back().to = Now();
    }
}
} // namespace soak

#pragma once

// The real control-centre console as the soak drives it: started, stopped,
// restarted and stalled (every thread suspended, so nothing is drained and
// the queues fill), with the moments of each change kept so that a scan can
// be judged by whether a console served it from start to end.

#include "common/Handles.h"
#include "ipc/IpcClient.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak
{
struct Interval
{
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
};

class ControlCentreChaos
{
public:
    ControlCentreChaos(std::wstring executable, std::wstring folder);
    ~ControlCentreChaos();

    bool Up() const { return static_cast<bool>(m_process); }
    // Starts a console and waits until it serves both queues.
    bool Start();
    // Shows everything written so far (a marker through both queues), then
    // stops the console. False when the console did not drain or stop.
    bool Stop();
    void Stall();
    void Resume();
    // Everything written before this call is in the output files after it.
    bool Drain();

    const std::vector<Interval>& Served() const { return m_served; }
    const std::vector<Interval>& Stalls() const { return m_stalls; }
    const std::vector<std::wstring>& OutputFiles() const { return m_outputs; }
    unsigned Starts() const { return m_starts; }

    static constexpr wchar_t kMarkerChannel[] = L"soak-drain-marker";

private:
    bool Suspend(bool suspend);

    std::wstring m_executable;
    std::wstring m_folder;
    std::wstring m_stopEvent;
    UniqueHandle m_process;
    IpcClient m_high;
    IpcClient m_low;
    std::vector<Interval> m_served;
    std::vector<Interval> m_stalls;
    std::vector<std::wstring> m_outputs;
    unsigned m_starts = 0;
    unsigned m_markers = 0;
    bool m_stalled = false;
};
} // namespace soak

#pragma once

// Stands between the real SDK and the host's progress callback during a scan
// or clean: each record goes to the host unchanged, and the record, when it
// came, on which thread and what the host answered are kept for the
// recording. The only work on the way is a copy of the record.

#include "Recording.h"

#include "common/Locks.h"

#include "sdk/SdkContract.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace rec
{
struct TappedRecord
{
    ScanProgressRecord record = {};
    bool null = false;
    std::optional<std::wstring> extraInfo;
    double delayMs = 0.0;
    double atMs = 0.0;
    DWORD thread = 0;
    int32_t answer = 0;
};

class ProgressTap
{
public:
    ProgressTap(ScanCallbackFn hostCallback, void* hostContext, LARGE_INTEGER started);
    ProgressTap(const ProgressTap&) = delete;
    ProgressTap& operator=(const ProgressTap&) = delete;

    // Handed to the real SDK with the tap as its context.
    static int32_t Callback(const ScanProgressRecord* status, void* context) noexcept;

    // The records in the order the host answered them; the time of the last
    // answer (or of the call's start) is where the SDK's tail begins.
    void WriteTo(CallRecord& entry) const;
    LARGE_INTEGER LastEvent() const { return m_lastEvent; }

private:
    ScanCallbackFn m_hostCallback;
    void* m_hostContext;
    LARGE_INTEGER m_started;
    LARGE_INTEGER m_lastEvent;
    // The SDK may report from threads of its own, even at once.
    mutable CriticalSection m_lock;
    std::vector<TappedRecord> m_records;
};
} // namespace rec

/*
 * Wraps the host's progress callback so that each SDK report reaches the host first and is then
 * copied, with its timing, thread and the host's answer, into a list shared under a lock. WriteTo
 * later turns that list into a "progress" array of a call record, taking the same lock.
 */
#include "ProgressTap.h"

namespace rec
{
ProgressTap::ProgressTap(ScanCallbackFn hostCallback, void* hostContext, LARGE_INTEGER started)
    : m_hostCallback(hostCallback), m_hostContext(hostContext), m_started(started), m_lastEvent(started)
{
    m_records.reserve(256);
}

int32_t ProgressTap::Callback(const ScanProgressRecord* status, void* context) noexcept
{
    ProgressTap& tap = *static_cast<ProgressTap*>(context);
    const LARGE_INTEGER arrived = Now();
    // The host is called before anything is copied or locked, so its answer is never held up by
    // the recording.
    const int32_t answer = tap.m_hostCallback(status, tap.m_hostContext);
    const LARGE_INTEGER answered = Now();
    try
    {
        TappedRecord tapped;
        tapped.null = status == nullptr;
        if (status != nullptr)
        {
            tapped.record = *status;
            if (status->extraInfo != nullptr)
            {
                tapped.extraInfo.emplace(status->extraInfo);
            }
        }
        tapped.thread = ::GetCurrentThreadId();
        tapped.answer = answer;
        // Only the shared fields are locked; the clock readings were taken outside, so waiting on
        // the lock does not change the times.
        CriticalSectionLock lock(tap.m_lock);
        // The SDK's own time: from the host's last answer to this record.
        tapped.delayMs = Milliseconds(tap.m_lastEvent, arrived);
        tapped.atMs = Milliseconds(tap.m_started, arrived);
        // The next delay starts at this answer, so the host's own time is left out: answered at 40
        // ms, next report at 55 ms gives delayMs 15.
        tap.m_lastEvent = answered;
        tap.m_records.push_back(std::move(tapped));
    }
    catch (...)
    {
        // Out of memory: the host's answer still goes back; the record is lost.
    }
    return answer;
}

void ProgressTap::WriteTo(CallRecord& entry) const
{
    CriticalSectionLock lock(m_lock);
    entry.BeginArray("progress");
    for (const TappedRecord& tapped : m_records)
    {
        entry.BeginObject(nullptr).Double("delayMs", tapped.delayMs).Double("atMs", tapped.atMs);
        entry.UInt("thread", tapped.thread).Int("answer", tapped.answer);
        // A null report keeps only timing, thread and answer, since there are no fields to read.
        if (tapped.null)
        {
            entry.Bool("nullRecord", true).EndObject();
            continue;
        }
        const ScanProgressRecord& record = tapped.record;
        entry.Int("category", record.category).Int("itemId", record.itemId).Double("itemPercent", record.itemPercent);
        entry.UInt("current", record.current).UInt("total", record.total);
        entry.UInt("stage", record.stage).UInt("stageCount", record.stageCount);
        // extraInfo is absent, not empty, when the SDK passed a null pointer.
        entry.Text("extraInfo", tapped.extraInfo ? tapped.extraInfo->c_str() : nullptr);
        entry.EndObject();
    }
    entry.EndArray();
}
} // namespace rec

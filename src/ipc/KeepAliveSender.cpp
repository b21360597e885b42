/*
 * Runs one scan's keep-alive loop on its own thread: ThreadMain writes the packet to the high
 * queue each time its wait on the wake event times out. Finish and Stop clear running and set the
 * event, so the thread leaves without waiting out the interval. They free the packet and the event
 * only after the thread has ended.
 */
#include "ipc/KeepAliveSender.h"

#include "ipc/IpcClient.h"
#include "logging/Logger.h"

#include <process.h>

#include <new>

namespace
{
bool ThreadEnded(const UniqueHandle& thread)
{
    // A null handle, or a wait that fails rather than times out, also counts as ended.
    return !thread || ::WaitForSingleObject(thread.get(), 0) != WAIT_TIMEOUT;
}
} // namespace

KeepAliveSender::~KeepAliveSender()
{
    Stop(*this);
}

bool KeepAliveSender::Start(const std::string& channel, uint32_t threadStackSize)
{
    if (!ThreadEnded(thread))
    {
        Logger::Log(4, L"KeepAliveSender::Start - Sender already running.");
        return false;
    }
    // Releases what an earlier Finish that timed out left behind, now that its thread has ended.
    Stop(*this);
    stackSize = threadStackSize;
    wakeEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    packet.reset(new (std::nothrow) KeepAlivePacket(channel));
    if (!wakeEvent || !packet)
    {
        Logger::Log(4, L"KeepAliveSender::Start - Could not prepare the sender (%d).", ::GetLastError());
        Stop(*this);
        return false;
    }
    // Set before the thread exists, because its loop tests running first and would otherwise
    // return at once.
    running.store(true);
    thread.reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, stackSize, &ThreadMain, this, 0, nullptr)));
    if (!thread)
    {
        Logger::Log(4, L"KeepAliveSender::Start - Could not start the sender thread (%d).", ::GetLastError());
        Stop(*this);
        return false;
    }
    return true;
}

bool KeepAliveSender::Finish(DWORD timeoutMs)
{
    running.store(false);
    if (thread)
    {
        if (wakeEvent)
        {
            ::SetEvent(wakeEvent.get());
        }
        // On timeout the handle, packet and event stay, since the thread may still be using them.
        if (::WaitForSingleObject(thread.get(), timeoutMs) == WAIT_TIMEOUT)
        {
            return false;
        }
        thread.reset();
    }
    packet.reset();
    wakeEvent.reset();
    return true;
}

unsigned __stdcall KeepAliveSender::ThreadMain(void* context)
{
    auto* record = static_cast<KeepAliveSender*>(context);
    while (record->running.load())
    {
        // Finish and Stop clear running before they set the event, so a wake ends the loop here;
        // only a timeout reaches the write.
        if (::WaitForSingleObject(record->wakeEvent.get(), kIntervalMs) == WAIT_FAILED || !record->running.load())
        {
            break;
        }
        if (record->packet)
        {
            try
            {
                record->packet->WriteOnce(ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize,
                                          record->packet->channelW);
            }
            catch (...)
            {
                Logger::Log(4, L"KeepAliveSender - Keep-alive write failed.");
            }
        }
    }
    return 0;
}

void KeepAliveSender::Stop(KeepAliveSender& record)
{
    record.running.store(false);
    if (!ThreadEnded(record.thread))
    {
        if (record.wakeEvent)
        {
            ::SetEvent(record.wakeEvent.get());
        }
        ::WaitForSingleObject(record.thread.get(), INFINITE);
    }
    record.thread.reset();
    record.packet.reset();
    record.wakeEvent.reset();
}

#pragma once

// The record behind one scan's keep-alive thread, which writes a
// KeepAlivePacket to the control centre's high queue every 30 seconds until
// it is told to stop.

#include "common/Handles.h"
#include "ipc/GenericPacket.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct KeepAliveSender
{
    static constexpr uint32_t kDefaultStackSize = 0x80000;
    static constexpr DWORD kIntervalMs = 30000;

    KeepAliveSender() = default;
    // Ends the thread first: it uses the packet and the event.
    ~KeepAliveSender();
    KeepAliveSender(const KeepAliveSender&) = delete;
    KeepAliveSender& operator=(const KeepAliveSender&) = delete;

    // Fills the record for one scan's channel and starts the thread.
    bool Start(const std::string& channel, uint32_t threadStackSize = kDefaultStackSize);
    // Normal end: stops the thread and waits for it at most timeoutMs. When it
    // has not ended by then, false, and the packet and the event stay until a
    // later Finish or Stop (or the destructor) sees it end.
    bool Finish(DWORD timeoutMs);

    // The thread's body; its context is the record. Returns 0.
    static unsigned __stdcall ThreadMain(void* context);
    // Clean-up: clears running and releases the packet and the event. A
    // thread that still runs is woken and waited for before anything goes.
    static void Stop(KeepAliveSender& record);

    uint32_t stackSize = 0;
    std::atomic<bool> running{false};
    UniqueHandle thread;
    UniqueHandle wakeEvent;
    std::unique_ptr<KeepAlivePacket> packet;
};

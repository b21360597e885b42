#pragma once

// What the queue tests share: unique queue names, a recording server, a view
// of a queue's region for crafting and inspecting it from outside, child
// processes that run on their own, and log checks.

#include "common/Handles.h"
#include "common/Locks.h"
#include "ipc/SMIPCKVR.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace queuetest
{
std::wstring UniqueName(const wchar_t* tag);


struct Item
{
    std::wstring channel;
    std::wstring text;
    uint64_t size = 0;
};
using Batch = std::vector<Item>;

// A server that keeps every batch it receives. With a gate, the first batch
// blocks the listener until Open() is called, so that later writes pile up
// into one drain.
class RecordingServer : public SMIPCKVR
{
public:
    explicit RecordingServer(bool gated = false);
    ~RecordingServer();

    std::vector<Batch> Batches() const;
    bool WaitForBatches(size_t count, DWORD timeoutMs = 5000) const;
    void Open() const { ::SetEvent(m_gate.get()); }

protected:
    void OnItemsReceived(const ItemList& items) override;

private:
    mutable CriticalSection m_lock;
    std::vector<Batch> m_batches;
    UniqueHandle m_gate;
};

// The region of a queue seen from outside the queue class: made here in
// place of a server (no listener drains it), or opened beside a real server.
class RegionView
{
public:
    static RegionView Make(const std::wstring& queue, uint64_t size);
    static RegionView Open(const std::wstring& queue, uint64_t size);

    bool Valid() const { return m_view.is_valid(); }
    SharedQueueHeader& Header() const { return *static_cast<SharedQueueHeader*>(m_view.get()); }
    uint8_t* Bytes() const { return static_cast<uint8_t*>(m_view.get()); }
    void Reset() const;
    // Replaces the region's content under the queue mutex and tells the
    // server; true once the server has drained it.
    bool Craft(uint64_t itemCount, uint64_t nextOffset, const std::string& items) const;

private:
    std::wstring m_queue;
    UniqueHandle m_mapping;
    UniqueMappedView m_view;
    UniqueHandle m_mutex;
};

// One item as a writer lays it out.
std::string ItemBytes(const std::wstring& channel, const std::wstring& text, uint32_t flag = SMIPCKVR::kItemFlag);
std::string RawItem(uint32_t flag, uint64_t size, const std::string& data);

// A process that runs while the test goes on; ended on destruction.
class ChildProcess
{
public:
    explicit ChildProcess(const std::wstring& commandLine);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_process.is_valid(); }
    HANDLE Handle() const { return m_process.get(); }
    // Exit code, or 0xFFFFFFFF when it has not ended in time.
    DWORD Wait(DWORD timeoutMs);
    void Kill();

private:
    UniqueHandle m_process;
};

std::wstring PeerPath();
bool SetNamedEvent(const std::wstring& name);

// Handles this process holds, as the system's handle table lists them.
size_t OpenHandleCount();

std::wstring LogPath();
using testsupport::Contains;
using testsupport::CountContaining;
using testsupport::EventExists;
using testsupport::QueueServed;
using testsupport::Quote;
using testsupport::Tagged;
using testsupport::WaitUntil;
} // namespace queuetest

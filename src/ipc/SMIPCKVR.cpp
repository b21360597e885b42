#include "ipc/SMIPCKVR.h"

#include "common/ExCommon.h"
#include "config/W32SecAttr.h"
#include "logging/Logger.h"

#include <process.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace
{
constexpr int kLockAttempts = 20;
constexpr DWORD kLockWaitMs = 250;
constexpr DWORD kRetryDelayMs = 50;
constexpr DWORD kListenerStopMs = 3000;
constexpr uint64_t kUnusedTailBytes = 2;
constexpr size_t kChannelCopyUnits = SMIPCKVR::kChannelUnits - 1;
// A narrow channel needs at most 4 bytes per UTF-16 unit in any ANSI code
// page (UTF-8 included), so this many bytes always yield the units kept.
constexpr size_t kNarrowChannelBytes = SMIPCKVR::kChannelUnits * 4;

// The narrow channel converted into a terminated, truncated buffer, without a
// heap allocation on the write path.
void NarrowChannelToWide(const std::string& channel, wchar_t (&out)[SMIPCKVR::kChannelUnits])
{
    wchar_t converted[kNarrowChannelBytes];
    const int bytes = static_cast<int>(std::min(channel.size(), kNarrowChannelBytes));
    int units =
        bytes == 0 ? 0 : ::MultiByteToWideChar(CP_ACP, 0, channel.data(), bytes, converted, kNarrowChannelBytes);
    units = std::clamp(units, 0, static_cast<int>(kChannelCopyUnits));
    std::memcpy(out, converted, units * sizeof(wchar_t));
    out[units] = L'\0';
}

void FillChannel(ItemProperties& item, const wchar_t* channel)
{
    if (channel == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < kChannelCopyUnits && channel[i] != L'\0'; ++i)
    {
        item.channel[i] = channel[i];
    }
}

// Room for one item of `length` bytes at `next`, without letting a corrupt
// offset or a huge length wrap around.
bool ItemFits(uint64_t next, uint64_t length, uint64_t regionSize)
{
    const uint64_t limit = regionSize >= kUnusedTailBytes ? regionSize - kUnusedTailBytes : 0;
    if (next > limit || limit - next < SMIPCKVR::kItemHeaderBytes)
    {
        return false;
    }
    return length <= limit - next - SMIPCKVR::kItemHeaderBytes;
}

// The log text for an item the walk refused.
const wchar_t* ItemFault(wire::RegionVerdict verdict)
{
    switch (verdict)
    {
    case wire::RegionVerdict::ZeroItemSize:
        return L"SMIPCKVR::GetItemProperties: Invalid Item Size.";
    case wire::RegionVerdict::BadItemFlag:
        return L"SMIPCKVR::GetItemProperties: Invalid Item Flag.";
    case wire::RegionVerdict::UnterminatedChannel:
        return L"SMIPCKVR::GetItemProperties: Invalid Item Channel.";
    case wire::RegionVerdict::ItemSizeBeyondEnd:
        return L"SMIPCKVR::GetItemProperties: Item Size beyond the end of the data.";
    default:
        return L"SMIPCKVR::GetItemProperties: Item beyond the end of the data.";
    }
}

SharedQueueHeader* HeaderOf(const UniqueMappedView& view)
{
    return static_cast<SharedQueueHeader*>(view.get());
}
} // namespace

SMIPCKVR::SMIPCKVR()
    : m_handles{&m_hServerRunningEvent, &m_hNewDataAvailable, &m_hForwardToClient, &m_hMutex, &m_hMapping}
{
}

SMIPCKVR::~SMIPCKVR()
{
    m_bDestroying.store(true);
    Close();
}

bool SMIPCKVR::Create(uint32_t type, const std::wstring& queueName, uint64_t size)
{
    if (IsCreated())
    {
        Logger::Log(3, L"SMIPCKVR::Create: Channel clready created , allocated new object.");
        return false;
    }
    ReleaseOldListeners();
    if (type != kServer && type != kClient)
    {
        Logger::Log(4, L"SMIPCKVR::Create: Invalid Type (%d).\n", type);
    }
    m_strName = L"Global\\" + queueName;
    m_nType = type;
    m_nSize = size;
    m_hMutex.reset(::CreateMutexW(GetOpenSecurityAttributes(), FALSE, (L"Global\\Mutex_" + queueName).c_str()));
    if (!m_hMutex)
    {
        Logger::Log(4, L"SMIPCKVR::Create: Could not create mutex (%d).\n", ::GetLastError());
        return false;
    }
    m_strEventName = L"Global\\Event_" + queueName;
    m_strServerRunningEventName = m_strEventName + L"_SrvRun";
    if (type == kServer && !CreateServerObjects())
    {
        return false;
    }
    const bool mapped = MapSharedMemory(type, size);
    m_bRetired.store(false);
    m_bChannelCreated.store(mapped, std::memory_order_release);
    // The listener starts once the region is ready: a drain of a region still
    // being set up would use up a writer's signal and strand its item.
    if (mapped && type == kServer && !StartListener())
    {
        Close();
        return false;
    }
    return mapped;
}

// A listener still on its way out of a Close must not see the objects of
// this Create as its own. Called from that listener's OnItemsReceived, it
// cannot be waited for: it is set aside with the buffer its batch points
// into, and ends at its next test of whether it is still the listener.
void SMIPCKVR::ReleaseOldListeners()
{
    if (!OnListenerThread())
    {
        WaitForListener();
        return;
    }
    FormerListener former;
    former.thread = std::move(m_hListenerThread);
    former.threadId = m_listenerThreadId;
    former.readBuffer = std::move(m_pReadBuffer);
    m_nReadBufferSize = 0;
    m_listenerThreadId = 0;
    m_threads.push_back(std::move(former));
}

bool SMIPCKVR::CreateServerObjects()
{
    if (UniqueHandle other(::OpenEventW(EVENT_MODIFY_STATE, FALSE, m_strServerRunningEventName.c_str())); other)
    {
        Logger::Log(5, L"SMIPCKVR::Create: another server is already listening on this event : %s",
                    m_strServerRunningEventName.c_str());
        return false;
    }
    m_hServerRunningEvent.reset(
        ::CreateEventW(GetOpenSecurityAttributes(), FALSE, FALSE, m_strServerRunningEventName.c_str()));
    if (!m_hServerRunningEvent)
    {
        Logger::Log(4, L"SMIPCKVR::Create: Could not create m_hServerRunningEvent named event (%d).\n",
                    ::GetLastError());
        return false;
    }
    // Two servers starting at the same moment both pass the test above; only
    // the one that made the event may serve.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
    {
        m_hServerRunningEvent.reset();
        Logger::Log(5, L"SMIPCKVR::Create: another server is already listening on this event : %s",
                    m_strServerRunningEventName.c_str());
        return false;
    }
    m_nReadBufferSize = m_nSize + m_nSize / 5;
    m_pReadBuffer.reset(new (std::nothrow) uint8_t[m_nReadBufferSize]);
    if (!m_pReadBuffer)
    {
        m_nReadBufferSize = 0;
        Logger::Log(4, L"SMIPCKVR::Create: Could not allocate the read buffer (%llu bytes).\n", m_nSize);
        return false;
    }
    m_hNewDataAvailable.reset(::CreateEventW(GetOpenSecurityAttributes(), FALSE, FALSE, m_strEventName.c_str()));
    if (!m_hNewDataAvailable)
    {
        Logger::Log(4, L"SMIPCKVR::Create: Could not create NewDataAvailable named event (%d).\n", ::GetLastError());
        return false;
    }
    m_hForwardToClient.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_hForwardToClient)
    {
        Logger::Log(4, L"SMIPCKVR::Create: Could not create ForwardToClient  event (%d).\n", ::GetLastError());
        return false;
    }
    return true;
}

bool SMIPCKVR::StartListener()
{
    m_bStop.store(false);
    // Suspended until its identifier is known, so that a Close it makes from
    // OnItemsReceived is recognised as its own.
    unsigned threadId = 0;
    m_hListenerThread.reset(reinterpret_cast<HANDLE>(
        ::_beginthreadex(nullptr, 0, &threadListener, this, CREATE_SUSPENDED, &threadId)));
    if (!m_hListenerThread)
    {
        Logger::Log(4, L"SMIPCKVR::Create: Could not start the listener thread (%d).\n", ::GetLastError());
        return false;
    }
    m_listenerThreadId = threadId;
    ::ResumeThread(m_hListenerThread.get());
    return true;
}

bool SMIPCKVR::MapSharedMemory(uint32_t type, uint64_t size)
{
    if (IsCreated())
    {
        Logger::Log(3, L"SMIPCKVR::Channel already created.");
        return false;
    }
    if (type == kServer)
    {
        m_hMapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, GetOpenSecurityAttributes(), PAGE_READWRITE, 0,
                                              static_cast<DWORD>(size), m_strName.c_str()));
    }
    else if (type == kClient)
    {
        m_hMapping.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, m_strName.c_str()));
    }
    else
    {
        m_hMapping.reset();
        ::SetLastError(ERROR_INVALID_PARAMETER);
    }
    if (!m_hMapping)
    {
        if (type == kServer)
        {
            Logger::Log(5, L"SMIPCKVR::Server could not create file mapping for queue name : %s , object (%d).\n",
                        m_strName.c_str(), ::GetLastError());
        }
        else
        {
            Logger::Log(3, L"SMIPCKVR::Client could not open file mapping for queue name : %s , object (%d).\n",
                        m_strName.c_str(), ::GetLastError());
        }
        return false;
    }
    const DWORD access = type == kServer ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ | FILE_MAP_WRITE;
    m_pView.reset(::MapViewOfFile(m_hMapping.get(), access, 0, 0, static_cast<SIZE_T>(size)));
    if (!m_pView)
    {
        Logger::Log(4, L"Could not map view of file , Queue name : %s (%d).\n", m_strName.c_str(), ::GetLastError());
        m_hMapping.reset();
        return false;
    }
    if (type == kServer)
    {
        // Writers may open the mapping as soon as it exists. They take its
        // header for valid only once this write, made under the queue mutex,
        // has set nextOffset; until then they see "no server yet".
        std::optional<MutexLock> lock;
        if (!AcquireLock(lock))
        {
            m_pView.reset();
            m_hMapping.reset();
            return false;
        }
        HeaderOf(m_pView)->itemCount = 0;
        HeaderOf(m_pView)->nextOffset = kHeaderBytes;
    }
    return true;
}

bool SMIPCKVR::AcquireLock(std::optional<MutexLock>& lock)
{
    for (int attempt = 0; attempt < kLockAttempts; ++attempt)
    {
        lock.emplace(m_hMutex.get(), kLockWaitMs);
        if (lock->Owned())
        {
            return true;
        }
    }
    lock.reset();
    // Without a mutex there is no wait to fail; report what waiting on it would.
    const DWORD error = m_hMutex ? ::GetLastError() : ERROR_INVALID_HANDLE;
    Logger::Log(4, L"SMIPCKVR::Could not AcquireLock , err = %d", error);
    return false;
}

bool SMIPCKVR::Write(const std::string& channel, const std::string& data, int retries)
{
    wchar_t wideChannel[kChannelUnits];
    NarrowChannelToWide(channel, wideChannel);
    const std::wstring wideData = ExCommon::ToWide(data);
    return WriteWithRetries(wideChannel, wideData.c_str(), wideData.size(), retries, false);
}

bool SMIPCKVR::WriteW(const std::wstring& channel, const std::wstring& data, int retries)
{
    return WriteWithRetries(channel.c_str(), data.c_str(), data.size(), retries, true);
}

bool SMIPCKVR::Write(const wchar_t* channel, const void* bytes, uint64_t length, bool* outOfStorage)
{
    if (outOfStorage != nullptr)
    {
        *outOfStorage = false;
    }
    const WriteStatus status = WriteItem(channel, bytes, length);
    if (status == WriteStatus::NoRoom && outOfStorage != nullptr)
    {
        *outOfStorage = true;
    }
    return status == WriteStatus::Written;
}

bool SMIPCKVR::WriteWithRetries(const wchar_t* channel, const wchar_t* data, size_t units, int retries, bool wide)
{
    const uint64_t length = (static_cast<uint64_t>(units) + 1) * sizeof(wchar_t);
    WriteStatus status = WriteItem(channel, data, length);
    if (status != WriteStatus::NoRoom || retries <= 0)
    {
        return status == WriteStatus::Written;
    }
    const wchar_t* operation = wide ? L"SMIPCKVR::WriteW" : L"SMIPCKVR::Write";
    for (int attempt = 0; attempt < retries; ++attempt)
    {
        Logger::Log(3, L"%s: Out of storage retry attempt #%d for Shared memory %s", operation, attempt,
                    m_strName.c_str());
        ::Sleep(kRetryDelayMs);
        status = WriteItem(channel, data, length);
        if (status == WriteStatus::Written)
        {
            Logger::Log(6, L"%s: Out of storage retry attempt #%d for Shared memory %s - Succeeded", operation, attempt,
                        m_strName.c_str());
            return true;
        }
        if (status != WriteStatus::NoRoom)
        {
            return false;
        }
    }
    return false;
}

SMIPCKVR::WriteStatus SMIPCKVR::WriteItem(const wchar_t* channel, const void* bytes, uint64_t length)
{
    if (bytes == nullptr)
    {
        Logger::Log(4, L"SMIPCKVR::Write: invalid data input.");
        return WriteStatus::Failed;
    }
    std::optional<MutexLock> lock;
    if (!AcquireLock(lock))
    {
        Logger::Log(4, L"SMIPCKVR::Write: Cannot lock Shared memory...");
        return WriteStatus::Failed;
    }
    if (!IsCreated())
    {
        m_bChannelCreated.store(MapSharedMemory(m_nType, m_nSize), std::memory_order_release);
        if (!IsCreated())
        {
            Logger::Log(3, L"SMIPCKVR::Write: Shared memory %s is not ready.", m_strName.c_str());
            return WriteStatus::Failed;
        }
    }
    SharedQueueHeader* header = HeaderOf(m_pView);
    const uint64_t next = header->nextOffset;
    if (next < kHeaderBytes)
    {
        // No server has set the region up yet, or its server has left it: an
        // item written now would be wiped by the next server, or never read.
        // A client lets the region go, so its next write maps afresh.
        if (m_nType == kClient)
        {
            m_pView.reset();
            m_hMapping.reset();
            m_bChannelCreated.store(false, std::memory_order_release);
        }
        Logger::Log(3, L"SMIPCKVR::Write: Shared memory %s is not ready.", m_strName.c_str());
        return WriteStatus::Failed;
    }
    if (!ItemFits(next, length, m_nSize))
    {
        Logger::Log(4, L"SMIPCKVR::Write: not enough room to store size %llu", length);
        return WriteStatus::NoRoom;
    }
    ItemProperties item = {};
    item.flag = kItemFlag;
    FillChannel(item, channel);
    item.size = length;
    ++header->itemCount;
    uint8_t* target = static_cast<uint8_t*>(m_pView.get()) + next;
    std::memcpy(target, &item, sizeof(item));
    std::memcpy(target + sizeof(item), bytes, static_cast<size_t>(length));
    header->nextOffset = next + kItemHeaderBytes + length;
    Logger::Log(1, L"SMIPCKVR::Write: Thread ID %lu wrote %llu bytes\n", ::GetCurrentThreadId(), length);
    lock.reset();
    SignalNewData();
    return WriteStatus::Written;
}

void SMIPCKVR::SignalNewData() const
{
    // No server running means no event; the item waits for the next server.
    if (UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, m_strEventName.c_str())); event)
    {
        ::SetEvent(event.get());
    }
}

unsigned __stdcall SMIPCKVR::threadListener(void* context)
{
    auto* self = static_cast<SMIPCKVR*>(context);
    const HANDLE newData = self->m_hNewDataAvailable.get();
    if (newData == nullptr)
    {
        return 1;
    }
    try
    {
        self->Listen(newData);
    }
    catch (...)
    {
        Logger::Log(4, L"SMIPCKVR::Read: batch handling failed.");
    }
    Logger::Log(6, L"SMIPCKVR::Write: threadListener terminated.\n");
    return 0;
}

// Runs until Close, or until a Create made from this thread's own
// OnItemsReceived has handed the queue to a new listener: from then on the
// region, the events and the read buffer are that listener's.
void SMIPCKVR::Listen(HANDLE newData)
{
    ItemList batch;
    // The stop test comes first as well: a Close made from OnItemsReceived has
    // already closed the event this thread would wait on.
    while (OnListenerThread() && !m_bStop.load() && ::WaitForSingleObject(newData, INFINITE) == WAIT_OBJECT_0 &&
           !m_bStop.load())
    {
        try
        {
            ReadInto(batch);
        }
        catch (...)
        {
            Logger::Log(4, L"SMIPCKVR::Read: batch handling failed.");
        }
    }
    // Writes made since the last drain were reported as done: deliver them
    // before the region is given up.
    if (OnListenerThread() && !m_bRetired.load() && IsCreated())
    {
        Retire(!m_bDestroying.load(), batch);
    }
}

void SMIPCKVR::Read()
{
    ReadInto(m_batch);
}

void SMIPCKVR::ReadInto(ItemList& batch)
{
    uint64_t itemCount = 0;
    uint64_t nextOffset = 0;
    if (!CopyRegion(itemCount, nextOffset, kHeaderBytes))
    {
        batch.clear();
        Logger::Log(4, L"SMIPCKVR::Read failed.");
        return;
    }
    Drain(m_pReadBuffer.get(), m_nSize, itemCount, nextOffset, batch);
}

bool SMIPCKVR::DrainForTest(const uint8_t* copy, uint64_t size)
{
    if (copy == nullptr || size < kHeaderBytes)
    {
        return false;
    }
    SharedQueueHeader header;
    std::memcpy(&header, copy, sizeof(header));
    return Drain(copy, size, header.itemCount, header.nextOffset, m_batch);
}

bool SMIPCKVR::Drain(const uint8_t* copy, uint64_t size, uint64_t itemCount, uint64_t nextOffset, ItemList& batch)
{
    batch.clear();
    const wire::RegionVerdict verdict = wire::WalkRegion(copy, size, itemCount, nextOffset, [&](uint64_t offset) {
        batch.push_back(reinterpret_cast<const ItemProperties*>(copy + offset));
    });
    if (verdict == wire::RegionVerdict::BadNextOffset)
    {
        Logger::Log(4, L"SMIPCKVR::Read: Invalid next offset %llu for Shared memory %s.", nextOffset,
                    m_strName.c_str());
        return false;
    }
    if (verdict != wire::RegionVerdict::Intact)
    {
        Logger::Log(4, L"%s", ItemFault(verdict));
        Logger::Log(4, L"SMIPCKVR::Read: NULL Item Property.");
        batch.clear();
        return false;
    }
    if (!batch.empty())
    {
        OnItemsReceived(batch);
    }
    return true;
}

// resetOffset is what the region's nextOffset becomes: 16 to go on serving,
// 0 to tell writers that no one serves it any more.
bool SMIPCKVR::CopyRegion(uint64_t& itemCount, uint64_t& nextOffset, uint64_t resetOffset)
{
    std::optional<MutexLock> lock;
    if (!AcquireLock(lock))
    {
        Logger::Log(4, L"SMIPCKVR::Read: Cannot lock Shared memory...");
        return false;
    }
    if (!IsCreated())
    {
        Logger::Log(4, L"SMIPCKVR::Read: Shared memory not ready.");
        return false;
    }
    SharedQueueHeader* header = HeaderOf(m_pView);
    itemCount = header->itemCount;
    nextOffset = header->nextOffset;
    // Only the used part, and never more than the region or the copy holds.
    const uint64_t used = std::min({std::max(nextOffset, kHeaderBytes), m_nSize, m_nReadBufferSize});
    std::memcpy(m_pReadBuffer.get(), m_pView.get(), static_cast<size_t>(used));
    header->itemCount = 0;
    header->nextOffset = resetOffset;
    return true;
}

void SMIPCKVR::Retire(bool deliver, ItemList& batch)
{
    if (deliver)
    {
        uint64_t itemCount = 0;
        uint64_t nextOffset = 0;
        if (!CopyRegion(itemCount, nextOffset, 0))
        {
            batch.clear();
            Logger::Log(4, L"SMIPCKVR::Read failed.");
            return;
        }
        m_bRetired.store(true);
        Drain(m_pReadBuffer.get(), m_nSize, itemCount, nextOffset, batch);
        return;
    }
    // No copy: the batch being delivered may still point into the read buffer.
    std::optional<MutexLock> lock;
    if (!AcquireLock(lock))
    {
        return;
    }
    SharedQueueHeader* header = HeaderOf(m_pView);
    const uint64_t dropped = header->nextOffset >= kHeaderBytes ? header->itemCount : 0;
    header->itemCount = 0;
    header->nextOffset = 0;
    lock.reset();
    m_bRetired.store(true);
    if (dropped != 0)
    {
        Logger::Log(3, L"SMIPCKVR::Close: %llu items left in %s were dropped.", dropped, m_strName.c_str());
    }
}

std::wstring SMIPCKVR::ItemChannel(const ItemProperties* item)
{
    wchar_t channel[kChannelUnits];
    std::memcpy(channel, reinterpret_cast<const uint8_t*>(item) + offsetof(ItemProperties, channel), sizeof(channel));
    return std::wstring(channel, wcsnlen(channel, kChannelUnits));
}

std::wstring SMIPCKVR::ItemUnits(const ItemProperties* item)
{
    std::wstring units(static_cast<size_t>(item->size / sizeof(wchar_t)), L'\0');
    std::memcpy(units.data(), ItemData(item), units.size() * sizeof(wchar_t));
    return units;
}

bool SMIPCKVR::Close()
{
    const bool onListener = OnListenerThread();
    m_bStop.store(true);
    if (m_hForwardToClient)
    {
        ::SetEvent(m_hForwardToClient.get());
    }
    if (m_hNewDataAvailable)
    {
        ::SetEvent(m_hNewDataAvailable.get());
    }
    WaitForListener();
    // The listener retires the region on its way out; this covers a listener
    // that never ran, could not take the lock, or is the caller itself.
    if (m_nType == kServer && IsCreated() && !m_bRetired.load())
    {
        Retire(false, m_batch);
    }
    for (UniqueHandle* handle : m_handles)
    {
        handle->reset();
    }
    m_pView.reset();
    // The batch the listener is delivering points into the read buffer; the
    // Close that joins the listener frees it.
    if (!onListener)
    {
        m_pReadBuffer.reset();
        m_nReadBufferSize = 0;
    }
    m_bChannelCreated.store(false, std::memory_order_release);
    return true;
}

bool SMIPCKVR::OnListenerThread() const noexcept
{
    return m_listenerThreadId != 0 && m_listenerThreadId == ::GetCurrentThreadId();
}

namespace
{
// The listener reads the view, the copy and the object: none of them may go
// while it still runs.
void JoinListener(HANDLE thread, const std::wstring& name)
{
    if (::WaitForSingleObject(thread, kListenerStopMs) == WAIT_TIMEOUT)
    {
        Logger::Log(3, L"SMIPCKVR::Close: listener of %s still running after %lu ms, waiting for it to end.",
                    name.c_str(), kListenerStopMs);
        ::WaitForSingleObject(thread, INFINITE);
    }
}
} // namespace

// Joins every listener but the calling thread: a listener cannot wait for
// itself, it ends once the call it is in returns, and a later Close or Create
// from another thread joins it.
void SMIPCKVR::WaitForListener()
{
    const DWORD self = ::GetCurrentThreadId();
    if (m_hListenerThread && m_listenerThreadId != self)
    {
        JoinListener(m_hListenerThread.get(), m_strName);
        m_hListenerThread.reset();
        m_listenerThreadId = 0;
    }
    for (auto former = m_threads.begin(); former != m_threads.end();)
    {
        if (former->threadId == self)
        {
            ++former;
            continue;
        }
        JoinListener(former->thread.get(), m_strName);
        former = m_threads.erase(former);
    }
}

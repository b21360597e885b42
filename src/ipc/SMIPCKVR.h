#pragma once

// A one-way message queue between processes of one machine: writers append
// items to a named shared-memory region under a machine-wide mutex, and one
// server copies the region out and empties it each time a writer signals new
// data. The region layout and the object names are shared with processes
// built elsewhere, so they must not change.

#include "common/Handles.h"
#include "common/Locks.h"
#include "ipc/wire/RegionWalk.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#pragma pack(push, 1)
// Head of every item in the region; the item's data follows right behind it.
struct ItemProperties
{
    uint32_t flag;
    wchar_t channel[36];
    uint64_t size;
};

// Head of the region.
struct SharedQueueHeader
{
    uint64_t itemCount;
    uint64_t nextOffset;
};
#pragma pack(pop)

static_assert(sizeof(wchar_t) == 2, "items carry UTF-16 code units");
static_assert(offsetof(ItemProperties, flag) == 0, "item layout");
static_assert(offsetof(ItemProperties, channel) == 4, "item layout");
static_assert(offsetof(ItemProperties, size) == 76, "item layout");
static_assert(sizeof(ItemProperties) == 84, "item layout");
static_assert(offsetof(SharedQueueHeader, itemCount) == 0, "region layout");
static_assert(offsetof(SharedQueueHeader, nextOffset) == 8, "region layout");
static_assert(sizeof(SharedQueueHeader) == 16, "region layout");
// The walk reads the same layout as bytes.
static_assert(offsetof(ItemProperties, channel) == wire::kItemChannelAt, "item layout");
static_assert(offsetof(ItemProperties, size) == wire::kItemSizeAt, "item layout");
static_assert(sizeof(ItemProperties) == wire::kItemHeaderBytes, "item layout");
static_assert(offsetof(SharedQueueHeader, nextOffset) == wire::kNextOffsetAt, "region layout");
static_assert(sizeof(SharedQueueHeader) == wire::kHeaderBytes, "region layout");

class SMIPCKVR
{
public:
    static constexpr uint32_t kServer = 1;
    static constexpr uint32_t kClient = 2;
    static constexpr uint32_t kItemFlag = wire::kItemFlag;
    static constexpr size_t kChannelUnits = wire::kChannelUnits;
    static constexpr uint64_t kHeaderBytes = sizeof(SharedQueueHeader);
    static constexpr uint64_t kItemHeaderBytes = sizeof(ItemProperties);
    static constexpr uint64_t kDefaultSize = 5120;

    using ItemList = std::vector<const ItemProperties*>;

    SMIPCKVR();

    SMIPCKVR(const SMIPCKVR&) = delete;
    SMIPCKVR& operator=(const SMIPCKVR&) = delete;

    // type 1 serves the queue, type 2 writes to it. True when the region is mapped.
    // A server that closed itself from OnItemsReceived may be created again
    // at once, from that call or from another thread: the old listener ends
    // without touching the new region, and its batch stays readable.
    bool Create(uint32_t type, const std::wstring& queueName, uint64_t size);

    // data as UTF-16 (ANSI code page) with its terminating zero, up to
    // `retries` further attempts 50 ms apart while the region is full.
    bool Write(const std::string& channel, const std::string& data, int retries);
    bool WriteW(const std::wstring& channel, const std::wstring& data, int retries);
    // One item of `length` bytes; outOfStorage becomes true only when it did not fit.
    bool Write(const wchar_t* channel, const void* bytes, uint64_t length, bool* outOfStorage = nullptr);

    // A server delivers what writers left in the region, then marks the region
    // as served by no one, so that writers still holding it fail rather than
    // write into a region nobody will read. Called from OnItemsReceived, it
    // does not wait for the listener it runs on, and whatever was written
    // after that batch's copy is dropped (the caller asked to stop mid-batch).
    bool Close();

    bool IsCreated() const noexcept { return m_bChannelCreated.load(std::memory_order_acquire); }
    const std::wstring& Name() const noexcept { return m_strName; }
    uint64_t Size() const noexcept { return m_nSize; }

    // The payload that follows an item's head.
    static const uint8_t* ItemData(const ItemProperties* item) noexcept
    {
        return reinterpret_cast<const uint8_t*>(item) + sizeof(ItemProperties);
    }

    // An item's channel up to its terminator, and its payload as UTF-16 units
    // (a stray odd byte left out, trailing zeros kept). Items follow each
    // other at any byte offset, so both are read through aligned copies
    // rather than through wchar_t pointers into the region.
    static std::wstring ItemChannel(const ItemProperties* item);
    static std::wstring ItemUnits(const ItemProperties* item);

    // Runs the listener's checks and delivery on a region copy the caller owns
    // (`size` bytes, header included), so that tests can feed crafted regions
    // without the queue objects. False when the batch was dropped.
    bool DrainForTest(const uint8_t* copy, uint64_t size);

protected:
    // Queue objects are owned as what they are, never deleted through this
    // class. Releases whatever Close has not. A serving subclass must call
    // Close in its own destructor: the listener calls OnItemsReceived until it
    // ends, and delivers what is left in the region on its way out.
    ~SMIPCKVR();

    // One drained batch, in write order. The pointers stay valid until the
    // next batch; the call runs on the listener thread.
    virtual void OnItemsReceived(const ItemList& items) = 0;

    // One drain of the region. The listener runs it on every signal; a
    // benchmark subclass runs it directly to time it.
    void Read();

private:
    enum class WriteStatus
    {
        Written,
        NoRoom,
        Failed,
    };

    bool AcquireLock(std::optional<MutexLock>& lock);
    bool CreateServerObjects();
    bool StartListener();
    bool MapSharedMemory(uint32_t type, uint64_t size);
    void ReleaseOldListeners();
    WriteStatus WriteItem(const wchar_t* channel, const void* bytes, uint64_t length);
    bool WriteWithRetries(const wchar_t* channel, const wchar_t* data, size_t units, int retries, bool wide);
    void SignalNewData() const;
    static unsigned __stdcall threadListener(void* context);
    void Listen(HANDLE newData);
    void ReadInto(ItemList& batch);
    bool CopyRegion(uint64_t& itemCount, uint64_t& nextOffset, uint64_t resetOffset);
    void Retire(bool deliver, ItemList& batch);
    bool OnListenerThread() const noexcept;
    bool Drain(const uint8_t* copy, uint64_t size, uint64_t itemCount, uint64_t nextOffset, ItemList& batch);
    void WaitForListener();

    std::atomic<bool> m_bChannelCreated{false};
    std::wstring m_strName;
    uint32_t m_nType = 0;
    uint64_t m_nSize = kDefaultSize;
    UniqueHandle m_hMapping;
    UniqueMappedView m_pView;
    std::unique_ptr<uint8_t[]> m_pReadBuffer;
    uint64_t m_nReadBufferSize = 0;
    std::wstring m_strEventName;
    std::wstring m_strServerRunningEventName;
    UniqueHandle m_hServerRunningEvent;
    UniqueHandle m_hNewDataAvailable;
    UniqueHandle m_hListenerThread;
    UniqueHandle m_hForwardToClient;
    std::atomic<bool> m_bStop{false};
    // The region has been marked as served by no one; set once per Create.
    std::atomic<bool> m_bRetired{false};
    // Set by the destructor: OnItemsReceived belongs to a subclass that is gone.
    std::atomic<bool> m_bDestroying{false};
    DWORD m_listenerThreadId = 0;
    UniqueHandle m_hMutex;
    // Listeners replaced by a Create made from their own OnItemsReceived: each
    // keeps the read buffer its batch points into until it has been joined.
    struct FormerListener
    {
        UniqueHandle thread;
        DWORD threadId = 0;
        std::unique_ptr<uint8_t[]> readBuffer;
    };
    std::vector<FormerListener> m_threads;
    std::array<UniqueHandle*, 5> m_handles;
    // The batch of a drain run through Read or DrainForTest; the listener
    // keeps its own, so that a listener replaced mid-batch still reads its.
    ItemList m_batch;
};

/*
 * Helpers behind the queue tests. UniqueName gives each test its own Global object names.
 * RecordingServer copies every delivered batch under its lock, then parks the listener on a gate
 * event. RegionView opens a queue's named mapping and mutex directly, so a test can write headers
 * by hand and wait for a server to drain them. ItemBytes and RawItem lay out item bytes, and
 * ChildProcess runs peers. OpenHandleCount walks the system handle table for leak checks.
 */
#include "QueueTestSupport.h"

#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <atomic>
#include <cstring>

namespace queuetest
{
namespace
{
// Atomic so that names taken from several threads stay distinct; with the process id in the name,
// parallel test processes do not collide either.
std::atomic<unsigned> g_nameCounter{0};

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// One entry of the handle table as OpenHandleCount reads it from the query buffer; only ownerPid
// is used.
struct HandleEntry
{
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};

// The query fills in count entries, which run on past the one declared element.
struct HandleTable
{
    ULONG count;
    HandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
} // namespace

std::wstring UniqueName(const wchar_t* tag)
{
    // For tag L"Queue", the second call in process 1234 ends in "Queue_1234_1".
    return std::wstring(L"BriskoTest") + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(g_nameCounter++);
}

// Manual-reset event: ungated it starts signaled, so OnItemsReceived never waits. Gated, the first
// batch blocks until Open, and every batch after that passes.
RecordingServer::RecordingServer(bool gated) : m_gate(::CreateEventW(nullptr, TRUE, gated ? FALSE : TRUE, nullptr)) {}

RecordingServer::~RecordingServer()
{
    // Open must come before Close: Close waits for the listener, and a listener held at the gate
    // would otherwise sit out its 10 s wait.
    Open();
    Close();
}

std::vector<Batch> RecordingServer::Batches() const
{
    CriticalSectionLock guard(m_lock);
    // Returns a copy taken under the lock, so callers can iterate while the listener appends.
    return m_batches;
}

bool RecordingServer::WaitForBatches(size_t count, DWORD timeoutMs) const
{
    // Polls until at least count batches are recorded; more than count also counts as success.
    return WaitUntil([&] { return Batches().size() >= count; }, timeoutMs);
}

void RecordingServer::OnItemsReceived(const ItemList& items)
{
    Batch batch;
    for (const ItemProperties* item : items)
    {
        Item copy;
        // The declared byte size, terminator included: "second" is (6+1)*2 = 14.
        copy.size = item->size;
        copy.channel = ItemChannel(item);
        copy.text = ItemUnits(item);
        // Drops one trailing NUL carried in the payload, so that Item::text compares equal to a
        // plain literal.
        if (!copy.text.empty() && copy.text.back() == L'\0')
        {
            copy.text.pop_back();
        }
        batch.push_back(copy);
    }
    {
        CriticalSectionLock guard(m_lock);
        m_batches.push_back(std::move(batch));
    }
    ::WaitForSingleObject(m_gate.get(), 10000);
}

// Creates the mapping and the mutex under the names a server uses, but with no listener. The
// header is reset so that writers accept items.
RegionView RegionView::Make(const std::wstring& queue, uint64_t size)
{
    RegionView region;
    region.m_queue = queue;
    region.m_mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                static_cast<DWORD>(size), (L"Global\\" + queue).c_str()));
    if (region.m_mapping)
    {
        region.m_view.reset(::MapViewOfFile(region.m_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, size));
    }
    region.m_mutex.reset(::CreateMutexW(nullptr, FALSE, (L"Global\\Mutex_" + queue).c_str()));
    if (region.Valid())
    {
        region.Reset();
    }
    return region;
}

// Opens only a mapping that already exists; with no server the view stays null and Valid is false.
RegionView RegionView::Open(const std::wstring& queue, uint64_t size)
{
    RegionView region;
    region.m_queue = queue;
    region.m_mapping.reset(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, (L"Global\\" + queue).c_str()));
    if (region.m_mapping)
    {
        region.m_view.reset(::MapViewOfFile(region.m_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, size));
    }
    region.m_mutex.reset(::CreateMutexW(nullptr, FALSE, (L"Global\\Mutex_" + queue).c_str()));
    return region;
}

void RegionView::Reset() const
{
    MutexLock lock(m_mutex.get(), 5000);
    Header().itemCount = 0;
    // Empty state: no items, and the next item goes right after the 16-byte header.
    Header().nextOffset = SMIPCKVR::kHeaderBytes;
}

bool RegionView::Craft(uint64_t itemCount, uint64_t nextOffset, const std::string& items) const
{
    {
        MutexLock lock(m_mutex.get(), 5000);
        if (!lock)
        {
            return false;
        }
        // Item bytes go in first and the header last, all under the mutex, so the server never
        // sees the new header before the items.
        std::memcpy(Bytes() + SMIPCKVR::kHeaderBytes, items.data(), items.size());
        Header().itemCount = itemCount;
        Header().nextOffset = nextOffset;
    }
    // Signals the queue's event by name to wake the listener for a drain.
    SetNamedEvent(L"Global\\Event_" + m_queue);
    // True once the server has put the header back to empty. Each poll takes the mutex so a
    // half-written header is never read.
    return WaitUntil(
        [&]
        {
            MutexLock lock(m_mutex.get(), 5000);
            return Header().itemCount == 0 && Header().nextOffset == SMIPCKVR::kHeaderBytes;
        });
}

std::string RawItem(uint32_t flag, uint64_t size, const std::string& data)
{
    ItemProperties header = {};
    header.flag = flag;
    header.channel[0] = L'X';
    // The size is taken as given, whatever data follows, so it can claim more bytes than the
    // region holds.
    header.size = size;
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + data;
}

std::string ItemBytes(const std::wstring& channel, const std::wstring& text, uint32_t flag)
{
    ItemProperties header = {};
    header.flag = flag;
    channel.copy(header.channel, SMIPCKVR::kChannelUnits - 1);
    // Counts the terminating NUL: "valid" gives (5+1)*2 = 12 bytes.
    header.size = (text.size() + 1) * sizeof(wchar_t);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes.append(reinterpret_cast<const char*>(text.c_str()), static_cast<size_t>(header.size));
    return bytes;
}

ChildProcess::ChildProcess(const std::wstring& commandLine)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    std::wstring mutableLine = commandLine;
    // CreateProcessW may write into its command line, hence the copy; no handles are inherited.
    if (::CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    {
        m_process.reset(info.hProcess);
        // Wrapped only so that the thread handle is closed at the end of this scope.
        UniqueHandle thread(info.hThread);
    }
}

ChildProcess::~ChildProcess()
{
    Kill();
}

DWORD ChildProcess::Wait(DWORD timeoutMs)
{
    DWORD code = 0xFFFFFFFF;
    if (m_process && ::WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0)
    {
        ::GetExitCodeProcess(m_process.get(), &code);
    }
    return code;
}

void ChildProcess::Kill()
{
    // A zero-timeout wait returns WAIT_TIMEOUT only while the process still runs. The 5 s wait
    // after TerminateProcess makes sure it has ended before Kill returns.
    if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT)
    {
        ::TerminateProcess(m_process.get(), 0xDEAD);
        ::WaitForSingleObject(m_process.get(), 5000);
    }
}

std::wstring PeerPath()
{
    return testsupport::TestBinFolder() + L"\\queue_peer.exe";
}

bool SetNamedEvent(const std::wstring& name)
{
    UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    // Opens only an existing event; false when no one has created it.
    return event && ::SetEvent(event.get());
}

size_t OpenHandleCount()
{
    const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    // Starts at 1 MiB and doubles for as long as the query reports a length mismatch.
    std::vector<char> buffer(1 << 20);
    ULONG needed = 0;
    LONG status = kInfoLengthMismatch;
    while (query != nullptr && (status = query(kSystemHandleInformation, buffer.data(),
                                               static_cast<ULONG>(buffer.size()), &needed)) == kInfoLengthMismatch)
    {
        buffer.resize(buffer.size() * 2);
    }
    // A count that could not be taken must not read as "nothing leaked".
    if (query == nullptr || status != 0)
    {
        ADD_FAILURE() << "the handle table could not be read, status " << status;
        return 0;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    size_t mine = 0;
    // The table lists every process's handles; only those owned by this process are counted.
    for (ULONG i = 0; i < table->count; ++i)
    {
        mine += table->entries[i].ownerPid == ::GetCurrentProcessId() ? 1 : 0;
    }
    // No handle for this process would mean the table was misread, which would make a before/after
    // comparison meaningless.
    EXPECT_NE(0u, mine) << "the handle table lists no handle of this process";
    return mine;
}

std::wstring LogPath()
{
    return Logger::Instance().LogPath();
}

} // namespace queuetest

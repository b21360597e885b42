/*
 * Replaces this executable's global operator new and delete with malloc/free wrappers that throw
 * std::bad_alloc on command. One slot names a thread whose next allocation fails once. Eight more
 * slots each name a thread whose every second allocation fails. The arming functions write these
 * slots from the test thread, and operator new reads them on every thread. ProcessThreads lists
 * the process's threads so a test can pick the ones the library started.
 */
#include "client/FailingAllocation.h"

#include "common/Handles.h"

#include <tlhelp32.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
// Zero means no thread is armed for a single failure.
std::atomic<DWORD> g_failOn{0};
struct Alternating
{
    std::atomic<DWORD> thread{0};
    // Counted by its own thread only.
    unsigned allocations = 0;
};
std::array<Alternating, 8> g_alternating{};

// Disarms the slot that names this thread; true when one did.
bool Claim(std::atomic<DWORD>& slot, DWORD self)
{
    DWORD armed = self;
    // The relaxed load skips the exchange on the usual unarmed path; the compare-exchange makes
    // exactly one allocation claim the slot.
    return slot.load(std::memory_order_relaxed) == self && slot.compare_exchange_strong(armed, 0);
}

bool AlternateFails(DWORD self)
{
    for (auto& slot : g_alternating)
    {
        if (slot.thread.load(std::memory_order_relaxed) == self)
        {
            // The count goes 1, 2, 3, 4 and fails on 2 and 4: the first allocation after arming
            // succeeds.
            return ++slot.allocations % 2 == 0;
        }
    }
    return false;
}
} // namespace

void FailNextAllocationOn(DWORD thread)
{
    g_failOn.store(thread);
    // Disarming with 0 also clears all eight alternating slots; their counters are reset only when
    // they are armed again.
    if (thread == 0)
    {
        for (auto& slot : g_alternating)
        {
            slot.thread.store(0);
        }
    }
}

void FailEverySecondAllocationOn(const std::vector<DWORD>& threads)
{
    for (size_t i = 0; i < g_alternating.size(); ++i)
    {
        // The old thread is cleared before its counter is zeroed, so it stops matching while the
        // count is reset; threads beyond the eighth are ignored.
        g_alternating[i].thread.store(0);
        g_alternating[i].allocations = 0;
        g_alternating[i].thread.store(i < threads.size() ? threads[i] : 0);
    }
}

std::vector<DWORD> ProcessThreads()
{
    std::vector<DWORD> threads;
    // The snapshot reports failure as INVALID_HANDLE_VALUE, like CreateFileW.
    UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    // A failed snapshot or an empty thread list gives an empty vector.
    if (!snapshot || !::Thread32First(snapshot.get(), &entry))
    {
        return threads;
    }
    do
    {
        // The snapshot holds threads of every process, so only this process's threads are kept.
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
        {
            threads.push_back(entry.th32ThreadID);
        }
    } while (::Thread32Next(snapshot.get(), &entry));
    return threads;
}

void* operator new(std::size_t size)
{
    const DWORD self = ::GetCurrentThreadId();
    if (Claim(g_failOn, self) || AlternateFails(self))
    {
        throw std::bad_alloc();
    }
    // Asking for at least one byte keeps new's rule that a zero-size request returns a usable
    // non-null pointer.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
    {
        throw std::bad_alloc();
    }
    return block;
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    // The size is ignored, because free needs none.
    std::free(block);
}

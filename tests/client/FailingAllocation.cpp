#include "client/FailingAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<DWORD> g_failOn{0};
} // namespace

void FailNextAllocationOn(DWORD thread)
{
    g_failOn.store(thread);
}

void* operator new(std::size_t size)
{
    DWORD armed = ::GetCurrentThreadId();
    if (g_failOn.load(std::memory_order_relaxed) == armed && g_failOn.compare_exchange_strong(armed, 0))
    {
        throw std::bad_alloc();
    }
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
    std::free(block);
}

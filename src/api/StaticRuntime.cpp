#include "api/StaticRuntime.h"

#include <cstdlib>

// The runtimes do not give back on FreeLibrary what they took: each of their
// internal locks holds a semaphore, the per-thread exception state sits behind
// a TLS slot, and the emergency exception pool holds about 73 KiB of the
// process heap. A host that frees the library and loads it again (a service
// whose updater replaces the file) would lose all of that every round, and run
// out of TLS slots after about a thousand. So the runtime's lock constructors
// are wrapped at link time and recorded, the per-thread exception state is
// kept here under a slot of our own, and everything is given back as the very
// last step of the module's unload, after every static destructor (the stream
// objects' destructors still ask for the exception state on their way out).
// When the process itself is ending nothing is done: the system takes it all
// back, and threads that held those locks may already be gone.

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's and the linker's own names
extern "C"
{
// The thread layer of the runtime (libgcc), reached through link-time wraps.
void __real___gthr_win32_mutex_init_function(void* mutex);
void __real___gthr_win32_recursive_mutex_init_function(void* mutex);
void __real___gthr_win32_mutex_destroy(void* mutex);
void __real___gthr_win32_recursive_mutex_destroy(void* mutex);

void __wrap___gthr_win32_mutex_init_function(void* mutex);
void __wrap___gthr_win32_recursive_mutex_init_function(void* mutex);
void __wrap___gthr_win32_mutex_destroy(void* mutex);
void __wrap___gthr_win32_recursive_mutex_destroy(void* mutex);

// The C++ ABI's per-thread exception state, provided here in place of the
// runtime's (which would take a TLS slot and a lock it never gives back).
void* __cxa_get_globals() noexcept;
void* __cxa_get_globals_fast() noexcept;
}

namespace __gnu_cxx
{
// libstdc++'s release of its emergency exception pool.
void __freeres() noexcept;
} // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace
{
// The runtime makes a handful of locks; what does not fit here is simply not
// given back.
constexpr LONG kRoom = 32;

// The runtime's locks that it has not destroyed itself. Entries are added
// from any thread and cleared when the runtime destroys a lock, so that
// nothing is closed twice.
class TakenLocks
{
public:
    void Add(void* lock) noexcept
    {
        const LONG at = ::InterlockedIncrement(&m_count) - 1;
        if (at < kRoom)
        {
            m_locks[at] = lock;
        }
    }

    void Remove(void* lock) noexcept
    {
        for (LONG i = 0; i < Size(); ++i)
        {
            ::InterlockedCompareExchangePointer(&m_locks[i], nullptr, lock);
        }
    }

    void ReleaseAll(void (*destroy)(void*)) noexcept
    {
        for (LONG i = 0; i < Size(); ++i)
        {
            if (void* lock = ::InterlockedExchangePointer(&m_locks[i], nullptr))
            {
                destroy(lock);
            }
        }
    }

private:
    LONG Size() const noexcept { return m_count < kRoom ? m_count : kRoom; }

    void* volatile m_locks[kRoom] = {};
    volatile LONG m_count = 0;
};

// Each thread's exception state (the ABI's caught-exception chain and
// uncaught count), in a block of the process heap behind one TLS slot. The
// blocks are also linked together, so that the unload can free those of host
// threads that are still running. The slot is taken when the module loads,
// and a load without one fails: one state shared by threads that throw at
// the same time corrupts both exceptions and brings the host down.
class ExceptionState
{
public:
    void AllocateSlot() noexcept { m_slot = ::TlsAlloc(); }
    bool HasSlot() const noexcept { return m_slot != TLS_OUT_OF_INDEXES; }

    void* ForThisThread() noexcept
    {
        if (!HasSlot())
        {
            // Only the loading thread gets here: the module is being refused
            // (DllMain fails the load), so no other thread ever runs its code.
            return &m_loaderOnly.state;
        }
        auto* block = static_cast<Block*>(::TlsGetValue(m_slot));
        if (block == nullptr)
        {
            block = static_cast<Block*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Block)));
            if (block == nullptr)
            {
                // An exception is already on its way and has nowhere to live;
                // borrowing another thread's state would corrupt both.
                ::RaiseFailFastException(nullptr, nullptr, 0);
            }
            Link(block);
            ::TlsSetValue(m_slot, block);
        }
        return &block->state;
    }

    void FreeThisThread() noexcept
    {
        if (!HasSlot())
        {
            return;
        }
        if (auto* block = static_cast<Block*>(::TlsGetValue(m_slot)))
        {
            ::TlsSetValue(m_slot, nullptr);
            Unlink(block);
            ::HeapFree(::GetProcessHeap(), 0, block);
        }
    }

    // Every block and the slot: no code of the module runs any more.
    void Release() noexcept
    {
        if (!HasSlot())
        {
            return;
        }
        ::TlsFree(m_slot);
        m_slot = TLS_OUT_OF_INDEXES;
        for (Block* block = m_first; block != nullptr;)
        {
            Block* next = block->next;
            ::HeapFree(::GetProcessHeap(), 0, block);
            block = next;
        }
        m_first = nullptr;
    }

private:
    struct Block
    {
        Block* previous;
        Block* next;
        // Larger than the ABI's record (a pointer and a count), whatever padding.
        void* state[4];
    };

    void Link(Block* block) noexcept
    {
        ::AcquireSRWLockExclusive(&m_lock);
        block->next = m_first;
        if (m_first != nullptr)
        {
            m_first->previous = block;
        }
        m_first = block;
        ::ReleaseSRWLockExclusive(&m_lock);
    }

    void Unlink(Block* block) noexcept
    {
        ::AcquireSRWLockExclusive(&m_lock);
        (block->previous != nullptr ? block->previous->next : m_first) = block->next;
        if (block->next != nullptr)
        {
            block->next->previous = block->previous;
        }
        ::ReleaseSRWLockExclusive(&m_lock);
    }

    DWORD m_slot = TLS_OUT_OF_INDEXES;
    SRWLOCK m_lock = SRWLOCK_INIT;
    Block* m_first = nullptr;
    Block m_loaderOnly = {};
};

TakenLocks g_mutexes;
TakenLocks g_recursiveMutexes;
ExceptionState g_exceptionState;
bool g_freedByHost = false;

void GiveBackRuntime()
{
    if (!g_freedByHost)
    {
        return;
    }
    g_exceptionState.Release();
    g_mutexes.ReleaseAll(&__real___gthr_win32_mutex_destroy);
    g_recursiveMutexes.ReleaseAll(&__real___gthr_win32_recursive_mutex_destroy);
    __gnu_cxx::__freeres();
}

// Runs before any other static constructor of the module, so the release is
// registered first and runs after every static destructor, and every later
// constructor already finds the exception state's slot.
__attribute__((constructor(101))) void PrepareRuntime()
{
    g_exceptionState.AllocateSlot();
    // Without the registration the runtime is simply not given back, as before.
    (void)std::atexit(&GiveBackRuntime);
}
} // namespace

void __wrap___gthr_win32_mutex_init_function(void* mutex)
{
    __real___gthr_win32_mutex_init_function(mutex);
    g_mutexes.Add(mutex);
}

void __wrap___gthr_win32_recursive_mutex_init_function(void* mutex)
{
    __real___gthr_win32_recursive_mutex_init_function(mutex);
    g_recursiveMutexes.Add(mutex);
}

void __wrap___gthr_win32_mutex_destroy(void* mutex)
{
    g_mutexes.Remove(mutex);
    __real___gthr_win32_mutex_destroy(mutex);
}

void __wrap___gthr_win32_recursive_mutex_destroy(void* mutex)
{
    g_recursiveMutexes.Remove(mutex);
    __real___gthr_win32_recursive_mutex_destroy(mutex);
}

void* __cxa_get_globals() noexcept
{
    return g_exceptionState.ForThisThread();
}

void* __cxa_get_globals_fast() noexcept
{
    return g_exceptionState.ForThisThread();
}

namespace StaticRuntime
{
bool ReadyForThreads() noexcept
{
    return g_exceptionState.HasSlot();
}

void NoteProcessDetach(LPVOID reserved) noexcept
{
    g_freedByHost = reserved == nullptr;
}

void NoteThreadDetach() noexcept
{
    g_exceptionState.FreeThisThread();
}
} // namespace StaticRuntime

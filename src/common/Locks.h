#pragma once

// Scoped guards for the two kinds of lock the runtime takes.

#include <windows.h>

// Holds a mutex for the guard's scope. A mutex whose previous owner died
// without releasing it (WAIT_ABANDONED) is owned all the same: the waiter
// gets it, and refusing it would stall every later writer. The wait's own
// result stays readable, for lines that tell an abandoned mutex from a free one.
class MutexLock
{
public:
    MutexLock(HANDLE mutex, DWORD timeoutMs) noexcept
    {
        if (mutex != nullptr)
        {
            m_wait = ::WaitForSingleObject(mutex, timeoutMs);
            if (m_wait == WAIT_OBJECT_0 || m_wait == WAIT_ABANDONED)
            {
                m_mutex = mutex;
            }
        }
    }

    ~MutexLock()
    {
        if (m_mutex != nullptr)
        {
            ::ReleaseMutex(m_mutex);
        }
    }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    bool Owned() const noexcept { return m_mutex != nullptr; }
    explicit operator bool() const noexcept { return Owned(); }
    // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, or WAIT_FAILED (also for a null mutex).
    DWORD WaitResult() const noexcept { return m_wait; }

private:
    HANDLE m_mutex = nullptr;
    DWORD m_wait = WAIT_FAILED;
};

class CriticalSection
{
public:
    CriticalSection() noexcept { ::InitializeCriticalSection(&m_section); }
    ~CriticalSection() { ::DeleteCriticalSection(&m_section); }

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() noexcept { ::EnterCriticalSection(&m_section); }
    void Leave() noexcept { ::LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

class CriticalSectionLock
{
public:
    explicit CriticalSectionLock(CriticalSection& section) noexcept : m_section(section) { m_section.Enter(); }
    ~CriticalSectionLock() { m_section.Leave(); }

    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& m_section;
};

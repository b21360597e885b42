#pragma once

// Scoped guards for the two kinds of lock the runtime takes.

#include <windows.h>

// Holds a mutex for the guard's scope. A mutex whose previous owner died
// without releasing it (WAIT_ABANDONED) is owned all the same: the waiter
// gets it, and refusing it would stall every later writer.
class MutexLock
{
public:
    MutexLock(HANDLE mutex, DWORD timeoutMs) noexcept
    {
        if (mutex != nullptr)
        {
            const DWORD wait = ::WaitForSingleObject(mutex, timeoutMs);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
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

private:
    HANDLE m_mutex = nullptr;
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

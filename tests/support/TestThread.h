// A std::thread stand-in for the tests. The library and everything linked
// with it are built with the win32 thread model, whose libstdc++ has no
// std::thread; this wraps a Win32 thread behind the same small interface the
// tests use (construct from a callable, joinable, join, move).
#pragma once

#include "common/Handles.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <process.h>
#include <utility>

namespace testsupport
{

class Thread
{
public:
    Thread() = default;

    template <typename Callable> explicit Thread(Callable&& body)
    {
        auto work = std::make_unique<std::function<void()>>(std::forward<Callable>(body));
        const uintptr_t handle = ::_beginthreadex(nullptr, 0, &Thread::Run, work.get(), 0, nullptr);
        if (handle != 0)
        {
            work.release();
            m_handle.reset(reinterpret_cast<HANDLE>(handle));
        }
    }

    Thread(Thread&& other) noexcept = default;

    Thread& operator=(Thread&& other) noexcept
    {
        if (this != &other)
        {
            join();
            m_handle = std::move(other.m_handle);
        }
        return *this;
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Unlike std::thread, a thread still running at destruction is waited
    // for: a failed assertion that skips a join must not end the test run.
    ~Thread() { join(); }

    bool joinable() const { return static_cast<bool>(m_handle); }

    void join()
    {
        if (m_handle)
        {
            ::WaitForSingleObject(m_handle.get(), INFINITE);
            m_handle.reset();
        }
    }

private:
    static unsigned __stdcall Run(void* parameter)
    {
        std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(parameter));
        (*work)();
        return 0;
    }

    UniqueHandle m_handle;
};

} // namespace testsupport

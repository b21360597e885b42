// GoogleTest's portability layer builds its Notification on std::mutex and
// std::condition_variable, which the win32-thread libstdc++ does not have.
// It lets a port supply its own (GTEST_HAS_NOTIFICATION_): this one is a
// manual-reset Win32 event. Force-included ahead of GoogleTest's headers.
#pragma once

#ifdef __cplusplus

#include <windows.h>

namespace testing
{
namespace internal
{

class Notification
{
public:
    Notification() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() { ::CloseHandle(m_event); }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { ::SetEvent(m_event); }
    void WaitForNotification() { ::WaitForSingleObject(m_event, INFINITE); }

private:
    HANDLE m_event;
};

} // namespace internal
} // namespace testing

#endif

#pragma once

// Files that another process holds open without delete sharing (a virus
// scanner, a search indexer): while the object lives, the module's deletes of
// names that begin with `prefix` fail with a sharing violation, and the names
// it tried are kept for the test.

#include "support/ImportHook.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport
{
class HeldFiles
{
public:
    explicit HeldFiles(std::wstring prefix, HMODULE module = nullptr)
        : m_hook("kernel32.dll", "DeleteFileW", reinterpret_cast<void*>(&Delete), module)
    {
        ::InitializeCriticalSection(&s_lock);
        s_prefix = std::move(prefix);
        s_refused.clear();
        s_original = reinterpret_cast<decltype(&::DeleteFileW)>(m_hook.Original());
        EXPECT_TRUE(m_hook.Hooked()) << "DeleteFileW is not imported by the module under test";
    }

    ~HeldFiles() { ::DeleteCriticalSection(&s_lock); }
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;

    // The names whose delete was refused, in call order.
    std::vector<std::wstring> Refused() const
    {
        ::EnterCriticalSection(&s_lock);
        std::vector<std::wstring> names = s_refused;
        ::LeaveCriticalSection(&s_lock);
        return names;
    }

private:
    static BOOL WINAPI Delete(LPCWSTR path)
    {
        if (path != nullptr && std::wstring(path).compare(0, s_prefix.size(), s_prefix) == 0)
        {
            ::EnterCriticalSection(&s_lock);
            s_refused.emplace_back(path);
            ::LeaveCriticalSection(&s_lock);
            ::SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        return s_original(path);
    }

    static inline CRITICAL_SECTION s_lock;
    static inline std::wstring s_prefix;
    static inline std::vector<std::wstring> s_refused;
    static inline decltype(&::DeleteFileW) s_original = nullptr;
    ImportHook m_hook;
};
} // namespace testsupport

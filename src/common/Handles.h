#pragma once

// One RAII owner per kind of handle the runtime uses. Each owner knows its own
// invalid value and closing call, cannot be copied, can be moved, and keeps the
// thread's last error intact across its own cleanup so that a caller can still
// read the error of the call that failed.

#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueResource
{
public:
    using pointer = typename Traits::pointer;

    UniqueResource() noexcept = default;
    explicit UniqueResource(pointer value) noexcept : m_value(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    UniqueResource(UniqueResource&& other) noexcept : m_value(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        if (this != &other)
        {
            reset(other.release());
        }
        return *this;
    }

    pointer get() const noexcept { return m_value; }
    bool is_valid() const noexcept { return m_value != Traits::Invalid(); }
    explicit operator bool() const noexcept { return is_valid(); }

    pointer release() noexcept { return std::exchange(m_value, Traits::Invalid()); }

    void reset(pointer value = Traits::Invalid()) noexcept
    {
        pointer old = std::exchange(m_value, value);
        if (old != Traits::Invalid())
        {
            const DWORD lastError = ::GetLastError();
            Traits::Close(old);
            ::SetLastError(lastError);
        }
    }

    // For out-parameters of creating calls: drops what is held first.
    pointer* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    pointer m_value = Traits::Invalid();
};

namespace handle_traits
{
// Events, mutexes, mappings, threads and processes: null means none.
struct Kernel
{
    using pointer = HANDLE;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer h) noexcept { ::CloseHandle(h); }
};

// CreateFileW reports failure with INVALID_HANDLE_VALUE, not null.
struct File
{
    using pointer = HANDLE;
    static pointer Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(pointer h) noexcept { ::CloseHandle(h); }
};

struct RegKey
{
    using pointer = HKEY;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer h) noexcept { ::RegCloseKey(h); }
};

struct Module
{
    using pointer = HMODULE;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer h) noexcept { ::FreeLibrary(h); }
};

struct MappedView
{
    using pointer = void*;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer p) noexcept { ::UnmapViewOfFile(p); }
};

struct LocalMemory
{
    using pointer = HLOCAL;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer p) noexcept { ::LocalFree(p); }
};

struct Sid
{
    using pointer = PSID;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer p) noexcept { ::FreeSid(p); }
};

struct ServiceHandle
{
    using pointer = SC_HANDLE;
    static pointer Invalid() noexcept { return nullptr; }
    static void Close(pointer h) noexcept { ::CloseServiceHandle(h); }
};
} // namespace handle_traits

using UniqueHandle = UniqueResource<handle_traits::Kernel>;
using UniqueFile = UniqueResource<handle_traits::File>;
using UniqueRegKey = UniqueResource<handle_traits::RegKey>;
using UniqueModule = UniqueResource<handle_traits::Module>;
using UniqueMappedView = UniqueResource<handle_traits::MappedView>;
using UniqueLocalMemory = UniqueResource<handle_traits::LocalMemory>;
using UniqueSid = UniqueResource<handle_traits::Sid>;
using UniqueServiceHandle = UniqueResource<handle_traits::ServiceHandle>;

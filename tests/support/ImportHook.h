#pragma once

// Redirects one system function, as one module imports it, for a scope: the
// runtime under test calls the system through its import table, so a test
// can answer in the system's place where Wine cannot play the part (file
// DACLs, a random source whose next value the test must know).

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace testsupport
{
// The slot of `module`'s import table (null: the executable) through which it
// calls `function` of `dll`; null when it does not import it by name.
inline void** FindImportSlot(const char* dll, const char* function, HMODULE module = nullptr)
{
    auto* base = reinterpret_cast<BYTE*>(module != nullptr ? module : ::GetModuleHandleW(nullptr));
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name != 0;
         ++entry)
    {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0)
        {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots)
        {
            if (!IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) &&
                std::strcmp(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name,
                            function) == 0)
            {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// Puts `replacement` in the slot for the object's life; the former target
// is back afterwards.
class ImportHook
{
public:
    ImportHook(const char* dll, const char* function, void* replacement, HMODULE module = nullptr)
        : m_slot(FindImportSlot(dll, function, module))
    {
        if (m_slot != nullptr)
        {
            m_original = *m_slot;
            m_hooked = Write(replacement);
        }
    }

    ~ImportHook()
    {
        if (m_hooked)
        {
            Write(m_original);
        }
    }

    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool Hooked() const { return m_hooked; }
    void* Original() const { return m_original; }

private:
    bool Write(void* value)
    {
        DWORD former = 0;
        if (!::VirtualProtect(m_slot, sizeof(*m_slot), PAGE_READWRITE, &former))
        {
            return false;
        }
        *m_slot = value;
        ::VirtualProtect(m_slot, sizeof(*m_slot), former, &former);
        return true;
    }

    void** m_slot;
    void* m_original = nullptr;
    bool m_hooked = false;
};

// The system random source (advapi32's RtlGenRandom, which the runtime draws
// its scratch names from) answers `value` to every 4-byte request while the
// object lives, so that a test knows the names about to be picked.
class FixedRandom
{
public:
    explicit FixedRandom(uint32_t value, HMODULE module = nullptr)
        : m_hook("advapi32.dll", "SystemFunction036", reinterpret_cast<void*>(&Answer), module)
    {
        s_value = value;
        EXPECT_TRUE(m_hook.Hooked()) << "RtlGenRandom is not imported by the module under test";
    }

    uint32_t Value() const { return s_value; }
    bool Hooked() const { return m_hook.Hooked(); }

private:
    static BOOLEAN WINAPI Answer(PVOID buffer, ULONG length)
    {
        const uint32_t value = s_value;
        auto* bytes = static_cast<BYTE*>(buffer);
        for (ULONG i = 0; i < length; ++i)
        {
            bytes[i] = reinterpret_cast<const BYTE*>(&value)[i % sizeof(value)];
        }
        return TRUE;
    }

    static inline std::atomic<uint32_t> s_value{0};
    ImportHook m_hook;
};
} // namespace testsupport

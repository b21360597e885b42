#pragma once

// The sizes of the blocks a library gives back to the C runtime while it is
// unloaded, in order. The library's import of free is redirected for good:
// after the unload there is no import table to restore.

#include "support/ImportHook.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport
{
class UnloadFrees
{
public:
    // Frees `module` (which must be its last reference) and returns the size
    // of every block it freed on the way out; empty when free was not found.
    static std::vector<size_t> FreeLibraryAndWatch(HMODULE module)
    {
        void** slot = FindImportSlot("msvcrt.dll", "free", module);
        if (slot == nullptr)
        {
            ::FreeLibrary(module);
            return {};
        }
        s_count = 0;
        s_original = reinterpret_cast<decltype(&std::free)>(*slot);
        DWORD former = 0;
        ::VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &former);
        *slot = reinterpret_cast<void*>(&Free);
        ::VirtualProtect(slot, sizeof(*slot), former, &former);
        ::FreeLibrary(module);
        const LONG count = s_count < kRoom ? s_count : kRoom;
        return std::vector<size_t>(s_sizes, s_sizes + count);
    }

private:
    static constexpr LONG kRoom = 65536;

    // No allocation in here: it runs inside the library's teardown.
    static void __cdecl Free(void* block)
    {
        if (block != nullptr)
        {
            const LONG at = ::InterlockedIncrement(&s_count) - 1;
            if (at < kRoom)
            {
                s_sizes[at] = _msize(block);
            }
        }
        s_original(block);
    }

    static inline decltype(&std::free) s_original = nullptr;
    static inline volatile LONG s_count = 0;
    static inline size_t s_sizes[kRoom] = {};
};

// The C++ runtime's emergency exception pool (about 73 KiB), given back by a
// library that carries the runtime when a host frees it.
inline bool IsExceptionPool(size_t size)
{
    return size > 70 * 1024 && size < 80 * 1024;
}

// The pool goes back after every static destructor of the library (which may
// still throw and catch): only the C runtime's own table of exit functions,
// freed once it has run them all, may follow.
inline void ExpectExceptionPoolLast(const std::vector<size_t>& sizes)
{
    ASSERT_GT(sizes.size(), 1u) << "the unload freed nothing of the library's state";
    const auto pool = std::find_if(sizes.begin(), sizes.end(), IsExceptionPool);
    ASSERT_NE(sizes.end(), pool) << "the exception pool was not given back";
    std::string after;
    for (auto it = pool + 1; it != sizes.end(); ++it)
    {
        after += std::to_string(*it) + " ";
    }
    EXPECT_LE(sizes.end() - pool - 1, 1) << "blocks freed after the pool, of sizes: " << after;
}
} // namespace testsupport

/*
 * Produces random GUID-shaped texts from a splitmix64 generator whose single atomic state is
 * seeded on first use from the performance counter, the process id and the tick count.
 */
#include "Ids.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace sim
{
const wchar_t kDefaultComputerId[] = L"5C1D7A3E-2F4B-4E8A-9B61-0D3C7F2A8E14";
const wchar_t kDefaultComputerName[] = L"DESKTOP-SIM";

namespace
{
std::atomic<uint64_t> g_state{0};

uint64_t Seed()
{
    LARGE_INTEGER counter = {};
    ::QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 40) ^
           ::GetTickCount64();
}

// splitmix64: every call advances one shared state, so threads never repeat.
uint64_t NextRandom()
{
    uint64_t expected = 0;
    // Seed() is evaluated on every call but stored only while the state is still zero; setting the
    // low bit keeps the stored seed itself non-zero.
    g_state.compare_exchange_strong(expected, Seed() | 1);
    uint64_t z = g_state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void AppendHex(std::wstring& text, uint64_t value, int digits)
{
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    // Writes exactly `digits` upper-case hex digits, most significant first: value 0xAB with 4
    // digits gives "00AB".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    {
        text.push_back(kDigits[(value >> shift) & 0xF]);
    }
}
} // namespace

std::wstring NewGuidText()
{
    const uint64_t high = NextRandom();
    const uint64_t low = NextRandom();
    std::wstring text;
    text.reserve(36);
    AppendHex(text, high >> 32, 8);
    text.push_back(L'-');
    AppendHex(text, (high >> 16) & 0xFFFF, 4);
    text.push_back(L'-');
    // The third group therefore always begins with 4 and the fourth with 8, 9, A or B, the version
    // and variant bits of a random GUID.
    AppendHex(text, 0x4000 | (high & 0x0FFF), 4);
    text.push_back(L'-');
    AppendHex(text, 0x8000 | ((low >> 48) & 0x3FFF), 4);
    text.push_back(L'-');
    AppendHex(text, low & 0xFFFFFFFFFFFFULL, 12);
    return text;
}
} // namespace sim

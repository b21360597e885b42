#pragma once

// What the soak driver and its host-process workers agree on: the seeded
// random source, how a seed is split per generation, process, round and
// thread, and the file names below the run's folder.

#include <windows.h>

#include <cstdint>
#include <string>

namespace soak
{
// splitmix64: tiny, fast, and every 64-bit seed gives a full-period stream, so
// any printed seed replays the same choices.
class Rng
{
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}

    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound); 0 for a bound of 0.
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
    uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
    bool Percent(uint32_t chance) { return Below(100) < chance; }

private:
    uint64_t m_state;
};

// A child seed that depends on every part of its path, so that changing the
// number of processes or threads leaves the other streams as they were.
inline uint64_t Derive(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0)
{
    Rng mix(seed ^ (a * 0xD6E8FEB86659FD93ull) ^ (b * 0xA0761D6478BD642Full) ^ (c * 0xE7037ED1A0B428DBull));
    mix.Next();
    return mix.Next();
}

inline uint64_t Now() { return ::GetTickCount64(); }

inline std::wstring ProcessFolder(const std::wstring& runFolder, unsigned generation, unsigned process)
{
    return runFolder + L"\\g" + std::to_wstring(generation) + L"p" + std::to_wstring(process);
}

// The accounts the soak names in the registry, so that the ledger check can
// tell the two token getters apart in the simulator's trace.
constexpr char kAccount1[] = "soak-account-1@example.com";
constexpr char kAccount2[] = "soak-account-2@example.com";
// Handed to client calls when a thread holds no token of its own.
constexpr wchar_t kOfflineToken[] = L"soak-offline-token-6b1f0c2e9d";

constexpr int kExitWatchdog = 3;
constexpr int kExitCrash = 4;
constexpr int kExitSetup = 5;
} // namespace soak

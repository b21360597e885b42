#pragma once

// What the robustness tests share: the process's handles, threads and private
// bytes, and the summary line of each area.

#include <windows.h>

#include <cstdint>
#include <string>

namespace robustness
{
struct Usage
{
    size_t handles = 0;
    size_t threads = 0;
    size_t privateBytes = 0;
};

Usage Measure();

// Waits a short while for handles and threads to fall back to `before`, as a
// thread that has just returned may still be leaving; the usage at the end.
Usage SettleTo(const Usage& before);

// TLS slots this process can still allocate. Takes every free slot for a
// moment, so call it only while no other thread may be allocating one.
size_t FreeTlsSlots();

// What grew from one measurement to the next.
struct Growth
{
    long long handles = 0;
    long long threads = 0;
    long long privateBytes = 0;

    // "N leaked handles, N leaked threads, N KiB private bytes growth"
    std::string Text() const;
};

// Settles to `before` and checks that neither handles nor threads grew, nor
// private bytes beyond the tolerance.
Growth ExpectNoGrowthSince(const Usage& before, size_t privateBytesTolerance);

// Appends one line to the file named by BRISKO_RELIABILITY_SUMMARY and shows it.
void Summarise(const std::string& line);
} // namespace robustness

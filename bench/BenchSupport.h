#pragma once

// Timing for the benchmarks. The machines are shared and noisy, so a path and
// its floor are timed in alternating batches of the same run and each figure
// is the median of the batches; only their ratio means anything.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench
{
inline double TicksPerMicrosecond()
{
    LARGE_INTEGER frequency = {};
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1e6;
}

inline int64_t Now()
{
    LARGE_INTEGER ticks = {};
    ::QueryPerformanceCounter(&ticks);
    return ticks.QuadPart;
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Microseconds per call of each operation: `batches` rounds, each timing
// `perBatch` calls of every operation in turn.
inline std::vector<double> CompareMedians(const std::vector<std::function<void()>>& operations, int batches,
                                          int perBatch)
{
    const double perMicrosecond = TicksPerMicrosecond();
    std::vector<std::vector<double>> samples(operations.size());
    for (const auto& operation : operations)
    {
        operation(); // warm-up
    }
    for (int batch = 0; batch < batches; ++batch)
    {
        for (size_t i = 0; i < operations.size(); ++i)
        {
            const int64_t start = Now();
            for (int call = 0; call < perBatch; ++call)
            {
                operations[i]();
            }
            samples[i].push_back(static_cast<double>(Now() - start) / perMicrosecond / perBatch);
        }
    }
    std::vector<double> medians;
    for (auto& set : samples)
    {
        medians.push_back(Median(std::move(set)));
    }
    return medians;
}

// One row of the table: id, what is measured, the path's and the floor's
// microseconds, their ratio and the goal. The script lays the rows out.
inline bool Row(const char* id, const std::string& what, double path, double floor, double goal)
{
    const double ratio = floor > 0.0 ? path / floor : 0.0;
    const bool met = ratio <= goal;
    std::fprintf(stderr, "ROW\t%s\t%s\t%.2f\t%.2f\t%.2fx\t<= %.1fx\t%s\n", id, what.c_str(), path, floor, ratio, goal,
                 met ? "met" : "MISSED");
    std::fflush(stderr);
    return met;
}

inline std::string Fixed(double value, int decimals = 1)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

inline void Info(const char* id, const std::string& text)
{
    std::fprintf(stderr, "INFO\t%s\t%s\n", id, text.c_str());
    std::fflush(stderr);
}
} // namespace bench

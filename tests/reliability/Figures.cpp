/*
 * Keeps running totals of the figures the hostile-region and hostile-JSON tests report, and prints
 * one summary line per area after the last test. RecordRegions and RecordJson add each test's
 * figures into one process-wide Totals reached through Run. A gtest environment registered during
 * static initialisation reads those totals in its TearDown and passes each line to AppendSummary.
 * Tests may record in any order and any number of times, because every field only grows.
 */
#include "Figures.h"

#include "Summary.h"

#include "common/ExCommon.h"

#include <gtest/gtest.h>

#include <sstream>

namespace reliability
{
namespace
{
struct Totals
{
    RegionFigures regions;
    uint64_t served = 0;
    bool regionsSeen = false;
    uint64_t jsonCases = 0;
    uint64_t jsonHandled = 0;
    uint64_t jsonDeepest = 0;
};

// A function-local static exists before any test records into it, whatever order the test files
// are initialised in.
Totals& Run()
{
    static Totals totals;
    return totals;
}

class SummaryWriter : public ::testing::Environment
{
public:
    // Reached only when the process survived every case.
    void TearDown() override
    {
        // The million-region test's child process carries this variable. Returning here keeps the
        // child's figures out of the summary, because the parent reads them back and records them
        // itself.
        if (!ExCommon::GetEnv(L"BRISKO_HOSTILE_CHILD").empty())
        {
            return;
        }
        const Totals& t = Run();
        // Any RecordRegions call sets this, so the line still prints when every recorded test had
        // zero cases.
        if (t.regionsSeen)
        {
            std::ostringstream line;
            line << "reliability: hostile-regions: " << t.regions.cases << " cases (" << t.served
                 << " through a served queue, the rest drained against a guard page), 0 crashes, " << t.regions.dropped
                 << " malformed batches dropped, " << t.regions.packetsWritten << " valid packets written, "
                 << t.regions.packetsLost << " lost, " << t.regions.packetsCorrupted << " corrupted, "
                 << t.regions.verdictMismatches << " wrong verdicts";
            AppendSummary(line.str());
        }
        // Each test counts at most one handled per case, so the subtraction below cannot wrap.
        if (t.jsonCases > 0)
        {
            std::ostringstream line;
            line << "reliability: hostile-json: " << t.jsonCases << " cases, 0 crashes, " << t.jsonHandled
                 << " failed or skipped as their reader must, " << (t.jsonCases - t.jsonHandled)
                 << " misread, nesting up to " << t.jsonDeepest << " levels";
            AppendSummary(line.str());
        }
    }
};

// gtest owns the environment from here on. The pointer is kept only so the call runs during static
// initialisation.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new SummaryWriter);
} // namespace

void RecordRegions(const RegionFigures& figures, uint64_t served)
{
    Totals& t = Run();
    t.regionsSeen = true;
    t.served += served;
    t.regions.cases += figures.cases;
    t.regions.dropped += figures.dropped;
    t.regions.delivered += figures.delivered;
    t.regions.packetsWritten += figures.packetsWritten;
    t.regions.packetsLost += figures.packetsLost;
    t.regions.packetsCorrupted += figures.packetsCorrupted;
    t.regions.verdictMismatches += figures.verdictMismatches;
}

void RecordJson(uint64_t cases, uint64_t handled, uint64_t deepest)
{
    Totals& t = Run();
    t.jsonCases += cases;
    t.jsonHandled += handled;
    // This is a maximum rather than a sum: a test that reports 0 leaves an earlier 1000000 in
    // place.
    t.jsonDeepest = std::max(t.jsonDeepest, deepest);
}
} // namespace reliability

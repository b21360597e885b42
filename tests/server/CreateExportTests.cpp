// How CreateServer and CreateClient make their instance: the same helper
// serves both, so it is driven here with an instance whose Init can succeed,
// fail or throw, and which counts what happened to it.

#include "api/ExportGuard.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace testsupport;

namespace
{
// Chosen per case through g_outcome, which FakeInstance::Init reads on every call.
enum class InitOutcome
{
    Ready,
    Fails,
    Throws,
};

// Reset before each case, so the expected counts are per case rather than cumulative.
struct Counts
{
    int deInits = 0;
    int destroyed = 0;
};

InitOutcome g_outcome = InitOutcome::Ready;
Counts g_counts;

struct FakeInstance
{
    ~FakeInstance() { ++g_counts.destroyed; }
    bool Init()
    {
        if (g_outcome == InitOutcome::Throws)
        {
            throw std::runtime_error("init broke");
        }
        return g_outcome == InitOutcome::Ready;
    }
    // Returns false, yet the failing cases still expect the instance destroyed, so a false DeInit
    // does not stop the release.
    bool DeInit()
    {
        ++g_counts.deInits;
        return false;
    }
};
} // namespace

TEST(CreateExport, AnInstanceWhoseInitFailsOrThrowsIsDeInitialisedAndReleased)
{
    const struct
    {
        const char* name;
        InitOutcome outcome;
        bool handed;
        int deInits;
        int destroyed;
    } cases[] = {
        {"ready", InitOutcome::Ready, true, 0, 0},
        {"init fails", InitOutcome::Fails, false, 1, 1},
        {"init throws", InitOutcome::Throws, false, 1, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_outcome = c.outcome;
        g_counts = Counts();
        LogCapture log(Logger::Instance().LogPath());

        // The throwing case expects exactly one log line joining the name given here with the
        // exception text, and nullptr as the result.
        FakeInstance* instance =
            GuardExport<FakeInstance*>(L"CreateFake", nullptr, [] { return CreateInitialised<FakeInstance>(); });

        EXPECT_EQ(c.handed, instance != nullptr);
        EXPECT_EQ(c.deInits, g_counts.deInits);
        EXPECT_EQ(c.destroyed, g_counts.destroyed);
        EXPECT_EQ(c.outcome == InitOutcome::Throws ? 1u : 0u,
                  CountContaining(log.NewLines(), L"CreateFake - exception: init broke"));
        // Only the ready case hands over an instance, and deleting nullptr does nothing; the
        // destroyed count this bumps is reset by the next case.
        delete instance;
    }
}

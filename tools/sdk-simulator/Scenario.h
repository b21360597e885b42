#pragma once

// The scenario file named by ZELNOR_SIM_SCENARIO scripts what each exported
// function returns. It is read again at every call, so a test may change it
// between calls; a changed content restarts the per-scenario counters. Without
// the variable, or with a file that cannot be read or parsed, every function
// behaves like a healthy SDK.
//
// A scenario that holds a "recording" (written by the SDK recorder) is played
// back call by call instead: each call of a function takes that function's
// next recorded call as its answer, and a call the recording holds no more
// entries for is unexpected.

#include "SimJson.h"

#include <windows.h>

#include <cstdint>
#include <memory>

namespace sim
{
struct LoadedScenario;

// What one call answers from: the function's member of the scenario, or its
// next recorded call when a recording is played.
class Answer
{
public:
    Answer(const rapidjson::Value* section, bool unexpected, double speed);

    const rapidjson::Value* Section() const { return m_section; }
    // The section's "code", 0 when absent.
    int32_t Code() const;
    // A recording holds no more calls of this function.
    bool Unexpected() const { return m_unexpected; }
    // The pace factor: delays are divided by it; 0 plays without delays.
    double Speed() const { return m_speed; }
    // A recorded call took "returnDelayMs" after its last event before it
    // returned; the replay waits as long (scaled), counted from `since`.
    void PaceReturn(ULONGLONG sinceTick) const;

private:
    const rapidjson::Value* m_section;
    bool m_unexpected;
    double m_speed;
};

class Scenario
{
public:
    static Scenario Load();

    // The function's member of the scenario, or null.
    const rapidjson::Value* Section(const char* function) const;
    // The function's "code", 0 when absent.
    int32_t Code(const char* function) const;
    // The answer of this call: takes the function's next recorded call when
    // a recording is played, else its member of the scenario.
    Answer Claim(const char* function) const;
    bool Replaying() const;

    // Index of this getSessionToken call among those made since the scenario
    // content last changed.
    static size_t ClaimTokenIndex();

private:
    explicit Scenario(std::shared_ptr<const LoadedScenario> loaded) : m_loaded(std::move(loaded)) {}

    std::shared_ptr<const LoadedScenario> m_loaded;
};

// Delays scaled by a pace factor; a fraction of a millisecond is carried to
// the next delay, so that many short delays keep their sum.
class Pacer
{
public:
    explicit Pacer(double speed) : m_speed(speed) {}
    void Wait(double delayMs);

private:
    double m_speed;
    double m_owedMs = 0.0;
};
} // namespace sim

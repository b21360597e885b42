#pragma once

// The scenario file named by ZELNOR_SIM_SCENARIO scripts what each exported
// function returns. It is read again at every call, so a test may change it
// between calls; a changed content restarts the per-scenario counters. Without
// the variable, or with a file that cannot be read or parsed, every function
// behaves like a healthy SDK.

#include "SimJson.h"

#include <cstdint>
#include <memory>

namespace sim
{
class Scenario
{
public:
    static Scenario Load();

    // The function's member of the scenario, or null.
    const rapidjson::Value* Section(const char* function) const;
    // The function's "code", 0 when absent.
    int32_t Code(const char* function) const;

    // Index of this getSessionToken call among those made since the scenario
    // content last changed.
    static size_t ClaimTokenIndex();

private:
    explicit Scenario(std::shared_ptr<const rapidjson::Document> document) : m_document(std::move(document)) {}

    std::shared_ptr<const rapidjson::Document> m_document;
};
} // namespace sim

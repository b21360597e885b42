#pragma once

// Figures gathered across the reliability tests of one run, printed as one
// summary line per area when the run ends.

#include "RegionFuzz.h"

#include <cstdint>

namespace reliability
{
// `served` of the cases went through a served queue rather than the drain seam.
void RecordRegions(const RegionFigures& figures, uint64_t served);

// `handled` of the cases ended as their reader must: read, skipped or refused.
void RecordJson(uint64_t cases, uint64_t handled, uint64_t deepest);
} // namespace reliability

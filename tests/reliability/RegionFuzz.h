#pragma once

// Seeded hostile queue regions run through the server's drain, each copy laid
// against an inaccessible page so that a read past its end faults.

#include "ipc/SMIPCKVR.h"

#include <cstdint>
#include <random>
#include <vector>

namespace reliability
{
struct RegionFigures
{
    uint64_t cases = 0;
    uint64_t dropped = 0;
    uint64_t delivered = 0;
    uint64_t packetsWritten = 0;
    uint64_t packetsLost = 0;
    uint64_t packetsCorrupted = 0;
    uint64_t verdictMismatches = 0;
};

// One crafted region and what a correct drain must make of it.
struct CraftedRegion
{
    std::vector<uint8_t> bytes;
    bool intact = false;
    std::vector<uint64_t> payloadSums;
};

// Builds the next region of the seeded sequence: a few valid items, then, in
// most cases, one to three hostile changes.
CraftedRegion CraftRegion(std::mt19937_64& random);

// The drain's verdict for a region, worked out independently of the product:
// the offsets of the items it must deliver, or false when the batch must go.
bool ExpectedItems(const uint8_t* region, uint64_t size, std::vector<uint64_t>& offsets);

uint64_t PayloadSum(const uint8_t* data, uint64_t size);

// Drains `count` regions of the sequence `seed` through DrainForTest, each
// copy ending on a guard page, and counts the outcome.
RegionFigures RunRegionCases(uint64_t seed, uint64_t count);
} // namespace reliability

// The queue server's walk over a region copy, held against a model of the
// layout written from the byte positions alone. The input is the copy itself,
// exactly as long as the fuzzer made it, so a read past its end is an
// AddressSanitizer report.

#include "FuzzCheck.h"

#include "ipc/wire/RegionWalk.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using wire::RegionVerdict;

uint64_t U64(const uint8_t* bytes, uint64_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
    {
        value = (value << 8) | bytes[at + static_cast<uint64_t>(i)];
    }
    return value;
}

// Offsets of the items to deliver, in order, and the verdict on the batch.
RegionVerdict Model(const uint8_t* region, uint64_t size, std::vector<uint64_t>& offsets)
{
    const uint64_t count = U64(region, 0);
    const uint64_t end = U64(region, 8);
    if (end < 16 || end > size)
    {
        return RegionVerdict::BadNextOffset;
    }
    uint64_t at = 16;
    for (uint64_t i = 0; i < count; ++i)
    {
        // The head must lie wholly inside the used bytes.
        if (at + 84 > end || at + 84 < at)
        {
            return RegionVerdict::ItemBeyondEnd;
        }
        const uint64_t dataSize = U64(region, at + 76);
        if (dataSize == 0)
        {
            return RegionVerdict::ZeroItemSize;
        }
        const uint32_t flag = static_cast<uint32_t>(region[at]) | static_cast<uint32_t>(region[at + 1]) << 8 |
                              static_cast<uint32_t>(region[at + 2]) << 16 | static_cast<uint32_t>(region[at + 3]) << 24;
        if (flag != 0xabcdffeeu)
        {
            return RegionVerdict::BadItemFlag;
        }
        bool terminated = false;
        for (uint64_t unit = at + 4; unit < at + 76; unit += 2)
        {
            terminated = terminated || (region[unit] == 0 && region[unit + 1] == 0);
        }
        if (!terminated)
        {
            return RegionVerdict::UnterminatedChannel;
        }
        if (dataSize > end - (at + 84))
        {
            return RegionVerdict::ItemSizeBeyondEnd;
        }
        offsets.push_back(at);
        at += 84 + dataSize;
    }
    return RegionVerdict::Intact;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < wire::kHeaderBytes)
    {
        return 0;
    }
    std::vector<uint64_t> expected;
    const RegionVerdict expectedVerdict = Model(data, size, expected);

    std::vector<uint64_t> walked;
    const RegionVerdict verdict =
        wire::WalkRegion(data, size, wire::ReadField<uint64_t>(data + wire::kItemCountAt),
                         wire::ReadField<uint64_t>(data + wire::kNextOffsetAt), [&](uint64_t at) {
                             walked.push_back(at);
                         });
    FUZZ_CHECK(verdict == expectedVerdict);
    // Items before a refused one are visited, then the whole batch goes.
    FUZZ_CHECK(walked == expected);
    for (uint64_t at : walked)
    {
        const uint64_t end = wire::ReadField<uint64_t>(data + wire::kNextOffsetAt);
        FUZZ_CHECK(at + wire::kItemHeaderBytes + wire::ReadField<uint64_t>(data + at + wire::kItemSizeAt) <= end);
    }
    return 0;
}

#pragma once

// The queue region as bytes, and the server's walk over a copy of it. Nothing
// here needs Windows: the layout is shared with processes built elsewhere, and
// the walk decides what a copy holds before any of it is delivered, so both
// are kept apart from the kernel objects around them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wire
{
// Region head: item count, then the offset where the next item goes.
constexpr uint64_t kHeaderBytes = 16;
constexpr size_t kItemCountAt = 0;
constexpr size_t kNextOffsetAt = 8;
// Item head: flag, a channel of UTF-16 units ending in a zero, the data size.
constexpr uint64_t kItemHeaderBytes = 84;
constexpr size_t kItemFlagAt = 0;
constexpr size_t kItemChannelAt = 4;
constexpr size_t kItemSizeAt = 76;
constexpr size_t kChannelUnits = 36;
constexpr uint32_t kItemFlag = 0xabcdffee;

// What a walk made of a copy. Every value but Intact drops the whole batch.
enum class RegionVerdict
{
    Intact,
    BadNextOffset,
    ItemBeyondEnd,
    ZeroItemSize,
    BadItemFlag,
    UnterminatedChannel,
    ItemSizeBeyondEnd,
};

// Fields are read by copy: items follow each other at any byte offset.
template <typename T> T ReadField(const uint8_t* at) noexcept
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// Checks one item head at `offset` within the used bytes [0, end).
inline RegionVerdict CheckItem(const uint8_t* copy, uint64_t offset, uint64_t end) noexcept
{
    if (offset > end || end - offset < kItemHeaderBytes)
    {
        return RegionVerdict::ItemBeyondEnd;
    }
    const uint8_t* item = copy + offset;
    const uint64_t size = ReadField<uint64_t>(item + kItemSizeAt);
    if (size == 0)
    {
        return RegionVerdict::ZeroItemSize;
    }
    if (ReadField<uint32_t>(item + kItemFlagAt) != kItemFlag)
    {
        return RegionVerdict::BadItemFlag;
    }
    // Readers take the channel as a terminated text: one without a terminator
    // would lead them into the size field and the data.
    bool terminated = false;
    for (size_t unit = 0; unit < kChannelUnits && !terminated; ++unit)
    {
        terminated = ReadField<uint16_t>(item + kItemChannelAt + 2 * unit) == 0;
    }
    if (!terminated)
    {
        return RegionVerdict::UnterminatedChannel;
    }
    if (size > end - offset - kItemHeaderBytes)
    {
        return RegionVerdict::ItemSizeBeyondEnd;
    }
    return RegionVerdict::Intact;
}

// Walks `itemCount` items of a region copy of `size` bytes whose used part
// ends at `nextOffset`, calling `visit(offset)` for each item in order. Never
// reads outside [0, nextOffset), whatever the head and the items claim; each
// item takes at least one byte more than its head, so a huge count ends the
// walk at the end of the data.
template <typename Visit>
RegionVerdict WalkRegion(const uint8_t* copy, uint64_t size, uint64_t itemCount, uint64_t nextOffset, Visit&& visit)
{
    if (nextOffset < kHeaderBytes || nextOffset > size)
    {
        return RegionVerdict::BadNextOffset;
    }
    uint64_t offset = kHeaderBytes;
    for (uint64_t i = 0; i < itemCount; ++i)
    {
        const RegionVerdict verdict = CheckItem(copy, offset, nextOffset);
        if (verdict != RegionVerdict::Intact)
        {
            return verdict;
        }
        visit(offset);
        offset += kItemHeaderBytes + ReadField<uint64_t>(copy + offset + kItemSizeAt);
    }
    return RegionVerdict::Intact;
}
} // namespace wire

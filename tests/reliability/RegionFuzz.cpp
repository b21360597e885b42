/*
 * Builds seeded queue regions of back-to-back items, most of them then damaged, and checks how the
 * product's drain treats each one. CraftRegion lays valid items after the header, may break an
 * item, the item count or the end offset, and writes count and end into the header last.
 * ExpectedItems parses the same bytes on its own to decide which item offsets a correct drain
 * delivers, or that the whole batch must be dropped. RunRegionCases copies each region so its last
 * byte sits against a no-access page and drains it through a probe subclass that captures the
 * delivered list. Check then tallies verdict mismatches and, for intact regions only, packets
 * written, lost and corrupted, matched by payload sum.
 */
#include "RegionFuzz.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace reliability
{
namespace
{
constexpr uint64_t kHeader = SMIPCKVR::kHeaderBytes;
constexpr uint64_t kItemHead = SMIPCKVR::kItemHeaderBytes;
constexpr uint64_t kMaxRegion = 65536;
// Byte offsets inside an item header: a 32-bit flag at 0, 16-bit channel units from 4, and the
// 64-bit payload size at 76.
constexpr size_t kFlagAt = 0;
constexpr size_t kChannelAt = 4;
constexpr size_t kSizeAt = 76;

// Bounds-checked write: a field that would reach past the vector is skipped whole, so an item cut
// by the region end keeps zeros there. Testing offset <= size before subtracting avoids the wrap
// that offset + sizeof(T) could cause.
template <typename T> void Put(std::vector<uint8_t>& bytes, uint64_t offset, T value)
{
    if (offset <= bytes.size() && bytes.size() - offset >= sizeof(T))
    {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
}

// Unchecked read through memcpy, so unaligned offsets are fine; the caller must keep offset +
// sizeof(T) inside the buffer.
template <typename T> T Get(const uint8_t* bytes, uint64_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// Inclusive uniform draw that accepts reversed bounds: Pick(r, 5, 2) draws from 2..5, which keeps
// callers whose lower bound can pass the upper one working.
uint64_t Pick(std::mt19937_64& random, uint64_t low, uint64_t high)
{
    return low <= high ? std::uniform_int_distribution<uint64_t>(low, high)(random)
                       : std::uniform_int_distribution<uint64_t>(high, low)(random);
}

uint64_t RegionSize(std::mt19937_64& random)
{
    // One draw in ten gives a tiny region up to 200 bytes, one in ten anything up to kMaxRegion,
    // two in ten up to 8192, and the other six the default size.
    switch (Pick(random, 0, 9))
    {
    case 0:
        return Pick(random, kHeader, 200);
    case 1:
        return Pick(random, kHeader, kMaxRegion);
    case 2:
    case 3:
        return Pick(random, kHeader, 8192);
    default:
        return SMIPCKVR::kDefaultSize;
    }
}

// A valid item at `offset`, cut where the region ends. False when nothing of
// it fitted.
bool AddItem(std::mt19937_64& random, std::vector<uint8_t>& bytes, uint64_t offset, uint64_t& size, uint64_t& sum)
{
    // Never zero; one item in eight gets up to 2000 bytes, which often runs past a small region.
    size = Pick(random, 0, 7) == 0 ? Pick(random, 1, 2000) : Pick(random, 1, 160);
    Put<uint32_t>(bytes, offset + kFlagAt, SMIPCKVR::kItemFlag);
    // At most kChannelUnits - 1 nonzero units, so the last unit is always zero and the item
    // carries the terminator ExpectedItems requires.
    const uint64_t channelUnits = Pick(random, 0, SMIPCKVR::kChannelUnits - 1);
    for (uint64_t unit = 0; unit < SMIPCKVR::kChannelUnits; ++unit)
    {
        const uint16_t value = unit < channelUnits ? static_cast<uint16_t>(Pick(random, 1, 0xFFFF)) : 0;
        Put<uint16_t>(bytes, offset + kChannelAt + 2 * unit, value);
    }
    Put<uint64_t>(bytes, offset + kSizeAt, size);
    const uint64_t data = offset + kItemHead;
    // Payload bytes that fall beyond the region are not written.
    for (uint64_t i = 0; i < size && data + i < bytes.size(); ++i)
    {
        bytes[data + i] = static_cast<uint8_t>(random());
    }
    // The sum is only set when the whole payload fits; for a cut item the caller's value stays as
    // it was.
    if (data + size <= bytes.size())
    {
        sum = PayloadSum(bytes.data() + data, size);
    }
    return offset < bytes.size();
}

uint64_t HostileSize(std::mt19937_64& random, uint64_t offset, uint64_t size)
{
    // Every entry is built on each call, left to right, so the random draws consumed do not depend
    // on which one is picked and a seed replays exactly. ~0ull - kItemHead + 1 and 0 - offset -
    // kItemHead + k make offset + kItemHead + size wrap round to 0 or to the small value k; size +
    // 1 is one byte too long.
    const uint64_t choices[] = {0,
                                1ull << 63,
                                ~0ull,
                                ~0ull - kItemHead + 1,
                                0ull - offset - kItemHead + Pick(random, 0, 64),
                                size + 1,
                                size + Pick(random, 2, 100000),
                                random()};
    return choices[Pick(random, 0, std::size(choices) - 1)];
}

uint64_t HostileCount(std::mt19937_64& random, uint64_t count)
{
    // count + 1 claims one item more than was written; 0 claims none while items are present.
    const uint64_t choices[] = {count + 1, count + Pick(random, 2, 1000), ~0ull, 1ull << 63, random(), 0};
    return choices[Pick(random, 0, std::size(choices) - 1)];
}

uint64_t HostileNextOffset(std::mt19937_64& random, uint64_t regionSize, uint64_t end)
{
    // Targets past the region, inside the header, up to 90 bytes short of the real end (cutting
    // into the last item but never below the header, or 0 when end is the header), anywhere from
    // end to the region size, or random.
    const uint64_t choices[] = {regionSize + 1,
                                regionSize + Pick(random, 2, 1ull << 40),
                                ~0ull,
                                Pick(random, 0, kHeader - 1),
                                end > kHeader ? end - Pick(random, 1, std::min<uint64_t>(end - kHeader, 90)) : 0,
                                Pick(random, end, regionSize),
                                random()};
    return choices[Pick(random, 0, std::size(choices) - 1)];
}

void BreakItem(std::mt19937_64& random, std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size)
{
    switch (Pick(random, 0, 3))
    {
    case 0:
        // XOR with a nonzero 32-bit value always changes the flag.
        Put<uint32_t>(bytes, offset + kFlagAt, static_cast<uint32_t>(SMIPCKVR::kItemFlag ^ Pick(random, 1, ~0u)));
        break;
    case 1:
        // Every unit becomes nonzero, so the item loses its terminator.
        for (uint64_t unit = 0; unit < SMIPCKVR::kChannelUnits; ++unit)
        {
            Put<uint16_t>(bytes, offset + kChannelAt + 2 * unit, static_cast<uint16_t>(Pick(random, 1, 0xFFFF)));
        }
        break;
    // Cases 2 and 3 both land here, so half the breaks are a hostile size.
    default:
        Put<uint64_t>(bytes, offset + kSizeAt, HostileSize(random, offset, size));
        break;
    }
}

// Pages of copy space followed by one page nothing may touch.
class GuardedBuffer
{
public:
    GuardedBuffer()
    {
        SYSTEM_INFO info = {};
        ::GetSystemInfo(&info);
        m_page = info.dwPageSize;
        // The copy space is kMaxRegion rounded up to whole pages; with 4096-byte pages that is
        // exactly 16 pages, and the guard page follows it.
        m_space = (kMaxRegion + m_page - 1) / m_page * m_page;
        m_base =
            static_cast<uint8_t*>(::VirtualAlloc(nullptr, m_space + m_page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD previous = 0;
        MEMORY_BASIC_INFORMATION guard = {};
        // The guard is confirmed with VirtualQuery; if protecting or confirming fails, the memory
        // is released and Valid() reports false.
        if (m_base != nullptr &&
            (!::VirtualProtect(m_base + m_space, m_page, PAGE_NOACCESS, &previous) ||
             ::VirtualQuery(m_base + m_space, &guard, sizeof(guard)) == 0 || guard.Protect != PAGE_NOACCESS))
        {
            Release();
        }
    }
    ~GuardedBuffer() { Release(); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    bool Valid() const { return m_base != nullptr; }
    // Room for `size` bytes that ends right at the guard page.
    uint8_t* EndingAtGuard(uint64_t size) const { return m_base + m_space - size; }

private:
    void Release()
    {
        if (m_base != nullptr)
        {
            ::VirtualFree(m_base, 0, MEM_RELEASE);
            m_base = nullptr;
        }
    }

    // Overwritten by the page size the constructor reads.
    uint64_t m_page = 4096;
    uint64_t m_space = 0;
    uint8_t* m_base = nullptr;
};

// Keeps the last list the drain hands to OnItemsReceived; its pointers point into the drained
// copy, which Check relies on.
class DrainProbe : public SMIPCKVR
{
public:
    ~DrainProbe() { Close(); }
    ItemList received;

protected:
    void OnItemsReceived(const ItemList& items) override { received = items; }
};

// Compares the drain's outcome with ExpectedItems run on the same bytes, then counts packets for
// intact regions only.
void Check(const CraftedRegion& region, const uint8_t* copy, bool kept, const SMIPCKVR::ItemList& received,
           RegionFigures& figures)
{
    const uint64_t size = region.bytes.size();
    std::vector<uint64_t> offsets;
    // Parsed from the copy the drain saw, so delivered pointers and expected offsets share one
    // base.
    const bool expected = ExpectedItems(copy, size, offsets);
    const bool deliveredExpected = expected && !offsets.empty();
    std::vector<uint64_t> got;
    for (const ItemProperties* item : received)
    {
        const auto* at = reinterpret_cast<const uint8_t*>(item);
        got.push_back(static_cast<uint64_t>(at - copy));
    }
    // A drain that keeps the batch but delivers nothing counts as not delivered, matching an
    // expected verdict with no items.
    const bool delivered = kept && !received.empty();
    // Any difference counts: a batch kept or dropped against the verdict, delivery against the
    // verdict, or other item offsets than expected.
    if (kept != expected || delivered != deliveredExpected || (delivered && got != offsets))
    {
        ++figures.verdictMismatches;
    }
    figures.dropped += kept ? 0 : 1;
    figures.delivered += delivered ? 1 : 0;
    // Damaged regions have their sums cleared in CraftRegion, so only intact ones have packets to
    // follow.
    if (!region.intact)
    {
        return;
    }
    figures.packetsWritten += region.payloadSums.size();
    const size_t arrived = delivered ? received.size() : 0;
    // Extra delivered items are not counted; for example 3 written and 1 arrived gives 2 lost.
    figures.packetsLost += region.payloadSums.size() - std::min(arrived, region.payloadSums.size());
    for (size_t i = 0; i < std::min(arrived, region.payloadSums.size()); ++i)
    {
        if (PayloadSum(SMIPCKVR::ItemData(received[i]), received[i]->size) != region.payloadSums[i])
        {
            ++figures.packetsCorrupted;
        }
    }
}
} // namespace

// Each byte is XORed in and the running value multiplied by a fixed 64-bit constant, wrapping
// modulo 2^64; the final XOR with the length separates inputs that hash alike but differ in
// length. Zero bytes give the start value unchanged.
uint64_t PayloadSum(const uint8_t* data, uint64_t size)
{
    uint64_t sum = 1469598103934665603ull;
    for (uint64_t i = 0; i < size; ++i)
    {
        sum = (sum ^ data[i]) * 1099511628211ull;
    }
    return sum ^ size;
}

CraftedRegion CraftRegion(std::mt19937_64& random)
{
    CraftedRegion region;
    // The region starts zeroed, so the header and any item fields Put skipped read as 0.
    region.bytes.assign(RegionSize(random), 0);
    std::vector<std::pair<uint64_t, uint64_t>> items;
    uint64_t offset = kHeader;
    const uint64_t wanted = Pick(random, 0, 6);
    bool cut = false;
    // Items follow each other from the end of the header; zero to six are tried, stopping once the
    // region is full.
    for (uint64_t i = 0; i < wanted && offset < region.bytes.size(); ++i)
    {
        uint64_t size = 0;
        uint64_t sum = 0;
        AddItem(random, region.bytes, offset, size, sum);
        // An item that does not fit whole is neither recorded nor summed; it ends the loop.
        if (offset + kItemHead + size > region.bytes.size())
        {
            cut = true;
            break;
        }
        items.emplace_back(offset, size);
        region.payloadSums.push_back(sum);
        offset += kItemHead + size;
    }
    uint64_t count = items.size();
    // The end offset is kept within the region.
    uint64_t end = offset > region.bytes.size() ? region.bytes.size() : offset;
    if (cut)
    {
        // The cut item is counted and the data claimed to its end of the region.
        ++count;
        end = region.bytes.size();
    }
    // Only uncut regions qualify, and one in four of those stays untouched.
    region.intact = !cut && Pick(random, 0, 3) == 0;
    if (!region.intact)
    {
        for (uint64_t change = Pick(random, 1, 3); change > 0; --change)
        {
            const uint64_t what = Pick(random, 0, 4);
            // With no items, choices 0 and 1 match no other test and fall through to the
            // trailing-bytes branch.
            if (what <= 1 && !items.empty())
            {
                const auto& item = items[Pick(random, 0, items.size() - 1)];
                BreakItem(random, region.bytes, item.first, item.second);
            }
            else if (what == 2)
            {
                count = HostileCount(random, count);
            }
            else if (what == 3)
            {
                end = HostileNextOffset(random, region.bytes.size(), end);
            }
            else
            {
                // Writers would never leave random bytes behind the last item.
                for (uint64_t i = end; i < region.bytes.size() && i < end + 200; ++i)
                {
                    region.bytes[i] = static_cast<uint8_t>(random());
                }
                count += Pick(random, 1, 3);
                // If end already lies past the region, the fill loop does nothing and Pick swaps
                // its bounds.
                end = Pick(random, end, region.bytes.size());
            }
        }
        // A damaged region has no packets that must arrive.
        region.payloadSums.clear();
    }
    // Count and end go in last, so the hostile values overwrite whatever the item loop implied.
    Put<uint64_t>(region.bytes, 0, count);
    Put<uint64_t>(region.bytes, 8, end);
    return region;
}

// The end must lie between the header and the region size, and each claimed item must fit before
// it, have a nonzero size, the item flag and a zero channel unit.
bool ExpectedItems(const uint8_t* region, uint64_t size, std::vector<uint64_t>& offsets)
{
    const uint64_t count = Get<uint64_t>(region, 0);
    const uint64_t end = Get<uint64_t>(region, 8);
    if (end < kHeader || end > size)
    {
        return false;
    }
    uint64_t offset = kHeader;
    // A huge count cannot loop long: each item moves offset forward by at least kItemHead + 1
    // bytes, and once it reaches end the header check fails. With 2 real items and count 3, the
    // third pass finds end - offset == 0 and returns false.
    for (uint64_t i = 0; i < count; ++i)
    {
        // offset <= end is tested first so end - offset cannot wrap; the size test below subtracts
        // for the same reason and never adds a hostile size.
        if (offset > end || end - offset < kItemHead)
        {
            return false;
        }
        const uint64_t itemSize = Get<uint64_t>(region, offset + kSizeAt);
        bool terminated = false;
        for (uint64_t unit = 0; unit < SMIPCKVR::kChannelUnits && !terminated; ++unit)
        {
            terminated = Get<uint16_t>(region, offset + kChannelAt + 2 * unit) == 0;
        }
        if (itemSize == 0 || Get<uint32_t>(region, offset + kFlagAt) != SMIPCKVR::kItemFlag || !terminated ||
            itemSize > end - offset - kItemHead)
        {
            return false;
        }
        offsets.push_back(offset);
        offset += kItemHead + itemSize;
    }
    return true;
}

RegionFigures RunRegionCases(uint64_t seed, uint64_t count)
{
    RegionFigures figures;
    // One guarded buffer is reused for every case.
    GuardedBuffer buffer;
    if (!buffer.Valid())
    {
        // Without the guard page no case runs, and the figures report a mismatch so the run cannot
        // pass silently.
        figures.verdictMismatches = 1;
        return figures;
    }
    std::mt19937_64 random(seed);
    DrainProbe probe;
    for (uint64_t i = 0; i < count; ++i)
    {
        const CraftedRegion region = CraftRegion(random);
        // The region's last byte lies right before the guard page, so a read one byte past it
        // faults.
        uint8_t* copy = buffer.EndingAtGuard(region.bytes.size());
        std::memcpy(copy, region.bytes.data(), region.bytes.size());
        // Cleared so a drain that delivers nothing does not leave the previous case's list behind.
        probe.received.clear();
        const bool kept = probe.DrainForTest(copy, region.bytes.size());
        Check(region, copy, kept, probe.received, figures);
        ++figures.cases;
    }
    return figures;
}
} // namespace reliability

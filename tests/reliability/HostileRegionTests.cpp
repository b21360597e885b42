// Queue regions no valid writer leaves behind, through the server's drain:
// crafted cases with their log lines, a logged seeded sample, a million seeded
// regions in a quiet child process, and crafted regions under a served queue.

#include "Figures.h"
#include "RegionFuzz.h"

#include "common/ExCommon.h"
#include "common/Locks.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>

using namespace reliability;
using testsupport::LogCapture;

namespace
{
// The child test runs this many seeded regions. Its figures come back through a file.
constexpr uint64_t kMillion = 1000000;
constexpr uint64_t kLoggedCases = 3000;
constexpr uint64_t kServedCases = 300;
// The crafted regions must match the served queue's mapping size, because ForeignRegion maps and
// writes exactly this many bytes.
constexpr uint64_t kServedSize = SMIPCKVR::kDefaultSize;
constexpr wchar_t kChildVariable[] = L"BRISKO_HOSTILE_CHILD";

std::wstring LogPath()
{
    return Logger::Instance().LogPath();
}

// Builds one item as the drain reads it. The flag takes 4 bytes, then up to 36 wide characters of
// channel take 72 bytes and end at 76, the 8-byte size ends at 84, and the data follows.
std::vector<uint8_t> Item(uint32_t flag, const std::wstring& channel, uint64_t size, const std::string& data)
{
    std::vector<uint8_t> bytes(SMIPCKVR::kItemHeaderBytes + data.size(), 0);
    std::memcpy(bytes.data(), &flag, 4);
    // Channels longer than 36 characters are cut to fill the field, leaving no terminator; the
    // unterminated case relies on this.
    std::memcpy(bytes.data() + 4, channel.data(), std::min<size_t>(channel.size(), 36) * 2);
    std::memcpy(bytes.data() + 76, &size, 8);
    std::memcpy(bytes.data() + 84, data.data(), data.size());
    return bytes;
}

// Builds a region whose header holds the item count at byte 0 and the next-write offset at byte 8,
// with items packed from byte 16.
std::vector<uint8_t> Region(uint64_t count, uint64_t next, const std::vector<std::vector<uint8_t>>& items,
                            uint64_t size = kServedSize)
{
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &count, 8);
    std::memcpy(bytes.data() + 8, &next, 8);
    size_t offset = 16;
    for (const auto& item : items)
    {
        // Items that run past the region are truncated, but the offset still advances by the full
        // item size. Later items then land nowhere rather than overwriting the region's end.
        const size_t fits = std::min(item.size(), bytes.size() - std::min(offset, bytes.size()));
        std::memcpy(bytes.data() + offset, item.data(), fits);
        offset += item.size();
    }
    return bytes;
}

// A server that records each delivered batch as a list of item texts.
class Recorder : public SMIPCKVR
{
public:
    ~Recorder() { Close(); }
    // Returns a copy taken under the lock, so the test thread reads a consistent list while
    // callbacks append to it.
    std::vector<std::vector<std::wstring>> Batches()
    {
        CriticalSectionLock guard(m_lock);
        return m_batches;
    }

protected:
    void OnItemsReceived(const ItemList& items) override
    {
        std::vector<std::wstring> texts;
        for (const ItemProperties* item : items)
        {
            texts.push_back(ItemUnits(item));
        }
        CriticalSectionLock guard(m_lock);
        m_batches.push_back(std::move(texts));
    }

private:
    CriticalSection m_lock;
    std::vector<std::vector<std::wstring>> m_batches;
};

class Writer : public SMIPCKVR
{
public:
    ~Writer() { Close(); }

protected:
    void OnItemsReceived(const ItemList&) override {}
};

// Polls every 5 ms and makes one last check after the timeout, so a condition that becomes true at
// the deadline still counts.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs = 5000)
{
    for (DWORD waited = 0; waited < timeoutMs; waited += 5)
    {
        if (condition())
        {
            return true;
        }
        ::Sleep(5);
    }
    return condition();
}

// Returns the text after "name=" on the first line that starts with it, or an empty string when no
// such line exists.
std::string Figure(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind(name + "=", 0) == 0)
        {
            return line.substr(name.size() + 1);
        }
    }
    return std::string();
}

// The served queue's region, opened from outside the queue class.
class ForeignRegion
{
public:
    // Opens the queue's named mapping, mutex and event. CreateMutexW opens the existing mutex when
    // one already has this name.
    explicit ForeignRegion(const std::wstring& queue)
        : m_mapping(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, (L"Global\\" + queue).c_str())),
          m_mutex(::CreateMutexW(nullptr, FALSE, (L"Global\\Mutex_" + queue).c_str())),
          m_event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Global\\Event_" + queue).c_str()))
    {
        if (m_mapping)
        {
            m_view.reset(::MapViewOfFile(m_mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kServedSize));
        }
    }

    bool Valid() const { return m_view && m_mutex && m_event; }

    // The copy runs under the queue's mutex. The event is set after the lock is released, to wake
    // the server's drain.
    void Craft(const std::vector<uint8_t>& bytes)
    {
        {
            MutexLock lock(m_mutex.get(), 5000);
            std::memcpy(m_view.get(), bytes.data(), bytes.size());
        }
        ::SetEvent(m_event.get());
    }

    // An empty region has a count of 0 and a next offset of 16, just past the header.
    bool Drained()
    {
        MutexLock lock(m_mutex.get(), 5000);
        uint64_t header[2];
        std::memcpy(header, m_view.get(), sizeof(header));
        return header[0] == 0 && header[1] == 16;
    }

private:
    UniqueHandle m_mapping;
    UniqueMappedView m_view;
    UniqueHandle m_mutex;
    UniqueHandle m_event;
};
} // namespace

TEST(HostileRegions, CraftedRegionsAreDroppedWithTheirLogLines)
{
    const std::string payload = "{\"p\":1}";
    const auto good = Item(SMIPCKVR::kItemFlag, L"chan", payload.size(), payload);
    // The byte just past one well-formed item at offset 16. Cases give this as their next offset
    // so the header claims exactly one item's worth of data.
    const uint64_t goodEnd = 16 + good.size();
    const std::wstring unterminated(36, L'c');
    const std::wstring nullItem = L"SMIPCKVR::Read: NULL Item Property.";
    const std::wstring badOffset = L"SMIPCKVR::Read: Invalid next offset ";
    const struct
    {
        const char* name;
        std::vector<uint8_t> region;
        std::wstring itemLine;
    } cases[] = {
        {"size 0", Region(1, goodEnd, {Item(SMIPCKVR::kItemFlag, L"c", 0, payload)}),
         L"GetItemProperties: Invalid Item Size."},
        {"size 2^63", Region(1, goodEnd, {Item(SMIPCKVR::kItemFlag, L"c", 1ull << 63, payload)}),
         L"Item Size beyond the end of the data."},
        {"size 2^64-1", Region(1, goodEnd, {Item(SMIPCKVR::kItemFlag, L"c", ~0ull, payload)}),
         L"Item Size beyond the end of the data."},
        {"offset plus size wraps", Region(1, goodEnd, {Item(SMIPCKVR::kItemFlag, L"c", 0ull - 16 - 84, payload)}),
         L"Item Size beyond the end of the data."},
        {"item count far beyond the data", Region(1000000, goodEnd, {good}), L"Item beyond the end of the data."},
        {"next offset beyond the region", Region(1, kServedSize + 1, {good}), badOffset},
        {"next offset 2^64-1", Region(1, ~0ull, {good}), badOffset},
        {"channel without terminator",
         Region(2, goodEnd + good.size(), {good, Item(SMIPCKVR::kItemFlag, unterminated, payload.size(), payload)}),
         L"GetItemProperties: Invalid Item Channel."},
        {"wrong flag", Region(1, goodEnd, {Item(0xabcdfffe, L"c", payload.size(), payload)}),
         L"GetItemProperties: Invalid Item Flag."},
        {"item cut by the end of the region", Region(1, 100, {good}, 100), L"Item Size beyond the end of the data."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // DrainForTest takes a mutable pointer, so each case drains a fresh copy of its region.
        std::vector<uint8_t> copy = c.region;
        Writer server;
        LogCapture log(LogPath());
        EXPECT_FALSE(server.DrainForTest(copy.data(), copy.size()));
        const std::vector<std::wstring> lines = log.NewLines();
        EXPECT_EQ(1u, testsupport::CountContaining(lines, c.itemLine));
        // A bad next offset is rejected before any item is read, so only the other cases also log
        // the NULL item line.
        if (c.itemLine != badOffset)
        {
            EXPECT_EQ(1u, testsupport::CountContaining(lines, nullItem));
        }
    }
}

TEST(HostileRegions, SeededSampleLogsEveryDroppedBatch)
{
    LogCapture log(LogPath());
    const RegionFigures figures = RunRegionCases(0x5eed0001, kLoggedCases);
    const std::vector<std::wstring> lines = log.NewLines();
    EXPECT_EQ(0u, figures.verdictMismatches);
    EXPECT_EQ(0u, figures.packetsLost);
    EXPECT_EQ(0u, figures.packetsCorrupted);
    EXPECT_GT(figures.dropped, kLoggedCases / 2);
    EXPECT_GT(figures.delivered, kLoggedCases / 10);
    const size_t dropLines = testsupport::CountContaining(lines, L"SMIPCKVR::Read: NULL Item Property.") +
                             testsupport::CountContaining(lines, L"SMIPCKVR::Read: Invalid next offset ");
    // Each dropped batch must log exactly one of the two drop lines. More lines would mean double
    // logging, and fewer would mean silent drops.
    EXPECT_EQ(figures.dropped, dropLines);
    RecordRegions(figures, 0);
}

// Runs only inside the child that the next test starts: its logger is set to
// write nothing below ALW, so a million drops do not fill the log folder.
TEST(HostileRegionsChild, MillionGuardedDrains)
{
    // The parent sets this variable to the path where the child writes its figures. When it is
    // empty, this is not the child.
    const std::wstring out = testsupport::EnvPath(kChildVariable);
    if (out.empty())
    {
        GTEST_SKIP() << "run by HostileRegions.MillionRegionsInAQuietProcess";
    }
    const RegionFigures f = RunRegionCases(0x5eed0002, kMillion);
    std::ostringstream text;
    text << "cases=" << f.cases << "\ndropped=" << f.dropped << "\ndelivered=" << f.delivered
         << "\nwritten=" << f.packetsWritten << "\nlost=" << f.packetsLost << "\ncorrupted=" << f.packetsCorrupted
         << "\nmismatches=" << f.verdictMismatches << "\nend=1\n";
    testsupport::WriteFileBytes(out, text.str());
}

TEST(HostileRegions, MillionRegionsInAQuietProcess)
{
    testsupport::ScratchFolder scratch(L"million");
    // The copy's name matches the last part of the registry key set below.
    const std::wstring exe = scratch / L"hostile_regions.exe";
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(::CopyFileW(self, exe.c_str(), FALSE));
    testsupport::ScopedRegistryKey level(L"SOFTWARE\\Ardentis\\Logger\\hostile_regions");
    level.SetDword(L"level", 6);
    const std::wstring figuresPath = scratch / L"figures.txt";
    ::SetEnvironmentVariableW(kChildVariable, figuresPath.c_str());
    // Runs only the child test, with a five-minute limit. The variable is cleared right after, so
    // later tests in this process do not act as the child.
    const DWORD code = testsupport::RunProcess(L"\"" + exe + L"\" --gtest_filter=HostileRegionsChild.*", 300000);
    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    EXPECT_EQ(0u, code);
    const std::string text = testsupport::ReadFileBytes(figuresPath);
    // Checked before parsing, because std::stoull throws on the empty string Figure returns for a
    // missing name.
    ASSERT_EQ("1", Figure(text, "end")) << "the child did not finish: " << text;
    RegionFigures f;
    f.cases = std::stoull(Figure(text, "cases"));
    f.dropped = std::stoull(Figure(text, "dropped"));
    f.delivered = std::stoull(Figure(text, "delivered"));
    f.packetsWritten = std::stoull(Figure(text, "written"));
    f.packetsLost = std::stoull(Figure(text, "lost"));
    f.packetsCorrupted = std::stoull(Figure(text, "corrupted"));
    f.verdictMismatches = std::stoull(Figure(text, "mismatches"));
    EXPECT_EQ(kMillion, f.cases);
    EXPECT_EQ(0u, f.verdictMismatches);
    EXPECT_EQ(0u, f.packetsLost);
    EXPECT_EQ(0u, f.packetsCorrupted);
    EXPECT_GT(f.packetsWritten, kMillion / 10);
    // The served count is 0 because these regions went through the drain seam, not a queue.
    RecordRegions(f, 0);
}

// The same kinds of region written into a served queue from outside: the
// listener drops each malformed batch, survives, and the next real write
// still arrives whole.
TEST(HostileRegions, ServedQueueSurvivesCraftedRegions)
{
    // The process id makes the queue name unique, so parallel runs do not share named objects.
    const std::wstring queue = L"BriskoHostile" + std::to_wstring(::GetCurrentProcessId());
    Recorder server;
    ASSERT_TRUE(server.Create(SMIPCKVR::kServer, queue, kServedSize));
    Writer writer;
    ASSERT_TRUE(writer.Create(SMIPCKVR::kClient, queue, kServedSize));
    ForeignRegion region(queue);
    ASSERT_TRUE(region.Valid());
    std::mt19937_64 random(0x5eed0003);
    RegionFigures figures;
    size_t expectedBatches = 0;
    for (uint64_t i = 0; i < kServedCases; ++i)
    {
        CraftedRegion crafted;
        // Regions of any other size are redrawn, because ForeignRegion writes exactly kServedSize
        // bytes.
        do
        {
            crafted = CraftRegion(random);
        } while (crafted.bytes.size() != kServedSize);
        uint64_t header[2];
        std::memcpy(header, crafted.bytes.data(), sizeof(header));
        // An already-empty region would look drained before the server touched it, so it is
        // skipped and not counted.
        if (header[0] == 0 && header[1] == 16)
        {
            continue;
        }
        std::vector<uint64_t> offsets;
        // ExpectedItems decides whether the drain should keep the region and which items it holds.
        // A kept region with items adds one batch, and a refused region counts as a drop.
        const bool kept = ExpectedItems(crafted.bytes.data(), crafted.bytes.size(), offsets);
        region.Craft(crafted.bytes);
        // The region must be emptied before the real write below, or that write would append to
        // crafted data.
        ASSERT_TRUE(WaitFor([&] { return region.Drained(); }));
        expectedBatches += kept && !offsets.empty() ? 1 : 0;
        figures.dropped += kept ? 0 : 1;
        const std::wstring text = L"after-" + std::to_wstring(i);
        // After every crafted region, a real write must still arrive as its own batch.
        ASSERT_TRUE(writer.WriteW(L"chan", text, 0));
        ++figures.packetsWritten;
        ++expectedBatches;
        if (!WaitFor([&] { return server.Batches().size() >= expectedBatches; }))
        {
            ++figures.packetsLost;
            break;
        }
        const auto last = server.Batches().back();
        // The recorded item text ends with its terminating null, so the expected text includes
        // one.
        if (last.size() != 1 || last[0] != text + L'\0')
        {
            ++figures.packetsCorrupted;
        }
        ++figures.cases;
    }
    EXPECT_EQ(0u, figures.packetsLost);
    EXPECT_EQ(0u, figures.packetsCorrupted);
    EXPECT_EQ(expectedBatches, server.Batches().size());
    // Every counted case went through the served queue, so served equals cases.
    RecordRegions(figures, figures.cases);
}

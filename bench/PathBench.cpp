// B1 to B5: the hot paths of the progress stream, each against the floor of
// what the protocol makes it do, timed in the same run.
//
// brisko_bench.exe [RESOURCE_JSON]
// Rows go to the standard error stream; the standard output takes the line
// the progress callback prints for every record.

#include "BenchSupport.h"

#include "client/BriskoClient.h"
#include "client/ScanCallback.h"
#include "common/Handles.h"
#include "common/Locks.h"
#include "config/RapidJsonConfig.h"
#include "config/ResourceMgr.h"
#include "ipc/GenericPacketW.h"
#include "ipc/IpcClient.h"
#include "ipc/SMIPCKVR.h"
#include "logging/Logger.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace
{
// QueueFloor and FillRegion copy this into each item's channel field with sizeof, so the
// terminator goes too; BenchProgressCallback gives the same text, narrowed, as the context's
// narrow channel.
constexpr wchar_t kChannel[] = L"brisko-4242-1733990000";
constexpr char kScanId[] = "SCAN-5C1D7A3E-2F4B-4E8A";
constexpr wchar_t kCategoryText[] = L"Speed";
constexpr wchar_t kDescription[] = L"Services: UpdaterHelper.exe[42%]";
// Bounds the mutex wait in QueueFloor::Write and in MeasureDrain's locked copy; in QueueFloor a
// lock that times out counts as a refused write.
constexpr DWORD kLockWaitMs = 250;

// Server side of a test queue that only counts what it receives; MeasureDrain checks received
// against packets times rounds. Drain runs one read on the calling thread, so the benchmark times
// a single drain directly.
class BenchServer : public SMIPCKVR
{
public:
    ~BenchServer() { Close(); }
    void Drain() { Read(); }
    uint64_t received = 0;

protected:
    void OnItemsReceived(const ItemList& items) override { received += items.size(); }
};

// The first call, with no output buffer, returns the byte count and the second fills a string of
// that size; an empty or failed conversion gives 0 bytes and an empty string.
std::string ToUtf8(const std::wstring& text)
{
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

// B1 and B4 both fill their packet here, so the serialisation timed in B1 and the text written in
// B4 have the same content.
void FillTypicalPacket(BriskoScanResponsePacket& packet)
{
    packet.SetProgressInfo(kScanId, 1, 1, 2, 2, 49, kDescription, kChannel, 12);
}

// What the queue protocol needs and nothing more: the item copied under the
// named mutex, then the server's event opened, set and closed.
class QueueFloor
{
public:
    // Only opens objects that already exist, so the queue's server must have been created first.
    // The names come from the queue name: for "BriskoBenchQueue" they are
    // Global\Mutex_BriskoBenchQueue, Global\BriskoBenchQueue and Global\Event_BriskoBenchQueue.
    // Returns false unless both the mutex and a view of `size` bytes were obtained.
    bool Open(const std::wstring& queue, uint64_t size)
    {
        m_size = size;
        m_eventName = L"Global\\Event_" + queue;
        m_mutex.reset(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Global\\Mutex_" + queue).c_str()));
        m_mapping.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, (L"Global\\" + queue).c_str()));
        if (m_mapping)
        {
            m_view.reset(::MapViewOfFile(m_mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size));
        }
        return m_mutex && m_view;
    }

    void Write(const std::wstring& data)
    {
        // Counts the terminator: a 600-character string takes 601 * 2 = 1202 bytes.
        const uint64_t length = (data.size() + 1) * sizeof(wchar_t);
        {
            MutexLock lock(m_mutex.get(), kLockWaitMs);
            auto* header = static_cast<SharedQueueHeader*>(m_view.get());
            const uint64_t next = header->nextOffset;
            // The write is refused if the lock was not taken or if the item's header, its text and
            // two more bytes would pass the end of the region. A refused write counts a failure
            // and sets no event.
            if (!lock || next + SMIPCKVR::kItemHeaderBytes + length + 2 > m_size)
            {
                ++failures;
                return;
            }
            ItemProperties item = {};
            item.flag = SMIPCKVR::kItemFlag;
            std::memcpy(item.channel, kChannel, sizeof(kChannel));
            item.size = length;
            // The item's header and then its text go at nextOffset. The count and the next offset
            // are updated after the copies, while the mutex is still held.
            auto* target = static_cast<uint8_t*>(m_view.get()) + next;
            std::memcpy(target, &item, sizeof(item));
            std::memcpy(target + sizeof(item), data.c_str(), static_cast<size_t>(length));
            ++header->itemCount;
            header->nextOffset = next + SMIPCKVR::kItemHeaderBytes + length;
        }
        // The event is opened, set and closed on every write, outside the lock, because that cost
        // is part of the floor. If no event has that name, the write is still made and nothing is
        // signalled.
        if (UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, m_eventName.c_str())); event)
        {
            ::SetEvent(event.get());
        }
    }

    uint64_t failures = 0;

private:
    uint64_t m_size = 0;
    std::wstring m_eventName;
    UniqueHandle m_mutex;
    UniqueHandle m_mapping;
    UniqueMappedView m_view;
};

// The logger's kernel calls for one line: the named mutex, the size query,
// the seek to the end and the write, into a file of its own.
class LogFloor
{
public:
    // The mutex is created, or opened if it already exists. The file is truncated with
    // CREATE_ALWAYS and its name is appended to `folder` with no separator, so `folder` must end
    // in one.
    bool Open(const std::wstring& folder)
    {
        m_mutex.reset(::CreateMutexW(nullptr, FALSE, L"BriskoBenchLogFloorMutex"));
        const std::wstring path = folder + L"log-floor.log";
        m_file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        // A line as long as the logger's for the same message.
        wchar_t line[512];
        const int units = _snwprintf(line, 511, L"%s %s:%03d [P:%5d][T:%5d] %s - %s-%s%s", L"12/12/26", L"22:40:01",
                                     123, 1234, 5678, L"[ALW  ]", kCategoryText, kDescription, L"\r\n");
        m_line.assign(line, units > 0 ? static_cast<size_t>(units) : 0);
        return m_mutex && m_file;
    }

    // The result of GetFileSize is discarded and the lock's result is not checked; the calls are
    // there to match the logger's kernel work. The seek to the end makes each line an append.
    void Write()
    {
        MutexLock lock(m_mutex.get(), 1000);
        ::GetFileSize(m_file.get(), nullptr);
        LARGE_INTEGER end = {};
        ::SetFilePointerEx(m_file.get(), LARGE_INTEGER{}, &end, FILE_END);
        DWORD written = 0;
        ::WriteFile(m_file.get(), m_line.data(), static_cast<DWORD>(m_line.size() * sizeof(wchar_t)), &written,
                    nullptr);
    }

private:
    UniqueHandle m_mutex;
    UniqueFile m_file;
    std::wstring m_line;
};

// The floor's file sits beside the log, on the same volume.
std::wstring LogFolderOfThisProcess()
{
    return Logger::Instance().LogFolder();
}

// The floor's UTF-8 strings are converted once, outside the timing, so the floor is only the
// writer's work. Info reads text.size() after CompareMedians, whose warm-up and batches have
// already filled it through GetJDocument. There are 301 batches of 200 calls, and the goal is a
// ratio of at most 2.
bool BenchPacketSerialisation()
{
    BriskoScanResponsePacket packet;
    FillTypicalPacket(packet);
    std::wstring text;

    struct Pair
    {
        std::string key;
        std::string value;
    };
    const std::string type = ToUtf8(packet.type);
    const std::string subtype = ToUtf8(packet.subtype);
    const std::string channel = ToUtf8(packet.channelid);
    std::vector<Pair> pairs;
    for (const auto& pair : packet.keyvallist)
    {
        pairs.push_back({ToUtf8(pair.first), ToUtf8(pair.second)});
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto plain = [&]
    {
        // A rapidjson writer takes one root value, so the buffer and the writer are both reset
        // before each document; otherwise the documents would pile up in the buffer.
        buffer.Clear();
        writer.Reset(buffer);
        writer.StartObject();
        writer.Key("type");
        writer.String(type.data(), static_cast<rapidjson::SizeType>(type.size()));
        writer.Key("subtype");
        writer.String(subtype.data(), static_cast<rapidjson::SizeType>(subtype.size()));
        writer.Key("channelid");
        writer.String(channel.data(), static_cast<rapidjson::SizeType>(channel.size()));
        writer.Key("keyvallist");
        writer.StartArray();
        for (const Pair& pair : pairs)
        {
            writer.StartObject();
            writer.Key("key");
            writer.String(pair.key.data(), static_cast<rapidjson::SizeType>(pair.key.size()));
            writer.Key("value");
            writer.String(pair.value.data(), static_cast<rapidjson::SizeType>(pair.value.size()));
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
    };
    const auto medians = bench::CompareMedians({[&] { packet.GetJDocument(text); }, plain}, 301, 200);
    bench::Info("B1", "packet of " + std::to_string(text.size()) + " characters, " +
                          std::to_string(packet.keyvallist.size()) + " pairs");
    return bench::Row("B1", "packet serialisation: GetJDocument vs RapidJSON UTF-8 writer", medians[0], medians[1],
                      2.0);
}

bool BenchQueueWrite()
{
    const std::wstring queue = L"BriskoBenchQueue";
    BenchServer server;
    IpcClient client;
    QueueFloor floor;
    // The server is created first so that the client and the floor can open its named objects. All
    // three share the queue and its region, so writes from both sides compete for its space.
    if (!server.Create(SMIPCKVR::kServer, queue, ControlCentreQueues::kLowSize) ||
        !client.Create(SMIPCKVR::kClient, queue, ControlCentreQueues::kLowSize) ||
        !floor.Open(queue, ControlCentreQueues::kLowSize))
    {
        bench::Info("B2", "could not set up the queue");
        return false;
    }
    const std::wstring channel = kChannel;
    const std::wstring data(600, L'x');
    uint64_t failed = 0;
    const auto medians = bench::CompareMedians(
        {[&] { failed += client.WriteW(channel, data, 0) ? 0 : 1; }, [&] { floor.Write(data); }}, 301, 20);
    // Refused writes from both sides are reported beside the row, so a region that filled up
    // during the batches can be told apart from a genuine ratio.
    bench::Info("B2", "writes refused: path " + std::to_string(failed) + ", floor " + std::to_string(floor.failures));
    return bench::Row("B2", "queue write: WriteW 600 chars vs mutex+copy+release+OpenEventW+SetEvent+CloseHandle",
                      medians[0], medians[1], 1.2);
}

bool BenchLogLine()
{
    LogFloor floor;
    // The floor's file goes in the logger's folder, so the floor can only run while the log is
    // open.
    if (!Logger::Instance().IsOpen() || !floor.Open(LogFolderOfThisProcess()))
    {
        bench::Info("B3", "the log is not open");
        return false;
    }
    const auto medians = bench::CompareMedians(
        {[&] { Logger::Log(6, L"%s-%s", kCategoryText, kDescription); }, [&] { floor.Write(); }}, 301, 20);
    return bench::Row("B3", "log line: Logger::Log vs mutex+size+seek+WriteFile+release", medians[0], medians[1], 1.3);
}

bool BenchProgressCallback()
{
    BenchServer low;
    BenchServer high;
    // Another control centre may serve the queues already; it drains them then.
    low.Create(SMIPCKVR::kServer, ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize);
    high.Create(SMIPCKVR::kServer, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize);

    BriskoClient client;
    QueueFloor queueFloor;
    LogFloor logFloor;
    // Any one of the three failing skips B4 and makes the run miss.
    if (!client.OpenQueuesForProgress() ||
        !queueFloor.Open(ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize) ||
        !logFloor.Open(LogFolderOfThisProcess()))
    {
        bench::Info("B4", "could not open the control centre's queues");
        return false;
    }
    ScanCallbackContext context;
    context.client = &client;
    context.channelId = kChannel;
    context.narrowChannel = "brisko-4242-1733990000";
    context.scanId = kScanId;
    context.startTime = static_cast<int64_t>(std::time(nullptr));
    context.scanType = 1;
    context.mode = 1;
    ScanProgressRecord record = {};
    record.category = 2;
    record.itemId = 301;
    record.total = 1000000;
    record.stage = 2;
    record.stageCount = 3;

    BriskoScanResponsePacket packet;
    FillTypicalPacket(packet);
    // Serialised once, outside the timing, so the queue floor copies the same text the callback
    // would send.
    const std::wstring packetText = packet.GetJDocument();

    // The floors run back to back as the callback runs them, so that the
    // drain each queue write wakes overlaps the log write in both.
    auto callback = [&]
    {
        // Each call advances current, so no two records handed to ScanCallback are alike.
        ++record.current;
        ScanCallback(&record, &context);
    };
    auto floors = [&]
    {
        queueFloor.Write(packetText);
        logFloor.Write();
    };
    const auto medians = bench::CompareMedians(
        {callback, floors, [&] { queueFloor.Write(packetText); }, [&] { logFloor.Write(); }}, 301, 10);
    // Records per second is 1e6 divided by the median microseconds per record; for example, 4 us
    // gives 250000.
    bench::Info("B4", "records per second through ScanCallback: " +
                          std::to_string(static_cast<long long>(1e6 / medians[0])) + " (floors alone: queue write " +
                          bench::Fixed(medians[2]) + " us, log line " + bench::Fixed(medians[3]) + " us)");
    return bench::Row("B4", "progress callback: ScanCallback per record vs queue write + log line floors", medians[0],
                      medians[1], 1.5);
}

// Lays `count` items of `data` into the region as writers would.
uint64_t FillRegion(void* view, const std::wstring& data, int count)
{
    // Overwrites the region from its start without taking the mutex, so the caller must be the
    // only writer. Items follow the queue header, each kItemHeaderBytes plus its text after the
    // last. The return value is the end offset, that is, the bytes in use.
    auto* base = static_cast<uint8_t*>(view);
    const uint64_t length = (data.size() + 1) * sizeof(wchar_t);
    uint64_t next = SMIPCKVR::kHeaderBytes;
    ItemProperties item = {};
    item.flag = SMIPCKVR::kItemFlag;
    std::memcpy(item.channel, kChannel, sizeof(kChannel));
    item.size = length;
    for (int i = 0; i < count; ++i)
    {
        std::memcpy(base + next, &item, sizeof(item));
        std::memcpy(base + next + sizeof(item), data.c_str(), static_cast<size_t>(length));
        next += SMIPCKVR::kItemHeaderBytes + length;
    }
    auto* header = static_cast<SharedQueueHeader*>(view);
    header->itemCount = static_cast<uint64_t>(count);
    header->nextOffset = next;
    return next;
}

// Medians in microseconds. allReceived starts false, so if the server cannot be created the
// figures report lost items.
struct DrainFigures
{
    double drain = 0;
    double lockedCopy = 0;
    double plainCopy = 0;
    bool allReceived = false;
};

// Each round fills the region afresh before each of three timings: the server's drain; a copy of
// the used bytes under the mutex followed by resetting the header to empty, as the drain's floor;
// and the same copy with no lock.
DrainFigures MeasureDrain(const std::wstring& queue, uint64_t size, const std::wstring& data, int packets)
{
    DrainFigures figures;
    BenchServer server;
    if (!server.Create(SMIPCKVR::kServer, queue, size))
    {
        return figures;
    }
    UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Global\\Mutex_" + queue).c_str()));
    UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, (L"Global\\" + queue).c_str()));
    UniqueMappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size));
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    const double perMicrosecond = bench::TicksPerMicrosecond();
    std::vector<double> drains;
    std::vector<double> lockedCopies;
    std::vector<double> plainCopies;
    constexpr int kRounds = 201;
    for (int round = 0; round < kRounds; ++round)
    {
        FillRegion(view.get(), data, packets);
        int64_t start = bench::Now();
        server.Drain();
        drains.push_back(static_cast<double>(bench::Now() - start) / perMicrosecond);

        // The third fill lays down the same bytes, so this `used` also sizes the unlocked copy.
        const uint64_t used = FillRegion(view.get(), data, packets);
        start = bench::Now();
        {
            MutexLock lock(mutex.get(), kLockWaitMs);
            std::memcpy(copy.get(), view.get(), static_cast<size_t>(used));
            static_cast<SharedQueueHeader*>(view.get())->itemCount = 0;
            static_cast<SharedQueueHeader*>(view.get())->nextOffset = SMIPCKVR::kHeaderBytes;
        }
        lockedCopies.push_back(static_cast<double>(bench::Now() - start) / perMicrosecond);

        FillRegion(view.get(), data, packets);
        start = bench::Now();
        std::memcpy(copy.get(), view.get(), static_cast<size_t>(used));
        plainCopies.push_back(static_cast<double>(bench::Now() - start) / perMicrosecond);
    }
    figures.drain = bench::Median(drains);
    figures.lockedCopy = bench::Median(lockedCopies);
    figures.plainCopy = bench::Median(plainCopies);
    // For example, 100 packets over 201 rounds must give exactly 20100 items.
    figures.allReceived = server.received == static_cast<uint64_t>(packets) * kRounds;
    return figures;
}

bool BenchServerDrain()
{
    // A progress packet of 400 characters: 1000 of them fill most of the region.
    const std::wstring data(400, L'p');
    bool met = true;
    double oneInLarge = 0;
    // Each size gets its own drain-against-locked-copy row. The 1-packet drain is kept to compare
    // against a drain from a small region.
    for (const int packets : {1, 100, 1000})
    {
        const DrainFigures figures = MeasureDrain(L"BriskoBenchDrain", ControlCentreQueues::kLowSize, data, packets);
        if (!figures.allReceived)
        {
            bench::Info("B5", "the drain of " + std::to_string(packets) + " packets lost items");
            met = false;
        }
        if (packets == 1)
        {
            oneInLarge = figures.drain;
        }
        bench::Info("B5", std::to_string(packets) + " packets: plain memcpy of the used bytes " +
                              bench::Fixed(figures.plainCopy) + " us, drain/memcpy " +
                              bench::Fixed(figures.drain / figures.plainCopy) + "x");
        met &= bench::Row("B5",
                          "server drain, 1 MiB queue, " + std::to_string(packets) +
                              " packets vs mutex+memcpy of used bytes+release",
                          figures.drain, figures.lockedCopy, 2.0);
    }
    const DrainFigures small = MeasureDrain(L"BriskoBenchDrainSmall", ControlCentreQueues::kHighSize, data, 1);
    // The goal of at most 1.2 means a one-packet drain from the large region may cost at most a
    // fifth more than one from the small region.
    met &= bench::Row("B5", "server drain of 1 packet: 1 MiB region vs 20 KiB region", oneInLarge, small.drain, 1.2);
    return met;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1)
    {
        // An optional resource file is loaded before any benchmark runs.
        ResourceMgr::Instance().Load(argv[1]);
    }
    bool met = BenchPacketSerialisation();
    // Compound assignment still calls each benchmark after an earlier miss, so every row is
    // printed. The exit code is 0 only if every setup succeeded and every goal was met.
    met &= BenchQueueWrite();
    met &= BenchLogLine();
    met &= BenchProgressCallback();
    met &= BenchServerDrain();
    return met ? 0 : 1;
}

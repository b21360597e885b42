/*
 * Turns control-centre packets into the state of one operation, fed from either of two sources.
 * QueueFeed serves the high and low queues itself and passes each item's text, converted to UTF-8,
 * to PacketTracker::OnText. FileFeed instead follows a console's output file on its own thread and
 * passes each line's parsed packet object to PacketTracker::OnPacket. Under its lock the tracker
 * counts packets on its channel and folds ScannerResponse key/value pairs into an OperationState,
 * setting an event when the Completed packet arrives. Callers read the state through Snapshot and
 * block on WaitForResult.
 */
#include "PacketFeed.h"

#include "HostConsole.h"

#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"
#include "ipc/IpcClient.h"

#include <process.h>

#include <cstdlib>
#include <map>

namespace
{
// Follow waits this long on the stop event between reads, so new lines are picked up within about
// this delay.
constexpr DWORD kFollowPollMs = 50;
// ReadNewLines asks for at most this much per ReadFile call and keeps reading until a call returns
// nothing.
constexpr DWORD kReadChunkBytes = 64 * 1024;

using Pairs = std::map<std::string, std::string>;

// Returns empty when the value is not an object, or the member is missing or not a string; passing
// the length keeps embedded zeros.
std::string Member(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
    {
        return std::string();
    }
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString())
    {
        return std::string();
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// A missing or non-array keyvallist gives an empty map; an element without key or value gives an
// empty string, and a repeated key keeps its last value.
Pairs ReadPairs(const rapidjson::Value& packet)
{
    Pairs pairs;
    const auto list = packet.FindMember("keyvallist");
    if (list == packet.MemberEnd() || !list->value.IsArray())
    {
        return pairs;
    }
    for (const rapidjson::Value& element : list->value.GetArray())
    {
        pairs[Member(element, "key")] = Member(element, "value");
    }
    return pairs;
}

std::wstring Wide(const Pairs& pairs, const char* key)
{
    const auto it = pairs.find(key);
    return it == pairs.end() ? std::wstring() : ExCommon::ToWide(it->second, CP_UTF8);
}

// A missing key gives 0, and so does text without leading digits, so "abc" reads the same as an
// absent key.
int Number(const Pairs& pairs, const char* key)
{
    const auto it = pairs.find(key);
    // strtol saturates a number out of range where atoi's result is undefined.
    return it == pairs.end() ? 0 : static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

bool Flag(const Pairs& pairs, const char* key)
{
    const auto it = pairs.find(key);
    return it != pairs.end() && it->second == "true";
}

// On success resultMessage comes from DisplayMsg, otherwise from ErrorMsg, so a failed result that
// carries only DisplayMsg leaves it empty.
void ApplyResult(const Pairs& pairs, OperationState& state)
{
    state.completed = true;
    state.succeeded = Wide(pairs, "Result") == L"Succeeded";
    state.aborted = Flag(pairs, "Aborted");
    state.issues = Number(pairs, "TotalIssues");
    state.resultMessage = Wide(pairs, state.succeeded ? "DisplayMsg" : "ErrorMsg");
    state.report = Wide(pairs, "ScanReport");
    state.scanId = Wide(pairs, "ScanID");
}

void ApplyProgress(const Pairs& pairs, bool frozen, OperationState& state)
{
    const int progress = Number(pairs, "Progress");
    // Progress only rises, and not at all once frozen: from 40, a late 30 keeps 40 and 70 raises
    // it to 70, but after FreezeProgress even 100 keeps 40. Message and scanId still update.
    state.progress = progress > state.progress && !frozen ? progress : state.progress;
    state.message = Wide(pairs, "DisplayMsg");
    state.scanId = Wide(pairs, "ScanID");
}

// The payload is UTF-16 with its terminating zero.
std::wstring ItemText(const ItemProperties& item)
{
    std::wstring text = SMIPCKVR::ItemUnits(&item);
    // Every trailing zero is dropped, not only the terminator, so none reaches the JSON parser.
    while (!text.empty() && text.back() == L'\0')
    {
        text.pop_back();
    }
    return text;
}
} // namespace

// The event is manual-reset, so once the result is set every later WaitForResult returns at once.
PacketTracker::PacketTracker(std::wstring channel)
    : m_channel(std::move(channel)), m_completed(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

// Text that does not parse as a JSON object is dropped without being counted.
void PacketTracker::OnText(const std::wstring& itemChannel, const std::string& utf8)
{
    rapidjson::Document packet;
    if (JsonGuard::Parse(packet, utf8) && packet.IsObject())
    {
        OnPacket(itemChannel, packet);
    }
}

void PacketTracker::OnPacket(const std::wstring& itemChannel, const rapidjson::Value& packet)
{
    if (itemChannel != m_channel || !packet.IsObject())
    {
        return;
    }
    // The pairs are read before the lock is taken, so the critical section covers only the state
    // updates.
    const bool scanner = Member(packet, "subtype") == "ScannerResponse";
    const Pairs pairs = scanner ? ReadPairs(packet) : Pairs();
    CriticalSectionLock guard(m_lock);
    // Every packet on the channel counts, even ones that are not ScannerResponse and change
    // nothing else.
    ++m_state.packets;
    if (!scanner)
    {
        return;
    }
    m_state.seenPacket = true;
    // Completed takes precedence over Progress; a scanner packet with neither only sets seenPacket
    // and the packet count.
    if (Wide(pairs, "Status") == L"Completed")
    {
        ++m_state.resultPackets;
        ApplyResult(pairs, m_state);
        ::SetEvent(m_completed.get());
    }
    else if (pairs.count("Progress") != 0)
    {
        ++m_state.progressPackets;
        ApplyProgress(pairs, m_progressFrozen, m_state);
    }
}

void PacketTracker::FreezeProgress()
{
    CriticalSectionLock guard(m_lock);
    m_progressFrozen = true;
}

OperationState PacketTracker::Snapshot() const
{
    CriticalSectionLock guard(m_lock);
    return m_state;
}

bool PacketTracker::WaitForResult(DWORD timeoutMs) const
{
    return ::WaitForSingleObject(m_completed.get(), timeoutMs) == WAIT_OBJECT_0;
}

bool QueueIsServed(const std::wstring& queueName)
{
    // Only the event's existence is tested; the handle closes when the function returns.
    UniqueHandle running(::OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\Event_" + queueName + L"_SrvRun").c_str()));
    return running.is_valid();
}

namespace
{
// Serving needs SeCreateGlobalPrivilege (a service or an elevated process):
// without it the system refuses a global mapping.
bool GlobalMappingRefused()
{
    // The process id keeps this probe's name apart from another process's probe; the one-byte
    // mapping closes on return.
    const std::wstring name = L"Global\\BriskoHostProbe." + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle probe(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, name.c_str()));
    return !probe && ::GetLastError() == ERROR_ACCESS_DENIED;
}
} // namespace

QueueFeed::QueueFeed(PacketTracker& tracker) : m_high(tracker), m_low(tracker) {}

QueueFeed::~QueueFeed()
{
    m_high.Close();
    m_low.Close();
}

bool QueueFeed::Start()
{
    // Checked first so brisko.exe never becomes a second server of either queue.
    if (QueueIsServed(ControlCentreQueues::kHighName) || QueueIsServed(ControlCentreQueues::kLowName))
    {
        return false;
    }
    if (m_high.Create(SMIPCKVR::kServer, ControlCentreQueues::kHighName, ControlCentreQueues::kHighSize) &&
        m_low.Create(SMIPCKVR::kServer, ControlCentreQueues::kLowName, ControlCentreQueues::kLowSize))
    {
        return true;
    }
    // If only the high queue was created it is closed too, so a failed Start leaves neither queue
    // served.
    m_high.Close();
    m_low.Close();
    // The probe only explains an access failure; other failures return false without a message.
    if (GlobalMappingRefused())
    {
        HostConsole::Err(L"brisko: serving the control-centre queues was refused (access denied): run elevated\n");
    }
    return false;
}

void QueueFeed::Queue::OnItemsReceived(const ItemList& items)
{
    for (const ItemProperties* item : items)
    {
        m_tracker.OnText(SMIPCKVR::ItemChannel(item), ExCommon::ToNarrow(ItemText(*item), CP_UTF8));
    }
}

FileFeed::FileFeed(PacketTracker& tracker, std::wstring path) : m_tracker(tracker), m_path(std::move(path)) {}

FileFeed::~FileFeed()
{
    Stop();
}

bool FileFeed::Start()
{
    // These share modes let the console keep writing, and even delete or rename the file, while it
    // is followed.
    m_file.reset(::CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    m_stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_file || !m_stop)
    {
        return false;
    }
    // Earlier operations' packets are already in the file; only new ones count.
    ::SetFilePointer(m_file.get(), 0, nullptr, FILE_END);
    // The thread starts only after the pointer is at the end, since Follow reads m_file at once.
    m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &FileFeed::Follow, this, 0, nullptr)));
    return m_thread.is_valid();
}

void FileFeed::Stop()
{
    if (!m_thread)
    {
        return;
    }
    // The reader only polls a file, so it ends at once; it must not outlive
    // the feed it reads into.
    ::SetEvent(m_stop.get());
    ::WaitForSingleObject(m_thread.get(), INFINITE);
    m_thread.reset();
}

unsigned __stdcall FileFeed::Follow(void* self)
{
    auto* feed = static_cast<FileFeed*>(self);
    // The extra ReadNewLines after the loop picks up lines written just before Stop set the event.
    while (::WaitForSingleObject(feed->m_stop.get(), kFollowPollMs) == WAIT_TIMEOUT)
    {
        feed->ReadNewLines();
    }
    feed->ReadNewLines();
    return 0;
}

void FileFeed::ReadNewLines()
{
    std::string chunk(kReadChunkBytes, '\0');
    DWORD read = 0;
    // Reading stops when ReadFile returns zero bytes at the current end; the next poll resumes
    // from there because the file pointer stays put.
    while (::ReadFile(m_file.get(), chunk.data(), kReadChunkBytes, &read, nullptr) && read > 0)
    {
        m_partial.append(chunk.data(), read);
        size_t start = 0;
        // Each complete line goes to HandleLine and a trailing fragment stays in m_partial: "a\nb"
        // handles "a" and keeps "b" until its newline arrives.
        for (size_t end = m_partial.find('\n'); end != std::string::npos; end = m_partial.find('\n', start))
        {
            HandleLine(m_partial.substr(start, end - start));
            start = end + 1;
        }
        m_partial.erase(0, start);
    }
}

void FileFeed::HandleLine(const std::string& line)
{
    rapidjson::Document document;
    // Lines that are not JSON objects, or objects without a packet member, are skipped; a missing
    // channel member becomes an empty channel, which OnPacket matches only if the tracker's
    // channel is empty.
    if (!JsonGuard::Parse(document, line) || !document.IsObject())
    {
        return;
    }
    const auto packet = document.FindMember("packet");
    if (packet != document.MemberEnd())
    {
        m_tracker.OnPacket(ExCommon::ToWide(Member(document, "channel"), CP_UTF8), packet->value);
    }
}

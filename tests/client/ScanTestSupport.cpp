/*
 * Supplies the fixture and helpers the scan tests share. A control-centre process is started with
 * its packets written as JSON lines to a scratch file, and client ends of both shared-memory
 * queues are opened once it serves them. Each Run or Call loads an SDK scenario, invokes the
 * exported Scan or Clean entry, captures the log lines written meanwhile, then pushes a marker
 * through both queues and waits for both markers in the output. Only after that are output lines
 * parsed, filtered by the call's channel and split into keep-alives, high and low packets, which
 * SortHigh and the ticker helpers classify further.
 */
#include "config/RapidJsonConfig.h"

#include "client/ScanTestSupport.h"
#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"

#include <rapidjson/document.h>
#include <tlhelp32.h>

#include <ctime>
#include <functional>

using namespace testsupport;

namespace scantest
{
namespace
{
// Ready waits until the control centre serves both names and then opens them as client; SetUp
// refuses to start if either is already served.
const wchar_t kHighQueue[] = L"CntrlCtrShrMemHighQueue";
const wchar_t kLowQueue[] = L"CntrlCtrShrMemLowQueue";

// Missing or non-string members read as "<absent>", so a wrong type compares unequal instead of
// failing the parse.
std::string Member(const rapidjson::Value& object, const char* name)
{
    const auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string("<absent>");
}

// Lines without an object "packet" member are rejected, which makes Packets skip them. When
// keyvallist repeats a key, the last value wins.
bool ParsePacket(const std::string& line, Packet& packet)
{
    rapidjson::Document document;
    if (!JsonGuard::Parse(document, line) || !document.IsObject() || !document.HasMember("packet") ||
        !document["packet"].IsObject())
    {
        return false;
    }
    packet.queue = Member(document, "queue");
    packet.channel = Member(document, "channel");
    const rapidjson::Value& body = document["packet"];
    packet.type = Member(body, "type");
    packet.subtype = Member(body, "subtype");
    packet.channelid = Member(body, "channelid");
    if (body.HasMember("keyvallist") && body["keyvallist"].IsArray())
    {
        for (const rapidjson::Value& pair : body["keyvallist"].GetArray())
        {
            packet.pairs[Member(pair, "key")] = Member(pair, "value");
        }
    }
    return true;
}
} // namespace

// A key that was not sent yields "<absent>", which differs from any expected value such as "" or
// "100".
std::string Packet::operator[](const std::string& key) const
{
    const auto found = pairs.find(key);
    return found != pairs.end() ? found->second : std::string("<absent>");
}

// Process id plus tick count make the global stop-event name distinct per test process and per
// instance.
ControlCentre::ControlCentre(const ScratchFolder& scratch)
    : m_stopEvent(L"Global\\BriskoScanTestStop_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                  std::to_wstring(::GetTickCount64())),
      m_out(scratch / L"packets.jsonl")
{
    std::wstring commandLine =
        Quote(EnvPath(L"BRISKO_CONTROL_CENTRE")) + L" --json --out " + Quote(m_out) + L" --stop-event " + m_stopEvent;
    // The packets go to the file; the console's own view would only flood the test output.
    m_process = StartRedirected(commandLine);
}

ControlCentre::~ControlCentre()
{
    // Only a process still running is terminated; one that already exited after Stop is left
    // alone.
    if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT)
    {
        ::TerminateProcess(m_process.get(), 0xDEAD);
        ::WaitForSingleObject(m_process.get(), 5000);
    }
}

// Readiness needs the stop event and both queues served within 20 seconds. Only then are the
// client ends created, with the sizes from ControlCentreQueues.
bool ControlCentre::Ready()
{
    if (!m_process ||
        !WaitUntil([&] { return EventExists(m_stopEvent) && QueueServed(kHighQueue) && QueueServed(kLowQueue); }, 20000))
    {
        return false;
    }
    return m_high.Create(SMIPCKVR::kClient, kHighQueue, ControlCentreQueues::kHighSize) &&
           m_low.Create(SMIPCKVR::kClient, kLowQueue, ControlCentreQueues::kLowSize);
}

// Rereads the whole output file on each call and returns every line that parses as a packet.
std::vector<Packet> ControlCentre::Packets() const
{
    std::vector<Packet> packets;
    for (const std::string& line : CompleteLines(ReadFileBytes(m_out)))
    {
        Packet packet;
        if (ParsePacket(line, packet))
        {
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

bool ControlCentre::Drain(const std::wstring& channel)
{
    // A fresh marker number per drain keeps a marker from an earlier call from satisfying the
    // count.
    const std::wstring marker = L"drain-marker-" + std::to_wstring(m_markers++);
    if (!m_high.WriteW(channel, marker, 10) || !m_low.WriteW(channel, marker, 10))
    {
        return false;
    }
    // The same marker goes through both queues, so finding its text twice means both have been
    // written out up to it.
    const std::string shown = "\"text\":\"" + Narrow(marker) + "\"";
    return WaitUntil([&] { return Occurrences(ReadFileBytes(m_out), shown) == 2; }, 10000);
}

// Returns the exit code, or 0xFFFFFFFF when the event cannot be opened or set or the process has
// not exited within 20 seconds. TearDown expects 0.
DWORD ControlCentre::Stop()
{
    m_high.Close();
    m_low.Close();
    UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, m_stopEvent.c_str()));
    DWORD code = 0xFFFFFFFF;
    if (event && ::SetEvent(event.get()) && ::WaitForSingleObject(m_process.get(), 20000) == WAIT_OBJECT_0)
    {
        ::GetExitCodeProcess(m_process.get(), &code);
    }
    return code;
}

// Any packet that is not running becomes closing, and the last such packet wins. Among running
// packets, the first is initial, the first with kFinalizeText is finalising, the first at 100 is
// hundred, and the rest go to ticker. The pointers point into run.high, so run must outlive the
// result.
HighPackets SortHigh(const ScanRun& run)
{
    HighPackets sorted;
    for (const Packet& packet : run.high)
    {
        if (!packet.Running())
        {
            sorted.closing = &packet;
        }
        else if (sorted.initial == nullptr)
        {
            sorted.initial = &packet;
        }
        else if (sorted.finalising == nullptr && packet["DisplayMsg"] == kFinalizeText)
        {
            sorted.finalising = &packet;
        }
        else if (sorted.hundred == nullptr && packet["Progress"] == "100")
        {
            sorted.hundred = &packet;
        }
        else
        {
            sorted.ticker.push_back(&packet);
        }
    }
    return sorted;
}

// Gives the text the next ticker step should show. Text containing "..." is cut back before the
// dots, otherwise one dot is added: "Scanning.." gives "Scanning...", and "Scanning..." gives
// "Scanning".
std::string Tick(const std::string& message)
{
    const size_t dots = message.size() >= 3 ? message.find("...") : std::string::npos;
    return dots != std::string::npos ? message.substr(0, dots) : message + ".";
}

// Pointer arithmetic relies on hundred and closing both pointing into the contiguous run.high.
// Each packet between them must stay at 100 and be the Tick of the previous packet's text.
void ExpectOnlyTickerAfterHundred(const ScanRun& run, const HighPackets& high)
{
    ASSERT_NE(nullptr, high.hundred);
    for (const Packet* packet = high.hundred + 1; packet < high.closing; ++packet)
    {
        EXPECT_EQ("100", (*packet)["Progress"]);
        EXPECT_EQ(Tick((*(packet - 1))["DisplayMsg"]), (*packet)["DisplayMsg"]);
    }
    EXPECT_TRUE(high.closing == &run.high.back());
}

// Text matches a base followed by zero to three dots only: base "Scan" accepts "Scan..." but not
// "Scan...." or "Scan x". The size subtraction is reached only after the prefix matched, so it
// cannot wrap.
bool IsTickerText(const std::string& text, const std::vector<std::string>& bases)
{
    for (const std::string& base : bases)
    {
        if (text.compare(0, base.size(), base) == 0 && text.size() - base.size() <= 3 &&
            text.find_first_not_of('.', base.size()) == std::string::npos)
        {
            return true;
        }
    }
    return false;
}

size_t ProcessThreadCount()
{
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    // A count that could not be taken must not read as "no thread left".
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE)
    {
        ADD_FAILURE() << "no thread snapshot, gle " << ::GetLastError();
        return 0;
    }
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    size_t count = 0;
    // The snapshot lists threads of every process; only entries owned by this process are counted.
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
    {
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId() ? 1 : 0;
    }
    EXPECT_NE(0u, count) << "the thread snapshot lists no thread of this process";
    return count;
}

std::string Narrow(const std::wstring& text)
{
    return ExCommon::ToNarrow(text, CP_UTF8);
}

// Starts from a zeroed ScanOptions, so every field not set here is 0.
ScanOptions DefaultOptions()
{
    ScanOptions options = {};
    options.FixMalware = 1;
    options.malwareSearchDepth = -3;
    options.UpdateVulnerableApps = 1;
    options.CleanJunkFiles = 1;
    options.OptimzeServices = 1;
    options.scanDrives = 1;
    return options;
}

// Order matters: no other control centre may already serve the queues, the new one must be ready
// before the client is created, and clearing the SDK trace leaves each test only its own calls.
void ScanTest::SetUp()
{
    ASSERT_FALSE(EnvPath(L"BRISKO_CONTROL_CENTRE").empty()) << "BRISKO_CONTROL_CENTRE is not set";
    ASSERT_FALSE(QueueServed(kHighQueue) || QueueServed(kLowQueue)) << "a control centre is already running";
    console = std::make_unique<ControlCentre>(scratch);
    ASSERT_TRUE(console->Ready());
    ASSERT_NE(nullptr, clienttest::Api().Scan);
    client = clienttest::Api().Create();
    ASSERT_NE(nullptr, client);
    sdk.ClearTrace();
}

// Each shutdown step runs only if SetUp got that far: the client is destroyed before the console
// is stopped.
void ScanTest::TearDown()
{
    if (client != nullptr)
    {
        EXPECT_FALSE(clienttest::Api().Destroy(client));
    }
    if (console)
    {
        EXPECT_EQ(0u, console->Stop());
    }
    // A session token is a credential: no log line may carry it whole.
    EXPECT_FALSE(Contains(log.NewLines(), kToken));
}

// Channels C1, C2, ... are unique within one test, so packets from different calls can be told
// apart.
std::wstring ScanTest::NewChannel()
{
    return L"C" + std::to_wstring(++m_channels);
}

ScanRun ScanTest::Run(const std::string& scenario, Mode mode)
{
    sdk.SetScenario(scenario);
    ScanCall call;
    call.mode = mode;
    return Call(call);
}

// Threads are counted immediately before and after the export, so threads it leaves running show
// up as a difference.
ScanRun ScanTest::Call(const ScanCall& call)
{
    ScanRun run;
    run.channel = call.channel != nullptr ? call.channel : NewChannel();
    // With nullChannel the export receives null, while run.channel still names the channel used
    // for draining and filtering.
    const wchar_t* channel = call.nullChannel ? nullptr : run.channel.c_str();
    // Options come from the call if given, otherwise from the fixture, and are null only when
    // nullOptions asks for it.
    const ScanOptions* passed = call.nullOptions ? nullptr : (call.options != nullptr ? call.options : &options);
    const auto exported = call.mode == Mode::Scan ? clienttest::Api().Scan : clienttest::Api().Clean;
    LogCapture callLog(Logger::Instance().LogPath());
    run.threadsBefore = ProcessThreadCount();
    const std::time_t started = std::time(nullptr);
    run.result = exported(client, call.token, channel, call.scanType, call.standAlone, passed);
    run.seconds = static_cast<long long>(std::time(nullptr) - started);
    run.threadsAfter = ProcessThreadCount();
    run.log = callLog.NewLines();
    // Draining must finish before Packets() is read, otherwise packets of this call could still be
    // missing from the file.
    EXPECT_TRUE(console->Drain(run.channel)) << "the console did not show the drain markers";
    const std::string wanted = Narrow(run.channel);
    for (Packet& packet : console->Packets())
    {
        // Only packets on this call's channel count; keep-alives are tallied and the rest are
        // split by priority.
        if (packet.channel != wanted)
        {
            continue;
        }
        if (packet.subtype == "KeepAlive")
        {
            ++run.keepAlives;
        }
        else
        {
            (packet.High() ? run.high : run.low).push_back(std::move(packet));
        }
    }
    return run;
}
} // namespace scantest

#pragma once

// What the scan tests share: the control-centre console as a second process
// that records every packet, the packets of one scan read back from it, and a
// fixture that runs scans through the real exports over the SDK simulator.

#include "client/ClientTestSupport.h"
#include "common/Handles.h"
#include "ipc/IpcClient.h"
#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scantest
{
constexpr wchar_t kToken[] = L"tok-SECRET-7f3e9a1c-5b2d";
constexpr char kInitText[] = "Preparing the scan";
constexpr char kFinalizeText[] = "Finishing the scan";
constexpr char kSuccessText[] = "Scan complete";
constexpr char kErrorText[] = "Scanner error";
constexpr char kAbortedText[] = "Scan aborted";

// One packet as the console showed it.
struct Packet
{
    std::string queue;
    std::string channel;
    std::string type;
    std::string subtype;
    std::string channelid;
    std::map<std::string, std::string> pairs;

    // The value of a key, "<absent>" when the packet has none.
    std::string operator[](const std::string& key) const;
    bool High() const { return queue == "CntrlCtrShrMemHighQueue"; }
    bool Running() const { return (*this)["Status"] == "Running"; }
};

// The console started with --json for one test and stopped through its event.
class ControlCentre
{
public:
    explicit ControlCentre(const testsupport::ScratchFolder& scratch);
    ~ControlCentre();
    ControlCentre(const ControlCentre&) = delete;
    ControlCentre& operator=(const ControlCentre&) = delete;

    bool Ready();
    // Every packet shown so far, in the order shown; lines that hold no
    // packet are left out.
    std::vector<Packet> Packets() const;
    // Writes a marker behind everything sent on `channel` to both queues and
    // waits until the console has shown both: all sent before is shown then.
    bool Drain(const std::wstring& channel);
    DWORD Stop();

private:
    std::wstring m_stopEvent;
    std::wstring m_out;
    UniqueHandle m_process;
    IpcClient m_high;
    IpcClient m_low;
    unsigned m_markers = 0;
};

struct ScanRun
{
    bool result = false;
    std::wstring channel;
    std::vector<Packet> high; // keep-alive packets left out
    std::vector<Packet> low;
    size_t keepAlives = 0;
    std::vector<std::wstring> log;
    size_t threadsBefore = 0;
    size_t threadsAfter = 0;
    // Whole seconds the clock moved on during the call: no elapsed time a
    // packet of the call reports can be more, however slow the machine.
    long long seconds = 0;
};

// The high-queue packets of a run, sorted by who sent them.
struct HighPackets
{
    const Packet* initial = nullptr;
    const Packet* finalising = nullptr;
    const Packet* hundred = nullptr;
    const Packet* closing = nullptr;
    std::vector<const Packet*> ticker;
};

// The driver's packets are the first one, the first with the bare finalising
// text, the first with Progress 100 and the completed one; every other is the
// ticker's. Holds for runs whose callbacks and chase stay below 100.
HighPackets SortHigh(const ScanRun& run);

// What the ticker makes of a display message: one more dot, or none after three.
std::string Tick(const std::string& message);
// After the driver's Progress 100 nothing but the ticker touches the packet:
// each later packet before the closing one is the one before it, ticked.
void ExpectOnlyTickerAfterHundred(const ScanRun& run, const HighPackets& high);

// A text the ticker may show: one of `bases` followed by up to three dots.
bool IsTickerText(const std::string& text, const std::vector<std::string>& bases);

size_t ProcessThreadCount();
using testsupport::Contains;
using testsupport::CountContaining;
using testsupport::Tagged;
std::string Narrow(const std::wstring& text);

ScanOptions DefaultOptions();

enum class Mode
{
    Scan,
    Clean,
};

// One call of the Scan or Clean export; a null channel asks for a fresh one.
struct ScanCall
{
    Mode mode = Mode::Scan;
    uint32_t scanType = 3;
    bool standAlone = false;
    const wchar_t* token = kToken;
    const wchar_t* channel = nullptr;
    bool nullChannel = false;
    const ScanOptions* options = nullptr;
    bool nullOptions = false;
};

// A console, the simulator and a fresh client for each test.
class ScanTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    ScanRun Run(const std::string& scenario, Mode mode = Mode::Scan);
    ScanRun Call(const ScanCall& call);
    std::wstring NewChannel();

    testsupport::ScratchFolder scratch{L"scan"};
    testsupport::SdkSimulator sdk{scratch};
    testsupport::LogCapture log{Logger::Instance().LogPath()};
    std::unique_ptr<ControlCentre> console;
    void* client = nullptr;
    ScanOptions options = DefaultOptions();

private:
    unsigned m_channels = 0;
};
} // namespace scantest

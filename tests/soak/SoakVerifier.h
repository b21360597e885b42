#pragma once

// The soak's invariants, each a counted figure: what the host processes
// reported, the simulator's traces, the console's packets and the log files,
// checked after every generation and once more at the end.

#include "ControlCentreChaos.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace soak
{
enum Violation
{
    kHang,         // a call that did not return within the bound
    kCrash,        // a host process that crashed
    kAbandoned,    // a shared mutex left abandoned
    kConsole,      // the console could not drain or stop
    kClosing,      // a scan served from start to end without exactly one closing packet
    kClosingOrder, // a closing packet that is not the last of its scan's high-queue packets
    kDuplicate,    // two closing packets for one scan
    kMalformed,    // a packet that is not a whole packet of its own channel
    kCrossChannel, // a packet on a channel no scan used, or of another scan
    kResult,       // Scan/Clean result against what the simulator's operation returned
    kLeak,         // handles, threads, TLS slots or private bytes not back after a round
    kRecords,      // a log record that is not whole
    kOrder,        // log records of one thread out of time order
    kToken,        // a whole session token in a log
    kLedger,       // an SDK pointer released twice, wrongly, or never
    kFalseError,   // an undelivered-closing ERROR for a scan whose closing packet arrived
    kViolationCount,
};

struct Figures
{
    unsigned long long generations = 0, rounds = 0, operations = 0, scans = 0, strictScans = 0, packets = 0,
                       restarts = 0, faults = 0, ownThreadCallbacks = 0, stopped = 0, undelivered = 0,
                       undeliveredLogged = 0, logLines = 0, logFiles = 0, tokens = 0;
    long long largestGrowthKiB = 0;
    long long largestHeapKiB = 0;
    unsigned long long violations[kViolationCount] = {};

    std::string Text() const;
    bool AnyViolation() const;
    // "N kind violations; " for every count that grew since `before`.
    std::string NewViolations(const Figures& before) const;
};

class Verifier
{
public:
    explicit Verifier(Figures& figures) : m_figures(figures) {}

    void CheckGeneration(const std::vector<std::wstring>& folders, const ControlCentreChaos& console);
    void CheckLogs(const std::wstring& folder);
    const std::vector<std::string>& Details() const { return m_details; }

private:
    struct ScanRecord
    {
        std::string channel;
        int mode = 1;
        bool result = false;
        uint64_t start = 0;
        uint64_t end = 0;
        unsigned round = 0;
    };
    struct PacketRecord
    {
        bool high = false;
        bool closing = false;
        bool succeeded = false;
        std::string scanId;
    };

    void ReadResults(const std::wstring& folder, std::vector<ScanRecord>& scans);
    void CheckRound(const std::string& line);
    void ReadTraces(const std::wstring& folder, const std::vector<ScanRecord>& scans);
    void ReadPackets(const ControlCentreChaos& console);
    void JudgeScan(const ScanRecord& scan, const ControlCentreChaos& console);
    void CheckLogText(const std::wstring& name, const std::wstring& text);
    void Fail(Violation kind, const std::string& detail);

    Figures& m_figures;
    std::vector<std::string> m_details;
    std::map<std::wstring, size_t> m_consumed; // console output file -> bytes read
    std::map<std::string, std::vector<PacketRecord>> m_packets;
    std::set<std::string> m_judged;
    std::set<std::string> m_closedScanIds;
    std::set<std::string> m_tokens;
};
} // namespace soak

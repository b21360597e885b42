/*
 * Checks each generation's output and the final logs, and counts what it sees in Figures.
 * CheckGeneration reads the console's new packets first, then for each process folder reads
 * results.jsonl (round lines go to CheckRound, the rest become scan records), compares them with
 * the SDK trace files, and judges each scan against its channel's packets and the console's served
 * and stalled intervals. CheckLogs runs once at the end and reads the logs as UTF-16 records. It
 * relies on state built up by the earlier checks: m_tokens from the traces and m_closedScanIds
 * from JudgeScan, so it has to come after every generation.
 */
#include "SoakVerifier.h"

#include "SoakCommon.h"
#include "common/ExCommon.h"
#include "support/TestSupport.h"

#include <rapidjson/document.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace soak
{
namespace
{
// What was allocated must be back within one 64 KiB heap step. Committed
// private memory also keeps the heap's high-water mark: a round busier than
// any before it may leave a few more segments committed without a leak, so
// that figure has a looser bound and the largest growth is reported.
constexpr long long kHeapStepBytes = 64 * 1024;
// Loose bound on growth of committed private bytes in one round, because a heap's high-water mark
// can rise without a leak.
constexpr long long kPeakBytes = 1024 * 1024;

// Indexed by Violation value, in Fail, Text and NewViolations, so the entries must follow that
// enum's order.
const char* const kViolationNames[kViolationCount] = {
    "hung calls",        "crashes",           "abandoned mutexes", "console failures",
    "lost closings",     "closings not last", "duplicated closings", "malformed packets",
    "cross-channel packets", "wrong results", "leaks",            "torn log records",
    "log records out of order", "logged tokens", "ledger faults", "false closing errors",
};

// The iterative flag parses with a heap stack instead of recursion, so deeply nested input cannot
// exhaust the stack. Valid JSON that is not an object, such as an array, still counts as
// unreadable.
bool Parse(rapidjson::Document& document, const std::string& line)
{
    document.Parse<rapidjson::kParseIterativeFlag>(line.c_str());
    return !document.HasParseError() && document.IsObject();
}

// Returns sentinels that callers compare against ("<absent>", "<null>", "<other>"). An integer
// member comes back as decimal text, so {"mode":2} gives "2".
std::string Text(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject() || !object.HasMember(name))
    {
        return "<absent>";
    }
    const rapidjson::Value& value = object[name];
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength())
                            : value.IsNull() ? "<null>" : value.IsInt64() ? std::to_string(value.GetInt64()) : "<other>";
}

// Gives -1 for a member that is absent or not an integer. Callers that cast to unsigned turn that
// into the type's largest value.
long long Number(const rapidjson::Value& object, const char* name)
{
    return object.IsObject() && object.HasMember(name) && object[name].IsInt64() ? object[name].GetInt64() : -1;
}

// False unless the member is present and is the boolean true.
bool Flag(const rapidjson::Value& object, const char* name)
{
    return object.IsObject() && object.HasMember(name) && object[name].IsBool() && object[name].GetBool();
}

// Returns a static null value rather than failing, so chained lookups such as Number(Member(doc,
// "before"), "heap") end in -1 or "<absent>".
const rapidjson::Value& Member(const rapidjson::Value& object, const char* name)
{
    static const rapidjson::Value kNull;
    return object.IsObject() && object.HasMember(name) ? object[name] : kNull;
}

// Half-open test: [10, 20) and [20, 30) do not overlap. JudgeScan passes end + 1 so that a stall
// beginning exactly at a scan's end still counts.
bool Overlaps(const Interval& interval, uint64_t from, uint64_t to)
{
    return interval.from < to && from < interval.to;
}

bool IsHex(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// A 36-character text in the 8-4-4-4-12 form the simulator gives its tokens.
bool GuidAt(const std::wstring& line, size_t at)
{
    // The caller has to ensure that at + 36 <= line.size(); dashes are required at offsets 8, 13,
    // 18 and 23 and hex digits everywhere else.
    for (size_t i = 0; i < 36; ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? line[at + i] != L'-' : !IsHex(line[at + i]))
        {
            return false;
        }
    }
    return true;
}

// Parses count decimal digits starting at at. Any non-digit returns 0xFFFFFFFF at once, so "07"
// gives 7 and "0x" gives the sentinel.
unsigned Digits(const std::wstring& line, size_t at, size_t count)
{
    unsigned value = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const wchar_t c = line[at + i];
        value = c >= L'0' && c <= L'9' ? value * 10 + static_cast<unsigned>(c - L'0') : 0xFFFFFFFFu;
        if (value == 0xFFFFFFFFu)
        {
            return value;
        }
    }
    return value;
}

// Returns an empty string when the file cannot be opened. A read error (a negative gzread result)
// ends the loop and keeps whatever was read up to that point.
std::string Gunzip(const std::wstring& path)
{
    std::string bytes;
    gzFile file = gzopen_w(path.c_str(), "rb");
    if (file == nullptr)
    {
        return bytes;
    }
    char buffer[65536];
    for (int read = gzread(file, buffer, sizeof(buffer)); read > 0; read = gzread(file, buffer, sizeof(buffer)))
    {
        bytes.append(buffer, static_cast<size_t>(read));
    }
    gzclose(file);
    return bytes;
}
} // namespace

// Builds the single summary line the driver prints. Heap and private-byte figures are the largest
// per-round increases seen, in KiB.
std::string Figures::Text() const
{
    std::string text = std::to_string(generations) + " generations, " + std::to_string(rounds) + " rounds, " +
                       std::to_string(operations) + " operations, " + std::to_string(scans) + " scans (" +
                       std::to_string(strictScans) + " served throughout, " + std::to_string(stopped) +
                       " stopped by a cancel, " + std::to_string(undelivered) + " closings undelivered, " +
                       std::to_string(undeliveredLogged) + " of them logged), " + std::to_string(packets) +
                       " packets, " + std::to_string(ownThreadCallbacks) + " callbacks from the SDK's own threads, " +
                       std::to_string(restarts) + " console starts, " + std::to_string(faults) + " faults injected, " +
                       std::to_string(logLines) + " log records in " + std::to_string(logFiles) + " files, " +
                       std::to_string(tokens) + " tokens; after a round at most " + std::to_string(largestHeapKiB) +
                       " KiB more heap in use and " + std::to_string(largestGrowthKiB) +
                       " KiB more private bytes than at its start; violations:";
    // Writes each violation count followed by its name, separated by commas.
    for (int i = 0; i < kViolationCount; ++i)
    {
        text += std::string(i == 0 ? " " : ", ") + std::to_string(violations[i]) + " " + kViolationNames[i];
    }
    return text;
}

bool Figures::AnyViolation() const
{
    for (unsigned long long count : violations)
    {
        if (count != 0)
        {
            return true;
        }
    }
    return false;
}

// Subtracts the counts in a snapshot taken before a generation. The result is empty when nothing
// new was counted, and the driver treats a non-empty result as a failure.
std::string Figures::NewViolations(const Figures& before) const
{
    std::string text;
    for (int i = 0; i < kViolationCount; ++i)
    {
        if (violations[i] != before.violations[i])
        {
            text += std::to_string(violations[i] - before.violations[i]) + " " + kViolationNames[i] + "; ";
        }
    }
    return text;
}

// Every violation is counted, but only the first 200 details are kept, which bounds what a failing
// run prints.
void Verifier::Fail(Violation kind, const std::string& detail)
{
    ++m_figures.violations[kind];
    if (m_details.size() < 200)
    {
        m_details.push_back(std::string(kViolationNames[kind]) + ": " + detail);
    }
}

// Packets are read before any scan is judged, so JudgeScan sees everything the console wrote
// during this generation.
void Verifier::CheckGeneration(const std::vector<std::wstring>& folders, const ControlCentreChaos& console)
{
    ReadPackets(console);
    for (const std::wstring& folder : folders)
    {
        std::vector<ScanRecord> scans;
        ReadResults(folder, scans);
        ReadTraces(folder, scans);
        for (const ScanRecord& scan : scans)
        {
            JudgeScan(scan, console);
        }
    }
}

// Unparsable lines are skipped without a violation. Missing numeric fields turn into -1 and are
// cast, so a scan without "round" gets the largest unsigned value.
void Verifier::ReadResults(const std::wstring& folder, std::vector<ScanRecord>& scans)
{
    for (const std::string& line : testsupport::CompleteLines(testsupport::ReadFileBytes(folder + L"\\results.jsonl")))
    {
        rapidjson::Document document;
        if (!Parse(document, line))
        {
            continue;
        }
        if (Text(document, "type") == "round")
        {
            CheckRound(line);
            continue;
        }
        ScanRecord scan;
        scan.channel = Text(document, "channel");
        scan.mode = static_cast<int>(Number(document, "mode"));
        scan.result = Flag(document, "result");
        scan.start = static_cast<uint64_t>(Number(document, "start"));
        scan.end = static_cast<uint64_t>(Number(document, "end"));
        scan.round = static_cast<unsigned>(Number(document, "round"));
        scans.push_back(scan);
        ++m_figures.scans;
    }
}

// Parse failure is ignored here because ReadResults has already parsed this same line
// successfully.
void Verifier::CheckRound(const std::string& line)
{
    rapidjson::Document document;
    Parse(document, line);
    ++m_figures.rounds;
    m_figures.operations += static_cast<unsigned long long>(Number(document, "operations"));
    if (!Flag(document, "unloaded"))
    {
        Fail(kLeak, "Brisko.dll still mapped after its last FreeLibrary: " + line);
    }
    // The first round of a process pays for what a process loads once (the
    // loader's own tables, the simulator's runtime); every later one must
    // give back all it took.
    if (Number(document, "round") == 0)
    {
        return;
    }
    // Absent "before" or "after" objects become null, so every Number on them gives -1.
    const rapidjson::Value& before = Member(document, "before");
    const rapidjson::Value& after = Member(document, "after");
    const long long growth = Number(after, "private") - Number(before, "private");
    const long long held = Number(after, "heap") - Number(before, "heap");
    // Shrinkage counts as zero, and the division truncates: 70000 bytes of growth gives 68 KiB.
    m_figures.largestGrowthKiB = std::max(m_figures.largestGrowthKiB, growth > 0 ? growth / 1024 : 0);
    m_figures.largestHeapKiB = std::max(m_figures.largestHeapKiB, held > 0 ? held / 1024 : 0);
    // A round leaks when it ends with more handles or threads, fewer free TLS slots, more than 64
    // KiB more heap, or more than 1 MiB more private bytes than it started with.
    if (Number(after, "handles") > Number(before, "handles") || Number(after, "threads") > Number(before, "threads") ||
        Number(after, "tls") < Number(before, "tls") || held > kHeapStepBytes || growth > kPeakBytes)
    {
        Fail(kLeak, line);
    }
}

void Verifier::ReadTraces(const std::wstring& folder, const std::vector<ScanRecord>& scans)
{
    // Keyed by round and mode; trace "scan" counts under mode 1 and "clean" under mode 2, which
    // have to match the mode numbers in results.jsonl.
    std::map<std::pair<unsigned, int>, long long> succeeded; // (round, mode) -> SDK operations that returned 0
    std::map<std::pair<unsigned, int>, long long> returnedTrue;
    for (const ScanRecord& scan : scans)
    {
        // Adding zero still creates the key, so a round and mode whose calls all returned false is
        // compared too.
        returnedTrue[{scan.round, scan.mode}] += scan.result ? 1 : 0;
    }
    // Trace files are numbered from round 0, and the loop stops at the first round number with no
    // file.
    for (unsigned round = 0;; ++round)
    {
        const std::wstring path = folder + L"\\trace-r" + std::to_wstring(round) + L".jsonl";
        if (!ExCommon::Win32FileExists(path))
        {
            break;
        }
        struct Handed
        {
            bool designedToStay = false;
        };
        // Reset for each round's file, because each round loads and unloads the library.
        std::map<std::string, Handed> tokens; // pointer -> whether the design leaves it with the SDK
        for (const std::string& line : testsupport::CompleteLines(testsupport::ReadFileBytes(path)))
        {
            rapidjson::Document document;
            if (!Parse(document, line))
            {
                Fail(kLedger, "unreadable trace line: " + line);
                continue;
            }
            const std::string fn = Text(document, "fn");
            const rapidjson::Value& out = Member(document, "out");
            const long long code = Number(document, "code");
            if (fn == "scan" || fn == "clean")
            {
                succeeded[{round, fn == "scan" ? 1 : 2}] += code == 0 ? 1 : 0;
                m_figures.stopped += Flag(out, "stopped") ? 1 : 0;
            }
            else if ((fn == "scan.callback" || fn == "clean.callback") && Flag(document, "ownThread"))
            {
                ++m_figures.ownThreadCallbacks;
            }
            else if (fn == "getSessionToken" && Text(out, "tokenPtr") != "<absent>" && Text(out, "tokenPtr") != "0x0")
            {
                // GetSessionToken2 keeps no record and never gives its token
                // back, and a token that came with a failure code is not the
                // host's to release: both stay with the SDK by design.
                const bool second = Text(Member(document, "args"), "accountEmail") == kAccount2;
                tokens[Text(out, "tokenPtr")] = Handed{second || code != 0};
                // The token texts are kept across the whole run so that CheckLogText can search
                // every log for them.
                m_tokens.insert(Text(out, "token"));
                ++m_figures.tokens;
            }
            else if (fn.compare(0, 7, "release") == 0)
            {
                if (!Flag(out, "known"))
                {
                    Fail(kLedger, "release of a pointer that was not outstanding: " + line);
                }
                tokens.erase(Text(Member(document, "args"), "ptr"));
            }
            else if (fn == "DllMain" && Text(document, "reason") == "detach")
            {
                // At unload, every token not meant to stay must already have been released. The
                // SDK's own count of outstanding tokens must equal everything still in the map,
                // including the ones just failed, and every other kind of object must be at zero.
                const rapidjson::Value& left = Member(document, "outstanding");
                long long expected = 0;
                for (const auto& entry : tokens)
                {
                    if (!entry.second.designedToStay)
                    {
                        Fail(kLedger, "token " + entry.first + " handed to the host was never released");
                    }
                    expected += entry.second.designedToStay ? 1 : 0;
                }
                if (Number(left, "computerList") != 0 || Number(left, "computerId") != 0 ||
                    Number(left, "scanDetails") != 0 || Number(left, "token") != static_cast<long long>(tokens.size()))
                {
                    Fail(kLedger, "outstanding at unload (" + std::to_string(expected) + " tokens by design): " + line);
                }
                // Cleared so that a later load within the same round file starts with no loans.
                tokens.clear();
            }
        }
    }
    // operator[] inserts a zero for a key with no SDK success, so three true returns against no
    // zero codes is reported as 3 against 0.
    for (const auto& entry : returnedTrue)
    {
        if (succeeded[entry.first] != entry.second)
        {
            Fail(kResult, ExCommon::ToNarrow(folder) + " round " + std::to_string(entry.first.first) + " mode " +
                              std::to_string(entry.first.second) + ": " + std::to_string(entry.second) +
                              " calls returned true, the SDK's operation returned 0 " +
                              std::to_string(succeeded[entry.first]) + " times");
        }
    }
}

// Console files are reread in full each time, but only the complete lines after m_consumed are
// parsed. For example, with the last '\n' at byte 89 and 40 bytes consumed, bytes 40 to 89 are
// parsed and consumed becomes 90; a partial tail waits for the next call.
void Verifier::ReadPackets(const ControlCentreChaos& console)
{
    for (const std::wstring& file : console.OutputFiles())
    {
        const std::string bytes = testsupport::ReadFileBytes(file);
        size_t& consumed = m_consumed[file];
        const size_t complete = bytes.rfind('\n');
        // Nothing to parse: either the file has no line end yet, or it has none beyond what was
        // already consumed.
        if (complete == std::string::npos || complete + 1 <= consumed)
        {
            continue;
        }
        const std::string fresh = bytes.substr(consumed, complete + 1 - consumed);
        consumed = complete + 1;
        for (const std::string& line : testsupport::CompleteLines(fresh))
        {
            rapidjson::Document document;
            if (!Parse(document, line))
            {
                Fail(kMalformed, "console line: " + line);
                continue;
            }
            const std::string channel = Text(document, "channel");
            // Marker lines written on the console's own channel are neither counted nor checked.
            if (channel == ExCommon::ToNarrow(ControlCentreChaos::kMarkerChannel))
            {
                continue;
            }
            ++m_figures.packets;
            const rapidjson::Value& packet = Member(document, "packet");
            // A packet must be an object whose channelid matches the line's channel and which has
            // both a type and a subtype.
            if (!packet.IsObject() || Text(packet, "channelid") != channel || Text(packet, "type") == "<absent>" ||
                Text(packet, "subtype") == "<absent>")
            {
                Fail(kMalformed, line);
                continue;
            }
            // Only channels starting with 'g' belong to scans. Any packet on a channel that has
            // already been judged arrived too late to be matched to its scan.
            if (m_judged.count(channel) != 0 || channel.empty() || channel[0] != 'g')
            {
                Fail(kCrossChannel, "after its scan was judged, or on no scan's channel: " + line);
                continue;
            }
            PacketRecord record;
            record.high = Text(document, "queue") == "CntrlCtrShrMemHighQueue";
            std::map<std::string, std::string> pairs;
            for (const rapidjson::Value& pair : Member(packet, "keyvallist").GetArray())
            {
                pairs[Text(pair, "key")] = Text(pair, "value");
            }
            // A closing packet is one whose Status is "Completed". KeepAlive packets carry no scan
            // id, so they never break the one-id-per-channel rule.
            record.closing = pairs["Status"] == "Completed";
            record.succeeded = pairs["Result"] == "Succeeded";
            record.scanId = Text(packet, "subtype") == "KeepAlive" ? "" : pairs["ScanID"];
            m_packets[channel].push_back(record);
        }
    }
}

// Takes the channel's packets out and marks the channel as judged, so any later packet on it
// becomes a cross-channel violation.
void Verifier::JudgeScan(const ScanRecord& scan, const ControlCentreChaos& console)
{
    m_judged.insert(scan.channel);
    const std::vector<PacketRecord> packets = m_packets[scan.channel];
    m_packets.erase(scan.channel);
    bool servedThroughout = false;
    // A scan is strict when one served interval contains it and no stall touches it. With served
    // [1000, 5000], a scan from 1200 to 1800 and a stall starting at 1800, the test against 1801
    // overlaps, so the scan is not strict.
    for (const Interval& served : console.Served())
    {
        servedThroughout = servedThroughout || (served.from <= scan.start && scan.end <= served.to);
    }
    for (const Interval& stall : console.Stalls())
    {
        servedThroughout = servedThroughout && !Overlaps(stall, scan.start, scan.end + 1);
    }
    m_figures.strictScans += servedThroughout ? 1 : 0;
    size_t closings = 0;
    std::string scanId;
    const PacketRecord* lastHigh = nullptr;
    // All packets on a channel must share one scan id. Each closing scan id is recorded for the
    // later check of logged delivery errors.
    for (const PacketRecord& packet : packets)
    {
        if (!packet.scanId.empty())
        {
            if (!scanId.empty() && packet.scanId != scanId)
            {
                Fail(kCrossChannel, scan.channel + " carries scans " + scanId + " and " + packet.scanId);
            }
            scanId = packet.scanId;
        }
        closings += packet.closing ? 1 : 0;
        // Tracks the last packet on the high queue, which has to be the closing one.
        lastHigh = packet.high ? &packet : lastHigh;
        if (packet.closing)
        {
            m_closedScanIds.insert(packet.scanId);
            if (packet.succeeded != scan.result)
            {
                Fail(kResult, scan.channel + ": the call returned " + (scan.result ? "true" : "false") +
                                  ", its closing packet says otherwise");
            }
        }
    }
    // A duplicate closing counts whether or not the console was up throughout the scan.
    if (closings > 1)
    {
        Fail(kDuplicate, scan.channel + ": " + std::to_string(closings) + " closing packets");
    }
    if (closings == 0)
    {
        ++m_figures.undelivered;
    }
    // Only scans the console served throughout, with no stall, must get exactly one closing
    // packet. Others may lose it and are only counted as undelivered.
    if (servedThroughout && closings != 1)
    {
        Fail(kClosing, scan.channel + " (" + std::to_string(scan.start) + ".." + std::to_string(scan.end) +
                           "): served throughout, " + std::to_string(closings) + " closing packets of " +
                           std::to_string(packets.size()));
    }
    // Low-queue packets may follow the closing packet; only a later high-queue packet is a
    // violation.
    if (closings == 1 && (lastHigh == nullptr || !lastHigh->closing))
    {
        Fail(kClosingOrder, scan.channel + ": a high-queue packet came after the closing one");
    }
}

// .gz files are decompressed and .log files are read as they are; any other name is skipped. The
// bytes are reinterpreted as 2-byte wchar_t units, so an odd final byte is reported and then
// dropped.
void Verifier::CheckLogs(const std::wstring& folder)
{
    for (const std::wstring& name : testsupport::ListFolder(folder))
    {
        const std::wstring path = folder + L"\\" + name;
        std::string bytes;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, L".gz") == 0)
        {
            bytes = Gunzip(path);
        }
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, L".log") == 0)
        {
            bytes = testsupport::ReadFileBytes(path);
        }
        else
        {
            continue;
        }
        ++m_figures.logFiles;
        if (bytes.size() % 2 != 0)
        {
            Fail(kRecords, ExCommon::ToNarrow(name) + ": an odd number of bytes");
        }
        std::wstring text(bytes.size() / 2, L'\0');
        std::memcpy(&text[0], bytes.data(), text.size() * 2);
        CheckLogText(name, text);
    }
}

void Verifier::CheckLogText(const std::wstring& name, const std::wstring& text)
{
    const std::string file = ExCommon::ToNarrow(name);
    // Last stamp seen per process and thread. Order is only checked within one thread, since
    // separate threads may interleave.
    std::map<std::pair<unsigned, unsigned>, uint64_t> last;
    std::set<std::string> erroredScans;
    // Skips a leading byte-order mark if there is one.
    size_t at = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
    while (at < text.size())
    {
        // Every record has to end in CRLF. A tail without it is reported and ends the check of
        // that file.
        const size_t end = text.find(L"\r\n", at);
        if (end == std::wstring::npos)
        {
            Fail(kRecords, file + ": a record without its line end at unit " + std::to_string(at));
            break;
        }
        const std::wstring line = text.substr(at, end - at);
        at = end + 2;
        ++m_figures.logLines;
        // "dd/MM/yy HH:mm:ss:mmm [P:%5d][T:%5d] "
        const bool shaped = line.size() > 40 && line[2] == L'/' && line[5] == L'/' && line[8] == L' ' &&
                            line[11] == L':' && line[14] == L':' && line[17] == L':' && line[21] == L' ' &&
                            line.compare(22, 3, L"[P:") == 0 && line.compare(30, 4, L"][T:") == 0 &&
                            line.compare(39, 2, L"] ") == 0;
        if (!shaped)
        {
            Fail(kRecords, file + ": " + ExCommon::ToNarrow(line.substr(0, 120)));
            continue;
        }
        // The process id follows "[P:" at column 25 and the thread id follows "][T:" at column 34;
        // wcstoul skips the padding spaces of %5d.
        const unsigned process = static_cast<unsigned>(std::wcstoul(line.c_str() + 25, nullptr, 10));
        const unsigned thread = static_cast<unsigned>(std::wcstoul(line.c_str() + 34, nullptr, 10));
        // Packs the dd/MM/yy fields in year, month, day order, then hour and minute, and shifts by
        // 100000 before adding seconds times 1000 plus milliseconds. Comparing numbers then
        // compares times: for example, 07 seconds and 042 ms add 7042. A non-digit field gives a
        // huge stamp.
        const uint64_t stamp = ((((Digits(line, 6, 2) * 100ull + Digits(line, 3, 2)) * 100 + Digits(line, 0, 2)) * 100 +
                                 Digits(line, 9, 2)) * 100 + Digits(line, 12, 2)) * 100000ull +
                               Digits(line, 15, 2) * 1000ull + Digits(line, 18, 3);
        // The first record of a process and thread compares against zero, so it always passes.
        uint64_t& previous = last[{process, thread}];
        if (stamp < previous)
        {
            Fail(kOrder, file + ": " + ExCommon::ToNarrow(line.substr(0, 120)));
        }
        previous = stamp;
        // Looks for a token text at every position. The dash check at offset 8 is a cheap filter
        // before GuidAt runs.
        for (size_t i = 0; i + 36 <= line.size(); ++i)
        {
            if (line[i + 8] == L'-' && GuidAt(line, i) && m_tokens.count(ExCommon::ToNarrow(line.substr(i, 36))) != 0)
            {
                Fail(kToken, file + ": " + ExCommon::ToNarrow(line.substr(0, 120)));
            }
        }
        // The offline token is handed to client calls, so it must never appear in any log.
        if (line.find(kOfflineToken) != std::wstring::npos)
        {
            Fail(kToken, file + ": the offline token");
        }
        // The 36 characters after this message are the scan id. If JudgeScan saw a closing packet
        // with that id, the logged delivery error is false.
        static const std::wstring kUndelivered = L"BriskoClient::Scan - the closing packet of scan ";
        const size_t undelivered = line.find(kUndelivered);
        if (undelivered != std::wstring::npos)
        {
            const std::string scanId = ExCommon::ToNarrow(line.substr(undelivered + kUndelivered.size(), 36));
            ++m_figures.undeliveredLogged;
            if (m_closedScanIds.count(scanId) != 0)
            {
                Fail(kFalseError, file + ": " + ExCommon::ToNarrow(line));
            }
        }
    }
}
} // namespace soak

/*
 * Implements the one-shot query subcommands. Account and token calls run through WithServer, and
 * computer and statistics calls run through WithClient; both hand a lambda the loaded API and a
 * server or client handle. Each handler reads its options from ParsedCommand, calls the library
 * and records JSON members through JsonReport::Set, some of them only when the call succeeded. It
 * then ends in Report, which turns success or failure into console text and an exit code.
 * QueryCommands returns the table that binds each CommandSpec to its handler.
 */
#include "QueryCommands.h"

#include "BriskoLibrary.h"
#include "HostConsole.h"
#include "JsonReport.h"

#include "config/json/JsonGuard.h"

#include "common/ExCommon.h"

#include <vector>

namespace
{
// GetSessionToken2 does not take the buffer's size; this is far beyond any
// token the optimiser hands out.
constexpr size_t kToken2Units = 4096;
// The Unix epoch as a FILETIME value, that is, 100-nanosecond intervals since 1601. UtcTime adds
// seconds since the epoch to it.
constexpr ULONGLONG kEpochAsFileTime = 116444736000000000ULL;
// FILETIME counts 100-nanosecond intervals, so one second is 10^7 of them.
constexpr ULONGLONG kFileTimeUnitsPerSecond = 10000000;
// ReadText gives up on files larger than 16 MiB and returns empty text for them.
constexpr DWORD kMaxListBytes = 16 * 1024 * 1024;

// The --dll option's value is passed on to WithServer or WithClient.
std::wstring Dll(const ParsedCommand& args)
{
    return args.Value(L"--dll");
}

// Success text goes to standard output with kExitOk. Failure text goes to standard error with a
// "brisko: " prefix and the host log path, with kExitFailed. Empty success text still prints a
// newline.
int Report(bool succeeded, const std::wstring& success, const std::wstring& failure)
{
    if (succeeded)
    {
        HostConsole::Out(success + L"\n");
        return kExitOk;
    }
    HostConsole::Err(L"brisko: " + failure + L" (see " + HostLogPath() + L")\n");
    return kExitFailed;
}

int Validate(const CommandSpec&, const ParsedCommand& args)
{
    // The account is copied so that the lambda can capture it by reference. It is recorded before
    // the call, so the report names the account even when the call fails.
    const std::wstring account = args.Operands()[0];
    JsonReport::Set("account", account);
    return WithServer(Dll(args),
                      [&account](const BriskoApi& api, void* server)
                      {
                          // The "active" member is recorded both when the call succeeds and when
                          // it fails.
                          const bool active = api.ValidateAccount(server, account.c_str());
                          JsonReport::Set("active", active);
                          return Report(active,
                                        L"Account " + account + L" is active.",
                                        L"ValidateAccount failed for " + account);
                      });
}

// The token stays recorded in a server that ends with this process, so it
// is never given back: it is the caller's to use with --token.
int Token(const CommandSpec&, const ParsedCommand& args)
{
    return WithServer(Dll(args),
                      [](const BriskoApi& api, void* server)
                      {
                          // The library sets this pointer. A true return that leaves it null is
                          // treated as a failure below.
                          wchar_t* token = nullptr;
                          const bool obtained = api.GetSessionToken(server, &token);
                          if (obtained && token != nullptr)
                          {
                              JsonReport::Set("token", std::wstring(token));
                          }
                          return Report(obtained && token != nullptr,
                                        obtained && token != nullptr ? std::wstring(token) : L"",
                                        L"GetSessionToken failed");
                      });
}

int Token2(const CommandSpec&, const ParsedCommand& args)
{
    return WithServer(Dll(args),
                      [](const BriskoApi& api, void* server)
                      {
                          // The buffer is zero-filled, so anything the library leaves unwritten
                          // reads as end of text.
                          std::vector<wchar_t> buffer(kToken2Units, L'\0');
                          const bool obtained = api.GetSessionToken2(server, buffer.data());
                          // Forcing the last unit to zero means std::wstring and Report stop
                          // inside the buffer even if the library filled every unit.
                          buffer.back() = L'\0';
                          if (obtained)
                          {
                              JsonReport::Set("token", std::wstring(buffer.data()));
                          }
                          // On failure Report ignores the success text, so whatever the buffer
                          // holds is not printed.
                          return Report(obtained, buffer.data(), L"GetSessionToken2 failed");
                      });
}

// Releases a token taken from the command line and records whether the server accepted it.
int ReleaseGiven(const BriskoApi& api, void* server, const std::wstring& token)
{
    const bool released = api.ReleaseSessionToken(server, token.c_str());
    JsonReport::Set("released", released);
    return Report(released, L"The token was released.",
                  L"ReleaseSessionToken refused the token: a server takes back only tokens it handed out itself, "
                  L"so a token printed by an earlier brisko.exe run cannot be released");
}

// Obtains a token from this same server and hands it straight back, so release can be tried
// without a token from elsewhere. If GetSessionToken fails, ReleaseSessionToken is never called
// and no "released" member is set.
int ReleaseFresh(const BriskoApi& api, void* server)
{
    wchar_t* token = nullptr;
    if (!api.GetSessionToken(server, &token) || token == nullptr)
    {
        return Report(false, L"", L"GetSessionToken failed");
    }
    const bool released = api.ReleaseSessionToken(server, token);
    JsonReport::Set("released", released);
    return Report(released, L"A session token was obtained and released again.",
                  L"ReleaseSessionToken failed");
}

int Release(const CommandSpec&, const ParsedCommand& args)
{
    const std::vector<std::wstring>& operands = args.Operands();
    return WithServer(Dll(args),
                      [&operands](const BriskoApi& api, void* server) {
                          // One operand selects ReleaseGiven and none selects ReleaseFresh. The
                          // reference to the operands stays valid because args outlives the
                          // WithServer call.
                          return operands.empty() ? ReleaseFresh(api, server) : ReleaseGiven(api, server, operands[0]);
                      });
}

// Returns empty text when the file cannot be opened, its size cannot be read or it exceeds
// kMaxListBytes. Otherwise it returns the bytes decoded as UTF-8.
std::wstring ReadText(const std::wstring& path)
{
    // Sharing both read and write lets the open succeed even while another handle has the file
    // open for writing.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxListBytes)
    {
        return std::wstring();
    }
    std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    ::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    // Shrinks the buffer to the bytes actually read. If ReadFile fails, read stays 0 and the
    // result is empty.
    bytes.resize(read);
    return ExCommon::ToWide(bytes, CP_UTF8);
}

// The list as the library wrote it, or null when it is not JSON.
void SetComputersMember(const std::wstring& list)
{
    rapidjson::Document document;
    // The text is encoded back to UTF-8 for the parser.
    if (JsonGuard::Parse(document, ExCommon::ToNarrow(list, CP_UTF8)))
    {
        // This rapidjson constructor deep-copies the document into the report's allocator. The
        // copy is needed because the local document is destroyed when the function returns.
        JsonReport::Set("computers", rapidjson::Value(document, JsonReport::Allocator()));
        return;
    }
    // This branch also covers the empty text that ReadText returns when it cannot read the file.
    JsonReport::SetNull("computers");
}

// Writes the computer list to a file through the library, then shows the file's content and
// records it in the report.
int Computers(const CommandSpec& syntax, const ParsedCommand& args)
{
    const std::wstring out = args.Value(L"--out");
    // --out is checked before any library call, so leaving it out is a usage error.
    if (out.empty())
    {
        return UsageError(syntax, L"missing --out FILE");
    }
    // The path is recorded first so that it is in the report even when GetComputerList fails.
    JsonReport::Set("path", out);
    return WithClient(Dll(args), args.Value(L"--token"),
                      [&out](const BriskoApi& api, void* client, const wchar_t* token)
                      {
                          if (!api.GetComputerList(client, token, out.c_str()))
                          {
                              return Report(false, L"", L"GetComputerList failed");
                          }
                          // The library only writes the file; it is read back here, so the console
                          // shows whatever the file holds even if it is not JSON.
                          const std::wstring list = ReadText(out);
                          SetComputersMember(list);
                          return Report(true, L"Computer list written to " + out + L":\n" + list, L"");
                      });
}

// Fills id only when the call succeeds; on failure id keeps its previous value.
bool LocalComputerId(const BriskoApi& api, void* client, const wchar_t* token, std::wstring& id)
{
    wchar_t buffer[BRISKO_COMPUTER_ID_CHARS] = {};
    if (!api.GetLocalComputerID(client, token, buffer))
    {
        return false;
    }
    // Forcing a terminator keeps the conversion inside the array even if the library filled every
    // unit.
    buffer[BRISKO_COMPUTER_ID_CHARS - 1] = L'\0';
    id = buffer;
    return true;
}

// Prints the local computer's identifier, and records it only when the call succeeds.
int ComputerId(const CommandSpec&, const ParsedCommand& args)
{
    return WithClient(Dll(args), args.Value(L"--token"),
                      [](const BriskoApi& api, void* client, const wchar_t* token)
                      {
                          std::wstring id;
                          const bool read = LocalComputerId(api, client, token, id);
                          if (read)
                          {
                              JsonReport::Set("computerId", id);
                          }
                          return Report(read, id, L"GetLocalComputerID failed");
                      });
}

// The "added" member is recorded whether or not the call succeeds.
int AddComputer(const CommandSpec&, const ParsedCommand& args)
{
    return WithClient(Dll(args), args.Value(L"--token"),
                      [](const BriskoApi& api, void* client, const wchar_t* token)
                      {
                          const bool added = api.AddLocalComputerToAccount(client, token);
                          JsonReport::Set("added", added);
                          return Report(added, L"The local computer is on the account.",
                                        L"AddLocalComputerToAccount failed");
                      });
}

// --computer, or the local computer's identifier.
bool ComputerFor(const ParsedCommand& args, const BriskoApi& api, void* client, const wchar_t* token, std::wstring& id)
{
    // A non-empty --computer is used as it is, and the library is asked only when the option is
    // empty. On failure this function prints its own error, and callers return kExitFailed without
    // calling Report.
    id = args.Value(L"--computer");
    if (!id.empty() || LocalComputerId(api, client, token, id))
    {
        JsonReport::Set("computerId", id);
        return true;
    }
    HostConsole::Err(L"brisko: GetLocalComputerID failed; pass --computer ID (see " + HostLogPath() + L")\n");
    return false;
}

// Formats seconds since the Unix epoch as "YYYY-MM-DD hh:mm:ss UTC". For example, 86400 gives
// "1970-01-02 00:00:00 UTC". Zero means "never", and negative or unconvertible values are shown as
// the raw number.
std::wstring UtcTime(int64_t seconds)
{
    const ULONGLONG value = kEpochAsFileTime + static_cast<ULONGLONG>(seconds) * kFileTimeUnitsPerSecond;
    // A FILETIME holds the 64-bit value as low and high 32-bit halves.
    const FILETIME time = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    SYSTEMTIME utc = {};
    if (seconds == 0)
    {
        return L"never";
    }
    if (seconds < 0 || !::FileTimeToSystemTime(&time, &utc))
    {
        return std::to_wstring(seconds);
    }
    // The formatted text is 23 characters. The array is zeroed and the write is capped at 31
    // units, so a terminator always remains.
    wchar_t text[32] = {};
    _snwprintf(text, 31, L"%04u-%02u-%02u %02u:%02u:%02u UTC", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
               utc.wSecond);
    return text;
}

// For example, "speed 3 found / 2 fixed".
std::wstring PairText(const wchar_t* name, const StatisticsPair& pair)
{
    return std::wstring(name) + L" " + std::to_wstring(pair.itemsDetected) + L" found / " +
           std::to_wstring(pair.itemsFixed) + L" fixed";
}

std::wstring BlockText(const StatisticsBlock& block)
{
    return PairText(L"performance", block.performance) + L", " + PairText(L"stability", block.stability) + L", " +
           PairText(L"speed", block.speed);
}

std::wstring StatisticsText(const std::wstring& computer, const ComputerScanStatistics& statistics)
{
    // wcsnlen stops at the array's size in case the identifier fills the array with no terminator.
    std::wstring scanId(statistics.scanId, wcsnlen(statistics.scanId, BRISKO_SCAN_ID_CHARS));
    // Any nonzero lastScanFinished counts as finished.
    return L"Last scan of computer " + computer + L"\n  type " + std::to_wstring(statistics.lastScanType) +
           (statistics.lastScanFinished != 0 ? L", finished" : L", not finished") + L"\n  started  " +
           UtcTime(statistics.stLastScanTime) + L"\n  ended    " + UtcTime(statistics.stLastScanEndTime) +
           L"\n  this scan: " + BlockText(statistics.statistics) + L"\n  all time:  " +
           BlockText(statistics.allTimeStatistics) + L"\n  scan id  " + scanId;
}

// These JSON builders use the report's allocator, so the objects can be moved into the report.
rapidjson::Value PairJson(const StatisticsPair& pair)
{
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("itemsDetected", pair.itemsDetected, JsonReport::Allocator());
    object.AddMember("itemsFixed", pair.itemsFixed, JsonReport::Allocator());
    return object;
}

rapidjson::Value BlockJson(const StatisticsBlock& block)
{
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("performance", PairJson(block.performance), JsonReport::Allocator());
    object.AddMember("stability", PairJson(block.stability), JsonReport::Allocator());
    object.AddMember("speed", PairJson(block.speed), JsonReport::Allocator());
    return object;
}

// The record's fields under the names Brisko.h gives them.
rapidjson::Value StatisticsJson(const ComputerScanStatistics& statistics)
{
    auto& allocator = JsonReport::Allocator();
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("lastScanType", statistics.lastScanType, allocator);
    // A nonzero value is written as JSON true and zero as false.
    object.AddMember("lastScanFinished", statistics.lastScanFinished != 0, allocator);
    object.AddMember("stLastScanTime", statistics.stLastScanTime, allocator);
    object.AddMember("stLastScanEndTime", statistics.stLastScanEndTime, allocator);
    object.AddMember("statistics", BlockJson(statistics.statistics), allocator);
    object.AddMember("allTimeStatistics", BlockJson(statistics.allTimeStatistics), allocator);
    object.AddMember("scanId",
                     JsonReport::Text(std::wstring(statistics.scanId, wcsnlen(statistics.scanId, BRISKO_SCAN_ID_CHARS))),
                     allocator);
    return object;
}

// The statistics text is built only after a successful read; on failure only the error is printed.
int Stats(const CommandSpec&, const ParsedCommand& args)
{
    return WithClient(Dll(args), args.Value(L"--token"),
                      [&args](const BriskoApi& api, void* client, const wchar_t* token)
                      {
                          std::wstring computer;
                          if (!ComputerFor(args, api, client, token, computer))
                          {
                              // The lambda's return type is deduced, so this return must be an
                              // int, the same type that Report returns.
                              return static_cast<int>(kExitFailed);
                          }
                          ComputerScanStatistics statistics = {};
                          const bool read =
                              api.GetLastComputerScanStatistics(client, token, computer.c_str(), &statistics);
                          if (read)
                          {
                              JsonReport::Set("statistics", StatisticsJson(statistics));
                          }
                          return Report(read, read ? StatisticsText(computer, statistics) : L"",
                                        L"GetLastComputerScanStatistics failed");
                      });
}

// Records the requested value and every element of words as a JSON array of numbers.
void SetMonthlyMembers(uint64_t value, const ComputerMonthlyStatistics& statistics)
{
    rapidjson::Value words(rapidjson::kArrayType);
    for (const uint64_t word : statistics.words)
    {
        words.PushBack(rapidjson::Value(word), JsonReport::Allocator());
    }
    JsonReport::Set("value", rapidjson::Value(value));
    JsonReport::Set("words", std::move(words));
}

int Monthly(const CommandSpec& syntax, const ParsedCommand& args)
{
    uint64_t value = 0;
    // --value is optional and defaults to 0. When given, it must parse as an unsigned 64-bit
    // number.
    if (args.Has(L"--value") && !ParseUnsigned(args.Value(L"--value"), UINT64_MAX, value))
    {
        return UsageError(syntax, L"--value needs a whole number from 0 to 18446744073709551615");
    }
    // value is captured by copy and args by reference. args outlives the WithClient call.
    return WithClient(Dll(args), args.Value(L"--token"),
                      [&args, value](const BriskoApi& api, void* client, const wchar_t* token)
                      {
                          std::wstring computer;
                          if (!ComputerFor(args, api, client, token, computer))
                          {
                              return static_cast<int>(kExitFailed);
                          }
                          // Zeroed before the call. The text below is built either way, but Report
                          // prints it only on success.
                          ComputerMonthlyStatistics statistics = {};
                          const bool read =
                              api.GetComputerMonthlyStatistics(client, token, computer.c_str(), value, &statistics);
                          if (read)
                          {
                              SetMonthlyMembers(value, statistics);
                          }
                          const std::wstring text =
                              L"Monthly statistics of computer " + computer + L" (value " + std::to_wstring(value) +
                              L")\n  words " + std::to_wstring(statistics.words[0]) + L" " +
                              std::to_wstring(statistics.words[1]) + L" " + std::to_wstring(statistics.words[2]);
                          return Report(read, text, L"GetComputerMonthlyStatistics failed");
                      });
}

// Puts --computer first, then the command's own options, then the client options. For example,
// monthly gets --computer, --value and then ClientOptions().
std::vector<OptionSpec> WithComputerOption(std::vector<OptionSpec> extra)
{
    extra.insert(extra.begin(), {L"--computer", L"ID", L"computer identifier (default: the local computer's)"});
    const std::vector<OptionSpec> client = ClientOptions();
    extra.insert(extra.end(), client.begin(), client.end());
    return extra;
}

// Puts --out ahead of the client options.
std::vector<OptionSpec> WithOut()
{
    std::vector<OptionSpec> options = {{L"--out", L"FILE", L"file the library writes the list to (required)"}};
    const std::vector<OptionSpec> client = ClientOptions();
    options.insert(options.end(), client.begin(), client.end());
    return options;
}
} // namespace

std::vector<HostCommand> QueryCommands()
{
    // The validate, token, token2 and release entries take CommonOptions; the other entries take
    // client options, some with --out or --computer added.
    return {
        {{L"validate", L"ACCOUNT", 1, 1, L"Makes sure the optimiser account exists and is active (ValidateAccount).",
          CommonOptions()},
         &Validate},
        {{L"token", L"", 0, 0, L"Prints a session token (GetSessionToken) for use with --token.", CommonOptions()},
         &Token},
        {{L"token2", L"", 0, 0, L"Prints a session token of the second account (GetSessionToken2).", CommonOptions()},
         &Token2},
        {{L"release", L"[TOKEN]", 0, 1,
          L"Gives a session token back (ReleaseSessionToken); without TOKEN it obtains one first.", CommonOptions()},
         &Release},
        {{L"computers", L"", 0, 0, L"Writes the account's computer list as JSON (GetComputerList) and shows it.",
          WithOut()},
         &Computers},
        {{L"computer-id", L"", 0, 0, L"Prints the local computer's identifier (GetLocalComputerID).", ClientOptions()},
         &ComputerId},
        {{L"add-computer", L"", 0, 0, L"Adds the local computer to the account (AddLocalComputerToAccount).",
          ClientOptions()},
         &AddComputer},
        {{L"stats", L"", 0, 0, L"Shows a computer's last scan statistics (GetLastComputerScanStatistics).",
          WithComputerOption({})},
         &Stats},
        {{L"monthly", L"", 0, 0, L"Shows a computer's monthly statistics (GetComputerMonthlyStatistics).",
          WithComputerOption({{L"--value", L"N", L"64-bit value passed to the optimiser unchanged (default 0)"}})},
         &Monthly},
    };
}

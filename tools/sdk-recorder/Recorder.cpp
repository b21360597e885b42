// The recorder's 24 exports: each forwards its call, with the very arguments
// it received, to the real SDK and hands back what the real SDK handed out,
// so that every pointer Brisko holds is the real SDK's and goes back to it
// unchanged. Around the forwarded call it notes the arguments and the answer
// in the recording; a failure to record never changes the answer.

#include "ProgressTap.h"
#include "RealSdk.h"
#include "Recording.h"
#include "Secrets.h"

#include "../sdk-simulator/OptionsFields.h"
#include "../sdk-simulator/StaticRuntime.h"

#include "sdk/SdkContract.h"

#include <windows.h>

#include <memory>
#include <type_traits>

using rec::CallRecord;
using rec::RealSdk;
using rec::SdkTable;
using rec::SecretKind;

namespace
{
// The real SDK could not be loaded or lacks a function (ERROR_MOD_NOT_FOUND).
constexpr int32_t kNoRealSdk = 126;
// Computer lists longer than this are recorded cut; the host gets them whole.
constexpr size_t kMaxRecordedComputers = 100000;

using Entry = std::unique_ptr<CallRecord>;

// Opens an entry and lets args write the call's arguments inside an "args" object. Any exception
// yields a null entry: the forwarded call still runs and only its recording is lost. The entry's
// start time is taken here, so Begin must come before the forwarded call.
template <typename Args> Entry Begin(const char* function, Args&& args) noexcept
{
    try
    {
        // The constructor stamps the start time, sequence number and thread.
        Entry entry = std::make_unique<CallRecord>(function);
        entry->BeginObject("args");
        args(*entry);
        entry->EndObject();
        return entry;
    }
    catch (...)
    {
        return nullptr;
    }
}

// When an entry exists, answer writes what the SDK handed out, then Finish appends the code and
// the delay since lastEvent. Exceptions are swallowed, and the SDK's code is returned unchanged
// either way.
template <typename Answer>
int32_t Complete(Entry& entry, int32_t code, LARGE_INTEGER lastEvent, Answer&& answer) noexcept
{
    try
    {
        if (entry)
        {
            answer(*entry);
            entry->Finish(code, lastEvent);
        }
    }
    catch (...)
    {
    }
    return code;
}

template <typename Answer> int32_t Complete(Entry& entry, int32_t code, Answer&& answer) noexcept
{
    // Without progress events, the return delay runs from the entry's start, so it spans the whole
    // forwarded call. Now() only fills the argument when there is no entry, and then nothing is
    // written.
    return Complete(entry, code, entry ? entry->Started() : rec::Now(), std::forward<Answer>(answer));
}

int32_t Complete(Entry& entry, int32_t code) noexcept
{
    // For calls whose only answer is the code.
    return Complete(entry, code, [](CallRecord&) {});
}

// What the SDK handed out through an out-pointer. An SDK that failed may leave
// the host's own value there, which need not point anywhere: it is noted as
// untouched and never read.
template <typename Pointer, typename Write>
void AddOutput(CallRecord& entry, Pointer* out, Pointer before, Write&& write)
{
    // With no out-pointer, nothing was handed out and nothing is recorded.
    if (out == nullptr)
    {
        return;
    }
    // A non-null value left unchanged is the host's own and may be dangling, so it is not read. If
    // the value was null before and null after, the call falls through to write, which records
    // null.
    if (*out != nullptr && *out == before)
    {
        entry.Bool("untouched", true);
        return;
    }
    write(*out);
}

void AddKey(CallRecord& entry, const SdkKey* key)
{
    // A missing key is recorded as null; a present key's text is masked as a key.
    entry.Secret("key", SecretKind::Key, key != nullptr ? key->text : nullptr);
}

// A text the SDK wrote into a fixed buffer, read no further than the buffer.
size_t BoundedLength(const wchar_t* text, size_t units)
{
    size_t length = 0;
    // Stops at the terminator or at units, whichever comes first. A buffer of 8 units with no
    // terminator yields 8, never a read past the buffer.
    while (length < units && text[length] != L'\0')
    {
        ++length;
    }
    return length;
}

void AddPair(CallRecord& entry, const char* name, const StatisticsPair& pair)
{
    // Each pair becomes a two-element array: detected, then fixed.
    entry.BeginArray(name).Int(nullptr, pair.itemsDetected).Int(nullptr, pair.itemsFixed).EndArray();
}

void AddBlock(CallRecord& entry, const char* name, const StatisticsBlock& block)
{
    entry.BeginObject(name);
    AddPair(entry, "performance", block.performance);
    AddPair(entry, "stability", block.stability);
    AddPair(entry, "speed", block.speed);
    entry.EndObject();
}

// Every member, so that a replay hands back this record and nothing of its own.
void AddStatistics(CallRecord& entry, const ComputerScanStatistics& record)
{
    entry.BeginObject("record").Int("lastScanType", record.lastScanType);
    entry.Int("lastScanFinished", record.lastScanFinished);
    entry.Int("stLastScanTime", record.stLastScanTime).Int("stLastScanEndTime", record.stLastScanEndTime);
    AddBlock(entry, "statistics", record.statistics);
    AddBlock(entry, "allTimeStatistics", record.allTimeStatistics);
    // scanId is a fixed buffer inside the record, so its length is bounded by kScanIdUnits.
    entry.Text("scanId", record.scanId, BoundedLength(record.scanId, kScanIdUnits));
    entry.EndObject();
}

void AddComputers(CallRecord& entry, ComputerRecord* const* list)
{
    // A null list is recorded as null, which keeps it apart from an empty array.
    if (list == nullptr)
    {
        entry.Null("computers");
        return;
    }
    entry.BeginArray("computers");
    // The list ends at its first null pointer. Recording also stops after kMaxRecordedComputers
    // entries: a list of 150000 computers is recorded with its first 100000, while the host still
    // receives all 150000.
    for (size_t i = 0; i < kMaxRecordedComputers && list[i] != nullptr; ++i)
    {
        // Ids and names go through Text, so they are scrubbed rather than masked.
        entry.BeginObject(nullptr).Text("id", list[i]->id).Text("name", list[i]->name).EndObject();
    }
    entry.EndArray();
}

// Serves the four (accountId, key) functions. Because target is typed as a pointer to a
// PFN_createAccount member, each table member passed in must have that same function type.
int32_t AccountCall(const char* function, PFN_createAccount SdkTable::*target, const wchar_t* accountId,
                    const SdkKey* key)
{
    // The real SDK is resolved on the first call. If it is missing, the call is neither forwarded
    // nor recorded, and kNoRealSdk is returned.
    const SdkTable* sdk = RealSdk();
    if (sdk == nullptr)
    {
        return kNoRealSdk;
    }
    Entry entry = Begin(function,
                        [&](CallRecord& e)
                        {
                            e.Secret("accountId", SecretKind::Account, accountId);
                            AddKey(e, key);
                        });
    // The SDK runs between Begin and Complete, so the recorded delay covers its work, and its code
    // goes back whether or not recording succeeded.
    return Complete(entry, (sdk->*target)(accountId, key));
}

// Serves the functions that take only a session token: addLocalComputerToAccount and
// invalidateSessionToken.
int32_t TokenCall(const char* function, PFN_addLocalComputerToAccount SdkTable::*target, const wchar_t* token)
{
    const SdkTable* sdk = RealSdk();
    if (sdk == nullptr)
    {
        return kNoRealSdk;
    }
    Entry entry = Begin(function, [&](CallRecord& e) { e.Secret("token", SecretKind::Token, token); });
    return Complete(entry, (sdk->*target)(token));
}

// Releases hand the pointer on untouched; what it points to is the SDK's.
template <typename Pointer, typename Function>
int32_t ReleaseCall(const char* function, Function SdkTable::*target, Pointer pointer)
{
    const SdkTable* sdk = RealSdk();
    if (sdk == nullptr)
    {
        return kNoRealSdk;
    }
    // Only the name, sequence, code and timing are recorded. The released memory is not read,
    // since it is the SDK's.
    Entry entry = Begin(function, [](CallRecord&) {});
    return Complete(entry, (sdk->*target)(pointer));
}

// Serves scan and clean, which share a signature. The host's taskId buffer and options go to the
// SDK unchanged.
int32_t Operation(const char* function, PFN_scan SdkTable::*target, const wchar_t* token, uint32_t scanType,
                  void* context, ScanCallbackFn callback, const ScanOptions* options, wchar_t* taskId)
{
    const SdkTable* sdk = RealSdk();
    if (sdk == nullptr)
    {
        return kNoRealSdk;
    }
    Entry entry = Begin(function,
                        [&](CallRecord& e)
                        {
                            e.Secret("token", SecretKind::Token, token).UInt("scanType", scanType);
                            e.Bool("callback", callback != nullptr);
                            // The scan options become part of the recorded arguments.
                            sim::AddScanOptions(e, options);
                        });
    // Without a callback the SDK refuses the call itself; the recorder does
    // not hide that behind one of its own.
    std::unique_ptr<rec::ProgressTap> tap;
    try
    {
        // The tap holds the host's callback and context, together with the entry's start, so that
        // progress events are timed from the start of the call.
        tap = callback != nullptr
                  ? std::make_unique<rec::ProgressTap>(callback, context, entry ? entry->Started() : rec::Now())
                  : nullptr;
    }
    catch (...)
    {
        // If the tap cannot be made, the call proceeds with the host's own callback and context,
        // and progress simply goes unrecorded.
        tap.reset();
    }
    // With a tap, the SDK receives the tap as its context and ProgressTap::Callback as its
    // callback, so every progress report passes through the tap. Otherwise the host's pair is
    // passed as received.
    const int32_t code = tap ? (sdk->*target)(token, scanType, tap.get(), &rec::ProgressTap::Callback, options, taskId)
                             : (sdk->*target)(token, scanType, context, callback, options, taskId);
    // The return delay is measured from the last progress event the tap saw. Without a tap it is
    // measured from now, which is about zero.
    const LARGE_INTEGER lastEvent = tap ? tap->LastEvent() : rec::Now();
    return Complete(entry, code, lastEvent,
                    [&](CallRecord& e)
                    {
                        // Read only after the call, so it holds what the SDK wrote, and no further
                        // than kTaskIdUnits.
                        if (taskId != nullptr)
                        {
                            e.Text("taskId", taskId, BoundedLength(taskId, kTaskIdUnits));
                        }
                        if (tap)
                        {
                            // Adds the progress events the tap observed to this call's entry.
                            tap->WriteTo(e);
                        }
                    });
}
} // namespace

// C linkage keeps the export names identical to the contract's function names; the static_asserts
// below check their types.
extern "C"
{

    int32_t createAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return AccountCall("createAccount", &SdkTable::createAccount, accountId, key);
    }

    int32_t deleteAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return AccountCall("deleteAccount", &SdkTable::deleteAccount, accountId, key);
    }

    int32_t suspendAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return AccountCall("suspendAccount", &SdkTable::suspendAccount, accountId, key);
    }

    int32_t resumeAccount(const wchar_t* accountId, const SdkKey* key)
    {
        return AccountCall("resumeAccount", &SdkTable::resumeAccount, accountId, key);
    }

    // Takes two account ids, so it cannot share AccountCall.
    int32_t changeAccountID(const wchar_t* accountId, const wchar_t* newAccountId, const SdkKey* key)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("changeAccountID",
                            [&](CallRecord& e)
                            {
                                e.Secret("accountId", SecretKind::Account, accountId);
                                e.Secret("newAccountId", SecretKind::Account, newAccountId);
                                AddKey(e, key);
                            });
        return Complete(entry, sdk->changeAccountID(accountId, newAccountId, key));
    }

    int32_t getSessionToken(const wchar_t* accountEmail, wchar_t** token, const SdkKey* key)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getSessionToken",
                            [&](CallRecord& e)
                            {
                                e.Secret("accountEmail", SecretKind::Account, accountEmail);
                                AddKey(e, key);
                            });
        // The host's prior value is kept so AddOutput can tell an SDK write from a leftover.
        wchar_t* const before = token != nullptr ? *token : nullptr;
        const int32_t code = sdk->getSessionToken(accountEmail, token, key);
        return Complete(
            entry, code,
            [&](CallRecord& e)
            { AddOutput(e, token, before, [&](wchar_t* out) { e.Secret("token", SecretKind::Token, out); }); });
    }

    int32_t releaseSessionToken(const wchar_t* token)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        // Read before the SDK frees it.
        Entry entry = Begin("releaseSessionToken", [&](CallRecord& e) { e.Secret("token", SecretKind::Token, token); });
        return Complete(entry, sdk->releaseSessionToken(token));
    }

    int32_t getAccountStatus(const wchar_t* accountId, int32_t* status, const SdkKey* key)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getAccountStatus",
                            [&](CallRecord& e)
                            {
                                e.Secret("accountId", SecretKind::Account, accountId);
                                AddKey(e, key);
                            });
        const int32_t code = sdk->getAccountStatus(accountId, status, key);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        {
                            if (status != nullptr)
                            {
                                // The status is recorded whatever code the SDK returned, including
                                // the value the host's variable held if the SDK did not write it.
                                e.Int("status", *status);
                            }
                        });
    }

    int32_t addLocalComputerToAccount(const wchar_t* token)
    {
        return TokenCall("addLocalComputerToAccount", &SdkTable::addLocalComputerToAccount, token);
    }

    int32_t scan(const wchar_t* token, uint32_t scanType, void* context, ScanCallbackFn callback,
                 const ScanOptions* options, wchar_t* taskId)
    {
        return Operation("scan", &SdkTable::scan, token, scanType, context, callback, options, taskId);
    }

    int32_t clean(const wchar_t* token, uint32_t scanType, void* context, ScanCallbackFn callback,
                  const ScanOptions* options, wchar_t* taskId)
    {
        return Operation("clean", &SdkTable::clean, token, scanType, context, callback, options, taskId);
    }

    int32_t setDebugLogPath(const wchar_t* folder)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        // The folder is scrubbed text, not a masked secret.
        Entry entry = Begin("setDebugLogPath", [&](CallRecord& e) { e.Text("folder", folder); });
        return Complete(entry, sdk->setDebugLogPath(folder));
    }

    int32_t setDebugLogLevel(int32_t level)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("setDebugLogLevel", [&](CallRecord& e) { e.Int("level", level); });
        return Complete(entry, sdk->setDebugLogLevel(level));
    }

    int32_t getComputerList(const wchar_t* token, ComputerRecord*** list)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getComputerList", [&](CallRecord& e) { e.Secret("token", SecretKind::Token, token); });
        // Kept so a list pointer left unchanged by a failing SDK is not walked.
        ComputerRecord** const before = list != nullptr ? *list : nullptr;
        const int32_t code = sdk->getComputerList(token, list);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        { AddOutput(e, list, before, [&](ComputerRecord** out) { AddComputers(e, out); }); });
    }

    int32_t releaseComputerList(ComputerRecord** list)
    {
        return ReleaseCall("releaseComputerList", &SdkTable::releaseComputerList, list);
    }

    int32_t getLastComputerScanStatistics(const wchar_t* token, const wchar_t* computerId,
                                          ComputerScanStatistics* statistics)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getLastComputerScanStatistics", [&](CallRecord& e)
                            { e.Secret("token", SecretKind::Token, token).Text("computerId", computerId); });
        const int32_t code = sdk->getLastComputerScanStatistics(token, computerId, statistics);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        {
                            if (statistics != nullptr)
                            {
                                // The structure belongs to the host, so it is readable whatever
                                // the code; it is recorded as it stands after the call.
                                AddStatistics(e, *statistics);
                            }
                        });
    }

    int32_t getComputerStatistics(const wchar_t* token, const wchar_t* computerId, ComputerScanStatistics* statistics)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getComputerStatistics", [&](CallRecord& e)
                            { e.Secret("token", SecretKind::Token, token).Text("computerId", computerId); });
        const int32_t code = sdk->getComputerStatistics(token, computerId, statistics);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        {
                            if (statistics != nullptr)
                            {
                                AddStatistics(e, *statistics);
                            }
                        });
    }

    int32_t getComputerMonthlyStatistics(const wchar_t* token, const wchar_t* computerId, uint64_t value,
                                         ComputerMonthlyStatistics* statistics)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getComputerMonthlyStatistics",
                            [&](CallRecord& e)
                            {
                                e.Secret("token", SecretKind::Token, token).Text("computerId", computerId);
                                e.UInt("value", value);
                            });
        const int32_t code = sdk->getComputerMonthlyStatistics(token, computerId, value, statistics);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        {
                            if (statistics != nullptr)
                            {
                                // Every word of the monthly structure is recorded in order as an
                                // unsigned integer.
                                e.BeginArray("words");
                                for (const uint64_t word : statistics->words)
                                {
                                    e.UInt(nullptr, word);
                                }
                                e.EndArray();
                            }
                        });
    }

    int32_t invalidateSessionToken(const wchar_t* token)
    {
        return TokenCall("invalidateSessionToken", &SdkTable::invalidateSessionToken, token);
    }

    int32_t getLocalComputerID(const wchar_t* token, wchar_t** computerId)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getLocalComputerID", [&](CallRecord& e) { e.Secret("token", SecretKind::Token, token); });
        // Kept so an unchanged, possibly dangling id pointer is not read.
        wchar_t* const before = computerId != nullptr ? *computerId : nullptr;
        const int32_t code = sdk->getLocalComputerID(token, computerId);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        { AddOutput(e, computerId, before, [&](wchar_t* out) { e.Text("id", out); }); });
    }

    int32_t releaseComputerID(wchar_t* computerId)
    {
        return ReleaseCall("releaseComputerID", &SdkTable::releaseComputerID, computerId);
    }

    int32_t setComputerName(const wchar_t* token, const wchar_t* computerId, const wchar_t* name)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("setComputerName",
                            [&](CallRecord& e)
                            {
                                e.Secret("token", SecretKind::Token, token).Text("computerId", computerId);
                                e.Text("name", name);
                            });
        return Complete(entry, sdk->setComputerName(token, computerId, name));
    }

    int32_t getComputerScanDetails(const wchar_t* token, const wchar_t* computerId, const wchar_t* taskId,
                                   wchar_t** details)
    {
        const SdkTable* sdk = RealSdk();
        if (sdk == nullptr)
        {
            return kNoRealSdk;
        }
        Entry entry = Begin("getComputerScanDetails",
                            [&](CallRecord& e)
                            {
                                e.Secret("token", SecretKind::Token, token).Text("computerId", computerId);
                                e.Text("taskId", taskId);
                            });
        // Kept so the host's leftover pointer is not read as details text.
        wchar_t* const before = details != nullptr ? *details : nullptr;
        const int32_t code = sdk->getComputerScanDetails(token, computerId, taskId, details);
        return Complete(entry, code,
                        [&](CallRecord& e)
                        { AddOutput(e, details, before, [&](wchar_t* out) { e.Text("details", out); }); });
    }

    int32_t releaseScanDetails(wchar_t* details)
    {
        return ReleaseCall("releaseScanDetails", &SdkTable::releaseScanDetails, details);
    }

    BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
    {
        // Attach only stores the module, used by OwnFolder and the real SDK lookup. The real SDK
        // is loaded later, at the first call.
        if (reason == DLL_PROCESS_ATTACH)
        {
            ::DisableThreadLibraryCalls(instance);
            rec::SetOwnModule(instance);
        }
        else if (reason == DLL_PROCESS_DETACH)
        {
            // Every Append already ended the file with its closing text, so dropping the handle
            // leaves complete JSON.
            rec::Recording::Close();
            // reserved is passed on so ReleaseRealSdk can tell an unload from process end.
            rec::ReleaseRealSdk(reserved);
            StaticRuntime::NoteProcessDetach(reserved);
        }
        return TRUE;
    }

} // extern "C"

// Each export must match the contract's pointer type exactly.
// NOLINTBEGIN(bugprone-macro-parentheses): name is pasted into a type name and a string
#define REC_MATCHES_CONTRACT(name)                                                                                     \
    static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " differs from the SDK contract")
// NOLINTEND(bugprone-macro-parentheses)
REC_MATCHES_CONTRACT(createAccount);
REC_MATCHES_CONTRACT(deleteAccount);
REC_MATCHES_CONTRACT(suspendAccount);
REC_MATCHES_CONTRACT(resumeAccount);
REC_MATCHES_CONTRACT(changeAccountID);
REC_MATCHES_CONTRACT(getSessionToken);
REC_MATCHES_CONTRACT(releaseSessionToken);
REC_MATCHES_CONTRACT(getAccountStatus);
REC_MATCHES_CONTRACT(addLocalComputerToAccount);
REC_MATCHES_CONTRACT(scan);
REC_MATCHES_CONTRACT(clean);
REC_MATCHES_CONTRACT(setDebugLogPath);
REC_MATCHES_CONTRACT(setDebugLogLevel);
REC_MATCHES_CONTRACT(getComputerList);
REC_MATCHES_CONTRACT(releaseComputerList);
REC_MATCHES_CONTRACT(getLastComputerScanStatistics);
REC_MATCHES_CONTRACT(getComputerStatistics);
REC_MATCHES_CONTRACT(getComputerMonthlyStatistics);
REC_MATCHES_CONTRACT(invalidateSessionToken);
REC_MATCHES_CONTRACT(getLocalComputerID);
REC_MATCHES_CONTRACT(releaseComputerID);
REC_MATCHES_CONTRACT(setComputerName);
REC_MATCHES_CONTRACT(getComputerScanDetails);
REC_MATCHES_CONTRACT(releaseScanDetails);
#undef REC_MATCHES_CONTRACT

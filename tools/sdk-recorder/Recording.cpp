/*
 * Collects every forwarded call as one JSON entry in a single recording file per process, and
 * keeps that file valid JSON after each append by writing the new entry over the closing text and
 * putting the closing text back behind it. CallRecord builds one entry in its own rapidjson
 * buffer: the constructor writes the function name, sequence number, thread and start offset, the
 * builder methods add arguments and answers, and Finish adds the code and return delay before
 * handing the text to Recording::Append. The first Append opens the file under g_recordingLock. If
 * the file already holds an earlier load of this same process, its calls are carried over behind a
 * fresh header, and tail remembers where the closing text begins. Close drops the handle at
 * unload.
 */
#include "Recording.h"

#include "Environment.h"
#include "RealSdk.h"

#include "common/Handles.h"
#include "common/Locks.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace rec
{
namespace
{
// Shared by every thread and incremented once per CallRecord. When a file is restored, it is set
// to the number of restored calls.
std::atomic<uint64_t> g_sequence{0};

// Guarded by g_recordingLock, except in Close. The file stays null when opening or the first write
// fails.
struct RecordingState
{
    // Set at the first Append even if opening fails, so a failed open is never retried and later
    // Appends return at once.
    bool opened = false;
    std::wstring path;
    UniqueFile file;
    // Where the closing text starts: a new entry is written over it.
    uint64_t tail = 0;
    // Whether an entry already follows the header, which decides whether the next entry needs a
    // leading ",\n".
    bool any = false;
    // The counter value of the first CallRecord constructed; every startMs is measured from it.
    LARGE_INTEGER began = {};
};

// Closes the calls array, the recording object and the outer object, in that order, so the file
// parses after every append.
constexpr char kClosing[] = "\n]}}\n";

CriticalSection g_recordingLock;
RecordingState g_recording;

double Frequency()
{
    // Queried once, on first use; the counter frequency does not change while the system runs.
    static const double frequency = []
    {
        LARGE_INTEGER value = {};
        ::QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    return frequency;
}

std::wstring Replace(std::wstring text, const std::wstring& part, const std::wstring& by)
{
    // The search resumes after the inserted text, so a replacement that contains the part cannot
    // loop. With pid 42, "rec-{pid}-{pid}.json" becomes "rec-42-42.json".
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + by.size()))
    {
        text.replace(at, part.size(), by);
    }
    return text;
}

// The process's start time identifies it together with its id: a recorder
// loaded again by the same process continues that process's recording.
uint64_t ProcessStart()
{
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    // The creation FILETIME joined into one 64-bit count of 100 ns units. It is written as
    // processStart and compared in Restore.
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::wstring Stamp(uint64_t start)
{
    // Splits the count back into its low and high halves, then converts it to local calendar time.
    FILETIME utc = {static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)};
    FILETIME local = {};
    SYSTEMTIME time = {};
    ::FileTimeToLocalFileTime(&utc, &local);
    ::FileTimeToSystemTime(&local, &time);
    wchar_t text[32];
    // Produces YYYYMMDD-hhmmss, 15 characters, well inside 32.
    _snwprintf(text, 32, L"%04u%02u%02u-%02u%02u%02u", time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
               time.wSecond);
    // _snwprintf leaves no terminator when it truncates, so one is forced.
    text[31] = L'\0';
    return text;
}

std::string ReadAll(HANDLE file)
{
    std::string content;
    char buffer[16384];
    DWORD read = 0;
    // Stops when ReadFile fails or reports 0 bytes, which is end of file.
    while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    {
        content.append(buffer, read);
    }
    return content;
}

// The calls of this process's earlier load, when the file holds them.
bool Restore(const std::wstring& path, std::vector<std::string>& entries)
{
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string content = file ? ReadAll(file.get()) : std::string();
    rapidjson::Document document;
    // Empty, too deeply nested or unparsable content means nothing to restore. Depth is checked
    // before parsing, and the iterative parse does not recurse per level.
    if (content.empty() || !sim::NestingWithin(content, sim::kMaxJsonDepth) ||
        document.Parse<rapidjson::kParseIterativeFlag>(content.data(), content.size()).HasParseError())
    {
        return false;
    }
    const rapidjson::Value* recording = sim::Member(&document, "recording");
    const rapidjson::Value* calls = sim::Member(recording, "calls");
    // A missing process or processStart reads as 0 and fails the match. Only a file from this
    // process id with this same start time is continued.
    if (sim::UIntMember(recording, "process").value_or(0) != ::GetCurrentProcessId() ||
        sim::UIntMember(recording, "processStart").value_or(0) != ProcessStart() || calls == nullptr ||
        !calls->IsArray())
    {
        return false;
    }
    // Each restored call is written back in compact form, in file order.
    for (const rapidjson::Value& call : calls->GetArray())
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        call.Accept(writer);
        entries.emplace_back(buffer.GetString(), buffer.GetSize());
        Secrets::ContinueAfter(entries.back());
    }
    return true;
}

// A name the engineer gave replaces what is there; a default name never
// reuses a file of another process.
void Open(RecordingState& state, std::vector<std::string>& restored)
{
    // Set first, so that a failure anywhere below still counts as the one attempt.
    state.opened = true;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
    const std::wstring named = EnvironmentText(L"ZELNOR_REC_OUT");
    // The default name sits in the recorder's folder and carries the pid and start stamp. A
    // ZELNOR_REC_OUT name gets each {pid} replaced and is used as given, with no ".json" added.
    const std::wstring stem = named.empty() ? OwnFolder() + L"\\zelnor-recording-" + pid + L"-" + Stamp(ProcessStart())
                                            : Replace(named, L"{pid}", pid);
    // Default names try "x.json", then "x-2.json" and so on up to "x-99.json". CREATE_NEW fails on
    // an existing file that could not be restored, so another process's recording is never
    // overwritten. A named path is tried once and truncated with CREATE_ALWAYS.
    for (int attempt = 1; attempt < 100 && !state.file; ++attempt)
    {
        state.path =
            !named.empty() ? stem : stem + (attempt == 1 ? std::wstring() : L"-" + std::to_wstring(attempt)) + L".json";
        if (Restore(state.path, restored))
        {
            // The next call's sequence continues after the restored calls.
            g_sequence = restored.size();
            state.file.reset(::CreateFileW(state.path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
            continue;
        }
        // A path that was not restored carries no earlier calls into the header.
        restored.clear();
        state.file.reset(::CreateFileW(state.path.c_str(), GENERIC_WRITE, share, nullptr,
                                       named.empty() ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!named.empty())
        {
            break;
        }
    }
}

std::string Header()
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string sdk = sim::ToUtf8(RealSdkPath());
    writer.String(sdk.data(), static_cast<rapidjson::SizeType>(sdk.size()));
    // The SDK path goes through the writer so it is JSON-escaped. The text leaves the calls array
    // open for the entries.
    return std::string("{\"speed\":1,\"recording\":{\"format\":1,\"sdk\":") + buffer.GetString() +
           ",\"process\":" + std::to_string(::GetCurrentProcessId()) +
           ",\"processStart\":" + std::to_string(ProcessStart()) + ",\"calls\":[\n";
}

bool WriteAt(HANDLE file, uint64_t offset, const std::string& text)
{
    LARGE_INTEGER at = {};
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    // Succeeds only when every byte is written at the given offset.
    return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
           ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// The header and whatever an earlier load of this process recorded; later
// calls only write their own entry.
void WriteStart(RecordingState& state, const std::vector<std::string>& restored)
{
    std::string text = Header();
    for (size_t i = 0; i < restored.size(); ++i)
    {
        text += i == 0 ? "" : ",\n";
        text += restored[i];
    }
    // Tail points just past the last restored call, before the closing text, so the first new
    // entry overwrites that closing text.
    state.tail = text.size();
    state.any = !restored.empty();
    text += kClosing;
    // SetEndOfFile cuts away whatever a longer earlier file held past the new closing text. If
    // either step fails, the handle is dropped and every later Append does nothing.
    if (!WriteAt(state.file.get(), 0, text) || !::SetEndOfFile(state.file.get()))
    {
        state.file.reset();
    }
}
} // namespace

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) noexcept
{
    // Microseconds are all a pace needs; more digits only fill the file.
    const double ms = std::round(static_cast<double>(to.QuadPart - from.QuadPart) * 1000000.0 / Frequency()) / 1000.0;
    return ms > 0.0 ? ms : 0.0;
}

LARGE_INTEGER Now() noexcept
{
    LARGE_INTEGER now = {};
    ::QueryPerformanceCounter(&now);
    return now;
}

CallRecord::CallRecord(const char* function) : m_started(Now()), m_writer(m_buffer)
{
    LARGE_INTEGER began = {};
    {
        // The first CallRecord on any thread fixes the recording's time origin, so its own startMs
        // is 0.
        CriticalSectionLock lock(g_recordingLock);
        if (g_recording.began.QuadPart == 0)
        {
            g_recording.began = m_started;
        }
        began = g_recording.began;
    }
    m_writer.StartObject();
    m_writer.Key("fn");
    m_writer.String(function);
    // Numbers are taken at construction, but entries reach the file at Finish. Two overlapping
    // calls can therefore appear in the file out of seq order.
    UInt("seq", ++g_sequence);
    UInt("thread", ::GetCurrentThreadId());
    Double("startMs", Milliseconds(began, m_started));
}

void CallRecord::Key(const char* name)
{
    // A null name is used for array elements, which take no key.
    if (name != nullptr)
    {
        m_writer.Key(name);
    }
}

CallRecord& CallRecord::BeginObject(const char* name)
{
    Key(name);
    m_writer.StartObject();
    return *this;
}

CallRecord& CallRecord::EndObject()
{
    m_writer.EndObject();
    return *this;
}

CallRecord& CallRecord::BeginArray(const char* name)
{
    Key(name);
    m_writer.StartArray();
    return *this;
}

CallRecord& CallRecord::EndArray()
{
    m_writer.EndArray();
    return *this;
}

CallRecord& CallRecord::Null(const char* name)
{
    Key(name);
    m_writer.Null();
    return *this;
}

CallRecord& CallRecord::Text(const char* name, const wchar_t* text)
{
    return text == nullptr ? Null(name) : Text(name, text, std::wcslen(text));
}

CallRecord& CallRecord::Text(const char* name, const wchar_t* text, size_t length)
{
    if (text == nullptr)
    {
        return Null(name);
    }
    // Plain text is passed through Secrets::Scrub, read for exactly length units, so it need not
    // be terminated.
    const std::string utf8 = sim::ToUtf8(Secrets::Scrub(std::wstring(text, length)));
    Key(name);
    m_writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
    return *this;
}

CallRecord& CallRecord::Secret(const char* name, SecretKind kind, const wchar_t* text)
{
    if (text == nullptr)
    {
        return Null(name);
    }
    // Secret values are replaced by what Secrets::Mask makes of them for their kind; the raw text
    // is not written.
    const std::string utf8 = sim::ToUtf8(Secrets::Mask(kind, text));
    Key(name);
    m_writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
    return *this;
}

CallRecord& CallRecord::Int(const char* name, int64_t value)
{
    Key(name);
    m_writer.Int64(value);
    return *this;
}

CallRecord& CallRecord::UInt(const char* name, uint64_t value)
{
    Key(name);
    m_writer.Uint64(value);
    return *this;
}

CallRecord& CallRecord::Double(const char* name, double value)
{
    // JSON has no NaN or infinity.
    if (!std::isfinite(value))
    {
        return Null(name);
    }
    Key(name);
    m_writer.Double(value);
    return *this;
}

CallRecord& CallRecord::Bool(const char* name, bool value)
{
    Key(name);
    m_writer.Bool(value);
    return *this;
}

int32_t CallRecord::Finish(int32_t code, LARGE_INTEGER lastEvent)
{
    Int("code", code);
    // The delay runs from lastEvent, either the call's start or the last progress event, to the
    // moment the entry is finished.
    Double("returnDelayMs", Milliseconds(lastEvent, Now()));
    m_writer.EndObject();
    Recording::Append(std::string(m_buffer.GetString(), m_buffer.GetSize()));
    return code;
}

void Recording::Append(std::string entry)
{
    CriticalSectionLock lock(g_recordingLock);
    // The file is opened lazily at the first finished call, not at load, and under the same lock
    // that serialises writes.
    if (!g_recording.opened)
    {
        std::vector<std::string> restored;
        Open(g_recording, restored);
        if (g_recording.file)
        {
            WriteStart(g_recording, restored);
        }
    }
    if (!g_recording.file)
    {
        return;
    }
    // The first entry after the header needs no separator; each later one starts with ",\n".
    std::string text = g_recording.any ? ",\n" + entry : std::move(entry);
    const size_t length = text.size();
    text += kClosing;
    // The entry and a fresh closing text are written at tail. Tail advances only by the entry's
    // length, so the next write overwrites the closing text again. After a failed write tail stays
    // put, and the next entry overwrites the partial one.
    if (WriteAt(g_recording.file.get(), g_recording.tail, text))
    {
        g_recording.tail += length;
        g_recording.any = true;
    }
}

void Recording::Close() noexcept
{
    // No lock is taken. The file is already complete, because every Append ended with the closing
    // text.
    g_recording.file.reset();
}
} // namespace rec

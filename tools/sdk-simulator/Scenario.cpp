/*
 * Loads the scenario JSON named by the environment and hands out read-only snapshots of it. Load
 * reads the file outside the lock. Then, under g_scenarioLock, it rebuilds the shared
 * LoadedScenario only when the text differs, and resets the token and replay counters at the same
 * moment. A Scenario holds one snapshot, and Claim picks an Answer from it: the function's member,
 * or during replay the next recorded call, chosen by a per-function counter kept in the shared
 * state. Answer and Pacer turn scripted delays into sleeps scaled by the speed factor.
 */
#include "Scenario.h"

#include "Trace.h"

#include "common/Handles.h"
#include "common/Locks.h"

#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace sim
{
// A parsed scenario that is only read once Build returns. The recorded pointers point into
// document, so the document must stay alive and unchanged while they are used.
struct LoadedScenario
{
    rapidjson::Document document;
    bool replay = false;
    double speed = 1.0;
    // The recorded calls of each function, in the order they were made.
    std::map<std::string, std::vector<const rapidjson::Value*>> recorded;
};

namespace
{
// Process-wide state; every field is read and written only under g_scenarioLock.
struct ScenarioState
{
    std::string content;
    std::shared_ptr<const LoadedScenario> loaded;
    size_t tokenCalls = 0;
    // Per function, how many replayed calls have been claimed, counting those past the end of the
    // recording.
    std::map<std::string, size_t> replayed;
};

CriticalSection g_scenarioLock;
ScenarioState g_state;

std::wstring ScenarioPath()
{
    const DWORD needed = ::GetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", nullptr, 0);
    if (needed == 0)
    {
        return std::wstring();
    }
    std::wstring path(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", path.data(), needed);
    // If the variable grew between the two calls, the second one returns a size not below needed
    // and the path is dropped as empty. Otherwise the trailing terminator is trimmed.
    path.resize(length < needed ? length : 0);
    return path;
}

// An absent or unreadable file reads as empty: the healthy defaults.
std::string ReadScenarioFile()
{
    const std::wstring path = ScenarioPath();
    if (path.empty())
    {
        return std::string();
    }
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string content;
    if (!file)
    {
        return content;
    }
    char buffer[16384];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
    {
        content.append(buffer, read);
    }
    return content;
}

void TraceRejected(const char* reason, size_t offset)
{
    TraceLine line("scenario");
    line.Text("error", std::string(reason)).UInt("offset", offset).Write();
}

void Parse(const std::string& content, rapidjson::Document* document)
{
    if (content.empty())
    {
        document->SetObject();
        return;
    }
    if (!NestingWithin(content, kMaxJsonDepth))
    {
        TraceRejected("nested too deeply", 0);
        document->SetObject();
        return;
    }
    document->Parse<rapidjson::kParseIterativeFlag>(content.data(), content.size());
    // A valid document whose root is an array or scalar is also replaced by an empty object, so
    // later member lookups always have an object to search.
    if (document->HasParseError() || !document->IsObject())
    {
        TraceRejected(document->HasParseError() ? "not JSON" : "not an object", document->GetErrorOffset());
        document->SetObject();
    }
}

// A negative, absent or unreadable factor plays at the recorded pace.
double ReadSpeed(const rapidjson::Value& document)
{
    wchar_t text[64];
    const DWORD length = ::GetEnvironmentVariableW(L"ZELNOR_SIM_SPEED", text, 64);
    if (length > 0 && length < 64)
    {
        wchar_t* end = nullptr;
        const double speed = std::wcstod(text, &end);
        // The whole text must be a non-negative number. "2x" stops at x and is rejected, so the
        // file's speed is used instead.
        if (end != text && *end == L'\0' && speed >= 0.0)
        {
            return speed;
        }
    }
    const std::optional<double> scripted = NumberMember(&document, "speed");
    return scripted && *scripted >= 0.0 ? *scripted : 1.0;
}

void IndexRecording(LoadedScenario& loaded)
{
    const rapidjson::Value* calls = Member(Member(&loaded.document, "recording"), "calls");
    if (calls == nullptr || !calls->IsArray())
    {
        return;
    }
    loaded.replay = true;
    for (const rapidjson::Value& call : calls->GetArray())
    {
        const rapidjson::Value* function = Member(&call, "fn");
        if (function != nullptr && function->IsString())
        {
            loaded.recorded[function->GetString()].push_back(&call);
        }
    }
}

std::shared_ptr<const LoadedScenario> Build(const std::string& content)
{
    auto loaded = std::make_shared<LoadedScenario>();
    Parse(content, &loaded->document);
    IndexRecording(*loaded);
    return loaded;
}
} // namespace

Scenario Scenario::Load()
{
    std::string content = ReadScenarioFile();
    CriticalSectionLock lock(g_scenarioLock);
    // The same text keeps the snapshot and its counters, so repeated calls advance through a
    // recording. Any edit of the file starts it over from the first entry.
    if (!g_state.loaded || content != g_state.content)
    {
        g_state.loaded = Build(content);
        g_state.content = std::move(content);
        g_state.tokenCalls = 0;
        g_state.replayed.clear();
    }
    return Scenario(g_state.loaded);
}

const rapidjson::Value* Scenario::Section(const char* function) const
{
    return Member(&m_loaded->document, function);
}

int32_t Scenario::Code(const char* function) const
{
    const std::optional<int64_t> code = IntMember(Section(function), "code");
    return code ? static_cast<int32_t>(*code) : 0;
}

bool Scenario::Replaying() const
{
    return m_loaded->replay;
}

Answer Scenario::Claim(const char* function) const
{
    const double speed = ReadSpeed(m_loaded->document);
    if (!m_loaded->replay)
    {
        return Answer(Section(function), false, speed);
    }
    const auto found = m_loaded->recorded.find(function);
    CriticalSectionLock lock(g_scenarioLock);
    // The counter lives in the shared state, not in the snapshot, and advances even past the end.
    // With two recorded scan calls, the third and every later one is unexpected.
    const size_t index = g_state.replayed[function]++;
    if (found == m_loaded->recorded.end() || index >= found->second.size())
    {
        return Answer(nullptr, true, speed);
    }
    return Answer(found->second[index], false, speed);
}

size_t Scenario::ClaimTokenIndex()
{
    CriticalSectionLock lock(g_scenarioLock);
    return g_state.tokenCalls++;
}
} // namespace sim

namespace sim
{
Answer::Answer(const rapidjson::Value* section, bool unexpected, double speed)
    : m_section(section), m_unexpected(unexpected), m_speed(speed)
{
}

int32_t Answer::Code() const
{
    const std::optional<int64_t> code = IntMember(m_section, "code");
    return code ? static_cast<int32_t>(*code) : 0;
}

void Answer::PaceReturn(ULONGLONG sinceTick) const
{
    // Example: returnDelayMs 500 at speed 2 is due after 250 ms; if 100 ms have passed since
    // sinceTick, this sleeps 150.
    const std::optional<double> delay = NumberMember(m_section, "returnDelayMs");
    if (!delay || *delay <= 0.0 || m_speed <= 0.0)
    {
        return;
    }
    const double dueMs = *delay / m_speed;
    const double spentMs = static_cast<double>(::GetTickCount64() - sinceTick);
    if (dueMs > spentMs)
    {
        ::Sleep(static_cast<DWORD>(dueMs - spentMs));
    }
}

void Pacer::Wait(double delayMs)
{
    if (m_speed <= 0.0 || !(delayMs > 0.0))
    {
        return;
    }
    // The fraction below 1 ms is carried. At speed 4, two 2 ms delays owe 0.5 each, so the first
    // sleeps nothing and the second sleeps 1. A single sleep is capped at 86400000 ms, and the
    // rest stays owed for later calls.
    m_owedMs += delayMs / m_speed;
    if (m_owedMs >= 1.0)
    {
        const DWORD whole = m_owedMs < 86400000.0 ? static_cast<DWORD>(m_owedMs) : 86400000;
        ::Sleep(whole);
        m_owedMs -= whole;
    }
}
} // namespace sim

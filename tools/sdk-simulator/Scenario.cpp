#include "Scenario.h"

#include "Trace.h"

#include "common/Handles.h"
#include "common/Locks.h"

#include <windows.h>

namespace sim
{
namespace
{
struct ScenarioState
{
    std::string content;
    std::shared_ptr<const rapidjson::Document> document;
    size_t tokenCalls = 0;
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

std::shared_ptr<rapidjson::Document> Parse(const std::string& content)
{
    auto document = std::make_shared<rapidjson::Document>();
    if (content.empty())
    {
        document->SetObject();
        return document;
    }
    if (!NestingWithin(content, kMaxJsonDepth))
    {
        TraceRejected("nested too deeply", 0);
        document->SetObject();
        return document;
    }
    document->Parse<rapidjson::kParseIterativeFlag>(content.data(), content.size());
    if (document->HasParseError() || !document->IsObject())
    {
        TraceRejected(document->HasParseError() ? "not JSON" : "not an object", document->GetErrorOffset());
        document->SetObject();
    }
    return document;
}
} // namespace

Scenario Scenario::Load()
{
    std::string content = ReadScenarioFile();
    CriticalSectionLock lock(g_scenarioLock);
    if (!g_state.document || content != g_state.content)
    {
        g_state.document = Parse(content);
        g_state.content = std::move(content);
        g_state.tokenCalls = 0;
    }
    return Scenario(g_state.document);
}

const rapidjson::Value* Scenario::Section(const char* function) const
{
    return Member(m_document.get(), function);
}

int32_t Scenario::Code(const char* function) const
{
    const std::optional<int64_t> code = IntMember(Section(function), "code");
    return code ? static_cast<int32_t>(*code) : 0;
}

size_t Scenario::ClaimTokenIndex()
{
    CriticalSectionLock lock(g_scenarioLock);
    return g_state.tokenCalls++;
}
} // namespace sim

/*
 * Sets up the SDK simulator for one test and reads back what it records. The constructor copies
 * the simulator DLL into the scratch folder, or the recorder with the simulator behind it, and
 * names that folder in a registry AppDir value. It also sets the trace path in the environment,
 * and the destructor removes both environment variables. SetScenario writes a scenario file and
 * names it in the environment. Trace parses the trace file as one JSON object per line, and Calls
 * keeps the entries whose "fn" matches, through JsonText.
 */
#include "support/SdkSimulator.h"

#include "common/ExCommon.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport
{
const wchar_t kSdkKeyWow[] = L"SOFTWARE\\WOW6432Node\\Helvane\\PC Brisko";
const wchar_t kSdkKeyNative[] = L"SOFTWARE\\Helvane\\PC Brisko";

SdkSimulator::SdkSimulator(const ScratchFolder& scratch, Variant variant, const wchar_t* appDirKey,
                           const std::wstring& folder)
    : m_folder(scratch / folder), m_scenario(scratch / L"scenario.json"), m_trace(scratch / L"trace.jsonl"),
      m_wowKey(kSdkKeyWow, false), m_nativeKey(kSdkKeyNative, false)
{
    // The build that lacks one export comes from its own folder; every other variant copies the
    // complete simulator.
    const wchar_t* variable =
        variant == Variant::MissingOneExport ? L"BRISKO_SDK_SIM_PARTIAL_DIR" : L"BRISKO_SDK_SIM_DIR";
    const std::wstring source = EnvPath(variable) + L"\\zelnor_api64.dll";
    ExCommon::CreateFolderTree(m_folder);
    // Behind the recorder, the simulator takes the .real.dll name so that the recorder can take
    // DllPath.
    const std::wstring simulator =
        variant == Variant::BehindRecorder ? m_folder + L"\\zelnor_api64.real.dll" : DllPath();
    EXPECT_TRUE(::CopyFileW(source.c_str(), simulator.c_str(), FALSE))
        << "simulator not found: " << ExCommon::ToNarrow(source);
    if (variant == Variant::BehindRecorder)
    {
        const std::wstring recorder = EnvPath(L"BRISKO_SDK_RECORDER_DIR") + L"\\zelnor_api64.dll";
        EXPECT_TRUE(::CopyFileW(recorder.c_str(), DllPath().c_str(), FALSE))
            << "recorder not found: " << ExCommon::ToNarrow(recorder);
    }
    if (appDirKey != nullptr)
    {
        // The value's size counts the terminating null: a folder text of 10 characters is written
        // as 22 bytes.
        UniqueRegKey key;
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, appDirKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        const std::wstring value = m_folder;
        ::RegSetValueExW(key.get(), L"AppDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", m_trace.c_str());
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", nullptr);
}

SdkSimulator::~SdkSimulator()
{
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", nullptr);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", nullptr);
}

void SdkSimulator::SetScenario(const std::string& json) const
{
    // An empty text removes only the variable; a scenario file already written stays on disk.
    if (json.empty())
    {
        ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", nullptr);
        return;
    }
    WriteFileBytes(m_scenario, json);
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", m_scenario.c_str());
}

std::vector<rapidjson::Document> SdkSimulator::Trace() const
{
    std::vector<rapidjson::Document> entries;
    const std::string text = ReadFileBytes(m_trace);
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        // A last line with no newline runs to the end of the text; start then passes the size and
        // the loop ends.
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Lines of only spaces or carriage returns are skipped, so a trailing "\r\n" adds no
        // entry.
        if (line.find_first_not_of(" \r") == std::string::npos)
        {
            continue;
        }
        rapidjson::Document entry;
        entry.Parse(line.c_str());
        EXPECT_FALSE(entry.HasParseError()) << "bad trace line: " << line;
        // A line that parses but is not an object fails no expectation and is simply dropped.
        if (!entry.HasParseError() && entry.IsObject())
        {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::vector<rapidjson::Document> SdkSimulator::Calls(const char* function) const
{
    std::vector<rapidjson::Document> calls;
    for (rapidjson::Document& entry : Trace())
    {
        // A missing "fn" reads as "<absent>", so such an entry matches no function name.
        if (JsonText(entry, "fn") == function)
        {
            calls.push_back(std::move(entry));
        }
    }
    return calls;
}

void SdkSimulator::ClearTrace() const
{
    ::DeleteFileW(m_trace.c_str());
}

std::string JsonText(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject() || !object.HasMember(name))
    {
        return "<absent>";
    }
    const rapidjson::Value& value = object[name];
    if (value.IsNull())
    {
        return "<null>";
    }
    if (value.IsString())
    {
        return std::string(value.GetString(), value.GetStringLength());
    }
    // Only integers that fit in int64 become digits; doubles and larger unsigned values fall
    // through to "<other>".
    if (value.IsInt64())
    {
        return std::to_string(value.GetInt64());
    }
    if (value.IsBool())
    {
        return value.GetBool() ? "true" : "false";
    }
    return "<other>";
}

uintptr_t JsonPointer(const rapidjson::Value& object, const char* name)
{
    // Base 16 accepts a leading "0x"; the placeholder texts such as "<absent>" stop the parse at
    // once and give 0.
    return static_cast<uintptr_t>(std::strtoull(JsonText(object, name).c_str(), nullptr, 16));
}
} // namespace testsupport

/*
 * Collects the members of the JSON object printed at the end in one function-local state and
 * renders it in Finish. Commands add members by name through the Set overloads, which replace a
 * member of the same name in place. NoteError keeps the first error line, and only after Enable.
 * Finish puts command, result, exitCode, error (on failure only) and logFile first, then the
 * command's other members in the order they were added, skipping any that share a leading name.
 */
#include "JsonReport.h"

#include "BriskoLibrary.h"
#include "HostExit.h"

#include "common/ExCommon.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace
{
struct ReportState
{
    bool enabled = false;
    rapidjson::Document object{rapidjson::kObjectType};
    std::wstring error;
};

ReportState& State()
{
    // Function-local static, built on first use and shared by every function here.
    static ReportState state;
    return state;
}

// Scripts switch on a word, not on a number they have to look up.
const char* ResultWord(int exitCode)
{
    switch (exitCode)
    {
    case kExitOk:
        return "ok";
    case kExitFailed:
        return "failed";
    case kExitUsage:
        return "usage";
    case kExitNoLibrary:
        return "no-library";
    case kExitNoInstance:
        return "no-instance";
    case kExitAborted:
        return "aborted";
    case kExitNoMatch:
        return "no-match";
    default:
        // Exit codes outside the known set are reported as failed.
        return "failed";
    }
}

// The common members lead, whatever the command set first.
rapidjson::Value Leading(int exitCode)
{
    ReportState& state = State();
    auto& allocator = state.object.GetAllocator();
    rapidjson::Value object(rapidjson::kObjectType);
    const auto command = state.object.FindMember("command");
    object.AddMember("command",
                     command != state.object.MemberEnd() ? rapidjson::Value(command->value, allocator)
                                                         : rapidjson::Value(rapidjson::kNullType),
                     allocator);
    object.AddMember("result", rapidjson::StringRef(ResultWord(exitCode)), allocator);
    object.AddMember("exitCode", exitCode, allocator);
    if (exitCode != kExitOk)
    {
        // A non-zero exit that printed no error still gets an error text.
        object.AddMember("error", JsonReport::Text(state.error.empty() ? L"unknown failure" : state.error), allocator);
    }
    object.AddMember("logFile", JsonReport::Text(HostLogPath()), allocator);
    return object;
}
} // namespace

namespace JsonReport
{
void Enable()
{
    State().enabled = true;
}

bool Enabled()
{
    return State().enabled;
}

void SetCommand(const std::wstring& name)
{
    Set("command", name);
}

rapidjson::Document::AllocatorType& Allocator()
{
    return State().object.GetAllocator();
}

rapidjson::Value Text(const std::wstring& text)
{
    const std::string utf8 = ExCommon::ToNarrow(text, CP_UTF8);
    // The string is copied into the document's allocator, so the value outlives utf8.
    return rapidjson::Value(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()), Allocator());
}

void Set(const char* name, rapidjson::Value value)
{
    rapidjson::Document& object = State().object;
    const auto member = object.FindMember(name);
    if (member != object.MemberEnd())
    {
        // rapidjson assignment moves value's contents in, so a repeated name keeps its first
        // position and takes the last value.
        member->value = value;
        return;
    }
    // StringRef keeps the name's pointer without copying it, so the name must stay valid as long
    // as the document.
    object.AddMember(rapidjson::StringRef(name), value, object.GetAllocator());
}

void Set(const char* name, const std::wstring& text)
{
    Set(name, Text(text));
}

void Set(const char* name, bool value)
{
    Set(name, rapidjson::Value(value));
}

void Set(const char* name, int64_t value)
{
    Set(name, rapidjson::Value(value));
}

void SetNull(const char* name)
{
    Set(name, rapidjson::Value(rapidjson::kNullType));
}

void NoteError(const std::wstring& text)
{
    ReportState& state = State();
    // Only the first error is kept, and none while the report is disabled.
    if (!state.enabled || !state.error.empty())
    {
        return;
    }
    static const std::wstring prefix = L"brisko: ";
    // Keeps the first line without the tool's prefix: "brisko: cannot load x.dll (error 5)\n"
    // becomes "cannot load x.dll (error 5)".
    std::wstring line = text.substr(0, text.find(L'\n'));
    if (line.compare(0, prefix.size(), prefix) == 0)
    {
        line.erase(0, prefix.size());
    }
    state.error = line;
}

std::string Finish(int exitCode)
{
    ReportState& state = State();
    rapidjson::Value object = Leading(exitCode);
    for (auto member = state.object.MemberBegin(); member != state.object.MemberEnd(); ++member)
    {
        if (!object.HasMember(member->name))
        {
            // AddMember moves name and value out of the state, leaving those state members null
            // after Finish; names Leading already set are skipped.
            object.AddMember(member->name, member->value, state.object.GetAllocator());
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    object.Accept(writer);
    // The object is compact, on one line, ended by a newline.
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}
} // namespace JsonReport

#pragma once

// RapidJSON as the simulator uses it. Scenario files are written by hand, so a
// malformed one must never abort the host: assertions are compiled out and
// every value's type is checked before it is read.

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) static_cast<void>(sizeof(!(x)))
#endif

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sim
{
// Deeper nesting is refused before a document is built, so that neither the
// parser nor the document's destructor recurses deeply.
constexpr size_t kMaxJsonDepth = 200;

std::string ToUtf8(const wchar_t* text);
std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const char* utf8, size_t length);
std::wstring ToWide(const rapidjson::Value& text);

bool NestingWithin(const std::string& text, size_t maxDepth);

// Member readers: a missing member, or one of another type, gives nothing.
const rapidjson::Value* Member(const rapidjson::Value* object, const char* name);
std::optional<int64_t> IntMember(const rapidjson::Value* object, const char* name);
std::optional<uint64_t> UIntMember(const rapidjson::Value* object, const char* name);
std::optional<double> NumberMember(const rapidjson::Value* object, const char* name);

// A member that is text or null: absent and null are told apart because a
// scenario uses null to ask for a null pointer. Any other type counts as absent.
struct TextMember
{
    bool present = false;
    std::optional<std::wstring> text;
};
TextMember ReadTextMember(const rapidjson::Value* object, const char* name);
} // namespace sim

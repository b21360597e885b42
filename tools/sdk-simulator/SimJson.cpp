/*
 * Converts text between UTF-16 and UTF-8 with the Windows code-page functions, and reads typed
 * members of RapidJSON values. Each reader returns nothing rather than failing when a member is
 * missing or of another type. Member is the single lookup every typed reader builds on, and
 * NestingWithin is the depth check run before a document is parsed.
 */
#include "SimJson.h"

#include <windows.h>

namespace sim
{
std::string ToUtf8(const wchar_t* text)
{
    // A null pointer gives an empty string.
    return text == nullptr ? std::string() : ToUtf8(std::wstring(text));
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
    {
        return std::string();
    }
    const int length = static_cast<int>(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    // A failed conversion reports 0 bytes and yields an empty string instead of an error.
    std::string utf8(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    if (bytes > 0)
    {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), bytes, nullptr, nullptr);
    }
    return utf8;
}

std::wstring ToWide(const char* utf8, size_t length)
{
    if (utf8 == nullptr || length == 0)
    {
        return std::wstring();
    }
    const int bytes = static_cast<int>(length);
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8, bytes, nullptr, 0);
    std::wstring wide(units > 0 ? static_cast<size_t>(units) : 0, L'\0');
    if (units > 0)
    {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8, bytes, wide.data(), units);
    }
    return wide;
}

std::wstring ToWide(const rapidjson::Value& text)
{
    // A value that is not a string gives an empty wide string.
    return text.IsString() ? ToWide(text.GetString(), text.GetStringLength()) : std::wstring();
}

bool NestingWithin(const std::string& text, size_t maxDepth)
{
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // Example: {"a":[1]} peaks at depth 2, and a closer at depth 0 is ignored. With maxDepth 200,
    // the 201st nested opener returns false at once.
    for (const char c : text)
    {
        if (inString)
        {
            escaped = !escaped && c == '\\';
            inString = escaped || c != '"';
            continue;
        }
        if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
            {
                return false;
            }
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            --depth;
        }
    }
    return true;
}

const rapidjson::Value* Member(const rapidjson::Value* object, const char* name)
{
    if (object == nullptr || !object->IsObject())
    {
        return nullptr;
    }
    const auto found = object->FindMember(name);
    return found == object->MemberEnd() ? nullptr : &found->value;
}

std::optional<int64_t> IntMember(const rapidjson::Value* object, const char* name)
{
    const rapidjson::Value* value = Member(object, name);
    if (value != nullptr && value->IsInt64())
    {
        return value->GetInt64();
    }
    return std::nullopt;
}

// Unsigned values are tried first. A negative integer is converted modulo 2^64, so -1 reads as
// 18446744073709551615.
std::optional<uint64_t> UIntMember(const rapidjson::Value* object, const char* name)
{
    const rapidjson::Value* value = Member(object, name);
    if (value != nullptr && value->IsUint64())
    {
        return value->GetUint64();
    }
    if (value != nullptr && value->IsInt64())
    {
        return static_cast<uint64_t>(value->GetInt64());
    }
    return std::nullopt;
}

// Integers count as numbers too and come back as doubles.
std::optional<double> NumberMember(const rapidjson::Value* object, const char* name)
{
    const rapidjson::Value* value = Member(object, name);
    if (value != nullptr && value->IsNumber())
    {
        return value->GetDouble();
    }
    return std::nullopt;
}

// Null gives present with no text, a string gives present with its text, and anything else leaves
// present false.
TextMember ReadTextMember(const rapidjson::Value* object, const char* name)
{
    TextMember member;
    const rapidjson::Value* value = Member(object, name);
    if (value != nullptr && (value->IsNull() || value->IsString()))
    {
        member.present = true;
        if (value->IsString())
        {
            member.text = ToWide(*value);
        }
    }
    return member;
}
} // namespace sim

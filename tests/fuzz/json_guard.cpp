// The JSON guard and the readers behind it. Whatever the text: no crash, no
// document deeper than the cap, and the same verdict and document as a plain
// RapidJSON parse wherever that parse stays within the cap. The readers then
// walk what the guard let through: the flat object's string members, one
// member of an SDK text, the definitions file's records (read from an open
// file, as the library reads it).

#include "FuzzCheck.h"

#include "config/json/JsonGuard.h"
#include "config/json/JsonRead.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace
{
// Levels of arrays and objects, walked without recursion.
size_t Depth(const rapidjson::Value& root)
{
    size_t deepest = 0;
    std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&root, 0}};
    while (!pending.empty())
    {
        const auto [value, above] = pending.back();
        pending.pop_back();
        if (value->IsArray())
        {
            deepest = std::max(deepest, above + 1);
            for (const auto& element : value->GetArray())
            {
                pending.emplace_back(&element, above + 1);
            }
        }
        else if (value->IsObject())
        {
            deepest = std::max(deepest, above + 1);
            for (auto member = value->MemberBegin(); member != value->MemberEnd(); ++member)
            {
                pending.emplace_back(&member->value, above + 1);
            }
        }
    }
    return deepest;
}

// The document as compact text: two documents read the same when their texts
// match, members in order and repeated names included (operator== looks
// names up and so cannot tell repeats apart). Only for documents within the
// cap, as writing recurses.
std::string Text(const rapidjson::Document& document)
{
    rapidjson::StringBuffer buffer;
    // A number beyond the double range parses as an infinity.
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    FUZZ_CHECK(document.Accept(writer));
    return std::string(buffer.GetString(), buffer.GetSize());
}

void CheckReaders(const rapidjson::Document& document)
{
    try
    {
        if (document.IsArray())
        {
            size_t records = 0;
            JsonRead::ForEachRecord(document, [&records](int, int, std::string_view) { ++records; });
            FUZZ_CHECK(records <= document.Size());
        }
        if (document.IsObject())
        {
            size_t strings = 0;
            JsonRead::ForEachStringMember(document, [&strings](std::string_view, std::string_view) { ++strings; });
            FUZZ_CHECK(strings <= document.MemberCount());
            // The first member of that name counts, as FindMember finds it.
            std::string expected;
            for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member)
            {
                if (std::string_view(member->name.GetString(), member->name.GetStringLength()) == "name")
                {
                    if (member->value.IsString())
                    {
                        expected.assign(member->value.GetString(), member->value.GetStringLength());
                    }
                    break;
                }
            }
            FUZZ_CHECK(JsonRead::MemberString(document, "name") == expected);
        }
        FUZZ_CHECK(document.IsObject() || JsonRead::MemberString(document, "name").empty());
    }
    catch (const RapidJsonAssertion&)
    {
        // A reader broke one of RapidJSON's preconditions.
        FUZZ_CHECK(false);
    }
}

// The definitions reader on the same bytes, through a real FILE.
void CheckDefinitions(std::string_view text, bool guardAccepted, const rapidjson::Document& guarded)
{
    if (text.empty())
    {
        return;
    }
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (file == nullptr)
    {
        return;
    }
    rapidjson::Document document;
    const bool accepted = JsonRead::ParseDefinitions(file, document);
    std::fclose(file);
    if (accepted)
    {
        FUZZ_CHECK(document.IsArray() && Depth(document) <= JsonGuard::kMaxDepth);
        CheckReaders(document);
    }
    // The file stream drops a lone leading 0xEF as a cut-short byte-order
    // mark; any other text reads as the guard reads it.
    const bool partialMark = static_cast<unsigned char>(text[0]) == 0xEF && JsonGuard::BomLength(text) == 0;
    if (!partialMark)
    {
        FUZZ_CHECK(accepted == (guardAccepted && guarded.IsArray()));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    rapidjson::Document guarded;
    const bool accepted = JsonGuard::Parse(guarded, text);

    std::string_view body = text;
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF")
    {
        body.remove_prefix(3);
    }
    rapidjson::Document plain;
    rapidjson::MemoryStream stream(body.data(), body.size());
    plain.ParseStream<rapidjson::kParseIterativeFlag>(stream);
    const bool plainAccepted = !plain.HasParseError();
    const size_t plainDepth = plainAccepted ? Depth(plain) : 0;

    if (accepted)
    {
        FUZZ_CHECK(Depth(guarded) <= JsonGuard::kMaxDepth);
        FUZZ_CHECK(plainAccepted && Text(guarded) == Text(plain));
        CheckReaders(guarded);
    }
    else if (body.find('\0') == std::string_view::npos)
    {
        // RapidJSON ends a text at a zero byte, while the guard counts the
        // nesting of every byte: past a zero it may refuse what the parser
        // alone would take, and only there.
        FUZZ_CHECK(!plainAccepted || plainDepth > JsonGuard::kMaxDepth);
    }
    CheckDefinitions(text, accepted, guarded);
    return 0;
}

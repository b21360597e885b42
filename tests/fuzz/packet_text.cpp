// The packet writers, narrow and wide, for any strings: the text parses back
// (RapidJSON) to the same type, subtype, channel and pairs in key order, a
// later value of a key replacing an earlier one. Narrow text keeps its bytes;
// wide text is well-formed UTF-16, with U+FFFD for each unpaired surrogate,
// and either text is exactly what RapidJSON's own writer makes of it.

#include "FuzzCheck.h"

#include "config/RapidJsonConfig.h"
#include "ipc/wire/PacketText.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr size_t kMaxPairs = 12;
constexpr size_t kMaxUnits = 64;

template <typename Ch> std::basic_string<Ch> Take(FuzzedDataProvider& input)
{
    const size_t units = input.ConsumeIntegralInRange<size_t>(0, kMaxUnits);
    std::basic_string<Ch> text;
    for (size_t i = 0; i < units && input.remaining_bytes() > 0; ++i)
    {
        text.push_back(static_cast<Ch>(input.ConsumeIntegral<std::make_unsigned_t<Ch>>()));
    }
    return text;
}

// What a reader must see of a wide text: unpaired surrogates as U+FFFD.
std::u16string Mended(const std::u16string& text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            out += unit;
            out += text[++i];
        }
        else
        {
            out += (unit >= 0xD800 && unit <= 0xDFFF) ? char16_t(0xFFFD) : unit;
        }
    }
    return out;
}

std::string Mended(const std::string& text)
{
    return text;
}

template <typename Value, typename String> bool Same(const Value& value, const String& expected)
{
    return value.IsString() && String(value.GetString(), value.GetStringLength()) == Mended(expected);
}

template <typename Value> bool NameIs(const Value& name, std::string_view expected)
{
    if (name.GetStringLength() != expected.size())
    {
        return false;
    }
    for (size_t i = 0; i < expected.size(); ++i)
    {
        if (static_cast<unsigned>(name.GetString()[i]) != static_cast<unsigned char>(expected[i]))
        {
            return false;
        }
    }
    return true;
}

template <typename Encoding, typename Ch, typename Document>
void CheckAgainstRapidJson(const std::basic_string<Ch>& text, const Document& document)
{
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
    FUZZ_CHECK(document.Accept(writer));
    FUZZ_CHECK(std::basic_string<Ch>(buffer.GetString(), buffer.GetSize() / sizeof(Ch)) == text);
}

template <typename Encoding, unsigned kFlags, typename Ch> void RunCase(FuzzedDataProvider& input)
{
    using String = std::basic_string<Ch>;
    using Map = std::map<String, String, std::less<>>;
    const String type = Take<Ch>(input);
    const String subtype = Take<Ch>(input);
    const String channel = Take<Ch>(input);
    Map pairs;
    std::map<String, String> expected;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, kMaxPairs);
    for (size_t i = 0; i < count; ++i)
    {
        const String key = Take<Ch>(input);
        const String value = Take<Ch>(input);
        FUZZ_CHECK(packettext::Store(pairs, std::basic_string_view<Ch>(key),
                                     [&value](String& target) { target.assign(value); }));
        expected[key] = value;
    }
    String text;
    packettext::WriteDocument(text, type, subtype, channel, pairs);

    // Control characters leave as escapes, so the text holds no zero unit.
    rapidjson::GenericDocument<Encoding> document;
    rapidjson::GenericStringStream<Encoding> stream(text.c_str());
    document.template ParseStream<kFlags, Encoding>(stream);
    FUZZ_CHECK(!document.HasParseError());
    FUZZ_CHECK(document.IsObject() && document.MemberCount() == 4);
    auto member = document.MemberBegin();
    FUZZ_CHECK(NameIs(member->name, "type") && Same(member->value, type));
    ++member;
    FUZZ_CHECK(NameIs(member->name, "subtype") && Same(member->value, subtype));
    ++member;
    FUZZ_CHECK(NameIs(member->name, "channelid") && Same(member->value, channel));
    ++member;
    FUZZ_CHECK(NameIs(member->name, "keyvallist"));
    const auto& list = member->value;
    FUZZ_CHECK(list.IsArray() && list.Size() == expected.size());
    size_t at = 0;
    for (const auto& pair : expected)
    {
        const auto& item = list[static_cast<rapidjson::SizeType>(at++)];
        FUZZ_CHECK(item.IsObject() && item.MemberCount() == 2);
        const auto key = item.MemberBegin();
        const auto value = key + 1;
        FUZZ_CHECK(NameIs(key->name, "key") && Same(key->value, pair.first));
        FUZZ_CHECK(NameIs(value->name, "value") && Same(value->value, pair.second));
    }
    CheckAgainstRapidJson<Encoding>(text, document);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
    {
        // Narrow bytes are copied as they are, whatever their encoding.
        RunCase<rapidjson::UTF8<char>, rapidjson::kParseDefaultFlags, char>(input);
    }
    else
    {
        // wchar_t on Windows: the same 16-bit units.
        RunCase<rapidjson::UTF16<char16_t>, rapidjson::kParseValidateEncodingFlag, char16_t>(input);
    }
    return 0;
}

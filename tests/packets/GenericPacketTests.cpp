/*
 * Checks how the narrow GenericPacket and the wide GenericPacketW turn their type, subtype,
 * channelid and key/value pairs into compact JSON text. Static asserts use a detection trait to
 * pin down which AddKeyValue argument pairs compile at all. The run-time tests compare
 * GetJDocument with hand-written strings, or with what RapidJSON's writer produces from the same
 * members. The expected texts always list pairs in unsigned key order, and a repeated key keeps
 * only its last value.
 */
#include "config/RapidJsonConfig.h"

#include "config/JsonHelper.h"
#include "ipc/GenericPacket.h"
#include "ipc/GenericPacketW.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

namespace
{
// Whether AddKeyValue accepts the argument types at all.
template <typename Packet, typename Key, typename Value, typename = void> struct Accepts : std::false_type
{
};
// Chosen only when the AddKeyValue call expression is well formed: void_t then yields void and
// matches the primary's default argument, and any substitution failure falls back to false_type.
template <typename Packet, typename Key, typename Value>
struct Accepts<Packet, Key, Value,
               std::void_t<decltype(std::declval<Packet&>().AddKeyValue(std::declval<Key>(), std::declval<Value>()))>>
    : std::true_type
{
};

// A literal of the other width must not slip through as a bool.
static_assert(Accepts<GenericPacket, const char*, const char*>::value);
static_assert(!Accepts<GenericPacket, const char*, const wchar_t*>::value);
static_assert(Accepts<GenericPacketW, const wchar_t*, const wchar_t*>::value);
// The wide packet also takes narrow key and value together, which EveryOverloadStoresTheSameText
// relies on.
static_assert(Accepts<GenericPacketW, const char*, const char*>::value);
static_assert(!Accepts<GenericPacketW, const char*, const wchar_t*>::value);
static_assert(!Accepts<GenericPacketW, const wchar_t*, const char*>::value);
// Lets a derived packet be deleted through a base pointer, as the scan response tests do.
static_assert(std::has_virtual_destructor_v<GenericPacket> && std::has_virtual_destructor_v<GenericPacketW>);

// What RapidJSON's compact writer makes of the same packet, to hold the
// hand-written text to its escaping rules over every code unit.
template <typename Packet>
void WriteWithRapidJson(
    const Packet& packet,
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF16<wchar_t>, rapidjson::UTF8<>>& writer)
{
    // Passes the length explicitly, so an embedded NUL is written as a character instead of ending
    // the string early.
    const auto string = [&](const std::wstring& text)
    { writer.String(text.data(), static_cast<unsigned>(text.size())); };
    writer.StartObject();
    writer.Key(L"type");
    string(packet.type);
    writer.Key(L"subtype");
    string(packet.subtype);
    writer.Key(L"channelid");
    string(packet.channelid);
    writer.Key(L"keyvallist");
    writer.StartArray();
    for (const auto& pair : packet.keyvallist)
    {
        writer.StartObject();
        writer.Key(L"key");
        string(pair.first);
        writer.Key(L"value");
        string(pair.second);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

std::wstring RapidJsonText(const GenericPacketW& packet)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF16<wchar_t>, rapidjson::UTF8<>> writer(buffer);
    WriteWithRapidJson(packet, writer);
    return Utf8ToUtf16(std::string(buffer.GetString(), buffer.GetSize()));
}

// The template above is tied to the transcoding writer and to std::wstring fields, so the narrow
// packet repeats its steps with a plain UTF-8 writer.
std::string RapidJsonText(const GenericPacket& packet)
{
    rapidjson::StringBuffer buffer;
    // With the default flags the writer does not validate encoding, so bytes of 0x80 and above are
    // copied as they are; only the JSON escapes are applied.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto string = [&](const std::string& text)
    { writer.String(text.data(), static_cast<unsigned>(text.size())); };
    writer.StartObject();
    writer.Key("type");
    string(packet.type);
    writer.Key("subtype");
    string(packet.subtype);
    writer.Key("channelid");
    string(packet.channelid);
    writer.Key("keyvallist");
    writer.StartArray();
    for (const auto& pair : packet.keyvallist)
    {
        writer.StartObject();
        writer.Key("key");
        string(pair.first);
        writer.Key("value");
        string(pair.second);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Even with nothing set, all four members are written, as empty strings and an empty array.
TEST(GenericPacket, EmptyPacketsWriteEveryMember)
{
    GenericPacket narrow;
    GenericPacketW wide;
    EXPECT_EQ("{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":[]}", narrow.GetJDocument());
    EXPECT_EQ(L"{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":[]}", wide.GetJDocument());
}

TEST(GenericPacket, KeepAlivePacketIsTheWireExample)
{
    // Two clock readings bracket the constructor, so its CreationTime must fall in [before, after]
    // at one-second resolution.
    const long long before = std::time(nullptr);
    KeepAlivePacket packet("C7");
    const long long after = std::time(nullptr);

    const std::string time = packet.keyvallist["CreationTime"];
    ASSERT_FALSE(time.empty());
    EXPECT_GE(std::stoll(time), before);
    EXPECT_LE(std::stoll(time), after);
    // CreationTime, KeepAlive and Priority appear in key order, whatever order the constructor
    // added them in.
    EXPECT_EQ("{\"type\":\"Brisko\",\"subtype\":\"KeepAlive\",\"channelid\":\"C7\",\"keyvallist\":[{\"key\":"
              "\"CreationTime\",\"value\":\"" +
                  time + "\"},{\"key\":\"KeepAlive\",\"value\":\"true\"},{\"key\":\"Priority\",\"value\":\"high\"}]}",
              packet.GetJDocument());
    // channelW holds the wide form of the channel given to the constructor.
    EXPECT_EQ(L"C7", packet.channelW);
}

// Byte order, unsigned: "" first, then capitals 0x41 to 0x5A, then "a" at 0x61, then the key
// starting 0xC3, since 0xC3 > 0x61. A signed char comparison would put that key first. "Scan"
// precedes "ScanCategory" because a prefix sorts first.
TEST(GenericPacket, PairsFollowTheKeysBytesComparedUnsigned)
{
    GenericPacket packet;
    packet.type = "T";
    packet.subtype = "S";
    packet.channelid = "C";
    for (const char* key :
         {"Status", "\xC3\xA9", "Progress", "ScanID", "a", "StandAlone", "Priority", "Scan", "Z", "ScanCategory", ""})
    {
        EXPECT_TRUE(packet.AddKeyValue(key, "v"));
    }
    EXPECT_EQ(
        "{\"type\":\"T\",\"subtype\":\"S\",\"channelid\":\"C\",\"keyvallist\":["
        "{\"key\":\"\",\"value\":\"v\"},{\"key\":\"Priority\",\"value\":\"v\"},"
        "{\"key\":\"Progress\",\"value\":\"v\"},{\"key\":\"Scan\",\"value\":\"v\"},"
        "{\"key\":\"ScanCategory\",\"value\":\"v\"},{\"key\":\"ScanID\",\"value\":\"v\"},"
        "{\"key\":\"StandAlone\",\"value\":\"v\"},{\"key\":\"Status\",\"value\":\"v\"},"
        "{\"key\":\"Z\",\"value\":\"v\"},{\"key\":\"a\",\"value\":\"v\"},{\"key\":\"\xC3\xA9\",\"value\":\"v\"}]}",
        packet.GetJDocument());
}

// By UTF-16 code units, not code points: a surrogate pair (U+1F600) sorts
// before U+FF21.
TEST(GenericPacketW, PairsFollowTheKeysCodeUnitsComparedUnsigned)
{
    GenericPacketW packet;
    for (const wchar_t* key : {L"\uFF21", L"\U0001F600", L"z", L"\u00e9", L"Z"})
    {
        EXPECT_TRUE(packet.AddKeyValue(key, L"v"));
    }
    // Full order: Z (0x005A) < z (0x007A) < U+00E9 < the high surrogate 0xD83D < 0xFF21.
    EXPECT_EQ(L"{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":["
              L"{\"key\":\"Z\",\"value\":\"v\"},{\"key\":\"z\",\"value\":\"v\"},{\"key\":\"\u00e9\",\"value\":\"v\"},"
              L"{\"key\":\"\U0001F600\",\"value\":\"v\"},{\"key\":\"\uFF21\",\"value\":\"v\"}]}",
              packet.GetJDocument());
}

// INT32_MIN becomes "-2147483648" with no overflow, and bools become "true" and "false".
// "Priority" sorts first because 'P' (0x50) is below every lowercase letter.
TEST(GenericPacket, NumbersAndBooleansAreStoredAsTextAndLaterValuesReplace)
{
    GenericPacket packet;
    EXPECT_TRUE(packet.AddKeyValue("min", INT32_MIN));
    EXPECT_TRUE(packet.AddKeyValue("max", INT32_MAX));
    EXPECT_TRUE(packet.AddKeyValue("neg", -5));
    EXPECT_TRUE(packet.AddKeyValue("zero", 0));
    EXPECT_TRUE(packet.AddKeyValue("no", false));
    EXPECT_TRUE(packet.AddKeyValue("yes", true));
    EXPECT_TRUE(packet.AddKeyValue("Priority", "low"));
    EXPECT_TRUE(packet.AddKeyValue("Priority", std::string("high")));
    EXPECT_EQ("{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":["
              "{\"key\":\"Priority\",\"value\":\"high\"},{\"key\":\"max\",\"value\":\"2147483647\"},"
              "{\"key\":\"min\",\"value\":\"-2147483648\"},{\"key\":\"neg\",\"value\":\"-5\"},"
              "{\"key\":\"no\",\"value\":\"false\"},{\"key\":\"yes\",\"value\":\"true\"},"
              "{\"key\":\"zero\",\"value\":\"0\"}]}",
              packet.GetJDocument());
}

// The narrow "Priority" set to "low" and the wide one set to "high" end up as a single pair, so
// narrow and wide keys name the same entry.
TEST(GenericPacketW, EveryOverloadStoresTheSameText)
{
    GenericPacketW packet;
    EXPECT_TRUE(packet.AddKeyValue(L"wideInt", -5));
    EXPECT_TRUE(packet.AddKeyValue("narrowInt", INT32_MIN));
    EXPECT_TRUE(packet.AddKeyValue(L"wideBool", false));
    EXPECT_TRUE(packet.AddKeyValue("narrowBool", true));
    EXPECT_TRUE(packet.AddKeyValue(L"wideText", std::wstring(L"w")));
    EXPECT_TRUE(packet.AddKeyValue("narrowText", std::string("n")));
    EXPECT_TRUE(packet.AddKeyValue("Priority", "low"));
    EXPECT_TRUE(packet.AddKeyValue(L"Priority", L"high"));
    EXPECT_EQ(L"{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":["
              L"{\"key\":\"Priority\",\"value\":\"high\"},{\"key\":\"narrowBool\",\"value\":\"true\"},"
              L"{\"key\":\"narrowInt\",\"value\":\"-2147483648\"},{\"key\":\"narrowText\",\"value\":\"n\"},"
              L"{\"key\":\"wideBool\",\"value\":\"false\"},{\"key\":\"wideInt\",\"value\":\"-5\"},"
              L"{\"key\":\"wideText\",\"value\":\"w\"}]}",
              packet.GetJDocument());
}

// Narrow text is converted with the ANSI code page, which depends on the system, so the expected
// wide strings come from MultiByteToWideChar with CP_ACP rather than from fixed characters.
TEST(GenericPacketW, NarrowTextIsTakenInTheAnsiCodePage)
{
    GenericPacketW packet;
    const std::string key = "K\xE9y";
    const std::string value = "caf\xE9 \x80";
    packet.AddKeyValue(key, value);
    const std::wstring wideKey = packet.keyvallist.begin()->first;
    wchar_t expectedKey[16] = {};
    wchar_t expectedValue[16] = {};
    // With -1 as the input length the terminator is converted and counted, so a result above 1
    // means at least one character came out. The zeroed 16-unit buffers hold the terminated
    // results.
    ASSERT_GT(::MultiByteToWideChar(CP_ACP, 0, key.c_str(), -1, expectedKey, 16), 1);
    ASSERT_GT(::MultiByteToWideChar(CP_ACP, 0, value.c_str(), -1, expectedValue, 16), 1);
    EXPECT_EQ(expectedKey, wideKey);
    // GetValue finds the pair by the narrow key, converted the same way, and by its wide form.
    EXPECT_EQ(expectedValue, packet.GetValue(key));
    EXPECT_EQ(expectedValue, packet.GetValue(std::wstring(expectedKey)));
}

TEST(GenericPacket, SpecialCharactersAreEscapedInEveryString)
{
    const char raw[] = "q\" b\\ s/ \b\t\n\f\r \x01\x1F\x7F z\0.";
    const std::string special(raw, sizeof(raw) - 1);
    const std::string escaped = "q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001F\x7F z\\u0000.";
    GenericPacket packet;
    packet.type = special;
    packet.subtype = special;
    packet.channelid = special;
    packet.AddKeyValue(special, special);
    EXPECT_EQ("{\"type\":\"" + escaped + "\",\"subtype\":\"" + escaped + "\",\"channelid\":\"" + escaped +
                  "\",\"keyvallist\":[{\"key\":\"" + escaped + "\",\"value\":\"" + escaped + "\"}]}",
              packet.GetJDocument());
}

TEST(GenericPacketW, SpecialCharactersAreEscapedInEveryString)
{
    const wchar_t raw[] = L"q\" b\\ s/ \b\t\n\f\r \x01\x1F\x7F z\0.";
    // Counting elements rather than bytes, since a wchar_t is more than one byte.
    const std::wstring special(raw, sizeof(raw) / sizeof(raw[0]) - 1);
    const std::wstring escaped = L"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001F\x7F z\\u0000.";
    GenericPacketW packet;
    packet.type = special;
    packet.subtype = special;
    packet.channelid = special;
    packet.AddKeyValue(special, special);
    EXPECT_EQ(L"{\"type\":\"" + escaped + L"\",\"subtype\":\"" + escaped + L"\",\"channelid\":\"" + escaped +
                  L"\",\"keyvallist\":[{\"key\":\"" + escaped + L"\",\"value\":\"" + escaped + L"\"}]}",
              packet.GetJDocument());
}

// Every byte in a narrow packet, every non-surrogate unit and some pairs in a
// wide one: the text is the one RapidJSON's compact writer gives.
TEST(GenericPacket, TextMatchesRapidJsonForEveryCodeUnit)
{
    // All 256 byte values go into channelid, the key and the value. A second pair makes the text
    // also cover the comma between array objects.
    GenericPacket narrow;
    std::string bytes;
    for (int unit = 0; unit < 256; ++unit)
    {
        bytes.push_back(static_cast<char>(unit));
    }
    narrow.channelid = bytes;
    narrow.AddKeyValue(bytes, bytes);
    narrow.AddKeyValue("second", "x");
    EXPECT_EQ(RapidJsonText(narrow), narrow.GetJDocument());

    GenericPacketW wide;
    std::wstring units;
    // Lone surrogates are left out because they are replaced, not copied. The three supplementary
    // characters after the loop are added as proper surrogate pairs in 16-bit wchar_t.
    for (unsigned unit = 0; unit < 0x10000; ++unit)
    {
        if (unit < 0xD800 || unit > 0xDFFF)
        {
            units.push_back(static_cast<wchar_t>(unit));
        }
    }
    units += L"\U00010000\U0001F600\U0010FFFF";
    wide.subtype = units;
    wide.AddKeyValue(units, units);
    wide.AddKeyValue(L"second", L"x");
    const std::wstring text = wide.GetJDocument();
    EXPECT_EQ(RapidJsonText(wide), text);
}

TEST(GenericPacket, NarrowBytesPassThroughUnchecked)
{
    GenericPacket packet;
    // Neither valid multibyte sequences nor bytes that are not valid UTF-8 are checked or altered
    // in a narrow packet.
    const std::string utf8 = "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
    const std::string invalid = "\xFF\xC3(\xED\xA0\x80";
    packet.AddKeyValue(utf8, invalid);
    EXPECT_EQ("{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":[{\"key\":\"" + utf8 +
                  "\",\"value\":\"" + invalid + "\"}]}",
              packet.GetJDocument());
}

TEST(GenericPacketW, NonAsciiTextComesBackUnchanged)
{
    GenericPacketW packet;
    // The supplementary characters and U+FFFF must come back as the same code units after the
    // UTF-8 round trip.
    const std::wstring text = L"caf\u00e9 \u65e5\u672c \U0001F600 \U0010FFFF \uFFFF";
    packet.channelid = text;
    packet.AddKeyValue(text, text);
    EXPECT_EQ(L"{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"" + text + L"\",\"keyvallist\":[{\"key\":\"" + text +
                  L"\",\"value\":\"" + text + L"\"}]}",
              packet.GetJDocument());
}

// An unpaired surrogate has no UTF-8 form; the text stays well formed.
TEST(GenericPacketW, UnpairedSurrogatesBecomeReplacementCharacters)
{
    GenericPacketW packet;
    // The literal is split so that a hex escape such as \xD800 does not swallow the following hex
    // letter 'b'. The 9 units are a, D800, b, DC00, c, DE00, D83D, d, D83D. Each surrogate is
    // unpaired (a low unit followed by a high one is no pair), so each becomes one U+FFFD, which
    // makes five replacements.
    packet.AddKeyValue(L"k", std::wstring(L"a\xD800"
                                          L"b\xDC00"
                                          L"c\xDE00\xD83D"
                                          L"d\xD83D",
                                          9));
    EXPECT_EQ(L"{\"type\":\"\",\"subtype\":\"\",\"channelid\":\"\",\"keyvallist\":[{\"key\":\"k\",\"value\":"
              L"\"a\uFFFDb\uFFFDc\uFFFD\uFFFDd\uFFFD\"}]}",
              packet.GetJDocument());
}

// Each buffer starts with 5000 'x' characters, more than the packet's text, so equality shows that
// GetJDocument(out) replaces the old content instead of leaving a tail.
TEST(GenericPacket, ReusedBufferGetsTheSameText)
{
    KeepAlivePacket narrow("channel");
    std::string narrowText(5000, 'x');
    narrow.GetJDocument(narrowText);
    EXPECT_EQ(narrow.GetJDocument(), narrowText);

    BriskoScanResponsePacket wide;
    std::wstring wideText(5000, L'x');
    wide.GetJDocument(wideText);
    EXPECT_EQ(wide.GetJDocument(), wideText);
    // Adding a pair makes the text longer, so the same buffer must also hold a grown result.
    wide.AddKeyValue(L"DisplayMsg", L"longer");
    wide.GetJDocument(wideText);
    EXPECT_EQ(wide.GetJDocument(), wideText);
}

// Keys are case-sensitive: "key" and "" find nothing and give empty text. Appending to the
// returned value leaves the stored pair unchanged.
TEST(GenericPacketW, GetValueCopiesOrGivesEmpty)
{
    GenericPacketW packet;
    packet.AddKeyValue(L"Key", L"value");
    EXPECT_EQ(L"value", packet.GetValue(L"Key"));
    EXPECT_EQ(L"value", packet.GetValue("Key"));
    EXPECT_EQ(L"", packet.GetValue(L"key"));
    EXPECT_EQ(L"", packet.GetValue(""));
    packet.GetValue(L"Key") += L"changed";
    EXPECT_EQ(L"value", packet.GetValue(L"Key"));
}
} // namespace

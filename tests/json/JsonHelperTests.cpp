/*
 * Tests for JsonHelper::Load, which reads the string members of one flat JSON object into a map,
 * with flags to lower names or values; for Utf8ToUtf16, which falls back to the ANSI code page and
 * logs when its input is not valid UTF-8; and for JsonGuard, which caps nesting at 256 levels
 * outside strings, can scan text fed in pieces, turns RapidJSON assertion failures into
 * exceptions, and parses one complete value after an optional byte-order mark. File tests use
 * JsonFileTest's scratch folder and log capture to check the map and the exact log lines.
 */
#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"
#include "config/JsonHelper.h"

#include "json/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace jsontest;
using testsupport::WriteFileBytes;

namespace
{
using StringMap = std::map<std::wstring, std::wstring>;

// Joins count copies of piece, so Repeat("[],", 2) is "[],[],".
std::string Repeat(const std::string& piece, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        text += piece;
    }
    return text;
}

class LoadTest : public JsonFileTest
{
protected:
    std::wstring WriteFlat(const std::string& bytes)
    {
        const std::wstring path = m_files / L"resource.json";
        WriteFileBytes(path, bytes);
        return path;
    }
};

// Mixes string members with a number, an object, an array and a null, which Load skips; "Key" and
// "key" differ only in case, and "uni" and "esc" check escapes, raw UTF-8 and an emoji.
const char kFlat[] =
    "{\"Key\":\"One\",\"Other\":\"VALUE\",\"num\":5,\"obj\":{\"a\":\"b\"},\"arr\":[\"c\"],\"nul\":null,"
    "\"key\":\"Two\",\"uni\":\"\\u00e9\xF0\x9F\x98\x80\",\"esc\":\"a\\\"b\\n\"}";

// The third argument lowers names, so "Key" and "key" both become "key" and the later "Two" wins;
// "Zero" is overwritten, "keep" stays, and the non-string members are absent.
TEST_F(LoadTest, StringMembersAreAddedAndLaterNamesWin)
{
    const std::wstring path = WriteFlat(kFlat);
    StringMap map = {{L"key", L"Zero"}, {L"keep", L"me"}};
    ASSERT_TRUE(JsonHelper::Load(path, map, true, false));
    const StringMap expected = {
        {L"key", L"Two"}, {L"keep", L"me"}, {L"other", L"VALUE"}, {L"uni", L"\u00e9\U0001F600"}, {L"esc", L"a\"b\n"}};
    EXPECT_EQ(expected, map);

    const std::vector<std::wstring> lines = NewLogLines();
    EXPECT_EQ(1u, CountLines(lines, 6, L"JsonHelper Load - File " + path));
    EXPECT_EQ(1u, CountLines(lines, 6, L"JsonHelper Load - Loading File " + path + L" Succeeded."));
}

TEST_F(LoadTest, ValuesAreLoweredOnRequestAndNamesKeepTheirCase)
{
    StringMap map;
    // The fourth argument lowers values, while names such as "Key" and "Other" keep their case.
    ASSERT_TRUE(JsonHelper::Load(WriteFlat(kFlat), map, false, true));
    EXPECT_EQ(L"one", map[L"Key"]);
    EXPECT_EQ(L"two", map[L"key"]);
    EXPECT_EQ(L"value", map[L"Other"]);
}

TEST_F(LoadTest, ByteOrderMarkIsSkipped)
{
    StringMap map;
    ASSERT_TRUE(JsonHelper::Load(WriteFlat("\xEF\xBB\xBF{\"a\":\"b\"}"), map, false, false));
    EXPECT_EQ((StringMap{{L"a", L"b"}}), map);
}

// \xE9 alone is not valid UTF-8, so the whole value is read in the ANSI code page and the next
// member still loads.
TEST_F(LoadTest, ValueThatIsNotUtf8IsReadInTheAnsiCodePage)
{
    StringMap map;
    ASSERT_TRUE(JsonHelper::Load(WriteFlat("{\"a\":\"caf\xE9\",\"b\":\"ok\"}"), map, false, false));
    EXPECT_EQ(ExCommon::ToWide("caf\xE9"), map[L"a"]);
    EXPECT_EQ(L"ok", map[L"b"]);
}

// Each file fails to parse, has a non-object top level, or nests beyond the cap even when the
// levels close again; the map keeps its entry and one level-4 line names the file.
TEST_F(LoadTest, UnusableFilesFailAndLeaveTheMapAlone)
{
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"not JSON", "a=b"},
        {"truncated", "{\"a\":\"b\""},
        {"top level is an array", "[\"a\",\"b\"]"},
        {"a million levels", std::string(1000000, '{')},
        {"a million closed levels", "{\"a\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring path = WriteFlat(c.bytes);
        testsupport::LogCapture log(Logger::Instance().LogPath());
        StringMap map = {{L"keep", L"me"}};
        EXPECT_FALSE(JsonHelper::Load(path, map, false, false));
        EXPECT_EQ((StringMap{{L"keep", L"me"}}), map);
        EXPECT_EQ(1u, CountLines(log.NewLines(), 4, L"JsonHelper Load- - failed to parse the file " + path));
    }
}

// Error=2 is the Windows file-not-found code; the level-6 "File" line is still written before the
// open fails.
TEST_F(LoadTest, MissingFileIsReportedWithItsErrorNumber)
{
    const std::wstring path = m_files / L"absent.json";
    StringMap map;
    EXPECT_FALSE(JsonHelper::Load(path, map, false, false));
    EXPECT_TRUE(map.empty());
    const std::vector<std::wstring> lines = NewLogLines();
    EXPECT_EQ(1u, CountLines(lines, 6, L"JsonHelper Load - File " + path));
    EXPECT_EQ(1u, CountLines(lines, 4, L"JsonHelper Load - failed to open file " + path + L". Error=2"));
}

// Includes an embedded NUL, which must survive, and U+10FFFF, the largest code point, which
// becomes the surrogate pair DBFF DFFF.
TEST(Utf8ToUtf16, ValidTextIsTranscoded)
{
    const struct
    {
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"", L""},
        {"plain", L"plain"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\xC3\xA9\xE6\x97\xA5", L"\u00e9\u65e5"},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
    };
    testsupport::LogCapture log(Logger::Instance().LogPath());
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8));
    }
    // Valid input writes no Utf8ToUtf16 log line.
    EXPECT_EQ(0u, CountContaining(log.NewLines(), L"Utf8ToUtf16"));
}

TEST(Utf8ToUtf16, InvalidTextIsLoggedAndReadInTheAnsiCodePage)
{
    // The expected line is logged at level 4, which this test can only see when the logger's level
    // is 4 or lower.
    if (Logger::Level() > 4)
    {
        GTEST_SKIP() << "the test process logs above level 4";
    }
    const std::string cases[] = {
        "ab\xFF",             // never valid
        "\x80",               // continuation without a lead
        "x\xC3",              // cut short at the end
        "\xF0\x9F\x98",       // cut short at the end
        "\xC0\xAF",           // overlong
        "\xED\xA0\x80",       // an encoded surrogate
        "\xF4\x90\x80\x80",   // beyond U+10FFFF
        "\xC3\xA9 then \xE9", // valid at first
    };
    for (const std::string& bytes : cases)
    {
        testsupport::LogCapture log(Logger::Instance().LogPath());
        // The expectation reads the whole input in the ANSI code page, so the last case falls back
        // entirely even though it starts with valid UTF-8.
        const std::wstring ansi = ExCommon::ToWide(bytes);
        // Guards against an empty expectation that would match an empty result by accident.
        ASSERT_FALSE(ansi.empty());
        EXPECT_EQ(ansi, Utf8ToUtf16(bytes));
        EXPECT_EQ(1u, CountLines(log.NewLines(), 4, L"Utf8ToUtf16 Error: " + ansi));
    }
}

// Exactly 256 levels pass and 257 fail; closed levels and siblings do not add to the depth,
// brackets inside strings are ignored, an escaped quote keeps the string open, and an escaped
// backslash lets the next quote close it.
TEST(JsonGuard, NestingIsCountedOutsideStringsOnly)
{
    const struct
    {
        const char* name;
        std::string text;
        bool within;
    } cases[] = {
        {"at the cap", std::string(256, '[') + std::string(256, ']'), true},
        {"one beyond", std::string(257, '['), false},
        {"mixed kinds beyond", "{\"a\":" + std::string(128, '[') + std::string(128, '{'), false},
        {"closed levels do not add up", "[[]]" + std::string(300, '[') + "1" + std::string(300, ']'), false},
        {"siblings do not add up", "[" + Repeat("[],", 300) + "[]]", true},
        {"inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '[') + "\"]", true},
        {"escaped backslash closes it", "[\"\\\\\"" + std::string(300, '['), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.within, JsonGuard::WithinDepth(c.text));
        // Fed in pieces, split anywhere (inside escapes too), the verdict is the same.
        JsonGuard::NestingScanner scanner;
        bool within = true;
        // Three-byte pieces split escapes and brackets at every offset; min shortens the last
        // piece when the size is not a multiple of three.
        for (size_t at = 0; at < c.text.size(); at += 3)
        {
            // Feed is called before && so that every piece is fed even after one piece has
            // reported a failure.
            within = scanner.Feed(c.text.data() + at, std::min<size_t>(3, c.text.size() - at)) && within;
        }
        EXPECT_EQ(c.within, within);
    }
}

// A broken precondition inside RapidJSON must reach our own error path, not
// end the process.
TEST(JsonGuard, RapidJsonChecksThrowInsteadOfAborting)
{
    // GetString on a number and GetArray on an object break RapidJSON preconditions; both must
    // throw RapidJsonAssertion.
    rapidjson::Document document;
    ASSERT_TRUE(JsonGuard::Parse(document, "{\"name\":5}"));
    EXPECT_THROW(document["name"].GetString(), RapidJsonAssertion);
    EXPECT_THROW(document.GetArray(), RapidJsonAssertion);
}

TEST(JsonGuard, ParseTakesTextUpToTheCapAndSkipsAByteOrderMark)
{
    rapidjson::Document document;
    // The byte-order mark is skipped before parsing.
    EXPECT_TRUE(JsonGuard::Parse(document, "\xEF\xBB\xBF{\"a\":1}"));
    EXPECT_TRUE(document.IsObject());
    // 256 levels parse; 257 do not, nor does empty text or a value followed by trailing text.
    EXPECT_TRUE(JsonGuard::Parse(document, std::string(256, '[') + std::string(256, ']')));
    EXPECT_FALSE(JsonGuard::Parse(document, std::string(257, '[') + std::string(257, ']')));
    EXPECT_FALSE(JsonGuard::Parse(document, ""));
    EXPECT_FALSE(JsonGuard::Parse(document, "{\"a\":1} x"));
}
} // namespace

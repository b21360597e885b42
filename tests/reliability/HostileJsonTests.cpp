// Text from outside the process through every reader that takes it: the
// definitions file, resource files, a progress record's extraInfo and the scan
// details that become the control centre's report. None may take the process
// down; each reads, skips or refuses as it must.

#include "Figures.h"

#include "common/ExCommon.h"
#include "config/BriskoDefinitions.h"
#include "config/JsonConverter.h"
#include "config/json/JsonGuard.h"
#include "config/JsonHelper.h"
#include "config/ResourceMgr.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>

using namespace reliability;

namespace
{
// Deep enough that any reader recursing once per level would exhaust the stack.
constexpr size_t kMillionLevels = 1000000;
constexpr size_t kHugeString = 4 * 1024 * 1024;
constexpr uint64_t kRandomTexts = 20000;
constexpr uint64_t kRandomFiles = 150;

// The outcome each reader must reach. Object is accepted only by the resource readers, Array only
// by the definitions reader, OtherJson is valid JSON that both refuse, and NotJson is refused by
// every reader.
enum class Shape
{
    NotJson,
    Object,
    Array,
    OtherJson,
};

struct HostileText
{
    const char* name;
    std::string bytes;
    Shape shape;
    // The string member "name" that extraInfo must yield, and the definition
    // records a definitions file of this text must add.
    std::string extraName;
    // How many definition records FromJson must add. It is nonzero only for arrays that hold
    // well-formed records.
    size_t records;
};

std::string Repeat(const std::string& piece, size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
    {
        text += piece;
    }
    return text;
}

// The arguments are spliced in as raw JSON, so callers pass quoted strings or bare numbers to
// build records of the wrong member type.
std::string Record(const std::string& category, const std::string& subcategory, const std::string& description)
{
    return "{\"category\":" + category + ",\"subcategory\":" + subcategory + ",\"description\":" + description + "}";
}

std::vector<HostileText> Texts()
{
    const std::string huge(kHugeString, 'h');
    // The pair of cases built from the cap pins the guard's limit exactly: cap levels must parse
    // and cap + 1 must not.
    const size_t cap = JsonGuard::kMaxDepth;
    return {
        {"a million unclosed arrays", Repeat("[", kMillionLevels), Shape::NotJson, "", 0},
        {"a million nested arrays", Repeat("[", kMillionLevels) + Repeat("]", kMillionLevels), Shape::NotJson, "", 0},
        {"a million nested objects", Repeat("{\"a\":", kMillionLevels) + "1" + Repeat("}", kMillionLevels),
         Shape::NotJson, "", 0},
        {"a million levels inside a member", "{\"name\":\"n\",\"x\":" + Repeat("[{\"b\":", kMillionLevels / 2) + "0",
         Shape::NotJson, "", 0},
        {"nesting at the cap", Repeat("[", cap) + Repeat("]", cap), Shape::Array, "", 0},
        {"nesting one past the cap", Repeat("[", cap + 1) + Repeat("]", cap + 1), Shape::NotJson, "", 0},
        {"a million brackets inside a string", "{\"name\":\"" + Repeat("[{", kMillionLevels) + "\"}", Shape::Object,
         Repeat("[{", kMillionLevels), 0},
        {"escaped quotes do not end a string", "{\"name\":\"\\\"[[[\\\\\",\"v\":[[1]]}", Shape::Object, "\"[[[\\", 0},
        {"invalid UTF-8 in a string", "{\"name\":\"\xff\xfe\xc0\x80\"}", Shape::Object, "\xff\xfe\xc0\x80", 0},
        {"UTF-8 cut at the end", "{\"name\":\"\xe2\x82", Shape::NotJson, "", 0},
        {"lone surrogate escape", "{\"name\":\"\\ud800\"}", Shape::NotJson, "", 0},
        {"huge string", "{\"name\":\"" + huge + "\"}", Shape::Object, huge, 0},
        {"huge key", "{\"" + huge + "\":\"v\",\"name\":\"n\"}", Shape::Object, "n", 0},
        {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"bom\"}", Shape::Object, "bom", 0},
        {"byte-order mark alone", "\xEF\xBB\xBF", Shape::NotJson, "", 0},
        {"empty", "", Shape::NotJson, "", 0},
        {"white space only", " \r\n\t ", Shape::NotJson, "", 0},
        {"zero bytes", std::string("\0\0\0\0", 4), Shape::NotJson, "", 0},
        {"zero byte before an object", std::string("\0{\"name\":\"z\"}", 13), Shape::NotJson, "", 0},
        {"UTF-16 with its mark", std::string("\xFF\xFE{\0}\0", 6), Shape::NotJson, "", 0},
        {"name of the wrong type", "{\"name\":5}", Shape::Object, "", 0},
        {"name as an object", "{\"name\":{\"name\":\"inner\"}}", Shape::Object, "", 0},
        {"top-level string", "\"text\"", Shape::OtherJson, "", 0},
        {"top-level null", "null", Shape::OtherJson, "", 0},
        {"huge number", "1e999999", Shape::NotJson, "", 0},
        {"trailing garbage", "{\"name\":\"t\"} x", Shape::NotJson, "", 0},
        {"closing brackets first", "]]]]}}}}", Shape::NotJson, "", 0},
        {"records of every wrong type",
         "[1,\"s\",null,[]," + Record("\"1\"", "2", "\"t\"") + "," + Record("1", "2.5", "\"t\"") + "," +
             Record("1", "2", "3") + "," + Record("4294967296", "2", "\"t\"") + "," + Record("7", "8", "\"ok\"") + "]",
         Shape::Array, "", 1},
        {"record with a huge text", "[" + Record("1", "2", "\"" + huge + "\"") + "]", Shape::Array, "", 1},
        {"record with invalid UTF-8", "[" + Record("1", "3", "\"\xff\xfe\"") + "]", Shape::Array, "", 1},
        {"records as an object", "{\"a\":" + Record("1", "2", "\"t\"") + "}", Shape::Object, "", 0},
    };
}

// extraInfo and the scan details arrive as wide text from the SDK.
std::wstring WideOf(const std::string& bytes)
{
    return ExCommon::ToWide(bytes, CP_UTF8);
}

bool IsJson(Shape shape)
{
    return shape != Shape::NotJson;
}

class HostileJsonTest : public ::testing::Test
{
protected:
    void TearDown() override { ResourceMgr::Instance().DeInit(); }

    // Each case gets its own file name from the running counter, so a reader never sees a file
    // left by an earlier case.
    std::wstring WriteCase(const std::string& bytes)
    {
        const std::wstring path = scratch / (L"case" + std::to_wstring(++files) + L".json");
        testsupport::WriteFileBytes(path, bytes);
        return path;
    }

    // True when every reader ended as the text's shape demands.
    bool RunReaders(const HostileText& text)
    {
        bool ok = true;
        const std::wstring path = WriteCase(text.bytes);

        BriskoDefinitions definitions;
        // The definitions reader must succeed only on an array, and its record count is checked
        // whether or not it succeeded.
        const bool definitionsRead = JsonConverter::FromJson(path, definitions);
        size_t records = 0;
        for (const auto& category : definitions)
        {
            records += category.second.size();
        }
        ok &= definitionsRead == (text.shape == Shape::Array) && records == text.records;
        EXPECT_EQ(text.shape == Shape::Array, definitionsRead) << "definitions";
        EXPECT_EQ(text.records, records) << "definitions";

        // The map is seeded with a member so the check below can show that loading, failed or not,
        // keeps existing entries.
        std::map<std::wstring, std::wstring> members{{L"kept", L"value"}};
        const bool membersRead = JsonHelper::Load(path, members, true, false);
        ok &= membersRead == (text.shape == Shape::Object) && members.count(L"kept") == 1;
        EXPECT_EQ(text.shape == Shape::Object, membersRead) << "resource file";
        EXPECT_EQ(1u, members.count(L"kept")) << "resource file";

        // ResourceMgr is a singleton. TearDown calls DeInit so state loaded here does not carry
        // into the next test.
        const bool resourcesRead = ResourceMgr::Instance().Load(path);
        ok &= resourcesRead == (text.shape == Shape::Object);
        EXPECT_EQ(text.shape == Shape::Object, resourcesRead) << "resource manager";

        // Texts with a zero byte skip the wide-text readers, which take wide strings rather than
        // files.
        if (text.bytes.find('\0') == std::string::npos)
        {
            const std::wstring wide = WideOf(text.bytes);
            // Only text that comes back byte for byte after UTF-8 to wide and back is judged;
            // otherwise the wide readers would be seeing different text from the other readers.
            const bool validUtf8 = ExCommon::ToNarrow(wide, CP_UTF8) == text.bytes;
            if (validUtf8)
            {
                const std::string name = JsonConverter::ExtraFromJson(wide, "name");
                ok &= name == text.extraName;
                // Sizes go through EXPECT_EQ and the strings through EXPECT_TRUE, so a failure
                // prints lengths rather than a 4 MiB string.
                EXPECT_EQ(text.extraName.size(), name.size()) << "extraInfo";
                EXPECT_TRUE(name == text.extraName) << "extraInfo";

                // Uses the same counter value as the case file just written, pairing each report
                // with its case.
                const std::wstring report = scratch / (L"report" + std::to_wstring(files) + L".json");
                testsupport::WriteFileBytes(report, "old");
                const bool written = JsonConverter::WriteAllText(report, wide);
                const bool untouched = testsupport::ReadFileBytes(report) == "old";
                // Pre-filling with "old" lets the test see whether the file changed. The writer
                // must succeed only on JSON, and must change the file exactly when it reports
                // success.
                ok &= written == IsJson(text.shape) && written != untouched;
                EXPECT_EQ(IsJson(text.shape), written) << "scan details";
                EXPECT_NE(written, untouched) << "scan details";
            }
        }
        return ok;
    }

    testsupport::ScratchFolder scratch{L"hostilejson"};
    int files = 0;
};

// Applies 1 to 4 random edits to a copy of the text. Each edit inserts a hostile piece, inserts up
// to 599 copies of '[' or '{', erases up to 7 bytes, or overwrites one byte.
std::string Mutate(std::mt19937_64& random, std::string text)
{
    static const char* const pieces[] = {"[",   "]",      "{",    "}", "\"", "\\", ":", ",", "\xff", "\xEF\xBB\xBF",
                                         "\\u", "1e9999", "null", "\0"};
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
    {
        // Positions range over 0 to size inclusive, so inserts can land at the end. On empty text
        // the position is 0, which keeps the modulus off zero.
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4)
        {
        case 0:
            text.insert(at, pieces[random() % std::size(pieces)]);
            break;
        case 1:
            // Indexing the two-character literal picks '[' or '{' at random.
            text.insert(at, std::string(random() % 600, "[{"[random() % 2]));
            break;
        case 2:
            // erase clamps the count to what is left, so an edit starting at the end removes
            // nothing.
            text.erase(at, random() % 8);
            break;
        default:
            // An empty text would make the modulus zero, so this edit is skipped.
            if (!text.empty())
            {
                text[random() % text.size()] = static_cast<char>(random());
            }
            break;
        }
    }
    return text;
}

// The seeds are used in turn (i % 3): an object with a string name, a definitions array, and a
// resource-style object.
const char* const kSeeds[] = {
    "{\"name\":\"cleaner\",\"size\":12,\"list\":[1,2,{\"a\":\"b\"}]}",
    // One seed split over two lines, not two seeds.
    ("[{\"category\":1,\"subcategory\":2,\"description\":\"Registry\"},{\"category\":3,\"subcategory\":4,"
     "\"description\":\"Junk\"}]"),
    "{\"IDS_TITLE\":\"Brisko\",\"IDS_SCAN\":\"Scan \\\"now\\\"\",\"n\":null}",
};
} // namespace

TEST_F(HostileJsonTest, EveryReaderSurvivesAndEndsAsItMust)
{
    uint64_t handled = 0;
    const std::vector<HostileText> texts = Texts();
    for (const HostileText& text : texts)
    {
        SCOPED_TRACE(text.name);
        // Each text counts as handled only when every reader met its shape's demand, so one
        // failing reader fails the whole text.
        handled += RunReaders(text) ? 1 : 0;
    }
    EXPECT_EQ(texts.size(), handled);
    // The deepest figure is kMillionLevels because the texts above nest that far.
    RecordJson(texts.size(), handled, kMillionLevels);
}

// Seeded mutations of realistic texts: each reader must agree with the guarded
// parse of the same text, whatever the text has become.
TEST_F(HostileJsonTest, MutatedTextsAreReadOrRefusedConsistently)
{
    // A fixed seed makes the 20000 mutations the same on every run, so a failure can be
    // reproduced.
    std::mt19937_64 random(0x15011);
    uint64_t cases = 0;
    uint64_t handled = 0;
    for (uint64_t i = 0; i < kRandomTexts; ++i)
    {
        const std::string text = Mutate(random, kSeeds[i % std::size(kSeeds)]);
        rapidjson::Document document;
        const bool parsed = JsonGuard::Parse(document, text);
        const std::wstring wide = WideOf(text);
        const std::string name = JsonConverter::ExtraFromJson(wide, "name");
        // What the guarded parse says extraInfo should find: a string member "name" at the top of
        // an object.
        const bool named = parsed && document.IsObject() && document.HasMember("name") && document["name"].IsString();
        const bool sameText = ExCommon::ToNarrow(wide, CP_UTF8) == text;
        ++cases;
        // A case counts as handled when the text does not survive the wide round trip and is not
        // judged, when extraInfo is empty exactly when no name exists, or when the name exists but
        // is empty, because an empty result then cannot be told apart from a missing one.
        handled += (!sameText || name.empty() == !named || (named && document["name"].GetStringLength() == 0)) ? 1 : 0;
        // 20000 / 150 is 133 in integer division, so i = 0, 133, ... 19950 writes 151 files.
        if (i % (kRandomTexts / kRandomFiles) == 0)
        {
            const std::wstring path = WriteCase(text);
            std::map<std::wstring, std::wstring> members;
            BriskoDefinitions definitions;
            const bool object = parsed && document.IsObject();
            const bool array = parsed && document.IsArray();
            // Each written file adds two cases: one for the resource loader, one for the
            // definitions reader.
            cases += 2;
            handled += JsonHelper::Load(path, members, false, false) == object ? 1 : 0;
            handled += JsonConverter::FromJson(path, definitions) == array ? 1 : 0;
        }
    }
    EXPECT_EQ(cases, handled);
    RecordJson(cases, handled, 0);
}

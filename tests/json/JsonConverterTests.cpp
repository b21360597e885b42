/*
 * Tests for JsonConverter: FromJson loads a JSON array of category/subcategory/description records
 * into a nested map through a temporary copy of the file, WriteAllText parses text and writes it
 * as compact UTF-8 through a temporary file beside the target, WriteReplacing also reports whether
 * the target was replaced and which temporary was left behind, and ExtraFromJson picks one string
 * member out of an object. The fixtures come from JsonFileTest, which supplies a scratch folder,
 * the temporary folder's content and the log lines written since the test began. FixedRandom pins
 * the random part of the temporary names, so TemporaryNames can list every name the converter
 * could have chosen between two Now() readings. FileLock holds a file open, and can let go of it
 * during the converter's one-second retry pause, so that a first copy fails and the retry
 * succeeds.
 */
#include "config/JsonConverter.h"

#include "common/ExCommon.h"
#include "support/HeldFiles.h"
#include "json/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace jsontest;
using testsupport::ListFolder;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace
{
// JsonConverter's pause before it copies a locked file again.
constexpr DWORD kCopyRetryPauseMs = 1000;

const char kRecords[] = R"([
 {"category": 1, "subcategory": 10, "description": "First"},
 {"category": 1, "subcategory": 10, "description": "Duplicate"},
 {"category": 1, "extra": [true], "subcategory": 11, "description": "caf\u00e9"},
 {"category": 2, "subcategory": 20},
 {"subcategory": 22, "description": "no category"},
 {"category": 2, "subcategory": 21, "description": ")"
                        "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"
                        R"("},
 {"category": "3", "subcategory": 30, "description": "string code"},
 {"category": 3, "subcategory": 1.5, "description": "fraction"},
 {"category": 3, "subcategory": 2147483648, "description": "too large"},
 {"category": 3, "subcategory": 31, "description": 7},
 {"category": 3, "subcategory": 32, "description": null},
 {"category": -2147483648, "subcategory": 2147483647, "description": "limits"},
 7, null, [1, 2], "text", {},
 {"category": 4, "subcategory": 40, "description": "later"},
 {"category": 4, "subcategory": 41, "description": "a\u0000b \"q\" \\ \/ [{"}
])";

// Holds 1/12 and 4/40 so the test can show that loading merges with what the map already holds,
// and that a file record with the same key (4/40 "later") does not replace an existing value.
BriskoDefinitions Prefilled()
{
    return {{1, {{12, L"Pre"}}}, {4, {{40, L"Earlier"}}}};
}

// Depth opening brackets followed by as many closing ones, so Nested(2) is "[[]]", a valid array
// nested to that depth.
std::string Nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

class DefinitionsTest : public JsonFileTest
{
protected:
    // Every call overwrites the same Definitions.json, so a loop can reuse one path per case.
    std::wstring WriteDefinitions(const std::string& bytes)
    {
        const std::wstring path = m_files / L"Definitions.json";
        WriteFileBytes(path, bytes);
        return path;
    }
};

TEST_F(DefinitionsTest, RecordsAreAddedToWhatTheMapHoldsAndTheCopyIsRemoved)
{
    BriskoDefinitions definitions = Prefilled();
    ASSERT_TRUE(JsonConverter::FromJson(WriteDefinitions(kRecords), definitions));

    // Category -2147483648 is written as -2147483647 - 1 because the literal 2147483648 does not
    // fit in an int; the description for 4/41 is built in pieces so the embedded L'\0' is not
    // taken as the end of the string.
    const BriskoDefinitions expected = {
        {-2147483647 - 1, {{2147483647, L"limits"}}},
        {1, {{10, L"First"}, {11, L"caf\u00e9"}, {12, L"Pre"}}},
        {2, {{21, L"\u00e9\u65e5\U0001F600"}}},
        {4, {{40, L"Earlier"}, {41, std::wstring(L"a") + L'\0' + L"b \"q\" \\ / [{"}}},
    };
    EXPECT_EQ(expected, definitions);
    // The temporary copy FromJson reads from must be gone after a successful load.
    EXPECT_TRUE(TempContent().empty());
    // Skipped records are dropped silently: no log line names JsonConverter.
    EXPECT_EQ(0u, CountContaining(NewLogLines(), L"JsonConverter"));
}

TEST_F(DefinitionsTest, ByteOrderMarkAndDeepTextInsideStringsAreAccepted)
{
    // The 100000 brackets sit inside a string value, so they count toward no nesting depth.
    const std::string deepText = "\"" + std::string(100000, '[') + "\"";
    // The file starts with a UTF-8 byte-order mark and carries Nested(255) as a non-object
    // element, just within the 256-level cap, which is skipped without failing the load.
    const std::string file = "\xEF\xBB\xBF[{\"category\":5,\"subcategory\":1,\"description\":\"bom\"}," + Nested(255) +
                             ",{\"category\":5,\"subcategory\":2,\"description\":" + deepText + "}]";
    BriskoDefinitions definitions;
    ASSERT_TRUE(JsonConverter::FromJson(WriteDefinitions(file), definitions));
    // Only category 5 is created; the nested array adds nothing to the map.
    ASSERT_EQ(1u, definitions.size());
    EXPECT_EQ(L"bom", definitions[5][1]);
    EXPECT_EQ(std::wstring(100000, L'['), definitions[5][2]);
    EXPECT_TRUE(TempContent().empty());
}

TEST_F(DefinitionsTest, InvalidUtf8InADescriptionBecomesReplacementCharacters)
{
    // The literal is split after \xFF so the hex escape does not swallow the following 'b'; \xC3
    // is a lead byte cut off by the closing quote.
    const std::string file = "[{\"category\":6,\"subcategory\":1,\"description\":\"a\xFF"
                             "b\xC3\"},{\"category\":6,\"subcategory\":2,\"description\":\"ok\"}]";
    BriskoDefinitions definitions;
    ASSERT_TRUE(JsonConverter::FromJson(WriteDefinitions(file), definitions));
    // Each invalid byte sequence becomes one U+FFFD, and the next record still loads.
    EXPECT_EQ(L"a\uFFFDb\uFFFD", definitions[6][1]);
    EXPECT_EQ(L"ok", definitions[6][2]);
}

TEST_F(DefinitionsTest, UnusableFilesFailWithTheParseLineAndLeaveNoCopy)
{
    // Each case must fail the load: no usable content, trailing data, an embedded zero byte, a top
    // level that is not an array, or nesting beyond 256 levels, including a million levels that do
    // close again.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"byte-order mark only", "\xEF\xBB\xBF"},
        {"not JSON", "category=1"},
        {"truncated", "[{\"category\":1,"},
        {"two values", "[] []"},
        {"zero byte inside", std::string("[{\"category\":1\0}]", 17)},
        {"top level is an object", "{\"category\":1,\"subcategory\":1,\"description\":\"x\"}"},
        {"top level is a string", "\"[]\""},
        {"one level too deep", Nested(257)},
        {"a million open brackets", std::string(1000000, '[')},
        {"a million levels closed again", Nested(1000000)},
        {"a million open objects", std::string(1000000, '{')},
    };
    for (const auto& c : cases)
    {
        // The case name appears in any failure message from this iteration.
        SCOPED_TRACE(c.name);
        const std::wstring path = WriteDefinitions(c.bytes);
        // Collects only log lines written after this point, so each case counts its own lines.
        testsupport::LogCapture log(Logger::Instance().LogPath());
        BriskoDefinitions definitions = Prefilled();
        // Fixes the random part of the temporary name for this case, so the copy's possible names
        // can be listed afterwards.
        const FixedRandom random(11);
        // Now() before and after the call brackets the time stamp that may go into the copy's
        // name.
        const long long before = Now();
        EXPECT_FALSE(JsonConverter::FromJson(path, definitions));
        const long long after = Now();

        // A failed load leaves the map exactly as it was, and not half merged.
        EXPECT_EQ(Prefilled(), definitions);
        EXPECT_TRUE(TempContent().empty());
        size_t matches = 0;
        // The exact time stamp is unknown, so every candidate name is tried; across all of them
        // exactly one level-4 parse failure line must name the copy.
        for (const std::wstring& copy : TemporaryNames(TempPrefix(), before, after, random.Value()))
        {
            matches += CountLines(log.NewLines(), 4, L"JsonConverter - Load - failed to parse the file " + copy);
        }
        EXPECT_EQ(1u, matches);
    }
}

TEST_F(DefinitionsTest, MissingFileIsReportedAndNothingIsCopied)
{
    // Both a file that is not there and a folder path are reported as "does not exist" at level 3,
    // and no copy is made for either.
    for (const std::wstring& path : {m_files / L"absent.json", m_files.Path()})
    {
        BriskoDefinitions definitions;
        EXPECT_FALSE(JsonConverter::FromJson(path, definitions));
        EXPECT_TRUE(definitions.empty());
        EXPECT_EQ(1u, CountLines(NewLogLines(), 3, L"JsonConverter - FromJson - File does not exist : " + path));
    }
    EXPECT_TRUE(TempContent().empty());
}

// The source is marked read-only; the load must still succeed and the temporary copy must still be
// deleted without a "failed to delete" line.
TEST_F(DefinitionsTest, ReadOnlyFileLoadsAndItsCopyIsStillRemoved)
{
    const std::wstring path = WriteDefinitions(kRecords);
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    BriskoDefinitions definitions;
    EXPECT_TRUE(JsonConverter::FromJson(path, definitions));
    EXPECT_EQ(L"First", definitions[1][10]);
    EXPECT_TRUE(TempContent().empty());
    EXPECT_EQ(0u, CountContaining(NewLogLines(), L"failed to delete"));
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(DefinitionsTest, LockedFileIsCopiedAgainAfterAPause)
{
    // The lock makes the first copy fail; releasing it during the converter's one-second pause
    // lets the second copy succeed.
    const std::wstring path = WriteDefinitions(kRecords);
    FileLock lock(path);
    ASSERT_TRUE(lock.Held());
    lock.ReleaseAtRetryPause(kCopyRetryPauseMs);
    ASSERT_TRUE(lock.PauseHooked());

    BriskoDefinitions definitions;
    const FixedRandom random(12);
    const long long before = Now();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(JsonConverter::FromJson(path, definitions));
    // 950 rather than 1000 ms leaves slack for timer resolution while still proving the pause
    // happened.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
    const long long after = Now();

    EXPECT_EQ(L"First", definitions[1][10]);
    EXPECT_TRUE(TempContent().empty());
    const std::vector<std::wstring> lines = NewLogLines();
    size_t matches = 0;
    for (const std::wstring& copy : TemporaryNames(TempPrefix(), before, after, random.Value()))
    {
        // Error=32 is the Windows sharing violation the lock causes; it is logged once at level 3
        // for the first attempt.
        matches += CountLines(
            lines, 3, L"JsonConverter - FromJson - Failed to copy file " + path + L" into " + copy + L" . Error=32");
    }
    EXPECT_EQ(1u, matches);
    // Because the retry succeeded, no "Load Retry" failure line is written.
    EXPECT_EQ(0u, CountContaining(lines, L"Load Retry"));
}

// The lock is never released, so both the first copy and its single retry fail and the load
// returns false.
TEST_F(DefinitionsTest, FileLockedThroughTheRetryFails)
{
    const std::wstring path = WriteDefinitions(kRecords);
    FileLock lock(path);
    ASSERT_TRUE(lock.Held());

    BriskoDefinitions definitions;
    const FixedRandom random(13);
    const long long before = Now();
    EXPECT_FALSE(JsonConverter::FromJson(path, definitions));
    const long long after = Now();

    EXPECT_TRUE(definitions.empty());
    EXPECT_TRUE(TempContent().empty());
    const std::vector<std::wstring> lines = NewLogLines();
    size_t first = 0;
    size_t retry = 0;
    for (const std::wstring& copy : TemporaryNames(TempPrefix(), before, after, random.Value()))
    {
        const std::wstring files = L"Failed to copy file " + path + L" into " + copy + L" . Error=32";
        first += CountLines(lines, 3, L"JsonConverter - FromJson - " + files);
        retry += CountLines(lines, 4, L"JsonConverter - FromJson - Load Retry - " + files);
    }
    // Exactly one first-attempt line at level 3 and one retry line at level 4 show that the
    // converter retries only once.
    EXPECT_EQ(1u, first);
    EXPECT_EQ(1u, retry);
}

class WriteAllTextTest : public JsonFileTest
{
protected:
    std::wstring Target() const { return m_files / L"target.json"; }
    std::vector<std::wstring> Temporaries() const { return ListFolder(m_files.Path(), L"*.tmp"); }
    std::wstring TemporaryPrefix() const { return Target() + L"."; }
};

TEST_F(WriteAllTextTest, TargetHoldsTheCompactUtf8Text)
{
    const struct
    {
        const char* name;
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {"empty array with blanks", L" [ \t\r\n ] ", "[]"},
        {"nested values", L" { \"a\" : [ 1 , 2.5 , -3 , true , false , null ] , \"b\" : { } } ",
         "{\"a\":[1,2.5,-3,true,false,null],\"b\":{}}"},
        {"non-ASCII unescaped", L"{\"t\":\"caf\\u00e9 \u65e5 \U0001F600 \\ud83d\\ude00\"}",
         "{\"t\":\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xF0\x9F\x98\x80\"}"},
        {"escapes", L"[\"\\/ \\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\"]",
         "[\"/ \\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001F\"]"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(JsonConverter::WriteAllText(Target(), c.text));
        EXPECT_EQ(c.bytes, ReadFileBytes(Target()));
        // Each successful write leaves no .tmp file behind.
        EXPECT_TRUE(Temporaries().empty());
    }
    EXPECT_EQ(0u, CountContaining(NewLogLines(), L"JsonConverter"));
}

TEST_F(WriteAllTextTest, ReadOnlyTargetIsReplaced)
{
    // A read-only target must still be replaced by the new content.
    WriteFileBytes(Target(), "old");
    ASSERT_TRUE(::SetFileAttributesW(Target().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(JsonConverter::WriteAllText(Target(), L"[1]"));
    EXPECT_EQ("[1]", ReadFileBytes(Target()));
    EXPECT_TRUE(Temporaries().empty());
}

// Writing whatever a failed parse leaves ("null", or half a document) over the
// target would destroy it.
TEST_F(WriteAllTextTest, TextThatIsNotJsonLeavesTheTargetAlone)
{
    // Each text either fails to parse, has trailing data, or nests beyond the 256-level cap; the
    // target must keep "old" and no temporary may remain.
    WriteFileBytes(Target(), "old");
    const std::wstring texts[] = {L"",
                                  L"not json",
                                  L"{\"a\":",
                                  L"[1] [2]",
                                  std::wstring(1000000, L'['),
                                  std::wstring(257, L'[') + std::wstring(257, L']')};
    for (const std::wstring& text : texts)
    {
        SCOPED_TRACE(text.substr(0, 20));
        testsupport::LogCapture log(Logger::Instance().LogPath());
        EXPECT_FALSE(JsonConverter::WriteAllText(Target(), text));
        EXPECT_EQ("old", ReadFileBytes(Target()));
        EXPECT_TRUE(Temporaries().empty());
        // One level-4 parse failure line per text, naming the target.
        EXPECT_EQ(1u, CountLines(log.NewLines(), 4,
                                 L"JsonConverter - WriteAllText - failed to parse the text for file " + Target()));
    }
}

TEST_F(WriteAllTextTest, TemporaryFileThatCannotBeCreatedFails)
{
    // The folder "missing" does not exist, so the temporary cannot be created; Error=3 is the
    // Windows path-not-found code.
    const std::wstring target = m_files / L"missing\\target.json";
    EXPECT_FALSE(JsonConverter::WriteAllText(target, L"[]"));
    EXPECT_EQ(1u, CountLines(NewLogLines(), 4,
                             L"JsonConverter - WriteAllText - failed to create a temporary file " + target +
                                 L".* . Error=3"));
    // Nothing at all is created in the scratch folder.
    EXPECT_TRUE(ListFolder(m_files.Path()).empty());
}

TEST_F(WriteAllTextTest, LockedTargetIsCopiedOverAfterAPause)
{
    WriteFileBytes(Target(), "old");
    FileLock lock(Target());
    ASSERT_TRUE(lock.Held());
    // The first copy of the temporary over the locked target fails; the lock is released during
    // the pause, so the retry succeeds.
    lock.ReleaseAtRetryPause(kCopyRetryPauseMs);
    ASSERT_TRUE(lock.PauseHooked());

    const FixedRandom random(22);
    const long long before = Now();
    EXPECT_TRUE(JsonConverter::WriteAllText(Target(), L"[\"new\"]"));
    const long long after = Now();

    EXPECT_EQ("[\"new\"]", ReadFileBytes(Target()));
    EXPECT_TRUE(Temporaries().empty());
    const std::vector<std::wstring> lines = NewLogLines();
    size_t matches = 0;
    for (const std::wstring& temporary : TemporaryNames(TemporaryPrefix(), before, after, random.Value()))
    {
        matches += CountLines(lines, 3,
                              L"JsonConverter - WriteAllText - Failed to copy file " + temporary + L" into " +
                                  Target() + L" . Error=32");
    }
    EXPECT_EQ(1u, matches);
    // The retry succeeded, so no "WriteAllText Retry" failure line appears.
    EXPECT_EQ(0u, CountContaining(lines, L"WriteAllText Retry"));
}

TEST_F(WriteAllTextTest, TargetLockedThroughTheRetryKeepsItsContent)
{
    WriteFileBytes(Target(), "old");
    const FixedRandom random(23);
    const long long before = Now();
    {
        FileLock lock(Target());
        ASSERT_TRUE(lock.Held());
        EXPECT_FALSE(JsonConverter::WriteAllText(Target(), L"[\"new\"]"));
    }
    const long long after = Now();

    // Both attempts failed, so the target keeps its old content and the temporary is still
    // removed.
    EXPECT_EQ("old", ReadFileBytes(Target()));
    EXPECT_TRUE(Temporaries().empty());
    const std::vector<std::wstring> lines = NewLogLines();
    size_t first = 0;
    size_t retry = 0;
    for (const std::wstring& temporary : TemporaryNames(TemporaryPrefix(), before, after, random.Value()))
    {
        const std::wstring files = L"Failed to copy file " + temporary + L" into " + Target() + L" . Error=32";
        first += CountLines(lines, 3, L"JsonConverter - WriteAllText - " + files);
        retry += CountLines(lines, 4, L"JsonConverter - WriteAllText Retry - " + files);
    }
    EXPECT_EQ(1u, first);
    EXPECT_EQ(1u, retry);
}

// A target replaced in full is told apart from one that was not replaced, so
// that a caller never throws away a good file only because something held the
// temporary file beside it.
TEST_F(WriteAllTextTest, ReplacedTargetIsToldApartFromALeftoverTemporary)
{
    // held makes the temporary beside the target impossible to delete; replaced and content give
    // the expected outcome and target bytes. Even the text that is not JSON is expected to leave
    // exactly one refused temporary.
    const struct
    {
        const char* name;
        std::wstring text;
        bool held;
        bool replaced;
        std::string content;
    } cases[] = {
        {"written and cleaned up", L"[1]", false, true, "[1]"},
        {"written, temporary held", L"[2]", true, true, "[2]"},
        {"not written, temporary held", L"not json", true, false, "old"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFileBytes(Target(), "old");
        testsupport::LogCapture log(Logger::Instance().LogPath());
        JsonConverter::WriteOutcome outcome;
        bool plain = false;
        std::vector<std::wstring> refused;
        {
            // When nothing should be held, the prefix "<no file>" matches no name, since '<'
            // cannot appear in a Windows file name.
            testsupport::HeldFiles held(c.held ? TemporaryPrefix() : L"<no file>");
            outcome = JsonConverter::WriteReplacing(Target(), c.text);
            refused = held.Refused();
            // The target is reset so that the plain WriteAllText call starts from the same content
            // as WriteReplacing did.
            WriteFileBytes(Target(), "old");
            plain = JsonConverter::WriteAllText(Target(), c.text);
        }
        EXPECT_EQ(c.replaced, outcome.replaced);
        EXPECT_EQ(c.content, ReadFileBytes(Target()));
        // WriteAllText returns true only when the target was replaced and no temporary was left
        // over, so a held temporary makes it report false even though the new content is in place.
        EXPECT_EQ(c.replaced && !c.held, plain) << "the plain call's result is unchanged";
        if (c.held)
        {
            ASSERT_EQ(1u, refused.size());
            EXPECT_EQ(refused[0], outcome.leftover);
            // The leftover's error is the sharing violation (32) that held caused, and it is
            // logged once at level 4 with the same name.
            EXPECT_EQ(static_cast<unsigned long>(ERROR_SHARING_VIOLATION), outcome.leftoverError);
            EXPECT_EQ(1u, CountLines(log.NewLines(), 4,
                                     L"JsonConverter - WriteAllText - failed to delete file " + outcome.leftover +
                                         L" . Error=32"));
        }
        else
        {
            EXPECT_TRUE(outcome.leftover.empty());
            EXPECT_EQ(0ul, outcome.leftoverError);
        }
        // Leftover temporaries are removed so the next case starts with no .tmp files.
        for (const std::wstring& name : Temporaries())
        {
            ::DeleteFileW((m_files / name).c_str());
        }
    }
}

// ExtraFromJson returns the named member as UTF-8 only when the top level is an object, the name
// matches exactly (case counts), and the value is a string; the first of two equal names wins, and
// any parse failure, including nesting beyond the cap, gives an empty string.
TEST(ExtraFromJson, ReturnsTheStringMemberOrNothing)
{
    const struct
    {
        const char* name;
        std::wstring text;
        std::string expected;
    } cases[] = {
        {"string member", L"{\"id\":1,\"name\":\"abc\"}", "abc"},
        {"non-ASCII as UTF-8", L"{\"name\":\"\u00e9\U0001F600\"}", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"escapes decoded", L"{\"name\":\"a\\\"b\\\\c\\u0000d\"}", std::string("a\"b\\c\0d", 7)},
        {"first of two", L"{\"name\":\"one\",\"name\":\"two\"}", "one"},
        {"absent", L"{\"Name\":\"abc\"}", ""},
        {"number", L"{\"name\":12}", ""},
        {"null", L"{\"name\":null}", ""},
        {"object", L"{\"name\":{\"name\":\"x\"}}", ""},
        {"top level is an array", L"[\"name\",\"abc\"]", ""},
        {"top level is a string", L"\"name\"", ""},
        {"not JSON", L"name=abc", ""},
        {"truncated", L"{\"name\":\"abc\"", ""},
        {"empty", L"", ""},
        {"a million levels", std::wstring(1000000, L'{'), ""},
        {"within the depth cap",
         L"{\"name\":\"deep\",\"x\":" + std::wstring(255, L'[') + std::wstring(255, L']') + L"}", "deep"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, JsonConverter::ExtraFromJson(c.text, "name"));
    }
}
} // namespace

// Files laid where the scratch names fall (by another process, or by a user
// who guessed them) are never written into: with every name taken, the call
// fails and their content stays.
class ScratchNamesTakenTest : public WriteAllTextTest
{
protected:
    // Every name the random source's fixed answer gives from now on for a few seconds.
    std::vector<std::wstring> Take(const std::wstring& prefix)
    {
        // Take writes "theirs" under each name the pinned random source could produce during the
        // next three seconds, so every name the converter may pick is already in use.
        const long long now = Now();
        std::vector<std::wstring> names = TemporaryNames(prefix, now, now + 3, m_random.Value());
        for (const std::wstring& name : names)
        {
            testsupport::WriteFileBytes(name, "theirs");
        }
        return names;
    }

    void ExpectUntouched(const std::vector<std::wstring>& names)
    {
        for (const std::wstring& name : names)
        {
            EXPECT_EQ("theirs", testsupport::ReadFileBytes(name)) << ExCommon::ToNarrow(name);
        }
    }

    // The same fixed value is used by Take and during the call under test, so Take's names are the
    // ones the converter will try.
    FixedRandom m_random{4242};
};

// With every candidate name taken, the copy cannot be made; Error=80 is the Windows file-exists
// code.
TEST_F(ScratchNamesTakenTest, DefinitionsCopyFails)
{
    const std::wstring path = m_files / L"definitions.json";
    testsupport::WriteFileBytes(path, R"([{"category":1,"subcategory":2,"description":"mine"}])");
    const std::vector<std::wstring> theirs = Take(TempPrefix());

    BriskoDefinitions definitions;
    EXPECT_FALSE(JsonConverter::FromJson(path, definitions));

    EXPECT_TRUE(definitions.empty());
    ExpectUntouched(theirs);
    // The temporary folder holds only the files Take wrote; the converter added none.
    EXPECT_EQ(theirs.size(), TempContent().size());
    EXPECT_EQ(1u, CountLines(NewLogLines(), 4,
                             L"JsonConverter - FromJson - failed to create a temporary file " + TempPrefix() +
                                 L"* . Error=80"));
}

// The target keeps "old", and the occupied temporary names keep their content.
TEST_F(ScratchNamesTakenTest, WriteAllTextFailsAndKeepsTheTarget)
{
    testsupport::WriteFileBytes(Target(), "old");
    const std::vector<std::wstring> theirs = Take(TemporaryPrefix());

    EXPECT_FALSE(JsonConverter::WriteAllText(Target(), L"[\"new\"]"));

    EXPECT_EQ("old", testsupport::ReadFileBytes(Target()));
    ExpectUntouched(theirs);
    EXPECT_EQ(1u, CountLines(NewLogLines(), 4,
                             L"JsonConverter - WriteAllText - failed to create a temporary file " + Target() +
                                 L".* . Error=80"));
}

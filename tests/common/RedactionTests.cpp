// How a session token appears in a log line: a few whole leading characters,
// a marker and its length, never the whole token and never half a character.

#include "common/text/Redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// True when every surrogate in `text` is part of a pair.
bool IsWellFormedUtf16(const std::wstring& text)
{
    // Walks the code units in order: a high surrogate must be followed by a low one, which is then
    // skipped, and a low surrogate met on its own means the text is broken.
    for (size_t i = 0; i < text.size(); ++i)
    {
        const wchar_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
            {
                return false;
            }
            ++i;
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
        {
            return false;
        }
    }
    return true;
}

TEST(Redaction, ShowsWholeLeadingCharactersOnlyAndNeverAWholeToken)
{
    const std::wstring smiley = L"\xD83D\xDE00"; // U+1F600
    struct Case
    {
        const char* name;
        std::wstring token;
        std::wstring expected;
    };
    // The cases show a prefix of at most half the token's units and at most four, cut back so no
    // pair is split: "abcdefg" has 7 units and shows 3; "abc" plus a pair allows 4, which would
    // split the pair, so only "abc" shows; a lone surrogate ends the prefix. The count in
    // parentheses is in UTF-16 units, so a pair plus "ab" counts 4.
    const Case cases[] = {
        {"long ASCII token", L"tok-0001-secret-a", L"tok-\x2026(17)"},
        {"eight characters", L"abcdefgh", L"abcd\x2026(8)"},
        {"seven characters", L"abcdefg", L"abc\x2026(7)"},
        {"four characters", L"abcd", L"ab\x2026(4)"},
        {"three characters", L"abc", L"a\x2026(3)"},
        {"two characters", L"ab", L"a\x2026(2)"},
        {"one character", L"a", L"\x2026(1)"},
        {"empty", L"", L"\x2026(0)"},
        {"pair across the fourth unit", L"abc" + smiley + L"-rest", L"abc\x2026(10)"},
        {"pair within the first four units", L"ab" + smiley + L"-rest", L"ab" + smiley + L"\x2026(9)"},
        {"pair first in a short token", smiley + L"ab", L"\xD83D\xDE00\x2026(4)"},
        {"pair that is half of a token", smiley + L"a", L"\x2026(3)"},
        {"lone high surrogate", L"ab\xD83Dxyzzy", L"ab\x2026(8)"},
        {"lone low surrogate", L"a\xDE00xyzzy", L"a\x2026(7)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring shown = RedactToken(c.token.c_str());
        EXPECT_EQ(c.expected, shown);
        EXPECT_TRUE(IsWellFormedUtf16(shown));
        // An empty token is found inside any string, so only non-empty tokens are checked for
        // appearing whole.
        if (!c.token.empty())
        {
            EXPECT_EQ(std::wstring::npos, shown.find(c.token)) << "the whole token is shown";
        }
    }
    EXPECT_EQ(L"(null)", RedactToken(nullptr));
}
} // namespace

#include "common/text/Redaction.h"

#include <cwchar>

namespace
{
constexpr size_t kMostShown = 4;

bool IsHighSurrogate(wchar_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// How many leading units make whole characters within `limit` units. The cut
// never falls inside a surrogate pair and stops at a lone surrogate, so the
// log line stays valid UTF-16 whatever the token holds.
size_t WholeCharactersWithin(const wchar_t* token, size_t limit)
{
    size_t taken = 0;
    while (taken < limit)
    {
        const wchar_t unit = token[taken];
        if (IsHighSurrogate(unit))
        {
            if (taken + 2 > limit || !IsLowSurrogate(token[taken + 1]))
            {
                break;
            }
            taken += 2;
        }
        else if (IsLowSurrogate(unit))
        {
            break;
        }
        else
        {
            ++taken;
        }
    }
    return taken;
}
} // namespace

std::wstring RedactToken(const wchar_t* token)
{
    if (token == nullptr)
    {
        return L"(null)";
    }
    const size_t length = std::wcslen(token);
    // Short texts show at most half of themselves, so no token is ever whole.
    const size_t limit = length / 2 < kMostShown ? length / 2 : kMostShown;
    return std::wstring(token, WholeCharactersWithin(token, limit)) + L"\x2026(" + std::to_wstring(length) + L")";
}

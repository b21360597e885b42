#include "common/text/Redaction.h"

#include <cwchar>

std::wstring RedactToken(const wchar_t* token)
{
    if (token == nullptr)
    {
        return L"(null)";
    }
    const size_t length = std::wcslen(token);
    // Short texts show at most half of themselves, so no token is ever whole.
    const size_t shown = length / 2 < 4 ? length / 2 : 4;
    return std::wstring(token, shown) + L"\x2026(" + std::to_wstring(length) + L")";
}

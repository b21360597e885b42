#pragma once

// The text of the n-th item the stream writer sends: the number, then a body
// that depends on it, so that a reader can tell an item cut or overwritten
// from an intact one.

#include <string>

inline std::wstring StreamItemText(unsigned long n)
{
    return L"item " + std::to_wstring(n) + L" " + std::wstring(24 + n % 40, static_cast<wchar_t>(L'a' + n % 26));
}

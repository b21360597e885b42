#pragma once

#include <windows.h>

#include <string>

namespace rec
{
// An environment variable's text; empty when it is unset.
inline std::wstring EnvironmentText(const wchar_t* name)
{
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0)
    {
        return std::wstring();
    }
    std::wstring text(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, text.data(), needed);
    text.resize(length < needed ? length : 0);
    return text;
}
} // namespace rec

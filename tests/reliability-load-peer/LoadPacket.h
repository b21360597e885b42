#pragma once

// The body of load packet n, which load_peer writes and the load test expects:
// 8 to 64 letters that follow from n, so a packet torn, mixed with another or
// given the wrong number no longer matches.

#include <string>

namespace loadpacket
{
inline std::wstring Body(unsigned long number)
{
    std::wstring body;
    const size_t length = 8 + number % 57;
    for (size_t i = 0; i < length; ++i)
    {
        body += static_cast<wchar_t>(L'a' + (number * 7 + i * 13) % 26);
    }
    return body;
}
} // namespace loadpacket

#pragma once

#include <string>

namespace sim
{
// A fresh 36-character text in the form of a registry GUID without braces.
// Unique enough for tokens and task ids; not a cryptographic value.
std::wstring NewGuidText();

// The local computer's id when the scenario names none.
extern const wchar_t kDefaultComputerId[];
extern const wchar_t kDefaultComputerName[];
} // namespace sim

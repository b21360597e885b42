#pragma once

// Reading flat JSON objects of string members, and turning UTF-8 JSON text
// back into UTF-16.

#include <map>
#include <string>

namespace JsonHelper
{
// Fills `map` with the members of the file's top-level object (names and
// values in UTF-16; a name seen twice keeps its last value). Members whose
// value is not a string are skipped. False when the file cannot be read or is
// not a JSON object; `map` keeps what it held.
bool Load(const std::wstring& path, std::map<std::wstring, std::wstring>& map, bool lowerNames, bool lowerValues);
} // namespace JsonHelper

// UTF-8 to UTF-16. Text that is not valid UTF-8 is logged and read in the ANSI
// code page instead.
std::wstring Utf8ToUtf16(const std::string& text);

#pragma once

// The texts that describe scan progress: category code, then item code, then
// the display text.

#include <cstdint>
#include <map>
#include <string>

using BriskoDefinitions = std::map<int32_t, std::map<int32_t, std::wstring>>;

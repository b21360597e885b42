#pragma once

#include <string>
#include <utility>
#include <vector>

// The account's computers as the host reads them: a compact JSON array of
// {"ID","name"} objects in the SDK's order.
std::wstring ComputerListToJson(const std::vector<std::pair<std::wstring, std::wstring>>& computers);

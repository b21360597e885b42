#pragma once

// The one-line figures each reliability area leaves for the test script to
// print after the run.

#include <string>

namespace reliability
{
// Appends `line` to the file named by BRISKO_RELIABILITY_SUMMARY; nothing when
// the variable is unset.
void AppendSummary(const std::string& line);
} // namespace reliability

#pragma once

// Session tokens are credentials: a log line shows at most a few leading
// characters of one, a marker and its length, never the whole text.

#include <string>

std::wstring RedactToken(const wchar_t* token);

#pragma once

// The one JSON object that `--json` makes brisko.exe print to its standard
// output when a command ends, so that scripts read results instead of
// screens. Every object has "command", "result", "exitCode" and "logFile",
// and "error" when the command failed; each command adds its own data
// (tools/host/README.md lists the members).

#include "config/RapidJsonConfig.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace JsonReport
{
void Enable();
bool Enabled();

// The command the object reports on; null until set.
void SetCommand(const std::wstring& name);

// Replace a member of the object; names are string literals.
void Set(const char* name, const std::wstring& text);
void Set(const char* name, bool value);
void Set(const char* name, int64_t value);
void Set(const char* name, rapidjson::Value value);
void SetNull(const char* name);

// For building nested members.
rapidjson::Document::AllocatorType& Allocator();
rapidjson::Value Text(const std::wstring& text);

// The first error line the command printed, without the "brisko: " prefix.
void NoteError(const std::wstring& text);

// The whole object with the common members, as one UTF-8 line.
std::string Finish(int exitCode);
} // namespace JsonReport

#pragma once

// File-level JSON operations: the definitions file, writing a JSON text to a
// file without ever leaving the target half written, and picking one string
// member out of a JSON text.

#include "config/BriskoDefinitions.h"

#include <string>

class JsonConverter
{
public:
    // Adds the file's records to `definitions`; a pair of codes already present
    // keeps its first text. Works on a private copy of the file in %TEMP%.
    static bool FromJson(const std::wstring& path, BriskoDefinitions& definitions);

    // What a write through a temporary file achieved: whether the target holds
    // the new text, and, when the temporary file beside it could not be
    // removed afterwards (a scanner or an indexer holding it), its name and
    // the system's error.
    struct WriteOutcome
    {
        bool replaced = false;
        std::wstring leftover;
        unsigned long leftoverError = 0;
    };

    // Writes `text` compactly as UTF-8 to a temporary file beside `path`, then
    // copies it over `path`. A text that is not JSON leaves `path` untouched.
    static WriteOutcome WriteReplacing(const std::wstring& path, const std::wstring& text);

    // The same, true only when the target was replaced and nothing was left
    // behind.
    static bool WriteAllText(const std::wstring& path, const std::wstring& text);

    // The UTF-8 string value of the top-level member `name`, or empty.
    static std::string ExtraFromJson(const std::wstring& text, const std::string& name);
};

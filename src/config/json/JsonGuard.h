#pragma once

// Safe parsing of JSON text that comes from outside the process. RapidJSON's
// recursive parser overflows the stack on deeply nested input, and even after
// an iterative parse a document's Accept recurses, so text nested deeper than
// a fixed cap is refused before any document is built.

#include "config/RapidJsonConfig.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <string_view>

namespace JsonGuard
{
constexpr size_t kMaxDepth = 256;

// Follows the nesting of arrays and objects over text fed in pieces, skipping
// brackets inside strings. Malformed text is not judged here: the parser does
// that, and it can never nest deeper than the count seen here.
class NestingScanner
{
public:
    explicit NestingScanner(size_t maxDepth = kMaxDepth) noexcept : m_maxDepth(maxDepth) {}

    // False once the text has gone deeper than the cap.
    bool Feed(const char* data, size_t size) noexcept;
    bool Exceeded() const noexcept { return m_exceeded; }

private:
    size_t m_maxDepth;
    size_t m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
    bool m_exceeded = false;
};

bool WithinDepth(std::string_view text, size_t maxDepth = kMaxDepth) noexcept;

// Length of a UTF-8 byte-order mark at the start of `text` (0 or 3).
size_t BomLength(std::string_view text) noexcept;

// Parses UTF-8 text iteratively after the depth check, skipping a leading
// byte-order mark. False on any failure; nothing is thrown.
bool Parse(rapidjson::Document& document, std::string_view text) noexcept;
} // namespace JsonGuard

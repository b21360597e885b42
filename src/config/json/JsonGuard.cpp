/*
 * Guards RapidJSON parsing of outside text. NestingScanner counts bracket depth byte by byte, and
 * WithinDepth runs it over a whole text. Parse strips a UTF-8 byte-order mark, checks the depth,
 * then parses iteratively.
 */
#include "config/json/JsonGuard.h"

#include <rapidjson/memorystream.h>

namespace JsonGuard
{
bool NestingScanner::Feed(const char* data, size_t size) noexcept
{
    // Once the cap is passed the loop stops and m_exceeded stays set, so later Feed calls return
    // false at once. String and escape state carry across calls, so a string split between two
    // pieces is still skipped.
    for (size_t i = 0; i < size && !m_exceeded; ++i)
    {
        const char c = data[i];
        if (m_inString)
        {
            if (m_escaped)
            {
                m_escaped = false;
            }
            else if (c == '\\')
            {
                m_escaped = true;
            }
            else if (c == '"')
            {
                m_inString = false;
            }
        }
        else if (c == '"')
        {
            m_inString = true;
        }
        else if (c == '[' || c == '{')
        {
            // With a cap of 2, the text [[[ reaches depth 3 at its third bracket and is refused.
            m_exceeded = ++m_depth > m_maxDepth;
        }
        else if ((c == ']' || c == '}') && m_depth > 0)
        {
            // A closer at depth zero is ignored, so the count never wraps below zero.
            --m_depth;
        }
    }
    return !m_exceeded;
}

bool WithinDepth(std::string_view text, size_t maxDepth) noexcept
{
    NestingScanner scanner(maxDepth);
    return scanner.Feed(text.data(), text.size());
}

size_t BomLength(std::string_view text) noexcept
{
    // substr clamps texts shorter than three bytes, so they never match.
    return text.substr(0, 3) == std::string_view("\xEF\xBB\xBF", 3) ? 3 : 0;
}

bool Parse(rapidjson::Document& document, std::string_view text) noexcept
{
    try
    {
        text.remove_prefix(BomLength(text));
        if (!WithinDepth(text))
        {
            return false;
        }
        rapidjson::MemoryStream stream(text.data(), text.size());
        document.ParseStream<rapidjson::kParseIterativeFlag>(stream);
        return !document.HasParseError();
    }
    catch (...)
    {
        // Parsing can allocate, and no exception may leave this noexcept function.
        return false;
    }
}
} // namespace JsonGuard

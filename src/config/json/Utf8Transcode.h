#pragma once

// Strict UTF-8 to UTF-16 through RapidJSON's transcoder, for any 16-bit unit
// type (wchar_t on Windows). What to do with text that is not UTF-8 is the
// caller's decision.

#include "config/RapidJsonConfig.h"

#include <rapidjson/encodings.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Utf8Transcode
{
// Reading stops at the end of the data, never past it: a truncated sequence
// at the end must not make the decoder read beyond the input.
class BoundedStream
{
public:
    using Ch = char;
    BoundedStream(const char* begin, size_t size) : m_begin(begin), m_current(begin), m_end(begin + size) {}
    Ch Peek() const { return m_current < m_end ? *m_current : '\0'; }
    Ch Take() { return m_current < m_end ? *m_current++ : '\0'; }
    size_t Tell() const { return static_cast<size_t>(m_current - m_begin); }
    bool AtEnd() const { return m_current >= m_end; }

private:
    const char* m_begin;
    const char* m_current;
    const char* m_end;
};

template <typename Unit> class UnitOutput
{
public:
    using Ch = Unit;
    explicit UnitOutput(std::basic_string<Unit>& out) : m_out(out) {}
    void Put(Ch unit) { m_out.push_back(unit); }

private:
    std::basic_string<Unit>& m_out;
};

// Appends the UTF-16 form of `text` to `out`; false at the first sequence that
// is not UTF-8, with `out` holding what came before it.
template <typename Unit> bool ToUtf16(std::string_view text, std::basic_string<Unit>& out)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    out.reserve(out.size() + text.size());
    BoundedStream input(text.data(), text.size());
    UnitOutput<Unit> output(out);
    while (!input.AtEnd())
    {
        if (!rapidjson::Transcoder<rapidjson::UTF8<>, rapidjson::UTF16<Unit>>::Transcode(input, output))
        {
            return false;
        }
    }
    return true;
}
} // namespace Utf8Transcode

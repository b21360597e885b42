// UTF-8 to UTF-16 as the library transcodes it (the strict part of
// Utf8ToUtf16; its fallback reads the ANSI code page, which only Windows has).
// Held against a decoder written from the UTF-8 rules: valid text gives the
// same units and encodes back to the same bytes; invalid text is refused with
// exactly the units of the whole sequences before the first bad one. The input
// is exactly as long as the fuzzer made it, so a read past a cut-short
// sequence is an AddressSanitizer report.

#include "FuzzCheck.h"

#include "config/json/Utf8Transcode.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace
{
// The code point of the sequence at `at` and its length, or 0 when it is not
// a shortest, complete, non-surrogate sequence up to U+10FFFF.
size_t Decode(std::string_view text, size_t at, uint32_t& point)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80)
    {
        point = lead;
        return 1;
    }
    if (lead >= 0xC0 && lead < 0xE0)
    {
        length = 2, minimum = 0x80, point = lead & 0x1Fu;
    }
    else if (lead >= 0xE0 && lead < 0xF0)
    {
        length = 3, minimum = 0x800, point = lead & 0x0Fu;
    }
    else if (lead >= 0xF0 && lead < 0xF8)
    {
        length = 4, minimum = 0x10000, point = lead & 0x07u;
    }
    else
    {
        return 0;
    }
    if (text.size() - at < length)
    {
        return 0;
    }
    for (size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xC0) != 0x80)
        {
            return 0;
        }
        point = (point << 6) | (byte(at + i) & 0x3Fu);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    {
        return 0;
    }
    return length;
}

void Append(std::u16string& out, uint32_t point)
{
    if (point < 0x10000)
    {
        out.push_back(static_cast<char16_t>(point));
        return;
    }
    point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
}

std::string Encode(const std::u16string& units)
{
    std::string out;
    for (size_t i = 0; i < units.size(); ++i)
    {
        uint32_t point = units[i];
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units.size())
        {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00u);
        }
        if (point < 0x80)
        {
            out += static_cast<char>(point);
        }
        else if (point < 0x800)
        {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
        else if (point < 0x10000)
        {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::u16string expected;
    bool valid = true;
    for (size_t at = 0; at < text.size();)
    {
        uint32_t point = 0;
        const size_t length = Decode(text, at, point);
        if (length == 0)
        {
            valid = false;
            break;
        }
        Append(expected, point);
        at += length;
    }

    std::u16string units;
    const bool converted = Utf8Transcode::ToUtf16(text, units);
    FUZZ_CHECK(converted == valid);
    FUZZ_CHECK(units == expected);
    if (valid)
    {
        FUZZ_CHECK(Encode(units) == text);
    }
    return 0;
}

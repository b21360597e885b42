#pragma once

// Shared by the narrow and wide packet classes: storing a pair without a
// temporary key, and writing the packet's compact JSON text. The text is
// written by hand because it is the same fixed shape every time and sits on
// the progress path; it follows RapidJSON's default escaping exactly.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace packettext
{
// Replaces the value of an existing key or inserts the pair. `assign` fills a
// value string in place, so a value that is replaced reuses its capacity.
template <typename Map, typename KeyView, typename Assign> bool Store(Map& map, KeyView key, Assign assign) noexcept
{
    try
    {
        auto it = map.lower_bound(key);
        if (it != map.end() && !map.key_comp()(key, it->first))
        {
            // A string assignment that throws leaves the old value in place.
            assign(it->second);
            return true;
        }
        if (map.size() >= map.max_size())
        {
            return false;
        }
        typename Map::mapped_type value;
        assign(value);
        map.emplace_hint(it, typename Map::key_type(key), std::move(value));
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Decimal text of a signed 32-bit number; `buffer` must hold 11 characters.
inline std::string_view FormatInt(int32_t value, char (&buffer)[12]) noexcept
{
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string_view(buffer, static_cast<size_t>(result.ptr - buffer));
}

inline std::string_view FormatBool(bool value) noexcept
{
    return value ? std::string_view("true") : std::string_view("false");
}

// Appends 7-bit text to either kind of string.
template <typename Ch> void AppendAscii(std::basic_string<Ch>& out, std::string_view text)
{
    if constexpr (std::is_same_v<Ch, char>)
    {
        out.append(text);
    }
    else
    {
        // append(first, last) across character types builds a temporary
        // string first; widening in place allocates nothing.
        const size_t at = out.size();
        out.resize(at + text.size());
        for (size_t i = 0; i < text.size(); ++i)
        {
            out[at + i] = static_cast<Ch>(static_cast<unsigned char>(text[i]));
        }
    }
}

template <typename Ch> void AppendControlEscape(std::basic_string<Ch>& out, unsigned unit)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    switch (unit)
    {
    case 0x08:
        AppendAscii(out, "\\b");
        return;
    case 0x09:
        AppendAscii(out, "\\t");
        return;
    case 0x0A:
        AppendAscii(out, "\\n");
        return;
    case 0x0C:
        AppendAscii(out, "\\f");
        return;
    case 0x0D:
        AppendAscii(out, "\\r");
        return;
    default:
        break;
    }
    const char escape[] = {'\\', 'u', '0', '0', kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    AppendAscii(out, std::string_view(escape, sizeof(escape)));
}

constexpr bool IsHighSurrogate(unsigned unit) noexcept
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool IsLowSurrogate(unsigned unit) noexcept
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Appends `text` as the inside of a JSON string. Narrow text is copied byte for
// byte. In wide text a surrogate that is not part of a pair has no UTF-8 form;
// it becomes U+FFFD so that the text stays well formed.
template <typename Ch> void AppendEscaped(std::basic_string<Ch>& out, std::basic_string_view<Ch> text)
{
    using Unit = std::make_unsigned_t<Ch>;
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const unsigned unit = static_cast<Unit>(text[i]);
        const bool special = unit < 0x20 || unit == '"' || unit == '\\';
        if (!special && (sizeof(Ch) == 1 || unit < 0xD800 || unit > 0xDFFF))
        {
            continue;
        }
        if (!special && IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(static_cast<Unit>(text[i + 1])))
        {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (unit == '"' || unit == '\\')
        {
            out.push_back(Ch('\\'));
            out.push_back(static_cast<Ch>(unit));
        }
        else if (unit < 0x20)
        {
            AppendControlEscape(out, unit);
        }
        else
        {
            out.push_back(static_cast<Ch>(0xFFFD));
        }
    }
    out.append(text.data() + run, text.size() - run);
}

template <typename Ch>
void AppendMember(std::basic_string<Ch>& out, std::string_view opening, const std::basic_string<Ch>& value)
{
    AppendAscii(out, opening);
    AppendEscaped(out, std::basic_string_view<Ch>(value));
    out.push_back(Ch('"'));
}

// {"type":"..","subtype":"..","channelid":"..","keyvallist":[{"key":"..","value":".."},..]}
template <typename Ch, typename Map>
void WriteDocument(std::basic_string<Ch>& out, const std::basic_string<Ch>& type, const std::basic_string<Ch>& subtype,
                   const std::basic_string<Ch>& channelid, const Map& pairs)
{
    constexpr size_t kFixedUnits = 60;
    constexpr size_t kPairUnits = 24;
    size_t estimate = kFixedUnits + type.size() + subtype.size() + channelid.size();
    for (const auto& pair : pairs)
    {
        estimate += kPairUnits + pair.first.size() + pair.second.size();
    }
    out.clear();
    out.reserve(estimate);

    AppendMember(out, "{\"type\":\"", type);
    AppendMember(out, ",\"subtype\":\"", subtype);
    AppendMember(out, ",\"channelid\":\"", channelid);
    AppendAscii(out, ",\"keyvallist\":[");
    bool first = true;
    for (const auto& pair : pairs)
    {
        AppendMember(out, first ? "{\"key\":\"" : ",{\"key\":\"", pair.first);
        AppendMember(out, ",\"value\":\"", pair.second);
        out.push_back(Ch('}'));
        first = false;
    }
    AppendAscii(out, "]}");
}
} // namespace packettext

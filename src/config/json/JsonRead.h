#pragma once

// What the library reads out of JSON documents that come from outside: the
// definitions file's records, a flat object's string members, and one string
// member of an SDK text. Only the walk over the document lives here; turning
// the UTF-8 it finds into the caller's text is the caller's business.

#include "config/json/JsonGuard.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace JsonRead
{
// Parses an open definitions file: refused when nested deeper than the cap
// (checked over the raw bytes, then rewound) or when the top level is not an
// array. A leading UTF-8 byte-order mark is skipped.
bool ParseDefinitions(FILE* file, rapidjson::Document& document);

// A record is an object with integer "category" and "subcategory" and a string
// "description"; other members are ignored.
inline bool IsRecord(const rapidjson::Value& element)
{
    if (!element.IsObject())
    {
        return false;
    }
    const auto category = element.FindMember("category");
    const auto item = element.FindMember("subcategory");
    const auto description = element.FindMember("description");
    return category != element.MemberEnd() && category->value.IsInt() && item != element.MemberEnd() &&
           item->value.IsInt() && description != element.MemberEnd() && description->value.IsString();
}

// Calls add(category, subcategory, description) for each record of a
// top-level array, in order. Elements that are not records are skipped like
// records with a member missing.
template <typename Add> void ForEachRecord(const rapidjson::Value& array, Add&& add)
{
    for (const rapidjson::Value& element : array.GetArray())
    {
        if (IsRecord(element))
        {
            const rapidjson::Value& description = element["description"];
            add(element["category"].GetInt(), element["subcategory"].GetInt(),
                std::string_view(description.GetString(), description.GetStringLength()));
        }
    }
}

// Calls add(name, value) for each member of an object whose value is a
// string, in document order; other members are skipped.
template <typename Add> void ForEachStringMember(const rapidjson::Value& object, Add&& add)
{
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member)
    {
        if (member->value.IsString())
        {
            add(std::string_view(member->name.GetString(), member->name.GetStringLength()),
                std::string_view(member->value.GetString(), member->value.GetStringLength()));
        }
    }
}

// The string value of the top-level member `name`, or empty when the document
// is not an object, has no such member or its value is not a string.
std::string MemberString(const rapidjson::Document& document, const std::string& name);
} // namespace JsonRead

/*
 * Turns a list of (id, name) pairs into compact JSON array text, one {"ID","name"} object per pair
 * in input order. An empty list gives [].
 */
#include "client/ComputerList.h"

#include "config/RapidJsonConfig.h"

#include "config/JsonHelper.h"

#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

std::wstring ComputerListToJson(const std::vector<std::pair<std::wstring, std::wstring>>& computers)
{
    using Utf16 = rapidjson::UTF16<wchar_t>;
    rapidjson::StringBuffer buffer;
    // Wide strings go in as UTF-16 and are stored as UTF-8 in the buffer, then converted back to
    // wide text. Passing explicit lengths keeps any embedded zero.
    rapidjson::Writer<rapidjson::StringBuffer, Utf16, rapidjson::UTF8<>> writer(buffer);
    writer.StartArray();
    for (const auto& [id, name] : computers)
    {
        writer.StartObject();
        writer.Key(L"ID");
        writer.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
        writer.Key(L"name");
        writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        writer.EndObject();
    }
    writer.EndArray();
    return Utf8ToUtf16(std::string(buffer.GetString(), buffer.GetSize()));
}

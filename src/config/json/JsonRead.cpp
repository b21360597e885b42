/*
 * Reads the definitions file in two passes: raw bytes first go through the nesting scanner, then
 * the rewound file is parsed iteratively. Also pulls single string members out of parsed
 * documents.
 */
#include "config/json/JsonRead.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/filereadstream.h>

namespace
{
constexpr size_t kReadBufferBytes = 2048;

bool DepthWithinCap(FILE* file)
{
    char buffer[kReadBufferBytes];
    JsonGuard::NestingScanner scanner;
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    {
        if (!scanner.Feed(buffer, read))
        {
            return false;
        }
    }
    // Rewound only on success. A refused file is left part-read, and ParseDefinitions returns
    // without using it.
    std::rewind(file);
    return true;
}
} // namespace

namespace JsonRead
{
bool ParseDefinitions(FILE* file, rapidjson::Document& document)
{
    if (!DepthWithinCap(file))
    {
        return false;
    }
    char buffer[kReadBufferBytes];
    // Both passes use a 2048-byte stack buffer, which the stream refills from the file as the
    // parser advances.
    rapidjson::FileReadStream bytes(file, buffer, sizeof(buffer));
    // Skips a UTF-8 byte-order mark if the runtime left one in place.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::FileReadStream> stream(bytes);
    document.ParseStream<rapidjson::kParseIterativeFlag>(stream);
    return !document.HasParseError() && document.IsArray();
}

std::string MemberString(const rapidjson::Document& document, const std::string& name)
{
    if (!document.IsObject())
    {
        return std::string();
    }
    // Passing the length lets names with embedded zero bytes match. The value is copied by its
    // length for the same reason.
    const auto member = document.FindMember(rapidjson::StringRef(name.data(), name.size()));
    if (member == document.MemberEnd() || !member->value.IsString())
    {
        return std::string();
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}
} // namespace JsonRead

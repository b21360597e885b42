/*
 * Reads a JSON file whose top-level object holds string members into a wide-string map, and
 * converts UTF-8 text to UTF-16. Load opens the file; LoadOpenFile sizes a buffer from the path,
 * reads the bytes through the open handle, parses them with JsonGuard and hands the object to
 * AddMembers, which converts each name and value and optionally lowers them. Each failing step is
 * logged and ends in false rather than an exception.
 */
#include "config/JsonHelper.h"

#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"
#include "config/json/JsonRead.h"
#include "config/json/Utf8Transcode.h"
#include "logging/Logger.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>

namespace
{
struct FileCloser
{
    void operator()(FILE* file) const noexcept { (void)std::fclose(file); } // a reader's close cannot lose data
};
using UniqueCFile = std::unique_ptr<FILE, FileCloser>;

// The whole content of a file, with one zero byte after it.
struct FileContent
{
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

// Opens the file a second time, positioned at its end, only to learn its size; an empty bytes
// pointer tells the caller that sizing or allocation failed.
FileContent AllocateFileContent(const std::wstring& path)
{
    FileContent content;
    try
    {
        std::ifstream stream(std::filesystem::path(path), std::ios::binary | std::ios::ate);
        if (!stream.is_open())
        {
            return content;
        }
        const std::streamoff end = stream.tellg();
        if (end < 0)
        {
            return content;
        }
        content.size = static_cast<size_t>(end);
        content.bytes.reset(new char[content.size + 1]);
        content.bytes[content.size] = '\0';
    }
    catch (...)
    {
        Logger::Log(5, L"AllocateFileContent Exception. File:%s", path.c_str());
        // An allocation failure for a huge size lands here; the reset makes the caller see an
        // empty result.
        content = FileContent();
    }
    return content;
}

void AddMembers(const rapidjson::Document& document, std::map<std::wstring, std::wstring>& map, bool lowerNames,
                bool lowerValues)
{
    JsonRead::ForEachStringMember(document, [&](std::string_view nameText, std::string_view valueText) {
        std::wstring name = Utf8ToUtf16(std::string(nameText));
        std::wstring value = Utf8ToUtf16(std::string(valueText));
        if (lowerNames)
        {
            name = ExCommon::ToLower(std::move(name));
        }
        if (lowerValues)
        {
            value = ExCommon::ToLower(std::move(value));
        }
        // Assignment rather than insert, so a name met twice keeps the value seen last, and
        // lowering can make names that differ only in case collide.
        map[std::move(name)] = std::move(value);
    });
}

bool LoadOpenFile(FILE* file, const std::wstring& path, std::map<std::wstring, std::wstring>& map, bool lowerNames,
                  bool lowerValues)
{
    FileContent content = AllocateFileContent(path);
    if (!content.bytes)
    {
        Logger::Log(4, L"JsonHelper Load - Failed to allocate.");
        return false;
    }
    // The size came from the path, but only the bytes fread actually returned are parsed, so a
    // file that shrank in between is read as what is left.
    const size_t read = std::fread(content.bytes.get(), 1, content.size, file);
    rapidjson::Document document;
    // A text that parses but is not an object, such as an array, is rejected too.
    if (!JsonGuard::Parse(document, std::string_view(content.bytes.get(), read)) || !document.IsObject())
    {
        Logger::Log(4, L"JsonHelper Load- - failed to parse the file %s", path.c_str());
        return false;
    }
    AddMembers(document, map, lowerNames, lowerValues);
    Logger::Log(6, L"JsonHelper Load - Loading File %s Succeeded.", path.c_str());
    return true;
}
} // namespace

namespace JsonHelper
{
bool Load(const std::wstring& path, std::map<std::wstring, std::wstring>& map, bool lowerNames, bool lowerValues)
{
    Logger::Log(6, L"JsonHelper Load - File %s", path.c_str());
    try
    {
        // UniqueCFile closes the handle on every return and on an exception.
        UniqueCFile file(_wfopen(path.c_str(), L"rb, ccs=utf-8"));
        if (!file)
        {
            Logger::Log(4, L"JsonHelper Load - failed to open file %s. Error=%d", path.c_str(), errno);
            return false;
        }
        return LoadOpenFile(file.get(), path, map, lowerNames, lowerValues);
    }
    catch (const std::exception& error)
    {
        // Taken first, before the conversion and logging calls can overwrite it.
        const DWORD lastError = ::GetLastError();
        Logger::Log(4, L"JsonHelper Load - file:%s, exception caught: %s (GLE = %d)", path.c_str(),
                    ExCommon::ToWide(error.what()).c_str(), static_cast<int>(lastError));
        return false;
    }
    catch (...)
    {
        const DWORD lastError = ::GetLastError();
        Logger::Log(4, L"JsonHelper Load - file:%s, exception caught: %s (GLE = %d)", path.c_str(), L"unknown",
                    static_cast<int>(lastError));
        return false;
    }
}
} // namespace JsonHelper

std::wstring Utf8ToUtf16(const std::string& text)
{
    // Empty input returns early without calling the transcoder.
    if (text.empty())
    {
        return std::wstring();
    }
    std::wstring result;
    if (!Utf8Transcode::ToUtf16(text, result))
    {
        const int level = Logger::Level();
        // The message is built only when the logger's level is nonzero and at most 4.
        if (level != 0 && level <= 4)
        {
            LogStreamA(4) << "Utf8ToUtf16 Error: " << text;
        }
        return ExCommon::ToWide(text);
    }
    return result;
}

#include "config/JsonHelper.h"

#include "common/ExCommon.h"
#include "config/JsonGuard.h"
#include "logging/Logger.h"

#include <rapidjson/encodings.h>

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
    void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using UniqueCFile = std::unique_ptr<FILE, FileCloser>;

// The whole content of a file, with one zero byte after it.
struct FileContent
{
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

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
        content = FileContent();
    }
    return content;
}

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

class WideOutput
{
public:
    using Ch = wchar_t;
    explicit WideOutput(std::wstring& out) : m_out(out) {}
    void Put(Ch unit) { m_out.push_back(unit); }

private:
    std::wstring& m_out;
};

std::wstring ToUtf16(const rapidjson::Value& value)
{
    return Utf8ToUtf16(std::string(value.GetString(), value.GetStringLength()));
}

void AddMembers(const rapidjson::Document& document, std::map<std::wstring, std::wstring>& map, bool lowerNames,
                bool lowerValues)
{
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member)
    {
        if (!member->value.IsString())
        {
            continue;
        }
        std::wstring name = ToUtf16(member->name);
        std::wstring value = ToUtf16(member->value);
        if (lowerNames)
        {
            name = ExCommon::ToLower(std::move(name));
        }
        if (lowerValues)
        {
            value = ExCommon::ToLower(std::move(value));
        }
        map[std::move(name)] = std::move(value);
    }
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
    const size_t read = std::fread(content.bytes.get(), 1, content.size, file);
    rapidjson::Document document;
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
    if (text.empty())
    {
        return std::wstring();
    }
    std::wstring result;
    result.reserve(text.size());
    BoundedStream input(text.data(), text.size());
    WideOutput output(result);
    while (!input.AtEnd())
    {
        if (!rapidjson::Transcoder<rapidjson::UTF8<>, rapidjson::UTF16<wchar_t>>::Transcode(input, output))
        {
            const int level = Logger::Level();
            if (level != 0 && level <= 4)
            {
                LogStreamA(4) << "Utf8ToUtf16 Error: " << text;
            }
            return ExCommon::ToWide(text);
        }
    }
    return result;
}

#include "config/JsonConverter.h"

#include "common/ExCommon.h"
#include "config/json/JsonGuard.h"
#include "config/json/JsonRead.h"
#include "logging/Logger.h"

#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

namespace
{
constexpr DWORD kCopyRetryPauseMs = 1000;

struct FileCloser
{
    void operator()(FILE* file) const noexcept { (void)std::fclose(file); } // a reader's close cannot lose data
};
using UniqueCFile = std::unique_ptr<FILE, FileCloser>;

// One copy, then one more after a pause; each failure is logged with its own
// message.
bool CopyWithRetry(const std::wstring& source, const std::wstring& target, const wchar_t* firstFailure,
                   const wchar_t* retryFailure)
{
    if (ExCommon::CopyFileOverwrite(source.c_str(), target.c_str()))
    {
        return true;
    }
    Logger::Log(3, firstFailure, source.c_str(), target.c_str(), static_cast<long>(::GetLastError()));
    ::Sleep(kCopyRetryPauseMs);
    if (ExCommon::CopyFileOverwrite(source.c_str(), target.c_str()))
    {
        return true;
    }
    Logger::Log(4, retryFailure, source.c_str(), target.c_str(), static_cast<long>(::GetLastError()));
    return false;
}

// The temporary file is ours alone. A copy of a read-only file is read-only
// too, and would otherwise stay behind for good. Returns the system's error
// when the file stays, 0 when it is gone.
DWORD RemoveTemporary(const std::wstring& path, const wchar_t* failure)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        return ERROR_SUCCESS;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (::DeleteFileW(path.c_str()))
    {
        return ERROR_SUCCESS;
    }
    const DWORD error = ::GetLastError();
    Logger::Log(4, failure, path.c_str(), static_cast<long>(error));
    // A failure that reports no code still leaves the file behind.
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

// Definitions ---------------------------------------------------------------

// Records that are not objects with two integer codes and a string text are
// skipped like records with a member missing.
void AddRecords(const rapidjson::Document& document, BriskoDefinitions& definitions)
{
    JsonRead::ForEachRecord(document, [&definitions](int category, int item, std::string_view description) {
        std::wstring text = ExCommon::ToWide(std::string(description), CP_UTF8);
        // emplace keeps an existing entry: the first text of a pair of codes wins.
        definitions[category].emplace(item, std::move(text));
    });
}

bool LoadDefinitionsCopy(const std::wstring& copy, BriskoDefinitions& definitions)
{
    UniqueCFile file(_wfopen(copy.c_str(), L"rb, ccs=utf-8"));
    if (!file)
    {
        Logger::Log(4, L"JsonConverter - FromJson - Load - failed to open file %s. Error=%d", copy.c_str(), errno);
        return false;
    }
    rapidjson::Document document;
    if (!JsonRead::ParseDefinitions(file.get(), document))
    {
        Logger::Log(4, L"JsonConverter - Load - failed to parse the file %s", copy.c_str());
        return false;
    }
    AddRecords(document, definitions);
    return true;
}

// Writing -------------------------------------------------------------------

bool WriteDocument(const rapidjson::Document& document, const std::wstring& temporary)
{
    std::ofstream stream(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
    rapidjson::OStreamWrapper wrapper(stream);
    rapidjson::Writer<rapidjson::OStreamWrapper> writer(wrapper);
    const bool written = stream.is_open() && document.Accept(writer);
    stream.close();
    // A short write (a full disk) must not be copied over the target.
    return written && !stream.fail();
}

bool WriteThroughTemporary(const std::wstring& path, const std::wstring& text, const std::wstring& temporary)
{
    rapidjson::Document document;
    if (!JsonGuard::Parse(document, ExCommon::ToNarrow(text, CP_UTF8)))
    {
        Logger::Log(4, L"JsonConverter - WriteAllText - failed to parse the text for file %s", path.c_str());
        return false;
    }
    if (!WriteDocument(document, temporary))
    {
        Logger::Log(4, L"JsonConverter - WriteAllText - failed to write JSON into file %s", temporary.c_str());
        return false;
    }
    return CopyWithRetry(temporary, path, L"JsonConverter - WriteAllText - Failed to copy file %s into %s . Error=%ld",
                         L"JsonConverter - WriteAllText Retry - Failed to copy file %s into %s . Error=%ld");
}
} // namespace

// An exception part-way through a load means the load did not complete, so it
// is reported as a failure.
bool JsonConverter::FromJson(const std::wstring& path, BriskoDefinitions& definitions)
{
    if (!ExCommon::Win32FileExists(path))
    {
        Logger::Log(3, L"JsonConverter - FromJson - File does not exist : %s", path.c_str());
        return false;
    }
    std::wstring copy;
    bool result = false;
    try
    {
        const std::wstring prefix = ExCommon::GetEnv(L"TEMP") + L"\\BriskoDefinitions.";
        copy = ExCommon::CreateScratchFile(prefix);
        if (copy.empty())
        {
            Logger::Log(4, L"JsonConverter - FromJson - failed to create a temporary file %s* . Error=%ld",
                        prefix.c_str(), static_cast<long>(::GetLastError()));
            return false;
        }
        result = CopyWithRetry(path, copy, L"JsonConverter - FromJson - Failed to copy file %s into %s . Error=%ld",
                               L"JsonConverter - FromJson - Load Retry - Failed to copy file %s into %s . Error=%ld") &&
                 LoadDefinitionsCopy(copy, definitions);
    }
    catch (...)
    {
        Logger::Log(4, L"JsonConverter - Load - exception caught");
        result = false;
    }
    if (!copy.empty() &&
        RemoveTemporary(copy, L"JsonConverter - Load - failed to delete file %s . Error=%ld") != ERROR_SUCCESS)
    {
        result = false;
    }
    return result;
}

// Whether the target was replaced and whether the temporary file went are
// told apart: a caller must not throw away a good target only because
// something held the temporary file beside it.
JsonConverter::WriteOutcome JsonConverter::WriteReplacing(const std::wstring& path, const std::wstring& text)
{
    WriteOutcome outcome;
    std::wstring temporary;
    try
    {
        temporary = ExCommon::CreateScratchFile(path + L".");
        if (temporary.empty())
        {
            Logger::Log(4, L"JsonConverter - WriteAllText - failed to create a temporary file %s.* . Error=%ld",
                        path.c_str(), static_cast<long>(::GetLastError()));
            return outcome;
        }
        outcome.replaced = WriteThroughTemporary(path, text, temporary);
    }
    catch (...)
    {
        Logger::Log(4, L"JsonConverter - WriteAllText - exception caught");
    }
    if (!temporary.empty())
    {
        outcome.leftoverError =
            RemoveTemporary(temporary, L"JsonConverter - WriteAllText - failed to delete file %s . Error=%ld");
        if (outcome.leftoverError != ERROR_SUCCESS)
        {
            outcome.leftover = std::move(temporary);
        }
    }
    return outcome;
}

bool JsonConverter::WriteAllText(const std::wstring& path, const std::wstring& text)
{
    const WriteOutcome outcome = WriteReplacing(path, text);
    return outcome.replaced && outcome.leftover.empty();
}

std::string JsonConverter::ExtraFromJson(const std::wstring& text, const std::string& name)
{
    try
    {
        rapidjson::Document document;
        if (!JsonGuard::Parse(document, ExCommon::ToNarrow(text, CP_UTF8)))
        {
            return std::string();
        }
        return JsonRead::MemberString(document, name);
    }
    catch (...)
    {
        Logger::Log(4, L"JsonConverter - ExtraFromJson - failed to parse %s", text.c_str());
        return std::string();
    }
}

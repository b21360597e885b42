#pragma once

// Moves a full log file aside under a time-stamped name and starts the suite's
// compressor on it. The compression itself happens in the compressor process.

#include <windows.h>

#include <string>

// Where the compressor lives below the common application-data folder.
inline constexpr wchar_t kCompressorRelativePath[] = L"Ardentis\\Shared\\LogCompressor.exe";

// The compressor is started only when no account but the trusted ones may
// have written it (CompressorTrust.h); otherwise the moved log stays as it is
// and the reason is logged as an ERROR, or handed to `refusal` when given (a
// logger that archives its own file has it closed meanwhile).
bool ArchiveLogFile(const std::wstring& path, const std::wstring& archiveName, DWORD waitMs,
                    std::wstring* refusal = nullptr);
std::wstring MakeTimeStampedLogName(const std::wstring& name);
std::wstring GetCompressorPath(bool quote);

// The name a full log is moved to: its extension goes behind "[dd-MM-yy][HH-mm-ss]"
// of `when`. Empty when the path cannot be split.
std::wstring ArchivedLogName(const std::wstring& path, const SYSTEMTIME& when);
// The compressed file for an archived log: the name with ".gz", or, when that
// file exists already, with the seconds since 1970 in front of ".gz".
std::wstring DefaultArchiveName(const std::wstring& archivedName);
// `name` followed by "_[HH-mm-ss][dd-MM-yy].log" of `when`.
std::wstring TimeStampedLogName(const std::wstring& name, const SYSTEMTIME& when);

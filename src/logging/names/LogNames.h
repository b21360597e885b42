#pragma once

// How the names of archived and time-stamped log files are put together from
// a path and the date and time texts the system formatted for it. Formatting
// the texts, splitting the path and looking at the disk are the archiver's.

#include <cstddef>
#include <string>

namespace LogNames
{
// Longest time-stamped suffix kept, in units.
constexpr size_t kSuffixUnits = 259;

// `path` with "[date][time]" in front of the last occurrence of `ext` (a path
// without an extension gets it at its end); empty when `ext` does not occur.
std::wstring ArchivedName(const std::wstring& path, const std::wstring& ext, const std::wstring& date,
                          const std::wstring& time);

// The compressed file for an archived log: the name with ".gz", or, when that
// name is taken, with `seconds` in front of ".gz".
std::wstring ArchiveName(const std::wstring& archivedName, bool gzTaken, long long seconds);

// `name` followed by "_[time][date].log", the suffix cut to kSuffixUnits.
std::wstring TimeStampedName(const std::wstring& name, const std::wstring& time, const std::wstring& date);
} // namespace LogNames

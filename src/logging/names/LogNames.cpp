#include "logging/names/LogNames.h"

namespace LogNames
{
std::wstring ArchivedName(const std::wstring& path, const std::wstring& ext, const std::wstring& date,
                          const std::wstring& time)
{
    // A folder such as "a.log" may carry the same text earlier in the path;
    // only the file's own extension moves behind the stamp.
    const size_t cut = path.rfind(ext);
    if (cut == std::wstring::npos)
    {
        return std::wstring();
    }
    return path.substr(0, cut) + L"[" + date + L"][" + time + L"]" + ext;
}

std::wstring ArchiveName(const std::wstring& archivedName, bool gzTaken, long long seconds)
{
    if (!gzTaken)
    {
        return archivedName + L".gz";
    }
    return archivedName + std::to_wstring(seconds) + L".gz";
}

std::wstring TimeStampedName(const std::wstring& name, const std::wstring& time, const std::wstring& date)
{
    std::wstring suffix = L"_[" + time + L"][" + date + L"].log";
    if (suffix.size() > kSuffixUnits)
    {
        suffix.resize(kSuffixUnits);
    }
    return name + suffix;
}
} // namespace LogNames

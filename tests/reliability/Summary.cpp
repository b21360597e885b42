/*
 * Opens the summary file with append-only access, creating it if absent and sharing reads and
 * writes so others can append in turn; the line gets a newline, and a failed open or write is
 * ignored.
 */
#include "Summary.h"

#include "common/Handles.h"
#include "support/TestSupport.h"

#include <windows.h>

namespace reliability
{
void AppendSummary(const std::string& line)
{
    const std::wstring path = testsupport::EnvPath(L"BRISKO_RELIABILITY_SUMMARY");
    if (path.empty())
    {
        return;
    }
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
} // namespace reliability

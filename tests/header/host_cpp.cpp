// A C++ host: the public header next to <windows.h>, as hosts include it,
// and the import library.
#include <windows.h>

#include <Brisko.h>

#include "ExportCalls.h"

#include <type_traits>

static_assert(std::is_standard_layout<ComputerScanStatistics>::value, "records are plain C structures");
static_assert(std::is_trivially_copyable<ScanOptions>::value, "records are plain C structures");
static_assert(noexcept(CreateClient()), "no exception crosses the interface");

int main()
{
    return RunExportCalls("C++");
}

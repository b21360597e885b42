// B10: what the SDK recorder adds to each progress record. The same scripted
// scan runs through the simulator alone and through the recorder in front of
// it, in alternating batches; the host's callback stamps each record, so the
// gap between two records is the SDK's work plus, through the recorder, the
// recorder's. The recording is written once the call has returned, so the
// whole call is timed too.
//
// brisko_bench_recorder.exe SIMULATOR_DLL RECORDER_DLL

#include "common/Handles.h"
#include "sdk/SdkContract.h"

#include "BenchSupport.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kRecords = 2000;
constexpr int kBatches = 21;

struct Stamps
{
    std::vector<int64_t> at;
};

int32_t Stamp(const ScanProgressRecord*, void* context)
{
    auto* stamps = static_cast<Stamps*>(context);
    stamps->at.push_back(bench::Now());
    return 1;
}

struct Timing
{
    double perRecordUs = 0.0;
    double wholeCallUs = 0.0;
};

// One scan through the library at `path`, loaded for it and unloaded after,
// so that each recorder batch starts a recording of its own.
bool TimeOneScan(const std::wstring& path, Timing& timing)
{
    UniqueModule module(::LoadLibraryW(path.c_str()));
    const auto scan =
        module ? reinterpret_cast<PFN_scan>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "scan"))) : nullptr;
    const auto level = module ? reinterpret_cast<PFN_setDebugLogLevel>(
                                    reinterpret_cast<void*>(::GetProcAddress(module.get(), "setDebugLogLevel")))
                              : nullptr;
    if (scan == nullptr || level == nullptr)
    {
        return false;
    }
    level(2); // binds the recorder to the real SDK outside the timing
    Stamps stamps;
    stamps.at.reserve(kRecords + 1);
    ScanOptions options = {};
    wchar_t taskId[kTaskIdUnits] = {};
    const int64_t start = bench::Now();
    const int32_t code = scan(L"token", 3, &stamps, Stamp, &options, taskId);
    const int64_t end = bench::Now();
    if (code != 0 || stamps.at.size() != kRecords)
    {
        return false;
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < stamps.at.size(); ++i)
    {
        gaps.push_back(static_cast<double>(stamps.at[i] - stamps.at[i - 1]));
    }
    const double perMicrosecond = bench::TicksPerMicrosecond();
    timing.perRecordUs = bench::Median(std::move(gaps)) / perMicrosecond;
    timing.wholeCallUs = static_cast<double>(end - start) / perMicrosecond;
    return true;
}

std::wstring TempFolder()
{
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp, length > 0 && length < MAX_PATH ? length : 0) + L"BriskoRecorderBench-" +
           std::to_wstring(::GetCurrentProcessId());
}

bool WriteText(const std::wstring& path, const std::string& text)
{
    UniqueFile file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file && ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// Half the records carry an extra-info text, which the recorder copies.
std::string Scenario()
{
    const std::string half = std::to_string(kRecords / 2);
    return R"({"scan":{"taskId":"BENCH","progress":[)"
           R"({"category":2,"itemId":301,"current":0,"total":)" +
           std::to_string(kRecords) + R"(,"stage":1,"stageCount":1,"repeat":)" + half +
           R"(},{"category":2,"itemId":302,"current":0,"total":)" + std::to_string(kRecords) +
           R"(,"stage":1,"stageCount":1,"extraInfo":"{\"name\": \"UpdaterHelper.exe\"}","repeat":)" + half + "}]}}";
}

void Cleanup(const std::wstring& folder)
{
    WIN32_FIND_DATAW data = {};
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            ::DeleteFileW((folder + L"\\" + data.cFileName).c_str());
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: brisko_bench_recorder SIMULATOR_DLL RECORDER_DLL\n");
        return 2;
    }
    const std::wstring folder = TempFolder();
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring recorder = folder + L"\\zelnor_api64.dll";
    if (!::CopyFileW(argv[2], recorder.c_str(), FALSE) ||
        !::CopyFileW(argv[1], (folder + L"\\zelnor_api64.real.dll").c_str(), FALSE) ||
        !WriteText(folder + L"\\scenario.json", Scenario()))
    {
        std::fprintf(stderr, "bench: cannot lay out %ls\n", folder.c_str());
        return 1;
    }
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_SCENARIO", (folder + L"\\scenario.json").c_str());
    ::SetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", nullptr);

    std::vector<double> direct, recorded, directWhole, recordedWhole;
    bool ok = true;
    for (int batch = 0; batch < kBatches && ok; ++batch)
    {
        Timing alone, behind;
        const std::wstring recording = folder + L"\\recording-" + std::to_wstring(batch) + L".json";
        ::SetEnvironmentVariableW(L"ZELNOR_REC_OUT", recording.c_str());
        ok = TimeOneScan(argv[1], alone) && TimeOneScan(recorder, behind);
        ::DeleteFileW(recording.c_str());
        direct.push_back(alone.perRecordUs);
        recorded.push_back(behind.perRecordUs);
        directWhole.push_back(alone.wholeCallUs);
        recordedWhole.push_back(behind.wholeCallUs);
    }
    Cleanup(folder);
    if (!ok)
    {
        std::fprintf(stderr, "bench: a scan did not run through both libraries\n");
        return 1;
    }
    const double gapDirect = bench::Median(direct);
    const double gapRecorded = bench::Median(recorded);
    const double wholeAdded = (bench::Median(recordedWhole) - bench::Median(directWhole)) / kRecords;
    // Read by scripts/bench.sh, which holds the added time against ScanCallback's (B4).
    std::fprintf(stderr, "REC\t%.3f\t%.3f\t%.3f\t%u\n", gapRecorded, gapDirect, wholeAdded, kRecords);
    return 0;
}

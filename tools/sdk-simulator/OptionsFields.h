#pragma once
// The SDK's scan options as members of a JSON object, named and ordered as
// the structure has them. The simulator's trace and the recorder's recording
// both write them, and a reader of either finds the same object.

#include "sdk/SdkContract.h"

namespace sim
{
// Line is any writer with Null, BeginObject, Int, UInt and EndObject that
// return the writer itself (the trace's TraceLine, the recorder's CallRecord).
template <typename Line> void AddScanOptions(Line& line, const ScanOptions* options)
{
    if (options == nullptr)
    {
        line.Null("options");
        return;
    }
    line.BeginObject("options")
        .UInt("FixMalware", options->FixMalware)
        .Int("malwareSearchDepth", options->malwareSearchDepth)
        .UInt("CleanBHOs", options->CleanBHOs)
        .UInt("UpdateVulnerableApps", options->UpdateVulnerableApps)
        .UInt("UpdateDrivers", options->UpdateDrivers)
        .UInt("DefragDisks", options->DefragDisks)
        .UInt("OptimizeSystemRestore", options->OptimizeSystemRestore)
        .UInt("CleanJunkFiles", options->CleanJunkFiles)
        .UInt("RegistryFixes", options->RegistryFixes)
        .UInt("OptimizeInternetSettings", options->OptimizeInternetSettings)
        .UInt("PerformanceTweaks", options->PerformanceTweaks)
        .UInt("OptimzeServices", options->OptimzeServices)
        .UInt("CleanScheduledTasks", options->CleanScheduledTasks)
        .UInt("CleanStartupPrograms", options->CleanStartupPrograms)
        .UInt("scanBenchmarks", options->scanBenchmarks)
        .UInt("scanInstalledSoftware", options->scanInstalledSoftware)
        .UInt("scanRunningProcesses", options->scanRunningProcesses)
        .UInt("scanMemoryUtilization", options->scanMemoryUtilization)
        .UInt("scanBandwidth", options->scanBandwidth)
        .UInt("scanDrives", options->scanDrives)
        .EndObject();
}
} // namespace sim

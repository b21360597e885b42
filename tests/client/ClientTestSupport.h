#pragma once

// What every client test needs before the first client exists: the suite's
// folders in the registry (Brisko.dll caches them at the first CreateClient),
// a resource file and a definitions file, and the exports of the real DLL.

#include "api/BriskoExports.h"
#include "support/SdkSimulator.h"
#include "support/TestSupport.h"

#include <memory>
#include <string>

namespace clienttest
{
struct ClientApi
{
    decltype(&::CreateClient) Create = nullptr;
    decltype(&::DestroyClient) Destroy = nullptr;
    decltype(&::Scan) Scan = nullptr;
    decltype(&::Clean) Clean = nullptr;
    decltype(&::CancelScan) Cancel = nullptr;
    decltype(&::GetComputerList) Computers = nullptr;
    decltype(&::AddLocalComputerToAccount) AddComputer = nullptr;
    decltype(&::GetLocalComputerID) ComputerId = nullptr;
    decltype(&::GetLastComputerScanStatistics) Statistics = nullptr;
    decltype(&::GetComputerMonthlyStatistics) Monthly = nullptr;
};

const ClientApi& Api();

// The installed suite laid out in a scratch folder for the whole run.
struct Suite
{
    std::wstring root;
    std::wstring installFolder;  // "InstallPath" of SOFTWARE\Ardentis
    std::wstring briskoFolder;   // "InstallPath" of SOFTWARE\Ardentis\Brisko
    std::wstring language;       // "Lang" of SOFTWARE\Ardentis
    std::wstring LanguageFolder() const { return briskoFolder + L"\\" + language; }
};

const Suite& InstalledSuite();

constexpr char kResourceJson[] = R"({"JID_Speed":"Speed","JID_Stability":"Stability","JID_Performance":"Performance",
"JID_Clean":"Clean","JID_Unknown":"Other","JID_InitScan":"Preparing the scan","JID_ScanAborted":"Scan aborted",
"JID_FinalizeScan":"Finishing the scan","JID_ScanCompleteSuccess":"Scan complete","JID_ScannerError":"Scanner error"})";

constexpr char kDefinitionsJson[] = R"([
{"category":0,"subcategory":101,"description":"Startup programs"},
{"category":1,"subcategory":201,"description":"Registry entries"},
{"category":2,"subcategory":301,"description":"Services"},
{"category":3,"subcategory":401,"description":"Junk files"}])";
} // namespace clienttest

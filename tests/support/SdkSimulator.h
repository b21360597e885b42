#pragma once

// Puts the SDK simulator where the library looks for the SDK: a copy of the
// simulator DLL in a scratch folder named by the registry's "AppDir", with a
// scenario file and a trace file given through the environment.

#include "support/TestSupport.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace testsupport
{
// Every function the SDK exports, in the order of its tables.
inline constexpr const char* kSdkFunctions[] = {
    "createAccount",
    "deleteAccount",
    "suspendAccount",
    "resumeAccount",
    "changeAccountID",
    "getSessionToken",
    "releaseSessionToken",
    "getAccountStatus",
    "addLocalComputerToAccount",
    "scan",
    "clean",
    "setDebugLogPath",
    "setDebugLogLevel",
    "getComputerList",
    "releaseComputerList",
    "getLastComputerScanStatistics",
    "getComputerStatistics",
    "getComputerMonthlyStatistics",
    "invalidateSessionToken",
    "getLocalComputerID",
    "releaseComputerID",
    "setComputerName",
    "getComputerScanDetails",
    "releaseScanDetails",
};

extern const wchar_t kSdkKeyWow[];
extern const wchar_t kSdkKeyNative[];

class SdkSimulator
{
public:
    enum class Variant
    {
        Complete,
        MissingOneExport,
        // The recorder as zelnor_api64.dll, the simulator beside it as the
        // real SDK it forwards to (zelnor_api64.real.dll).
        BehindRecorder,
    };

    // Copies the simulator into <scratch>\<folder> and names it in `appDirKey`
    // (null: name it nowhere). Both SDK keys are cleared first.
    SdkSimulator(const ScratchFolder& scratch, Variant variant = Variant::Complete,
                 const wchar_t* appDirKey = kSdkKeyWow, const std::wstring& folder = L"sdk");
    ~SdkSimulator();
    SdkSimulator(const SdkSimulator&) = delete;
    SdkSimulator& operator=(const SdkSimulator&) = delete;

    const std::wstring& Folder() const { return m_folder; }
    std::wstring DllPath() const { return m_folder + L"\\zelnor_api64.dll"; }

    const std::wstring& TracePath() const { return m_trace; }

    // Scenario JSON (UTF-8); an empty text removes the scenario.
    void SetScenario(const std::string& json) const;

    std::vector<rapidjson::Document> Trace() const;
    // Trace entries of one function, in call order.
    std::vector<rapidjson::Document> Calls(const char* function) const;
    void ClearTrace() const;

private:
    std::wstring m_folder;
    std::wstring m_scenario;
    std::wstring m_trace;
    ScopedRegistryKey m_wowKey;
    ScopedRegistryKey m_nativeKey;
};

// Member `name` of a JSON object as text; "<null>" for null, "<absent>" when missing.
std::string JsonText(const rapidjson::Value& object, const char* name);
// A "0x..." pointer text back to its value.
uintptr_t JsonPointer(const rapidjson::Value& object, const char* name);
} // namespace testsupport

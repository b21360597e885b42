/*
 * Lays out the installed suite once for the whole test run. A gtest global environment builds a
 * scratch tree under the temp folder and writes the resource and definitions files into its
 * language folder. It then points three registry values at that tree. Tear-down drops the scoped
 * registry values first and then deletes the tree. InstalledSuite returns the same static Suite
 * that the environment fills, and Api resolves the DLL's exports once into a static table.
 */
#include "client/ClientTestSupport.h"

#include "common/ExCommon.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace clienttest
{
namespace
{
// Registry values and files of the installed suite, set before any test runs
// and put back after the last one.
class SuiteEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        Suite& suite = MutableSuite();
        // The process ID in the name, e.g. "brisko-client-suite-1234", keeps two test processes
        // running at once in separate folders.
        suite.root = ExCommon::AddBackslash(ExCommon::GetTempFolder()) + L"brisko-client-suite-" +
                     std::to_wstring(::GetCurrentProcessId());
        suite.installFolder = suite.root + L"\\Suite";
        suite.briskoFolder = suite.root + L"\\Brisko";
        suite.language = L"en";
        ExCommon::CreateFolderTree(suite.installFolder);
        // LanguageFolder derives from briskoFolder and language, e.g. root\Brisko\en, so it can
        // only be created once both fields are set.
        ExCommon::CreateFolderTree(suite.LanguageFolder());
        WriteFileBytes(suite.LanguageFolder() + L"\\resource.json", kResourceJson);
        WriteFileBytes(suite.LanguageFolder() + L"\\Definitions.json", kDefinitionsJson);
        m_values.push_back(
            std::make_unique<ScopedRegistryValue>(L"SOFTWARE\\Ardentis", L"InstallPath", suite.installFolder));
        m_values.push_back(std::make_unique<ScopedRegistryValue>(L"SOFTWARE\\Ardentis", L"Lang", suite.language));
        m_values.push_back(
            std::make_unique<ScopedRegistryValue>(L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", suite.briskoFolder));
    }

    void TearDown() override
    {
        // The registry values are released before the tree is removed, while the folders they name
        // still exist.
        m_values.clear();
        RemoveTree(MutableSuite().root);
    }

    static Suite& MutableSuite()
    {
        // This function-local static is built on the first call; its strings stay empty until
        // SetUp has run.
        static Suite suite;
        return suite;
    }

private:
    std::vector<std::unique_ptr<ScopedRegistryValue>> m_values;
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new SuiteEnvironment);
} // namespace

const Suite& InstalledSuite()
{
    return SuiteEnvironment::MutableSuite();
}

const ClientApi& Api()
{
    static ClientApi api;
    static bool resolved = false;
    if (!resolved)
    {
        // The flag is set before resolving, so a missing DLL or export is never retried and its
        // entry stays nullptr for the rest of the run.
        resolved = true;
        // When no module comes back, every function pointer in the table stays nullptr.
        if (HMODULE module = BriskoDll())
        {
            ResolveExport(module, "CreateClient", api.Create);
            ResolveExport(module, "DestroyClient", api.Destroy);
            ResolveExport(module, "Scan", api.Scan);
            ResolveExport(module, "Clean", api.Clean);
            ResolveExport(module, "CancelScan", api.Cancel);
            ResolveExport(module, "GetComputerList", api.Computers);
            ResolveExport(module, "AddLocalComputerToAccount", api.AddComputer);
            ResolveExport(module, "GetLocalComputerID", api.ComputerId);
            ResolveExport(module, "GetLastComputerScanStatistics", api.Statistics);
            ResolveExport(module, "GetComputerMonthlyStatistics", api.Monthly);
        }
    }
    return api;
}
} // namespace clienttest

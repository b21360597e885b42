// The optimiser SDK loaded by a host that hardened its DLL search, and by a
// service that creates clients all day long.

#include "client/ClientTestSupport.h"
#include "common/ExCommon.h"
#include "support/ImportHook.h"
#include "support/SdkSimulator.h"
#include "support/ServerApi.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// Like a hardened service: from the start, DLLs are searched in System32
// and in the folders a load names, never in PATH or the current folder.
class HardenedHost : public ::testing::Environment
{
public:
    // Runs once before any test; with only System32 as the default, a load and the dependencies it
    // pulls in search System32, the folder of the named DLL only when the load's flags ask for it,
    // and folders added by the process, so PATH and the current folder are never searched.
    void SetUp() override { ASSERT_TRUE(::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)); }
};
::testing::Environment* const g_hardened = ::testing::AddGlobalTestEnvironment(new HardenedHost);

// Looks only at modules already mapped into this process and takes no reference, so a test can ask
// it after Destroy without keeping a DLL alive.
bool Loaded(const wchar_t* name) { return ::GetModuleHandleW(name) != nullptr; }

// PATH as this process sees it, restored after the test.
class ScopedPath
{
public:
    // Captures PATH at construction; the destructor writes it back, so any PATH changes made by
    // Create during the scope are undone.
    ScopedPath() : m_saved(ExCommon::GetEnv(L"PATH")) {}
    ~ScopedPath() { ::SetEnvironmentVariableW(L"PATH", m_saved.c_str()); }
    // Copying is disabled so that only one destructor restores the saved value.
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;
    // Marked const because it changes the process environment, not the saved value.
    void Set(const std::wstring& value) const { ::SetEnvironmentVariableW(L"PATH", value.c_str()); }

private:
    std::wstring m_saved;
};

TEST(SdkLoading, SdkWhoseDependencySitsInItsFoldersLoadsInAHardenedHost)
{
    const std::wstring dependent = EnvPath(L"BRISKO_SDK_DEPENDENT");
    const std::wstring dependency = EnvPath(L"BRISKO_SDK_DEPENDENCY");
    const std::wstring install = clienttest::InstalledSuite().installFolder;
    // The same check runs for the server and for the client, each with its dependency placed where
    // that kind of instance adds a folder to the search.
    for (const bool client : {false, true})
    {
        SCOPED_TRACE(client ? "client, dependency in the installation folder" : "server, dependency beside the SDK");
        ScratchFolder scratch(L"sdk-dependent");
        SdkSimulator sdk(scratch);
        ASSERT_TRUE(::CopyFileW(dependent.c_str(), sdk.DllPath().c_str(), FALSE)) << ExCommon::ToNarrow(dependent);
        const std::wstring planted = (client ? install : sdk.Folder()) + L"\\zelnor_dep.dll";
        ASSERT_TRUE(::CopyFileW(dependency.c_str(), planted.c_str(), FALSE));
        // Declared after the DLLs are planted so that the PATH changes made by this iteration's
        // Create are undone when the iteration ends.
        ScopedPath path;

        if (client)
        {
            void* instance = clienttest::Api().Create();
            ASSERT_NE(nullptr, instance);
            EXPECT_TRUE(Loaded(L"zelnor_dep.dll"));
            clienttest::Api().Destroy(instance);
        }
        else
        {
            void* instance = ServerExports().Create();
            ASSERT_NE(nullptr, instance);
            EXPECT_TRUE(Loaded(L"zelnor_dep.dll"));
            ServerExports().Destroy(instance);
        }
        // After Destroy, neither the SDK nor its dependency may stay mapped.
        EXPECT_FALSE(Loaded(L"zelnor_api64.dll"));
        EXPECT_FALSE(Loaded(L"zelnor_dep.dll"));

        // The written load alone fails here, although the folders are on PATH.
        EXPECT_TRUE(ExCommon::StartsWith(ExCommon::GetEnv(L"PATH"), (client ? install : sdk.Folder()) + L";"));
        // Loading by full path still resolves zelnor_dep.dll through the default directories,
        // which are System32 only here, so this load fails unless the host searches PATH.
        HMODULE plain = ::LoadLibraryW(sdk.DllPath().c_str());
        EXPECT_EQ(nullptr, plain) << "this host does not search PATH, so the test shows nothing";
        if (plain != nullptr)
        {
            ::FreeLibrary(plain);
        }
        ::DeleteFileW(planted.c_str());
    }
}

TEST(SdkLoading, FolderOnPathIsMovedToTheFrontNotAddedAgain)
{
    ScratchFolder scratch(L"sdk-path");
    SdkSimulator sdk(scratch);
    const std::wstring folder = sdk.Folder();
    struct Case
    {
        const char* name;
        std::wstring path;
        std::wstring expected;
    };
    // Each case sets PATH and expects the SDK folder first with every other copy removed; e.g.
    // "twice further back" turns C:\A;folder;;C:\B;folder into folder;C:\A;;C:\B, keeping the
    // empty entry. A folder that only starts a longer name, such as folder2, is not a match.
    const Case cases[] = {
        {"absent", L"C:\\Windows", folder + L";C:\\Windows"},
        {"further back", L"C:\\Windows;" + folder + L";C:\\Tools", folder + L";C:\\Windows;C:\\Tools"},
        {"at the front", folder + L";C:\\Windows", folder + L";C:\\Windows"},
        {"at the front in other letter case", ExCommon::ToLower(folder) + L";C:\\Windows",
         ExCommon::ToLower(folder) + L";C:\\Windows"},
        {"further back with a trailing backslash", L"C:\\Windows;" + folder + L"\\", folder + L";C:\\Windows"},
        {"quoted at the front", L"\"" + folder + L"\";C:\\Windows", L"\"" + folder + L"\";C:\\Windows"},
        {"twice further back", L"C:\\A;" + folder + L";;C:\\B;" + folder, folder + L";C:\\A;;C:\\B"},
        {"only as the start of a longer folder", folder + L"2;C:\\Windows", folder + L";" + folder + L"2;C:\\Windows"},
    };
    // One scope covers all cases; each case overwrites PATH itself, and the original comes back
    // only after the last case.
    ScopedPath path;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        path.Set(c.path);
        void* server = ServerExports().Create();
        EXPECT_NE(nullptr, server);
        EXPECT_EQ(c.expected, ExCommon::GetEnv(L"PATH"));
        ServerExports().Destroy(server);
    }
}

// Names the SDK folder in the registry key the simulator set up.
void SetAppDir(const std::wstring& folder)
{
    UniqueRegKey key;
    // Opens the SDK key under HKEY_LOCAL_MACHINE with write access only; the simulator has already
    // created it.
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSdkKeyWow, 0, KEY_SET_VALUE, key.put()));
    // The byte count includes the terminating null: a 10-character folder is written as 22 bytes.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key.get(), L"AppDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                               static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
}

// A server whose SDK folder held no SDK leaves that folder in front; the next
// client's folders must go back ahead of it, in their written order.
TEST(SdkLoading, ClientFoldersGoAheadOfAFailedServerFolder)
{
    ScratchFolder scratch(L"sdk-order");
    SdkSimulator sdk(scratch);
    const std::wstring failed = scratch / L"no-sdk";
    ASSERT_TRUE(::CreateDirectoryW(failed.c_str(), nullptr));
    const std::wstring install = clienttest::InstalledSuite().installFolder;
    ScopedPath path;
    path.Set(L"C:\\Windows");

    void* first = clienttest::Api().Create();
    ASSERT_NE(nullptr, first);
    // The test expects Destroy to return false for a client created normally.
    EXPECT_FALSE(clienttest::Api().Destroy(first));
    const std::wstring afterClient = ExCommon::GetEnv(L"PATH");
    // The first client puts the installation folder, then the SDK folder, ahead of what PATH held.
    EXPECT_EQ(install + L";" + sdk.Folder() + L";C:\\Windows", afterClient);

    SetAppDir(failed);
    // With AppDir pointing at an empty folder the server cannot be created, yet it still puts that
    // folder in front of the PATH the client left.
    EXPECT_EQ(nullptr, ServerExports().Create());
    EXPECT_EQ(failed + L";" + afterClient, ExCommon::GetEnv(L"PATH"));

    // AppDir is pointed back at the real SDK so that the second client succeeds.
    SetAppDir(sdk.Folder());
    void* second = clienttest::Api().Create();
    ASSERT_NE(nullptr, second);
    // Each client folder appears once, in its written order, and the failed folder drops behind
    // them.
    EXPECT_EQ(install + L";" + sdk.Folder() + L";" + failed + L";C:\\Windows", ExCommon::GetEnv(L"PATH"));
    EXPECT_FALSE(clienttest::Api().Destroy(second));
}

// The hardened load's answer, and the names the plain load was asked for.
struct LoadAnswer
{
    static inline DWORD hardenedError = ERROR_SUCCESS;
    static inline std::vector<std::wstring> plainLoads;
    static inline decltype(&::LoadLibraryW) plain = nullptr;

    // Fails every hardened load and sets the last error chosen for the current case.
    static HMODULE WINAPI Hardened(LPCWSTR, HANDLE, DWORD)
    {
        ::SetLastError(hardenedError);
        return nullptr;
    }

    // Records the name it was asked for and forwards to the real LoadLibraryW saved in plain; a
    // null name is recorded as a marker because a std::wstring cannot be built from a null
    // pointer.
    static HMODULE WINAPI Plain(LPCWSTR name)
    {
        plainLoads.emplace_back(name != nullptr ? name : L"<null>");
        return plain(name);
    }
};

// Only a system that does not know the hardened load's flags gets the plain
// load; any other failure is the SDK's own and ends the initialisation. (A
// dependency found nowhere the instance searches: sdk_search_tests.)
TEST(SdkLoading, PlainLoadOnlyWhenTheHardenedFlagsAreRefused)
{
    ScratchFolder scratch(L"sdk-fallback");
    SdkSimulator sdk(scratch);
    ScopedPath path;
    const struct
    {
        DWORD hardenedError;
        bool plainLoad;
    } cases[] = {
        {ERROR_INVALID_PARAMETER, true},
        {ERROR_ACCESS_DENIED, false},
        {ERROR_DLL_INIT_FAILED, false},
        {ERROR_BAD_EXE_FORMAT, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hardenedError);
        LoadAnswer::hardenedError = c.hardenedError;
        // Cleared for each case, so the checks below see only the loads made by this case's
        // Create.
        LoadAnswer::plainLoads.clear();
        LogCapture log(DefaultLogPath(L"sdk_loading_tests"));
        void* server = nullptr;
        {
            // The hooks live in this block only, so the real imports are back before the checks
            // and before Destroy.
            ImportHook hardened("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&LoadAnswer::Hardened),
                                BriskoDll());
            ImportHook plain("kernel32.dll", "LoadLibraryW", reinterpret_cast<void*>(&LoadAnswer::Plain), BriskoDll());
            ASSERT_TRUE(hardened.Hooked() && plain.Hooked());
            // Saved before Create so that Plain can forward to the unhooked function.
            LoadAnswer::plain = reinterpret_cast<decltype(&::LoadLibraryW)>(plain.Original());
            server = ServerExports().Create();
        }
        if (c.plainLoad)
        {
            EXPECT_NE(nullptr, server);
            // Exactly one plain load, made with the SDK's full path.
            EXPECT_EQ(std::vector<std::wstring>{sdk.DllPath()}, LoadAnswer::plainLoads);
        }
        else
        {
            EXPECT_EQ(nullptr, server);
            EXPECT_TRUE(LoadAnswer::plainLoads.empty()) << "a failing SDK was loaded a second time";
            // The failure must be logged with tag 4 and the hardened load's error code.
            EXPECT_TRUE(Contains(log.NewLines(), Tagged(4, L"BriskoServer::Init : LoadLibrary failed, gle = " +
                                                               std::to_wstring(c.hardenedError))));
        }
        // A server exists only in the fallback case, and only that case needs Destroy.
        if (server != nullptr)
        {
            ServerExports().Destroy(server);
        }
    }
}

// A service creates a client for every request: PATH must not grow towards
// its 32,767-unit limit.
TEST(SdkLoading, HundredClientsLeavePathAsTheFirstLeftIt)
{
    ScratchFolder scratch(L"sdk-clients");
    SdkSimulator sdk(scratch);
    ScopedPath path;
    // The first client stays alive through the loop, so each later client starts from the PATH it
    // left.
    void* first = clienttest::Api().Create();
    ASSERT_NE(nullptr, first);
    const std::wstring afterFirst = ExCommon::GetEnv(L"PATH");
    EXPECT_TRUE(ExCommon::StartsWith(afterFirst,
                                     clienttest::InstalledSuite().installFolder + L";" + sdk.Folder() + L";"));

    // Creates and destroys 99 more clients, for a hundred in all.
    for (int i = 1; i < 100; ++i)
    {
        void* client = clienttest::Api().Create();
        ASSERT_NE(nullptr, client) << "client " << i;
        EXPECT_FALSE(clienttest::Api().Destroy(client));
    }
    // Comparing the lengths first gives a plain count when PATH has grown.
    EXPECT_EQ(afterFirst.size(), ExCommon::GetEnv(L"PATH").size());
    EXPECT_EQ(afterFirst, ExCommon::GetEnv(L"PATH"));
    EXPECT_FALSE(clienttest::Api().Destroy(first));
}
} // namespace

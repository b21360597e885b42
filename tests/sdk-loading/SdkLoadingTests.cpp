// The optimiser SDK loaded by a host that hardened its DLL search, and by a
// service that creates clients all day long.

#include "client/ClientTestSupport.h"
#include "common/ExCommon.h"
#include "support/SdkSimulator.h"
#include "support/ServerApi.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace testsupport;

namespace
{
// Like a hardened service: from the start, DLLs are searched in System32
// and in the folders a load names, never in PATH or the current folder.
class HardenedHost : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)); }
};
::testing::Environment* const g_hardened = ::testing::AddGlobalTestEnvironment(new HardenedHost);

bool Loaded(const wchar_t* name) { return ::GetModuleHandleW(name) != nullptr; }

// PATH as this process sees it, restored after the test.
class ScopedPath
{
public:
    ScopedPath() : m_saved(ExCommon::GetEnv(L"PATH")) {}
    ~ScopedPath() { ::SetEnvironmentVariableW(L"PATH", m_saved.c_str()); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;
    void Set(const std::wstring& value) const { ::SetEnvironmentVariableW(L"PATH", value.c_str()); }

private:
    std::wstring m_saved;
};

TEST(SdkLoading, SdkWhoseDependencySitsBesideItLoadsInAHardenedHost)
{
    ScratchFolder scratch(L"sdk-dependent");
    SdkSimulator sdk(scratch);
    const std::wstring dependent = EnvPath(L"BRISKO_SDK_DEPENDENT");
    const std::wstring dependency = EnvPath(L"BRISKO_SDK_DEPENDENCY");
    ASSERT_TRUE(::CopyFileW(dependent.c_str(), sdk.DllPath().c_str(), FALSE)) << ExCommon::ToNarrow(dependent);
    ASSERT_TRUE(::CopyFileW(dependency.c_str(), (sdk.Folder() + L"\\zelnor_dep.dll").c_str(), FALSE));
    ScopedPath path;

    void* server = ServerExports().Create();
    ASSERT_NE(nullptr, server);
    EXPECT_TRUE(Loaded(L"zelnor_api64.dll"));
    EXPECT_TRUE(Loaded(L"zelnor_dep.dll"));
    ServerExports().Destroy(server);
    EXPECT_FALSE(Loaded(L"zelnor_api64.dll"));

    // The written load alone fails here, although the SDK's folder is on PATH.
    EXPECT_TRUE(ExCommon::StartsWith(ExCommon::GetEnv(L"PATH"), sdk.Folder() + L";"));
    HMODULE plain = ::LoadLibraryW(sdk.DllPath().c_str());
    EXPECT_EQ(nullptr, plain) << "this host does not search PATH, so the test shows nothing";
    if (plain != nullptr)
    {
        ::FreeLibrary(plain);
    }
}

TEST(SdkLoading, FolderAlreadyOnPathIsNotAddedAgain)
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
    const Case cases[] = {
        {"absent", L"C:\\Windows", folder + L";C:\\Windows"},
        {"as it is", L"C:\\Windows;" + folder, L"C:\\Windows;" + folder},
        {"in other letter case", ExCommon::ToLower(folder) + L";C:\\Windows", ExCommon::ToLower(folder) + L";C:\\Windows"},
        {"with a trailing backslash", L"C:\\Windows;" + folder + L"\\", L"C:\\Windows;" + folder + L"\\"},
        {"quoted", L"\"" + folder + L"\";C:\\Windows", L"\"" + folder + L"\";C:\\Windows"},
        {"only as the start of a longer folder", folder + L"2;C:\\Windows", folder + L";" + folder + L"2;C:\\Windows"},
    };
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

// A service creates a client for every request: PATH must not grow towards
// its 32,767-unit limit.
TEST(SdkLoading, HundredClientsLeavePathAsTheFirstLeftIt)
{
    ScratchFolder scratch(L"sdk-clients");
    SdkSimulator sdk(scratch);
    ScopedPath path;
    void* first = clienttest::Api().Create();
    ASSERT_NE(nullptr, first);
    const std::wstring afterFirst = ExCommon::GetEnv(L"PATH");
    EXPECT_TRUE(ExCommon::StartsWith(afterFirst,
                                     clienttest::InstalledSuite().installFolder + L";" + sdk.Folder() + L";"));

    for (int i = 1; i < 100; ++i)
    {
        void* client = clienttest::Api().Create();
        ASSERT_NE(nullptr, client) << "client " << i;
        EXPECT_FALSE(clienttest::Api().Destroy(client));
    }
    EXPECT_EQ(afterFirst.size(), ExCommon::GetEnv(L"PATH").size());
    EXPECT_EQ(afterFirst, ExCommon::GetEnv(L"PATH"));
    EXPECT_FALSE(clienttest::Api().Destroy(first));
}
} // namespace

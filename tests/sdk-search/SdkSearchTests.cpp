// Where the optimiser SDK's own dependencies are found, in a host that leaves
// its DLL search as Windows sets it up: beside the SDK, in the folders the
// instance names, in the system folder, and nowhere else. Nothing the tests
// place sits beside this executable, whose folder every search mode takes.

#include "client/ClientTestSupport.h"
#include "common/ExCommon.h"
#include "support/ImportHook.h"
#include "support/SdkSimulator.h"
#include "support/ServerApi.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

using namespace testsupport;

namespace
{
constexpr wchar_t kDependency[] = L"zelnor_dep.dll";

bool Loaded(const wchar_t* name) { return ::GetModuleHandleW(name) != nullptr; }

// A hardened load of the dependency by name alone finds it only in a folder
// that is still added to the process's search.
bool AddedFolderStillSearched()
{
    HMODULE module = ::LoadLibraryExW(kDependency, nullptr, LOAD_LIBRARY_SEARCH_USER_DIRS);
    if (module != nullptr)
    {
        ::FreeLibrary(module);
    }
    return module != nullptr;
}

enum class Host
{
    Server,
    Client,
};

// One instance created and destroyed through the exports; null when the
// creation failed.
void* Create(Host host) { return host == Host::Server ? ServerExports().Create() : clienttest::Api().Create(); }

void Destroy(Host host, void* instance)
{
    if (host == Host::Server)
    {
        ServerExports().Destroy(instance);
    }
    else
    {
        clienttest::Api().Destroy(instance);
    }
}

const wchar_t* Owner(Host host) { return host == Host::Server ? L"BriskoServer" : L"BriskoClient"; }

enum class Place
{
    SdkFolder,
    InstallFolder,
    OtherPathFolder,
    CurrentFolder,
};

// The SDK stand-in that imports a helper library, with that library planted
// in one place only; PATH and the current folder are put back afterwards.
class DependentSdk
{
public:
    DependentSdk(const ScratchFolder& scratch, Place place)
        : m_sdk(scratch), m_savedPath(ExCommon::GetEnv(L"PATH")), m_savedCurrent(CurrentFolder())
    {
        const std::wstring dependent = EnvPath(L"BRISKO_SDK_DEPENDENT");
        EXPECT_TRUE(::CopyFileW(dependent.c_str(), m_sdk.DllPath().c_str(), FALSE)) << ExCommon::ToNarrow(dependent);
        const std::wstring other = scratch / L"elsewhere";
        ::CreateDirectoryW(other.c_str(), nullptr);
        switch (place)
        {
        case Place::SdkFolder: m_planted = m_sdk.Folder(); break;
        case Place::InstallFolder: m_planted = clienttest::InstalledSuite().installFolder; break;
        case Place::OtherPathFolder:
            m_planted = other;
            ::SetEnvironmentVariableW(L"PATH", (other + L";" + m_savedPath).c_str());
            break;
        case Place::CurrentFolder:
            m_planted = other;
            ::SetCurrentDirectoryW(other.c_str());
            break;
        }
        const std::wstring dependency = EnvPath(L"BRISKO_SDK_DEPENDENCY");
        EXPECT_TRUE(::CopyFileW(dependency.c_str(), PlantedCopy().c_str(), FALSE));
    }

    ~DependentSdk()
    {
        ::SetCurrentDirectoryW(m_savedCurrent.c_str());
        ::SetEnvironmentVariableW(L"PATH", m_savedPath.c_str());
        ::DeleteFileW(PlantedCopy().c_str());
    }

    DependentSdk(const DependentSdk&) = delete;
    DependentSdk& operator=(const DependentSdk&) = delete;

    std::wstring PlantedCopy() const { return m_planted + L"\\" + kDependency; }

private:
    static std::wstring CurrentFolder()
    {
        wchar_t folder[MAX_PATH] = {};
        ::GetCurrentDirectoryW(MAX_PATH, folder);
        return folder;
    }

    SdkSimulator m_sdk;
    std::wstring m_savedPath;
    std::wstring m_savedCurrent;
    std::wstring m_planted;
};

// A system without the search update refuses the flags as an invalid
// parameter; only then does the plain load run, through PATH.
HMODULE WINAPI RefuseSearchFlags(LPCWSTR, HANDLE, DWORD)
{
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

TEST(SdkSearch, DependencyIsFoundOnlyWhereTheInstanceSearches)
{
    const struct
    {
        const char* name;
        Host host;
        Place place;
        bool flagsRefused;
        bool loads;
    } cases[] = {
        {"server, SDK folder", Host::Server, Place::SdkFolder, false, true},
        {"client, SDK folder", Host::Client, Place::SdkFolder, false, true},
        {"client, installation folder", Host::Client, Place::InstallFolder, false, true},
        {"server, installation folder (not one of its folders)", Host::Server, Place::InstallFolder, false, false},
        {"server, another folder on PATH", Host::Server, Place::OtherPathFolder, false, false},
        {"client, another folder on PATH", Host::Client, Place::OtherPathFolder, false, false},
        {"server, current folder", Host::Server, Place::CurrentFolder, false, false},
        {"client, current folder", Host::Client, Place::CurrentFolder, false, false},
        {"server, flags refused, SDK folder", Host::Server, Place::SdkFolder, true, true},
        {"client, flags refused, installation folder", Host::Client, Place::InstallFolder, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Loaded(kDependency)) << "an earlier row left the dependency mapped";
        ScratchFolder scratch(L"sdk-search");
        DependentSdk sdk(scratch, c.place);
        LogCapture log(DefaultLogPath(L"sdk_search_tests"));
        std::optional<ImportHook> refuse;
        if (c.flagsRefused)
        {
            refuse.emplace("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&RefuseSearchFlags), BriskoDll());
            ASSERT_TRUE(refuse->Hooked());
        }
        void* instance = Create(c.host);
        refuse.reset();
        EXPECT_EQ(c.loads, instance != nullptr);
        EXPECT_EQ(c.loads, Loaded(kDependency));
        if (!c.loads)
        {
            const std::vector<std::wstring> lines = log.NewLines();
            EXPECT_TRUE(Contains(lines, Tagged(4, std::wstring(Owner(c.host)) + L"::Init : LoadLibrary failed, gle = " +
                                                      std::to_wstring(ERROR_MOD_NOT_FOUND))));
            EXPECT_TRUE(Contains(lines, Tagged(4, std::wstring(Owner(c.host)) +
                                                      L"::Init : the SDK or a library it needs was not found")));
        }
        if (instance != nullptr)
        {
            Destroy(c.host, instance);
        }
        EXPECT_FALSE(Loaded(kDependency));
        EXPECT_FALSE(AddedFolderStillSearched()) << "a folder stayed added to the process's DLL search";
    }
}

// Two instances whose loads overlap: the first to reach the load waits for
// the second to reach it, and the second loads only after the first instance
// has been created, its added folders taken away again. Each finds its
// dependency; neither took the other's folder.
struct OverlappingLoads
{
    static inline std::atomic<int> arrivals{0};
    static inline HANDLE bothArrived = nullptr;
    static inline HANDLE firstCreated = nullptr;
    static inline thread_local int order = 0;
    static inline decltype(&::LoadLibraryExW) original = nullptr;

    static HMODULE WINAPI Load(LPCWSTR name, HANDLE file, DWORD flags)
    {
        if (ExCommon::EndsWith(ExCommon::ToLower(name != nullptr ? name : L""), L"zelnor_api64.dll"))
        {
            order = ++arrivals;
            if (order == 1)
            {
                ::WaitForSingleObject(bothArrived, 60000);
            }
            else
            {
                ::SetEvent(bothArrived);
                ::WaitForSingleObject(firstCreated, 60000);
            }
        }
        return original(name, file, flags);
    }
};

TEST(SdkSearch, TwoInstancesLoadingAtOnceEachFindTheirDependency)
{
    const struct
    {
        const char* name;
        Host first;
        Host second;
        Place place;
    } cases[] = {
        {"two clients, installation folder", Host::Client, Host::Client, Place::InstallFolder},
        {"a server and a client, SDK folder", Host::Server, Host::Client, Place::SdkFolder},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Loaded(kDependency));
        ScratchFolder scratch(L"sdk-overlap");
        DependentSdk sdk(scratch, c.place);
        UniqueHandle bothArrived(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        UniqueHandle firstCreated(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OverlappingLoads::arrivals = 0;
        OverlappingLoads::bothArrived = bothArrived.get();
        OverlappingLoads::firstCreated = firstCreated.get();
        void* instances[2] = {};
        int orders[2] = {};
        {
            ImportHook hook("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&OverlappingLoads::Load),
                            BriskoDll());
            ASSERT_TRUE(hook.Hooked());
            OverlappingLoads::original = reinterpret_cast<decltype(&::LoadLibraryExW)>(hook.Original());
            const Host hosts[2] = {c.first, c.second};
            Thread threads[2];
            for (int i = 0; i < 2; ++i)
            {
                threads[i] = Thread([&, i] {
                    instances[i] = Create(hosts[i]);
                    orders[i] = OverlappingLoads::order;
                    if (orders[i] == 1)
                    {
                        ::SetEvent(firstCreated.get());
                    }
                });
            }
            threads[0].join();
            threads[1].join();
        }
        EXPECT_EQ(2, OverlappingLoads::arrivals.load()) << "the two loads did not overlap";
        EXPECT_EQ(3, orders[0] + orders[1]);
        EXPECT_NE(nullptr, instances[0]);
        EXPECT_NE(nullptr, instances[1]);
        EXPECT_TRUE(Loaded(kDependency));
        Destroy(c.first, instances[0]);
        Destroy(c.second, instances[1]);
        EXPECT_FALSE(Loaded(kDependency));
        EXPECT_FALSE(AddedFolderStillSearched()) << "a folder stayed added to the process's DLL search";
    }
}
} // namespace

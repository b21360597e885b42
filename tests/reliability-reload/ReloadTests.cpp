// A host that loads Brisko.dll only here, by its own path, so that every
// FreeLibrary below is the last one and really unloads the library: what a
// long-lived service does when the suite's updater replaces the file.

#include "reliability-load/RobustnessSupport.h"

#include "client/ClientTestSupport.h"
#include "client/ScanTestSupport.h"
#include "common/Handles.h"
#include "support/ImportHook.h"
#include "support/SdkSimulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
constexpr wchar_t kToken[] = L"tok-reload-5c81e0b7-93fa";
constexpr wchar_t kLoggerKey[] = L"SOFTWARE\\Ardentis\\Logger\\robustness_reload";
constexpr wchar_t kDllBanner[] = L"Logger Started in dll: Module Name[Brisko]";

// Three records, the last at 100%: a scan that goes through every stage.
constexpr char kShortScenario[] = R"({"scan":{"code":0,"progress":[
{"delayMs":1,"category":0,"itemId":101,"current":1,"total":3,"stage":1,"stageCount":1,"repeat":2},
{"delayMs":1,"category":0,"itemId":101,"current":3,"total":3,"stage":1,"stageCount":1}]}})";

std::wstring BriskoPath() { return EnvPath(L"BRISKO_DLL"); }

size_t CountContainingText(const std::wstring& text, const std::wstring& wanted)
{
    size_t count = 0;
    for (size_t at = text.find(wanted); at != std::wstring::npos; at = text.find(wanted, at + wanted.size()))
    {
        ++count;
    }
    return count;
}

class Reload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(nullptr, ::GetModuleHandleW(BriskoPath().c_str()))
            << "this process must not hold Brisko.dll before the test loads it";
        console = std::make_unique<scantest::ControlCentre>(scratch);
        ASSERT_TRUE(console->Ready());
        sdk.SetScenario(kShortScenario);
    }

    void TearDown() override
    {
        if (console)
        {
            EXPECT_EQ(0u, console->Stop());
        }
    }

    // Load, one client that scans once, destroy, free: the library must be
    // gone afterwards and its log free to be renamed by an updater.
    void Cycle(const std::wstring& channel)
    {
        HMODULE module = ::LoadLibraryW(BriskoPath().c_str());
        ASSERT_NE(nullptr, module) << "gle " << ::GetLastError();
        decltype(&::CreateClient) create = nullptr;
        decltype(&::Scan) scan = nullptr;
        decltype(&::DestroyClient) destroy = nullptr;
        ResolveExport(module, "CreateClient", create);
        ResolveExport(module, "Scan", scan);
        ResolveExport(module, "DestroyClient", destroy);
        if (create != nullptr && scan != nullptr && destroy != nullptr)
        {
            const ScanOptions options = scantest::DefaultOptions();
            void* client = create();
            EXPECT_NE(nullptr, client);
            EXPECT_TRUE(scan(client, kToken, channel.c_str(), 3, false, &options));
            EXPECT_FALSE(destroy(client));
        }
        EXPECT_TRUE(::FreeLibrary(module));
        EXPECT_EQ(nullptr, ::GetModuleHandleW(BriskoPath().c_str())) << "Brisko.dll is still mapped";
        ExpectLogRenamable();
    }

    void ExpectLogRenamable() const
    {
        const std::wstring moved = scratch / L"moved.log";
        ASSERT_TRUE(::MoveFileExW(log.c_str(), moved.c_str(), 0)) << "gle " << ::GetLastError();
        EXPECT_TRUE(::MoveFileExW(moved.c_str(), log.c_str(), 0)) << "gle " << ::GetLastError();
    }

    ScratchFolder scratch{L"reload"};
    SdkSimulator sdk{scratch};
    std::unique_ptr<scantest::ControlCentre> console;
    const std::wstring log = DefaultLogPath(L"robustness_reload");
};
} // namespace

TEST_F(Reload, SamePathLoadScanFreeCyclesGiveEverythingBack)
{
    constexpr unsigned kCycles = 50;
    // The heap commits in 64 KiB steps, so one step may show.
    constexpr size_t kPrivateBytesTolerance = 64 * 1024;
    // The first round maps what this process keeps for good (the SDK's system
    // dependencies, the console's queues, the test's own statics).
    Cycle(L"reload-warm");
    const size_t tlsSlotsBefore = robustness::FreeTlsSlots();
    const robustness::Usage before = robustness::Measure();
    for (unsigned n = 0; n < kCycles && !HasFatalFailure(); ++n)
    {
        Cycle(L"reload-" + std::to_wstring(n));
    }
    const robustness::Growth growth = robustness::ExpectNoGrowthSince(before, kPrivateBytesTolerance);
    const size_t tlsSlotsAfter = robustness::FreeTlsSlots();
    EXPECT_EQ(tlsSlotsBefore, tlsSlotsAfter);
    const size_t tlsSlotsLost = tlsSlotsBefore > tlsSlotsAfter ? tlsSlotsBefore - tlsSlotsAfter : 0;
    robustness::Summarise("reliability: reloads: " + std::to_string(kCycles) +
                          " load-scan-free cycles of Brisko.dll from one path, unmapped after each, " + growth.Text() +
                          ", " + std::to_string(tlsSlotsLost) + " TLS slots lost");
}

// The logger reads its level once, when it starts; a library that really
// unloads starts a fresh logger on the next load, with the level set since.
TEST_F(Reload, NextLoadReadsTheLoggerLevelAfresh)
{
    DWORD saved = 0;
    const bool hadLevel = ReadRegistryDword(kLoggerKey, L"level", saved);
    WriteRegistryDword(kLoggerKey, L"level", 5);
    const size_t quiet = CountContainingText(ReadUtf16File(log), kDllBanner);
    Cycle(L"reload-level-5");
    EXPECT_EQ(quiet, CountContainingText(ReadUtf16File(log), kDllBanner)) << "level 5 must hide the banner";

    WriteRegistryDword(kLoggerKey, L"level", 1);
    Cycle(L"reload-level-1");
    EXPECT_EQ(quiet + 1, CountContainingText(ReadUtf16File(log), kDllBanner))
        << "the second load kept the level of the first";

    WriteRegistryDword(kLoggerKey, L"level", hadLevel ? saved : 2);
}

namespace
{
// Every TLS slot of the process, taken for the object's life.
class AllTlsSlotsTaken
{
public:
    AllTlsSlotsTaken()
    {
        for (DWORD slot = ::TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = ::TlsAlloc())
        {
            m_taken.push_back(slot);
        }
    }
    ~AllTlsSlotsTaken()
    {
        for (DWORD slot : m_taken)
        {
            ::TlsFree(slot);
        }
    }
    AllTlsSlotsTaken(const AllTlsSlotsTaken&) = delete;
    AllTlsSlotsTaken& operator=(const AllTlsSlotsTaken&) = delete;

    size_t Count() const { return m_taken.size(); }

private:
    std::vector<DWORD> m_taken;
};

// Without a slot of its own for each thread's exception state the library
// would have threads share one; it refuses to load instead, and leaves
// nothing mapped behind.
TEST(ReloadRuntime, LoadFailsCleanlyWithEveryTlsSlotTaken)
{
    ASSERT_EQ(nullptr, ::GetModuleHandleW(BriskoPath().c_str()));
    {
        AllTlsSlotsTaken slots;
        ASSERT_GT(slots.Count(), 0u);
        HMODULE refused = ::LoadLibraryW(BriskoPath().c_str());
        const DWORD error = ::GetLastError();
        EXPECT_EQ(nullptr, refused) << "loaded without a TLS slot";
        if (refused != nullptr)
        {
            ::FreeLibrary(refused);
        }
        else
        {
            EXPECT_EQ(static_cast<DWORD>(ERROR_DLL_INIT_FAILED), error);
        }
        EXPECT_EQ(nullptr, ::GetModuleHandleW(BriskoPath().c_str())) << "a refused load left the library mapped";
    }
    HMODULE module = ::LoadLibraryW(BriskoPath().c_str());
    EXPECT_NE(nullptr, module) << "gle " << ::GetLastError();
    if (module != nullptr)
    {
        EXPECT_TRUE(::FreeLibrary(module));
    }
}

constexpr wchar_t kChildMarker[] = L"BRISKO_RELOAD_CHILD_MARKER";
constexpr size_t kHugeAllocation = 1u << 20;

// Allocations of the library under test: the process heap refuses every
// block, malloc refuses the huge ones.
struct ScarceMemory
{
    static inline decltype(&::malloc) original = nullptr;

    static LPVOID WINAPI NoHeapBlock(HANDLE, DWORD, SIZE_T) { return nullptr; }
    static void* NoHugeBlock(size_t size) { return size >= kHugeAllocation ? nullptr : original(size); }
};

struct ReleaseCall
{
    decltype(&::ReleaseSessionToken) release = nullptr;
    void* server = nullptr;
    const wchar_t* token = nullptr;
    bool returned = false;
};

DWORD WINAPI CallRelease(void* parameter)
{
    auto* call = static_cast<ReleaseCall*>(parameter);
    call->release(call->server, call->token);
    call->returned = true;
    return 0;
}

// Run as a child process by the test below: a fresh thread whose exception
// state cannot be allocated throws inside the library (a copy of a huge
// token that cannot be made). The process must end there; had it lived on, it
// leaves the marker file.
TEST(ReloadRuntime, ChildThreadWithoutItsExceptionState)
{
    const std::wstring marker = EnvPath(kChildMarker);
    if (marker.empty())
    {
        GTEST_SKIP() << "run as a child process by ThreadWithoutRoomForItsExceptionStateEndsTheProcess";
    }
    ScratchFolder scratch(L"reload-child");
    SdkSimulator sdk(scratch);
    HMODULE module = ::LoadLibraryW(BriskoPath().c_str());
    ASSERT_NE(nullptr, module);
    decltype(&::CreateServer) create = nullptr;
    ReleaseCall call;
    ResolveExport(module, "CreateServer", create);
    ResolveExport(module, "ReleaseSessionToken", call.release);
    ASSERT_TRUE(create != nullptr && call.release != nullptr);
    call.server = create();
    ASSERT_NE(nullptr, call.server);
    const std::wstring huge(kHugeAllocation, L'x');
    call.token = huge.c_str();

    ImportHook heap("kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&ScarceMemory::NoHeapBlock), module);
    ImportHook malloc("msvcrt.dll", "malloc", reinterpret_cast<void*>(&ScarceMemory::NoHugeBlock), module);
    ASSERT_TRUE(heap.Hooked() && malloc.Hooked());
    ScarceMemory::original = reinterpret_cast<decltype(&::malloc)>(malloc.Original());
    UniqueHandle thread(::CreateThread(nullptr, 0, &CallRelease, &call, 0, nullptr));
    ASSERT_TRUE(thread);
    ::WaitForSingleObject(thread.get(), INFINITE);
    WriteFileBytes(marker, call.returned ? "returned" : "thread ended");
}

TEST(ReloadRuntime, ThreadWithoutRoomForItsExceptionStateEndsTheProcess)
{
    ScratchFolder scratch(L"reload-parent");
    const std::wstring marker = scratch / L"survived.txt";
    ASSERT_TRUE(::SetEnvironmentVariableW(kChildMarker, marker.c_str()));
    const std::wstring self = ModuleFolder() + L"\\robustness_reload.exe";
    const DWORD code = RunProcess(Quote(self) + L" --gtest_filter=ReloadRuntime.ChildThreadWithoutItsExceptionState");
    ::SetEnvironmentVariableW(kChildMarker, nullptr);
    EXPECT_FALSE(::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES)
        << "the child lived on: " << ReadFileBytes(marker);
    EXPECT_NE(0u, code);
    EXPECT_NE(0xFFFFFFFFu, code) << "the child did not start or did not end";
}
} // namespace

/*
 * Exercises the ResourceMgr singleton, which loads JSON files of text keys into one table that
 * GetString reads regardless of key letter case. Each load copies the file under a temporary name
 * in %TEMP% while holding a machine-wide mutex, tries a failed copy once more after a pause, logs
 * each outcome and leaves no copy; the tests check those log lines, timing bounds and the empty
 * temp folder. Helper classes play a peer that holds or abandons the mutex, hook the load's wait
 * so the peer acts while the load waits, and run reader threads during loads and DeInit calls. The
 * last tests set HKLM values for install folder and language and check the path AddBriskoResource
 * builds.
 */
#include "config/ResourceMgr.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "common/Locks.h"
#include "config/InstallFolders.h"
#include "json/JsonTestSupport.h"

#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwctype>
#include <optional>
#include <string>
#include "support/TestThread.h"
#include <vector>

using namespace jsontest;
using testsupport::ScratchFolder;
using testsupport::WriteFileBytes;

namespace
{
constexpr wchar_t kFileMutex[] = L"Global\\VelmoraResourceMgr.mtx";

// Varies the letter case of paths and keys to show that lookups and the loaded-file record ignore
// it.
std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
    {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

// Opens the existing mutex and creates none, so the handle is null until ResourceMgr has made it;
// that is why the mutex tests call Mgr() first.
UniqueHandle OpenFileMutex()
{
    return UniqueHandle(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kFileMutex));
}

// Every test starts and ends with an empty table, %TEMP% pointed at a folder
// of its own so that leftover copies show.
class ResourceTest : public JsonFileTest
{
protected:
    void SetUp() override
    {
        JsonFileTest::SetUp();
        // The singleton outlives each test, so its table and record of loaded files are emptied
        // here and in TearDown.
        Mgr().DeInit();
    }

    void TearDown() override { Mgr().DeInit(); }

    static ResourceMgr& Mgr() { return ResourceMgr::Instance(); }

    std::wstring Write(const std::wstring& name, const std::string& bytes) const
    {
        const std::wstring path = m_files / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    // Copies made by Load start with this prefix; TemporaryNames lists the candidate names from
    // it.
    std::wstring CopyPrefix() const { return m_temp.Path() + L"\\ResourceMgr."; }
};

TEST_F(ResourceTest, TextsAreFoundWhateverTheLetterCaseOfTheirKeys)
{
    const std::wstring first = Write(L"first.json", "{\"JID_InitScan\":\"Initialising Scan\",\"jid_scanaborted\":"
                                                    "\"Scan ABORTED\",\"JID_Count\":5,\"JID_Cafe\":\"Caf\xC3\xA9\"}");
    ASSERT_TRUE(Mgr().Load(first));
    // A number value yields no text, like an absent or empty key, and UTF-8 text comes back as the
    // matching wide characters.
    const struct
    {
        const wchar_t* key;
        std::wstring text;
    } cases[] = {
        {L"JID_InitScan", L"Initialising Scan"},
        {L"jid_initscan", L"Initialising Scan"},
        {L"JID_INITSCAN", L"Initialising Scan"},
        {L"JID_ScanAborted", L"Scan ABORTED"},
        {L"jid_cafe", L"Caf\u00e9"},
        {L"JID_Count", L""},
        {L"JID_Absent", L""},
        {L"", L""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, Mgr().GetString(c.key)) << c.key;
    }

    // A later file adds its texts; a key already present takes the new text.
    const std::wstring second = Write(L"second.json", "{\"JID_INITSCAN\":\"Preparing\",\"JID_New\":\"New\"}");
    ASSERT_TRUE(Mgr().Load(second));
    EXPECT_EQ(L"Preparing", Mgr().GetString(L"JID_InitScan"));
    EXPECT_EQ(L"New", Mgr().GetString(L"jid_new"));
    EXPECT_EQ(L"Scan ABORTED", Mgr().GetString(L"JID_ScanAborted"));
    // The temporary copy made for each load is gone again.
    EXPECT_TRUE(TempContent().empty());
}

TEST_F(ResourceTest, ByteOrderMarkIsSkipped)
{
    const std::wstring path = Write(L"bom.json", "\xEF\xBB\xBF{\"JID_Bom\":\"Gr\xC3\xBC\xC3\x9F"
                                                 "e\"}");
    EXPECT_TRUE(Mgr().Load(path));
    EXPECT_EQ(L"Gr\u00fc\u00dfe", Mgr().GetString(L"JID_BOM"));
}

TEST_F(ResourceTest, FileIsReadOnceWhateverTheLetterCaseOfItsPathUntilDeInit)
{
    const std::wstring path = Write(L"once.json", "{\"JID_Text\":\"first\"}");
    ASSERT_TRUE(Mgr().Load(path));
    WriteFileBytes(path, "{\"JID_Text\":\"second\",\"JID_Other\":\"other\"}");

    // Same file, other letter case: not read again, so the rewritten content stays unseen until
    // DeInit.
    EXPECT_TRUE(Mgr().Load(Upper(path)));
    EXPECT_TRUE(Mgr().Load(path));
    EXPECT_EQ(L"first", Mgr().GetString(L"JID_Text"));
    EXPECT_EQ(L"", Mgr().GetString(L"JID_Other"));
    std::vector<std::wstring> lines = NewLogLines();
    EXPECT_EQ(1u, CountContaining(lines, L"JsonHelper Load - File "));
    EXPECT_EQ(1u, CountLines(lines, 3, L"ResourceMgr::Load - File already proceedded: " + Upper(path)));
    EXPECT_EQ(1u, CountLines(lines, 3, L"ResourceMgr::Load - File already proceedded: " + path));

    // Only lines written after this point are counted.
    testsupport::LogCapture log(Logger::Instance().LogPath());
    EXPECT_TRUE(Mgr().DeInit());
    EXPECT_EQ(1u, CountLines(log.NewLines(), 6, L"ResourceMgr::DeInit - invoked"));
    EXPECT_EQ(L"", Mgr().GetString(L"JID_Text"));
    // DeInit on an empty table also reports success.
    EXPECT_TRUE(Mgr().DeInit()) << "an empty table";

    ASSERT_TRUE(Mgr().Load(path)) << "read again after DeInit";
    EXPECT_EQ(L"second", Mgr().GetString(L"jid_text"));
    EXPECT_EQ(L"other", Mgr().GetString(L"jid_other"));
    EXPECT_TRUE(TempContent().empty());
}

TEST_F(ResourceTest, UnusableFilesFailKeepTheTableAndLeaveNoCopy)
{
    ASSERT_TRUE(Mgr().Load(Write(L"base.json", "{\"JID_Keep\":\"kept\"}")));
    const std::wstring folder = m_files / L"folder.json";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));

    // A missing file logs at level 3, unparsable content at level 4; the million open braces and
    // the 100000 nested brackets inside a member must also end as a failed load.
    const struct
    {
        const char* name;
        std::optional<std::string> bytes;
        int level;
        std::wstring message;
    } cases[] = {
        {"missing", std::nullopt, 3, L"ResourceMgr::Load - File does not exist : "},
        {"empty", "", 4, L"ResourceMgr - Failed to load "},
        {"malformed", "{\"JID_A\":\"a\"", 4, L"ResourceMgr - Failed to load "},
        {"not an object", "[\"JID_A\",\"a\"]", 4, L"ResourceMgr - Failed to load "},
        {"a million open levels", std::string(1000000, '{'), 4, L"ResourceMgr - Failed to load "},
        {"deep inside a member",
         "{\"JID_A\":\"a\",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 4,
         L"ResourceMgr - Failed to load "},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name.
        const std::wstring path = m_files / (L"case" + std::to_wstring(index++) + L".json");
        if (c.bytes)
        {
            WriteFileBytes(path, *c.bytes);
        }
        testsupport::LogCapture log(Logger::Instance().LogPath());
        EXPECT_FALSE(Mgr().Load(path));
        EXPECT_EQ(1u, CountLines(log.NewLines(), c.level, c.message + path));
        EXPECT_EQ(L"kept", Mgr().GetString(L"JID_Keep"));
        EXPECT_EQ(L"", Mgr().GetString(L"JID_A"));
        EXPECT_TRUE(TempContent().empty());

        // A failed file is not recorded: once repaired it loads.
        WriteFileBytes(path, "{\"JID_A\":\"repaired\"}");
        EXPECT_TRUE(Mgr().Load(path));
        EXPECT_EQ(L"repaired", Mgr().GetString(L"JID_A"));
        // Emptied and reloaded with the base file only, so the next case starts with JID_Keep and
        // no JID_A.
        Mgr().DeInit();
        ASSERT_TRUE(Mgr().Load(m_files / L"base.json"));
    }

    // A folder, even one named .json, is reported as a missing file.
    EXPECT_FALSE(Mgr().Load(folder)) << "a folder is no file";
    EXPECT_EQ(1u, CountLines(NewLogLines(), 3, L"ResourceMgr::Load - File does not exist : " + folder));
}

TEST_F(ResourceTest, CopyThatFailsTwiceFailsTheLoad)
{
    const std::wstring path = Write(L"locked.json", "{\"JID_Text\":\"text\"}");
    std::optional<FileLock> lock;
    lock.emplace(path);
    ASSERT_TRUE(lock->Held());

    // Fixes the random part of the copy's name so TemporaryNames can list every name possible
    // between before and after; the counts add up over all of them because which one was used is
    // unknown.
    const FixedRandom random(21);
    const long long before = Now();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Mgr().Load(path));
    // The pause between the first copy and the retry must have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950)) << "the pause between";
    const long long after = Now();

    const std::vector<std::wstring> lines = NewLogLines();
    size_t first = 0;
    size_t retry = 0;
    for (const std::wstring& copy : TemporaryNames(CopyPrefix(), before, after, random.Value()))
    {
        // Error 32 is the Windows sharing violation the held FileLock causes; dwLockRes = 0 shows
        // the mutex wait succeeded at once.
        const std::wstring files = L"Failed to copy file " + path + L" into " + copy + L" . Error=32";
        first += CountLines(lines, 3, L"ResourceMgr - Load - " + files + L", dwLockRes = 0");
        retry += CountLines(lines, 4, L"ResourceMgr - Load Retry - " + files);
    }
    EXPECT_EQ(1u, first);
    EXPECT_EQ(1u, retry);
    EXPECT_EQ(L"", Mgr().GetString(L"JID_Text"));
    EXPECT_TRUE(TempContent().empty());

    // Dropping the lock lets the file be copied; a failed load must not have recorded the path as
    // loaded.
    lock.reset();
    EXPECT_TRUE(Mgr().Load(path)) << "not recorded as loaded";
    EXPECT_EQ(L"text", Mgr().GetString(L"JID_Text"));
}

// Files laid where the copy's names fall are never copied into: with every
// name taken the load fails, keeps them as they were and can be tried again.
TEST_F(ResourceTest, LoadFailsWhenEveryCopyNameIsTaken)
{
    const std::wstring path = Write(L"taken.json", "{\"JID_Text\":\"text\"}");
    std::optional<FixedRandom> random;
    random.emplace(777);
    const long long now = Now();
    // All names Load could pick within the next three time units under this fixed random value.
    const std::vector<std::wstring> theirs = TemporaryNames(CopyPrefix(), now, now + 3, random->Value());
    for (const std::wstring& name : theirs)
    {
        WriteFileBytes(name, "theirs");
    }

    EXPECT_FALSE(Mgr().Load(path));

    EXPECT_EQ(L"", Mgr().GetString(L"JID_Text"));
    for (const std::wstring& name : theirs)
    {
        EXPECT_EQ("theirs", testsupport::ReadFileBytes(name));
        ::DeleteFileW(name.c_str());
    }
    // Error 80 is the Windows code for a file that already exists: Load refuses every taken name
    // instead of writing into it.
    EXPECT_EQ(1u, CountLines(NewLogLines(), 4,
                             L"ResourceMgr - Load - failed to create a temporary file " + CopyPrefix() + L"* for " +
                                 path + L" . Error=80"));
    // Restores normal randomness, so the next load finds a free name.
    random.reset();
    EXPECT_TRUE(Mgr().Load(path)) << "not recorded as loaded";
    EXPECT_TRUE(TempContent().empty());
}

TEST_F(ResourceTest, CopyOfAReadOnlyFileIsStillRemoved)
{
    const std::wstring path = Write(L"readonly.json", "{\"JID_Text\":\"text\"}");
    // The copy may carry the read-only attribute; deleting it must still succeed, and no deletion
    // failure may be logged.
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(Mgr().Load(path));
    EXPECT_EQ(L"text", Mgr().GetString(L"JID_Text"));
    EXPECT_TRUE(TempContent().empty());
    EXPECT_EQ(0u, CountContaining(NewLogLines(), L"failed to delete"));
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The file mutex ----------------------------------------------------------

TEST_F(ResourceTest, FileMutexIsMachineWideWithANullDacl)
{
    // Creating the instance creates the mutex, so the open below can succeed; READ_CONTROL is
    // needed to read its DACL.
    Mgr();
    UniqueHandle mutex(::OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, kFileMutex));
    ASSERT_TRUE(mutex) << "error " << ::GetLastError();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              ::GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor));
    // Frees the descriptor from GetSecurityInfo when the test ends.
    UniqueLocalMemory owner(descriptor);
    // Present and null: every account gets full access. Without one at all
    // the object would carry its creator's default DACL.
    BOOL present = FALSE;
    // Set opposite to what is expected, so the checks prove GetSecurityDescriptorDacl wrote both
    // outputs.
    BOOL defaulted = TRUE;
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(nullptr, dacl);
}

// A peer process holding the file mutex, played by a thread: ownership of a
// mutex belongs to a thread, so the wait in Load is the same.
class MutexHolder
{
public:
    // Release gives the mutex up once the action returns; KeepUntilReleased holds it until
    // Release() or 60 s; Abandon lets the thread end while owning it.
    enum class Then
    {
        Release,
        KeepUntilReleased,
        Abandon,
    };

    MutexHolder() = default;
    ~MutexHolder()
    {
        // Frees a thread kept in KeepUntilReleased before the join, which would otherwise last up
        // to 60 s.
        Release();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    // Returns once the mutex is held; the thread then runs `whileHeld`.
    template <typename Action> bool Start(Then then, Action whileHeld)
    {
        m_thread = testsupport::Thread([this, then, whileHeld] { Run(then, whileHeld); });
        // False when the thread has not taken the mutex within 10 s.
        const bool held = ::WaitForSingleObject(m_held.get(), 10000) == WAIT_OBJECT_0;
        // For Abandon the thread is joined, so it has ended owning the mutex before Start returns
        // and the next wait on it sees it abandoned.
        if (then == Then::Abandon && m_thread.joinable())
        {
            m_thread.join();
        }
        return held;
    }

    void Release() { ::SetEvent(m_release.get()); }

private:
    template <typename Action> void Run(Then then, Action whileHeld)
    {
        UniqueHandle mutex = OpenFileMutex();
        if (then == Then::Abandon)
        {
            // The thread ends owning it.
            if (::WaitForSingleObject(mutex.get(), 10000) == WAIT_OBJECT_0)
            {
                ::SetEvent(m_held.get());
            }
            return;
        }
        // Waits up to 10 s; with no ownership nothing is signalled and Start reports failure.
        MutexLock lock(mutex.get(), 10000);
        if (!lock.Owned())
        {
            return;
        }
        ::SetEvent(m_held.get());
        whileHeld();
        if (then == Then::KeepUntilReleased)
        {
            ::WaitForSingleObject(m_release.get(), 60000);
        }
    }

    // Both events are manual-reset, so a signal stays set for any later wait.
    UniqueHandle m_held{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle m_release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    testsupport::Thread m_thread;
};

// Signals when the load starts its bounded wait for the file mutex, so that
// a peer acts while the load is waiting, not after a guessed delay.
class LoadWaitSignal
{
public:
    // The hook is a plain function with no object, so it finds the event through this static.
    LoadWaitSignal() { s_waiting = m_waiting.get(); }
    ~LoadWaitSignal() { s_waiting = nullptr; }
    LoadWaitSignal(const LoadWaitSignal&) = delete;
    LoadWaitSignal& operator=(const LoadWaitSignal&) = delete;

    bool Hooked() const { return m_hook.Hooked(); }
    // Bounded, so that a load that never waits fails the test instead of hanging it.
    void Wait() const { ::WaitForSingleObjectEx(m_waiting.get(), 60000, FALSE); }

private:
    // Installed in place of WaitForSingleObject. Only a wait whose timeout equals
    // kFileMutexWaitMs, the load's wait for the file mutex, signals; other waits just pass
    // through.
    static DWORD WINAPI SignallingWait(HANDLE handle, DWORD timeoutMs)
    {
        HANDLE waiting = s_waiting.load();
        if (timeoutMs == ResourceMgr::kFileMutexWaitMs && waiting != nullptr)
        {
            ::SetEvent(waiting);
        }
        // Not ::WaitForSingleObject: from this executable that is the hooked slot.
        return ::WaitForSingleObjectEx(handle, timeoutMs, FALSE);
    }

    UniqueHandle m_waiting{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Declared after the event, so the event exists before the hook goes in, and the hook comes
    // out before the event is closed.
    testsupport::ImportHook m_hook{"kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&SignallingWait)};
    // Cleared by the destructor, so a hooked wait after it signals nothing.
    static inline std::atomic<HANDLE> s_waiting{nullptr};
};

// Several threads keep asking for one text while a load runs; each answer
// must be either no text or the text the load brought.
class Readers
{
public:
    Readers(const wchar_t* key, std::wstring expected) : m_key(key), m_expected(std::move(expected))
    {
        for (int i = 0; i < 4; ++i)
        {
            m_threads.emplace_back([this, i] { Run(i); });
        }
    }

    ~Readers() { Stop(); }

    void Stop()
    {
        m_stop = true;
        for (testsupport::Thread& thread : m_threads)
        {
            if (thread.joinable())
            {
                thread.join();
            }
        }
    }

    int Wrong() const { return m_wrong.load(); }

private:
    void Run(int index)
    {
        // Even-numbered threads ask with the key as given, odd ones in upper case.
        const std::wstring key = index % 2 == 0 ? m_key : Upper(m_key);
        while (!m_stop)
        {
            const std::wstring text = ResourceMgr::Instance().GetString(key);
            // No text is acceptable while the load has not finished; any other text counts as
            // wrong.
            if (!text.empty() && text != m_expected)
            {
                ++m_wrong;
            }
        }
    }

    std::wstring m_key;
    std::wstring m_expected;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_wrong{0};
    std::vector<testsupport::Thread> m_threads;
};

TEST_F(ResourceTest, LoadCopiesOnlyOnceAPeerHasReleasedTheMutex)
{
    Mgr();
    const std::wstring path = Write(L"replaced.json", "{\"JID_Text\":\"before\"}");
    // Only "after" counts as right, so a reader seeing the old file's text shows the old file was
    // loaded.
    Readers readers(L"jid_text", L"after");
    LoadWaitSignal loadWaits;
    ASSERT_TRUE(loadWaits.Hooked());
    MutexHolder peer;
    // The peer replaces the file while it holds the mutex, as an installer
    // would, once the load waits for it; a load that did not wait would read
    // the old file.
    ASSERT_TRUE(peer.Start(MutexHolder::Then::Release,
                           [&]
                           {
                               loadWaits.Wait();
                               WriteFileBytes(path, "{\"JID_Text\":\"after\"}");
                           }));

    EXPECT_TRUE(Mgr().Load(path));
    EXPECT_EQ(L"after", Mgr().GetString(L"JID_TEXT"));
    readers.Stop();
    EXPECT_EQ(0, readers.Wrong());
    EXPECT_EQ(0u, CountContaining(NewLogLines(), L"Failed to copy"));
    EXPECT_TRUE(TempContent().empty());
}

TEST_F(ResourceTest, PeerThatKeepsTheMutexDelaysEachCopyOnlyUpToTheBound)
{
    Mgr();
    const std::wstring path = Write(L"kept.json", "{\"JID_Text\":\"text\"}");
    MutexHolder peer;
    // Holds the mutex until the holder is destroyed, past both waits of the load.
    ASSERT_TRUE(peer.Start(MutexHolder::Then::KeepUntilReleased, [] {}));
    // The first copy, made when the wait runs out, meets a locked file; the
    // second, after the pause and another full wait, succeeds.
    FileLock lock(path);
    ASSERT_TRUE(lock.Held());
    // The lock is dropped during the pause of this length, so the second copy succeeds.
    lock.ReleaseAtRetryPause(ResourceMgr::kCopyRetryPauseMs);
    ASSERT_TRUE(lock.PauseHooked());
    Readers readers(L"JID_Text", L"text");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Mgr().Load(path));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Two full mutex waits plus nearly the whole pause between the copies.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * ResourceMgr::kFileMutexWaitMs + 900));
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_EQ(L"text", Mgr().GetString(L"jid_text"));
    readers.Stop();
    EXPECT_EQ(0, readers.Wrong());

    const std::vector<std::wstring> lines = NewLogLines();
    EXPECT_EQ(1u, CountContaining(lines, L"ResourceMgr - Load - Failed to copy file " + path));
    // 258 is WAIT_TIMEOUT: the first copy went ahead after the wait ran out.
    EXPECT_EQ(1u, CountContaining(lines, L" . Error=32, dwLockRes = 258"));
    // The second copy succeeded, so no retry failure is logged.
    EXPECT_EQ(0u, CountContaining(lines, L"Load Retry"));
}

TEST_F(ResourceTest, MutexLeftByADeadPeerCountsAsTaken)
{
    Mgr();
    const std::wstring path = Write(L"abandoned.json", "{\"JID_Text\":\"text\"}");
    MutexHolder peer;
    ASSERT_TRUE(peer.Start(MutexHolder::Then::Abandon, [] {}));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Mgr().Load(path));
    // An abandoned mutex is handed to the next waiter at once, so the load must not sit out its
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(ResourceMgr::kFileMutexWaitMs))
        << "an abandoned mutex is taken, not waited out";
    EXPECT_EQ(L"text", Mgr().GetString(L"JID_Text"));

    // Load released it again: another thread takes it at once.
    bool taken = false;
    testsupport::Thread other(
        [&]
        {
            UniqueHandle mutex = OpenFileMutex();
            // A zero timeout: taking it succeeds only if Load gave the mutex back.
            MutexLock lock(mutex.get(), 0);
            taken = lock.Owned();
        });
    other.join();
    EXPECT_TRUE(taken);
}

// The copy-failure line tells a crashed peer (128) from a free mutex (0).
TEST_F(ResourceTest, CopyFailureAfterADeadPeerSaysTheMutexWasAbandoned)
{
    Mgr();
    const std::wstring path = Write(L"abandoned-locked.json", "{\"JID_Text\":\"text\"}");
    MutexHolder peer;
    ASSERT_TRUE(peer.Start(MutexHolder::Then::Abandon, [] {}));
    FileLock lock(path);
    ASSERT_TRUE(lock.Held());
    lock.ReleaseAtRetryPause(ResourceMgr::kCopyRetryPauseMs);
    ASSERT_TRUE(lock.PauseHooked());

    EXPECT_TRUE(Mgr().Load(path));

    const std::vector<std::wstring> lines = NewLogLines();
    EXPECT_EQ(1u, CountContaining(lines, L"ResourceMgr - Load - Failed to copy file " + path));
    // 128 is WAIT_ABANDONED, logged with the failed first copy.
    EXPECT_EQ(1u, CountContaining(lines, L" . Error=32, dwLockRes = 128"));
    EXPECT_EQ(0u, CountContaining(lines, L"Load Retry"));
}

// Long enough to live on the heap, so that a reader racing a clear would
// meet freed or reused memory.
std::string TextOf(int i)
{
    return "display text number " + std::to_string(i) + " of the resource table";
}

TEST_F(ResourceTest, ReadersDuringLoadsAndDeInitsSeeNothingOrTheRightText)
{
    constexpr int kKeys = 1000;
    std::string json = "{";
    for (int i = 0; i < kKeys; ++i)
    {
        json += (i == 0 ? "\"JID_K" : ",\"JID_K") + std::to_string(i) + "\":\"" + TextOf(i) + "\"";
    }
    const std::wstring path = Write(L"many.json", json + "}");

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<testsupport::Thread> readers;
    for (int r = 0; r < 4; ++r)
    {
        readers.emplace_back(
            [&, r]
            {
                // Each reader starts at its own key and steps by 7 modulo 1000, alternating the
                // key's letter case; any text it gets must be exactly that key's.
                for (int i = r; !stop; i = (i + 7) % kKeys)
                {
                    const std::wstring key = (i % 2 == 0 ? L"jid_k" : L"JID_K") + std::to_wstring(i);
                    const std::wstring text = Mgr().GetString(key);
                    if (!text.empty() && text != ExCommon::ToWide(TextOf(i)))
                    {
                        ++wrong;
                    }
                }
            });
    }
    // A hundred rounds of filling and emptying the table while the readers run.
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        EXPECT_TRUE(Mgr().Load(path));
        EXPECT_TRUE(Mgr().DeInit());
    }
    EXPECT_TRUE(Mgr().Load(path));
    stop = true;
    for (testsupport::Thread& reader : readers)
    {
        reader.join();
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(ExCommon::ToWide(TextOf(kKeys - 1)), Mgr().GetString(L"JID_K" + std::to_wstring(kKeys - 1)));
    EXPECT_TRUE(TempContent().empty());
}

// The client's own resource file ------------------------------------------

bool OpenKey(const std::wstring& subkey, UniqueRegKey& key)
{
    // Opens an HKLM subkey for reading; key receives the handle.
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// One HKLM string value owned by a test: absent at the start, put back as it
// was afterwards. Only a product key the test had to create is removed again,
// and only when it is empty; the suite key holds other settings.
class ScopedValue
{
public:
    ScopedValue(std::wstring subkey, std::wstring name, bool mayRemoveKey)
        : m_subkey(std::move(subkey)), m_name(std::move(name))
    {
        UniqueRegKey key;
        // The key counts as created by the test only when removal is allowed and the key is absent
        // now.
        m_createdKey = mayRemoveKey && !OpenKey(m_subkey, key);
        DWORD bytes = 0;
        // First call reads the size, second the data; the vector is trimmed to the bytes actually
        // returned.
        if (key && ::RegQueryValueExW(key.get(), m_name.c_str(), nullptr, &m_type, nullptr, &bytes) == ERROR_SUCCESS)
        {
            m_former.resize(bytes);
            m_hadValue = ::RegQueryValueExW(key.get(), m_name.c_str(), nullptr, &m_type, m_former.data(), &bytes) ==
                         ERROR_SUCCESS;
            m_former.resize(bytes);
        }
        // The test starts without the value.
        Remove();
    }

    ~ScopedValue()
    {
        if (m_hadValue)
        {
            Set(m_type, m_former.data(), static_cast<DWORD>(m_former.size()));
        }
        else
        {
            Remove();
        }
        UniqueRegKey key;
        DWORD subkeys = 0;
        DWORD values = 0;
        // The key goes only when the test created it and it ends with no subkeys and no values.
        if (m_createdKey && OpenKey(m_subkey, key) &&
            ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
            subkeys == 0 && values == 0)
        {
            // The handle is closed before the key is deleted.
            key.reset();
            ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_subkey.c_str());
        }
    }

    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

    void SetString(const std::wstring& text) const
    {
        // The byte count covers the terminating null, two bytes per wchar_t.
        Set(REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>((text.size() + 1) * 2));
    }

    void Remove() const
    {
        UniqueRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        {
            ::RegDeleteValueW(key.get(), m_name.c_str());
        }
    }

private:
    void Set(DWORD type, const BYTE* data, DWORD bytes) const
    {
        UniqueRegKey key;
        // Creates the key when missing; a failure ends the calling function through ASSERT_EQ.
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                   nullptr, key.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), m_name.c_str(), 0, type, data, bytes));
    }

    std::wstring m_subkey;
    std::wstring m_name;
    bool m_createdKey = false;
    bool m_hadValue = false;
    DWORD m_type = REG_NONE;
    std::vector<BYTE> m_former;
};

class BriskoResourceTest : public ResourceTest
{
protected:
    void SetUp() override
    {
        ResourceTest::SetUp();
        ResetFolderCache();
    }

    void TearDown() override
    {
        ResourceTest::TearDown();
        ResetFolderCache();
    }

    void Configure(const std::wstring& install, const std::optional<std::wstring>& language)
    {
        ResetFolderCache();
        m_install.SetString(install);
        if (language)
        {
            m_language.SetString(*language);
        }
        else
        {
            m_language.Remove();
        }
    }

    ScopedValue m_install{L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", true};
    ScopedValue m_language{L"SOFTWARE\\Ardentis", L"Lang", false};
};

TEST_F(BriskoResourceTest, PathIsTheBriskoFolderThenTheLanguage)
{
    // Each case loads a file that does not exist, so the logged missing path shows the path
    // AddBriskoResource built.
    const std::wstring folder = m_files.Path();
    const struct
    {
        const char* name;
        std::wstring install;
        std::optional<std::wstring> language;
        std::wstring path;
    } cases[] = {
        {"language", folder, L"zz", folder + L"\\zz\\resource.json"},
        {"install path ends in a backslash", folder + L"\\", L"zz", folder + L"\\zz\\resource.json"},
        {"empty language", folder, L"", folder + L"\\resource.json"},
        {"no language", folder, std::nullopt, folder + L"\\resource.json"},
        {"drive only", L"Q:", L"zz", L"Q:zz\\resource.json"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Configure(c.install, c.language);
        testsupport::LogCapture log(Logger::Instance().LogPath());
        EXPECT_FALSE(Mgr().AddBriskoResource());
        const std::vector<std::wstring> lines = log.NewLines();
        EXPECT_EQ(1u, CountLines(lines, 6, L"ResourceMgr::AddBriskoResource - invoked"));
        EXPECT_EQ(1u, CountLines(lines, 3, L"ResourceMgr::Load - File does not exist : " + c.path));
    }
}

TEST_F(BriskoResourceTest, TextsOfTheSuiteLanguageAreLoaded)
{
    // Both files exist, so the language alone decides which one is read.
    ASSERT_TRUE(::CreateDirectoryW((m_files / L"de").c_str(), nullptr));
    Write(L"de\\resource.json", "{\"JID_InitScan\":\"Scan wird vorbereitet\"}");
    Write(L"resource.json", "{\"JID_InitScan\":\"Preparing scan\"}");

    Configure(m_files.Path(), L"de");
    EXPECT_TRUE(Mgr().AddBriskoResource());
    EXPECT_EQ(L"Scan wird vorbereitet", Mgr().GetString(L"jid_initscan"));

    Mgr().DeInit();
    // An empty language takes the file in the install folder itself.
    Configure(m_files.Path(), L"");
    EXPECT_TRUE(Mgr().AddBriskoResource());
    EXPECT_EQ(L"Preparing scan", Mgr().GetString(L"JID_InitScan"));
    EXPECT_TRUE(TempContent().empty());
}
} // namespace

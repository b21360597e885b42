/*
 * Exercises the install-folder, language and data-folder lookups against the real registry,
 * service manager and file system. ScopedValue clears each registry value a test touches and puts
 * it back afterwards, and the fixture resets the lookups' cache around every test, so the results
 * show when an entry is read afresh and when a primed one is kept. The agent-folder tests follow
 * its fallback from the registry value to the service's image path through the log lines it
 * writes. The shared-data folder tests run its creation under a security model and a hook on
 * SetNamedSecurityInfoW. They show that its DACL comes only with the creating call, and that
 * swaps, junctions and impersonation never take the folder outside the genuine data root.
 */
#include "config/InstallFolders.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "logging/Logger.h"
#include "support/ImportHook.h"
#include "support/SecurityModel.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
const std::wstring kSuiteKey = L"SOFTWARE\\Ardentis";
// The agent's value is written under the WOW6432Node path spelled out in full, not reached through
// a registry view flag.
const std::wstring kAgentKey = L"SOFTWARE\\WOW6432Node\\DADive";
constexpr wchar_t kAgentService[] = L"QXSVC";

// True only when the key exists and opens for reading; key then owns the open handle.
bool OpenKey(const std::wstring& subkey, UniqueRegKey& key)
{
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// A key that cannot be opened or queried does not count as empty, so the destructor leaves alone
// any key it cannot inspect.
bool KeyIsEmpty(const std::wstring& subkey)
{
    UniqueRegKey key;
    DWORD subkeys = 0;
    DWORD values = 0;
    return OpenKey(subkey, key) &&
           ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           subkeys == 0 && values == 0;
}

// Drops the last component: "A\B\C" gives "A\B", and a key without a backslash gives an empty
// string, which ends the walk up in ScopedValue's constructor.
std::wstring ParentKey(const std::wstring& subkey)
{
    const size_t slash = subkey.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : subkey.substr(0, slash);
}

// One HKLM value that a test owns: absent while the test starts, and put back
// as it was afterwards. Keys the test had to create go away again when nothing
// else was put into them meanwhile (SOFTWARE\Ardentis holds the loggers' keys).
class ScopedValue
{
public:
    // Walks from the value's key up to the nearest existing ancestor and records each missing key,
    // deepest first: with only SOFTWARE present, SOFTWARE\X\Y records SOFTWARE\X\Y, then
    // SOFTWARE\X. No key is created here; Set creates them later through RegCreateKeyExW.
    ScopedValue(std::wstring subkey, std::wstring name) : m_subkey(std::move(subkey)), m_name(std::move(name))
    {
        UniqueRegKey probe;
        for (std::wstring path = m_subkey; !path.empty() && !OpenKey(path, probe); path = ParentKey(path))
        {
            m_createdKeys.push_back(path);
        }
        // The former value is saved before it is removed, so the destructor can put it back with
        // its type.
        SaveFormerValue();
        Remove();
    }

    // Keys are deleted deepest first because RegDeleteKeyW does not delete a key that still has
    // subkeys; a key that gained any value or subkey meanwhile is kept.
    ~ScopedValue()
    {
        if (m_hadValue)
        {
            Set(m_formerType, m_formerData.data(), static_cast<DWORD>(m_formerData.size()));
        }
        else
        {
            Remove();
        }
        for (const std::wstring& key : m_createdKeys)
        {
            if (KeyIsEmpty(key))
            {
                ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
            }
        }
    }

    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

    // RegCreateKeyExW creates any missing keys on the path. A failing ASSERT here returns from Set
    // only, so the calling test goes on after the failure is recorded.
    void Set(DWORD type, const void* data, DWORD bytes) const
    {
        UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                   nullptr, key.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(key.get(), m_name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes));
    }

    // The byte count includes the terminator: "en" is three units, six bytes.
    void SetString(const std::wstring& text) const
    {
        Set(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }

    // A key that is missing holds no value to remove, so a failed open is not treated as an error.
    void Remove() const
    {
        UniqueRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        {
            ::RegDeleteValueW(key.get(), m_name.c_str());
        }
    }

    const std::wstring& Subkey() const { return m_subkey; }

private:
    // Queries the size first, then reads the data into a buffer of that size and trims it to the
    // size the second read reports. If either step fails, m_hadValue stays false and the
    // destructor removes the value instead of restoring it.
    void SaveFormerValue()
    {
        UniqueRegKey key;
        DWORD bytes = 0;
        if (!OpenKey(m_subkey, key) ||
            ::RegQueryValueExW(key.get(), m_name.c_str(), nullptr, &m_formerType, nullptr, &bytes) != ERROR_SUCCESS)
        {
            return;
        }
        m_formerData.resize(bytes);
        m_hadValue = ::RegQueryValueExW(key.get(), m_name.c_str(), nullptr, &m_formerType, m_formerData.data(),
                                        &bytes) == ERROR_SUCCESS;
        m_formerData.resize(bytes);
    }

    std::wstring m_subkey;
    std::wstring m_name;
    // The missing keys found by the constructor's walk, deepest first; only these are ever
    // deleted.
    std::vector<std::wstring> m_createdKeys;
    bool m_hadValue = false;
    DWORD m_formerType = REG_NONE;
    std::vector<BYTE> m_formerData;
};

// A service registered for the length of a test and deleted afterwards.
class ScopedService
{
public:
    // A failure in either system call is a non-fatal test failure that leaves m_service empty,
    // which Created reports so the test can stop.
    ScopedService(const wchar_t* name, const std::wstring& imagePath)
    {
        UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager)
        {
            ADD_FAILURE() << "OpenSCManagerW failed, error " << ::GetLastError();
            return;
        }
        m_service.reset(::CreateServiceW(manager.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, imagePath.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
        if (!m_service)
        {
            ADD_FAILURE() << "CreateServiceW failed, error " << ::GetLastError();
            return;
        }
        wchar_t text[] = L"Brisko test stand-in for the agent";
        SERVICE_DESCRIPTIONW description = {text};
        EXPECT_TRUE(::ChangeServiceConfig2W(m_service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
    }

    // DeleteService only marks the service for deletion; it goes once its handles close, including
    // the one held here, which closes right after.
    ~ScopedService()
    {
        if (m_service)
        {
            ::DeleteService(m_service.get());
        }
    }

    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

    bool Created() const { return m_service.is_valid(); }

private:
    UniqueServiceHandle m_service;
};

// Matches a whole log record: the tag, " - ", the message and the line's CRLF, so a message that
// is only the start of a longer line does not match.
bool HasRecord(const std::wstring& logText, const std::wstring& tag, const std::wstring& message)
{
    return logText.find(tag + L" - " + message + L"\r\n") != std::wstring::npos;
}

// The text is built around the path and must match the logged warning character for character; an
// absent value gives an empty path.
std::wstring MissingLine(const std::wstring& path)
{
    return L"GetVelmoraInstallFolder: Path:" + path +
           L" was missing from regsitry or does not exist, will try to locate via service path.";
}

const std::wstring kNoServiceLine = L"GetVelmoraInstallFolder: no service path was located";
// Only a prefix: the logged line continues with the folder found.
const std::wstring kFromServiceLine = L"GetVelmoraInstallFolder: Final path from service:";

// Every value the lookups read starts absent and the cache starts empty, so
// each test sees the lookups as a freshly loaded module would.
class InstallFoldersTest : public ::testing::Test
{
protected:
    // The members are built before SetUp, so every value is already absent when the cache is
    // cleared; clearing again in TearDown keeps cached entries from reaching the next test.
    void SetUp() override { ResetFolderCache(); }
    void TearDown() override { ResetFolderCache(); }

    // These members are destroyed after TearDown, each putting its value back.
    ScopedValue m_suiteInstall{kSuiteKey, L"InstallPath"};
    ScopedValue m_rootPath{kSuiteKey, L"RootPath"};
    ScopedValue m_lang{kSuiteKey, L"Lang"};
    ScopedValue m_antiVirus{kSuiteKey + L"\\Anti-Virus", L"InstallPath"};
    ScopedValue m_webFilter{kSuiteKey + L"\\WebFilter", L"InstallPath"};
    ScopedValue m_backup{kSuiteKey + L"\\Backup", L"InstallPath"};
    ScopedValue m_brisko{kSuiteKey + L"\\Brisko", L"InstallPath"};
    ScopedValue m_vpn{kSuiteKey + L"\\VPN", L"InstallPath"};
    ScopedValue m_scam{kSuiteKey + L"\\Scam", L"InstallPath"};
    ScopedValue m_agent{kAgentKey, L"InstallDir"};
};

struct ProductCase
{
    const char* name;
    std::wstring (*lookup)();
    // Points at the fixture member whose value this lookup reads, so the test can set and remove
    // it.
    const ScopedValue* value;
};

struct StoredValueCase
{
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    std::wstring expected;
};

// Copies the string's UTF-16 units as bytes and adds no terminator: L"C:\Raw" gives 12 bytes, and
// a string built with an explicit length keeps its embedded zeros.
std::vector<BYTE> Bytes(const std::wstring& text)
{
    const BYTE* first = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(first, first + text.size() * sizeof(wchar_t));
}

TEST_F(InstallFoldersTest, EachProductReadsInstallPathOfItsOwnKeyAfresh)
{
    const ProductCase products[] = {
        {"Ardentis", GetArdentisInstallFolder, &m_suiteInstall},
        {"Anti-Virus", GetAntiVirusInstallFolder, &m_antiVirus},
        {"WebFilter", GetWebFilterInstallFolder, &m_webFilter},
        {"Brisko", GetBriskoInstallFolder, &m_brisko},
    };
    // The "one byte" case stores {'C'}, less than one wchar_t, and expects the value to read as
    // absent.
    const StoredValueCase values[] = {
        {"plain text", REG_SZ, Bytes(std::wstring(L"C:\\Suite\\Part") + L'\0'), L"C:\\Suite\\Part"},
        {"trailing backslash kept", REG_SZ, Bytes(std::wstring(L"C:\\Suite\\") + L'\0'), L"C:\\Suite\\"},
        {"any type, not expanded", REG_EXPAND_SZ, Bytes(std::wstring(L"%ProgramFiles%\\S") + L'\0'),
         L"%ProgramFiles%\\S"},
        {"text ends at the first terminator", REG_SZ, Bytes(std::wstring(L"C:\\A\0C:\\B\0", 10)), L"C:\\A"},
        {"without terminator", REG_BINARY, Bytes(L"C:\\Raw"), L"C:\\Raw"},
        {"one byte counts as absent", REG_SZ, {'C'}, L""},
        {"only a terminator", REG_SZ, {0, 0}, L""},
        {"no data", REG_SZ, {}, L""},
    };
    for (const ProductCase& product : products)
    {
        SCOPED_TRACE(product.name);
        EXPECT_EQ(L"", product.lookup()) << "value absent";
        for (const StoredValueCase& value : values)
        {
            SCOPED_TRACE(value.name);
            // The cache is not reset between cases, so each expected value showing up right after
            // Set proves these lookups read the registry on every call.
            product.value->Set(value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
            EXPECT_EQ(value.expected, product.lookup());
        }
        // Removing the value and expecting empty again shows that no earlier result was kept
        // either.
        product.value->Remove();
        EXPECT_EQ(L"", product.lookup()) << "value removed again";
    }
}

TEST_F(InstallFoldersTest, AbsentProductKeyGivesEmpty)
{
    UniqueRegKey key;
    // ScopedValue removes only the value, never an existing key, so the key can be absent only
    // when it already was.
    if (OpenKey(m_brisko.Subkey(), key))
    {
        GTEST_SKIP() << "the Brisko key exists in this prefix";
    }
    EXPECT_EQ(L"", GetBriskoInstallFolder());
}

TEST_F(InstallFoldersTest, ConfigFolderFollowsSuiteInstallPath)
{
    const struct
    {
        const char* name;
        const wchar_t* install;
        std::wstring expected;
    } cases[] = {
        {"absent", nullptr, L""},
        {"empty", L"", L""},
        {"plain", L"C:\\Suite", L"C:\\Suite\\Config"},
        {"trailing backslash", L"C:\\Suite\\", L"C:\\Suite\\Config"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.install == nullptr)
        {
            m_suiteInstall.Remove();
        }
        else
        {
            m_suiteInstall.SetString(c.install);
        }
        // Config is joined with exactly one backslash: "C:\Suite" and "C:\Suite\" both give
        // "C:\Suite\Config", and an absent or empty install path gives empty rather than a bare
        // Config.
        EXPECT_EQ(c.expected, GetConfigFolder());
    }
}

TEST_F(InstallFoldersTest, LanguageIsReadUntilFoundThenKept)
{
    // Empty results are looked up again, so "en" is seen once set; after that it is kept, and
    // neither "fr" nor removing the value changes it.
    EXPECT_EQ(L"", GetLanguage()) << "absent";
    m_lang.SetString(L"");
    EXPECT_EQ(L"", GetLanguage()) << "empty";
    m_lang.SetString(L"en");
    EXPECT_EQ(L"en", GetLanguage());
    m_lang.SetString(L"fr");
    EXPECT_EQ(L"en", GetLanguage());
    m_lang.Remove();
    EXPECT_EQ(L"en", GetLanguage());
}

// The expected paths are fixed under C:\ProgramData, so this test relies on the host's common
// application-data folder being there.
TEST_F(InstallFoldersTest, DataFoldersSitBelowCommonAppData)
{
    const struct
    {
        const char* name;
        std::wstring (*lookup)();
        std::wstring expected;
    } cases[] = {
        {"ArdentisKvr", GetArdentisKvrDataFolder, L"C:\\ProgramData\\ArdentisKvr"},
        {"StoredData", GetStoredDataFolder, L"C:\\ProgramData\\ArdentisKvr\\StoredData"},
        {"StoredData logs", GetStoredDataLogsFolder, L"C:\\ProgramData\\ArdentisKvr\\StoredData\\Logs"},
        {"logs", GetLogsFolder, L"C:\\ProgramData\\ArdentisKvr\\Logs"},
        {"SDK logs", GetBriskoSDKLogFolder, L"C:\\ProgramData\\ArdentisKvr\\Logs\\BriskoSDK"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, c.lookup()) << c.name;
    }
}

TEST_F(InstallFoldersTest, InitFolderCacheFreezesWhatItFound)
{
    // The agent values name existing folders because an existing folder is taken as it is; the
    // second folder shows whether the agent entry gets refreshed.
    ScratchFolder agentBefore(L"agent-before");
    ScratchFolder agentAfter(L"agent-after");
    m_suiteInstall.SetString(L"C:\\Suite");
    m_brisko.SetString(L"C:\\Suite\\Brisko");
    m_lang.SetString(L"de");
    m_agent.SetString(agentBefore.Path());

    // Priming again after every value changed shows that the entries the first priming filled stay
    // frozen, the agent folder and the language among them.
    InitFolderCache();
    m_suiteInstall.SetString(L"C:\\Moved");
    m_brisko.SetString(L"C:\\Moved\\Brisko");
    m_lang.SetString(L"fr");
    m_agent.SetString(agentAfter.Path());
    // Filled entries stay as they are, however often the cache is primed.
    InitFolderCache();

    EXPECT_EQ(L"C:\\Suite", GetArdentisInstallFolder());
    EXPECT_EQ(L"C:\\Suite\\Brisko", GetBriskoInstallFolder());
    EXPECT_EQ(L"C:\\Suite\\Config", GetConfigFolder());
    EXPECT_EQ(L"de", GetLanguage());
    EXPECT_EQ(agentBefore.Path(), GetVelmoraInstallFolder());
    EXPECT_EQ(L"C:\\ProgramData\\ArdentisKvr\\Logs", GetLogsFolder());
}

TEST_F(InstallFoldersTest, EntriesInitFolderCacheLeftEmptyAreLookedUpAgain)
{
    ScratchFolder agent(L"agent-late");
    // Priming with every value absent leaves every entry empty.
    InitFolderCache();

    m_suiteInstall.SetString(L"C:\\Late");
    m_antiVirus.SetString(L"C:\\Late\\AV");
    m_webFilter.SetString(L"C:\\Late\\WF");
    m_agent.SetString(agent.Path());
    // Values set after priming are still found, since empty entries are looked up on each call.
    EXPECT_EQ(L"C:\\Late", GetArdentisInstallFolder());
    EXPECT_EQ(L"C:\\Late\\Config", GetConfigFolder());
    EXPECT_EQ(L"C:\\Late\\AV", GetAntiVirusInstallFolder());
    EXPECT_EQ(agent.Path(), GetVelmoraInstallFolder());

    // Looked up, not stored; and a second InitFolderCache looks nothing up
    // again, so the empty entries keep following the registry.
    m_antiVirus.SetString(L"C:\\Later\\AV");
    EXPECT_EQ(L"C:\\Later\\AV", GetAntiVirusInstallFolder());
    InitFolderCache();
    m_antiVirus.SetString(L"C:\\Latest\\AV");
    EXPECT_EQ(L"C:\\Latest\\AV", GetAntiVirusInstallFolder());
}

class AgentFolderTest : public InstallFoldersTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first so values and cache are in their start state before any check
        // that may skip.
        InstallFoldersTest::SetUp();
        if (Logger::Level() > 3)
        {
            GTEST_SKIP() << "the test process logs above level 3";
        }
        // Every fallback expectation assumes no agent service exists; a leftover one would make
        // the no-service cases find a folder.
        ASSERT_EQ(L"", GetServiceImagePath(kAgentService)) << "a QXSVC service is left over in this prefix";
    }

    // Tests read what the logger appends to this file; each LogCapture keeps only text written
    // after it was made.
    std::wstring LogPath() const { return Logger::Instance().LogPath(); }
};

TEST_F(AgentFolderTest, ExistingFolderFromRegistryIsUsedAsIs)
{
    ScratchFolder agent(L"agent");
    const struct
    {
        const char* name;
        std::wstring value;
        std::wstring expected;
    } cases[] = {
        {"executable path", agent / L"agent.exe", agent.Path()},
        {"upper-case extension", agent / L"Agent.EXE", agent.Path()},
        {"folder", agent.Path(), agent.Path()},
        {"folder with trailing backslash", agent.Path() + L"\\", agent.Path() + L"\\"},
    };
    // Each case makes its own LogCapture, so the absence check sees only that case's lookup. An
    // executable's name, whatever the case of its extension, is dropped to leave its folder; a
    // folder value comes back unchanged, trailing backslash included.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_agent.SetString(c.value);
        LogCapture log(LogPath());
        EXPECT_EQ(c.expected, GetVelmoraInstallFolder());
        EXPECT_EQ(std::wstring::npos, log.NewText().find(L"[WARN] - GetVelmoraInstallFolder")) << "no fallback";
    }
}

TEST_F(AgentFolderTest, WithoutFolderOrServiceTheRegistryValueComesBackWithWarnings)
{
    const struct
    {
        const char* name;
        const wchar_t* value;
        std::wstring expected;
    } cases[] = {
        {"absent", nullptr, L""},
        {"missing executable's folder", L"C:\\NoSuchBriskoAgent\\agent.exe", L"C:\\NoSuchBriskoAgent"},
        {"missing folder", L"C:\\NoSuchBriskoAgent\\", L"C:\\NoSuchBriskoAgent\\"},
    };
    // With no existing folder and no service, the value itself comes back stripped of any
    // executable name, and both warnings are logged; the missing-path warning quotes the stripped
    // path, which is empty when the value is absent.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.value == nullptr)
        {
            m_agent.Remove();
        }
        else
        {
            m_agent.SetString(c.value);
        }
        LogCapture log(LogPath());
        EXPECT_EQ(c.expected, GetVelmoraInstallFolder());
        const std::wstring text = log.NewText();
        EXPECT_TRUE(HasRecord(text, L"[WARN]", MissingLine(c.expected))) << ExCommon::ToNarrow(text);
        EXPECT_TRUE(HasRecord(text, L"[WARN]", kNoServiceLine)) << ExCommon::ToNarrow(text);
    }
}

TEST_F(AgentFolderTest, MissingFolderFallsBackToTheServiceImagePath)
{
    // The image path is quoted and carries an argument; the lookup drops the quotes, the argument
    // and the executable's name, giving C:\X\Y.
    const std::wstring image = L"\"C:\\X\\Y\\agent.exe\" -arg";
    ScopedService service(kAgentService, image);
    ASSERT_TRUE(service.Created());
    // The service manager returns the image path as stored, which is the text the lookup parses.
    ASSERT_EQ(image, GetServiceImagePath(kAgentService));

    m_agent.SetString(L"C:\\NoSuchBriskoAgent\\agent.exe");
    LogCapture log(LogPath());
    EXPECT_EQ(L"C:\\X\\Y", GetVelmoraInstallFolder());
    const std::wstring text = log.NewText();
    EXPECT_TRUE(HasRecord(text, L"[WARN]", MissingLine(L"C:\\NoSuchBriskoAgent"))) << ExCommon::ToNarrow(text);
    // The folder found through the service is logged at the ALW level, and the no-service warning
    // must not appear.
    EXPECT_TRUE(HasRecord(text, L"[ALW  ]", kFromServiceLine + L"C:\\X\\Y")) << ExCommon::ToNarrow(text);
    EXPECT_EQ(std::wstring::npos, text.find(kNoServiceLine));
}

TEST_F(AgentFolderTest, ExistingRegistryFolderWinsOverTheService)
{
    ScopedService service(kAgentService, L"\"C:\\X\\Y\\agent.exe\" -arg");
    ASSERT_TRUE(service.Created());
    ScratchFolder agent(L"agent-registry");
    // An existing registry folder ends the lookup before the service is asked, so no service line
    // is logged although the service exists.
    m_agent.SetString(agent / L"agent.exe");
    LogCapture log(LogPath());
    EXPECT_EQ(agent.Path(), GetVelmoraInstallFolder());
    EXPECT_EQ(std::wstring::npos, log.NewText().find(kFromServiceLine));
}

// Every later client of the process finds the cache primed, even where the
// agent folder came out empty: no second service query, no second warning.
TEST_F(AgentFolderTest, OnlyTheFirstPrimingLooksTheAgentUp)
{
    LogCapture log(LogPath());
    InitFolderCache();
    const std::wstring first = log.NewText();
    // With the agent value absent, the first priming logs the missing-path warning with an empty
    // path.
    EXPECT_TRUE(HasRecord(first, L"[WARN]", MissingLine(L""))) << ExCommon::ToNarrow(first);

    // A service that appears now would be found by a second lookup.
    ScopedService service(kAgentService, L"\"C:\\X\\Y\\agent.exe\"");
    // The service appears after the first priming and would change any new lookup's result, so a
    // priming that looked the agent up again would log a line.
    ASSERT_TRUE(service.Created());
    LogCapture laterLog(LogPath());
    // Three more primings stand for later clients; none may log any line of the agent lookup.
    for (int client = 0; client < 3; ++client)
    {
        InitFolderCache();
    }
    const std::wstring later = laterLog.NewText();
    EXPECT_EQ(std::wstring::npos, later.find(L"GetVelmoraInstallFolder")) << ExCommon::ToNarrow(later);
}

// Clients created on several threads at once while another thread reads the
// folders (a scan's logger and report): one set of lookups and lines, and
// every reader sees a whole value.
TEST_F(AgentFolderTest, ConcurrentPrimingLooksUpOnceAndReadersSeeWholeValues)
{
    // The install path is longer than a string's inline buffer, so it lives on the heap and a read
    // racing its assignment would show as a mismatch.
    m_suiteInstall.SetString(L"C:\\Suite\\With\\A\\Path\\Long\\Enough\\To\\Live\\On\\The\\Heap");
    m_lang.SetString(L"en");
    const std::wstring install = L"C:\\Suite\\With\\A\\Path\\Long\\Enough\\To\\Live\\On\\The\\Heap";
    // The logs folder is read once before the rounds as the value every reader must match.
    const std::wstring logs = GetLogsFolder();
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        // Each round starts from an empty cache so both creator threads race to prime it.
        ResetFolderCache();
        LogCapture log(LogPath());
        // A manual-reset event, once set, releases all three threads together, giving the primings
        // and the reads the most chance to overlap.
        HANDLE start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(nullptr, start);
        std::atomic<bool> primed{false};
        std::atomic<int> wrong{0};
        std::vector<Thread> threads;
        for (int creator = 0; creator < 2; ++creator)
        {
            threads.emplace_back([&] {
                ::WaitForSingleObject(start, INFINITE);
                InitFolderCache();
            });
        }
        threads.emplace_back([&] {
            ::WaitForSingleObject(start, INFINITE);
            // The reader stops after 200 reads or once both creators have finished, whichever
            // comes first; each read compares every lookup with its final value.
            for (int read = 0; read < 200 && !primed.load(); ++read)
            {
                if (GetLogsFolder() != logs || GetArdentisInstallFolder() != install ||
                    GetConfigFolder() != install + L"\\Config" || GetLanguage() != L"en")
                {
                    ++wrong;
                }
            }
        });
        ::SetEvent(start);
        threads[0].join();
        threads[1].join();
        // primed is set only after both creators have joined, so the reader overlaps the priming
        // and little more.
        primed.store(true);
        threads[2].join();
        ::CloseHandle(start);

        EXPECT_EQ(0, wrong.load());
        // The agent value is absent, so each priming that looks it up logs one warning; exactly
        // one per round shows the lookups ran once.
        EXPECT_EQ(1u, CountContaining(log.NewLines(), L"was missing from regsitry")) << "one priming, one warning";
        EXPECT_EQ(install, GetArdentisInstallFolder());
    }
}

TEST(ServiceImagePath, MissingServiceGivesEmpty)
{
    EXPECT_EQ(L"", GetServiceImagePath(L"BriskoNoSuchService"));
}

// One ACE copied out with its SID as text, so lists of ACEs can be compared with EXPECT_EQ and
// printed on failure.
struct AceView
{
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::wstring sid;

    bool operator==(const AceView& other) const
    {
        return type == other.type && flags == other.flags && mask == other.mask && sid == other.sid;
    }
};

std::ostream& operator<<(std::ostream& out, const AceView& ace)
{
    // std::hex is switched back to std::dec before the SID so the stream is left in decimal.
    return out << "{type " << int(ace.type) << ", flags 0x" << std::hex << int(ace.flags) << ", mask 0x" << ace.mask
               << std::dec << ", " << ExCommon::ToNarrow(ace.sid) << "}";
}

// Returns empty when the SID cannot be converted. The returned string is built from text before
// owner frees it at the end of the function.
std::wstring SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
    {
        return std::wstring();
    }
    UniqueLocalMemory owner(text);
    return text;
}

// Allow and deny ACEs share one layout, which is all these tests meet.
std::vector<AceView> AcesOf(const ACL* acl)
{
    std::vector<AceView> aces;
    // A null ACL gives an empty list; a GetAce failure records a test failure and keeps the ACEs
    // read so far.
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i)
    {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(acl), i, &raw))
        {
            ADD_FAILURE() << "GetAce " << i;
            break;
        }
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        aces.push_back(
            {ace->Header.AceType, ace->Header.AceFlags, ace->Mask, SidText(const_cast<DWORD*>(&ace->SidStart))});
    }
    return aces;
}

// The DACL points into descriptor, so AcesOf copies the ACEs out before owner frees it on return.
// A failed read is a non-fatal failure and gives an empty list.
std::vector<AceView> ReadDacl(const std::wstring& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, &dacl, nullptr, &descriptor);
    UniqueLocalMemory owner(descriptor);
    EXPECT_EQ(ERROR_SUCCESS, status) << "GetNamedSecurityInfoW";
    return AcesOf(dacl);
}

// Replaces the path's DACL with a single non-inheritable ACE granting mask to Everyone; with no
// existing ACL handed to SetEntriesInAclW, the new ACL holds only that entry.
void SetSingleAceDacl(const std::wstring& path, ACCESS_MASK mask)
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    UniqueSid everyone;
    ASSERT_TRUE(::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, everyone.put()));
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = mask;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = static_cast<wchar_t*>(everyone.get());
    PACL acl = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::SetEntriesInAclW(1, &entry, nullptr, &acl));
    UniqueLocalMemory aclOwner(acl);
    ASSERT_EQ(ERROR_SUCCESS, ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                                     DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr));
}

// One recorded SetNamedSecurityInfoW call: its path, object type, what was set, whether an owner
// or group came with it, and the DACL it carried.
struct SecurityCall
{
    std::wstring path;
    SE_OBJECT_TYPE objectType;
    SECURITY_INFORMATION what;
    bool ownerOrGroupGiven;
    std::vector<AceView> dacl;
};

// Wine keeps no DACL on files (it turns one into Unix mode bits and reads back
// a made-up one), so the DACL the folder gets is recorded on its way to the
// system, which still applies it.
class SecurityCallRecorder
{
public:
    // The hook puts Record in place of the executable's import of SetNamedSecurityInfoW and keeps
    // the original so Record can forward to it; each new recorder starts with no calls.
    SecurityCallRecorder()
        : m_hook("advapi32.dll", "SetNamedSecurityInfoW", reinterpret_cast<void*>(&Record))
    {
        s_original = reinterpret_cast<decltype(&::SetNamedSecurityInfoW)>(m_hook.Original());
        s_calls.clear();
        EXPECT_TRUE(m_hook.Hooked()) << "SetNamedSecurityInfoW is not imported by this executable, or cannot be hooked";
    }

    SecurityCallRecorder(const SecurityCallRecorder&) = delete;
    SecurityCallRecorder& operator=(const SecurityCallRecorder&) = delete;

    bool Hooked() const { return m_hook.Hooked(); }
    const std::vector<SecurityCall>& Calls() const { return s_calls; }

private:
    // Record is a plain function with no recorder object to reach, so the original pointer and the
    // calls live in statics, and only one recorder can be active at a time. Each call is recorded
    // first and then forwarded with its arguments unchanged.
    static DWORD WINAPI Record(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                               PACL dacl, PACL sacl)
    {
        s_calls.push_back({name, type, what, owner != nullptr || group != nullptr, AcesOf(dacl)});
        return s_original(name, type, what, owner, group, dacl, sacl);
    }

    static inline decltype(&::SetNamedSecurityInfoW) s_original = nullptr;
    static inline std::vector<SecurityCall> s_calls;
    testsupport::ImportHook m_hook;
};

// ACE flags for entries inherited by both files and folders below.
constexpr BYTE kInheritedBelow = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
const std::wstring kAdministrators = L"S-1-5-32-544";
const std::wstring kEveryone = L"S-1-1-0";

// The shared-data folder is moved aside while a test runs, so that the test
// sees it absent and removes only what it made.
class StoredDataFolderTest : public ::testing::Test
{
protected:
    // Moves an existing shared-data folder aside under a name carrying the process id. m_owned is
    // set only when SetUp reaches its end, so a skipped test neither removes nor restores
    // anything.
    void SetUp() override
    {
        m_folder = GetStoredDataFolder();
        if (ExCommon::IsDirectory(m_folder))
        {
            const std::wstring aside = m_folder + L".aside-" + std::to_wstring(::GetCurrentProcessId());
            if (!::MoveFileW(m_folder.c_str(), aside.c_str()))
            {
                GTEST_SKIP() << "the shared-data folder is in use, error " << ::GetLastError();
            }
            m_aside = aside;
        }
        m_owned = true;
    }

    // Removes whatever the test made at the shared-data path, then moves the saved folder back.
    void TearDown() override
    {
        if (!m_owned)
        {
            return;
        }
        RemoveTree(m_folder);
        if (!m_aside.empty())
        {
            EXPECT_TRUE(::MoveFileW(m_aside.c_str(), m_folder.c_str())) << "shared-data folder not restored";
        }
    }

    std::wstring m_folder;
    std::wstring m_aside;
    bool m_owned = false;
};

// The DACL a folder was made with, from the descriptor of its creating call.
std::vector<AceView> AcesOfSddl(const std::wstring& sddl)
{
    PSECURITY_DESCRIPTOR made = nullptr;
    if (sddl.empty() ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr))
    {
        return {};
    }
    UniqueLocalMemory held(made);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(made, &present, &dacl, &defaulted);
    return AcesOf(dacl);
}

// The DACL comes with the folder's creation and is never set afterwards by
// path, where a junction swapped in between would take it elsewhere. Both a
// privileged and an unprivileged host make it so; a privileged one gives the
// folders it makes on the way its protected DACL.
TEST_F(StoredDataFolderTest, CreatedFolderGrantsAdministratorsAndEveryoneToEverythingBelow)
{
    for (const auto token : {testsupport::HostToken::System, testsupport::HostToken::UnelevatedUser})
    {
        SCOPED_TRACE(token == testsupport::HostToken::System ? "SYSTEM" : "unelevated");
        // The previous round's folder is removed so each token starts without it.
        RemoveTree(m_folder);
        testsupport::SecurityModel model(token);
        SecurityCallRecorder setCalls;
        ASSERT_EQ(L"C:\\ProgramData\\ArdentisKvr\\StoredData", EnsureStoredDataFolder());
        ASSERT_TRUE(ExCommon::IsDirectory(m_folder));

        // No SetNamedSecurityInfoW call at all: the DACL must come only with the creating call's
        // descriptor.
        EXPECT_TRUE(setCalls.Calls().empty());
        ASSERT_FALSE(model.MadeFolders().empty());
        // The last folder made is the shared-data folder itself, and its creating descriptor must
        // carry exactly the two inheritable ACEs.
        const testsupport::SecurityModel::Made& last = model.MadeFolders().back();
        EXPECT_TRUE(ExCommon::EqualsIgnoreCase(m_folder, last.path)) << ExCommon::ToNarrow(last.path);
        EXPECT_TRUE(last.secured);
        const std::vector<AceView> expected = {
            {ACCESS_ALLOWED_ACE_TYPE, kInheritedBelow, GENERIC_ALL, kAdministrators},
            {ACCESS_ALLOWED_ACE_TYPE, kInheritedBelow, 0x1F01FF, kEveryone},
        };
        EXPECT_EQ(expected, AcesOfSddl(last.sddl));
        // Every folder made on the way, all but the last, is secured only when the host runs as
        // SYSTEM.
        for (size_t index = 0; index + 1 < model.MadeFolders().size(); ++index)
        {
            const testsupport::SecurityModel::Made& above = model.MadeFolders()[index];
            SCOPED_TRACE(ExCommon::ToNarrow(above.path));
            EXPECT_EQ(token == testsupport::HostToken::System, above.secured);
        }
    }
}

// A user may have made the folder first, or put a junction in its place: a
// privileged host refuses it and says why; an unprivileged one goes on as
// ever.
TEST_F(StoredDataFolderTest, PrivilegedHostRefusesAFolderAUserControls)
{
    const std::wstring kvr = GetArdentisKvrDataFolder();
    ASSERT_TRUE(::CreateDirectoryW(m_folder.c_str(), nullptr));
    // foreign makes an ordinary user the owner and sets the support library's protected DACL.
    const std::wstring foreign = L"O:" + testsupport::kOrdinaryUserSid + testsupport::kProtectedDacl;
    struct Case
    {
        const char* name;
        testsupport::HostToken token;
        std::wstring target;
        bool reparse;
        std::wstring refusal;
    };
    const std::wstring prefix = L"EnsureStoredDataFolder - " + m_folder + L" refused: ";
    // The refusal prefix names the shared-data folder, and the rest names the component that
    // failed, which in the third case is the data root above it. The unprivileged host is not
    // checked, so even a reparse mark gives no refusal.
    const Case cases[] = {
        {"StoredData is a junction", testsupport::HostToken::System, m_folder, true,
         prefix + m_folder + L" is a reparse point"},
        {"a user owns StoredData", testsupport::HostToken::ElevatedUser, m_folder, false,
         prefix + m_folder + L" is owned by " + testsupport::kOrdinaryUserSid},
        {"a user owns ArdentisKvr", testsupport::HostToken::System, kvr, false,
         prefix + kvr + L" is owned by " + testsupport::kOrdinaryUserSid},
        {"unprivileged host", testsupport::HostToken::UnelevatedUser, m_folder, true, L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::SecurityModel model(c.token);
        // Exactly one change per case: a reparse mark or a foreign owner on the case's target.
        c.reparse ? model.MarkReparsePoint(c.target) : model.SetOwnerAndDacl(c.target, foreign);
        SecurityCallRecorder setCalls;
        std::wstring refusal;
        // The path comes back in every case, refused or not; only the refusal text tells them
        // apart.
        EXPECT_EQ(m_folder, EnsureStoredDataFolder(&refusal));
        EXPECT_EQ(c.refusal, refusal);
        EXPECT_TRUE(setCalls.Calls().empty());
    }
}

TEST_F(StoredDataFolderTest, ExistingFolderKeepsItsDacl)
{
    ASSERT_TRUE(::CreateDirectoryW(m_folder.c_str(), nullptr));
    // A single read-and-execute ACE for Everyone differs from anything creation would give, so any
    // change to it would show.
    SetSingleAceDacl(m_folder, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
    const std::vector<AceView> before = ReadDacl(m_folder);

    SecurityCallRecorder recorder;
    // Without the hook in place an empty list of calls would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(recorder.Hooked());
    EXPECT_EQ(m_folder, EnsureStoredDataFolder());
    EXPECT_TRUE(recorder.Calls().empty());
    EXPECT_EQ(before, ReadDacl(m_folder));
}
// Component × moment × kind of swap: a user who, between any two calls of a
// SYSTEM host, renames ArdentisKvr or StoredData away and puts a folder of its
// own (shown as a junction, or as owned by the user) in its place never gets
// the Everyone-full DACL onto a folder outside the genuine ArdentisKvr: the
// held folders cannot be renamed, and a swap made before the hold is refused.
TEST_F(StoredDataFolderTest, NoSwapBetweenTheCallsTakesTheDaclElsewhere)
{
    const std::wstring kvr = GetArdentisKvrDataFolder();
    const testsupport::SecurityModel::FileId genuineKvr = testsupport::SecurityModel::IdOf(kvr);
    // A first pass with an adversary that only counts finds how many calls the module makes; each
    // later run swaps at one of those moments.
    size_t calls = 0;
    {
        testsupport::SecurityModel model(testsupport::HostToken::System);
        model.SetAdversary([&](const char*, const std::wstring&) { ++calls; });
        std::wstring refusal;
        EnsureStoredDataFolder(&refusal);
        ASSERT_EQ(L"", refusal);
    }
    ASSERT_GT(calls, 5u);
    for (const std::wstring& component : {kvr, m_folder})
    {
        for (const bool junction : {true, false})
        {
            size_t swaps = 0;
            // Moments run two past the last call, so runs where the adversary never fires are
            // included too and must end without a refusal.
            for (size_t moment = 1; moment <= calls + 2; ++moment)
            {
                SCOPED_TRACE(ExCommon::ToNarrow(component) + (junction ? " junction" : " foreign") + " at call " +
                             std::to_string(moment));
                RemoveTree(m_folder);
                if (component == m_folder)
                {
                    // A user can only swap a folder that is there.
                    ASSERT_TRUE(::CreateDirectoryW(m_folder.c_str(), nullptr));
                }
                testsupport::SecurityModel model(testsupport::HostToken::System);
                // The real folder waits under a .real name while the user's folder takes its
                // place.
                const std::wstring aside = component + L".real";
                bool swapped = false;
                size_t seen = 0;
                model.SetAdversary([&](const char*, const std::wstring&) {
                    // The swap happens only at the chosen call and only if the real folder can be
                    // renamed; a held folder cannot be, and the run then goes on unswapped.
                    if (++seen != moment || !testsupport::SecurityModel::RealMove(component, aside))
                    {
                        return;
                    }
                    swapped = true;
                    testsupport::SecurityModel::RealMkdir(component);
                    junction ? model.MarkReparsePoint(component)
                             : model.SetOwnerAndDacl(component, L"O:" + testsupport::kOrdinaryUserSid +
                                                                    testsupport::kProtectedDacl);
                });
                std::wstring refusal;
                EnsureStoredDataFolder(&refusal);

                // Whatever happened, every folder made with the secure descriptor must have the
                // genuine data root as its parent, compared by file id rather than by path.
                for (const auto& made : model.MadeFolders())
                {
                    if (made.secured)
                    {
                        EXPECT_EQ(genuineKvr, made.parent) << ExCommon::ToNarrow(made.path);
                    }
                }
                if (swapped)
                {
                    ++swaps;
                    // A swap that went through must be noticed and refused; the user's folder is
                    // then removed and the real one moved back for the next moment.
                    EXPECT_NE(L"", refusal);
                    RemoveTree(component);
                    ASSERT_TRUE(testsupport::SecurityModel::RealMove(aside, component));
                }
                else
                {
                    EXPECT_EQ(L"", refusal);
                }
            }
            // At least one moment must have swapped, or the loop showed nothing.
            EXPECT_GT(swaps, 0u);
        }
    }
}
} // namespace

namespace
{
// A real install: ArdentisKvr made earlier by something without a DACL of
// its own, so it inherits what the common application-data folder gives
// Users (add files and folders, write attributes). At every call of a SYSTEM
// host, a user turns it, still empty, into a junction to a folder of the
// user's: the shared-data folder with its Everyone-full DACL never appears
// anywhere but in the genuine ArdentisKvr, the host says why it refused, and
// it returns.
TEST_F(StoredDataFolderTest, NoJunctionSetInPlaceTakesTheFolderElsewhere)
{
    const std::wstring kvr = GetArdentisKvrDataFolder();
    const std::wstring kvrAside = kvr + L".aside-" + std::to_wstring(::GetCurrentProcessId());
    // The real data root is moved aside, or there was none to move; any other failure skips the
    // test.
    if (!::MoveFileW(kvr.c_str(), kvrAside.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    {
        GTEST_SKIP() << "ArdentisKvr is in use, error " << ::GetLastError();
    }
    // Restore runs on every way out of the test, ASSERT failures included: it removes the test's
    // data root and moves the real one back.
    struct Restore
    {
        std::wstring kvr;
        std::wstring aside;
        ~Restore()
        {
            RemoveTree(kvr);
            ::MoveFileW(aside.c_str(), kvr.c_str());
        }
    } restore{kvr, kvrAside};
    // Made without a descriptor, the data root inherits its DACL from the common application-data
    // folder.
    ASSERT_TRUE(::CreateDirectoryW(kvr.c_str(), nullptr));
    testsupport::ScratchFolder elsewhere(L"user-target");
    // The genuine folder's id is taken now, before any junction, as the parent every made folder
    // must have.
    const testsupport::SecurityModel::FileId genuineKvr = testsupport::SecurityModel::IdOf(kvr);

    size_t calls = 0;
    {
        testsupport::SecurityModel model(testsupport::HostToken::System);
        model.SetAdversary([&](const char*, const std::wstring&) { ++calls; });
        std::wstring refusal;
        EnsureStoredDataFolder(&refusal);
        ASSERT_EQ(L"", refusal);
    }
    ASSERT_GT(calls, 5u);
    size_t junctions = 0;
    for (size_t moment = 1; moment <= calls; ++moment)
    {
        SCOPED_TRACE("junction at call " + std::to_string(moment));
        RemoveTree(m_folder);
        testsupport::SecurityModel model(testsupport::HostToken::System);
        bool junction = false;
        size_t seen = 0;
        model.SetAdversary([&](const char*, const std::wstring&) {
            if (++seen == moment)
            {
                // MakeJunctionInPlace reports whether the still-empty folder became a junction to
                // the user's folder; only then is a refusal expected.
                junction = model.MakeJunctionInPlace(kvr, elsewhere.Path());
            }
        });
        std::wstring refusal;
        // The path comes back whether or not the host refused.
        EXPECT_EQ(m_folder, EnsureStoredDataFolder(&refusal));

        // Nothing may appear in the user's folder, and every folder made, secured or not, must sit
        // in the genuine data root.
        EXPECT_TRUE(ListFolder(elsewhere.Path()).empty()) << "made in the user's folder";
        for (const auto& made : model.MadeFolders())
        {
            EXPECT_EQ(genuineKvr, made.parent) << ExCommon::ToNarrow(made.path);
        }
        if (junction)
        {
            ++junctions;
            // The refusal names the data root as the reparse point, and the shared-data folder is
            // not left behind.
            EXPECT_EQ(L"EnsureStoredDataFolder - " + m_folder + L" refused: " + kvr + L" is a reparse point", refusal);
            EXPECT_FALSE(ExCommon::IsDirectory(m_folder)) << "left in the folder that became a junction";
        }
    }
    EXPECT_GT(junctions, 0u);
}

// A SYSTEM host called on a thread that impersonates a client who put drive
// C: in a folder of the client's: the folders are made where the machine has
// them, nothing in the client's folder, and the thread is back on the
// client's token afterwards.
TEST_F(StoredDataFolderTest, ImpersonatingThreadWorksOnTheProcessToken)
{
    testsupport::ScratchFolder client(L"client-drive");
    testsupport::SecurityModel model(testsupport::HostToken::System);
    // The model has the thread impersonate a client whose drive C: leads into the scratch folder.
    model.Impersonate(client.Path());
    std::wstring refusal;

    EXPECT_EQ(m_folder, EnsureStoredDataFolder(&refusal));

    EXPECT_EQ(L"", refusal);
    EXPECT_TRUE(ExCommon::IsDirectory(m_folder));
    EXPECT_TRUE(ListFolder(client.Path()).empty());
    // At least one revert to the process token happened during the call.
    EXPECT_GT(model.Reverts(), 0u);
    HANDLE token = nullptr;
    // A thread token after the call means the impersonation was put back; held closes the token.
    EXPECT_TRUE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "not impersonating again";
    UniqueHandle held(token);
}
} // namespace

/*
 * Tests BriskoClient::LoadDefinitions against files placed where the registry's Brisko install
 * path and language point. A first load keeps its result, and a file with no categories leaves the
 * client willing to read again. The path is built from folder, language and file name, and a
 * missing file logs an ERROR. Each case clears the process's folder cache at start and end, so
 * registry overrides made inside a case take effect.
 */
#include "client/BriskoClient.h"
#include "client/ClientTestSupport.h"
#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace clienttest;

namespace
{
// LoadDefinitions reads the folders afresh only while the process's folder
// cache is empty, so every case starts and ends with an empty cache.
class DefinitionsTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetFolderCache(); }
    void TearDown() override { ResetFolderCache(); }

    ScratchFolder scratch{L"definitions"};
};

// Sums the texts of all categories; for kDefinitionsJson, four categories of one subcategory each
// give 4.
size_t TextCount(const BriskoDefinitions& definitions)
{
    size_t count = 0;
    for (const auto& category : definitions)
    {
        count += category.second.size();
    }
    return count;
}
} // namespace

TEST_F(DefinitionsTest, LoadedOnceThenKept)
{
    BriskoClient client;
    ASSERT_TRUE(client.LoadDefinitions());
    ASSERT_EQ(4u, TextCount(client.Definitions()));
    // at(2).at(301) is the "category":2, "subcategory":301 entry of kDefinitionsJson; at throws if
    // either key is missing, which fails the test.
    EXPECT_EQ(L"Services", client.Definitions().at(2).at(301));

    // A second load reads nothing: not even a vanished file stops it.
    const std::wstring file = InstalledSuite().LanguageFolder() + L"\\Definitions.json";
    const std::wstring aside = file + L".aside";
    // With the file moved aside, any real read would fail, so a true from the second load shows
    // nothing was read; the file is moved back for later tests.
    ASSERT_TRUE(::MoveFileW(file.c_str(), aside.c_str()));
    EXPECT_TRUE(client.LoadDefinitions());
    ::MoveFileW(aside.c_str(), file.c_str());
}

TEST_F(DefinitionsTest, FileWithoutCategoriesIsReadAgain)
{
    const std::wstring folder = scratch / L"brisko";
    ScopedRegistryValue install(L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", folder);
    ScopedRegistryValue language(L"SOFTWARE\\Ardentis", L"Lang", L"de");
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW((folder + L"\\de").c_str(), nullptr);
    // "[]" parses to no categories at all.
    WriteFileBytes(folder + L"\\de\\Definitions.json", "[]");

    BriskoClient client;
    // The result is not checked: only that nothing was kept matters before the file is rewritten.
    client.LoadDefinitions();
    EXPECT_TRUE(client.Definitions().empty());
    WriteFileBytes(folder + L"\\de\\Definitions.json", kDefinitionsJson);
    EXPECT_TRUE(client.LoadDefinitions());
    EXPECT_EQ(4u, TextCount(client.Definitions()));
}

TEST_F(DefinitionsTest, PathJoinsFolderLanguageAndFileName)
{
    struct Case
    {
        const char* name;
        std::wstring installValue; // relative to the scratch folder
        std::wstring language;
        std::wstring fileFolder; // where the file must be, relative to the scratch folder
    };
    // The second case checks that a trailing backslash yields b2\fr rather than a doubled
    // separator; the third puts the file straight into the install folder when the language is
    // empty.
    const Case cases[] = {
        {"plain", L"b1", L"fr", L"b1\\fr"},
        {"install folder ending in a backslash", L"b2\\", L"fr", L"b2\\fr"},
        {"no language", L"b3", L"", L"b3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without this reset, the cache would keep the first case's folders and the later registry
        // values would go unread.
        ResetFolderCache();
        const std::wstring fileFolder = scratch / c.fileFolder;
        ExCommon::CreateFolderTree(fileFolder);
        WriteFileBytes(fileFolder + L"\\Definitions.json", kDefinitionsJson);
        // The scoped values end with each iteration, so every case sees only its own install path
        // and language.
        ScopedRegistryValue install(L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", scratch / c.installValue);
        ScopedRegistryValue language(L"SOFTWARE\\Ardentis", L"Lang", c.language);

        BriskoClient client;
        EXPECT_TRUE(client.LoadDefinitions());
        EXPECT_EQ(4u, TextCount(client.Definitions()));
    }
}

TEST_F(DefinitionsTest, MissingFileFailsWithItsLine)
{
    // The language stays the suite's "en", and the folder "nowhere" is never created.
    ScopedRegistryValue install(L"SOFTWARE\\Ardentis\\Brisko", L"InstallPath", scratch / L"nowhere");
    // The capture starts before the client exists, so the text it returns covers this load.
    LogCapture log(Logger::Instance().LogPath());
    BriskoClient client;
    EXPECT_FALSE(client.LoadDefinitions());
    EXPECT_NE(std::wstring::npos,
              log.NewText().find(L"[ ERROR  ] - BriskoClient::LoadDefinitions - Failed to load Definitions file."));
}

/*
 * Runs the held-folder module against the real file system. A fixture creates a scratch folder and
 * holds it through a handle that refuses others delete access. It passes that handle and the
 * folder's path together as the Folder every call takes. The table test drives file opening
 * through creation modes, hard links and names that are not one plain component, then checks that
 * the folder and a file outside it are unchanged. Further tests cover subfolders made with a given
 * descriptor, renames into another held folder, deletion through a handle, refusal of reparse
 * points reported by a security model, and the guard that reverts an impersonating thread while it
 * lives.
 */
#include "common/HeldFolder.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "support/SecurityModel.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

using testsupport::ListFolder;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace
{
// Opens the folder itself rather than anything it leads to: backup semantics are needed to get a
// handle on a directory, and the reparse-point flag keeps a junction from being followed. Leaving
// FILE_SHARE_DELETE out of the share mode makes any other open that asks for delete access, as a
// rename or delete does, fail while this handle lives. A failed open comes back as an empty
// wrapper, which SetUp checks.
UniqueFile HoldFolder(const std::wstring& path)
{
    return UniqueFile(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

class HeldFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(::CreateDirectoryW(m_path.c_str(), nullptr));
        m_held = HoldFolder(m_path);
        ASSERT_TRUE(m_held);
        m_folder = {m_held.get(), m_path};
    }

    // m_path is built from m_scratch in its initializer, and members initialize in declaration
    // order, so m_scratch must stay declared first.
    testsupport::ScratchFolder m_scratch{L"heldfolder"};
    std::wstring m_path = m_scratch / L"held";
    UniqueFile m_held;
    // m_folder borrows the raw handle owned by m_held, which must stay open for as long as
    // m_folder is used.
    HeldFolder::Folder m_folder;
};

// Every call of the module through the real file system: what it opens,
// what it creates, what it refuses, and that a refusal leaves the folder and
// any file a name leads to as they were.
TEST_F(HeldFolderTest, OpensAndCreatesOnlyPlainSingleNamesInTheHeldFolder)
{
    using HeldFolder::Disposition;
    const std::wstring outside = m_scratch / L"outside.txt";
    struct Case
    {
        const char* name;
        std::wstring child;
        Disposition disposition;
        std::string before;   // content at the name first; "-": absent; "link": a hard link to `outside`
        DWORD error;          // expected Win32 error, or 0
        std::wstring refusal; // a text the refusal holds, or empty
        bool created;
    };
    // Traced through the checks below: "open existing of a hard link" expects error 0 but a
    // refusal text, so the open must come back false; "a new name" expects neither, so it must
    // come back true and created.
    const Case cases[] = {
        {"a new name", L"new.log", Disposition::CreateNew, "-", 0, L"", true},
        {"a taken name is never reused", L"taken.log", Disposition::CreateNew, "kept", ERROR_FILE_EXISTS, L"", false},
        {"a taken name that links elsewhere", L"link.log", Disposition::CreateNew, "link", ERROR_FILE_EXISTS, L"",
         false},
        {"open always keeps what is there", L"kept.log", Disposition::OpenAlways, "kept", 0, L"", false},
        {"open always makes a missing one", L"made.log", Disposition::OpenAlways, "-", 0, L"", true},
        {"open existing of a missing name", L"absent.log", Disposition::OpenExisting, "-", ERROR_FILE_NOT_FOUND, L"",
         false},
        {"open existing of a hard link", L"link.log", Disposition::OpenExisting, "link", 0,
         m_path + L"\\link.log has other names (hard links)", false},
        {"open always of a hard link", L"link.log", Disposition::OpenAlways, "link", 0, L"has other names", false},
        {"an empty name", L"", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
        {"the folder itself", L".", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
        {"the parent", L"..", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
        {"a second level", L"sub\\x.log", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
        {"a slash", L"..\\outside.txt", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
        {"a forward slash", L"../outside.txt", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
        {"a stream", L"x.log:more", Disposition::OpenAlways, "-", 0, L"is not a single name", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The outside file is written anew each round because each round ends by deleting it;
        // reading it back after the open shows that no open reached it through a link or a parent
        // path.
        WriteFileBytes(outside, "outside");
        const std::wstring child = m_path + L"\\" + c.child;
        // A hard link makes the child name and outside.txt one file, so a "+" written through an
        // accepted open would show up in outside.txt.
        if (c.before == "link")
        {
            ASSERT_TRUE(::CreateHardLinkW(child.c_str(), outside.c_str(), nullptr));
        }
        else if (c.before != "-")
        {
            WriteFileBytes(child, c.before);
        }

        HeldFolder::Opened opened = HeldFolder::OpenFile(m_folder, c.child, FILE_READ_DATA | FILE_APPEND_DATA,
                                                         FILE_SHARE_READ, c.disposition);

        EXPECT_EQ(c.error, opened.error);
        // An empty expected refusal is found at position 0 of any string, so this check passes
        // whenever the table leaves the refusal empty; only a non-empty text is really looked for.
        EXPECT_NE(std::wstring::npos, opened.refusal.find(c.refusal)) << ExCommon::ToNarrow(opened.refusal);
        // An open counts as success only with no error and no refusal text at once.
        EXPECT_EQ(c.refusal.empty() ? c.error == 0 : false, static_cast<bool>(opened));
        EXPECT_EQ(c.created, opened.created);
        if (opened)
        {
            DWORD written = 0;
            // The single "+" later shows up in the child's content, marking which opens gave a
            // usable handle with append access.
            EXPECT_TRUE(::WriteFile(opened.handle.get(), "+", 1, &written, nullptr));
        }
        // The handle is closed before the files are read or deleted, since its share mode allows
        // other opens only to read.
        opened.handle.reset();
        EXPECT_EQ("outside", ReadFileBytes(outside));
        if (c.before != "-" && c.before != "link")
        {
            // A file that was there gains the "+" only when the open succeeded: "kept" becomes
            // "kept+" under open always, and stays "kept" under create-new, which fails with
            // ERROR_FILE_EXISTS.
            EXPECT_EQ(c.before + (c.error == 0 && c.refusal.empty() ? "+" : ""), ReadFileBytes(child));
        }
        // Everything left in the held folder is deleted so the next case starts empty; the held
        // handle keeps the folder itself in place.
        for (const std::wstring& left : ListFolder(m_path))
        {
            ::DeleteFileW((m_path + L"\\" + left).c_str());
        }
        // Only outside.txt may sit among the scratch root's .txt files, so no case, such as the
        // ones naming ..\outside.txt, created a file next to the held folder.
        EXPECT_EQ(std::vector<std::wstring>{L"outside.txt"}, ListFolder(m_scratch.Path(), L"*.txt"));
        ::DeleteFileW(outside.c_str());
    }
}

// A folder made in the held one carries the descriptor of the creating call;
// an existing one is opened, a plain file of the name is refused.
TEST_F(HeldFolderTest, FoldersAreMadeWithTheirSecurityAndOpenedAsThemselves)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The descriptor is built from SDDL and passed to the creating call; held owns its memory for
    // the rest of the test.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &descriptor, nullptr));
    UniqueLocalMemory held(descriptor);

    HeldFolder::Opened made = HeldFolder::OpenFolder(m_folder, L"Logs", true, descriptor);
    ASSERT_TRUE(made) << ExCommon::ToNarrow(made.Why(L"Logs"));
    EXPECT_TRUE(made.created);
    EXPECT_TRUE(ExCommon::IsDirectory(m_path + L"\\Logs"));

    // A second call at the same name opens the folder that is there and reports it as not created.
    HeldFolder::Opened again = HeldFolder::OpenFolder(m_folder, L"Logs", true, descriptor);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.created);

    // Without leave to create, a missing name gives ERROR_FILE_NOT_FOUND and nothing is made.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), HeldFolder::OpenFolder(m_folder, L"Absent", false).error);
    EXPECT_FALSE(ExCommon::IsDirectory(m_path + L"\\Absent"));

    WriteFileBytes(m_path + L"\\plain", "file");
    // A plain file at the name is neither opened as a folder nor replaced: the error is set and
    // its content is still "file".
    HeldFolder::Opened plain = HeldFolder::OpenFolder(m_folder, L"plain", true);
    EXPECT_FALSE(plain);
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), plain.error);
    EXPECT_EQ("file", ReadFileBytes(m_path + L"\\plain"));
    // The parent name is refused even when creation is allowed.
    EXPECT_FALSE(HeldFolder::OpenFolder(m_folder, L"..", true));
}

// A rename names its target folder by handle and replaces only when told;
// a delete goes by handle too.
TEST_F(HeldFolderTest, RenameIntoAHeldFolderAndDeleteByHandle)
{
    const std::wstring other = m_scratch / L"other";
    ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
    // A second held folder serves as the rename target, named by its handle and path together.
    UniqueFile otherHandle = HoldFolder(other);
    ASSERT_TRUE(otherHandle);
    const HeldFolder::Folder target{otherHandle.get(), other};
    WriteFileBytes(m_path + L"\\a.log", "a");
    WriteFileBytes(other + L"\\taken.log", "taken");

    // DELETE access and FILE_SHARE_DELETE are asked for because renaming or deleting through a
    // handle needs delete access to the file.
    HeldFolder::Opened file = HeldFolder::OpenFile(m_folder, L"a.log", DELETE | FILE_READ_DATA,
                                                   FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                   HeldFolder::Disposition::OpenExisting);
    ASSERT_TRUE(file);
    // Without the replace flag an existing target name fails; the next checks show its content
    // survived.
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), HeldFolder::MoveInto(file.handle.get(), target, L"taken.log", false));
    // A target that is not a single name is refused with ERROR_INVALID_NAME.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), HeldFolder::MoveInto(file.handle.get(), target, L"..\\x", false));
    EXPECT_EQ("taken", ReadFileBytes(other + L"\\taken.log"));
    // After the move the same handle still refers to the file, which now sits in the other folder
    // as b.log.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), HeldFolder::MoveInto(file.handle.get(), target, L"b.log", false));
    EXPECT_EQ("a", ReadFileBytes(other + L"\\b.log"));
    EXPECT_FALSE(ExCommon::Win32FileExists(m_path + L"\\a.log"));

    // Delete acts on the file the handle refers to, now b.log in the other folder, not on the name
    // a.log it was opened by.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), HeldFolder::Delete(file.handle.get()));
    // The existence check waits until the handle is closed, since a file deleted through a handle
    // can keep its name until its last handle closes.
    file.handle.reset();
    EXPECT_FALSE(ExCommon::Win32FileExists(other + L"\\b.log"));
}

// What Wine cannot make, the model shows: a name that is a reparse point is
// refused, and a file made in a folder that became one after its check is
// removed again.
TEST_F(HeldFolderTest, ReparsePointsAreRefusedAndWhatWasMadeInOneGoes)
{
    // The security model runs the calls as a SYSTEM host while it lives and reports the paths
    // marked here as reparse points.
    testsupport::SecurityModel model(testsupport::HostToken::System);
    WriteFileBytes(m_path + L"\\link.log", "target");
    model.MarkReparsePoint(m_path + L"\\link.log");
    HeldFolder::Opened link = HeldFolder::OpenFile(m_folder, L"link.log", FILE_APPEND_DATA, FILE_SHARE_READ,
                                                   HeldFolder::Disposition::OpenAlways);
    EXPECT_FALSE(link);
    // When the child is the reparse point, the refusal names the child's full path.
    EXPECT_EQ(m_path + L"\\link.log is a reparse point", link.refusal);

    // Marking the held folder itself after it was opened makes later calls in it fail, and the
    // refusal then names the folder's path rather than the child's.
    model.MarkReparsePoint(m_path);
    HeldFolder::Opened made = HeldFolder::OpenFile(m_folder, L"new.log", FILE_APPEND_DATA, FILE_SHARE_READ,
                                                   HeldFolder::Disposition::CreateNew);
    EXPECT_FALSE(made);
    EXPECT_EQ(m_path + L" is a reparse point", made.refusal);
    EXPECT_FALSE(ExCommon::Win32FileExists(m_path + L"\\new.log"));
    // Folder creation is refused the same way and leaves no Sub behind.
    EXPECT_FALSE(HeldFolder::OpenFolder(m_folder, L"Sub", true));
    EXPECT_FALSE(ExCommon::IsDirectory(m_path + L"\\Sub"));
}

// OpenThreadToken fails on a thread that is not impersonating, so success tells whether the thread
// holds a token of its own. OpenAsSelf is TRUE so the check uses the process's security context.
// The token is wrapped only so that it gets closed.
bool HasThreadToken()
{
    HANDLE raw = nullptr;
    const bool has = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) != FALSE;
    UniqueHandle token(raw);
    return has;
}

// The impersonation rule: on an impersonating thread the work runs on the
// process's token and the client's token is back afterwards.
TEST(OwnToken, RevertsAnImpersonatingThreadForTheWorkAndRestoresIt)
{
    {
        // With no impersonation there is nothing to revert, so the guard reports neither a refusal
        // nor a revert.
        HeldFolder::OwnToken own;
        EXPECT_EQ(L"", own.Refusal());
        EXPECT_FALSE(own.Reverted());
    }
    // ImpersonateSelf gives the thread a token of its own, making it an impersonating thread.
    ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
    ASSERT_TRUE(HasThreadToken());
    {
        HeldFolder::OwnToken own;
        EXPECT_EQ(L"", own.Refusal());
        EXPECT_TRUE(own.Reverted());
        // While the guard lives the thread has no token, so work runs on the process token.
        EXPECT_FALSE(HasThreadToken());
    }
    // Leaving the scope puts the impersonation token back.
    EXPECT_TRUE(HasThreadToken());
    // RevertToSelf ends the impersonation so that later tests on this thread run on the process
    // token.
    ASSERT_TRUE(::RevertToSelf());
}
} // namespace

#pragma once

// Paths a privileged host may act on. The suite's service runs as
// LocalSystem, and any local user may create folders under the common
// application-data folder and plant junctions in folders it owns: a file
// operation of the service that runs through such a folder lands wherever
// the user points it. So a privileged host first holds every folder of the
// path open, without delete sharing, from the volume root down (a held
// folder can be neither renamed, removed nor replaced by a junction), checks
// each held folder by its handle, and only then acts on the path.
//
// An unprivileged host has nothing a user could gain: callers keep their
// plain path operations for it.

#include "common/Handles.h"
#include "common/HeldFolder.h"

#include <windows.h>

#include <string>
#include <vector>

namespace SecurePath
{
// SYSTEM, a token that is elevated, or a service account (any token that
// holds the right to impersonate: LocalService, NetworkService, virtual
// service accounts).
bool IsPrivilegedHost();

// The owners a privileged host relies on: SYSTEM, Administrators,
// TrustedInstaller, whoever owns the system folder (it can replace what every
// process loads anyway), and the host's own account only when its token is
// not elevated (an elevated administrator must not rely on what its
// unelevated self could have written).
class TrustedAccounts
{
public:
    TrustedAccounts();
    bool Contains(PSID sid) const;

private:
    void AddWellKnown(WELL_KNOWN_SID_TYPE type);
    void AddCopy(PSID sid);

    std::vector<std::vector<BYTE>> m_sids;
};

std::wstring SidText(PSID sid);

// An allow entry that grants one of `rights` to an untrusted account, as
// "<sid> may write to it (<mask>)"; empty when there is none. Inherit-only
// entries count when `inheritOnlyCounts` (a folder whose new files inherit
// them).
std::wstring UntrustedWriter(PACL dacl, ACCESS_MASK rights, const TrustedAccounts& trusted,
                             bool inheritOnlyCounts = false);

// What a folder a privileged host creates gets, other than the shared-data
// folder whose DACL is fixed: SYSTEM and Administrators full control, others
// read and run, inherited by everything below and by nothing from above.
inline constexpr wchar_t kProtectedFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

class ProtectedFolderSecurity
{
public:
    ProtectedFolderSecurity();
    // Null when it cannot be built: the folder is then refused, not made
    // with what it would inherit.
    PSECURITY_DESCRIPTOR Descriptor() const { return m_descriptor.get(); }

private:
    UniqueLocalMemory m_descriptor;
};

// What a folder must not let an untrusted account do.
enum class FolderRule
{
    // Owner and reparse test only: folders whose DACL grants everyone by design.
    OwnerOnly,
    // Nobody else may remove, replace or re-permission what the folder holds.
    NoReplace,
    // Nor add to it: the folder of a program, where a planted file is loaded.
    NoReplaceNoAdd,
};
// With NoReplace, the last folder is the one the host creates and opens files
// in: no untrusted account may add to it, write its data or attributes (which
// lets a user turn an empty folder into a junction), delete in it or change
// its DACL or owner, and entries its new files inherit count too.

// Folders held open from the volume root down to one folder.
class HeldFolders
{
public:
    // Holds every folder of `folder` (an absolute path with a drive letter).
    // The folders from `checkFrom` down (a prefix of `folder`; empty: from
    // the root) must be no reparse point, have a trusted owner and obey
    // `rule`; those above are held only. Only the root is opened by path,
    // on the process's own token (HeldFolder::OwnToken); each level below is
    // opened by name in the held level above. With `create`, a missing folder
    // is made in that call with its security: the last one with
    // `lastSecurity` when given, every other one protected
    // (kProtectedFolderSddl). Empty on success, otherwise why the folder is
    // refused.
    std::wstring Hold(const std::wstring& folder, const std::wstring& checkFrom, FolderRule rule, bool create = false,
                      SECURITY_ATTRIBUTES* lastSecurity = nullptr);
    void Release()
    {
        m_handles.clear();
        m_path.clear();
    }
    HANDLE Last() const { return m_handles.empty() ? INVALID_HANDLE_VALUE : m_handles.back().get(); }
    // The last folder, for work by handle in it (HeldFolder.h).
    HeldFolder::Folder Held() const { return {Last(), m_path}; }

private:
    std::vector<UniqueFile> m_handles;
    std::wstring m_path;
};

// Why the open object is refused: a reparse point, an untrusted owner, or an
// untrusted account holding one of `rights`. Empty when it passes.
std::wstring ObjectRefusal(HANDLE object, const std::wstring& path, ACCESS_MASK rights, const TrustedAccounts& trusted,
                           bool inheritOnlyCounts = false);

// Whether the handle's final path is `path` (letters compared without case).
bool IsFinalPath(HANDLE object, const std::wstring& path);

// The rights that let an account replace or change a file.
inline constexpr ACCESS_MASK kFileWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                                                FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                                GENERIC_ALL;
} // namespace SecurePath

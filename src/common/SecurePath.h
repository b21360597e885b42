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

#include <windows.h>

#include <string>
#include <vector>

namespace SecurePath
{
// SYSTEM, or a token that is elevated.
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
// "<sid> may write to it (<mask>)"; empty when there is none.
std::wstring UntrustedWriter(PACL dacl, ACCESS_MASK rights, const TrustedAccounts& trusted);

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

// Folders held open from the volume root down to one folder.
class HeldFolders
{
public:
    // Holds every folder of `folder` (an absolute path with a drive letter).
    // The folders from `checkFrom` down (a prefix of `folder`; empty: from
    // the root) must be no reparse point, have a trusted owner and obey
    // `rule`; those above are held only. With `create`, a missing folder is
    // made, the last one with `lastSecurity`. Empty on success, otherwise why
    // the folder is refused.
    std::wstring Hold(const std::wstring& folder, const std::wstring& checkFrom, FolderRule rule, bool create = false,
                      SECURITY_ATTRIBUTES* lastSecurity = nullptr);
    void Release() { m_handles.clear(); }
    HANDLE Last() const { return m_handles.empty() ? INVALID_HANDLE_VALUE : m_handles.back().get(); }

private:
    std::vector<UniqueFile> m_handles;
};

// Why the open object is refused: a reparse point, an untrusted owner, or an
// untrusted account holding one of `rights`. Empty when it passes.
std::wstring ObjectRefusal(HANDLE object, const std::wstring& path, ACCESS_MASK rights, const TrustedAccounts& trusted);

// Whether the handle's final path is `path` (letters compared without case).
bool IsFinalPath(HANDLE object, const std::wstring& path);

// The rights that let an account replace or change a file.
inline constexpr ACCESS_MASK kFileWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
} // namespace SecurePath

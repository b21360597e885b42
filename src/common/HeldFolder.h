#pragma once

// File work inside a folder a privileged host holds open and has checked.
//
// A check by handle proves something only about the object the handle holds.
// Any later call that names a path again resolves it afresh: through a
// junction a user set on an empty folder after the check (plain users may do
// that on every folder they may add to), through a name the user created
// first, through a hard link the user planted, or through a device map an
// impersonated client redefined. So after the check, every operation in the
// folder goes relative to the held handle, one name at a time:
//   - a child is opened or created with NtCreateFile, RootDirectory = the held
//     folder and a single-component name, without following a reparse point;
//     what was opened is refused when it is a reparse point or (a file) has
//     more than one name, before anything is written to it;
//   - a folder is made the same way, with its security descriptor given in
//     the creating call;
//   - a rename names the held target folder as its root;
//   - a delete goes by the handle of what is deleted.
// Unprivileged hosts keep their path operations: this module is for the
// privileged paths only. The compressor compiles it too, so it depends on
// nothing but Windows.

#include "common/Handles.h"

#include <windows.h>

#include <string>

namespace HeldFolder
{
// A folder held open (read-control, read-attributes, synchronise, shared for
// reading and writing but never for delete), with the path it was checked
// at. The path only names things in messages: nothing is opened by it.
struct Folder
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
};

// What an open or create gave: the handle on success; otherwise a Win32
// error (the call failed) or a refusal (the call succeeded and the object
// was closed again, or the name was never tried). `Why` reads as a message
// tail: "<path> is a reparse point", "<path> cannot be opened, error 2".
struct Opened
{
    UniqueFile handle;
    DWORD error = ERROR_SUCCESS;
    std::wstring refusal;
    bool created = false;

    explicit operator bool() const { return static_cast<bool>(handle); }
    std::wstring Why(const std::wstring& path) const;
};

enum class Disposition
{
    OpenExisting, // fails with ERROR_FILE_NOT_FOUND
    CreateNew,    // fails with ERROR_FILE_EXISTS when the name is taken
    OpenAlways,   // opens what is there, or creates it; never truncates
};

// A name that stays inside the folder: not empty, not "." or "..", no
// separator, no stream colon, no wildcard and no control character.
bool IsSingleName(const std::wstring& name);

// Opens or creates the file `name` in `folder`. `access` and `share` are
// CreateFileW's; the handle is synchronous. `inheritable` lets a child
// process receive it. Refused: a bad name, a reparse point, a file with more
// than one name, and anything found in a folder that turned into a reparse
// point meanwhile (a file this call created is then deleted again).
Opened OpenFile(const Folder& folder, const std::wstring& name, ACCESS_MASK access, DWORD share,
                Disposition disposition, bool inheritable = false);

// Opens the folder `name` in `folder` the way folders are held, creating it
// with `security` (null: inherited) when `create` and it is missing. Refused:
// a bad name, a reparse point, or a parent that turned into one meanwhile.
Opened OpenFolder(const Folder& folder, const std::wstring& name, bool create, PSECURITY_DESCRIPTOR security = nullptr);

// Why the open object is refused: "<path> is a reparse point", "<path> has
// other names (hard links)" (files only); empty when it passes.
std::wstring ObjectRefusal(HANDLE object, const std::wstring& path);

// Renames the open object (opened with DELETE access) to `name` in `target`,
// replacing an object of that name only when `replace`. A Win32 error, or
// ERROR_SUCCESS.
DWORD MoveInto(HANDLE object, const Folder& target, const std::wstring& name, bool replace);

// Deletes the open object (opened with DELETE access) once its last handle
// closes. A Win32 error, or ERROR_SUCCESS.
DWORD Delete(HANDLE object);

// Privileged file work runs on the process's own token. A thread that
// impersonates a client resolves paths through the client's device map, and
// a client may redefine that map (and so "C:"), so the work reverts to self
// for its length and the thread's token is restored afterwards. A thread
// whose token cannot be taken for the restore is refused: the work would
// either run on the client's device map or leave the thread on the host's
// own token. A restore that fails ends the process (fail-fast): a thread
// that goes on as the host where its caller had it impersonate must not run.
class OwnToken
{
public:
    OwnToken();
    ~OwnToken();
    OwnToken(const OwnToken&) = delete;
    OwnToken& operator=(const OwnToken&) = delete;

    // Empty when the work may run; otherwise the reason, as a message tail
    // ("the calling thread impersonates a client whose token cannot be
    // kept, error 5").
    const std::wstring& Refusal() const { return m_refusal; }
    // Whether the thread impersonated and now runs on the process's token.
    bool Reverted() const { return static_cast<bool>(m_token); }

private:
    UniqueHandle m_token;
    std::wstring m_refusal;
};
} // namespace HeldFolder

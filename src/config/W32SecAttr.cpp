/*
 * Builds Windows security attributes in two forms. W32SecAttr::Create turns rights for the
 * Administrators group and for Everyone into two explicit-access entries. Build then finds
 * SetEntriesInAclA in advapi32 at run time, merges the entries into a new ACL, and wraps that ACL
 * in a descriptor and a SECURITY_ATTRIBUTES record. The object owns all of these until Release,
 * the destructor or the next Build. GetOpenSecurityAttributes instead fills one static record per
 * process, with a null-DACL descriptor and inheritable handles.
 */
#include "config/W32SecAttr.h"

#include "common/Handles.h"

#include <utility>

namespace
{
using SetEntriesInAclFn = DWORD(WINAPI*)(ULONG, PEXPLICIT_ACCESS_A, PACL, PACL*);

// The trustee name stays empty here because Build sets it only after the SID exists.
// TRUSTEE_IS_SID makes SetEntriesInAcl read that name as a SID pointer.
EXPLICIT_ACCESS_A MakeEntry(DWORD rights, ACCESS_MODE accessMode, DWORD inheritance, TRUSTEE_TYPE trusteeType)
{
    EXPLICIT_ACCESS_A entry = {};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = accessMode;
    entry.grfInheritance = inheritance;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = trusteeType;
    return entry;
}

// Uses two sub-authorities, the built-in domain and its Administrators alias. Build tests the
// returned owner for emptiness instead of checking this call's result.
UniqueSid MakeAdminsSid()
{
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    UniqueSid sid;
    ::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               sid.put());
    return sid;
}

UniqueSid MakeEveryoneSid()
{
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_WORLD_SID_AUTHORITY;
    UniqueSid sid;
    ::AllocateAndInitializeSid(&authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, sid.put());
    return sid;
}

// The descriptor is in absolute form and only points at the ACL, so the ACL must stay allocated as
// long as the descriptor does; Build keeps both in fields, and Release frees them together. On any
// failure the block is freed and an empty owner is returned.
UniqueLocalMemory MakeDescriptor(PACL acl)
{
    UniqueLocalMemory descriptor(::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!descriptor || !::InitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(descriptor.get(), TRUE, acl, FALSE))
    {
        return UniqueLocalMemory();
    }
    return descriptor;
}

// InitOnceExecuteOnce calls this until it succeeds. The descriptor is static, so the pointer
// stored in the caller's record stays valid for the life of the process.
BOOL CALLBACK BuildOpenAttributes(PINIT_ONCE, PVOID context, PVOID*)
{
    static SECURITY_DESCRIPTOR descriptor;
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE))
    {
        return FALSE;
    }
    auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(context);
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->lpSecurityDescriptor = &descriptor;
    attributes->bInheritHandle = TRUE;
    return TRUE;
}
} // namespace

// Qualified so this class's own Release runs; a derived override would not be reached from a
// destructor in any case.
W32SecAttr::~W32SecAttr()
{
    W32SecAttr::Release();
}

bool W32SecAttr::Create(DWORD adminRights, DWORD everyoneRights, ACCESS_MODE accessMode, DWORD inheritance)
{
    EXPLICIT_ACCESS_A adminEntry = MakeEntry(adminRights, accessMode, inheritance, TRUSTEE_IS_GROUP);
    EXPLICIT_ACCESS_A everyoneEntry = MakeEntry(everyoneRights, accessMode, inheritance, TRUSTEE_IS_WELL_KNOWN_GROUP);
    return Build(adminEntry, everyoneEntry);
}

bool W32SecAttr::Create(DWORD adminRights, DWORD everyoneRights)
{
    return Create(adminRights, everyoneRights, SET_ACCESS, NO_INHERITANCE);
}

// Everything is built into owners first and handed to the fields only once
// the whole set exists, so a failure leaves nothing half made.
bool W32SecAttr::Build(EXPLICIT_ACCESS_A& adminEntry, EXPLICIT_ACCESS_A& everyoneEntry)
{
    // Frees any set built earlier, so a second Create replaces the first, and a failure below
    // leaves every field null.
    Release();
    UniqueModule advapi(::LoadLibraryW(L"advapi32.dll"));
    if (!advapi)
    {
        return false;
    }
    // Found by name at run time. The cast passes through void* to turn the FARPROC into the exact
    // function type.
    auto setEntriesInAcl = reinterpret_cast<SetEntriesInAclFn>(
        reinterpret_cast<void*>(::GetProcAddress(advapi.get(), "SetEntriesInAclA")));
    if (setEntriesInAcl == nullptr)
    {
        return false;
    }
    UniqueLocalMemory newAttributes(::LocalAlloc(LPTR, sizeof(SECURITY_ATTRIBUTES)));
    UniqueSid newEveryoneSid = MakeEveryoneSid();
    UniqueSid newAdminsSid = MakeAdminsSid();
    if (!newAttributes || !newEveryoneSid || !newAdminsSid)
    {
        Release();
        return false;
    }
    adminEntry.Trustee.ptstrName = static_cast<LPSTR>(newAdminsSid.get());
    everyoneEntry.Trustee.ptstrName = static_cast<LPSTR>(newEveryoneSid.get());
    EXPLICIT_ACCESS_A entries[2] = {adminEntry, everyoneEntry};
    PACL builtAcl = nullptr;
    // SetEntriesInAcl returns its error code instead of setting the thread's last error. With no
    // old ACL passed in, the result holds only these two entries.
    const DWORD status = setEntriesInAcl(2, entries, nullptr, &builtAcl);
    // Taken into an owner at once, so the ACL is freed on every failure path below.
    UniqueLocalMemory newAcl(builtAcl);
    UniqueLocalMemory newDescriptor;
    if (status == ERROR_SUCCESS)
    {
        newDescriptor = MakeDescriptor(builtAcl);
    }
    if (status != ERROR_SUCCESS || !newAcl || !newDescriptor)
    {
        // Copies the status into the last error, so a caller that reads GetLastError after a false
        // return sees why the ACL could not be built.
        if (status != ERROR_SUCCESS)
        {
            ::SetLastError(status);
        }
        Release();
        return false;
    }
    auto* filled = static_cast<SECURITY_ATTRIBUTES*>(newAttributes.get());
    filled->nLength = sizeof(SECURITY_ATTRIBUTES);
    filled->lpSecurityDescriptor = newDescriptor.get();
    // Handles opened with this record are not inherited, unlike those opened with the shared
    // record from GetOpenSecurityAttributes.
    filled->bInheritHandle = FALSE;

    // Ownership moves to the fields only here, after every piece exists.
    attributes = static_cast<SECURITY_ATTRIBUTES*>(newAttributes.release());
    descriptor = newDescriptor.release();
    acl = static_cast<PACL>(newAcl.release());
    adminsSid = newAdminsSid.release();
    everyoneSid = newEveryoneSid.release();
    return true;
}

void W32SecAttr::Release()
{
    // Each owner frees its block when this function returns.
    const UniqueLocalMemory freeDescriptor(std::exchange(descriptor, nullptr));
    const UniqueLocalMemory freeAcl(std::exchange(acl, nullptr));
    const UniqueSid freeAdminsSid(std::exchange(adminsSid, nullptr));
    const UniqueSid freeEveryoneSid(std::exchange(everyoneSid, nullptr));
    const UniqueLocalMemory freeAttributes(std::exchange(attributes, nullptr));
}

SECURITY_ATTRIBUTES* GetOpenSecurityAttributes()
{
    // A failed build leaves the once-object unset, so the next caller tries again.
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static SECURITY_ATTRIBUTES attributes;
    if (!::InitOnceExecuteOnce(&once, BuildOpenAttributes, &attributes, nullptr))
    {
        return nullptr;
    }
    // Every caller gets the same static record, so it must not be freed or changed.
    return &attributes;
}

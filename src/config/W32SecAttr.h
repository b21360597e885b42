#pragma once

// Security attributes whose DACL grants fixed rights to the Administrators
// group and to Everyone, for files and folders that every account must reach;
// and one process-wide null-DACL record for named kernel objects shared with
// peers running under other accounts.

#include <windows.h>

#include <aclapi.h>

class W32SecAttr
{
public:
    W32SecAttr() = default;
    W32SecAttr(const W32SecAttr&) = delete;
    W32SecAttr& operator=(const W32SecAttr&) = delete;

    virtual bool Create(DWORD adminRights, DWORD everyoneRights, ACCESS_MODE accessMode, DWORD inheritance);
    virtual bool Create(DWORD adminRights, DWORD everyoneRights);
    virtual bool Build(EXPLICIT_ACCESS_A& adminEntry, EXPLICIT_ACCESS_A& everyoneEntry);
    virtual void Release();
    virtual ~W32SecAttr();

    SECURITY_ATTRIBUTES* Attributes() const noexcept { return attributes; }
    PACL Acl() const noexcept { return acl; }

private:
    SECURITY_ATTRIBUTES* attributes = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL acl = nullptr;
    PSID adminsSid = nullptr;
    PSID everyoneSid = nullptr;
};

// Null on failure; callers then fall back to default security.
SECURITY_ATTRIBUTES* GetOpenSecurityAttributes();

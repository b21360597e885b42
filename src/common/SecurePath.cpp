#include "common/SecurePath.h"

#include "common/ExCommon.h"
#include "common/HeldFolder.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

namespace SecurePath
{
namespace
{
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3425868233-195085520-4237549524-2271257254";

// On every folder of the path: rights that remove, replace or re-permission
// what the folder holds. Adding a child is harmless above the last folder,
// where the next folder already exists and is held.
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
constexpr ACCESS_MASK kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE;
// On the folder the host creates and opens files in: besides replacing what
// it holds, no account may add a name the host is about to use (a planted
// file, a hard link), nor turn the folder into a junction while it is empty,
// which writing its data or its attributes allows.
constexpr ACCESS_MASK kFolderWorkRights = kReplaceRights | kAddRights | FILE_WRITE_ATTRIBUTES;

// Shared for reading and writing, never for delete: while held, the folder
// keeps its name and place.
UniqueFile OpenFolder(const std::wstring& path)
{
    return UniqueFile(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

UniqueHandle ProcessToken()
{
    HANDLE raw = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
    return UniqueHandle(raw);
}

// The process token, not a thread's impersonation: what the host starts and
// creates carries the primary token.
std::vector<BYTE> TokenUserSid(HANDLE token)
{
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    {
        return std::vector<BYTE>();
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

// An elevation that cannot be read counts as elevated: trusting less is the
// safe side of that doubt.
bool IsElevated(HANDLE token)
{
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size))
    {
        return true;
    }
    return elevation.TokenIsElevated != 0;
}

std::wstring Hex(ACCESS_MASK mask)
{
    wchar_t text[16] = {};
    _snwprintf(text, 15, L"0x%lx", static_cast<unsigned long>(mask));
    return text;
}

std::wstring Error(DWORD error)
{
    return std::to_wstring(error);
}

std::wstring WithoutPrefix(const std::wstring& path)
{
    return ExCommon::StartsWith(path, L"\\\\?\\") ? path.substr(4) : path;
}

// "C:\", "C:\A", "C:\A\B" for C:\A\B; empty when the path names no drive.
std::vector<std::wstring> FolderChain(const std::wstring& folder)
{
    const std::wstring path = ExCommon::RemoveTrailingBackslash(folder);
    std::vector<std::wstring> chain;
    if (path.size() < 2 || path[1] != L':' || (path.size() > 2 && path[2] != L'\\'))
    {
        return chain;
    }
    chain.push_back(path.substr(0, 2) + L"\\");
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
    {
        chain.push_back(path.substr(0, at));
    }
    if (path.size() > 3)
    {
        chain.push_back(path);
    }
    return chain;
}

// A folder outside `checkFrom` is checked whole: only the known folders above
// the suite's own are let off.
bool IsChecked(const std::wstring& folder, const std::wstring& component, const std::wstring& checkFrom)
{
    const std::wstring from = ExCommon::ToLower(ExCommon::RemoveTrailingBackslash(checkFrom));
    const std::wstring lower = ExCommon::ToLower(ExCommon::AddBackslash(folder));
    if (from.empty() || lower.compare(0, from.size() + 1, ExCommon::AddBackslash(from)) != 0)
    {
        return true;
    }
    return component.size() >= from.size();
}

ACCESS_MASK RightsFor(FolderRule rule, bool last)
{
    switch (rule)
    {
    case FolderRule::OwnerOnly:
        return 0;
    case FolderRule::NoReplace:
        return last ? kFolderWorkRights : kReplaceRights;
    case FolderRule::NoReplaceNoAdd:
        return last ? kReplaceRights | kAddRights : kReplaceRights;
    }
    return kReplaceRights;
}

// What the files a host creates in the last folder inherit counts there too.
bool CountsInheritOnly(FolderRule rule, bool last)
{
    return last && rule == FolderRule::NoReplace;
}

// CREATOR OWNER and CREATOR GROUP stand for whoever creates a child: on what
// the host creates, that is the host.
bool IsCreatorSid(PSID sid)
{
    return ::IsWellKnownSid(sid, WinCreatorOwnerSid) || ::IsWellKnownSid(sid, WinCreatorGroupSid);
}

// Services (LocalService, NetworkService, virtual service accounts) hold the
// right to impersonate their clients, which an ordinary user's token lacks.
bool MayImpersonate(HANDLE token)
{
    LUID impersonate = {};
    if (!::LookupPrivilegeValueW(nullptr, SE_IMPERSONATE_NAME, &impersonate))
    {
        return true;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size < sizeof(TOKEN_PRIVILEGES) || !::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size))
    {
        return true;
    }
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD index = 0; index < privileges->PrivilegeCount; ++index)
    {
        const LUID& luid = privileges->Privileges[index].Luid;
        if (luid.LowPart == impersonate.LowPart && luid.HighPart == impersonate.HighPart)
        {
            return true;
        }
    }
    return false;
}
} // namespace

bool IsPrivilegedHost()
{
    const UniqueHandle token = ProcessToken();
    if (!token)
    {
        return true;
    }
    const std::vector<BYTE> user = TokenUserSid(token.get());
    if (!user.empty() && ::IsWellKnownSid(const_cast<BYTE*>(user.data()), WinLocalSystemSid))
    {
        return true;
    }
    return IsElevated(token.get()) || MayImpersonate(token.get());
}

TrustedAccounts::TrustedAccounts()
{
    AddWellKnown(WinLocalSystemSid);
    AddWellKnown(WinBuiltinAdministratorsSid);
    PSID installer = nullptr;
    if (::ConvertStringSidToSidW(kTrustedInstaller, &installer))
    {
        UniqueLocalMemory owned(installer);
        AddCopy(installer);
    }
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(system, MAX_PATH);
    UniqueFile folder(length != 0 && length < MAX_PATH ? OpenFolder(system) : UniqueFile());
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (folder && ::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &descriptor) == ERROR_SUCCESS)
    {
        UniqueLocalMemory held(descriptor);
        AddCopy(owner);
    }
    const UniqueHandle token = ProcessToken();
    if (token && !IsElevated(token.get()))
    {
        const std::vector<BYTE> user = TokenUserSid(token.get());
        if (!user.empty())
        {
            m_sids.push_back(user);
        }
    }
}

void TrustedAccounts::AddWellKnown(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (::CreateWellKnownSid(type, nullptr, sid.data(), &size))
    {
        sid.resize(size);
        m_sids.push_back(std::move(sid));
    }
}

void TrustedAccounts::AddCopy(PSID sid)
{
    if (sid != nullptr && ::IsValidSid(sid))
    {
        const BYTE* bytes = static_cast<const BYTE*>(sid);
        m_sids.emplace_back(bytes, bytes + ::GetLengthSid(sid));
    }
}

bool TrustedAccounts::Contains(PSID sid) const
{
    if (sid == nullptr || !::IsValidSid(sid))
    {
        return false;
    }
    for (const std::vector<BYTE>& trusted : m_sids)
    {
        if (::EqualSid(sid, const_cast<BYTE*>(trusted.data())))
        {
            return true;
        }
    }
    return false;
}

std::wstring SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text))
    {
        return L"(unknown)";
    }
    UniqueLocalMemory owner(text);
    return text;
}

// An entry that grants one of `rights` to an account outside the trusted
// ones; empty when there is none. Deny entries never grant, and inherit-only
// ones do not apply to the object itself (unless `inheritOnlyCounts`: the
// host creates files that inherit them). Allow entries whose account cannot
// be read here (object and compound entries) count against the object.
std::wstring UntrustedWriter(PACL dacl, ACCESS_MASK rights, const TrustedAccounts& trusted, bool inheritOnlyCounts)
{
    for (DWORD index = 0; index < dacl->AceCount; ++index)
    {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry))
        {
            return L"an unreadable access-control entry";
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 && !inheritOnlyCounts)
        {
            continue;
        }
        const ACCESS_MASK mask = static_cast<ACCESS_ALLOWED_ACE*>(entry)->Mask;
        switch (header->AceType)
        {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        {
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
            if ((mask & rights) != 0 && !trusted.Contains(sid) && !IsCreatorSid(sid))
            {
                return SidText(sid) + L" may write to it (" + Hex(mask) + L")";
            }
            break;
        }
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
            if ((mask & rights) != 0)
            {
                return L"an allow entry of type " + std::to_wstring(header->AceType) + L" grants writing (" +
                       Hex(mask) + L")";
            }
            break;
        default:
            break;
        }
    }
    return std::wstring();
}

std::wstring ObjectRefusal(HANDLE object, const std::wstring& path, ACCESS_MASK rights, const TrustedAccounts& trusted,
                           bool inheritOnlyCounts)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!::GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof(tag)))
    {
        return path + L": its attributes cannot be read, error " + Error(::GetLastError());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        return path + L" is a reparse point";
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &descriptor);
    UniqueLocalMemory held(descriptor);
    if (status != ERROR_SUCCESS)
    {
        return path + L": its owner and DACL cannot be read, error " + Error(status);
    }
    if (!trusted.Contains(owner))
    {
        return path + L" is owned by " + SidText(owner);
    }
    if (rights == 0)
    {
        return std::wstring();
    }
    if (dacl == nullptr)
    {
        return path + L" has a null DACL";
    }
    const std::wstring writer = UntrustedWriter(dacl, rights, trusted, inheritOnlyCounts);
    return writer.empty() ? std::wstring() : path + L": " + writer;
}

ProtectedFolderSecurity::ProtectedFolderSecurity()
{
    PSECURITY_DESCRIPTOR made = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1, &made, nullptr))
    {
        m_descriptor.reset(made);
    }
}

bool IsFinalPath(HANDLE object, const std::wstring& path)
{
    wchar_t final[MAX_PATH + 8] = {};
    const DWORD length = ::GetFinalPathNameByHandleW(object, final, MAX_PATH + 8, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= MAX_PATH + 8)
    {
        return false;
    }
    return ExCommon::EqualsIgnoreCase(ExCommon::RemoveTrailingBackslash(WithoutPrefix(final)),
                                      ExCommon::RemoveTrailingBackslash(path));
}

std::wstring HeldFolders::Hold(const std::wstring& folder, const std::wstring& checkFrom, FolderRule rule, bool create,
                               SECURITY_ATTRIBUTES* lastSecurity)
{
    m_handles.clear();
    m_path.clear();
    const std::vector<std::wstring> chain = FolderChain(folder);
    if (chain.empty())
    {
        return folder + L" is not a local folder path";
    }
    // The root is the one name resolved as a path: on the process's token,
    // never through a device map a client of this thread set up.
    const HeldFolder::OwnToken own;
    if (!own.Refusal().empty())
    {
        return folder + L" not held: " + own.Refusal();
    }
    const TrustedAccounts trusted;
    const ProtectedFolderSecurity madeSecurity;
    if (create && madeSecurity.Descriptor() == nullptr)
    {
        return folder + L" not held: the protected DACL for new folders cannot be built, error " +
               Error(::GetLastError());
    }
    for (size_t index = 0; index < chain.size(); ++index)
    {
        const std::wstring& path = chain[index];
        const bool last = index + 1 == chain.size();
        UniqueFile handle;
        if (index == 0)
        {
            handle = OpenFolder(path);
            if (!handle)
            {
                const DWORD error = ::GetLastError();
                m_handles.clear();
                return path + L" cannot be opened, error " + Error(error);
            }
        }
        else
        {
            // Each level by name in the level above, which is held: what a
            // path would resolve afresh cannot change under it.
            PSECURITY_DESCRIPTOR security =
                last && lastSecurity != nullptr ? lastSecurity->lpSecurityDescriptor : madeSecurity.Descriptor();
            const HeldFolder::Folder parent{m_handles.back().get(), chain[index - 1]};
            HeldFolder::Opened opened =
                HeldFolder::OpenFolder(parent, path.substr(path.rfind(L'\\') + 1), create, security);
            if (!opened)
            {
                m_handles.clear();
                if (!opened.refusal.empty())
                {
                    return opened.refusal;
                }
                return create && opened.error != ERROR_FILE_NOT_FOUND && opened.error != ERROR_PATH_NOT_FOUND
                           ? path + L" cannot be created, error " + Error(opened.error)
                           : path + L" cannot be opened, error " + Error(opened.error);
            }
            handle = std::move(opened.handle);
        }
        if (IsChecked(folder, path, checkFrom))
        {
            std::wstring refusal =
                ObjectRefusal(handle.get(), path, RightsFor(rule, last), trusted, CountsInheritOnly(rule, last));
            if (refusal.empty() && !IsFinalPath(handle.get(), path))
            {
                refusal = path + L" resolves to another place";
            }
            if (!refusal.empty())
            {
                m_handles.clear();
                return refusal;
            }
        }
        m_handles.push_back(std::move(handle));
    }
    m_path = ExCommon::RemoveTrailingBackslash(folder);
    return std::wstring();
}
} // namespace SecurePath

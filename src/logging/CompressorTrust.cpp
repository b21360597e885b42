#include "logging/CompressorTrust.h"

#include "common/Handles.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

namespace
{
// The rights that let an account put other code in the program's place.
// FILE_DELETE_CHILD matters on the folder: it removes the program, whatever
// the program's own DACL says.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3425868233-195085520-4237549524-2271257254";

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

// SYSTEM, Administrators, TrustedInstaller, and the account the compressor
// would run as: whoever holds that account can run code as it anyway, and
// for the service it is SYSTEM.
class TrustedAccounts
{
public:
    TrustedAccounts()
    {
        AddWellKnown(WinLocalSystemSid);
        AddWellKnown(WinBuiltinAdministratorsSid);
        PSID installer = nullptr;
        if (::ConvertStringSidToSidW(kTrustedInstaller, &installer))
        {
            m_owned.emplace_back(installer);
            m_sids.push_back(installer);
        }
        AddProcessUser();
    }

    bool Contains(PSID sid) const
    {
        for (PSID trusted : m_sids)
        {
            if (sid != nullptr && ::IsValidSid(sid) && ::EqualSid(sid, trusted))
            {
                return true;
            }
        }
        return false;
    }

private:
    void AddWellKnown(WELL_KNOWN_SID_TYPE type)
    {
        std::vector<BYTE>& sid = m_buffers.emplace_back(SECURITY_MAX_SID_SIZE);
        DWORD size = SECURITY_MAX_SID_SIZE;
        if (::CreateWellKnownSid(type, nullptr, sid.data(), &size))
        {
            m_sids.push_back(sid.data());
        }
    }

    // The process token, not a thread's impersonation: a new process gets
    // the primary token.
    void AddProcessUser()
    {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        {
            return;
        }
        UniqueHandle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        std::vector<BYTE>& user = m_buffers.emplace_back(size);
        if (size != 0 && ::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        {
            m_sids.push_back(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
        }
    }

    std::vector<std::vector<BYTE>> m_buffers;
    std::vector<UniqueLocalMemory> m_owned;
    std::vector<PSID> m_sids;
};

std::wstring Hex(ACCESS_MASK mask)
{
    wchar_t text[16] = {};
    _snwprintf(text, 15, L"0x%lx", static_cast<unsigned long>(mask));
    return text;
}

// An entry that grants write rights to an account outside the trusted ones;
// empty when there is none. Deny entries never grant, and inherit-only ones
// do not apply to the object itself. Allow entries whose account cannot be
// read here (object and compound entries) count against the object.
std::wstring UntrustedWriter(PACL dacl, const TrustedAccounts& trusted)
{
    for (DWORD index = 0; index < dacl->AceCount; ++index)
    {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry))
        {
            return L"an unreadable access-control entry";
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
        {
            continue;
        }
        switch (header->AceType)
        {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = &allowed->SidStart;
            if ((allowed->Mask & kWriteRights) != 0 && !trusted.Contains(sid))
            {
                return SidText(sid) + L" may write to it (" + Hex(allowed->Mask) + L")";
            }
            break;
        }
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        {
            const ACCESS_MASK mask = static_cast<ACCESS_ALLOWED_ACE*>(entry)->Mask;
            if ((mask & kWriteRights) != 0)
            {
                return L"an allow entry of type " + std::to_wstring(header->AceType) + L" grants writing (" +
                       Hex(mask) + L")";
            }
            break;
        }
        default:
            break;
        }
    }
    return std::wstring();
}

enum class Presence
{
    Required,
    MayBeMissing,
};

std::wstring ObjectRefusal(const std::wstring& path, Presence presence, const TrustedAccounts& trusted)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor);
    UniqueLocalMemory held(descriptor);
    if (status != ERROR_SUCCESS)
    {
        if (presence == Presence::MayBeMissing && (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND))
        {
            return std::wstring();
        }
        return path + L": its owner and DACL cannot be read, error " + std::to_wstring(status);
    }
    if (!trusted.Contains(owner))
    {
        return path + L" is owned by " + SidText(owner);
    }
    if (dacl == nullptr)
    {
        return path + L" has a null DACL";
    }
    const std::wstring writer = UntrustedWriter(dacl, trusted);
    return writer.empty() ? std::wstring() : path + L": " + writer;
}
} // namespace

std::wstring CompressorRefusal(const std::wstring& executable)
{
    const size_t slash = executable.rfind(L'\\');
    if (slash == std::wstring::npos || slash == 0)
    {
        return executable + L" names no folder";
    }
    const TrustedAccounts trusted;
    // The folder first: only a folder nobody else may write keeps a missing
    // program from being laid in place between this check and the start.
    std::wstring refusal = ObjectRefusal(executable.substr(0, slash), Presence::Required, trusted);
    if (refusal.empty())
    {
        refusal = ObjectRefusal(executable, Presence::MayBeMissing, trusted);
    }
    return refusal;
}

#include "logging/CompressorTrust.h"

#include "common/HeldFolder.h"

#include <windows.h>

#include <aclapi.h>

using SecurePath::TrustedAccounts;

namespace
{
enum class Presence
{
    Required,
    MayBeMissing,
};

// An unprivileged host has nothing to lose to a user who swaps a folder, so
// it keeps the plain check by path.
std::wstring NamedObjectRefusal(const std::wstring& path, Presence presence, const TrustedAccounts& trusted)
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
        return path + L" is owned by " + SecurePath::SidText(owner);
    }
    if (dacl == nullptr)
    {
        return path + L" has a null DACL";
    }
    const std::wstring writer = SecurePath::UntrustedWriter(dacl, SecurePath::kFileWriteRights, trusted);
    return writer.empty() ? std::wstring() : path + L": " + writer;
}

std::wstring PathRefusal(const std::wstring& executable, const std::wstring& folder)
{
    const TrustedAccounts trusted;
    // The folder first: only a folder nobody else may write keeps a missing
    // program from being laid in place between this check and the start.
    std::wstring refusal = NamedObjectRefusal(folder, Presence::Required, trusted);
    if (refusal.empty())
    {
        refusal = NamedObjectRefusal(executable, Presence::MayBeMissing, trusted);
    }
    return refusal;
}

std::wstring HeldRefusal(const std::wstring& executable, const std::wstring& folder, CompressorHold& hold)
{
    std::wstring refusal = hold.folders.Hold(folder, std::wstring(), SecurePath::FolderRule::NoReplaceNoAdd);
    if (!refusal.empty())
    {
        return refusal;
    }
    // By name in its held folder, shared for reading only: the start reads
    // and maps the program, and nobody may write, rename or remove it until
    // the start is done. A second name (hard link) is refused like a link.
    HeldFolder::Opened program = HeldFolder::OpenFile(hold.folders.Held(), executable.substr(folder.size() + 1),
                                                      READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                                      HeldFolder::Disposition::OpenExisting);
    if (!program)
    {
        if (!program.refusal.empty())
        {
            return program.refusal;
        }
        return program.error == ERROR_FILE_NOT_FOUND
                   ? executable + L" does not exist"
                   : executable + L" cannot be opened, error " + std::to_wstring(program.error);
    }
    hold.program = std::move(program.handle);
    refusal =
        SecurePath::ObjectRefusal(hold.program.get(), executable, SecurePath::kFileWriteRights, TrustedAccounts());
    if (refusal.empty() && !SecurePath::IsFinalPath(hold.program.get(), executable))
    {
        refusal = executable + L" resolves to another place";
    }
    return refusal;
}
} // namespace

std::wstring CompressorRefusal(const std::wstring& executable, CompressorHold* hold)
{
    const size_t slash = executable.rfind(L'\\');
    if (slash == std::wstring::npos || slash == 0)
    {
        return executable + L" names no folder";
    }
    const std::wstring folder = executable.substr(0, slash);
    if (!SecurePath::IsPrivilegedHost())
    {
        return PathRefusal(executable, folder);
    }
    CompressorHold local;
    CompressorHold& held = hold != nullptr ? *hold : local;
    std::wstring refusal = HeldRefusal(executable, folder, held);
    if (!refusal.empty() && refusal != executable + L" does not exist")
    {
        // What stops it is how its place is secured: say what secures it.
        const size_t above = folder.rfind(L'\\');
        refusal += L"; the installer must give " + folder.substr(0, above == std::wstring::npos ? 0 : above) +
                   L" the owner Administrators and a protected DACL (SYSTEM and Administrators full control, "
                   L"others read and run), inherited by everything below";
    }
    if (!refusal.empty())
    {
        held.program.reset();
        held.folders.Release();
    }
    return refusal;
}

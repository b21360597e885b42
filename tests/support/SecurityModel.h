#pragma once

// Windows as a privileged host sees it, played through the import table of
// the test executable: Wine makes every file's owner the one Wine user and
// reports every token as an elevated administrator, it enforces no DACL and
// it keeps no junctions a user could set. While a SecurityModel lives, the
// runtime compiled into this executable sees:
//   - a token of the chosen kind (SYSTEM, elevated or unelevated user, or a
//     service account, which holds the right to impersonate);
//   - the world of a real install (World::RealInstall, the default): the
//     common application-data folder with its own DACL (Users may add files
//     and folders and write attributes, CREATOR OWNER), every folder and file
//     below it inheriting that unless something on the way has a DACL of its
//     own: the installer's Ardentis folder (protected), the shared-data
//     folder (Everyone full control, inherited below), and whatever the
//     runtime created with a security descriptor of its own (exactly that
//     descriptor). Objects elsewhere, and every object in the ideal layout
//     (World::InstallerProtected), are owned by Administrators with a
//     protected DACL (SYSTEM and Administrators full, Users read and run).
//     The system folder is owned by TrustedInstaller. A test may set one
//     object's answer, named by its identity so that a folder swapped in
//     under the same name is a different object. What the runtime creates is
//     owned by its token's account; what the adversary creates, by an
//     ordinary user;
//   - a reparse attribute on the objects the test marks, and junctions an
//     ordinary user sets in place (MakeJunctionInPlace): a call that names a
//     path through one goes where it points; an open relative to a handle of
//     the folder itself (NtCreateFile with a root) does not, as on NTFS;
//   - Windows' sharing rule, which Wine does not apply to renames: an object
//     the runtime holds open without delete sharing cannot be moved by the
//     adversary (RealMove); a junction is set whatever the sharing;
//   - a client's device map on a thread that impersonates (Impersonate):
//     paths on drive C: resolve into a folder of the client's choice until
//     the thread reverts to self.
// An optional adversary runs before every call of the runtime to the file
// system and the security queries, so a test can act between two of them:
// it stalls the call while it acts, as an oplock would.

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "support/ImportHook.h"

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shlobj.h>
#include <winternl.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport
{
// Answers a security query as GetNamedSecurityInfoW and GetSecurityInfo do,
// with the descriptor an SDDL text makes: the owner and DACL point into it,
// and the caller frees it with LocalFree. `nullDacl` gives a null DACL, which
// Wine's SDDL reader does not make ("D:NO_ACCESS_CONTROL" reads as empty).
inline DWORD AnswerFromSddl(const std::wstring& sddl, bool nullDacl, PSID* owner, PACL* dacl,
                            PSECURITY_DESCRIPTOR* descriptor)
{
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr))
    {
        ADD_FAILURE() << "bad SDDL " << ExCommon::ToNarrow(sddl);
        return ::GetLastError();
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    ::GetSecurityDescriptorDacl(made, &present, &list, &defaulted);
    PSID madeOwner = nullptr;
    ::GetSecurityDescriptorOwner(made, &madeOwner, &defaulted);
    if (owner != nullptr)
    {
        *owner = madeOwner;
    }
    if (dacl != nullptr)
    {
        *dacl = present && !nullDacl ? list : nullptr;
    }
    *descriptor = made;
    return ERROR_SUCCESS;
}

enum class HostToken
{
    System,
    ElevatedUser,
    UnelevatedUser,
    // LocalService: not elevated, but it may impersonate.
    Service,
};

enum class World
{
    RealInstall,
    InstallerProtected,
};

inline const std::wstring kProtectedDacl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
inline const std::wstring kTrustedInstallerSid = L"S-1-5-80-956008885-3425868233-195085520-4237549524-2271257254";
inline const std::wstring kOrdinaryUserSid = L"S-1-5-21-1111-2222-3333-1001";
inline const std::wstring kLocalServiceSid = L"S-1-5-19";
// The common application-data folder as Windows installs it, and what a
// folder or a file below it inherits from it.
inline const std::wstring kProgramDataSddl = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)"
                                             L"(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
inline const std::wstring kProgramDataFolderDacl =
    L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)";
inline const std::wstring kProgramDataFileDacl = L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
inline const std::wstring kEveryoneFullDacl = L"D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;WD)";

class SecurityModel
{
public:
    using FileId = std::pair<DWORD, unsigned long long>;

    explicit SecurityModel(HostToken token, World world = World::RealInstall)
        : m_token("advapi32.dll", "GetTokenInformation", reinterpret_cast<void*>(&TokenAnswer)),
          m_security("advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(&SecurityAnswer)),
          m_tag("kernel32.dll", "GetFileInformationByHandleEx", reinterpret_cast<void*>(&TagAnswer)),
          m_create("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateAnswer)),
          m_mkdir("kernel32.dll", "CreateDirectoryW", reinterpret_cast<void*>(&MkdirAnswer)),
          m_move("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&MoveAnswer)),
          m_start("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&StartAnswer)),
          m_close("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&CloseAnswer)),
          m_write("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteAnswer)),
          m_ntCreate("ntdll.dll", "NtCreateFile", reinterpret_cast<void*>(&NtCreateAnswer)),
          m_setInfo("kernel32.dll", "SetFileInformationByHandle", reinterpret_cast<void*>(&SetInfoAnswer)),
          m_ntSetInfo("ntdll.dll", "NtSetInformationFile", reinterpret_cast<void*>(&NtSetInfoAnswer)),
          m_threadToken("advapi32.dll", "OpenThreadToken", reinterpret_cast<void*>(&ThreadTokenAnswer)),
          m_revert("advapi32.dll", "RevertToSelf", reinterpret_cast<void*>(&RevertAnswer)),
          m_setThreadToken("advapi32.dll", "SetThreadToken", reinterpret_cast<void*>(&SetThreadTokenAnswer))
    {
        EXPECT_TRUE(m_token.Hooked() && m_security.Hooked() && m_tag.Hooked() && m_create.Hooked() &&
                    m_mkdir.Hooked() && m_move.Hooked() && m_start.Hooked() && m_close.Hooked() && m_write.Hooked())
            << "the runtime in this executable does not import a call the model answers";
        EXPECT_TRUE(m_ntCreate.Hooked() && m_setInfo.Hooked() && m_ntSetInfo.Hooked())
            << "the runtime in this executable does not make the handle-relative calls the model answers";
        s_model = this;
        s_kind = token;
        m_world = world;
        s_impersonating = false;
        s_getToken = reinterpret_cast<decltype(&::GetTokenInformation)>(m_token.Original());
        s_getSecurity = reinterpret_cast<decltype(&::GetSecurityInfo)>(m_security.Original());
        s_getTag = reinterpret_cast<decltype(&::GetFileInformationByHandleEx)>(m_tag.Original());
        s_createFile = reinterpret_cast<decltype(&::CreateFileW)>(m_create.Original());
        s_createDirectory = reinterpret_cast<decltype(&::CreateDirectoryW)>(m_mkdir.Original());
        s_moveFile = reinterpret_cast<decltype(&::MoveFileExW)>(m_move.Original());
        s_createProcess = reinterpret_cast<decltype(&::CreateProcessW)>(m_start.Original());
        s_closeHandle = reinterpret_cast<decltype(&::CloseHandle)>(m_close.Original());
        s_writeFile = reinterpret_cast<decltype(&::WriteFile)>(m_write.Original());
        s_ntCreateFile = reinterpret_cast<NtCreateFileFn>(m_ntCreate.Original());
        s_setInfo = reinterpret_cast<decltype(&::SetFileInformationByHandle)>(m_setInfo.Original());
        s_ntSetInfo = reinterpret_cast<NtSetInfoFn>(m_ntSetInfo.Original());
        s_openThreadToken = reinterpret_cast<decltype(&::OpenThreadToken)>(m_threadToken.Original());
        s_revertToSelf = reinterpret_cast<decltype(&::RevertToSelf)>(m_revert.Original());
        s_setThreadToken = reinterpret_cast<decltype(&::SetThreadToken)>(m_setThreadToken.Original());
        wchar_t system[MAX_PATH] = {};
        ::GetSystemWindowsDirectoryW(system, MAX_PATH);
        SetOwnerAndDacl(system, L"O:" + kTrustedInstallerSid + kProtectedDacl);
        wchar_t common[MAX_PATH] = {};
        ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common);
        m_programData = common;
    }
    ~SecurityModel()
    {
        s_model = nullptr;
        s_impersonating = false;
    }
    SecurityModel(const SecurityModel&) = delete;
    SecurityModel& operator=(const SecurityModel&) = delete;

    // The object now at `path` answers `sddl` (owner and DACL).
    void SetOwnerAndDacl(const std::wstring& path, const std::wstring& sddl) { m_sddl[IdOf(path)] = sddl; }
    void MarkReparsePoint(const std::wstring& path) { m_reparse[IdOf(path)] = true; }
    // What an ordinary user can do to an empty folder it may write data or
    // attributes of (FSCTL_SET_REPARSE_POINT needs no more, and no sharing
    // mode stops it): make it a junction to `target`. False when the user
    // may not, or the folder is not empty.
    bool MakeJunctionInPlace(const std::wstring& folder, const std::wstring& target)
    {
        if (!UserMayWriteAttributes(folder) || !IsEmptyFolder(folder))
        {
            return false;
        }
        const FileId id = IdOf(folder);
        m_reparse[id] = true;
        m_junctions[id] = std::make_pair(ExCommon::RemoveTrailingBackslash(folder), target);
        return true;
    }
    // The calling thread impersonates a client whose device map puts drive
    // C: at `root` (a folder), until it reverts to self.
    void Impersonate(const std::wstring& root)
    {
        m_deviceRoot = ExCommon::RemoveTrailingBackslash(root);
        s_impersonating = true;
    }
    // Whether an ordinary user may write the data or attributes of what is
    // now at `path`, by the world's answer for it.
    bool UserMayWriteAttributes(const std::wstring& path)
    {
        UniqueFile object(Open(path));
        if (!object)
        {
            return false;
        }
        const std::wstring sddl = AnswerFor(object.get());
        const bool owned = sddl.find(L"O:" + kOrdinaryUserSid) == 0;
        return owned || GrantsUsers(sddl, FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES);
    }
    // Runs before each call the model sees, with the call's name and path.
    void SetAdversary(std::function<void(const char* call, const std::wstring& path)> adversary)
    {
        m_adversary = std::move(adversary);
    }
    // Runs right after a start the runtime made, with the new process held
    // before its first instruction: what a user who holds an oplock on the
    // first file the program opens can do before the program goes on.
    void SetStartObserver(std::function<void(DWORD processId)> observer) { m_startObserver = std::move(observer); }
    // Process starts the runtime made: the application name it passed, and
    // the identity of the file that name led to at the start.
    const std::vector<std::pair<std::wstring, FileId>>& Starts() const { return m_starts; }
    // Folders the runtime created: the path, whether it passed security of
    // its own, and the identity of the folder it was made in.
    struct Made
    {
        std::wstring path;
        bool secured;
        FileId parent;
        std::wstring sddl; // the descriptor it was made with, as SDDL
    };
    const std::vector<Made>& MadeFolders() const { return m_made; }
    // Where the runtime's files went: each open that may create or change a
    // file, each move (by its target) and each write, with the identity of
    // the object and of the folder it was found in at that moment. A write
    // names the folder its handle was opened in.
    struct Landing
    {
        std::string call;
        std::wstring path;
        FileId object;
        FileId parent;
        bool reparseOpened;
    };
    const std::vector<Landing>& Landings() const { return m_landings; }
    bool IsMarkedReparsePoint(const FileId& id) const { return m_reparse.count(id) != 0; }
    // How often an impersonating thread reverted to self.
    size_t Reverts() const { return m_reverts; }

    static FileId IdOf(const std::wstring& path)
    {
        UniqueFile file(Open(path));
        return file ? IdOf(file.get()) : FileId{0, 0};
    }

    // The real calls, past the model and its adversary.
    static BOOL RealMove(const std::wstring& from, const std::wstring& to)
    {
        if (s_model != nullptr && s_model->HeldWithoutDeleteSharing(IdOf(from)))
        {
            ::SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        return s_moveFile(from.c_str(), to.c_str(), 0);
    }
    static BOOL RealMkdir(const std::wstring& path) { return s_createDirectory(path.c_str(), nullptr); }

private:
    static HANDLE Open(const std::wstring& path)
    {
        auto create = s_createFile != nullptr ? s_createFile : &::CreateFileW;
        return create(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }

    static FileId IdOf(HANDLE file)
    {
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!::GetFileInformationByHandle(file, &info))
        {
            return {0, 0};
        }
        return {info.dwVolumeSerialNumber,
                (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    }

    static std::wstring ParentOf(const std::wstring& path)
    {
        const size_t slash = path.rfind(L'\\');
        return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    }

    static bool MayChange(DWORD access, DWORD disposition)
    {
        const DWORD changes = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC;
        return (access & changes) != 0 || disposition != OPEN_EXISTING;
    }

    static void Adversary(const char* call, const std::wstring& path)
    {
        if (s_model != nullptr && s_model->m_adversary && !s_inAdversary)
        {
            s_inAdversary = true;
            s_model->m_adversary(call, path);
            s_inAdversary = false;
        }
    }

    using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                            PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using NtSetInfoFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

    static bool IsEmptyFolder(const std::wstring& folder)
    {
        WIN32_FIND_DATAW found = {};
        const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
        {
            return false;
        }
        bool empty = true;
        do
        {
            const std::wstring name = found.cFileName;
            empty = empty && (name == L"." || name == L"..");
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
        return empty;
    }

    // Whether an allow entry for Users, Authenticated Users, Everyone or the
    // ordinary user grants one of `rights` (generic rights read as all).
    static bool GrantsUsers(const std::wstring& sddl, ACCESS_MASK rights)
    {
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr))
        {
            return false;
        }
        UniqueLocalMemory held(made);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorDacl(made, &present, &dacl, &defaulted);
        if (!present || dacl == nullptr)
        {
            return true;
        }
        for (DWORD index = 0; index < dacl->AceCount; ++index)
        {
            void* entry = nullptr;
            ::GetAce(dacl, index, &entry);
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            {
                continue;
            }
            const auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = const_cast<DWORD*>(&allow->SidStart);
            wchar_t* text = nullptr;
            ::ConvertSidToStringSidW(sid, &text);
            UniqueLocalMemory textHeld(text);
            const std::wstring who = text != nullptr ? text : L"";
            const bool user = who == L"S-1-5-32-545" || who == L"S-1-5-11" || who == L"S-1-1-0" ||
                              who == kOrdinaryUserSid;
            if (user && (allow->Mask & (rights | GENERIC_ALL | GENERIC_WRITE)) != 0)
            {
                return true;
            }
        }
        return false;
    }

    static std::wstring FinalPath(HANDLE object)
    {
        wchar_t final[MAX_PATH + 8] = {};
        const DWORD length = ::GetFinalPathNameByHandleW(object, final, MAX_PATH + 8, FILE_NAME_NORMALIZED);
        if (length == 0 || length >= MAX_PATH + 8)
        {
            return std::wstring();
        }
        std::wstring path = final;
        return ExCommon::StartsWith(path, L"\\\\?\\") ? path.substr(4) : path;
    }

    static bool IsUnder(const std::wstring& path, const std::wstring& folder)
    {
        return !folder.empty() && path.size() > folder.size() && path[folder.size()] == L'\\' &&
               ExCommon::EqualsIgnoreCase(path.substr(0, folder.size()), folder);
    }

    std::wstring HostSid() const
    {
        switch (s_kind)
        {
        case HostToken::System:
            return L"SY";
        case HostToken::Service:
            return kLocalServiceSid;
        default:
            return L"BA";
        }
    }

    // The world's answer for an object nobody set one for.
    std::wstring AnswerFor(HANDLE object) const
    {
        const FileId id = IdOf(object);
        const auto found = m_sddl.find(id);
        if (found != m_sddl.end())
        {
            return found->second;
        }
        const auto given = m_given.find(id);
        if (given != m_given.end())
        {
            return given->second;
        }
        const std::wstring owner = m_userMade.count(id) != 0 ? L"O:" + kOrdinaryUserSid
                                   : m_hostMade.count(id) != 0 ? L"O:" + HostSid()
                                                               : std::wstring(L"O:BA");
        if (m_world == World::InstallerProtected)
        {
            return owner + kProtectedDacl;
        }
        const std::wstring path = FinalPath(object);
        if (ExCommon::EqualsIgnoreCase(path, m_programData))
        {
            return kProgramDataSddl;
        }
        if (!IsUnder(path, m_programData))
        {
            return owner + kProtectedDacl;
        }
        BY_HANDLE_FILE_INFORMATION info = {};
        ::GetFileInformationByHandle(object, &info);
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const std::wstring stored = m_programData + L"\\ArdentisKvr\\StoredData";
        if (ExCommon::EqualsIgnoreCase(path, stored) || IsUnder(path, stored))
        {
            return owner + kEveryoneFullDacl;
        }
        if (IsUnder(path, m_programData + L"\\Ardentis") ||
            ExCommon::EqualsIgnoreCase(path, m_programData + L"\\Ardentis"))
        {
            return owner + kProtectedDacl;
        }
        // The nearest folder above with a descriptor the runtime gave it.
        for (std::wstring above = ParentOf(path); IsUnder(above, m_programData); above = ParentOf(above))
        {
            const auto parentGiven = m_given.find(IdOf(above));
            if (parentGiven != m_given.end())
            {
                return owner + InheritedFrom(parentGiven->second);
            }
        }
        return owner + (folder ? kProgramDataFolderDacl : kProgramDataFileDacl + (m_userMade.count(id) != 0
                                                                                       ? L"(A;ID;FA;;;" +
                                                                                             kOrdinaryUserSid + L")"
                                                                                       : std::wstring()));
    }

    // A protected descriptor the runtime gave a folder, as what is made below
    // it inherits: its DACL, no longer protected.
    static std::wstring InheritedFrom(const std::wstring& given)
    {
        const size_t dacl = given.find(L"D:");
        std::wstring text = dacl == std::wstring::npos ? kProtectedDacl : given.substr(dacl);
        if (text.compare(0, 3, L"D:P") == 0)
        {
            text = L"D:" + text.substr(3);
        }
        return text;
    }

    static std::wstring SddlOf(PSECURITY_DESCRIPTOR descriptor)
    {
        wchar_t* text = nullptr;
        if (descriptor == nullptr ||
            !::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr))
        {
            return std::wstring();
        }
        UniqueLocalMemory held(text);
        return text;
    }

    // A path through a junction a user set goes where the junction points;
    // on an impersonating thread, drive C: is where the client put it.
    std::wstring Resolved(const std::wstring& path) const
    {
        std::wstring resolved = path;
        if (s_impersonating && !m_deviceRoot.empty() && resolved.size() >= 2 &&
            (resolved[0] == L'C' || resolved[0] == L'c') && resolved[1] == L':')
        {
            resolved = m_deviceRoot + resolved.substr(2);
        }
        for (const auto& junction : m_junctions)
        {
            const std::wstring& at = junction.second.first;
            if (IsUnder(resolved, at))
            {
                resolved = junction.second.second + resolved.substr(at.size());
            }
        }
        return resolved;
    }

    static NTSTATUS NTAPI NtCreateAnswer(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                         PIO_STATUS_BLOCK status, PLARGE_INTEGER size, ULONG fileAttributes,
                                         ULONG share, ULONG disposition, ULONG options, PVOID ea, ULONG eaLength)
    {
        std::wstring name;
        if (attributes != nullptr && attributes->ObjectName != nullptr && attributes->ObjectName->Buffer != nullptr)
        {
            name.assign(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t));
        }
        const HANDLE root = attributes != nullptr ? attributes->RootDirectory : nullptr;
        const std::wstring rootPath = root != nullptr ? FinalPath(root) : std::wstring();
        const std::wstring path = root != nullptr ? rootPath + L"\\" + name : name;
        Adversary("NtCreateFile", path);
        const NTSTATUS result =
            s_ntCreateFile(handle, access, attributes, status, size, fileAttributes, share, disposition, options, ea,
                           eaLength);
        if (result < 0 || s_model == nullptr || s_inAdversary)
        {
            return result;
        }
        const FileId id = IdOf(*handle);
        const FileId parent = root != nullptr ? IdOf(root) : IdOf(ParentOf(path));
        if ((share & FILE_SHARE_DELETE) == 0)
        {
            s_model->m_unshared[*handle] = id;
        }
        const bool created = status->Information == FILE_CREATED;
        if (created)
        {
            s_model->m_hostMade[id] = true;
            const std::wstring given = SddlOf(attributes->SecurityDescriptor);
            if (!given.empty())
            {
                s_model->m_given[id] = L"O:" + s_model->HostSid() + given;
            }
            if ((options & FILE_DIRECTORY_FILE) != 0)
            {
                s_model->m_made.push_back({path, !given.empty(), parent, given});
            }
        }
        const ACCESS_MASK changes = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC;
        if (created || (access & changes) != 0)
        {
            const Landing landing{"NtCreateFile", path, id, parent, (options & FILE_OPEN_REPARSE_POINT) != 0};
            s_model->m_landings.push_back(landing);
            s_model->m_opened[*handle] = landing;
        }
        return result;
    }

    static BOOL WINAPI SetInfoAnswer(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size)
    {
        Adversary("SetFileInformationByHandle", L"");
        return s_setInfo(file, kind, data, size);
    }

    static NTSTATUS NTAPI NtSetInfoAnswer(HANDLE file, PIO_STATUS_BLOCK status, PVOID data, ULONG size,
                                          FILE_INFORMATION_CLASS kind)
    {
        Adversary("NtSetInformationFile", L"");
        const NTSTATUS result = s_ntSetInfo(file, status, data, size, kind);
        if (result >= 0 && s_model != nullptr && !s_inAdversary && kind == FileRenameInformation)
        {
            const auto* rename = static_cast<const FILE_RENAME_INFORMATION*>(data);
            const std::wstring name(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
            const std::wstring folder = rename->RootDirectory != nullptr ? FinalPath(rename->RootDirectory) : L"";
            s_model->m_landings.push_back({"Rename", folder.empty() ? name : folder + L"\\" + name, IdOf(file),
                                           rename->RootDirectory != nullptr ? IdOf(rename->RootDirectory)
                                                                            : FileId{0, 0},
                                           false});
        }
        return result;
    }

    // An impersonating thread shows a token (the process's own, which the
    // restore hands back); reverting and restoring switch the device map.
    static BOOL WINAPI ThreadTokenAnswer(HANDLE thread, DWORD access, BOOL asSelf, PHANDLE token)
    {
        if (s_model != nullptr && s_impersonating)
        {
            return ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token);
        }
        return s_openThreadToken(thread, access, asSelf, token);
    }

    static BOOL WINAPI RevertAnswer()
    {
        if (s_model != nullptr && s_impersonating)
        {
            s_impersonating = false;
            s_model->m_reverts++;
            return TRUE;
        }
        return s_revertToSelf();
    }

    static BOOL WINAPI SetThreadTokenAnswer(PHANDLE thread, HANDLE token)
    {
        if (s_model != nullptr && !s_model->m_deviceRoot.empty() && thread == nullptr)
        {
            s_impersonating = token != nullptr;
            return TRUE;
        }
        return s_setThreadToken(thread, token);
    }

    static BOOL WINAPI TokenAnswer(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size, PDWORD needed)
    {
        if (kind == TokenPrivileges)
        {
            return PrivilegesAnswer(data, size, needed);
        }
        if (kind == TokenUser && s_kind == HostToken::Service)
        {
            return SidAnswer(WinLocalServiceSid, data, size, needed);
        }
        if (kind == TokenElevation && data != nullptr && size >= sizeof(TOKEN_ELEVATION))
        {
            static_cast<TOKEN_ELEVATION*>(data)->TokenIsElevated = s_kind == HostToken::ElevatedUser ? 1 : 0;
            *needed = sizeof(TOKEN_ELEVATION);
            return TRUE;
        }
        if (kind == TokenUser && s_kind == HostToken::System)
        {
            return SidAnswer(WinLocalSystemSid, data, size, needed);
        }
        return s_getToken(token, kind, data, size, needed);
    }

    static BOOL SidAnswer(WELL_KNOWN_SID_TYPE type, LPVOID data, DWORD size, PDWORD needed)
    {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof(sid);
        ::CreateWellKnownSid(type, nullptr, sid, &sidSize);
        *needed = sizeof(TOKEN_USER) + sidSize;
        if (data == nullptr || size < *needed)
        {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto* user = static_cast<TOKEN_USER*>(data);
        user->User.Attributes = 0;
        user->User.Sid = static_cast<BYTE*>(data) + sizeof(TOKEN_USER);
        memcpy(user->User.Sid, sid, sidSize);
        return TRUE;
    }

    // An ordinary user's token holds no right to impersonate; every other
    // kind does.
    static BOOL PrivilegesAnswer(LPVOID data, DWORD size, PDWORD needed)
    {
        const bool impersonates = s_kind != HostToken::UnelevatedUser;
        const DWORD count = impersonates ? 2 : 1;
        *needed = sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES) * (count - 1);
        if (data == nullptr || size < *needed)
        {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto* privileges = static_cast<TOKEN_PRIVILEGES*>(data);
        privileges->PrivilegeCount = count;
        ::LookupPrivilegeValueW(nullptr, SE_CHANGE_NOTIFY_NAME, &privileges->Privileges[0].Luid);
        privileges->Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (impersonates)
        {
            ::LookupPrivilegeValueW(nullptr, SE_IMPERSONATE_NAME, &privileges->Privileges[1].Luid);
            privileges->Privileges[1].Attributes = SE_PRIVILEGE_ENABLED;
        }
        return TRUE;
    }

    static DWORD WINAPI SecurityAnswer(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                       PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
    {
        Adversary("GetSecurityInfo", L"");
        if (s_model == nullptr || type != SE_FILE_OBJECT)
        {
            return s_getSecurity(object, type, what, owner, group, dacl, sacl, descriptor);
        }
        return AnswerFromSddl(s_model->AnswerFor(object), false, owner, dacl, descriptor);
    }

    static BOOL WINAPI TagAnswer(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size)
    {
        Adversary("GetFileInformationByHandleEx", L"");
        const BOOL done = s_getTag(file, kind, data, size);
        if (done && s_model != nullptr && kind == FileAttributeTagInfo && s_model->m_reparse.count(IdOf(file)) != 0)
        {
            auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(data);
            tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            tag->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
        }
        return done;
    }

    static HANDLE WINAPI CreateAnswer(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD flags, HANDLE tmpl)
    {
        Adversary("CreateFileW", name);
        const std::wstring resolved = s_model != nullptr ? s_model->Resolved(name) : std::wstring(name);
        const HANDLE file = s_createFile(resolved.c_str(), access, share, security, disposition, flags, tmpl);
        if (file != INVALID_HANDLE_VALUE && s_model != nullptr && s_inAdversary && disposition != OPEN_EXISTING)
        {
            s_model->m_userMade[IdOf(file)] = true;
        }
        if (file != INVALID_HANDLE_VALUE && s_model != nullptr && (share & FILE_SHARE_DELETE) == 0)
        {
            s_model->m_unshared[file] = IdOf(file);
        }
        // What the adversary itself makes is not the runtime's doing.
        if (file != INVALID_HANDLE_VALUE && s_model != nullptr && !s_inAdversary && MayChange(access, disposition))
        {
            const Landing landing{"CreateFileW", resolved, IdOf(file), IdOf(ParentOf(resolved)),
                                  (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0};
            s_model->m_landings.push_back(landing);
            s_model->m_opened[file] = landing;
        }
        return file;
    }

    static BOOL WINAPI CloseAnswer(HANDLE object)
    {
        if (s_model != nullptr)
        {
            s_model->m_unshared.erase(object);
            s_model->m_opened.erase(object);
        }
        return s_closeHandle(object);
    }

    bool HeldWithoutDeleteSharing(const FileId& id) const
    {
        for (const auto& held : m_unshared)
        {
            if (held.second == id)
            {
                return true;
            }
        }
        return false;
    }

    static BOOL WINAPI MkdirAnswer(LPCWSTR name, LPSECURITY_ATTRIBUTES security)
    {
        Adversary("CreateDirectoryW", name);
        const std::wstring resolved = s_model != nullptr ? s_model->Resolved(name) : std::wstring(name);
        const BOOL made = s_createDirectory(resolved.c_str(), security);
        if (made && s_model != nullptr)
        {
            const FileId id = IdOf(resolved);
            (s_inAdversary ? s_model->m_userMade : s_model->m_hostMade)[id] = true;
            const std::wstring given = SddlOf(security != nullptr ? security->lpSecurityDescriptor : nullptr);
            if (!s_inAdversary && !given.empty())
            {
                s_model->m_given[id] = L"O:" + s_model->HostSid() + given;
            }
            if (!s_inAdversary)
            {
                s_model->m_made.push_back({resolved, security != nullptr, IdOf(ParentOf(resolved)), given});
            }
        }
        return made;
    }

    static BOOL WINAPI MoveAnswer(LPCWSTR from, LPCWSTR to, DWORD flags)
    {
        Adversary("MoveFileExW", from);
        const std::wstring source = s_model != nullptr ? s_model->Resolved(from) : std::wstring(from);
        const std::wstring target = s_model != nullptr ? s_model->Resolved(to) : std::wstring(to);
        const BOOL moved = s_moveFile(source.c_str(), target.c_str(), flags);
        if (moved && s_model != nullptr && !s_inAdversary)
        {
            s_model->m_landings.push_back({"MoveFileExW", target, IdOf(target), IdOf(ParentOf(target)), false});
        }
        return moved;
    }

    static BOOL WINAPI StartAnswer(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                   LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                   LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info)
    {
        Adversary("CreateProcessW", application != nullptr ? application : L"");
        std::wstring name = application != nullptr ? application : L"";
        if (s_model != nullptr)
        {
            name = s_model->Resolved(name);
            s_model->m_starts.emplace_back(name, name.empty() ? FileId{0, 0} : IdOf(name));
        }
        const bool observed = s_model != nullptr && s_model->m_startObserver;
        const BOOL started =
            s_createProcess(application != nullptr ? name.c_str() : nullptr, commandLine, process, thread, inherit,
                            flags | (observed ? CREATE_SUSPENDED : 0), environment, folder, startup, info);
        if (started && observed)
        {
            s_model->m_startObserver(info->dwProcessId);
            if ((flags & CREATE_SUSPENDED) == 0)
            {
                ::ResumeThread(info->hThread);
            }
        }
        return started;
    }

    static BOOL WINAPI WriteAnswer(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped)
    {
        if (s_model != nullptr && !s_inAdversary && ::GetFileType(file) == FILE_TYPE_DISK)
        {
            const auto opened = s_model->m_opened.find(file);
            s_model->m_landings.push_back(
                {"WriteFile", opened != s_model->m_opened.end() ? opened->second.path : L"", IdOf(file),
                 opened != s_model->m_opened.end() ? opened->second.parent : FileId{0, 0}, false});
        }
        return s_writeFile(file, data, bytes, written, overlapped);
    }

    static inline SecurityModel* s_model = nullptr;
    static inline HostToken s_kind = HostToken::ElevatedUser;
    static inline thread_local bool s_inAdversary = false;
    static inline decltype(&::GetTokenInformation) s_getToken = nullptr;
    static inline decltype(&::GetSecurityInfo) s_getSecurity = nullptr;
    static inline decltype(&::GetFileInformationByHandleEx) s_getTag = nullptr;
    static inline decltype(&::CreateFileW) s_createFile = nullptr;
    static inline decltype(&::CreateDirectoryW) s_createDirectory = nullptr;
    static inline decltype(&::MoveFileExW) s_moveFile = nullptr;
    static inline decltype(&::CreateProcessW) s_createProcess = nullptr;
    static inline decltype(&::CloseHandle) s_closeHandle = nullptr;
    static inline decltype(&::WriteFile) s_writeFile = nullptr;
    static inline NtCreateFileFn s_ntCreateFile = nullptr;
    static inline decltype(&::SetFileInformationByHandle) s_setInfo = nullptr;
    static inline NtSetInfoFn s_ntSetInfo = nullptr;
    static inline decltype(&::OpenThreadToken) s_openThreadToken = nullptr;
    static inline decltype(&::RevertToSelf) s_revertToSelf = nullptr;
    static inline decltype(&::SetThreadToken) s_setThreadToken = nullptr;
    static inline thread_local bool s_impersonating = false;

    ImportHook m_token;
    ImportHook m_security;
    ImportHook m_tag;
    ImportHook m_create;
    ImportHook m_mkdir;
    ImportHook m_move;
    ImportHook m_start;
    ImportHook m_close;
    ImportHook m_write;
    ImportHook m_ntCreate;
    ImportHook m_setInfo;
    ImportHook m_ntSetInfo;
    ImportHook m_threadToken;
    ImportHook m_revert;
    ImportHook m_setThreadToken;
    World m_world = World::RealInstall;
    std::wstring m_programData;
    std::wstring m_deviceRoot;
    std::map<FileId, std::wstring> m_given;
    std::map<FileId, bool> m_hostMade;
    std::map<FileId, bool> m_userMade;
    std::map<FileId, std::pair<std::wstring, std::wstring>> m_junctions;
    size_t m_reverts = 0;
    std::map<FileId, std::wstring> m_sddl;
    std::map<FileId, bool> m_reparse;
    std::function<void(const char*, const std::wstring&)> m_adversary;
    std::function<void(DWORD)> m_startObserver;
    std::vector<std::pair<std::wstring, FileId>> m_starts;
    std::vector<Made> m_made;
    std::map<HANDLE, FileId> m_unshared;
    std::map<HANDLE, Landing> m_opened;
    std::vector<Landing> m_landings;
};
} // namespace testsupport

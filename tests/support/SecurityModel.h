#pragma once

// Windows as a privileged host sees it, played through the import table of
// the test executable: Wine makes every file's owner the one Wine user and
// reports every token as an elevated administrator, and it keeps no
// junctions a test could plant reliably. While a SecurityModel lives, the
// runtime compiled into this executable sees:
//   - a token of the chosen kind (SYSTEM, elevated or unelevated user);
//   - every file and folder owned by Administrators with a protected DACL
//     (SYSTEM and Administrators full, Users read and run), the system folder
//     owned by TrustedInstaller, unless the test says otherwise for one
//     object, named by its identity so that a folder swapped in under the
//     same name is a different object;
//   - a reparse attribute on the objects the test marks.
//   - Windows' sharing rule, which Wine does not apply to renames: an object
//     the runtime holds open without delete sharing cannot be moved by the
//     adversary (RealMove).
// An optional adversary runs before every call of the runtime to the file
// system and the security queries, so a test can act between two of them.

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "support/ImportHook.h"

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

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
};

inline const std::wstring kProtectedDacl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
inline const std::wstring kTrustedInstallerSid = L"S-1-5-80-956008885-3425868233-195085520-4237549524-2271257254";
inline const std::wstring kOrdinaryUserSid = L"S-1-5-21-1111-2222-3333-1001";

class SecurityModel
{
public:
    using FileId = std::pair<DWORD, unsigned long long>;

    explicit SecurityModel(HostToken token)
        : m_token("advapi32.dll", "GetTokenInformation", reinterpret_cast<void*>(&TokenAnswer)),
          m_security("advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(&SecurityAnswer)),
          m_tag("kernel32.dll", "GetFileInformationByHandleEx", reinterpret_cast<void*>(&TagAnswer)),
          m_create("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateAnswer)),
          m_mkdir("kernel32.dll", "CreateDirectoryW", reinterpret_cast<void*>(&MkdirAnswer)),
          m_move("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&MoveAnswer)),
          m_start("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&StartAnswer)),
          m_close("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&CloseAnswer)),
          m_write("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteAnswer))
    {
        EXPECT_TRUE(m_token.Hooked() && m_security.Hooked() && m_tag.Hooked() && m_create.Hooked() &&
                    m_mkdir.Hooked() && m_move.Hooked() && m_start.Hooked() && m_close.Hooked() && m_write.Hooked())
            << "the runtime in this executable does not import a call the model answers";
        s_model = this;
        s_kind = token;
        s_getToken = reinterpret_cast<decltype(&::GetTokenInformation)>(m_token.Original());
        s_getSecurity = reinterpret_cast<decltype(&::GetSecurityInfo)>(m_security.Original());
        s_getTag = reinterpret_cast<decltype(&::GetFileInformationByHandleEx)>(m_tag.Original());
        s_createFile = reinterpret_cast<decltype(&::CreateFileW)>(m_create.Original());
        s_createDirectory = reinterpret_cast<decltype(&::CreateDirectoryW)>(m_mkdir.Original());
        s_moveFile = reinterpret_cast<decltype(&::MoveFileExW)>(m_move.Original());
        s_createProcess = reinterpret_cast<decltype(&::CreateProcessW)>(m_start.Original());
        s_closeHandle = reinterpret_cast<decltype(&::CloseHandle)>(m_close.Original());
        s_writeFile = reinterpret_cast<decltype(&::WriteFile)>(m_write.Original());
        wchar_t system[MAX_PATH] = {};
        ::GetSystemWindowsDirectoryW(system, MAX_PATH);
        SetOwnerAndDacl(system, L"O:" + kTrustedInstallerSid + kProtectedDacl);
    }
    ~SecurityModel() { s_model = nullptr; }
    SecurityModel(const SecurityModel&) = delete;
    SecurityModel& operator=(const SecurityModel&) = delete;

    // The object now at `path` answers `sddl` (owner and DACL).
    void SetOwnerAndDacl(const std::wstring& path, const std::wstring& sddl) { m_sddl[IdOf(path)] = sddl; }
    void MarkReparsePoint(const std::wstring& path) { m_reparse[IdOf(path)] = true; }
    // Runs before each call the model sees, with the call's name and path.
    void SetAdversary(std::function<void(const char* call, const std::wstring& path)> adversary)
    {
        m_adversary = std::move(adversary);
    }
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

    static BOOL WINAPI TokenAnswer(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size, PDWORD needed)
    {
        if (kind == TokenElevation && data != nullptr && size >= sizeof(TOKEN_ELEVATION))
        {
            static_cast<TOKEN_ELEVATION*>(data)->TokenIsElevated = s_kind == HostToken::ElevatedUser ? 1 : 0;
            *needed = sizeof(TOKEN_ELEVATION);
            return TRUE;
        }
        if (kind == TokenUser && s_kind == HostToken::System)
        {
            BYTE sid[SECURITY_MAX_SID_SIZE];
            DWORD sidSize = sizeof(sid);
            ::CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &sidSize);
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
        return s_getToken(token, kind, data, size, needed);
    }

    static DWORD WINAPI SecurityAnswer(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                       PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
    {
        Adversary("GetSecurityInfo", L"");
        if (s_model == nullptr || type != SE_FILE_OBJECT)
        {
            return s_getSecurity(object, type, what, owner, group, dacl, sacl, descriptor);
        }
        const auto found = s_model->m_sddl.find(IdOf(object));
        const std::wstring sddl = found != s_model->m_sddl.end() ? found->second : L"O:BA" + kProtectedDacl;
        return AnswerFromSddl(sddl, false, owner, dacl, descriptor);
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
        const HANDLE file = s_createFile(name, access, share, security, disposition, flags, tmpl);
        if (file != INVALID_HANDLE_VALUE && s_model != nullptr && (share & FILE_SHARE_DELETE) == 0)
        {
            s_model->m_unshared[file] = IdOf(file);
        }
        // What the adversary itself makes is not the runtime's doing.
        if (file != INVALID_HANDLE_VALUE && s_model != nullptr && !s_inAdversary && MayChange(access, disposition))
        {
            const Landing landing{"CreateFileW", name, IdOf(file), IdOf(ParentOf(name)),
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
        const BOOL made = s_createDirectory(name, security);
        if (made && s_model != nullptr)
        {
            std::wstring parent = name;
            parent.resize(parent.rfind(L'\\') == std::wstring::npos ? 0 : parent.rfind(L'\\'));
            s_model->m_made.push_back({name, security != nullptr, IdOf(parent)});
        }
        return made;
    }

    static BOOL WINAPI MoveAnswer(LPCWSTR from, LPCWSTR to, DWORD flags)
    {
        Adversary("MoveFileExW", from);
        const BOOL moved = s_moveFile(from, to, flags);
        if (moved && s_model != nullptr && !s_inAdversary)
        {
            s_model->m_landings.push_back({"MoveFileExW", to, IdOf(to), IdOf(ParentOf(to)), false});
        }
        return moved;
    }

    static BOOL WINAPI StartAnswer(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                   LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                   LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info)
    {
        Adversary("CreateProcessW", application != nullptr ? application : L"");
        if (s_model != nullptr)
        {
            const std::wstring name = application != nullptr ? application : L"";
            s_model->m_starts.emplace_back(name, name.empty() ? FileId{0, 0} : IdOf(name));
        }
        return s_createProcess(application, commandLine, process, thread, inherit, flags, environment, folder, startup,
                               info);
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

    ImportHook m_token;
    ImportHook m_security;
    ImportHook m_tag;
    ImportHook m_create;
    ImportHook m_mkdir;
    ImportHook m_move;
    ImportHook m_start;
    ImportHook m_close;
    ImportHook m_write;
    std::map<FileId, std::wstring> m_sddl;
    std::map<FileId, bool> m_reparse;
    std::function<void(const char*, const std::wstring&)> m_adversary;
    std::vector<std::pair<std::wstring, FileId>> m_starts;
    std::vector<Made> m_made;
    std::map<HANDLE, FileId> m_unshared;
    std::map<HANDLE, Landing> m_opened;
    std::vector<Landing> m_landings;
};
} // namespace testsupport

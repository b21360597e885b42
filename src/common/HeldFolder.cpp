#include "common/HeldFolder.h"

#include <winternl.h>

#include <cstddef>
#include <vector>

namespace HeldFolder
{
namespace
{
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr size_t kMaxNameUnits = 255;

DWORD ErrorOf(NTSTATUS status)
{
    if (status == kNameCollision)
    {
        return ERROR_FILE_EXISTS;
    }
    if (status == kNameNotFound)
    {
        return ERROR_FILE_NOT_FOUND;
    }
    const ULONG error = ::RtlNtStatusToDosError(status);
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

ULONG CreateDispositionOf(Disposition disposition)
{
    switch (disposition)
    {
    case Disposition::OpenExisting:
        return FILE_OPEN;
    case Disposition::CreateNew:
        return FILE_CREATE;
    case Disposition::OpenAlways:
        return FILE_OPEN_IF;
    }
    return FILE_OPEN;
}

std::wstring Child(const Folder& folder, const std::wstring& name)
{
    return folder.path.empty() || folder.path.back() == L'\\' ? folder.path + name : folder.path + L"\\" + name;
}

bool IsReparsePoint(HANDLE object, DWORD& error)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!::GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof(tag)))
    {
        error = ::GetLastError();
        return false;
    }
    error = ERROR_SUCCESS;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

struct Request
{
    ACCESS_MASK access;
    ULONG share;
    ULONG disposition;
    ULONG options;
    bool inheritable;
    PSECURITY_DESCRIPTOR security;
};

// One name below the held folder, never following a reparse point: a
// junction or link at the name is opened as itself and refused by the
// caller's check.
Opened Create(const Folder& folder, const std::wstring& name, const Request& request)
{
    Opened opened;
    if (!IsSingleName(name))
    {
        opened.refusal = Child(folder, name) + L" is not a single name in " + folder.path;
        return opened;
    }
    UNICODE_STRING text = {};
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes = {};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | (request.inheritable ? OBJ_INHERIT : 0),
                               folder.handle, request.security);
    IO_STATUS_BLOCK status = {};
    HANDLE raw = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &raw, request.access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, request.share,
        request.disposition, request.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (result < 0)
    {
        opened.error = ErrorOf(result);
        return opened;
    }
    opened.handle.reset(raw);
    opened.created = status.Information == FILE_CREATED;
    return opened;
}

// A folder that became a junction after its check sends nothing anywhere by
// itself (this open went by its handle), but it shows that someone changes
// what the host believed checked: nothing is done in it any more.
std::wstring ParentRefusal(const Folder& folder)
{
    DWORD error = ERROR_SUCCESS;
    if (IsReparsePoint(folder.handle, error))
    {
        return folder.path + L" is a reparse point";
    }
    return error == ERROR_SUCCESS ? std::wstring()
                                  : folder.path + L": its attributes cannot be read, error " + std::to_wstring(error);
}

// What this call created is removed again by its name in the held folder:
// the creating handle may lack the right to delete, and asking for it would
// have made the open fail wherever another process shares the object without
// delete sharing.
void Refuse(Opened& opened, const Folder& folder, const std::wstring& name, ULONG options, std::wstring refusal)
{
    const bool created = opened.created;
    opened.handle.reset();
    opened.created = false;
    opened.refusal = std::move(refusal);
    if (!created)
    {
        return;
    }
    const Request removal{DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, options, false,
                          nullptr};
    Opened again = Create(folder, name, removal);
    if (again)
    {
        Delete(again.handle.get());
    }
}
} // namespace

std::wstring Opened::Why(const std::wstring& path) const
{
    if (!refusal.empty())
    {
        return refusal;
    }
    return path + L" cannot be opened, error " + std::to_wstring(error);
}

bool IsSingleName(const std::wstring& name)
{
    if (name.empty() || name.size() > kMaxNameUnits || name == L"." || name == L"..")
    {
        return false;
    }
    for (const wchar_t unit : name)
    {
        if (unit < 0x20 || unit == L'\\' || unit == L'/' || unit == L':' || unit == L'*' || unit == L'?' ||
            unit == L'"' || unit == L'<' || unit == L'>' || unit == L'|')
        {
            return false;
        }
    }
    return true;
}

std::wstring ObjectRefusal(HANDLE object, const std::wstring& path)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!::GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof(tag)))
    {
        return path + L": its attributes cannot be read, error " + std::to_wstring(::GetLastError());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        return path + L" is a reparse point";
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        return std::wstring();
    }
    FILE_STANDARD_INFO standard = {};
    if (!::GetFileInformationByHandleEx(object, FileStandardInfo, &standard, sizeof(standard)))
    {
        return path + L": its names cannot be counted, error " + std::to_wstring(::GetLastError());
    }
    return standard.NumberOfLinks > 1 ? path + L" has other names (hard links)" : std::wstring();
}

Opened OpenFile(const Folder& folder, const std::wstring& name, ACCESS_MASK access, DWORD share,
                Disposition disposition, bool inheritable)
{
    const Request request{access,      share,  CreateDispositionOf(disposition), FILE_NON_DIRECTORY_FILE,
                          inheritable, nullptr};
    Opened opened = Create(folder, name, request);
    if (!opened)
    {
        return opened;
    }
    std::wstring refusal = ObjectRefusal(opened.handle.get(), Child(folder, name));
    if (refusal.empty())
    {
        refusal = ParentRefusal(folder);
    }
    if (!refusal.empty())
    {
        Refuse(opened, folder, name, FILE_NON_DIRECTORY_FILE, std::move(refusal));
    }
    return opened;
}

Opened OpenFolder(const Folder& folder, const std::wstring& name, bool create, PSECURITY_DESCRIPTOR security)
{
    const Request request{READ_CONTROL | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE,
                          create ? static_cast<ULONG>(FILE_OPEN_IF) : static_cast<ULONG>(FILE_OPEN),
                          FILE_DIRECTORY_FILE,
                          false,
                          security};
    Opened opened = Create(folder, name, request);
    if (!opened)
    {
        return opened;
    }
    std::wstring refusal = ObjectRefusal(opened.handle.get(), Child(folder, name));
    if (refusal.empty())
    {
        refusal = ParentRefusal(folder);
    }
    if (!refusal.empty())
    {
        Refuse(opened, folder, name, FILE_DIRECTORY_FILE, std::move(refusal));
    }
    return opened;
}

// NtSetInformationFile, not SetFileInformationByHandle: the latter reads the
// name as a path of the current folder on some systems, which a root folder
// handle then contradicts.
DWORD MoveInto(HANDLE object, const Folder& target, const std::wstring& name, bool replace)
{
    if (!IsSingleName(name))
    {
        return ERROR_INVALID_NAME;
    }
    const size_t bytes = offsetof(FILE_RENAME_INFORMATION, FileName) + (name.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> buffer(bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = target.handle;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    name.copy(info->FileName, name.size());
    IO_STATUS_BLOCK status = {};
    const NTSTATUS result =
        ::NtSetInformationFile(object, &status, info, static_cast<ULONG>(bytes), FileRenameInformation);
    return result < 0 ? ErrorOf(result) : ERROR_SUCCESS;
}

DWORD Delete(HANDLE object)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(object, FileDispositionInfo, &disposition, sizeof(disposition)))
    {
        return ::GetLastError();
    }
    return ERROR_SUCCESS;
}

OwnToken::OwnToken()
{
    HANDLE raw = nullptr;
    // Opened as self: the access check must not depend on the client.
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &raw))
    {
        const DWORD error = ::GetLastError();
        if (error != ERROR_NO_TOKEN)
        {
            m_refusal =
                L"the calling thread impersonates a client whose token cannot be kept, error " + std::to_wstring(error);
        }
        return;
    }
    UniqueHandle token(raw);
    if (!::RevertToSelf())
    {
        m_refusal = L"the calling thread cannot leave its client's token, error " + std::to_wstring(::GetLastError());
        return;
    }
    m_token = std::move(token);
}

OwnToken::~OwnToken()
{
    if (m_token && !::SetThreadToken(nullptr, m_token.get()))
    {
        ::RaiseFailFastException(nullptr, nullptr, 0);
    }
}
} // namespace HeldFolder

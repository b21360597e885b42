// LogCompressor: writes a gzip archive of one file and removes the file.
//
//   LogCompressor.exe -compressfile "source" "target"
//   LogCompressor.exe -compresshandles <source handle> <folder handle> "name"
//
// The archive is written under an unpredictable temporary name beside the
// target, created exclusively, and renamed into place only when complete, so
// a target that exists is always whole and nobody's file is ever reused. The
// source is removed only after that rename; on any failure it stays.
//
// The second form is how a privileged host calls it: the host opened the
// moved log and holds the target folder, and hands both over as inherited
// handles (decimal values), so nothing is resolved by path here at all. The
// first form opens the source and the target's folder by path once, and from
// then on works by handle the same way. Either way a source that is a reparse
// point or has other names (hard links) is refused: compressing and removing
// it would act on a file elsewhere.

#include "common/HeldFolder.h"

#include <windows.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace
{
enum ExitCode : int
{
    kOk = 0,
    kUsage = 1,
    kSourceUnreadable = 2,
    kWriteFailed = 3,
    kSourceNotRemoved = 4,
    kRefused = 5,
};

constexpr DWORD kChunkBytes = 256 * 1024;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

// The stand-in is built apart from the runtime, so it carries its own file
// owner. Closing reports its result: a failed close can lose written data.
class FileHandle
{
public:
    explicit FileHandle(HANDLE handle) noexcept : m_handle(handle) {}
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    HANDLE get() const noexcept { return m_handle; }
    bool valid() const noexcept { return m_handle != INVALID_HANDLE_VALUE; }
    bool Close() noexcept
    {
        if (!valid())
        {
            return true;
        }
        const bool closed = ::CloseHandle(m_handle) != FALSE;
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle;
};

class Deflater
{
public:
    Deflater() noexcept
    {
        m_ready = deflateInit2(&m_stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                               Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater()
    {
        if (m_ready)
        {
            deflateEnd(&m_stream);
        }
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool ready() const noexcept { return m_ready; }
    z_stream& stream() noexcept { return m_stream; }

private:
    z_stream m_stream = {};
    bool m_ready = false;
};

void Report(const wchar_t* what, const std::wstring& path, DWORD error)
{
    // Diagnostics only: the exit code carries the outcome.
    (void)fwprintf(stderr, L"LogCompressor: %ls \"%ls\" (error %lu)\n", what, path.c_str(),
                   static_cast<unsigned long>(error));
}

void PrintUsage()
{
    (void)fwprintf(stderr, L"usage: LogCompressor.exe -compressfile \"source\" \"target\"\n"
                           L"       LogCompressor.exe -compresshandles <source handle> <folder handle> \"name\"\n");
}

std::wstring FullPath(const std::wstring& path)
{
    const DWORD units = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (units == 0)
    {
        return path;
    }
    std::vector<wchar_t> buffer(units, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), units, buffer.data(), nullptr);
    return written == 0 || written >= units ? path : std::wstring(buffer.data(), written);
}

bool SamePath(const std::wstring& left, const std::wstring& right)
{
    return ::CompareStringOrdinal(FullPath(left).c_str(), -1, FullPath(right).c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool WriteAll(HANDLE file, const Bytef* data, size_t bytes)
{
    while (bytes > 0)
    {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(bytes < kChunkBytes ? bytes : kChunkBytes);
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0)
        {
            return false;
        }
        data += written;
        bytes -= written;
    }
    return true;
}

// Feeds the pending input through deflate and writes whatever it produces.
bool Pump(z_stream& stream, int flush, HANDLE target, std::vector<Bytef>& out)
{
    int status = Z_OK;
    do
    {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR)
        {
            return false;
        }
        if (!WriteAll(target, out.data(), out.size() - stream.avail_out))
        {
            return false;
        }
    } while (stream.avail_out == 0);
    return flush != Z_FINISH || status == Z_STREAM_END;
}

// Either the whole source went into the target, or false with the reason on stderr.
bool Compress(HANDLE source, const std::wstring& sourcePath, HANDLE target, const std::wstring& targetPath)
{
    Deflater deflater;
    if (!deflater.ready())
    {
        Report(L"cannot start compression for", targetPath, 0);
        return false;
    }
    z_stream& stream = deflater.stream();
    std::vector<Bytef> in(kChunkBytes);
    std::vector<Bytef> out(kChunkBytes);
    for (;;)
    {
        DWORD read = 0;
        if (!::ReadFile(source, in.data(), kChunkBytes, &read, nullptr))
        {
            Report(L"cannot read", sourcePath, ::GetLastError());
            return false;
        }
        stream.next_in = in.data();
        stream.avail_in = read;
        if (!Pump(stream, read == 0 ? Z_FINISH : Z_NO_FLUSH, target, out))
        {
            Report(L"cannot write", targetPath, ::GetLastError());
            return false;
        }
        if (read == 0)
        {
            return true;
        }
    }
}

extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

// "<name>.<16 hex digits>.partial", from the system random source: a name
// nobody can create first on purpose, and never reused when taken anyway.
std::wstring PartialName(const std::wstring& name)
{
    unsigned long long value = 0;
    if (!SystemFunction036(&value, sizeof(value)))
    {
        value = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64();
    }
    wchar_t digits[17] = {};
    _snwprintf(digits, 16, L"%016llx", value);
    return name + L"." + digits + L".partial";
}

// Writes the archive into a new file of the target folder, complete and on
// disk, and moves it to `name`; on failure nothing of it is left.
bool WriteArchive(HANDLE source, const std::wstring& sourcePath, const HeldFolder::Folder& folder,
                  const std::wstring& name)
{
    const std::wstring partialName = PartialName(name);
    const std::wstring partial = folder.path + L"\\" + partialName;
    HeldFolder::Opened target =
        HeldFolder::OpenFile(folder, partialName, GENERIC_WRITE | DELETE, 0, HeldFolder::Disposition::CreateNew);
    if (!target)
    {
        Report(target.refusal.empty() ? L"cannot create" : L"refused to write", partial,
               target.refusal.empty() ? target.error : ERROR_ACCESS_DENIED);
        return false;
    }
    bool complete = Compress(source, sourcePath, target.handle.get(), partial);
    if (complete && !::FlushFileBuffers(target.handle.get()))
    {
        Report(L"cannot flush", partial, ::GetLastError());
        complete = false;
    }
    // An archive already at the target is another run's work: never replace it.
    DWORD error = ERROR_SUCCESS;
    if (complete && (error = HeldFolder::MoveInto(target.handle.get(), folder, name, false)) != ERROR_SUCCESS)
    {
        Report(L"cannot move the archive into place at", folder.path + L"\\" + name, error);
        complete = false;
    }
    if (!complete)
    {
        HeldFolder::Delete(target.handle.get());
    }
    FileHandle closing(target.handle.release());
    if (!closing.Close() && complete)
    {
        Report(L"cannot close", folder.path + L"\\" + name, ::GetLastError());
    }
    return complete;
}

int CompressHeld(HANDLE source, const std::wstring& sourcePath, const HeldFolder::Folder& folder,
                 const std::wstring& name)
{
    const std::wstring refusal = HeldFolder::ObjectRefusal(source, sourcePath);
    if (!refusal.empty())
    {
        (void)fwprintf(stderr, L"LogCompressor: refused: %ls\n", refusal.c_str());
        return kRefused;
    }
    if (!WriteArchive(source, sourcePath, folder, name))
    {
        return kWriteFailed;
    }
    const DWORD error = HeldFolder::Delete(source);
    if (error != ERROR_SUCCESS)
    {
        Report(L"archive written, but cannot remove", sourcePath, error);
        return kSourceNotRemoved;
    }
    return kOk;
}

std::wstring FolderOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos     ? std::wstring(L".")
           : slash == 2 && path[1] == L':' ? path.substr(0, 3)
                                           : path.substr(0, slash);
}

std::wstring NameOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

int CompressFile(const std::wstring& sourcePath, const std::wstring& targetPath)
{
    FileHandle source(::CreateFileW(sourcePath.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    if (!source.valid())
    {
        Report(L"cannot open source", sourcePath, ::GetLastError());
        return kSourceUnreadable;
    }
    const std::wstring folderPath = FolderOf(FullPath(targetPath));
    FileHandle folder(::CreateFileW(folderPath.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.valid())
    {
        Report(L"cannot open the target folder", folderPath, ::GetLastError());
        return kWriteFailed;
    }
    const std::wstring refusal = HeldFolder::ObjectRefusal(folder.get(), folderPath);
    if (!refusal.empty())
    {
        (void)fwprintf(stderr, L"LogCompressor: refused: %ls\n", refusal.c_str());
        return kRefused;
    }
    return CompressHeld(source.get(), sourcePath, HeldFolder::Folder{folder.get(), folderPath}, NameOf(targetPath));
}

bool ParseHandle(const wchar_t* text, HANDLE& handle)
{
    wchar_t* end = nullptr;
    const unsigned long long value = _wcstoui64(text, &end, 10);
    if (end == text || *end != L'\0' || value == 0)
    {
        return false;
    }
    handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    return true;
}

// The handles are this process's own from its start: they are closed here.
int CompressHandles(const wchar_t* sourceText, const wchar_t* folderText, const std::wstring& name)
{
    HANDLE sourceRaw = nullptr;
    HANDLE folderRaw = nullptr;
    if (!ParseHandle(sourceText, sourceRaw) || !ParseHandle(folderText, folderRaw) || !HeldFolder::IsSingleName(name))
    {
        PrintUsage();
        return kUsage;
    }
    FileHandle source(sourceRaw);
    FileHandle folder(folderRaw);
    const std::wstring folderPath = L"(held folder)";
    return CompressHeld(source.get(), L"(held source)", HeldFolder::Folder{folder.get(), folderPath}, name);
}
} // namespace

int wmain(int argc, wchar_t* argv[])
{
    if (argc == 5 && _wcsicmp(argv[1], L"-compresshandles") == 0)
    {
        return CompressHandles(argv[2], argv[3], argv[4]);
    }
    if (argc != 4 || _wcsicmp(argv[1], L"-compressfile") != 0 || argv[2][0] == L'\0' || argv[3][0] == L'\0')
    {
        PrintUsage();
        return kUsage;
    }
    const std::wstring source = argv[2];
    const std::wstring target = argv[3];
    if (SamePath(source, target))
    {
        (void)fwprintf(stderr, L"LogCompressor: source and target are the same file \"%ls\"\n", source.c_str());
        return kUsage;
    }
    return CompressFile(source, target);
}

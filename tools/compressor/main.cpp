// LogCompressor: writes a gzip archive of one file and removes the file.
//
//   LogCompressor.exe -compressfile "source" "target"
//
// The archive is written under a temporary name beside the target and renamed
// into place only when complete, so a target that exists is always whole. The
// source is removed only after that rename; on any failure it stays.

#include <windows.h>

#include <zlib.h>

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
    (void)fwprintf(stderr, L"usage: LogCompressor.exe -compressfile \"source\" \"target\"\n");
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

// Writes the archive to `partial`, complete and on disk, or removes it.
bool WritePartial(HANDLE source, const std::wstring& sourcePath, const std::wstring& partial)
{
    FileHandle target(
        ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target.valid())
    {
        Report(L"cannot create", partial, ::GetLastError());
        return false;
    }
    bool complete = Compress(source, sourcePath, target.get(), partial);
    if (complete && !::FlushFileBuffers(target.get()))
    {
        Report(L"cannot flush", partial, ::GetLastError());
        complete = false;
    }
    if (!target.Close())
    {
        Report(L"cannot close", partial, ::GetLastError());
        complete = false;
    }
    if (!complete)
    {
        ::DeleteFileW(partial.c_str());
    }
    return complete;
}

int CompressFile(const std::wstring& sourcePath, const std::wstring& targetPath)
{
    FileHandle source(::CreateFileW(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source.valid())
    {
        Report(L"cannot open source", sourcePath, ::GetLastError());
        return kSourceUnreadable;
    }
    const std::wstring partial = targetPath + L"." + std::to_wstring(::GetCurrentProcessId()) + L".partial";
    if (!WritePartial(source.get(), sourcePath, partial))
    {
        return kWriteFailed;
    }
    source.Close();
    // An archive already at the target is another run's work: never replace it.
    if (!::MoveFileExW(partial.c_str(), targetPath.c_str(), MOVEFILE_WRITE_THROUGH))
    {
        Report(L"cannot move the archive into place at", targetPath, ::GetLastError());
        ::DeleteFileW(partial.c_str());
        return kWriteFailed;
    }
    if (!::DeleteFileW(sourcePath.c_str()))
    {
        Report(L"archive written, but cannot remove", sourcePath, ::GetLastError());
        return kSourceNotRemoved;
    }
    return kOk;
}
} // namespace

int wmain(int argc, wchar_t* argv[])
{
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

/*
 * Reads a file in 1 MiB chunks and passes each chunk's bytes to a PacketLineReader bound to the
 * timeline, finishing the reader only after a read returns zero bytes at end of file.
 */
#include "PacketFile.h"

#include "common/Handles.h"

namespace
{
constexpr DWORD kChunkSize = 1 << 20;
} // namespace

bool ReadPacketFile(const std::wstring& path, Timeline& timeline, DWORD& error)
{
    // The share flags let the file be read while another process still has it open for writing or
    // deleting.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        error = ::GetLastError();
        return false;
    }
    PacketLineReader reader(timeline);
    std::string chunk(kChunkSize, '\0');
    DWORD read = 0;
    do
    {
        if (!::ReadFile(file.get(), chunk.data(), kChunkSize, &read, nullptr))
        {
            error = ::GetLastError();
            return false;
        }
        reader.Feed(std::string_view(chunk.data(), read));
    } while (read != 0);
    reader.Finish();
    return true;
}

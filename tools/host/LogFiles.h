#pragma once

// The files of one process's log folder: the live log, the logs moved aside
// at rotation (X[dd-MM-yy][HH-mm-ss].log) and their gzip archives, each read
// as a source of records.

#include "core/GzipArchive.h"
#include "core/LogRecords.h"

#include "common/Handles.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Which file a handle is, whatever its name is now.
struct FileIdentity
{
    DWORD volume = 0;
    uint64_t index = 0;
    bool known = false;

    bool operator==(const FileIdentity& other) const
    {
        return known && other.known && volume == other.volume && index == other.index;
    }
};

class LogFile
{
public:
    LogFile(std::wstring process, const std::wstring& folder, std::wstring name);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::wstring& Process() const noexcept { return m_process; }
    const std::wstring& Name() const noexcept { return m_name; }
    std::wstring Path() const { return m_folder + m_name; }
    bool IsGzip() const noexcept { return m_gzip; }
    // Moved aside at rotation or compressed: nothing is appended to it.
    bool IsArchive() const noexcept { return m_archive; }
    const FileIdentity& Identity() const noexcept { return m_identity; }

    // Opens the file and reads its first bytes. An archive is read through
    // once first, so that a damaged one is refused before any of its records
    // is used. False with the reason.
    bool Open(std::wstring& problem);

    // The next record in file order, reading on as needed; null at the end of
    // what is there. With `atEnd` the end of the file is final (the held-back
    // last record is given out, a torn one reported in `problem`).
    const LogRecord* Head(bool atEnd, std::wstring& problem);
    void Pop();

    // Reads what has been appended since, for following a live log.
    bool ReadMore();
    // The held-back record, once the writer has paused (see RecordReader).
    void ReleaseHeld() { m_reader.ReleaseHeld(); }

    // Gives back the file; what tells it from other logs stays.
    void Close();

    // Whether the two files hold the same log: one is the other's archive,
    // taken while both existed, or the same file seen under two names.
    bool SameLogAs(const LogFile& other) const;

    size_t OrphanLines() const noexcept { return m_reader.OrphanLines(); }
    size_t Records() const noexcept { return m_reader.Records(); }
    size_t CutRecords() const noexcept { return m_reader.CutRecords(); }

    // The time of the first record, the held-back one included; false when
    // none has been read yet.
    bool FirstStamp(uint64_t& stamp);

private:
    class ReaderSink;

    bool Fill();
    void Take(const char* bytes, size_t count);
    bool CheckArchive(const UniqueFile& file, std::wstring& problem);

    std::wstring m_process;
    std::wstring m_folder; // with its trailing backslash
    std::wstring m_name;
    bool m_gzip = false;
    bool m_archive = false;
    bool m_finished = false;
    UniqueFile m_file;
    std::unique_ptr<GzipArchive> m_inflater; // for an archive
    FileIdentity m_identity;
    std::string m_prefix; // the first bytes of the log text
    std::vector<char> m_buffer;
    RecordReader m_reader;
    size_t m_next = 0; // index into m_reader.Ready()
};

namespace LogFolder
{
// True for a name the logger gives a log moved aside at rotation, or the
// compressor gives its archive.
bool IsArchiveName(const std::wstring& name);

// The .log and .gz files in a folder, by name.
std::vector<std::wstring> List(const std::wstring& folder);

// The identity of the file that a path names now.
FileIdentity IdentityOf(const std::wstring& path);
} // namespace LogFolder

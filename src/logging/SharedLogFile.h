#pragma once

// One log file and the protocol every process that writes it follows: append
// under the file's lock, rotate when it is full, move it aside and hand it to
// the compressor once no writer can still write into it. The Logger decides
// what a record says; this class decides where and when it lands.

#include "common/Handles.h"
#include "common/SecurePath.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// What a SharedLogFile needs from its owner: the records themselves, built at the
// moment they are written (after any rotation the line triggered), and a
// place to say why the file cannot be opened.
class LogRecordSource
{
public:
    // The record for (level, text) in `record`, CR LF included, at most
    // `units` units; its length, or 0 when it is filtered out or too long.
    virtual size_t Compose(int level, const wchar_t* text, wchar_t* record, size_t units) noexcept = 0;
    // Whether a line the file says itself (a rotation's) passes the level filter.
    virtual bool Shows(int level) const noexcept = 0;
    // Why the file was refused while no log is open to take the line.
    virtual void ReportWithoutLog(const std::wstring& line) noexcept = 0;

protected:
    LogRecordSource() = default;
    ~LogRecordSource() = default;
    LogRecordSource(const LogRecordSource&) = default;
    LogRecordSource& operator=(const LogRecordSource&) = default;
};

class SharedLogFile
{
public:
    // How long a line waits for each of the file's two lanes (the append
    // lock, then the lane writers take while the lock's holder stalls). The
    // whole wait stays below the logger mutex's 1000 ms, so that threads of
    // the same process queued behind this line keep their own lines.
    static constexpr DWORD kLaneWaitMs = 250;
    // How long a line waits for a lock that changes hands (a busy log, not a
    // stalled one), kept below the logger mutex's 1000 ms with the lanes.
    static constexpr DWORD kLockLimitMs = 500;
    // How long an opener waits for another process's rotation to finish.
    static constexpr DWORD kRotationWaitMs = 400;
    // A record's buffer: the line's 3200 units, and the byte-order mark.
    static constexpr size_t kRecordUnits = 3200;
    // Moved logs that wait for their last writer to let go.
    static constexpr size_t kPendingSlots = 8;

    explicit SharedLogFile(LogRecordSource& source) noexcept : m_source(source) {}
    ~SharedLogFile();
    SharedLogFile(const SharedLogFile&) = delete;
    SharedLogFile& operator=(const SharedLogFile&) = delete;

    // The file's path and folder, its size limit, and whether a full file is
    // archived (otherwise only closed and opened again).
    void Configure(const wchar_t* path, const wchar_t* folder, uint64_t maxSize, bool archiveOnRotate);
    // Opens or creates the file; false when it is refused or cannot be opened.
    bool Open();
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_open; }

    // One record, after the lines of any rotation it triggers. A null text
    // only rotates a full file (the logger's start).
    void Append(int level, const wchar_t* text) noexcept;

private:
    class Lanes;
    struct SharedState;

    void MapSharedState();
    LONG CurrentGeneration() const noexcept;
    LONG SettledGeneration() noexcept;
    bool FollowRotation(Lanes& lanes) noexcept;
    void TakeLanes(Lanes& lanes) noexcept;
    void OpenFile(bool waitForRotation);
    void OpenFileByPath(DWORD flags);
public:
    // The holds a privileged host takes on the log's folders before it acts
    // on them by path (with `create`, missing ones are made).
    static std::wstring HoldFolders(SecurePath::HeldFolders& held, const std::wstring& folder, bool archiveOnRotate,
                                    bool create);

private:
    std::wstring HoldFolders(SecurePath::HeldFolders& held, bool create) const;
    bool QuerySize(uint64_t& size) const noexcept;
    void RotateIfFull(Lanes& lanes, uint64_t size);
    void Rotate(Lanes& lanes);
    void MoveAside();
    bool QueuePending(const std::wstring& moved) noexcept;
    void HandOverPending();
    void Note(int level, const std::wstring& text);
    void WriteNotes(uint64_t& size) noexcept;
    void WriteRecord(int level, const wchar_t* text, uint64_t& size) noexcept;

    LogRecordSource& m_source;
    std::wstring m_path;
    std::wstring m_folder;
    uint64_t m_maxSize = 10485760;
    bool m_archiveOnRotate = true;

    UniqueFile m_file;
    bool m_open = false;
    // The rotation generation the open file belongs to (always even).
    LONG m_generation = 0;
    // A process-local stand-in when the shared state cannot be mapped: the
    // protocol then covers this process only.
    LONG m_localGeneration = 0;
    LONG m_localProgress = 0;
    // The progress count when the lock was last found stalled.
    LONG m_stalledAt = 0;
    UniqueHandle m_section;
    UniqueMappedView m_view;
    SharedState* m_state = nullptr;

    // Set while a line found the append lock held past its wait: later lines
    // try it once, so that a stalled holder costs each line one short wait.
    bool m_lockStalled = false;
    // Set while the file is being replaced: a line the archiver says meanwhile
    // has no file to go to.
    bool m_busy = false;
    // After a rotation that could not move the full log: the size at which
    // the next attempt is made (0: at the limit).
    uint64_t m_rotateRetryAt = 0;
    // Lines a rotation or a hand-over has to say, written once a file is open.
    std::vector<std::pair<int, std::wstring>> m_notes;
};

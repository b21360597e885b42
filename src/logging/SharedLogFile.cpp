#include "logging/SharedLogFile.h"

#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "logging/LogArchiver.h"

#include <cwchar>
#include <new>

// Processes of one name share one log file; each has a handle of its own and
// a logger mutex of its own. What they share besides the file is a small
// named section keyed by the file's path (docs/architecture.md, "Log files
// shared by processes"):
//
// - a generation number, odd while a rotation is under way. A writer reads it
//   before it opens the file and compares it, under the file's lock, before
//   every record: a changed number means the file it holds was moved aside,
//   and it opens the name again before writing.
// - slots for moved logs that other writers still held when they were moved:
//   the compressor gets such a file only once nobody has it open for writing,
//   from whichever writer finds that first.
struct SharedLogFile::SharedState
{
    enum : LONG
    {
        kFree = 0,
        kFilling = 1,
        kPending = 2,
        kClaimed = 3,
    };
    struct Pending
    {
        volatile LONG state;
        wchar_t name[MAX_PATH];
    };

    volatile LONG generation;
    // Records written under the append lock, and finished rotations: while
    // it moves on, the lock's holder is busy, not stalled.
    volatile LONG progress;
    Pending pending[kPendingSlots];
};

namespace
{
// The append lock: one byte far past any real content, which blocks no
// reader or writer of the log (older builds of this runtime take the same
// byte). The spare lane next to it is taken by writers while the lock's
// holder stalls, so that they still append one at a time.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffset = 0xFFFFFFFE;
constexpr DWORD kSpareOffset = 0xFFFFFFFD;
constexpr wchar_t kSectionPrefix[] = L"BriskoLogFile_";

OVERLAPPED At(DWORD offset) noexcept
{
    OVERLAPPED at = {};
    at.Offset = offset;
    at.OffsetHigh = kLockOffsetHigh;
    return at;
}

// One try first: the clock is read only when the byte is taken already.
bool LockByte(HANDLE file, DWORD offset, DWORD waitMs) noexcept
{
    OVERLAPPED at = At(offset);
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    {
        return true;
    }
    if (waitMs == 0 || ::GetLastError() != ERROR_LOCK_VIOLATION)
    {
        return false;
    }
    const ULONGLONG deadline = ::GetTickCount64() + waitMs;
    do
    {
        ::Sleep(0);
        at = At(offset);
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        {
            return true;
        }
    } while (::GetLastError() == ERROR_LOCK_VIOLATION && ::GetTickCount64() < deadline);
    return false;
}

void UnlockByte(HANDLE file, DWORD offset) noexcept
{
    OVERLAPPED at = At(offset);
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

std::wstring SectionName(const std::wstring& path)
{
    uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : ExCommon::ToLower(path))
    {
        hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
    }
    wchar_t hex[17] = {};
    _snwprintf(hex, 16, L"%016llx", static_cast<unsigned long long>(hash));
    return std::wstring(kSectionPrefix) + hex;
}

// True unless another handle may still write into the file: opening it
// without write sharing fails exactly while such a handle exists.
bool NoOtherWriter(const std::wstring& path) noexcept
{
    const HANDLE probe = ::CreateFileW(path.c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = ::GetLastError();
    const UniqueFile closing(probe);
    return closing.is_valid() || error != ERROR_SHARING_VIOLATION;
}

// The log file as opened: refused when it is a reparse point, has a second
// name elsewhere (a hard link), or is not where its path says.
std::wstring OpenedFileRefusal(HANDLE file, const std::wstring& path)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag)) ||
        !::GetFileInformationByHandle(file, &info))
    {
        return path + L": its attributes cannot be read, error " + std::to_wstring(::GetLastError());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        return path + L" is a reparse point";
    }
    if (info.nNumberOfLinks > 1)
    {
        return path + L" has other names (hard links)";
    }
    return SecurePath::IsFinalPath(file, path) ? std::wstring() : path + L" resolves to another place";
}
} // namespace

// The append lock and the spare lane of one handle, released with it.
class SharedLogFile::Lanes
{
public:
    explicit Lanes(HANDLE file) noexcept : m_file(file) {}
    ~Lanes() { Release(); }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    bool TakeLock(DWORD waitMs) noexcept { return m_lock = LockByte(m_file, kLockOffset, waitMs); }
    bool TakeSpare(DWORD waitMs) noexcept { return m_spare = LockByte(m_file, kSpareOffset, waitMs); }
    bool HasLock() const noexcept { return m_lock; }
    void Release() noexcept
    {
        if (m_spare)
        {
            UnlockByte(m_file, kSpareOffset);
        }
        if (m_lock)
        {
            UnlockByte(m_file, kLockOffset);
        }
        m_lock = m_spare = false;
    }
    // The handle was closed, and its locks went with it.
    void Rebind(HANDLE file) noexcept
    {
        m_file = file;
        m_lock = m_spare = false;
    }

private:
    HANDLE m_file;
    bool m_lock = false;
    bool m_spare = false;
};

SharedLogFile::~SharedLogFile() = default;

void SharedLogFile::Configure(const wchar_t* path, const wchar_t* folder, uint64_t maxSize, bool archiveOnRotate)
{
    m_path = path;
    m_folder = folder;
    m_maxSize = maxSize;
    m_archiveOnRotate = archiveOnRotate;
}

bool SharedLogFile::Open()
{
    if (m_file || m_path.empty())
    {
        return m_open;
    }
    MapSharedState();
    OpenFile(true);
    return m_open;
}

void SharedLogFile::Close() noexcept
{
    m_file.reset();
    m_open = false;
}

// Shared by every process of the suite's session and, where the account may
// make global objects, of the machine. Where it cannot be mapped the
// protocol covers this process alone, which is what a single writer needs.
void SharedLogFile::MapSharedState()
{
    const std::wstring name = SectionName(m_path);
    for (const std::wstring& candidate : {L"Global\\" + name, name})
    {
        m_section.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedState),
                                             candidate.c_str()));
        if (m_section)
        {
            break;
        }
    }
    if (m_section)
    {
        m_view.reset(::MapViewOfFile(m_section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedState)));
        m_state = static_cast<SharedState*>(m_view.get());
    }
}

LONG SharedLogFile::CurrentGeneration() const noexcept
{
    return m_state != nullptr ? m_state->generation : m_localGeneration;
}

// The generation once no rotation is under way. A rotation that stays odd
// past the wait belongs to a process that died in it: the number is made
// even again, and writers go on.
LONG SharedLogFile::SettledGeneration() noexcept
{
    volatile LONG& generation = m_state != nullptr ? m_state->generation : m_localGeneration;
    const ULONGLONG deadline = ::GetTickCount64() + kRotationWaitMs;
    LONG seen = generation;
    while ((seen & 1) != 0 && ::GetTickCount64() < deadline)
    {
        ::Sleep(1);
        seen = generation;
    }
    if ((seen & 1) != 0)
    {
        ::InterlockedCompareExchange(&generation, seen + 1, seen);
        seen = generation & ~1L;
    }
    return seen;
}

// The folders below the common application-data folder that a privileged
// host relies on for its log: no reparse point and a trusted owner on each;
// where the log is archived, the compressor later works on it by path, so
// nobody else may remove or replace anything in them either.
std::wstring SharedLogFile::HoldFolders(SecurePath::HeldFolders& held, const std::wstring& folder, bool archiveOnRotate,
                                  bool create)
{
    const SecurePath::FolderRule rule =
        archiveOnRotate ? SecurePath::FolderRule::NoReplace : SecurePath::FolderRule::OwnerOnly;
    return held.Hold(folder, GetCommonAppDataFolder(), rule, create);
}

std::wstring SharedLogFile::HoldFolders(SecurePath::HeldFolders& held, bool create) const
{
    return HoldFolders(held, m_folder, m_archiveOnRotate, create);
}

// The generation is read before the name is opened: a rotation that moves
// the file after that read changes the number, and the first record finds out.
void SharedLogFile::OpenFile(bool waitForRotation)
{
    m_generation = waitForRotation ? SettledGeneration() : CurrentGeneration();
    if (!SecurePath::IsPrivilegedHost())
    {
        OpenFileByPath(0);
        return;
    }
    // Held until the file is open: from then on the log is written through
    // its handle, wherever its folders go.
    SecurePath::HeldFolders held;
    std::wstring refusal = HoldFolders(held, false);
    if (refusal.empty())
    {
        OpenFileByPath(FILE_FLAG_OPEN_REPARSE_POINT);
        refusal = m_file ? OpenedFileRefusal(m_file.get(), m_path) : std::wstring();
    }
    if (!refusal.empty())
    {
        Close();
        m_source.ReportWithoutLog(L"Logger - " + m_path + L" not opened: " + refusal);
    }
}

// A handle with append access and no write access has the system place each
// write at the end of the file. Read access only lets the handle take the
// byte-range locks. A new file holds nothing until its first record, which
// brings the byte-order mark (decided under the append lock).
void SharedLogFile::OpenFileByPath(DWORD flags)
{
    m_file.reset(::CreateFileW(m_path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    m_open = m_file.is_valid();
}

bool SharedLogFile::QuerySize(uint64_t& size) const noexcept
{
    // The whole 64-bit size: a log kept from rotating can pass 4 GiB, and its
    // low half alone would read as a small file that never rotates again.
    LARGE_INTEGER end = {};
    if (!::GetFileSizeEx(m_file.get(), &end))
    {
        return false;
    }
    size = static_cast<uint64_t>(end.QuadPart);
    return true;
}

void SharedLogFile::Append(int level, const wchar_t* text) noexcept
{
    if (m_busy || !m_file)
    {
        return;
    }
    Lanes lanes(m_file.get());
    TakeLanes(lanes);
    for (int follow = 0; follow < 2 && CurrentGeneration() != m_generation; ++follow)
    {
        if (!FollowRotation(lanes))
        {
            return;
        }
    }
    uint64_t size = 0;
    if (!QuerySize(size))
    {
        return;
    }
    if (lanes.HasLock() && m_maxSize <= size)
    {
        RotateIfFull(lanes, size);
        if (!m_file || !QuerySize(size))
        {
            return;
        }
    }
    else
    {
        m_rotateRetryAt = lanes.HasLock() ? 0 : m_rotateRetryAt;
    }
    WriteNotes(size);
    if (text != nullptr)
    {
        WriteRecord(level, text, size);
    }
    if (lanes.HasLock())
    {
        ::InterlockedIncrement(m_state != nullptr ? &m_state->progress : &m_localProgress);
    }
}

// Another process moved the file aside: the records go to the new file of
// the name, and the moved one may now be free for the compressor.
bool SharedLogFile::FollowRotation(Lanes& lanes) noexcept
{
    lanes.Release();
    m_busy = true;
    try
    {
        Close();
        OpenFile(true);
        HandOverPending();
    }
    catch (...)
    {
    }
    m_busy = false;
    if (!m_file)
    {
        return false;
    }
    lanes.Rebind(m_file.get());
    TakeLanes(lanes);
    return true;
}

// A holder that keeps the lock while no record and no rotation goes down (a
// stalled or suspended process) costs this line a wait of kLaneWaitMs, not
// the line: it goes down in the spare lane, or alone when that too is held.
// Later lines try the lock once until someone makes progress again. A busy
// lock, which changes hands, is waited for up to kLockLimitMs.
void SharedLogFile::TakeLanes(Lanes& lanes) noexcept
{
    if (lanes.TakeLock(0))
    {
        m_lockStalled = false;
        return;
    }
    volatile LONG& progress = m_state != nullptr ? m_state->progress : m_localProgress;
    LONG seen = progress;
    if (!m_lockStalled || seen != m_stalledAt)
    {
        ULONGLONG now = ::GetTickCount64();
        ULONGLONG quiet = now + kLaneWaitMs;
        const ULONGLONG limit = now + kLockLimitMs;
        while (::GetLastError() == ERROR_LOCK_VIOLATION && now < quiet && now < limit)
        {
            ::Sleep(0);
            if (lanes.TakeLock(0))
            {
                m_lockStalled = false;
                return;
            }
            // GetLastError still holds the failed lock's answer below.
            const LONG current = progress;
            now = ::GetTickCount64();
            quiet = current != seen ? now + kLaneWaitMs : quiet;
            seen = current;
        }
    }
    m_lockStalled = true;
    m_stalledAt = seen;
    lanes.TakeSpare(kLaneWaitMs);
}

void SharedLogFile::RotateIfFull(Lanes& lanes, uint64_t size)
{
    if (size < m_rotateRetryAt)
    {
        return;
    }
    m_busy = true;
    try
    {
        Rotate(lanes);
    }
    catch (...)
    {
    }
    m_busy = false;
}

// Runs with the append lock held; takes the spare lane too, so that no
// other writer is between its generation check and its write. The number is
// odd from before the move until the new file is open.
void SharedLogFile::Rotate(Lanes& lanes)
{
    // Closing, moving and reopening all happen by path: a privileged host
    // does them only while the folders are held and pass. Otherwise it keeps
    // writing to the open file and tries again once it has grown by another
    // full limit.
    SecurePath::HeldFolders held;
    if (SecurePath::IsPrivilegedHost())
    {
        const std::wstring why = HoldFolders(held, false);
        if (!why.empty())
        {
            uint64_t size = 0;
            QuerySize(size);
            m_rotateRetryAt = size + m_maxSize;
            Note(4, L"Logger::Rotate - " + m_path + L" not rotated: " + why);
            return;
        }
    }
    if (!lanes.TakeSpare(kLaneWaitMs))
    {
        return;
    }
    volatile LONG& generation = m_state != nullptr ? m_state->generation : m_localGeneration;
    LONG odd = ::InterlockedIncrement(&generation);
    if ((odd & 1) == 0)
    {
        odd = ::InterlockedIncrement(&generation);
    }
    Close();
    lanes.Rebind(nullptr);
    if (m_archiveOnRotate)
    {
        MoveAside();
    }
    OpenFile(false);
    ::InterlockedCompareExchange(&generation, odd + 1, odd);
    m_generation = odd + 1;
    ::InterlockedIncrement(m_state != nullptr ? &m_state->progress : &m_localProgress);
    held.Release();
    HandOverPending();
    if (!m_file)
    {
        return;
    }
    lanes.Rebind(m_file.get());
    lanes.TakeLock(kLaneWaitMs);
    uint64_t fresh = 0;
    if (m_archiveOnRotate && QuerySize(fresh) && m_maxSize <= fresh)
    {
        // The full log could not be moved aside: a reader holds it without
        // delete sharing, or the archive name is taken. Trying again on every
        // line would close, move and reopen under the lock each time; try
        // again once the file has grown by another full limit.
        m_rotateRetryAt = fresh + m_maxSize;
        Note(3, L"Logger::Rotate: " + m_path + L" could not be archived, next attempt at " +
                    std::to_wstring(m_rotateRetryAt) + L" bytes.");
    }
}

// A file that only this process had open goes to the archiver at once, as it
// always did. One that other writers still hold is moved under the same name
// and waits in a slot until the last of them has let go.
void SharedLogFile::MoveAside()
{
    std::wstring refusal;
    if (m_state == nullptr || NoOtherWriter(m_path))
    {
        ArchiveLogFile(m_path, std::wstring(), 0, &refusal);
    }
    else
    {
        SYSTEMTIME now = {};
        ::GetLocalTime(&now);
        const std::wstring moved = ArchivedLogName(m_path, now);
        if (!moved.empty() && ::MoveFileExW(m_path.c_str(), moved.c_str(), MOVEFILE_COPY_ALLOWED) &&
            !QueuePending(moved))
        {
            refusal = L"Logger::Rotate - " + moved + L" stays uncompressed: too many moved logs wait for writers.";
        }
    }
    if (!refusal.empty())
    {
        Note(4, refusal);
    }
}

bool SharedLogFile::QueuePending(const std::wstring& moved) noexcept
{
    if (moved.size() >= MAX_PATH)
    {
        return false;
    }
    for (SharedState::Pending& slot : m_state->pending)
    {
        if (::InterlockedCompareExchange(&slot.state, SharedState::kFilling, SharedState::kFree) ==
            SharedState::kFree)
        {
            wmemcpy(slot.name, moved.c_str(), moved.size() + 1);
            ::InterlockedExchange(&slot.state, SharedState::kPending);
            return true;
        }
    }
    return false;
}

// Whoever finds a moved log with no writer left claims it and hands it to
// the archiver, which names its archive as for a log moved by one process.
void SharedLogFile::HandOverPending()
{
    if (m_state == nullptr)
    {
        return;
    }
    for (SharedState::Pending& slot : m_state->pending)
    {
        if (slot.state != SharedState::kPending)
        {
            continue;
        }
        wchar_t name[MAX_PATH];
        wmemcpy(name, const_cast<const wchar_t*>(slot.name), MAX_PATH);
        name[MAX_PATH - 1] = L'\0';
        const std::wstring moved = name;
        if (!NoOtherWriter(moved) || ::InterlockedCompareExchange(&slot.state, SharedState::kClaimed,
                                                                  SharedState::kPending) != SharedState::kPending)
        {
            continue;
        }
        std::wstring refusal;
        if (ExCommon::Win32FileExists(moved))
        {
            ArchiveLogFile(moved, DefaultArchiveName(moved), 0, &refusal);
        }
        ::InterlockedExchange(&slot.state, SharedState::kFree);
        if (!refusal.empty())
        {
            Note(4, refusal);
        }
    }
}

void SharedLogFile::Note(int level, const std::wstring& text)
{
    try
    {
        m_notes.emplace_back(level, text);
    }
    catch (const std::bad_alloc&)
    {
    }
}

void SharedLogFile::WriteNotes(uint64_t& size) noexcept
{
    for (const auto& note : m_notes)
    {
        if (m_source.Shows(note.first))
        {
            WriteRecord(note.first, note.second.c_str(), size);
        }
    }
    m_notes.clear();
}

// The byte-order mark rides in front of the first record of an empty file,
// decided under the lock that every writer of the file takes.
void SharedLogFile::WriteRecord(int level, const wchar_t* text, uint64_t& size) noexcept
{
    wchar_t line[kRecordUnits + 1];
    line[0] = 0xFEFF;
    const size_t units = m_source.Compose(level, text, line + 1, kRecordUnits);
    if (units == 0)
    {
        return;
    }
    const bool fresh = size == 0;
    const DWORD bytes = static_cast<DWORD>((units + (fresh ? 1 : 0)) * sizeof(wchar_t));
    DWORD written = 0;
    if (::WriteFile(m_file.get(), fresh ? line : line + 1, bytes, &written, nullptr))
    {
        size += written;
    }
}

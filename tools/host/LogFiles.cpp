#include "LogFiles.h"

#include "common/ExCommon.h"

#include <algorithm>
#include <cwctype>

namespace
{
constexpr size_t kChunkBytes = 1 << 20;
// Compressed input is read in small pieces: deflate packs up to about a
// thousand bytes into one, and all a piece inflates to is held at once.
constexpr size_t kGzipChunkBytes = size_t{16} * 1024;
constexpr size_t kPrefixBytes = 4096;
// The byte-order mark and a record's date, time and identifiers: enough of
// a file's beginning to tell it from any other log.
constexpr size_t kDistinctPrefixBytes = 64;

bool EndsWithIgnoreCase(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() && ExCommon::EqualsIgnoreCase(text.substr(text.size() - end.size()), end);
}

// "[dd-dd-dd]" at `at`.
bool StampGroup(const std::wstring& name, size_t at)
{
    if (at + 10 > name.size() || name[at] != L'[' || name[at + 3] != L'-' || name[at + 6] != L'-' ||
        name[at + 9] != L']')
    {
        return false;
    }
    for (const size_t digit : {1, 2, 4, 5, 7, 8})
    {
        if (!std::iswdigit(name[at + digit]))
        {
            return false;
        }
    }
    return true;
}

UniqueFile OpenShared(const std::wstring& path)
{
    // Every kind of sharing: the logger must still be able to append to the
    // live file and move it aside at rotation, the compressor to remove it.
    return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileIdentity IdentityOfHandle(HANDLE file)
{
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (::GetFileInformationByHandle(file, &info))
    {
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        identity.known = true;
    }
    return identity;
}

bool ReadRaw(const UniqueFile& file, std::vector<char>& buffer, size_t& count)
{
    DWORD read = 0;
    count = 0;
    if (!file || !::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
    {
        return false;
    }
    count = read;
    return read > 0;
}

// Inflated bytes of the first pass, only counted.
class DiscardSink : public GzipArchive::Sink
{
public:
    void Bytes(const char*, size_t) override {}
};
} // namespace

// Inflated bytes of an archive go on to the record reader.
class LogFile::ReaderSink : public GzipArchive::Sink
{
public:
    explicit ReaderSink(LogFile& file) : m_file(file) {}
    void Bytes(const char* bytes, size_t count) override { m_file.Take(bytes, count); }

private:
    LogFile& m_file;
};

namespace LogFolder
{
bool IsArchiveName(const std::wstring& name)
{
    if (EndsWithIgnoreCase(name, L".gz"))
    {
        return true;
    }
    // X[dd-MM-yy][HH-mm-ss].log; a live time-stamped name is X_[HH-mm-ss][dd-MM-yy].log,
    // whose groups follow an underscore.
    constexpr size_t kStampedEnd = 24; // "[dd-MM-yy][HH-mm-ss].log"
    if (!EndsWithIgnoreCase(name, L".log") || name.size() <= kStampedEnd)
    {
        return false;
    }
    const size_t at = name.size() - kStampedEnd;
    return StampGroup(name, at) && StampGroup(name, at + 10) && name[at - 1] != L'_';
}

std::vector<std::wstring> List(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found = {};
    const HANDLE search = ::FindFirstFileW((ExCommon::AddBackslash(folder) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        return names;
    }
    do
    {
        const std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            (EndsWithIgnoreCase(name, L".log") || EndsWithIgnoreCase(name, L".gz")))
        {
            names.push_back(name);
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

FileIdentity IdentityOf(const std::wstring& path)
{
    const UniqueFile file = OpenShared(path);
    return file ? IdentityOfHandle(file.get()) : FileIdentity();
}
} // namespace LogFolder

LogFile::LogFile(std::wstring process, const std::wstring& folder, std::wstring name)
    : m_process(std::move(process)), m_folder(ExCommon::AddBackslash(folder)), m_name(std::move(name)),
      m_gzip(EndsWithIgnoreCase(m_name, L".gz")), m_archive(LogFolder::IsArchiveName(m_name))
{
}

LogFile::~LogFile()
{
    Close();
}

void LogFile::Close()
{
    m_inflater.reset();
    m_file.reset();
    m_buffer = std::vector<char>();
}

bool LogFile::Open(std::wstring& problem)
{
    UniqueFile file = OpenShared(Path());
    if (!file)
    {
        problem = L"cannot be opened (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    m_identity = IdentityOfHandle(file.get());
    if (!m_gzip)
    {
        m_file = std::move(file);
        Fill();
        return true;
    }
    if (!CheckArchive(file, problem))
    {
        return false;
    }
    m_file = OpenShared(Path());
    if (!m_file)
    {
        problem = L"cannot be opened (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    m_inflater = std::make_unique<GzipArchive>();
    Fill();
    return true;
}

// Read through once, so that a damaged archive gives none of its records.
bool LogFile::CheckArchive(const UniqueFile& file, std::wstring& problem)
{
    GzipArchive archive;
    DiscardSink discard;
    std::vector<char> buffer(kGzipChunkBytes);
    size_t count = 0;
    bool intact = true;
    while (intact && ReadRaw(file, buffer, count))
    {
        intact = archive.Feed(buffer.data(), count, discard);
    }
    intact = intact && archive.Finish();
    if (!intact)
    {
        problem = L"damaged archive (" + ExCommon::ToWide(archive.Problem()) + L")";
    }
    return intact;
}

void LogFile::Take(const char* bytes, size_t count)
{
    if (m_prefix.size() < kPrefixBytes)
    {
        m_prefix.append(bytes, std::min(count, kPrefixBytes - m_prefix.size()));
    }
    m_reader.Feed(bytes, count);
}

// One chunk into the reader; false at the end of what is there now.
bool LogFile::Fill()
{
    if (m_buffer.empty())
    {
        m_buffer.resize(m_gzip ? kGzipChunkBytes : kChunkBytes);
    }
    size_t count = 0;
    if (!ReadRaw(m_file, m_buffer, count))
    {
        return false;
    }
    if (!m_gzip)
    {
        Take(m_buffer.data(), count);
        return true;
    }
    // The first pass found the archive whole; one that has changed since
    // ends where it stops being readable.
    ReaderSink sink(*this);
    return m_inflater != nullptr && m_inflater->Feed(m_buffer.data(), count, sink);
}

bool LogFile::ReadMore()
{
    bool any = false;
    while (Fill())
    {
        any = true;
    }
    return any;
}

const LogRecord* LogFile::Head(bool atEnd, std::wstring& problem)
{
    std::vector<LogRecord>& ready = m_reader.Ready();
    while (m_next >= ready.size())
    {
        ready.clear();
        m_next = 0;
        if (Fill())
        {
            continue;
        }
        if (!atEnd || m_finished)
        {
            return nullptr;
        }
        m_finished = true;
        const std::wstring dropped = m_reader.Finish();
        if (!dropped.empty())
        {
            problem = L"torn last record skipped: " + dropped.substr(0, 120);
        }
        if (ready.empty())
        {
            return nullptr;
        }
    }
    return &ready[m_next];
}

void LogFile::Pop()
{
    ++m_next;
}

bool LogFile::SameLogAs(const LogFile& other) const
{
    if (m_identity == other.m_identity)
    {
        return true;
    }
    const size_t common = std::min(m_prefix.size(), other.m_prefix.size());
    const bool distinct = common >= kDistinctPrefixBytes || (m_prefix.size() == other.m_prefix.size() && common > 0);
    return distinct && m_prefix.compare(0, common, other.m_prefix, 0, common) == 0;
}

bool LogFile::FirstStamp(uint64_t& stamp)
{
    std::wstring problem;
    const LogRecord* head = Head(false, problem);
    if (head == nullptr)
    {
        head = m_reader.Held();
    }
    if (head == nullptr)
    {
        return false;
    }
    stamp = head->stamp;
    return true;
}

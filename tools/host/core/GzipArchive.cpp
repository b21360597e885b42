/*
 * Runs a gzip archive that arrives in arbitrary pieces through zlib and decides whether it was
 * whole. Feed walks a small stage machine: before each member it checks the two magic bytes,
 * carrying a lone first byte over to the next call; StartMember readies the one z_stream, and
 * Inflate hands zlib at most kMaxInput bytes at a time, passing output to the sink in pieces and
 * reporting how many input bytes the member used. Every failure goes through Fail, after which
 * Feed and Finish return false. Finish must follow the last Feed to catch an empty, truncated or
 * trailing-garbage file.
 */
#include "GzipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace
{
constexpr unsigned char kMagic0 = 0x1F;
constexpr unsigned char kMagic1 = 0x8B;
// Adding 16 to the window bits makes zlib expect and check a gzip header and trailer rather than a
// zlib or raw stream.
constexpr int kGzipOnly = 16 + MAX_WBITS;
// avail_in is a uInt, so capping each call keeps the cast in Inflate from truncating a larger
// count; Feed loops to pass the rest.
constexpr size_t kMaxInput = size_t{1} << 30; // what one call of inflate takes
} // namespace

GzipArchive::GzipArchive() = default;

GzipArchive::~GzipArchive()
{
    if (m_stream != nullptr)
    {
        // inflateEnd frees zlib's own state before the struct itself is deleted.
        inflateEnd(m_stream);
        delete m_stream;
    }
}

bool GzipArchive::Fail(const char* problem)
{
    m_damaged = true;
    m_problem = problem;
    return false;
}

bool GzipArchive::StartMember()
{
    // The stream is created for the first member and reset for each later one, so one allocation
    // serves the whole archive.
    if (m_stream == nullptr)
    {
        m_stream = new z_stream();
        if (inflateInit2(m_stream, kGzipOnly) != Z_OK)
        {
            delete m_stream;
            m_stream = nullptr;
            return Fail("out of memory");
        }
    }
    else if (inflateReset(m_stream) != Z_OK)
    {
        return Fail("unreadable");
    }
    m_stage = Stage::Member;
    return true;
}

// Inflates what it can of the bytes; `used` says how many belonged to the
// member, which may end inside them.
bool GzipArchive::Inflate(const unsigned char* bytes, size_t count, Sink& sink, size_t& used)
{
    const size_t taken = std::min(count, kMaxInput);
    m_stream->next_in = const_cast<unsigned char*>(bytes); // zlib's API is older than const
    m_stream->avail_in = static_cast<uInt>(taken);
    m_out.resize(kPieceBytes);
    for (;;)
    {
        m_stream->next_out = reinterpret_cast<unsigned char*>(&m_out[0]);
        m_stream->avail_out = static_cast<uInt>(m_out.size());
        const int code = inflate(m_stream, Z_NO_FLUSH);
        const size_t produced = m_out.size() - m_stream->avail_out;
        if (produced > 0)
        {
            sink.Bytes(m_out.data(), produced);
        }
        // Recomputed on each turn so that, at the member's end, Feed resumes exactly at the first
        // byte after its trailer.
        used = taken - m_stream->avail_in;
        if (code == Z_STREAM_END)
        {
            // Bytes after the member stay in Feed's buffer and are next checked for another
            // member's magic.
            m_stage = Stage::Between;
            return true;
        }
        if (code == Z_DATA_ERROR || code == Z_NEED_DICT || code == Z_STREAM_ERROR)
        {
            return Fail(code == Z_DATA_ERROR && m_stream->msg != nullptr ? m_stream->msg : "unreadable");
        }
        if (code == Z_MEM_ERROR)
        {
            return Fail("out of memory");
        }
        // Z_OK or Z_BUF_ERROR: more output may wait while the piece was full;
        // otherwise the input is used up.
        if (m_stream->avail_out != 0 || code == Z_BUF_ERROR)
        {
            return true;
        }
    }
}

bool GzipArchive::Feed(const char* bytes, size_t count, Sink& sink)
{
    if (m_damaged)
    {
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    size_t at = 0;
    // Kept across calls so Finish can tell an empty file from one whose bytes were bad.
    m_any = m_any || count > 0;
    while (at < count)
    {
        if (m_stage == Stage::Member)
        {
            size_t used = 0;
            if (!Inflate(data + at, count - at, sink, used))
            {
                return false;
            }
            at += used;
            continue;
        }
        // Before a member: its two magic bytes, which may come in two calls.
        const unsigned char first = m_haveLead ? m_lead : data[at];
        const size_t secondAt = m_haveLead ? at : at + 1;
        // The first magic byte ends the buffer: it is kept for the next call rather than judged
        // now.
        if (first == kMagic0 && secondAt >= count)
        {
            m_lead = first;
            m_haveLead = true;
            return true;
        }
        if (first != kMagic0 || data[secondAt] != kMagic1)
        {
            // A mismatch before the first member means the file was never gzip; after a whole
            // member it is trailing data.
            return Fail(m_stage == Stage::Header ? "not in gzip format" : "data after the compressed stream");
        }
        if (!StartMember())
        {
            return false;
        }
        size_t used = 0;
        const unsigned char lead[1] = {kMagic0};
        // zlib must see the header from its first byte, so a lead byte held from the last call is
        // inflated alone first; the buffer then goes in from at, whose byte is the second magic
        // byte.
        if (m_haveLead && !Inflate(lead, 1, sink, used))
        {
            return false;
        }
        if (!m_haveLead)
        {
            // The stage is now Member, so the next turn inflates from at, both magic bytes
            // included.
            continue; // the member starts at `at`
        }
        m_haveLead = false;
    }
    return true;
}

bool GzipArchive::Finish()
{
    if (m_damaged)
    {
        return false;
    }
    if (!m_any)
    {
        return Fail("empty");
    }
    // A lone first magic byte at the very end is an incomplete header.
    if (m_haveLead)
    {
        return Fail(m_stage == Stage::Header ? "not in gzip format" : "data after the compressed stream");
    }
    // Anything other than a finished member, such as a member without its trailer, is a truncated
    // archive.
    if (m_stage != Stage::Between)
    {
        return Fail("cut short");
    }
    return true;
}

#pragma once

// Inflates a gzip archive of a log fed in pieces as it is read, and says
// whether it was whole. The archives come from customers' machines: a
// damaged one is told apart from a whole one (the caller then uses none of
// its records), and nothing in it can make the reader write or read outside
// its buffers. Platform-free, so that it is fuzzed natively (tests/fuzz).
//
// One archive is one or more gzip members back to back (what zlib's gzip
// writer makes when appended to); anything else after a member is damage.

#include <cstddef>
#include <string>

struct z_stream_s;

class GzipArchive
{
public:
    // The inflated bytes of one call to Feed, in pieces of at most this many.
    static constexpr size_t kPieceBytes = size_t{64} * 1024;

    // Receives inflated bytes.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        virtual void Bytes(const char* bytes, size_t count) = 0;
    };

    GzipArchive();
    ~GzipArchive();
    GzipArchive(const GzipArchive&) = delete;
    GzipArchive& operator=(const GzipArchive&) = delete;

    // Inflates the next bytes of the file into `sink`; false once the archive
    // is known to be damaged (Problem says how), and every later call too.
    bool Feed(const char* bytes, size_t count, Sink& sink);

    // The file has ended: true when it was one or more whole members.
    bool Finish();

    // "not in gzip format", "cut short", "data after the compressed stream",
    // "empty", or zlib's word for the damage; empty while none is known.
    const std::string& Problem() const noexcept { return m_problem; }

private:
    enum class Stage
    {
        Header,  // before a member: the magic bytes are not yet seen
        Member,  // inside a member
        Between, // after a whole member
    };

    bool StartMember();
    bool Inflate(const unsigned char* bytes, size_t count, Sink& sink, size_t& used);
    bool Fail(const char* problem);

    z_stream_s* m_stream = nullptr;
    Stage m_stage = Stage::Header;
    bool m_any = false; // a byte was fed
    bool m_damaged = false;
    unsigned char m_lead = 0; // a first magic byte that came alone
    bool m_haveLead = false;
    std::string m_problem;
    std::string m_out;
};

// The gzip archive reader of `brisko.exe logs`, over a customer's archive:
// however the file is cut into reads, the verdict and the bytes are the same;
// an archive made by zlib's own writer reads back whole and exact; one cut
// short or followed by other bytes is never taken as whole; and what an
// archive gives goes through the record reader.
//
// The first byte chooses the check: 0 the rest is an archive (the seeds are
// archives the real compressor made), 1 the rest is the text to compress.

#include "FuzzCheck.h"

#include "core/GzipArchive.h"
#include "core/LogRecords.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace
{
class Collect : public GzipArchive::Sink
{
public:
    void Bytes(const char* bytes, size_t count) override
    {
        FUZZ_CHECK(count > 0 && count <= GzipArchive::kPieceBytes);
        text.append(bytes, count);
    }
    std::string text;
};

struct Verdict
{
    bool whole = false;
    std::string problem;
    std::string text;
};

// Pieces of 1 to 32 bytes chosen by `seed`; 0 feeds everything at once.
Verdict Inflate(const std::string& archive, unsigned seed)
{
    GzipArchive reader;
    Collect sink;
    bool going = true;
    uint32_t state = seed * 2654435761u + 7;
    for (size_t at = 0; going && at < archive.size();)
    {
        state = state * 1664525u + 1013904223u;
        const size_t piece = seed == 0 ? archive.size() : 1 + (state >> 24) % 32;
        const size_t count = piece < archive.size() - at ? piece : archive.size() - at;
        going = reader.Feed(archive.data() + at, count, sink);
        at += count;
    }
    Verdict verdict;
    verdict.whole = going && reader.Finish();
    verdict.problem = reader.Problem();
    verdict.text = sink.text;
    FUZZ_CHECK(verdict.whole == verdict.problem.empty());
    return verdict;
}

// The verdict does not depend on how the file was read; a damaged archive
// gives no more bytes than read before the damage showed.
Verdict CheckAnyCut(const std::string& archive, unsigned seed)
{
    const Verdict whole = Inflate(archive, 0);
    const Verdict pieces = Inflate(archive, seed | 1);
    FUZZ_CHECK(whole.whole == pieces.whole && whole.problem == pieces.problem);
    if (whole.whole)
    {
        FUZZ_CHECK(whole.text == pieces.text);
    }
    return whole;
}

std::string Compress(const std::string& text, int level)
{
    z_stream stream = {};
    FUZZ_CHECK(deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void CheckRoundTrip(FuzzedDataProvider& input, unsigned seed)
{
    const int level = input.ConsumeIntegralInRange<int>(0, 9);
    const size_t split = input.ConsumeIntegral<size_t>();
    const size_t cutAt = input.ConsumeIntegral<size_t>();
    const std::string tail = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 8));
    const std::string text = input.ConsumeRemainingBytesAsString();

    // One member, or two back to back as an appending writer leaves them.
    const size_t at = text.empty() ? 0 : split % (text.size() + 1);
    const bool twoMembers = (split & 1) != 0;
    const std::string archive =
        twoMembers ? Compress(text.substr(0, at), level) + Compress(text.substr(at), level) : Compress(text, level);
    const Verdict read = CheckAnyCut(archive, seed);
    FUZZ_CHECK(read.whole && read.text == text);

    // Cut short anywhere inside the last member: never whole.
    const size_t lastMember = twoMembers ? archive.size() - Compress(text.substr(at), level).size() : 0;
    const size_t room = archive.size() - lastMember;
    if (room > 1)
    {
        const size_t cut = lastMember + 1 + cutAt % (room - 1);
        const Verdict shortened = CheckAnyCut(archive.substr(0, cut), seed);
        FUZZ_CHECK(!shortened.whole);
    }
    // Other bytes after the last member: never whole.
    if (!tail.empty() && tail.compare(0, 2, "\x1f\x8b") != 0)
    {
        const Verdict extended = CheckAnyCut(archive + tail, seed);
        FUZZ_CHECK(!extended.whole && extended.problem == "data after the compressed stream");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const unsigned seed = data[0] >> 1;
    if ((data[0] & 1u) == 0)
    {
        const Verdict read = CheckAnyCut(std::string(reinterpret_cast<const char*>(data + 1), size - 1), seed);
        // What an archive gives is a log to read like any other.
        RecordReader records;
        records.Feed(read.text.data(), read.text.size());
        records.Finish();
        return 0;
    }
    FuzzedDataProvider input(data + 1, size - 1);
    CheckRoundTrip(input, seed);
    return 0;
}

#pragma once

// The console's JSON view read back, one record a line (as --json writes it),
// into a timeline. Saved packet files come from customers' machines, so this
// reader takes any bytes: a line that is no console record is counted, never
// fatal, and a line too long to be one is counted without being kept. It
// needs no Windows header, so that it is fuzzed natively as it is built.

#include "Timeline.h"

#include <cstddef>
#include <string>
#include <string_view>

// One line of the JSON view, without its line end.
void AddPacketLine(std::string_view line, Timeline& timeline);

class PacketLineReader
{
public:
    // The console writes a queue item of at most 1 MiB of UTF-16 as one line:
    // a few MiB at worst. Anything far longer is no record of it.
    static constexpr size_t kMaxLineBytes = size_t{16} << 20;

    explicit PacketLineReader(Timeline& timeline, size_t maxLineBytes = kMaxLineBytes)
        : m_timeline(timeline), m_maxLineBytes(maxLineBytes)
    {
    }

    // Hands over every complete line and keeps the unfinished rest.
    void Feed(std::string_view bytes);
    // The last line, which may lack its line end.
    void Finish();

private:
    void Take(std::string_view line);

    Timeline& m_timeline;
    size_t m_maxLineBytes;
    std::string m_pending;
    bool m_tooLong = false; // the current line passed the limit: its rest is skipped
};

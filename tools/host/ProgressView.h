#pragma once

// The live view of a running scan or clean. On a console one line is redrawn
// in place: a bar with the percentage and the current display message, or a
// spinner when no packets can be followed. Anywhere else (a file, a pipe, a
// CI log) it prints a plain line whenever the percentage or the message
// changes.

#include "PacketFeed.h"

#include <windows.h>

#include <string>

class ProgressView
{
public:
    ProgressView(std::wstring title, bool interactive, bool followsPackets);

    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    void Update(const OperationState& state, bool cancelling);
    // Shows the last state and ends the line.
    void Finish(const OperationState& state, bool cancelling);

private:
    std::wstring BarLine(const OperationState& state, bool cancelling) const;
    std::wstring SpinnerLine(bool cancelling);
    std::wstring PlainLine(const OperationState& state, bool cancelling) const;
    void Redraw(std::wstring line);
    void PrintPlain(const std::wstring& line);
    unsigned ElapsedSeconds() const;

    std::wstring m_title;
    bool m_interactive;
    bool m_followsPackets;
    ULONGLONG m_start;
    size_t m_drawn = 0;
    unsigned m_frame = 0;
    std::wstring m_lastPlain;
};

/*
 * Shows the progress of a running operation either as one console line rewritten in place or as
 * plain log lines. Update and Finish choose the form from the interactive and followsPackets flags
 * fixed at construction. With packets the line is a bar built from the state's progress and
 * message. Without them it is a spinner with the elapsed seconds, counted from construction.
 * Redraw remembers how many characters it last drew, and PrintPlain remembers the last plain line,
 * so each call depends on what the previous call left behind.
 */
#include "ProgressView.h"

#include "HostConsole.h"

#include <algorithm>

namespace
{
// Each of the 24 cells stands for about 4.17 percent.
constexpr int kBarWidth = 24;
// Without packets, plain lines round the elapsed time down to a multiple of this, so the text, and
// with it the printed line, changes at most every 10 seconds.
constexpr unsigned kQuietReportSeconds = 10;
constexpr wchar_t kSpinner[] = L"|/-\\";

int Clamp(int percent)
{
    return std::clamp(percent, 0, 100);
}

// The ticker animates the message with trailing dots; a plain log line
// should change only when the message itself does.
std::wstring WithoutTrailingDots(std::wstring message)
{
    while (!message.empty() && message.back() == L'.')
    {
        message.pop_back();
    }
    return message;
}

std::wstring Percent(int percent)
{
    std::wstring text = std::to_wstring(Clamp(percent)) + L"%";
    // Right-aligns the text in four characters: "7%" becomes "  7%", while "100%" is left as it
    // is.
    return std::wstring(4 - std::min<size_t>(text.size(), 4), L' ') + text;
}
} // namespace

ProgressView::ProgressView(std::wstring title, bool interactive, bool followsPackets)
    : m_title(std::move(title)), m_interactive(interactive), m_followsPackets(followsPackets),
      m_start(::GetTickCount64())
{
}

void ProgressView::Update(const OperationState& state, bool cancelling)
{
    if (m_interactive)
    {
        Redraw(m_followsPackets ? BarLine(state, cancelling) : SpinnerLine(cancelling));
        return;
    }
    PrintPlain(PlainLine(state, cancelling));
}

void ProgressView::Finish(const OperationState& state, bool cancelling)
{
    if (m_interactive)
    {
        Redraw(m_followsPackets ? BarLine(state, cancelling)
                                : m_title + L"  done after " + std::to_wstring(ElapsedSeconds()) + L" s");
        HostConsole::Out(L"\n");
        return;
    }
    PrintPlain(PlainLine(state, cancelling));
}

std::wstring ProgressView::BarLine(const OperationState& state, bool cancelling) const
{
    // Integer division rounds down: 50 gives 50 * 24 / 100 = 12 cells, and 99 gives 23, so the bar
    // is full only at 100.
    const int filled = Clamp(state.progress) * kBarWidth / 100;
    std::wstring line = m_title + L"  [" + std::wstring(filled, L'#') + std::wstring(kBarWidth - filled, L'-') + L"] " +
                        Percent(state.progress) + L"  " + state.message;
    return cancelling ? line + L"  (cancelling)" : line;
}

std::wstring ProgressView::SpinnerLine(bool cancelling)
{
    // The frame advances before it is drawn, so the first frame shown is '/'.
    m_frame = (m_frame + 1) % 4;
    std::wstring line =
        m_title + L"  " + kSpinner[m_frame] + L"  running, " + std::to_wstring(ElapsedSeconds()) + L" s";
    return cancelling ? line + L"  (cancelling)" : line;
}

std::wstring ProgressView::PlainLine(const OperationState& state, bool cancelling) const
{
    if (cancelling)
    {
        return m_title + L"  cancelling";
    }
    if (!m_followsPackets)
    {
        // For example, 27 seconds becomes 20 and 34 becomes 30.
        const unsigned seconds = ElapsedSeconds() / kQuietReportSeconds * kQuietReportSeconds;
        return m_title + L"  running, " + std::to_wstring(seconds) + L" s";
    }
    return m_title + L" " + Percent(state.progress) + L"  " + WithoutTrailingDots(state.message);
}

void ProgressView::Redraw(std::wstring line)
{
    const size_t width = static_cast<size_t>(HostConsole::OutWidth() - 1);
    line.resize(std::min(line.size(), width));
    const size_t drawn = line.size();
    // Pads with spaces over what the longer previous line left: 40 characters drawn before and 30
    // now gives 10 spaces.
    if (drawn < m_drawn)
    {
        line.append(m_drawn - drawn, L' ');
    }
    // Stores the visible length without the padding, because only that length needs blanking next
    // time.
    m_drawn = drawn;
    // The carriage return moves back to the start of the line without a newline, so the line is
    // overwritten in place.
    HostConsole::Out(L"\r" + line);
}

void ProgressView::PrintPlain(const std::wstring& line)
{
    // A state that repeats prints nothing, so a log gets one line per visible change.
    if (line != m_lastPlain)
    {
        m_lastPlain = line;
        HostConsole::Out(line + L"\n");
    }
}

unsigned ProgressView::ElapsedSeconds() const
{
    // Milliseconds are converted to whole seconds, rounding down.
    return static_cast<unsigned>((::GetTickCount64() - m_start) / 1000);
}

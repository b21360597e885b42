/*
 * Writes the tool's text through private duplicates of the standard handles that Init takes, so a
 * later redirection of the C runtime's descriptor 1 does not reach them. Write sends UTF-16
 * straight to a console and UTF-8 to files and pipes. In JSON mode ordinary output goes to the
 * error stream and standard output is kept for the single object WriteJson writes. Err also passes
 * its text to JsonReport as the report's error. LibraryOutputDiversion redirects descriptor 1 for
 * its lifetime and puts it back afterwards.
 */
#include "HostConsole.h"

#include "JsonReport.h"

#include "common/ExCommon.h"
#include "common/Handles.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace
{
constexpr int kDefaultWidth = 80;

UniqueHandle g_out;
UniqueHandle g_err;
UniqueHandle g_json;

// A missing or invalid standard handle gives an empty owner, and Write then skips that stream.
UniqueHandle Duplicate(DWORD stream)
{
    const HANDLE original = ::GetStdHandle(stream);
    if (original == nullptr || original == INVALID_HANDLE_VALUE)
    {
        return UniqueHandle();
    }
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, original, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    {
        return UniqueHandle();
    }
    return UniqueHandle(copy);
}

// GetConsoleMode succeeds only on a console handle, which tells a console from a file or a pipe.
bool IsConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && ::GetConsoleMode(handle, &mode) != FALSE;
}

void Write(HANDLE handle, const std::wstring& text)
{
    if (handle == nullptr || text.empty())
    {
        return;
    }
    DWORD written = 0;
    if (IsConsole(handle))
    {
        ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string utf8 = ExCommon::ToNarrow(text, CP_UTF8);
    ::WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}
} // namespace

namespace HostConsole
{
void Init(bool jsonOutput)
{
    // In JSON mode the tool's ordinary output shares the error stream, leaving standard output to
    // the JSON object.
    g_out = Duplicate(jsonOutput ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    g_err = Duplicate(STD_ERROR_HANDLE);
    if (jsonOutput)
    {
        g_json = Duplicate(STD_OUTPUT_HANDLE);
    }
}

void WriteJson(const std::string& utf8)
{
    DWORD written = 0;
    // A console takes UTF-16, so the UTF-8 object is converted back before writing.
    if (IsConsole(g_json.get()))
    {
        const std::wstring text = ExCommon::ToWide(utf8, CP_UTF8);
        ::WriteConsoleW(g_json.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // Without Init(true) g_json is empty and the object is dropped.
    if (g_json)
    {
        ::WriteFile(g_json.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

void Out(const std::wstring& text)
{
    Write(g_out.get(), text);
}

void OutInColour(const std::wstring& text, unsigned short attributes)
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    // Falls back to plain Out when no colour was asked or the output is no console screen buffer.
    if (attributes == 0 || !::GetConsoleScreenBufferInfo(g_out.get(), &info))
    {
        Out(text);
        return;
    }
    // Only the low four bits, the foreground, are replaced, keeping the background; the saved
    // attributes are restored after the text.
    constexpr WORD kForeground = 0x0F;
    ::SetConsoleTextAttribute(g_out.get(), static_cast<WORD>((info.wAttributes & ~kForeground) | attributes));
    Out(text);
    ::SetConsoleTextAttribute(g_out.get(), info.wAttributes);
}

void Err(const std::wstring& text)
{
    // The text is noted for the JSON report before it is written.
    JsonReport::NoteError(text);
    Write(g_err.get(), text);
}

bool OutIsConsole()
{
    return IsConsole(g_out.get());
}

int OutWidth()
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!OutIsConsole() || !::GetConsoleScreenBufferInfo(g_out.get(), &info))
    {
        return kDefaultWidth;
    }
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    // A window of 20 columns or fewer is treated as unusable and gets the default 80.
    return width > 20 ? width : kDefaultWidth;
}
} // namespace HostConsole

LibraryOutputDiversion::LibraryOutputDiversion(Target target)
{
    (void)std::fflush(stdout); // what cannot be flushed now is lost either way
    // Keeps a copy of descriptor 1 to put back; when that fails nothing is redirected and the
    // destructor does nothing.
    m_savedDescriptor = _dup(1);
    if (m_savedDescriptor < 0)
    {
        return;
    }
    const int replacement = target == Target::Nul ? _wopen(L"NUL", _O_WRONLY) : _dup(2);
    // If the replacement cannot be opened or installed, the saved copy is closed and cleared so
    // the destructor leaves descriptor 1 alone.
    if (replacement < 0 || _dup2(replacement, 1) != 0)
    {
        _close(m_savedDescriptor);
        m_savedDescriptor = -1;
    }
    if (replacement >= 0)
    {
        // After _dup2, descriptor 1 holds its own reference, so the replacement descriptor can be
        // closed either way.
        _close(replacement);
    }
}

LibraryOutputDiversion::~LibraryOutputDiversion()
{
    if (m_savedDescriptor < 0)
    {
        return;
    }
    (void)std::fflush(stdout); // what cannot be flushed now is lost either way
    // Puts the saved descriptor back on 1 and closes the copy.
    _dup2(m_savedDescriptor, 1);
    _close(m_savedDescriptor);
}

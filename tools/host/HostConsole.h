#pragma once

// The tool's own standard streams. It writes through private copies of the
// output and error handles taken at start-up, so that diverting the C
// runtime's standard output (where the library prints a line per progress
// record) never hides the tool's own text.

#include <string>

namespace HostConsole
{
// Takes the copies; called once, first thing. With `jsonOutput` the
// standard output carries only the closing JSON object (WriteJson), and the
// tool's text, the progress view included, goes to the error stream.
void Init(bool jsonOutput);

void WriteJson(const std::string& utf8);

void Out(const std::wstring& text);
// Out in a colour (console text attributes, foreground only; 0 for the
// console's own) when the output is a console; as Out otherwise.
void OutInColour(const std::wstring& text, unsigned short attributes);
void Err(const std::wstring& text);

// True when the standard output is a console window rather than a file or a
// pipe: only then may a line be redrawn in place.
bool OutIsConsole();

// Columns of the console window; 80 when there is none.
int OutWidth();
} // namespace HostConsole

// While alive, the C runtime's standard output goes to NUL (or to the error
// stream), so the library's own console lines neither break the progress
// display nor mix with a JSON object on the standard output.
class LibraryOutputDiversion
{
public:
    enum class Target
    {
        Nul,
        ErrorStream,
    };

    explicit LibraryOutputDiversion(Target target);
    ~LibraryOutputDiversion();

    LibraryOutputDiversion(const LibraryOutputDiversion&) = delete;
    LibraryOutputDiversion& operator=(const LibraryOutputDiversion&) = delete;

private:
    int m_savedDescriptor = -1;
};

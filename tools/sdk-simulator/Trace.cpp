/*
 * TraceLine builds one JSON object per exported call in a rapidjson buffer, opening it with the
 * function name; each chained field method adds a key only when a trace file is named. Write
 * closes the object and appends it as a single line, prefixed with a per-process sequence number
 * and the process id. Threads of one process take turns through a shared lock, except at process
 * exit.
 */
#include "Trace.h"

#include "common/Handles.h"
#include "common/Locks.h"

#include <windows.h>

#include <atomic>
#include <cmath>

namespace sim
{
namespace
{
CriticalSection g_traceLock;
std::atomic<uint64_t> g_sequence{0};

// If the value does not fit in MAX_PATH, the first call returns the size it needs including the
// terminator, and the second call returns the length without it. A 300-character value gives 301
// and then 300. If the value changed between the calls, the result is empty and tracing is off.
std::wstring TracePath()
{
    wchar_t small[MAX_PATH];
    const DWORD needed = ::GetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", small, MAX_PATH);
    if (needed == 0)
    {
        return std::wstring();
    }
    if (needed < MAX_PATH)
    {
        return std::wstring(small, needed);
    }
    std::wstring path(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"ZELNOR_SIM_TRACE", path.data(), needed);
    path.resize(length < needed ? length : 0);
    return path;
}

// Sequence and process go first, so the body's own opening brace is dropped.
void Append(const std::wstring& path, const char* body, size_t length)
{
    std::string line =
        "{\"seq\":" + std::to_string(++g_sequence) + ",\"pid\":" + std::to_string(::GetCurrentProcessId()) + ",";
    // A body of {"fn":"X"} becomes {"seq":1,"pid":42,"fn":"X"} followed by a newline.
    line.append(body + 1, length - 1);
    line.push_back('\n');
    // Append-only access keeps lines of several processes whole.
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // A file that cannot be opened drops the line, and the traced call goes on unaffected.
    if (!file)
    {
        return;
    }
    DWORD written = 0;
    ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
} // namespace

// m_buffer is declared before m_writer, so the buffer already exists when the writer is bound to
// it.
TraceLine::TraceLine(const char* function) : m_path(TracePath()), m_writer(m_buffer)
{
    if (Enabled())
    {
        m_writer.StartObject();
        m_writer.Key("fn");
        m_writer.String(function);
    }
}

TraceLine& TraceLine::BeginObject(const char* name)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.StartObject();
    }
    return *this;
}

TraceLine& TraceLine::EndObject()
{
    if (Enabled())
    {
        m_writer.EndObject();
    }
    return *this;
}

TraceLine& TraceLine::Null(const char* name)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.Null();
    }
    return *this;
}

TraceLine& TraceLine::Text(const char* name, const wchar_t* text)
{
    if (text == nullptr)
    {
        return Null(name);
    }
    // The wide text is converted only when the trace is on.
    return Enabled() ? Text(name, ToUtf8(text)) : *this;
}

TraceLine& TraceLine::Text(const char* name, const std::string& utf8)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
    }
    return *this;
}

TraceLine& TraceLine::Pointer(const char* name, const void* pointer)
{
    return Enabled() ? Text(name, HexPointer(pointer)) : *this;
}

TraceLine& TraceLine::Int(const char* name, int64_t value)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.Int64(value);
    }
    return *this;
}

TraceLine& TraceLine::UInt(const char* name, uint64_t value)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.Uint64(value);
    }
    return *this;
}

TraceLine& TraceLine::Double(const char* name, double value)
{
    // JSON has no NaN or infinity; such a value is traced as null.
    if (!std::isfinite(value))
    {
        return Null(name);
    }
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.Double(value);
    }
    return *this;
}

TraceLine& TraceLine::Bool(const char* name, bool value)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.Bool(value);
    }
    return *this;
}

TraceLine& TraceLine::UIntArray(const char* name, const uint64_t* values, size_t count)
{
    if (Enabled())
    {
        m_writer.Key(name);
        m_writer.StartArray();
        for (size_t i = 0; i < count; ++i)
        {
            m_writer.Uint64(values[i]);
        }
        m_writer.EndArray();
    }
    return *this;
}

void TraceLine::Write(Locking locking)
{
    // Once the top-level object is closed, IsComplete stays true, so a second Write does nothing
    // and each line goes out at most once.
    if (!Enabled() || m_writer.IsComplete())
    {
        return;
    }
    m_writer.EndObject();
    if (locking == Locking::ProcessExit)
    {
        // At process exit no other thread can interleave, so the lock is skipped.
        Append(m_path, m_buffer.GetString(), m_buffer.GetSize());
        return;
    }
    CriticalSectionLock lock(g_traceLock);
    Append(m_path, m_buffer.GetString(), m_buffer.GetSize());
}

std::string HexPointer(const void* pointer)
{
    static const char kDigits[] = "0123456789abcdef";
    uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
    // This holds one digit per nibble of the address, which is the longest possible result. The
    // do-while emits at least one digit, so a null pointer becomes "0x0".
    char reversed[2 * sizeof(value)];
    size_t count = 0;
    do
    {
        reversed[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string text = "0x";
    while (count > 0)
    {
        text.push_back(reversed[--count]);
    }
    return text;
}
} // namespace sim

#pragma once

// The call trace: when ZELNOR_SIM_TRACE names a file, every exported call
// appends one JSON line to it, so that a test can check what a caller passed,
// received and released.

#include "SimJson.h"

#include <cstdint>
#include <string>

namespace sim
{
class TraceLine
{
public:
    // Nothing is built when no trace file is named.
    explicit TraceLine(const char* function);
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    bool Enabled() const noexcept { return !m_path.empty(); }

    TraceLine& BeginObject(const char* name);
    TraceLine& EndObject();
    TraceLine& Null(const char* name);
    TraceLine& Text(const char* name, const wchar_t* text);
    TraceLine& Text(const char* name, const std::string& utf8);
    TraceLine& Pointer(const char* name, const void* pointer);
    TraceLine& Int(const char* name, int64_t value);
    TraceLine& UInt(const char* name, uint64_t value);
    TraceLine& Double(const char* name, double value);
    TraceLine& Bool(const char* name, bool value);
    TraceLine& UIntArray(const char* name, const uint64_t* values, size_t count);

    // On process exit the other threads are gone and a dead one may still own
    // the trace lock, so the last line goes out without it.
    enum class Locking
    {
        Normal,
        ProcessExit,
    };
    void Write(Locking locking = Locking::Normal);

private:
    std::wstring m_path;
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

// "0x" and the address in lower-case hexadecimal digits.
std::string HexPointer(const void* pointer);
} // namespace sim

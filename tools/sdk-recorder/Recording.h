#pragma once

// The recording: a scenario file that the SDK simulator plays back. It holds
// one entry per call, in the order the calls returned. Each entry is written
// over the file's closing brackets, which follow it again, so the file is a
// complete scenario after every call, a host that dies loses at most the
// calls still running, and a long session costs no more per call than a
// short one.
//
// The file is named by ZELNOR_REC_OUT ("{pid}" in it becomes the process id);
// without it, zelnor-recording-<pid>-<yyyymmdd-hhmmss>.json beside the
// recorder, the time being the process's start, created only if no such file
// exists. The same process loading the recorder again goes on with its file.

#include "Secrets.h"

#include "../sdk-simulator/SimJson.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace rec
{
// Milliseconds between two performance-counter readings.
double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) noexcept;
LARGE_INTEGER Now() noexcept;

// One call's entry, built as the call goes: its arguments before it is
// forwarded, its answer after. Texts are scrubbed of every secret seen so far.
class CallRecord
{
public:
    explicit CallRecord(const char* function);
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    // A null name writes an array element.
    CallRecord& BeginObject(const char* name);
    CallRecord& EndObject();
    CallRecord& BeginArray(const char* name);
    CallRecord& EndArray();
    CallRecord& Null(const char* name);
    CallRecord& Text(const char* name, const wchar_t* text);
    CallRecord& Text(const char* name, const wchar_t* text, size_t length);
    CallRecord& Secret(const char* name, SecretKind kind, const wchar_t* text);
    CallRecord& Int(const char* name, int64_t value);
    CallRecord& UInt(const char* name, uint64_t value);
    CallRecord& Double(const char* name, double value);
    CallRecord& Bool(const char* name, bool value);

    LARGE_INTEGER Started() const { return m_started; }
    // Closes the entry with the status and the time the SDK took after its
    // last event before it returned, and adds it to the recording.
    int32_t Finish(int32_t code, LARGE_INTEGER lastEvent);

private:
    void Key(const char* name);

    LARGE_INTEGER m_started;
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

class Recording
{
public:
    static void Append(std::string entry);
    // The file is closed when the recorder is unloaded or the process ends.
    static void Close() noexcept;
};
} // namespace rec

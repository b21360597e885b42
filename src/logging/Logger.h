#pragma once

// The per-process log: every module that carries this runtime has one Logger,
// and all of them append UTF-16 lines to the one file named after the host
// executable, serialised by a mutex named after the process.

#include "common/Handles.h"
#include "common/SecurePath.h"

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

class Logger
{
public:
    static constexpr size_t kPathUnits = 260;
    static constexpr size_t kMessageUnits = 5120;
    static constexpr size_t kLineUnits = 3200;
    static constexpr DWORD kLockTimeoutMs = 1000;

    // The module's logger, constructed on first use.
    static Logger& Instance();

    // printf-style; in wide formats %s takes a wide string and %S a narrow one.
    // Logging never throws: a line that cannot be built is lost.
    static void Log(int level, const wchar_t* format, ...) noexcept;
    static void LogA(int level, const char* format, ...) noexcept;
    // The configured threshold.
    static int Level() noexcept;

    // One record, without the level filter.
    void WriteLine(int level, const wchar_t* text) noexcept;
    void WriteLineA(int level, const char* text) noexcept;

    void LogV(int level, const wchar_t* format, va_list args) noexcept;
    void LogAV(int level, const char* format, va_list args) noexcept;

    // A message as the formatted calls build it; false when it needs more
    // than kMessageUnits - 1 units (it is then dropped whole).
    static bool FormatText(wchar_t (&message)[kMessageUnits], const wchar_t* format, va_list args) noexcept;
    static bool FormatTextA(char (&message)[kMessageUnits], const char* format, va_list args) noexcept;

    int ConfiguredLevel() const noexcept { return level; }
    bool IsOpen() const noexcept { return fileOpen; }
    const wchar_t* LogPath() const noexcept { return logPath; }
    const wchar_t* LogFolder() const noexcept { return logFolder; }
    uint64_t MaxSize() const noexcept { return maxSize; }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger();

    void Construct();
    bool Passes(int messageLevel) const noexcept;
    void LogMessage(int messageLevel, const wchar_t* format, ...);
    void Start(const wchar_t* name, bool banner);
    void ConfigurePaths(const wchar_t* name);
    bool MakeLogFolder();
    void ApplyRegistryConfiguration(const wchar_t* name);
    void OpenFile();
    void OpenFileByPath(DWORD flags);
    std::wstring HoldLogFolders(SecurePath::HeldFolders& held, bool create) const;
    void SayUnsaidRefusal();
    static void CreateMarkedFile(const std::wstring& path);
    void WriteBanner();
    void RefreshSizeAndRotate();
    void Rotate();

    bool archiveOnRotate = true;
    UniqueHandle mutex;
    UniqueFile file;
    bool fileOpen = false;
    wchar_t logPath[kPathUnits] = {};
    wchar_t logFolder[kPathUnits] = {};
    int32_t isDll = 0;
    wchar_t moduleName[kPathUnits] = {};
    wchar_t processName[kPathUnits] = {};
    int32_t level = 0;
    uint64_t maxSize = 10485760;
    uint64_t currentSize = 0;
    std::wstring processPath;
    // After a rotation that could not move the full log: the size at which
    // the next attempt is made (0: at the limit).
    uint64_t rotateRetryAt = 0;
};

// Streams text into one log line written when the stream goes out of scope.
// It writes unconditionally: build it only when Logger::Level() <= level.
class LogStream
{
public:
    explicit LogStream(int level) : m_level(level) {}
    // Never throws, even when memory runs out.
    ~LogStream() noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <typename T>
    LogStream& operator<<(const T& value)
    {
        m_stream << value;
        return *this;
    }

private:
    int m_level;
    std::wostringstream m_stream;
};

class LogStreamA
{
public:
    explicit LogStreamA(int level) : m_level(level) {}
    ~LogStreamA() noexcept;
    LogStreamA(const LogStreamA&) = delete;
    LogStreamA& operator=(const LogStreamA&) = delete;

    template <typename T>
    LogStreamA& operator<<(const T& value)
    {
        m_stream << value;
        return *this;
    }

private:
    int m_level;
    std::ostringstream m_stream;
};

#pragma once

// What the JSON tests share: a scratch folder for their files, %TEMP% pointed
// at a folder of its own (so that temporary copies can be seen and counted),
// the log from the start of the test, and a file lock released on cue.

#include "common/Handles.h"
#include "logging/Logger.h"
#include "support/ImportHook.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include "support/TestThread.h"
#include <vector>

namespace jsontest
{
inline std::wstring Tag(int level)
{
    switch (level)
    {
    case 3:
        return L"[WARN] - ";
    case 4:
        return L"[ ERROR  ] - ";
    case 5:
        return L"[ FATAL ] - ";
    case 6:
        return L"[ALW  ] - ";
    default:
        return L"[?] - ";
    }
}

inline bool EndsWith(const std::wstring& text, const std::wstring& suffix)
{
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lines that end in the tagged message.
inline size_t CountLines(const std::vector<std::wstring>& lines, int level, const std::wstring& message)
{
    const std::wstring tagged = Tag(level) + message;
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::wstring& line) { return EndsWith(line, tagged); }));
}

using testsupport::CountContaining;

// The temporary names a call may build between two readings of the clock,
// given the value the random source answers (see FixedRandom).
inline std::vector<std::wstring> TemporaryNames(const std::wstring& prefix, long long from, long long to,
                                                uint32_t random)
{
    std::vector<std::wstring> names;
    for (long long seconds = from; seconds <= to; ++seconds)
    {
        names.push_back(prefix + std::to_wstring(seconds) + std::to_wstring(random) + L".tmp");
    }
    return names;
}

using testsupport::FixedRandom;

class ScopedTempVariable
{
public:
    explicit ScopedTempVariable(const std::wstring& value)
    {
        const DWORD size = ::GetEnvironmentVariableW(L"TEMP", nullptr, 0);
        m_saved.resize(size);
        m_saved.resize(::GetEnvironmentVariableW(L"TEMP", m_saved.data(), size));
        ::SetEnvironmentVariableW(L"TEMP", value.c_str());
    }
    ~ScopedTempVariable() { ::SetEnvironmentVariableW(L"TEMP", m_saved.c_str()); }
    ScopedTempVariable(const ScopedTempVariable&) = delete;
    ScopedTempVariable& operator=(const ScopedTempVariable&) = delete;

private:
    std::wstring m_saved;
};

// Holds a file open with no sharing, so that nobody else can read or replace
// it, until released (optionally when the code under test pauses to retry).
class FileLock
{
public:
    explicit FileLock(const std::wstring& path)
        : m_file(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~FileLock()
    {
        m_sleepHook.reset();
        s_armed = nullptr;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Held() const { return m_file.is_valid(); }
    // Releases the file when the code under test begins its pause before the
    // second copy, so that the first copy always meets the held file and the
    // second a free one, however slowly a busy machine runs either thread.
    void ReleaseAtRetryPause(DWORD pauseMs)
    {
        s_pauseMs = pauseMs;
        s_armed = this;
        m_sleepHook.emplace("kernel32.dll", "Sleep", reinterpret_cast<void*>(&ReleasingSleep));
    }
    bool PauseHooked() const { return m_sleepHook.has_value() && m_sleepHook->Hooked(); }

private:
    static void WINAPI ReleasingSleep(DWORD ms)
    {
        FileLock* lock = s_armed.load();
        if (ms == s_pauseMs && lock != nullptr && s_armed.compare_exchange_strong(lock, nullptr))
        {
            lock->m_file.reset();
        }
        // Not ::Sleep: from this executable that is the hooked slot again.
        ::SleepEx(ms, FALSE);
    }

    UniqueFile m_file;
    std::optional<testsupport::ImportHook> m_sleepHook;
    static inline std::atomic<FileLock*> s_armed{nullptr};
    static inline DWORD s_pauseMs = 0;
};

class JsonFileTest : public ::testing::Test
{
protected:
    JsonFileTest() : m_tempVariable(m_temp.Path()) {}

    void SetUp() override
    {
        if (Logger::Level() > 3)
        {
            GTEST_SKIP() << "the test process logs above level 3";
        }
    }

    std::vector<std::wstring> TempContent() const { return testsupport::ListFolder(m_temp.Path()); }
    std::vector<std::wstring> NewLogLines() const { return m_log.NewLines(); }
    std::wstring TempPrefix() const { return m_temp.Path() + L"\\BriskoDefinitions."; }

    testsupport::ScratchFolder m_files{L"json-files"};
    testsupport::ScratchFolder m_temp{L"json-temp"};
    ScopedTempVariable m_tempVariable;
    testsupport::LogCapture m_log{Logger::Instance().LogPath()};
};

inline long long Now()
{
    return static_cast<long long>(std::time(nullptr));
}
} // namespace jsontest

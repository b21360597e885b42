#pragma once

// Finding the compressor the build made, and reading back what it wrote.

#include "common/ExCommon.h"
#include "logging/LogArchiver.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

namespace compressortest
{
// CTest hands over the build's own path; under Wine the Unix root is drive Z:.
inline std::wstring WindowsPath(std::wstring path)
{
    if (!path.empty() && path[0] == L'/')
    {
        std::replace(path.begin(), path.end(), L'/', L'\\');
        path = L"Z:" + path;
    }
    return path;
}

// The compressor this build produced; empty when the harness did not say.
inline std::wstring BuiltCompressor()
{
    return WindowsPath(ExCommon::GetEnv(L"BRISKO_COMPRESSOR_EXE"));
}

inline std::wstring CompressorUnderTest()
{
    const std::wstring built = BuiltCompressor();
    return built.empty() ? GetCompressorPath(false) : built;
}

// The content of a gzip file; false unless the file is one complete gzip stream.
inline bool ReadGzip(const std::wstring& path, std::string& content)
{
    const std::string raw = testsupport::ReadFileBytes(path);
    if (raw.size() < 2 || raw[0] != '\x1F' || raw[1] != '\x8B')
    {
        return false;
    }
    gzFile file = gzopen_w(path.c_str(), "rb");
    if (file == nullptr)
    {
        return false;
    }
    content.clear();
    char buffer[65536];
    int read = 0;
    while ((read = gzread(file, buffer, sizeof(buffer))) > 0)
    {
        content.append(buffer, static_cast<size_t>(read));
    }
    const bool direct = gzdirect(file) != 0;
    const int closed = gzclose_r(file);
    return read == 0 && !direct && closed == Z_OK;
}

// Reproducible bytes that deflate can hardly shrink.
inline std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
    {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}
} // namespace compressortest

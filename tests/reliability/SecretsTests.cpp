// After the whole run, no log the suite left behind may hold a whole session
// token. Two nets: every token text the tests script into the simulator (or
// hand to the host) is looked for anywhere; and wherever a line quotes a token
// (the tokens the simulator makes up itself are caught this way), what
// follows must be the masked form.

#include "Summary.h"

#include "common/ExCommon.h"
#include "config/InstallFolders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <windows.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Where a line quotes a token, and the value that follows each.
const wchar_t* const kTokenFields[] = {L"Token=", L"Token:", L"token not found:", L"GetSessionToken2 - "};

bool IsMasked(const std::wstring& value)
{
    static const std::wregex masked(L"^.{0,4}\x2026\\(\\d+\\)$");
    // The same fields open the messages "... - Invoked." and "... - Not ready.".
    return value.empty() || value == L"(null)" || value == L"Invoked." || value == L"Not" ||
           std::regex_match(value, masked);
}

// The unmasked token values a line quotes, and any known token it holds.
std::vector<std::wstring> LeaksIn(const std::wstring& line, const std::set<std::wstring>& known,
                                  size_t* quoted = nullptr)
{
    std::vector<std::wstring> leaks;
    for (const wchar_t* field : kTokenFields)
    {
        const std::wstring key(field);
        for (size_t at = line.find(key); at != std::wstring::npos; at = line.find(key, at + key.size()))
        {
            const size_t start = at + key.size();
            const size_t end = line.find_first_of(L" ,\t\r\n", start);
            const std::wstring value = line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
            if (quoted != nullptr && value.find(L'\x2026') != std::wstring::npos)
            {
                ++*quoted;
            }
            if (!IsMasked(value))
            {
                leaks.push_back(value);
            }
        }
    }
    for (const std::wstring& token : known)
    {
        if (line.find(token) != std::wstring::npos)
        {
            leaks.push_back(token);
        }
    }
    return leaks;
}

std::wstring Utf16Text(const std::string& bytes)
{
    size_t skip = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + skip), (bytes.size() - skip) / 2);
}

std::string GunzipFile(const std::wstring& path)
{
    std::string bytes;
    gzFile file = gzopen_w(path.c_str(), "rb");
    if (file == nullptr)
    {
        return bytes;
    }
    char buffer[65536];
    int read = 0;
    while ((read = gzread(file, buffer, sizeof(buffer))) > 0)
    {
        bytes.append(buffer, static_cast<size_t>(read));
    }
    gzclose(file);
    return bytes;
}

void CollectFiles(const std::wstring& folder, std::vector<std::wstring>& files)
{
    WIN32_FIND_DATAW data = {};
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
    {
        return;
    }
    do
    {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
        {
            continue;
        }
        const std::wstring path = folder + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        {
            CollectFiles(path, files);
        }
        else if (name.size() > 4 && (_wcsicmp(name.c_str() + name.size() - 4, L".log") == 0 ||
                                     _wcsicmp(name.c_str() + name.size() - 3, L".gz") == 0))
        {
            files.push_back(path);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

void AddMatches(const std::string& text, const std::regex& pattern, std::set<std::wstring>& tokens)
{
    static const std::regex quoted("\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    {
        const std::string inner = (*it)[1].str();
        bool any = false;
        for (std::sregex_iterator q(inner.begin(), inner.end(), quoted); q != end; ++q)
        {
            if ((*q)[1].length() >= 6)
            {
                tokens.insert(std::wstring((*q)[1].first, (*q)[1].second));
            }
            any = true;
        }
        if (!any && inner.size() >= 6 && inner.find('"') == std::string::npos)
        {
            tokens.insert(std::wstring(inner.begin(), inner.end()));
        }
    }
}

// The token texts the tests script or pass by hand.
std::set<std::wstring> ScriptedTokens(const std::wstring& sourceFolder)
{
    std::vector<std::wstring> sources;
    const std::regex arrays("\"tokens\"\\s*:\\s*\\[([^\\]]*)\\]");
    const std::regex constants("[Tt]oken\\w*\\[\\]\\s*=\\s*L?(\"[^\"]+\")");
    const std::regex options("--token ([^\\s\"\\\\]+)");
    std::set<std::wstring> tokens;
    for (const wchar_t* folder : {L"server", L"client", L"host", L"simulator"})
    {
        for (const std::wstring& name : testsupport::ListFolder(sourceFolder + L"\\" + folder, L"*.*"))
        {
            std::string text = testsupport::ReadFileBytes(sourceFolder + L"\\" + folder + L"\\" + name);
            text = std::regex_replace(text, std::regex("\\\\\""), "\"");
            AddMatches(text, arrays, tokens);
            AddMatches(text, constants, tokens);
            AddMatches(text, options, tokens);
        }
    }
    return tokens;
}
} // namespace

TEST(Secrets, CheckerTellsAWholeTokenFromAMaskedOne)
{
    const std::set<std::wstring> known{L"tok-0001-secret-a"};
    EXPECT_TRUE(LeaksIn(L"BriskoServer::GetSessionToken - retCode=0, Token=tok-\x2026(17)", known).empty());
    EXPECT_TRUE(LeaksIn(L"BriskoServer::ReleaseSessionToken - token not found:(null)", known).empty());
    EXPECT_TRUE(LeaksIn(L"BriskoServer::GetSessionToken - Not ready.", known).empty());
    EXPECT_TRUE(LeaksIn(L"BriskoServer::GetSessionToken2 - Invoked.", known).empty());
    EXPECT_EQ(1u, LeaksIn(L"BriskoServer::GetSessionToken2 - 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", known).size());
    EXPECT_EQ(1u, LeaksIn(L"Statistics - Token:abcd1234, ComputerID:x", known).size());
    EXPECT_EQ(1u, LeaksIn(L"packet {\"t\":\"tok-0001-secret-a\"}", known).size());
}

// Runs as the suite's last CTest entry, over every log the run left. The run
// starts with no logs (scripts/wine-prefix.sh clears them), so whatever is
// found here was written by this run; BRISKO_SECRETS_LOGS points the check at
// another folder (tests/reliability/stale-log.sh).
TEST(Secrets, NoLogHoldsAWholeSessionToken)
{
    const std::wstring sources = testsupport::EnvPath(L"BRISKO_SECRETS_SOURCES");
    if (sources.empty())
    {
        GTEST_SKIP() << "run by the zz_secrets entry after every other test";
    }
    const std::set<std::wstring> known = ScriptedTokens(sources);
    EXPECT_GE(known.size(), 5u) << "the tests' scripted tokens were not found";
    // The suite runs in several Wine prefixes side by side (one per lane):
    // the entry names every lane's data folder, separated by '|'.
    const std::wstring logs = ExCommon::GetEnv(L"BRISKO_SECRETS_LOGS");
    std::vector<std::wstring> files;
    if (logs.empty())
    {
        CollectFiles(GetArdentisKvrDataFolder(), files);
    }
    for (size_t at = 0; at < logs.size();)
    {
        const size_t end = std::min(logs.find(L'|', at), logs.size());
        std::wstring folder = logs.substr(at, end - at);
        if (!folder.empty() && folder[0] == L'/')
        {
            std::replace(folder.begin(), folder.end(), L'/', L'\\');
            folder = L"Z:" + folder;
        }
        CollectFiles(folder, files);
        at = end + 1;
    }
    EXPECT_FALSE(files.empty()) << "no log of this run: the check runs after the tests that write them";
    size_t lines = 0;
    size_t leaks = 0;
    size_t quoted = 0;
    for (const std::wstring& path : files)
    {
        const bool packed = path.size() > 3 && _wcsicmp(path.c_str() + path.size() - 3, L".gz") == 0;
        const std::wstring text = Utf16Text(packed ? GunzipFile(path) : testsupport::ReadFileBytes(path));
        for (const std::wstring& line : testsupport::SplitLines(text))
        {
            ++lines;
            for (const std::wstring& leak : LeaksIn(line, known, &quoted))
            {
                ++leaks;
                ADD_FAILURE() << "whole token in " << ExCommon::ToNarrow(path) << ": " << ExCommon::ToNarrow(leak);
            }
        }
    }
    std::ostringstream summary;
    summary << "reliability: secrets: " << files.size() << " log files (" << lines << " lines) scanned for "
            << known.size() << " scripted tokens and every quoted token (" << quoted << " masked quotes), " << leaks
            << " whole tokens";
    reliability::AppendSummary(summary.str());
}

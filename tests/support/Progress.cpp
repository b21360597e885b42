/*
 * Progress reports for test executables, each a line prefixed with the entry's name. SayProgress
 * prints it to stdout and, when a progress folder is set, also rewrites that entry's own file with
 * it. A listener appended before the tests run reports the count to run, then the count done at
 * most every 20 s and once more at the last test. TablePart reads an "index/count" share of a
 * table's rows from the environment. TableProgress reports a table's rows done under the same 20 s
 * limit, naming the last row when it alone took 20 s or more.
 */
#include "support/Progress.h"

#include "common/ExCommon.h"
#include "common/Handles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace testsupport
{
namespace
{
constexpr unsigned long long kSayEveryMs = 20000;

// BRISKO_TEST_ENTRY when it is set and not empty, else the executable's file name without its
// extension as SplitFileName splits it.
std::string EntryName()
{
    std::string entry = ExCommon::ToNarrow(ExCommon::GetEnv(L"BRISKO_TEST_ENTRY"));
    if (entry.empty())
    {
        std::wstring name;
        std::wstring extension;
        ExCommon::SplitFileName(ExCommon::GetModulePath(nullptr), name, extension);
        entry = ExCommon::ToNarrow(name);
    }
    return entry;
}

// Every test of the executable, counted as they end: an entry of many short
// tests says how far it got as a table does.
class ProgressListener : public ::testing::EmptyTestEventListener
{
public:
    void OnTestProgramStart(const ::testing::UnitTest& unit) override
    {
        m_total = static_cast<size_t>(unit.test_to_run_count());
        m_saidAt = ::GetTickCount64();
        SayProgress(std::to_string(m_total) + " tests to run");
    }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        ++m_done;
        const unsigned long long now = ::GetTickCount64();
        // The second test lets the final count through even if the last line was said less than 20
        // s before.
        if (now - m_saidAt >= kSayEveryMs || m_done == m_total)
        {
            m_saidAt = now;
            SayProgress(std::to_string(m_done) + " of " + std::to_string(m_total) + " tests done (last: " +
                        info.test_suite_name() + "." + info.name() + ")");
        }
    }

private:
    size_t m_total = 0;
    size_t m_done = 0;
    unsigned long long m_saidAt = 0;
};

// Runs during static initialization, so the listener is in place before any test starts;
// GoogleTest owns the appended listener from then on.
const bool g_listening = []
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProgressListener);
    return true;
}();
} // namespace

TablePart::TablePart()
{
    const std::wstring part = ExCommon::GetEnv(L"BRISKO_TABLE_PART");
    unsigned index = 0;
    unsigned count = 0;
    // "2/3" gives m_index 1 and m_count 3; "0/3", "4/3", "1/0" or text that does not parse leaves
    // both members as they were.
    if (swscanf(part.c_str(), L"%u/%u", &index, &count) == 2 && count > 0 && index >= 1 && index <= count)
    {
        m_index = index - 1;
        m_count = count;
    }
}

size_t TablePart::MineOf(size_t rows) const
{
    size_t mine = 0;
    for (size_t row = 0; row < rows; ++row)
    {
        mine += Mine(row) ? 1 : 0;
    }
    return mine;
}

std::string TablePart::Label() const
{
    // A table that is not split gets no label.
    if (m_count == 1)
    {
        return "";
    }
    return " (part " + std::to_string(m_index + 1) + " of " + std::to_string(m_count) + ")";
}

TableProgress::TableProgress(std::string table, size_t rows)
    : m_table(std::move(table)), m_rows(rows), m_saidAt(::GetTickCount64()), m_rowStart(m_saidAt)
{
    SayProgress(m_table + ": 0 of " + std::to_string(m_rows) + " rows");
}

void TableProgress::RowDone(const std::string& row)
{
    ++m_done;
    const unsigned long long now = ::GetTickCount64();
    // Measured from the previous RowDone, or from construction for the first row.
    const unsigned long long took = now - m_rowStart;
    m_rowStart = now;
    if (now - m_saidAt >= kSayEveryMs || m_done == m_rows)
    {
        m_saidAt = now;
        std::string line = m_table + ": " + std::to_string(m_done) + " of " + std::to_string(m_rows) + " rows";
        if (took >= kSayEveryMs && !row.empty())
        {
            // Whole seconds, rounded down: 45900 ms gives "45 s".
            line += " (the last, " + row + ", took " + std::to_string(took / 1000) + " s)";
        }
        SayProgress(line);
    }
}

void SayProgress(const std::string& line)
{
    // Computed once, on the first call.
    static const std::string entry = EntryName();
    const std::string text = entry + ": " + line + "\n";
    std::fputs(("[ progress ] " + text).c_str(), stdout);
    std::fflush(stdout);
    const std::wstring folder = EnvPath(L"BRISKO_PROGRESS_DIR");
    // Without a progress folder the line goes to stdout only.
    if (folder.empty())
    {
        return;
    }
    // One file per entry, rewritten whole: the entries of parallel lanes
    // never share a file, and a reader always finds a whole line.
    UniqueFile file(::CreateFileW((folder + L"\\" + ExCommon::ToWide(entry) + L".txt").c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    DWORD written = 0;
    if (file.is_valid())
    {
        ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}
} // namespace testsupport

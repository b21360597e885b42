#pragma once

#include <cstddef>
#include <string>

namespace testsupport
{
// The part of a long table of cases that this run plays. A table that runs
// for minutes is split into several CTest entries (brisko_table_parts in
// tests/CMakeLists.txt), each with BRISKO_TABLE_PART=K/N: that entry plays
// the rows whose index is K-1 modulo N. Without it a run plays every row.
class TablePart
{
public:
    TablePart();
    bool Mine(size_t row) const { return row % m_count == m_index; }
    // How many of `rows` rows this run plays.
    size_t MineOf(size_t rows) const;
    // " (part K of N)" for a split table, empty otherwise.
    std::string Label() const;

private:
    size_t m_index = 0;
    size_t m_count = 1;
};

// Rows done of rows, said at least every 20 s while rows end: a table that
// runs for minutes inside one test otherwise shows nothing until it ends.
// The line goes to standard output (the CTest log) and, when
// BRISKO_PROGRESS_DIR is set, to that folder's file for this entry, which
// scripts/test.sh shows while the suite runs.
class TableProgress
{
public:
    TableProgress(std::string table, size_t rows);
    // A row that took 20 s or more is named in the line, with its time.
    void RowDone(const std::string& row = std::string());

private:
    std::string m_table;
    size_t m_rows;
    size_t m_done = 0;
    unsigned long long m_saidAt = 0;
    unsigned long long m_rowStart = 0;
};

// One progress line, as above.
void SayProgress(const std::string& line);
} // namespace testsupport

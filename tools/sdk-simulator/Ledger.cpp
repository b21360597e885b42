/*
 * Tracks every block handed to the caller in one map keyed by the pointer the caller holds, each
 * entry owning all memory behind that pointer and tagged with its kind. The New functions build an
 * Allocation, publish it through Record and return its key; Release looks the key up, removes it
 * only on a kind match and frees it after the lock is dropped. Per-kind atomic counts move with
 * the map, so Outstanding reads them without the lock.
 */
#include "Ledger.h"

#include "common/Locks.h"

#include <atomic>
#include <map>
#include <memory>

namespace sim
{
namespace
{
using TextBlock = std::unique_ptr<wchar_t[]>;

struct Allocation
{
    Kind kind = Kind::Token;
    // Moving an Allocation moves these owners, not the heap blocks, so pointers taken before
    // Record stay valid inside the map.
    std::vector<TextBlock> texts;
    std::vector<std::unique_ptr<ComputerRecord>> records;
    std::unique_ptr<ComputerRecord*[]> list;
};

CriticalSection g_ledgerLock;
std::map<const void*, Allocation> g_outstanding;
std::atomic<uint32_t> g_counts[kKindCount];

TextBlock CopyText(const std::wstring& text)
{
    TextBlock block(new wchar_t[text.size() + 1]);
    text.copy(block.get(), text.size());
    block[text.size()] = L'\0';
    return block;
}

const wchar_t* AddText(Allocation& allocation, const std::optional<std::wstring>& text)
{
    if (!text)
    {
        return nullptr;
    }
    allocation.texts.push_back(CopyText(*text));
    return allocation.texts.back().get();
}

void Record(const void* pointer, Allocation allocation)
{
    const size_t index = static_cast<size_t>(allocation.kind);
    CriticalSectionLock lock(g_ledgerLock);
    g_outstanding.emplace(pointer, std::move(allocation));
    ++g_counts[index];
}

void Describe(const Allocation& allocation, ReleaseResult& result)
{
    if (allocation.kind == Kind::ComputerList)
    {
        // A list reports only its record count; its texts are not described.
        result.records = allocation.records.size();
    }
    else if (!allocation.texts.empty())
    {
        // The text is copied into the result here, before the allocation holding it is destroyed.
        result.text = allocation.texts.front().get();
    }
}
} // namespace

const char* KindName(Kind kind)
{
    switch (kind)
    {
    case Kind::Token:
        return "token";
    case Kind::ComputerList:
        return "computerList";
    case Kind::ComputerId:
        return "computerId";
    case Kind::ScanDetails:
        return "scanDetails";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

wchar_t* Ledger::NewText(Kind kind, const std::wstring& text)
{
    Allocation allocation;
    allocation.kind = kind;
    allocation.texts.push_back(CopyText(text));
    wchar_t* pointer = allocation.texts.back().get();
    Record(pointer, std::move(allocation));
    return pointer;
}

ComputerRecord** Ledger::NewComputerList(const std::vector<ComputerEntry>& entries)
{
    Allocation allocation;
    allocation.kind = Kind::ComputerList;
    // One slot more than the entries for the terminating null: three entries give four slots, the
    // last one null.
    allocation.list.reset(new ComputerRecord*[entries.size() + 1]);
    for (size_t i = 0; i < entries.size(); ++i)
    {
        auto record = std::make_unique<ComputerRecord>();
        record->id = AddText(allocation, entries[i].id);
        record->name = AddText(allocation, entries[i].name);
        allocation.list[i] = record.get();
        allocation.records.push_back(std::move(record));
    }
    allocation.list[entries.size()] = nullptr;
    ComputerRecord** pointer = allocation.list.get();
    Record(pointer, std::move(allocation));
    return pointer;
}

ReleaseResult Ledger::Release(const void* pointer, Kind kind)
{
    ReleaseResult result;
    Allocation released;
    {
        CriticalSectionLock lock(g_ledgerLock);
        const auto found = g_outstanding.find(pointer);
        if (found == g_outstanding.end())
        {
            // An unknown pointer is left alone: known stays false and nothing is freed or read.
            return result;
        }
        if (found->second.kind != kind)
        {
            result.heldAs = found->second.kind;
            // A kind mismatch reports the kind it is held as and leaves the block outstanding.
            return result;
        }
        released = std::move(found->second);
        g_outstanding.erase(found);
        --g_counts[static_cast<size_t>(kind)];
    }
    // released is destroyed on return, so its blocks are freed outside the lock.
    result.known = true;
    Describe(released, result);
    return result;
}

uint32_t Ledger::Outstanding(Kind kind) noexcept
{
    return g_counts[static_cast<size_t>(kind)].load();
}
} // namespace sim

#pragma once

// Everything the simulator hands out that the caller must give back: session
// tokens, computer lists, computer ids and scan-details texts. A release frees
// a block only when it is outstanding under the same kind, so that a foreign
// or already released pointer is reported, never freed or dereferenced.

#include "sdk/SdkContract.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim
{
enum class Kind : uint8_t
{
    Token,
    ComputerList,
    ComputerId,
    ScanDetails,
};
constexpr size_t kKindCount = 4;

const char* KindName(Kind kind);

// One record of a computer list; a missing text becomes a null pointer.
struct ComputerEntry
{
    std::optional<std::wstring> id;
    std::optional<std::wstring> name;
};

struct ReleaseResult
{
    bool known = false;
    // Set when the pointer is outstanding, but as another kind.
    std::optional<Kind> heldAs;
    // The released text (string kinds) or the number of records (lists).
    std::wstring text;
    size_t records = 0;
};

class Ledger
{
public:
    static wchar_t* NewText(Kind kind, const std::wstring& text);
    static ComputerRecord** NewComputerList(const std::vector<ComputerEntry>& entries);
    static ReleaseResult Release(const void* pointer, Kind kind);
    // Lock-free, so that it may run while the process is ending.
    static uint32_t Outstanding(Kind kind) noexcept;
};
} // namespace sim

#pragma once

// The writing side of the control centre's queues. Both classes are opened
// only as clients, so what a server would receive is dropped.

#include "ipc/SMIPCKVR.h"

#include <cstdint>

// The control centre's two queues: the high one for few, urgent packets, the
// low one for the stream of progress packets.
namespace ControlCentreQueues
{
constexpr wchar_t kHighName[] = L"CntrlCtrShrMemHighQueue";
constexpr uint32_t kHighSize = 20480;
constexpr wchar_t kLowName[] = L"CntrlCtrShrMemLowQueue";
constexpr uint32_t kLowSize = 1048576;
} // namespace ControlCentreQueues

class IpcClient final : public SMIPCKVR
{
public:
    ~IpcClient() { Close(); }

protected:
    void OnItemsReceived(const ItemList& items) override;
};

class IpcClientGenPacket final : public SMIPCKVR
{
public:
    ~IpcClientGenPacket() { Close(); }

protected:
    void OnItemsReceived(const ItemList& items) override;
};

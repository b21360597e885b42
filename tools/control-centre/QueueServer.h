#pragma once

// The server side of one control-centre queue: every item of a drained batch
// goes to the printer, in the order it was written.

#include "ipc/SMIPCKVR.h"

#include <string>

class PacketPrinter;

class QueueServer final : public SMIPCKVR
{
public:
    QueueServer(std::wstring queueName, uint32_t size, PacketPrinter& printer);
    ~QueueServer();

    bool Start();
    const std::wstring& QueueName() const noexcept { return m_queueName; }
    uint32_t QueueSize() const noexcept { return m_queueSize; }

protected:
    void OnItemsReceived(const ItemList& items) override;

private:
    std::wstring m_queueName;
    uint32_t m_queueSize;
    PacketPrinter& m_printer;
};

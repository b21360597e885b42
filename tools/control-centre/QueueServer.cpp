#include "QueueServer.h"

#include "PacketPrinter.h"

QueueServer::QueueServer(std::wstring queueName, uint32_t size, PacketPrinter& printer)
    : m_queueName(std::move(queueName)), m_queueSize(size), m_printer(printer)
{
}

// The listener calls back into this object until Close has ended it.
QueueServer::~QueueServer()
{
    Close();
}

bool QueueServer::Start()
{
    return Create(kServer, m_queueName, m_queueSize);
}

void QueueServer::OnItemsReceived(const ItemList& items)
{
    for (const ItemProperties* item : items)
    {
        m_printer.Print(m_queueName, *item);
    }
}

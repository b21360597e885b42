/*
 * Gives both client classes empty receive handlers, so any received batch is ignored.
 */
#include "ipc/IpcClient.h"

void IpcClient::OnItemsReceived(const ItemList&) {}

void IpcClientGenPacket::OnItemsReceived(const ItemList&) {}

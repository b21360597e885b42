// The one-shot write sits apart from the packet's own code, so that only the
// code that writes packets carries the queue with it.

#include "common/ExCommon.h"
#include "ipc/GenericPacket.h"
#include "ipc/IpcClient.h"
#include "logging/Logger.h"

bool GenericPacket::WriteOnce(const std::wstring& queue, uint32_t size, const std::wstring& channel)
{
    IpcClientGenPacket client;
    const std::string text = GetJDocument();
    if (text.empty())
    {
        Logger::Log(4, L"GenericPacket::WriteOnce: GetJDocument produced empty data, Queue :%s.", queue.c_str());
    }
    bool written = false;
    if (!client.Create(SMIPCKVR::kClient, queue, size))
    {
        Logger::Log(4, L"GenericPacket::WriteOnce: Failed to init IPC client : Queue : %s.", queue.c_str());
    }
    else
    {
        written = client.Write(ExCommon::ToNarrow(channel), text, 0);
        if (!written)
        {
            Logger::Log(4, L"GenericPacket::WriteOnce: Failed to write IPC data to Queue :%s.", queue.c_str());
        }
    }
    client.Close();
    return written;
}

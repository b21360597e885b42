#pragma once

// Where brisko.exe learns how a scan is going: the packets the library sends
// to the control centre. Either brisko.exe serves the control centre's two
// queues itself, or, when a control-centre console already serves them, it
// follows the console's JSON output file. Only packets on the operation's own
// channel count.

#include "common/Handles.h"
#include "common/Locks.h"
#include "ipc/SMIPCKVR.h"

#include "config/RapidJsonConfig.h"

#include <rapidjson/document.h>

#include <string>

// What the packets of one operation have shown so far.
struct OperationState
{
    bool seenPacket = false;
    int progress = 0;       // highest Progress seen: the queues may deliver out of order
    std::wstring message;   // DisplayMsg of the latest running packet
    bool completed = false; // the closing result packet has arrived
    bool succeeded = false;
    bool aborted = false;
    int issues = 0;
    std::wstring resultMessage; // DisplayMsg on success, ErrorMsg otherwise
    std::wstring report;
    std::wstring scanId;
    unsigned packets = 0;         // every packet on the channel
    unsigned progressPackets = 0; // running ScannerResponse packets
    unsigned resultPackets = 0;   // closing ScannerResponse packets
};

class PacketTracker
{
public:
    explicit PacketTracker(std::wstring channel);

    PacketTracker(const PacketTracker&) = delete;
    PacketTracker& operator=(const PacketTracker&) = delete;

    // A packet's JSON text (UTF-8) as one queue item carried it.
    void OnText(const std::wstring& itemChannel, const std::string& utf8);
    // A packet already parsed, as the console's JSON lines carry it.
    void OnPacket(const std::wstring& itemChannel, const rapidjson::Value& packet);

    // After a cancel request the library still reports 100 to close the
    // display; the view keeps the percentage the operation really reached.
    void FreezeProgress();

    OperationState Snapshot() const;
    // True once the result packet has arrived, waiting at most timeoutMs.
    bool WaitForResult(DWORD timeoutMs) const;

private:
    std::wstring m_channel;
    mutable CriticalSection m_lock;
    OperationState m_state;
    bool m_progressFrozen = false;
    UniqueHandle m_completed;
};

// Serves both control-centre queues for the life of the object.
class QueueFeed
{
public:
    explicit QueueFeed(PacketTracker& tracker);
    ~QueueFeed();

    QueueFeed(const QueueFeed&) = delete;
    QueueFeed& operator=(const QueueFeed&) = delete;

    // False, serving neither queue, when another process serves one of them
    // or they cannot be created.
    bool Start();

private:
    class Queue final : public SMIPCKVR
    {
    public:
        explicit Queue(PacketTracker& tracker) : m_tracker(tracker) {}
        ~Queue() { Close(); }

    protected:
        void OnItemsReceived(const ItemList& items) override;

    private:
        PacketTracker& m_tracker;
    };

    Queue m_high;
    Queue m_low;
};

// Reads the lines a control-centre console started with --json --out appends
// to its file, from the file's end at Start onwards.
class FileFeed
{
public:
    FileFeed(PacketTracker& tracker, std::wstring path);
    ~FileFeed();

    FileFeed(const FileFeed&) = delete;
    FileFeed& operator=(const FileFeed&) = delete;

    bool Start();
    // Reads what is left and ends the reader thread.
    void Stop();

private:
    static unsigned __stdcall Follow(void* self);
    void ReadNewLines();
    void HandleLine(const std::string& line);

    PacketTracker& m_tracker;
    std::wstring m_path;
    UniqueFile m_file;
    UniqueHandle m_stop;
    UniqueHandle m_thread;
    std::string m_partial;
};

// True when some process already serves the named queue.
bool QueueIsServed(const std::wstring& queueName);

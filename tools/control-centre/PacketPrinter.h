#pragma once

// Shows the packets the control centre receives: a readable block per packet,
// or one JSON line per packet, on the standard output and optionally in a
// file that is written through at once so that others can read it live.

#include "common/Handles.h"
#include "common/Locks.h"
#include "ipc/SMIPCKVR.h"

#include <string>

class Timeline;

class PacketPrinter
{
public:
    explicit PacketPrinter(bool json) : m_json(json) {}

    PacketPrinter(const PacketPrinter&) = delete;
    PacketPrinter& operator=(const PacketPrinter&) = delete;

    // Packets printed before the file was attached are written to it first.
    void AttachFile(UniqueFile file);

    // Every packet shown is also drawn on this timeline, stamped with its
    // arrival; the timeline must outlive the queues' listener threads.
    void AttachTimeline(Timeline* timeline);

    // Called by the queues' listener threads.
    void Print(const std::wstring& queue, const ItemProperties& item);

    // The text of one packet as it is printed (UTF-8, newline included).
    static std::string FormatJson(const std::wstring& queue, const std::wstring& channel, const std::wstring& text);
    static std::string FormatReadable(const std::wstring& queue, const std::wstring& channel, const std::wstring& text);

private:
    void Emit(const std::string& utf8);
    void Record(const std::wstring& queue, const std::wstring& channel, const std::wstring& text);

    bool m_json;
    CriticalSection m_lock;
    UniqueFile m_file;
    bool m_fileAttached = false;
    std::string m_pending;
    Timeline* m_timeline = nullptr;
    LARGE_INTEGER m_started = {};
    LARGE_INTEGER m_frequency = {};
};

// Writes UTF-8 text to a standard stream: wide to a console window, bytes to
// a pipe or file.
void WriteToStream(DWORD stream, const std::string& utf8);

#pragma once

// Reads a file of the console's JSON view (one record a line, as --json
// writes it) into a timeline, so that packets saved at a customer's can be
// drawn later. The lines themselves are read by the platform-free
// PacketLineReader; this file only brings the bytes.

#include "PacketLines.h"
#include "Timeline.h"

#include <windows.h>

#include <string>

// False when the file cannot be opened or read; `error` then holds the
// system's error code.
bool ReadPacketFile(const std::wstring& path, Timeline& timeline, DWORD& error);

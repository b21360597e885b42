#pragma once

// Reads a file of the console's JSON view (one record a line, as --json
// writes it) into a timeline, so that packets saved at a customer's can be
// drawn later. Lines that are no console record are counted, not fatal.

#include "Timeline.h"

#include <windows.h>

#include <string>

// False when the file cannot be opened or read; `error` then holds the
// system's error code.
bool ReadPacketFile(const std::wstring& path, Timeline& timeline, DWORD& error);

// One line of the JSON view, without its line end.
void AddPacketLine(std::string_view line, Timeline& timeline);

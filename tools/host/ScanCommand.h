#pragma once

// The scan and clean subcommands: one Scan or Clean call through the library,
// a live progress view while it runs, Ctrl+C turned into CancelScan, and a
// closing summary.

#include "CommandLine.h"

#include <vector>

std::vector<HostCommand> ScanCommands();

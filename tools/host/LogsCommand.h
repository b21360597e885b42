#pragma once

// `brisko.exe logs`: the library's log files as a person reads them, across
// rotations and archives, one process or several in one timeline.

#include "CommandLine.h"

#include <vector>

std::vector<HostCommand> LogsCommands();

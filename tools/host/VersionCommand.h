#pragma once

#include "CommandLine.h"

#include <vector>

// `version` (also `brisko.exe --version`): the version resources of
// brisko.exe and of the Brisko.dll it would load.
std::vector<HostCommand> VersionCommands();

#pragma once

// The subcommands that make one call each: the account and token exports of
// the server family and the query exports of the client family.

#include "CommandLine.h"

#include <vector>

std::vector<HostCommand> QueryCommands();

#pragma once

// The library's exported C interface (undecorated names, listed in Brisko.def).
// The declarations are the public header's, so the DLL cannot drift from what
// hosts compile against.

#include "Brisko.h"
#include "sdk/SdkContract.h"

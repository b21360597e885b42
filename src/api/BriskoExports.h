#pragma once

// The library's exported C interface (undecorated names, listed in Brisko.def).
// The declarations are the public header's, so the DLL cannot drift from what
// hosts compile against; the records come from the SDK contract, and the
// public header's layout assertions check them.

#include "sdk/SdkContract.h"

#define BRISKO_RECORDS_DEFINED
#include "Brisko.h"

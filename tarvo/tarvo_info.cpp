// SPDX-License-Identifier: MIT
// tarvo_info.cpp - what the library says about itself: its version.
#include "tarvo_lib.h"

const char *vexa_version(void) { return TARVO_VERSION_STRING; }

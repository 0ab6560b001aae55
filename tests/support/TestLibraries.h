// Loads the staged media libraries (bin/LibAV) for a test.
#pragma once

#include "FFLoad.h"

// Fails the current test when the set cannot be loaded.
void LoadTestLibraries(TLibraryIds Set = EncoderLibs);

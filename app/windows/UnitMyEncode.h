// The encoding-settings dialog shared by the cut and join output dialogs.
#pragma once

#include "CutJobs.h"

#include <string>

// The source's size and frame rate are passed but not used. Format and the
// fields are in and out; Fields.Extension is out only. Cancel leaves them.
bool ShowEncodingSettings(int Width, int Height, int FrameRate, std::string& Format, TEncodingFields& Fields);
// Frees the one instance with its lists and choices (the output dialog that
// used it is going away).
void ReleaseEncodingSettings();

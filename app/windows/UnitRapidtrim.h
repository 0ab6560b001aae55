// The cutter window.
#pragma once

// Opens the cutter modally at the main window's place and frees it afterwards.
void ShowCutterWindow();

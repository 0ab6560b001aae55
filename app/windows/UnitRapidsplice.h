// The joiner window.
#pragma once

// Opens the joiner modally at the main window's place and frees it afterwards.
void ShowJoinerWindow();

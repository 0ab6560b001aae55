#include "UnitRapidtrim.h"

// Stand-in until the window is built.
void ShowCutterWindow() {}

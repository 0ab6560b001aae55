#include "UnitRapidsplice.h"

// Stand-in until the window is built.
void ShowJoinerWindow() {}

#include "UnitCutOption.h"

// Stand-in until the dialog is built.
bool ShowOptions(int, bool) { return false; }

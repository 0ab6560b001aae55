#include "UnitMyEncode.h"

// Stand-ins until the dialog is built.
bool ShowEncodingSettings(int, int, int, std::string&, TEncodingFields&) { return false; }
void ReleaseEncodingSettings() {}

// The options dialog: output folder, naming, capture format, translators and
// the update check.
#pragma once

// Kind 0 shows the Output and Capture pages, 1 hides Capture, 2 hides Output;
// WithUpgrade adds the Languages and Upgrade pages. True on Ok.
bool ShowOptions(int Kind, bool WithUpgrade);

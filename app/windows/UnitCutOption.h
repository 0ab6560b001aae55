// The options dialog: output folder, naming, capture format, translators and
// the update check.
#pragma once

#include <functional>
#include <string>

// Kind 0 shows the Output and Capture pages, 1 hides Capture, 2 hides Output;
// WithUpgrade adds the Languages and Upgrade pages. True on Ok.
bool ShowOptions(int Kind, bool WithUpgrade);

// How the dialog shows a verified download in its folder (File) or opens the
// output folder (File empty). By default the desktop's file manager; tests
// put their own in. An empty hook restores the default.
using TShowFolderHook = std::function<void(const std::string& File, const std::string& Folder)>;
void SetOptionsShowFolderHook(TShowFolderHook Hook);

// The window that shows the pictures of a running task: the engine asks for
// it through the preview-window factory that the program registers at
// start-up.
#pragma once

// Registers the factory of the preview window with the engine (main thread).
void RegisterPreviewWindow();

// SDL and Qt load the GL stack and the X11 client libraries when they need
// them and unload them again (SDL at quit, with a player's last window).
// Mesa's GL driver keeps blocks in its globals that it never frees; once
// unloaded, the leak check finds them owned by nobody. A test process that can
// draw keeps all of these loaded to its end, as a program that goes on showing
// pictures does, so that no test depends on whether the driver was unloaded.
#pragma once

// Loads and pins the graphics libraries and the GL driver that EGL's first
// working device starts; later calls do nothing.
void KeepGraphicsLibrariesLoaded();

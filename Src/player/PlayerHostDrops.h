// The host window's drop target declaration (its XdndAware property). SDL
// takes every window it attaches to out of drag and drop while its own drop
// events are off: it deletes the property. Drops belong to the host, so the
// declaration is read before SDL attaches and written back once SDL is done
// with the window.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <vector>

class THostDropDeclaration {
public:
  // Reads the declaration of the X11 window Window; nothing to keep when SDL
  // does not run on X11 or the window declares none.
  explicit THostDropDeclaration(uintptr_t Window);
  // Writes it back on the window SDL has attached to, through SDL's own X
  // connection so that it lands after SDL's deletions.
  void Restore(SDL_Window* Attached) const;

private:
  uintptr_t FWindow = 0;
  bool FDeclared = false;
  unsigned long FName = 0;
  unsigned long FType = 0;
  int FFormat = 0;
  int FCount = 0;
  // The items as Xlib hands them over (longs for format 32).
  std::vector<unsigned char> FData;
};

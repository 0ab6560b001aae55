// The window a player draws into: a native X11 window that the host owns
// (the application's video panel). The engine never sees the host's toolkit.
#pragma once

#include <cstdint>

class TPlayerHostWindow {
public:
  virtual ~TPlayerHostWindow() = default;
  // The X11 window id.
  virtual uintptr_t WindowId() const = 0;
  // The client size in device pixels.
  virtual void ClientSize(int& Width, int& Height) const = 0;
};

// An X server of the test's own (Xvfb), on a display number it picks itself;
// stopped when the object goes.
#pragma once

#include <string>
#include <sys/types.h>

class TXvfbServer {
public:
  TXvfbServer() = default;
  ~TXvfbServer();
  TXvfbServer(const TXvfbServer&) = delete;
  TXvfbServer& operator=(const TXvfbServer&) = delete;

  // Starts Xvfb with one screen of Width x Height x 24; false when it cannot
  // run (not installed).
  bool Start(int Width = 1280, int Height = 800);
  // ":N" once started.
  const std::string& Display() const { return FDisplay; }

private:
  pid_t FPid = -1;
  std::string FDisplay;
};

// The program's entry.
#include "UnitMessage.h"
#include "UnitProgram.h"

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv)
{
  // SDL draws into native child windows, which needs X11 (XWayland serves
  // Wayland desktops).
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  TGuardedApplication App(argc, argv);
  // Argument strings, filter texts and FFmpeg's own parsing need "." as the
  // decimal separator.
  std::setlocale(LC_NUMERIC, "C");
  TGuardedApplication::setApplicationName("Trimweld");
  return StartProgram();
}

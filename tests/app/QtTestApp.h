// The Qt application of a test process, on the offscreen platform.
#pragma once

#include <QApplication>

inline QApplication& QtTestApp()
{
  static int Argc = 1;
  static char Name[] = "app_tests";
  static char* Argv[] = {Name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication App(Argc, Argv);
  return App;
}

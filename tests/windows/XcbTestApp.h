// The Qt application of a test process on an X server of its own (Xvfb),
// for the flows that need X11: native windows, the window system's moves,
// screenshots. Each test runs in a process of its own, so the platform is
// chosen once per process.
#pragma once

#include "Xvfb.h"

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Null when Xvfb cannot run; the test then skips. The server outlives the
// application, which is never destroyed (Qt's own globals go first at exit).
inline QApplication* XcbTestApp()
{
  static TXvfbServer Server;
  static QApplication* App = [] () -> QApplication* {
    if (!Server.Start())
      return nullptr;
    setenv("DISPLAY", Server.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int Argc = 1;
    static char Name[] = "windows_tests";
    static char* Argv[] = {Name, nullptr};
    return new QApplication(Argc, Argv);
  }();
  return App;
}

// What the X server shows of Window, saved as screens/<Name>.png under the
// working folder so that a person can look at it too.
inline QImage GrabScreenOf(QWidget& Window, const std::string& Name)
{
  QApplication::processEvents();
  QTest::qWait(100);
  const QRect R = Window.frameGeometry();
  QImage Shot = Window.screen()->grabWindow(0, R.x(), R.y(), R.width(), R.height()).toImage();
  std::filesystem::create_directories("screens");
  Shot.save(QString::fromStdString("screens/" + Name + ".png"));
  return Shot;
}

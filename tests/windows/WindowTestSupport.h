// Helpers of the window tests: the offscreen Qt application and a stand-in
// for the user who answers message boxes.
#pragma once

#include "UnitMessage.h"

#include <QApplication>

#include <deque>
#include <vector>

// The Qt application of a test process, on the offscreen platform. It is
// never destroyed: Qt's own globals that it uses go first at exit.
inline QApplication& WindowTestApp()
{
  static int Argc = 1;
  static char Name[] = "windows_tests";
  static char* Argv[] = {Name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* App = new QApplication(Argc, Argv);
  return *App;
}

// Answers every message box while it lives and keeps what each one said.
// Answers are taken from the front of Answers; without one an Ok box gets
// Ok and a Yes/No box No.
class TBoxRecorder {
public:
  TBoxRecorder()
  {
    SetMessageBoxResponder([this](const TMessageBoxCall& Call) {
      Calls.push_back(Call);
      if (!Answers.empty()) {
        const TMsgResult R = Answers.front();
        Answers.pop_front();
        return R;
      }
      return Call.Buttons == TMsgButtons::YesNo ? TMsgResult::No : TMsgResult::Ok;
    });
  }
  ~TBoxRecorder() { SetMessageBoxResponder(nullptr); }
  TBoxRecorder(const TBoxRecorder&) = delete;
  TBoxRecorder& operator=(const TBoxRecorder&) = delete;

  std::vector<TMessageBoxCall> Calls;
  std::deque<TMsgResult> Answers;
};

// Helpers of the window tests: the offscreen Qt application, a stand-in
// for the user who answers message boxes, and drops as Qt hands them over.
#pragma once

#include "UnitMessage.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QStringList>
#include <QUrl>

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

// A drop of Paths: local file names, or URLs for names that start with "http".
inline QMimeData* MakeDrop(const QStringList& Paths)
{
  auto* Data = new QMimeData;
  QList<QUrl> Urls;
  for (const QString& P : Paths)
    Urls << (P.startsWith("http") ? QUrl(P) : QUrl::fromLocalFile(P));
  Data->setUrls(Urls);
  return Data;
}

// Sends a drag entering Target and then the drop; true when the drop was
// accepted.
inline bool DragAndDrop(QWidget* Target, const QMimeData* Data)
{
  const QPoint P(5, 5);
  QDragEnterEvent Enter(P, Qt::CopyAction, Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target, &Enter);
  QDropEvent Drop(QPointF(P), Qt::CopyAction, Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target, &Drop);
  return Enter.isAccepted() && Drop.isAccepted();
}

// Driving modal dialogs from a test: an action runs once the named window is
// on screen, inside the dialog's own event loop, and waits there as long as
// it needs.
#pragma once

#include "MyUtils.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>

// The main-thread queue of the engine is drained on the Qt event loop, as in
// the program.
inline void DrainEngineQueueOnQt()
{
  SetMainThreadWakeUpHook([] {
    QMetaObject::invokeMethod(qApp, [] { ProcessPendingMessages(); }, Qt::QueuedConnection);
  });
}

// The visible top-level window with that object name, or null.
inline QWidget* FindShownWindow(const QString& Name)
{
  for (QWidget* W : QApplication::topLevelWidgets())
    if (W->objectName() == Name && W->isVisible())
      return W;
  return nullptr;
}

// Runs events (Qt's and the engine's) until Done holds; false after TimeoutMs.
inline bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs = 20000)
{
  QElapsedTimer Clock;
  Clock.start();
  while (!Done()) {
    if (Clock.elapsed() > TimeoutMs)
      return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    ProcessPendingMessages();
  }
  return true;
}

// Once the window Name shows, runs Action with it. A window that never shows
// fails the wait in Action's absence: Action is then not run.
inline void WhenShown(const QString& Name, std::function<void(QWidget*)> Action)
{
  auto* Poll = new QTimer;
  auto Started = std::make_shared<QElapsedTimer>();
  Started->start();
  QObject::connect(Poll, &QTimer::timeout, [Poll, Name, Action, Started] {
    QWidget* W = FindShownWindow(Name);
    if (!W && Started->elapsed() < 60000)
      return;
    Poll->stop();
    Poll->deleteLater();
    if (W)
      Action(W);
  });
  Poll->start(10);
}

// Runs Act on the modal window of type T as soon as it shows, inside its
// event loop.
template <class T>
void WhenModal(std::function<void(T&)> Act)
{
  auto* Timer = new QTimer(qApp);
  Timer->setInterval(10);
  QObject::connect(Timer, &QTimer::timeout, [Timer, Act] {
    if (auto* D = dynamic_cast<T*>(QApplication::activeModalWidget()); D && D->isVisible()) {
      Timer->stop();
      Timer->deleteLater();
      Act(*D);
    }
  });
  Timer->start();
}

template <class T>
T* Child(QWidget* Window, const char* Name)
{
  return Window ? Window->findChild<T*>(QString::fromLatin1(Name)) : nullptr;
}

#include "UnitProgram.h"

#include "FFLoad.h"
#include "MyUtils.h"
#include "SDLLoader.h"
#include "UnitClipdeck.h"
#include "UnitMessage.h"
#include "UnitSingleInstance.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <memory>

namespace {

// One queued drain at a time, however often the workers wake the host.
std::atomic<bool> DrainQueued{false};

void DrainMainThreadQueue()
{
  DrainQueued = false;
  ProcessPendingMessages();
}

} // namespace

TEngineHost::TEngineHost()
{
  SetMainThreadWakeUpHook([] {
    if (DrainQueued.exchange(true))
      return;
    if (QCoreApplication* App = QCoreApplication::instance())
      QMetaObject::invokeMethod(App, &DrainMainThreadQueue, Qt::QueuedConnection);
    else
      DrainQueued = false;
  });
  SetHostEventHook([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
  SetMessageBoxHook([](const std::string& Caption, const std::string& Text) {
    MessageBoxShow(nullptr, Text, Caption, TMsgIcon::Warning);
  });
  if (QCoreApplication* App = QCoreApplication::instance())
    QObject::connect(App, &QCoreApplication::aboutToQuit, [] { SetApplicationTerminating(); });
  // Whatever waits already.
  ProcessPendingMessages();
}

TEngineHost::~TEngineHost()
{
  SetApplicationTerminating();
  // The work windows freed their players when they closed; what is left of
  // the shared SDL instance goes now, its event thread joined before SDL
  // quits.
  SDLLoader().Release();
  ProcessPendingMessages();
  SetMainThreadWakeUpHook(nullptr);
  SetHostEventHook(nullptr);
  SetMessageBoxHook(nullptr);
  FFLoader().UnloadLibraries(PlayerLibs);
}

int StartProgram()
{
  const TSingleInstance Instance(InstanceName);
  if (Instance.AlreadyRunning()) {
    // Fixed texts: no language file has been read.
    MessageBoxShow(nullptr, "The software is already running!", "Information", TMsgIcon::None);
    return 0;
  }
  auto* App = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!App)
    return 1;
  // The main window's close ends the loop, not the last window that
  // happens to close (the main window is hidden while a work window runs).
  const bool QuitOnLast = App->quitOnLastWindowClosed();
  App->setQuitOnLastWindowClosed(false);
  int Result = 0;
  {
    TEngineHost Host;
    auto Main = std::make_unique<TFrmClipdeck>();
    QObject::connect(Main.get(), &QDialog::finished, App, &QCoreApplication::quit);
    Main->show();
    Result = App->exec();
    SetApplicationTerminating();
    Main.reset();
  }
  App->setQuitOnLastWindowClosed(QuitOnLast);
  return Result;
}

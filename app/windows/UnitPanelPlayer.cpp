/*
 * Lends a native child window to a player for drawing and takes it back in time. AttachPlayer
 * hands the panel to the player; resize and paint events are then passed on to it. Event filters
 * on the panel's own window and the top-level window call DetachPlayer when either surface is
 * about to go. The window id and pixel size are kept in atomics, so they can be read without
 * asking Qt.
 */
#include "UnitPanelPlayer.h"

#include "FFPlay.h"

#include <QPlatformSurfaceEvent>
#include <QResizeEvent>
#include <QWindow>

TPanelPlayer::TPanelPlayer(QWidget* Parent, const QString& Name) : QWidget(Parent)
{
  setObjectName(Name);
  // SDL paints the window; Qt must neither paint it nor flush its own
  // backing store over it.
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  // winId() creates the native window, so WatchWindows below finds a handle to watch.
  FWindowId = uintptr_t(winId());
  UpdateSize();
  WatchWindows();
}

TPanelPlayer::~TPanelPlayer()
{
  DetachPlayer();
}

uintptr_t TPanelPlayer::ScreenHandle()
{
  QWindow* Native = windowHandle();
  QWidget* NativeParent = nativeParentWidget();
  if (Native && NativeParent && !isWindow()) {
    const QRect Place(mapTo(NativeParent, QPoint(0, 0)), size());
    if (Native->geometry() != Place)
      Native->setGeometry(Place);
  }
  return FWindowId;
}

void TPanelPlayer::ClientSize(int& Width, int& Height) const
{
  Width = FWidth;
  Height = FHeight;
}

void TPanelPlayer::AttachPlayer(TCustomPlayer* Player)
{
  if (Player == FPlayer)
    return;
  DetachPlayer();
  FPlayer = Player;
  if (FPlayer)
    FPlayer->SetHostWindow(this);
}

void TPanelPlayer::DetachPlayer()
{
  if (!FPlayer)
    return;
  // FPlayer is cleared first, so an event or second call arriving during DetachHost finds no
  // player and does nothing.
  TCustomPlayer* P = FPlayer;
  FPlayer = nullptr;
  P->DetachHost();
  P->SetHostWindow(nullptr);
}

void TPanelPlayer::UpdateSize()
{
  // A panel of 300x200 at a ratio of 1.5 is reported as 450x300.
  const qreal Ratio = devicePixelRatioF();
  FWidth = qRound(width() * Ratio);
  FHeight = qRound(height() * Ratio);
}

void TPanelPlayer::Watch(QPointer<QWindow>& Slot, QWindow* Window)
{
  if (Slot == Window)
    return;
  if (Slot)
    Slot->removeEventFilter(this);
  Slot = Window;
  if (Slot)
    Slot->installEventFilter(this);
}

void TPanelPlayer::WatchWindows()
{
  // The top-level window's surface may go before this widget does (the X
  // server then destroys the child window with it); the player must let go
  // first.
  Watch(FWatchedOwn, windowHandle());
  QWidget* Top = window();
  Watch(FWatchedTop, Top && Top != this ? Top->windowHandle() : nullptr);
}

bool TPanelPlayer::eventFilter(QObject* Watched, QEvent* Event)
{
  // The player lets go before the event is passed on, while the surface still exists.
  if ((Watched == FWatchedOwn || Watched == FWatchedTop) && Event->type() == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent*>(Event)->surfaceEventType() ==
          QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
    DetachPlayer();
  return QWidget::eventFilter(Watched, Event);
}

bool TPanelPlayer::event(QEvent* Event)
{
  switch (Event->type()) {
  case QEvent::WinIdChange:
    // internalWinId() reads the current id without creating a window, as winId() would.
    FWindowId = uintptr_t(internalWinId());
    WatchWindows();
    break;
  case QEvent::ParentChange:
    WatchWindows();
    break;
  default:
    break;
  }
  return QWidget::event(Event);
}

void TPanelPlayer::resizeEvent(QResizeEvent* Event)
{
  QWidget::resizeEvent(Event);
  UpdateSize();
  if (FPlayer)
    FPlayer->HostResized(FWidth, FHeight);
}

void TPanelPlayer::paintEvent(QPaintEvent*)
{
  if (FPlayer)
    FPlayer->HostExposed();
}

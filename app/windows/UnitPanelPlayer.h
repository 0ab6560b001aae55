// The player's screen in a window: a native child widget whose X11 window
// the player draws into. It tells the player its size in device pixels,
// passes on size changes and exposures, and lets go of the player before its
// window is destroyed. Drops on it reach the area that holds it, where the
// owning window takes them through AcceptFileDrops (UnitDrag).
#pragma once

#include "PlayerHostWindow.h"

#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <atomic>

class TCustomPlayer;

class TPanelPlayer : public QWidget, public TPlayerHostWindow {
public:
  explicit TPanelPlayer(QWidget* Parent, const QString& Name = "PanelPlayer");
  ~TPanelPlayer() override;

  // TPlayerHostWindow; any thread.
  uintptr_t WindowId() const override { return FWindowId; }
  // The native window's id for the player's Open (main thread). The native
  // window is put where the widget stands first: Qt leaves a hidden widget's
  // native window where it was made, and SDL moves the window back to the
  // place it found it in whenever it takes a new size.
  uintptr_t ScreenHandle();
  void ClientSize(int& Width, int& Height) const override;

  // The player that draws here (held, not owned): it gets this panel as its
  // host window. The owner passes WindowId() as the player's screen handle.
  void AttachPlayer(TCustomPlayer* Player);
  // Lets the player go of the window (its SDL window is destroyed) and
  // forgets it. Safe to call more than once.
  void DetachPlayer();
  TCustomPlayer* Player() const { return FPlayer; }

  QPaintEngine* paintEngine() const override { return nullptr; }

protected:
  bool event(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;

private:
  void UpdateSize();
  void WatchWindows();
  void Watch(QPointer<QWindow>& Slot, QWindow* Window);
  TCustomPlayer* FPlayer = nullptr;
  std::atomic<uintptr_t> FWindowId{0};
  std::atomic<int> FWidth{0};
  std::atomic<int> FHeight{0};
  // The native surfaces whose destruction ends the player's hold.
  QPointer<QWindow> FWatchedOwn;
  QPointer<QWindow> FWatchedTop;
};

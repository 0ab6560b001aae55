// The cutter's position track bar with its selection and the start and end
// tags above it, painted as one widget so that the tags sit exactly on the
// pixels the window computes. The widget only draws and reports the mouse;
// the window owns positions and tags.
#pragma once

#include <QWidget>

#include <functional>

class TCutTrackBar : public QWidget {
public:
  explicit TCutTrackBar(QWidget* Parent);

  // The track runs from X0 = 10 to X1 = width - 9 of the widget.
  int X0() const { return 10; }
  int X1() const { return width() - 9; }
  static constexpr int TagTop = 0;
  static constexpr int TagSize = 16;
  static constexpr int TrackTop = 16;

  int Max() const { return FMax; }
  int Position() const { return FPosition; }
  int SelStart() const { return FSelStart; }
  int SelEnd() const { return FSelEnd; }
  // Program changes: no OnChange.
  void SetMax(int Max);
  void SetPosition(int P);
  void SetSelection(int Start, int End);
  // Tag pixels in the widget's coordinates.
  void SetTagPixels(int StartX, int EndX);
  int StartX() const { return FStartX; }
  int EndX() const { return FEndX; }
  // The tag pictures' places (left edges 13 and 3 pixels before the tags).
  QRect StartTagRect() const { return {FStartX - 13, TagTop, TagSize, TagSize}; }
  QRect EndTagRect() const { return {FEndX - 3, TagTop, TagSize, TagSize}; }
  // The hint of the tag under P ("Drag to set start tag", "Drag to set end
  // tag"); empty elsewhere.
  QString HintAt(QPoint P) const;
  void SetTagsEnabled(bool Enabled);
  bool TagsEnabled() const { return FTagsEnabled; }

  // A user change of the position (mouse on the track).
  std::function<void(int Position)> OnChange;
  std::function<void()> OnTrackMouseDown;
  std::function<void(int X)> OnTrackMouseUp;
  // Which: 0 start tag, 1 end tag; X in the widget's coordinates.
  std::function<void(int Which, int X)> OnTagMouseDown;
  std::function<void(int Which, int X)> OnTagMouseMove;
  std::function<void(int Which, int X)> OnTagMouseUp;

  QSize sizeHint() const override { return {500, 40}; }

protected:
  bool event(QEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

private:
  void UserPosition(int X);

  int FMax = 500;
  int FPosition = 0;
  int FSelStart = 0;
  int FSelEnd = 0;
  int FStartX = 10;
  int FEndX = 10;
  bool FTagsEnabled = false;
  // -1 none, 0/1 a tag, 2 the track.
  int FDragging = -1;
};

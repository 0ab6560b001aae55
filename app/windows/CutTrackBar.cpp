/*
 * Paints a position track with a selection and two tags, and turns mouse input into callbacks.
 * Positions are drawn one pixel per unit from X0(), so a value and its pixel differ by a fixed
 * offset. A press stores what it hit in FDragging, and moves and the release follow that value
 * until the left button comes up. Dragging the track changes FPosition here, while a tag drag is
 * only reported: the tag moves when the owner calls SetTagPixels.
 */
#include "CutTrackBar.h"

#include "CutSegments.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

TCutTrackBar::TCutTrackBar(QWidget* Parent) : QWidget(Parent)
{
  setObjectName("TrackBarPos");
  setFocusPolicy(Qt::ClickFocus);
  setMouseTracking(false);
}

void TCutTrackBar::SetMax(int Max)
{
  // Never below 0, because std::clamp needs an upper bound that is not under the lower one.
  FMax = std::max(0, Max);
  FPosition = std::clamp(FPosition, 0, FMax);
  update();
}

void TCutTrackBar::SetPosition(int P)
{
  P = std::clamp(P, 0, FMax);
  if (P != FPosition) {
    FPosition = P;
    update();
  }
}

// Both ends are cut to the present FMax, so a larger maximum has to be set before the selection
// that needs it.
void TCutTrackBar::SetSelection(int Start, int End)
{
  FSelStart = std::clamp(Start, 0, FMax);
  FSelEnd = std::clamp(End, 0, FMax);
  update();
}

void TCutTrackBar::SetTagPixels(int StartX, int EndX)
{
  FStartX = StartX;
  FEndX = EndX;
  update();
}

void TCutTrackBar::SetTagsEnabled(bool Enabled)
{
  FTagsEnabled = Enabled;
  update();
}

void TCutTrackBar::paintEvent(QPaintEvent*)
{
  QPainter P(this);
  P.setRenderHint(QPainter::Antialiasing, false);
  const int GrooveY = TrackTop + 10;
  const bool On = isEnabled();
  // Groove, then the selection over it.
  P.fillRect(QRect(X0(), GrooveY - 2, X1() - X0(), 5), QColor(36, 42, 50));
  // An empty or reversed selection draws nothing.
  if (FSelEnd > FSelStart)
    P.fillRect(QRect(X0() + FSelStart, GrooveY - 2, FSelEnd - FSelStart, 5),
               On ? QColor(50, 153, 204) : QColor(90, 110, 125));
  // Thumb.
  const int TX = X0() + FPosition;
  P.fillRect(QRect(TX - 3, GrooveY - 7, 7, 15), On ? Qt::white : QColor(146, 146, 146));
  // The tags: a flag pointing down at their pixel.
  auto DrawTag = [&](const QRect& R, int At, const QColor& C) {
    QPainterPath Path;
    Path.moveTo(At, R.bottom() + 1);
    Path.lineTo(At, R.top());
    // The start tag's pole stands 13 pixels inside its rectangle and its flag points left; the end
    // tag's stands 3 pixels inside and points right, so the flags face away from each other.
    Path.lineTo(At + (At == R.left() + 13 ? -10 : 10), R.top() + 5);
    Path.lineTo(At, R.top() + 10);
    P.setPen(QPen(C, 2));
    P.setBrush(C);
    P.drawPath(Path);
  };
  const QColor StartC = FTagsEnabled ? QColor(80, 200, 120) : QColor(110, 120, 130);
  const QColor EndC = FTagsEnabled ? QColor(230, 90, 70) : QColor(110, 120, 130);
  DrawTag(StartTagRect(), FStartX, StartC);
  DrawTag(EndTagRect(), FEndX, EndC);
}

void TCutTrackBar::UserPosition(int X)
{
  const int P = PositionFromMouse(X, X0(), FMax);
  if (P == FPosition)
    return;
  // Stored before the callback, so that OnChange already reads the new Position(). SetPosition
  // stays silent, so a handler may call it without a loop.
  FPosition = P;
  update();
  if (OnChange)
    OnChange(P);
}

void TCutTrackBar::mousePressEvent(QMouseEvent* Event)
{
  // A second press during a drag is ignored; the drag keeps its target until the release.
  if (Event->button() != Qt::LeftButton || FDragging >= 0)
    return;
  const QPoint Pt = Event->position().toPoint();
  if (FTagsEnabled) {
    // The tag in front (the end tag is drawn last) wins.
    for (int Which : {1, 0})
      if ((Which ? EndTagRect() : StartTagRect()).contains(Pt)) {
        FDragging = Which;
        if (OnTagMouseDown)
          OnTagMouseDown(Which, Pt.x());
        return;
      }
  }
  // Above the track only the tags react.
  if (Pt.y() < TrackTop)
    return;
  // OnTrackMouseDown comes before the first OnChange of the drag, then the thumb jumps to the
  // mouse.
  FDragging = 2;
  if (OnTrackMouseDown)
    OnTrackMouseDown();
  UserPosition(Pt.x());
}

void TCutTrackBar::mouseMoveEvent(QMouseEvent* Event)
{
  const int X = Event->position().toPoint().x();
  if (FDragging == 2)
    UserPosition(X);
  else if (FDragging >= 0 && OnTagMouseMove)
    OnTagMouseMove(FDragging, X);
}

void TCutTrackBar::mouseReleaseEvent(QMouseEvent* Event)
{
  if (Event->button() != Qt::LeftButton || FDragging < 0)
    return;
  const int Which = FDragging;
  // Cleared before the callback, so a handler that runs its own event loop leaves no stale drag
  // behind.
  FDragging = -1;
  const int X = Event->position().toPoint().x();
  if (Which == 2) {
    if (OnTrackMouseUp)
      OnTrackMouseUp(X);
  } else if (OnTagMouseUp)
    OnTagMouseUp(Which, X);
}

void TCutTrackBar::keyPressEvent(QKeyEvent* Event)
{
  // The arrows would move the position without a preview.
  switch (Event->key()) {
  case Qt::Key_Left:
  case Qt::Key_Right:
  case Qt::Key_Up:
  case Qt::Key_Down:
    // Accepted, so the key does not go on to the parent widget either.
    Event->accept();
    return;
  default:
    QWidget::keyPressEvent(Event);
  }
}

QString TCutTrackBar::HintAt(QPoint P) const
{
  // The tag in front, as a press takes it.
  if (EndTagRect().contains(P))
    return QStringLiteral("Drag to set end tag");
  if (StartTagRect().contains(P))
    return QStringLiteral("Drag to set start tag");
  return {};
}

bool TCutTrackBar::event(QEvent* Event)
{
  if (Event->type() == QEvent::ToolTip) {
    const auto* Help = static_cast<QHelpEvent*>(Event);
    const QString Hint = HintAt(Help->pos());
    // Passing the tag's rectangle to showText makes the hint vanish once the mouse leaves that
    // tag.
    if (Hint.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(Help->globalPos(), Hint, this,
                         EndTagRect().contains(Help->pos()) ? EndTagRect() : StartTagRect());
    return true;
  }
  return QWidget::event(Event);
}

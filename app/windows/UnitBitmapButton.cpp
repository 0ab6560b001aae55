/*
 * Draws a button from an up picture, a hot picture and a caption, and reports the mouse entering
 * and leaving. Place works out both rectangles afresh from the picture, the caption place and the
 * present size; paintEvent and CaptionRect share it, so the reported place is the one drawn. The
 * mouse events set FHot, from which CurrentPicture picks the image.
 */
#include "UnitBitmapButton.h"

#include "UnitMessage.h"
#include "UnitRapidtrimFunction.h"

#include <QEnterEvent>
#include <QPainter>

TBitmapButton::TBitmapButton(QWidget* Parent, const QString& Name, const QString& Caption) : QAbstractButton(Parent)
{
  if (!Name.isEmpty())
    setObjectName(Name);
  setText(Caption);
  setCursor(Qt::PointingHandCursor);
  // A click leaves the keyboard focus with the widget that has it.
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

void TBitmapButton::SetPictures(const std::string& Up, const std::string& Hot)
{
  QImage U, H;
  LoadResourceBitmap(U, Up);
  LoadResourceBitmap(H, Hot);
  // Stored only after both have loaded, so a missing resource leaves the old pair in place.
  SetPictureImages(U, H);
}

void TBitmapButton::SetPictureImages(const QImage& Up, const QImage& Hot)
{
  FUp = Up;
  FHotPicture = Hot;
  update();
}

void TBitmapButton::SetPicturesFrom(const TBitmapButton& Other)
{
  // QImage shares its pixel data, so this makes no second copy of the pictures.
  SetPictureImages(Other.FUp, Other.FHotPicture);
}

void TBitmapButton::SetCaptionPlace(TCaptionPlace Place)
{
  FPlace = Place;
  update();
}

const QImage& TBitmapButton::CurrentPicture() const
{
  // A button without a hot picture keeps showing the up one under the mouse.
  return FHot && isEnabled() && !FHotPicture.isNull() ? FHotPicture : FUp;
}

QSize TBitmapButton::sizeHint() const
{
  // Measured on the up picture, so hovering never changes the hint.
  QSize S = FUp.isNull() ? QSize(24, 24) : FUp.size();
  if (FPlace == TCaptionPlace::Below && !text().isEmpty())
    S.rheight() += fontMetrics().height() + 4;
  return S;
}

namespace {
// The smallest picture worth showing above a caption.
constexpr int MinPictureBelow = 24;
} // namespace

void TBitmapButton::Place(QRect& PictureRect, QRect& TextRect) const
{
  const QImage& Pic = CurrentPicture();
  PictureRect = QRect();
  // Without a picture the caption gets the whole button.
  TextRect = rect();
  if (Pic.isNull())
    return;
  if (FPlace == TCaptionPlace::Below && !text().isEmpty()) {
    const int TextHeight = fontMetrics().height() + 4;
    // A picture taller than the room above the caption is shrunk, so that
    // the caption never covers it.
    QSize Size = Pic.size();
    if (Size.height() + TextHeight > height())
      Size = Size.scaled(width(), std::max(1, height() - TextHeight), Qt::KeepAspectRatio);
    // A 30 high button with 20 for text would shrink an 80 pixel picture to 10, so it goes beside
    // the caption. A picture that was below 24 from the start stays above.
    if (Size.height() < MinPictureBelow && Pic.height() >= MinPictureBelow) {
      // A flat button leaves no room above its caption: the picture goes
      // to the caption's left, as tall as the button.
      const int TextWidth = fontMetrics().horizontalAdvance(text()) + 2;
      const int Side = std::max(1, std::min(height() - 4, width() - 6 - TextWidth));
      Size = Pic.size().scaled(Side, Side, Qt::KeepAspectRatio);
      // Picture, gap and caption are centred as one group: in a width of 120, a 26 wide picture
      // and 50 of text start at 20, and the text at 50.
      const int Left = std::max(0, (width() - Size.width() - 4 - TextWidth) / 2);
      PictureRect = QRect(QPoint(Left, (height() - Size.height()) / 2), Size);
      TextRect = QRect(Left + Size.width() + 4, 0, TextWidth, height());
    } else {
      // In a 120 high button an 80 pixel picture with 20 of text starts at 10 and the caption at
      // 90.
      const int Top = std::max(0, (height() - Size.height() - TextHeight) / 2);
      PictureRect = QRect(QPoint((width() - Size.width()) / 2, Top), Size);
      TextRect = QRect(0, Top + Size.height(), width(), TextHeight);
    }
  } else if (Pic.size() == size() || (FPlace == TCaptionPlace::Over && !text().isEmpty())) {
    // Caption buttons: the picture fills the button.
    PictureRect = rect();
  } else {
    // Only a button without a caption gets here; its picture keeps its own size.
    PictureRect = QRect(QPoint((width() - Pic.width()) / 2, (height() - Pic.height()) / 2), Pic.size());
  }
}

QRect TBitmapButton::CaptionRect() const
{
  QRect Picture, Text;
  Place(Picture, Text);
  return Text;
}

void TBitmapButton::paintEvent(QPaintEvent*)
{
  QPainter P(this);
  QRect PictureRect, TextRect;
  Place(PictureRect, TextRect);
  if (!PictureRect.isNull())
    P.drawImage(PictureRect, CurrentPicture());
  if (!text().isEmpty()) {
    P.setPen(isEnabled() ? palette().color(QPalette::ButtonText) : QColor(160, 160, 160));
    P.drawText(TextRect, Qt::AlignCenter | Qt::TextWordWrap, text());
  }
}

void TBitmapButton::enterEvent(QEnterEvent* Event)
{
  FHot = true;
  update();
  QAbstractButton::enterEvent(Event);
  // Called last, when IsHot() already gives the new state.
  if (OnMouseEnter)
    Guarded(window(), OnMouseEnter);
}

void TBitmapButton::leaveEvent(QEvent* Event)
{
  FHot = false;
  update();
  QAbstractButton::leaveEvent(Event);
  if (OnMouseLeave)
    Guarded(window(), OnMouseLeave);
}

void TBitmapButton::changeEvent(QEvent* Event)
{
  // Both the picture and the caption colour depend on isEnabled().
  if (Event->type() == QEvent::EnabledChange)
    update();
  QAbstractButton::changeEvent(Event);
}

// The two-picture bitmap button of the skinned windows: the up picture, the
// hot picture while the mouse is over it, the up picture when disabled; the
// caption drawn over the picture, under it, or beside it on a flat button.
#pragma once

#include <QAbstractButton>
#include <QImage>

#include <functional>
#include <string>

class TBitmapButton : public QAbstractButton {
public:
  enum class TCaptionPlace { Over, Below };

  explicit TBitmapButton(QWidget* Parent, const QString& Name = {}, const QString& Caption = {});

  // Pictures from the program's resources (LoadResourceBitmap); throws when
  // one is missing.
  void SetPictures(const std::string& Up, const std::string& Hot);
  void SetPictureImages(const QImage& Up, const QImage& Hot);
  // Another button's pictures.
  void SetPicturesFrom(const TBitmapButton& Other);
  void SetCaptionPlace(TCaptionPlace Place);

  // The picture on show now.
  const QImage& CurrentPicture() const;
  bool IsHot() const { return FHot; }
  const QImage& UpPicture() const { return FUp; }
  const QImage& HotPicture() const { return FHotPicture; }

  std::function<void()> OnMouseEnter;
  std::function<void()> OnMouseLeave;

  QSize sizeHint() const override;
  // Where the caption is drawn (centred, wrapped at word ends).
  QRect CaptionRect() const;

protected:
  void paintEvent(QPaintEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void changeEvent(QEvent* Event) override;

private:
  // The picture's place (null without a picture) and the caption's.
  void Place(QRect& PictureRect, QRect& TextRect) const;
  QImage FUp;
  QImage FHotPicture;
  bool FHot = false;
  TCaptionPlace FPlace = TCaptionPlace::Over;
};

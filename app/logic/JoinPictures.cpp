/*
 * Turns decoded video pictures into square thumbnails and writes captured ones to disk;
 * DrawThumbnail passes its decoded picture, or a null one, to MakeJoinThumbnail, which paints it
 * over black.
 */
#include "JoinPictures.h"

#include "Bitmap.h"
#include "FFDecode.h"
#include "UnitJoinList.h"

#include <QPainter>

QImage MakeJoinThumbnail(const QImage& Picture, int Size)
{
  QImage Thumb(Size, Size, QImage::Format_RGB32);
  Thumb.fill(Qt::black);
  // A null picture has no size to fit, so the plain square is the answer.
  if (Picture.isNull())
    return Thumb;
  const TThumbPlace P = JoinThumbPlace(Size, Size, Picture.width(), Picture.height());
  QPainter Painter(&Thumb);
  Painter.setRenderHint(QPainter::SmoothPixmapTransform);
  Painter.drawImage(QRect(P.X, P.Y, P.Width, P.Height), Picture);
  return Thumb;
}

QImage DrawThumbnail(TZAVidivir& Decoder, int Size)
{
  QImage Picture;
  try {
    TBitmap Bitmap;
    // Conversion runs only after a successful decode; otherwise Picture stays null.
    if (Decoder.Decode() && Decoder.PictureToBitmap(Bitmap))
      Picture = BitmapToImage(Bitmap);
  } catch (const std::exception&) {
    // A picture that does not decode leaves the thumbnail black.
  }
  return MakeJoinThumbnail(Picture, Size);
}

bool SaveCapture(const QImage& Picture, const std::string& Path, bool Jpeg)
{
  return !Picture.isNull() && Picture.save(QString::fromStdString(Path), Jpeg ? "JPG" : "BMP");
}

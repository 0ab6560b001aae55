#include "BitmapImage.h"

#include "Bitmap.h"

QImage BitmapToImage(const TBitmap& Bitmap)
{
  if (Bitmap.Empty() || !Bitmap.Bits())
    return QImage();
  const int W = Bitmap.Width();
  const int H = Bitmap.Height();
  const uchar* Bits = Bitmap.Bits();
  const qsizetype Stride = Bitmap.Stride();
  switch (Bitmap.PixelFormat()) {
  case pf32bit: // B, G, R, A bytes are Qt's 0xAARRGGBB words on little-endian machines
    return QImage(Bits, W, H, Stride, QImage::Format_RGB32).copy();
  case pf24bit:
    return QImage(Bits, W, H, Stride, QImage::Format_BGR888).convertToFormat(QImage::Format_RGB32);
  case pf16bit: // blue in the high bits: Qt's 5-6-5 with red and blue swapped
    return QImage(Bits, W, H, Stride, QImage::Format_RGB16).rgbSwapped().convertToFormat(QImage::Format_RGB32);
  case pf15bit:
    return QImage(Bits, W, H, Stride, QImage::Format_RGB555).rgbSwapped().convertToFormat(QImage::Format_RGB32);
  case pf8bit: {
    QImage Image(W, H, QImage::Format_RGB32);
    for (int Y = 0; Y < H; ++Y) {
      const uint8_t* Src = Bitmap.ScanLine(Y);
      auto* Dst = reinterpret_cast<QRgb*>(Image.scanLine(Y));
      for (int X = 0; X < W; ++X) {
        const unsigned V = Src[X]; // (msb) 2 blue, 3 green, 3 red (lsb)
        const int R = int(V & 7) * 255 / 7;
        const int G = int((V >> 3) & 7) * 255 / 7;
        const int B = int(V >> 6) * 255 / 3;
        Dst[X] = qRgb(R, G, B);
      }
    }
    return Image;
  }
  }
  return QImage();
}

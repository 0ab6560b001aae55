/*
 * Computes a window's shadow directly on 32-bit pixels. BuildShadowPicture drives the rest: it
 * paints a white box, has BlurBitmap soften it in three BlurPass runs, blacks the box out again
 * and lets PaintShadow turn the remaining brightness into colour and alpha. ShadowGeometry grows
 * the form's frame by the same ShadowMargin, so the picture fits that rectangle pixel for pixel.
 */
#include "UnitShadowPixels.h"

#include <algorithm>
#include <array>

namespace {

using TTable = std::array<std::array<uint8_t, 256>, 256>;

const TTable& Table()
{
  static const TTable T = [] {
    TTable R{};
    for (int I = 0; I < 256; ++I)
      for (int J = 0; J < 256; ++J)
        R[I][J] = uint8_t(I * J / 255);
    return R;
  }();
  return T;
}

} // namespace

uint8_t AlphaTable(uint8_t I, uint8_t J)
{
  return Table()[I][J];
}

void BlurPass(QImage& Bitmap, int D)
{
  Q_ASSERT(Bitmap.format() == QImage::Format_ARGB32);
  const int W = Bitmap.width(), H = Bitmap.height();
  if (W <= 0 || H <= 0)
    return;
  auto Px = [&](int X, int Y) -> QRgb {
    X = std::clamp(X, 0, W - 1);
    Y = std::clamp(Y, 0, H - 1);
    return reinterpret_cast<const QRgb*>(Bitmap.constScanLine(Y))[X];
  };
  for (int Y = 0; Y < H; ++Y) {
    for (int X = 0; X < W; ++X) {
      // In pass 1 the pixel diagonally outside the box's top left corner has one white neighbour
      // and three black ones, so its channels become 255 >> 2 = 63.
      const QRgb A = Px(X - D, Y - D), B = Px(X + D, Y - D), C = Px(X - D, Y + D), E = Px(X + D, Y + D);
      const int R = (qRed(A) + qRed(B) + qRed(C) + qRed(E)) >> 2;
      const int G = (qGreen(A) + qGreen(B) + qGreen(C) + qGreen(E)) >> 2;
      const int Bl = (qBlue(A) + qBlue(B) + qBlue(C) + qBlue(E)) >> 2;
      QRgb* Row = reinterpret_cast<QRgb*>(Bitmap.scanLine(Y));
      Row[X] = qRgba(R, G, Bl, qAlpha(Row[X]));
    }
  }
}

void BlurBitmap(QImage& Bitmap)
{
  for (int D : {1, 2, 3})
    BlurPass(Bitmap, D);
}

void PaintShadow(QImage& Bitmap, QRgb Colour, bool TakeAlpha)
{
  Q_ASSERT(Bitmap.format() == QImage::Format_ARGB32);
  const uint8_t CR = uint8_t(qRed(Colour)), CG = uint8_t(qGreen(Colour)), CB = uint8_t(qBlue(Colour));
  for (int Y = 0; Y < Bitmap.height(); ++Y) {
    QRgb* Row = reinterpret_cast<QRgb*>(Bitmap.scanLine(Y));
    for (int X = 0; X < Bitmap.width(); ++X) {
      // The blurred picture is grey, so its blue byte is its brightness. It must be read before
      // the pixel is overwritten: blue 63 with a colour channel of 200 gives alpha 63 and 200 * 63
      // / 255 = 49.
      const uint8_t Alpha = uint8_t(TakeAlpha ? qBlue(Row[X]) : qAlpha(Row[X]));
      Row[X] = qRgba(AlphaTable(CR, Alpha), AlphaTable(CG, Alpha), AlphaTable(CB, Alpha), Alpha);
    }
  }
}

QRect ShadowGeometry(const QRect& FormFrame)
{
  return FormFrame.adjusted(-ShadowMargin, -ShadowMargin, ShadowMargin, ShadowMargin);
}

QImage BuildShadowPicture(int FormWidth, int FormHeight, QRgb Colour)
{
  // A 100 x 50 form gives a 132 x 82 picture with the form's box at (16, 16).
  QImage Bitmap(std::max(FormWidth, 0) + 2 * ShadowMargin, std::max(FormHeight, 0) + 2 * ShadowMargin,
                QImage::Format_ARGB32);
  Bitmap.fill(qRgba(0, 0, 0, 0));
  const QRect Box = QRect(ShadowMargin, ShadowMargin, FormWidth, FormHeight) & Bitmap.rect();
  // Raw pixels: a painter would premultiply the transparent white away.
  auto Fill = [&](QRgb Value) {
    for (int Y = Box.top(); Y <= Box.bottom(); ++Y)
      std::fill_n(reinterpret_cast<QRgb*>(Bitmap.scanLine(Y)) + Box.left(), Box.width(), Value);
  };
  Fill(qRgba(255, 255, 255, 0));
  BlurBitmap(Bitmap);
  Fill(qRgba(0, 0, 0, 0));
  PaintShadow(Bitmap, Colour, true);
  return Bitmap;
}

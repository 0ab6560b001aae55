// The drop shadow's pixel work.
#include "UnitShadowPixels.h"

#include <gtest/gtest.h>

namespace {

TEST(ShadowPixels, AlphaTableMultipliesBytes)
{
  struct {
    int I, J, Expected;
  } const Cases[] = {{255, 128, 128}, {128, 255, 128}, {0, 200, 0}, {255, 255, 255}, {100, 100, 39}, {1, 254, 0}};
  for (const auto& C : Cases)
    EXPECT_EQ(AlphaTable(uint8_t(C.I), uint8_t(C.J)), C.Expected) << C.I << " x " << C.J;
}

QImage Grey(const std::vector<std::vector<int>>& Rows, int Alpha = 255)
{
  QImage Image(int(Rows[0].size()), int(Rows.size()), QImage::Format_ARGB32);
  for (int Y = 0; Y < Image.height(); ++Y)
    for (int X = 0; X < Image.width(); ++X)
      Image.setPixel(X, Y, qRgba(Rows[Y][X], Rows[Y][X], Rows[Y][X], Alpha));
  return Image;
}

TEST(ShadowPixels, BlurPassWorksInPlaceFromTheTopLeft)
{
  QImage Image = Grey({{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, 77);
  BlurPass(Image, 1);
  // Row 1 takes a quarter of the centre on its diagonals; row 2 then reads
  // the already blurred row 1 (15 = 63 / 4 at the clamped left edge, 31 =
  // (63 + 63) / 4 in the centre), and so on down.
  const int Expected[5][5] = {
      {0, 0, 0, 0, 0}, {0, 63, 0, 63, 0}, {15, 0, 31, 0, 15}, {3, 11, 0, 11, 3}, {3, 1, 5, 2, 4}};
  for (int Y = 0; Y < 5; ++Y)
    for (int X = 0; X < 5; ++X) {
      const QRgb P = Image.pixel(X, Y);
      EXPECT_EQ(qBlue(P), Expected[Y][X]) << X << "," << Y;
      EXPECT_EQ(qRed(P), Expected[Y][X]) << X << "," << Y;
      EXPECT_EQ(qAlpha(P), 77) << "alpha is left alone";
    }
}

TEST(ShadowPixels, PaintShadowTakesAlphaFromBlueAndPremultiplies)
{
  QImage Image = Grey({{0, 128, 255}}, 0);
  PaintShadow(Image, qRgb(255, 100, 0), true);
  EXPECT_EQ(Image.pixel(0, 0), qRgba(0, 0, 0, 0));
  EXPECT_EQ(Image.pixel(1, 0), qRgba(128, 50, 0, 128));
  EXPECT_EQ(Image.pixel(2, 0), qRgba(255, 100, 0, 255));
  // A new colour keeps the alpha.
  PaintShadow(Image, qRgb(0, 0, 255), false);
  EXPECT_EQ(Image.pixel(1, 0), qRgba(0, 0, 128, 128));
}

TEST(ShadowPixels, PictureIsTransparentUnderTheFormWithASoftRim)
{
  const QRect Shadow = ShadowGeometry(QRect(100, 50, 932, 535));
  EXPECT_EQ(Shadow, QRect(84, 34, 964, 567));

  const QImage Picture = BuildShadowPicture(60, 40, qRgb(0, 0, 0));
  ASSERT_EQ(Picture.size(), QSize(92, 72));
  // Under the form and far outside it nothing shows.
  EXPECT_EQ(qAlpha(Picture.pixel(46, 36)), 0);
  EXPECT_EQ(qAlpha(Picture.pixel(0, 0)), 0);
  // The rim next to the form's edge is darker than further out.
  const int Near = qAlpha(Picture.pixel(15, 36));
  const int Far = qAlpha(Picture.pixel(11, 36));
  EXPECT_GT(Near, 0);
  EXPECT_GT(Near, Far);
  // Black: premultiplied colour stays 0.
  EXPECT_EQ(qRed(Picture.pixel(15, 36)), 0);
}

} // namespace

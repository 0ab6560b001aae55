// The built-in skin pictures and the nine-piece window skin.
#include "UnitRapidtrimFunction.h"

#include "QtTestApp.h"

#include <gtest/gtest.h>

#include <QImage>

#include <stdexcept>

namespace {

// Checks the pictures built into the program and the drawing of a window background from a small
// skin picture. Pictures are loaded by name, and a button's highlighted form has the same name
// with "H" added. The drawing is tested on a made-up skin with known colours and then on the real
// "Face" picture, by comparing single pixels with the place in the skin they should come from.
TEST(SkinTest, EveryNamedPictureIsBuiltIn)
{
  QtTestApp();
  for (const char* Name : {"Face", "BtnMenu", "BtnFolder", "BtnHelp", "BtnMin", "BtnClose", "BtnOption", "Btn110",
                           "Btn180", "BtnOpen24", "BtnAdd24", "BtnAdd30", "BtnDel30", "BtnDelAll30", "BtnOpen80",
                           "BtnCut80", "BtnJoin80", "BtnPlay18", "BtnPause18", "BtnStop18", "BtnSound18",
                           "BtnSoundx18", "BtnCapture18"}) {
    QImage Normal, Hot;
    LoadResourceBitmap(Normal, Name);
    EXPECT_FALSE(Normal.isNull()) << Name;
    // Face is the window background and is not checked for a highlighted form.
    if (std::string(Name) == "Face")
      continue;
    LoadResourceBitmap(Hot, std::string(Name) + "H");
    // The two forms must match in size but differ in content.
    EXPECT_EQ(Hot.size(), Normal.size()) << Name;
    EXPECT_NE(Hot, Normal) << Name;
  }
  QImage Missing;
  EXPECT_THROW(LoadResourceBitmap(Missing, "NoSuchPicture"), std::runtime_error);
  EXPECT_THROW(DrawSkinFrame(Missing, 100, 100, "NoSuchPicture"), std::runtime_error);
}

// A skin whose nine pieces each have their own colour, so that every piece
// of the drawing shows where it came from.
TEST(SkinTest, NinePieces)
{
  QtTestApp();
  // Lower case is the skin's size; upper case, further down, is the size of the drawing.
  const int w = 120, h = 140;
  QImage Skin(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // For a width of 120 the columns split at 20, 40, 80 and 100. Red gives the column and green
      // the row, so pixel (50, 60) has red 100 and green 100.
      const int Col = x < 20 ? 0 : x < 40 ? 1 : x < w - 40 ? 2 : x < w - 20 ? 3 : 4;
      const int Row = y < 40 ? 0 : y < h - 20 ? 1 : 2;
      Skin.setPixel(x, y, qRgb(Col * 50, Row * 100, 7));
    }
  const int W = 500, H = 300;
  const QImage Image = DrawSkinPicture(Skin, W, H);
  ASSERT_EQ(Image.size(), QSize(W, H));
  auto At = [&](int x, int y) { return Image.pixel(x, y); };
  EXPECT_EQ(At(0, 0), Skin.pixel(0, 0));              // top-left corner
  EXPECT_EQ(At(39, 39), Skin.pixel(39, 39));
  EXPECT_EQ(At(W - 1, 0), Skin.pixel(w - 1, 0));      // top-right corner
  // Column W - 40 is 460 in the drawing and 80 in the skin: the corner keeps its distance from the
  // right edge and is not stretched.
  EXPECT_EQ(At(W - 40, 39), Skin.pixel(w - 40, 39));
  EXPECT_EQ(At(W / 2, 20), Skin.pixel(50, 20));       // top edge from the skin's columns 41-60
  EXPECT_EQ(At(0, H - 1), Skin.pixel(0, h - 1));      // bottom corners
  EXPECT_EQ(At(W - 1, H - 1), Skin.pixel(w - 1, h - 1));
  EXPECT_EQ(At(10, H / 2), Skin.pixel(10, 60));       // left and right edges
  EXPECT_EQ(At(W - 10, H / 2), Skin.pixel(w - 10, 60));
  EXPECT_EQ(At(W / 2, H - 10), Skin.pixel(60, h - 10)); // bottom edge
  // Only green is compared, so the centre must come from the middle row, while its column is left
  // open.
  EXPECT_EQ(qGreen(At(W / 2, H / 2)), 100);          // centre
}

TEST(SkinTest, DrawSkinFrameSizesThePicture)
{
  QtTestApp();
  QImage Image;
  DrawSkinFrame(Image, 932, 535, "Face");
  EXPECT_EQ(Image.size(), QSize(932, 535));
  QImage Face;
  LoadResourceBitmap(Face, "Face");
  EXPECT_EQ(Image.pixel(0, 0), Face.pixel(0, 0));
  EXPECT_EQ(Image.pixel(931, 534), Face.pixel(Face.width() - 1, Face.height() - 1));
}

} // namespace

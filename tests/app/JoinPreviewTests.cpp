// The joiner's preview bar, texts and restart, and its pictures.
#include "JoinPictures.h"
#include "JoinPreview.h"

#include "Bitmap.h"

#include <gtest/gtest.h>

#include <QColor>

#include <limits>

namespace {

TEST(JoinPreview, BarFromClick)
{
  struct {
    int X, Want;
  } Cases[] = {{0, 0}, {8, 0}, {9, 1}, {258, 250}, {507, 499}, {508, 500}, {600, 500}};
  for (const auto& C : Cases)
    EXPECT_EQ(TrackBarPosFromX(C.X, 516, 500), C.Want) << C.X;
  EXPECT_EQ(TrackBarPosFromX(5, 10, 500), 0); // a bar too narrow to click in
}

TEST(JoinPreview, BarFromPositionAndBack)
{
  EXPECT_EQ(TrackBarFromPosition(5000000, 10000000, 500), 250);
  EXPECT_EQ(TrackBarFromPosition(-3, 10000000, 500), 0);
  EXPECT_EQ(TrackBarFromPosition(20000000, 10000000, 500), 500);
  EXPECT_EQ(TrackBarFromPosition(5, 0, 500), 0);
  EXPECT_EQ(SeekPositionForBar(250, 500, 10000000), 5000000);
  EXPECT_EQ(SeekPositionForBar(500, 500, 1234567), 1234567);
  EXPECT_EQ(SeekPositionForBar(10, 500, 0), -1);
}

// A language file may give the bar any maximum; the position then still
// lands on the bar, past 71.6 minutes too (2^32 microseconds).
TEST(JoinPreview, BarFromPositionWithAnyMaximum)
{
  constexpr int Top = std::numeric_limits<int>::max();
  constexpr int Bottom = std::numeric_limits<int>::min();
  constexpr int64_t Hours2 = 7200000000;
  struct {
    int64_t V, Duration;
    int Max, Want;
  } Cases[] = {
      {Hours2 / 2, Hours2, Top, Top / 2},
      {5000000000, 6000000000, Top, 1789569705},
      {Hours2, Hours2, Top, Top},
      {std::numeric_limits<int64_t>::max(), 1, Top, Top},
      {std::numeric_limits<int64_t>::max(), Hours2, Top, Top},
      {5000000000, 6000000000, Bottom, -1789569706},
      {std::numeric_limits<int64_t>::max(), 1, Bottom, Bottom},
      {Hours2 / 2, Hours2, -500, -250},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TrackBarFromPosition(C.V, C.Duration, C.Max), C.Want) << C.V << " " << C.Duration << " " << C.Max;
}

TEST(JoinPreview, PositionTexts)
{
  // The time texts carry their 5 ms lead; byte counts group every three
  // digits, the first group too.
  EXPECT_EQ(PreviewPositionText(-5000, 2000000, false), "00:00:00.000 / 00:00:02.005");
  EXPECT_EQ(PreviewPositionText(1234567, 7654321, true), "001,234,567 / 007,654,321");
}

TEST(JoinPreview, PlayAtTheEndRestarts)
{
  struct {
    int64_t Position, Duration;
    int Rate;
    bool Want;
  } Cases[] = {
      {10000000, 10000000, 25, true},  {9920000, 10000000, 25, true}, {9900000, 10000000, 25, false},
      {5000000, 10000000, 25, false},  {9960000, 10000000, 50, true}, {9900000, 10000000, 0, false},
      {9950000, 10000000, 0, true}, // an unknown rate divides by nothing
  };
  for (const auto& C : Cases)
    EXPECT_EQ(PlayRestartsFromStart(C.Position, C.Duration, C.Rate), C.Want) << C.Position << " " << C.Rate;
}

TEST(JoinPictures, BitmapAndThumbnail)
{
  TBitmap B;
  B.SetPixelFormat(pf24bit);
  B.SetSize(8, 4);
  for (int Y = 0; Y < 4; ++Y)
    for (int X = 0; X < 8; ++X) {
      uint8_t* P = B.ScanLine(Y) + X * 3;
      P[0] = 255; // blue
      P[1] = 0;
      P[2] = uint8_t(X * 30); // red grows to the right
    }
  const QImage I = BitmapToImage(B);
  ASSERT_EQ(I.size(), QSize(8, 4));
  EXPECT_EQ(QColor(I.pixel(7, 0)), QColor(210, 0, 255));

  // A 640x360 white picture: fitted to 74x42 at y 8, black around it and in
  // the bottom 15 rows.
  QImage White(640, 360, QImage::Format_RGB32);
  White.fill(Qt::white);
  const QImage T = MakeJoinThumbnail(White, 74);
  ASSERT_EQ(T.size(), QSize(74, 74));
  EXPECT_EQ(QColor(T.pixel(37, 4)), QColor(Qt::black));
  EXPECT_EQ(QColor(T.pixel(37, 30)), QColor(Qt::white));
  EXPECT_EQ(QColor(T.pixel(37, 65)), QColor(Qt::black));
  EXPECT_EQ(QColor(MakeJoinThumbnail(QImage(), 74).pixel(37, 30)), QColor(Qt::black));
}

} // namespace

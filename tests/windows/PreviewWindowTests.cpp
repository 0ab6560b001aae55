// The preview window of a running task, reached through the factory the
// program registers.
#include "ModalTestSupport.h"
#include "WindowTestSupport.h"

#include "Bitmap.h"
#include "BitmapImage.h"
#include "FFUtils.h"
#include "Preview.h"
#include "UnitPreviewer.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

class PreviewWindowTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    WindowTestApp();
    RegisterPreviewWindow();
  }
  void TearDown() override { SetPreviewWindowFactory(nullptr); }

  // Left half blue, right half red, in the layout the converter writes.
  static TBitmap TwoColours(int W, int H, TPixelFormat Format)
  {
    TBitmap B;
    B.SetPixelFormat(Format);
    B.SetSize(W, H);
    for (int Y = 0; Y < H; ++Y) {
      uint8_t* Row = B.ScanLine(Y);
      for (int X = 0; X < W; ++X) {
        const bool Left = X < W / 2;
        switch (Format) {
        case pf32bit: {
          const uint8_t P[4] = {uint8_t(Left ? 255 : 0), 0, uint8_t(Left ? 0 : 255), 255};
          std::memcpy(Row + 4 * X, P, 4);
          break;
        }
        case pf24bit: {
          const uint8_t P[3] = {uint8_t(Left ? 255 : 0), 0, uint8_t(Left ? 0 : 255)};
          std::memcpy(Row + 3 * X, P, 3);
          break;
        }
        case pf16bit: { // (msb) 5 blue, 6 green, 5 red
          const uint16_t V = Left ? uint16_t(0x1f << 11) : uint16_t(0x1f);
          std::memcpy(Row + 2 * X, &V, 2);
          break;
        }
        case pf15bit: { // (msb) 1 unused, 5 blue, 5 green, 5 red
          const uint16_t V = Left ? uint16_t(0x1f << 10) : uint16_t(0x1f);
          std::memcpy(Row + 2 * X, &V, 2);
          break;
        }
        case pf8bit: // (msb) 2 blue, 3 green, 3 red
          Row[X] = Left ? 0xc0 : 0x07;
          break;
        }
      }
    }
    return B;
  }
};

TEST_F(PreviewWindowTest, BitmapsOfEveryDepthBecomeTheSameColours)
{
  for (TPixelFormat F : {pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
    const QImage I = BitmapToImage(TwoColours(8, 2, F));
    ASSERT_EQ(I.size(), QSize(8, 2)) << F;
    EXPECT_EQ(I.pixel(0, 1), qRgb(0, 0, 255)) << F;
    EXPECT_EQ(I.pixel(7, 0), qRgb(255, 0, 0)) << F;
  }
  EXPECT_TRUE(BitmapToImage(TBitmap()).isNull());
}

TEST_F(PreviewWindowTest, ShowsThePicturesWithTheirTimeUntilClosed)
{
  TPreviewer Previewer;
  TBitmap B = TwoColours(160, 90, pf32bit);
  ASSERT_TRUE(Previewer.Show(&B, 1, 3723456000LL)); // 1 h 2 min 3.456 s
  QWidget* W = FindShownWindow("PreviewerForm");
  ASSERT_NE(W, nullptr);
  EXPECT_EQ(W->size(), QSize(160, 90));
  EXPECT_TRUE(W->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ((W->windowFlags() & Qt::WindowType_Mask), Qt::Tool);
  // The caption is the engine's time text of the PTS.
  EXPECT_EQ(W->windowTitle().toStdString(), MicroSecondsToText(3723456000LL));
  EXPECT_TRUE(W->windowTitle().startsWith("01:02:03."));
  const QImage Shot = W->grab().toImage();
  EXPECT_EQ(Shot.pixel(10, 45), qRgb(0, 0, 255));
  EXPECT_EQ(Shot.pixel(150, 45), qRgb(255, 0, 0));

  // A picture from the encoder's thread is drawn on the main thread while
  // that thread waits.
  TBitmap Second = TwoColours(160, 90, pf24bit);
  bool Shown = false;
  std::atomic<bool> Done{false};
  std::thread Worker([&] {
    Shown = Previewer.Show(&Second, 2, 40000);
    Done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return Done.load(); }));
  Worker.join();
  EXPECT_TRUE(Shown);
  EXPECT_EQ(W->windowTitle().toStdString(), MicroSecondsToText(40000));

  // Closed by the user: no more pictures for this task.
  W->close();
  EXPECT_FALSE(Previewer.Show(&B, 3, 80000));
  EXPECT_FALSE(Previewer.Show(&B, 4, 120000));
}

TEST_F(PreviewWindowTest, WithoutARegisteredWindowNothingShows)
{
  SetPreviewWindowFactory(nullptr);
  TPreviewer Previewer;
  TBitmap B = TwoColours(16, 16, pf32bit);
  EXPECT_FALSE(Previewer.Show(&B, 1, 0));
  EXPECT_EQ(FindShownWindow("PreviewerForm"), nullptr);
}

} // namespace

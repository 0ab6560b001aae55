// The player's pictures and decoding end to end, read back from the
// renderer: colours and placement, bottom-up frames, rotation, the software
// renderer's crop, fast playback on the external clock, and streams whose
// picture size or channel count changes on the way.
#include "LogCollector.h"
#include "PlayerComponentSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<uint8_t, 3> RedYuv{81, 90, 240};

class TPlayerPictures : public ::testing::Test {
protected:
  TWatchdog Dog{std::chrono::seconds(240), "player picture test"};
  TFixtureFolder Folder;
};

bool IsRed(uint32_t Argb)
{
  const int R = (Argb >> 16) & 0xFF, G = (Argb >> 8) & 0xFF, B = Argb & 0xFF;
  return R > 180 && G < 90 && B < 90;
}

bool IsBlack(uint32_t Argb)
{
  const int R = (Argb >> 16) & 0xFF, G = (Argb >> 8) & 0xFF, B = Argb & 0xFF;
  return R < 30 && G < 30 && B < 30;
}

// A red picture fills E of the 640 x 480 display: red just inside each
// corner (InsetX columns in from the sides, two rows in from top and
// bottom) and black just outside where there is room (a band of two pixels
// for the scaler's blending).
void ExpectRedIn(const TPlayerHarness::TPixels& Px, const SDL_Rect& E, int InsetX)
{
  for (const auto& [X, Y] : std::vector<std::pair<int, int>>{{E.x + InsetX, E.y + 2},
                                                             {E.x + E.w - 1 - InsetX, E.y + 2},
                                                             {E.x + InsetX, E.y + E.h - 3},
                                                             {E.x + E.w - 1 - InsetX, E.y + E.h - 3}})
    EXPECT_TRUE(IsRed(Px.At(X, Y))) << X << "," << Y << ": " << std::hex << Px.At(X, Y);
  if (E.y >= 3) {
    EXPECT_TRUE(IsBlack(Px.At(320, E.y - 3))) << std::hex << Px.At(320, E.y - 3);
    EXPECT_TRUE(IsBlack(Px.At(320, E.y + E.h + 2))) << std::hex << Px.At(320, E.y + E.h + 2);
  }
}

// --- Colour and placement ----------------------------------------------------

struct TColourCase {
  const char* Name;
  int Width, Height;
  double Aspect;
  SDL_Rect Expected; // in a 640 x 480 display
};

void PrintTo(const TColourCase& C, std::ostream* Os) { *Os << C.Name; }

class TPictureColour : public TPlayerPictures, public ::testing::WithParamInterface<TColourCase> {};

TEST_P(TPictureColour, SolidRedFillsItsRectangleAndComesBackAsTheCurrentPicture)
{
  const TColourCase& C = GetParam();
  TPlayerHarness H;
  TBitmap* Bitmap = nullptr;
  int64_t Pts = 0;
  EXPECT_FALSE(H.P().GetCurrentPicture(Bitmap, Pts));
  TFixtureRecipe R = PlayerRecipe("red", 4.0, 25, false);
  R.Width = C.Width;
  R.Height = C.Height;
  R.SolidYuv = RedYuv;
  const fs::path File = Folder.Write(R);
  H.P().SetAspectRatio(C.Aspect);
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause -x 640 -y 480")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));

  TPlayerHarness::TPixels Px;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.ReadPixels(Px) && IsRed(Px.At(320, 240)); }, 30s))
      << std::hex << (Px.Data.empty() ? 0 : Px.At(320, 240));
  ASSERT_EQ(Px.Width, 640);
  ASSERT_EQ(Px.Height, 480);
  ExpectRedIn(Px, C.Expected, 2);

  ASSERT_TRUE(H.P().GetCurrentPicture(Bitmap, Pts));
  ASSERT_NE(Bitmap, nullptr);
  EXPECT_EQ(Bitmap->Width(), C.Width);
  EXPECT_EQ(Bitmap->Height(), C.Height);
  const int Bytes = TBitmap::BitsPerPixel(Bitmap->PixelFormat()) / 8;
  ASSERT_GE(Bytes, 3);
  const uint8_t* Centre = Bitmap->ScanLine(C.Height / 2) + (C.Width / 2) * Bytes;
  EXPECT_GT(Centre[2], 180); // B, G, R
  EXPECT_LT(Centre[1], 90);
  EXPECT_LT(Centre[0], 90);
  EXPECT_NEAR(static_cast<double>(Pts), static_cast<double>(H.P().Position.load()), 40000.0);
  // The same bitmap object every time.
  TBitmap* Again = nullptr;
  ASSERT_TRUE(H.P().GetCurrentPicture(Again, Pts));
  EXPECT_EQ(Again, Bitmap);
  H.P().Stop(true);
}

INSTANTIATE_TEST_SUITE_P(Cases, TPictureColour,
                         ::testing::Values(TColourCase{"FillsTheDisplay", 320, 240, 0, {0, 0, 640, 480}},
                                           TColourCase{"FullHdInVga", 1920, 1080, 0, {0, 60, 640, 360}},
                                           TColourCase{"ForcedTwoToOne", 1920, 1080, 2.0, {0, 80, 640, 320}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The flip filter hands on its frames bottom-up (negative line sizes)
// without copying them: the screen shows the pattern upside down.
void ExpectFlippedPatternShown(TFixtureFolder& Folder)
{
  TPlayerHarness H; // loads the libraries the fixture writer needs
  H.P().VideoFilters = "vflip";
  const fs::path File = Folder.Write(PlayerRecipe("pattern", 2.0, 25, false));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  auto FlippedBack = [&] {
    TPlayerHarness::TPixels Px;
    if (!H.ReadPixels(Px))
      return -2;
    std::vector<uint8_t> Luma(Px.Data.size());
    for (int Y = 0; Y < Px.Height; ++Y)
      for (int X = 0; X < Px.Width; ++X) {
        const uint32_t P = Px.At(X, Px.Height - 1 - Y);
        Luma[static_cast<size_t>(Y) * Px.Width + X] =
            static_cast<uint8_t>((((P >> 16) & 0xFF) * 299 + ((P >> 8) & 0xFF) * 587 + (P & 0xFF) * 114) / 1000);
      }
    return ReadFramePattern(Luma.data(), Px.Width, Px.Width, Px.Height);
  };
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return FlippedBack() == 0; }, 30s)) << FlippedBack();
  // Drawn upright the mirror image would not read.
  EXPECT_EQ(H.DisplayedFrame(), -1);
  H.P().Stop(true);
}

TEST_F(TPlayerPictures, BottomUpFrameDrawsItsTopRowAtTheTop)
{
  ExpectFlippedPatternShown(Folder);
}

// --- The software renderer: pictures scaled by the player ------------------------

// SDL reads the hint from the environment when the renderer is made.
struct TSoftwareRenderer {
  TSoftwareRenderer() { setenv("SDL_RENDER_DRIVER", "software", 1); }
  ~TSoftwareRenderer() { unsetenv("SDL_RENDER_DRIVER"); }
};

TEST_P(TPictureColour, SoftwareRendererDrawsTheSameRectangle)
{
  const TColourCase& C = GetParam();
  TSoftwareRenderer Software;
  TLogCollector Log;
  TLogCapture Capture(Log);
  TPlayerHarness H;
  TFixtureRecipe R = PlayerRecipe("red", 4.0, 25, false);
  R.Width = C.Width;
  R.Height = C.Height;
  R.SolidYuv = RedYuv;
  const fs::path File = Folder.Write(R);
  H.P().SetAspectRatio(C.Aspect);
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause -x 640 -y 480")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));
  TPlayerHarness::TPixels Px;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.ReadPixels(Px) && IsRed(Px.At(320, 240)); }, 30s))
      << std::hex << (Px.Data.empty() ? 0 : Px.At(320, 240));
  EXPECT_TRUE(Log.Contains("Current render driver: software"));
  ASSERT_EQ(Px.Width, 640);
  ASSERT_EQ(Px.Height, 480);
  // The crop of 16-aligned widths takes a column off each side.
  ExpectRedIn(Px, C.Expected, 3);
  // The current picture is the decoded one, not the one scaled for display
  // (cropped or not: a picture filtered before the renderer came is not).
  TBitmap* Bitmap = nullptr;
  int64_t Pts = 0;
  ASSERT_TRUE(H.P().GetCurrentPicture(Bitmap, Pts));
  EXPECT_TRUE(Bitmap->Width() == C.Width || Bitmap->Width() == C.Width - 2) << Bitmap->Width();
  EXPECT_EQ(Bitmap->Height(), C.Height);
  H.P().Stop(true);
}

TEST_F(TPlayerPictures, SoftwareRendererDrawsBottomUpFramesUpright)
{
  TSoftwareRenderer Software;
  ExpectFlippedPatternShown(Folder);
}

// --- Decoding: rotation and the software renderer's crop ------------------------

struct TSizeCase {
  const char* Name;
  std::function<TFixtureRecipe()> Recipe;
  const char* Options;
  bool SoftwareRenderer;
  int Width, Height; // of the pictures queued for display
};

void PrintTo(const TSizeCase& C, std::ostream* Os) { *Os << C.Name; }

class TPictureSize : public TPlayerPictures, public ::testing::WithParamInterface<TSizeCase> {};

TEST_P(TPictureSize, PicturesReachTheDisplayInThisSize)
{
  const TSizeCase& C = GetParam();
  // SDL reads the hint from the environment when the renderer is made.
  struct TRenderDriver {
    explicit TRenderDriver(bool Software)
    {
      if (Software)
        setenv("SDL_RENDER_DRIVER", "software", 1);
    }
    ~TRenderDriver() { unsetenv("SDL_RENDER_DRIVER"); }
  } Driver(C.SoftwareRenderer);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TPlayerHarness H;
  const fs::path File = Folder.Write(C.Recipe());
  ASSERT_TRUE(H.P().Open(File.string(), 0, C.Options)) << H.P().LastError();
  // Pictures filtered before a slow renderer came (the video thread waits
  // for it a second at most) may have the size without the crop; the
  // pictures after it have the renderer's.
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] { return H.P().FrameWidth == C.Width && H.P().FrameHeight == C.Height && H.DisplayedFrame() >= 0; }, 30s))
      << H.P().FrameWidth << "x" << H.P().FrameHeight << ", shown " << H.DisplayedFrame();
  EXPECT_EQ(Log.Contains("Current render driver: software"), C.SoftwareRenderer);
  H.P().Stop(true);
}

TFixtureRecipe SizedRecipe(int Width)
{
  TFixtureRecipe R = PlayerRecipe("sized", 10.0, 25, false);
  R.Width = Width;
  return R;
}

TFixtureRecipe RotatedRecipe()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264Rotated90);
  R.Seconds = 10.0;
  return R;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TPictureSize,
    ::testing::Values(
        TSizeCase{"Rotated", [] { return RotatedRecipe(); }, "", false, 240, 320},
        TSizeCase{"RotatedNoAutorotate", [] { return RotatedRecipe(); }, " -noautorotate", false, 320, 240},
        TSizeCase{"SoftwareSixteenAligned", [] { return SizedRecipe(640); }, "", true, 638, 240},
        TSizeCase{"SoftwareNotAligned", [] { return SizedRecipe(642); }, "", true, 642, 240},
        TSizeCase{"AcceleratedSixteenAligned", [] { return SizedRecipe(640); }, "", false, 640, 240}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- Fast preview --------------------------------------------------------------

TEST_F(TPlayerPictures, ThreeTimesSpeedOnTheExternalClockPlaysFourSecondsQuicklyInOrder)
{
  // Declared before the player: its play thread calls the draw hook. Each
  // picture is recorded as it is drawn, on the thread that draws it, so a
  // slow main thread misses none.
  std::mutex DrawnLock;
  std::vector<int> Drawn; // the pattern of each picture drawn, redraws once
  TPlayerHarness H;
  H.P().OnVideoRender = [&](TObject*) {
    // The entry on display is the play thread's own while it draws.
    TQueuedFrame* Vp = H.P().StreamState()->Pictq.PeekLast();
    int F = -1;
    {
      std::lock_guard L(Vp->FrameLock);
      F = ReadFramePattern(Vp->Frame.get());
    }
    std::lock_guard L(DrawnLock);
    if (Drawn.empty() || Drawn.back() != F)
      Drawn.push_back(F);
  };
  auto LastDrawn = [&] {
    std::lock_guard L(DrawnLock);
    return Drawn.empty() ? -1 : Drawn.back();
  };
  const fs::path File = Folder.Write(PlayerRecipe("ten", 10.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return LastDrawn() == 0; }, 30s)) << LastDrawn();
  // As the cutter's catch-up preview sets it.
  H.P().SetPlaybackSpeed(3.0);
  H.P().SetSyncType(2);
  const auto Start = std::chrono::steady_clock::now();
  H.P().TogglePause();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return LastDrawn() >= 100; }, 30s)) << LastDrawn();
  const auto Took = std::chrono::steady_clock::now() - Start;
  // About 1.3 s; slower under load, never faster than the clocks, which run
  // at the speed asked for (how fast a machine keeps up is a benchmark's).
  EXPECT_GT(Took, 800ms);
  {
    TStreamUse Use(H.P());
    ASSERT_TRUE(Use);
    EXPECT_EQ(Use->Extclk.Speed(), 3.0);
    EXPECT_EQ(Use->Vidclk.Speed(), 3.0);
  }
  H.P().Stop(true);
  // Every picture drawn is a later one than the picture before it.
  std::lock_guard L(DrawnLock);
  ASSERT_FALSE(Drawn.empty());
  EXPECT_EQ(Drawn.front(), 0);
  for (size_t I = 1; I < Drawn.size(); ++I)
    EXPECT_GT(Drawn[I], Drawn[I - 1]) << "at " << I;
  EXPECT_GE(Drawn.size(), 3u);
}

// --- Streams that change on the way ----------------------------------------------

// Two raw streams one after the other in one file.
fs::path Concatenate(TFixtureFolder& Folder, const TFixtureRecipe& First, const TFixtureRecipe& Second,
                     const std::string& Name)
{
  const fs::path A = Folder.Write(First, "first." + First.Extension);
  const fs::path B = Folder.Write(Second, "second." + Second.Extension);
  const fs::path Out = Folder / Name;
  std::ofstream O(Out, std::ios::binary);
  for (const fs::path& P : {A, B}) {
    std::ifstream I(P, std::ios::binary);
    O << I.rdbuf();
  }
  return Out;
}

TEST_F(TPlayerPictures, PictureSizeChangeIsLoggedAndPlaysOn)
{
  TFixtureRecipe Small = PlayerRecipe("small", 2.0, 25, false);
  Small.Format = "h264";
  Small.Extension = "h264";
  TFixtureRecipe Large = Small;
  Large.Width = 640;
  Large.Height = 480;
  TLogCollector Log;
  TLogCapture Capture(Log);
  TPlayerHarness H;
  const fs::path File = Concatenate(Folder, Small, Large, "changing.h264");
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        return Log.Contains("Video frame changed from size:320x240 format:yuv420p serial:1 to size:640x480 "
                            "format:yuv420p serial:1");
      },
      60s));
  // The large pictures are shown (the pattern restarts with them).
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] { return H.P().FrameWidth == 640 && H.DisplayedFrame() > 5; }, 30s));
  EXPECT_EQ(H.P().FrameHeight, 480);
  EXPECT_TRUE(H.WaitState(psEnd, 1, 30s));
  H.P().Stop(true);
}

TEST_F(TPlayerPictures, ChannelCountChangeIsLoggedAndTheSoundGoesOn)
{
  TFixtureRecipe Mono = PlayerRecipe("mono", 2.0, 25, true, false);
  Mono.Format = "adts";
  Mono.Extension = "aac";
  Mono.Channels = 1;
  TFixtureRecipe Stereo = Mono;
  Stereo.Channels = 2;
  // Declared before the player: its audio thread calls the hook.
  std::atomic<int64_t> LastChunk{AV_NOPTS_VALUE};
  std::atomic<int> ChunksAfterChange{0};
  std::atomic<bool> Changed{false};
  TLogCollector Log;
  TLogCapture Capture(Log);
  TPlayerHarness H;
  H.P().SetOnAudioHook([&](TObject*, int64_t Pts, uint8_t*, int, int, int) {
    LastChunk = Pts;
    if (Changed)
      ++ChunksAfterChange;
  });
  H.P().AudioHook = true;
  const fs::path File = Concatenate(Folder, Mono, Stereo, "changing.aac");
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Log.Contains("Audio frame changed from rate:48000 ch:1 "); },
                                        30s));
  EXPECT_TRUE(Log.Contains(" to rate:48000 ch:2 "));
  Changed = true;
  // Sound from well after the change is played.
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] { return ChunksAfterChange > 10 && LastChunk != AV_NOPTS_VALUE && LastChunk > 2500000; }, 30s))
      << LastChunk << " after " << ChunksAfterChange << " chunks";
  H.P().Stop(true);
}

} // namespace

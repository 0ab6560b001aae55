// The player component end to end on fixtures: open and failed open, paused
// open, pause and resume, seeking while paused (the picture read back from
// the renderer), stop, the end of the input.
#include "LogCollector.h"
#include "PlayerComponentSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TPlayer : public ::testing::Test {
protected:
  TWatchdog Dog{std::chrono::seconds(240), "player test"};
  TFixtureFolder Folder;
};

TEST_F(TPlayer, MissingFileFailsWithItsName)
{
  TPlayerHarness H;
  const std::string Name = (Folder / "no such file.mp4").string();
  EXPECT_FALSE(H.P().Open(Name, 0, ""));
  EXPECT_EQ(H.P().LastError().rfind(Name, 0), 0u) << H.P().LastError();
  TPlayerHarness::Pump(200ms);
  EXPECT_EQ(H.OpenFailedCount, 1);
  EXPECT_EQ(H.P().StreamState(), nullptr);
  EXPECT_EQ(H.P().PlayState, psStop);
}

TEST_F(TPlayer, RefusedOptionSets)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("short", 1.0, 25));
  EXPECT_FALSE(H.P().Open(File.string(), 0, " -an -vn"));
  EXPECT_EQ(H.P().LastError(), "Cannot disable audio and video/display at the same time.");
  EXPECT_EQ(H.OpenFailedCount, 1);
  EXPECT_FALSE(H.P().Open(File.string(), 0, " -x 0"));
  EXPECT_EQ(H.OpenFailedCount, 2);
}

TEST_F(TPlayer, PausedOpenReportsTheFileThenPlaysAndStops)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("ten", 10.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  ASSERT_EQ(H.Opens.size(), 1u);
  EXPECT_NEAR(static_cast<double>(H.Opens[0].Duration), 10e6, 0.1e6);
  EXPECT_EQ(H.Opens[0].FrameWidth, 320);
  EXPECT_EQ(H.Opens[0].FrameHeight, 240);
  EXPECT_TRUE(H.Opens[0].OnMainThread);
  EXPECT_EQ(H.Opens[0].DecoderVideoStreams, 1);
  ASSERT_TRUE(H.WaitState(psPause));
  EXPECT_TRUE(H.P().IsPaused());
  EXPECT_EQ(H.P().FileName(), File.string());
  // The first picture is on display while paused.
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));

  H.P().TogglePause();
  EXPECT_FALSE(H.P().IsPaused());
  ASSERT_TRUE(H.WaitState(psResume));
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 500000; }, 30s));

  H.P().Stop(true);
  ASSERT_TRUE(H.WaitState(psStop));
  EXPECT_EQ(H.P().StreamState(), nullptr);
  EXPECT_EQ(H.P().FileName(), "");
}

TEST_F(TPlayer, ScreenHeightOptionAloneSetsOnlyTheHeight)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("short", 1.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause -y 480")) << H.P().LastError();
  EXPECT_EQ(H.P().ScreenHeight, 480);
  EXPECT_EQ(H.P().ScreenWidth, 0);
  H.P().Stop(true);
}

struct TSeekCase {
  const char* Name;
  std::function<TFixtureRecipe()> Recipe;
  double Target;
  int ExpectedFrame;
  // Seek only once the first picture is on display, and wait in the seek.
  bool AfterFirstPicture;
};

void PrintTo(const TSeekCase& C, std::ostream* Os) { *Os << C.Name; }

class TPausedSeek : public TPlayer, public ::testing::WithParamInterface<TSeekCase> {};

TEST_P(TPausedSeek, ShowsTheKeyFrameAtOrBeforeTheTarget)
{
  const TSeekCase& C = GetParam();
  TPlayerHarness H;
  const fs::path File = Folder.Write(C.Recipe());
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));
  if (C.AfterFirstPicture) {
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));
    H.P().Seek(1, true, static_cast<int64_t>(C.Target * 1e6));
  } else {
    H.P().Seek(1, false, static_cast<int64_t>(C.Target * 1e6));
    EXPECT_TRUE(H.P().Seeking);
  }
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == C.ExpectedFrame; }, 30s))
      << "shown: " << H.DisplayedFrame();
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return !H.P().Seeking; }, 30s));
  EXPECT_TRUE(H.P().IsPaused());
  // The picture stays while paused.
  TPlayerHarness::Pump(300ms);
  EXPECT_EQ(H.DisplayedFrame(), C.ExpectedFrame);
  EXPECT_NEAR(static_cast<double>(H.P().Position), C.ExpectedFrame * 40000.0, 40000.0);
  TBitmap* Bitmap = nullptr;
  int64_t Pts = 0;
  ASSERT_TRUE(H.P().GetCurrentPicture(Bitmap, Pts));
  EXPECT_EQ(Bitmap->Width(), 320);
  // The audio may start a little before the picture.
  EXPECT_NEAR(static_cast<double>(Pts), C.ExpectedFrame * 40000.0, 30000.0);
  H.P().Stop(true);
}

TFixtureRecipe Mp4Recipe(const char* Name, int Gop)
{
  return PlayerRecipe(Name, 10.0, Gop);
}

TFixtureRecipe TsRecipe(TFixtureKind Kind, double Seconds)
{
  TFixtureRecipe R = FixtureRecipe(Kind);
  R.Seconds = Seconds;
  return R;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TPausedSeek,
    ::testing::Values(
        TSeekCase{"Mp4KeyEverySecond", [] { return Mp4Recipe("every-second", 25); }, 4.0, 100, true},
        TSeekCase{"Mp4KeyEveryTwoSeconds", [] { return Mp4Recipe("every-two", 50); }, 4.4, 100, false},
        TSeekCase{"Mp4BetweenKeysAfterFirstPicture", [] { return Mp4Recipe("between", 50); }, 5.9, 100, true},
        // No index: the seek lands on any packet and steps back.
        TSeekCase{"TsKeyEveryTwoSeconds", [] { return TsRecipe(TFixtureKind::H264AacTs, 10.0); }, 4.4, 100, false},
        TSeekCase{"TsAfterFirstPicture", [] { return TsRecipe(TFixtureKind::H264AacTs, 10.0); }, 7.9, 150, true},
        TSeekCase{"TsLateStart", [] { return TsRecipe(TFixtureKind::H264Mp3TsLate, 10.0); }, 4.4, 100, true},
        TSeekCase{"TsSparseKeys", [] { return TsRecipe(TFixtureKind::H264TsSparseKeys, 14.0); }, 12.5, 250, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TPlayer, PlaysToTheEndOnceAndAgainAfterASeek)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("two", 2.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psEnd, 1, 30s));
  TPlayerHarness::Pump(300ms);
  EXPECT_EQ(H.CountState(psEnd), 1);
  H.P().Seek(1, true, 1000000);
  ASSERT_TRUE(H.WaitState(psEnd, 2, 30s));
  H.P().Stop(true);
  EXPECT_TRUE(H.WaitState(psStop));
}

TEST_F(TPlayer, GetCurrentPictureIsFalseBeforeThePicture)
{
  TPlayerHarness H;
  TBitmap* Bitmap = nullptr;
  int64_t Pts = 0;
  EXPECT_FALSE(H.P().GetCurrentPicture(Bitmap, Pts));
}

TEST_F(TPlayer, AudioOnlyInputs)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("tone", 2.0, 25, true, false));
  EXPECT_FALSE(H.P().Open(File.string(), 0, " -an"));
  EXPECT_EQ(H.P().LastError(), "There is no video stream to play while audio disabled.");
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -vn")) << H.P().LastError();
  ASSERT_NE(H.P().StreamState(), nullptr);
  EXPECT_EQ(H.P().StreamState()->ShowMode, SHOW_MODE_WAVES);
  H.P().Stop(true);
}

TEST_F(TPlayer, UnmatchedAudioSpecifierLeavesTheVideoPlaying)
{
  TLogCollector Log;
  TLogCapture Capture(Log);
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("short", 2.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause -ast 9")) << H.P().LastError();
  EXPECT_TRUE(Log.Contains("Stream specifier 9 does not match any audio stream"));
  ASSERT_NE(H.P().StreamState(), nullptr);
  EXPECT_EQ(H.P().StreamState()->AudioSt, nullptr);
  EXPECT_NE(H.P().StreamState()->VideoSt, nullptr);
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));
  H.P().Stop(true);
}

TEST_F(TPlayer, BrokenVideoFilterReportsAndStops)
{
  // Declared before the player: its threads call the handler until it goes.
  std::vector<TErrorType> Errors;
  std::mutex Lock;
  TPlayerHarness H;
  H.P().SetOnError([&](TObject*, TErrorType Type, const std::string&) {
    std::lock_guard L(Lock);
    Errors.push_back(Type);
  });
  H.P().VideoFilters = "nosuchfilter";
  const fs::path File = Folder.Write(PlayerRecipe("short", 2.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psStop, 1, 30s));
  std::lock_guard L(Lock);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], errVideoFilters);
}

TEST_F(TPlayer, OpenedSeekedAndClosedManyTimes)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("short", 2.0, 25));
  for (int I = 0; I < 20; ++I) {
    ASSERT_TRUE(H.P().Open(File.string(), 0, I % 2 ? " -pause" : "")) << I << ": " << H.P().LastError();
    H.P().Seek(1, I % 2 == 1, 1000000);
    H.P().Stop(true);
  }
  EXPECT_EQ(H.P().StreamState(), nullptr);
}

} // namespace

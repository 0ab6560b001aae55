// The player component end to end on fixtures: open and failed open, paused
// open, pause and resume, seeking while paused (the picture read back from
// the renderer), stop, the end of the input.
#include "LogCollector.h"
#include "PlayerComponentSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TPlayer : public ::testing::Test {
protected:
  TWatchdog Dog{std::chrono::seconds(240), "player test"};
  TFixtureFolder Folder;
};

// Lets a hook that holds a player thread go: when called, and at the latest
// when the test's scope ends, before the player joins its threads.
struct THookRelease {
  std::mutex& Lock;
  std::condition_variable& Cond;
  bool& Flag;
  void operator()()
  {
    std::lock_guard L(Lock);
    Flag = true;
    Cond.notify_all();
  }
  ~THookRelease() { (*this)(); }
};

TEST_F(TPlayer, MissingFileFailsWithItsName)
{
  TPlayerHarness H;
  const std::string Name = (Folder / "no such file.mp4").string();
  EXPECT_FALSE(H.P().Open(Name, 0, ""));
  EXPECT_EQ(H.P().LastError().rfind(Name, 0), 0u) << H.P().LastError();
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.OpenFailedCount > 0; }, 10s));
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

TEST_F(TPlayer, StoppingAPausedPlayerIsPromptAndSilent)
{
  // Declared before the player: its threads call the hooks until it goes.
  // The draw hook, once armed, holds the play thread (and the player lock)
  // until the test lets it go.
  std::mutex HookLock;
  std::condition_variable HookCond;
  bool Armed = false, Entered = false, Released = false;
  std::atomic<int> SoundChunks{0};
  THookRelease Release{HookLock, HookCond, Released};
  TPlayerHarness H;
  H.P().OnVideoRender = [&](TObject*) {
    std::unique_lock L(HookLock);
    if (!Armed)
      return;
    Armed = false;
    Entered = true;
    HookCond.notify_all();
    HookCond.wait_for(L, 20s, [&] { return Released; });
  };
  H.P().SetOnAudioHook([&](TObject*, int64_t, uint8_t*, int, int, int) { ++SoundChunks; });
  H.P().AudioHook = true;
  const fs::path File = Folder.Write(PlayerRecipe("ten", 10.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause));
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));
  EXPECT_EQ(SoundChunks, 0);

  // A drawing that takes its time while paused.
  {
    std::lock_guard L(HookLock);
    Armed = true;
  }
  H.P().HostExposed();
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        std::lock_guard L(HookLock);
        return Entered;
      },
      30s));
  // Returns while the play thread is held up (a wait for it would last until
  // the watchdog ends the test: the hook is released only afterwards).
  H.P().Stop(false);
  Release();
  ASSERT_TRUE(H.WaitState(psStop, 1, 30s));
  // Nothing played on between the pause and the close.
  EXPECT_EQ(SoundChunks, 0);
  EXPECT_EQ(H.P().StreamState(), nullptr);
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

TEST_F(TPlayer, ByteSeekAddsNoStartTime)
{
  // Timestamps start at 3600 s: a byte offset with the start added would lie
  // far past the end of the file.
  TPlayerHarness H;
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264Mp3TsLate);
  R.Seconds = 10.0;
  const fs::path File = Folder.Write(R);
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));
  H.P().Seek(2, true, static_cast<int64_t>(fs::file_size(File) / 2));
  // A picture from the middle of the file (the decoder may start on any
  // picture after the byte).
  int Shown = -1;
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        Shown = H.DisplayedFrame();
        return Shown > 0;
      },
      30s));
  EXPECT_GT(Shown, 60);
  EXPECT_LT(Shown, 190);
  H.P().Stop(true);
}

struct TStaleCase {
  const char* Name;
  std::function<TFixtureRecipe()> Recipe;
  uint8_t SeekFlags;
  // The seek's target, from the file.
  std::function<int64_t(const fs::path&)> Target;
  // The pictures the seek may bring.
  int Lowest, Highest;
};

void PrintTo(const TStaleCase& C, std::ostream* Os) { *Os << C.Name; }

class TPausedSeekPictures : public TPlayer, public ::testing::WithParamInterface<TStaleCase> {};

// Paused, the pictures after the one on display are decoded ahead; a seek
// passes over them. Until the seek's own picture comes, the display (and
// GetCurrentPicture) keeps the picture it had, also when it is drawn again.
TEST_P(TPausedSeekPictures, KeepThePictureOnDisplayUntilTheSeeksOwn)
{
  const TStaleCase& C = GetParam();
  // Declared before the player: its threads call the hooks until it goes.
  // The frame hook holds the first picture from the middle of the file
  // (the seek's) on the video thread until the test lets it go.
  std::mutex HookLock;
  std::condition_variable HookCond;
  bool Held = false, Released = false;
  std::atomic<int> Draws{0};
  TPlayerHarness H;
  // After the player: a test that ends early lets the hook go before the
  // player joins its threads.
  THookRelease Release{HookLock, HookCond, Released};
  H.P().FrameHook = true;
  H.P().OnFrameHook = [&](TObject*, TAVPicture*, AVPixelFormat, int, int, int64_t Time) {
    if (Time == AV_NOPTS_VALUE || Time < 2000000)
      return;
    std::unique_lock L(HookLock);
    Held = true;
    HookCond.notify_all();
    HookCond.wait_for(L, 60s, [&] { return Released; });
  };
  H.P().OnVideoRender = [&](TObject*) { ++Draws; };
  const fs::path File = Folder.Write(C.Recipe());
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));
  // A picture after it is decoded and waits.
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        TStreamUse Use(H.P());
        return Use && Use->Pictq.Remaining() > 0;
      },
      30s));

  TBitmap* Bitmap = nullptr;
  int64_t FirstPts = -1, Pts = -1;
  ASSERT_TRUE(H.P().GetCurrentPicture(Bitmap, FirstPts));

  H.P().Seek(C.SeekFlags, false, C.Target(File));
  // The video thread has the seek's picture: all it had decoded before is
  // queued by now, and the refresh passes over it.
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        std::lock_guard L(HookLock);
        return Held;
      },
      30s));
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        TStreamUse Use(H.P());
        return Use && Use->Pictq.Remaining() == 0;
      },
      30s));
  // Drawn again from here on.
  const int Before = Draws;
  H.P().HostExposed();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Draws > Before; }, 30s));
  EXPECT_EQ(H.DisplayedFrame(), 0);
  ASSERT_TRUE(H.P().GetCurrentPicture(Bitmap, Pts));
  EXPECT_EQ(Pts, FirstPts);
  // It is on display, but no longer where the player stands.
  int64_t ShownPts = -1;
  EXPECT_FALSE(H.P().ShownPictureTime(ShownPts)) << ShownPts;

  Release();
  int Shown = -1;
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        Shown = H.DisplayedFrame();
        return Shown > 0;
      },
      30s));
  EXPECT_GE(Shown, C.Lowest);
  EXPECT_LE(Shown, C.Highest);
  // The seek's picture is.
  ASSERT_TRUE(H.P().GetCurrentPicture(Bitmap, Pts));
  ASSERT_TRUE(H.P().ShownPictureTime(ShownPts));
  EXPECT_EQ(ShownPts, Pts);
  H.P().Stop(true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TPausedSeekPictures,
    ::testing::Values(TStaleCase{"ToATime", [] { return Mp4Recipe("every-second", 25); }, 1,
                                 [](const fs::path&) { return int64_t{6000000}; }, 150, 150},
                      // The decoder may start on any picture after the byte.
                      TStaleCase{"ToAByte", [] { return TsRecipe(TFixtureKind::H264Mp3TsLate, 10.0); }, 2,
                                 [](const fs::path& F) { return static_cast<int64_t>(fs::file_size(F) / 2); }, 61,
                                 189}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TPlayer, KeyFrameOnlyModeShowsKeyFramesAndPausesAfterOne)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("keys", 10.0, 25));
  // A busy machine would drop a late key frame and show the next one.
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause -noframedrop")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPause, 1, 30s));
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 0; }, 30s));
  H.P().SetKeyFrameOnly(1);
  H.P().TogglePause();
  // The next key frame, then paused again.
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().IsPaused(); }, 30s));
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 25; }, 30s));
  TPlayerHarness::Pump(300ms); // and stays
  EXPECT_EQ(H.DisplayedFrame(), 25);

  // Bit 7 set: the pause request is the value without it. 0x81 shows the
  // next key frame and pauses again.
  H.P().SetKeyFrameOnly(0x81);
  H.P().TogglePause();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().IsPaused(); }, 30s));
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.DisplayedFrame() == 50; }, 30s));
  TPlayerHarness::Pump(300ms); // and stays
  EXPECT_EQ(H.DisplayedFrame(), 50);

  // 0x80 plays on, key frames only.
  H.P().SetKeyFrameOnly(0x80);
  H.P().TogglePause();
  std::vector<int> Seen;
  EXPECT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        const int F = H.DisplayedFrame();
        if (F >= 0 && (Seen.empty() || Seen.back() != F))
          Seen.push_back(F);
        return F >= 100;
      },
      60s));
  EXPECT_FALSE(H.P().IsPaused());
  for (size_t I = 0; I < Seen.size(); ++I) {
    EXPECT_EQ(Seen[I] % 25, 0) << Seen[I];
    if (I) {
      EXPECT_GT(Seen[I], Seen[I - 1]);
    }
  }
  H.P().Stop(true);
}

TEST_F(TPlayer, SpectrumOfAMonoToneAdvancesWhilePlayingAndStandsWhilePaused)
{
  TPlayerHarness H;
  TFixtureRecipe R = PlayerRecipe("mono", 10.0, 25, true, false);
  R.Channels = 1;
  const fs::path File = Folder.Write(R);
  // Asked for before the open: asked for after it, the mode changes once the
  // first refresh (which may have drawn waves over the width) has let go of
  // the player lock.
  H.P().SetShowMode(SHOW_MODE_RDFT);
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  // The rightmost column drawn, and the colours of all drawn pixels.
  auto Scan = [&](int& Column, bool& MonoColours) {
    TPlayerHarness::TPixels Px;
    Column = -1;
    MonoColours = true;
    if (!H.ReadPixels(Px))
      return false;
    for (int Y = 0; Y < Px.Height; ++Y)
      for (int X = 0; X < Px.Width; ++X) {
        const uint32_t P = Px.At(X, Y);
        const int Red = (P >> 16) & 0xFF, Green = (P >> 8) & 0xFF, Blue = P & 0xFF;
        if (!Red && !Green && !Blue)
          continue;
        Column = std::max(Column, X);
        if (Red != Green || Blue != (Red + Green) / 2)
          MonoColours = false;
      }
    return true;
  };
  int First = -1, Later = -1;
  bool Mono = false;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Scan(First, Mono) && First >= 0; }, 30s));
  EXPECT_TRUE(Mono);
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Scan(Later, Mono) && Later > First; }, 30s));
  EXPECT_TRUE(Mono);

  H.P().TogglePause();
  ASSERT_TRUE(H.P().IsPaused());
  TPlayerHarness::Pump(200ms);
  int Paused = -1, StillPaused = -1;
  ASSERT_TRUE(Scan(Paused, Mono));
  TPlayerHarness::Pump(500ms);
  ASSERT_TRUE(Scan(StillPaused, Mono));
  EXPECT_EQ(Paused, StillPaused);
  H.P().Stop(true);
}

TEST_F(TPlayer, WavesOfAToneChangeWhilePlayingAndStandWhilePaused)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("tone", 10.0, 25, true, false));
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -vn")) << H.P().LastError();
  ASSERT_NE(H.P().StreamState(), nullptr);
  EXPECT_EQ(H.P().StreamState()->ShowMode, SHOW_MODE_WAVES);
  // The white wave pixels, by position.
  auto Wave = [&](std::vector<int>& White) {
    TPlayerHarness::TPixels Px;
    White.clear();
    if (!H.ReadPixels(Px))
      return false;
    for (int I = 0; I < static_cast<int>(Px.Data.size()); ++I)
      if ((Px.Data[I] & 0xFFFFFF) == 0xFFFFFF)
        White.push_back(I);
    return true;
  };
  std::vector<int> First, Later;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Wave(First) && !First.empty(); }, 30s));
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return Wave(Later) && !Later.empty() && Later != First; }, 30s));

  H.P().TogglePause();
  ASSERT_TRUE(H.P().IsPaused());
  TPlayerHarness::Pump(300ms);
  std::vector<int> Paused, StillPaused;
  ASSERT_TRUE(Wave(Paused));
  EXPECT_FALSE(Paused.empty());
  TPlayerHarness::Pump(500ms);
  ASSERT_TRUE(Wave(StillPaused));
  EXPECT_EQ(Paused, StillPaused);
  H.P().Stop(true);
}

TEST_F(TPlayer, ReadTimeOutEndsAnOpenThatGetsNoAnswer)
{
  // A listener that takes the connection into its backlog and never answers.
  const int Listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(Listener, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)), 0);
  ASSERT_EQ(listen(Listener, 4), 0);
  socklen_t Len = sizeof(Addr);
  ASSERT_EQ(getsockname(Listener, reinterpret_cast<sockaddr*>(&Addr), &Len), 0);
  const std::string Url = "http://127.0.0.1:" + std::to_string(ntohs(Addr.sin_port)) + "/clip.mp4";

  TLogCollector Log;
  TLogCapture Capture(Log);
  TPlayerHarness H;
  H.P().SetReadTimeout(500);
  EXPECT_FALSE(H.P().Open(Url, 0, ""));
  EXPECT_EQ(H.P().LastError().rfind(Url, 0), 0u) << H.P().LastError();
  EXPECT_TRUE(Log.Contains("connecting/reading timeout"));
  // The failure thread reports through the main thread's queue; once.
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.OpenFailedCount > 0; }, 10s));
  TPlayerHarness::Pump(200ms);
  EXPECT_EQ(H.OpenFailedCount, 1);

  // Stop from another path while the open waits: the open is cancelled.
  H.P().SetReadTimeout(60000);
  // The opener pumps the main thread's queue while it waits.
  // The stop comes once the opener waits for its reader (it runs on the
  // main thread, as the opener's state is the main thread's).
  std::atomic<bool> Stopped{false}, Opened{false};
  std::thread Stopper([&] {
    while (!Stopped && !Opened) {
      RunInMainThread([&] {
        if (H.P().OpenerState && !Stopped) {
          H.P().Stop(false);
          Stopped = true;
        }
      });
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto Again = std::chrono::steady_clock::now();
  EXPECT_FALSE(H.P().Open(Url, 0, ""));
  Opened = true;
  Stopper.join();
  EXPECT_TRUE(Stopped);
  // Well before the read time-out of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - Again, 45s);
  close(Listener);
}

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

// In a process of its own (as CTest runs every test), before anything
// loads the libraries.
TEST(TPlayerWithoutLibraries, OpenFailsWithoutTheFailureEvent)
{
  if (TCustomPlayer::LibrariesLoaded())
    GTEST_SKIP() << "an earlier test of this process loaded the libraries";
  TDEZudura Player;
  int Failed = 0;
  Player.SetOnOpenFailed([&](TObject*) { ++Failed; });
  EXPECT_FALSE(Player.Open("clip.mp4", 0, ""));
  EXPECT_EQ(Player.LastError(), "FFmpeg libraries not loaded.");
  TPlayerHarness::Pump(std::chrono::milliseconds(100));
  EXPECT_EQ(Failed, 0);
}

// The live preview seen through whole runs of the encoder component: the
// audio preview on SDL's dummy device, the bitmap event and the preview
// window while a real task encodes.
#include "CircularBuffer.h"
#include "FFEncode.h"
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "Preview.h"
#include "TestLibraries.h"
#include "WavePlayer.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

std::string Quoted(const fs::path& P)
{
  return QuoteArg(P.string());
}

// The terminate notices of a batch, as they reach the main thread.
struct TTermLog {
  std::mutex Lock;
  std::vector<TTerminateInfo> Infos;
  bool Final()
  {
    std::lock_guard L(Lock);
    for (auto& I : Infos)
      if (I.TaskIndex == -1)
        return true;
    return false;
  }
  TTerminateInfo Task(int Index)
  {
    std::lock_guard L(Lock);
    for (auto& I : Infos)
      if (I.TaskIndex == Index)
        return I;
    return TTerminateInfo{-2, false, true, "no notice"};
  }
};

void WatchTerminate(TCustomEncoder& E, TTermLog& Log)
{
  E.OnTerminate = [&Log](TObject*, const TTerminateInfo& I) {
    std::lock_guard L(Log.Lock);
    Log.Infos.push_back(I);
  };
}

// A one-second clip that a task reads at its native rate over and over, so
// that its run lasts until the test stops it: 320x240 H.264, no sound.
fs::path LoopClip(TFixtureFolder& Folder)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "loop";
  R.AudioEncoder.clear();
  R.Seconds = 1.0;
  return Folder.Write(R);
}

std::string EndlessReencode(const fs::path& In, const fs::path& Out)
{
  return "-re -stream_loop -1 -i " + Quoted(In) + " -an -c:v libx264 -preset ultrafast " + Quoted(Out);
}

// Stops the running task and waits for the final notice; the notice of a
// stopped task tells no failure.
void StopAndExpectNoFailure(TCustomEncoder& E, TTermLog& Terms)
{
  E.Stop(true);
  ASSERT_TRUE(WaitWithPumping([&] { return Terms.Final(); }, 60000));
  const TTerminateInfo T = Terms.Task(0);
  EXPECT_EQ(T.TaskIndex, 0);
  EXPECT_FALSE(T.Finished);
  EXPECT_FALSE(T.Exception) << T.ExceptionMsg;
}

// Pumps the main-thread queue for a while.
void PumpFor(std::chrono::milliseconds Time)
{
  const auto End = TClock::now() + Time;
  WaitWithPumping([&] { return TClock::now() >= End; }, uint32_t(Time.count()) + 1000);
}

class PreviewTask : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Read when SDL's audio starts; the machine may have no sound device.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    LoadTestLibraries(PlayerLibs);
    ASSERT_TRUE(IsMainThread());
  }
  void TearDown() override
  {
    SetPreviewWindowFactory(nullptr);
    ProcessPendingMessages();
  }
  TFixtureFolder Folder;
};

} // namespace

// A 3.0 source re-encoded to 3-channel AAC: the audio preview sees three
// channels, mixes them down to stereo for the device, and the run ends well.
TEST_F(PreviewTask, ThreeChannelSourceIsPreviewedAsStereoAndTheRunEnds)
{
  TWatchdog Dog(120s, "ThreeChannelSourceIsPreviewedAsStereoAndTheRunEnds");
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mp3Audio);
  R.Name = "surround";
  R.Format = R.Extension = "mp4";
  R.AudioEncoder = "aac";
  R.SampleRate = 48000;
  R.Channels = 3;
  R.Seconds = 1.0;
  const fs::path In = Folder.Write(R);
  const fs::path Out = Folder / "out.mp4";

  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TRIZoraruv E;
  TTermLog Terms;
  WatchTerminate(E, Terms);
  E.SetPreviewAudio(true);
  ASSERT_EQ(E.AddTask("-i " + Quoted(In) + " -vn -c:a aac " + Quoted(Out)), 0) << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return Terms.Final(); }, 90000));

  const TTerminateInfo T = Terms.Task(0);
  EXPECT_TRUE(T.Finished) << T.ExceptionMsg;
  EXPECT_FALSE(T.Exception) << T.ExceptionMsg;
  EXPECT_TRUE(Log.Contains("need resample 48000 Hz fltp 3 channels to 48000 Hz s16 2 channels for audio preview"));
  EXPECT_FALSE(Log.Contains("WaveOpen() failed"));
  TCustomFFmpeg* Task = E.Tasks(0);
  ASSERT_NE(Task, nullptr);
  EXPECT_TRUE(Task->PreviewAudio.load()); // never switched itself off
  EXPECT_EQ(Task->AudioPreviewLayout.nb_channels, 2);
  EXPECT_GT(Task->AudioRing->TotalWritten(), 0);
  EXPECT_EQ(Task->AudioRing->TotalWritten() % 4, 0); // whole stereo s16 samples
  EXPECT_FALSE(Task->WavePlayer->IsOpen());          // closed at the end of the run

  const TFixtureReadBack Back = ReadFixture(Out);
  EXPECT_EQ(Back.Channels, 3);
  ASSERT_GT(Back.SampleRate, 0);
  EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, 1.0, 0.1);
}

// Two encoded audio streams: both encoder threads reach the audio preview,
// which one device, ring and resampler serve. It takes the first stream
// only, one thread at a time (before, both opened the device and freed the
// shared buffer and resampler at once).
TEST_F(PreviewTask, TwoEncodedAudioStreamsPreviewTheFirstOnly)
{
  TWatchdog Dog(120s, "TwoEncodedAudioStreamsPreviewTheFirstOnly");
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mp3Audio);
  R.Name = "stereo";
  R.Format = R.Extension = "mp4";
  R.AudioEncoder = "aac";
  R.Seconds = 2.0;
  const fs::path In = Folder.Write(R);
  const fs::path Out = Folder / "out.mkv";

  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TRIZoraruv E;
  TTermLog Terms;
  WatchTerminate(E, Terms);
  E.SetPreviewAudio(true);
  // The first stream stays stereo, the second is mono.
  ASSERT_EQ(E.AddTask("-i " + Quoted(In) + " -map 0:a -map 0:a -c:a aac -ac:a:1 1 " + Quoted(Out)), 0)
      << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return Terms.Final(); }, 90000));

  const TTerminateInfo T = Terms.Task(0);
  EXPECT_TRUE(T.Finished) << T.ExceptionMsg;
  EXPECT_FALSE(T.Exception) << T.ExceptionMsg;
  EXPECT_FALSE(Log.Contains("WaveOpen() failed"));
  TCustomFFmpeg* Task = E.Tasks(0);
  ASSERT_NE(Task, nullptr);
  EXPECT_TRUE(Task->PreviewAudio.load());
  EXPECT_EQ(Task->AudioPreviewLayout.nb_channels, 2);
  EXPECT_GT(Task->AudioRing->TotalWritten(), 0);
  EXPECT_EQ(Task->AudioRing->TotalWritten() % 4, 0);
  EXPECT_FALSE(Task->WavePlayer->IsOpen());
}

// The bitmap event of a running re-encode: on the main thread, at most once
// per interval, frame numbers rising. The time each frame reached the
// preview is taken in the encoder thread by the output frame hook, which runs
// just before it, so that the main thread's varying delay does not blur the
// spacing.
TEST_F(PreviewTask, BitmapEventFollowsTheIntervalThroughARun)
{
  TWatchdog Dog(120s, "BitmapEventFollowsTheIntervalThroughARun");
  const fs::path In = LoopClip(Folder);
  TRIZoraruv E;
  TTermLog Terms;
  WatchTerminate(E, Terms);
  E.SetPreviewBitmap(true);
  E.SetPreviewInterval(100);
  std::mutex ReachedLock;
  std::map<int, TClock::time_point> Reached; // frame number: time in the encoder thread
  E.OnFrameOutputHook = [&](TObject*, PFrameHookInfo Info) {
    std::lock_guard L(ReachedLock);
    Reached[Info->FrameNumber] = TClock::now();
  };
  struct TSeen {
    std::thread::id Thread;
    int Frame;
    int64_t Pts;
    int Width;
    int Height;
  };
  std::vector<TSeen> Seen;
  E.OnPreviewBitmap = [&](TObject* Sender, const TPreviewInfo& Info) {
    EXPECT_EQ(Sender, &E);
    EXPECT_EQ(Info.TaskIndex, 0);
    Seen.push_back({std::this_thread::get_id(), Info.FrameNumber, Info.PTS, Info.Bitmap ? Info.Bitmap->Width() : -1,
                    Info.Bitmap ? Info.Bitmap->Height() : -1});
  };
  THookEnables Hooks;
  Hooks.FrameOutput = true;
  ASSERT_EQ(E.AddTask(EndlessReencode(In, Folder / "out.mp4"), &Hooks), 0) << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return Seen.size() >= 12 || Terms.Final(); }, 60000));
  EXPECT_FALSE(Terms.Final());
  StopAndExpectNoFailure(E, Terms);

  std::lock_guard L(ReachedLock);
  ASSERT_GE(Seen.size(), 12u);
  // Every frame reached the preview once, in order.
  EXPECT_EQ(Reached.begin()->first, 1);
  EXPECT_EQ(Reached.rbegin()->first, int(Reached.size()));
  const auto Run = Reached.rbegin()->second - Reached.begin()->second;
  // Never more often than the interval allows.
  EXPECT_LE(Seen.size(), size_t(std::chrono::duration_cast<std::chrono::milliseconds>(Run).count() / 100 + 1));
  const auto Main = std::this_thread::get_id();
  for (size_t I = 0; I < Seen.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Seen[I].Thread, Main);
    EXPECT_EQ(Seen[I].Width, 320);
    EXPECT_EQ(Seen[I].Height, 240);
    ASSERT_EQ(Reached.count(Seen[I].Frame), 1u);
    if (I == 0)
      continue;
    EXPECT_GT(Seen[I].Frame, Seen[I - 1].Frame);
    EXPECT_GT(Seen[I].Pts, Seen[I - 1].Pts);
    // Loose: 100 ms by the engine's clock.
    EXPECT_GE(Reached[Seen[I].Frame] - Reached[Seen[I - 1].Frame], 50ms);
  }
  EXPECT_EQ(Seen[0].Frame, 1);
}

namespace {

// Fake preview windows; all their calls must come on the main thread.
struct TWindows {
  std::mutex Lock;
  int Created = 0;
  int Destroyed = 0;
  int Draws = 0;
  int Width = 0;
  int Height = 0;
  bool OffMain = false;
  bool UserClosed = false; // of the current window
};

class TFakeWindow : public TPreviewWindow {
public:
  explicit TFakeWindow(std::shared_ptr<TWindows> AState) : FState(std::move(AState)) {}
  ~TFakeWindow() override
  {
    std::lock_guard L(FState->Lock);
    ++FState->Destroyed;
    FState->OffMain |= !IsMainThread();
  }
  void Draw(const TBitmap& B, const std::string&) override
  {
    std::lock_guard L(FState->Lock);
    ++FState->Draws;
    FState->OffMain |= !IsMainThread() || B.Width() != FState->Width || B.Height() != FState->Height;
  }
  bool Closed() const override
  {
    std::lock_guard L(FState->Lock);
    FState->OffMain |= !IsMainThread();
    return FState->UserClosed;
  }

private:
  std::shared_ptr<TWindows> FState;
};

std::shared_ptr<TWindows> RegisterFakeWindows()
{
  auto State = std::make_shared<TWindows>();
  SetPreviewWindowFactory([State](int AWidth, int AHeight) -> std::unique_ptr<TPreviewWindow> {
    {
      std::lock_guard L(State->Lock);
      ++State->Created;
      State->Width = AWidth;
      State->Height = AHeight;
      State->OffMain |= !IsMainThread();
      State->UserClosed = false;
    }
    return std::make_unique<TFakeWindow>(State);
  });
  return State;
}

} // namespace

// The window preview of a running re-encode: shown on the main thread until
// the user closes it, never again after that, while the flags change from
// the main thread as the user clicks, and the bitmap event goes on.
TEST_F(PreviewTask, WindowStaysClosedOnceTheUserClosedItWhileTheFlagsChange)
{
  TWatchdog Dog(120s, "WindowStaysClosedOnceTheUserClosedItWhileTheFlagsChange");
  auto Windows = RegisterFakeWindows();
  auto Draws = [&] {
    std::lock_guard L(Windows->Lock);
    return Windows->Draws;
  };
  auto Created = [&] {
    std::lock_guard L(Windows->Lock);
    return Windows->Created;
  };
  const fs::path In = LoopClip(Folder);
  TRIZoraruv E;
  TTermLog Terms;
  WatchTerminate(E, Terms);
  E.SetPreviewVideo(true);
  E.SetPreviewInterval(100);
  int Events = 0;
  int LastFrame = 0;
  TCustomFFmpeg* Task = nullptr;
  E.OnPreviewBitmap = [&](TObject*, const TPreviewInfo& Info) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_GT(Info.FrameNumber, LastFrame);
    LastFrame = Info.FrameNumber;
    ++Events;
  };
  auto State = [&] {
    std::lock_guard L(Windows->Lock);
    return "windows " + std::to_string(Windows->Created) + ", draws " + std::to_string(Windows->Draws) +
           ", events " + std::to_string(Events) + ", flags " + std::to_string(Task ? Task->GetPreviewFlags() : -1) + ", run ended " +
           std::to_string(Terms.Final());
  };
  ASSERT_EQ(E.AddTask(EndlessReencode(In, Folder / "out.mp4")), 0) << E.LastErrMsg;
  Task = E.Tasks(0);
  ASSERT_NE(Task, nullptr);
  E.StartTask(1);

  // The window comes up and is drawn.
  ASSERT_TRUE(WaitWithPumping([&] { return Draws() >= 2; }, 30000)) << State();
  EXPECT_EQ(Created(), 1);
  EXPECT_EQ(Events, 0); // the bitmap flag is off

  // The user clicks the switches about while frames are shown; no click waits
  // for the encoder.
  for (int I = 0; I < 200; ++I) {
    E.SetPreviewBitmap(I % 3 == 0);
    E.SetPreviewVideo(I % 5 != 0);
    ProcessPendingMessages();
    if (I % 20 == 0)
      PumpFor(15ms);
  }
  // With a handler assigned, the bitmap event wins over the window.
  E.SetPreviewVideo(true);
  E.SetPreviewBitmap(true);
  int Before = Events;
  ASSERT_TRUE(WaitWithPumping([&] { return Events > Before; }, 30000)) << State();
  int DrawsNow = Draws();
  PumpFor(300ms);
  EXPECT_EQ(Draws(), DrawsNow);
  E.SetPreviewBitmap(false);
  DrawsNow = Draws();
  ASSERT_TRUE(WaitWithPumping([&] { return Draws() > DrawsNow; }, 30000)) << State();

  // The user closes the window: the task notices at its next frame.
  {
    std::lock_guard L(Windows->Lock);
    Windows->UserClosed = true;
  }
  ASSERT_TRUE(WaitWithPumping([&] { return (Task->GetPreviewFlags() & 1) == 0; }, 30000)) << State();
  const int DrawsAtClose = Draws();
  const int CreatedAtClose = Created();

  // More clicks: the bitmap event comes back, the window does not.
  for (int I = 0; I < 50; ++I) {
    E.SetPreviewBitmap(I % 2 == 0);
    E.SetPreviewVideo(true);
    ProcessPendingMessages();
  }
  E.SetPreviewBitmap(true);
  Before = Events;
  ASSERT_TRUE(WaitWithPumping([&] { return Events > Before + 1; }, 30000)) << State();
  E.SetPreviewBitmap(false);
  PumpFor(400ms);
  EXPECT_FALSE(Terms.Final()) << State();
  EXPECT_EQ(Draws(), DrawsAtClose);
  EXPECT_EQ(Created(), CreatedAtClose);

  StopAndExpectNoFailure(E, Terms);
  EXPECT_EQ(Draws(), DrawsAtClose);
  E.ClearTasks();
  ProcessPendingMessages();
  std::lock_guard L(Windows->Lock);
  EXPECT_FALSE(Windows->OffMain);
  EXPECT_EQ(Windows->Width, 320);
  EXPECT_EQ(Windows->Height, 240);
  EXPECT_EQ(Windows->Created, Windows->Destroyed);
}

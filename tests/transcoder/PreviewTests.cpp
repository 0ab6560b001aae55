/*
 * Exercises the picture and sound preview of a task by handing it synthetic frames directly,
 * without running a transcode. Pictures go into DoPreview, either from a TFeeder thread while the
 * main thread pumps messages, or from the main thread itself. Fake windows built by a registered
 * factory write what happens to them into a TWindowLog that the test holds too and reads under its
 * lock. The sound tests push frames into DoAudioPreview, or bytes into the task's ring, and then
 * look at the player, the ring and the log.
 */
#include "CircularBuffer.h"
#include "FFApi.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFUtils.h"
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "Preview.h"
#include "TestLibraries.h"
#include "WavePlayer.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/time.h>
}

using namespace std::chrono_literals;

namespace {

// Both sizes are even because the 4:2:0 chroma planes filled below are exactly half of them, here
// 32 by 24.
constexpr int W = 64;
constexpr int H = 48;

// Builds a grey picture that carries Number as a pattern in its luma plane. A failed buffer
// allocation throws, so callers get a complete frame or an exception.
TFramePtr MakeVideoFrame(int Number)
{
  TFramePtr F(ff::av_frame_alloc());
  F->format = AV_PIX_FMT_YUV420P;
  F->width = W;
  F->height = H;
  // Format and size have to be set before this call, which works out the planes from them.
  // Alignment 0 leaves the choice to the library, so a row may be longer than the picture is wide.
  if (ff::av_frame_get_buffer(F.get(), 0) < 0)
    throw std::runtime_error("av_frame_get_buffer");
  // 128 is neutral chroma. The rows are filled one at a time because linesize may exceed W / 2.
  for (int P = 1; P < 3; ++P)
    for (int Y = 0; Y < H / 2; ++Y)
      std::memset(F->data[P] + Y * F->linesize[P], 128, W / 2);
  DrawFramePattern(F->data[0], F->linesize[0], W, H, Number);
  return F;
}

// Builds a silent frame. The layout is copied, so the frame does not depend on the caller's Layout
// after the return.
TFramePtr MakeAudioFrame(AVSampleFormat Format, const AVChannelLayout& Layout, int Rate, int Samples)
{
  TFramePtr F(ff::av_frame_alloc());
  F->format = Format;
  F->sample_rate = Rate;
  F->nb_samples = Samples;
  ff::av_channel_layout_copy(&F->ch_layout, &Layout);
  if (ff::av_frame_get_buffer(F.get(), 0) < 0)
    throw std::runtime_error("av_frame_get_buffer");
  // Planar formats have one plane per channel and packed ones a single plane, so three-channel
  // FLTP clears three planes and stereo S16 one. For audio, linesize[0] is the size of every
  // plane.
  for (int P = 0; P < AV_NUM_DATA_POINTERS && F->data[P]; ++P)
    std::memset(F->data[P], 0, static_cast<size_t>(F->linesize[0]));
  return F;
}

// Feeds frames 1..Count to the task's preview from a thread of its own, as
// the encoder thread does, one every Step; PTS is the time since the start.
class TFeeder {
public:
  // Task is kept as a plain pointer and used by the thread, so it must outlive the feeder. The
  // tests ensure this by declaring the feeder in an inner scope after the task.
  TFeeder(TCustomFFmpeg* Task, int Count, std::chrono::milliseconds Step)
  {
    FThread = std::thread([=, this] {
      const int64_t Start = ff::av_gettime_relative();
      // The stop flag is looked at between frames, so a DoPreview call already under way finishes
      // before the thread ends.
      for (int N = 1; N <= Count && !FStop.load(); ++N) {
        TFramePtr F = MakeVideoFrame(N);
        Task->DoPreview(F.get(), nullptr, false, ff::av_gettime_relative() - Start, N);
        std::this_thread::sleep_for(Step);
      }
      FDone = true;
    });
  }
  // Must run on the main thread. DoPreview may be waiting for that thread to handle a message, and
  // a bare join would then leave both waiting for each other; so messages are pumped until the
  // loop has ended, and the join after that is short.
  ~TFeeder()
  {
    FStop = true;
    WaitWithPumping([this] { return FDone.load(); });
    FThread.join();
  }
  bool Done() const { return FDone.load(); }
  void Stop() { FStop = true; }

private:
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

// What the fake windows saw; all of it on the main thread.
struct TWindowLog {
  // Guards the fields below, which the test body and the window callbacks both touch. It is not
  // recursive, so the test must release it before anything that can call into a fake window on the
  // same thread.
  std::mutex Lock;
  int Created = 0;
  int Destroyed = 0;
  int Draws = 0;
  // The size the factory was last asked for; Draw compares each bitmap with it.
  int Width = 0;
  int Height = 0;
  // Once set it stays set. Draw also sets it when a bitmap's size differs from the window's, so a
  // false value at the end covers both the thread and the size.
  bool OffMain = false;
  bool Closed = false; // the user's close
  std::vector<std::string> Captions;
};

// Shares ownership of the log, so the destructor can still record itself and the test can read the
// result after the window has gone.
class TFakeWindow : public TPreviewWindow {
public:
  explicit TFakeWindow(std::shared_ptr<TWindowLog> ALog) : FLog(std::move(ALog)) {}
  ~TFakeWindow() override
  {
    std::lock_guard L(FLog->Lock);
    ++FLog->Destroyed;
    FLog->OffMain |= !IsMainThread();
  }
  void Draw(const TBitmap& B, const std::string& Caption) override
  {
    std::lock_guard L(FLog->Lock);
    ++FLog->Draws;
    FLog->OffMain |= !IsMainThread() || B.Width() != FLog->Width || B.Height() != FLog->Height;
    FLog->Captions.push_back(Caption);
  }
  bool Closed() const override
  {
    std::lock_guard L(FLog->Lock);
    return FLog->Closed;
  }

private:
  std::shared_ptr<TWindowLog> FLog;
};

// Installs a factory that holds its own reference to the log. The factory stays in force until it
// is replaced, which the fixture's TearDown does.
std::shared_ptr<TWindowLog> RegisterFakeWindows()
{
  auto Log = std::make_shared<TWindowLog>();
  SetPreviewWindowFactory([Log](int AWidth, int AHeight) -> std::unique_ptr<TPreviewWindow> {
    {
      std::lock_guard L(Log->Lock);
      ++Log->Created;
      Log->Width = AWidth;
      Log->Height = AHeight;
      Log->OffMain |= !IsMainThread();
    }
    return std::make_unique<TFakeWindow>(Log);
  });
  return Log;
}

class Preview : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadTestLibraries(); }
  // Runs after the test body's locals are gone. The factory is removed first, so messages still
  // queued are handled without it and do not spill over into the next test.
  void TearDown() override
  {
    SetPreviewWindowFactory(nullptr);
    ProcessPendingMessages();
  }
};

} // namespace

TEST_F(Preview, BitmapEventComesOnTheMainThreadAtTheIntervalWithRisingFrames)
{
  TWatchdog Dog(60s, "BitmapEventComesOnTheMainThreadAtTheIntervalWithRisingFrames");
  TFixtureFolder Dir;
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Seconds = 0.4;
  const auto In = Dir.Write(R);
  TRIZoraruv E;
  E.SetPreviewBitmap(true);
  E.SetPreviewInterval(100);
  struct TSeen {
    bool OnMain;
    int Frame;
    int64_t Pts;
    int Width;
  };
  std::vector<TSeen> Seen;
  // Seen needs no lock as long as the event arrives on the main thread, which the recorded OnMain
  // values confirm afterwards.
  E.OnPreviewBitmap = [&](TObject* Sender, const TPreviewInfo& Info) {
    EXPECT_EQ(Sender, &E);
    EXPECT_EQ(Info.TaskIndex, 0);
    Seen.push_back({IsMainThread(), Info.FrameNumber, Info.PTS, Info.Bitmap ? Info.Bitmap->Width() : -1});
  };
  const int Index =
      E.AddTask("-i " + QuoteArg(In.string()) + " -vn -c:a copy -y " + QuoteArg((Dir / "out.m4a").string()));
  ASSERT_EQ(Index, 0) << E.LastErrMsg;
  {
    TFeeder Feeder(E.Tasks(0), 70, 10ms);
    ASSERT_TRUE(WaitWithPumping([&] { return Feeder.Done(); }, 30000));
  }
  // 70 frames at least 10 ms apart take 700 ms or more, which at a 100 ms interval gives about 7
  // events. The bounds of 3 and 40 leave wide room for a slow machine.
  ASSERT_GE(Seen.size(), 3u);
  EXPECT_LT(Seen.size(), 40u); // far fewer events than frames
  for (size_t I = 0; I < Seen.size(); ++I) {
    EXPECT_TRUE(Seen[I].OnMain);
    EXPECT_EQ(Seen[I].Width, W);
    if (I > 0) {
      EXPECT_GT(Seen[I].Frame, Seen[I - 1].Frame);
      // The gate measures its own clock; the feeder's stamps lag it by a
      // little.
      EXPECT_GE(Seen[I].Pts - Seen[I - 1].Pts, 80000) << I;
    }
  }
  // The interval does not hold back the very first frame.
  EXPECT_EQ(Seen[0].Frame, 1);
}

TEST_F(Preview, WindowIsShownUntilTheUserClosesIt)
{
  TWatchdog Dog(30s, "WindowIsShownUntilTheUserClosesIt");
  auto Log = RegisterFakeWindows();
  TFFmpeg T;
  T.PreviewInterval = 0;
  // Bit 1 asks for the window and bit 2 for the bitmap event; 3 asks for both.
  T.SetPreviewFlags(1);
  {
    TFeeder Feeder(&T, 1000, 2ms);
    ASSERT_TRUE(WaitWithPumping(
        [&] {
          std::lock_guard L(Log->Lock);
          return Log->Draws >= 3;
        },
        10000));
    // The count is read under the same lock that sets Closed, so any draw beyond it must have come
    // after the close.
    int DrawsAtClose;
    {
      std::lock_guard L(Log->Lock);
      Log->Closed = true;
      DrawsAtClose = Log->Draws;
    }
    // Setting Closed in the log notifies nobody; the task has to ask the window. The feeder
    // therefore keeps running until the window bit is seen cleared.
    ASSERT_TRUE(WaitWithPumping([&] { return (T.GetPreviewFlags() & 1) == 0; }, 60000));
    Feeder.Stop();
    WaitWithPumping([&] { return Feeder.Done(); }, 60000);
    ProcessPendingMessages();
    // Declared after Feeder, so it is released before the feeder's destructor pumps messages
    // again; a fake window called from there would need this mutex.
    std::lock_guard L(Log->Lock);
    EXPECT_EQ(Log->Draws, DrawsAtClose);
  }
  ProcessPendingMessages();
  std::lock_guard L(Log->Lock);
  EXPECT_EQ(Log->Created, 1);
  EXPECT_EQ(Log->Destroyed, 1);
  EXPECT_EQ(Log->Width, W);
  EXPECT_EQ(Log->Height, H);
  EXPECT_FALSE(Log->OffMain);
  ASSERT_FALSE(Log->Captions.empty());
  // The time shown depends on when the frame was fed, so just the length of the caption is
  // compared: 12 characters.
  EXPECT_EQ(Log->Captions[0].size(), std::string("00:00:00.000").size());
}

// The user closes the window while a click on a preview switch has read the
// flags with the window bit still set: its write sets the bit again, and
// later the switch itself is set again. The task shows no window any more.
TEST_F(Preview, AClosedWindowStaysClosedWhenTheFlagIsSetAgain)
{
  TWatchdog Dog(30s, "AClosedWindowStaysClosedWhenTheFlagIsSetAgain");
  auto Log = RegisterFakeWindows();
  TFFmpeg T;
  T.PreviewInterval = 0;
  T.SetPreviewFlags(1);
  int N = 0;
  // There is no feeder here. DoPreview runs on the main thread, so the window work is done when it
  // returns and the log can be checked without pumping.
  auto Frame = [&] {
    TFramePtr F = MakeVideoFrame(++N);
    T.DoPreview(F.get(), nullptr, false, N, N);
    std::this_thread::sleep_for(1ms);
  };
  Frame();
  const uint8_t Stale = T.GetPreviewFlags();
  ASSERT_EQ(Stale, 1);
  {
    // The lock must end with this block, because the next Frame() calls Closed() on this same
    // thread and would otherwise deadlock.
    std::lock_guard L(Log->Lock);
    ASSERT_EQ(Log->Draws, 1);
    Log->Closed = true;
  }
  Frame();
  EXPECT_EQ(T.GetPreviewFlags(), 0);
  // The stale write, then a write that adds the bitmap bit, then the window bit alone. The result
  // is masked with 1 because bit 2 is not what is being tested.
  for (const uint8_t Flags : {Stale, uint8_t(3), uint8_t(1)}) {
    SCOPED_TRACE(int(Flags));
    T.SetPreviewFlags(Flags);
    Frame();
    Frame();
    EXPECT_EQ(T.GetPreviewFlags() & 1, 0);
  }
  std::lock_guard L(Log->Lock);
  EXPECT_EQ(Log->Created, 1);
  EXPECT_EQ(Log->Destroyed, 1); // the closed window is freed at once
  EXPECT_EQ(Log->Draws, 1);
  EXPECT_FALSE(Log->OffMain);
}

TEST_F(Preview, BitmapEventWinsOverTheWindowAndAWindowlessHostEndsTheWindowPreview)
{
  TWatchdog Dog(30s, "BitmapEventWinsOverTheWindow");
  auto Log = RegisterFakeWindows();
  {
    TFFmpeg T;
    T.PreviewInterval = 0;
    std::atomic<int> Events{0};
    T.OnPreviewBitmapCallback = [&](TCustomFFmpeg*, TBitmap*, int, int64_t) { ++Events; };
    T.SetPreviewFlags(3);
    // With interval 0 each of the five frames yields an event. The window bit stays set, yet no
    // window is created, since the event takes precedence.
    for (int N = 1; N <= 5; ++N) {
      TFramePtr F = MakeVideoFrame(N);
      T.DoPreview(F.get(), nullptr, false, N, N);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Events.load(), 5);
    EXPECT_EQ(T.GetPreviewFlags(), 3);
  }
  {
    std::lock_guard L(Log->Lock);
    EXPECT_EQ(Log->Created, 0);
  }
  // No window factory: the window preview switches itself off.
  SetPreviewWindowFactory(nullptr);
  TFFmpeg T;
  T.PreviewInterval = 0;
  T.SetPreviewFlags(1);
  TFramePtr F = MakeVideoFrame(1);
  T.DoPreview(F.get(), nullptr, false, 0, 1);
  EXPECT_EQ(T.GetPreviewFlags(), 0);
}

TEST_F(Preview, ChangingTheFlagsFromTheMainThreadNeverBlocks)
{
  TWatchdog Dog(60s, "ChangingTheFlagsFromTheMainThreadNeverBlocks");
  auto Log = RegisterFakeWindows();
  TFFmpeg T;
  T.PreviewInterval = 0;
  std::atomic<int> Events{0};
  // Waits for the main thread, as the component's event does.
  T.OnPreviewBitmapCallback = [&](TCustomFFmpeg*, TBitmap*, int, int64_t) { RunInMainThread([&] { ++Events; }); };
  T.SetPreviewFlags(2);
  {
    // A million frames without a pause amount to an endless supply; the feeder's destructor ends
    // it early.
    TFeeder Feeder(&T, 1000000, 0ms);
    ASSERT_TRUE(WaitWithPumping([&] { return Events.load() > 0; }, 60000));
    // The worker keeps entering a callback that waits for the main thread. If SetPreviewFlags
    // waited for the worker in turn, neither could go on and the watchdog would run out. The 300
    // steps end on Cycle[299 % 7], which is Cycle[5] = 0, so the preview is off when the loop
    // ends.
    const uint8_t Cycle[] = {0, 1, 2, 3, 1, 0, 2};
    for (int I = 0; I < 300; ++I) {
      T.SetPreviewFlags(Cycle[I % 7]);
      ProcessPendingMessages();
    }
    T.SetPreviewFlags(2);
    // Events must rise again from here, which shows that the preview survived the switching and
    // did not merely avoid a hang.
    const int Before = Events.load();
    ASSERT_TRUE(WaitWithPumping([&] { return Events.load() > Before; }, 60000));
  }
  ProcessPendingMessages();
  // Declared after T, so the lock is released before T is destroyed; a window freed along with T
  // takes the same mutex in its destructor.
  std::lock_guard L(Log->Lock);
  // A window created must have been destroyed or still be held by the previewer, so none is leaked
  // or freed twice.
  EXPECT_EQ(Log->Created, Log->Destroyed + (T.Previewer && T.Previewer->Window ? 1 : 0));
  EXPECT_FALSE(Log->OffMain);
}

namespace {

class AudioPreview : public ::testing::Test {
protected:
  void SetUp() override
  {
    // SDL reads this variable when its audio starts, so it has to be set before a player opens.
    // The dummy driver needs no sound hardware.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Done before each test and not once for the suite, as one of the tests unloads SDL2.
    LoadTestLibraries(PlayerLibs);
  }
};

} // namespace

TEST_F(AudioPreview, ThreeChannelsArePlayedAsStereo)
{
  TWatchdog Dog(30s, "ThreeChannelsArePlayedAsStereo");
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TFFmpeg T;
  T.PreviewAudio = true;
  const AVChannelLayout Surround = AV_CHANNEL_LAYOUT_SURROUND;
  for (int I = 0; I < 5; ++I) {
    TFramePtr F = MakeAudioFrame(AV_SAMPLE_FMT_FLTP, Surround, 44100, 1024);
    T.DoAudioPreview(nullptr, F.get());
  }
  // A failed open switches this flag off, so its still being set is part of the proof that the
  // player opened.
  EXPECT_TRUE(T.PreviewAudio.load());
  ASSERT_TRUE(T.WavePlayer->IsOpen()) << T.WavePlayer->LastError();
  EXPECT_TRUE(Log.Contains("need resample 44100 Hz fltp 3 channels to 44100 Hz s16 2 channels for audio preview"));
  EXPECT_EQ(T.AudioPreviewLayout.nb_channels, 2);
  EXPECT_GT(T.AudioRing->TotalWritten(), 0);
  // Two channels of two bytes make 4 bytes per sample, so a remainder would mean that half a
  // sample was written and the channels could swap.
  EXPECT_EQ(T.AudioRing->TotalWritten() % 4, 0);
  // The end of a run: the ring is marked, then the device closes.
  T.AudioRing->SetEndOfData();
  T.WavePlayer->Close();
  EXPECT_FALSE(T.WavePlayer->IsOpen());
}

// The encoder thread opens the player and the task's thread closes it; SDL
// keeps records for each of them, which must go with the thread (the leak
// check at the end of the process tells).
TEST_F(AudioPreview, PlayerUsedFromWorkerThreadsLeavesNothingBehind)
{
  TWatchdog Dog(30s, "PlayerUsedFromWorkerThreadsLeavesNothingBehind");
  TWavePlayer Player;
  std::string Error;
  std::thread Opener([&] {
    TAudioSpec Spec{};
    Spec.freq = 48000;
    Spec.channels = 2;
    TAudioSpec Obtained{};
    if (!Player.Open(Spec, Obtained))
      Error = Player.LastError();
    Player.Restart();
    Player.Pause();
  });
  // Joining before Error is read makes the plain string safe to share. The device must stay open
  // although the thread that opened it has ended.
  Opener.join();
  ASSERT_EQ(Error, "");
  EXPECT_TRUE(Player.IsOpen());
  std::thread Closer([&] { Player.Close(); });
  Closer.join();
  EXPECT_FALSE(Player.IsOpen());
}

TEST_F(AudioPreview, PreviewFormatPassesUnchangedAndTurningItOffClosesThePlayer)
{
  TWatchdog Dog(30s, "PreviewFormatPassesUnchanged");
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TFFmpeg T;
  T.PreviewAudio = true;
  const AVChannelLayout Stereo = AV_CHANNEL_LAYOUT_STEREO;
  TFramePtr F = MakeAudioFrame(AV_SAMPLE_FMT_S16, Stereo, 48000, 1000);
  T.DoAudioPreview(nullptr, F.get());
  ASSERT_TRUE(T.WavePlayer->IsOpen()) << T.WavePlayer->LastError();
  EXPECT_EQ(T.AudioRing->TotalWritten(), 1000 * 2 * 2); // the samples, not the padded plane
  EXPECT_FALSE(Log.Contains("need resample"));
  // Closing is expected from the DoAudioPreview call that follows, so one more frame is sent
  // before the player and ring are checked.
  T.PreviewAudio = false;
  T.DoAudioPreview(nullptr, F.get());
  EXPECT_FALSE(T.WavePlayer->IsOpen());
  EXPECT_TRUE(T.AudioRing->IsEmpty());
}

TEST_F(AudioPreview, OpenFailureIsLoggedOnceAndSwitchesThePreviewOff)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  TFFmpeg T;
  T.PreviewAudio = true;
  // Without SDL2 the player cannot open. The first frame meets that failure, and the second must
  // find the preview switched off and log nothing more.
  FFLoader().UnloadLibrary(liSDL2);
  const AVChannelLayout Stereo = AV_CHANNEL_LAYOUT_STEREO;
  TFramePtr F = MakeAudioFrame(AV_SAMPLE_FMT_S16, Stereo, 48000, 100);
  T.DoAudioPreview(nullptr, F.get());
  T.DoAudioPreview(nullptr, F.get());
  EXPECT_FALSE(T.PreviewAudio.load());
  EXPECT_FALSE(T.WavePlayer->IsOpen());
  const auto Texts = Log.Texts();
  int Count = 0;
  for (const auto& Line : Texts)
    if (Line.find("WaveOpen() failed: ") != std::string::npos) {
      ++Count;
      // The prefix must appear once in the line, not be added again to an error text that already
      // has it.
      EXPECT_EQ(Line.find("WaveOpen() failed: WaveOpen() failed"), std::string::npos) << Line;
    }
  EXPECT_EQ(Count, 1);
}

TEST_F(AudioPreview, PullRoutineDropsAnEightRefillBacklogAndGivesSilenceWhenStopped)
{
  TWatchdog Dog(30s, "PullRoutine");
  TFFmpeg T;
  T.PreviewAudio = true;
  std::vector<uint8_t> Bytes(100000);
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = uint8_t(I * 7 + 1);
  ASSERT_EQ(T.AudioRing->Write(Bytes.data(), int(Bytes.size())), int(Bytes.size()));
  std::vector<uint8_t> Buf(4096);
  // Each refill that leaves a large backlog raises the skip counter by one and still delivers the
  // bytes in order. Seven refills take 28672 of the 100000 bytes.
  for (int Refill = 1; Refill <= 7; ++Refill) {
    AudioPreviewPull(&T, Buf.data(), int(Buf.size()));
    EXPECT_EQ(T.AudioPreviewSkip.load(), Refill);
    EXPECT_EQ(std::memcmp(Buf.data(), Bytes.data() + (Refill - 1) * 4096, 4096), 0);
  }
  // The eighth refill in a row with a backlog empties the ring, dropping the rest so the sound
  // catches up, and the counter starts over.
  AudioPreviewPull(&T, Buf.data(), int(Buf.size()));
  EXPECT_EQ(T.AudioPreviewSkip.load(), 0);
  EXPECT_TRUE(T.AudioRing->IsEmpty());

  // A short backlog resets the counter at once.
  ASSERT_EQ(T.AudioRing->Write(Bytes.data(), 4096 + 100), 4196);
  // This takes 4096 of the 4196 bytes and leaves 100, less than another refill.
  AudioPreviewPull(&T, Buf.data(), int(Buf.size()));
  EXPECT_EQ(T.AudioPreviewSkip.load(), 0);

  // Whatever stops the preview makes the rest silence and returns.
  struct TCase {
    const char* Name;
    void (*Apply)(TFFmpeg&);
  };
  // End of data is the odd one out: bytes already in the ring are still played before the silence.
  // The other cases give silence from the first byte.
  const TCase Cases[] = {
      {"stop", [](TFFmpeg& X) { X.StopRequested = true; }},
      {"finished", [](TFFmpeg& X) { X.Finished = true; }},
      {"notice", [](TFFmpeg& X) { X.NoticeGiven = true; }},
      {"preview off", [](TFFmpeg& X) { X.PreviewAudio = false; }},
      {"end of data", [](TFFmpeg& X) { X.AudioRing->SetEndOfData(); }},
      {"abort", [](TFFmpeg& X) { X.AudioRing->Abort(); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFFmpeg X;
    X.PreviewAudio = true;
    // Fewer bytes than the 4096 asked for, so the pull cannot fill the buffer from the ring and
    // has to deal with the missing 3096.
    ASSERT_EQ(X.AudioRing->Write(Bytes.data(), 1000), 1000);
    C.Apply(X);
    // Filled with a value other than zero, so silence found later must have been written by the
    // pull.
    std::vector<uint8_t> Out(4096, 0xEE);
    AudioPreviewPull(&X, Out.data(), int(Out.size()));
    const bool KeepsData = std::string(C.Name) == "end of data";
    if (KeepsData) {
      EXPECT_EQ(std::memcmp(Out.data(), Bytes.data(), 1000), 0);
    }
    for (size_t I = KeepsData ? 1000 : 0; I < Out.size(); ++I) {
      ASSERT_EQ(Out[I], 0) << I;
    }
  }
}

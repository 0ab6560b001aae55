/*
 * Drives the hooks that let an application see or change pictures and sound on their way through a
 * task. Most cases build a small frame, connect a lambda to the task and call OutputHooks or
 * InputHooks directly; frame hooks get the picture planes, while video hooks get a bitmap that is
 * converted from the frame and, unless Update is cleared, written back. The cases check that a
 * changed frame does not disturb others sharing its buffers, and that a throwing or stopping
 * handler has a limited effect. The last two go through the component: one adds tasks with a depth
 * option, the other runs a real encode and reads the numbers drawn by the hook from the output
 * file.
 */
#include "FFApi.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFmpegTask.h"
#include "FrameHooks.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace {

// Both sizes must stay even, because the helpers take the chroma planes as exactly half: 32x24
// here.
constexpr int W = 64;
constexpr int H = 48;

// A yuv420p picture: grey, or carrying Number as the fixture's pattern.
TFramePtr MakeVideoFrame(int Number = -1, int64_t Pts = 0)
{
  TFramePtr F(ff::av_frame_alloc());
  // Format and size must be set before av_frame_get_buffer, which works out the planes from them.
  F->format = AV_PIX_FMT_YUV420P;
  F->width = W;
  F->height = H;
  F->pts = Pts;
  if (ff::av_frame_get_buffer(F.get(), 0) < 0)
    throw std::runtime_error("av_frame_get_buffer");
  // Filled row by row, since linesize may be larger than the visible width.
  for (int Y = 0; Y < H; ++Y)
    std::memset(F->data[0] + Y * F->linesize[0], 128, W);
  // 128 in both chroma planes means no colour, so the picture is plain grey.
  for (int P = 1; P < 3; ++P)
    for (int Y = 0; Y < H / 2; ++Y)
      std::memset(F->data[P] + Y * F->linesize[P], 128, W / 2);
  // The pattern goes into the luma plane alone; the chroma stays neutral.
  if (Number >= 0)
    DrawFramePattern(F->data[0], F->linesize[0], W, H, Number);
  return F;
}

// The clone is a new reference to the same buffers, not a copy of the pixels. A write into those
// buffers would show in both frames, which is what the tests use it to detect.
TFramePtr CloneFrame(const AVFrame* F)
{
  return TFramePtr(ff::av_frame_clone(F));
}

bool SamePicture(const AVFrame* A, const AVFrame* B)
{
  // Compares only the visible bytes of each row, as the padding up to linesize is undefined. Both
  // frames must be yuv420p of W by H.
  for (int P = 0; P < 3; ++P) {
    const int Rows = P ? H / 2 : H;
    const int Cols = P ? W / 2 : W;
    for (int Y = 0; Y < Rows; ++Y)
      if (std::memcmp(A->data[P] + Y * A->linesize[P], B->data[P] + Y * B->linesize[P], Cols) != 0)
        return false;
  }
  return true;
}

// Paints a black square (8..23, 8..23) on a 32-bit bitmap.
void PaintSquare(TBitmap* B)
{
  for (int Y = 8; Y < 24; ++Y) {
    // The offsets below assume four bytes per pixel, so use this only while the task has its
    // default depth of 32.
    uint8_t* Row = B->ScanLine(Y);
    for (int X = 8; X < 24; ++X) {
      Row[X * 4 + 0] = Row[X * 4 + 1] = Row[X * 4 + 2] = 0;
      Row[X * 4 + 3] = 255;
    }
  }
}

// The libraries are loaded once, before SetUp builds the first task. Each test gets a new task, so
// hooks, disconnected sides and the bitmap depth do not carry over.
class FrameHooks : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadTestLibraries(); }
  void SetUp() override { Task = std::make_unique<TFFmpeg>(); }
  std::unique_ptr<TFFmpeg> Task;
};

} // namespace

TEST_F(FrameHooks, PaintingHookShowsInTheFrameWhichGetsAFreshBuffer)
{
  // Update is left as it came, which lets the painted bitmap go back into the frame.
  Task->VideoOutputHook = [](TCustomFFmpeg*, TBitmap* B, int, int64_t, bool&, bool&) { PaintSquare(B); };
  TFramePtr F = MakeVideoFrame(-1, 40000);
  TFramePtr Before = CloneFrame(F.get()); // an encoder still holding the frame's picture
  bool Converted = false;
  OutputHooks(Task.get(), F.get(), nullptr, 40000, 1, Converted);
  EXPECT_TRUE(Converted);
  // Stays two pixels inside the square, because the colour conversion may soften its edges. Black
  // is luma 16 in limited range; up to 24 leaves room for rounding.
  for (int Y = 10; Y < 22; ++Y)
    for (int X = 10; X < 22; ++X)
      ASSERT_LE(F->data[0][Y * F->linesize[0] + X], 24) << X << "," << Y;
  // A point outside the square: still grey, give or take what the trip to RGB and back costs.
  EXPECT_NEAR(F->data[0][40 * F->linesize[0] + 40], 128, 6);
  // The old buffers are not written into: whoever still holds them keeps
  // the picture as it was.
  EXPECT_NE(F->buf[0], Before->buf[0]);
  // Compared with a newly made grey frame, so the test does not rely on the buffers it is
  // checking.
  EXPECT_TRUE(SamePicture(Before.get(), MakeVideoFrame().get()));
  EXPECT_EQ(F->pts, 40000);
  EXPECT_EQ(F->format, AV_PIX_FMT_YUV420P);
}

TEST_F(FrameHooks, EveryHookedFrameKeepsItsOwnPicture)
{
  // A frame hook that writes into the picture it is given: each frame must
  // carry its own copy, also while earlier frames are still held.
  Task->FrameOutputHook = [](TCustomFFmpeg*, TAVPicture* P, AVPixelFormat, int N, int Width, int Height, int64_t) {
    // Adds 1000 so that a number drawn by the hook cannot be taken for the one the frame came
    // with.
    DrawFramePattern(P->data[0], P->linesize[0], Width, Height, 1000 + N);
  };
  // Holding all six frames until the end brings out shared buffers: if they used one picture, each
  // would read 1006 instead of 1001 to 1006.
  std::vector<TFramePtr> Held;
  for (int N = 1; N <= 6; ++N) {
    TFramePtr F = MakeVideoFrame(N);
    bool Converted = false;
    OutputHooks(Task.get(), F.get(), nullptr, N * 40000, N, Converted);
    EXPECT_FALSE(Converted); // no video hook, nothing converted
    Held.push_back(std::move(F));
  }
  for (int N = 1; N <= 6; ++N)
    EXPECT_EQ(ReadFramePattern(Held[N - 1].get()), 1000 + N);
}

TEST_F(FrameHooks, ThrowingHookIsLoggedLeavesTheFrameAndIsCalledAgain)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  int Calls = 0;
  Task->VideoOutputHook = [&](TCustomFFmpeg*, TBitmap* B, int, int64_t, bool&, bool&) {
    ++Calls;
    PaintSquare(B);
    // Thrown after painting, so the test also shows that a half-done bitmap is dropped and the
    // frame stays byte for byte the same.
    throw std::runtime_error("painter broke");
  };
  for (int N = 1; N <= 2; ++N) {
    TFramePtr F = MakeVideoFrame(N);
    bool Converted = false;
    OutputHooks(Task.get(), F.get(), nullptr, 0, N, Converted);
    EXPECT_TRUE(SamePicture(F.get(), MakeVideoFrame(N).get()));
  }
  // The second call proves that an exception, unlike a stop request, does not disconnect the hook.
  EXPECT_EQ(Calls, 2);
  EXPECT_FALSE(Task->VideoOutputHookOff.load());
  EXPECT_TRUE(Log.Contains("Error occurs VideoHook event: painter broke"));
}

TEST_F(FrameHooks, StopHookDisconnectsOnlyThatSide)
{
  int VideoOut = 0, FrameOut = 0, VideoIn = 0;
  std::vector<int> Numbers;
  std::vector<int64_t> Pts;
  Task->VideoOutputHook = [&](TCustomFFmpeg*, TBitmap*, int, int64_t, bool&, bool& Stop) {
    ++VideoOut;
    // Set on the first frame, so this hook is called once while the other two are called for all
    // three frames.
    Stop = true;
  };
  Task->FrameOutputHook = [&](TCustomFFmpeg* S, TAVPicture*, AVPixelFormat Fmt, int N, int Width, int Height,
                              int64_t P) {
    ++FrameOut;
    EXPECT_EQ(S, Task.get());
    EXPECT_EQ(Fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(Width, W);
    EXPECT_EQ(Height, H);
    Numbers.push_back(N);
    Pts.push_back(P);
  };
  Task->VideoInputHook = [&](TCustomFFmpeg*, TBitmap*, int, int64_t, bool&, bool&) { ++VideoIn; };
  for (int N = 1; N <= 3; ++N) {
    TFramePtr F = MakeVideoFrame(N);
    bool Converted = false;
    OutputHooks(Task.get(), F.get(), nullptr, N * 40000, N, Converted);
    // The same frame passes the input side too, to show that the stop on the output side does not
    // reach it.
    InputHooks(Task.get(), F.get(), nullptr, N, N);
  }
  EXPECT_EQ(VideoOut, 1);
  EXPECT_EQ(FrameOut, 3);
  EXPECT_EQ(VideoIn, 3);
  EXPECT_TRUE(Task->VideoOutputHookOff.load());
  EXPECT_FALSE(Task->VideoInputHookOff.load());
  EXPECT_EQ(Numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Pts, (std::vector<int64_t>{40000, 80000, 120000}));
}

TEST_F(FrameHooks, UpdateClearedLeavesTheFrameAndTheBitmapIsConvertedAgainForThePreview)
{
  Task->VideoOutputHook = [](TCustomFFmpeg*, TBitmap* B, int, int64_t, bool& Update, bool&) {
    PaintSquare(B);
    // The painted bitmap must be thrown away: the frame is compared with an untouched picture 5
    // below.
    Update = false;
  };
  struct TCase {
    uint8_t Flags;
    bool Converted;
  };
  // The frame is left alone in both cases; what the preview flags change is the reported
  // Converted, true with 0 and false with 2.
  for (const TCase C : {TCase{0, true}, TCase{2, false}}) {
    Task->SetPreviewFlags(C.Flags);
    TFramePtr F = MakeVideoFrame(5);
    bool Converted = false;
    OutputHooks(Task.get(), F.get(), nullptr, 0, 1, Converted);
    EXPECT_TRUE(SamePicture(F.get(), MakeVideoFrame(5).get()));
    EXPECT_EQ(Converted, C.Converted) << int(C.Flags);
  }
}

TEST_F(FrameHooks, InputSideCallsTheFrameHookFirstWithTheFramesTimestamp)
{
  std::vector<std::string> Order;
  Task->FrameInputHook = [&](TCustomFFmpeg*, TAVPicture*, AVPixelFormat, int N, int, int, int64_t P) {
    Order.push_back("frame " + std::to_string(N) + " " + std::to_string(P));
  };
  Task->VideoInputHook = [&](TCustomFFmpeg*, TBitmap* B, int N, int64_t P, bool&, bool&) {
    Order.push_back("video " + std::to_string(N) + " " + std::to_string(P));
    PaintSquare(B);
  };
  TFramePtr F = MakeVideoFrame(3, 1234);
  // The timestamp and number are passed in separately from the frame, and both hooks must get
  // these same values, 1234 and 7.
  InputHooks(Task.get(), F.get(), nullptr, F->pts, 7);
  EXPECT_EQ(Order, (std::vector<std::string>{"frame 7 1234", "video 7 1234"}));
  // Lies inside the painted square, so the input side writes its bitmap back as well.
  EXPECT_LE(F->data[0][12 * F->linesize[0] + 12], 24);
}

TEST_F(FrameHooks, NoHookConnectedLeavesTheFrameAlone)
{
  TFramePtr F = MakeVideoFrame(9);
  // A bare pointer without a reference of its own, used for comparing addresses: an unchanged one
  // means that no new buffer was made.
  AVBufferRef* Buf = F->buf[0];
  bool Converted = false;
  OutputHooks(Task.get(), F.get(), nullptr, 0, 1, Converted);
  InputHooks(Task.get(), F.get(), nullptr, 0, 1);
  EXPECT_EQ(F->buf[0], Buf);
  EXPECT_FALSE(Converted);
}

TEST_F(FrameHooks, VideoHookSeesTheBitmapAtTheChosenDepth)
{
  for (int Bits : {8, 15, 16, 24, 32}) {
    Task->SetVideoHookBitsPixel(Bits);
    const int Storage = Bits == 15 ? 16 : Bits; // 15 bits are stored in 16
    EXPECT_EQ(Task->GetVideoHookBitsPixel(), Storage);
    int Seen = 0;
    // Connected again in each round because it captures the Seen of that round, which no longer
    // exists in the next one.
    Task->VideoOutputHook = [&](TCustomFFmpeg*, TBitmap* B, int, int64_t, bool&, bool&) {
      Seen = TBitmap::BitsPerPixel(B->PixelFormat());
      EXPECT_EQ(B->Width(), W);
      EXPECT_EQ(B->Height(), H);
    };
    TFramePtr F = MakeVideoFrame(4);
    bool Converted = false;
    OutputHooks(Task.get(), F.get(), nullptr, 0, 1, Converted);
    EXPECT_EQ(Seen, Storage);
    // An unchanged bitmap written back keeps the pattern legible.
    EXPECT_EQ(ReadFramePattern(F.get()), 4) << Bits;
  }
  // 12 is no supported depth, and the setter reports that by throwing.
  EXPECT_THROW(Task->SetVideoHookBitsPixel(12), std::runtime_error);
}

TEST_F(FrameHooks, AudioHooksGetTheFirstPlanesBytesAndSurviveAThrowingHandler)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  struct TCase {
    AVSampleFormat Format;
    int Channels;
    // Bytes of sound in the first plane, without padding. Interleaved formats keep all channels
    // there: 1024 * 2 channels * 2 bytes = 4096 for S16. A planar format has one channel per
    // plane, so FLTP gives 1024 * 4 = 4096 even with two channels.
    int Size; // 1024 samples
  };
  const TCase Cases[] = {
      {AV_SAMPLE_FMT_S16, 2, 1024 * 2 * 2},
      {AV_SAMPLE_FMT_FLTP, 2, 1024 * 4},
      {AV_SAMPLE_FMT_FLT, 3, 1024 * 3 * 4},
  };
  for (const auto& C : Cases) {
    TFramePtr F(ff::av_frame_alloc());
    F->format = C.Format;
    F->nb_samples = 1024;
    F->sample_rate = 44100;
    // The layout, like the format and sample count, must be set before the buffer is allocated.
    ff::av_channel_layout_default(&F->ch_layout, C.Channels);
    ASSERT_GE(ff::av_frame_get_buffer(F.get(), 0), 0);
    int Got = -1, Rate = 0, Channels = 0;
    int64_t Pts = 0;
    AVSampleFormat Format = AV_SAMPLE_FMT_NONE;
    Task->AudioOutputHook = [&](TCustomFFmpeg*, AVFrame* Frame, int64_t P, int Size, int R, int Ch,
                                AVSampleFormat Fmt) {
      EXPECT_EQ(Frame, F.get());
      Got = Size;
      Rate = R;
      Channels = Ch;
      Pts = P;
      Format = Fmt;
    };
    // 777 is given as an argument and never stored in the frame, so the hook must report the
    // argument.
    AudioOutputHook(Task.get(), F.get(), 777);
    EXPECT_EQ(Got, C.Size);
    EXPECT_EQ(Rate, 44100);
    EXPECT_EQ(Channels, C.Channels);
    EXPECT_EQ(Pts, 777);
    EXPECT_EQ(Format, C.Format);
    // The exception must not leave AudioInputHook, or the loop would end at the first format.
    Task->AudioInputHook = [](TCustomFFmpeg*, AVFrame*, int64_t, int, int, int, AVSampleFormat) {
      throw std::runtime_error("deaf");
    };
    AudioInputHook(Task.get(), F.get(), 1);
  }
  EXPECT_TRUE(Log.Contains("Error occurs AudioHook event: deaf"));
}

TEST(FrameHooksOption, VideoHookBitsPixelThroughAddTask)
{
  LoadTestLibraries();
  TFixtureFolder Dir;
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  // The input can be very short, as the tasks are added but never started.
  R.Seconds = 0.4;
  const auto In = Dir.Write(R);
  struct TCase {
    int Bits;
    int Result; // >= 0: the task's index
    const char* Log;
  };
  // Each case uses its own component, so the accepted one gets index 0.
  const TCase Cases[] = {{7, AVERROR(EINVAL), "Invalid BitsPixel 7"}, {16, 0, nullptr}, {33, AVERROR(EINVAL), "Invalid BitsPixel 33"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Bits);
    TLogCollector Log;
    TLogCapture Capture(Log, llError);
    TRIZoraruv E;
    const std::string Out = (Dir / ("out" + std::to_string(C.Bits) + ".m4a")).string();
    const int Ret = E.AddTask("-VideoHookBitsPixel " + std::to_string(C.Bits) + " -i " + QuoteArg(In.string()) +
                              " -vn -c:a copy -y " + QuoteArg(Out));
    if (C.Result < 0) {
      EXPECT_EQ(Ret, C.Result);
      EXPECT_TRUE(Log.Contains(C.Log));
      // A refused option must not leave a half-made task in the list.
      EXPECT_EQ(E.TaskCount(), 0);
    } else {
      ASSERT_EQ(Ret, C.Result) << E.LastErrMsg;
      EXPECT_EQ(E.Tasks(Ret)->GetVideoHookBitsPixel(), C.Bits);
      EXPECT_FALSE(Log.Contains("Invalid BitsPixel"));
    }
  }
}

// A real encode through the component: the hooks see every frame sent to the
// encoder, and what the frame hook draws is what the output holds, frame by
// frame, with B-frames and frame threads.
TEST(FrameHooksRun, OutputHooksSeeEveryEncodedFrameAndEachKeepsItsPicture)
{
  LoadTestLibraries();
  TWatchdog Dog(std::chrono::minutes(3), "OutputHooksSeeEveryEncodedFrame");
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  TFixtureFolder Dir;
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Seconds = 2.0;
  const auto In = Dir.Write(R);
  const auto Out = Dir / "hooked.mp4";

  TRIZoraruv E;
  // Guards what the hooks record, since they may be called from a thread other than the test's.
  std::mutex Lock;
  std::vector<int> Numbers;
  std::vector<int64_t> Pts;
  bool Shape = true;
  int VideoCalls = 0;
  E.OnFrameOutputHook = [&](TObject*, PFrameHookInfo I) {
    std::lock_guard L(Lock);
    Numbers.push_back(I->FrameNumber);
    Pts.push_back(I->PTS);
    // Gathered with &= so that one wrong frame is enough to fail the check after the run.
    Shape &= I->PixFmt == AV_PIX_FMT_YUV420P && I->Width == R.Width && I->Height == R.Height;
    DrawFramePattern(I->Picture->data[0], I->Picture->linesize[0], I->Width, I->Height, 1000 + I->FrameNumber);
  };
  E.OnVideoOutputHook = [&](TObject*, PHookInfo I) {
    std::lock_guard L(Lock);
    ++VideoCalls;
    // Call 1 throws and the hook stays connected, call 2 passes, call 3 asks for the stop; hence
    // exactly three calls however long the clip is.
    if (VideoCalls == 1)
      throw std::runtime_error("first frame refused");
    if (VideoCalls == 3)
      I->StopHook = true;
  };
  std::atomic<bool> Final{false};
  bool Failed = false;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& Info) {
    // Index -1 marks the closing notice, and the other notice carries the task's result. Failed is
    // a plain bool, read only after Final has been seen.
    if (Info.TaskIndex == -1)
      Final = true;
    else
      Failed = Info.Exception || !Info.Finished;
  };
  THookEnables Enables;
  Enables.VideoOutput = true;
  Enables.FrameOutput = true;
  // B-frames and several threads make the encoder hold pictures for a while, so a buffer reused
  // too early would show as a wrong number in the output.
  ASSERT_EQ(E.AddTask("-i " + QuoteArg(In.string()) + " -an -c:v libx264 -preset veryfast -bf 3 -threads 4 -y " +
                          QuoteArg(Out.string()),
                      &Enables),
            0)
      << E.LastErrMsg;
  E.StartTask(0);
  ASSERT_TRUE(WaitWithPumping([&] { return Final.load(); }, 120000));
  EXPECT_FALSE(Failed);

  const int Count = R.FrameCount();
  // Hook numbers start at 1 and 1000 is added when drawing, so the file must hold 1001 upwards,
  // with no frame missing, repeated or out of order.
  EXPECT_EQ(ReadFixture(Out).Frames, FrameRange(Count, 1001));
  std::lock_guard L(Lock);
  EXPECT_EQ(Numbers, FrameRange(Count, 1));
  EXPECT_TRUE(Shape);
  for (size_t I = 1; I < Pts.size(); ++I)
    EXPECT_GT(Pts[I], Pts[I - 1]);
  ASSERT_FALSE(Pts.empty());
  // With 50 frames the first and last are 49 * 40000 = 1960000 microseconds apart; 1000 allows for
  // rounding between time bases.
  EXPECT_NEAR(double(Pts.back() - Pts.front()), (Count - 1) * 40000.0, 1000.0); // microseconds at 25 fps
  EXPECT_EQ(VideoCalls, 3);
  EXPECT_TRUE(Log.Contains("Error occurs VideoHook event: first frame refused"));
}

#include "FFApi.h"
#include "FFmpegTask.h"
#include "FilterGraph.h"
#include "FilterThread.h"
#include "LogCollector.h"
#include "OutputStream.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class FilterThreadTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    TaskHolder = std::make_unique<TFFmpeg>(); // needs the libraries
    Fg.task = &Task();
    Ofp.graph = &Fg;
    Ofp.ost = &Ost;
    Ofp.type = AVMEDIA_TYPE_VIDEO;
    Ofp.tb_out = {1, 25};
    Ofp.fps.last_frame.reset(ff::av_frame_alloc());
    Frame.reset(ff::av_frame_alloc());
  }
  // One frame through the rate conversion: (copies of it, copies of the
  // previous one).
  std::pair<int64_t, int64_t> Sync(int64_t Pts, AVRational Tb = {1, 25}, int64_t Duration = 1)
  {
    ff::av_frame_unref(Frame.get());
    Frame->pts = Pts;
    Frame->time_base = Tb;
    Frame->duration = Duration;
    int64_t N = 0, Prev = 0;
    VideoSyncProcess(&Ofp, Frame.get(), &N, &Prev);
    // As the graph does after sending: next_pts moves on by what was sent.
    Ofp.next_pts += N;
    Ofp.fps.frame_number += N;
    return {N, Prev};
  }
  TFFmpeg& Task() { return *TaskHolder; }
  std::unique_ptr<TFFmpeg> TaskHolder;
  FilterGraph Fg;
  OutputStream Ost;
  OutputFilter Ofp;
  TFramePtr Frame;
};

TEST_F(FilterThreadTest, ConstantRateFillsGapsAndDropsCrowdedFrames)
{
  Ost.vsync_method = 1;
  EXPECT_EQ(Sync(0).first, 1);
  EXPECT_EQ(Sync(1).first, 1);
  EXPECT_EQ(Sync(4).first, 3); // two ticks missing: the frame goes out three times
  EXPECT_EQ(Ofp.nb_frames_dup.load(), 2u);
  EXPECT_EQ(Sync(2).first, 0); // behind the grid: dropped
  Sync(6);
  EXPECT_EQ(Ofp.nb_frames_drop.load(), 1u);
  EXPECT_TRUE(Task().DupDropSeen.load());
}

TEST_F(FilterThreadTest, VariableStartOfAConstantStreamIsNotDuplicated)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llDebug);
  Ost.vsync_method = 3;
  const auto [N, Prev] = Sync(3);
  EXPECT_EQ(N, 1);
  EXPECT_EQ(Prev, 0);
  EXPECT_EQ(Ofp.next_pts, 4);
  EXPECT_EQ(Ofp.nb_frames_dup.load(), 0u);
  EXPECT_TRUE(Log.Contains("Not duplicating 3 initial frames"));
}

// Pictures a fraction of a tick after the grid (a cut that starts between
// two pictures, sound that starts before the video): each leaves once, the
// first at tick 0 and every next one a tick later, in every grid mode.
TEST_F(FilterThreadTest, PicturesBetweenTicksKeepOnePlaceEach)
{
  for (const int Mode : {1, 2, 3}) // constant, variable, constant from the first picture
    for (const int64_t Late : {1890, 1080, 3240, 0}) { // 0.525, 0.3, 0.9 and no tick in 1/90000
      SCOPED_TRACE(testing::Message() << "mode " << Mode << ", " << Late << " late");
      Ofp.next_pts = AV_NOPTS_VALUE;
      Ofp.fps = {};
      Ofp.fps.last_frame.reset(ff::av_frame_alloc());
      Ofp.nb_frames_dup = 0;
      Ofp.nb_frames_drop = 0;
      Ost.vsync_method = Mode;
      for (int64_t K = 0; K < 75; ++K) {
        const auto [N, Prev] = Sync(Late + 3600 * K, {1, 90000}, 3600);
        ASSERT_EQ(N, 1) << "picture " << K;
        EXPECT_EQ(Prev, 0);
        EXPECT_EQ(Ofp.next_pts - 1, K) << "picture " << K;
      }
      EXPECT_EQ(Ofp.nb_frames_dup.load(), 0u);
      EXPECT_EQ(Ofp.nb_frames_drop.load(), 0u);
    }
}

TEST_F(FilterThreadTest, HugeDuplicationIsSkipped)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  Ost.vsync_method = 1;
  Task().DtsErrorThreshold = 0.1f; // at most 3 copies
  Sync(0);
  EXPECT_EQ(Sync(10).first, 0);
  EXPECT_EQ(Ofp.nb_frames_drop.load(), 1u);
  EXPECT_TRUE(Log.Contains("frame duplication too large, skipping"));
}

TEST_F(FilterThreadTest, ExactTimestampInTheEncoderTimeBase)
{
  ff::av_frame_unref(Frame.get());
  Frame->pts = 12345;
  Frame->time_base = {1, 1000};
  const double Exact = AdjustPtsToEncoderTimeBase(nullptr, 0, Frame.get(), {1, 25}, 345000);
  EXPECT_NEAR(Exact, 300.0, 1e-4);
  EXPECT_EQ(Frame->pts, 300);
  EXPECT_EQ(Frame->time_base.den, 25);
  Frame->pts = AV_NOPTS_VALUE;
  EXPECT_EQ(AdjustPtsToEncoderTimeBase(nullptr, 0, Frame.get(), {1, 25}, 0), double(AV_NOPTS_VALUE));
}

} // namespace

#include "LogCollector.h"
#include "StagePipeline.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class EncoderStageTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TEST_F(EncoderStageTest, TooLowBitRateWarns)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TStagePipeline P;
  AddMjpegSource(P, 64, 48, 5, 0, true);
  TStageOutput O;
  O.Encoder = "mpeg4";
  O.BitRate = 500;
  ASSERT_EQ(P.Build({O}, AV_NOPTS_VALUE, INT64_MAX, "avi"), 0);
  ASSERT_EQ(P.Run(), 0);
  EXPECT_TRUE(Log.Contains("The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s"));
  EXPECT_EQ(P.Encoded.size(), 5u);
}

// An option the encoder does not know fails the open, and the task fails
// with its text instead of ending as a success.
TEST_F(EncoderStageTest, UnknownEncoderOptionFailsTheTask)
{
  TStagePipeline P;
  AddMjpegSource(P, 64, 48, 5, 0, true);
  TStageOutput O;
  O.Encoder = "mpeg4";
  O.Options = {{"crf", "20"}};
  ASSERT_EQ(P.Build({O}, AV_NOPTS_VALUE, INT64_MAX, "avi"), 0);
  EXPECT_LT(P.Run(), 0);
  std::string Text;
  EXPECT_EQ(P.Task.GetRunError(&Text), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(Text, "Option crf not found.");
  EXPECT_TRUE(P.Encoded.empty());
}

// Listed times force key frames at the first frame that reaches them, and
// nowhere else with a long GOP.
TEST_F(EncoderStageTest, ForcedKeyFramesAtListedTimes)
{
  TStagePipeline P;
  AddMjpegSource(P, 64, 48, 40, 0, true);
  TStageOutput O;
  O.Encoder = "libx264";
  O.Options = {{"preset", "veryfast"}, {"g", "250"}, {"x264-params", "scenecut=0"}};
  O.FrameRate = {25, 1};
  O.ForcedKeyFramesUs = {500000, 1000000};
  ASSERT_EQ(P.Build({O}), 0);
  ASSERT_EQ(P.Run(), 0);
  std::set<int64_t> KeyMs;
  for (auto& [S, Pkt] : P.Encoded)
    if (Pkt->flags & AV_PKT_FLAG_KEY)
      KeyMs.insert(ff::av_rescale_q(Pkt->pts, Pkt->time_base, {1, 1000}));
  // On the 25 fps grid 0.5 s falls between two frames: the first frame at
  // or after it (0.52 s) becomes the key frame.
  EXPECT_EQ(KeyMs, (std::set<int64_t>{0, 520, 1000}));
  // The stream is tagged with the loaded library's version.
  EXPECT_EQ(std::string(EncoderLibraryIdent()).rfind("Lavc", 0), 0u);
}

// An encoder whose stream never gets a frame cannot open: a stream without
// a single packet, whose format nothing tells, ends the run as a failure.
TEST_F(EncoderStageTest, NoFrameBeforeTheEndFails)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TStagePipeline P;
  TCodecParametersPtr Par(ff::avcodec_parameters_alloc());
  Par->codec_type = AVMEDIA_TYPE_VIDEO;
  Par->codec_id = AV_CODEC_ID_MJPEG;
  Par->format = AV_PIX_FMT_NONE;
  P.AddSource(std::move(Par), {1, 25}, {25, 1});
  TStageOutput O;
  O.Encoder = "rawvideo";
  O.Vsync = 0;
  ASSERT_EQ(P.Build({O}), 0);
  EXPECT_LT(P.Run(), 0);
  EXPECT_TRUE(P.Encoded.empty());
  EXPECT_TRUE(Log.Contains("Could not open encoder before EOF")) << ::testing::PrintToString(Log.Texts());
  EXPECT_LT(P.Task.GetRunError(), 0);
}

} // namespace

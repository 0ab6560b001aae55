#include "LogCollector.h"
#include "StagePipeline.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

namespace {

class DecoderStageTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TStageOutput RawVideo()
{
  TStageOutput O;
  O.Encoder = "rawvideo";
  O.Vsync = 0; // passthrough: the decoder's timestamps reach the encoder as they are
  return O;
}

// Ten good pictures and five broken packets: the error rate of 1/3 is above
// the limit, and the task fails with the rate in its text.
TEST_F(DecoderStageTest, ErrorRateAboveTheLimitFailsTheTask)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llVerbose);
  TStagePipeline P;
  P.Task.MaxErrorRate = 0.25f;
  const int Src = AddMjpegSource(P, 64, 48, 10, 0, true);
  for (int I = 0; I < 5; ++I) {
    TPacketPtr Bad(ff::av_packet_alloc());
    ff::av_new_packet(Bad.get(), 64);
    std::memset(Bad->data, 0x11, 64);
    Bad->pts = Bad->dts = 10 + I;
    P.AddPacket(Src, std::move(Bad));
  }
  ASSERT_EQ(P.Build({RawVideo()}), 0);
  EXPECT_LT(P.Run(), 0);
  EXPECT_EQ(P.Decoders[0]->FramesDecoded, 10u);
  EXPECT_EQ(P.Decoders[0]->DecodeErrors, 5u);
  EXPECT_TRUE(Log.Contains("Decode error rate 0.333333 exceeds maximum 0.25"));
  std::string Text;
  EXPECT_EQ(P.Task.GetRunError(&Text), -1145393733); // the error-rate code ("ERED")
  EXPECT_NE(Text.find("Decode error rate 0.333333 exceeds maximum 0.25"), std::string::npos) << Text;
}

// Packets without timestamps give frames 0, d, 2d, ... from the duration
// estimate.
TEST_F(DecoderStageTest, MissingTimestampsFollowTheDurationEstimate)
{
  TStagePipeline P;
  AddMjpegSource(P, 64, 48, 12, 0, false);
  ASSERT_EQ(P.Build({RawVideo()}), 0);
  ASSERT_EQ(P.Run(), 0);
  ASSERT_EQ(P.Encoded.size(), 12u);
  for (size_t I = 0; I < P.Encoded.size(); ++I) {
    const AVPacket* Pkt = P.Encoded[I].second.get();
    EXPECT_EQ(ff::av_rescale_q(Pkt->pts, Pkt->time_base, {1, 25}), int64_t(I));
  }
}

// With automatic hardware decoding and no device, decoding goes on in
// software; it says so only when the decoder knows hardware at all.
TEST_F(DecoderStageTest, AutoHwaccelWithoutDeviceDecodesInSoftware)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TFixtureFolder Folder;
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.AudioEncoder.clear();
  R.Seconds = 1.0;
  TStagePipeline P;
  P.ReadFile(Folder.Write(R), true, false);
  P.Sources[0].HwAccel = HWACCEL_AUTO;
  TStageOutput O = RawVideo();
  ASSERT_EQ(P.Build({O}), 0);
  ASSERT_EQ(P.Run(), 0);
  EXPECT_EQ(P.Decoders[0]->FramesDecoded, uint64_t(R.FrameCount()));
  const bool KnowsHardware = ff::avcodec_get_hw_config(ff::avcodec_find_decoder(AV_CODEC_ID_H264), 0) != nullptr;
  EXPECT_EQ(Log.Contains("Auto hwaccel disabled: no device found."), KnowsHardware);
  EXPECT_FALSE(Log.Contains("Using auto hwaccel"));
  if (KnowsHardware) {
    EXPECT_EQ(P.Decoders[0]->HwAccelMethod, HWACCEL_NONE);
  }
}

// Audio switching from 44100 Hz to 48000 Hz keeps counting in a time base
// that holds both rates exactly, with no jump.
TEST_F(DecoderStageTest, AudioSampleRateChangeContinuesWithoutAJump)
{
  Decoder D;
  TFramePtr F(ff::av_frame_alloc());
  int64_t ExpectUs = 0;
  auto Feed = [&](int Rate, int64_t Pts, AVRational Tb) {
    ff::av_frame_unref(F.get());
    F->sample_rate = Rate;
    F->nb_samples = 1024;
    F->pts = Pts;
    F->time_base = Tb;
    DecoderAudioTimestamps(&D, F.get());
    EXPECT_EQ(F->time_base.den, Rate);
    EXPECT_EQ(F->duration, 1024);
    EXPECT_NEAR(double(ff::av_rescale_q(F->pts, F->time_base, AV_TIME_BASE_Q)), double(ExpectUs), 25.0);
    ExpectUs += int64_t(1024) * 1000000 / Rate;
  };
  for (int I = 0; I < 4; ++I)
    Feed(44100, AV_NOPTS_VALUE, {1, 44100});
  // The new rate arrives without timestamps: it continues where the last
  // frame ended.
  ExpectUs = ff::av_rescale_q(4 * 1024, {1, 44100}, AV_TIME_BASE_Q);
  Feed(48000, AV_NOPTS_VALUE, {1, 48000});
  EXPECT_EQ(D.LastFrameTimeBase.num, 1);
  EXPECT_EQ(D.LastFrameTimeBase.den, 48000 * 147);
  Feed(48000, AV_NOPTS_VALUE, {1, 48000});
}

} // namespace

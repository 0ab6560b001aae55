#include "MediaFixture.h"
#include "StagePipeline.h"
#include "TestLibraries.h"
#include "LogCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

class Reencode : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
  TFixtureFolder Folder;
};

TFixtureRecipe H264Aac(double Seconds, AVRational Rate = {25, 1})
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Seconds = Seconds;
  R.FrameRate = Rate;
  R.Gop = 2 * Rate.num / Rate.den; // a key frame every 2 s
  return R;
}

// The cut as the program asks for it: a seek into the middle, a length, and
// H.264/AAC again; every frame whose output time lies below the length is
// kept, each once and in order.
TEST_F(Reencode, CutKeepsExactlyTheFramesOfTheRange)
{
  const auto In = Folder.Write(H264Aac(4.0));
  TStagePipeline P;
  P.ReadFile(In);
  TStageOutput V;
  V.Encoder = "libx264";
  V.Options = {{"preset", "veryfast"}};
  V.FrameRate = {25, 1};
  TStageOutput A;
  A.Encoder = "aac";
  A.Source = 1;
  ASSERT_EQ(P.Build({V, A}, 1200000, 1000000), 0);
  ASSERT_EQ(P.Run(), 0);
  const auto Out = Folder / "cut.mp4";
  P.WriteFile(Out);
  const TFixtureReadBack Back = ReadFixture(Out);
  EXPECT_EQ(Back.Frames, FrameRange(25, 30));
  ASSERT_GT(Back.SampleRate, 0);
  EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, 1.0, 1024.0 / Back.SampleRate);
  EXPECT_NEAR(Back.ToneHz, 440.0, 20.0);
  std::string Text;
  EXPECT_EQ(P.Task.GetRunError(&Text), 0) << Text;
}

// A 30 fps source made 25 fps keeps one tick per frame and drops about one
// in six; a 20 fps source repeats about one in four.
TEST_F(Reencode, ConstantRateDropsAndDuplicates)
{
  struct TCase {
    AVRational SourceRate;
    bool Drops;
  };
  for (const TCase& C : {TCase{{30, 1}, true}, TCase{{20, 1}, false}}) {
    SCOPED_TRACE(C.SourceRate.num);
    TFixtureRecipe R = H264Aac(3.0, C.SourceRate);
    R.Name = "rate" + std::to_string(C.SourceRate.num);
    R.AudioEncoder.clear();
    const auto In = Folder.Write(R);
    TStagePipeline P;
    P.ReadFile(In, true, false);
    TStageOutput V;
    V.Encoder = "libx264";
    V.Options = {{"preset", "veryfast"}};
    V.FrameRate = {25, 1};
    ASSERT_EQ(P.Build({V}), 0);
    ASSERT_EQ(P.Run(), 0);
    const int SourceFrames = R.FrameCount();
    const OutputFilter* Ofp = P.Of->streams[0]->filter;
    const uint64_t Drop = Ofp->nb_frames_drop.load();
    const uint64_t Dup = Ofp->nb_frames_dup.load();
    const auto& Pkts = P.Encoded;
    const int Out = static_cast<int>(Pkts.size());
    if (C.Drops) {
      EXPECT_NEAR(double(Drop), SourceFrames / 6.0, 2.0);
      EXPECT_EQ(Dup, 0u);
      EXPECT_EQ(Out, SourceFrames - int(Drop));
    } else {
      EXPECT_NEAR(double(Dup), SourceFrames / 4.0, 2.0);
      EXPECT_EQ(Drop, 0u);
      EXPECT_EQ(Out, SourceFrames + int(Dup));
    }
    // Every frame one tick long on the 1/25 grid.
    std::vector<int64_t> Pts;
    for (auto& [S, Pkt] : Pkts) {
      EXPECT_EQ(Pkt->duration, 1);
      EXPECT_EQ(Pkt->time_base.num, 1);
      EXPECT_EQ(Pkt->time_base.den, 25);
      Pts.push_back(Pkt->pts);
    }
    std::sort(Pts.begin(), Pts.end());
    for (size_t I = 1; I < Pts.size(); ++I)
      EXPECT_EQ(Pts[I], Pts[I - 1] + 1);
    EXPECT_TRUE(P.Task.DupDropSeen.load());
  }
}

// The rotated phone clip comes out turned upright, without rotation.
TEST_F(Reencode, RotatedSourceComesOutUpright)
{
  const auto In = Folder.Write(TFixtureKind::H264Rotated90);
  const TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264Rotated90);
  TStagePipeline P;
  P.ReadFile(In, true, false);
  ASSERT_TRUE(P.Sources[0].HasMatrix);
  TStageOutput V;
  V.Encoder = "libx264";
  V.Options = {{"preset", "veryfast"}};
  V.FrameRate = R.FrameRate;
  ASSERT_EQ(P.Build({V}), 0);
  ASSERT_EQ(P.Run(), 0);
  const auto Out = Folder / "upright.mp4";
  P.WriteFile(Out);
  const TFixtureReadBack Back = ReadFixture(Out);
  EXPECT_EQ(Back.Width, R.Height);
  EXPECT_EQ(Back.Height, R.Width);
  EXPECT_EQ(Back.Frames, FrameRange(R.FrameCount()));
  const AVCodecParameters* Par = P.Of->streams[0]->par_in.get();
  EXPECT_EQ(ff::av_packet_side_data_get(Par->coded_side_data, Par->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX),
            nullptr);
}

} // namespace

namespace {

// The program's own argument strings, run as a task end to end.
class ReencodeTask : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
  // Runs the argument string; the task's failure text, empty on success.
  std::string RunTask(const std::string& Args)
  {
    TWatchdog Dog(std::chrono::minutes(3), Args);
    TFFmpeg T;
    if (T.ParseOptions(Args) < 0)
      return "parse failed: " + T.MessageText;
    T.Start(false);
    if (T.ExceptionCaught.load())
      return T.ExceptionText.empty() ? std::string("failed") : T.ExceptionText;
    return "";
  }
  static std::string Q(const std::filesystem::path& P) { return "\"" + P.string() + "\""; }
  TFixtureFolder Folder;
};

TEST_F(ReencodeTask, ProgramCutKeepsFrames310To447)
{
  TFixtureRecipe R = H264Aac(18.0);
  const auto In = Folder.Write(R);
  const auto Out = Folder / "out.mp4";
  EXPECT_EQ(RunTask("-hwaccel auto -accurate_seek -ss 12.4 -i " + Q(In) + " -preset veryfast -threads 0 -t 5.5 " +
                    Q(Out)),
            "");
  const TFixtureReadBack Back = ReadFixture(Out);
  EXPECT_EQ(Back.Frames, FrameRange(138, 310));
  ASSERT_GT(Back.SampleRate, 0);
  EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, 5.5, 1024.0 / Back.SampleRate);
}


// The exact cut's re-encoded head holds exactly the frames up to the next
// key frame; its stream-copied tail starts with that key frame.
TEST_F(ReencodeTask, ExactCutHeadAndTail)
{
  const auto In = Folder.Write(H264Aac(18.0));
  const auto P1 = Folder / "P1.mp4";
  const auto P2 = Folder / "P2.mp4";
  EXPECT_EQ(RunTask("-accurate_seek -ss 12.4 -i " + Q(In) +
                    " -t 1.6 -c:v libx264 -r 25 -c:a aac -b:a 128000 -ar 48000 -ac 2  " + Q(P1)),
            "");
  EXPECT_EQ(ReadFixture(P1).Frames, FrameRange(40, 310));
  EXPECT_EQ(RunTask("-ss 14.4 -accurate_seek -i " + Q(In) + " -codec copy -avoid_negative_ts 2 -t 3.9  " + Q(P2)), "");
  const TFixtureReadBack Tail = ReadFixture(P2);
  ASSERT_FALSE(Tail.Frames.empty());
  EXPECT_EQ(Tail.Frames.front(), 350);
}

TEST_F(ReencodeTask, Mp3CutKeepsLengthAndTone)
{
  const auto In = Folder.Write(H264Aac(18.0));
  const auto Out = Folder / "out.mp3";
  EXPECT_EQ(RunTask("-ss 12.4 -accurate_seek -i " + Q(In) + " -vn -c:a libmp3lame -t 5.5 " + Q(Out)), "");
  const TFixtureReadBack Back = ReadFixture(Out);
  ASSERT_GT(Back.SampleRate, 0);
  EXPECT_TRUE(Back.Frames.empty());
  EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, 5.5, 1152.0 / Back.SampleRate);
  EXPECT_NEAR(Back.ToneHz, 440.0, 20.0);
}

// Conversions the program offers: each file opens, lasts as long as the
// source range and has the requested size and rate.
TEST_F(ReencodeTask, ConversionsHaveTheRequestedSizeAndRate)
{
  struct TCase {
    const char* Name;
    const char* Codecs;
  };
  const TCase Cases[] = {
      {"out.webm", "-c:v libvpx -c:a libvorbis"},
      {"out.mkv", "-c:v libxvid -c:a libmp3lame"},
      {"out.avi", "-c:v mpeg4 -c:a libmp3lame"},
      {"out.wmv", "-c:v wmv2 -c:a wmav2 -ac 2"},
  };
  const auto In = Folder.Write(H264Aac(2.0));
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Out = Folder / C.Name;
    EXPECT_EQ(RunTask("-i " + Q(In) + " " + C.Codecs + " -r 25 -s 1280x720 " + Q(Out)), "");
    const TFixtureReadBack Back = ReadFixture(Out);
    EXPECT_EQ(Back.Width, 1280);
    EXPECT_EQ(Back.Height, 720);
    EXPECT_EQ(Back.Frames, FrameRange(50));
    ASSERT_GT(Back.SampleRate, 0);
    EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, 2.0, 0.1);
  }
}

TEST_F(ReencodeTask, SplitAsSimpleGraphIsRefused)
{
  const auto In = Folder.Write(H264Aac(1.0));
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  EXPECT_EQ(RunTask("-i " + Q(In) + " -vf split " + Q(Folder / "split.mp4")), "parse failed: Invalid argument");
  EXPECT_TRUE(Log.Contains("Simple filtergraph 'split' was expected to have exactly 1 input and 1 output"));
  EXPECT_FALSE(std::filesystem::exists(Folder / "split.mp4"));
}

} // namespace

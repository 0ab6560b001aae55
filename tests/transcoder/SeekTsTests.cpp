// Cuts of MPEG-TS files, which have no index: a seek lands on whatever packet
// lies nearest the time, so the input's seek must step back to a key frame no
// later than the start. The program's fast, re-encoding and exact cuts run
// end to end and the outputs are read back frame by frame.
#include "FFApi.h"
#include "FFUtils.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string Q(const fs::path& P) { return QuoteArg(P.string()); }

struct TTsCase {
  TFixtureKind Kind;
  const char* AudioCodec; // the exact cut's head keeps the source's sound codec
};

void PrintTo(const TTsCase& C, std::ostream* Out) { *Out << FixtureKindName(C.Kind); }

// 12 s, small pictures; key frames at 0, 2, 4, ... s (pictures 0, 50, 100, ...).
TFixtureRecipe TsRecipe(TFixtureKind Kind, double Seconds = 12.0)
{
  TFixtureRecipe R = FixtureRecipe(Kind);
  R.Width = 160;
  R.Height = 120;
  R.Seconds = Seconds;
  return R;
}

// The picture numbers of the key frames of a file's video stream.
std::vector<int> KeyFrameNumbers(const fs::path& File)
{
  std::vector<int> Keys;
  TInputContext C = OpenMediaInput(File.string());
  if (!C)
    return Keys;
  const int V = FirstVideoStream(C.get());
  const AVStream* St = C->streams[V];
  const int64_t Start = St->start_time == AV_NOPTS_VALUE ? 0 : St->start_time;
  TPacketPtr Pkt(ff::av_packet_alloc());
  while (ff::av_read_frame(C.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == V && (Pkt->flags & AV_PKT_FLAG_KEY))
      Keys.push_back(int(std::lround((Pkt->pts - Start) * av_q2d(St->time_base) * 25)));
    ff::av_packet_unref(Pkt.get());
  }
  return Keys;
}

// The picture numbers First..Last.
std::vector<int> Pictures(int First, int Last)
{
  std::vector<int> V(size_t(Last - First + 1));
  std::iota(V.begin(), V.end(), First);
  return V;
}

// Every picture once and in order from First, ending within Slack of Last.
// A copy cut in decoding order may keep one reference picture whose
// neighbours before it in display order fell behind the limit.
void ExpectRun(const std::vector<int>& Frames, int First, int Last, int Slack = 2)
{
  ASSERT_FALSE(Frames.empty());
  EXPECT_EQ(Frames.front(), First);
  size_t Run = 1;
  while (Run < Frames.size() && Frames[Run] == Frames[Run - 1] + 1)
    ++Run;
  EXPECT_NEAR(Frames[Run - 1], Last, Slack) << Frames.size() << " pictures";
  EXPECT_LE(Frames.size() - Run, 1u) << "picture " << Frames[Run] << " follows " << Frames[Run - 1];
}

class SeekTs : public ::testing::TestWithParam<TTsCase> {
protected:
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    const TFixtureRecipe R = TsRecipe(GetParam().Kind);
    In = Fixtures.Write(R);
    Ext = "." + R.Extension;
  }
  static void ExpectDone(const TRunResult& R)
  {
    ASSERT_TRUE(R.Ended);
    EXPECT_TRUE(R.Finished);
    EXPECT_FALSE(R.Exception) << R.Text;
  }

  TFixtureFolder Fixtures;
  fs::path In;
  std::string Ext;
};

TEST_P(SeekTs, FixtureHasKeyFramesEveryTwoSeconds)
{
  EXPECT_EQ(KeyFrameNumbers(In), (std::vector<int>{0, 50, 100, 150, 200, 250}));
}

// The program's fast cut from 4.4 s: the copy begins with the key frame at
// 4.0 s (picture 100), not with the next one at 6.0 s.
TEST_P(SeekTs, FastCutBeginsAtTheKeyFrameBeforeTheStart)
{
  TWatchdog Dog(120s, "fast cut of MPEG-TS");
  const fs::path Out = Fixtures / ("cut" + Ext);
  ExpectDone(RunTask("-ss 4.4 -accurate_seek -i " + Q(In) + " -codec copy -avoid_negative_ts 2 -t 3  " + Q(Out)));
  const TFixtureReadBack B = ReadFixture(Out);
  ExpectRun(B.Frames, 100, 184);
  EXPECT_EQ(B.DecodeErrors, 0);
  EXPECT_GT(B.AudioSamples, 0);
}

// The re-encoding cut: exactly the 75 pictures from 4.4 s for 3 s.
TEST_P(SeekTs, ReencodingCutHoldsExactlyTheRange)
{
  TWatchdog Dog(180s, "re-encoding cut of MPEG-TS");
  const fs::path Out = Fixtures / "recoded.mp4";
  ExpectDone(RunTask("-hwaccel auto -accurate_seek -ss 4.4 -i " + Q(In) + " -preset veryfast -threads 0 -t 3 " +
                     Q(Out)));
  // The sound of these files starts about half a picture before the video,
  // so the pictures sit between the output's ticks: none may be repeated at
  // the start or pushed past the length at the end.
  EXPECT_EQ(ReadFixture(Out).Frames, Pictures(110, 184));
}

// The exact cut from 4.4 s to 7.4 s: a re-encoded head up to the key frame at
// 6.0 s, the copied rest from it (sought 10 frames after it, as the program
// does), joined by a concat list: every picture of the range once.
TEST_P(SeekTs, ExactCutHoldsEveryPictureOnce)
{
  TWatchdog Dog(240s, "exact cut of MPEG-TS");
  const fs::path P1 = Fixtures / ("P1_123456" + Ext);
  const fs::path P2 = Fixtures / ("P2_654321" + Ext);
  const fs::path List = Fixtures / "J_112233.tmp";
  const fs::path Out = Fixtures / ("exact" + Ext);
  const std::string Audio = std::string(" -c:a ") + GetParam().AudioCodec + " -ac 2 ";
  // The head as the program writes it: the source's frame rate given, so
  // the pictures are put on a constant grid that must not repeat the first.
  ExpectDone(RunTask("-hwaccel auto -accurate_seek -ss 4.4 -i " + Q(In) + " -t 1.6 -c:v libx264 -r 25" + Audio + " " +
                     Q(P1)));
  const TFixtureReadBack Head = ReadFixture(P1);
  EXPECT_EQ(Head.Frames, Pictures(110, 149));
  ExpectDone(RunTask("-ss 6.4 -accurate_seek -i " + Q(In) + " -codec copy -avoid_negative_ts 2 -t 1.0  " + Q(P2)));
  const TFixtureReadBack Tail = ReadFixture(P2);
  ExpectRun(Tail.Frames, 150, 184);
  {
    std::ofstream L(List, std::ios::binary);
    L << "file '" << P1.string() << "'\r\n"
      << "file '" << P2.string() << "'\r\n";
  }
  ExpectDone(RunTask("-f concat -safe 0 -i " + Q(List) + " -c copy -y  " + Q(Out)));
  // The head, then the tail from its key frame: no picture twice, none
  // from before the start.
  const TFixtureReadBack B = ReadFixture(Out);
  ASSERT_EQ(B.Frames.size(), Head.Frames.size() + Tail.Frames.size());
  EXPECT_TRUE(std::equal(Head.Frames.begin(), Head.Frames.end(), B.Frames.begin()));
  EXPECT_TRUE(std::equal(Tail.Frames.begin(), Tail.Frames.end(), B.Frames.begin() + Head.Frames.size()));
  ExpectRun(B.Frames, 110, 184);
  EXPECT_EQ(B.DecodeErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeekTs,
                         ::testing::Values(TTsCase{TFixtureKind::H264AacTs, "aac"},
                                           TTsCase{TFixtureKind::H264Mp3TsLate, "libmp3lame"}),
                         [](const auto& Info) { return FixtureKindName(Info.param.Kind); });

// Key frames 10 s apart: the fast cut from 14.4 s still starts at the key
// frame at 10.0 s, and a cut from before the first key frame's time starts
// at the file's start without stepping before it.
TEST(SeekTsSparse, FastCutsStepBackFarEnoughAndNoFurther)
{
  TWatchdog Dog(180s, "sparse key frames");
  LoadTestLibraries(EncoderLibs);
  TFixtureFolder Fixtures;
  const fs::path In = Fixtures.Write(TsRecipe(TFixtureKind::H264TsSparseKeys, 24.0));
  ASSERT_EQ(KeyFrameNumbers(In), (std::vector<int>{0, 250, 500}));
  struct TCase {
    const char* Start;
    int First, Last;
  };
  for (const TCase& C : {TCase{"14.4", 250, 434}, TCase{"9.6", 0, 314}, TCase{"0.2", 0, 79}}) {
    SCOPED_TRACE(C.Start);
    const fs::path Out = Fixtures / (std::string("cut-") + C.Start + ".ts");
    const TRunResult R =
        RunTask(std::string("-ss ") + C.Start + " -accurate_seek -i " + Q(In) + " -codec copy -avoid_negative_ts 2 -t 3  " +
                Q(Out));
    ASSERT_TRUE(R.Ended);
    EXPECT_FALSE(R.Exception) << R.Text;
    ExpectRun(ReadFixture(Out).Frames, C.First, C.Last);
  }
}

} // namespace

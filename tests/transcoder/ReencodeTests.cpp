#include "MediaFixture.h"
#include "StagePipeline.h"
#include "TestLibraries.h"
#include "LogCollector.h"
#include "TestMedia.h"
#include "MyUtils.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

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


// Rotated files joined by a re-encode come out upright, and without the
// matrix that would have a player turn them again: also the pictures that
// wait for the graph's other inputs before it can be set up.
TEST_F(ReencodeTask, RotatedInputsJoinedComeOutUprightWithoutAMatrix)
{
  const TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264Rotated90);
  const auto A = Folder.Write(TFixtureKind::H264Rotated90);
  TFixtureRecipe Other = R;
  Other.Name += "b";
  const auto B = Folder.Write(Other);
  for (const char* Graph : {"[0:v][1:v]concat=n=2:v=1:a=0[v]", "[0:v][0:a][1:v][1:a]concat=n=2:v=1:a=1[v][a]"}) {
    SCOPED_TRACE(Graph);
    const bool Sound = std::strstr(Graph, "[a]") != nullptr;
    const auto Out = Folder / (Sound ? "joined_av.mp4" : "joined_v.mp4");
    ASSERT_EQ(RunTask("-i " + Q(A) + " -i " + Q(B) + " -filter_complex \"" + Graph + "\" -map \"[v]\" " +
                      (Sound ? "-map \"[a]\" " : "") + "-c:v libx264 -preset veryfast -y " + Q(Out)),
              "");
    const TFixtureReadBack Back = ReadFixture(Out);
    EXPECT_EQ(Back.Width, R.Height);
    EXPECT_EQ(Back.Height, R.Width);
    EXPECT_EQ(int(Back.Frames.size()), 2 * R.FrameCount());
    TInputContext C = OpenMediaInput(Out.string());
    ASSERT_TRUE(C);
    const int S = ff::av_find_best_stream(C.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(S, 0);
    const AVCodecParameters* Par = C->streams[S]->codecpar;
    EXPECT_EQ(ff::av_packet_side_data_get(Par->coded_side_data, Par->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX),
              nullptr);
  }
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

// The packets of one stream of a file, in file order: presentation and
// decoding times and durations in seconds.
struct TPacketTimes {
  std::vector<double> Pts, Dts, Duration;
};
TPacketTimes ReadPacketTimes(const std::filesystem::path& File, AVMediaType Type)
{
  TPacketTimes R;
  TInputContext C = OpenMediaInput(File.string());
  if (!C)
    return R;
  const int S = ff::av_find_best_stream(C.get(), Type, -1, -1, nullptr, 0);
  if (S < 0)
    return R;
  const double Tb = av_q2d(C->streams[S]->time_base);
  TPacketPtr Pkt(ff::av_packet_alloc());
  while (ff::av_read_frame(C.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == S) {
      R.Pts.push_back(Pkt->pts == AV_NOPTS_VALUE ? NAN : Pkt->pts * Tb);
      R.Dts.push_back(Pkt->dts == AV_NOPTS_VALUE ? NAN : Pkt->dts * Tb);
      R.Duration.push_back(Pkt->duration * Tb);
    }
    ff::av_packet_unref(Pkt.get());
  }
  return R;
}

// The exact cut as a whole: the re-encoded head and the copied tail joined by
// the program's concat list follow each other without a frame repeated or
// lost, with rising timestamps, and the sound runs on across the seam.
TEST_F(ReencodeTask, ExactCutPiecesJoinFrameForFrame)
{
  const auto In = Folder.Write(H264Aac(18.0));
  const auto P1 = Folder / "P1_123456.mp4";
  const auto P2 = Folder / "P2_654321.mp4";
  const auto List = Folder / "J_112233.tmp";
  const auto Out = Folder / "out.mp4";
  ASSERT_EQ(RunTask("-accurate_seek -ss 12.4 -i " + Q(In) +
                    " -t 1.6 -c:v libx264 -r 25 -c:a aac -b:a 128000 -ar 48000 -ac 2  " + Q(P1)),
            "");
  ASSERT_EQ(RunTask("-ss 14.4 -accurate_seek -i " + Q(In) + " -codec copy -avoid_negative_ts 2 -t 3.9  " + Q(P2)), "");
  {
    std::ofstream L(List, std::ios::binary);
    L << "file '" << P1.string() << "'\r\n"
      << "file '" << P2.string() << "'\r\n";
  }
  ASSERT_EQ(RunTask("-f concat -safe 0 -i " + Q(List) + " -c copy -y  " + Q(Out)), "");

  // Pictures: 310..349 from the head, then 350 onwards from the tail, each once.
  const TFixtureReadBack Back = ReadFixture(Out);
  ASSERT_GT(Back.Frames.size(), 40u);
  EXPECT_EQ(Back.Frames, FrameRange(int(Back.Frames.size()), 310));
  const TFixtureReadBack Tail = ReadFixture(P2);
  EXPECT_EQ(Back.Frames.size(), 40 + Tail.Frames.size());

  // Video: decoding times strictly rising in file order, pictures one frame
  // duration apart. The tail keeps its pictures in step with its sound, which
  // the copy starts at the audio packet holding the key frame's decoding time,
  // a little before the key frame; the concat join puts the tail's start right
  // after the head, so the head's last picture stays up that much longer.
  const TPacketTimes V = ReadPacketTimes(Out, AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(V.Pts.size(), Back.Frames.size());
  for (size_t I = 1; I < V.Dts.size(); ++I)
    EXPECT_GT(V.Dts[I], V.Dts[I - 1]) << "decoding time of packet " << I;
  const TPacketTimes TailV = ReadPacketTimes(P2, AVMEDIA_TYPE_VIDEO);
  const TPacketTimes TailA = ReadPacketTimes(P2, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(TailV.Pts.empty());
  ASSERT_FALSE(TailA.Pts.empty());
  const double TailLead = *std::min_element(TailV.Pts.begin(), TailV.Pts.end()) - TailA.Pts.front();
  EXPECT_GE(TailLead, 0.0);
  EXPECT_LT(TailLead, TailV.Pts.front() - TailV.Dts.front() + 1024.0 / 48000.0)
      << "sound before the key frame: at most its decoding delay and one audio frame";
  std::vector<double> Shown = V.Pts;
  std::sort(Shown.begin(), Shown.end());
  for (size_t I = 1; I < Shown.size(); ++I)
    EXPECT_NEAR(Shown[I] - Shown[I - 1], I == 40 ? 0.04 + TailLead : 0.04, 0.002)
        << "picture " << I << " at " << Shown[I] << " s";

  // Sound: each packet starts where the one before ended, within one AAC
  // frame, also where the head's last packet meets the tail's first.
  const TPacketTimes A = ReadPacketTimes(Out, AVMEDIA_TYPE_AUDIO);
  ASSERT_GT(A.Pts.size(), 2u);
  const double Frame = 1024.0 / 48000.0;
  for (size_t I = 1; I < A.Pts.size(); ++I)
    EXPECT_NEAR(A.Pts[I], A.Pts[I - 1] + A.Duration[I - 1], Frame + 1e-6)
        << "audio packet " << I << " at " << A.Pts[I] << " s";
  const TFixtureReadBack Head = ReadFixture(P1);
  EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate,
              double(Head.AudioSamples) / Head.SampleRate + double(Tail.AudioSamples) / Tail.SampleRate,
              2 * Frame);
  EXPECT_NEAR(Back.ToneHz, 440.0, 20.0);
}

// Codec options against the chosen encoders, as argument strings: an option
// the video encoder does not know although it is one for video encoding
// fails the run with its name and leaves no file; what the encoders know, and
// options for a kind of stream the output does not have, keep working (the
// latter with the unused-option warning).
TEST_F(ReencodeTask, CodecOptionsTheEncoderDoesNotKnow)
{
  struct TCase {
    const char* Name;
    const char* Options;
    const char* Failure; // the run's failure text; empty: success
    const char* Warning; // a line the log must hold; null: no unused-option warning
  };
  const TCase Cases[] = {
      {"crf.avi", "-c:v mpeg4 -crf 20", "Option crf not found.", nullptr},
      {"crfv.avi", "-c:v mpeg4 -c:a libmp3lame -crf:v 20", "Option crf not found.", nullptr},
      {"x264.mp4", "-c:v libx264 -crf 20 -preset veryfast -c:a aac -b:a 128000", "", nullptr},
      {"program.mp4", "-preset veryfast -b:v 800k -r 25 -ar 44100 -b:a 96k -ac 1 -threads 0", "", nullptr},
      {"timecode.mp4", "-c:v libx264 -timecode 01:00:00:00", "", nullptr},
      // The program's choice for pictures above 1920x1080 in MP4/MKV/MOV.
      {"xvid.mkv", "-c:v libxvid -preset veryfast -c:a libmp3lame", "", "Codec AVOption preset ("},
      {"sound.m4a", "-vn -c:a aac -crf 20", "", "Codec AVOption crf ("},
      {"picture.avi", "-an -c:v mpeg4 -b:a 128000", "", "Codec AVOption b ("},
  };
  const auto In = Folder.Write(H264Aac(1.0));
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Options);
    TLogCollector Log;
    TLogCapture Capture(Log, llInfo);
    const auto Out = Folder / C.Name;
    EXPECT_EQ(RunTask("-i " + Q(In) + " " + C.Options + " " + Q(Out)), C.Failure);
    if (*C.Failure) {
      EXPECT_TRUE(Log.Contains(C.Failure));
      EXPECT_FALSE(std::filesystem::exists(Out));
      continue;
    }
    if (C.Warning)
      EXPECT_TRUE(Log.Contains(C.Warning));
    else
      EXPECT_FALSE(Log.Contains("has not been used for any stream"));
    EXPECT_FALSE(Log.Contains("not found."));
    const TFixtureReadBack Back = ReadFixture(Out);
    if (std::strstr(C.Options, "-vn"))
      EXPECT_TRUE(Back.Frames.empty());
    else
      EXPECT_EQ(Back.Frames, FrameRange(25));
    if (std::strstr(C.Options, "-an"))
      EXPECT_EQ(Back.SampleRate, 0);
    else
      EXPECT_GT(Back.AudioSamples, 0);
  }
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

namespace {

// A concat filter over many pieces of one file, each piece an input of its
// own with a start and a length: the task the program runs to re-encode
// every segment into one file.
struct TPiecesCase {
  TFixtureKind Kind;
  int Keys; // pictures between key frames
};

void PrintTo(const TPiecesCase& C, std::ostream* Out) { *Out << FixtureKindName(C.Kind); }

class ConcatOfPieces : public ::testing::TestWithParam<TPiecesCase> {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
  static std::string Q(const std::filesystem::path& P) { return QuoteArg(P.string()); }
  TFixtureFolder Folder;
};

// Only the piece being joined (and at a seam the next) decodes: the others
// wait unread, and a piece's decoders let go of their frames when it ends.
// The output holds every piece's pictures in order, each one frame after
// the one before, and sound as long as the pictures.
TEST_P(ConcatOfPieces, DecodesOnePieceAtATimeAndJoinsThemExactly)
{
  TWatchdog Dog(std::chrono::minutes(5), "concat of pieces");
  TFixtureRecipe R = FixtureRecipe(GetParam().Kind);
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  const auto In = Folder.Write(R);
  const auto Out = Folder / "joined.mp4";
  // Starts count from the file's start; the pictures may begin later (the
  // sound first), and the pieces start on pictures.
  double Shift = 0;
  {
    TInputContext C = OpenMediaInput(In.string());
    ASSERT_TRUE(C);
    const int V = ff::av_find_best_stream(C.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(V, 0);
    const AVStream* St = C->streams[V];
    Shift = St->start_time * av_q2d(St->time_base) - double(C->start_time) / AV_TIME_BASE;
  }
  constexpr int Pieces = 10;
  constexpr int Length = 10; // pictures
  std::string Args, Graph, Labels;
  std::vector<int> Expected;
  for (int I = 0; I < Pieces; ++I) {
    // Starts off the key frames, each piece in a stretch of its own.
    const int First = 13 + 28 * I;
    ASSERT_NE(First % GetParam().Keys, 0);
    for (int F = First; F < First + Length; ++F)
      Expected.push_back(F);
    const std::string Id = std::to_string(I);
    Args += "-accurate_seek -ss " + std::to_string(First * 0.04 + Shift) + " -t " + std::to_string(Length * 0.04) +
            " -threads 1 -i " + Q(In) + " ";
    Graph += "[" + Id + ":v]trim=end=0.4[v" + Id + "];[" + Id + ":a]atrim=end=0.4[a" + Id + "];";
    Labels += "[v" + Id + "][a" + Id + "]";
  }
  Graph += Labels + "concat=n=" + std::to_string(Pieces) + ":v=1:a=1[v][a]";
  Args += "-filter_complex " + QuoteArg(Graph) + " -map [v] -map [a] -c:v libx264 -preset veryfast -c:a aac -t " +
          std::to_string(Pieces * Length * 0.04) + " -y " + Q(Out);

  TFFmpeg T;
  ASSERT_GE(T.ParseOptions(Args), 0) << T.MessageText;
  T.Start(false);
  ASSERT_FALSE(T.ExceptionCaught.load()) << T.ExceptionText;
  // Two decoders (pictures and sound) per input, for at most three inputs:
  // at a seam one may still be ending while the next starts.
  EXPECT_GT(T.DecodersHoldingFramesPeak.load(), 0);
  EXPECT_LE(T.DecodersHoldingFramesPeak.load(), 6);
  EXPECT_EQ(T.DecodersHoldingFrames.load(), 0);

  const TFixtureReadBack Back = ReadFixture(Out);
  EXPECT_EQ(Back.DecodeErrors, 0);
  EXPECT_EQ(Back.Frames, Expected);
  ASSERT_EQ(Back.FrameTimes.size(), Back.Frames.size());
  for (size_t I = 1; I < Back.FrameTimes.size(); ++I)
    EXPECT_NEAR(Back.FrameTimes[I] - Back.FrameTimes[I - 1], 0.04, 0.001) << "picture " << Back.Frames[I];
  ASSERT_GT(Back.SampleRate, 0);
  EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, Pieces * Length * 0.04, 1024.0 / Back.SampleRate);
}

INSTANTIATE_TEST_SUITE_P(Files, ConcatOfPieces,
                         ::testing::Values(TPiecesCase{TFixtureKind::H264AacMp4, 12},
                                           TPiecesCase{TFixtureKind::H264AacTs, 50}),
                         [](const auto& Info) { return FixtureKindName(Info.param.Kind); });

} // namespace

// Stream-copy cuts and joins run end to end: argument strings as the program
// writes them, through the encoder component, on generated fixtures whose
// pictures carry their frame numbers.
#include "FFEncode.h"
#include "FFUTF8.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string Q(const fs::path& P) { return QuoteArg(P.string()); }

// The 60 s source of the cuts: 25 fps H.264 with B-frames and a key frame
// every 2 s, AAC sound; small pictures keep the suite fast.
TFixtureRecipe LongRecipe(TFixtureKind Kind = TFixtureKind::H264AacMp4)
{
  TFixtureRecipe R = FixtureRecipe(Kind);
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 60.0;
  R.Gop = 50;
  if (R.VideoEncoder == "libx264")
    R.VideoOptions.push_back({"x264-params", "scenecut=0"}); // key frames only every 2 s
  return R;
}

// The earliest timestamp of a file in seconds, or NaN.
double FileStart(const fs::path& P)
{
  TInputContext C = OpenMediaInput(P.string());
  if (!C || C->start_time == AV_NOPTS_VALUE)
    return NAN;
  return C->start_time / double(AV_TIME_BASE);
}

// The summed packet durations of a file's first audio stream, in seconds.
double AudioPacketSeconds(const fs::path& P)
{
  TInputContext C = OpenMediaInput(P.string());
  if (!C)
    return NAN;
  const int A = ff::av_find_best_stream(C.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (A < 0)
    return NAN;
  TPacketPtr Pkt(ff::av_packet_alloc());
  int64_t Sum = 0;
  while (ff::av_read_frame(C.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == A)
      Sum += Pkt->duration;
    ff::av_packet_unref(Pkt.get());
  }
  return Sum * av_q2d(C->streams[A]->time_base);
}

// Frame numbers read back; the first index where they stop counting up.
size_t ContiguousRun(const std::vector<int>& Frames)
{
  size_t I = 1;
  while (I < Frames.size() && Frames[I] == Frames[I - 1] + 1)
    I++;
  return Frames.empty() ? 0 : I;
}

// A copied cut read back: a contiguous run of source frames from First that
// ends near Last. Cutting in decoding order may keep one reference picture
// whose neighbours before it in display order fell behind the limit.
void ExpectCutFrames(const std::vector<int>& Frames, int First, int Last, int Slack = 2)
{
  ASSERT_FALSE(Frames.empty());
  EXPECT_EQ(Frames.front(), First);
  const size_t Run = ContiguousRun(Frames);
  EXPECT_NEAR(Frames[Run - 1], Last, Slack);
  EXPECT_LE(Frames.size() - Run, 1u) << "a gap or repeat after frame " << Frames[Run - 1];
  if (Run < Frames.size()) {
    EXPECT_GT(Frames.back(), Frames[Run - 1]);
    EXPECT_LE(Frames.back(), Frames[Run - 1] + 3);
  }
}

std::string Tag(const AVDictionary* D, const char* Key)
{
  const AVDictionaryEntry* E = ff::av_dict_get(D, Key, nullptr, 0);
  return E ? E->value : "<none>";
}

// A concat list as the joiner writes it.
void WriteConcatList(const fs::path& List, const std::vector<fs::path>& Files)
{
  std::ofstream F(List, std::ios::binary);
  for (const auto& P : Files) {
    std::string S = P.string(), Q;
    for (char C : S)
      Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
    F << "file '" << Q << "'\r\n";
  }
}

class StreamCopy : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    LoadTestLibraries(EncoderLibs);
    Shared = std::make_unique<TFixtureFolder>();
    LongMp4 = Shared->Write(LongRecipe(), "long.mp4");
  }
  static void TearDownTestSuite() { Shared.reset(); }

  // The program's fast cut, exactly as it writes it.
  static std::string FastCut(const fs::path& In, const fs::path& Out, const char* Start = "12.8",
                             const char* Length = "5.5")
  {
    return std::string("-ss ") + Start + " -accurate_seek -i " + Q(In) + " -codec copy -avoid_negative_ts 2 -t " +
           Length + "  " + Q(Out);
  }

  static inline std::unique_ptr<TFixtureFolder> Shared;
  static inline fs::path LongMp4;
  TFixtureFolder Fixtures;
};

TEST_F(StreamCopy, FastCutStartsAtTheKeyFrameAndEndsAtTheLength)
{
  TWatchdog Dog(120s, "fast cut");
  const fs::path Out = Fixtures / "cut.mp4";
  TLogCollector Log;
  TRunResult R;
  {
    TLogCapture Capture(Log, llVerbose);
    R = RunTask(FastCut(LongMp4, Out));
    // The muxer's last line goes through the log thread.
    EXPECT_TRUE(Log.WaitForText("All streams finished"));
  }
  ASSERT_TRUE(R.Ended);
  EXPECT_TRUE(R.Finished);
  EXPECT_FALSE(R.Exception) << R.Text;
  EXPECT_TRUE(Log.Contains("Output file #0 (" + Out.string() + "):"));
  ASSERT_TRUE(fs::exists(Out));

  const TFixtureReadBack B = ReadFixture(Out);
  ExpectCutFrames(B.Frames, 300, 457); // from the key frame at 12.0 s to 18.3 s
  ASSERT_FALSE(B.FrameTimes.empty());
  // The container starts at zero; sound that began just before the key
  // frame keeps its lead, so the first picture sits a few frames in.
  EXPECT_NEAR(FileStart(Out), 0.0, 0.001);
  EXPECT_GE(B.FrameTimes.front(), -0.001);
  EXPECT_LT(B.FrameTimes.front(), 0.12);
  EXPECT_EQ(B.DecodeErrors, 0);
  EXPECT_GT(B.AudioSamples, 0);
}

TEST_F(StreamCopy, FastJoinKeepsEveryFrameInOrder)
{
  TWatchdog Dog(120s, "fast join");
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Width = 160;
  R.Height = 120;
  std::vector<fs::path> Parts;
  const double Seconds[] = {2.0, 3.0, 2.4};
  std::vector<int> Expected;
  int64_t Samples = 0;
  for (int I = 0; I < 3; I++) {
    R.Seconds = Seconds[I];
    Parts.push_back(Fixtures.Write(R, "part" + std::to_string(I) + "'s.mp4"));
    const std::vector<int> F = FrameRange(R.FrameCount());
    Expected.insert(Expected.end(), F.begin(), F.end());
    Samples += R.SampleCount();
  }
  const fs::path List = Fixtures / "J0000.tmp";
  WriteConcatList(List, Parts);
  const fs::path Out = Fixtures / "joined.mp4";
  std::ofstream(Out) << "an older join"; // replaced: the joiner passes -y
  const TRunResult Run = RunTask("-f concat -safe 0 -i " + Q(List) + " -c copy -y " + Q(Out));
  ASSERT_TRUE(Run.Ended);
  EXPECT_TRUE(Run.Finished);
  EXPECT_FALSE(Run.Exception) << Run.Text;
  const TFixtureReadBack B = ReadFixture(Out);
  EXPECT_EQ(B.Frames, Expected);
  EXPECT_EQ(B.DecodeErrors, 0);
  // The sound's timeline: every packet's duration, seams included. (Each
  // part's encoder delay still decodes to whole frames.)
  EXPECT_NEAR(AudioPacketSeconds(Out), double(Samples) / R.SampleRate, 1024.0 / R.SampleRate);
}

struct TContainerCase {
  TFixtureKind Kind;
  const char* Extension;
};

class StreamCopyContainers : public StreamCopy, public ::testing::WithParamInterface<TContainerCase> {};

TEST_P(StreamCopyContainers, FastCutStartsAtZeroWithTheKeyFrame)
{
  TWatchdog Dog(180s, "container cut");
  TFixtureRecipe R = LongRecipe(GetParam().Kind);
  R.Seconds = 20.0;
  const fs::path In = Fixtures.Write(R);
  const fs::path Out = Fixtures / (std::string("cut.") + GetParam().Extension);
  const TRunResult Run = RunTask(FastCut(In, Out));
  ASSERT_TRUE(Run.Ended);
  EXPECT_TRUE(Run.Finished);
  EXPECT_FALSE(Run.Exception) << Run.Text;
  const TFixtureReadBack B = ReadFixture(Out);
  ExpectCutFrames(B.Frames, 300, 457);
  ASSERT_FALSE(B.FrameTimes.empty());
  // Zero within the container's timestamp grain (Matroska: milliseconds,
  // sound rounded apart from the pictures).
  EXPECT_NEAR(FileStart(Out), 0.0, 0.01);
  EXPECT_LT(B.FrameTimes.front(), 0.12);
  EXPECT_GT(B.AudioSamples, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamCopyContainers,
                         ::testing::Values(TContainerCase{TFixtureKind::H264AacMkv, "mkv"},
                                           TContainerCase{TFixtureKind::Mpeg4Mp3Avi, "avi"},
                                           TContainerCase{TFixtureKind::Vp9OpusWebm, "webm"},
                                           TContainerCase{TFixtureKind::H264LateStart, "mkv"}),
                         [](const auto& Info) { return FixtureKindName(Info.param.Kind); });

// A Matroska copy of a B-frame-less video fixture in which one picture
// repeats the decoding time of the one before.
fs::path WriteEqualDtsFile(TFixtureFolder& Fixtures)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mpeg4Mp3Avi);
  R.AudioEncoder.clear();
  R.Width = 160;
  R.Height = 120;
  const fs::path Src = Fixtures.Write(R);
  const fs::path Dst = Fixtures / "equal-dts.mkv";
  TInputContext In = OpenMediaInput(Src.string());
  EXPECT_TRUE(In);
  AVFormatContext* Oc = nullptr;
  EXPECT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "matroska", Dst.c_str()), 0);
  TOutputContext Out(Oc);
  AVStream* St = ff::avformat_new_stream(Oc, nullptr);
  ff::avcodec_parameters_copy(St->codecpar, In->streams[0]->codecpar);
  St->codecpar->codec_tag = 0;
  St->time_base = AVRational{1, 1000};
  EXPECT_GE(ff::avio_open(&Oc->pb, Dst.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(ff::avformat_write_header(Oc, nullptr), 0);
  TPacketPtr Pkt(ff::av_packet_alloc());
  int64_t Prev = AV_NOPTS_VALUE;
  for (int N = 0; ff::av_read_frame(In.get(), Pkt.get()) >= 0; N++) {
    ff::av_packet_rescale_ts(Pkt.get(), In->streams[0]->time_base, St->time_base);
    if (N == 10)
      Pkt->pts = Pkt->dts = Prev;
    Prev = Pkt->dts;
    Pkt->stream_index = 0;
    EXPECT_GE(ff::av_write_frame(Oc, Pkt.get()), 0) << "packet " << N;
    ff::av_packet_unref(Pkt.get());
  }
  EXPECT_GE(ff::av_write_trailer(Oc), 0);
  ff::avio_closep(&Oc->pb);
  return Dst;
}

TEST_F(StreamCopy, EqualDecodingTimesAreRaisedByOne)
{
  TWatchdog Dog(60s, "equal DTS");
  const fs::path In = WriteEqualDtsFile(Fixtures);
  const fs::path Out = Fixtures / "raised.mp4";
  TLogCollector Log;
  TRunResult R;
  {
    TLogCapture Capture(Log, llWarning);
    R = RunTask("-i " + Q(In) + " -c copy " + Q(Out));
    // The muxer's lines come through the log thread: the task may end first.
    EXPECT_TRUE(Log.WaitForText("This may result in incorrect timestamps"));
  }
  EXPECT_FALSE(R.Exception) << R.Text;
  // The two halves of the warning may arrive as one line or as two.
  std::string All;
  for (const auto& T : Log.Texts())
    All += T;
  int Found = 0;
  for (size_t At = All.find("Non-monotonic DTS; "); At != std::string::npos;
       At = All.find("Non-monotonic DTS; ", At + 1)) {
    Found++;
    long long Prev = -1, Cur = -2, To = -3;
    int Used = 0;
    ASSERT_EQ(std::sscanf(All.c_str() + At, "Non-monotonic DTS; previous: %lld, current: %lld; changing to %lld.%n",
                          &Prev, &Cur, &To, &Used),
              3)
        << All.substr(At, 200);
    EXPECT_EQ(Prev, Cur);
    EXPECT_EQ(To, Prev + 1);
    EXPECT_EQ(All.compare(At + Used, 61, " This may result in incorrect timestamps in the output file."), 0)
        << All.substr(At, 200);
  }
  EXPECT_EQ(Found, 1);
  EXPECT_EQ(ReadFixture(Out).Frames, FrameRange(50));

  const fs::path Failed = Fixtures / "xerror.mp4";
  TLogCollector XLog;
  {
    TLogCapture Capture(XLog, llError);
    R = RunTask("-xerror -i " + Q(In) + " -c copy " + Q(Failed));
    EXPECT_TRUE(XLog.WaitForText("Non-monotonic DTS"));
    EXPECT_TRUE(XLog.WaitForText("Error muxing a packet"));
  }
  ASSERT_TRUE(R.Ended);
  EXPECT_TRUE(R.Exception);
  EXPECT_NE(R.Text.find("Error muxing a packet"), std::string::npos) << R.Text;
}

TEST_F(StreamCopy, SizeLimitEndsTheFileWithoutError)
{
  TWatchdog Dog(120s, "size limit");
  const fs::path Out = Fixtures / "limited.mkv";
  const int64_t Whole = int64_t(fs::file_size(LongMp4));
  ASSERT_GT(Whole, 1100000) << "the source must be larger than the limit";
  std::vector<int64_t> Sizes;
  TRunOptions Opt;
  Opt.ProgressInterval = 20;
  Opt.Sizes = &Sizes;
  // Read at a bounded rate so that progress sees the file grow.
  const TRunResult R = RunTask("-readrate 40 -i " + Q(LongMp4) + " -c copy -fs 1000000 " + Q(Out), Opt);
  ASSERT_TRUE(R.Ended);
  EXPECT_TRUE(R.Finished);
  EXPECT_FALSE(R.Exception) << R.Text;
  const int64_t Size = int64_t(fs::file_size(Out));
  EXPECT_GE(Size, 1000000);
  EXPECT_LT(Size, 1000000 + 200000); // one packet, the interleaving queue and the trailer
  const TFixtureReadBack B = ReadFixture(Out);
  ASSERT_FALSE(B.Frames.empty());
  EXPECT_EQ(B.Frames, FrameRange(int(B.Frames.size())));
  EXPECT_LT(B.Frames.size(), 1500u);
  // Progress saw the size rise during the run.
  int Rises = 0;
  for (size_t I = 1; I < Sizes.size(); I++)
    if (Sizes[I] > Sizes[I - 1] && Sizes[I - 1] > 0)
      Rises++;
  EXPECT_GE(Rises, 1) << Sizes.size() << " reports";
}

TEST_F(StreamCopy, AStreamThatNeverGetsAPacketFailsTheTask)
{
  // The video encoder refuses an odd size, so its stream never becomes
  // ready and the file's header can never be written, while the copied
  // audio is ready at once.
  TWatchdog Dog(60s, "never-fed stream");
  const fs::path Out = Fixtures / "never.mkv";
  TLogCollector Log;
  TRunResult Run;
  {
    TLogCapture Capture(Log, llWarning);
    Run = RunTask("-i " + Q(LongMp4) + " -t 2 -c:v libx264 -s 321x241 -c:a copy " + Q(Out));
  }
  ASSERT_TRUE(Run.Ended);
  EXPECT_TRUE(Run.Exception) << ::testing::PrintToString(Log.Texts());
  EXPECT_TRUE(Log.Contains(
      "Nothing was written into output file, because at least one of its streams received no packets."))
      << Run.Text << ::testing::PrintToString(Log.Texts());
  EXPECT_FALSE(fs::exists(Out));
}

TEST_F(StreamCopy, AnOutputStartPastTheEndFailsAndLeavesNoFile)
{
  TWatchdog Dog(60s, "empty cut");
  const fs::path Out = Fixtures / "empty.mp4";
  TLogCollector Log;
  TRunResult R;
  {
    TLogCapture Capture(Log, llWarning);
    R = RunTask("-i " + Q(LongMp4) + " -ss 100 -c copy " + Q(Out)); // starts after the end
  }
  ASSERT_TRUE(R.Ended);
  EXPECT_TRUE(R.Exception);
  EXPECT_NE(R.Text.find("Output file is empty, nothing was encoded"), std::string::npos) << R.Text;
  EXPECT_TRUE(Log.Contains("Output file is empty, nothing was encoded"));
  EXPECT_FALSE(fs::exists(Out));
}

// Sound from 0 s, pictures from 2 s: the first second holds sound only.
TEST_F(StreamCopy, SoundWithoutPicturesFailsAndLeavesNoFile)
{
  TWatchdog Dog(120s, "sound without pictures");
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMkv);
  R.Width = 160;
  R.Height = 120;
  R.StartSeconds = 2.0;
  R.AudioLeadSeconds = 2.0;
  const fs::path In = Fixtures.Write(R, "late-pictures.mkv");
  // Pictures from 0 s, sound from 2 s: a stretch without sound is still a cut.
  R.StartSeconds = 0.0;
  R.AudioLeadSeconds = -2.0;
  const fs::path LateSound = Fixtures.Write(R, "late-sound.mkv");
  struct TCase {
    const char* Name;
    std::string Args; // before the output name
    const char* Out;
    bool Fails;
  };
  const TCase Cases[] = {
      {"copy", "-i " + Q(In) + " -t 1 -c copy", "copy.mkv", true},
      {"mapped copy", "-i " + Q(In) + " -map 0:v -map 0:a -t 1 -c copy", "mapped.mkv", true},
      {"encoded", "-i " + Q(In) + " -t 1 -c:v libx264 -preset ultrafast -c:a aac", "encoded.mkv", true},
      {"both in range", "-i " + Q(In) + " -t 3 -c copy", "both.mkv", false},
      {"sound asked for alone", "-i " + Q(In) + " -t 1 -vn -c copy", "sound.mka", false},
      {"pictures before late sound", "-i " + Q(LateSound) + " -t 1 -c copy", "pictures.mkv", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const fs::path Out = Fixtures / C.Out;
    TLogCollector Log;
    TRunResult Run;
    {
      TLogCapture Capture(Log, llWarning);
      Run = RunTask(C.Args + " " + Q(Out));
    }
    ASSERT_TRUE(Run.Ended);
    if (!C.Fails) {
      EXPECT_TRUE(Run.Finished) << Run.Text;
      EXPECT_FALSE(Run.Exception) << Run.Text;
      EXPECT_TRUE(fs::exists(Out));
      continue;
    }
    EXPECT_TRUE(Run.Exception);
    const std::string Text = "Output file #0 (" + Out.string() +
                             "): video stream #0:0 received no packets, while other streams of the file did";
    EXPECT_NE(Run.Text.find(Text), std::string::npos) << Run.Text;
    EXPECT_TRUE(Log.Contains(Text)) << ::testing::PrintToString(Log.Texts());
    EXPECT_FALSE(fs::exists(Out));
  }
}

TEST_F(StreamCopy, AUsersEmptyFileAtARefusedNameStays)
{
  TWatchdog Dog(60s, "refused name");
  const fs::path Out = Fixtures / "users.mp4";
  std::ofstream(Out).close();
  ASSERT_TRUE(fs::exists(Out));
  TLogCollector Log;
  TRunResult R;
  {
    TLogCapture Capture(Log, llError);
    R = RunTask("-n -i " + Q(LongMp4) + " -c copy " + Q(Out));
  }
  EXPECT_TRUE(R.Refused);
  EXPECT_TRUE(Log.Contains("already exists")) << ::testing::PrintToString(Log.Texts()) << R.Text;
  ASSERT_TRUE(fs::exists(Out));
  EXPECT_EQ(fs::file_size(Out), 0u);
}

TEST_F(StreamCopy, RefusedOutputsLeaveNothingBehind)
{
  struct TCase {
    const char* Name;
    std::string Args;
    const char* Text;
    fs::path Out;
  };
  TFixtureRecipe Video = FixtureRecipe(TFixtureKind::H264AacMkv);
  Video.AudioEncoder.clear();
  Video.Width = 160;
  Video.Height = 120;
  const fs::path VideoOnly = Fixtures.Write(Video);
  const fs::path Chunk = Fixtures / "out.chk";
  const fs::path Wav = Fixtures / "out.wav";
  const TCase Cases[] = {
      {"chunk needs a number", "-i " + Q(LongMp4) + " -map 0:v -c copy -f webm_chunk " + Q(Chunk),
       "does not contain a numeric pattern like '%d', which is required by output format 'webm_chunk'", Chunk},
      {"no sound for a wave file", "-i " + Q(VideoOnly) + " " + Q(Wav), "Output file does not contain any stream", Wav},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TWatchdog Dog(60s, C.Name);
    TLogCollector Log;
    TRunResult R;
    {
      TLogCapture Capture(Log, llError);
      R = RunTask(C.Args);
    }
    EXPECT_TRUE(R.Refused);
    EXPECT_TRUE(Log.Contains(C.Text)) << ::testing::PrintToString(Log.Texts()) << R.Text;
    EXPECT_FALSE(fs::exists(C.Out));
  }
}

// Copies the long fixture to Matroska with a title, a creation time, a
// duration tag, a stream's encoder tag and one chapter over the whole file.
fs::path WriteTaggedSource(TFixtureFolder& Fixtures, const fs::path& Long)
{
  const fs::path Meta = Fixtures / "meta.txt";
  std::ofstream(Meta) << ";FFMETADATA1\ntitle=Tagged\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=60000\ntitle=All\n";
  const fs::path Tagged = Fixtures / "tagged.mkv";
  const TRunResult R =
      RunTask("-i " + Q(Long) + " -f ffmetadata -i " + Q(Meta) + " -map 0 -map_metadata 1 -map_chapters 1 -c copy " +
              "-metadata creation_time=2020-01-02T03:04:05Z -metadata duration=60 -metadata:s:v encoder=MyEncoder " +
              Q(Tagged));
  EXPECT_FALSE(R.Exception) << R.Text;
  return Tagged;
}

TEST_F(StreamCopy, MetadataOfACut)
{
  TWatchdog Dog(120s, "metadata");
  const fs::path Tagged = WriteTaggedSource(Fixtures, LongMp4);
  {
    TInputContext C = OpenMediaInput(Tagged.string());
    ASSERT_TRUE(C);
    ASSERT_EQ(Tag(C->metadata, "title"), "Tagged");
    ASSERT_NE(Tag(C->metadata, "creation_time"), "<none>");
    ASSERT_EQ(C->nb_chapters, 1u);
  }
  const fs::path Out = Fixtures / "cut.mkv";
  TRunResult R = RunTask("-ss 30 -accurate_seek -i " + Q(Tagged) + " -codec copy -avoid_negative_ts 2 -t 10  " + Q(Out));
  ASSERT_FALSE(R.Exception) << R.Text;
  {
    TInputContext C = OpenMediaInput(Out.string());
    ASSERT_TRUE(C);
    EXPECT_EQ(Tag(C->metadata, "title"), "Tagged");
    EXPECT_EQ(Tag(C->metadata, "creation_time"), "<none>");
    EXPECT_EQ(Tag(C->metadata, "duration"), "<none>");
    int Video = ff::av_find_best_stream(C.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(Video, 0);
    EXPECT_EQ(Tag(C->streams[Video]->metadata, "encoder"), "MyEncoder");
    ASSERT_EQ(C->nb_chapters, 1u);
    const AVChapter* Ch = C->chapters[0];
    EXPECT_NEAR(Ch->start * av_q2d(Ch->time_base), 0.0, 0.001);
    EXPECT_NEAR(Ch->end * av_q2d(Ch->time_base), 10.0, 0.001);
    EXPECT_EQ(Tag(Ch->metadata, "title"), "All");
  }

  const fs::path Bare = Fixtures / "bare.mkv";
  R = RunTask("-i " + Q(Tagged) + " -map_metadata -1 -c copy -t 2 " + Q(Bare));
  ASSERT_FALSE(R.Exception) << R.Text;
  TInputContext C = OpenMediaInput(Bare.string());
  ASSERT_TRUE(C);
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_get(C->metadata, "", E, AV_DICT_IGNORE_SUFFIX)))
    EXPECT_STRCASEEQ(E->key, "encoder") << E->key << "=" << E->value; // the muxer's own tag only
  for (unsigned I = 0; I < C->nb_streams; I++)
    EXPECT_NE(Tag(C->streams[I]->metadata, "encoder"), "MyEncoder");
}

TEST_F(StreamCopy, TheFirstOfTwoSoundsBecomesTheDefault)
{
  TWatchdog Dog(60s, "dispositions");
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mpeg4Mp3Avi); // no dispositions of its own
  R.Width = 160;
  R.Height = 120;
  const fs::path In = Fixtures.Write(R);
  const fs::path Out = Fixtures / "two.mkv";
  const TRunResult Run = RunTask("-i " + Q(In) + " -i " + Q(In) + " -map 0:a -map 1:a -c copy " + Q(Out));
  ASSERT_FALSE(Run.Exception) << Run.Text;
  TInputContext C = OpenMediaInput(Out.string());
  ASSERT_TRUE(C);
  ASSERT_EQ(C->nb_streams, 2u);
  EXPECT_TRUE(C->streams[0]->disposition & AV_DISPOSITION_DEFAULT);
  EXPECT_FALSE(C->streams[1]->disposition & AV_DISPOSITION_DEFAULT);
}

TEST_F(StreamCopy, FiftyCutsFourAtATime)
{
  TWatchdog Dog(300s, "fifty cuts");
  std::vector<std::string> Args;
  std::vector<fs::path> Outs;
  std::vector<int> Starts;
  for (int I = 0; I < 50; I++) {
    const int Start = 2 * (I % 28); // a key frame, every 2 s
    Starts.push_back(Start);
    Outs.push_back(Fixtures / ("cut" + std::to_string(I) + (I % 2 ? ".mkv" : ".mp4")));
    Args.push_back(FastCut(LongMp4, Outs.back(), std::to_string(Start).c_str(), "1"));
  }
  std::vector<TRunResult> Results;
  TRunOptions Opt;
  Opt.MaxParallel = 4;
  Opt.PerTask = &Results;
  RunTasks(Args, Opt);
  ASSERT_EQ(Results.size(), 50u);
  for (int I = 0; I < 50; I++) {
    SCOPED_TRACE(Outs[I].filename().string());
    EXPECT_TRUE(Results[I].Ended);
    EXPECT_TRUE(Results[I].Finished);
    EXPECT_FALSE(Results[I].Exception) << Results[I].Text;
    const TFixtureReadBack B = ReadFixture(Outs[I]);
    ExpectCutFrames(B.Frames, Starts[I] * 25, Starts[I] * 25 + 24, 2);
  }
}

} // namespace

namespace {

// The library's own remux of the video from the key frame at or before
// Start: packets as read, shifted to start at zero, into the same muxer.
void BareRemux(const fs::path& Src, const fs::path& Dst, double Start)
{
  TInputContext In = OpenMediaInput(Src.string());
  ASSERT_TRUE(In);
  const int V = ff::av_find_best_stream(In.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(V, 0);
  const AVStream* Ist = In->streams[V];
  const int64_t Target = std::llround(Start * AV_TIME_BASE);
  ASSERT_GE(ff::avformat_seek_file(In.get(), -1, INT64_MIN, Target, Target, 0), 0);
  AVFormatContext* Oc = nullptr;
  ASSERT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, In->iformat->name, Dst.c_str()), 0);
  TOutputContext Out(Oc);
  AVStream* St = ff::avformat_new_stream(Oc, nullptr);
  ff::avcodec_parameters_copy(St->codecpar, Ist->codecpar);
  St->time_base = Ist->time_base;
  ASSERT_GE(ff::avio_open(&Oc->pb, Dst.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(ff::avformat_write_header(Oc, nullptr), 0);
  TPacketPtr Pkt(ff::av_packet_alloc());
  int64_t First = AV_NOPTS_VALUE;
  while (ff::av_read_frame(In.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == V) {
      if (First == AV_NOPTS_VALUE)
        First = Pkt->dts;
      if (Pkt->pts != AV_NOPTS_VALUE)
        Pkt->pts -= First;
      if (Pkt->dts != AV_NOPTS_VALUE)
        Pkt->dts -= First;
      Pkt->stream_index = 0;
      ff::av_packet_rescale_ts(Pkt.get(), Ist->time_base, St->time_base);
      EXPECT_GE(ff::av_interleaved_write_frame(Oc, Pkt.get()), 0);
    }
    ff::av_packet_unref(Pkt.get());
  }
  EXPECT_GE(ff::av_write_trailer(Oc), 0);
  ff::avio_closep(&Oc->pb);
}

} // namespace

// AVI keeps no presentation times of its own (MPEG-4 with and without
// B-frames): a copy holds the pictures of the library's own remux of the same
// packets, from the same first picture and timed alike.
TEST_F(StreamCopy, AviCopyHoldsThePicturesOfTheLibrarysRemux)
{
  TWatchdog Dog(240s, "avi copy");
  for (const int BFrames : {0, 2}) {
    TFixtureRecipe R = LongRecipe(TFixtureKind::Mpeg4Mp3Avi);
    R.Seconds = 16.0;
    R.BFrames = BFrames;
    R.Name = "avi-b" + std::to_string(BFrames);
    const fs::path In = Fixtures.Write(R);
    for (const char* Start : {"0", "12.8"}) {
      SCOPED_TRACE(std::string(Start) + " s, B-frames " + std::to_string(BFrames));
      const fs::path Out = Fixtures / (R.Name + "-copy-" + Start + ".avi");
      const fs::path Bare = Fixtures / (R.Name + "-bare-" + Start + ".avi");
      const TRunResult Run = RunTask(FastCut(In, Out, Start, "2.5"));
      ASSERT_TRUE(Run.Ended);
      ASSERT_FALSE(Run.Exception) << Run.Text;
      BareRemux(In, Bare, std::atof(Start));
      const TFixtureReadBack Copy = ReadFixture(Out), Lib = ReadFixture(Bare);
      ASSERT_GE(Copy.FrameTimes.size(), 40u);
      ASSERT_GE(Lib.FrameTimes.size(), 40u);
      for (size_t I = 0; I < 40; I++) {
        EXPECT_EQ(Copy.Frames[I], Lib.Frames[I]) << "picture " << I;
        EXPECT_NEAR(Copy.FrameTimes[I] - Copy.FrameTimes[0], Lib.FrameTimes[I] - Lib.FrameTimes[0], 0.001)
            << "picture " << I;
      }
    }
  }
}

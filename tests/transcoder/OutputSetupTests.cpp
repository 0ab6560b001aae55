// Output files and streams set up from argument strings: automatic stream
// selection, maps, attachments, encoder choice and frame-rate modes, and what
// some of the rarer paths write (subtitles, statistics files, vstats).
#include "FFApi.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFUTF8.h"
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "Muxer.h"
#include "MyUtils.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TaskOptions.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Quoted so that a path with spaces stays one argument when the string is split.
std::string Q(const fs::path& P) { return QuoteArg(P.string()); }

std::vector<std::string> ReadLines(const fs::path& P)
{
  std::vector<std::string> Lines;
  std::ifstream In(P);
  for (std::string L; std::getline(In, L);)
    Lines.push_back(L);
  return Lines;
}

// (media type, packets) of every stream of a file.
std::vector<std::pair<AVMediaType, int>> StreamPackets(const fs::path& P, std::vector<AVCodecID>* Codecs = nullptr)
{
  std::vector<std::pair<AVMediaType, int>> R;
  // A file that cannot be opened gives an empty list, which the callers catch by checking the
  // number of streams.
  TInputContext C = OpenMediaInput(P.string());
  if (!C)
    return R;
  for (unsigned I = 0; I < C->nb_streams; ++I) {
    // Every stream gets an entry with a count of 0 before reading, so one without packets still
    // appears and positions equal stream indexes.
    R.push_back({C->streams[I]->codecpar->codec_type, 0});
    if (Codecs)
      Codecs->push_back(C->streams[I]->codecpar->codec_id);
  }
  TPacketPtr Pkt(ff::av_packet_alloc());
  while (ff::av_read_frame(C.get(), Pkt.get()) >= 0) {
    // The checked access throws if a packet belongs to a stream that was not there when the
    // entries were made.
    ++R.at(size_t(Pkt->stream_index)).second;
    // Each successful read hands over a new reference, which has to be dropped before the packet
    // is reused.
    ff::av_packet_unref(Pkt.get());
  }
  return R;
}

class OutputSetup : public ::testing::Test {
protected:
  // Runs once for the whole suite, not before each test.
  static void SetUpTestSuite() { LoadTestLibraries(); }

  // One second of 25 fps video with stereo sound, in Matroska.
  fs::path Clip(const std::string& Name, int Width = 160, int Height = 120)
  {
    // The name alone decides whether an existing clip is reused. Asking for the same name with
    // another size would return the first clip, so every size needs a name of its own.
    const fs::path P = Fixtures / (Name + ".mkv");
    if (fs::exists(P))
      return P;
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMkv);
    R.Name = Name;
    R.Width = Width;
    R.Height = Height;
    R.Seconds = 1.0;
    return Fixtures.Write(R);
  }

  // Three cues of text subtitles.
  fs::path Subtitles()
  {
    const fs::path P = Fixtures / "cues.srt";
    std::ofstream S(P);
    // The cues do not overlap and end at 0.9 seconds, within the one-second clips they are
    // combined with.
    S << "1\n00:00:00,100 --> 00:00:00,300\nfirst\n\n"
         "2\n00:00:00,400 --> 00:00:00,600\nsecond\n\n"
         "3\n00:00:00,700 --> 00:00:00,900\nthird\n\n";
    return P;
  }

  fs::path Bytes(const std::string& Name, size_t Size)
  {
    const fs::path P = Fixtures / Name;
    std::ofstream F(P, std::ios::binary);
    for (size_t I = 0; I < Size; ++I)
      F.put(static_cast<char>(I * 7));
    return P;
  }

  // GoogleTest builds a new fixture object for each test, so clips are shared within a test but
  // not between tests.
  TFixtureFolder Fixtures;
};

// Argument strings the output side refuses while the task is parsed, each
// with its code and message.
TEST_F(OutputSetup, RefusedOutputSettings)
{
  // Started before the clips are made, so their encoding counts towards the time limit as well.
  TWatchdog Dog(120s, "refused output settings");
  const fs::path S = Clip("s");
  const fs::path Srt = Subtitles();
  const fs::path Empty = Bytes("empty.bin", 0);
  const fs::path Blob = Bytes("blob.bin", 3000);
  // Begins with a space so that it can be appended directly to any of the argument strings.
  const std::string Out = " " + Q(Fixtures / "out.mkv");
  struct TCase {
    std::string Args;
    int Ret;
    const char* Text;
  };
  // Some rows differ in a detail that decides the message. "aac" is a real encoder but of the
  // wrong type, so it is not reported as unknown. The SubRip cues are text while dvdsub writes
  // bitmaps. A simple filter fails with stream copy for one reason and on a stream fed by a
  // complex graph for another, hence the different codes.
  const TCase Cases[] = {
      {"-i " + Q(S) + " -c:v nosuchenc" + Out, AVERROR_ENCODER_NOT_FOUND, "Unknown encoder 'nosuchenc'"},
      {"-i " + Q(S) + " -c:v aac" + Out, AVERROR(EINVAL), "Invalid encoder type 'aac'"},
      {"-i " + Q(S) + " -c copy -attach " + Q(Blob) + " -c:t mjpeg" + Out, AVERROR(ENOSYS),
       "Encoder 'mjpeg' specified, but only '-codec copy' supported for attachment streams"},
      {"-i " + Q(S) + " -c copy -attach " + Q(Empty) + Out, AVERROR_INVALIDDATA, "Could not get size of the attachment"},
      {"-i " + Q(S) + " -c:v mpeg4 -r 25 -fps_mode vfr" + Out, AVERROR(EINVAL),
       "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory."},
      {"-i " + Q(S) + " -c:v mpeg4 -fpsmax 30 -fps_mode passthrough" + Out, AVERROR(EINVAL),
       "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory."},
      {"-i " + Q(S) + " -c:v mpeg4 -r 25 -fpsmax 30" + Out, AVERROR(EINVAL),
       "Only one of -fpsmax and -r can be set for a stream."},
      {"-i " + Q(S) + " -c:v mpeg4 -fps_mode bogus" + Out, AVERROR(EINVAL),
       "Invalid value bogus specified for fps_mode of #0:0."},
      {"-i " + Q(S) + " -i " + Q(Srt) + " -map 0:v -map 1:s -c:v copy -c:s dvdsub" + Out, AVERROR(EINVAL),
       "Subtitle encoding currently only possible from text to text or bitmap to bitmap"},
      {"-i " + Q(S) + " -c:v copy -vf null" + Out, AVERROR(ENOSYS),
       "Filtergraph 'null' was specified, but codec copy was selected."},
      {"-i " + Q(S) + " -filter_complex [0:v]null[v] -map [v] -vf hflip -c:v mpeg4" + Out, AVERROR(EINVAL),
       "Filtergraph 'hflip' was specified for a stream fed from a complex filtergraph. Simple and complex filtering "
       "cannot be used together for the same stream."},
      {"-i " + Q(S) + " -c copy -metadata:x title=a" + Out, AVERROR(EINVAL), "Invalid metadata specifier x."},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args);
    // Collected anew for each row, so a message from an earlier command cannot satisfy this one.
    TLogCollector Log;
    TLogCapture Capture(Log, llWarning);
    TRIZoraruv E;
    EXPECT_EQ(E.AddTask(C.Args), C.Ret) << E.LastErrMsg;
    EXPECT_TRUE(Log.Contains(C.Text)) << ::testing::PrintToString(Log.Texts());
    // A refused command must not leave a half-built task in the list.
    EXPECT_EQ(E.TaskCount(), 0);
  }

  // Frames are not decoded in stream copy, so a video hook cannot see them.
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  TRIZoraruv E;
  THookEnables Hooks;
  // Only the hook is added here: the refusal comes from combining it with "-c copy", which passes
  // compressed packets on without producing frames.
  Hooks.VideoInput = true;
  EXPECT_EQ(E.AddTask("-i " + Q(S) + " -c copy" + Out, &Hooks), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)"));
}

// Which input streams an output without maps takes: (type, input file,
// input stream) of each output stream in order.
TEST_F(OutputSetup, AutomaticSelection)
{
  TWatchdog Dog(240s, "automatic selection");
  const fs::path A = Clip("a");
  const fs::path A2 = Clip("a2");
  const fs::path Big = Clip("big", 320, 240);
  const fs::path Srt = Subtitles();
  // An MP3 with a 640x480 cover picture.
  const fs::path Cover = Fixtures / "cover.png";
  const fs::path Tone = Fixtures / "tone.mp3";
  const fs::path WithCover = Fixtures / "withcover.mp3";
  // One frame, scaled up and written as a single picture by the image2 muxer.
  TRunResult R = RunTask("-i " + Q(A) + " -frames:v 1 -s 640x480 -c:v png -f image2 " + Q(Cover));
  ASSERT_TRUE(R.Finished) << R.Text;
  R = RunTask("-i " + Q(A) + " -vn -c:a libmp3lame " + Q(Tone));
  ASSERT_TRUE(R.Finished) << R.Text;
  // Sound is mapped first and the picture second, so the cover is stream 1 of the result, as the
  // pick {V, 1, 1} below expects. The disposition makes it an attached picture and not ordinary
  // video.
  R = RunTask("-i " + Q(Tone) + " -i " + Q(Cover) + " -map 0 -map 1 -c copy -disposition:v attached_pic " +
              Q(WithCover));
  ASSERT_TRUE(R.Finished) << R.Text;

  using TPick = std::tuple<AVMediaType, int, int>;
  const AVMediaType V = AVMEDIA_TYPE_VIDEO, Au = AVMEDIA_TYPE_AUDIO, Su = AVMEDIA_TYPE_SUBTITLE;
  struct TCase {
    std::string Args;
    std::vector<TPick> Picks;
  };
  // Each type is chosen on its own, so picture and sound may come from different files. With "big"
  // the video is 320x240, or 76800 pixels against 19200, and comes from file 1, while the equal
  // sound stays with file 0. The 640x480 cover has 307200 pixels and still loses to a real video
  // stream. "-sn" drops the subtitles, while "-dn" leaves them in place.
  const TCase Cases[] = {
      // A tie goes to the earlier file.
      {"-i " + Q(A) + " -i " + Q(A2) + " -c copy out.mkv", {{V, 0, 0}, {Au, 0, 1}}},
      // The larger picture wins across files.
      {"-i " + Q(A) + " -i " + Q(Big) + " -c copy out.mkv", {{V, 1, 0}, {Au, 0, 1}}},
      // An attached picture counts for little, however large.
      {"-i " + Q(WithCover) + " -i " + Q(A) + " -c copy out.mkv", {{V, 1, 0}, {Au, 0, 0}}},
      // A container that carries only cover pictures takes only those.
      {"-i " + Q(A) + " -i " + Q(WithCover) + " -c copy out.mp3", {{V, 1, 1}, {Au, 0, 1}}},
      {"-i " + Q(A) + " -c copy out.mp3", {{Au, 0, 1}}},
      {"-i " + Q(A) + " -i " + Q(Srt) + " -c:v copy -c:a copy out.mkv", {{V, 0, 0}, {Au, 0, 1}, {Su, 1, 0}}},
      {"-i " + Q(A) + " -i " + Q(Srt) + " -sn -c copy out.mkv", {{V, 0, 0}, {Au, 0, 1}}},
      {"-i " + Q(A) + " -i " + Q(Srt) + " -dn -c:v copy -c:a copy out.mkv", {{V, 0, 0}, {Au, 0, 1}, {Su, 1, 0}}},
      {"-i " + Q(A) + " -vn -c copy out.mkv", {{Au, 0, 1}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args);
    TRIZoraruv E;
    std::string Args = C.Args;
    // The last word is the bare output name. Everything up to and including the last space is
    // kept, and the name is replaced by its quoted path in the fixture folder. This works because
    // none of the names contains a space.
    const size_t At = Args.rfind(' ');
    Args = Args.substr(0, At + 1) + Q(Fixtures / Args.substr(At + 1));
    // Selection happens while the command is parsed, so the streams can be inspected without
    // running the task.
    ASSERT_EQ(E.AddTask(Args), 0) << E.LastErrMsg;
    // An output stream without an input stream would show up as -1, -1 and fail the comparison.
    std::vector<TPick> Got;
    for (auto& Ost : E.Tasks(0)->OutputFiles[0]->streams)
      Got.push_back({Ost->type, Ost->ist ? Ost->ist->file->index : -1, Ost->ist ? Ost->ist->index : -1});
    EXPECT_EQ(Got, C.Picks);
  }
}

// A map of a stream whose type the engine cannot handle fails, or is
// skipped with a warning when unknown types are to be ignored.
TEST_F(OutputSetup, UnknownTypeMaps)
{
  TFFmpeg Task;
  Task.InputFiles.push_back(std::make_unique<InputFile>());
  InputFile* In = Task.InputFiles.back().get();
  In->ctx.reset(ff::avformat_alloc_context());
  AVStream* St = ff::avformat_new_stream(In->ctx.get(), nullptr);
  ASSERT_NE(St, nullptr);
  // The type is forced on a bare stream, since no real file is needed to reach the refusal.
  St->codecpar->codec_type = AVMEDIA_TYPE_UNKNOWN;
  In->streams.push_back(std::make_unique<InputStream>());
  In->streams[0]->file = In;
  In->streams[0]->st = St;

  Task.OutputFiles.push_back(std::make_unique<OutputFile>());
  OutputFile* Of = Task.OutputFiles.back().get();
  Of->task = &Task;
  AVFormatContext* Oc = nullptr;
  ASSERT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "matroska", "x.mkv"), 0);
  Of->fc.reset(Oc);
  Of->format = Oc->oformat;

  FileOptions O;
  // Left at its defaults, the map names stream 0 of input 0, as the "#0:0" in the expected warning
  // shows.
  StreamMap Map;
  // Both passes use the same output file, which works because neither may add a stream to it. The
  // first warning is expected both times; the hint about the option only when it is off.
  for (int Ignore : {0, 1}) {
    SCOPED_TRACE(Ignore);
    TLogCollector Log;
    TLogCapture Capture(Log, llWarning);
    Task.IgnoreUnknownStreams = Ignore;
    EXPECT_EQ(MapStreamManually(Of, &O, &Map), Ignore ? 0 : AVERROR(EINVAL));
    EXPECT_TRUE(Log.Contains("Cannot map stream #0:0 - unsupported type."));
    EXPECT_EQ(Log.Contains("please use the -ignore_unknown option"), !Ignore);
    EXPECT_TRUE(Of->streams.empty());
  }
  for (auto& F : Task.OutputFiles)
    FreeOutputFile(F);
}

// A stream copy into AVI counts in frames, whatever clock the source had,
// unless -copytb asks for the source's time base.
TEST_F(OutputSetup, StreamCopyIntoAviCountsInFrames)
{
  TWatchdog Dog(180s, "copy into avi");
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  Recipe.Width = 160;
  Recipe.Height = 120;
  const fs::path Mp4 = Fixtures.Write(Recipe);
  // The same packets in MPEG-TS, whose 90 kHz clock is much finer than one tick per frame.
  const fs::path Ts = Fixtures / "src.ts";
  TRunResult R = RunTask("-i " + Q(Mp4) + " -c copy " + Q(Ts));
  ASSERT_TRUE(R.Finished) << R.Text;
  struct TCase {
    fs::path In;
    std::string Options;
    bool FrameClock;
  };
  const TCase Cases[] = {
      {Mp4, "", true},
      {Ts, "", true},
      {Mp4, "-copytb 1 ", false}, // the demuxer's finer clock
  };
  // Numbers the outputs so that each case writes a file of its own.
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.In.string() + " " + C.Options);
    const fs::path Out = Fixtures / ("copy" + std::to_string(N++) + ".avi");
    // Only video is mapped, so the single stream checked below is the one whose clock is in
    // question.
    R = RunTask(C.Options + "-i " + Q(C.In) + " -map 0:v -c copy " + Q(Out));
    ASSERT_TRUE(R.Finished) << R.Text;
    TInputContext Back = OpenMediaInput(Out.string());
    ASSERT_TRUE(Back);
    ASSERT_EQ(Back->nb_streams, 1u);
    const AVRational Tb = Back->streams[0]->time_base;
    if (C.FrameClock) {
      // den / num is the number of ticks per second, and up to two ticks per frame still count as
      // a frame clock. With a rate of 25 the limit is 50: a time base of 1/25 passes and 1/12800
      // does not. The maximum keeps a zero numerator from being a divisor.
      EXPECT_LE(Tb.den / std::max(Tb.num, 1), 2 * Recipe.FrameRate.num) << Tb.num << "/" << Tb.den;
      EXPECT_EQ(ReadFixture(Out).Frames, FrameRange(Recipe.FrameCount()));
    } else {
      EXPECT_GT(Tb.den / std::max(Tb.num, 1), 2 * Recipe.FrameRate.num) << Tb.num << "/" << Tb.den;
    }
  }
}

// An attachment keeps its bytes and is named after its file.
TEST_F(OutputSetup, AttachmentIsNamedAfterItsFile)
{
  TWatchdog Dog(120s, "attachment");
  const fs::path Blob = Bytes("blob.bin", 3000);
  const fs::path Out = Fixtures / "attached.mkv";
  // The mimetype is given by hand because the Matroska muxer needs one for an attachment.
  const TRunResult R =
      RunTask("-i " + Q(Clip("s")) + " -c copy -attach " + Q(Blob) + " -metadata:s:t mimetype=application/x-test " + Q(Out));
  ASSERT_TRUE(R.Finished) << R.Text;
  TInputContext C = OpenMediaInput(Out.string());
  ASSERT_TRUE(C);
  const AVStream* Att = nullptr;
  for (unsigned I = 0; I < C->nb_streams; ++I)
    if (C->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT)
      Att = C->streams[I];
  ASSERT_NE(Att, nullptr);
  // Attachment data is exposed as the stream's extradata and not as packets, so its size must
  // equal the 3000 bytes written.
  EXPECT_EQ(Att->codecpar->extradata_size, 3000);
  const AVDictionaryEntry* Name = ff::av_dict_get(Att->metadata, "filename", nullptr, 0);
  ASSERT_NE(Name, nullptr);
  // The tag holds the last part of the path only, without the folder.
  EXPECT_STREQ(Name->value, "blob.bin");
}

// Text subtitles are encoded into another text format, one packet per cue.
TEST_F(OutputSetup, SubtitlesAreEncoded)
{
  TWatchdog Dog(120s, "subtitles");
  const fs::path Out = Fixtures / "subs.mkv";
  const TRunResult R = RunTask("-i " + Q(Clip("s")) + " -i " + Q(Subtitles()) + " -map 0:v -map 1:s -c:v copy -c:s ass " +
                               Q(Out));
  ASSERT_TRUE(R.Finished) << R.Text;
  std::vector<AVCodecID> Codecs;
  // The maps put the copied video first, so index 1 is the subtitle stream.
  const auto Streams = StreamPackets(Out, &Codecs);
  ASSERT_EQ(Streams.size(), 2u);
  EXPECT_EQ(Codecs[1], AV_CODEC_ID_ASS);
  EXPECT_EQ(Streams[1].second, 3);
}

// Sound whose channel count changes midway: the filter graph keeps the
// layout the encoder was opened with, so the encoder sees no change, no
// sound is lost and the task finishes.
TEST_F(OutputSetup, ChannelCountChangeKeepsTheFirstLayout)
{
  TWatchdog Dog(180s, "channel count change");
  const fs::path Mono = Fixtures / "mono.aac";
  const fs::path Stereo = Fixtures / "stereo.aac";
  TRunResult R = RunTask("-i " + Q(Clip("s")) + " -vn -ac 1 -c:a aac -f adts " + Q(Mono));
  ASSERT_TRUE(R.Finished) << R.Text;
  R = RunTask("-i " + Q(Clip("s")) + " -vn -c:a aac -f adts " + Q(Stereo));
  ASSERT_TRUE(R.Finished) << R.Text;
  const fs::path Mixed = Fixtures / "mixed.aac";
  {
    // ADTS frames each carry their own header with the channel configuration, so two files joined
    // byte for byte form one valid stream that turns from mono to stereo. The inner block closes
    // the file before the task reads it.
    std::ofstream M(Mixed, std::ios::binary);
    for (const fs::path& P : {Mono, Stereo}) {
      std::ifstream In(P, std::ios::binary);
      M << In.rdbuf();
    }
  }
  const fs::path Out = Fixtures / "mixed.wav";
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // Decoding to PCM lets the result be counted in samples, and the change of layout reaches the
  // filter graph midway through the input.
  R = RunTask("-f aac -i " + Q(Mixed) + " -c:a pcm_s16le " + Q(Out));
  ASSERT_TRUE(R.Finished) << R.Text;
  EXPECT_FALSE(R.Exception) << R.Text;
  EXPECT_TRUE(Log.Contains("Reconfiguring filter graph because audio parameters changed"))
      << ::testing::PrintToString(Log.Texts());
  EXPECT_FALSE(Log.Contains("Audio channel count changed and encoder does not support parameter changes"));
  const TFixtureReadBack Back = ReadFixture(Out);
  // Mono comes first in the joined file, so the encoder is opened with one channel and the later
  // stereo part is mixed down to it.
  EXPECT_EQ(Back.Channels, 1);
  // Two clips of one second at 48000 Hz make 96000 samples. The tolerance of 4800 leaves room for
  // the padding AAC adds by working in whole frames.
  EXPECT_NEAR(double(Back.AudioSamples), 2 * 48000.0, 48000.0 * 0.1); // both seconds
}

// The muxer statistics get one line per packet written; the video statistics
// count a packet after its own line, and two encoded video streams share one
// vstats file line by line.
TEST_F(OutputSetup, StatisticsFilesHaveALinePerPacket)
{
  TWatchdog Dog(180s, "statistics");
  const fs::path Out = Fixtures / "stats.mkv";
  const fs::path Vstats = Fixtures / "v.log";
  const fs::path Mux = Fixtures / "mux.log";
  const fs::path Post = Fixtures / "post.log";
  // Two inputs of different size are encoded at once, so lines of both streams may mix in each of
  // the three statistics files.
  const TRunResult R = RunTask("-i " + Q(Clip("s")) + " -i " + Q(Clip("big", 320, 240)) +
                               " -map 0:v -map 1:v -c:v mpeg4 -q:v 1 -vstats_file " + Q(Vstats) +
                               " -stats_mux_pre " + Q(Mux) + " -stats_enc_post " + Q(Post) + " " + Q(Out));
  ASSERT_TRUE(R.Finished) << R.Text;
  const auto Streams = StreamPackets(Out);
  ASSERT_EQ(Streams.size(), 2u);
  // The packets found in the finished file are the reference for the line counts of all three
  // files.
  const int Total = Streams[0].second + Streams[1].second;
  ASSERT_GT(Total, 0);

  const auto MuxLines = ReadLines(Mux);
  EXPECT_EQ(int(MuxLines.size()), Total);
  // The next packet number expected for each stream; each stream counts from 0 on its own, however
  // the lines are interleaved.
  int Next[2] = {0, 0};
  for (const std::string& L : MuxLines) {
    int F = -1, S = -1, N = -1;
    double T = 0;
    // The fields are file index, stream index, packet number and time. All four must parse, since
    // the checks below use the first three.
    ASSERT_EQ(std::sscanf(L.c_str(), "%d %d %d %lf", &F, &S, &N, &T), 4) << L;
    ASSERT_TRUE(S == 0 || S == 1) << L;
    EXPECT_EQ(F, 0);
    EXPECT_EQ(N, Next[S]++) << L;
  }
  EXPECT_EQ(int(ReadLines(Post).size()), Total);

  const auto VLines = ReadLines(Vstats);
  EXPECT_EQ(int(VLines.size()), Total);
  int Frame[2] = {0, 0};
  // Bytes written so far per stream, rebuilt from the f_size values of the earlier lines.
  long long Written[2] = {0, 0};
  for (const std::string& L : VLines) {
    int Out0 = -1, St = -1, N = -1, FSize = -1;
    float Q0 = 0;
    ASSERT_EQ(std::sscanf(L.c_str(), "out= %d st= %d frame= %d q= %f f_size= %d", &Out0, &St, &N, &Q0, &FSize), 5)
        << L;
    ASSERT_TRUE(St == 0 || St == 1) << L;
    EXPECT_EQ(N, Frame[St]++) << L;
    char Expected[32];
    // Formatted with the same width and rounding as the log, so the padding must match too. A
    // stream's first line shows 0KiB; if that packet had 2048 bytes, its second line shows 2KiB.
    std::snprintf(Expected, sizeof Expected, "s_size= %8.0fKiB", double(Written[St]) / 1024.0);
    EXPECT_NE(L.find(Expected), std::string::npos) << L << " / " << Expected;
    // Added only after the comparison, because a line reports the total without its own packet.
    Written[St] += FSize;
    EXPECT_NE(L.find(" type= "), std::string::npos) << L;
  }
  // Together with the numbering check, this proves that no line of either stream was lost or
  // repeated.
  EXPECT_EQ(Frame[0], Streams[0].second);
  EXPECT_EQ(Frame[1], Streams[1].second);
}

// A pixel format named without its byte order is mapped to the other order
// when only that one is among the encoder's formats.
TEST_F(OutputSetup, PixelFormatWithoutByteOrderIsMapped)
{
  struct TCase {
    const char* Name;
    AVPixelFormat Expected;
  };
  // PNG stores 16-bit samples in big-endian order and its encoder accepts only that order, so both
  // names must end up as the BE variant.
  const TCase Cases[] = {{"rgb48", AV_PIX_FMT_RGB48BE}, {"gray16", AV_PIX_FMT_GRAY16BE}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TLogCollector Log;
    // Captured down to verbose level so that the mapping message checked below is included.
    TLogCapture Capture(Log, llVerbose);
    TRIZoraruv E;
    ASSERT_EQ(E.AddTask("-i " + Q(Clip("s")) + " -c:v png -pix_fmt " + C.Name + " " + Q(Fixtures / "p.mkv")), 0)
        << E.LastErrMsg;
    // The format is settled while the command is parsed, so the encoder context can be read
    // without running the task.
    EXPECT_EQ(E.Tasks(0)->OutputFiles[0]->streams[0]->enc_ctx->pix_fmt, C.Expected);
    EXPECT_TRUE(Log.Contains("Mapping pixel format")) << ::testing::PrintToString(Log.Texts());
    EXPECT_FALSE(Log.Contains("Incompatible pixel format"));
  }
}

// -timestamp sets the creation time, in local time with its offset.
TEST_F(OutputSetup, TimestampSetsTheCreationTime)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  TRIZoraruv E;
  // The value contains a space, so it is quoted inside the argument string.
  ASSERT_EQ(E.AddTask("-i " + Q(Clip("s")) + " -c copy -timestamp \"2020-01-02 03:04:05\" " + Q(Fixtures / "ts.mkv")),
            0)
      << E.LastErrMsg;
  EXPECT_TRUE(Log.Contains("timestamp is deprecated, set the 'creation_time' metadata tag instead."));
  const AVDictionaryEntry* T =
      ff::av_dict_get(E.Tasks(0)->OutputFiles[0]->fc->metadata, "creation_time", nullptr, 0);
  ASSERT_NE(T, nullptr);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. Date, time and the space after them take 20 characters, so the text from position 20 on
  // is the offset.
  EXPECT_EQ(std::string(T->value).rfind("2020-01-02 03:04:05 ", 0), 0u) << T->value;
  EXPECT_EQ(std::string(T->value).substr(20), GetUtcOffsetText()) << T->value;
}

} // namespace

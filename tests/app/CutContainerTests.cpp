// Copies in the containers other programs write: Matroska with web codecs
// and a text subtitle, sound in a layout without a name of its own, AVI
// files that count frames. End to end through the run controller, read back
// by picture, by time, by sound and by subtitle.
#include "CutJobs.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int64_t Ms(int64_t M) { return M * 1000; }
constexpr double Frame = 0.04;

// The pictures From..To of each range, one after another, each picture one
// frame after the one before it.
void ExpectPictures(const TFixtureReadBack& B, const std::vector<std::pair<int, int>>& Ranges)
{
  std::vector<int> Wanted;
  for (const auto& [From, To] : Ranges)
    for (int F = From; F <= To; ++F)
      Wanted.push_back(F);
  EXPECT_EQ(B.DecodeErrors, 0);
  EXPECT_EQ(B.Frames, Wanted);
  ASSERT_EQ(B.FrameTimes.size(), B.Frames.size());
  for (size_t I = 1; I < B.FrameTimes.size(); ++I)
    if (std::fabs(B.FrameTimes[I] - B.FrameTimes[I - 1] - Frame) > 0.001) {
      ADD_FAILURE() << "picture " << B.Frames[I] << " comes " << B.FrameTimes[I] - B.FrameTimes[I - 1]
                    << " s after the one before";
      break;
    }
}

class CutContainers : public TCutRunTest {};

} // namespace

namespace {

// 8 s of VP9 and Opus in Matroska at 25 fps, a key frame every second, and
// a SubRip stream: "Cue N" at N s for half a second.
TFixtureRecipe WebInMatroska()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Vp9OpusWebm);
  R.Name = "web";
  R.Format = "matroska";
  R.Extension = "mkv";
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 8.0;
  R.Gop = 25;
  R.SubtitleCodec = "subrip";
  R.SubtitleEverySeconds = 1.0;
  return R;
}

// The cues of the source (at whole seconds) that start within the pictures
// From..To, placed at the time their picture has in the output B.
struct TCueAt {
  std::string Text;
  double Start;
};
void AddCues(std::vector<TCueAt>& Cues, const TFixtureReadBack& B, int From, int To)
{
  for (int N = (From + 24) / 25; N * 25 <= To; ++N) {
    const auto At = std::find(B.Frames.begin(), B.Frames.end(), N * 25);
    if (At == B.Frames.end()) {
      ADD_FAILURE() << "no picture " << N * 25;
      continue;
    }
    Cues.push_back({"Cue " + std::to_string(N), B.FrameTimes[size_t(At - B.Frames.begin())]});
  }
}

void ExpectCues(const TSubtitleReadBack& S, const std::vector<TCueAt>& Cues)
{
  EXPECT_EQ(S.Codec, "subrip");
  std::vector<std::string> Texts;
  for (const TCueAt& C : Cues)
    Texts.push_back(C.Text);
  ASSERT_EQ(S.Texts, Texts);
  for (size_t I = 0; I < Cues.size(); ++I) {
    EXPECT_NEAR(S.Starts[I], Cues[I].Start, 0.0015) << Cues[I].Text;
    EXPECT_NEAR(S.Durations[I], 0.5, 0.0015) << Cues[I].Text;
  }
}

// The copies of a Matroska file whose video and sound the web flavour
// takes and whose subtitle it does not: written as Matroska, with the
// subtitle copied as it is, in every mode that copies.
TEST_F(CutContainers, MatroskaWithWebCodecsAndASubtitleIsCopiedWhole)
{
  TWatchdog Dog(400s, "web codecs with a subtitle");
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(WebInMatroska());
  // Exact: a head to the key frame at 2 s and a copy; from a key frame,
  // all copied; a head to 6 s and a copy.
  const std::vector<TCutRow> Rows = {{Ms(1400), Ms(2600)}, {Ms(3000), Ms(4000)}, {Ms(5200), Ms(6600)}};
  const struct {
    const char* Name;
    TCutMode Mode;
    bool InOne;
    std::vector<std::pair<int, int>> Pictures; // per segment
  } Cases[] = {
      {"from key frames", cmKeyFrame, false, {{25, 64}, {75, 99}, {125, 164}}},
      {"exact", cmSmart, false, {{35, 64}, {75, 99}, {130, 164}}},
      {"from key frames into one", cmKeyFrame, true, {{25, 64}, {75, 99}, {125, 164}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCutRequest R = Request(File, C.Mode, Rows);
    EXPECT_EQ(R.Source.Muxer, "matroska");
    EXPECT_TRUE(R.Source.Subtitles);
    R.InOne = C.InOne;
    const std::vector<fs::path> Files = CutAll(R);
    ASSERT_EQ(Files.size(), C.InOne ? 1u : 3u);
    for (size_t I = 0; I < Files.size(); ++I) {
      SCOPED_TRACE(Files[I].filename().string());
      EXPECT_EQ(Files[I].extension(), ".mkv");
      const auto& Pieces = C.InOne ? C.Pictures : std::vector<std::pair<int, int>>{C.Pictures[I]};
      const TFixtureReadBack B = ReadFixture(Files[I]);
      ExpectPictures(B, Pieces);
      // Copied sound ends on its packets (20 ms each), and may drift by one
      // at each seam of the parts joined into one.
      ASSERT_GT(B.SampleRate, 0);
      EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, B.Frames.size() * Frame,
                  0.045 + 0.02 * double(Pieces.size() - 1));
      // With the pictures they start on. The pictures start at 0, or a
      // little later where a re-encoded head's sound primes first.
      ASSERT_FALSE(B.FrameTimes.empty());
      EXPECT_GE(B.FrameTimes.front(), -0.0005);
      EXPECT_LT(B.FrameTimes.front(), Frame);
      std::vector<TCueAt> Cues;
      for (const auto& [From, To] : Pieces)
        AddCues(Cues, B, From, To);
      ExpectCues(ReadSubtitles(Files[I]), Cues);
    }
  }
}

} // namespace

namespace {

// MPEG-4 Part 2 without B-frames and MP3 in AVI, as the library's AVI
// writer makes it from its encoders: 640x360 at 25 fps, a key frame every
// 12 pictures, 10 s.
TFixtureRecipe Mpeg4Avi()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mpeg4Mp3Avi);
  R.Name = "plain";
  R.Width = 640;
  R.Height = 360;
  R.Gop = 12;
  R.BFrames = 0;
  R.Seconds = 10.0;
  R.SampleRate = 44100;
  return R;
}

void Check(int Ret, const std::string& What)
{
  if (Ret < 0)
    throw std::runtime_error(What + ": " + AVErr2Str(Ret));
}

// A plain remux of File into Output: seeked to the key frame at or before
// Start, every packet read written until a picture at or after End, every
// timestamp moved back by the first packet's decoding time.
void BareRemux(const fs::path& File, int64_t Start, int64_t End, const fs::path& Output)
{
  std::string Error;
  TInputContext In = OpenMediaInput(File.string(), &Error);
  if (!In)
    throw std::runtime_error(Error);
  AVFormatContext* Raw = nullptr;
  Check(ff::avformat_alloc_output_context2(&Raw, nullptr, nullptr, Output.c_str()), "output");
  TOutputContext Out(Raw);
  int Video = -1;
  for (unsigned I = 0; I < In->nb_streams; ++I) {
    AVStream* St = ff::avformat_new_stream(Out.get(), nullptr);
    if (!St)
      throw std::runtime_error("out of memory");
    Check(ff::avcodec_parameters_copy(St->codecpar, In->streams[I]->codecpar), "parameters");
    St->codecpar->codec_tag = 0;
    St->time_base = In->streams[I]->time_base;
    if (Video < 0 && In->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      Video = int(I);
  }
  Check(ff::avio_open(&Out->pb, Output.c_str(), AVIO_FLAG_WRITE), "create");
  Check(ff::avformat_write_header(Out.get(), nullptr), "header");
  Check(ff::avformat_seek_file(In.get(), -1, INT64_MIN, Start, Start, 0), "seek");
  TPacketPtr Pkt(ff::av_packet_alloc());
  int64_t First = AV_NOPTS_VALUE; // microseconds
  for (;;) {
    const int Ret = ff::av_read_frame(In.get(), Pkt.get());
    if (Ret == AVERROR_EOF)
      break;
    Check(Ret, "read");
    const AVRational Tb = In->streams[Pkt->stream_index]->time_base;
    if (Pkt->stream_index == Video && Pkt->pts != AV_NOPTS_VALUE &&
        ff::av_rescale_q(Pkt->pts, Tb, AVRational{1, 1000000}) >= End) {
      ff::av_packet_unref(Pkt.get());
      break;
    }
    if (First == AV_NOPTS_VALUE)
      First = ff::av_rescale_q(Pkt->dts, Tb, AVRational{1, 1000000});
    const int64_t Shift = ff::av_rescale_q(First, AVRational{1, 1000000}, Tb);
    if (Pkt->pts != AV_NOPTS_VALUE)
      Pkt->pts -= Shift;
    if (Pkt->dts != AV_NOPTS_VALUE)
      Pkt->dts -= Shift;
    ff::av_packet_rescale_ts(Pkt.get(), Tb, Out->streams[Pkt->stream_index]->time_base);
    Pkt->pos = -1;
    Check(ff::av_interleaved_write_frame(Out.get(), Pkt.get()), "write");
  }
  Check(ff::av_write_trailer(Out.get()), "trailer");
}

// A key-frame copy of an AVI without B-frames shows its pictures when a
// plain remux of the same range does; so does the copied rest of an exact
// cut, joined one frame after its head.
TEST_F(CutContainers, AviCopiesKeepThePicturesTimes)
{
  TWatchdog Dog(300s, "avi copies");
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(Mpeg4Avi());

  const TCutRequest Copy = Request(File, cmKeyFrame, {{Ms(4400), Ms(6000)}});
  std::vector<fs::path> Files = CutAll(Copy);
  ASSERT_EQ(Files.size(), 1u);
  const TFixtureReadBack Engine = ReadFixture(Files[0]);
  const fs::path Bare = Folder.Path() / "bare.avi";
  BareRemux(File, Ms(4400), Ms(6000), Bare);
  const TFixtureReadBack Plain = ReadFixture(Bare);
  // From the key frame at 4.32 s (picture 108).
  ASSERT_FALSE(Engine.Frames.empty());
  EXPECT_EQ(Engine.Frames.front(), 108) << Shown(Engine.Frames);
  ASSERT_GE(Plain.Frames.size(), Engine.Frames.size());
  for (size_t I = 0; I < Engine.Frames.size(); ++I) {
    EXPECT_EQ(Engine.Frames[I], Plain.Frames[I]) << "picture " << I;
    EXPECT_NEAR(Engine.FrameTimes[I], Plain.FrameTimes[I], 0.001) << "picture " << Engine.Frames[I];
  }
  EXPECT_NEAR(Engine.FrameTimes.front(), 0.0, 0.001);
  ExpectPictures(Engine, {{108, Engine.Frames.back()}});
  EXPECT_GE(Engine.Frames.back(), 149);

  // Exact: a head up to the key frame at 4.32 s (picture 108), the rest
  // copied from it as the copy above.
  const TCutRequest Exact = Request(File, cmSmart, {{Ms(4000), Ms(6000)}});
  ASSERT_EQ(Exact.Rows[0].KeyFrame, Ms(4320));
  Files = CutAll(Exact);
  ASSERT_EQ(Files.size(), 1u);
  const TFixtureReadBack B = ReadFixture(Files[0]);
  ExpectPictures(B, {{100, 149}});
  ASSERT_GT(B.SampleRate, 0);
  // The head's MP3 keeps its encoder's priming and a whole last frame: AVI
  // has no means to trim either.
  EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, B.Frames.size() * Frame, 2 * 1152.0 / B.SampleRate + 0.001);
}

// The AVI above, 4 s at 320x240, whose pictures 1 and 41 were dropped
// when it was written: the AVI writer stored an empty chunk for each. Key
// frames every 12 coded pictures: pictures 0, 13, 25, 37, 50, ...
TFixtureRecipe AviWithDroppedPictures()
{
  TFixtureRecipe R = Mpeg4Avi();
  R.Name = "drops";
  R.Width = 320;
  R.Height = 240;
  R.Seconds = 4.0;
  R.DroppedPictures = {1, 41};
  return R;
}

// The pictures of Plain, each Offset seconds later, at B's pictures from
// At on; the index after them.
size_t ExpectPlainPictures(const TFixtureReadBack& B, size_t At, const TFixtureReadBack& Plain, double Offset)
{
  for (size_t I = 0; I < Plain.Frames.size(); ++I, ++At) {
    if (At >= B.Frames.size()) {
      ADD_FAILURE() << "no picture " << Plain.Frames[I] << ": " << Shown(B.Frames);
      return At;
    }
    if (B.Frames[At] != Plain.Frames[I]) {
      ADD_FAILURE() << "picture " << B.Frames[At] << " where the remux has " << Plain.Frames[I] << ": "
                    << Shown(B.Frames);
      return At;
    }
    if (std::fabs(B.FrameTimes[At] - Plain.FrameTimes[I] - Offset) > 0.001) {
      ADD_FAILURE() << "picture " << B.Frames[At] << " at " << B.FrameTimes[At] << " s where the remux has it at "
                    << Plain.FrameTimes[I] + Offset << " s";
      return B.Frames.size();
    }
  }
  return At;
}

// Copies of ranges that hold a dropped picture show every picture when a
// plain remux of the range does: from the file's first picture, from a
// later key frame, and from within a group (the copy starts at its key
// frame; the exact cut re-encodes up to the next one and copies the rest).
// Separately and all into one, where each range follows the one before it
// by a frame.
TEST_F(CutContainers, AviCopiesKeepTheGapsOfDroppedPictures)
{
  TWatchdog Dog(400s, "avi gaps");
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(AviWithDroppedPictures());
  const std::vector<TCutRow> Rows = {{0, Ms(900)}, {Ms(1480), Ms(2400)}, {Ms(1200), Ms(2400)}};
  // The remux of each range; the second one is also what an exact cut of
  // the third copies after its head (from picture 37).
  std::vector<TFixtureReadBack> Plain;
  for (const TCutRow& Row : Rows) {
    const fs::path Bare = Folder / ("bare" + std::to_string(Plain.size()) + ".avi");
    BareRemux(File, Row.Start, Row.End, Bare);
    Plain.push_back(ReadFixture(Bare));
  }
  // The source's gaps, as the remux keeps them.
  ASSERT_GE(Plain[0].Frames.size(), 3u);
  EXPECT_EQ(std::vector<int>(Plain[0].Frames.begin(), Plain[0].Frames.begin() + 3), (std::vector<int>{0, 2, 3}));
  EXPECT_NEAR(Plain[0].FrameTimes[1], 0.08, 0.001);
  ASSERT_FALSE(Plain[1].Frames.empty());
  EXPECT_EQ(Plain[1].Frames.front(), 37);
  ASSERT_FALSE(Plain[2].Frames.empty());
  EXPECT_EQ(Plain[2].Frames.front(), 25);

  const struct {
    const char* Name;
    TCutMode Mode;
    bool InOne;
  } Cases[] = {
      {"from key frames", cmKeyFrame, false},
      {"exact", cmSmart, false},
      {"from key frames into one", cmKeyFrame, true},
      {"exact into one", cmSmart, true}, // copied from key frames too
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCutRequest R = Request(File, C.Mode, Rows);
    R.InOne = C.InOne;
    const std::vector<fs::path> Files = CutAll(R);
    ASSERT_EQ(Files.size(), C.InOne ? 1u : Rows.size());
    std::vector<TFixtureReadBack> Outputs;
    for (const fs::path& F : Files)
      Outputs.push_back(ReadFixture(F));
    for (size_t I = 0; I < Outputs.size(); ++I) {
      SCOPED_TRACE(Files[I].filename().string());
      const TFixtureReadBack& B = Outputs[I];
      size_t At = 0;
      if (C.InOne) {
        double Offset = 0;
        for (const TFixtureReadBack& P : Plain) {
          At = ExpectPlainPictures(B, At, P, Offset);
          if (At == 0)
            break;
          Offset = B.FrameTimes[At - 1] + Frame;
        }
      } else if (C.Mode == cmSmart && I == 2) {
        // Pictures 30-36 re-encoded, then the copy from picture 37 on.
        ASSERT_GE(B.Frames.size(), 7u) << Shown(B.Frames);
        EXPECT_EQ(std::vector<int>(B.Frames.begin(), B.Frames.begin() + 7), FrameRange(7, 30));
        for (At = 0; At < 7; ++At)
          EXPECT_NEAR(B.FrameTimes[At], At * Frame, 0.001) << "picture " << B.Frames[At];
        At = ExpectPlainPictures(B, At, Plain[1], 7 * Frame);
      } else {
        At = ExpectPlainPictures(B, At, Plain[I], 0);
      }
      EXPECT_EQ(At, B.Frames.size()) << "pictures the remux does not have: " << Shown(B.Frames);
      EXPECT_EQ(B.DecodeErrors, 0);
      // The sound lasts as long as the pictures, the dropped ones counted.
      ASSERT_GT(B.SampleRate, 0);
      ASSERT_FALSE(B.FrameTimes.empty());
      EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, B.FrameTimes.back() + Frame,
                  2 * 1152.0 / B.SampleRate + 0.001);
    }
  }
}

} // namespace

namespace {

// H.264 with B-frames and AC-3 sound whose four channels (front left and
// right, low frequency, back centre) make no named layout: the library
// describes it as "4 channels (FL+FR+LFE+BC)". 8 s, key frames every 2 s.
TFixtureRecipe Ac3FourChannels()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMkv);
  R.Name = "ac3";
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 8.0;
  R.Gop = 50;
  R.VideoOptions.push_back({"x264-params", "scenecut=0"});
  R.AudioEncoder = "ac3";
  R.ChannelLayout = "FL+FR+LFE+BC";
  return R;
}

std::string LayoutOf(const fs::path& File)
{
  std::string Error;
  TInputContext In = OpenMediaInput(File.string(), &Error);
  if (!In)
    return Error;
  for (unsigned I = 0; I < In->nb_streams; ++I)
    if (In->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      char Text[128] = "";
      ff::av_channel_layout_describe(&In->streams[I]->codecpar->ch_layout, Text, sizeof Text);
      return Text;
    }
  return "";
}

TEST_F(CutContainers, ExactCutOfSoundInALayoutWithBlanks)
{
  TWatchdog Dog(300s, "channel layout");
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(Ac3FourChannels());
  const TCutRequest R = Request(File, cmSmart, {{Ms(4400), Ms(7000)}});
  ASSERT_EQ(R.Source.ChannelLayout, "4 channels (FL+FR+LFE+BC)");
  ASSERT_EQ(R.Rows[0].KeyFrame, Ms(6000));
  const std::vector<fs::path> Files = CutAll(R);
  ASSERT_EQ(Files.size(), 1u);
  const TFixtureReadBack B = ReadFixture(Files[0]);
  ASSERT_FALSE(B.Frames.empty());
  EXPECT_EQ(B.Frames.front(), 110);
  EXPECT_GE(B.Frames.back(), 174);
  EXPECT_LE(B.Frames.back(), 174 + R.Source.ReorderDelay + 1);
  ExpectPictures(B, {{110, B.Frames.back()}});
  EXPECT_EQ(B.Channels, 4);
  EXPECT_EQ(LayoutOf(Files[0]), "4 channels (FL+FR+LFE+BC)");
  ASSERT_GT(B.SampleRate, 0);
  EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, B.Frames.size() * Frame,
              Frame * std::max(R.Source.ReorderDelay, 1) + 1536.0 / B.SampleRate);
}

} // namespace

namespace {

// The arguments the encoder reads from Command.
std::vector<std::string> SplitArgs(const std::string& Command)
{
  size_t Chars = 0, Count = 0;
  BuildArgv(Command.c_str(), nullptr, nullptr, Chars, Count);
  std::vector<char*> Table(Count);
  std::vector<char> Text(Chars);
  BuildArgv(Command.c_str(), Table.data(), Text.data(), Chars, Count);
  std::vector<std::string> Args;
  for (char* A : Table)
    if (A)
      Args.emplace_back(A);
  return Args;
}

// The value after the first Option in Args; "(none)" without one.
std::string ValueOf(const std::vector<std::string>& Args, const std::string& Option)
{
  for (size_t I = 0; I + 1 < Args.size(); ++I)
    if (Args[I] == Option)
      return Args[I + 1];
  return "(none)";
}

TSegmentJob ExactJob()
{
  TSegmentJob J;
  J.Source.FileName = "/v/a b.mkv";
  J.Source.FileDuration = 60000000;
  J.Source.FirstKeyFrame = 0;
  J.Source.FrameRate = {25, 1};
  J.Source.VideoEncoder = "libx264";
  J.Source.AudioEncoder = "aac";
  J.Source.SampleRate = 48000;
  J.Source.Channels = 4;
  J.Source.Muxer = "matroska";
  J.Source.MuxerExtension = ".mkv";
  J.Row = {Ms(12400), Ms(17900), Ms(14000), Ms(16000)};
  J.Mode = cmSmart;
  J.OutputFolder = "/out";
  J.WorkFolder = "/w/";
  return J;
}

TSegmentCommands Build(const TSegmentJob& J)
{
  TCutRunLists Lists;
  TCutNaming Naming;
  Naming.UniqueOutputPath = [](const std::string& Folder, const std::string&, const std::string& Ext,
                               std::vector<std::string>&) { return Folder + "/a" + Ext; };
  auto Next = std::make_shared<int>(0);
  Naming.RandomDigits = [Next](int, const std::string& Suffix) { return std::to_string(++*Next) + Suffix; };
  Naming.FileExists = [](const std::string&) { return false; };
  return BuildSegmentCommands(J, Lists, Naming);
}

// Values read from the source reach the encoder as one argument each,
// whatever they hold.
TEST(CutContainerCommands, SourceValuesReachTheEncoderWhole)
{
  const struct {
    const char* Option;
    std::string TCutSource::*Field;
    const char* Value;
  } Cases[] = {
      {"-ch_layout", &TCutSource::ChannelLayout, "4 channels (FL+FR+LFE+BC)"},
      {"-ch_layout", &TCutSource::ChannelLayout, "ambisonic 1"},
      {"-ch_layout", &TCutSource::ChannelLayout, "stereo"},
      {"-pix_fmt", &TCutSource::PixelFormat, "yuv420p \"10\""},
      {"-c:v", &TCutSource::VideoEncoder, "lib x264"},
      {"-c:a", &TCutSource::AudioEncoder, "a a c"},
      {"-f", &TCutSource::Muxer, "matroska x"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Option) + " " + C.Value);
    TSegmentJob J = ExactJob();
    J.Source.*C.Field = C.Value;
    const TSegmentCommands R = Build(J);
    ASSERT_EQ(R.ErrorText, "");
    ASSERT_TRUE(R.Deferred);
    const std::vector<std::string> Head = SplitArgs(R.Head);
    EXPECT_EQ(ValueOf(Head, C.Option), C.Value) << R.Head;
    EXPECT_EQ(ValueOf(Head, "-i"), "/v/a b.mkv");
    EXPECT_EQ(Head.back(), "/w/P1_1.mkv");
    EXPECT_EQ(ValueOf(SplitArgs(R.Main), "-f"), J.Source.Muxer) << R.Main;
    EXPECT_EQ(ValueOf(SplitArgs(R.Deferred->Command), "-c"), "copy") << R.Deferred->Command;
    EXPECT_EQ(SplitArgs(R.Deferred->Command).back(), "/out/a.mkv");
  }
}

// The head copies the subtitle stream the tail copies, named by its place
// among the outputs; a source without one gets no such option. A ".webm"
// name whose copy must be Matroska is not kept.
TEST(CutContainerCommands, TheHeadCopiesTheSubtitle)
{
  const struct {
    const char* Name;
    bool Subtitles;
    std::string AudioEncoder;
    const char* Option; // with "copy" after it; null: none
  } Cases[] = {
      {"pictures, sound, subtitle", true, "aac", "-c:2"},
      {"pictures and subtitle", true, "None", "-c:1"},
      {"no subtitle", false, "aac", nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSegmentJob J = ExactJob();
    J.Source.Subtitles = C.Subtitles;
    J.Source.AudioEncoder = C.AudioEncoder;
    const std::vector<std::string> Head = SplitArgs(Build(J).Head);
    for (const char* Option : {"-c:1", "-c:2"})
      EXPECT_EQ(ValueOf(Head, Option), C.Option && std::string(C.Option) == Option ? "copy" : "(none)") << Option;
    EXPECT_EQ(ValueOf(Head, "-c:s"), "(none)");
  }
  TSegmentJob J = ExactJob();
  J.Source.FileName = "/v/a.webm";
  J.Mode = cmKeyFrame;
  EXPECT_EQ(Build(J).OutputPath, "/out/a.mkv");
  J.Source.Muxer = "webm";
  J.Source.MuxerExtension = ".webm";
  EXPECT_EQ(Build(J).OutputPath, "/out/a.webm");
}

// A copy into AVI counts each stream's timestamps from its own first
// packet, unshifted: the writer places every packet by its count. Other
// containers start the copy at 0. A re-encoded head has no gaps to keep.
TEST(CutContainerCommands, AviCopiesKeepTheirTimestamps)
{
  const struct {
    std::string Muxer;
    const char* Avoid;
    const char* Bsf;
  } Cases[] = {{"avi", "disabled", "setts=ts=TS-STARTDTS"}, {"matroska", "2", "(none)"}};
  for (const auto& C : Cases)
    for (const TCutMode Mode : {cmKeyFrame, cmSmart}) {
      SCOPED_TRACE(C.Muxer + (Mode == cmSmart ? " exact" : " key frame"));
      TSegmentJob J = ExactJob();
      J.Source.FileName = "/v/a." + C.Muxer;
      J.Source.Muxer = C.Muxer;
      J.Mode = Mode;
      const TSegmentCommands R = Build(J);
      EXPECT_EQ(ValueOf(SplitArgs(R.Main), "-avoid_negative_ts"), C.Avoid) << R.Main;
      EXPECT_EQ(ValueOf(SplitArgs(R.Main), "-bsf"), C.Bsf) << R.Main;
      if (Mode == cmSmart) {
        EXPECT_EQ(ValueOf(SplitArgs(R.Head), "-avoid_negative_ts"), C.Muxer == "avi" ? C.Avoid : "(none)") << R.Head;
        EXPECT_EQ(ValueOf(SplitArgs(R.Head), "-bsf"), "(none)") << R.Head;
      }
    }
}

} // namespace


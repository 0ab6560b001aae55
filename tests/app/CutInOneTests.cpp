// All segments into one, end to end: the re-encoding and the copy of
// several segments into one file, on sources shaped as other programs write
// them, read back picture by picture (which pictures, and when) and by the
// sound's length at every seam.
#include "CutJobs.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFmpegTask.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int64_t Ms(int64_t M) { return M * 1000; }
constexpr double Frame = 0.04;

// 12 s at 25 fps, 160x120, key frames exactly every 2 s.
TFixtureRecipe Recipe(const std::string& Name, const std::string& Format, const std::string& Extension)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = Name;
  R.Format = Format;
  R.Extension = Extension;
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.Gop = 50;
  R.VideoOptions.push_back({"x264-params", "scenecut=0"});
  return R;
}

// One engine task run to its end in this thread; false with Error.
bool RunTask(const std::string& Args, std::string& Error)
{
  TRIZoraruv E;
  if (!E.LoadLibraries(GetProgramFolder() + "LibAV")) {
    Error = E.LastErrMsg;
    return false;
  }
  bool Failed = false;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& Info) {
    if (Info.TaskIndex >= 0 && (Info.Exception || !Info.Finished)) {
      Failed = true;
      Error = Info.ExceptionMsg;
    }
  };
  if (E.AddTask(Args) < 0) {
    Error = E.LastErrMsg;
    return false;
  }
  E.StartTask(0);
  return !Failed;
}

class CutInOne : public TCutRunTest {
protected:
  TFixtureFolder Folder;
};

std::string Shown(const std::vector<int>& Frames)
{
  std::string Text;
  for (const int F : Frames)
    Text += (Text.empty() ? "" : " ") + std::to_string(F);
  return Text;
}

// Every picture one frame after the one before it, within Tick (1 ms or one
// tick of a coarser time base): no seam steps more or less.
void ExpectOneFrameSteps(const TFixtureReadBack& B, double Tick = 0.001)
{
  ASSERT_EQ(B.FrameTimes.size(), B.Frames.size());
  for (size_t I = 1; I < B.FrameTimes.size(); ++I)
    if (std::fabs(B.FrameTimes[I] - B.FrameTimes[I - 1] - Frame) > std::max(Tick, 0.001) + 1e-9) {
      ADD_FAILURE() << "picture " << B.Frames[I] << " comes " << B.FrameTimes[I] - B.FrameTimes[I - 1]
                    << " s after picture " << B.Frames[I - 1];
      return;
    }
}

// The pictures First..Last of each range, in order, nothing else.
std::vector<int> Ranges(const std::vector<std::pair<int, int>>& List)
{
  std::vector<int> Frames;
  for (const auto& [First, Last] : List)
    for (int F = First; F <= Last; ++F)
      Frames.push_back(F);
  return Frames;
}

// Three segments: from a picture, from a key frame, from between pictures.
const std::vector<TCutRow> ThreeRows = {{Ms(1400), Ms(2400)}, {Ms(4000), Ms(5000)}, {Ms(6415), Ms(7400)}};
const std::vector<std::pair<int, int>> ThreeRanges = {{35, 59}, {100, 124}, {161, 184}};

// A re-encoding into one of a source whose sound (MP3) starts a little
// after its first picture, cut from that picture on: every stream of a
// piece ends at one time, so every seam steps one frame and the sound lasts
// as long as the pictures.
TEST_F(CutInOne, ReencodedSeamsStepOneFrameWithLateSound)
{
  TWatchdog Dog(300s, "re-encode into one");
  TFixtureRecipe Mp4 = Recipe("mp3sound", "mp4", "mp4");
  Mp4.AudioEncoder = "libmp3lame";
  Mp4.SampleRate = 44100;
  Mp4.AudioLeadSeconds = -0.03;
  TFixtureRecipe Ts = FixtureRecipe(TFixtureKind::H264Mp3TsLate);
  Ts.Width = 160;
  Ts.Height = 120;
  Ts.Seconds = 12.0;
  Ts.AudioLeadSeconds = -0.03;
  // The MP4 at a phone's time base; fragmented, each fragment's sound
  // stored before its pictures; turned by its display matrix.
  TFixtureRecipe Phone = Mp4;
  Phone.Name = "mp3tb3000";
  Phone.FormatOptions = {{"video_track_timescale", "3000"}};
  TFixtureRecipe Fragmented = Mp4;
  Fragmented.Name = "mp3frag";
  Fragmented.MakeFragmentedSoundFirst();
  TFixtureRecipe Rotated = Mp4;
  Rotated.Name = "mp3rotated";
  Rotated.Rotation = 90.0;
  const std::vector<TCutRow> Rows = {{0, Ms(1000)}, ThreeRows[1], ThreeRows[2]};
  const std::vector<std::pair<int, int>> Marked = {{0, 24}, ThreeRanges[1], ThreeRanges[2]};
  for (const TFixtureRecipe& Source : {Mp4, Ts, Phone, Fragmented, Rotated}) {
    const fs::path File = Folder.Write(Source);
    for (const TCutMode Mode : {cmRecode, cmMp3}) {
      SCOPED_TRACE(File.filename().string() + (Mode == cmMp3 ? " mp3" : " recode"));
      const TFixtureReadBack B = Cut(Request(File, Mode, Rows, true));
      ASSERT_GT(B.SampleRate, 0);
      const double Sound = double(B.AudioSamples) / B.SampleRate;
      const double Pictures = Ranges(Marked).size() * Frame;
      // A piece's late start is filled with silence; the
      // encoder's own padding aside, one packet at most.
      EXPECT_NEAR(Sound, Pictures, 1152.0 / B.SampleRate) << Sound;
      if (Mode == cmMp3) {
        EXPECT_TRUE(B.Frames.empty());
        continue;
      }
      EXPECT_EQ(B.DecodeErrors, 0);
      EXPECT_TRUE(B.Frames == Ranges(Marked)) << Shown(B.Frames);
      ExpectOneFrameSteps(B);
      // Upright without a matrix, as the separate re-encoding turns it.
      EXPECT_EQ(B.Width, Source.Rotation ? Source.Height : Source.Width);
      EXPECT_EQ(B.Height, Source.Rotation ? Source.Width : Source.Height);
      EXPECT_TRUE(std::isnan(StreamRotation(fs::directory_iterator(Out.Path())->path())));
    }
  }
}

// Files whose default streams are not simply the first of each kind: into
// one takes the streams that the separate re-encoding takes.
TEST_F(CutInOne, TakesTheStreamsOfTheSeparateReencoding)
{
  TWatchdog Dog(600s, "default streams");
  // A small still (a cover picture) as the first video stream.
  TFixtureRecipe Cover = Recipe("cover", "mp4", "mp4");
  Cover.Width = 64;
  Cover.Height = 48;
  Cover.AudioEncoder.clear();
  TFixtureRecipe Main = Recipe("main", "mp4", "mp4");
  TFixtureRecipe Mono = Recipe("mono", "mp4", "mp4");
  Mono.VideoEncoder.clear();
  Mono.Channels = 1;
  const std::string Inputs = "-i " + QuoteArg(Folder.Write(Cover).string()) + " -i " +
                             QuoteArg(Folder.Write(Main).string()) + " -i " + QuoteArg(Folder.Write(Mono).string());
  const struct {
    const char* Name;
    std::string Maps;
    int Video, Audio; // the streams taken
    int Channels;
  } Cases[] = {
      // Every stream marked as the default: the cover before the main
      // video, mono before stereo.
      {"covered", "-map 0:v -map 1:v -map 2:a -map 1:a", 1, 3, 2},
      // Only the second sound is marked as the default, the first has more
      // channels.
      {"second sound marked", "-map 1:v -map 1:a -map 2:a -disposition:a:0 0 -disposition:a:1 default", 0, 2, 1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const fs::path File = Folder.Path() / (std::string(C.Name) + ".mp4");
    std::string Error;
    ASSERT_TRUE(RunTask(Inputs + " " + C.Maps + " -c copy " + QuoteArg(File.string()), Error)) << Error;
    const TCutRequest Separate = Request(File, cmRecode, {ThreeRows[0]}, false);
    const TDefaultStreams Streams = DefaultStreams(Separate.Source, ".mp4");
    EXPECT_EQ(Streams.Video, C.Video);
    EXPECT_EQ(Streams.Audio, C.Audio);
    const TFixtureReadBack Alone = Cut(Separate);
    EXPECT_EQ(Alone.Width, 160);
    EXPECT_EQ(Alone.Channels, C.Channels);
    for (const TCutMode Mode : {cmRecode, cmMp3}) {
      SCOPED_TRACE(Mode == cmMp3 ? "mp3" : "recode");
      const TFixtureReadBack B = Cut(Request(File, Mode, ThreeRows, true));
      EXPECT_EQ(B.Channels, Alone.Channels);
      if (Mode == cmRecode) {
        EXPECT_EQ(B.Width, Alone.Width);
        EXPECT_EQ(B.Height, Alone.Height);
        EXPECT_TRUE(B.Frames == Ranges(ThreeRanges)) << Shown(B.Frames);
      }
    }
  }
}

// The streams the cutter expects a re-encoding to take are the ones the
// encoder takes for the output's format: from a file with a cover picture
// beside its video, a format that stores cover pictures takes the cover.
TEST_F(CutInOne, DefaultStreamsAreTheEncodersChoiceForTheFormat)
{
  TWatchdog Dog(300s, "default streams by format");
  const fs::path Main = Folder.Write(Recipe("main", "mp4", "mp4"));
  const fs::path Picture = Folder.Path() / "cover.png";
  const fs::path File = Folder.Path() / "covered.mp4";
  std::string Error;
  ASSERT_TRUE(RunTask("-i " + QuoteArg(Main.string()) + " -frames:v 1 -s 640x480 -c:v png -f image2 " +
                          QuoteArg(Picture.string()),
                      Error))
      << Error;
  ASSERT_TRUE(RunTask("-i " + QuoteArg(Main.string()) + " -i " + QuoteArg(Picture.string()) +
                          " -map 0 -map 1 -c copy -disposition:v:1 attached_pic " + QuoteArg(File.string()),
                      Error))
      << Error;
  const TCutSource Source = Request(File, cmRecode, {ThreeRows[0]}, false).Source;
  int Cover = -1;
  for (size_t I = 0; I < Source.Streams.size(); ++I)
    if (Source.Streams[I].Disposition & AV_DISPOSITION_ATTACHED_PIC)
      Cover = int(I);
  ASSERT_GE(Cover, 0) << "the file holds no cover picture";

  for (const std::string Ext : {".mp4", ".mkv", ".mp3"}) {
    SCOPED_TRACE(Ext);
    TRIZoraruv E;
    ASSERT_TRUE(E.LoadLibraries(GetProgramFolder() + "LibAV")) << E.LastErrMsg;
    ASSERT_GE(E.AddTask("-i " + QuoteArg(File.string()) + " " + QuoteArg((Out / ("taken" + Ext)).string())), 0)
        << E.LastErrMsg;
    TDefaultStreams Taken;
    for (auto& Ost : E.Tasks(0)->OutputFiles[0]->streams)
      (Ost->type == AVMEDIA_TYPE_VIDEO ? Taken.Video : Taken.Audio) = Ost->ist->index;
    const TDefaultStreams Expected = DefaultStreams(Source, Ext);
    EXPECT_EQ(Expected.Video, Taken.Video);
    EXPECT_EQ(Expected.Audio, Taken.Audio);
    EXPECT_EQ(Taken.Video == Cover, Ext == ".mp3");
  }
}

} // namespace

namespace {

// An exact cut whose head part holds no picture when the parts are joined
// (sound only, which the join still reads): the seam cannot be measured, so
// the segment is an error and no output is left, where the planned list
// would have made a file.
TEST_F(CutInOne, ASeamThatCannotBeMeasuredIsAnError)
{
  TWatchdog Dog(300s, "unmeasured seam");
  TFixtureRecipe Ts = Recipe("seamts", "mpegts", "ts");
  Ts.FormatOptions = {{"max_delay", "0"}};
  TFixtureRecipe Phone = Recipe("seamtb3000", "mp4", "mp4");
  Phone.FormatOptions = {{"video_track_timescale", "3000"}};
  TFixtureRecipe Fragmented = Recipe("seamfrag", "mp4", "mp4");
  Fragmented.MakeFragmentedSoundFirst();
  TFixtureRecipe Rotated = Recipe("seamrotated", "mp4", "mp4");
  Rotated.Rotation = 90.0;
  for (const TFixtureRecipe& Source :
       {Recipe("seammp4", "mp4", "mp4"), Recipe("seammkv", "matroska", "mkv"), Ts, Phone, Fragmented, Rotated}) {
    SCOPED_TRACE(Source.FileName());
    for (const auto& E : fs::directory_iterator(Out.Path()))
      fs::remove(E.path());
    TFixtureRecipe SoundOnly = Source;
    SoundOnly.Name += "-sound";
    SoundOnly.VideoEncoder.clear();
    SoundOnly.Seconds = 1.0;
    const fs::path Spoiler = Folder.Write(SoundOnly);
    const TCutRequest R = Request(Folder.Write(Source), cmSmart, {{Ms(4400), Ms(7000)}}, false);
    auto Forward = Encoder.OnTerminate;
    bool Spoiled = false;
    Encoder.OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
      // The tail has been written: the head becomes sound only.
      if (Info.TaskIndex == 1 && !Runner.DeferredJoins().empty() && Runner.DeferredJoins()[0].Parts.size() == 2)
        Spoiled = fs::copy_file(Spoiler, Runner.DeferredJoins()[0].Parts[0], fs::copy_options::overwrite_existing);
      Forward(Sender, Info);
    };
    ASSERT_TRUE(Runner.StartRun(R));
    ASSERT_TRUE(WaitWithPumping(
        [&] { return Runner.State() == TCutRunner::TState::Completed || !Runner.Busy(); }, 240000));
    Encoder.OnTerminate = Forward;
    EXPECT_TRUE(Spoiled);
    EXPECT_EQ(View.Completion, "Task has been completed (1 Error)");
    Runner.CancelClick(); // "Ok"
    EXPECT_TRUE(fs::is_empty(Out.Path()));
    EXPECT_TRUE(fs::is_empty(Work.Path()));
  }
}

} // namespace

namespace {

// Every sound packet of a file's first sound stream in reading order: its
// time and length in seconds, and its bytes' hash (a copy keeps them).
struct TSoundPacket {
  double Time;
  double Length;
  size_t Hash;
};
std::vector<TSoundPacket> ReadSoundPackets(const fs::path& File)
{
  std::string Error;
  TInputContext C = OpenMediaInput(File.string(), &Error);
  if (!C)
    throw std::runtime_error(Error);
  int Sound = -1;
  for (unsigned I = 0; I < C->nb_streams && Sound < 0; ++I)
    if (C->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      Sound = int(I);
  std::vector<TSoundPacket> Packets;
  TPacketPtr Pkt(ff::av_packet_alloc());
  while (Sound >= 0 && ff::av_read_frame(C.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == Sound && Pkt->pts != AV_NOPTS_VALUE) {
      const double Tb = av_q2d(C->streams[Sound]->time_base);
      Packets.push_back({Pkt->pts * Tb, Pkt->duration * Tb,
                         std::hash<std::string_view>()(
                             std::string_view(reinterpret_cast<const char*>(Pkt->data), size_t(Pkt->size)))});
    }
    ff::av_packet_unref(Pkt.get());
  }
  return Packets;
}

// The rows of the copies into one. On key frames: every segment starts on
// one and ends where its part's sound runs past the point where the next
// part's sound begins, while on a transport stream all of that sound is
// stored before the part's last pictures.
struct TCopiedRows {
  std::string Name;
  std::vector<TCutRow> Rows;
  std::vector<std::pair<int, int>> Marked;
};
const std::vector<TCopiedRows> CopiedRows = {
    {"mixed", ThreeRows, ThreeRanges},
    {"on key frames",
     {{Ms(2000), Ms(3200)}, {Ms(4000), Ms(5040)}, {Ms(8000), Ms(9400)}},
     {{50, 79}, {100, 125}, {200, 234}}},
};

// Open groups (MPEG-2 in MPEG-TS): each segment copied into one starts at
// the key frame at or before its start, and the pictures stored after that
// key frame but shown before it belong to the group before it. None of them
// shows at the seam, decoded against the previous segment's last picture.
TEST_F(CutInOne, CopiedSeamsOfOpenGroupsShowEveryPictureOnce)
{
  TWatchdog Dog(300s, "open groups into one");
  TFixtureRecipe Source = FixtureRecipe(TFixtureKind::Mpeg2Mp2TsOpenGop);
  Source.Width = 160;
  Source.Height = 120;
  Source.Seconds = 12.0;
  const TCutRequest R = Request(Folder.Write(Source), cmKeyFrame, {{Ms(1000), Ms(3000)}, {Ms(6400), Ms(8400)}}, true);
  ASSERT_GT(R.Source.ReorderDelay, 0);
  const TFixtureReadBack B = Cut(R);
  // The second segment from the key frame at 5.88 s (picture 147: the
  // encoder starts a group early to end a run of B-frames).
  const size_t Seam = ExpectContiguousRange(B, 0, 0, 74, R.Source.ReorderDelay + 1);
  EXPECT_EQ(ExpectContiguousRange(B, Seam, 147, 209, R.Source.ReorderDelay + 1), B.Frames.size()) << Shown(B.Frames);
}

// A copy into one of three segments of a B-frame source: every seam steps
// one frame, the sound never goes back in time, and every sound packet
// keeps its place against the pictures of its segment (found by its bytes
// in the source) within one packet.
TEST_F(CutInOne, CopiedSeamsStepOneFrameAndKeepTheSound)
{
  TWatchdog Dog(400s, "copy into one");
  const auto Mp4At = [](int Timescale) {
    TFixtureRecipe R = Recipe("tb" + std::to_string(Timescale), "mp4", "mp4");
    R.FormatOptions = {{"video_track_timescale", std::to_string(Timescale)}};
    return R;
  };
  TFixtureRecipe Ts = Recipe("copyts", "mpegts", "ts");
  Ts.FormatOptions = {{"max_delay", "0"}};
  // Each fragment's sound stored before its pictures.
  TFixtureRecipe Fragmented = Recipe("copyfrag", "mp4", "mp4");
  Fragmented.MakeFragmentedSoundFirst();
  TFixtureRecipe Rotated = Recipe("copyrotated", "mp4", "mp4");
  Rotated.Rotation = 90.0;
  for (const TFixtureRecipe& Source : {Mp4At(600), Mp4At(90000), Ts, Recipe("copymkv", "matroska", "mkv"),
                                       Mp4At(3000), Fragmented, Rotated}) {
    const fs::path File = Folder.Write(Source);
    const double Rotation = StreamRotation(File);
    ASSERT_EQ(std::isnan(Rotation), !Source.Rotation);
    const TFixtureReadBack Whole = ReadFixture(File);
    ASSERT_EQ(Whole.Frames, FrameRange(Source.FrameCount()));
    const std::vector<TSoundPacket> Original = ReadSoundPackets(File);
    for (const auto& [Name, Rows, Marked] : CopiedRows) {
      for (const TCutMode Mode : {cmKeyFrame, cmSmart}) {
        SCOPED_TRACE(Source.FileName() + (Mode == cmSmart ? " fast" : " key frames") + ", rows " + Name);
        const TCutRequest R = Request(File, Mode, Rows, true);
        ASSERT_GT(R.Source.ReorderDelay, 0);
        const TFixtureReadBack B = Cut(R);
        const double Tick = 1.0 / R.Source.VideoTimeBase.den;
        // Each segment from the key frame at or before its start.
        std::vector<size_t> Starts;
        size_t At = 0;
        for (const auto& [First, Last] : Marked) {
          Starts.push_back(At);
          At = ExpectContiguousRange(B, At, First / 50 * 50, Last, R.Source.ReorderDelay + 1, Tick);
        }
        EXPECT_EQ(At, B.Frames.size()) << Shown(B.Frames);
        // In coded orientation with the source's matrix, as the separate copy.
        EXPECT_EQ(B.Width, Source.Width);
        EXPECT_EQ(B.Height, Source.Height);
        const double Turned = StreamRotation(fs::directory_iterator(Out.Path())->path());
        if (Source.Rotation)
          EXPECT_DOUBLE_EQ(Turned, Rotation);
        else
          EXPECT_TRUE(std::isnan(Turned)) << Turned;
        if (At != B.Frames.size())
          continue;
        // Output time minus source time of each segment's pictures.
        std::vector<double> Offsets;
        for (const size_t S : Starts)
          Offsets.push_back(B.FrameTimes[S] - Whole.FrameTimes[size_t(B.Frames[S])]);
        const std::vector<TSoundPacket> Sound = ReadSoundPackets(fs::directory_iterator(Out.Path())->path());
        ASSERT_FALSE(Sound.empty());
        for (size_t I = 1; I < Sound.size(); ++I)
          if (Sound[I].Time < Sound[I - 1].Time + Sound[I - 1].Length - 0.001) {
            ADD_FAILURE() << "the sound goes back at " << Sound[I].Time << " s, after "
                          << Sound[I - 1].Time + Sound[I - 1].Length << " s";
            break;
          }
        // Each packet against the segment it belongs to: the one whose
        // offset places a source packet of the same bytes nearest.
        double Worst = 0;
        for (const TSoundPacket& P : Sound) {
          double Best = 1e9;
          for (const TSoundPacket& O : Original)
            if (O.Hash == P.Hash)
              for (const double Offset : Offsets)
                Best = std::min(Best, std::fabs(P.Time - O.Time - Offset));
          ASSERT_LT(Best, 1e9) << "a sound packet at " << P.Time << " s is not the source's";
          Worst = std::max(Worst, Best);
        }
        EXPECT_LE(Worst, Original[0].Length + 0.001) << "sound and pictures drift apart by " << Worst << " s";
      }
    }
  }
}

} // namespace

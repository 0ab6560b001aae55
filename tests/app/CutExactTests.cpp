// Exact cuts and stream copies end to end on sources as other programs write
// them (time bases, containers, rotation, sparse key frames), read back
// picture by picture: which pictures, and when.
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
#include "Watchdog.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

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

// 12 s at 25 fps with B-frames, key frames exactly every Gop pictures, AAC.
TFixtureRecipe Recipe(const std::string& Name, const std::string& Format, const std::string& Extension, int Gop = 50)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = Name;
  R.Format = Format;
  R.Extension = Extension;
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.Gop = Gop;
  R.VideoOptions.push_back({"x264-params", "scenecut=0"});
  return R;
}

TFixtureRecipe Mp4At(int Timescale)
{
  TFixtureRecipe R = Recipe("ts" + std::to_string(Timescale), "mp4", "mp4");
  R.FormatOptions = {{"video_track_timescale", std::to_string(Timescale)}};
  return R;
}

TFixtureRecipe MpegTs(const std::string& Name, int Gop = 50)
{
  TFixtureRecipe R = Recipe(Name, "mpegts", "ts", Gop);
  R.FormatOptions = {{"max_delay", "0"}};
  return R;
}

class CutExact : public TCutRunTest {};

// The sound lasts as long as the pictures, within one frame; or, where a
// copy ends the file, within the reorder delay: its sound stops at the
// decoding time that ends its pictures.
void ExpectSoundWithPictures(const TFixtureReadBack& B, int ReorderDelay = 0)
{
  ASSERT_GT(B.SampleRate, 0);
  const double Sound = double(B.AudioSamples) / B.SampleRate;
  EXPECT_NEAR(Sound, B.Frames.size() * 0.04, 0.04 * std::max(ReorderDelay, 1) + 1e-9)
      << B.Frames.size() << " pictures, sound " << Sound << " s";
}

// A head up to the key frame at 6 s and the tail copied from it, joined:
// the tail's timestamps read right whatever the source's time base, and the
// seam is one frame.
TEST_F(CutExact, HeadAndTailJoinSeamlesslyInEveryContainer)
{
  TWatchdog Dog(400s, "exact cuts");
  TFixtureFolder Folder;
  // Each fragment's sound stored before its pictures.
  TFixtureRecipe Fragmented = Recipe("fragmented", "mp4", "mp4");
  Fragmented.MakeFragmentedSoundFirst();
  const TFixtureRecipe Sources[] = {Mp4At(600),   Mp4At(3000), Mp4At(90000), Recipe("mkv", "matroska", "mkv"),
                                    MpegTs("ts"), Fragmented};
  for (const TFixtureRecipe& Source : Sources) {
    SCOPED_TRACE(Source.FileName());
    const fs::path File = Folder.Write(Source);
    const TCutRequest R = Request(File, cmSmart, {{Ms(4400), Ms(9000)}});
    ASSERT_EQ(R.Rows[0].KeyFrame, Ms(6000));
    const TFixtureReadBack B = Cut(R);
    // The 1/600 time base cannot place a picture closer than its tick.
    ExpectContiguous(B, 110, 224, R.Source.ReorderDelay + 1, 1.0 / R.Source.VideoTimeBase.den);
    ExpectSoundWithPictures(B, R.Source.ReorderDelay);
    // The copy stops its sound at the decoding time of its last picture,
    // before the pictures end: sound beyond them is the head's running on
    // under the tail's.
    EXPECT_LE(double(B.AudioSamples) / B.SampleRate, B.Frames.size() * 0.04 + 0.001);
  }
}

// Where the exact cut re-encodes and where it copies, by the start's and
// the end's place against the key frames (every 2 s, or at 0 and 10 s).
TEST_F(CutExact, TheSegmentHoldsExactlyItsPicturesAroundKeyFrames)
{
  TWatchdog Dog(400s, "exact cut rules");
  TFixtureFolder Folder;
  const fs::path Mp4 = Folder.Write(Recipe("keys2", "mp4", "mp4"));
  const fs::path Mkv = Folder.Write(Recipe("keys2", "matroska", "mkv"));
  const fs::path Ts = Folder.Write(MpegTs("keys2"));
  const fs::path Sparse = Folder.Write(Recipe("keys10", "mp4", "mp4", 250));
  const struct {
    const char* Name;
    fs::path File;
    int64_t Start, End;
    int First, Last; // pictures
    bool CopiedEnd;
  } Cases[] = {
      {"ends on a key frame (mp4)", Mp4, Ms(1000), Ms(2000), 25, 49, false},
      {"ends on a key frame (matroska)", Mkv, Ms(1000), Ms(2000), 25, 49, false},
      {"ends on a key frame (mpeg-ts)", Ts, Ms(1000), Ms(2000), 25, 49, false},
      // The copy's sound would start before the one re-encoded picture.
      {"starts one frame before a key frame", Mp4, Ms(3960), Ms(5000), 99, 124, false},
      {"starts just after a key frame", Mp4, Ms(4010), Ms(5000), 101, 124, false},
      {"starts on a key frame", Mp4, Ms(4000), Ms(5000), 100, 124, true},
      {"a head of a second, then a copy", Mkv, Ms(3000), Ms(5000), 75, 124, true},
      {"after the last key frame", Sparse, Ms(11000), Ms(11600), 275, 289, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TCutRequest R = Request(C.File, cmSmart, {{C.Start, C.End}});
    const TFixtureReadBack B = Cut(R);
    // A copied end may run on by the reorder delay; a re-encoded one not.
    ExpectContiguous(B, C.First, C.Last, C.CopiedEnd ? R.Source.ReorderDelay + 1 : 0);
    ExpectSoundWithPictures(B, C.CopiedEnd ? R.Source.ReorderDelay : 0);
  }
}

// An MP4 with B-frames: a copy from the key frame at 4 s starts its sound
// about 96 ms before that picture (the reorder delay and the sound's
// packet), before a head of one or two pictures could end. Such a head runs
// on to the next key frame (6 s) and the rest is copied from there, not the
// whole segment re-encoded; a head of three pictures is longer than the
// lead and ends at 4 s.
TEST_F(CutExact, AHeadShorterThanTheTailsSoundLeadEndsAtTheNextKeyFrame)
{
  TWatchdog Dog(400s, "sound lead");
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(Recipe("lead", "mp4", "mp4"));
  const struct {
    int Pictures; // before the key frame at 4 s
    int64_t HeadEnd;
  } Cases[] = {{1, Ms(6000)}, {2, Ms(6000)}, {3, Ms(4000)}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Pictures) + " pictures before the key frame");
    const int64_t Start = Ms(4000 - 40 * Case.Pictures);
    const TCutRequest R = Request(File, cmSmart, {{Start, Ms(9000)}});
    const TCutRow& Row = R.Rows[0];
    ASSERT_EQ(Row.KeyFrame, Ms(4000));
    ASSERT_EQ(Row.NextKeyFrame, Ms(6000));
    // The copy's sound from 4 s starts before the head's first picture.
    EXPECT_EQ(Row.TailSoundLead >= Ms(40 * Case.Pictures), Case.HeadEnd == Ms(6000)) << Row.TailSoundLead;
    if (Case.HeadEnd == Ms(6000)) {
      EXPECT_EQ(Row.AfterNextKeyFrame, Ms(8000));
      EXPECT_LT(Row.NextSoundLead, Ms(1000));
    }
    // The head lasts up to HeadEnd; the tail copies the rest.
    TSegmentJob Job;
    Job.Source = R.Source;
    Job.Row = Row;
    Job.Mode = cmSmart;
    Job.OutputFolder = R.OutputFolder;
    Job.WorkFolder = R.WorkFolder;
    TCutRunLists Lists;
    const TSegmentCommands C = BuildSegmentCommands(Job, Lists, AppCutNaming());
    EXPECT_NE(C.Head.find(" -t " + FormatArgTime(Case.HeadEnd - Start) + " "), std::string::npos) << C.Head;
    EXPECT_NE(C.Main.find("-codec copy"), std::string::npos) << C.Main;
    ASSERT_TRUE(C.Deferred);
    EXPECT_EQ(C.Deferred->Parts.size(), 2u);

    const TFixtureReadBack B = Cut(R);
    ExpectContiguous(B, 100 - Case.Pictures, 224, R.Source.ReorderDelay + 1);
    ExpectSoundWithPictures(B, R.Source.ReorderDelay);
  }
}

// Open groups: the B-frames stored after a key frame are shown before it
// and refer to the group before it. The head holds those pictures; the copy
// from the key frame (MPEG-2 in MPEG-TS, as broadcasts carry it) shows each
// picture once, none decoded against the head's last picture. Where no copy
// can follow a head the whole segment is re-encoded: an H.264 key frame
// that is no IDR picture counts its pictures on from the group before it,
// and an AVI file (MPEG-4 with B-frames, its groups left open) keeps no
// presentation times to tell the pictures before a key frame by, nor
// whether there are any: its closed groups are re-encoded whole too. (The
// library shows AVI's reordered pictures a frame late, in the cutter as in
// the output: 4.4 s shows picture 109.)
TEST_F(CutExact, OpenGroupsShowEveryPictureOnce)
{
  TWatchdog Dog(400s, "open groups");
  TFixtureFolder Folder;
  TFixtureRecipe Avi = FixtureRecipe(TFixtureKind::Mpeg4Mp3Avi);
  Avi.BFrames = 2;
  // The encoder closes its groups only without its own key frames on scene
  // changes.
  TFixtureRecipe AviClosed = Avi;
  AviClosed.Name = "closed_groups";
  AviClosed.VideoOptions.push_back({"flags", "+cgop"});
  AviClosed.VideoOptions.push_back({"sc_threshold", "1000000000"});
  const struct {
    TFixtureRecipe Source;
    int First, Last;   // the pictures shown from 4.4 s to 9 s
    bool Copied;       // the rest is copied from the key frame near 6 s
    double SoundSlack; // seconds, re-encoded: AVI keeps the MP3 encoder's priming and whole last frame
  } Cases[] = {
      {FixtureRecipe(TFixtureKind::Mpeg2Mp2TsOpenGop), 110, 224, true, 0.0},
      {FixtureRecipe(TFixtureKind::H264AacTsOpenGop), 110, 224, false, 0.04},
      {Avi, 109, 223, false, 2 * 1152.0 / 48000 + 0.001},
      {AviClosed, 109, 223, false, 2 * 1152.0 / 48000 + 0.001},
  };
  for (const auto& C : Cases) {
    TFixtureRecipe Source = C.Source;
    SCOPED_TRACE(Source.FileName());
    Source.Width = 160;
    Source.Height = 120;
    Source.Seconds = 12.0;
    const TCutRequest R = Request(Folder.Write(Source), cmSmart, {{Ms(4400), Ms(9000)}});
    ASSERT_GT(R.Source.ReorderDelay, 0);
    if (C.Copied) {
      ASSERT_GT(R.Rows[0].KeyFrame, Ms(5000));
      ASSERT_LT(R.Rows[0].KeyFrame, Ms(7000));
    }
    const TFixtureReadBack B = Cut(R);
    ExpectContiguous(B, C.First, C.Last, C.Copied ? R.Source.ReorderDelay + 1 : 0);
    if (C.Copied) {
      ExpectSoundWithPictures(B, R.Source.ReorderDelay);
    } else {
      ASSERT_GT(B.SampleRate, 0);
      EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, B.Frames.size() * 0.04, C.SoundSlack);
    }
  }
}

// A copy cut in decoding order holds every picture up to its end, whatever
// the end's place in the group of B-frames.
TEST_F(CutExact, KeyFrameCopiesEndWithoutAGap)
{
  TWatchdog Dog(300s, "copy ends");
  TFixtureFolder Folder;
  for (const fs::path& File : {Folder.Write(Recipe("copy", "mp4", "mp4")), Folder.Write(MpegTs("copy"))})
    for (const int End : {4440, 4480, 4520, 4560, 4600}) {
      SCOPED_TRACE(File.filename().string() + " to " + std::to_string(End));
      const TCutRequest R = Request(File, cmKeyFrame, {{Ms(2400), Ms(End)}});
      ASSERT_GT(R.Source.ReorderDelay, 0);
      ExpectContiguous(Cut(R), 50, End / 40 - 1, R.Source.ReorderDelay + 1);
    }
}

// A phone's video: the head stays in coded orientation and keeps the
// matrix, as the copied tail does.
TEST_F(CutExact, RotatedSourcesKeepTheirMatrixAndSize)
{
  TWatchdog Dog(240s, "rotated");
  TFixtureFolder Folder;
  TFixtureRecipe Phone = Recipe("phone", "mp4", "mp4");
  Phone.Rotation = 90.0;
  const fs::path File = Folder.Write(Phone);
  const double Rotation = StreamRotation(File);
  ASSERT_FALSE(std::isnan(Rotation));
  // Re-encoded only (the key frame comes after the end), then head and tail.
  for (const int64_t End : {Ms(1800), Ms(3000)}) {
    SCOPED_TRACE(End);
    fs::path Output;
    const TFixtureReadBack B = Cut(Request(File, cmSmart, {{Ms(400), End}}), &Output);
    ExpectContiguous(B, 10, int(End / 40000) - 1, End == Ms(1800) ? 0 : 3);
    EXPECT_EQ(B.Width, 160);
    EXPECT_EQ(B.Height, 120);
    EXPECT_DOUBLE_EQ(StreamRotation(Output), Rotation);
  }
}

} // namespace

namespace {

// A transport stream named ".tp", and one without an extension: their
// copies name the writer and keep the name's extension, or take the
// writer's usual one.
TEST_F(CutExact, CopiesNameTheirContainer)
{
  TWatchdog Dog(240s, "containers");
  TFixtureFolder Folder;
  const TFixtureRecipe Ts = MpegTs("capture");
  const std::pair<fs::path, std::string> Sources[] = {{Folder.Write(Ts, "capture.tp"), ".tp"},
                                                       {Folder.Write(Ts, "capture"), ".ts"}};
  for (const auto& [File, Extension] : Sources)
    for (const TCutMode Mode : {cmKeyFrame, cmSmart}) {
      SCOPED_TRACE(File.filename().string() + (Mode == cmSmart ? " exact" : " key frame"));
      const TCutRequest R = Request(File, Mode, {{Ms(4000), Ms(5000)}});
      EXPECT_EQ(R.Source.Muxer, "mpegts");
      fs::path Output;
      ExpectContiguous(Cut(R, &Output), 100, 124, R.Source.ReorderDelay + 1);
      EXPECT_EQ(Output.extension(), Extension);
    }
}

} // namespace

namespace {

// What the head must share with the tail, read from the source.
TEST(CutSourceFacts, TheTailsParametersAreRead)
{
  LoadTestLibraries(EncoderLibs);
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(Mp4At(600));
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  const TCutSource S = ReadCutSource(D);
  EXPECT_EQ(S.VideoTimeBase.num, 1);
  EXPECT_EQ(S.VideoTimeBase.den, 600);
  EXPECT_EQ(S.PixelFormat, "yuv420p");
  EXPECT_EQ(S.ChannelLayout, "stereo");
  EXPECT_EQ(S.ReorderDelay, 2); // the fixture's two B-frames
  EXPECT_EQ(S.Muxer, "mp4");
  EXPECT_EQ(S.MuxerExtension, ".mp4");
  EXPECT_EQ(S.VideoEncoder, "libx264");
}

} // namespace

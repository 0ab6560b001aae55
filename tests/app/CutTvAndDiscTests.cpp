// Cuts of sources shaped as TV recordings and discs carry them: MPEG-2 with
// short open groups (12 or 15 pictures, two B-frames) in MPEG-TS and in an
// MPEG program stream, and interlaced pictures. Every mode end to end, read
// back picture by picture: which pictures, when, how they are coded, and
// where the sound lies against them.
#include "CutJobs.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFApi.h"
#include "FFEncode.h"
#include "FFHolders.h"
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
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int64_t Ms(int64_t M) { return M * 1000; }

// MPEG-2 and MP2 at 25 fps, 160x120, 12 s, key frames every Gop pictures,
// in MPEG-TS or in a program stream.
TFixtureRecipe Mpeg2(TFixtureKind Kind, int Gop)
{
  TFixtureRecipe R = FixtureRecipe(Kind);
  R.Name = FixtureKindName(Kind) + std::to_string(Gop);
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.Gop = Gop;
  return R;
}

struct TMpeg2Source {
  TFixtureKind Kind;
  int Gop;
};
const TMpeg2Source Mpeg2Sources[] = {{TFixtureKind::Mpeg2Mp2TsOpenGop, 12}, {TFixtureKind::Mpeg2Mp2TsOpenGop, 15}};
// The same in a program stream, which stores a time with some packets only
// and its sound well after the pictures of its time.
const TMpeg2Source ProgramStreamSources[] = {{TFixtureKind::Mpeg2Mp2PsOpenGop, 12},
                                             {TFixtureKind::Mpeg2Mp2PsOpenGop, 15}};

// The last picture shown before End.
int LastBefore(int64_t End) { return int((End + 39999) / 40000) - 1; }

// The key frame at or before a point, in pictures.
int KeyAtOrBefore(int Picture, int Gop) { return Picture / Gop * Gop; }

class CutTvAndDisc : public TCutRunTest {
protected:
  TFixtureFolder Folder;
};

// The sound starts with the first picture and lasts as long as the
// pictures. A copy keeps the sound stored with its first pictures (in
// MPEG-TS up to the reorder delay and a sound packet before them) and ends
// it at the decoding time of its last picture.
void ExpectSoundWithPictures(const TFixtureReadBack& B, int ReorderDelay)
{
  ASSERT_GT(B.SampleRate, 0);
  ASSERT_FALSE(B.FrameTimes.empty());
  const double Sound = double(B.AudioSamples) / B.SampleRate;
  EXPECT_NEAR(Sound, B.Frames.size() * 0.04, 0.04 * (ReorderDelay + 1) + 1e-9)
      << B.Frames.size() << " pictures, sound " << Sound << " s";
  EXPECT_NEAR(B.SoundStart, B.FrameTimes.front(), 0.04 * (ReorderDelay + 2) + 1152.0 / B.SampleRate + 0.001)
      << "the sound starts at " << B.SoundStart << " s, the pictures at " << B.FrameTimes.front() << " s";
}

// Whether the exact cut of R's one row re-encodes a head and copies the rest.
bool CopiesAfterAHead(const TCutRequest& R)
{
  TSegmentJob Job;
  Job.Source = R.Source;
  Job.Row = R.Rows[0];
  Job.Mode = R.Mode;
  Job.Fields = R.Fields;
  Job.IsFirst = Job.IsLast = true;
  Job.OutputFolder = R.OutputFolder;
  Job.WorkFolder = R.WorkFolder;
  TCutRunLists Lists;
  const TSegmentCommands C = BuildSegmentCommands(Job, Lists, AppCutNaming());
  return !C.Head.empty() && C.Main.find("-codec copy") != std::string::npos;
}

// Exact cuts: the head ends where the copy starts, so every picture of the
// range shows once, one frame after the other. A program stream's copy
// still follows a head of a group or less, its sound starting with its
// first picture as the head's ends.
TEST_F(CutTvAndDisc, ExactCutsOfShortOpenGroupsShowEveryPictureOnce)
{
  TWatchdog Dog(600s, "exact cuts of MPEG-2");
  std::vector<TMpeg2Source> Sources(std::begin(Mpeg2Sources), std::end(Mpeg2Sources));
  Sources.insert(Sources.end(), std::begin(ProgramStreamSources), std::end(ProgramStreamSources));
  for (const auto& [Kind, Gop] : Sources) {
    const TFixtureRecipe Source = Mpeg2(Kind, Gop);
    const fs::path File = Folder.Write(Source);
    // From 4.8 s, a key frame in both group sizes: the copy alone.
    for (const auto& [Start, End] :
         {std::pair{Ms(4400), Ms(7400)}, std::pair{Ms(3300), Ms(7700)}, std::pair{Ms(4800), Ms(7400)}}) {
      SCOPED_TRACE(Source.FileName() + " from " + std::to_string(Start));
      const TCutRequest R = Request(File, cmSmart, {{Start, End}});
      ASSERT_GT(R.Source.ReorderDelay, 0);
      const int First = int((Start + 39999) / 40000);
      EXPECT_EQ(CopiesAfterAHead(R), Start != Ms(4800));
      const TFixtureReadBack B = Cut(R);
      ExpectContiguous(B, First, LastBefore(End), R.Source.ReorderDelay + 1);
      ExpectSoundWithPictures(B, R.Source.ReorderDelay);
    }
  }
}

// A copy from key frames starts at the key frame at or before its start,
// and its first picture is that key frame: the pictures stored after it but
// shown before it are left out.
TEST_F(CutTvAndDisc, KeyFrameCopiesStartAtTheKeyFrameAtOrBefore)
{
  TWatchdog Dog(400s, "key-frame copies of MPEG-2");
  std::vector<TMpeg2Source> Sources(std::begin(Mpeg2Sources), std::end(Mpeg2Sources));
  Sources.insert(Sources.end(), std::begin(ProgramStreamSources), std::end(ProgramStreamSources));
  for (const auto& [Kind, Gop] : Sources) {
    const TFixtureRecipe Source = Mpeg2(Kind, Gop);
    const fs::path File = Folder.Write(Source);
    for (const auto& [Start, End] : {std::pair{Ms(4400), Ms(7400)}, std::pair{Ms(1000), Ms(2000)}}) {
      SCOPED_TRACE(Source.FileName() + " from " + std::to_string(Start));
      const TCutRequest R = Request(File, cmKeyFrame, {{Start, End}});
      const TFixtureReadBack B = Cut(R);
      ExpectContiguous(B, KeyAtOrBefore(int(Start / 40000), Gop), LastBefore(End), R.Source.ReorderDelay + 1);
      ExpectSoundWithPictures(B, R.Source.ReorderDelay);
    }
  }
}

// The pictures of File's video stream stored after its first one but shown
// before it.
int PicturesBeforeTheFirst(const fs::path& File)
{
  TInputContext In = OpenMediaInput(File.string());
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!In || !Pkt) {
    ADD_FAILURE() << "cannot read " << File;
    return -1;
  }
  int Video = -1, Count = 0;
  for (unsigned I = 0; I < In->nb_streams && Video < 0; ++I)
    if (In->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      Video = int(I);
  int64_t First = AV_NOPTS_VALUE;
  while (ff::av_read_frame(In.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == Video && Pkt->pts != AV_NOPTS_VALUE) {
      if (First == AV_NOPTS_VALUE)
        First = Pkt->pts;
      else if (Pkt->pts < First)
        ++Count;
    }
    ff::av_packet_unref(Pkt.get());
  }
  return Count;
}

// A separate copy from a key frame of open groups that is no IDR picture
// (H.264 recovery points): its first picture is that key frame, and no
// picture decodes broken for the group before it that the copy lacks.
TEST_F(CutTvAndDisc, KeyFrameCopiesLeaveOutTheLeadingPictures)
{
  TWatchdog Dog(300s, "leading pictures");
  TFixtureRecipe Source = FixtureRecipe(TFixtureKind::H264AacTsOpenGop);
  Source.Width = 160;
  Source.Height = 120;
  Source.Seconds = 12.0;
  const TCutRequest R = Request(Folder.Write(Source), cmKeyFrame, {{Ms(4400), Ms(6000)}});
  ASSERT_GT(R.Source.ReorderDelay, 0);
  fs::path Output;
  const TFixtureReadBack B = Cut(R, &Output);
  ExpectContiguous(B, 100, 149, R.Source.ReorderDelay + 1);
  ExpectSoundWithPictures(B, R.Source.ReorderDelay);
  // The decoder here hides what it cannot decode before a recovery point;
  // other players show it.
  EXPECT_EQ(PicturesBeforeTheFirst(Output), 0);
}

// An MPEG program stream stores a time with some packets only: a copy from
// key frames still starts at the key frame at or before its start, and
// holds no picture shown before it.
TEST_F(CutTvAndDisc, ProgramStreamCopiesStartAtTheirKeyFrame)
{
  TWatchdog Dog(300s, "program stream copies");
  for (const int Gop : {12, 15}) {
    const TFixtureRecipe Source = Mpeg2(TFixtureKind::Mpeg2Mp2PsOpenGop, Gop);
    SCOPED_TRACE(Source.FileName());
    const TCutRequest R = Request(Folder.Write(Source), cmKeyFrame, {{Ms(4400), Ms(7400)}});
    fs::path Output;
    const TFixtureReadBack B = Cut(R, &Output);
    ASSERT_FALSE(B.Frames.empty());
    EXPECT_EQ(B.Frames.front(), KeyAtOrBefore(110, Gop)) << Shown(B.Frames);
    EXPECT_EQ(PicturesBeforeTheFirst(Output), 0);
  }
}

// Copies into one: each segment from the key frame at or before its start,
// none of its pictures twice at a seam, in any order of the segments.
TEST_F(CutTvAndDisc, CopiesIntoOneStartEachSegmentAtItsKeyFrame)
{
  TWatchdog Dog(400s, "MPEG-2 into one");
  const struct {
    const char* Name;
    std::vector<TCutRow> Rows;
  } RowSets[] = {
      {"in time order", {{Ms(3300), Ms(7700)}, {Ms(8500), Ms(10900)}}},
      {"out of order", {{Ms(4400), Ms(7400)}, {Ms(1000), Ms(2000)}, {Ms(9500), Ms(11900)}, {0, Ms(900)}}},
  };
  std::vector<TMpeg2Source> Sources(std::begin(Mpeg2Sources), std::end(Mpeg2Sources));
  Sources.insert(Sources.end(), std::begin(ProgramStreamSources), std::end(ProgramStreamSources));
  for (const auto& [Kind, Gop] : Sources) {
    const TFixtureRecipe Source = Mpeg2(Kind, Gop);
    const fs::path File = Folder.Write(Source);
    for (const auto& [Name, Rows] : RowSets) {
      SCOPED_TRACE(Source.FileName() + ", " + Name);
      const TCutRequest R = Request(File, cmKeyFrame, Rows, true);
      const TFixtureReadBack B = Cut(R);
      size_t At = 0;
      for (const TCutRow& Row : Rows) {
        const int First = KeyAtOrBefore(int(Row.Start / 40000), Gop);
        At = ExpectContiguousRange(B, At, First, LastBefore(Row.End), R.Source.ReorderDelay + 1);
      }
      EXPECT_EQ(At, B.Frames.size()) << Shown(B.Frames);
    }
  }
}

// The exact cut's head of an interlaced source keeps the source's coding
// and field order, so that the whole output reads as interlaced, top field
// first, as the copy after it does.
TEST_F(CutTvAndDisc, TheHeadOfAnInterlacedSourceStaysInterlaced)
{
  TWatchdog Dog(400s, "interlaced heads");
  for (const TFixtureKind Kind : {TFixtureKind::H264AacTsInterlaced, TFixtureKind::Mpeg2Mp2TsInterlaced}) {
    const TFixtureRecipe Source = FixtureRecipe(Kind);
    SCOPED_TRACE(Source.FileName());
    const TCutRequest R = Request(Folder.Write(Source), cmSmart, {{Ms(1000), Ms(3600)}});
    ASSERT_TRUE(R.Source.Interlaced);
    // A head up to a key frame, then the copy.
    ASSERT_GT(R.Rows[0].KeyFrame, Ms(1200));
    ASSERT_LT(R.Rows[0].KeyFrame, Ms(2500));
    const TFixtureReadBack B = Cut(R);
    ExpectContiguous(B, 25, 89, R.Source.ReorderDelay + 1);
    EXPECT_EQ(B.Coding, std::string(B.Frames.size(), 't')) << B.Coding;
  }
}

} // namespace

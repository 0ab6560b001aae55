// Copies that follow other pictures on H.264 and HEVC sources whose key
// frames are not all pictures where the decoder starts afresh (x264's open
// groups with recovery points, x265's clean random access pictures):
// segments copied into one, and the exact cut's copy after its head, read
// back picture by picture (which pictures, and when); and the probes that
// find where a copy can follow.
#include "CutJobs.h"
#include "CutProbes.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int64_t Ms(int64_t M) { return M * 1000; }

// x264's open groups in MPEG-TS, 12 s at 25 fps: key frames every 2 s, all
// after the first recovery points.
TFixtureRecipe OpenGopTs(const std::string& Name)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacTsOpenGop);
  R.Name = Name;
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  return R;
}

// The same as a broadcast writer stores it: its times start at one hour.
TFixtureRecipe OpenGopTsAtOneHour()
{
  TFixtureRecipe R = OpenGopTs("opengop-1h");
  R.FormatOptions.push_back({"output_ts_offset", "3600"});
  return R;
}

// x265's open groups in Matroska: a clean random access picture every 2 s.
TFixtureRecipe OpenGopHevc()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMkv);
  R.Name = "x265-opengop";
  R.VideoEncoder = "libx265";
  R.VideoOptions = {{"preset", "ultrafast"},
                    {"x265-params", "open-gop=1:scenecut=0:keyint=50:min-keyint=50:log-level=none"}};
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.Gop = 50;
  return R;
}

// H.264 in MP4 with sound: an IDR picture every 4 s, a recovery point every
// second between (open groups of 25 pictures).
TFixtureRecipe IdrEvery4s()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "idr4s";
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.Gop = 25;
  R.ForcedKeyEvery = 100;
  R.VideoOptions.push_back({"x264-params", "scenecut=0:open-gop=1"});
  R.VideoOptions.push_back({"forced-idr", "1"});
  return R;
}

class CutFreshStart : public TCutRunTest {
protected:
  TFixtureFolder Folder;
};

// The sound lasts as long as the pictures, within Slack seconds.
void ExpectSoundWithPictures(const TFixtureReadBack& B, double Slack)
{
  ASSERT_GT(B.SampleRate, 0);
  const double Sound = double(B.AudioSamples) / B.SampleRate;
  EXPECT_NEAR(Sound, B.Frames.size() * 0.04, Slack) << B.Frames.size() << " pictures, sound " << Sound << " s";
}

// Segments into one, out of time order, on sources whose key frames after
// the first are recovery points or clean random access pictures: each
// segment starts at its key frame at or before its start and shows its own
// pictures once, in order, decoded right, one frame after another, whatever
// segment it follows.
TEST_F(CutFreshStart, SegmentsIntoOneEachDecodeOnTheirOwn)
{
  TWatchdog Dog(900s, "open groups into one");
  const std::vector<TCutRow> Rows = {{Ms(4400), Ms(7400)}, {Ms(1000), Ms(2000)}, {Ms(9500), Ms(12000)},
                                     {0, Ms(900)}};
  // The pictures shown: from each segment's key frame to its last picture.
  const std::vector<std::pair<int, int>> Shown = {{100, 184}, {0, 49}, {200, 299}, {0, 22}};
  for (const TFixtureRecipe& Source : {OpenGopTs("opengop"), OpenGopTsAtOneHour(), OpenGopHevc()}) {
    const fs::path File = Folder.Write(Source);
    {
      const TInputContext C = OpenMediaInput(File.string());
      ASSERT_TRUE(C);
      // (The sound's priming starts a little before the hour.)
      EXPECT_EQ(C->start_time >= 3599 * int64_t(AV_TIME_BASE), Source.Name == "opengop-1h") << C->start_time;
    }
    for (const TCutMode Mode : {cmKeyFrame, cmSmart}) {
      SCOPED_TRACE(Source.FileName() + (Mode == cmSmart ? " fast" : " key frames"));
      const TCutRequest R = Request(File, Mode, Rows, true);
      ASSERT_GT(R.Source.ReorderDelay, 0);
      // The key frames at or before the later segments' starts are no
      // fresh starts, the one at 0 is (the first segment follows nothing).
      EXPECT_EQ(R.Rows[0].StaleKeyFrame, UnknownTime);
      EXPECT_EQ(R.Rows[1].StaleKeyFrame, UnknownTime);
      EXPECT_EQ(R.Rows[2].StaleKeyFrame, Ms(8000));
      EXPECT_EQ(R.Rows[3].StaleKeyFrame, UnknownTime);
      const TFixtureReadBack B = Cut(R);
      const double Tick = 1.0 / R.Source.VideoTimeBase.den;
      size_t At = 0;
      for (const auto& [First, Last] : Shown)
        At = ExpectContiguousRange(B, At, First, Last, R.Source.ReorderDelay + 1, Tick);
      EXPECT_EQ(At, B.Frames.size()) << ::testing::PrintToString(B.Frames);
      // Each segment's copy ends its sound at the decoding time of its last
      // picture, up to the reorder delay before its pictures end.
      ExpectSoundWithPictures(B, Shown.size() * R.Source.ReorderDelay * 0.04 + 0.001);
    }
  }
}

// An exact cut of H.264 with sound whose IDR pictures come every 4 s and
// recovery points every second between: a start a picture or two before the
// IDR picture at 4 s gives a head shorter than the copy's sound lead. The
// head runs on, but not to the recovery point at 5 s: only to a key frame
// where the decoder starts afresh, and there is none before the end, so the
// whole segment is re-encoded.
TEST_F(CutFreshStart, AnExactCutsCopyStartsOnlyAfresh)
{
  TWatchdog Dog(600s, "exact cut, fresh starts");
  const fs::path File = Folder.Write(IdrEvery4s());
  const struct {
    int64_t Start, End;
    int First, Last;
  } Cases[] = {{Ms(3960), Ms(7000), 99, 174}, {Ms(3920), Ms(6000), 98, 149}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Start) + " to " + std::to_string(C.End));
    const TCutRequest R = Request(File, cmSmart, {{C.Start, C.End}}, false);
    ASSERT_EQ(R.Rows[0].KeyFrame, Ms(4000));
    ASSERT_EQ(R.Rows[0].NextKeyFrame, Ms(5000));
    const TFixtureReadBack B = Cut(R);
    ExpectContiguous(B, C.First, C.Last, 0);
    ExpectSoundWithPictures(B, 0.04);
  }
}

// The probes' facts on that source: the exact cut's key frame is the first
// IDR picture from the start on; the head's run-on goes to the next IDR
// picture; a copy from the key frame at or before the start knows whether
// it is one and, if not, where the next one is (in the rows after the first:
// only their copies can follow others).
TEST_F(CutFreshStart, TheProbesFindWhereTheDecoderStartsAfresh)
{
  TWatchdog Dog(300s, "fresh-start probes");
  const fs::path File = Folder.Write(IdrEvery4s());
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  for (const int64_t Key : {0, 4000, 8000})
    EXPECT_TRUE(KeyFrameStartsAfresh(D, Ms(Key))) << Key;
  for (const int64_t Key : {1000, 5000, 11000})
    EXPECT_FALSE(KeyFrameStartsAfresh(D, Ms(Key))) << Key;

  std::vector<TCutRow> Exact = {{0, Ms(1000)}, {Ms(3960), Ms(12000)}, {Ms(4400), Ms(7000)}, {Ms(5400), Ms(12000)}};
  FindRowKeyFrames(D, cmSmart, Exact);
  // The first row's copy follows nothing: its key frame at or before the
  // start is not read.
  EXPECT_EQ(Exact[0].StaleKeyFrame, UnknownTime);
  EXPECT_EQ(Exact[1].KeyFrame, Ms(4000));
  EXPECT_EQ(Exact[1].NextKeyFrame, Ms(5000));
  EXPECT_EQ(Exact[1].LaterFreshKeyFrame, Ms(8000));
  EXPECT_EQ(Exact[1].AfterNextKeyFrame, Ms(9000));
  EXPECT_GT(Exact[1].NextSoundLead, 0);
  // A copy from 3 s would start at a recovery point; the IDR picture at
  // 4 s is the first fresh start.
  EXPECT_EQ(Exact[1].StaleKeyFrame, Ms(3000));
  EXPECT_EQ(Exact[1].FreshKeyFrame, Ms(4000));
  // No IDR picture from 4.4 s to the end at 7 s: all re-encoded.
  EXPECT_EQ(Exact[2].KeyFrame, UnknownTime);
  EXPECT_TRUE(Exact[2].NoKeyFrameToEnd);
  EXPECT_EQ(Exact[3].KeyFrame, Ms(8000));
  EXPECT_EQ(Exact[3].NextKeyFrame, Ms(9000));
  EXPECT_EQ(Exact[3].StaleKeyFrame, Ms(5000));
  EXPECT_EQ(Exact[3].FreshKeyFrame, Ms(8000));

  std::vector<TCutRow> Copies = {
      {Ms(5400), Ms(12000)}, {Ms(4000), Ms(7000)}, {Ms(5400), Ms(12000)}, {Ms(9000), Ms(11000)}};
  FindRowKeyFrames(D, cmKeyFrame, Copies);
  EXPECT_EQ(Copies[0].StaleKeyFrame, UnknownTime);
  EXPECT_EQ(Copies[1].StaleKeyFrame, UnknownTime);
  EXPECT_EQ(Copies[2].KeyFrame, Ms(6000));
  EXPECT_EQ(Copies[2].StaleKeyFrame, Ms(5000));
  EXPECT_EQ(Copies[2].FreshKeyFrame, Ms(8000));
  EXPECT_EQ(Copies[2].AfterFreshKeyFrame, Ms(9000));
  EXPECT_GT(Copies[2].FreshSoundLead, 0);
  EXPECT_EQ(Copies[3].StaleKeyFrame, Ms(9000));
  EXPECT_EQ(Copies[3].FreshKeyFrame, UnknownTime);
}

// The key frames are read in the file the probes hold open, not opened again
// by its name: a file put in its place afterwards (every key frame an IDR
// picture) does not change which of them start afresh.
TEST_F(CutFreshStart, KeyFramesAreCheckedInTheFileHeldOpen)
{
  TWatchdog Dog(300s, "one open file");
  const fs::path File = Folder.Write(OpenGopTs("held"));
  TFixtureRecipe Closed = OpenGopTs("closed");
  Closed.VideoOptions = {{"preset", "ultrafast"}, {"x264-params", "scenecut=0"}};
  const fs::path Other = Folder.Write(Closed);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  fs::rename(Other, File);
  EXPECT_FALSE(KeyFrameStartsAfresh(D, Ms(4000)));
  std::vector<TCutRow> Rows = {{Ms(4400), Ms(9000)}};
  FindRowKeyFrames(D, cmSmart, Rows);
  EXPECT_EQ(Rows[0].KeyFrame, UnknownTime);
  EXPECT_TRUE(Rows[0].NoKeyFrameToEnd);
}

} // namespace

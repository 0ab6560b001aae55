// Cut runs end to end: segment rows through the builder and the run
// controller into the real encoder, on fixtures whose pictures carry their
// frame numbers, read back frame by frame.
#include "CutJobs.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Tmpfs.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int64_t Sec = 1000000;
int64_t Ms(int64_t M) { return M * 1000; }

class TFakeView : public ICutRunView {
public:
  void ShowProgressPanel() override { PanelVisible = true; }
  void HideProgressPanel() override { PanelVisible = false; }
  void UpdateProgress(int Percent, const std::string& NumText, const std::string& Output, const std::string&) override
  {
    Percents.push_back(Percent);
    LastOutput = Output;
    if (NumTexts.empty() || NumTexts.back() != NumText)
      NumTexts.push_back(NumText);
  }
  void ShowCompletion(const std::string& Text) override { Completion = Text; }
  void SetPauseCaption(const std::string& Caption) override { PauseCaption = Caption; }
  void SetControlsEnabled(bool Enabled) override { ControlsEnabled = Enabled; }
  bool AskCancel() override
  {
    ++Questions;
    if (OnAsk)
      OnAsk();
    return CancelAnswer;
  }
  void ShowError(const std::string& Text) override { Errors.push_back(Text); }
  void ShowWarning(const std::string& Text) override { Warnings.push_back(Text); }
  void ShowInFolder(const std::string& File, const std::string& Folder) override { Shown = {File, Folder}; }

  bool PanelVisible = false;
  bool ControlsEnabled = true;
  std::vector<int> Percents;
  std::vector<std::string> NumTexts;
  std::string LastOutput;
  std::string Completion;
  std::string PauseCaption;
  bool CancelAnswer = false;
  int Questions = 0;
  std::function<void()> OnAsk;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::pair<std::string, std::string> Shown;
};

// 20 s at 25 fps, a key frame every 2 s, B-frames, AAC; small pictures.
TFixtureRecipe LongRecipe()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "long";
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 20.0;
  R.Gop = 50;
  R.VideoOptions.push_back({"x264-params", "scenecut=0"});
  return R;
}

// A copy may end up to the source's reorder delay past its end mark: the
// pictures shown before the end need the one decoded before them.
int CopyRunOn(const TCutRequest& R) { return R.Source.ReorderDelay + 1; }

class CutRun : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    LoadTestLibraries(EncoderLibs);
    Shared = std::make_unique<TFixtureFolder>();
    LongMp4 = Shared->Write(LongRecipe(), "long.mp4");
    // Encoded unlike a re-encoded head: main profile, one B-frame, one
    // reference picture.
    TFixtureRecipe Odd = LongRecipe();
    Odd.VideoOptions = {{"profile", "main"}, {"x264-params", "scenecut=0:bframes=1:ref=1:weightp=0"}};
    OddMp4 = Shared->Write(Odd, "odd.mp4");
    TFixtureRecipe Mjpeg = LongRecipe();
    Mjpeg.Extension = "avi";
    Mjpeg.Format = "avi";
    Mjpeg.VideoEncoder = "mjpeg";
    Mjpeg.AudioEncoder = "libmp3lame";
    Mjpeg.Seconds = 16.0;
    Mjpeg.VideoOptions = {{"color_range", "jpeg"}}; // the encoder takes full-range YUV only
    Mjpeg.Gop = 1;
    Mjpeg.BFrames = 0;
    MjpegAvi = Shared->Write(Mjpeg, "intra.avi");
  }
  static void TearDownTestSuite() { Shared.reset(); }

  void SetUp() override
  {
    ASSERT_TRUE(Encoder.LoadLibraries(GetProgramFolder() + "LibAV")) << Encoder.LastErrMsg;
    fs::create_directories(Out.Path());
  }
  // A warning box is never shown unnoticed: a test that provokes one checks
  // it and clears the list.
  void TearDown() override
  {
    for (const std::string& W : View.Warnings)
      ADD_FAILURE() << "unexpected warning: " << W;
  }

  // The request the cutter window would make for File.
  TCutRequest Request(const fs::path& File, TCutMode Mode, std::vector<TCutRow> Rows)
  {
    return CutRequestFor(File, Mode, std::move(Rows), Out.Path(), Work.Path());
  }

  // Runs the request to its end: completed, or idle again after a cancel.
  bool Run(const TCutRequest& R)
  {
    if (!Runner.StartRun(R))
      return false;
    return WaitEnd();
  }
  bool WaitEnd()
  {
    const bool Ended = WaitWithPumping(
        [&] { return Runner.State() == TCutRunner::TState::Completed || !Runner.Busy(); }, 240000);
    EXPECT_TRUE(Ended) << "the run did not end";
    return Ended;
  }

  std::vector<fs::path> Outputs() const
  {
    std::vector<fs::path> Files;
    for (const auto& E : fs::directory_iterator(Out.Path()))
      Files.push_back(E.path());
    std::sort(Files.begin(), Files.end());
    return Files;
  }
  // Nothing of the run is left in the work folder.
  void ExpectWorkFolderEmpty() const
  {
    for (const auto& E : fs::directory_iterator(Work.Path()))
      ADD_FAILURE() << "left behind: " << E.path();
  }

  static inline std::unique_ptr<TFixtureFolder> Shared;
  static inline fs::path LongMp4, OddMp4, MjpegAvi;
  TTempDir Out;
  TTempDir Work;
  TRIZoraruv Encoder;
  TFakeView View;
  TCutRunner Runner{Encoder, View};
};

TEST_F(CutRun, KeyFrameModeStartsOnTheKeyFrameAndEndsAtTheEnd)
{
  TWatchdog Dog(180s, "key-frame cut");
  const TCutRequest R = Request(LongMp4, cmKeyFrame, {{Ms(12400), Ms(17900)}});
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(View.Completion, "Task has been completed");
  const auto Files = Outputs();
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(Runner.FirstOutput(), Files[0].string());
  const TFixtureReadBack B = ReadFixture(Files[0]);
  // From the key frame at 12.0 s.
  ExpectContiguous(B, 300, 447, CopyRunOn(R));
  ExpectWorkFolderEmpty();
}

TEST_F(CutRun, RecodeHoldsExactlyTheRequestedFrames)
{
  TWatchdog Dog(180s, "recode");
  ASSERT_TRUE(Run(Request(LongMp4, cmRecode, {{Ms(12400), Ms(13400)}})));
  EXPECT_EQ(View.Completion, "Task has been completed");
  const auto Files = Outputs();
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(ReadFixture(Files[0]).Frames, FrameRange(25, 310));
}

TEST_F(CutRun, ExactCutJoinsAHeadThatFitsItsTail)
{
  TWatchdog Dog(240s, "exact cut");
  const TCutRequest R = Request(OddMp4, cmSmart, {{Ms(12400), Ms(17900)}});
  ASSERT_EQ(R.Rows[0].KeyFrame, Ms(14000));
  ASSERT_EQ(R.Rows[0].NextKeyFrame, Ms(16000));
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(View.NumTexts, (std::vector<std::string>{"1 of 3", "2 of 3", "3 of 3"}));
  const auto Files = Outputs();
  ASSERT_EQ(Files.size(), 1u);
  const TFixtureReadBack B = ReadFixture(Files[0]);
  // Nothing repeated or missing at the seam (frame 350).
  ExpectContiguous(B, 310, 447, CopyRunOn(R));
  ExpectWorkFolderEmpty();
}

// While the parts of an exact cut or of all segments copied into one are
// written, "Output:" names the file the user gets, not a part in the work
// folder.
TEST_F(CutRun, TheProgressNamesTheOutputWhileItsPartsAreWritten)
{
  TWatchdog Dog(240s, "output name of parts");
  TCutRequest Exact = Request(OddMp4, cmSmart, {{Ms(12400), Ms(17900)}});
  TCutRequest InOne = Request(LongMp4, cmKeyFrame, {{Ms(2000), Ms(3000)}, {Ms(6000), Ms(7000)}});
  InOne.InOne = true;
  for (const TCutRequest* R : {&Exact, &InOne}) {
    SCOPED_TRACE(R == &Exact ? "exact cut" : "copies into one");
    for (const auto& F : Outputs())
      fs::remove(F);
    ASSERT_TRUE(Runner.StartRun(*R)) << ::testing::PrintToString(View.Errors);
    // The first batch's tasks write parts; their reports come while no
    // notice has been taken yet.
    const int Tasks = Encoder.TaskCount();
    ASSERT_GE(Tasks, 2);
    std::vector<std::string> Shown;
    for (int I = 0; I < Tasks; ++I) {
      TProgressInfo P;
      P.TaskIndex = I;
      P.TotalDuration = 1000000;
      P.CurrentDuration = 500000;
      P.FPS = -1;
      Runner.HandleProgress(P);
      Shown.push_back(View.LastOutput);
    }
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(View.Completion, "Task has been completed");
    const auto Files = Outputs();
    ASSERT_EQ(Files.size(), 1u);
    for (const std::string& Name : Shown)
      EXPECT_EQ(Name, Files[0].filename().string());
    Runner.CancelClick(); // "Ok"
  }
  ExpectWorkFolderEmpty();
}

TEST_F(CutRun, Mp3LastsTheSegment)
{
  TWatchdog Dog(120s, "mp3");
  ASSERT_TRUE(Run(Request(LongMp4, cmMp3, {{Ms(12400), Ms(17900)}})));
  const auto Files = Outputs();
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(Files[0].extension(), ".mp3");
  const TFixtureReadBack B = ReadFixture(Files[0]);
  EXPECT_TRUE(B.Frames.empty());
  ASSERT_GT(B.SampleRate, 0);
  EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, 5.5, 1152.0 / B.SampleRate);
}

// An MP3 keeps no timestamps: a source whose sound starts a little after
// its first picture (MP3 sound, 30 ms late) gets silence there, or the MP3
// of a segment from that picture is short and its sound comes early. A
// source whose sound starts ahead of its pictures is cut, not padded.
TEST_F(CutRun, Mp3OfASoundStartingLateOrEarlyLastsTheSegment)
{
  TWatchdog Dog(240s, "mp3 of late sound");
  TFixtureFolder Folder;
  TFixtureRecipe Late = LongRecipe();
  Late.Name = "late";
  Late.Seconds = 6.0;
  Late.AudioEncoder = "libmp3lame";
  Late.SampleRate = 44100;
  Late.AudioLeadSeconds = -0.03;
  TFixtureRecipe Fragmented = Late;
  Fragmented.Name = "latefrag";
  Fragmented.MakeFragmentedSoundFirst();
  TFixtureRecipe Fine = Late;
  Fine.Name = "late90k";
  Fine.FormatOptions = {{"video_track_timescale", "90000"}};
  TFixtureRecipe Coarse = Late;
  Coarse.Name = "late600";
  Coarse.FormatOptions = {{"video_track_timescale", "600"}};
  TFixtureRecipe Mkv = Late;
  Mkv.Name = "latemkv";
  Mkv.Format = "matroska";
  Mkv.Extension = "mkv";
  TFixtureRecipe Ts = FixtureRecipe(TFixtureKind::H264Mp3TsLate);
  Ts.Width = 160;
  Ts.Height = 120;
  Ts.Seconds = 6.0;
  Ts.AudioLeadSeconds = -0.03;
  TFixtureRecipe Early = LongRecipe();
  Early.Name = "early";
  Early.Seconds = 6.0;
  Early.AudioLeadSeconds = 0.05;
  for (const TFixtureRecipe& Source : {Late, Fragmented, Fine, Coarse, Mkv, Ts, Early}) {
    SCOPED_TRACE(Source.FileName());
    for (const auto& F : Outputs())
      fs::remove(F);
    const fs::path File = Folder.Write(Source);
    // From the first picture, and from a key frame inside the file.
    ASSERT_TRUE(Run(Request(File, cmMp3, {{0, Ms(1000)}, {Ms(4000), Ms(5000)}})));
    EXPECT_EQ(View.Completion, "Task has been completed");
    Runner.CancelClick(); // "Ok"
    const auto Files = Outputs(); // named in the order written
    ASSERT_EQ(Files.size(), 2u);
    for (const fs::path& Mp3 : Files) {
      SCOPED_TRACE(Mp3.filename().string());
      const TFixtureReadBack B = ReadFixture(Mp3);
      EXPECT_TRUE(B.Frames.empty());
      ASSERT_GT(B.SampleRate, 0);
      EXPECT_NEAR(double(B.AudioSamples) / B.SampleRate, 1.0, 1152.0 / B.SampleRate);
      // Where the sound lies: the coder spreads its onset over one block
      // (576 samples) at most.
      const double Start = Source.AudioLeadSeconds < 0 && Mp3 == Files[0] ? -Source.AudioLeadSeconds : 0.0;
      EXPECT_NEAR(double(B.FirstLoudSample) / B.SampleRate, Start, 576.0 / B.SampleRate);
    }
  }
}

TEST_F(CutRun, AllSegmentsIntoOneHoldTheRangesInOrder)
{
  TWatchdog Dog(180s, "all in one");
  TCutRequest R = Request(LongMp4, cmKeyFrame, {{Ms(2000), Ms(3000)}, {Ms(6000), Ms(7000)}, {Ms(12000), Ms(13000)}});
  R.InOne = true;
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(View.Completion, "Task has been completed");
  const auto Files = Outputs();
  ASSERT_EQ(Files.size(), 1u);
  const TFixtureReadBack B = ReadFixture(Files[0]);
  size_t At = 0;
  for (const int First : {50, 150, 300})
    At = ExpectContiguousRange(B, At, First, First + 24, CopyRunOn(R));
  EXPECT_EQ(At, B.Frames.size());
  // A part per segment, then their join.
  EXPECT_EQ(View.NumTexts, (std::vector<std::string>{"1 of 4", "2 of 4", "3 of 4", "4 of 4"}));
  ExpectWorkFolderEmpty();
}

// A part that comes out empty fails the joined output: no file that lacks a
// segment is left, and the error is counted once.
TEST_F(CutRun, AllSegmentsIntoOneFailWithAPart)
{
  TWatchdog Dog(180s, "failed part");
  TCutRequest R = Request(LongMp4, cmKeyFrame, {{Ms(2000), Ms(3000)}, {Ms(6000), Ms(7000)}, {Ms(12000), Ms(13000)}});
  R.InOne = true;
  auto Forward = Encoder.OnTerminate;
  Encoder.OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
    if (Info.TaskIndex == 1 && !Runner.DeferredJoins().empty())
      std::ofstream(Runner.DeferredJoins()[0].Parts.at(1), std::ios::trunc).close();
    Forward(Sender, Info);
  };
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(View.Completion, "Task has been completed (1 Error)");
  EXPECT_TRUE(Outputs().empty());
  ExpectWorkFolderEmpty();
}

TEST_F(CutRun, IntraOnlySourcesCutOnTheRequestedFrames)
{
  TWatchdog Dog(180s, "intra-only");
  for (const TCutMode Mode : {cmKeyFrame, cmSmart}) {
    SCOPED_TRACE(Mode);
    for (const auto& F : Outputs())
      fs::remove(F);
    const TCutRequest R = Request(MjpegAvi, Mode, {{Ms(12400), Ms(13400)}});
    EXPECT_TRUE(R.Source.IntraOnly);
    ASSERT_TRUE(Run(R));
    Runner.CancelClick(); // "Ok"
    const auto Files = Outputs();
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(ReadFixture(Files[0]).Frames, FrameRange(25, 310));
    ExpectWorkFolderEmpty();
  }
}

// MPEG-TS sources, whose sound starts before the video (by about half a
// picture, or by half a second): the cutter's times count from the video,
// the encoder's from the earliest stream. 12 s, key frames every 2 s.
std::vector<fs::path> WriteTsSources(TFixtureFolder& Folder)
{
  std::vector<fs::path> Files;
  for (const TFixtureKind Kind : {TFixtureKind::H264AacTs, TFixtureKind::H264Mp3TsLate, TFixtureKind::H264AacTs}) {
    TFixtureRecipe R = FixtureRecipe(Kind);
    R.Width = 160;
    R.Height = 120;
    R.Seconds = 12.0;
    if (!Files.empty() && Kind == TFixtureKind::H264AacTs) {
      R.Name = "lead";
      R.StartSeconds = 1.0;
      R.AudioLeadSeconds = 0.5;
    }
    Files.push_back(Folder.Write(R));
  }
  return Files;
}

TEST_F(CutRun, MpegTsSegmentsHoldExactlyTheirPictures)
{
  TWatchdog Dog(280s, "MPEG-TS cuts");
  TFixtureFolder Ts;
  for (const fs::path& File : WriteTsSources(Ts)) {
    // From 4.4 s to 7.4 s: pictures 110-184. The exact cut's head runs up
    // to the key frame at 6.0 s (picture 150) and is written with the
    // source's frame rate.
    for (const TCutMode Mode : {cmRecode, cmSmart}) {
      SCOPED_TRACE(File.filename().string() + (Mode == cmRecode ? " recode" : " exact"));
      for (const auto& F : Outputs())
        fs::remove(F);
      const TCutRequest R = Request(File, Mode, {{Ms(4400), Ms(7400)}});
      if (Mode == cmSmart) {
        ASSERT_EQ(R.Rows[0].KeyFrame, Ms(6000));
        ASSERT_EQ(R.Rows[0].NextKeyFrame, Ms(8000));
      }
      ASSERT_TRUE(Run(R));
      EXPECT_EQ(View.Completion, "Task has been completed");
      Runner.CancelClick(); // "Ok"
      const auto Files = Outputs();
      ASSERT_EQ(Files.size(), 1u);
      const TFixtureReadBack B = ReadFixture(Files[0]);
      EXPECT_EQ(B.DecodeErrors, 0);
      if (Mode == cmRecode)
        EXPECT_EQ(B.Frames, FrameRange(75, 110));
      else // every picture once, the seam included; the copied rest ends in decoding order
        ExpectContiguous(B, 110, 184, CopyRunOn(R));
      ExpectWorkFolderEmpty();
    }
  }
}

// All segments into one, in every mode, from: MP4 with key frames every
// 2 s and every 10 s; a fragmented MP4 that stores each fragment's sound
// before its pictures; MPEG-TS files (from 0.08 s, from 3600 s, sound first
// by 0.5 s); a Matroska file from 10 s. The copying modes hold every piece
// from the key frame at or before its start to its end; re-encoded, exactly
// the marked pictures, every one a frame after the last, with sound as long
// as the pictures; MP3, sound as long as the marked pictures.
TEST_F(CutRun, AllSegmentsIntoOneHoldWhatWasMarked)
{
  TWatchdog Dog(500s, "all in one");
  Encoder.SetProgressInterval(10);
  TFixtureFolder Folder;
  struct TSource {
    fs::path File;
    int Gop; // pictures between key frames
  };
  std::vector<TSource> Sources = {{LongMp4, 50}};
  TFixtureRecipe Sparse = LongRecipe();
  Sparse.Name = "sparse";
  Sparse.Seconds = 12.0;
  Sparse.Gop = 250;
  Sources.push_back({Folder.Write(Sparse), 250});
  TFixtureRecipe Fragmented = LongRecipe();
  Fragmented.Name = "fragmented";
  Fragmented.Seconds = 12.0;
  Fragmented.MakeFragmentedSoundFirst();
  Sources.push_back({Folder.Write(Fragmented), 50});
  for (const fs::path& Ts : WriteTsSources(Folder))
    Sources.push_back({Ts, 50});
  TFixtureRecipe Mkv = LongRecipe();
  Mkv.Format = "matroska";
  Mkv.Extension = "mkv";
  Mkv.Seconds = 12.0;
  Mkv.StartSeconds = 10.0;
  Sources.push_back({Folder.Write(Mkv), 50});

  // 4.4-5.4 s, 8-9 s (on a key frame), 10.415-11.4 s (between pictures:
  // from the one at 10.44 s).
  const std::vector<TCutRow> Rows = {{Ms(4400), Ms(5400)}, {Ms(8000), Ms(9000)}, {Ms(10415), Ms(11400)}};
  const int Firsts[] = {110, 200, 261};
  const int Lasts[] = {134, 224, 284};
  std::vector<int> Marked;
  for (int I = 0; I < 3; ++I)
    for (int F = Firsts[I]; F <= Lasts[I]; ++F)
      Marked.push_back(F);
  const double Frame = 0.04;
  for (const TSource& Src : Sources) {
    for (const TCutMode Mode : {cmKeyFrame, cmSmart, cmRecode, cmMp3}) {
      SCOPED_TRACE(Src.File.filename().string() + " mode " + std::to_string(int(Mode)));
      for (const auto& F : Outputs())
        fs::remove(F);
      TCutRequest R = Request(Src.File, Mode, Rows);
      R.InOne = true;
      View.Percents.clear();
      ASSERT_TRUE(Run(R));
      EXPECT_EQ(View.Completion, "Task has been completed");
      // The one task's progress counts against the pieces, not the file.
      if (Mode == cmRecode || Mode == cmMp3) {
        ASSERT_FALSE(View.Percents.empty());
        EXPECT_GE(View.Percents.back(), 95);
      }
      Runner.CancelClick(); // "Ok"
      const auto Files = Outputs();
      ASSERT_EQ(Files.size(), 1u);
      const TFixtureReadBack B = ReadFixture(Files[0]);
      EXPECT_EQ(B.DecodeErrors, 0);
      ASSERT_GT(B.SampleRate, 0);
      const double Sound = double(B.AudioSamples) / B.SampleRate;
      if (Mode == cmMp3) {
        EXPECT_EQ(Files[0].extension(), ".mp3");
        EXPECT_TRUE(B.Frames.empty());
        EXPECT_NEAR(Sound, Marked.size() * Frame, Frame);
      } else if (Mode == cmRecode) {
        EXPECT_EQ(B.Frames, Marked);
        ASSERT_EQ(B.FrameTimes.size(), B.Frames.size());
        for (size_t I = 1; I < B.FrameTimes.size(); ++I)
          EXPECT_NEAR(B.FrameTimes[I] - B.FrameTimes[I - 1], Frame, 0.001) << "after picture " << B.Frames[I - 1];
        EXPECT_NEAR(Sound, B.Frames.size() * Frame, Frame);
      } else {
        size_t At = 0;
        for (int I = 0; I < 3; ++I)
          At = ExpectContiguousRange(B, At, Firsts[I] / Src.Gop * Src.Gop, Lasts[I], CopyRunOn(R));
        EXPECT_EQ(At, B.Frames.size());
        // Copied sound ends on its packets.
        EXPECT_NEAR(Sound, B.Frames.size() * Frame, 0.2);
      }
      ExpectWorkFolderEmpty();
    }
  }
}

TEST_F(CutRun, TwoFailingTasksAreCounted)
{
  TWatchdog Dog(120s, "failing tasks");
  TCutRequest R = Request(LongMp4, cmRecode, {{Ms(1000), Ms(2000)}, {Ms(3000), Ms(4000)}});
  R.Fields.VideoCodec = "libx264";
  R.Fields.FrameSize = "321x241"; // the encoder refuses an odd size when it opens
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(Runner.ErrorCount(), 2);
  EXPECT_EQ(View.Completion, "Task has been completed (2 Error)");
  EXPECT_TRUE(View.Errors.empty());
  EXPECT_TRUE(Outputs().empty());
  // "Ok" gives the window back.
  EXPECT_TRUE(Runner.Busy());
  Runner.CancelClick();
  EXPECT_FALSE(Runner.Busy());
  EXPECT_FALSE(View.PanelVisible);
  EXPECT_TRUE(View.ControlsEnabled);
}

TEST_F(CutRun, ARefusedSegmentRunsNothingAndLeavesNoList)
{
  TWatchdog Dog(60s, "refused");
  TCutRequest R = Request(LongMp4, cmSmart, {{Ms(12400), Ms(17900)}, {Ms(2400), Ms(3900)}});
  R.Source.VideoEncoder = "nosuchencoder"; // the heads cannot be parsed
  EXPECT_FALSE(Runner.StartRun(R));
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(std::count(View.Errors[0].begin(), View.Errors[0].end(), '\n'), 1) << View.Errors[0];
  EXPECT_EQ(View.Errors[0].rfind("Error: ", 0), 0u) << View.Errors[0];
  EXPECT_FALSE(Runner.Busy());
  EXPECT_EQ(Encoder.TaskCount(), 0);
  EXPECT_FALSE(View.PanelVisible);
  ExpectWorkFolderEmpty();
}

TEST_F(CutRun, ATailWithoutHeadMovesAcrossFileSystems)
{
  TWatchdog Dog(120s, "no head");
  const fs::path Mount = Out.Path() / "tmpfs";
  TTmpfs Fs(Mount, "16m");
  if (!Fs.Mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (" << Fs.Error() << ")";
  TCutRequest R = Request(LongMp4, cmSmart, {{Ms(12000), Ms(14000)}});
  ASSERT_EQ(R.Rows[0].KeyFrame, Ms(12000));
  R.OutputFolder = Mount.string();
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(Runner.TaskTotal(), 1); // no join
  std::vector<fs::path> Files;
  for (const auto& E : fs::directory_iterator(Mount))
    Files.push_back(E.path());
  ASSERT_EQ(Files.size(), 1u);
  const TFixtureReadBack B = ReadFixture(Files[0]);
  ExpectContiguous(B, 300, 349, CopyRunOn(R));
  ExpectWorkFolderEmpty();
}

TEST_F(CutRun, AnEmptyHeadIsAnErrorAndLeavesNoOutput)
{
  TWatchdog Dog(180s, "empty head");
  const TCutRequest R = Request(LongMp4, cmSmart, {{Ms(12400), Ms(17900)}});
  // The head's part comes out empty once its task has ended.
  auto Forward = Encoder.OnTerminate;
  Encoder.OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
    if (Info.TaskIndex == 0 && !Runner.DeferredJoins().empty())
      std::ofstream(Runner.DeferredJoins()[0].Parts.at(0), std::ios::trunc).close();
    Forward(Sender, Info);
  };
  ASSERT_TRUE(Run(R));
  EXPECT_EQ(View.Completion, "Task has been completed (1 Error)");
  EXPECT_TRUE(Outputs().empty());
  ExpectWorkFolderEmpty();
}

TEST_F(CutRun, CancelWhilePaused)
{
  TWatchdog Dog(180s, "cancel");
  ASSERT_TRUE(Runner.StartRun(Request(LongMp4, cmSmart, {{Ms(2400), Ms(17900)}})));
  Runner.PauseClick();
  EXPECT_TRUE(Encoder.Paused);
  EXPECT_EQ(View.PauseCaption, "Resume");
  // No: it stays paused.
  View.CancelAnswer = false;
  Runner.CancelClick();
  EXPECT_EQ(View.Questions, 1);
  EXPECT_TRUE(Encoder.Paused);
  EXPECT_TRUE(View.PanelVisible);
  // Yes: the panel goes at once, the window stays disabled until the stopped
  // tasks' final notice has cleaned up.
  View.CancelAnswer = true;
  Runner.CancelClick();
  EXPECT_FALSE(View.PanelVisible);
  EXPECT_TRUE(Runner.Busy());
  EXPECT_FALSE(View.ControlsEnabled);
  ASSERT_TRUE(WaitEnd());
  EXPECT_FALSE(Runner.Busy());
  EXPECT_TRUE(View.ControlsEnabled);
  EXPECT_EQ(View.Completion, "");
  EXPECT_TRUE(Outputs().empty()) << "the second batch ran";
  ExpectWorkFolderEmpty();
  // A new Cut is accepted.
  EXPECT_TRUE(Run(Request(LongMp4, cmKeyFrame, {{Ms(2000), Ms(3000)}})));
  EXPECT_EQ(View.Completion, "Task has been completed");
}

// The run's last notice arrives while the cancel question is open (its
// event loop delivers it): whatever the answer, the completion stays up,
// nothing is opened unasked, and its "Ok" gives the window back.
TEST_F(CutRun, CancelAnsweredAfterTheRunEnded)
{
  TWatchdog Dog(180s, "late answer");
  for (const bool Answer : {true, false}) {
    SCOPED_TRACE(Answer ? "Yes" : "No");
    for (const auto& F : Outputs())
      fs::remove(F);
    View = {};
    ASSERT_TRUE(Runner.StartRun(Request(LongMp4, cmKeyFrame, {{Ms(2000), Ms(3000)}})));
    View.CancelAnswer = Answer;
    View.OnAsk = [&] {
      Encoder.Resume(); // the end was already under way
      EXPECT_TRUE(WaitWithPumping([&] { return Runner.State() == TCutRunner::TState::Completed; }, 60000));
    };
    Runner.CancelClick();
    EXPECT_EQ(View.Questions, 1);
    EXPECT_EQ(Runner.State(), TCutRunner::TState::Completed);
    EXPECT_EQ(View.Completion, "Task has been completed");
    EXPECT_TRUE(View.PanelVisible);
    EXPECT_EQ(View.Shown, (std::pair<std::string, std::string>{})) << "the file manager was opened";
    EXPECT_EQ(Outputs().size(), 1u);
    Runner.CancelClick(); // "Ok"
    EXPECT_FALSE(Runner.Busy());
    EXPECT_FALSE(View.PanelVisible);
    EXPECT_TRUE(View.ControlsEnabled);
  }
}

// Cancel answered Yes while the second of three segments is being written:
// the first, written whole before, is finished (an exact cut's parts are
// joined, a re-encode kept); what the stopped task wrote is removed; the
// third segment never starts.
TEST_F(CutRun, CancelKeepsTheSegmentsWrittenBeforeIt)
{
  TWatchdog Dog(300s, "cancel mid-run");
  Encoder.SetProgressInterval(10);
  for (const TCutMode Mode : {cmRecode, cmSmart}) {
    SCOPED_TRACE(Mode == cmSmart ? "exact" : "recode");
    for (const auto& F : Outputs())
      fs::remove(F);
    View = {};
    // The exact cut's first segment is a head and a tail (tasks 0 and 1).
    const TCutRequest R =
        Request(OddMp4, Mode, {{Ms(12400), Ms(14600)}, {Ms(2400), Ms(17900)}, {Ms(4400), Ms(5600)}});
    // The second segment's tasks: head and tail, or the re-encode.
    const int SecondFirst = Mode == cmSmart ? 2 : 1;
    const int SecondLast = Mode == cmSmart ? 3 : 1;
    // Far enough into the re-encode that the encoder has written pictures.
    const int64_t CancelAt = Mode == cmSmart ? 0 : 3 * Sec;
    std::vector<int> StartedAfterCancel;
    std::atomic<bool> Asked{false};
    auto Forward = Encoder.OnProgress;
    Encoder.OnProgress = [&](TObject* Sender, PProgressInfo Info) {
      Forward(Sender, Info);
      if (Info->TaskIndex >= SecondFirst && Info->TaskIndex <= SecondLast && Info->CurrentDuration > CancelAt &&
          !Asked) {
        Asked = true;
        View.CancelAnswer = true;
        Runner.CancelClick(); // as the panel's button does from the progress handler's event pumping
      }
    };
    Encoder.OnStart = [&](TObject*, int Index) {
      if (Asked)
        StartedAfterCancel.push_back(Index);
    };
    // The panel, gone with the answer, shows the join while it runs.
    std::vector<bool> PanelAtJoins;
    auto ForwardEnd = Encoder.OnTerminate;
    Encoder.OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
      if (Runner.State() == TCutRunner::TState::SecondBatch && Info.TaskIndex >= 0)
        PanelAtJoins.push_back(View.PanelVisible);
      ForwardEnd(Sender, Info);
    };
    ASSERT_TRUE(Runner.StartRun(R));
    ASSERT_TRUE(WaitEnd());
    Encoder.OnProgress = Forward;
    Encoder.OnTerminate = ForwardEnd;
    Encoder.OnStart = nullptr;
    EXPECT_EQ(PanelAtJoins, Mode == cmSmart ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_FALSE(View.PanelVisible);
    ASSERT_TRUE(Asked);
    EXPECT_FALSE(Runner.Busy());
    EXPECT_TRUE(View.ControlsEnabled);
    EXPECT_EQ(View.Completion, "");
    // Only the first segment's join ran after the answer.
    EXPECT_EQ(StartedAfterCancel, Mode == cmSmart ? std::vector<int>{0} : std::vector<int>{});
    const auto Files = Outputs();
    ASSERT_EQ(Files.size(), 1u);
    const TFixtureReadBack B = ReadFixture(Files[0]);
    if (Mode == cmSmart)
      ExpectContiguous(B, 310, 364, CopyRunOn(R));
    else
      EXPECT_EQ(B.Frames, FrameRange(55, 310));
    ExpectWorkFolderEmpty();
  }
}

// Cancel answered Yes while the joins of three exact cuts run, or while the
// question is still open as the parts are all written: every segment whose
// parts were written is finished, its join shown on the panel, and the run
// then ends as cancelled.
TEST_F(CutRun, CancelDuringTheJoinsFinishesTheWrittenSegments)
{
  TWatchdog Dog(400s, "cancel at the joins");
  const std::vector<TCutRow> Rows = {{Ms(12400), Ms(14600)}, {Ms(4400), Ms(6600)}, {Ms(8400), Ms(10600)}};
  const int Firsts[] = {110, 210, 310}; // each to 54 pictures later
  enum TWhen { whJoinRunning, whQuestionOpen };
  for (const TWhen When : {whJoinRunning, whQuestionOpen}) {
    SCOPED_TRACE(When == whJoinRunning ? "during the joins" : "question open");
    for (const auto& F : Outputs())
      fs::remove(F);
    View = {};
    const TCutRequest R = Request(OddMp4, cmSmart, Rows);
    bool Asked = false;
    int JoinNotices = 0;
    bool PanelHiddenAtAJoin = false;
    auto Forward = Encoder.OnTerminate;
    Encoder.OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
      const bool Join = Runner.State() == TCutRunner::TState::SecondBatch && Info.TaskIndex >= 0;
      Forward(Sender, Info);
      if (!Join)
        return;
      ++JoinNotices;
      PanelHiddenAtAJoin = PanelHiddenAtAJoin || !View.PanelVisible;
      if (When == whJoinRunning && !Asked) {
        Asked = true;
        View.CancelAnswer = true;
        Runner.CancelClick();
      }
    };
    ASSERT_TRUE(Runner.StartRun(R));
    ASSERT_EQ(Runner.DeferredJoins().size(), 3u);
    for (const TDeferredJoin& D : Runner.DeferredJoins())
      ASSERT_EQ(D.Parts.size(), 2u);
    if (When == whQuestionOpen) {
      View.CancelAnswer = true;
      View.OnAsk = [&] {
        Encoder.Resume();
        EXPECT_TRUE(WaitWithPumping([&] { return Runner.State() != TCutRunner::TState::FirstBatch; }, 120000));
      };
      Runner.CancelClick();
      Asked = true;
    }
    ASSERT_TRUE(WaitEnd());
    // On a busy machine the joins may all end before the question is
    // answered: the completion then stays, and its "Ok" ends the run.
    const bool EndedBeforeTheAnswer = Runner.State() == TCutRunner::TState::Completed;
    if (EndedBeforeTheAnswer)
      Runner.CancelClick();
    Encoder.OnTerminate = Forward;
    EXPECT_TRUE(Asked);
    EXPECT_EQ(View.Questions, 1);
    EXPECT_EQ(JoinNotices, 3);
    EXPECT_FALSE(PanelHiddenAtAJoin);
    EXPECT_FALSE(Runner.Busy());
    EXPECT_FALSE(View.PanelVisible);
    EXPECT_TRUE(View.ControlsEnabled);
    EXPECT_EQ(View.Completion, EndedBeforeTheAnswer ? "Task has been completed" : "");
    std::vector<TFixtureReadBack> Backs;
    for (const fs::path& F : Outputs())
      Backs.push_back(ReadFixture(F));
    if (Backs.size() != 3u) {
      ADD_FAILURE() << Backs.size() << " outputs";
      continue;
    }
    std::sort(Backs.begin(), Backs.end(), [](const TFixtureReadBack& A, const TFixtureReadBack& B) {
      return A.Frames.empty() || (!B.Frames.empty() && A.Frames.front() < B.Frames.front());
    });
    for (size_t I = 0; I < 3; ++I) {
      SCOPED_TRACE("from picture " + std::to_string(Firsts[I]));
      ExpectContiguous(Backs[I], Firsts[I], Firsts[I] + 54, CopyRunOn(R));
    }
    ExpectWorkFolderEmpty();
  }
}

// Tasks that never ran wrote nothing: a file that another program saved
// under their reserved names during the run stays after a Cancel; the
// output of the task that was stopped goes.
TEST_F(CutRun, CancelLeavesFilesItDidNotWrite)
{
  TWatchdog Dog(180s, "foreign files");
  ASSERT_TRUE(Runner.StartRun(
      Request(LongMp4, cmRecode, {{Ms(1000), Ms(15000)}, {Ms(3000), Ms(4000)}, {Ms(5000), Ms(6000)}})));
  std::vector<std::string> Names;
  for (int I = 0; I < 3; ++I)
    Names.push_back(Encoder.OutputFileName(I, 0));
  View.CancelAnswer = true;
  View.OnAsk = [&] {
    for (int I = 1; I < 3; ++I)
      std::ofstream(Names[size_t(I)], std::ios::trunc) << "saved by another program";
  };
  Runner.CancelClick();
  ASSERT_TRUE(WaitEnd());
  EXPECT_FALSE(fs::exists(Names[0])) << "the stopped task's output stayed";
  for (int I = 1; I < 3; ++I) {
    std::ifstream In(Names[size_t(I)]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), "saved by another program") << Names[size_t(I)];
  }
  EXPECT_EQ(Outputs().size(), 2u);
}

// Only the modes that write parts and lists ask for the work folder.
TEST(CutWorkFolder, OnlyPartsNeedIt)
{
  const struct {
    TCutMode Mode;
    bool InOne, Needs;
  } Cases[] = {{cmSmart, false, true},  {cmKeyFrame, false, false}, {cmRecode, false, false}, {cmMp3, false, false},
               {cmSmart, true, true},   {cmKeyFrame, true, true},   {cmRecode, true, false},   {cmMp3, true, false}};
  for (const auto& C : Cases)
    EXPECT_EQ(NeedsWorkFolder(C.Mode, C.InOne), C.Needs) << int(C.Mode) << (C.InOne ? " in one" : "");
}

// A segment that lies between two pictures (25 fps: 12.40 s and 12.44 s)
// refuses the whole run, in every mode, with one box and before any task or
// file exists.
TEST_F(CutRun, ASegmentWithoutAPictureIsRefused)
{
  TWatchdog Dog(120s, "empty segment");
  const struct {
    TCutMode Mode;
    bool InOne;
  } Cases[] = {{cmSmart, false}, {cmKeyFrame, false}, {cmRecode, false}, {cmMp3, false},
               {cmKeyFrame, true}, {cmRecode, true},  {cmMp3, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(int(C.Mode)) + (C.InOne ? " in one" : ""));
    View = {};
    TCutRequest R = Request(LongMp4, C.Mode, {{Ms(2000), Ms(3000)}, {Ms(12415), Ms(12435)}});
    R.InOne = C.InOne;
    EXPECT_FALSE(Runner.StartRun(R));
    ASSERT_EQ(View.Errors.size(), 1u);
    EXPECT_NE(View.Errors[0].find("12.415"), std::string::npos) << View.Errors[0];
    EXPECT_FALSE(Runner.Busy());
    EXPECT_FALSE(View.PanelVisible);
    EXPECT_EQ(Encoder.TaskCount(), 0);
    EXPECT_TRUE(Outputs().empty());
    ExpectWorkFolderEmpty();
  }
  // One picture is enough.
  View = {};
  ASSERT_TRUE(Run(Request(LongMp4, cmRecode, {{Ms(12415), Ms(12445)}})));
  ASSERT_EQ(Outputs().size(), 1u);
  EXPECT_EQ(ReadFixture(Outputs()[0]).Frames, std::vector<int>{311});
}

TEST_F(CutRun, ADiskThatFillsLeavesNoPartialOutput)
{
  TWatchdog Dog(120s, "disk full");
  const fs::path Mount = Out.Path() / "small";
  TTmpfs Fs(Mount, "64k");
  if (!Fs.Mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (" << Fs.Error() << ")";
  TCutRequest R = Request(LongMp4, cmSmart, {{Ms(2000), Ms(18000)}});
  R.WorkFolder = Mount.string() + "/";
  ASSERT_TRUE(Run(R));
  EXPECT_GE(Runner.ErrorCount(), 1);
  EXPECT_NE(View.Completion, "Task has been completed");
  for (const auto& E : fs::directory_iterator(Out.Path()))
    EXPECT_EQ(E.path(), Mount) << "an output was left";
  for (const auto& E : fs::directory_iterator(Mount))
    ADD_FAILURE() << "left behind: " << E.path();
}

// A source that ends before a segment does, replaced by a valid copy of its
// first 45 % since the segments were marked, or cut off at 45 % of its bytes
// while its container states the whole length: each mode counts the segment
// as an error and names it with its output's length, read back here; both
// outputs stay, the short one holding every picture up to the source's end.
TEST_F(CutRun, ASegmentWhoseSourceEndsEarlyIsAnError)
{
  TWatchdog Dog(600s, "source ending early");
  TFixtureFolder Folder;
  TFixtureRecipe Whole = LongRecipe(); // a key frame every 2 s
  Whole.Name = "whole";
  Whole.Seconds = 8.0;
  TFixtureRecipe IndexFirst = Whole; // its index states every picture
  IndexFirst.Name = "indexfirst";
  IndexFirst.FormatOptions = {{"movflags", "faststart"}};
  TFixtureRecipe Mkv = Whole;
  Mkv.Name = "whole";
  Mkv.Format = "matroska";
  Mkv.Extension = "mkv";
  enum class TEnd { Replaced, CutOff };
  struct TCase {
    TCutMode Mode;
    const TFixtureRecipe& Source;
    TEnd End;
    int First; // the short output's first picture
  };
  const TCase Cases[] = {
      {cmSmart, Whole, TEnd::Replaced, 25},    {cmKeyFrame, Whole, TEnd::Replaced, 0},
      {cmRecode, Whole, TEnd::Replaced, 25},   {cmMp3, Whole, TEnd::Replaced, -1},
      {cmKeyFrame, Mkv, TEnd::Replaced, 0},    {cmKeyFrame, IndexFirst, TEnd::CutOff, 0},
      {cmRecode, IndexFirst, TEnd::CutOff, 25}, {cmKeyFrame, Mkv, TEnd::CutOff, 0},
  };
  const std::string Said = "Segment 2 ended early, as its source ends sooner: its output lasts ";
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(int(C.Mode)) + " " + C.Source.FileName() +
                 (C.End == TEnd::Replaced ? ", replaced" : ", cut off"));
    for (const auto& F : Outputs())
      fs::remove(F);
    const fs::path File = Folder.Write(C.Source, "source." + C.Source.Extension);
    if (C.End == TEnd::CutOff)
      fs::resize_file(File, fs::file_size(File) * 45 / 100);
    const TCutRequest R = Request(File, C.Mode, {{Ms(200), Ms(1200)}, {Ms(1000), Ms(5400)}});
    if (C.End == TEnd::Replaced) {
      TFixtureRecipe Short = C.Source;
      Short.Seconds = 3.6;
      const fs::path Copy = Folder.Write(Short, "short." + C.Source.Extension);
      fs::copy_file(Copy, File, fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(Run(R));
    EXPECT_EQ(Runner.ErrorCount(), 1);
    EXPECT_EQ(View.Completion.rfind("Task has been completed (1 Error) " + Said, 0), 0u) << View.Completion;
    const size_t At = View.Completion.find(Said);
    const size_t Of = View.Completion.rfind(" s of ");
    ASSERT_NE(At, std::string::npos);
    ASSERT_NE(Of, std::string::npos);
    EXPECT_EQ(View.Completion.substr(Of), " s of 4.40 s.");
    const double ShownLength = std::stod(View.Completion.substr(At + Said.size(), Of - At - Said.size()));
    const std::string FirstOutput = Runner.FirstOutput();
    Runner.CancelClick(); // "Ok"
    const auto Files = Outputs();
    ASSERT_EQ(Files.size(), 2u);
    const fs::path Cut = Files[0].string() == FirstOutput ? Files[1] : Files[0];
    const TFixtureReadBack B = ReadFixture(Cut);
    if (C.Mode == cmMp3) {
      ASSERT_GT(B.SampleRate, 0);
      const double Seconds = double(B.AudioSamples) / B.SampleRate;
      EXPECT_NEAR(Seconds, 2.6, 2 * 1152.0 / B.SampleRate);
      EXPECT_NEAR(ShownLength, Seconds, 2 * 1152.0 / B.SampleRate);
      continue;
    }
    ASSERT_FALSE(B.Frames.empty());
    // From the first picture's start to the last one's end, by their numbers.
    EXPECT_NEAR(ShownLength, 0.04 * (B.Frames.back() - B.Frames.front() + 1), 0.04) << Shown(B.Frames);
    if (C.End == TEnd::Replaced) {
      ExpectContiguous(B, C.First, 89, 0);
    } else {
      // The B-frames stored after the last picture that was cut off are
      // missing from the source itself: nothing else is.
      EXPECT_EQ(B.Frames.front(), C.First);
      EXPECT_TRUE(std::is_sorted(B.Frames.begin(), B.Frames.end()));
      EXPECT_EQ(std::adjacent_find(B.Frames.begin(), B.Frames.end()), B.Frames.end());
      EXPECT_GE(B.Frames.size(), size_t(B.Frames.back() - C.First + 1 - 4)) << Shown(B.Frames);
      EXPECT_LT(B.Frames.back(), 134);
    }
  }
}

TEST_F(CutRun, OpenFolderSelectsTheFirstOutput)
{
  TWatchdog Dog(120s, "open folder");
  ASSERT_TRUE(Run(Request(LongMp4, cmKeyFrame, {{Ms(2000), Ms(3000)}, {Ms(4000), Ms(5000)}})));
  Runner.PauseClick();
  EXPECT_EQ(View.Shown.first, Runner.FirstOutput());
  EXPECT_EQ(View.Shown.second, Out.Path().string());
  fs::remove(Runner.FirstOutput());
  Runner.PauseClick();
  EXPECT_EQ(View.Shown.first, "");
}

} // namespace

// Cuts of sources with a variable frame rate, as phones and screen
// recorders write them (pictures 40 ms apart, every fifth step 27 ms), read
// back picture by picture: which pictures, and when.
#include "CutJobs.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int64_t Ms(int64_t M) { return M * 1000; }

// Every number, not only the first 32.
std::string Listed(const std::vector<int>& Frames)
{
  std::string Text;
  for (int F : Frames)
    Text += (Text.empty() ? "" : " ") + std::to_string(F);
  return Text;
}

// Every picture's time in ms: steps of 40, 40, 40, 40 and 27 ms.
std::vector<int64_t> PhoneTimes(int64_t UpToMs)
{
  std::vector<int64_t> Times;
  for (int64_t T = 0, I = 0; T < UpToMs; T += (I++ % 5 == 4) ? 27 : 40)
    Times.push_back(T);
  return Times;
}

// 12 s with B-frames, a key frame every 50 pictures, AAC; times on a
// 1/1000 time base.
TFixtureRecipe PhoneRecipe(const std::string& Format, const std::string& Extension)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "phone";
  R.Format = Format;
  R.Extension = Extension;
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.PictureTimesMs = PhoneTimes(12000);
  R.Gop = 50;
  R.VideoOptions.push_back({"x264-params", "scenecut=0"});
  if (Format == "mp4")
    R.FormatOptions = {{"video_track_timescale", "1000"}};
  return R;
}

const std::vector<int64_t> Times = PhoneTimes(12000);

// The output holds the pictures First, First + 1, ... in order, at least
// up to Last and at most Extra past it, each once; each one at its source
// time less the cut's start Start (ms), within half a millisecond and Slack
// (ms) for a container that moves all its streams alike, and every one
// after the first exactly as far from the one before it as in the source,
// within a millisecond.
void ExpectSourceTimes(const TFixtureReadBack& B, int First, int Last, int Extra, int64_t Start, double Slack)
{
  ASSERT_FALSE(B.Frames.empty());
  ASSERT_EQ(B.FrameTimes.size(), B.Frames.size());
  EXPECT_EQ(B.DecodeErrors, 0);
  const int Back = B.Frames.back();
  EXPECT_TRUE(Back >= Last && Back <= Last + Extra && B.Frames == FrameRange(Back - First + 1, First))
      << Listed(B.Frames);
  ASSERT_TRUE(B.Frames[0] >= 0 && size_t(B.Frames[0]) < Times.size()) << Listed(B.Frames);
  EXPECT_NEAR(B.FrameTimes[0] * 1000, double(Times[size_t(B.Frames[0])] - Start), Slack + 0.5)
      << "picture " << B.Frames[0];
  for (size_t I = 1; I < B.Frames.size(); ++I) {
    const int P = B.Frames[I], Q = B.Frames[I - 1];
    if (P < 0 || Q < 0 || size_t(P) >= Times.size() || size_t(Q) >= Times.size())
      continue;
    const double Step = (B.FrameTimes[I] - B.FrameTimes[I - 1]) * 1000;
    if (std::fabs(Step - double(Times[size_t(P)] - Times[size_t(Q)])) > 1.001) {
      ADD_FAILURE() << "picture " << P << " comes " << Step << " ms after picture " << Q << ", in the source "
                    << Times[size_t(P)] - Times[size_t(Q)] << " ms";
      break;
    }
  }
}

// The index of the first picture at or after Ms.
int PictureAt(int64_t M)
{
  int I = 0;
  while (size_t(I) < Times.size() && Times[size_t(I)] < M)
    ++I;
  return I;
}

class CutVariableRate : public TCutRunTest {
protected:
  TCutRequest Request(const fs::path& File, TCutMode Mode, std::vector<TCutRow> Rows, const std::string& Ext = ".mp4")
  {
    TCutRequest R = CutRequestFor(File, Mode, std::move(Rows), Out.Path(), Work.Path());
    R.Fields.Extension = Ext;
    return R;
  }

  TCutNaming Naming{[](const std::string& Folder, const std::string&, const std::string& Ext,
                        std::vector<std::string>& Used) {
                       Used.push_back(Folder + "/cut" + std::to_string(Used.size()) + Ext);
                       return Used.back();
                     },
                     [](int, const std::string& Suffix) { return "000001" + Suffix; },
                     [](const std::string&) { return false; }};
  TFixtureFolder Folder;
};

// The exact cut's head keeps the source's times and meets the copied rest:
// no picture twice or lost at the seam, each one at its source time less
// the cut's start.
TEST_F(CutVariableRate, TheExactCutsHeadKeepsEveryPictureAtItsTime)
{
  TWatchdog Dog(600s, "variable rate exact cuts");
  const int Last = int(Times.size()) - 1;
  for (const TFixtureRecipe& Source : {PhoneRecipe("mp4", "mp4"), PhoneRecipe("matroska", "mkv")}) {
    SCOPED_TRACE(Source.FileName());
    const fs::path File = Folder.Write(Source);
    // A join of head and copy starts with the head's sound, which its
    // encoder primes with up to one packet (21 ms) before the pictures:
    // both move by it alike.
    const double Priming = 1024.0 / 48;
    const struct {
      int64_t Start, End;
      int First, Last;
      int Extra; // pictures a copied end may run on by
      double Slack;
    } Cases[] = {
        {4400, 7400, PictureAt(4400), PictureAt(7400) - 1, 3, Priming}, // head to the key frame 150, then a copy
        {1000, 2000, PictureAt(1000), PictureAt(2000) - 1, 0, 0},       // all re-encoded
        {9500, 12000, PictureAt(9500), Last, 0, Priming},               // to the end: head to 300, then a copy
    };
    for (const auto& C : Cases) {
      SCOPED_TRACE(::testing::Message() << C.Start << "-" << C.End << " ms");
      const TCutRequest R = Request(File, cmSmart, {{Ms(C.Start), Ms(C.End)}});
      EXPECT_TRUE(R.Source.VariableFrameRate);
      ExpectSourceTimes(Cut(R), C.First, C.Last, C.Extra, C.Start, C.Slack);
    }
  }
}

// A re-encoding with the frame rate left at Auto keeps the source's times
// in every container that carries them; a frame rate that the user chose,
// and a container or codec that knows only a constant rate, convert.
TEST_F(CutVariableRate, AReencodingKeepsTheSourcesTimesUnlessARateIsChosen)
{
  TWatchdog Dog(600s, "variable rate re-encodings");
  const fs::path Mp4 = Folder.Write(PhoneRecipe("mp4", "mp4"));
  const fs::path Mkv = Folder.Write(PhoneRecipe("matroska", "mkv"));
  const int First = PictureAt(1000), Last = PictureAt(2000) - 1;
  // Where a container has no edit list, its writer moves every stream
  // alike by the encoders' delays, so that no decoding time is negative.
  const double Moved = 45;
  const struct {
    const char* Name;
    fs::path File;
    std::string Ext;
    std::string Rate;
    bool Kept;
    double Slack; // ms
  } Cases[] = {
      {"mp4", Mp4, ".mp4", "Auto", true, 0},     {"mkv to mp4", Mkv, ".mp4", "Auto", true, 0},
      {"mov", Mp4, ".mov", "Auto", true, 0},     {"mkv", Mkv, ".mkv", "Auto", true, Moved},
      {"webm", Mp4, ".webm", "Auto", true, Moved}, {"flv", Mp4, ".flv", "Auto", true, Moved},
      {"wmv", Mp4, ".wmv", "Auto", true, Moved}, {"chosen rate", Mp4, ".mp4", "25", false, 0},
      {"avi", Mp4, ".avi", "Auto", false, 0},    {"mpeg", Mp4, ".mpeg", "Auto", false, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCutRequest R = Request(C.File, cmRecode, {{Ms(1000), Ms(2000)}}, C.Ext);
    R.Fields.VideoFrameRate = C.Rate;
    // Bits enough for every codec to keep each picture's number legible.
    R.Fields.VideoBitRate = "1000";
    const TFixtureReadBack B = Cut(R);
    if (C.Kept) {
      ExpectSourceTimes(B, First, Last, 0, 1000, C.Slack);
      continue;
    }
    // A constant rate: every picture on one grid (AVI leaves a step empty
    // where no picture falls).
    ASSERT_GT(B.FrameTimes.size(), 2u);
    // An MPEG program stream times only some of its pictures.
    std::vector<double> Known;
    for (double T : B.FrameTimes)
      if (std::isfinite(T))
        Known.push_back(T);
    ASSERT_GT(Known.size(), B.FrameTimes.size() / 2);
    double Grid = 1;
    for (size_t I = 1; I < Known.size(); ++I)
      Grid = std::min(Grid, Known[I] - Known[I - 1]);
    for (size_t I = 1; I < Known.size(); ++I) {
      const double Steps = (Known[I] - Known[0]) / Grid;
      EXPECT_NEAR(Steps, std::round(Steps), 0.05) << Known[I] << " s lies off the grid";
    }
    if (C.Rate == "25") {
      EXPECT_NEAR(Grid, 0.04, 0.001);
    }
  }
}

// Four segments re-encoded into one: each segment's pictures once, at
// their source steps, and each segment right after the one before it.
TEST_F(CutVariableRate, SegmentsReencodedIntoOneKeepTheirTimes)
{
  TWatchdog Dog(600s, "variable rate into one");
  const fs::path File = Folder.Write(PhoneRecipe("mp4", "mp4"));
  const std::vector<TCutRow> Rows = {
      {Ms(1000), Ms(2000)}, {Ms(3000), Ms(4000)}, {Ms(5000), Ms(6000)}, {Ms(7000), Ms(8000)}};
  TCutRequest R = Request(File, cmRecode, Rows);
  R.InOne = true;
  const TFixtureReadBack B = Cut(R);
  std::vector<int> Expected;
  for (const TCutRow& Row : Rows)
    for (int P = PictureAt(Row.Start / 1000); P < PictureAt(Row.End / 1000); ++P)
      Expected.push_back(P);
  ASSERT_TRUE(B.Frames == Expected) << Listed(B.Frames);
  ASSERT_EQ(B.FrameTimes.size(), B.Frames.size());
  for (size_t I = 1; I < B.Frames.size(); ++I) {
    const int P = B.Frames[I], Q = B.Frames[I - 1];
    const double Step = (B.FrameTimes[I] - B.FrameTimes[I - 1]) * 1000;
    if (P == Q + 1) {
      EXPECT_NEAR(Step, double(Times[size_t(P)] - Times[size_t(Q)]), 1.001) << "picture " << P;
    } else {
      // A seam: the next segment begins once the last picture before it
      // has lasted its own length, its lead to its first picture on top.
      EXPECT_TRUE(Step > 0 && Step <= 2 * 40 + 1) << "picture " << P << " comes " << Step << " ms after " << Q;
    }
  }
}


// Which re-encodings keep the source's times and which convert to a
// constant rate: by the rate chosen, the container and the video codec.
TEST_F(CutVariableRate, TheTimingFollowsTheChosenRateTheContainerAndTheCodec)
{
  TCutSource Src;
  Src.FileName = "/v/phone.mp4";
  Src.FileDuration = Ms(12000);
  Src.FrameDuration = 33367;
  Src.FirstKeyFrame = 0;
  Src.FrameRate = {30000, 1001};
  Src.VideoTimeBase = {1, 90000};
  Src.VideoEncoder = "libx264";
  Src.AudioEncoder = "None";
  Src.Width = 160;
  Src.Height = 120;
  Src.Muxer = "mp4";
  Src.MuxerExtension = ".mp4";
  Src.VariableFrameRate = true;
  const std::string Kept = "-fps_mode vfr -enc_time_base 1:90000";
  const struct {
    const char* Name;
    std::string Ext, Codec, Rate;
    std::string Timing; // empty: none of its own
  } Recodes[] = {
      {"mp4", ".mp4", "Auto", "Auto", Kept},
      {"mkv", ".mkv", "Auto", "Auto", Kept},
      {"webm", ".webm", "Auto", "Auto", Kept},
      {"wmv", ".wmv", "Auto", "Auto", Kept},
      {"a rate chosen", ".mp4", "Auto", "30", ""},
      {"avi", ".avi", "Auto", "Auto", ""},
      {"mpeg", ".mpeg", "Auto", "Auto", ""},
      {"MPEG-2 video in Matroska", ".mkv", "mpeg2video", "Auto", ""},
      // MPEG-4 part 2 counts at most 65535 ticks a second.
      {"MPEG-4 part 2", ".mp4", "mpeg4", "Auto", "-fps_mode vfr -enc_time_base 1:1000"},
  };
  for (const auto& C : Recodes) {
    SCOPED_TRACE(C.Name);
    TSegmentJob Job;
    Job.Source = Src;
    Job.Row = {Ms(1000), Ms(2000)};
    Job.Mode = cmRecode;
    Job.Fields = {C.Ext, C.Codec, "Auto", C.Rate, "Auto", "Auto", "Auto", "Auto", "Auto"};
    Job.OutputFolder = "/out";
    Job.WorkFolder = "/w/";
    TCutRunLists Lists;
    const std::string Main = BuildSegmentCommands(Job, Lists, Naming).Main;
    EXPECT_EQ(Main.find("-fps_mode") == std::string::npos, C.Timing.empty()) << Main;
    if (!C.Timing.empty()) {
      EXPECT_NE(Main.find(C.Timing), std::string::npos) << Main;
    }
    EXPECT_EQ(Main.find("-r ") != std::string::npos, C.Rate != "Auto") << Main;
  }
  // The exact cut's head: in the copies' container, with the source's
  // encoder; AVI places pictures by their count.
  TCutSource Avi = Src;
  Avi.FileName = "/v/phone.avi";
  Avi.Muxer = "avi";
  Avi.MuxerExtension = ".avi";
  Avi.VideoEncoder = "mpeg4";
  // A constant rate's pictures lie on its grid: its head is timed as ever.
  TCutSource Constant = Src;
  Constant.VariableFrameRate = false;
  for (const TCutSource& Source : {Src, Avi, Constant}) {
    SCOPED_TRACE(Source.Muxer + (Source.VariableFrameRate ? " variable" : " constant"));
    TSegmentJob Job;
    Job.Source = Source;
    Job.Row = {Ms(1000), Ms(5000), Ms(2000), Ms(4000)};
    Job.Mode = cmSmart;
    Job.OutputFolder = "/out";
    Job.WorkFolder = "/w/";
    TCutRunLists Lists;
    const TSegmentCommands C = BuildSegmentCommands(Job, Lists, Naming);
    const bool Avi = Source.Muxer == "avi" || !Source.VariableFrameRate;
    EXPECT_EQ(C.Head.find(Kept) != std::string::npos, !Avi) << C.Head;
    EXPECT_EQ(C.Head.find("-r 29.97002997003") != std::string::npos, Avi) << C.Head;
    // A head that keeps the times starts at the cut's start, not on the
    // stated rate's grid.
    EXPECT_NE(C.Head.find(Avi ? "-ss 1.001" : "-ss 1 "), std::string::npos) << C.Head;
    ASSERT_TRUE(C.Deferred);
    EXPECT_EQ(C.Deferred->TailKeyFrame, Source.VariableFrameRate ? Ms(2000) : UnknownTime);
  }
}


// A variable frame rate is told from a constant one whose capture left
// pictures out, in both containers.
TEST_F(CutVariableRate, AVariableFrameRateIsToldFromDroppedPictures)
{
  for (const char* Format : {"mp4", "matroska"}) {
    SCOPED_TRACE(Format);
    const std::string Ext = std::string(Format) == "mp4" ? "mp4" : "mkv";
    TFixtureRecipe Phone = PhoneRecipe(Format, Ext);
    Phone.Seconds = 2;
    Phone.PictureTimesMs = PhoneTimes(2000);
    TFixtureRecipe Dropped = Phone;
    Dropped.Name = "dropped";
    Dropped.PictureTimesMs.clear();
    Dropped.DroppedPictures = {10, 11, 30};
    const fs::path P = Folder.Write(Phone), D = Folder.Write(Dropped);
    const int64_t Fd = Request(P, cmRecode, {{0, Ms(1000)}}).Source.FrameDuration;
    EXPECT_TRUE(PictureStepsVary(P.string(), Fd));
    EXPECT_FALSE(PictureStepsVary(D.string(), 40000));
  }
}

} // namespace

// The request the cutter window makes for a file: its facts read by the
// decoder, the rows' key frames found for the mode, every encoding field
// left to the program; and the check of a cut's pictures read back.
#pragma once

#include "CutRunner.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

inline TCutRequest CutRequestFor(const std::filesystem::path& File, TCutMode Mode, std::vector<TCutRow> Rows,
                                 const std::filesystem::path& OutFolder, const std::filesystem::path& WorkFolder)
{
  TZAVidivir D;
  EXPECT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  TCutRequest R;
  R.Source = ReadCutSource(D);
  R.Rows = std::move(Rows);
  FindRowKeyFrames(D, Mode, R.Rows);
  R.Mode = Mode;
  R.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
  R.OutputFolder = OutFolder.string();
  R.WorkFolder = WorkFolder.string() + "/";
  return R;
}

// A run's view that shows nothing and keeps the completion and the boxes' texts.
class TQuietView : public ICutRunView {
public:
  void ShowProgressPanel() override {}
  void HideProgressPanel() override {}
  void UpdateProgress(int, const std::string&, const std::string&, const std::string&) override {}
  void ShowCompletion(const std::string& Text) override { Completion = Text; }
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool) override {}
  bool AskCancel() override { return false; }
  void ShowError(const std::string& Text) override { Errors.push_back(Text); }
  void ShowWarning(const std::string& Text) override { Errors.push_back(Text); }
  void ShowInFolder(const std::string&, const std::string&) override {}

  std::string Completion;
  std::vector<std::string> Errors;
};

// Cut runs end to end: a runner with output and work folders of its own
// runs one request at a time; its outputs, or its one output read back.
class TCutRunTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadTestLibraries(EncoderLibs); }

  void SetUp() override
  {
    ASSERT_TRUE(Encoder.LoadLibraries(GetProgramFolder() + "LibAV")) << Encoder.LastErrMsg;
    std::filesystem::create_directories(Out.Path());
  }

  TCutRequest Request(const std::filesystem::path& File, TCutMode Mode, std::vector<TCutRow> Rows, bool InOne = false)
  {
    TCutRequest R = CutRequestFor(File, Mode, std::move(Rows), Out.Path(), Work.Path());
    R.InOne = InOne;
    return R;
  }

  // Runs the request to its end; its outputs in name order. Nothing may
  // stay behind in the work folder.
  std::vector<std::filesystem::path> CutAll(const TCutRequest& R)
  {
    namespace fs = std::filesystem;
    for (const auto& E : fs::directory_iterator(Out.Path()))
      fs::remove(E.path());
    View = {};
    if (!Runner.StartRun(R)) {
      ADD_FAILURE() << "the run did not start: " << ::testing::PrintToString(View.Errors);
      return {};
    }
    const bool Ended = WaitWithPumping(
        [&] { return Runner.State() == TCutRunner::TState::Completed || !Runner.Busy(); }, 240000);
    EXPECT_TRUE(Ended) << "the run did not end";
    EXPECT_EQ(View.Completion, "Task has been completed");
    Runner.CancelClick(); // "Ok"
    for (const auto& E : fs::directory_iterator(Work.Path()))
      ADD_FAILURE() << "left behind: " << E.path();
    std::vector<fs::path> Files;
    for (const auto& E : fs::directory_iterator(Out.Path()))
      Files.push_back(E.path());
    std::sort(Files.begin(), Files.end());
    return Files;
  }

  // Runs the request and reads back its one output.
  TFixtureReadBack Cut(const TCutRequest& R, std::filesystem::path* Output = nullptr)
  {
    const std::vector<std::filesystem::path> Files = CutAll(R);
    if (Files.size() != 1u) {
      ADD_FAILURE() << Files.size() << " outputs";
      return {};
    }
    if (Output)
      *Output = Files[0];
    return ReadFixture(Files[0]);
  }

  TTempDir Out;
  TTempDir Work;
  TRIZoraruv Encoder;
  TQuietView View;
  TCutRunner Runner{Encoder, View};
};

inline std::string Shown(const std::vector<int>& Frames) { return ::testing::PrintToString(Frames); }

// The range of an output (25 fps) that starts at index At: pictures First,
// First + 1, ... with nothing missing or repeated, at least up to Last and at
// most Extra pictures past it; every picture one frame after the one before
// it (the range's first one after the picture before the range too), within
// 1 ms or one tick of a coarser time base. The index after the range.
inline size_t ExpectContiguousRange(const TFixtureReadBack& B, size_t At, int First, int Last, int Extra,
                                    double Tick = 0.001)
{
  if (At >= B.Frames.size()) {
    ADD_FAILURE() << "no pictures from " << First << ": " << Shown(B.Frames);
    return At;
  }
  EXPECT_EQ(B.DecodeErrors, 0);
  EXPECT_EQ(B.Frames[At], First) << Shown(B.Frames);
  size_t End = At + 1;
  while (End < B.Frames.size() && B.Frames[End] == B.Frames[End - 1] + 1)
    ++End;
  const int Back = B.Frames[End - 1];
  EXPECT_GE(Back, Last) << "the range from " << First << " ends early: " << Shown(B.Frames);
  EXPECT_LE(Back, Last + Extra) << "the range from " << First << " runs on: " << Shown(B.Frames);
  if (B.FrameTimes.size() != B.Frames.size()) {
    ADD_FAILURE() << B.FrameTimes.size() << " times for " << B.Frames.size() << " pictures";
    return End;
  }
  // A program stream may leave its very last picture without a time, as
  // the sources here do; any other picture needs one.
  for (size_t I = At; I < End && I + 1 < B.Frames.size(); ++I)
    if (!std::isfinite(B.FrameTimes[I])) {
      ADD_FAILURE() << "picture " << B.Frames[I] << " has no time";
      break;
    }
  for (size_t I = std::max<size_t>(At, 1); I < End; ++I)
    if (std::fabs(B.FrameTimes[I] - B.FrameTimes[I - 1] - 0.04) > std::max(Tick, 0.001) + 1e-9) {
      ADD_FAILURE() << "picture " << B.Frames[I] << " comes " << B.FrameTimes[I] - B.FrameTimes[I - 1]
                    << " s after picture " << B.Frames[I - 1];
      break;
    }
  return End;
}

// The whole output is one such range.
inline void ExpectContiguous(const TFixtureReadBack& B, int First, int Last, int Extra, double Tick = 0.001)
{
  const size_t End = ExpectContiguousRange(B, 0, First, Last, Extra, Tick);
  if (End < B.Frames.size())
    ADD_FAILURE() << "a break after picture " << B.Frames[End - 1] << ": " << Shown(B.Frames);
}

// The display matrix of File's video stream as a rotation in degrees; NaN
// without one.
inline double StreamRotation(const std::filesystem::path& File)
{
  TZAVidivir D;
  if (!D.LoadFile(File.string()))
    return std::nan("");
  const AVStream* St = D.FormatContext()->streams[D.FirstVideoStreamIndex()];
  const AVPacketSideData* Sd = ff::av_packet_side_data_get(St->codecpar->coded_side_data,
                                                           St->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  return Sd ? ff::av_display_rotation_get(reinterpret_cast<const int32_t*>(Sd->data)) : std::nan("");
}

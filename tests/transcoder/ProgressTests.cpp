/*
 * Checks what ReportProgress passes to the task's callback, its progress file and the log, using
 * tasks whose output streams are laid out by hand, with no media involved. TProgressTask builds
 * such a task and stores the latest callback values in a TReport. The media position and the clock
 * are both passed in as microseconds, so reporting periods and rates are tested without waiting.
 * The libraries are loaded before a task is built.
 */
#include "Progress.h"

#include "EncoderStage.h"
#include "FFApi.h"
#include "FFmpegTask.h"
#include "FilterGraph.h"
#include "LogCollector.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

namespace {

// Holds the values of the latest callback; Calls is the one field carried over from report to
// report.
struct TReport {
  int Calls = 0;
  int FileIndex = 0, Frame = 0, FPS = 0;
  float Quality = 0, BitRate = 0;
  int64_t TotalSize = 0, Current = 0, Total = 0;
};

// A task with one output file whose streams the test lays out.
struct TProgressTask {
  TFFmpeg Task;
  // Not owned: the file belongs to Task.OutputFiles.
  OutputFile* Of;
  // Owns the filters, to which the streams hold plain pointers.
  std::vector<std::unique_ptr<OutputFilter>> Filters;
  TReport R;

  explicit TProgressTask(bool WithCallback = true)
  {
    auto F = std::make_unique<OutputFile>();
    Of = F.get();
    Task.OutputFiles.push_back(std::move(F));
    // Matches the single output file, so the first report is not held back.
    Task.OutputsDumped = 1;
    if (WithCallback)
      Task.OnProgressCallback = [this](TCustomFFmpeg*, int FI, int Fr, int Fps, float Q, float BR, int64_t TS,
                                       int64_t CD, int64_t TD) {
        // The callback captures this, so the object has to stay where it was built.
        R = TReport{R.Calls + 1, FI, Fr, Fps, Q, BR, TS, CD, TD};
      };
  }
  // Encoded streams are fed by a filter and have an encoder.
  OutputStream* AddVideo(bool Encoded, uint64_t Packets = 0, int Quality = 0)
  {
    auto Ost = std::make_unique<OutputStream>();
    Ost->type = AVMEDIA_TYPE_VIDEO;
    Ost->file = Of;
    // Taken before the stream is added, so it equals the stream's position in the file.
    Ost->index = static_cast<int>(Of->streams.size());
    if (Encoded) {
      Filters.push_back(std::make_unique<OutputFilter>());
      Ost->filter = Filters.back().get();
      Ost->enc = std::make_unique<EncoderStage>();
      Ost->packets_written = Packets;
      // In FFmpeg's lambda units, 118 to one quantizer step: 118 is reported as 1.0 and 236 as
      // 2.0.
      Ost->quality = Quality;
    }
    Of->streams.push_back(std::move(Ost));
    // The vector holds pointers, so the returned stream stays valid when more are added.
    return Of->streams.back().get();
  }
};

std::string ReadFile(const std::filesystem::path& P)
{
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

} // namespace

TEST(Progress, StreamCopyReportsNoFramesAndItsSize)
{
  LoadTestLibraries();
  TProgressTask P;
  P.AddVideo(false);
  P.Of->last_filesize = 250000;
  P.Task.TotalDuration = 5000000;
  ReportProgress(&P.Task, false, 2000000, 3000000, 0);
  ASSERT_EQ(P.R.Calls, 1);
  EXPECT_EQ(P.R.FileIndex, -1);
  EXPECT_EQ(P.R.Frame, -1);
  EXPECT_EQ(P.R.FPS, -1);
  EXPECT_FLOAT_EQ(P.R.Quality, -1);
  // 2,000,000 bits over 2 s make 1000 kbit/s. The divisor is the media position, not the clock,
  // which stands at 3 s.
  EXPECT_FLOAT_EQ(P.R.BitRate, 1000); // 250000 bytes in 2 s
  EXPECT_EQ(P.R.TotalSize, 250000);
  EXPECT_EQ(P.R.Current, 2000000);
  EXPECT_EQ(P.R.Total, 5000000);
  // Within the statistics period nothing more is reported.
  ReportProgress(&P.Task, false, 2100000, 3100000, 0);
  EXPECT_EQ(P.R.Calls, 1);
  ReportProgress(&P.Task, false, AV_NOPTS_VALUE, 3600000, 0);
  // The clock is now 0.6 s past the first report, where 0.1 s was too soon. With no position
  // known, the time is given as 0 and the bit rate as -1.
  EXPECT_EQ(P.R.Calls, 2);
  EXPECT_EQ(P.R.Current, 0);
  EXPECT_FLOAT_EQ(P.R.BitRate, -1);
}

TEST(Progress, FirstReportWaitsForEveryOutputHeader)
{
  LoadTestLibraries();
  TProgressTask P;
  P.AddVideo(false);
  P.Task.OutputsDumped = 0;
  // Seven seconds pass between these two calls, so time alone does not release the first report.
  ReportProgress(&P.Task, false, 1000000, 2000000, 0);
  ReportProgress(&P.Task, false, 1000000, 9000000, 0);
  EXPECT_EQ(P.R.Calls, 0);
  P.Task.OutputsDumped = 1;
  ReportProgress(&P.Task, false, 1000000, 9100000, 0);
  EXPECT_EQ(P.R.Calls, 1);
  // The last report comes regardless.
  ReportProgress(&P.Task, true, 1000000, 9200000, 0);
  // Just 0.1 s after the previous report, which would be too soon for an ordinary one.
  EXPECT_EQ(P.R.Calls, 2);
}

TEST(Progress, FramesAndRoundedRate)
{
  LoadTestLibraries();
  struct TCase {
    uint64_t Packets;
    int64_t Elapsed; // microseconds
    int Frame;
    int FPS;
  };
  const TCase Cases[] = {
      {5, 2000000, 5, 2},   // 2.5 rounds to even
      {7, 2000000, 7, 4},   // 3.5 rounds to even
      {9, 2000000, 9, 4},   // 4.5 rounds to even
      {10, 500000, 10, 0},  // within the first second
      {0, 2000000, 0, -1},  // nothing written yet: passed over
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Packets);
    TProgressTask P;
    P.AddVideo(true, C.Packets, 236);
    // Passed as the last report, so a single call is enough to get values whatever the elapsed
    // time.
    ReportProgress(&P.Task, true, 1000000, C.Elapsed, 0);
    EXPECT_EQ(P.R.Frame, C.Frame);
    EXPECT_EQ(P.R.FPS, C.FPS);
    EXPECT_FLOAT_EQ(P.R.Quality, 2.0f);
  }
}

TEST(Progress, ProgressFileBlocksAndNegativeCopiedTimestamps)
{
  LoadTestLibraries();
  TTempDir Dir;
  const auto Path = Dir / "progress.txt";
  TLogCollector Lines;
  TLogCapture Capture(Lines);
  TProgressTask P;
  P.AddVideo(true, 12, 118);
  // More than 32 bits can hold, so a size narrowed on its way to the file would show.
  P.Of->last_filesize = 5000000000LL;
  P.Task.CopyTs = 1;
  AVIOContext* Io = nullptr;
  ASSERT_GE(ff::avio_open(&Io, Path.c_str(), AVIO_FLAG_WRITE), 0);
  // Hands the open file to the task, which closes it with the last report.
  P.Task.ProgressAVIO.reset(Io);

  ReportProgress(&P.Task, false, -1234567, 2000000, 0);
  // The file is still open for writing here, so the block is found only if the report flushed it.
  std::string Text = ReadFile(Path);
  EXPECT_NE(Text.find("frame=12\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("out_time_us=-1234567\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("out_time=-00:00:01.234567\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("total_size=5000000000\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("stream_0_0_q=1.0\n"), std::string::npos) << Text;
  // "progress=continue" and its line end are 18 characters; the closing form below has 13.
  EXPECT_EQ(Text.substr(Text.size() - 18), "progress=continue\n");
  EXPECT_EQ(P.R.Current, -1234567);

  ReportProgress(&P.Task, true, -1234567, 2600000, 0);
  EXPECT_FALSE(P.Task.ProgressAVIO); // closed
  Text = ReadFile(Path);
  EXPECT_EQ(Text.substr(Text.size() - 13), "progress=end\n");
  // The log line shows milliseconds, cut and not rounded: -1.234567 s appears as -00:00:01.234,
  // where the file has all six digits.
  bool LineSeen = false;
  for (const auto& L : Lines.Texts())
    if (L.find("size=") != std::string::npos && L.find("time=-00:00:01.234 ") != std::string::npos)
      LineSeen = true;
  EXPECT_TRUE(LineSeen);
}

TEST(Progress, CopiedTimestampsStartAtTheFirstPositiveOne)
{
  LoadTestLibraries();
  TProgressTask P;
  P.AddVideo(false);
  P.Task.CopyTs = 1;
  // With CopyTs set, the first positive position becomes the origin: 10 s is reported as 0, and
  // 12.5 s below as 2.5 s.
  ReportProgress(&P.Task, false, 10000000, 2000000, 0);
  EXPECT_EQ(P.R.Current, 0);
  ReportProgress(&P.Task, false, 12500000, 3000000, 0);
  EXPECT_EQ(P.R.Current, 2500000);
}

TEST(Progress, StatusLineIsCutAndLoggedOnlyAtTheEndWithACallback)
{
  LoadTestLibraries();
  TLogCollector Lines;
  TLogCapture Capture(Lines);
  TProgressTask P;
  P.AddVideo(true, 30, 118);
  // Brings the task to 61 encoded streams, enough to make the status line longer than its limit.
  for (int I = 0; I < 60; ++I)
    P.AddVideo(true, 30, 118);
  ReportProgress(&P.Task, false, 1000000, 2000000, 0);
  EXPECT_FALSE(Lines.Contains("frame="));
  // The earlier report went to the callback alone; the last one is logged as well.
  ReportProgress(&P.Task, true, 1000000, 3000000, 0);
  std::string Status;
  for (const auto& L : Lines.Texts())
    if (L.find("frame=") != std::string::npos)
      Status = L;
  ASSERT_FALSE(Status.empty());
  // The log line may carry the level before the text.
  const size_t At = Status.find("frame=   30 fps= 10 q=1.0 L");
  // 30 frames in 3 s give the 10 fps, and quality 118 the q of 1.0.
  ASSERT_NE(At, std::string::npos) << Status;
  // Counted from the start of the status text, so a level prefix does not affect the limit.
  EXPECT_EQ(Status.size() - At, 255u) << Status;

  // Without a callback the line comes with every report.
  TProgressTask Q(false);
  Q.AddVideo(false);
  TLogCollector More;
  TLogCapture Capture2(More);
  ReportProgress(&Q.Task, false, 1000000, 2000000, 0);
  bool Seen = false;
  for (const auto& L : More.Texts())
    if (L.find("size=N/A") == 0 || L.find("size=") != std::string::npos)
      Seen = true;
  EXPECT_TRUE(Seen);
}

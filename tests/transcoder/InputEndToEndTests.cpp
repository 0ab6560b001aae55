// Inputs opened and read through the encoder component: argument strings as
// the program writes them, on generated media.
#include "FFApi.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Double quotes keep a path with spaces one argument when it is pasted into an argument string. A
// quote inside the path itself is not escaped.
std::string Quoted(const fs::path& P)
{
  return "\"" + P.string() + "\"";
}

// Runs every task of E in the background until the final notice; the
// terminate record of task 0.
TTerminateInfo RunAll(TCustomEncoder& E)
{
  std::atomic<bool> Final{false};
  // Keeps its default values if task 0 sends no record, so a caller that expects Finished or
  // Exception to be set fails on its own check.
  TTerminateInfo First;
  bool Got = false;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
    // Only the first record for index 0 is kept. Index -1 belongs to no task: it is the final
    // notice that ends the wait below.
    if (I.TaskIndex == 0 && !Got) {
      First = I;
      Got = true;
    }
    if (I.TaskIndex == -1)
      Final = true;
  };
  E.StartTask(1);
  // The wait pumps while it polls, for at most 60 s. A time-out marks the test as failed but does
  // not leave the function.
  EXPECT_TRUE(WaitWithPumping([&] { return Final.load(); }, 60000));
  // The handler refers to locals of this function while E lives on in the caller, so it has to be
  // detached before returning.
  E.OnTerminate = nullptr;
  return First;
}

struct TPacketTimes {
  // Indexed by stream number, in the order the packets are read from the file.
  std::vector<int64_t> Dts[2]; // microseconds, per stream
};

// The decoding timestamps of the first two streams of File.
TPacketTimes ReadPacketTimes(const fs::path& File)
{
  TPacketTimes R;
  AVFormatContext* Ic = nullptr;
  EXPECT_EQ(ff::avformat_open_input(&Ic, File.c_str(), nullptr, nullptr), 0);
  // EXPECT_EQ does not stop the function, so a failed open has to be caught here; the caller then
  // gets two empty lists.
  if (!Ic)
    return R;
  TInputContext Owner(Ic);
  ff::avformat_find_stream_info(Ic, nullptr);
  TPacketPtr Pkt(ff::av_packet_alloc());
  while (ff::av_read_frame(Ic, Pkt.get()) >= 0) {
    const int I = Pkt->stream_index;
    // Packets without a DTS are left out rather than stored as a huge negative number. Rescaling
    // to microseconds makes the lists independent of the container's time base: 40 in units of
    // 1/1000 s becomes 40000.
    if (I < 2 && Pkt->dts != AV_NOPTS_VALUE)
      R.Dts[I].push_back(ff::av_rescale_q(Pkt->dts, Ic->streams[I]->time_base, AVRational{1, 1000000}));
    // The same packet is used for every read, so its data must be released before the next one.
    ff::av_packet_unref(Pkt.get());
  }
  return R;
}

// The libraries are loaded once for the suite, while each test gets its own object and with it its
// own Fixtures member.
class InputEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadTestLibraries(); }

  // H.264 with B-frames and AAC in MP4 with a keyframe every 0.4 s.
  fs::path Source(double Seconds = 2.0)
  {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Gop = 10;
    R.Seconds = Seconds;
    // The length in tenths of a second goes into the name, src20 for 2.0 and src150 for 15.0, so
    // sources of different length in one folder do not replace each other.
    R.Name = "src" + std::to_string(int(Seconds * 10));
    const fs::path P = Fixtures / R.FileName();
    // A second call with the same length within a test reuses the file, as the loop over the cases
    // in the stream loop test does.
    if (!fs::exists(P))
      Fixtures.Write(R);
    return P;
  }

  TFixtureFolder Fixtures;
};

TEST_F(InputEndToEnd, AccurateSeekSetsOffsetAndExpectedLength)
{
  TWatchdog Dog(120s, "seek facts");
  const fs::path In = Source(15.0);
  // Read from the file itself, because the expected offset and remaining length depend on what the
  // container reports. The block closes this probe before the encoder opens the file.
  int64_t Duration, StartTime;
  {
    AVFormatContext* Ic = nullptr;
    ASSERT_EQ(ff::avformat_open_input(&Ic, In.c_str(), nullptr, nullptr), 0);
    TInputContext Owner(Ic);
    ASSERT_GE(ff::avformat_find_stream_info(Ic, nullptr), 0);
    Duration = Ic->duration;
    StartTime = Ic->start_time == AV_NOPTS_VALUE ? 0 : Ic->start_time;
  }
  TRIZoraruv E;
  ASSERT_EQ(E.AddTask("-ss 12.5 -accurate_seek -i " + Quoted(In) + " -map 0:v -codec copy " +
                      Quoted(Fixtures / "tail.mkv")),
            0)
      << E.LastErrMsg;
  TCustomFFmpeg* T = E.Tasks(0);
  ASSERT_EQ(T->InputFiles.size(), 1u);
  InputFile* F = T->InputFiles[0].get();
  EXPECT_EQ(F->start_time, 12500000);
  // The offset takes away both the seek target and the file's own start time, so that the
  // requested position lands on zero.
  EXPECT_EQ(F->ts_offset, -(12500000 + StartTime));
  // What is left after the seek, about 2.5 s of the 15 s, not the length of the whole file.
  EXPECT_EQ(T->InputDuration, Duration - 12500000);
  // Only what an output uses is read.
  ASSERT_EQ(F->streams.size(), 2u);
  // Only 0:v is mapped, so the video stream is kept and the audio stream is marked as discarded,
  // both in the record and in the demuxer's own stream.
  EXPECT_EQ(F->streams[0]->discard, 0);
  EXPECT_EQ(F->streams[1]->discard, 1);
  EXPECT_EQ(F->streams[1]->st->discard, AVDISCARD_ALL);

  // The seek went to the last keyframe at or before the target.
  const TTerminateInfo Info = RunAll(E);
  EXPECT_TRUE(Info.Finished) << Info.ExceptionMsg;
  const TFixtureReadBack Back = ReadFixture(Fixtures / "tail.mkv");
  ASSERT_FALSE(Back.Frames.empty());
  // The target of 12.5 s falls between frames 312 and 313. Keyframes come every 10 frames, so the
  // copy has to begin at 310, even with -accurate_seek. The last frame is 374 because 15 s hold
  // 375 frames counted from zero.
  EXPECT_EQ(Back.Frames.front(), 310); // 12.4 s at 25 frames per second
  EXPECT_EQ(Back.Frames.back(), 374);
}

TEST_F(InputEndToEnd, RefusedOpeningsAndLimits)
{
  TWatchdog Dog(120s, "refused openings");
  const fs::path In = Source();
  const std::string Out = " -codec copy " + Quoted(Fixtures / "o.mkv");
  struct TCase {
    std::string Args;
    int Code; // 0: accepted
    std::string Logged;
  };
  // Nothing is run here: each outcome is decided while AddTask opens the files, so limits beyond
  // the end of the 2 s source do not matter.
  const TCase Cases[] = {
      {"-ss 10 -to 5 -i " + Quoted(In) + Out, AVERROR(EINVAL), "-to value smaller than -ss; aborting."},
      {"-t 3 -to 5 -i " + Quoted(In) + Out, 0, "-t and -to cannot be used together; using -t."},
      {"-sseof 1 -i " + Quoted(In) + Out, AVERROR(EINVAL), "-sseof value must be negative; aborting"},
      {"-f nosuch -i " + Quoted(In) + Out, AVERROR(EINVAL), "Unknown input format: 'nosuch'"},
      {"-i " + Quoted(Fixtures / "missing.mp4") + Out, AVERROR(ENOENT),
       "Error opening input: No such file or directory"},
      // A map names the disabled stream: the map itself refuses it.
      {"-vn -i " + Quoted(In) + " -map 0:v" + Out, AVERROR(EINVAL), "Stream map '0:v' matches disabled streams."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    // A new encoder and a new log for each case keep the task count and the collected lines from
    // carrying over.
    TRIZoraruv E;
    TLogCollector Lines;
    TLogCapture Capture(Lines, llVerbose);
    const int Ret = E.AddTask(C.Args);
    if (C.Code == 0) {
      EXPECT_EQ(Ret, 0) << E.LastErrMsg;
    } else {
      EXPECT_EQ(Ret, C.Code) << E.LastErrMsg;
      // A refused task must not stay behind in the list.
      EXPECT_EQ(E.TaskCount(), 0);
    }
    EXPECT_TRUE(Lines.Contains(C.Logged)) << C.Logged;
    if (C.Code == 0) {
      // The accepted case has -t 3 and -to 5. The value 3000000 shows that -t won; -to would have
      // given 5000000.
      EXPECT_EQ(E.Tasks(0)->InputFiles[0]->recording_time, 3000000);
    }
  }
}

TEST_F(InputEndToEnd, AFilterGraphCannotDecodeADisabledStream)
{
  TWatchdog Dog(60s, "disabled stream in a graph");
  TRIZoraruv E;
  TLogCollector Lines;
  TLogCapture Capture(Lines, llVerbose);
  // Here the only user of the disabled video is the graph, since -map names the graph's output
  // [v]. The refusal therefore has to come from connecting the graph and not from the map check.
  const int Ret = E.AddTask("-vn -i " + Quoted(Source()) + " -filter_complex [0:v]null[v] -map [v] -c:v mpeg4 " +
                            Quoted(Fixtures / "f.mkv"));
  EXPECT_EQ(Ret, AVERROR(EINVAL));
  EXPECT_TRUE(Lines.Contains("Cannot decode a disabled input stream"));
  EXPECT_EQ(E.TaskCount(), 0);
}

TEST_F(InputEndToEnd, ConcatListOpensWithoutUnusedOptions)
{
  TWatchdog Dog(120s, "concat list");
  const fs::path In = Source();
  const fs::path List = Fixtures / "list.txt";
  {
    std::ofstream L(List);
    // The same file is listed twice. Its path may be absolute, which the concat demuxer accepts
    // only with -safe 0. Leaving the block closes the list, so its text is on disk before the task
    // opens it.
    L << "file '" << In.string() << "'\nfile '" << In.string() << "'\n";
  }
  TRIZoraruv E;
  TLogCollector Lines;
  TLogCapture Capture(Lines, llVerbose);
  ASSERT_EQ(E.AddTask("-f concat -safe 0 -i " + Quoted(List) + " -codec copy " + Quoted(Fixtures / "joined.mkv")), 0)
      << E.LastErrMsg;
  // Both texts would be complaints about leftover options: -safe belongs to the demuxer and must
  // count as used.
  EXPECT_FALSE(Lines.Contains("not used for any stream"));
  EXPECT_FALSE(Lines.Contains("was not recognized"));
  const TTerminateInfo Info = RunAll(E);
  EXPECT_TRUE(Info.Finished) << Info.ExceptionMsg;
  const TFixtureReadBack Back = ReadFixture(Fixtures / "joined.mkv");
  // Two passes of 2 s at 25 frames per second.
  EXPECT_EQ(Back.Frames.size(), 100u);
}

TEST_F(InputEndToEnd, CodecTagsAreStored)
{
  TWatchdog Dog(60s, "codec tags");
  const fs::path In = Source();
  // A tag can be given as four characters or as a number, and both forms must reach the codec
  // parameters.
  for (const char* Tag : {"hvc1", "0x31637661"}) {
    SCOPED_TRACE(Tag);
    TRIZoraruv E;
    ASSERT_EQ(E.AddTask(std::string("-tag:v ") + Tag + " -i " + Quoted(In) + " -codec copy " +
                        Quoted(Fixtures / "tagged.mkv")),
              0)
        << E.LastErrMsg;
    // MKTAG puts the first character into the lowest byte, so hvc1 becomes 0x31637668. The numeric
    // form is expected back unchanged.
    const uint32_t Expected = std::string(Tag) == "hvc1" ? MKTAG('h', 'v', 'c', '1') : 0x31637661u;
    EXPECT_EQ(E.Tasks(0)->InputFiles[0]->streams[0]->st->codecpar->codec_tag, Expected);
    // The audio stream keeps its own.
    EXPECT_EQ(E.Tasks(0)->InputFiles[0]->streams[1]->st->codecpar->codec_tag, MKTAG('m', 'p', '4', 'a'));
  }
}

TEST_F(InputEndToEnd, StreamLoopGivesThreePassesWithRisingTimestamps)
{
  TWatchdog Dog(180s, "stream loop");
  struct TCase {
    const char* Name;
    const char* Codecs;
  } Cases[] = {
      {"copied", "-codec copy"},
      {"re-encoded", "-c:v mpeg4 -q:v 3 -c:a aac"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const fs::path Out = Fixtures / (std::string(C.Name) + ".mkv");
    TRIZoraruv E;
    // The loop count gives the repeats after the first pass, so 2 means three passes: 6 s and 150
    // frames from the 2 s source.
    ASSERT_EQ(E.AddTask("-stream_loop 2 -i " + Quoted(Source()) + " " + C.Codecs + " " + Quoted(Out)), 0)
        << E.LastErrMsg;
    const TTerminateInfo Info = RunAll(E);
    EXPECT_TRUE(Info.Finished) << Info.ExceptionMsg;
    AVFormatContext* Ic = nullptr;
    ASSERT_EQ(ff::avformat_open_input(&Ic, Out.c_str(), nullptr, nullptr), 0);
    {
      TInputContext Owner(Ic);
      ff::avformat_find_stream_info(Ic, nullptr);
      EXPECT_NEAR(double(Ic->duration) / AV_TIME_BASE, 6.0, 0.25);
    }
    const TPacketTimes Times = ReadPacketTimes(Out);
    for (int S = 0; S < 2; ++S) {
      SCOPED_TRACE(S);
      ASSERT_FALSE(Times.Dts[S].empty());
      // DTS is compared because with B-frames the PTS does not rise in packet order. The check is
      // strict, so a pass that started again from zero, or repeated the last value at a seam,
      // would fail.
      for (size_t I = 1; I < Times.Dts[S].size(); ++I)
        EXPECT_GT(Times.Dts[S][I], Times.Dts[S][I - 1]) << I;
    }
    const TFixtureReadBack Back = ReadFixture(Out);
    ASSERT_EQ(Back.Frames.size(), 150u);
    // Frame numbers start over with each pass of 50: position 50 holds frame 0 and position 149
    // holds frame 49.
    for (size_t I = 0; I < Back.Frames.size(); ++I)
      EXPECT_EQ(Back.Frames[I], int(I % 50)) << I;
    EXPECT_NEAR(double(Back.AudioSamples) / Back.SampleRate, 6.0, 0.15);
  }
}

TEST_F(InputEndToEnd, APipeClosedEarlyEndsWithTheReadError)
{
  TWatchdog Dog(120s, "pipe closed early");
  // Matroska can be read from front to back, which a pipe needs because it cannot seek.
  const fs::path Whole = Fixtures.Write(FixtureRecipe(TFixtureKind::H264AacMkv));
  std::string Data;
  {
    std::ifstream In(Whole, std::ios::binary);
    Data.assign(std::istreambuf_iterator<char>(In), {});
  }
  const fs::path Fifo = Fixtures / "feed.mkv";
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  // The writer gives half of the file, then hangs up.
  std::thread Writer([&] {
    const int Fd = ::open(Fifo.c_str(), O_WRONLY);
    if (Fd < 0)
      return;
    size_t Done = 0;
    while (Done < Data.size() / 2) {
      // A write may take fewer bytes than offered, so the loop goes on from what was accepted and
      // stops on an error.
      const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() / 2 - Done);
      if (N <= 0)
        break;
      Done += size_t(N);
    }
    ::close(Fd);
  });
  const fs::path Out = Fixtures / "fromfifo.mkv";
  TRIZoraruv E;
  const int Ret = E.AddTask("-i " + Quoted(Fifo) + " -codec copy " + Quoted(Out));
  if (Ret < 0) {
    // Let a writer that found no reader go.
    const int Fd = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK);
    Writer.join();
    if (Fd >= 0)
      ::close(Fd);
    FAIL() << E.LastErrMsg;
  }
  const TTerminateInfo Info = RunAll(E);
  // Joined before the checks, since a failing ASSERT would leave the test with the thread still
  // joinable.
  Writer.join();
  EXPECT_TRUE(Info.Exception);
  EXPECT_FALSE(Info.Finished);
  EXPECT_NE(Info.ExceptionMsg.find("Error during demuxing"), std::string::npos) << Info.ExceptionMsg;
  // The part read before the break is still written out: the file opens, begins at frame 0 and is
  // merely shorter.
  const TFixtureReadBack Back = ReadFixture(Out);
  ASSERT_FALSE(Back.Frames.empty());
  EXPECT_EQ(Back.Frames.front(), 0);
  EXPECT_LT(Back.Frames.size(), 50u);
}

TEST_F(InputEndToEnd, ReadRatePacesTheCopyAndAPauseAddsNoBurst)
{
  TWatchdog Dog(120s, "read rate");
  const fs::path In = Source(3.0);
  for (bool PauseInBetween : {false, true}) {
    SCOPED_TRACE(PauseInBetween);
    TRIZoraruv E;
    ASSERT_EQ(E.AddTask("-readrate 1 -readrate_initial_burst 0.5 -i " + Quoted(In) + " -codec copy " +
                        Quoted(Fixtures / (PauseInBetween ? "paused.mkv" : "paced.mkv"))),
              0)
        << E.LastErrMsg;
    std::atomic<bool> Final{false};
    // RunAll cannot be used because the pause has to fall into the middle of the run, so this
    // handler waits only for the final notice.
    E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
      if (I.TaskIndex == -1)
        Final = true;
    };
    const auto Began = std::chrono::steady_clock::now();
    E.StartTask(1);
    if (PauseInBetween) {
      // After one second the 0.5 s burst is used up and pacing is in force, so the pause hits a
      // paced read.
      WaitWithPumping([&] { return std::chrono::steady_clock::now() - Began > 1s; }, 5000);
      E.Pause();
      // The condition is never true, so this simply pumps for the whole second of the pause.
      WaitWithPumping([] { return false; }, 1000);
      E.Resume();
    }
    ASSERT_TRUE(WaitWithPumping([&] { return Final.load(); }, 60000));
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
    // About 2.5 s (3 s less the burst), plus the pause without catching up:
    // generous bounds, not a measurement.
    const double Expected = PauseInBetween ? 3.5 : 2.5;
    EXPECT_GT(Seconds, Expected - 0.6);
    EXPECT_LT(Seconds, Expected + 2.5);
  }
}

} // namespace

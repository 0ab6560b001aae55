// Whole runs through the encoder component: argument strings as the program
// writes them, on generated media, read back from the outputs.
#include "FFApi.h"
#include "FFEncode.h"
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& P)
{
  return "\"" + P.string() + "\"";
}

// The fast cut the program writes for a keyframe-aligned segment.
std::string FastCut(const fs::path& In, const fs::path& Out, const std::string& Extra = {})
{
  return "-ss 0.4 -accurate_seek -i " + Quoted(In) + " -codec copy -avoid_negative_ts 2 -t 1 " + Extra +
         (Extra.empty() ? "" : " ") + Quoted(Out);
}

struct TEvent {
  std::string Kind; // "start", "progress", "term"
  int Index = 0;
  bool OnMain = false;
  // progress
  int Frame = 0;
  int FPS = 0;
  int64_t TotalDuration = 0;
  int64_t CurrentDuration = 0;
  // term
  bool Finished = false;
  bool Exception = false;
  std::string Text;
};

// Everything an encoder reports, from any thread.
class TEventLog {
public:
  explicit TEventLog(TCustomEncoder& E)
  {
    E.OnStart = [this](TObject*, int I) {
      TEvent Ev;
      Ev.Kind = "start";
      Ev.Index = I;
      Ev.OnMain = IsMainThread();
      Add(Ev);
    };
    E.OnProgress = [this](TObject*, PProgressInfo P) {
      TEvent Ev;
      Ev.Kind = "progress";
      Ev.Index = P->TaskIndex;
      Ev.OnMain = IsMainThread();
      Ev.Frame = P->Frame;
      Ev.FPS = P->FPS;
      Ev.TotalDuration = P->TotalDuration;
      Ev.CurrentDuration = P->CurrentDuration;
      Add(Ev);
    };
    E.OnTerminate = [this](TObject*, const TTerminateInfo& I) {
      TEvent Ev;
      Ev.Kind = "term";
      Ev.Index = I.TaskIndex;
      Ev.OnMain = IsMainThread();
      Ev.Finished = I.Finished;
      Ev.Exception = I.Exception;
      Ev.Text = I.ExceptionMsg;
      Add(Ev);
    };
  }
  void Add(const TEvent& Ev)
  {
    std::lock_guard L(FLock);
    FEvents.push_back(Ev);
  }
  std::vector<TEvent> Events()
  {
    std::lock_guard L(FLock);
    return FEvents;
  }
  bool HasFinal()
  {
    std::lock_guard L(FLock);
    for (auto& Ev : FEvents)
      if (Ev.Kind == "term" && Ev.Index == -1)
        return true;
    return false;
  }
  // Drains the main-thread queue until the final notice.
  bool WaitFinal(uint32_t Ms = 60000)
  {
    return WaitWithPumping([this] { return HasFinal(); }, Ms);
  }
  // The notices without the repeated progress reports of one task:
  // "start0 progress0 term0F ...".
  std::string Sequence()
  {
    std::string S;
    std::string Last;
    for (auto& Ev : Events()) {
      std::string Item = Ev.Kind + std::to_string(Ev.Index);
      if (Ev.Kind == "term" && Ev.Index >= 0)
        Item += Ev.Exception ? "X" : Ev.Finished ? "F" : "S";
      if (Item == Last)
        continue;
      Last = Item;
      S += Item + " ";
    }
    return S;
  }
  // The terminate record of task I.
  const TEvent* Terminate(int I)
  {
    std::lock_guard L(FLock);
    for (auto& Ev : FEvents)
      if (Ev.Kind == "term" && Ev.Index == I) {
        FFound = Ev;
        return &FFound;
      }
    return nullptr;
  }

private:
  std::mutex FLock;
  std::vector<TEvent> FEvents;
  TEvent FFound;
};

std::string ThrownText(const std::function<void()>& F)
{
  try {
    F();
  } catch (const std::exception& E) {
    return E.what();
  }
  return {};
}

// Duration of a file as its container states it, in seconds.
double ContainerSeconds(const fs::path& File)
{
  AVFormatContext* Ctx = nullptr;
  if (ff::avformat_open_input(&Ctx, File.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + File.string());
  ff::avformat_find_stream_info(Ctx, nullptr);
  const double D = Ctx->duration == AV_NOPTS_VALUE ? -1 : double(Ctx->duration) / AV_TIME_BASE;
  ff::avformat_close_input(&Ctx);
  return D;
}

// A fast cut of Source() from 0.4 s for 1 s: the pictures from the keyframe
// at 0.4 s on, in order, and about a second of sound. Stream copy ends by
// decoding time, so B-frame reordering may add a picture or two.
void ExpectOneSecondFromTheKeyframe(const fs::path& Out)
{
  ASSERT_TRUE(fs::exists(Out)) << Out;
  const double Seconds = ContainerSeconds(Out);
  EXPECT_GT(Seconds, 0.95);
  EXPECT_LT(Seconds, 1.25);
  const TFixtureReadBack R = ReadFixture(Out);
  EXPECT_EQ(R.DecodeErrors, 0);
  ASSERT_FALSE(R.Frames.empty());
  EXPECT_EQ(R.Frames.front(), 10);
  EXPECT_GE(R.Frames.size(), 25u);
  EXPECT_LE(R.Frames.size(), 28u);
  for (size_t I = 1; I < R.Frames.size(); ++I)
    EXPECT_EQ(R.Frames[I], R.Frames[I - 1] + 1) << I;
  ASSERT_GT(R.SampleRate, 0);
  EXPECT_NEAR(double(R.AudioSamples) / R.SampleRate, 1.0, 0.1);
}

int64_t ContainerDurationUs(const fs::path& File)
{
  AVFormatContext* Ctx = nullptr;
  if (ff::avformat_open_input(&Ctx, File.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + File.string());
  ff::avformat_find_stream_info(Ctx, nullptr);
  const int64_t D = Ctx->duration;
  ff::avformat_close_input(&Ctx);
  return D;
}

std::string FileText(const fs::path& File)
{
  std::ifstream In(File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Runs the encoder's tasks in the background and drains the main-thread
// queue until the final notice.
void RunAll(TCustomEncoder& E, TEventLog& Log)
{
  E.StartTask(1);
  ASSERT_TRUE(Log.WaitFinal()) << Log.Sequence();
}

class TaskEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadTestLibraries(); }
  void SetUp() override { ASSERT_TRUE(FFLoader().AreLoaded(EncoderLibs)); }

  // H.264 with B-frames and AAC in MP4, 2 s; a keyframe every 0.4 s so
  // that the fast cut's start (0.4 s) lies on one, as the program's cuts do.
  fs::path Source()
  {
    if (FSource.empty()) {
      TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
      R.Gop = 10;
      FSource = Fixtures.Write(R);
    }
    return FSource;
  }

  TFixtureFolder Fixtures;
  fs::path FSource;
};

TEST_F(TaskEndToEnd, FastCutCopiesOneSecond)
{
  TWatchdog Dog(120s, "fast cut");
  TRIZoraruv E;
  TEventLog Log(E);
  const fs::path Out = Fixtures / "cut.mp4";
  ASSERT_EQ(E.AddTask(FastCut(Source(), Out)), 0) << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(Log.WaitFinal()) << Log.Sequence();
  const TEvent* T = Log.Terminate(0);
  ASSERT_NE(T, nullptr);
  EXPECT_TRUE(T->Finished) << T->Text;
  EXPECT_FALSE(T->Exception) << T->Text;
  ASSERT_TRUE(fs::exists(Out));
  ExpectOneSecondFromTheKeyframe(Out);
}

// The events of one task in order, repeated progress reports folded:
// "start progress term(F|S|X)".
std::string TaskSequence(TEventLog& Log, int Index)
{
  std::string S, Last;
  for (auto& Ev : Log.Events()) {
    if (Ev.Index != Index)
      continue;
    std::string Item = Ev.Kind;
    if (Ev.Kind == "term")
      Item += Ev.Exception ? "X" : Ev.Finished ? "F" : "S";
    if (Item == Last)
      continue;
    Last = Item;
    S += (S.empty() ? "" : " ") + Item;
  }
  return S;
}

// A copy of the whole 2 s source read at its native rate: a task that runs
// long enough to be paused or stopped.
std::string SlowCopy(const fs::path& In, const fs::path& Out)
{
  return "-re -i " + Quoted(In) + " -codec copy " + Quoted(Out);
}

TEST_F(TaskEndToEnd, TwoCopyTasksRunInTurn)
{
  TWatchdog Dog(120s, "two copy tasks");
  TRIZoraruv E;
  TEventLog Log(E);
  const fs::path Out0 = Fixtures / "cut0.mp4", Out1 = Fixtures / "cut1.mp4";
  ASSERT_EQ(E.AddTask(FastCut(Source(), Out0)), 0) << E.LastErrMsg;
  ASSERT_EQ(E.AddTask(FastCut(Source(), Out1)), 1) << E.LastErrMsg;
  EXPECT_EQ(E.OutputFileName(1, 0), Out1.string());
  E.StartTask(1);
  EXPECT_EQ(ThrownText([&] { E.AddTask(FastCut(Source(), Fixtures / "x.mp4")); }), "Cannot AddTask while working.");
  EXPECT_EQ(ThrownText([&] { E.StartTask(1); }), "Cannot StartTask while working.");
  ASSERT_TRUE(Log.WaitFinal()) << Log.Sequence();

  // Task 1 starts on task 0's worker while task 0's notice travels to the
  // main thread, so only each task's own order is fixed, and the final
  // notice comes last.
  EXPECT_EQ(TaskSequence(Log, 0), "start progress termF") << Log.Sequence();
  EXPECT_EQ(TaskSequence(Log, 1), "start progress termF") << Log.Sequence();
  const auto Events = Log.Events();
  ASSERT_FALSE(Events.empty());
  EXPECT_EQ(Events.back().Kind, "term");
  EXPECT_EQ(Events.back().Index, -1);
  EXPECT_TRUE(Events.back().Finished);
  const std::string Seq = Log.Sequence();
  EXPECT_LT(Seq.find("start0"), Seq.find("start1")) << Seq;
  int Finals = 0;
  for (auto& Ev : Events) {
    if (Ev.Kind == "progress") {
      // Nothing is encoded in a stream copy.
      EXPECT_EQ(Ev.Frame, -1);
      EXPECT_EQ(Ev.FPS, -1);
    }
    if (Ev.Kind != "start") {
      EXPECT_TRUE(Ev.OnMain) << Ev.Kind << Ev.Index;
    }
    if (Ev.Kind == "term") {
      EXPECT_FALSE(Ev.Exception) << Ev.Text;
      Finals += Ev.Index == -1;
    }
  }
  EXPECT_EQ(Finals, 1);
  ExpectOneSecondFromTheKeyframe(Out0);
  ExpectOneSecondFromTheKeyframe(Out1);

  // Working lasts until ClearTasks; then a new batch can be set up.
  EXPECT_EQ(ThrownText([&] { E.AddTask(FastCut(Source(), Fixtures / "x.mp4")); }), "Cannot AddTask while working.");
  E.ClearTasks();
  EXPECT_EQ(E.TaskCount(), 0);
  EXPECT_EQ(E.AddTask(FastCut(Source(), Fixtures / "again.mp4")), 0) << E.LastErrMsg;
}

TEST_F(TaskEndToEnd, StopWithWaitEndsTheRunningTaskAndTheQueuedOnes)
{
  TWatchdog Dog(120s, "stop with wait");
  TRIZoraruv E;
  TEventLog Log(E);
  for (int I = 0; I < 3; ++I)
    ASSERT_EQ(E.AddTask(SlowCopy(Source(), Fixtures / ("slow" + std::to_string(I) + ".mp4"))), I) << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return E.Tasks(0)->LoopRunning.load(); }, 30000));
  E.Stop(true);
  EXPECT_FALSE(E.Tasks(0)->Running.load());
  ASSERT_TRUE(Log.WaitFinal()) << Log.Sequence();
  EXPECT_EQ(TaskSequence(Log, 0).rfind("start", 0), 0u) << Log.Sequence();
  EXPECT_EQ(TaskSequence(Log, 0).substr(TaskSequence(Log, 0).size() - 5), "termS") << Log.Sequence();
  // The queued tasks never started.
  EXPECT_EQ(TaskSequence(Log, 1), "termS") << Log.Sequence();
  EXPECT_EQ(TaskSequence(Log, 2), "termS") << Log.Sequence();
  const auto Events = Log.Events();
  EXPECT_EQ(Events.back().Index, -1);
  EXPECT_TRUE(Events.back().Finished);
  for (auto& Ev : Events)
    if (Ev.Kind == "term") {
      EXPECT_TRUE(Ev.OnMain) << Ev.Index;
      EXPECT_FALSE(Ev.Exception) << Ev.Index << ": " << Ev.Text;
    }
  // The stopped task's output is closed properly with what it had.
  EXPECT_FALSE(ReadFixture(Fixtures / "slow0.mp4").Frames.empty());
  // A task that never ran wrote nothing into the file it opened.
  for (const char* Name : {"slow1.mp4", "slow2.mp4"})
    if (fs::exists(Fixtures / Name)) {
      EXPECT_EQ(fs::file_size(Fixtures / Name), 0u) << Name;
    }
}

TEST_F(TaskEndToEnd, StopWithoutWaitEndsAPausedTask)
{
  TWatchdog Dog(120s, "stop paused");
  TRIZoraruv E;
  TEventLog Log(E);
  ASSERT_EQ(E.AddTask(SlowCopy(Source(), Fixtures / "slow.mp4")), 0) << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return E.Tasks(0)->LoopRunning.load(); }, 30000));
  E.Pause();
  EXPECT_TRUE(E.Paused.load());
  EXPECT_EQ(E.Tasks(0)->PauseState.load(), 1);
  E.Stop(false);
  ASSERT_TRUE(Log.WaitFinal()) << Log.Sequence();
  EXPECT_EQ(TaskSequence(Log, 0).substr(TaskSequence(Log, 0).size() - 5), "termS") << Log.Sequence();
  // A second start of an ended task does nothing.
  const size_t Count = Log.Events().size();
  E.Tasks(0)->Start(true);
  ProcessPendingMessages();
  EXPECT_EQ(Log.Events().size(), Count);
}

TEST_F(TaskEndToEnd, DestroyingTheComponentWaitsForTheRunningTask)
{
  TWatchdog Dog(120s, "destroy while running");
  const fs::path Out = Fixtures / "slow.mp4";
  std::atomic<int> Terminates{0};
  {
    TRIZoraruv E;
    E.OnTerminate = [&](TObject*, const TTerminateInfo&) { ++Terminates; };
    ASSERT_EQ(E.AddTask(SlowCopy(Source(), Out)), 0) << E.LastErrMsg;
    E.StartTask(1);
    ASSERT_TRUE(WaitWithPumping([&] { return E.Tasks(0)->LoopRunning.load(); }, 30000));
  }
  ProcessPendingMessages();
  EXPECT_EQ(Terminates.load(), 0);
  // The run was stopped and its output finished before the component went.
  EXPECT_FALSE(ReadFixture(Out).Frames.empty());
}

TEST_F(TaskEndToEnd, RefusedArgumentStringsLeaveTheListAlone)
{
  TWatchdog Dog(60s, "refused strings");
  struct TCase {
    std::string Args;
    std::string ErrMsg;
    std::string Logged; // empty: not checked
  };
  const TCase Cases[] = {
      {"-i " + Quoted(Source()), "At least one output file must be specified", {}},
      {"-y", "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt", "usage: RIZoraruv.AddTask("},
      {"", "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt", "usage: RIZoraruv.AddTask("},
  };
  TRIZoraruv E;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    TLogCollector Lines;
    TLogCapture Capture(Lines, llInfo);
    const int Ret = E.AddTask(C.Args);
    EXPECT_LT(Ret, 0);
    if (C.ErrMsg.rfind("Please", 0) == 0) {
      EXPECT_EQ(Ret, -1);
    }
    EXPECT_EQ(E.LastErrMsg, C.ErrMsg);
    if (!C.Logged.empty()) {
      EXPECT_TRUE(Lines.Contains(C.Logged));
    }
    EXPECT_EQ(E.TaskCount(), 0);
  }
}

TEST_F(TaskEndToEnd, AFullFileSystemEndsWithTheError)
{
  TWatchdog Dog(120s, "full file system");
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  TRIZoraruv E;
  TEventLog Log(E);
  // Every write to /dev/full fails as on a full disk.
  ASSERT_EQ(E.AddTask("-i " + Quoted(Source()) + " -codec copy -f mpegts -y /dev/full"), 0) << E.LastErrMsg;
  RunAll(E, Log);
  const TEvent* T = Log.Terminate(0);
  ASSERT_NE(T, nullptr);
  EXPECT_TRUE(T->Exception);
  EXPECT_FALSE(T->Finished);
  EXPECT_NE(T->Text.find("No space left on device"), std::string::npos) << T->Text;
}

TEST_F(TaskEndToEnd, ATruncatedInputEndsWithItsReadError)
{
  TWatchdog Dog(120s, "truncated input");
  // MP4 with its index in front, so that the cut-off file still opens, and
  // Matroska.
  TFixtureRecipe Mp4 = FixtureRecipe(TFixtureKind::H264AacMp4);
  Mp4.Name = "faststart";
  Mp4.FormatOptions = {{"movflags", "+faststart"}};
  for (const TFixtureRecipe& R : {Mp4, FixtureRecipe(TFixtureKind::H264AacMkv)}) {
    SCOPED_TRACE(R.FileName());
    const fs::path In = Fixtures.Write(R);
    fs::resize_file(In, fs::file_size(In) / 2);
    const fs::path Out = Fixtures / (R.Name + "-out.mkv");
    TRIZoraruv E;
    TEventLog Log(E);
    ASSERT_EQ(E.AddTask("-i " + Quoted(In) + " -codec copy " + Quoted(Out)), 0) << E.LastErrMsg;
    RunAll(E, Log);
    const TEvent* T = Log.Terminate(0);
    ASSERT_NE(T, nullptr);
    EXPECT_TRUE(T->Exception);
    EXPECT_FALSE(T->Finished);
    EXPECT_NE(T->Text.find("Error during demuxing"), std::string::npos) << T->Text;
    // What was read before the error is in the output, properly closed.
    const TFixtureReadBack Back = ReadFixture(Out);
    ASSERT_FALSE(Back.Frames.empty());
    EXPECT_EQ(Back.Frames.front(), 0);
    EXPECT_GT(Back.Frames.size(), size_t(R.FrameCount() / 4));
    EXPECT_LT(Back.Frames.size(), size_t(R.FrameCount()));
  }
}

TEST_F(TaskEndToEnd, ASilentServerTimesOut)
{
  TWatchdog Dog(60s, "read time-out");
  // A listener that accepts (through the backlog) and never sends.
  const int Listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(Listener, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Listener, 4), 0);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  const int Port = ntohs(A.sin_port);

  TRIZoraruv E;
  E.SetReadTimeout(1000);
  TLogCollector Lines;
  TLogCapture Capture(Lines, llInfo);
  const auto Began = std::chrono::steady_clock::now();
  const int Ret =
      E.AddTask("-i tcp://127.0.0.1:" + std::to_string(Port) + " -codec copy " + Quoted(Fixtures / "net.mkv"));
  const auto Took = std::chrono::steady_clock::now() - Began;
  ::close(Listener);
  EXPECT_LT(Ret, 0);
  EXPECT_EQ(E.TaskCount(), 0);
  EXPECT_TRUE(Lines.Contains("connecting/reading timeout"));
  // Below the 30 s default: the component's time-out was used.
  EXPECT_LT(Took, 25s);
}

TEST_F(TaskEndToEnd, TotalDurationIsTheLongestLimitOrWhatTheInputHolds)
{
  TWatchdog Dog(120s, "total duration");
  const fs::path Raw = Fixtures / "raw.h264";
  {
    // A raw elementary stream knows no duration.
    TRIZoraruv E;
    TEventLog Log(E);
    ASSERT_EQ(E.AddTask("-i " + Quoted(Source()) + " -map 0:v -codec copy -f h264 " + Quoted(Raw)), 0)
        << E.LastErrMsg;
    RunAll(E, Log);
    ASSERT_TRUE(Log.Terminate(0) && Log.Terminate(0)->Finished);
  }
  const int64_t SourceUs = ContainerDurationUs(Source());
  struct TCase {
    std::string Args;
    int64_t Expected;
  };
  const TCase Cases[] = {
      {"-i " + Quoted(Source()) + " -codec copy -t 3 " + Quoted(Fixtures / "t3.mkv") + " -codec copy -t 5 " +
           Quoted(Fixtures / "t5.mkv"),
       5000000},
      {"-ss 0.4 -i " + Quoted(Source()) + " -codec copy " + Quoted(Fixtures / "all.mkv"), SourceUs - 400000},
      {"-i " + Quoted(Raw) + " -codec copy " + Quoted(Fixtures / "fromraw.mkv"), -1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    TRIZoraruv E;
    TEventLog Log(E);
    ASSERT_EQ(E.AddTask(C.Args), 0) << E.LastErrMsg;
    RunAll(E, Log);
    int Reports = 0;
    for (auto& Ev : Log.Events())
      if (Ev.Kind == "progress") {
        ++Reports;
        EXPECT_EQ(Ev.TotalDuration, C.Expected);
      }
    EXPECT_GT(Reports, 0);
    EXPECT_EQ(E.Tasks(0)->TotalDuration.load(), C.Expected);
  }
}

TEST_F(TaskEndToEnd, ProgressFileEndsWithTheLastBlock)
{
  TWatchdog Dog(120s, "progress file");
  const fs::path Progress = Fixtures / "progress.txt";
  TRIZoraruv E;
  TEventLog Log(E);
  ASSERT_EQ(E.AddTask("-progress " + Quoted(Progress) + " " + FastCut(Source(), Fixtures / "cut.mp4")), 0)
      << E.LastErrMsg;
  RunAll(E, Log);
  ASSERT_TRUE(Log.Terminate(0) && Log.Terminate(0)->Finished);
  const std::string Text = FileText(Progress);
  ASSERT_GE(Text.size(), 13u);
  EXPECT_EQ(Text.substr(Text.size() - 13), "progress=end\n") << Text;
  // Every block is complete; only the last one ends the file.
  std::istringstream Lines(Text);
  std::string Line;
  int Ends = 0, Blocks = 0;
  while (std::getline(Lines, Line)) {
    EXPECT_NE(Line.find('='), std::string::npos) << Line;
    Blocks += Line.rfind("progress=", 0) == 0;
    Ends += Line == "progress=end";
    if (Line.rfind("total_size=", 0) == 0) {
      // Headers are written before the first block.
      EXPECT_NE(Line, "total_size=N/A");
    }
  }
  EXPECT_EQ(Ends, 1);
  EXPECT_GE(Blocks, 1);
  // The file was closed: nothing holds it after the task was freed.
  E.ClearTasks();
  EXPECT_EQ(FileText(Progress), Text);
}

} // namespace

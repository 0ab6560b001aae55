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

#include <atomic>
#include <chrono>
#include <filesystem>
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

} // namespace

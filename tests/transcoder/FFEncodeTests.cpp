#include "FFEncode.h"
#include "FFmpegTask.h"
#include "MyUtils.h"
#include "OutputFile.h"
#include "Scheduler.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

using namespace std::chrono_literals;

namespace {

// What a fake run does: end at once with Result (and a recorded failure
// text), or keep running until it is asked to stop.
struct TFakeRun {
  int Result = 0;
  std::string RunErrorText;
  bool UntilStopped = false;
  // Called inside the loop, on the run's thread.
  std::function<void()> Inside;
};

// A task whose transcoding loop is simulated, so that the component's run
// state can be driven without media files.
class TFakeTask : public TFFmpeg {
public:
  TFakeTask(TCustomEncoder* AOwner, TFakeRun ARun, std::shared_ptr<std::atomic<int>> AEnded)
      : TFFmpeg(AOwner), FRun(std::move(ARun)), FEnded(std::move(AEnded))
  {
    OutputFiles.push_back(std::make_unique<OutputFile>());
    Sched = CreateScheduler(SchTaskLink{});
  }

  // The loop lives in this class: it ends before this part goes.
  ~TFakeTask() override { StopRunning(true); }

  int Transcode() override
  {
    Runs++;
    LoopRunning = true;
    if (FRun.Inside)
      FRun.Inside();
    while (FRun.UntilStopped && !StopRequested.load())
      std::this_thread::sleep_for(2ms);
    LoopRunning = false;
    if (!FRun.RunErrorText.empty())
      SetRunError(FRun.Result, FRun.RunErrorText);
    Finished = !StopRequested.load();
    if (FEnded)
      ++*FEnded;
    return FRun.RunErrorText.empty() ? FRun.Result : 0;
  }

  std::atomic<int> Runs{0};

private:
  TFakeRun FRun;
  std::shared_ptr<std::atomic<int>> FEnded;
};

class TTestEncoder : public TRIZoraruv {
public:
  using TRIZoraruv::TRIZoraruv;
  TFakeTask* Add(TFakeRun ARun = {}, std::shared_ptr<std::atomic<int>> AEnded = nullptr)
  {
    auto T = std::make_unique<TFakeTask>(this, std::move(ARun), std::move(AEnded));
    TFakeTask* P = T.get();
    AppendTask(std::move(T));
    return P;
  }
  void AddEmptySlot() { AppendTask(nullptr); }
};

struct TNote {
  std::string Kind; // "start", "term"
  int Index;
  bool Finished = false;
  bool Exception = false;
  std::string Text;
  bool OnMain = false;
};

// Records every event of an encoder, from any thread.
class TRecorder {
public:
  explicit TRecorder(TCustomEncoder& E)
  {
    E.OnStart = [this](TObject*, int I) { Add({"start", I, false, false, {}, IsMainThread()}); };
    E.OnTerminate = [this](TObject*, const TTerminateInfo& Info) {
      if (BeforeTerminate)
        BeforeTerminate(Info);
      Add({"term", Info.TaskIndex, Info.Finished, Info.Exception, Info.ExceptionMsg, IsMainThread()});
      if (AfterTerminate)
        AfterTerminate(Info);
    };
  }
  void Add(TNote N)
  {
    std::lock_guard L(FLock);
    FNotes.push_back(std::move(N));
  }
  std::vector<TNote> Notes()
  {
    std::lock_guard L(FLock);
    return FNotes;
  }
  bool HasFinal()
  {
    std::lock_guard L(FLock);
    for (auto& N : FNotes)
      if (N.Kind == "term" && N.Index == -1)
        return true;
    return false;
  }
  bool WaitFinal(uint32_t Ms = 20000)
  {
    return WaitWithPumping([this] { return HasFinal(); }, Ms);
  }
  std::string Sequence()
  {
    std::string S;
    for (auto& N : Notes())
      S += N.Kind + std::to_string(N.Index) + (N.Kind == "term" && N.Index >= 0 ? (N.Finished ? "F" : "S") : "") + " ";
    return S;
  }
  std::function<void(const TTerminateInfo&)> BeforeTerminate;
  std::function<void(const TTerminateInfo&)> AfterTerminate;

private:
  std::mutex FLock;
  std::vector<TNote> FNotes;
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

} // namespace

TEST(Encoder, AddTaskBeforeLoadingRaises)
{
  TRIZoraruv E;
  ASSERT_FALSE(E.LibrariesLoaded());
  EXPECT_EQ(ThrownText([&] { E.AddTask("-i in.mp4 out.mp4"); }), "FFmpeg libraries not loaded.");
  EXPECT_EQ(E.TaskCount(), 0);
}

TEST(Encoder, LoadLibrariesFailureKeepsTheLoaderText)
{
  TRIZoraruv E;
  EXPECT_FALSE(E.LoadLibraries("/nonexistent/trimweld-libs"));
  // The bare names may still be found on the system; either way a failure
  // carries a text.
  if (!E.LibrariesLoaded()) {
    EXPECT_FALSE(E.LastErrMsg.empty());
  }
}

TEST(Encoder, BackgroundRunNotifiesInOrderOnTheMainThread)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "background run");
  TTestEncoder E;
  TRecorder R(E);
  std::atomic<int> Progress{0};
  std::atomic<bool> ProgressOnMain{true};
  E.OnProgress = [&](TObject*, PProgressInfo) {
    ++Progress;
    if (!IsMainThread())
      ProgressOnMain = false;
  };
  // Each run reports its progress once, from its own thread.
  TFakeTask* Runs[2] = {};
  for (int I = 0; I < 2; ++I) {
    TFakeRun Run;
    Run.Inside = [&Runs, I] { Runs[I]->OnProgressCallback(Runs[I], -1, 10 * (I + 1), 25, 2.0f, 100.0f, 1000, 400000, -1); };
    Runs[I] = E.Add(std::move(Run));
  }
  E.StartTask(1);
  EXPECT_EQ(ThrownText([&] { E.AddTask("-i x -y y"); }), "Cannot AddTask while working.");
  EXPECT_EQ(ThrownText([&] { E.StartTask(1); }), "Cannot StartTask while working.");
  ASSERT_TRUE(R.WaitFinal());
  // Task 1 starts on task 0's worker while task 0's notice travels to the
  // main thread: each task's own notices are in order, the final one last.
  const std::string Seq = R.Sequence();
  EXPECT_EQ(R.Notes().size(), 5u) << Seq;
  EXPECT_LT(Seq.find("start0"), Seq.find("term0F")) << Seq;
  EXPECT_LT(Seq.find("start0"), Seq.find("start1")) << Seq;
  EXPECT_LT(Seq.find("start1"), Seq.find("term1F")) << Seq;
  EXPECT_EQ(R.Notes().back().Index, -1) << Seq;
  EXPECT_EQ(Progress.load(), 2);
  EXPECT_TRUE(ProgressOnMain.load());
  for (auto& N : R.Notes()) {
    if (N.Kind == "term") {
      EXPECT_TRUE(N.OnMain) << N.Index;
    }
    EXPECT_FALSE(N.Exception);
  }
  // Working lasts until ClearTasks, also after the final notice.
  EXPECT_EQ(ThrownText([&] { E.AddTask("-i x -y y"); }), "Cannot AddTask while working.");
  E.ClearTasks();
  EXPECT_EQ(E.TaskCount(), 0);
  E.Add();
  E.StartTask(1);
  EXPECT_TRUE(WaitWithPumping([&] { return R.Notes().size() == 8; }, 60000)) << R.Sequence();
}

TEST(Encoder, SynchronousRunReturnsAfterTheFinalNotice)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "synchronous run");
  TTestEncoder E;
  TRecorder R(E);
  E.Add();
  E.Add();
  E.StartTask(0);
  EXPECT_TRUE(R.HasFinal());
  EXPECT_EQ(R.Sequence(), "start0 term0F start1 term1F term-1 ");
  for (auto& N : R.Notes())
    EXPECT_TRUE(N.OnMain);
  EXPECT_EQ(ThrownText([&] { E.StartTask(0); }), "Cannot StartTask while working.");
}

TEST(Encoder, EmptyListAndEmptySlotsEndTheRun)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "empty slots");
  struct TCase {
    int MaxParallel;
    int Tasks;      // real tasks
    bool EmptyLast; // an empty slot after them (else one before)
    std::string Expected;
  };
  const TCase Cases[] = {
      {1, 0, true, "term-1 "},
      {0, 0, true, "term-1 "},
      {1, 1, true, "start0 term0F term-1 "},
      {0, 1, true, "start0 term0F term-1 "},
      {1, 1, false, "start1 term1F term-1 "},
      {0, 1, false, "start1 term1F term-1 "},
      {2, 2, true, ""}, // checked by count below
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.MaxParallel) + "/" + std::to_string(C.Tasks) + "/" + std::to_string(C.EmptyLast));
    TTestEncoder E;
    TRecorder R(E);
    if (C.Tasks > 0 && !C.EmptyLast)
      E.AddEmptySlot();
    for (int I = 0; I < C.Tasks; ++I)
      E.Add();
    if (C.Tasks == 0 || C.EmptyLast)
      E.AddEmptySlot();
    if (C.Tasks == 0 && C.EmptyLast && C.MaxParallel >= 0) {
      // Also the list with nothing at all.
      TTestEncoder Empty;
      TRecorder RE(Empty);
      Empty.StartTask(C.MaxParallel);
      ASSERT_TRUE(RE.WaitFinal());
      EXPECT_EQ(RE.Sequence(), "term-1 ");
    }
    E.StartTask(C.MaxParallel);
    ASSERT_TRUE(R.WaitFinal());
    if (!C.Expected.empty())
      EXPECT_EQ(R.Sequence(), C.Expected);
    else
      EXPECT_EQ(R.Notes().size(), 5u);
    E.ClearTasks();
  }
}

TEST(Encoder, StopWaitEndsTheRunningTaskAndTheQueuedOnes)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "stop with wait");
  TTestEncoder E;
  TRecorder R(E);
  TFakeTask* First = E.Add({0, {}, true, {}});
  E.Add();
  E.Add();
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return First->LoopRunning.load(); }, 60000));
  E.Stop(true);
  EXPECT_FALSE(First->Running.load());
  ASSERT_TRUE(R.WaitFinal());
  const auto Notes = R.Notes();
  int Starts = 0, Stopped = 0;
  for (auto& N : Notes) {
    if (N.Kind == "start")
      ++Starts;
    else if (N.Index >= 0) {
      ++Stopped;
      EXPECT_FALSE(N.Finished);
      EXPECT_FALSE(N.Exception);
      EXPECT_TRUE(N.OnMain);
    }
  }
  EXPECT_EQ(Starts, 1) << R.Sequence();
  EXPECT_EQ(Stopped, 3) << R.Sequence();
  EXPECT_EQ(Notes.back().Index, -1);
  EXPECT_TRUE(Notes.back().Finished);
}

TEST(Encoder, StopWithoutWaitEndsAPausedTask)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "stop paused");
  TTestEncoder E;
  TRecorder R(E);
  TFakeTask* T = E.Add({0, {}, true, {}});
  E.Resume(); // nothing to resume while idle
  EXPECT_FALSE(E.Paused.load());
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return T->LoopRunning.load(); }, 60000));
  E.Pause();
  E.Pause();
  EXPECT_TRUE(E.Paused.load());
  EXPECT_EQ(T->PauseState.load(), 1);
  E.Resume();
  EXPECT_FALSE(E.Paused.load());
  EXPECT_EQ(T->PauseState.load(), 0);
  E.Pause();
  E.Stop(false);
  EXPECT_EQ(T->PauseState.load(), 0);
  ASSERT_TRUE(R.WaitFinal());
  EXPECT_EQ(R.Sequence(), "start0 term0S term-1 ");
}

TEST(Encoder, AFailedRunEndsWithTheExceptionFlagAndText)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "failed runs");
  struct TCase {
    TFakeRun Run;
    bool StopIt;
    bool Exception;
    std::string Text;
  };
  const TCase Cases[] = {
      {{AVERROR(ENOSPC), {}, false, {}}, false, true, "No space left on device"},
      {{AVERROR(EIO), "Error writing trailer: I/O error", false, {}}, false, true, "Error writing trailer: I/O error"},
      {{AVERROR_INVALIDDATA, "Error during demuxing: Invalid data found when processing input", false, {}},
       false,
       true,
       "Error during demuxing: Invalid data found when processing input"},
      {{0, {}, false, {}}, false, false, ""},
      // A stop request is no failure, whatever the nodes answered.
      {{AVERROR_EXIT, {}, true, {}}, true, false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    for (int Mode : {1, 0}) {
      TTestEncoder E;
      TRecorder R(E);
      TFakeTask* T = E.Add(C.Run);
      if (C.StopIt && Mode == 1) {
        E.StartTask(1);
        ASSERT_TRUE(WaitWithPumping([&] { return T->LoopRunning.load(); }, 60000));
        E.Stop(true);
      } else if (C.StopIt) {
        continue;
      } else {
        E.StartTask(Mode);
      }
      ASSERT_TRUE(R.WaitFinal());
      const auto Notes = R.Notes();
      ASSERT_GE(Notes.size(), 2u);
      const TNote& N = Notes[Notes.size() - 2];
      EXPECT_EQ(N.Index, 0);
      EXPECT_EQ(N.Exception, C.Exception);
      EXPECT_EQ(N.Text, C.Text);
      EXPECT_EQ(N.Finished, !C.Exception && !C.StopIt);
    }
  }
}

TEST(Encoder, TasksStoppedInsideASynchronousRunNotifyOnTheMainThread)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "stop inside synchronous run");
  TTestEncoder E;
  TRecorder R(E);
  TFakeRun Run;
  Run.UntilStopped = true;
  Run.Inside = [&E] { E.Stop(false); };
  E.Add(Run);
  E.Add();
  E.Add();
  E.StartTask(0);
  EXPECT_TRUE(R.HasFinal());
  const auto Notes = R.Notes();
  ASSERT_EQ(Notes.size(), 5u) << R.Sequence();
  for (auto& N : Notes)
    EXPECT_TRUE(N.OnMain) << N.Kind << N.Index;
  EXPECT_EQ(Notes.back().Index, -1);
}

TEST(Encoder, FinalNoticeFollowsEveryParallelDelivery)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "parallel deliveries");
  for (bool MainThread : {true, false}) {
    SCOPED_TRACE(MainThread);
    TTestEncoder E;
    E.TriggerEventInMainThread = MainThread;
    TRecorder R(E);
    // Slow per-task handlers keep several deliveries pending at once.
    R.BeforeTerminate = [](const TTerminateInfo& I) {
      if (I.TaskIndex >= 0)
        std::this_thread::sleep_for(30ms);
    };
    for (int I = 0; I < 4; ++I)
      E.Add();
    E.StartTask(4);
    ASSERT_TRUE(R.WaitFinal());
    const auto Notes = R.Notes();
    int Terms = 0;
    for (auto& N : Notes)
      if (N.Kind == "term") {
        ++Terms;
        EXPECT_EQ(N.OnMain, MainThread);
      }
    EXPECT_EQ(Terms, 5);
    EXPECT_EQ(Notes.back().Index, -1) << R.Sequence();
    E.ClearTasks();
  }
}

TEST(Encoder, AutoFreeTaskEmptiesTheSlotsButKeepsTheIndexes)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "auto free");
  TTestEncoder E;
  E.AutoFreeTask = true;
  TRecorder R(E);
  E.Add();
  E.Add();
  E.StartTask(1);
  ASSERT_TRUE(R.WaitFinal());
  EXPECT_TRUE(WaitWithPumping([&] { return !E.Tasks(0) && !E.Tasks(1); }, 60000));
  EXPECT_EQ(E.TaskCount(), 2);
  EXPECT_EQ(E.OutputFileName(0, 0), "");
  EXPECT_THROW(E.Tasks(2), std::out_of_range);
}

TEST(Encoder, ClearTasksInsideTheFinalNotice)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "clear inside final");
  for (int Mode : {1, 0, 2}) {
    SCOPED_TRACE(Mode);
    TTestEncoder E;
    TRecorder R(E);
    R.AfterTerminate = [&E](const TTerminateInfo& I) {
      if (I.TaskIndex == -1)
        E.ClearTasks();
    };
    E.Add();
    E.Add();
    E.StartTask(Mode);
    ASSERT_TRUE(R.WaitFinal());
    EXPECT_TRUE(WaitWithPumping([&] { return E.TaskCount() == 0; }, 60000));
    // A new batch can be set up at once.
    E.Add();
    E.StartTask(Mode);
    EXPECT_TRUE(WaitWithPumping([&] { return R.Notes().size() == 8; }, 60000)) << R.Sequence();
  }
}

TEST(Encoder, DestructionWaitsForARunningTask)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "destroy while running");
  auto Ended = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> Terminates{0};
  {
    TTestEncoder E;
    E.OnTerminate = [&](TObject*, const TTerminateInfo&) { ++Terminates; };
    TFakeTask* T = E.Add({0, {}, true, {}}, Ended);
    E.Add({}, Ended);
    E.StartTask(1);
    ASSERT_TRUE(WaitWithPumping([&] { return T->LoopRunning.load(); }, 60000));
  }
  EXPECT_EQ(Ended->load(), 1); // the queued task never ran
  // Nothing reached the handlers of a component being destroyed.
  ProcessPendingMessages();
  EXPECT_EQ(Terminates.load(), 0);
}

TEST(Encoder, IntervalsAreRaisedToTenMilliseconds)
{
  LoadTestLibraries();
  TTestEncoder E;
  TFakeTask* T = E.Add();
  E.SetPreviewInterval(5);
  E.SetProgressInterval(250);
  EXPECT_EQ(E.PreviewInterval(), 10);
  EXPECT_EQ(T->PreviewInterval, 10000);
  EXPECT_EQ(T->StatsPeriod, 250000);
  E.SetReadTimeout(1234);
  EXPECT_EQ(T->ReadTimeout.load(), 1234);
}

// A start handler that throws ends that task with its text; the run goes on
// to the final notice. In the background the next task starts inside the
// ended one's terminate callback: the exception left that callback before
// its notice was handed over, and the final notice waited forever.
TEST(Encoder, AStartHandlerThatThrowsEndsThatTaskAndTheRunGoesOn)
{
  LoadTestLibraries();
  for (const int Mode : {1, 0}) {
    SCOPED_TRACE(Mode);
    TWatchdog Dog(60s, "throwing start handler");
    TTestEncoder E;
    TRecorder R(E);
    const TStartEvent Record = E.OnStart;
    E.OnStart = [Record](TObject* S, int I) {
      Record(S, I);
      if (I == 1)
        throw std::runtime_error("no start for 1");
    };
    E.Add();
    TFakeTask* Second = E.Add();
    E.Add();
    E.StartTask(Mode);
    ASSERT_TRUE(R.WaitFinal()) << R.Sequence();
    EXPECT_EQ(Second->Runs.load(), 0);
    int Ends = 0;
    for (const TNote& N : R.Notes()) {
      if (N.Kind != "term" || N.Index < 0)
        continue;
      ++Ends;
      EXPECT_EQ(N.Finished, N.Index != 1) << N.Index;
      EXPECT_EQ(N.Exception, N.Index == 1) << N.Index;
      EXPECT_EQ(N.Text, N.Index == 1 ? "no start for 1" : "") << N.Index;
    }
    EXPECT_EQ(Ends, 3) << R.Sequence();
  }
}

// Tasks call the encoder's virtual slots: an encoder that overrides one
// stops its tasks before its own part goes, and no call comes after.
class TCountingEncoder : public TTestEncoder {
public:
  using TTestEncoder::TTestEncoder;
  ~TCountingEncoder() override { BeforeDestruction(); }
  std::atomic<int>* Alive = nullptr;

protected:
  void DoProgress(TCustomFFmpeg*, int, int AFrame, int, float, float, int64_t, int64_t, int64_t) override
  {
    std::lock_guard L(FLock);
    FFrames.push_back(AFrame);
    if (Alive)
      ++*Alive;
  }

private:
  std::mutex FLock;
  std::vector<int> FFrames;
};

TEST(Encoder, ADerivedEncoderEndsItsTasksBeforeItsOwnPartGoes)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "derived encoder destroyed while running");
  std::atomic<int> Calls{0};
  {
    TCountingEncoder E;
    E.Alive = &Calls;
    TFakeTask* T = nullptr;
    TFakeRun Run;
    Run.UntilStopped = true;
    Run.Inside = [&T] {
      // Progress as the run loop gives it, until the task is stopped.
      while (!T->StopRequested.load()) {
        T->OnProgressCallback(T, -1, 1, 0, 0, 0, 0, 0, -1);
        std::this_thread::sleep_for(1ms);
      }
    };
    T = E.Add(Run);
    E.StartTask(1);
    ASSERT_TRUE(WaitWithPumping([&] { return Calls.load() > 5; }, 60000));
  }
  const int AtEnd = Calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Calls.load(), AtEnd);
}

// AutoFreeTask frees the task that ended, not whatever sits in its slot
// when the notice has been delivered (here the list was cleared and filled
// again from the handler).
TEST(Encoder, AutoFreeLeavesANewTaskInTheSlotAlone)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "auto free of a refilled slot");
  TTestEncoder E;
  E.AutoFreeTask = true;
  TRecorder R(E);
  TFakeTask* Fresh = nullptr;
  R.AfterTerminate = [&](const TTerminateInfo& I) {
    if (I.TaskIndex != 0 || Fresh)
      return;
    E.ClearTasks();
    Fresh = E.Add();
  };
  E.Add();
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return Fresh != nullptr; }, 60000));
  // The delivery of task 0 ends; the slot keeps the new task.
  ASSERT_TRUE(R.WaitFinal());
  std::this_thread::sleep_for(50ms);
  ProcessPendingMessages();
  ASSERT_EQ(E.TaskCount(), 1);
  EXPECT_EQ(E.Tasks(0), Fresh);
}

// The output name is there while the task has its files, and empty after
// the run freed them or for indexes outside the lists.
TEST(Encoder, OutputFileNameOutOfRangeIsEmpty)
{
  LoadTestLibraries();
  TWatchdog Dog(60s, "output names");
  TTestEncoder E;
  TRecorder R(E);
  E.Add();
  EXPECT_EQ(E.OutputFileName(0, 0), ""); // a file without a context
  EXPECT_EQ(E.OutputFileName(0, 1), "");
  EXPECT_EQ(E.OutputFileName(0, -1), "");
  EXPECT_EQ(E.OutputFileName(1, 0), "");
  EXPECT_EQ(E.OutputFileName(-1, 0), "");
  E.StartTask(1);
  ASSERT_TRUE(R.WaitFinal());
  EXPECT_EQ(E.OutputFileName(0, 0), "");
}

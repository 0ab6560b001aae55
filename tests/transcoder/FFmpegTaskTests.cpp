/*
 * Checks the life of a transcoding task: its abort callbacks, starting, stopping, destruction,
 * stream iteration and hook bitmap depth. The life-cycle cases run TLoopTask, whose Transcode
 * spins until StopRequested is set, so a test decides when the run ends. Transcode publishes
 * LoopRunning and Runs, and the terminate callback counts Notices; the tests compare these to
 * prove that a task runs at most once and gives one notice. The remaining cases set the fields of
 * a plain TFFmpeg by hand and call single methods, with no media opened.
 */
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "MyUtils.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "Scheduler.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/time.h>
}

using namespace std::chrono_literals;

namespace {

// A task whose loop runs until it is asked to stop.
class TLoopTask : public TFFmpeg {
public:
  // The output file is there because Start refuses a task without one, as a test below shows. The
  // callback captures this, so it must not be called after the task is gone; the destructor sees
  // to that by stopping first.
  TLoopTask()
  {
    OutputFiles.push_back(std::make_unique<OutputFile>());
    Sched = CreateScheduler(SchTaskLink{});
    OnTerminateCallback = [this](TCustomFFmpeg*) {
      NoticeThread = std::this_thread::get_id();
      ++Notices;
    };
  }
  // Stopping has to happen here and not only in a base class: the run calls this class's Transcode
  // and touches Runs and Notices, which are destroyed before a base destructor begins.
  ~TLoopTask() override { StopRunning(true); }

  int Transcode() override
  {
    ++Runs;
    LoopRunning = true;
    while (!StopRequested.load())
      std::this_thread::sleep_for(2ms);
    LoopRunning = false;
    // The loop above is left only after a stop request, so this stores false: a stopped run does
    // not count as finished.
    Finished = !StopRequested.load();
    return 0;
  }

  std::atomic<int> Runs{0};
  std::atomic<int> Notices{0};
  // Not atomic, unlike the counters, so read it only after Stop(true) has returned.
  std::thread::id NoticeThread;
};

} // namespace

TEST(Task, InterruptCallbacksAbortOnStopTimeOutOrCancel)
{
  LoadTestLibraries();
  TLogCollector Lines;
  TLogCapture Capture(Lines);
  struct TCase {
    bool Write;
    bool Stop;
    bool Loop;
    int64_t StartAgo; // microseconds before now; -1: none; -2: cancel (0)
    // The rows treat this as milliseconds: with 1000, a start 500000 microseconds ago passes and
    // one 2000000 ago aborts. 0 switches the limit off.
    int32_t Timeout;
    // Return value of the callback: FFmpeg aborts the blocking operation on nonzero and carries on
    // with 0.
    int Expected;
    const char* Text;
  };
  const TCase Cases[] = {
      {false, false, false, -1, 1000, 0, nullptr},
      {false, false, false, 500000, 1000, 0, nullptr},
      {false, false, false, 2000000, 1000, 1, "connecting/reading timeout"},
      {false, false, false, 2000000, 0, 0, nullptr},
      {false, false, false, -2, 1000, 1, "connecting/reading canceled"},
      {false, true, false, -1, 1000, 1, "reading broken"},
      {true, false, false, 2000000, 1000, 1, "connecting/writing timeout"},
      {true, false, false, -2, 1000, 1, "connecting/writing canceled"},
      // A stop lets the trailers be written once the loop has ended.
      {true, true, false, -1, 1000, 0, nullptr},
      {true, true, true, -1, 1000, 1, "writing broken"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Write ? "write " : "read ") + (C.Text ? C.Text : "none"));
    TFFmpeg T;
    T.StopRequested = C.Stop;
    T.LoopRunning = C.Loop;
    auto& Start = C.Write ? T.WriteStartTime : T.ReadStartTime;
    // INT64_MAX means that no operation is being timed and 0 asks for a cancel; other values lie
    // on the av_gettime_relative clock, so a start is made by subtracting the wanted age from the
    // current time.
    Start = C.StartAgo == -1 ? INT64_MAX : C.StartAgo == -2 ? 0 : ff::av_gettime_relative() - C.StartAgo;
    (C.Write ? T.WriteTimeout : T.ReadTimeout) = C.Timeout;
    // The callback gets its own opaque pointer, as FFmpeg would pass it, so the wiring between
    // task and callback is tested too.
    const AVIOInterruptCB& Cb = C.Write ? T.WriteInterrupt : T.ReadInterrupt;
    EXPECT_EQ(Cb.callback(Cb.opaque), C.Expected);
    if (C.Text) {
      // Lines collects over all the cases, so this proves something only while each text belongs
      // to a single row. Keep the texts of new rows distinct.
      EXPECT_TRUE(Lines.Contains(C.Text));
    }
  }
}

TEST(Task, StartWithoutOutputGivesItsNoticeWithTheException)
{
  LoadTestLibraries();
  TFFmpeg T;
  bool Seen = false;
  // The checks sit inside the callback to fix the order: the exception flag and text must already
  // be set when the notice is given.
  T.OnTerminateCallback = [&](TCustomFFmpeg* S) {
    Seen = true;
    EXPECT_FALSE(S->Finished.load());
    EXPECT_TRUE(S->ExceptionCaught.load());
    EXPECT_EQ(S->ExceptionText, "At least one output file must be specified");
  };
  T.Start(true);
  // Nothing waits between Start and this check, so the notice must have been given before
  // Start(true) returned.
  EXPECT_TRUE(Seen);
  EXPECT_TRUE(T.NoticeGiven.load());
  EXPECT_FALSE(T.Running.load());
}

TEST(Task, StopBeforeStartNotifiesFromItsNoticeThread)
{
  LoadTestLibraries();
  TWatchdog Dog(30s, "stop before start");
  TLoopTask T;
  // No run exists yet that could report its end, so the stop itself must bring about the notice,
  // and on a thread other than the caller's.
  T.Stop(true);
  EXPECT_EQ(T.Notices.load(), 1);
  EXPECT_NE(T.NoticeThread, std::this_thread::get_id());
  EXPECT_FALSE(T.Finished.load());
  EXPECT_FALSE(T.ExceptionCaught.load());
  // Exactly one notice: neither a second stop nor a start adds one.
  T.Stop(true);
  T.Start(true);
  T.WaitForEnd();
  EXPECT_EQ(T.Notices.load(), 1);
  // The stop came first, so the later Start must not reach Transcode at all.
  EXPECT_EQ(T.Runs.load(), 0);
}

TEST(Task, SecondStartIsIgnoredAndStopEndsTheRun)
{
  LoadTestLibraries();
  TWatchdog Dog(30s, "start twice");
  TLoopTask T;
  T.Start(true);
  T.Start(true);
  // Without this wait the stop could arrive before the loop begins, which is the case of the
  // previous test, and Runs could be 0.
  ASSERT_TRUE(WaitWithPumping([&] { return T.LoopRunning.load(); }, 60000));
  T.Pause();
  EXPECT_EQ(T.PauseState.load(), 1);
  // Stopping a paused task must also clear the pause; the loop here ignores PauseState, so it ends
  // either way.
  T.Stop(true);
  EXPECT_EQ(T.PauseState.load(), 0);
  EXPECT_EQ(T.Runs.load(), 1);
  EXPECT_EQ(T.Notices.load(), 1);
  EXPECT_FALSE(T.Finished.load());
  EXPECT_FALSE(T.ExceptionCaught.load());
  EXPECT_EQ(T.Sched, nullptr); // cleaned up
  // A task is good for one run: starting it after its end changes nothing.
  T.Start(true);
  EXPECT_EQ(T.Runs.load(), 1);
}

TEST(Task, DestroyingARunningTaskWaitsForItsRun)
{
  LoadTestLibraries();
  TWatchdog Dog(30s, "destroy running task");
  auto T = std::make_unique<TLoopTask>();
  T->Start(true);
  ASSERT_TRUE(WaitWithPumping([&] { return T->LoopRunning.load(); }, 60000));
  // No Stop comes first, so the destructor alone must end the loop and wait for it.
  T.reset(); // ASan reports a run that outlives its task
  SUCCEED();
}

TEST(Task, StreamIteratorsWalkFilesInOrder)
{
  LoadTestLibraries();
  TFFmpeg T;
  // The empty file in the middle makes the walk step over a file without streams, from 0:1
  // straight to 2:0.
  const int OutCounts[] = {2, 0, 1};
  for (int F = 0; F < 3; ++F) {
    auto Of = std::make_unique<OutputFile>();
    Of->index = F;
    for (int S = 0; S < OutCounts[F]; ++S) {
      auto Ost = std::make_unique<OutputStream>();
      // The back pointer and the index are set by hand because the walk's result is printed from
      // them.
      Ost->file = Of.get();
      Ost->index = S;
      Of->streams.push_back(std::move(Ost));
    }
    T.OutputFiles.push_back(std::move(Of));
  }
  std::string Seen;
  for (OutputStream* O = T.NextOutputStream(nullptr); O; O = T.NextOutputStream(O))
    Seen += std::to_string(O->file->index) + ":" + std::to_string(O->index) + " ";
  EXPECT_EQ(Seen, "0:0 0:1 2:0 ");

  for (int F = 0; F < 2; ++F) {
    auto If = std::make_unique<InputFile>();
    If->index = F;
    // Gives file 0 one stream and file 1 none, so the walk must also end properly on an empty last
    // file.
    for (int S = 0; S < 1 - F; ++S) {
      auto Ist = std::make_unique<InputStream>();
      Ist->file = If.get();
      Ist->index = S;
      If->streams.push_back(std::move(Ist));
    }
    T.InputFiles.push_back(std::move(If));
  }
  Seen.clear();
  for (InputStream* I = T.NextInputStream(nullptr); I; I = T.NextInputStream(I))
    Seen += std::to_string(I->file->index) + ":" + std::to_string(I->index) + " ";
  EXPECT_EQ(Seen, "0:0 ");
  // Asking twice for the same index must give the same pointer.
  EXPECT_EQ(T.InputDecoder(1), T.InputDecoder(1));
  EXPECT_NE(T.InputDecoder(0), nullptr);
}

TEST(Task, HookBitmapDepthIsSharedByBothConverters)
{
  LoadTestLibraries();
  TFFmpeg T;
  EXPECT_EQ(T.GetVideoHookBitsPixel(), 32);
  T.SetVideoHookBitsPixel(24);
  EXPECT_EQ(T.GetVideoHookBitsPixel(), 24);
  // Set through the task but read from the converter itself, so the two cannot drift apart.
  EXPECT_EQ(T.OutputConverter.BitsPixel(), 24);
  EXPECT_THROW(T.SetVideoHookBitsPixel(12), std::exception);
}

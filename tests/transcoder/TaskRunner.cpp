/*
 * Runs argument strings as encoder tasks and blocks until the component reports the end of the
 * whole run. The callbacks fill shared state under one mutex while the calling thread pumps, and
 * that state is copied out after the wait. A failed library load or a refused string returns
 * before any task starts.
 */
#include "TaskRunner.h"

#include "FFEncode.h"
#include "FFUTF8.h"
#include "MyUtils.h"

#include <gtest/gtest.h>

#include <mutex>

TRunResult RunTasks(const std::vector<std::string>& Args, const TRunOptions& Opt)
{
  TRIZoraruv E;
  TRunResult R;
  if (!E.LoadLibraries(GetProgramFolder() + "LibAV")) {
    R.Exception = true;
    R.Text = "libraries: " + E.LastErrMsg;
    return R;
  }
  if (Opt.ProgressInterval > 0)
    E.SetProgressInterval(Opt.ProgressInterval);
  std::mutex Lock;
  std::vector<TRunResult> Tasks(Args.size());
  bool Final = false;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& Info) {
    std::lock_guard L(Lock);
    // A negative index marks the notice for the whole run, which has no slot in Tasks.
    if (Info.TaskIndex < 0) {
      Final = true;
      return;
    }
    auto& T = Tasks.at(static_cast<size_t>(Info.TaskIndex));
    T.Ended = true;
    T.Finished = Info.Finished;
    T.Exception = Info.Exception;
    T.Text = Info.ExceptionMsg;
  };
  if (Opt.Sizes)
    E.OnProgress = [&](TObject*, PProgressInfo Info) {
      std::lock_guard L(Lock);
      Opt.Sizes->push_back(Info->TotalSize);
    };
  for (const auto& A : Args) {
    if (E.AddTask(A) < 0) {
      R.Refused = true;
      R.Text = E.LastErrMsg;
      return R;
    }
  }
  E.StartTask(Opt.MaxParallel);
  const bool Done = WaitWithPumping(
      [&] {
        std::lock_guard L(Lock);
        return Final;
      },
      120000);
  EXPECT_TRUE(Done) << "no final notice";
  std::lock_guard L(Lock);
  if (Opt.PerTask)
    *Opt.PerTask = Tasks;
  if (!Tasks.empty())
    R = Tasks[0];
  R.Ended = Done;
  return R;
}

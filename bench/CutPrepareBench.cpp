// The preparation of a cut: 50 exact-cut rows of a two-hour file, probed
// on their own thread while the main thread handles events. Prints the
// longest time the main thread spent in one call of ours (the Cut
// button's handler, each handled message, the run's start) against 100 ms,
// and how long Cancel takes to end the preparation against 1 s. For
// comparison, the same probes on the main thread (as the handler ran them
// before) in one call.
#include "BenchEngine.h"
#include "BenchListing.h"
#include "CutJobs.h"
#include "CutProbes.h"
#include "CutRunner.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

constexpr double StallTargetMs = 100.0;
constexpr double CancelTargetMs = 1000.0;
constexpr int Rows = 50;

fs::path DataDir;
fs::path OutDir;
fs::path WorkDir;
fs::path LongFile;
TCutRequest Request;

double MsSince(TClock::time_point T) { return std::chrono::duration<double, std::milli>(TClock::now() - T).count(); }

class TMeterView : public ICutRunView {
public:
  void ShowProgressPanel() override {}
  void ShowPreparation(int P) override { Percent = P; }
  void HideProgressPanel() override {}
  void UpdateProgress(int, const std::string&, const std::string&, const std::string&) override {}
  void ShowCompletion(const std::string&) override {}
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool) override {}
  bool AskCancel() override { return true; }
  void ShowError(const std::string& Text) override { Error = Text; }
  void ShowWarning(const std::string& Text) override { Error = Text; }
  void ShowInFolder(const std::string&, const std::string&) override {}
  int Percent = 0;
  std::string Error;
};

// The main thread's loop: handles what waits, and notes the longest call.
struct TLoop {
  double LongestMs = 0;
  void Note(TClock::time_point Start) { LongestMs = std::max(LongestMs, MsSince(Start)); }
  // Until Done holds; false after Limit seconds.
  bool RunUntil(const std::function<bool()>& Done, double Limit = 600)
  {
    const auto Begin = TClock::now();
    while (!Done()) {
      if (MsSince(Begin) > Limit * 1000)
        return false;
      const auto T = TClock::now();
      ProcessPendingMessages();
      Note(T);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

void ClearFolder(const fs::path& Folder)
{
  for (const auto& E : fs::directory_iterator(Folder))
    fs::remove_all(E.path());
}

// Stops a run that has started and waits until it is over (not measured:
// the end of a run is no part of its preparation).
void StopRun(TCutRunner& Runner)
{
  TLoop Loop;
  if (Runner.Busy() && Runner.State() != TCutRunner::TState::Completed)
    Runner.CancelClick();
  Loop.RunUntil([&] { return !Runner.Busy() || Runner.State() == TCutRunner::TState::Completed; });
  if (Runner.State() == TCutRunner::TState::Completed)
    Runner.CancelClick(); // "Ok"
  // What the stopped tasks still deliver belongs to this run, not to the
  // next case's measurement.
  const auto Until = TClock::now() + std::chrono::seconds(2);
  Loop.RunUntil([&] { return TClock::now() >= Until; });
}

// From the Cut button to the first batch under way.
void BM_PreparationStall(benchmark::State& State)
{
  for (auto _ : State) {
    TRIZoraruv Encoder;
    Encoder.LoadLibraries(GetProgramFolder() + "LibAV");
    TMeterView View;
    TCutRunner Runner(Encoder, View);
    ProcessPendingMessages(); // what earlier cases left
    TLoop Loop;
    const auto Start = TClock::now();
    if (!Runner.PrepareRun(Request)) {
      State.SkipWithError(("no run: " + View.Error).c_str());
      break;
    }
    Loop.Note(Start);
    const bool Started = Loop.RunUntil([&] { return Runner.State() != TCutRunner::TState::Preparing; });
    const double Total = MsSince(Start);
    const bool Running = Runner.State() == TCutRunner::TState::FirstBatch;
    StopRun(Runner);
    ClearFolder(OutDir);
    if (!Started || !Running) {
      State.SkipWithError(("the run did not start: " + View.Error).c_str());
      break;
    }
    State.counters["longest_call_ms"] = Loop.LongestMs;
    State.counters["until_run_ms"] = Total;
  }
}

// Cancel after a part of the rows, at several points: until the runner is
// free again.
void BM_PreparationCancel(benchmark::State& State)
{
  const int At = int(State.range(0)); // percent of the rows probed
  for (auto _ : State) {
    TRIZoraruv Encoder;
    Encoder.LoadLibraries(GetProgramFolder() + "LibAV");
    TMeterView View;
    TCutRunner Runner(Encoder, View);
    ProcessPendingMessages(); // what earlier cases left
    TLoop Loop;
    const auto Begin = TClock::now();
    if (!Runner.PrepareRun(Request)) {
      State.SkipWithError(("no run: " + View.Error).c_str());
      break;
    }
    Loop.Note(Begin);
    Loop.RunUntil([&] { return View.Percent >= At || Runner.State() != TCutRunner::TState::Preparing; });
    if (Runner.State() != TCutRunner::TState::Preparing) {
      StopRun(Runner);
      State.SkipWithError("the preparation ended before the cancel");
      break;
    }
    const auto Click = TClock::now();
    Runner.CancelClick();
    State.counters["click_ms"] = MsSince(Click);
    Loop.Note(Click);
    Loop.RunUntil([&] { return !Runner.Busy(); });
    const double Latency = MsSince(Click);
    const bool Clean = Encoder.TaskCount() == 0 && fs::is_empty(OutDir);
    StopRun(Runner);
    ClearFolder(OutDir);
    if (!Clean) {
      State.SkipWithError("the cancelled preparation left a task or a file");
      break;
    }
    State.counters["cancel_ms"] = Latency;
    State.counters["longest_call_ms"] = Loop.LongestMs;
  }
}

// The probes in one call on the calling thread, as the handler ran them.
void BM_ProbesOnTheMainThread(benchmark::State& State)
{
  for (auto _ : State) {
    TZAVidivir D;
    if (!D.LoadFile(LongFile.string())) {
      State.SkipWithError(D.LastErrMsg().c_str());
      break;
    }
    std::vector<TCutRow> R = Request.Rows;
    const auto Start = TClock::now();
    FindRowKeyFrames(D, cmSmart, R);
    State.counters["one_call_ms"] = MsSince(Start);
    benchmark::DoNotOptimize(R.data());
  }
}

// A minute of small pictures with B-frames and AAC, joined 120 times by
// the engine into two hours (written once, kept for later runs).
bool PrepareData(std::string& Error)
{
  DataDir = fs::path(GetProgramFolder()) / ".." / "bench-data";
  OutDir = DataDir / "prepare-out";
  WorkDir = DataDir / "prepare-work";
  fs::create_directories(OutDir);
  fs::create_directories(WorkDir);
  ClearFolder(OutDir);
  TFixtureRecipe Piece = FixtureRecipe(TFixtureKind::H264AacMp4);
  Piece.Name = "piece-minute-small";
  Piece.Width = 320;
  Piece.Height = 180;
  Piece.Seconds = 60.0;
  Piece.Gop = 50;
  Piece.VideoOptions = {{"preset", "veryfast"}, {"x264-params", "scenecut=0:bframes=2"}};
  const fs::path PieceFile = DataDir / Piece.FileName();
  LongFile = DataDir / "prepare-two-hours.mp4";
  try {
    if (!fs::exists(PieceFile))
      WriteFixture(Piece, PieceFile);
  } catch (const std::exception& E) {
    Error = E.what();
    fs::remove(PieceFile);
    return false;
  }
  if (!fs::exists(LongFile)) {
    const fs::path List = WorkDir / "minutes.txt";
    std::vector<std::string> Lines(120, ConcatFileLine(PieceFile.string()));
    if (!WriteListFile(List.string(), ConcatListText(Lines), Error))
      return false;
    const bool Ok = RunEngineTask("-f concat -safe 0 -i " + QuoteArg(List.string()) + " -c copy " +
                                      QuoteArg(LongFile.string()),
                                  Error);
    fs::remove(List);
    if (!Ok) {
      fs::remove(LongFile);
      return false;
    }
  }
  TZAVidivir D;
  if (!D.LoadFile(LongFile.string())) {
    Error = D.LastErrMsg();
    return false;
  }
  Request.Source = ReadCutSource(D);
  // 10 s each, spread over the file, each starting off a key frame.
  for (int I = 0; I < Rows; ++I) {
    const int64_t Start = int64_t(I) * 140000000 + 1400000;
    Request.Rows.push_back({Start, Start + 10000000});
  }
  Request.Mode = cmSmart;
  Request.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
  Request.OutputFolder = OutDir.string();
  Request.WorkFolder = WorkDir.string() + "/";
  return true;
}

// The largest value of Counter over the cases whose name starts with Prefix.
class TPeakReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& Reports) override
  {
    for (const Run& R : Reports) {
      if (R.run_type != Run::RT_Iteration || R.error_occurred)
        continue;
      for (const auto& [Name, Value] : R.counters) {
        double& Peak = Peaks[R.run_name.function_name + "/" + Name];
        Peak = std::max(Peak, double(Value));
        double& Any = Peaks[Name];
        Any = std::max(Any, double(Value));
      }
    }
    ConsoleReporter::ReportRuns(Reports);
  }
  std::map<std::string, double> Peaks;
};

} // namespace

static void RegisterBenchmarks()
{
  // The cancels first: the end of a whole run's tasks (freeing them) is no
  // part of a preparation.
  benchmark::RegisterBenchmark("BM_PreparationCancel", &BM_PreparationCancel)
      ->Arg(0)
      ->Arg(10)
      ->Arg(50)
      ->Arg(90)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_PreparationStall", &BM_PreparationStall)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_ProbesOnTheMainThread", &BM_ProbesOnTheMainThread)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, false); Exit >= 0)
    return Exit;
  const auto Start = TClock::now();
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark source: %s\n", Error.c_str());
    return 1;
  }
  std::printf("source ready in %.1f s: %s (%" PRId64 " bytes, %.0f s), %d exact-cut rows\n", MsSince(Start) / 1000,
              LongFile.c_str(), GetFileSizeByName(LongFile.string()), Request.Source.FileDuration / 1e6, Rows);
  RegisterBenchmarks();
  TPeakReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  ClearFolder(OutDir);

  std::printf("\n");
  auto Peak = [&](const std::string& Name) {
    const auto P = Reporter.Peaks.find(Name);
    return P == Reporter.Peaks.end() ? -1.0 : P->second;
  };
  if (const double Stall = Peak("BM_PreparationStall/longest_call_ms"); Stall >= 0)
    std::printf("longest main-thread call from Cut to the run, %d rows of a two-hour file: %.1f ms (target <= %.0f "
                "ms): %s\n",
                Rows, Stall, StallTargetMs, Stall <= StallTargetMs ? "met" : "MISSED");
  if (const double Cancel = Peak("cancel_ms"); Cancel >= 0)
    std::printf("longest Cancel of the preparation: %.1f ms (target <= %.0f ms): %s; longest main-thread call "
                "meanwhile %.1f ms\n",
                Cancel, CancelTargetMs, Cancel <= CancelTargetMs ? "met" : "MISSED",
                Peak("BM_PreparationCancel/longest_call_ms"));
  if (const double Before = Peak("one_call_ms"); Before >= 0)
    std::printf("the same probes on the main thread: %.1f ms in one call\n", Before);
  return 0;
}

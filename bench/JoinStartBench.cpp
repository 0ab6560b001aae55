// The start of a join of 50 one-second local clips, from the Join dialog's
// Ok until the task runs (every input opened and the task added, on the
// start's own thread): the longest time the main thread spent in one call
// of ours (the Join button's handler, each handled message, the task's
// start), against 100 ms. The reference is the bare library opening the same
// 50 clips (avformat_open_input and avformat_find_stream_info) in one call:
// what a start on the main thread stalls it for at the least.
#include "BenchListing.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFJoin.h"
#include "FFUTF8.h"
#include "JoinJobs.h"
#include "JoinRunner.h"
#include "MediaFixture.h"
#include "MyUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

constexpr double StallTargetMs = 100.0;
constexpr int Clips = 50;

fs::path DataDir;
fs::path OutDir;
fs::path WorkDir;
TMyJoinItems FastRows;   // 50 copies of one clip: the fast join
TMyJoinItems RecodeRows; // every second one another size: the re-encoding join

double MsSince(TClock::time_point T) { return std::chrono::duration<double, std::milli>(TClock::now() - T).count(); }

class TMeterView : public IJoinRunView {
public:
  void ShowProgressPanel() override {}
  void ShowPreparation(int) override {}
  void HideProgressPanel() override {}
  void UpdateProgress(int, const std::string&, const std::string&, const std::string&) override {}
  void ShowCompletion(const std::string&) override {}
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool) override {}
  bool AskCancel() override { return true; }
  void ShowError(const std::string& Text) override { Error = Text; }
  void ShowWarning(const std::string& Text) override { Error = Text; }
  void ShowInFolder(const std::string&, const std::string&) override {}
  void ShowInfo(const std::string& Text) override { Error = Text; }
  std::string Error;
};

// The main thread's loop: handles what waits, and notes the longest call.
struct TLoop {
  double LongestMs = 0;
  void Note(TClock::time_point Start) { LongestMs = std::max(LongestMs, MsSince(Start)); }
  bool RunUntil(const std::function<bool()>& Done, double LimitSeconds = 600)
  {
    const auto Begin = TClock::now();
    while (!Done()) {
      if (MsSince(Begin) > LimitSeconds * 1000)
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

// From Ok to the task under way; the run is then cancelled (not measured).
void BM_JoinStartStall(benchmark::State& State)
{
  const TMyJoinItems& Rows = State.range(0) ? FastRows : RecodeRows;
  for (auto _ : State) {
    TRIZoraruv Encoder;
    Encoder.LoadLibraries(GetProgramFolder() + "LibAV");
    TVUZireze Joiner;
    TMeterView View;
    TJoinRunner Runner(Encoder, Joiner, View);
    Runner.SetListDuration(JoinListDuration(Rows));
    TJoinPlaces Places;
    Places.OutputFolder = OutDir.string();
    Places.WorkFolder = WorkDir.string() + "/";
    // The dialog has been answered: Ok is where the measurement starts.
    auto Dialog = [](const TMyJoinItem&, TJoinDialogAnswer& A) {
      A.OutputName = "joined.mp4";
      A.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
      return true;
    };
    ProcessPendingMessages(); // what earlier cases left
    TLoop Loop;
    const auto Start = TClock::now();
    const bool Begun = Runner.BtnJoinClick(Rows, Dialog, Places);
    Loop.Note(Start);
    const bool Ended = Begun && Loop.RunUntil([&] { return Runner.State() != TJoinRunner::TState::Preparing; });
    const double Total = MsSince(Start);
    const bool Running = Runner.State() == TJoinRunner::TState::Running;
    if (Running)
      Runner.CancelClick();
    TLoop().RunUntil([&] { return !Runner.Busy() || Runner.State() == TJoinRunner::TState::Completed; });
    if (Runner.State() == TJoinRunner::TState::Completed)
      Runner.CancelClick(); // "Ok"
    ClearFolder(OutDir);
    if (!Ended || !Running) {
      State.SkipWithError(("the join did not start: " + View.Error).c_str());
      break;
    }
    State.counters["longest_call_ms"] = Loop.LongestMs;
    State.counters["until_task_ms"] = Total;
  }
}

// The bare library opening the 50 clips in one call, as a start on the
// main thread would at the least.
void BM_BareOpensInOneCall(benchmark::State& State)
{
  for (auto _ : State) {
    const auto Start = TClock::now();
    for (const TMyJoinItem& R : FastRows) {
      AVFormatContext* Raw = nullptr;
      if (ff::avformat_open_input(&Raw, R.FileName.c_str(), nullptr, nullptr) < 0) {
        State.SkipWithError(("cannot open " + R.FileName).c_str());
        return;
      }
      TInputContext C(Raw);
      if (ff::avformat_find_stream_info(Raw, nullptr) < 0) {
        State.SkipWithError(("cannot probe " + R.FileName).c_str());
        return;
      }
    }
    State.counters["one_call_ms"] = MsSince(Start);
  }
}

bool WriteOnce(const TFixtureRecipe& R, fs::path& File, std::string& Error)
{
  File = DataDir / R.FileName();
  try {
    if (!fs::exists(File))
      WriteFixture(R, File);
  } catch (const std::exception& E) {
    Error = E.what();
    fs::remove(File);
    return false;
  }
  return true;
}

// 50 one-second clips under their own names, as a user's clips; for the
// re-encoding join every second one has another size.
bool PrepareData(std::string& Error)
{
  DataDir = fs::path(GetProgramFolder()) / ".." / "bench-data";
  OutDir = DataDir / "joinstart-out";
  WorkDir = DataDir / "joinstart-work";
  fs::create_directories(OutDir);
  fs::create_directories(WorkDir);
  ClearFolder(OutDir);
  RegisterFFJoinFormat();
  std::vector<fs::path> Pieces;
  for (const auto& [Name, W, H] : {std::tuple{"joinstart-piece", 640, 360}, std::tuple{"joinstart-other", 480, 360}}) {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = Name;
    R.Width = W;
    R.Height = H;
    R.Seconds = 1.0;
    fs::path F;
    if (!WriteOnce(R, F, Error))
      return false;
    Pieces.push_back(F);
  }
  std::vector<std::string> Fast, Mixed;
  for (int I = 0; I < Clips; ++I) {
    for (int Kind = 0; Kind < 2; ++Kind) {
      const fs::path F = DataDir / ("joinstart-clip" + std::to_string(Kind) + "-" + std::to_string(I) + ".mp4");
      if (!fs::exists(F))
        fs::copy_file(Pieces[size_t(Kind)], F);
    }
    Fast.push_back((DataDir / ("joinstart-clip0-" + std::to_string(I) + ".mp4")).string());
    Mixed.push_back((DataDir / ("joinstart-clip" + std::to_string(I % 2) + "-" + std::to_string(I) + ".mp4")).string());
  }
  TZAVidivir D;
  if (AddJoinRows(FastRows, Fast, D) != Clips || AddJoinRows(RecodeRows, Mixed, D) != Clips) {
    Error = "a clip does not open";
    return false;
  }
  if (!CanJoinByCopy(FastRows) || CanJoinByCopy(RecodeRows)) {
    Error = "the clips do not join as planned";
    return false;
  }
  return true;
}

// Each counter's values over a case's repetitions: their median and peak.
class TCounterReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& Reports) override
  {
    for (const Run& R : Reports) {
      if (R.run_type != Run::RT_Iteration || R.error_occurred)
        continue;
      for (const auto& [Name, Value] : R.counters) {
        const std::string Case =
            R.run_name.function_name + (R.run_name.args.empty() ? "" : "/" + R.run_name.args);
        Values[Case + "/" + Name].push_back(double(Value));
      }
    }
    ConsoleReporter::ReportRuns(Reports);
  }
  double Median(const std::string& Name) const
  {
    const auto V = Values.find(Name);
    if (V == Values.end() || V->second.empty())
      return -1;
    std::vector<double> S = V->second;
    std::sort(S.begin(), S.end());
    return S[S.size() / 2];
  }
  double Peak(const std::string& Name) const
  {
    const auto V = Values.find(Name);
    return V == Values.end() || V->second.empty() ? -1 : *std::max_element(V->second.begin(), V->second.end());
  }
  std::map<std::string, std::vector<double>> Values;
};

} // namespace

static void RegisterBenchmarks()
{
  benchmark::RegisterBenchmark("BM_JoinStartStall", &BM_JoinStartStall)
      ->ArgName("fast")
      ->Arg(1)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(5);
  benchmark::RegisterBenchmark("BM_BareOpensInOneCall", &BM_BareOpensInOneCall)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(5);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, false); Exit >= 0)
    return Exit;
  const auto Start = TClock::now();
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark clips: %s\n", Error.c_str());
    return 1;
  }
  std::printf("clips ready in %.1f s: %d one-second clips (H.264/AAC MP4)\n", MsSince(Start) / 1000, Clips);
  RegisterBenchmarks();
  TCounterReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  ClearFolder(OutDir);

  std::printf("\n");
  const double Bare = Reporter.Median("BM_BareOpensInOneCall/one_call_ms");
  for (const auto& [Arg, What] : {std::pair{"fast:1", "fast join"}, std::pair{"fast:0", "re-encoding join"}}) {
    const std::string Case = std::string("BM_JoinStartStall/") + Arg;
    const double Stall = Reporter.Median(Case + "/longest_call_ms");
    if (Stall < 0)
      continue;
    std::printf("median longest main-thread call from Ok to the task, %s of %d one-second clips: %.1f ms "
                "(worst %.1f ms; %.1f ms until the task ran); bare library opening them in one call %.1f ms; "
                "ratio %.3f; target <= %.0f ms: %s\n",
                What, Clips, Stall, Reporter.Peak(Case + "/longest_call_ms"),
                Reporter.Median(Case + "/until_task_ms"), Bare, Bare > 0 ? Stall / Bare : 0.0, StallTargetMs,
                Reporter.Peak(Case + "/longest_call_ms") <= StallTargetMs ? "met" : "MISSED");
  }
  return 0;
}

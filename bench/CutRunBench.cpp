// The exact cut of a 5-minute segment from a 10-minute 1080p H.264/AAC MP4,
// run by the cut controller, against the same three engine tasks (head, tail,
// join) started by hand one after another: the controller's own cost
// (target: 1.05x). Beside it, the exact cut against re-encoding the whole
// segment, which the exact cut exists to beat. Last, the peak memory and
// thread count of re-encoding all segments into one, with one segment and
// with the most the dialog allows (50), each an input of one task.
// The source is written once into the build folder's bench-data.
#include "BenchEngine.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "CutJobs.h"
#include "CutRunner.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double Target = 1.05;
// Off a key frame (every 2 s), so that the cut has a head.
constexpr int64_t CutStart = 121000000;
constexpr int64_t CutEnd = CutStart + 300000000;

fs::path DataDir;
fs::path OutDir;
fs::path WorkDir;
fs::path BigFile;
TCutRequest Exact;
TCutRequest Recode;

class TQuietView : public ICutRunView {
public:
  void ShowProgressPanel() override {}
  void HideProgressPanel() override {}
  void UpdateProgress(int, const std::string&, const std::string&, const std::string&) override {}
  void ShowCompletion(const std::string& Text) override { Completion = Text; }
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool) override {}
  bool AskCancel() override { return false; }
  void ShowError(const std::string& Text) override { Completion = Text; }
  void ShowWarning(const std::string& Text) override { Completion = Text; }
  void ShowInFolder(const std::string&, const std::string&) override {}
  std::string Completion;
};

void ClearOutputs()
{
  for (const auto& E : fs::directory_iterator(OutDir))
    fs::remove(E.path());
}

// One run through the controller; false with Error.
bool RunCut(const TCutRequest& Request, std::string& Error)
{
  TRIZoraruv E;
  if (!E.LoadLibraries(GetProgramFolder() + "LibAV")) {
    Error = E.LastErrMsg;
    return false;
  }
  TQuietView View;
  TCutRunner Runner(E, View);
  if (!Runner.StartRun(Request)) {
    Error = "the run did not start: " + View.Completion;
    return false;
  }
  WaitWithPumping([&] { return Runner.State() == TCutRunner::TState::Completed; });
  if (Runner.ErrorCount() > 0) {
    Error = View.Completion;
    return false;
  }
  Runner.CancelClick(); // "Ok"
  return true;
}

void BM_ControllerExactCut(benchmark::State& State)
{
  for (auto _ : State) {
    ClearOutputs();
    std::string Error;
    if (!RunCut(Exact, Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
  }
}

// The builder's three commands, run as three tasks one after another.
void BM_HandExactCut(benchmark::State& State)
{
  for (auto _ : State) {
    State.PauseTiming();
    ClearOutputs();
    TCutRunLists Lists;
    TSegmentJob Job;
    Job.Source = Exact.Source;
    Job.Row = Exact.Rows[0];
    Job.Mode = cmSmart;
    Job.OutputFolder = Exact.OutputFolder;
    Job.WorkFolder = Exact.WorkFolder;
    const TSegmentCommands C = BuildSegmentCommands(Job, Lists, AppCutNaming());
    State.ResumeTiming();
    std::string Error;
    bool Ok = C.Deferred && !C.Head.empty() && WriteListFile(C.Lists.at(0).Path, C.Lists.at(0).Text, Error) &&
              RunEngineTask(C.Head, Error) && RunEngineTask(C.Main, Error) &&
              RunEngineTask(C.Deferred->Command, Error);
    for (const auto& T : Lists.TempFiles)
      fs::remove(T);
    if (!Ok) {
      State.SkipWithError(("hand-run cut failed: " + Error).c_str());
      break;
    }
  }
}

void BM_ControllerRecode(benchmark::State& State)
{
  for (auto _ : State) {
    ClearOutputs();
    std::string Error;
    if (!RunCut(Recode, Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
  }
}

// A value of /proc/self/status ("VmRSS" in kB, "Threads"), or -1.
int64_t StatusValue(const char* Key)
{
  std::ifstream F("/proc/self/status");
  std::string Line;
  const size_t N = std::strlen(Key);
  while (std::getline(F, Line))
    if (Line.compare(0, N, Key) == 0 && Line.size() > N && Line[N] == ':')
      return std::stoll(Line.substr(N + 1));
  return -1;
}

struct TPeaks {
  int64_t BeforeKB = 0;
  int64_t PeakKB = 0;
  int64_t ThreadsBefore = 0;
  int64_t PeakThreads = 0;
  double Seconds = 0;
};

// One all-in-one re-encoding through the controller, with the process's
// resident memory and threads read every 5 ms meanwhile (and the kernel's
// own peak where it can be reset first).
bool MeasureInOne(const TCutRequest& Request, TPeaks& P, std::string& Error)
{
  ClearOutputs();
  { // The engine's own set-up counts as "before".
    TRIZoraruv E;
    E.LoadLibraries(GetProgramFolder() + "LibAV");
  }
  P.BeforeKB = StatusValue("VmRSS");
  P.ThreadsBefore = StatusValue("Threads");
  std::ofstream Reset("/proc/self/clear_refs");
  const bool HwmReset = static_cast<bool>(Reset << "5" << std::flush);
  Reset.close();
  std::atomic<bool> Done{false};
  std::atomic<int64_t> PeakKB{P.BeforeKB}, PeakThreads{P.ThreadsBefore};
  std::thread Sampler([&] {
    while (!Done) {
      PeakKB = std::max<int64_t>(PeakKB, StatusValue("VmRSS"));
      PeakThreads = std::max<int64_t>(PeakThreads, StatusValue("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto Start = std::chrono::steady_clock::now();
  const bool Ok = RunCut(Request, Error);
  P.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  Done = true;
  Sampler.join();
  P.PeakKB = std::max<int64_t>(PeakKB, HwmReset ? StatusValue("VmHWM") : 0);
  P.PeakThreads = PeakThreads;
  ClearOutputs();
  return Ok;
}

// The most the peak with 50 segments may lie above the peak with one.
constexpr double InOneTargetMB = 600;

// The peaks of each all-in-one case that ran, by segment count.
std::map<int, TPeaks> InOnePeaks;

// Re-encoding State.range(0) segments of 1 s into one file, one every 12 s,
// off the key frames (every 2 s).
void BM_ControllerInOne(benchmark::State& State)
{
  const int Segments = int(State.range(0));
  TCutRequest R = Recode;
  R.InOne = true;
  R.Rows.clear();
  for (int I = 0; I < Segments; ++I)
    R.Rows.push_back({3300000 + int64_t(I) * 12000000, 4300000 + int64_t(I) * 12000000});
  for (auto _ : State) {
    TPeaks P;
    std::string Error;
    if (!MeasureInOne(R, P, Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
    State.counters["peak_MB"] = P.PeakKB / 1024.0;
    State.counters["rise_MB"] = (P.PeakKB - P.BeforeKB) / 1024.0;
    State.counters["threads"] = double(P.PeakThreads);
    InOnePeaks[Segments] = P;
  }
}

void PrintInOnePeaks()
{
  for (const auto& [Segments, P] : InOnePeaks)
    std::printf("all in one, %d segment%s of 1 s re-encoded: %.1f s; resident memory %.1f MB before, peak %.1f MB "
                "(rise %.1f MB); threads %" PRId64 " before, peak %" PRId64 "\n",
                Segments, Segments == 1 ? "" : "s", P.Seconds, P.BeforeKB / 1024.0, P.PeakKB / 1024.0,
                (P.PeakKB - P.BeforeKB) / 1024.0, P.ThreadsBefore, P.PeakThreads);
  const auto One = InOnePeaks.find(1);
  const auto Most = InOnePeaks.find(50);
  if (One != InOnePeaks.end() && Most != InOnePeaks.end()) {
    const double Above = (Most->second.PeakKB - One->second.PeakKB) / 1024.0;
    std::printf("all in one: the peak with 50 segments is %.1f MB above the peak with one (target: at most %.0f MB): "
                "%s\n",
                Above, InOneTargetMB, Above <= InOneTargetMB ? "met" : "NOT met");
    // The cases run in random order; what the other case left resident
    // lifts the later one's peak.
    if (One->second.BeforeKB > Most->second.BeforeKB + 50 * 1024)
      std::printf("(the case with one segment started with %.1f MB more resident, left by the other case)\n",
                  (One->second.BeforeKB - Most->second.BeforeKB) / 1024.0);
  }
}

// Writes the source unless an earlier run left it, and the two requests.
bool PrepareData(std::string& Error)
{
  DataDir = fs::path(GetProgramFolder()) / ".." / "bench-data";
  OutDir = DataDir / "cut-out";
  WorkDir = DataDir / "cut-work";
  fs::create_directories(OutDir);
  fs::create_directories(WorkDir);
  // A 30-second piece at a real recording's size (3 Mbit/s with filler), and
  // the long file as 20 of them joined by the engine.
  TFixtureRecipe Piece = FixtureRecipe(TFixtureKind::H264AacMp4);
  Piece.Name = "piece1080p-cbr";
  Piece.Width = 1920;
  Piece.Height = 1080;
  Piece.Seconds = 30.0;
  Piece.Gop = 50;
  Piece.VideoOptions = {{"preset", "ultrafast"},
                        {"x264-params", "scenecut=0:nal-hrd=cbr:bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000"}};
  const fs::path PieceFile = DataDir / Piece.FileName();
  BigFile = DataDir / "cut-long1080p-cbr.mp4";
  try {
    if (!fs::exists(PieceFile))
      WriteFixture(Piece, PieceFile);
  } catch (const std::exception& E) {
    Error = E.what();
    fs::remove(PieceFile);
    return false;
  }
  if (!fs::exists(BigFile)) {
    const fs::path List = WorkDir / "pieces.txt";
    std::vector<std::string> Lines(20, ConcatFileLine(PieceFile.string()));
    if (!WriteListFile(List.string(), ConcatListText(Lines), Error))
      return false;
    const bool Ok = RunEngineTask("-f concat -safe 0 -i " + QuoteArg(List.string()) + " -c copy " +
                                      QuoteArg(BigFile.string()),
                                  Error);
    fs::remove(List);
    if (!Ok) {
      fs::remove(BigFile);
      return false;
    }
  }
  TZAVidivir D;
  if (!D.LoadFile(BigFile.string())) {
    Error = D.LastErrMsg();
    return false;
  }
  Exact.Source = ReadCutSource(D);
  Exact.Rows = {{CutStart, CutEnd}};
  FindRowKeyFrames(D, cmSmart, Exact.Rows);
  Exact.Mode = cmSmart;
  Exact.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
  Exact.OutputFolder = OutDir.string();
  Exact.WorkFolder = WorkDir.string() + "/";
  if (Exact.Rows[0].KeyFrame == UnknownTime) {
    Error = "no key frame after the start";
    return false;
  }
  Recode = Exact;
  Recode.Mode = cmRecode;
  Recode.Rows = {{CutStart, CutEnd}};
  return true;
}

} // namespace

static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_ControllerExactCut", &BM_ControllerExactCut},
                          std::pair{"BM_HandExactCut", &BM_HandExactCut}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->Iterations(1);
  benchmark::RegisterBenchmark("BM_ControllerRecode", &BM_ControllerRecode)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(3)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_ControllerInOne", &BM_ControllerInOne)
      ->Arg(1)
      ->Arg(50)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;

  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark source: %s\n", Error.c_str());
    return 1;
  }
  std::printf("source ready in %.1f s: %s (%" PRId64 " bytes); exact cut %.1f s to %.1f s, key frame at %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), BigFile.c_str(),
              GetFileSizeByName(BigFile.string()), CutStart / 1e6, CutEnd / 1e6, Exact.Rows[0].KeyFrame / 1e6);

  RegisterBenchmarks();
  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  ClearOutputs();

  std::printf("\n");
  PrintMedianRatio(Reporter, "exact cut", "controller", "BM_ControllerExactCut", "BM_HandExactCut", Target);
  const auto Cut = Reporter.Medians.find("BM_ControllerExactCut");
  const auto Full = Reporter.Medians.find("BM_ControllerRecode");
  if (Cut != Reporter.Medians.end() && Full != Reporter.Medians.end() && Full->second > 0)
    std::printf("median exact cut %.1f ms against re-encoding the segment %.1f ms: %.3f of its time\n", Cut->second,
                Full->second, Cut->second / Full->second);
  PrintInOnePeaks();
  return 0;
}

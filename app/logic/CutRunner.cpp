#include "CutRunner.h"

#include "CutEndCheck.h"

#include "FFEncode.h"
#include "FFLogWorker.h"
#include "FFmpegTask.h"
#include "FFUTF8.h"
#include "UnitRapidtrimFunction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool NonEmptyFile(const std::string& Path)
{
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) && St.st_size > 0;
}

bool Exists(const std::string& Path)
{
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

std::string FileExtensionOf(const std::string& Path)
{
  const std::string Name = ExtractFileName(Path);
  const size_t Dot = Name.rfind('.');
  return Dot == std::string::npos ? "" : Name.substr(Dot);
}

// The file the user gets from a task's output: a part that a later join
// takes in is named by that join's output.
std::string UserOutput(const std::string& TaskOutput, const std::vector<TDeferredJoin>& Deferred)
{
  for (const TDeferredJoin& D : Deferred)
    if (std::find(D.Parts.begin(), D.Parts.end(), TaskOutput) != D.Parts.end())
      return D.Output;
  return TaskOutput;
}

// What the preparation's thread posts to the runner.
constexpr uint32_t PreparationProgressMsg = WM_USER + 1;
constexpr uint32_t PreparationDoneMsg = WM_USER + 2;

} // namespace

int RunPercent(int64_t CurrentDuration, int64_t TotalDuration, int TasksDone, int TaskTotal)
{
  if (TaskTotal <= 0)
    return 0;
  int64_t TaskPercent = 0;
  if (TotalDuration > 0) {
    TaskPercent = CurrentDuration >= TotalDuration ? 100 : CurrentDuration <= 0 ? 0 : CurrentDuration * 100 / TotalDuration;
  }
  const int64_t Percent = (TaskPercent + int64_t(TasksDone) * 100) * 100 / (int64_t(TaskTotal) * 100);
  return int(std::clamp<int64_t>(Percent, 0, 100));
}

std::string RunNumText(const std::string& Process, int TasksDone, int TaskTotal)
{
  return ReplacePlaceholders(Process, std::to_string(TasksDone + 1), std::to_string(TaskTotal));
}

std::string RunSpeedText(int FPS) { return FPS < 0 ? "N/A" : std::to_string(FPS) + " FPS"; }

std::string CompletionText(const TCutTexts& Texts, int Errors)
{
  if (Errors < 1)
    return Texts.InfoComplet;
  return Texts.InfoComplet + " (" + std::to_string(Errors) + " " + Texts.Error + ")";
}

void ToggleEncoderPause(TCustomEncoder& Encoder, ICutRunView& View, const TCutTexts& Texts)
{
  try {
    if (Encoder.Paused)
      Encoder.Resume();
    else
      Encoder.Pause();
    View.SetPauseCaption(Encoder.Paused ? Texts.BtnResume : Texts.BtnPause);
  } catch (const std::exception&) {
    // The caption stays as it was.
  }
}

bool NeedsWorkFolder(TCutMode Mode, bool InOne) { return Mode == cmSmart || (InOne && Mode == cmKeyFrame); }

bool MoveOutputFile(const std::string& From, const std::string& To, std::string& Error)
{
  std::error_code Ec;
  fs::rename(From, To, Ec);
  if (!Ec)
    return true;
  if (Ec != std::errc::cross_device_link) {
    Error = "Cannot move " + From + " to " + To + ": " + Ec.message();
    return false;
  }
  // Another file system: a copy, which must be whole before the part goes.
  if (!fs::copy_file(From, To, fs::copy_options::none, Ec)) {
    Error = "Cannot copy " + From + " to " + To + ": " + Ec.message();
    std::error_code Ignored;
    if (Ec != std::errc::file_exists)
      fs::remove(To, Ignored); // a partial copy is no output
    return false;
  }
  std::error_code Ignored;
  fs::remove(From, Ignored);
  return true;
}

TCutRunner::TCutRunner(TCustomEncoder& Encoder, ICutRunView& View, TCutNaming Naming, TCutTexts Texts)
    : FEncoder(Encoder), FView(View), FNaming(std::move(Naming)), FTexts(std::move(Texts))
{
  FEncoder.OnProgress = [this](TObject*, PProgressInfo Info) { HandleProgress(*Info); };
  FEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& Info) { HandleTerminate(Info); };
}

TCutRunner::~TCutRunner()
{
  FPreparation.reset();
  if (FPreparationEndpoint)
    DeallocateMessageWindow(FPreparationEndpoint);
  FEncoder.OnProgress = nullptr;
  FEncoder.OnTerminate = nullptr;
}

bool TCutRunner::AddTask(const std::string& Command, std::string& Error)
{
  int Index = -1;
  std::string Output;
  if (!AddCutTask(FEncoder, Command, FTexts.Error, Index, Output, Error))
    return false;
  if (FResults.size() <= size_t(Index))
    FResults.resize(size_t(Index) + 1);
  FResults[size_t(Index)] = {};
  FResults[size_t(Index)].Output = Output;
  return true;
}

bool TCutRunner::StartRun(const TCutRequest& Request)
{
  if (FBusy)
    return false;
  FState = TState::Idle;
  FCancelled = false;
  FOutputFolder = Request.OutputFolder;
  KeepSource(Request);
  FRun = SetUpCutTasks(Request, FEncoder, FNaming, FTexts.Error);
  return StartTasks();
}

bool TCutRunner::StartTasks()
{
  FTasksDone = FErrorCount = 0;
  FResults.clear();
  FFailedOutputs.clear();
  for (const std::string& Output : FRun.TaskOutputs)
    FResults.push_back({Output});
  std::string Errors = FRun.Errors;
  int Count = 0;
  try {
    Count = Errors.empty() ? FEncoder.TaskCount() : 0;
  } catch (const std::exception& E) {
    Errors = E.what();
  }
  if (!Errors.empty() || Count == 0) {
    DropCutTasks(FEncoder, FRun);
    FRun = {};
    if (!Errors.empty())
      FView.ShowError(Errors);
    return false;
  }

  FBusy = true;
  FState = TState::FirstBatch;
  FView.SetControlsEnabled(false);
  FView.ShowProgressPanel();
  FView.SetPauseCaption(FTexts.BtnPause);
  FView.UpdateProgress(0, RunNumText(FTexts.Process, 0, FRun.TaskTotal), "", "");
  try {
    FEncoder.StartTask(1);
  } catch (const std::exception& E) {
    // No notice will come: the run ends here.
    FView.ShowWarning(FEncoder.LastErrMsg.empty() ? E.what() : FEncoder.LastErrMsg);
    DropCutTasks(FEncoder, FRun);
    FState = TState::Idle;
    FView.HideProgressPanel();
    EndBusy();
    return false;
  }
  return true;
}

bool TCutRunner::PrepareRun(const TCutRequest& Request, std::function<void(const std::vector<TCutRow>&)> OnRows)
{
  if (FBusy)
    return false;
  if (!ModeNeedsProbes(Request.Mode) || Request.Rows.empty()) {
    if (OnRows)
      OnRows(Request.Rows);
    return StartRun(Request);
  }
  if (!FPreparationEndpoint)
    FPreparationEndpoint = AllocateMessageWindow([this](TMessage& Msg) { HandlePreparationMessage(Msg); });
  FOnRows = std::move(OnRows);
  FCancelled = false;
  FOutputFolder = Request.OutputFolder;
  KeepSource(Request);
  FBusy = true;
  FState = TState::Preparing;
  FView.SetControlsEnabled(false);
  FView.ShowPreparation(0);
  FPreparation = std::make_unique<TCutPreparation>();
  FPreparation->BeforeStart = BeforePreparationStart;
  FPreparation->BeforeRow = BeforeProbeRow;
  FPreparation->AfterSetUp = AfterSetUp;
  const HWND Endpoint = FPreparationEndpoint;
  try {
    FPreparation->Start(
        Request, FEncoder, FNaming, FTexts.Error,
        [Endpoint](size_t Done, size_t Total) {
          PostMessageCoalesced(Endpoint, PreparationProgressMsg, Done, static_cast<intptr_t>(Total));
        },
        [Endpoint] { PostMessageTo(Endpoint, PreparationDoneMsg); });
  } catch (const std::exception& E) {
    FPreparation.reset();
    FOnRows = nullptr;
    FState = TState::Idle;
    FView.HideProgressPanel();
    FView.ShowError(FTexts.Error + ": " + E.what());
    EndBusy();
    return false;
  }
  return true;
}

void TCutRunner::KeepSource(const TCutRequest& Request)
{
  FSourceFile = Request.Source.FileName;
  FFrameDuration = Request.Source.FrameDuration;
  FSoundOnly = Request.Mode == cmMp3 || Request.Source.Width <= 0;
}

void TCutRunner::HandlePreparationMessage(TMessage& Msg)
{
  if (FState != TState::Preparing)
    return;
  if (Msg.Msg == PreparationProgressMsg && !FCancelled && Msg.LParam > 0)
    FView.ShowPreparation(static_cast<int>(Msg.WParam * 100 / static_cast<uintptr_t>(Msg.LParam)));
  else if (Msg.Msg == PreparationDoneMsg)
    EndPreparation();
}

void TCutRunner::EndPreparation()
{
  TCutPrepared Prepared = FPreparation->Finish();
  FPreparation.reset();
  const auto OnRows = std::move(FOnRows);
  FOnRows = nullptr;
  FState = TState::Idle;
  FView.HideProgressPanel();
  if (FCancelled || !Prepared.Error.empty()) {
    // Taken back on the thread already, unless the stop came after it
    // looked.
    DropCutTasks(FEncoder, Prepared.SetUp);
    if (!FCancelled)
      FView.ShowError(FTexts.Error + ": " + Prepared.Error);
    EndBusy();
    return;
  }
  if (OnRows)
    OnRows(Prepared.Rows);
  FRun = std::move(Prepared.SetUp);
  // A refused set-up has shown its box; the window is usable again.
  if (!StartTasks())
    EndBusy();
}

void TCutRunner::HandleProgress(const TProgressInfo& Info)
{
  if (!Running())
    return;
  std::string Output;
  try {
    Output = ExtractFileName(UserOutput(FEncoder.OutputFileName(Info.TaskIndex, 0), FRun.Deferred));
  } catch (const std::exception&) {
  }
  FView.UpdateProgress(RunPercent(Info.CurrentDuration, Info.TotalDuration, FTasksDone, FRun.TaskTotal),
                       RunNumText(FTexts.Process, FTasksDone, FRun.TaskTotal), Output, RunSpeedText(Info.FPS));
  FView.ProcessEvents();
}

void TCutRunner::HandleTerminate(const TTerminateInfo& Info)
{
  if (!Running())
    return;
  if (Info.TaskIndex >= 0) {
    if (Info.Finished)
      ++FTasksDone;
    if (Info.Exception) {
      ++FErrorCount;
      LogWorker().LogFmt(nullptr, llError, "Cut task %d failed: %s", Info.TaskIndex, Info.ExceptionMsg.c_str());
    }
    if (FResults.size() <= size_t(Info.TaskIndex))
      FResults.resize(size_t(Info.TaskIndex) + 1);
    TTaskResult& R = FResults[size_t(Info.TaskIndex)];
    R.Ended = true;
    R.Finished = Info.Finished;
    R.Exception = Info.Exception;
    if (R.Exception)
      FFailedOutputs.push_back(R.Output);
    // A task stopped by Cancel leaves nothing that could pass for a whole
    // output; one that failed on its own keeps what it wrote. A task that
    // never ran wrote nothing: whatever bears its name now is not ours (an
    // empty file of its own goes when the task is freed).
    if (FCancelled && !Info.Finished && !Info.Exception && !R.Output.empty() && TaskRan(Info.TaskIndex))
      ::unlink(R.Output.c_str());
    return;
  }
  if (FState == TState::FirstBatch && !FRun.Deferred.empty())
    RunSecondBatch();
  else
    Complete();
}

bool TCutRunner::TaskRan(int Index)
{
  try {
    const TCustomFFmpeg* Task = FEncoder.Tasks(Index);
    return Task && Task->PauseState.load() >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string TCutRunner::FreeOutput(const std::string& Output)
{
  if (!Exists(Output))
    return Output;
  // Something took the reserved name while the parts were written.
  std::string Fresh = FNaming.UniqueOutputPath(FOutputFolder, FSourceFile, FileExtensionOf(Output),
                                               FRun.Lists.UsedOutputNames);
  LogWorker().LogFmt(nullptr, llWarning, "%s appeared during the cut; writing %s instead", Output.c_str(),
                     Fresh.c_str());
  if (FRun.FirstOutput == Output)
    FRun.FirstOutput = Fresh;
  for (TCutSegmentOutput& S : FRun.Segments)
    if (S.Output == Output)
      S.Output = Fresh;
  return Fresh;
}

bool TCutRunner::RewriteSeamList(const TDeferredJoin& D)
{
  // The parts of an exact cut, or of all segments into one, meet at seams.
  if (D.Parts.size() < 2 || D.ListPath.empty() || !D.Seam)
    return true;
  std::vector<TPartFacts> Facts;
  for (size_t I = 0; I < D.Parts.size(); ++I)
    Facts.push_back(ReadPartFacts(D.Parts[I], I + 1 < D.Parts.size()));
  const int64_t Step = SeamStep(D);
  std::vector<TListFile> Lists{{D.ListPath, SeamListText(D.Parts, Facts, Step, false)}};
  if (!D.SoundListPath.empty())
    Lists.push_back({D.SoundListPath, SeamListText(D.Parts, Facts, Step, true)});
  for (const TListFile& L : Lists) {
    // The planned list is no seam: a transport stream's parts do not count
    // from 0, and a head's sound may run past its pictures.
    if (L.Text.empty()) {
      LogWorker().LogFmt(nullptr, llError, "Cut: the parts of %s could not be read; their seam is unknown",
                         D.Output.c_str());
      return false;
    }
    std::string Error;
    if (!WriteListFile(L.Path, L.Text, Error)) {
      LogWorker().LogFmt(nullptr, llError, "Cut: %s", Error.c_str());
      return false;
    }
  }
  return true;
}

void TCutRunner::FinishSegment(const TDeferredJoin& D, const std::vector<TTaskResult>& First)
{
  bool Whole = !D.Parts.empty();
  bool PartFailed = false;
  for (const std::string& Part : D.Parts) {
    const auto Writer = std::find_if(First.begin(), First.end(), [&](const TTaskResult& R) { return R.Output == Part; });
    const bool Written = Writer != First.end() && Writer->Ended && Writer->Finished && !Writer->Exception &&
                         NonEmptyFile(Part);
    Whole = Whole && Written;
    PartFailed = PartFailed || (Writer != First.end() && Writer->Exception);
  }
  if (!Whole) {
    // Part of a segment is no output. A failed part was counted with its
    // task, and a segment that Cancel cut short is no error.
    if (!PartFailed && !FCancelled)
      ++FErrorCount;
    return;
  }
  const std::string Output = FreeOutput(D.Output);
  std::string Error;
  if (D.Parts.size() == 1) {
    if (!MoveOutputFile(D.Parts[0], Output, Error)) {
      LogWorker().Log(nullptr, llError, Error);
      ++FErrorCount;
    }
    return;
  }
  // A join whose seam is not known is no output.
  if (!RewriteSeamList(D)) {
    ++FErrorCount;
    return;
  }
  const std::string Command =
      Output == D.Output ? D.Command : PartJoinCommand(D.ListPath, Output, D.Muxer, D.SoundListPath);
  if (!AddTask(Command, Error)) {
    // Counted in the total at the set-up.
    LogWorker().Log(nullptr, llError, Error);
    ++FErrorCount;
  }
}

void TCutRunner::RunSecondBatch()
{
  try {
    FEncoder.ClearTasks();
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
  // What the first batch wrote decides; the joins are tasks of their own.
  const std::vector<TTaskResult> First = std::move(FResults);
  FResults.clear();
  for (const TDeferredJoin& D : FRun.Deferred)
    FinishSegment(D, First);
  FRun.Deferred.clear();
  int Count = 0;
  try {
    Count = FEncoder.TaskCount();
  } catch (const std::exception&) {
  }
  if (Count > 0) {
    FState = TState::SecondBatch;
    if (FCancelled) {
      // The panel went with the answer; the joins of whole segments still
      // run, and are shown while they do.
      FView.ShowProgressPanel();
      FView.SetPauseCaption(FTexts.BtnPause);
      FView.UpdateProgress(RunPercent(0, 0, FTasksDone, FRun.TaskTotal),
                           RunNumText(FTexts.Process, FTasksDone, FRun.TaskTotal), "", "");
    }
    try {
      FEncoder.StartTask(1);
      return;
    } catch (const std::exception& E) {
      FView.ShowWarning(FEncoder.LastErrMsg.empty() ? E.what() : FEncoder.LastErrMsg);
      FErrorCount += Count;
    }
  }
  Complete();
}

void TCutRunner::Complete()
{
  DropCutTasks(FEncoder, FRun);
  if (FCancelled) {
    // No completion for a cancelled run; the window is usable again only
    // now.
    FState = TState::Idle;
    FView.HideProgressPanel();
    EndBusy();
    return;
  }
  // Before the count is shown: a segment cut short is an error.
  const std::string Note = CheckSegmentEnds();
  FState = TState::Completed;
  if (Note.empty())
    FView.ShowCompletion(CompletionText(FTexts, FErrorCount));
  else
    FView.ShowCompletionNote(CompletionText(FTexts, FErrorCount), Note);
}

std::string TCutRunner::CheckSegmentEnds()
{
  std::string Note;
  for (const TCutSegmentOutput& S : FRun.Segments) {
    if (S.Output.empty() || !NonEmptyFile(S.Output))
      continue;
    const int64_t Reached = SourceEndBefore(FSourceFile, S.End, FFrameDuration, FSoundOnly);
    if (Reached == UnknownTime)
      continue;
    // A task that failed (a source cut off inside what its header states)
    // was counted already; it is named all the same.
    if (std::find(FFailedOutputs.begin(), FFailedOutputs.end(), S.Output) == FFailedOutputs.end())
      ++FErrorCount;
    const int64_t Length = MediaLength(S.Output, FFrameDuration, FSoundOnly);
    LogWorker().LogFmt(nullptr, llError, "Cut: segment %zu ends at %.3f s, its source at %.3f s; %s lasts %.3f s",
                       S.Segment + 1, double(S.End) / 1e6, double(Reached) / 1e6, S.Output.c_str(),
                       double(Length) / 1e6);
    Note += (Note.empty() ? "" : "\n") + EndedEarlyText(FTexts.EndedEarly, S.Segment + 1, Length, S.Marked);
  }
  return Note;
}

void TCutRunner::EndBusy()
{
  FBusy = false;
  FView.SetControlsEnabled(true);
}

void TCutRunner::PauseClick()
{
  if (FState == TState::Completed) {
    FView.ShowInFolder(Exists(FRun.FirstOutput) ? FRun.FirstOutput : "", FOutputFolder);
    return;
  }
  if (!Running())
    return;
  ToggleEncoderPause(FEncoder, FView, FTexts);
}

void TCutRunner::CancelClick()
{
  // The probes have written nothing and started nothing: no question. The
  // window stays busy until the thread has let go of the file and the
  // tasks, and the panel says so.
  if (FState == TState::Preparing) {
    if (!FCancelled) {
      FCancelled = true;
      FView.DisableCancel();
      FPreparation->Stop();
    }
    return;
  }
  if (FState == TState::Completed) {
    FState = TState::Idle;
    FView.HideProgressPanel();
    EndBusy();
    return;
  }
  if (!Running() || FCancelled)
    return;
  const bool WasPaused = FEncoder.Paused;
  if (!WasPaused)
    PauseClick();
  const bool Yes = FView.AskCancel();
  // The question's event loop may have delivered the run's last notice: a
  // completed run keeps its completion (its "Ok" gives the window back), and
  // a second batch started meanwhile runs unpaused.
  if (!Running() || FCancelled)
    return;
  if (!Yes) {
    if (!WasPaused && FEncoder.Paused)
      ToggleEncoderPause(FEncoder, FView, FTexts);
    else
      FView.SetPauseCaption(FEncoder.Paused ? FTexts.BtnResume : FTexts.BtnPause);
    return;
  }
  FCancelled = true;
  if (FState == TState::SecondBatch) {
    // The joins copy parts that were written whole: they run to their end
    // on show (unpaused), and the run then ends as cancelled.
    if (FEncoder.Paused)
      ToggleEncoderPause(FEncoder, FView, FTexts);
    return;
  }
  // The stopped tasks still send their notices; the last one joins the
  // segments written whole, cleans up and gives the window back.
  FView.HideProgressPanel();
  try {
    FEncoder.Stop(false);
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
}

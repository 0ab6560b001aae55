#include "CutRunner.h"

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

// What the probes' thread posts to the runner.
constexpr uint32_t ProbeProgressMsg = WM_USER + 1;
constexpr uint32_t ProbesDoneMsg = WM_USER + 2;

std::string EmptySegmentText(size_t Index, const TCutRow& Row)
{
  return "segment " + std::to_string(Index + 1) + " (" + FormatArgTime(Row.Start) + " - " + FormatArgTime(Row.End) +
         ") holds no picture";
}

} // namespace

bool HoldsPicture(const TCutSource& Source, const TCutRow& Row)
{
  const int64_t S = ClampToFirstKeyFrame(Source, Row.Start);
  const int64_t E = ClampToFirstKeyFrame(Source, Row.End);
  return FirstPictureAtOrAfter(Source, S) < E;
}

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
  FProbes.reset();
  if (FProbeEndpoint)
    DeallocateMessageWindow(FProbeEndpoint);
  FEncoder.OnProgress = nullptr;
  FEncoder.OnTerminate = nullptr;
}

bool TCutRunner::AddTask(const std::string& Command, int& Index, std::string& Error)
{
  Index = -1;
  try {
    Index = FEncoder.AddTask(Command);
  } catch (const std::exception& E) {
    Error = FTexts.Error + ": " + E.what();
    return false;
  }
  if (Index < 0) {
    Error = FTexts.Error + ": " + FEncoder.LastErrMsg;
    return false;
  }
  // The name is asked for now: a task that has ended has none any more.
  if (FResults.size() <= size_t(Index))
    FResults.resize(size_t(Index) + 1);
  FResults[size_t(Index)] = {};
  try {
    FResults[size_t(Index)].Output = FEncoder.OutputFileName(Index, 0);
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
  return true;
}

bool TCutRunner::AddTaskCounted(const std::string& Command, int& Index, std::string& Error)
{
  if (!AddTask(Command, Index, Error))
    return false;
  ++FTaskTotal;
  return true;
}

bool TCutRunner::StartRun(const TCutRequest& Request)
{
  if (FBusy)
    return false;
  FState = TState::Idle;
  FCancelled = false;
  return StartTasks(SetUpTasks(Request, {}));
}

std::string TCutRunner::SetUpTasks(const TCutRequest& Request, const std::function<bool()>& Stopped)
{
  FFirstOutput.clear();
  FDeferred.clear();
  FLists.TempFiles.clear();
  FLists.UsedOutputNames.clear();
  FResults.clear();
  FTaskTotal = FTasksDone = FErrorCount = 0;
  FOutputFolder = Request.OutputFolder;
  FSourceFile = Request.Source.FileName;

  std::string Errors;
  auto AddError = [&Errors](const std::string& Text) { Errors += (Errors.empty() ? "" : "\r\n") + Text; };
  // A segment between two pictures would give a head of negative length or
  // an empty output: the whole run is refused before any name is taken.
  for (size_t I = 0; I < Request.Rows.size(); ++I)
    if (!HoldsPicture(Request.Source, Request.Rows[I]))
      AddError(FTexts.Error + ": " + EmptySegmentText(I, Request.Rows[I]));
  if (!Errors.empty())
    return Errors;
  auto Stop = [&] { return Stopped && Stopped(); };
  for (size_t I = 0; I < Request.Rows.size() && !Stop(); ++I) {
    TSegmentJob Job;
    Job.Source = Request.Source;
    Job.Row = Request.Rows[I];
    Job.Mode = Request.Mode;
    Job.Fields = Request.Fields;
    Job.AutoText = Request.AutoText;
    Job.InOne = Request.InOne;
    Job.IsFirst = I == 0;
    Job.IsLast = I + 1 == Request.Rows.size();
    Job.OutputFolder = Request.OutputFolder;
    Job.WorkFolder = Request.WorkFolder;
    TSegmentCommands C = BuildSegmentCommands(Job, FLists, FNaming);
    if (!C.ErrorText.empty()) {
      AddError(FTexts.Error + ": " + C.ErrorText);
      continue;
    }
    std::string Error;
    bool Written = true;
    for (const TListFile& L : C.Lists)
      if (!WriteListFile(L.Path, L.Text, Error)) {
        AddError(FTexts.Error + ": " + Error);
        Written = false;
        break;
      }
    if (!Written)
      continue;
    if (!C.OutputPath.empty() && FFirstOutput.empty())
      FFirstOutput = C.OutputPath;
    int Index = -1;
    if (!C.Head.empty() && !AddTaskCounted(C.Head, Index, Error)) {
      AddError(Error);
      continue;
    }
    if (Stop())
      break;
    if (!C.Main.empty() && !AddTaskCounted(C.Main, Index, Error)) {
      AddError(Error);
      continue;
    }
    if (C.Deferred) {
      if (C.Deferred->Parts.size() > 1)
        ++FTaskTotal; // the join of the second batch
      FDeferred.push_back(*C.Deferred);
    }
  }
  return Errors;
}

bool TCutRunner::StartTasks(std::string Errors)
{
  auto AddError = [&Errors](const std::string& Text) { Errors += (Errors.empty() ? "" : "\r\n") + Text; };
  int Count = 0;
  try {
    Count = Errors.empty() ? FEncoder.TaskCount() : 0;
  } catch (const std::exception& E) {
    AddError(E.what());
  }
  if (!Errors.empty() || Count == 0) {
    try {
      FEncoder.ClearTasks();
    } catch (const std::exception& E) {
      AddError(E.what());
    }
    RemoveTempFiles();
    FDeferred.clear();
    FTaskTotal = 0;
    if (!Errors.empty())
      FView.ShowError(Errors);
    return false;
  }

  FErrorCount = 0;
  FBusy = true;
  FState = TState::FirstBatch;
  FView.SetControlsEnabled(false);
  FView.ShowProgressPanel();
  FView.SetPauseCaption(FTexts.BtnPause);
  FView.UpdateProgress(0, RunNumText(FTexts.Process, 0, FTaskTotal), "", "");
  try {
    FEncoder.StartTask(1);
  } catch (const std::exception& E) {
    // No notice will come: the run ends here.
    FView.ShowWarning(FEncoder.LastErrMsg.empty() ? E.what() : FEncoder.LastErrMsg);
    try {
      FEncoder.ClearTasks();
    } catch (const std::exception&) {
    }
    RemoveTempFiles();
    FDeferred.clear();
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
  if (!FProbeEndpoint)
    FProbeEndpoint = AllocateMessageWindow([this](TMessage& Msg) { HandleProbeMessage(Msg); });
  FPrepared = Request;
  FOnRows = std::move(OnRows);
  FCancelled = false;
  FBusy = true;
  FState = TState::Preparing;
  FView.SetControlsEnabled(false);
  FView.ShowPreparation(0);
  FSetUpErrors.clear();
  FProbes = std::make_unique<TCutProbeRun>();
  FProbes->BeforeRow = BeforeProbeRow;
  const HWND Endpoint = FProbeEndpoint;
  TCutProbeRun* Probes = FProbes.get();
  // The main thread leaves the run's state alone until this thread has
  // ended (it only looks at the state and the stop).
  FProbes->Start(
      Request.Source.FileName, Request.Mode, Request.Rows,
      [Endpoint](size_t Done, size_t Total) {
        PostMessageCoalesced(Endpoint, ProbeProgressMsg, Done, static_cast<intptr_t>(Total));
      },
      [this, Endpoint, Probes](std::vector<TCutRow>& Rows) {
        auto Stopped = [Probes] { return Probes->Stopped(); };
        if (BeforeProbeRow)
          BeforeProbeRow(Rows.size());
        if (!Stopped()) {
          FPrepared.Rows = Rows;
          FSetUpErrors = SetUpTasks(FPrepared, Stopped);
          // Freeing the tasks closes the file as often: here too.
          if (Stopped() || !FSetUpErrors.empty())
            UndoSetUp();
        }
        PostMessageTo(Endpoint, ProbesDoneMsg);
      });
  return true;
}

void TCutRunner::UndoSetUp()
{
  try {
    FEncoder.ClearTasks();
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
  RemoveTempFiles();
  FDeferred.clear();
  FTaskTotal = 0;
}

void TCutRunner::HandleProbeMessage(TMessage& Msg)
{
  if (FState != TState::Preparing)
    return;
  if (Msg.Msg == ProbeProgressMsg && !FCancelled && Msg.LParam > 0)
    FView.ShowPreparation(static_cast<int>(Msg.WParam * 100 / static_cast<uintptr_t>(Msg.LParam)));
  else if (Msg.Msg == ProbesDoneMsg)
    EndPreparation();
}

void TCutRunner::EndPreparation()
{
  if (FProbes)
    FProbes->Finish();
  FProbes.reset();
  const std::vector<TCutRow> Rows = std::move(FPrepared.Rows);
  FPrepared = {};
  const auto OnRows = std::move(FOnRows);
  FOnRows = nullptr;
  FState = TState::Idle;
  FView.HideProgressPanel();
  if (FCancelled) {
    // Already undone, unless the stop came after the set-up.
    UndoSetUp();
    EndBusy();
    return;
  }
  if (OnRows)
    OnRows(Rows);
  FBusy = false;
  // A refused set-up has shown its box; the window is usable again.
  if (!StartTasks(std::move(FSetUpErrors)))
    EndBusy();
}

void TCutRunner::HandleProgress(const TProgressInfo& Info)
{
  if (!Running())
    return;
  std::string Output;
  try {
    Output = ExtractFileName(FEncoder.OutputFileName(Info.TaskIndex, 0));
  } catch (const std::exception&) {
  }
  FView.UpdateProgress(RunPercent(Info.CurrentDuration, Info.TotalDuration, FTasksDone, FTaskTotal),
                       RunNumText(FTexts.Process, FTasksDone, FTaskTotal), Output, RunSpeedText(Info.FPS));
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
    // A task stopped by Cancel leaves nothing that could pass for a whole
    // output; one that failed on its own keeps what it wrote. A task that
    // never ran wrote nothing: whatever bears its name now is not ours (an
    // empty file of its own goes when the task is freed).
    if (FCancelled && !Info.Finished && !Info.Exception && !R.Output.empty() && TaskRan(Info.TaskIndex))
      ::unlink(R.Output.c_str());
    return;
  }
  if (FState == TState::FirstBatch && !FDeferred.empty())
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
                                               FLists.UsedOutputNames);
  LogWorker().LogFmt(nullptr, llWarning, "%s appeared during the cut; writing %s instead", Output.c_str(),
                     Fresh.c_str());
  if (FFirstOutput == Output)
    FFirstOutput = Fresh;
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
  std::vector<TListFile> Lists{{D.ListPath, SeamListText(D.Parts, Facts, D.FrameDuration, false)}};
  if (!D.SoundListPath.empty())
    Lists.push_back({D.SoundListPath, SeamListText(D.Parts, Facts, D.FrameDuration, true)});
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
  int Index = -1;
  const std::string Command =
      Output == D.Output ? D.Command : PartJoinCommand(D.ListPath, Output, D.Muxer, D.SoundListPath);
  if (!AddTask(Command, Index, Error)) {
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
  for (const TDeferredJoin& D : FDeferred)
    FinishSegment(D, First);
  FDeferred.clear();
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
      FView.UpdateProgress(RunPercent(0, 0, FTasksDone, FTaskTotal), RunNumText(FTexts.Process, FTasksDone, FTaskTotal),
                           "", "");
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
  try {
    FEncoder.ClearTasks();
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
  RemoveTempFiles();
  FDeferred.clear();
  if (FCancelled) {
    // No completion for a cancelled run; the window is usable again only
    // now.
    FState = TState::Idle;
    FView.HideProgressPanel();
    EndBusy();
    return;
  }
  FState = TState::Completed;
  FView.ShowCompletion(CompletionText(FTexts, FErrorCount));
}

void TCutRunner::RemoveTempFiles()
{
  for (const std::string& F : FLists.TempFiles)
    ::unlink(F.c_str());
  FLists.TempFiles.clear();
}

void TCutRunner::EndBusy()
{
  FBusy = false;
  FView.SetControlsEnabled(true);
}

void TCutRunner::PauseClick()
{
  if (FState == TState::Completed) {
    FView.ShowInFolder(Exists(FFirstOutput) ? FFirstOutput : "", FOutputFolder);
    return;
  }
  if (!Running())
    return;
  ToggleEncoderPause(FEncoder, FView, FTexts);
}

void TCutRunner::CancelClick()
{
  // The probes have written nothing and started nothing: no question.
  if (FState == TState::Preparing) {
    if (!FCancelled) {
      FCancelled = true;
      FView.HideProgressPanel();
      FProbes->Stop();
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

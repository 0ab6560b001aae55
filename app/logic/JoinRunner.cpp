#include "JoinRunner.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFJoin.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "UnitOutputName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

namespace {

// The time the packets of the first video stream (else the first sound
// stream; cover pictures aside) of File cover together, in microseconds; -1 when the file does not
// open or a packet states no duration.
int64_t CoveredDuration(const std::string& File)
{
  TZAVidivir Decoder;
  if (!Decoder.LoadFile(File))
    return -1;
  AVFormatContext* C = Decoder.FormatContext();
  if (!C)
    return -1;
  // A cover picture is one packet, however long the file.
  int Stream = -1;
  for (const AVMediaType Type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO})
    for (unsigned I = 0; Stream < 0 && I < C->nb_streams; ++I)
      if (C->streams[I]->codecpar->codec_type == Type &&
          !(C->streams[I]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        Stream = int(I);
  if (Stream < 0)
    return -1;
  for (unsigned I = 0; I < C->nb_streams; ++I)
    C->streams[I]->discard = int(I) == Stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt)
    return -1;
  int64_t Sum = 0;
  bool Known = true;
  while (Known && ff::av_read_frame(C, Pkt.get()) >= 0) {
    if (Pkt->stream_index == Stream) {
      if (Pkt->duration > 0)
        Sum += Pkt->duration;
      else
        Known = false;
    }
    ff::av_packet_unref(Pkt.get());
  }
  const int64_t Result = Known ? ff::av_rescale_q(Sum, C->streams[Stream]->time_base, AVRational{1, 1000000}) : -1;
  Decoder.CloseFile();
  return Result;
}

} // namespace

TJoinRunner::TJoinRunner(TCustomEncoder& Encoder, TCustomJoiner& Joiner, IJoinRunView& View, TJoinTexts Texts)
    : FEncoder(Encoder), FJoiner(Joiner), FView(View), FTexts(std::move(Texts))
{
  FEncoder.OnProgress = [this](TObject*, PProgressInfo Info) { HandleProgress(*Info); };
  FEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& Info) { HandleTerminate(Info); };
}

TJoinRunner::~TJoinRunner()
{
  FEncoder.OnProgress = nullptr;
  FEncoder.OnTerminate = nullptr;
}

bool TJoinRunner::Refuse(const std::string& Text)
{
  try {
    FEncoder.ClearTasks();
  } catch (const std::exception&) {
  }
  try {
    FJoiner.Clear();
  } catch (const std::exception&) {
  }
  RemoveList();
  FView.ShowError(Text);
  return false;
}

bool TJoinRunner::BtnJoinClick(const TMyJoinItems& Rows, const TJoinOutputDialog& Dialog, const TJoinPlaces& Places)
{
  if (FBusy)
    return false;
  if (Rows.size() < 2) {
    FView.ShowInfo(FTexts.NeedMore);
    return false;
  }
  FView.PausePreview();
  TJoinDialogAnswer Answer;
  Answer.Fast = CanJoinByCopy(Rows);
  Answer.OutputName = Rows.front().FileName;
  Answer.OutputFolder = Places.OutputFolder;
  if (!Dialog || !Dialog(Rows.front(), Answer))
    return false;

  // The folder the dialog checked, not the one it was opened with.
  FOutputName = Answer.OutputName;
  FOutputFolder = Answer.OutputFolder;
  FOutputPath = WithTrailingBackslash(FOutputFolder) + FOutputName;
  FExpectedDuration = Answer.Fast ? JoinExpectedDuration(Rows) : -1;
  FCommand.clear();
  FConcatListPath.clear();
  std::string Failed;
  try {
    FJoiner.Clear();
    for (const TMyJoinItem& R : Rows)
      if (FJoiner.AddFile(R.FileName) < 0)
        Failed += "\r\n" + R.FileName;
  } catch (const std::exception& E) {
    return Refuse(FTexts.Error + ": " + E.what());
  }
  if (!Failed.empty())
    return Refuse(FTexts.Error + ":" + Failed);

  if (Answer.Fast) {
    std::string BadName;
    const std::string Text = JoinListText(Rows, BadName);
    if (!BadName.empty())
      return Refuse(FTexts.Error + ": a join list cannot hold a name with a line break: " + BadName);
    std::string WorkFolder = Places.WorkFolder;
    if (WorkFolder.empty() && Places.FindWorkFolder) {
      try {
        WorkFolder = Places.FindWorkFolder();
      } catch (const std::exception& E) {
        return Refuse(FTexts.Error + ": " + E.what());
      }
    }
    if (WorkFolder.empty())
      return Refuse(FTexts.Error + ": no folder for the join list");
    FConcatListPath = WorkFolder + JoinListFileName;
    std::string Error;
    if (!WriteListFile(FConcatListPath, Text, Error))
      return Refuse(FTexts.Error + ": " + Error);
  }

  int W = 0, H = 0;
  JoinFrameSize(Answer.Fields.FrameSize, Places.AutoText, Rows.front(), W, H);
  try {
    FJoiner.SetDesireVideoWidth(W);
    FJoiner.SetDesireVideoHeight(H);
    FJoiner.SetPadColor("black");
  } catch (const std::exception& E) {
    return Refuse(FTexts.Error + ": " + E.what());
  }

  if (Answer.Fast) {
    FCommand = FastJoinCommand(FConcatListPath, FOutputPath);
  } else {
    TRecodeJoin J;
    J.Identity = FJoiner.Identity();
    J.OutputName = FOutputName;
    J.OutputPath = FOutputPath;
    J.Fields = Answer.Fields;
    J.AutoText = Places.AutoText;
    J.Width = W;
    J.Height = H;
    FCommand = RecodeJoinCommand(J);
  }

  struct stat St;
  FOutputExisted = ::lstat(FOutputPath.c_str(), &St) == 0;
  int Count = 0;
  try {
    if (FEncoder.AddTask(FCommand) < 0)
      return Refuse(FTexts.Error + ": " + FEncoder.LastErrMsg);
    Count = FEncoder.TaskCount();
  } catch (const std::exception& E) {
    return Refuse(FTexts.Error + ": " + E.what());
  }
  if (Count <= 0)
    return Refuse(FTexts.Error);

  FErrorCount = 0;
  FCancelled = false;
  FBusy = true;
  FState = TState::Running;
  FView.PausePreview();
  FView.SetControlsEnabled(false);
  FView.ShowProgressPanel();
  FView.SetPauseCaption(FTexts.BtnPause);
  FView.UpdateProgress(0, "", "", "");
  try {
    FEncoder.StartTask(1);
  } catch (const std::exception& E) {
    // No notice will come: the run ends here.
    FView.ShowWarning(E.what());
    try {
      FEncoder.ClearTasks();
    } catch (const std::exception&) {
    }
    RemoveList();
    FState = TState::Idle;
    FView.HideProgressPanel();
    EndBusy();
    return false;
  }
  return true;
}

void TJoinRunner::HandleProgress(const TProgressInfo& Info)
{
  if (FState != TState::Running)
    return;
  // The window's own loop delivers this; pumping here would let a close run
  // a waiting Stop inside the task's wait.
  FInProgressCall = true;
  std::string Output;
  try {
    Output = ExtractFileName(FEncoder.OutputFileName(Info.TaskIndex, 0));
  } catch (const std::exception&) {
  }
  FView.UpdateProgress(JoinPercent(Info.CurrentDuration, Info.TotalDuration, FListDuration), "", Output,
                       RunSpeedText(Info.FPS));
  FInProgressCall = false;
}

void TJoinRunner::HandleTerminate(const TTerminateInfo& Info)
{
  if (FState != TState::Running)
    return;
  if (Info.Exception) {
    ++FErrorCount;
    LogWorker().LogFmt(nullptr, llError, "Join task failed: %s", Info.ExceptionMsg.c_str());
  } else if (Info.TaskIndex >= 0 && !Info.Finished && !FCancelled) {
    ++FErrorCount; // stopped short without anyone cancelling it
  }
  if (Info.TaskIndex >= 0)
    return;
  // The one task's output is complete and closed by the final notice.
  if (!FCancelled && FErrorCount == 0)
    CheckOutputLength();
  try {
    FEncoder.ClearTasks();
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Join: %s", E.what());
  }
  RemoveList();
  if (FCancelled) {
    // A cancelled join leaves no output behind; one that failed on its own
    // keeps what it wrote.
    if (!FOutputExisted)
      ::unlink(FOutputPath.c_str());
    FState = TState::Idle;
    EndBusy();
    return;
  }
  FState = TState::Completed;
  FView.ShowCompletion(CompletionText(FTexts, FErrorCount));
}

void TJoinRunner::CheckOutputLength()
{
  // The concat reader goes on with the next file where one ends early (a
  // download cut off inside its data), at the time the cut file's header
  // promised: the output lasts as long, with a hole. What its pictures (or
  // sounds) cover tells the loss.
  if (FExpectedDuration <= 0)
    return;
  int64_t Covered = -1;
  try {
    Covered = CoveredDuration(FOutputPath);
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Join: %s", E.what());
  }
  if (!JoinOutputTooShort(Covered, FExpectedDuration))
    return;
  ++FErrorCount;
  LogWorker().LogFmt(nullptr, llError, "Join output %s covers %.3f s of the inputs' %.3f s", FOutputPath.c_str(),
                     double(Covered) / 1e6, double(FExpectedDuration) / 1e6);
}

void TJoinRunner::RemoveList()
{
  if (!FConcatListPath.empty())
    ::unlink(FConcatListPath.c_str());
}

void TJoinRunner::EndBusy()
{
  FBusy = false;
  FView.SetControlsEnabled(true);
}

void TJoinRunner::PauseClick()
{
  if (FState == TState::Completed) {
    struct stat St;
    FView.ShowInFolder(::stat(FOutputPath.c_str(), &St) == 0 ? FOutputPath : "", FOutputFolder);
    return;
  }
  if (FState != TState::Running)
    return;
  ToggleEncoderPause(FEncoder, FView, FTexts);
}

void TJoinRunner::CancelClick()
{
  if (FState == TState::Completed) {
    FState = TState::Idle;
    FView.HideProgressPanel();
    EndBusy();
    return;
  }
  if (FState != TState::Running || FCancelled)
    return;
  const bool WasPaused = FEncoder.Paused;
  if (!WasPaused)
    PauseClick();
  const bool Yes = FView.AskCancel();
  // The final notice may have come while the question was open.
  if (FState != TState::Running)
    return;
  if (!Yes) {
    if (!WasPaused)
      PauseClick();
    return;
  }
  FCancelled = true;
  FView.HideProgressPanel();
  try {
    FEncoder.Stop(false);
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Join: %s", E.what());
  }
}

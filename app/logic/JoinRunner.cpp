#include "JoinRunner.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFJoin.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "MyUtils.h"
#include "UnitOutputName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace {

// How far from its start the pictures and sounds of File reach, in
// microseconds; -1 when the file does not open or Stop is set. Only the last
// two seconds that its header states are read where the file can seek there.
int64_t ReachedDuration(const std::string& File, int64_t Stated, const TReadStop& Stop)
{
  TInputContext C = OpenLikeConcatReader(File, &Stop);
  if (!C)
    return -1;
  std::vector<bool> Measured(C->nb_streams, false);
  bool Any = false;
  for (unsigned I = 0; I < C->nb_streams; ++I) {
    const AVStream* St = C->streams[I];
    const AVMediaType Type = St->codecpar->codec_type;
    Measured[I] = (Type == AVMEDIA_TYPE_VIDEO || Type == AVMEDIA_TYPE_AUDIO) &&
                  !(St->disposition & AV_DISPOSITION_ATTACHED_PIC);
    Any = Any || Measured[I];
    C->streams[I]->discard = Measured[I] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  if (!Any)
    return -1;
  const int64_t Start = C->start_time == AV_NOPTS_VALUE ? 0 : C->start_time;
  const int64_t Near = Start + Stated - 2 * int64_t(AV_TIME_BASE);
  if (Near > Start && ff::avformat_seek_file(C.get(), -1, INT64_MIN, Near, Near, 0) < 0)
    ff::avformat_seek_file(C.get(), -1, INT64_MIN, Start, Start, 0);
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt)
    return -1;
  const AVRational Micro{1, 1000000};
  int64_t End = AV_NOPTS_VALUE;
  // A read error where the data stops ends the reading as the end would.
  while (!Stop.Stopped() && ff::av_read_frame(C.get(), Pkt.get()) >= 0) {
    const int Index = Pkt->stream_index;
    const int64_t Ts = Pkt->pts != AV_NOPTS_VALUE ? Pkt->pts : Pkt->dts;
    if (Index >= 0 && unsigned(Index) < Measured.size() && Measured[size_t(Index)] && Ts != AV_NOPTS_VALUE) {
      const AVRational Tb = C->streams[Index]->time_base;
      const int64_t To = ff::av_rescale_q(Ts + std::max<int64_t>(Pkt->duration, 0), Tb, Micro);
      if (End == AV_NOPTS_VALUE || To > End)
        End = To;
    }
    ff::av_packet_unref(Pkt.get());
  }
  if (Stop.Stopped())
    return -1;
  return End == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(End - Start, 0);
}

} // namespace

TJoinRunner::TJoinRunner(TCustomEncoder& Encoder, TCustomJoiner& Joiner, IJoinRunView& View, TJoinTexts Texts)
    : FEncoder(Encoder), FJoiner(Joiner), FView(View), FTexts(std::move(Texts))
{
  FNotice = AllocateMessageWindow([this](TMessage&) { FinishInputCheck(); });
  FEncoder.OnProgress = [this](TObject*, PProgressInfo Info) { HandleProgress(*Info); };
  FEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& Info) { HandleTerminate(Info); };
}

TJoinRunner::~TJoinRunner()
{
  FEncoder.OnProgress = nullptr;
  FEncoder.OnTerminate = nullptr;
  EndInputCheck();
  DeallocateMessageWindow(FNotice);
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
  if (Answer.Fast) {
    const std::string Refusal = FastJoinRefusal(Rows.front());
    if (!Refusal.empty()) {
      FView.ShowError(FTexts.Error + ": " + Refusal);
      return false;
    }
  }

  // The folder the dialog checked, not the one it was opened with.
  FOutputName = Answer.OutputName;
  FOutputFolder = Answer.OutputFolder;
  FOutputPath = WithTrailingBackslash(FOutputFolder) + FOutputName;
  // Files whose length is read from their streams, not guessed.
  FCheckFiles.clear();
  if (Answer.Fast)
    for (const TMyJoinItem& R : Rows)
      if (R.DurationMeasured && R.Duration > 0)
        FCheckFiles.emplace_back(R.FileName, R.Duration);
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
    FCommand = FastJoinCommand(FConcatListPath, FOutputPath,
                               FastJoinContainer(Rows.front().FileName, Rows.front().FormatName).Muxer);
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
  const bool Check = !FCancelled && FErrorCount == 0 && !FCheckFiles.empty();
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
  if (Check) {
    StartInputCheck();
    return;
  }
  FState = TState::Completed;
  FView.ShowCompletion(CompletionText(FTexts, FErrorCount));
}

void TJoinRunner::StartInputCheck()
{
  // Reading the files takes a while: the window stays responsive and shows
  // the completion when the answer has come back.
  FState = TState::Checking;
  FView.ShowChecking();
  FCheck = std::make_unique<TInputCheck>();
  TInputCheck* Check = FCheck.get();
  Check->Files = FCheckFiles;
  try {
    if (BeforeCheckStart)
      BeforeCheckStart();
    // The main thread reads what it finds once it has joined it.
    Check->Thread = std::thread([Check, Notice = FNotice] {
      for (const auto& [File, Stated] : Check->Files) {
        if (Check->Stop.Stopped())
          break;
        try {
          const int64_t Reached = ReachedDuration(File, Stated, Check->Stop);
          if (JoinInputCutOff(Reached, Stated)) {
            Check->CutOff.push_back(File);
            LogWorker().LogFmt(nullptr, llError, "Join input %s ends at %.3f s of its %.3f s", File.c_str(),
                               double(Reached) / 1e6, double(Stated) / 1e6);
          }
        } catch (const std::exception& E) {
          LogWorker().LogFmt(nullptr, llError, "Join: %s", E.what());
        } catch (...) {
        }
      }
      Check->Whole = !Check->Stop.Stopped();
      PostMessageTo(Notice, WM_USER);
    });
  } catch (const std::exception& E) {
    // No answer will come: the output stays, unchecked.
    FCheck.reset();
    FState = TState::Completed;
    FView.ShowCompletion(FTexts.CheckCancelled);
    FView.ShowError(FTexts.Error + ": " + E.what());
  }
}

void TJoinRunner::FinishInputCheck()
{
  if (FState != TState::Checking || !FCheck)
    return;
  FCheck->Thread.join();
  const std::unique_ptr<TInputCheck> Check = std::move(FCheck);
  FState = TState::Completed;
  if (!Check->Whole) {
    FView.ShowCompletion(FTexts.CheckCancelled);
    return;
  }
  // The concat reader goes on with the next file where one ends early (a
  // download cut off inside its data), at the time the cut file's header
  // promised: the output lasts as long, with a hole.
  if (!Check->CutOff.empty())
    ++FErrorCount;
  FView.ShowCompletion(CompletionText(FTexts, FErrorCount));
}

void TJoinRunner::EndInputCheck()
{
  if (!FCheck)
    return;
  FCheck->Stop.Stop();
  if (FCheck->Thread.joinable())
    FCheck->Thread.join();
  FCheck.reset();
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
  // The output is whole: Cancel only ends the reading (no question), and
  // the completion follows when the reader has let go.
  if (FState == TState::Checking) {
    if (FCheck)
      FCheck->Stop.Stop();
    return;
  }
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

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

// What the threads post to the runner; anything else ends the check.
constexpr uint32_t StartProgressMsg = WM_USER + 1;
constexpr uint32_t StartDoneMsg = WM_USER + 2;

} // namespace

TJoinRunner::TJoinRunner(TCustomEncoder& Encoder, TCustomJoiner& Joiner, IJoinRunView& View, TJoinTexts Texts)
    : FEncoder(Encoder), FJoiner(Joiner), FView(View), FTexts(std::move(Texts))
{
  FNotice = AllocateMessageWindow([this](TMessage& Msg) {
    if (Msg.Msg == StartProgressMsg) {
      if (FState == TState::Preparing && !FCancelled && Msg.LParam > 0)
        FView.ShowPreparation(static_cast<int>(Msg.WParam * 100 / static_cast<uintptr_t>(Msg.LParam)));
    } else if (Msg.Msg == StartDoneMsg) {
      EndStart();
    } else {
      FinishInputCheck();
    }
  });
  FEncoder.OnProgress = [this](TObject*, PProgressInfo Info) { HandleProgress(*Info); };
  FEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& Info) { HandleTerminate(Info); };
}

TJoinRunner::~TJoinRunner()
{
  FEncoder.OnProgress = nullptr;
  FEncoder.OnTerminate = nullptr;
  if (FStart) {
    // Its thread takes back what it added.
    FStart->Stop.Stop();
    if (FStart->Thread.joinable())
      FStart->Thread.join();
    FStart.reset();
  }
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

  auto Start = std::make_unique<TJoinStart>();
  Start->Rows = Rows;
  Start->Fast = Answer.Fast;
  Start->Fields = Answer.Fields;
  Start->AutoText = Places.AutoText;
  Start->ErrorWord = FTexts.Error;
  Start->BeforeOpenRow = BeforeOpenRow;
  // What is refused without opening a file is refused here, at once.
  if (Answer.Fast) {
    std::string BadName;
    Start->ListText = JoinListText(Rows, BadName);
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
    Start->ListPath = WorkFolder + JoinListFileName;
    Start->Muxer = FastJoinContainer(Rows.front().FileName, Rows.front().FormatName).Muxer;
  }
  struct stat St;
  FOutputExisted = ::lstat(FOutputPath.c_str(), &St) == 0;

  // Opening every input takes a while with many rows or slow media: the
  // panel shows at once and the window stays responsive meanwhile.
  FErrorCount = 0;
  FCancelled = false;
  FBusy = true;
  FState = TState::Preparing;
  FView.PausePreview();
  FView.SetControlsEnabled(false);
  FView.ShowPreparation(0);
  FStart = std::move(Start);
  try {
    if (BeforeStartThread)
      BeforeStartThread();
    FStart->Thread = std::thread([this, Start = FStart.get(), Notice = FNotice] {
      try {
        OpenAndAdd(*Start);
      } catch (...) {
        Start->Error = Start->ErrorWord;
      }
      PostMessageTo(Notice, StartDoneMsg);
    });
  } catch (const std::exception& E) {
    FStart.reset();
    FState = TState::Idle;
    FView.HideProgressPanel();
    FView.ShowError(FTexts.Error + ": " + E.what());
    EndBusy();
    return false;
  }
  return true;
}

void TJoinRunner::OpenAndAdd(TJoinStart& Start)
{
  const std::string& Word = Start.ErrorWord;
  const size_t Steps = Start.Rows.size() + 1; // the rows, then the task
  std::string Failed;
  try {
    FJoiner.Clear();
    for (size_t I = 0; I < Start.Rows.size() && !Start.Stop.Stopped(); ++I) {
      if (Start.BeforeOpenRow)
        Start.BeforeOpenRow(I);
      if (FJoiner.AddFile(Start.Rows[I].FileName) < 0)
        Failed += "\r\n" + Start.Rows[I].FileName;
      PostMessageCoalesced(FNotice, StartProgressMsg, I + 1, static_cast<intptr_t>(Steps));
    }
  } catch (const std::exception& E) {
    Start.Error = Word + ": " + E.what();
  }
  if (Start.Error.empty() && !Failed.empty())
    Start.Error = Word + ":" + Failed;
  if (Start.Error.empty() && !Start.Stop.Stopped() && Start.BeforeOpenRow)
    Start.BeforeOpenRow(Start.Rows.size());

  bool Added = false;
  if (Start.Error.empty() && !Start.Stop.Stopped()) {
    std::string Error;
    if (Start.Fast && !WriteListFile(Start.ListPath, Start.ListText, Error))
      Start.Error = Word + ": " + Error;
    else
      Start.ListWritten = Start.Fast;
  }
  if (Start.Error.empty() && !Start.Stop.Stopped()) {
    const TMyJoinItem& First = Start.Rows.front();
    int W = 0, H = 0;
    JoinFrameSize(Start.Fields.FrameSize, Start.AutoText, First, W, H);
    try {
      FJoiner.SetDesireVideoWidth(W);
      FJoiner.SetDesireVideoHeight(H);
      FJoiner.SetPadColor("black");
      if (Start.Fast) {
        Start.Command = FastJoinCommand(Start.ListPath, FOutputPath, Start.Muxer);
      } else {
        TRecodeJoin J;
        J.Identity = FJoiner.Identity();
        J.OutputName = FOutputName;
        J.OutputPath = FOutputPath;
        J.Fields = Start.Fields;
        J.AutoText = Start.AutoText;
        J.Width = W;
        J.Height = H;
        Start.Command = RecodeJoinCommand(J);
      }
      if (FEncoder.AddTask(Start.Command) < 0)
        Start.Error = Word + ": " + FEncoder.LastErrMsg;
      else if (FEncoder.TaskCount() <= 0)
        Start.Error = Word;
      else
        Added = true;
    } catch (const std::exception& E) {
      Start.Error = Word + ": " + E.what();
    }
  }
  if (Added && !Start.Stop.Stopped())
    return;
  // Refused or cancelled: nothing stays open or written. Freeing the task
  // closes its inputs, here too off the window's thread.
  try {
    FEncoder.ClearTasks();
  } catch (const std::exception&) {
  }
  try {
    FJoiner.Clear();
  } catch (const std::exception&) {
  }
  if (Start.ListWritten)
    ::unlink(Start.ListPath.c_str());
  Start.ListWritten = false;
  Start.Command.clear();
}

void TJoinRunner::EndStart()
{
  if (FState != TState::Preparing || !FStart)
    return;
  FStart->Thread.join();
  const std::unique_ptr<TJoinStart> Start = std::move(FStart);
  if (FCancelled || !Start->Error.empty()) {
    // Taken back on the thread already, unless the stop came after it
    // looked.
    if (!Start->Command.empty()) {
      try {
        FEncoder.ClearTasks();
      } catch (const std::exception&) {
      }
      try {
        FJoiner.Clear();
      } catch (const std::exception&) {
      }
      if (Start->ListWritten)
        ::unlink(Start->ListPath.c_str());
    }
    FState = TState::Idle;
    FView.HideProgressPanel();
    if (!FCancelled)
      FView.ShowError(Start->Error);
    EndBusy();
    return;
  }
  FCommand = Start->Command;
  if (Start->Fast)
    FConcatListPath = Start->ListPath;
  FState = TState::Running;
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
  }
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
  // Nothing has been written yet: no question. The panel stays until the
  // start's thread has let go of the inputs.
  if (FState == TState::Preparing) {
    if (!FCancelled && FStart) {
      FCancelled = true;
      FStart->Stop.Stop();
      FView.ShowStartCancelled();
    }
    return;
  }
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

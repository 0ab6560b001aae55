// The run of a join job: the set-up after the output dialog, the one encoder
// task, its progress and termination, pause, resume, cancel and the removal
// of the fast join's list. The joiner window shows what the view asks for and
// forwards its buttons here.
#pragma once

#include "CutRunner.h"
#include "JoinJobs.h"
#include "MyUtils.h"
#include "StoppableOpen.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TCustomEncoder;
class TCustomJoiner;

struct TJoinTexts : TCutTexts {
  std::string NeedMore = "Two or more videos are required.";
  std::string CheckCancelled = "The output was not checked for cut-off inputs.";
};

// The joiner window: the cutter's panel and boxes, plus the preview and the
// information box.
class IJoinRunView : public ICutRunView {
public:
  virtual void PausePreview() {}
  virtual void ShowInfo(const std::string& Text) = 0;
  // The task has ended and its inputs are being read: Cancel only.
  virtual void ShowChecking() {}
  // Cancel was pressed while the inputs are being opened: the panel stays,
  // its Cancel disabled, until the start has ended.
  virtual void ShowStartCancelled() {}
};

// What the output dialog answers. Fast comes in as the fast-join test's
// answer; OutputName comes in as the first input's path and goes out as the
// output's file name with its extension.
struct TJoinDialogAnswer {
  bool Fast = false;
  std::string OutputName;
  // Comes in as the settings' output folder; goes out as the folder the
  // dialog checked (its Modify may have changed it).
  std::string OutputFolder;
  TEncodingFields Fields;
};
// False when the dialog was cancelled.
using TJoinOutputDialog = std::function<bool(const TMyJoinItem& First, TJoinDialogAnswer& Answer)>;

struct TJoinPlaces {
  std::string OutputFolder;
  // With a trailing "/". Only a fast join needs one: when empty, it is asked
  // of FindWorkFolder then (which may throw).
  std::string WorkFolder;
  std::function<std::string()> FindWorkFolder;
  std::string AutoText = "Auto";
};

class TJoinRunner {
public:
  // Preparing: the inputs are being opened and the task added on a thread
  // of their own, with the panel on show. Checking: the task has ended and
  // its inputs are being read again; the completion shows when that is
  // done, or when Cancel stopped it (the output kept, without a verdict on
  // its length).
  enum class TState { Idle, Preparing, Running, Checking, Completed };

  // Binds the encoder's OnProgress and OnTerminate; the runner must outlive
  // any run of the encoder.
  TJoinRunner(TCustomEncoder& Encoder, TCustomJoiner& Joiner, IJoinRunView& View, TJoinTexts Texts = {});
  ~TJoinRunner();
  TJoinRunner(const TJoinRunner&) = delete;
  TJoinRunner& operator=(const TJoinRunner&) = delete;

  // The Join button. The inputs are opened and the task is added on a
  // thread of their own while the panel shows the preparation with Cancel;
  // the task starts on the main thread once they are. An input that does
  // not open or a refused task ends the start with the error box. False
  // when nothing started.
  bool BtnJoinClick(const TMyJoinItems& Rows, const TJoinOutputDialog& Dialog, const TJoinPlaces& Places);

  bool Busy() const { return FBusy; }
  TState State() const { return FState; }
  int ErrorCount() const { return FErrorCount; }
  const std::string& OutputName() const { return FOutputName; }
  const std::string& OutputPath() const { return FOutputPath; }
  const std::string& ConcatListPath() const { return FConcatListPath; }
  const std::string& LastCommand() const { return FCommand; }
  // A progress report is being handled: the window must not close now.
  bool InProgressCall() const { return FInProgressCall; }

  // Rows' total duration, the progress fall-back; the list keeps it.
  void SetListDuration(int64_t Value) { FListDuration = Value; }

  // The panel's buttons: Pause/Resume or "Open folder"; Cancel or "Ok".
  void PauseClick();
  void CancelClick();

  void HandleProgress(const TProgressInfo& Info);
  void HandleTerminate(const TTerminateInfo& Info);

  // Test seam: runs on the main thread just before the check's thread
  // starts; a throw is a failed start.
  std::function<void()> BeforeCheckStart;
  // Test seams of the start: on the main thread before its thread starts
  // (a throw is a failed start); on that thread before each input is
  // opened, and with the number of rows before the task is added.
  std::function<void()> BeforeStartThread;
  std::function<void(size_t Row)> BeforeOpenRow;

private:
  // The check of a fast join's inputs on a thread of its own; what it finds
  // is read once the thread has been joined.
  struct TInputCheck {
    std::vector<std::pair<std::string, int64_t>> Files; // with the lengths their headers state
    TReadStop Stop;
    std::thread Thread;
    std::vector<std::string> CutOff;
    bool Whole = false; // every input was read to its end
  };

  // What the start's thread needs and what it leaves; the main thread
  // reads the results once it has joined the thread.
  struct TJoinStart {
    TMyJoinItems Rows;
    bool Fast = false;
    std::string ListText;
    std::string ListPath;
    std::string Muxer;
    TEncodingFields Fields;
    std::string AutoText;
    std::string ErrorWord;
    std::function<void(size_t)> BeforeOpenRow;
    TReadStop Stop;
    std::thread Thread;
    std::string Error;   // the box's text when the start failed
    std::string Command; // the task's, once added
    bool ListWritten = false;
  };

  bool Refuse(const std::string& Text);
  // The start's thread: on success the task is added; otherwise everything
  // is taken back there (the inputs closed, the list removed).
  void OpenAndAdd(TJoinStart& Start);
  void EndStart();
  void RemoveList();
  void EndBusy();
  void StartInputCheck();
  void FinishInputCheck();
  void EndInputCheck(); // stops and joins the check's thread

  TCustomEncoder& FEncoder;
  TCustomJoiner& FJoiner;
  IJoinRunView& FView;
  TJoinTexts FTexts;

  TState FState = TState::Idle;
  bool FBusy = false;
  bool FCancelled = false;
  bool FOutputExisted = false; // before this run: a cancel leaves it alone
  bool FInProgressCall = false;
  int FErrorCount = 0;
  int64_t FListDuration = 0;
  // A fast join's inputs and the lengths their headers state, read again
  // after the join for a lost end.
  std::vector<std::pair<std::string, int64_t>> FCheckFiles;
  std::string FOutputName;
  std::string FOutputPath;
  std::string FOutputFolder;
  std::string FConcatListPath;
  std::string FCommand;
  std::unique_ptr<TInputCheck> FCheck;
  std::unique_ptr<TJoinStart> FStart;
  // The start's progress and end and the check's end come back on the main
  // thread.
  HWND FNotice = 0;
};

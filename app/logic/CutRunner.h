// The run of a cut job: its set-up from the segment rows, the progress and
// termination handlers of the encoder, the second batch that joins the parts
// of exact cuts, pause, resume, cancel and the end of the run with the
// removal of its temporary files. The window shows what the view interface
// asks for and forwards its buttons here.
#pragma once

#include "CutJobs.h"
#include "CutPreparation.h"

#include "MyUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TCustomEncoder;
struct TProgressInfo;
struct TTerminateInfo;

// The texts of a run, from the current language's message texts.
struct TCutTexts {
  std::string Process = "1% of 2%";
  std::string InfoComplet = "Task has been completed";
  std::string Error = "Error";
  std::string BtnPause = "Pause";
  std::string BtnResume = "Resume";
  std::string EndedEarly = "Segment 1% ended early, as its source ends sooner: its output lasts 2% of 3%.";
};

// The progress panel and the boxes of the cutter window.
class ICutRunView {
public:
  virtual ~ICutRunView() = default;
  // The panel: shown at 0 percent with Pause and Cancel.
  virtual void ShowProgressPanel() = 0;
  // The panel while the rows are probed before a run: Cancel only, the
  // rows probed so far in percent.
  virtual void ShowPreparation(int /*Percent*/) {}
  // The preparation's Cancel was taken: the panel stays as it is, its
  // Cancel disabled, until the preparation's thread has ended.
  virtual void DisableCancel() {}
  virtual void HideProgressPanel() = 0;
  virtual void UpdateProgress(int Percent, const std::string& NumText, const std::string& OutputText,
                              const std::string& SpeedText) = 0;
  // 100 percent, the text, "Open folder" and "Ok".
  virtual void ShowCompletion(const std::string& Text) = 0;
  // The completion with a note after its text, whole: in the completion
  // line where both fit, else the text there and the note in a box after it.
  virtual void ShowCompletionNote(const std::string& Text, const std::string& Note)
  {
    ShowCompletion(Text + " " + Note);
  }
  virtual void SetPauseCaption(const std::string& Caption) = 0;
  // The window's commands (Cut among them).
  virtual void SetControlsEnabled(bool Enabled) = 0;
  // "Are you sure you want to cancel?": true for Yes.
  virtual bool AskCancel() = 0;
  // The error box of a refused set-up; the warning box of a failed start.
  virtual void ShowError(const std::string& Text) = 0;
  virtual void ShowWarning(const std::string& Text) = 0;
  // Shows File selected in its folder (the desktop's file manager), else
  // opens Folder; never through a shell command.
  virtual void ShowInFolder(const std::string& File, const std::string& Folder) = 0;
  // Lets waiting window events run, so that Pause and Cancel respond.
  virtual void ProcessEvents() {}
};

// Progress of a run: the task's percentage (0 when its total is unknown,
// clamped to 0..100) added to the finished tasks; 0 while there are none.
int RunPercent(int64_t CurrentDuration, int64_t TotalDuration, int TasksDone, int TaskTotal);
// "1% of 2%" with the task number and the total.
std::string RunNumText(const std::string& Process, int TasksDone, int TaskTotal);
// "N/A" for a negative rate (no encoded video), else "<n> FPS".
std::string RunSpeedText(int FPS);
// The completion text: "Task has been completed", with " (<n> Error)" after
// it when tasks failed.
std::string CompletionText(const TCutTexts& Texts, int Errors);
// Pauses a running encoder or resumes a paused one, and names the button
// after what it now does; a refusal leaves the caption as it was.
void ToggleEncoderPause(TCustomEncoder& Encoder, ICutRunView& View, const TCutTexts& Texts);

// Moves a finished file into place; copies and removes the source when the
// two lie on different file systems. A copy that fails leaves nothing at To.
bool MoveOutputFile(const std::string& From, const std::string& To, std::string& Error);

// Whether a cut in Mode writes parts and lists into the work folder: the
// exact cut, and the copy of all segments into one. The others write
// straight into the output folder.
bool NeedsWorkFolder(TCutMode Mode, bool InOne);

class TCutRunner {
public:
  enum class TState { Idle, Preparing, FirstBatch, SecondBatch, Completed };

  // Binds the encoder's OnProgress and OnTerminate; the runner must outlive
  // any run of the encoder.
  TCutRunner(TCustomEncoder& Encoder, ICutRunView& View, TCutNaming Naming = AppCutNaming(), TCutTexts Texts = {});
  ~TCutRunner();
  TCutRunner(const TCutRunner&) = delete;
  TCutRunner& operator=(const TCutRunner&) = delete;

  // The set-up of a run after the output dialog: builds every segment's
  // commands, adds them as tasks and starts the first batch. Any refused
  // segment clears every task, removes the lists already written and shows
  // one error box. False when no run started.
  bool StartRun(const TCutRequest& Request);
  // The set-up of a run whose rows are yet to be probed (their key frames,
  // where copies end): the preparation's thread probes them and sets the run
  // up (each task opens the file) while the panel shows the preparation with
  // Cancel; then the first batch starts on the main thread, after OnRows has
  // seen the probed rows. Cancel ends the preparation: nothing runs and
  // nothing is left written. A source the probes cannot open, or a probe
  // that fails, ends it with the error box. Modes without probes start at
  // once. False when nothing started.
  bool PrepareRun(const TCutRequest& Request, std::function<void(const std::vector<TCutRow>&)> OnRows = {});
  // Test seams of the preparation (TCutPreparation's BeforeRow, AfterSetUp
  // and BeforeStart).
  std::function<void(size_t Row)> BeforeProbeRow;
  std::function<void()> AfterSetUp;
  std::function<void()> BeforePreparationStart;

  // From a set-up until the run has ended and its files are cleaned up (a
  // cancelled run included), and while the completion is shown.
  bool Busy() const { return FBusy; }
  TState State() const { return FState; }
  bool Cancelled() const { return FCancelled; }
  int TaskTotal() const { return FRun.TaskTotal; }
  int TasksDone() const { return FTasksDone; }
  int ErrorCount() const { return FErrorCount; }
  const std::string& FirstOutput() const { return FRun.FirstOutput; }
  const std::vector<std::string>& TempFiles() const { return FRun.Lists.TempFiles; }
  const std::vector<TDeferredJoin>& DeferredJoins() const { return FRun.Deferred; }

  // The panel's buttons: Pause/Resume or "Open folder"; Cancel or "Ok".
  void PauseClick();
  void CancelClick();

  // The encoder's events (bound by the constructor).
  void HandleProgress(const TProgressInfo& Info);
  void HandleTerminate(const TTerminateInfo& Info);

  void SetTexts(const TCutTexts& Texts) { FTexts = Texts; }

private:
  struct TTaskResult {
    std::string Output; // the file the task writes (a part or an output)
    bool Ended = false;
    bool Finished = false;
    bool Exception = false;
  };

  // Adds a task of the second batch.
  bool AddTask(const std::string& Command, std::string& Error);
  // Starts the first batch of the set-up in FRun; with errors or without a
  // task takes it back (and shows the errors). False when nothing started.
  bool StartTasks();
  bool Running() const { return FState == TState::FirstBatch || FState == TState::SecondBatch; }
  // Whether the task at Index of the current batch started its run.
  bool TaskRan(int Index);
  void RunSecondBatch();
  // Joins or moves one segment's parts when the first batch wrote them all.
  void FinishSegment(const TDeferredJoin& D, const std::vector<TTaskResult>& First);
  // The seam's list from the parts as they were written; false when the
  // parts could not be read or the list not written.
  bool RewriteSeamList(const TDeferredJoin& D);
  void Complete();
  // Counts each segment whose output the source's end cut short as an
  // error; their texts, one line each.
  std::string CheckSegmentEnds();
  void EndBusy();
  // The preparation's thread has ended: takes its result and starts the
  // run, or ends a cancelled or failed preparation.
  void EndPreparation();
  void HandlePreparationMessage(TMessage& Msg);
  // What the check of the segments' ends needs of the source.
  void KeepSource(const TCutRequest& Request);
  // The reserved output, or a fresh name when something took it meanwhile.
  std::string FreeOutput(const std::string& Output);

  TCustomEncoder& FEncoder;
  ICutRunView& FView;
  TCutNaming FNaming;
  TCutTexts FTexts;

  TState FState = TState::Idle;
  bool FBusy = false;
  bool FCancelled = false;
  int FTasksDone = 0;
  int FErrorCount = 0;
  std::string FOutputFolder;
  std::string FSourceFile;
  int64_t FFrameDuration = 40000;
  bool FSoundOnly = false;                // the outputs hold sound alone
  std::vector<std::string> FFailedOutputs; // written by a task that failed
  TCutSetUp FRun;                    // the run's lists, joins and totals
  std::vector<TTaskResult> FResults; // of the current batch, by task index
  // The preparation, what sees its rows, and the endpoint its thread posts
  // to.
  std::unique_ptr<TCutPreparation> FPreparation;
  std::function<void(const std::vector<TCutRow>&)> FOnRows;
  HWND FPreparationEndpoint = 0;
};

/*
 * Runs a list of transcoding tasks and reports their life through events. AddTask parses a command
 * line into a list slot, StartTask runs the slots in index order, and each ending task comes back
 * through DoTerminate, which counts it, may start the next one and hands the notice to Deliver.
 * Once every slot is counted, one final notice with task index -1 follows the per-task notices.
 * FTerminateLock guards the list and run counters, while waiting and freeing happen outside it,
 * because ending tasks need that lock. A finished batch still counts as working until ClearTasks,
 * so AddTask and StartTask throw before then.
 */
#include "FFEncode.h"

#include "FFDecode.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FFmpegTask.h"
#include "InputFile.h"
#include "OutputFile.h"

#include <stdexcept>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Callers may hold FTerminateLock in a lock_guard, so the throw also releases it.
// RaiseWorking("StartTask") gives "Cannot StartTask while working."
[[noreturn]] void RaiseWorking(const char* What)
{
  throw std::runtime_error(std::string("Cannot ") + What + " while working.");
}

} // namespace

TCustomEncoder::TCustomEncoder(TComponent* AOwner) : TFFBaseComponent(AOwner) {}

TCustomEncoder::~TCustomEncoder() { BeforeDestruction(); }

void TCustomEncoder::BeforeDestruction()
{
  // Derived destructors and the base destructor both call this, so the exchange lets the first
  // call do the work and makes later ones return at once.
  if (FTasksClosed.exchange(true))
    return;
  // No event reaches the owner from now on; deliveries already queued for
  // the main thread find the flag and do nothing.
  FDestroying = true;
  std::vector<std::unique_ptr<TCustomFFmpeg>> Tasks;
  {
    std::lock_guard L(FTerminateLock);
    // With no slots left to pick, DoTerminate of a task that ends during the teardown cannot start
    // another one.
    FRemaining = 0;
  }
  // Each running task is stopped and waited for as it is freed; a task that
  // ends meanwhile finds nothing left to start.
  for (;;) {
    // One task is moved out per pass and destroyed after the lock is released. Its destructor
    // waits for the run, and the ending run needs FTerminateLock in DoTerminate, so freeing under
    // the lock could deadlock. Retired tasks follow once the slots are empty.
    std::unique_ptr<TCustomFFmpeg> T;
    {
      std::lock_guard L(FTerminateLock);
      for (auto& Slot : FTasks)
        if (Slot) {
          T = std::move(Slot);
          break;
        }
      if (!T && !FRetired.empty()) {
        T = std::move(FRetired.back());
        FRetired.pop_back();
      }
    }
    if (!T)
      break;
    T.reset();
  }
  JoinNoticeThreads(true);
  // The handlers are cleared only after tasks and notice threads are gone, since those threads
  // read these function objects without a lock.
  OnStart = nullptr;
  OnProgress = nullptr;
  OnTerminate = nullptr;
  OnPreviewBitmap = nullptr;
  OnBeforeFindStreamInfo = nullptr;
  OnVideoInputHook = nullptr;
  OnVideoOutputHook = nullptr;
  OnFrameInputHook = nullptr;
  OnFrameOutputHook = nullptr;
  OnAudioInputHook = nullptr;
  OnAudioOutputHook = nullptr;
}

// The base keeps the value, which AddTask copies into later tasks; the loop passes it on to tasks
// already in the list.
void TCustomEncoder::SetReadTimeout(int Milliseconds)
{
  TFFBaseComponent::SetReadTimeout(Milliseconds);
  std::lock_guard L(FTerminateLock);
  for (auto& T : FTasks)
    if (T)
      T->ReadTimeout = Milliseconds;
}

void TCustomEncoder::SetWriteTimeout(int Milliseconds)
{
  TFFBaseComponent::SetWriteTimeout(Milliseconds);
  std::lock_guard L(FTerminateLock);
  for (auto& T : FTasks)
    if (T)
      T->WriteTimeout = Milliseconds;
}

bool TCustomEncoder::LibrariesLoaded()
{
  return FFLoader().AreLoaded(EncoderLibs);
}

// On failure the loader's error text is copied to LastErrMsg and false is returned.
bool TCustomEncoder::LoadLibraries(const std::string& APath)
{
  FFLoader().SetLibraryPath(APath);
  if (FFLoader().LoadLibraries(EncoderLibs))
    return true;
  LastErrMsg = FFLoader().GetLastError();
  return false;
}

// Returns the new slot index, or a negative value with LastErrMsg set when parsing fails or
// throws. Missing libraries and a working encoder are reported by exception instead, because those
// checks stand before the try block. A refused task is destroyed here and never reaches the list.
int TCustomEncoder::AddTask(const std::string& ACommandLine, const THookEnables* AHookEnables,
                            const std::atomic<bool>* AStop)
{
  if (!LibrariesLoaded())
    throw std::runtime_error("FFmpeg libraries not loaded.");
  if (FWorking.load())
    RaiseWorking("AddTask");

  auto Task = std::make_unique<TFFmpeg>(this);
  // Milliseconds become microseconds, so 100 gives 100000. The cast comes before the
  // multiplication so that large intervals do not overflow int.
  Task->PreviewInterval = int64_t(FPreviewInterval) * 1000;
  Task->StatsPeriod = int64_t(FProgressInterval) * 1000;
  Task->OnBeforeFindStreamInfoCallback = [this](TCustomFFmpeg* S, AVFormatContext* C) {
    DoBeforeFindStreamInfo(S, C);
  };
  Task->OnPreviewBitmapCallback = [this](TCustomFFmpeg* S, TBitmap* B, int N, int64_t P) {
    DoPreviewBitmap(S, B, N, P);
  };
  try {
    Task->PreviewAudio = FPreviewAudio;
    // Bit 1 stands for video preview and bit 2 for bitmap preview, so both together give 3.
    // SetPreviewVideo and SetPreviewBitmap change the same bits on listed tasks.
    Task->SetPreviewFlags(uint8_t((FPreviewVideo ? 1 : 0) | (FPreviewBitmap ? 2 : 0)));
    Task->ReadTimeout = ReadTimeout();
    Task->WriteTimeout = WriteTimeout();
    // A hook callback is installed only when its flag is set here. Assigning an event such as
    // OnVideoInputHook later does not enable it for a task added without the flag, whereas an
    // event assigned after AddTask does work if the flag was set, since the Do* method looks it up
    // at call time.
    if (AHookEnables) {
      if (AHookEnables->AudioInput)
        Task->AudioInputHook = [this](TCustomFFmpeg* S, AVFrame* F, int64_t P, int Sz, int R, int C,
                                      AVSampleFormat Fmt) { DoAudioInputHook(S, F, P, Sz, R, C, Fmt); };
      if (AHookEnables->AudioOutput)
        Task->AudioOutputHook = [this](TCustomFFmpeg* S, AVFrame* F, int64_t P, int Sz, int R, int C,
                                       AVSampleFormat Fmt) { DoAudioOutputHook(S, F, P, Sz, R, C, Fmt); };
      if (AHookEnables->VideoInput)
        Task->VideoInputHook = [this](TCustomFFmpeg* S, TBitmap* B, int N, int64_t P, bool& U, bool& H) {
          DoVideoInputHook(S, B, N, P, U, H);
        };
      if (AHookEnables->VideoOutput)
        Task->VideoOutputHook = [this](TCustomFFmpeg* S, TBitmap* B, int N, int64_t P, bool& U, bool& H) {
          DoVideoOutputHook(S, B, N, P, U, H);
        };
      if (AHookEnables->FrameInput)
        Task->FrameInputHook = [this](TCustomFFmpeg* S, TAVPicture* Pic, AVPixelFormat Fmt, int N, int W, int H,
                                      int64_t P) { DoFrameInputHook(S, Pic, Fmt, N, W, H, P); };
      if (AHookEnables->FrameOutput)
        Task->FrameOutputHook = [this](TCustomFFmpeg* S, TAVPicture* Pic, AVPixelFormat Fmt, int N, int W, int H,
                                       int64_t P) { DoFrameOutputHook(S, Pic, Fmt, N, W, H, P); };
    }

    // The stop reaches the opens only: the task outlives the caller's flag.
    Task->OpenStop = AStop;
    const int Ret = Task->ParseOptions(ACommandLine);
    Task->OpenStop = nullptr;
    if (Ret < 0) {
      LastErrMsg = Task->MessageText;
      return Ret;
    }
    for (size_t I = 0; I < Task->InputFiles.size(); ++I)
      Task->InputDecoder(int(I))->AttachFormatContext(Task->InputFiles[I]->ctx.get());

    return AppendTask(std::move(Task));
  } catch (const std::exception& E) {
    LastErrMsg = E.what();
    return -1;
  }
}

// A null task is accepted and becomes an empty slot, which the run counts as finished without
// starting anything. The callbacks are set before the task is in the list, so no listed task can
// end without reaching DoTerminate.
int TCustomEncoder::AppendTask(std::unique_ptr<TCustomFFmpeg> ATask)
{
  if (ATask) {
    ATask->OnProgressCallback = [this](TCustomFFmpeg* S, int FI, int Fr, int Fps, float Q, float BR, int64_t TS,
                                       int64_t CD, int64_t TD) { DoProgress(S, FI, Fr, Fps, Q, BR, TS, CD, TD); };
    ATask->OnTerminateCallback = [this](TCustomFFmpeg* S) { DoTerminate(S); };
  }
  std::lock_guard L(FTerminateLock);
  FTasks.push_back(std::move(ATask));
  return int(FTasks.size()) - 1;
}

// Empty slots are included, so this is the range of valid indexes and not the number of live
// tasks.
int TCustomEncoder::TaskCount()
{
  std::lock_guard L(FTerminateLock);
  return static_cast<int>(FTasks.size());
}

// A bad index throws std::out_of_range; a negative one turns into a huge size_t and throws as
// well. The result is null for an empty slot, and the list keeps ownership, so the pointer lasts
// only until the task is freed.
TCustomFFmpeg* TCustomEncoder::Tasks(int AIndex)
{
  std::lock_guard L(FTerminateLock);
  return FTasks.at(static_cast<size_t>(AIndex)).get();
}

std::string TCustomEncoder::OutputFileName(int ATaskIndex, int AFileIndex)
{
  std::string Url;
  {
    // The slot keeps its task while the lock is held.
    std::lock_guard L(FTerminateLock);
    if (ATaskIndex < 0 || static_cast<size_t>(ATaskIndex) >= FTasks.size() || !FTasks[size_t(ATaskIndex)])
      return {};
    // A task that ended has freed its files: no name any more.
    Url = FTasks[size_t(ATaskIndex)]->OutputUrl(AFileIndex);
  }
  // The URL was copied under the lock, so the conversion can run without it.
  return Url.empty() ? Url : Utf8UrlToAnsiStr(Url.c_str());
}

void TCustomEncoder::ClearTasks()
{
  std::vector<std::unique_ptr<TCustomFFmpeg>> Free;
  {
    std::lock_guard L(FTerminateLock);
    // FWorking stays true after the last task, so FAllDone is what permits clearing a finished
    // batch, even from within the final notice.
    if (FWorking.load() && !FAllDone)
      RaiseWorking("ClearTasks");
    // A task whose run is on this very stack (ClearTasks from the final
    // notice of a synchronous run) is freed once that run has returned.
    const auto Self = std::this_thread::get_id();
    for (auto& T : FTasks)
      if (T) {
        // FBusy above zero means StartTask or Stop still uses raw task pointers outside the lock.
        // Those tasks are parked in FRetired until FreeRetired finds no such user.
        if (T->RunThreadId() == Self || FBusy > 0)
          FRetired.push_back(std::move(T));
        else
          Free.push_back(std::move(T));
      }
    FTasks.clear();
    // A delivery still on its way belongs to the old list.
    ++FListGeneration;
    LastErrMsg.clear();
    FFinishedCount = 0;
    FNextIndex = -1;
    FRemaining = 0;
    FAllDone = false;
    FBackground = false;
    FWorking = false;
    Paused = false;
  }
  // Destroying a task can wait for its run, so it happens after the lock is released.
  Free.clear();
  JoinNoticeThreads(false);
}

// Call with FTerminateLock held. For slots {A, empty, B} the first call returns A with index 0;
// the second counts slot 1 as finished and returns B with index 2. Null means nothing is left to
// pick, not that all tasks have ended.
TCustomFFmpeg* TCustomEncoder::PickNextTask(int& AIndex)
{
  while (FRemaining > 0) {
    --FRemaining;
    const int Index = FNextIndex++;
    if (Index >= 0 && static_cast<size_t>(Index) < FTasks.size() && FTasks[size_t(Index)]) {
      AIndex = Index;
      return FTasks[size_t(Index)].get();
    }
    // An empty slot ends at once.
    ++FFinishedCount;
  }
  return nullptr;
}

// Call with FTerminateLock held. Setting FAllDone makes this true at most once per batch, which
// keeps the final notice from being sent twice.
bool TCustomEncoder::CheckAllDone()
{
  if (!FWorking.load() || FAllDone || FRemaining >= 1 || FFinishedCount < static_cast<int>(FTasks.size()))
    return false;
  FAllDone = true;
  return true;
}

void TCustomEncoder::StartNextTask()
{
  int Index = -1;
  if (TCustomFFmpeg* T = PickNextTask(Index)) {
    // A handler that throws has already ended this task through EndUnstarted, and the notice of
    // that task picks the next one.
    if (!FireStart(T, Index))
      return;
    try {
      T->Start(true);
    } catch (const std::exception& E) {
      EndUnstarted(T, E.what());
    }
  }
}

// OnStart runs while the caller holds FTerminateLock, so a handler that waits for another thread
// needing that lock would block both.
bool TCustomEncoder::FireStart(TCustomFFmpeg* ATask, int AIndex)
{
  try {
    if (OnStart && !FDestroying.load())
      OnStart(this, AIndex);
    return true;
  } catch (const std::exception& E) {
    EndUnstarted(ATask, E.what());
  } catch (...) {
    EndUnstarted(ATask, "Unknown exception");
  }
  return false;
}

void TCustomEncoder::EndUnstarted(TCustomFFmpeg* ATask, const std::string& AText)
{
  // The task never ran; its notice carries why, and the run goes on (the
  // notice thread waits for the terminate lock this caller may hold).
  LogWorker().Log(ATask, llError, AText);
  ATask->ExceptionCaught = true;
  ATask->ExceptionText = AText;
  try {
    ATask->Stop(false);
  } catch (const std::exception& E) {
    LogWorker().Log(ATask, llError, E.what());
  }
}

// True only on the thread that called StartTask(0) or less, while that batch is working. Deliver
// may then call the handler in place instead of using a notice thread.
bool TCustomEncoder::OnSyncThread() const
{
  return !FBackground.load() && FWorking.load() && FSyncThread.load() == std::this_thread::get_id();
}

// A positive AMaxParallel starts up to that many tasks and returns at once; zero or less runs them
// one by one on the calling thread and returns after the final notice. It throws if a batch is
// working, which includes a finished one that was not cleared.
void TCustomEncoder::StartTask(int AMaxParallel)
{
  bool Final = false;
  {
    std::lock_guard L(FTerminateLock);
    if (FWorking.load())
      RaiseWorking("StartTask");
    // The counters, mode and thread id are all set before the first task starts, because a task
    // can end at once and DoTerminate reads them.
    FFinishedCount = 0;
    FNextIndex = 0;
    FRemaining = static_cast<int>(FTasks.size());
    FAllDone = false;
    FBackground = AMaxParallel > 0;
    FSyncThread = std::this_thread::get_id();
    FFinalDelivered = false;
    FWorking = true;
    Paused = false;
    // With five tasks and AMaxParallel 2, slots 0 and 1 start here and FRemaining drops to 3. Each
    // task that ends then starts one more from DoTerminate, so about two keep running.
    if (AMaxParallel > 0)
      while (FRemaining > 0 && AMaxParallel > 0) {
        StartNextTask();
        --AMaxParallel;
      }
    // Nothing to run (an empty list, or only empty slots): the run is over.
    Final = CheckAllDone();
  }
  JoinNoticeThreads(false);
  if (Final)
    Deliver(TTerminateInfo{-1, true, false, {}}, true, !FBackground.load());
  if (FBackground.load())
    return;

  // Synchronous run: each pass picks a slot under the lock and runs it outside the lock, so that
  // Stop, Pause and the task's own DoTerminate can take it.
  for (;;) {
    TCustomFFmpeg* T;
    {
      std::lock_guard L(FTerminateLock);
      // ClearTasks from the final notice ends the batch.
      if (!FWorking.load())
        break;
      int Index = -1;
      T = PickNextTask(Index);
      if (!T) {
        if (CheckAllDone())
          Final = true;
        else
          break;
      } else {
        // Raised before the lock is dropped, so a ClearTasks or FreeRetired during the run cannot
        // destroy the task while Start is still on the stack.
        ++FBusy;
        if (!FireStart(T, Index)) {
          --FBusy;
          continue;
        }
      }
    }
    // Reached when the list ends in empty slots. For {A, empty}, DoTerminate of A still sees
    // FRemaining 1 and sends no final notice; the next pick counts the empty slot, and the final
    // notice is sent here.
    if (!T) {
      Deliver(TTerminateInfo{-1, true, false, {}}, true, true);
      break;
    }
    T->Start(false);
    {
      std::lock_guard L(FTerminateLock);
      --FBusy;
    }
  }
  // Tasks stopped before they ran end on their notice threads.
  WaitWithPumping([this] { return FFinalDelivered.load() || !FWorking.load() || FDestroying.load(); });
  FreeRetired();
}

// Does nothing unless a batch is working and not yet paused, so repeated calls do not pause the
// tasks twice. Resume mirrors this.
void TCustomEncoder::Pause()
{
  std::lock_guard L(FTerminateLock);
  if (!FWorking.load() || Paused.load())
    return;
  for (auto& T : FTasks)
    if (T)
      T->Pause();
  Paused = true;
}

void TCustomEncoder::Resume()
{
  std::lock_guard L(FTerminateLock);
  if (!FWorking.load() || !Paused.load())
    return;
  for (auto& T : FTasks)
    if (T)
      T->Resume();
  Paused = false;
}

// Cancels the queue and asks every listed task to stop; AWait also waits for the runs to end.
// Notices may still arrive after it returns, as they travel on their own threads.
void TCustomEncoder::Stop(bool AWait)
{
  std::vector<TCustomFFmpeg*> Tasks;
  bool Final = false;
  {
    std::lock_guard L(FTerminateLock);
    // Queued empty slots will never be picked: they end here.
    while (FRemaining > 0) {
      --FRemaining;
      const int Index = FNextIndex++;
      if (Index < 0 || static_cast<size_t>(Index) >= FTasks.size() || !FTasks[size_t(Index)])
        ++FFinishedCount;
    }
    if (!FWorking.load())
      return;
    // Requests only: waiting happens outside the lock, which the ending
    // tasks need.
    for (auto& T : FTasks)
      if (T) {
        T->Stop(false);
        Tasks.push_back(T.get());
      }
    // Keeps the raw pointers collected above valid while WaitForEnd runs without the lock.
    ++FBusy;
    // Needed when the cancelled slots were all empty and the real tasks had already ended, as no
    // further DoTerminate would then notice the end.
    Final = CheckAllDone();
  }
  if (Final)
    Deliver(TTerminateInfo{-1, true, false, {}}, true, OnSyncThread());
  if (AWait)
    for (TCustomFFmpeg* T : Tasks)
      T->WaitForEnd();
  {
    std::lock_guard L(FTerminateLock);
    --FBusy;
  }
  FreeRetired();
}

void TCustomEncoder::SetPreviewAudio(bool Value)
{
  std::lock_guard L(FTerminateLock);
  for (auto& T : FTasks)
    if (T)
      T->PreviewAudio = Value;
  FPreviewAudio = Value;
}

void TCustomEncoder::SetPreviewVideo(bool Value)
{
  std::lock_guard L(FTerminateLock);
  // Only bit 1 changes and the bitmap bit is kept: flags 3 become 2 when video preview is switched
  // off.
  for (auto& T : FTasks)
    if (T)
      T->SetPreviewFlags(uint8_t(Value ? T->GetPreviewFlags() | 1 : T->GetPreviewFlags() & ~1));
  FPreviewVideo = Value;
}

void TCustomEncoder::SetPreviewBitmap(bool Value)
{
  std::lock_guard L(FTerminateLock);
  for (auto& T : FTasks)
    if (T)
      T->SetPreviewFlags(uint8_t(Value ? T->GetPreviewFlags() | 2 : T->GetPreviewFlags() & ~2));
  FPreviewBitmap = Value;
}

void TCustomEncoder::SetPreviewInterval(int Milliseconds)
{
  // Values under 10 ms are raised to 10, so 0 or a negative number also gives 10.
  FPreviewInterval = Milliseconds < 10 ? 10 : Milliseconds;
  std::lock_guard L(FTerminateLock);
  // A running task reads its interval on its own threads: it keeps the one
  // it started with.
  for (auto& T : FTasks)
    if (T && !T->Running.load())
      T->PreviewInterval = int64_t(FPreviewInterval) * 1000;
}

void TCustomEncoder::SetProgressInterval(int Milliseconds)
{
  FProgressInterval = Milliseconds < 10 ? 10 : Milliseconds;
  std::lock_guard L(FTerminateLock);
  for (auto& T : FTasks)
    if (T && !T->Running.load())
      T->StatsPeriod = int64_t(FProgressInterval) * 1000;
}

// Runs the event on the main thread or on the caller's, as TriggerEventInMainThread says. The
// destroying flag is tested again inside the closure, because it can be set while the call waits
// for the main thread. AEvent is captured by reference, so the closure must not outlive this call.
void TCustomEncoder::Fire(const std::function<void()>& AEvent)
{
  if (TriggerEventInMainThread)
    RunInMainThread([this, &AEvent] {
      if (!FDestroying.load())
        AEvent();
    });
  else
    AEvent();
}

// Runs the handler on the calling thread, not through Fire. Input and output hooks of all tasks
// share FHookInfo and FVideoHookLock, so one slow handler holds up the others, and the pointer
// passed is good only during the call. Without a handler AUpdate and AStopHook keep the caller's
// values.
void TCustomEncoder::DoVideoInputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook)
{
  if (!OnVideoInputHook || FDestroying.load())
    return;
  std::lock_guard L(FVideoHookLock);
  // IndexOfTask takes FTerminateLock inside the hook lock. Code holding FTerminateLock must
  // therefore not wait for a hook lock, or the two orders could deadlock.
  FHookInfo = THookInfo{IndexOfTask(Sender), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  OnVideoInputHook(this, &FHookInfo);
  // The handler answers by changing the record, so its two flags are copied back to the task.
  AUpdate = FHookInfo.Update;
  AStopHook = FHookInfo.StopHook;
}

void TCustomEncoder::DoVideoOutputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                       bool& AUpdate, bool& AStopHook)
{
  if (!OnVideoOutputHook || FDestroying.load())
    return;
  std::lock_guard L(FVideoHookLock);
  FHookInfo = THookInfo{IndexOfTask(Sender), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  OnVideoOutputHook(this, &FHookInfo);
  AUpdate = FHookInfo.Update;
  AStopHook = FHookInfo.StopHook;
}

// Shares FFrameHookInfo and its lock with the output variant. Nothing is copied back, so a handler
// can act only on the picture that the pointer leads to.
void TCustomEncoder::DoFrameInputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  if (!OnFrameInputHook || FDestroying.load())
    return;
  std::lock_guard L(FFrameHookLock);
  FFrameHookInfo = TFrameHookInfo{IndexOfTask(Sender), AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  OnFrameInputHook(this, &FFrameHookInfo);
}

void TCustomEncoder::DoFrameOutputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  if (!OnFrameOutputHook || FDestroying.load())
    return;
  std::lock_guard L(FFrameHookLock);
  FFrameHookInfo = TFrameHookInfo{IndexOfTask(Sender), AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  OnFrameOutputHook(this, &FFrameHookInfo);
}

void TCustomEncoder::DoPreviewBitmap(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
{
  if (!OnPreviewBitmap || FDestroying.load())
    return;
  // The lock is held through Fire, so another task's preview cannot overwrite FPreviewInfo while
  // the handler reads it. DoProgress does the same with its own lock and record.
  std::lock_guard L(FPreviewBitmapLock);
  FPreviewInfo = TPreviewInfo{IndexOfTask(Sender), ABitmap, AFrameNumber, APTS};
  Fire([this] { OnPreviewBitmap(this, FPreviewInfo); });
}

void TCustomEncoder::DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrame, int AFPS, float AQuality,
                                float ABitRate, int64_t ATotalSize, int64_t ACurrentDuration, int64_t ATotalDuration)
{
  if (!OnProgress || FDestroying.load())
    return;
  std::lock_guard L(FProgressLock);
  FProgressInfo = TProgressInfo{IndexOfTask(Sender), AFileIndex,      AFrame,          AFPS, AQuality, ABitRate,
                                ATotalSize,          ACurrentDuration, ATotalDuration};
  Fire([this] { OnProgress(this, &FProgressInfo); });
}

// Counting, starting the next task and the all-done test form one step under FTerminateLock, so
// two tasks ending together cannot both claim the final notice. The handlers are called after the
// lock is released. IndexOfTask locks it again on this path, so the lock has to be re-entrant.
void TCustomEncoder::DoTerminate(TCustomFFmpeg* Sender)
{
  TTerminateInfo Info;
  bool Notify = false, Direct = false, Final = false;
  {
    std::lock_guard L(FTerminateLock);
    if (Sender) {
      if (OnTerminate && !FDestroying.load()) {
        Info = TTerminateInfo{IndexOfTask(Sender), Sender->Finished.load(), Sender->ExceptionCaught.load(),
                              Sender->ExceptionText};
        FTerminateInfo = Info;
        Notify = true;
        // Only the thread of a synchronous run delivers directly; a task
        // stopped before it ran ends on a worker and goes through the
        // delivery thread like every other notice.
        Direct = OnSyncThread();
        // The pending delivery is registered before the task is counted as finished. Whichever
        // thread then finds the batch done makes its final notice wait for this one.
        if (!Direct) {
          std::lock_guard D(FDeliveryLock);
          ++FPendingDeliveries;
        }
      }
      ++FFinishedCount;
      // Empty slots skipped on the way count as finished too.
      if (FRemaining >= 1 && FBackground.load())
        StartNextTask();
      Final = CheckAllDone();
    } else {
      FAllDone = true;
      Final = true;
    }
  }
  if (Notify)
    Deliver(Info, false, Direct, Sender);
  if (Final)
    Deliver(TTerminateInfo{-1, true, false, {}}, true, OnSyncThread());
}

void TCustomEncoder::Deliver(const TTerminateInfo& AInfo, bool AFinal, bool ADirect, TCustomFFmpeg* ATask)
{
  if (ADirect) {
    if (AFinal) {
      // The outstanding notices may need this very thread if it is the main one, so it pumps while
      // waiting for them.
      WaitWithPumping([this] {
        std::lock_guard D(FDeliveryLock);
        return FPendingDeliveries == 0;
      });
      FTerminateInfo = AInfo;
    }
    if (OnTerminate && !FDestroying.load())
      OnTerminate(this, AInfo);
    if (AFinal)
      FFinalDelivered = true;
    return;
  }
  auto Rec = std::make_unique<TNoticeThread>();
  TNoticeThread* R = Rec.get();
  // The event mode and list generation are captured now, as both may change before the notice
  // thread runs. AutoFree compares the generation with the current one.
  const bool MainThread = TriggerEventInMainThread;
  const uint64_t Generation = FListGeneration.load();
  // Held until the record is in the list, so JoinNoticeThreads can neither miss the new thread nor
  // look at a record whose Thread member is not assigned yet.
  std::lock_guard L(FNoticeThreadsLock);
  R->Thread = std::thread([this, AInfo, AFinal, MainThread, R, ATask, Generation] {
    try {
      if (AFinal) {
        std::unique_lock D(FDeliveryLock);
        FDeliveryCond.wait(D, [this] { return FPendingDeliveries == 0; });
      }
      if (OnTerminate && !FDestroying.load()) {
        // Tells JoinNoticeThreads(true) that a handler is running, so its first pass leaves this
        // thread for the second.
        R->InHandler = true;
        if (MainThread)
          RunInMainThread([this, &AInfo] {
            if (!FDestroying.load())
              OnTerminate(this, AInfo);
          });
        else
          OnTerminate(this, AInfo);
        R->InHandler = false;
      }
      // Runs after the handler, which can therefore still use the task. If the handler throws,
      // this is skipped and the task stays in its slot, but the pending count below still drops.
      if (!AFinal)
        AutoFree(AInfo, ATask, Generation);
    } catch (...) {
      // A handler's exception has nowhere to go on this thread.
      R->InHandler = false;
    }
    if (AFinal)
      FFinalDelivered = true;
    else {
      // The count drops after AutoFree, so the final notice also comes after the automatic frees
      // of the earlier ones.
      std::lock_guard D(FDeliveryLock);
      --FPendingDeliveries;
      FDeliveryCond.notify_all();
    }
    R->Exited = true;
  });
  FNoticeThreads.push_back(std::move(Rec));
}

void TCustomEncoder::AutoFree(const TTerminateInfo& AInfo, TCustomFFmpeg* ATask, uint64_t AGeneration)
{
  if (!AutoFreeTask || AInfo.TaskIndex < 0 || !ATask)
    return;
  {
    std::lock_guard L(FTerminateLock);
    // Only the task that ended: the slot may hold another one by now (the
    // list was cleared and filled again while the notice travelled).
    if (AGeneration != FListGeneration.load() || static_cast<size_t>(AInfo.TaskIndex) >= FTasks.size() ||
        FTasks[size_t(AInfo.TaskIndex)].get() != ATask)
      return;
    // Moving the pointer out leaves an empty slot, so the indexes of the other tasks do not shift.
    FRetired.push_back(std::move(FTasks[size_t(AInfo.TaskIndex)]));
  }
  FreeRetired();
}

void TCustomEncoder::FreeRetired()
{
  std::vector<std::unique_ptr<TCustomFFmpeg>> Free;
  {
    std::lock_guard L(FTerminateLock);
    // A caller still uses raw task pointers. StartTask and Stop call this again after lowering
    // FBusy, so the tasks are not forgotten.
    if (FBusy > 0)
      return;
    const auto Self = std::this_thread::get_id();
    // A task whose run is on this thread is kept for a later call, since its destructor would wait
    // for a run that cannot return.
    for (auto It = FRetired.begin(); It != FRetired.end();)
      if ((*It)->RunThreadId() != Self) {
        Free.push_back(std::move(*It));
        It = FRetired.erase(It);
      } else
        ++It;
  }
  // Each destructor waits for its task's run to end.
}

void TCustomEncoder::JoinNoticeThreads(bool AAll)
{
  std::vector<std::unique_ptr<TNoticeThread>> Done;
  {
    std::lock_guard L(FNoticeThreadsLock);
    const auto Self = std::this_thread::get_id();
    for (auto It = FNoticeThreads.begin(); It != FNoticeThreads.end();) {
      TNoticeThread* R = It->get();
      // A thread cannot join itself, so its own record is passed over. Without AAll only threads
      // that have finished are taken, which keeps StartTask and ClearTasks from waiting on
      // handlers.
      if (R->Thread.get_id() != Self && (R->Exited.load() || (AAll && !R->InHandler.load()))) {
        Done.push_back(std::move(*It));
        It = FNoticeThreads.erase(It);
      } else
        ++It;
    }
  }
  for (auto& R : Done) {
    // The thread may be waiting for the main thread to run its handler. Pumping until Exited is
    // set lets that happen; a bare join from the main thread could deadlock.
    WaitWithPumping([&R] { return R->Exited.load(); });
    R->Thread.join();
  }
  if (AAll) {
    // What was left ran a handler; it ends once that handler returns.
    for (;;) {
      // Records are taken out one at a time, so the list lock is free during each wait.
      std::unique_ptr<TNoticeThread> R;
      {
        std::lock_guard L(FNoticeThreadsLock);
        if (FNoticeThreads.empty())
          break;
        R = std::move(FNoticeThreads.back());
        FNoticeThreads.pop_back();
      }
      if (R->Thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from inside its own handler without a main thread:
        // the caller broke the rule; let the thread finish on its own.
        R->Thread.detach();
        (void)R.release();
        continue;
      }
      WaitWithPumping([&R] { return R->Exited.load(); });
      R->Thread.join();
    }
  }
}

// The audio hooks pass their values as arguments instead of a shared record; the lock only keeps
// input and output handlers of all tasks from overlapping.
void TCustomEncoder::DoAudioInputHook(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize,
                                      int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)
{
  if (!OnAudioInputHook || FDestroying.load())
    return;
  std::lock_guard L(FAudioHookLock);
  OnAudioInputHook(this, IndexOfTask(Sender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoAudioOutputHook(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize,
                                       int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)
{
  if (!OnAudioOutputHook || FDestroying.load())
    return;
  std::lock_guard L(FAudioHookLock);
  OnAudioOutputHook(this, IndexOfTask(Sender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoBeforeFindStreamInfo(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext)
{
  if (!OnBeforeFindStreamInfo || FDestroying.load())
    return;
  std::lock_guard L(FBeforeFindLock);
  FBeforeFindTask = Sender;
  FBeforeFindContext = AFormatContext;
  // The handler receives the task as its sender, not the encoder as the other events do.
  Fire([this] { OnBeforeFindStreamInfo(FBeforeFindTask, FBeforeFindContext); });
}

// Returns -1 when the task is no longer in a slot, for example after ClearTasks or AutoFree moved
// it out.
int TCustomEncoder::IndexOfTask(const TCustomFFmpeg* ATask)
{
  std::lock_guard L(FTerminateLock);
  for (size_t I = 0; I < FTasks.size(); ++I)
    if (FTasks[I].get() == ATask)
      return static_cast<int>(I);
  return -1;
}

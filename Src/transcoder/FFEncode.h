// The encoder component: runs transcoding jobs (argument strings) as tasks,
// one after another or several at once, and reports through its events.
#pragma once

#include "FFBaseComponent.h"
#include "MyUtils.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

struct AVFormatContext;
struct TAVPicture;
class TBitmap;
class TCustomFFmpeg;

struct TProgressInfo {
  int TaskIndex = 0;
  int FileIndex = -1;
  int Frame = -1;
  int FPS = -1;
  float Quality = -1;
  float BitRate = -1;
  int64_t TotalSize = 0;
  int64_t CurrentDuration = 0;
  int64_t TotalDuration = -1;
};
using PProgressInfo = TProgressInfo*;

struct TTerminateInfo {
  int TaskIndex = -1;
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
};

struct TPreviewInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
};

struct THookInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = true;
  bool StopHook = false;
};
using PHookInfo = THookInfo*;

struct TFrameHookInfo {
  int TaskIndex = 0;
  int FrameNumber = 0;
  TAVPicture* Picture = nullptr;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = 0;
  int Height = 0;
  int64_t PTS = 0;
};
using PFrameHookInfo = TFrameHookInfo*;

struct THookEnables {
  bool AudioInput = false;
  bool AudioOutput = false;
  bool VideoInput = false;
  bool VideoOutput = false;
  bool FrameInput = false;
  bool FrameOutput = false;
};

using TStartEvent = std::function<void(TObject* Sender, int ATaskIndex)>;
using TEncProgressEvent = std::function<void(TObject* Sender, PProgressInfo AProgressInfo)>;
using TTerminateEvent = std::function<void(TObject* Sender, const TTerminateInfo& ATerminateInfo)>;
using TEncPreviewBitmapEvent = std::function<void(TObject* Sender, const TPreviewInfo& APreviewInfo)>;
using TEncVideoHookEvent = std::function<void(TObject* Sender, PHookInfo AHookInfo)>;
using TEncFrameHookEvent = std::function<void(TObject* Sender, PFrameHookInfo AHookInfo)>;
using TEncAudioHookEvent =
    std::function<void(TObject* Sender, int ATaskIndex, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                       int AChannels, AVSampleFormat ASampleFormat)>;

// The task list: a slot holds nil once its task was freed; indexes never move.
using TFFmpegList = std::vector<std::unique_ptr<TCustomFFmpeg>>;

class TCustomEncoder : public TFFBaseComponent {
public:
  explicit TCustomEncoder(TComponent* AOwner = nullptr);
  ~TCustomEncoder() override;
  TCustomEncoder(const TCustomEncoder&) = delete;
  TCustomEncoder& operator=(const TCustomEncoder&) = delete;

  std::string ClassName() const override { return "TCustomEncoder"; }

  void SetReadTimeout(int Milliseconds) override;
  void SetWriteTimeout(int Milliseconds) override;

  bool LibrariesLoaded();
  bool LoadLibraries(const std::string& APath);

  // AStop: a stop (any thread) that ends the task's input opens and probes
  // while AddTask runs; their failure then refuses the task.
  int AddTask(const std::string& ACommandLine, const THookEnables* AHookEnables = nullptr,
              const std::atomic<bool>* AStop = nullptr);
  int TaskCount();
  TCustomFFmpeg* Tasks(int AIndex);
  std::string OutputFileName(int ATaskIndex, int AFileIndex);
  void ClearTasks();

  void StartTask(int AMaxParallel);
  void Pause();
  void Resume();
  void Stop(bool AWait);

  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool Value);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool Value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool Value);
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int Milliseconds);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int Milliseconds);
  bool TriggerEventInMainThread = true;

  std::string LastErrMsg;
  bool AutoFreeTask = false;
  std::atomic<bool> Paused{false};

  TStartEvent OnStart;
  TEncProgressEvent OnProgress;
  TTerminateEvent OnTerminate;
  TEncPreviewBitmapEvent OnPreviewBitmap;
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
  TEncVideoHookEvent OnVideoInputHook;
  TEncVideoHookEvent OnVideoOutputHook;
  TEncFrameHookEvent OnFrameInputHook;
  TEncFrameHookEvent OnFrameOutputHook;
  TEncAudioHookEvent OnAudioInputHook;
  TEncAudioHookEvent OnAudioOutputHook;

protected:
  // Given to every task as its callbacks.
  virtual void DoVideoInputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                bool& AUpdate, bool& AStopHook);
  virtual void DoVideoOutputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                 bool& AUpdate, bool& AStopHook);
  virtual void DoFrameInputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                int AWidth, int AHeight, int64_t APTS);
  virtual void DoFrameOutputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt,
                                 int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrame, int AFPS, float AQuality,
                          float ABitRate, int64_t ATotalSize, int64_t ACurrentDuration, int64_t ATotalDuration);
  // Sender nil: the final notice.
  virtual void DoTerminate(TCustomFFmpeg* Sender);

  void DoAudioInputHook(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize, int ASampleRate,
                        int AChannels, AVSampleFormat ASampleFormat);
  void DoAudioOutputHook(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize, int ASampleRate,
                         int AChannels, AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext);

  // Appends a parsed task to the list (the last step of AddTask); its index.
  int AppendTask(std::unique_ptr<TCustomFFmpeg> ATask);
  // Under FTerminateLock: picks the next task (empty slots count as
  // finished) and, in background mode, starts it.
  void StartNextTask();
  // Stops every task and waits for it, waits for every delivery, and frees
  // the tasks: no task calls a Do* slot afterwards. Tasks call the virtual
  // slots, so an encoder that overrides one calls this first thing in its
  // destructor, while its own part still stands; the published encoder and
  // this base call it too. Once only.
  void BeforeDestruction();
  int IndexOfTask(const TCustomFFmpeg* ATask);

private:
  // One OnTerminate delivery on its own thread.
  struct TNoticeThread {
    std::thread Thread;
    std::atomic<bool> InHandler{false};
    std::atomic<bool> Exited{false};
  };

  TCustomFFmpeg* PickNextTask(int& AIndex);
  // OnStart for a picked task; false when the handler threw, which ends
  // that task unstarted.
  bool FireStart(TCustomFFmpeg* ATask, int AIndex);
  // A picked task that cannot start gives its notice with AText.
  void EndUnstarted(TCustomFFmpeg* ATask, const std::string& AText);
  // Under FTerminateLock: the final notice is due once every slot is
  // counted; true when it is (all-done set).
  bool CheckAllDone();
  // Hands a notice to OnTerminate: directly on the thread of a synchronous
  // run, else from a delivery thread (through the main thread when asked).
  // AFinal waits until every per-task delivery has been made.
  // ATask: the task of a per-task notice.
  void Deliver(const TTerminateInfo& AInfo, bool AFinal, bool ADirect, TCustomFFmpeg* ATask = nullptr);
  // Frees ATask after its notice when AutoFreeTask asks for it and the
  // slot (of the same list) still holds it.
  void AutoFree(const TTerminateInfo& AInfo, TCustomFFmpeg* ATask, uint64_t AGeneration);
  // Frees retired tasks when no caller walks the list.
  void FreeRetired();
  // Joins delivery threads that have ended; with AAll waits for all
  // (pumping), except one whose handler is running.
  void JoinNoticeThreads(bool AAll);
  bool OnSyncThread() const;
  void Fire(const std::function<void()>& AEvent);

  bool FPreviewAudio = false;
  bool FPreviewVideo = false;
  bool FPreviewBitmap = false;
  int FPreviewInterval = 100;
  int FProgressInterval = 500;

  TCustomFFmpeg* FBeforeFindTask = nullptr;
  AVFormatContext* FBeforeFindContext = nullptr;

  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FHookInfo;
  TFrameHookInfo FFrameHookInfo;

  TMyCriticalSection FAudioHookLock;
  TMyCriticalSection FPreviewBitmapLock;
  TMyCriticalSection FProgressLock;
  TMyCriticalSection FTerminateLock; // run state, the list's slots, FRetired
  TMyCriticalSection FVideoHookLock;
  TMyCriticalSection FFrameHookLock;
  TMyCriticalSection FBeforeFindLock;

  // Per-task deliveries not yet made; the final notice waits for 0.
  std::mutex FDeliveryLock;
  std::condition_variable FDeliveryCond;
  int FPendingDeliveries = 0;        // under FDeliveryLock
  std::atomic<bool> FFinalDelivered{false};

  TFFmpegList FTasks;
  // Tasks taken out of the list while a caller walked it or while their
  // run was on the stack; freed by FreeRetired.
  std::vector<std::unique_ptr<TCustomFFmpeg>> FRetired;
  int FBusy = 0; // callers walking task pointers outside the lock

  int FFinishedCount = 0;
  int FNextIndex = -1;
  int FRemaining = 0;
  bool FAllDone = false;
  std::atomic<bool> FBackground{false};
  std::atomic<bool> FWorking{false};
  std::atomic<std::thread::id> FSyncThread{};
  std::atomic<bool> FDestroying{false};
  std::atomic<bool> FTasksClosed{false}; // BeforeDestruction ran
  std::atomic<uint64_t> FListGeneration{0}; // bumped by ClearTasks
  // Delivery threads; joined by the destructor, ClearTasks and StartTask.
  std::vector<std::unique_ptr<TNoticeThread>> FNoticeThreads;
  std::mutex FNoticeThreadsLock;
};

// The published form of the encoder.
class TRIZoraruv : public TCustomEncoder {
public:
  using TCustomEncoder::TCustomEncoder;
  ~TRIZoraruv() override { BeforeDestruction(); }
  std::string ClassName() const override { return "TRIZoraruv"; }
};

// The transcoding task: one run of the transcoder over one argument string.
// It holds everything of its run (options, files, graphs, scheduler, hardware
// devices, statistics files, progress and preview state), so that several
// tasks live in one process and run at once. The layout rules of the
// records: see README.md.
#pragma once

#include "CmdUtils.h"
#include "FFBaseComponent.h"
#include "FFHolders.h"
#include "FormatConvert.h"
#include "FrameHooks.h"
#include "MyUtils.h"
#include "Preview.h"
#include "TaskLink.h"
#include "TaskState.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

struct Scheduler;
struct InputFile;
struct InputStream;
struct OutputFile;
struct OutputStream;
struct FilterGraph;
struct Decoder;
struct HWDevice;
struct EncStatsFile;
struct TAVPicture;
class TBitmap;
class TZAVidivir;
class TCustomFFmpeg;
class TCustomEncoder;

// Callbacks of a task into its owner (the encoder); Sender first.
using TTaskPreviewBitmapCallback =
    std::function<void(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)>;
using TTaskProgressCallback =
    std::function<void(TCustomFFmpeg* Sender, int AFileIndex, int AFrame, int AFPS, float AQuality, float ABitRate,
                       int64_t ATotalSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;
using TTaskTerminateCallback = std::function<void(TCustomFFmpeg* Sender)>;
using TTaskDestroyCallback = std::function<void(TCustomFFmpeg* Sender)>;
using TTaskBeforeFindStreamInfoCallback = std::function<void(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext)>;
// Hook callbacks: PTS in the frame's time base on the input side, in
// microseconds on the output side; frame numbers are 1-based.
using TTaskVideoHookCallback = std::function<void(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                                  int64_t APTS, bool& AUpdate, bool& AStopHook)>;
using TTaskFrameHookCallback = std::function<void(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt,
                                                  int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;
using TTaskAudioHookCallback = std::function<void(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize,
                                                  int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;

// The transcoder state proper.
class TBaseFFmpeg : public TTaskState {
public:
  TBaseFFmpeg();
  ~TBaseFFmpeg() override;
  TBaseFFmpeg(const TBaseFFmpeg&) = delete;
  TBaseFFmpeg& operator=(const TBaseFFmpeg&) = delete;

  // Output streams of all output files, and input streams of all input
  // files, in file then stream order: nullptr starts, nullptr ends.
  OutputStream* NextOutputStream(OutputStream* APrev);
  InputStream* NextInputStream(InputStream* APrev);
  // The muxing context of output file AFileIndex (no range check).
  AVFormatContext* OutputFormatContext(int AFileIndex);

  // Library interrupt callbacks; Opaque is the task.
  static int ReadInterruptCallback(void* Opaque);
  static int WriteInterruptCallback(void* Opaque);

  // The run's first failure (TaskLink.h).
  void SetRunError(int ACode, const std::string& AText) override;
  // 0 when the run has not failed; else its code, and AText its text.
  int GetRunError(std::string* AText = nullptr) const;
  void ClearRunError();

  std::atomic<int32_t> TranscodeInitDone{0}; // the run loop started

  int64_t CopyTsFirstPts = AV_NOPTS_VALUE;
  int64_t LastReportTime = -1;
  int32_t FirstReport = 1;

  std::string CommandLine;
  TArgvBlock ArgvBlock;

  int64_t PreviewInterval = 100000; // microseconds
  std::atomic<bool> LoopRunning{false};
  std::string MessageText; // error texts of the last parse, CR LF between lines
  std::atomic<int32_t> ReadTimeout{30000};  // milliseconds
  std::atomic<int32_t> WriteTimeout{30000}; // milliseconds
  // A stop of the adder's that the reads of AddTask's opens see as well:
  // the task itself cannot be stopped before AddTask has returned it.
  std::atomic<const std::atomic<bool>*> OpenStop{nullptr};

private:
  mutable std::mutex FRunErrorLock;
  int FRunError = 0;
  std::string FRunErrorText;
};

// Lifecycle, threads, callbacks, preview and hooks.
class TCustomFFmpeg : public TBaseFFmpeg {
public:
  TCustomFFmpeg();
  ~TCustomFFmpeg() override;

  int GetVideoHookBitsPixel() override;
  void SetVideoHookBitsPixel(int Value) override;
  bool AudioHookConnected() override;
  bool VideoHookConnected() override;
  bool FrameHookConnected() override;
  void BeforeFindStreamInfo(AVFormatContext* AFormatContext) override;

  int ParseOptions(const std::string& ACommandLine);
  int ParseArguments(int argc, char** argv);
  void Start(bool AAsync);
  void Pause();
  void Resume();
  void Stop(bool AWait);
  void StopRunning(bool AWait);
  void Cleanup();

  // Preview (Preview.cpp).
  void SetPreviewFlags(uint8_t AFlags);
  uint8_t GetPreviewFlags() const override { return PreviewFlags.load(); }
  void DoPreview(AVFrame* AFrame, AVCodecContext* ACodecContext, bool AConverted, int64_t APTS,
                 int AFrameNumber) override;
  // Audio preview of one frame that AStream sends to its encoder
  // (Preview.cpp); frames of other than the first encoded audio stream are
  // passed over (AStream nil: taken).
  void DoAudioPreview(const OutputStream* AStream, AVFrame* AFrame) override;
  // The hooks (FrameHooks.cpp), as the stages run them through TTaskLink.
  void RunInputHooks(AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber) override;
  void RunOutputHooks(AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber,
                      bool& AConverted) override;
  void RunAudioInputHook(AVFrame* Frame, int64_t APTS) override;
  void RunAudioOutputHook(AVFrame* Frame, int64_t APTS) override;

  // Run on the run thread: the transcoding loop, clean-up and notice.
  void Run();
  // The transcoding loop; 0 or a negative code.
  virtual int Transcode();
  // Frees the files, graphs, decoders, statistics files and devices.
  void FreeFiles();
  // Running := False, NoticeGiven := True, then the terminate callback.
  void GiveTerminateNotice();
  // Waits (pumping on the main thread) until a started run has ended and a
  // notice thread of Stop has handed its notice over.
  void WaitForEnd();
  // The thread that runs Run at the moment (a default id when none).
  std::thread::id RunThreadId() const { return FRunThreadId.load(); }
  // The URL of output file AFileIndex as it was given (UTF-8); empty when
  // there is no such file (any more: the run's clean-up frees them).
  std::string OutputUrl(int AFileIndex);

  std::string ClassName() const override { return "TCustomFFmpeg"; }

  std::atomic<int32_t> AudioPreviewSkip{0};
  std::unique_ptr<TCircularBuffer, TCircularBufferDelete> AudioRing; // 1 MiB
  std::unique_ptr<TWavePlayer, TWavePlayerDelete> WavePlayer;
  // Audio-preview resampling: remembered input parameters, the resampler,
  // the preview's parameters (signed 16-bit interleaved) and its buffer.
  AVChannelLayout AudioInLayout{};
  AVSampleFormat AudioInFormat = AV_SAMPLE_FMT_NONE;
  int32_t AudioInRate = 0;
  TSwrContextPtr AudioResampler;
  AVChannelLayout AudioPreviewLayout{};
  AVSampleFormat AudioPreviewFormat = AV_SAMPLE_FMT_S16;
  int32_t AudioPreviewRate = 0;
  TAVMemPtr<uint8_t> AudioPreviewBuf;
  unsigned int AudioPreviewBufSize = 0;
  // The audio preview above is fed by one encoder thread at a time, and
  // only from the first encoded audio stream (found on first use).
  std::mutex AudioPreviewLock;
  const OutputStream* AudioPreviewSource = nullptr; // under AudioPreviewLock
  bool AudioPreviewSourceKnown = false;             // under AudioPreviewLock

  std::atomic<int32_t> PauseState{-1};   // -1 never started, 0 started, 1 paused
  int64_t PauseStart = 0;
  std::atomic<bool> Finished{false};
  std::atomic<bool> NoticeGiven{false};
  // Written under TaskLock, read anywhere: bit 0 preview window, bit 1 bitmap event.
  std::atomic<uint8_t> PreviewFlags{0};
  TFormatConverter InputConverter;  // input video hook
  TFormatConverter OutputConverter; // output video hook and preview
  // The stage threads of one side take turns on its converter and pool
  // (several decoders or encoders may hook at once). Taken before TaskLock.
  std::mutex InputHookLock;
  std::mutex OutputHookLock;
  std::unique_ptr<THookBufferPool, THookBufferPoolDelete> InputHookPool;
  std::unique_ptr<THookBufferPool, THookBufferPoolDelete> OutputHookPool;
  // Under OutputHookLock: the thread whose frame OutputConverter holds.
  std::thread::id OutputConvertedBy;
  // Preview record (under TaskLock). Shared: the encoder thread shows a
  // picture outside the lock while the main thread may switch the window off.
  std::shared_ptr<TPreviewer> Previewer;
  int64_t LastPreviewTime = 0;
  int64_t CurrentPreviewTime = 0;

  TTaskAudioHookCallback AudioInputHook;
  TTaskAudioHookCallback AudioOutputHook;
  TTaskVideoHookCallback VideoInputHook;
  TTaskVideoHookCallback VideoOutputHook;
  TTaskFrameHookCallback FrameInputHook;
  TTaskFrameHookCallback FrameOutputHook;
  // Set by the node thread that disconnects a video hook (StopHook); the
  // callback itself stays untouched so other threads never see it change.
  std::atomic<bool> VideoInputHookOff{false};
  std::atomic<bool> VideoOutputHookOff{false};

  TEventX RunDone{true};
  TEventX NoticeDone{true};
  bool PreviewFlagsChanged = false; // under TaskLock
  TMyCriticalSection TaskLock;      // preview flags and preview
  std::atomic<bool> Running{false};
  std::atomic<bool> ExceptionCaught{false};
  std::string ExceptionText;

  TTaskPreviewBitmapCallback OnPreviewBitmapCallback;
  TTaskProgressCallback OnProgressCallback;
  TTaskTerminateCallback OnTerminateCallback;
  TTaskDestroyCallback OnDestroyCallback;
  TTaskBeforeFindStreamInfoCallback OnBeforeFindStreamInfoCallback;

protected:
  // Borrowers of the input contexts let go before the files are freed.
  virtual void DetachInputs() {}

private:
  // The run thread of an asynchronous Start and the notice thread of a
  // Stop before start; joined by Stop, Destroy and the next Start.
  std::thread FRunThread;
  std::thread FNoticeThread;
  // Orders Start against Stop (one of them wins), guards Sched against
  // Pause, Resume and StopRunning while Cleanup frees it, and OutputFiles
  // against OutputUrl while the clean-up takes them.
  std::mutex FStateLock;
  bool FNoticeThreadStarted = false; // under FStateLock
  std::atomic<std::thread::id> FRunThreadId{};
};

// The task behind a record's link: every link is a task (the set-up needs
// only its state: StateOfLink, TaskState.h).
inline TCustomFFmpeg* TaskOfLink(TTaskLink* Link) { return static_cast<TCustomFFmpeg*>(Link); }

// The encoder's task: one decoder component per input file and the owner.
class TFFmpeg : public TCustomFFmpeg {
public:
  explicit TFFmpeg(TCustomEncoder* AOwner = nullptr);
  ~TFFmpeg() override;

  std::string ClassName() const override { return "TFFmpeg"; }

  // The decoder of input AIndex, created (without owner) on first use.
  TZAVidivir* InputDecoder(int AIndex);

  std::vector<std::unique_ptr<TZAVidivir>> InputDecoders;
  TCustomEncoder* Encoder = nullptr;

protected:
  void DetachInputs() override;
};

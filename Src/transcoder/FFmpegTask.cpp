/*
 * Drives one transcoding task from command line to termination notice. ParseOptions creates the
 * scheduler and fills the file lists, Start calls Run on a new thread or on the caller's, and Run
 * goes through Transcode, Cleanup and the terminate callback in that order. Stop and the interrupt
 * callbacks act through atomic flags that the run loop and the library poll, while FStateLock
 * guards the scheduler pointer and the changes of state. Waiting callers watch two events, one for
 * the run and one for a notice given without a run.
 */
#include "FFmpegTask.h"

#include "CircularBuffer.h"
#include "DecoderStage.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpegHeader.h"
#include "FilterGraph.h"
#include "HWDevices.h"
#include "InputFile.h"
#include "Muxer.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "Progress.h"
#include "Scheduler.h"
#include "TaskOptions.h"
#include "TranscoderAssert.h"
#include "TranscoderOptions.h"
#include "WavePlayer.h"

#include <cinttypes>
#include <exception>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/time.h>
}

namespace {

constexpr const char* NoOutputText = "At least one output file must be specified";

// The scheduler's view of the task.
int WriteSdpOfTask(void* Task, const char* SdpFileName)
{
  return PrintSdp(static_cast<TCustomFFmpeg*>(Task), SdpFileName);
}

int64_t MonotonicMicroseconds()
{
  return ff::av_gettime_relative();
}

// A file to which nothing at all was muxed is a failed run, whatever the
// muxer made of it.
bool OutputFileIsEmpty(const OutputFile* Of)
{
  // One packet in one stream is enough to make the file count as written. A file without streams
  // counts as empty.
  for (const auto& Ost : Of->streams)
    if (Ost && Ost->packets_written.load() > 0)
      return false;
  return true;
}

} // namespace

TBaseFFmpeg::TBaseFFmpeg()
{
  // The library hands opaque back as an untyped pointer and the callbacks cast it to TBaseFFmpeg,
  // so this exact base pointer is stored and the object must stay at its address.
  ReadInterrupt.callback = ReadInterruptCallback;
  ReadInterrupt.opaque = this;
  WriteInterrupt.callback = WriteInterruptCallback;
  WriteInterrupt.opaque = this;
}

TBaseFFmpeg::~TBaseFFmpeg() = default;

// Keeps the first failure: after -5 a later -22 is dropped together with its text. Codes of zero
// or above are ignored, and the lock keeps code and text a matching pair.
void TBaseFFmpeg::SetRunError(int ACode, const std::string& AText)
{
  if (ACode >= 0)
    return;
  std::lock_guard<std::mutex> Guard(FRunErrorLock);
  if (FRunError == 0) {
    FRunError = ACode;
    FRunErrorText = AText;
  }
}

int TBaseFFmpeg::GetRunError(std::string* AText) const
{
  std::lock_guard<std::mutex> Guard(FRunErrorLock);
  if (AText)
    *AText = FRunErrorText;
  return FRunError;
}

void TBaseFFmpeg::ClearRunError()
{
  std::lock_guard<std::mutex> Guard(FRunErrorLock);
  FRunError = 0;
  FRunErrorText.clear();
}

// Walks the streams of the output files in order, starting from the first when APrev is null. With
// files of 2, 0 and 1 streams, the call after file 0 stream 1 tries index 2, fails, restarts at 0
// in file 1, which has none, and returns stream 0 of file 2. The index fields must match the
// positions in the vectors.
OutputStream* TBaseFFmpeg::NextOutputStream(OutputStream* APrev)
{
  size_t FileIdx = 0, StreamIdx = 0;
  if (APrev) {
    FileIdx = static_cast<size_t>(APrev->file->index);
    StreamIdx = static_cast<size_t>(APrev->index) + 1;
  }
  for (; FileIdx < OutputFiles.size(); ++FileIdx, StreamIdx = 0)
    if (StreamIdx < OutputFiles[FileIdx]->streams.size())
      return OutputFiles[FileIdx]->streams[StreamIdx].get();
  return nullptr;
}

// The same walk as NextOutputStream, over the input files.
InputStream* TBaseFFmpeg::NextInputStream(InputStream* APrev)
{
  size_t FileIdx = 0, StreamIdx = 0;
  if (APrev) {
    FileIdx = static_cast<size_t>(APrev->file->index);
    StreamIdx = static_cast<size_t>(APrev->index) + 1;
  }
  for (; FileIdx < InputFiles.size(); ++FileIdx, StreamIdx = 0)
    if (StreamIdx < InputFiles[FileIdx]->streams.size())
      return InputFiles[FileIdx]->streams[StreamIdx].get();
  return nullptr;
}

AVFormatContext* TBaseFFmpeg::OutputFormatContext(int AFileIndex)
{
  // The context stays owned by the file, and the index must be valid because no range check is
  // made here.
  return OutputFiles[AFileIndex]->fc.get();
}

// Both callbacks are polled by the library from node threads and from the
// task's own blocking calls.
static int InterruptCheck(TBaseFFmpeg* Task, bool Broken, const std::atomic<int64_t>& StartTime, int32_t Timeout,
                          const char* BrokenText, const char* TimeoutText, const char* CanceledText)
{
  if (Broken) {
    LogWorker().Log(Task, llInfo, BrokenText);
    return 1;
  }
  // A start of INT64_MAX means that no operation is being timed. A start of 0 makes the elapsed
  // time the whole clock value, which ends the call and is logged as canceled rather than timed
  // out. Timeout is in milliseconds and the clock in microseconds, so 5000 allows 5,000,000. With
  // a timeout of zero or less neither case applies.
  const int64_t Start = StartTime.load();
  if (Start == INT64_MAX || Timeout <= 0 || MonotonicMicroseconds() - Start <= int64_t(Timeout) * 1000)
    return 0;
  LogWorker().Log(Task, llInfo, Start != 0 ? TimeoutText : CanceledText);
  return 1;
}

int TBaseFFmpeg::ReadInterruptCallback(void* Opaque)
{
  auto* Task = static_cast<TBaseFFmpeg*>(Opaque);
  // Loaded once, so the null test and the dereference below use the same pointer even if another
  // thread changes the member in between.
  const std::atomic<bool>* OpenStop = Task->OpenStop.load();
  return InterruptCheck(Task, Task->StopRequested.load() || (OpenStop && OpenStop->load()), Task->ReadStartTime, Task->ReadTimeout.load(),
                        "reading broken", "connecting/reading timeout", "connecting/reading canceled");
}

int TBaseFFmpeg::WriteInterruptCallback(void* Opaque)
{
  auto* Task = static_cast<TBaseFFmpeg*>(Opaque);
  // After a stop the trailers are still written: only the loop is broken.
  return InterruptCheck(Task, Task->StopRequested.load() && Task->LoopRunning.load(), Task->WriteStartTime,
                        Task->WriteTimeout.load(), "writing broken", "connecting/writing timeout",
                        "connecting/writing canceled");
}

TCustomFFmpeg::TCustomFFmpeg()
{
  FFLoader().CheckLoaded(EncoderLibs);
  BuildOptionTable(this);
  AudioRing.reset(new TCircularBuffer(1024 * 1024));
  WavePlayer.reset(new TWavePlayer());
}

TCustomFFmpeg::~TCustomFFmpeg()
{
  // Called before anything is torn down, so the handler still finds a complete task.
  if (OnDestroyCallback)
    OnDestroyCallback(this);
  StopRunning(true);
  if (FRunThread.joinable())
    FRunThread.join();
  if (FNoticeThread.joinable()) {
    // The thread sets NoticeDone as its last step. Waiting for that with pumping first leaves the
    // join only the thread's exit to wait for.
    WaitWithPumping([this] { return NoticeDone.WaitFor(0) == TWaitResult::wrSignaled; });
    FNoticeThread.join();
  }
  // An exception leaving a destructor would end the process, so a failing cleanup is only logged.
  try {
    Cleanup();
  } catch (const std::exception& E) {
    LogWorker().Log(this, llError, E.what());
  }
  WavePlayer.reset();
  AudioRing.reset();
  ff::av_channel_layout_uninit(&AudioInLayout);
  ff::av_channel_layout_uninit(&AudioPreviewLayout);
}

int TCustomFFmpeg::GetVideoHookBitsPixel()
{
  // Both converters are expected to hold the same depth, which the setter ensures by writing the
  // value to both.
  TW_ASSERT("FFmpegTask", InputConverter.BitsPixel() == OutputConverter.BitsPixel());
  return InputConverter.BitsPixel();
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int Value)
{
  InputConverter.SetBitsPixel(Value);
  OutputConverter.SetBitsPixel(Value);
}

bool TCustomFFmpeg::AudioHookConnected()
{
  return AudioInputHook || AudioOutputHook;
}

bool TCustomFFmpeg::VideoHookConnected()
{
  return VideoInputHook || VideoOutputHook;
}

bool TCustomFFmpeg::FrameHookConnected()
{
  return FrameInputHook || FrameOutputHook;
}

void TCustomFFmpeg::BeforeFindStreamInfo(AVFormatContext* AFormatContext)
{
  if (OnBeforeFindStreamInfoCallback)
    OnBeforeFindStreamInfoCallback(this, AFormatContext);
}

int TCustomFFmpeg::ParseOptions(const std::string& ACommandLine)
{
  CommandLine = ACommandLine;
  LogWorker().Log(this, llInfo, "ParseOptions: " + ACommandLine);
  ArgvBlock.Reset();
  const int Ret = RunWithCommandLine(
      ACommandLine, ArgvBlock,
      [](void* Owner, int Argc, char** Argv) { return static_cast<TCustomFFmpeg*>(Owner)->ParseArguments(Argc, Argv); },
      this);
  LogWorker().FlushRepeated();
  return Ret;
}

int TCustomFFmpeg::ParseArguments(int argc, char** argv)
{
  MessageText.clear();
  std::string Text;
  int Ret;
  try {
    {
      // A first pass over the arguments handles only the log options. The resulting flags and
      // level are copied to the log worker before the real parse, so that messages from the parse
      // already follow them.
      FileOptions Prescan;
      InitFileOptions(this, Prescan);
      PrescanLogOptions(&Prescan, argc, argv, Options);
      UninitFileOptions(this, Prescan);
    }
    LogWorker().SetLogFlags(ff::av_log_get_flags());
    LogWorker().SetLogLevel(AVLevelToLogLevel(ff::av_log_get_level()));

    // One scheduler per parse: a second parse is valid only after Cleanup has cleared the pointer.
    TW_ASSERT("FFmpegTask", Sched == nullptr);
    SchTaskLink Link;
    Link.Task = this;
    Link.WriteSdp = WriteSdpOfTask;
    {
      // Pause, Resume and StopRunning read Sched under this lock and may be called from other
      // threads.
      std::lock_guard L(FStateLock);
      Sched = CreateScheduler(Link);
    }
    if (!Sched)
      Ret = AVERROR(ENOMEM);
    else
      Ret = ParseTaskOptions(this, argc, argv, Sched);

    if (Ret < 0) {
      Text = GetErrorText(Ret);
      LogWorker().Log(this, llError, Text);
    } else if (OutputFiles.empty() && InputFiles.empty()) {
      ShowEncoderUsage();
      Text = "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt";
      LogWorker().Log(this, llWarning, Text);
      Ret = -1;
    } else if (OutputFiles.empty()) {
      Text = NoOutputText;
      LogWorker().Log(this, llFatal, Text);
      Ret = -1;
    }
  } catch (const FFmpegException&) {
    // The option layer logged its reason.
    Ret = -1;
  } catch (const std::exception& E) {
    Text = E.what();
    LogWorker().Log(this, llFatal, Text);
    Ret = -1;
  }
  // MessageText may have been filled while parsing, so this text goes on a new line after it
  // instead of replacing it.
  if (!Text.empty()) {
    if (!MessageText.empty())
      MessageText += "\r\n";
    MessageText += Text;
  }
  return Ret;
}

void TCustomFFmpeg::Start(bool AAsync)
{
  {
    std::lock_guard L(FStateLock);
    // The call has no effect while a run is active, or once the terminate notice has been given or
    // claimed.
    if (Running.load() || NoticeGiven.load() || FNoticeThreadStarted)
      return;
    if (!OutputFiles.empty()) {
      // Set under the lock and before a thread exists, together with the reset of RunDone. A Stop
      // that follows at once therefore sees a running task, and a waiter cannot pass on the signal
      // of an earlier state.
      Running = true;
      StopRequested = false;
      Finished = false;
      NoticeGiven = false;
      ExceptionCaught = false;
      ExceptionText.clear();
      ClearRunError();
      PauseState = 0;
      PauseStart = 0;
      PausedTime = 0;
      RunDone.ResetEvent();
    } else {
      // Taken by this call: a concurrent Stop gives no second notice.
      FNoticeThreadStarted = true;
    }
  }
  // Without outputs there is no run. The exception is thrown and caught on the spot to record the
  // failure, and the notice is given on the caller's thread.
  if (OutputFiles.empty()) {
    try {
      Cleanup();
      throw FFmpegException(NoOutputText);
    } catch (const std::exception& E) {
      LogWorker().Log(this, llQuiet, E.what());
      ExceptionCaught = true;
      ExceptionText = E.what();
    }
    GiveTerminateNotice();
    return;
  }
  if (AAsync) {
    // Assigning to a std::thread that is still joinable terminates the process, so an ended thread
    // is joined first.
    if (FRunThread.joinable())
      FRunThread.join();
    try {
      FRunThread = std::thread([this] {
        try {
          Run();
        } catch (...) {
          // Run catches what its steps throw; nothing may leave the thread.
        }
        RunDone.SetEvent();
      });
    } catch (...) {
      // No run: the task is back where it was, and nobody waits for it.
      {
        std::lock_guard L(FStateLock);
        Running = false;
      }
      RunDone.SetEvent();
      throw;
    }
  } else {
    try {
      Run();
    } catch (...) {
    }
    RunDone.SetEvent();
  }
}

void TCustomFFmpeg::Pause()
{
  // Only the step from 0 to 1 is taken. A second Pause returns early and so cannot overwrite
  // PauseStart, which would lose the time already paused.
  std::lock_guard L(FStateLock);
  if (!Sched || PauseState.load() != 0)
    return;
  PauseState = 1;
  PauseStart = MonotonicMicroseconds();
  SetSchedulerPaused(Sched, true);
  if (WavePlayer && WavePlayer->IsOpen())
    WavePlayer->Pause();
}

void TCustomFFmpeg::Resume()
{
  std::lock_guard L(FStateLock);
  if (!Sched || PauseState.load() != 1)
    return;
  PauseState = 0;
  // Adds the length of this pause in microseconds: paused at 10,000,000 and resumed at 12,500,000
  // adds 2,500,000.
  PausedTime += MonotonicMicroseconds() - PauseStart;
  SetSchedulerPaused(Sched, false);
  if (WavePlayer && WavePlayer->IsOpen())
    WavePlayer->Restart();
}

void TCustomFFmpeg::Stop(bool AWait)
{
  {
    std::lock_guard L(FStateLock);
    if (!Running.load()) {
      if (NoticeGiven.load() || FNoticeThreadStarted)
        return;
      // Claims the notice under the lock, so a second Stop or a Start returns instead of causing
      // another one. NoticeDone is reset before the thread starts, otherwise a waiter could return
      // before the callback has run.
      FNoticeThreadStarted = true;
      NoticeDone.ResetEvent();
      FNoticeThread = std::thread([this] {
        try {
          GiveTerminateNotice();
        } catch (...) {
        }
        NoticeDone.SetEvent();
      });
    }
  }
  if (Running.load())
    StopRunning(AWait);
  else if (AWait)
    WaitForEnd();
}

void TCustomFFmpeg::StopRunning(bool AWait)
{
  {
    std::lock_guard L(FStateLock);
    if (Sched) {
      // A stop during a pause closes the pause as Resume does, so PausedTime stays complete.
      if (PauseState.load() == 1) {
        PauseState = 0;
        PausedTime += MonotonicMicroseconds() - PauseStart;
        if (WavePlayer && WavePlayer->IsOpen())
          WavePlayer->Restart();
      }
      // Set before the scheduler is released, so threads that wake from the pause already find the
      // stop request.
      StopRequested = true;
      SetSchedulerPaused(Sched, false);
    }
  }
  if (AWait && PauseState.load() >= 0)
    WaitForEnd();
}

void TCustomFFmpeg::WaitForEnd()
{
  // A run that waited for itself would never end.
  if (FRunThreadId.load() == std::this_thread::get_id())
    return;
  // Both events must be signaled, since the end may come from a run or from a notice thread.
  WaitWithPumping([this] {
    return RunDone.WaitFor(0) == TWaitResult::wrSignaled && NoticeDone.WaitFor(0) == TWaitResult::wrSignaled;
  });
}

void TCustomFFmpeg::Cleanup()
{
  FFLoader().CheckLoaded(EncoderLibs);
  // The node threads use the files: they end before anything is freed,
  // whichever way the run left (a handler's exception included).
  if (Sched)
    StopScheduler(Sched, nullptr);
  FreeFiles();
  Scheduler* S;
  {
    // The pointer is detached under the lock and freed outside it. Pause, Resume and StopRunning
    // then find null instead of a scheduler that is being freed.
    std::lock_guard L(FStateLock);
    S = Sched;
    Sched = nullptr;
  }
  FreeScheduler(&S);
  {
    std::lock_guard L(AudioPreviewLock);
    AudioPreviewSource = nullptr;
    AudioPreviewSourceKnown = false;
  }
  {
    std::lock_guard L(TaskLock);
    Previewer.reset();
    LastPreviewTime = 0;
    CurrentPreviewTime = 0;
  }
}

void TCustomFFmpeg::Run()
{
  // Lets WaitForEnd recognize a call from the run itself, such as Stop(true) in a handler, and
  // return at once. It is set for synchronous runs as well.
  FRunThreadId = std::this_thread::get_id();
  Finished = false;
  // A negative total means that none was set, and the input duration takes its place.
  if (TotalDuration.load() < 0)
    TotalDuration = InputDuration;

  // Each call replaces the text, so a later failure in Cleanup or in the notice hides an earlier
  // one.
  auto Catch = [this](const char* What) {
    ExceptionCaught = true;
    ExceptionText = What;
    LogWorker().Log(this, llQuiet, What);
  };

  int Ret = 0;
  try {
    Ret = Transcode();
  } catch (const std::exception& E) {
    Catch(E.what());
  } catch (...) {
    Catch("Unknown exception");
  }
  // A failed run never reads as a success; a stop request is no failure.
  std::string ErrorText;
  // A recorded run error takes precedence over the return code and brings its own text.
  // GetErrorText is used only when no text was recorded.
  int Error = GetRunError(&ErrorText);
  if (Error == 0)
    Error = Ret;
  if (!ExceptionCaught.load() && !StopRequested.load() && Error < 0) {
    ExceptionCaught = true;
    ExceptionText = ErrorText.empty() ? GetErrorText(Error) : ErrorText;
    Finished = false;
    LogWorker().Log(this, llError, ExceptionText);
  }

  if (AudioRing)
    AudioRing->SetEndOfData();
  if (WavePlayer)
    WavePlayer->Close();

  // Cleanup comes before the notice, so the terminate handler finds the files and the scheduler
  // gone. The separate try blocks make sure that a standard exception in Cleanup does not suppress
  // the notice.
  try {
    Cleanup();
  } catch (const std::exception& E) {
    Catch(E.what());
  }
  try {
    GiveTerminateNotice();
  } catch (const std::exception& E) {
    Catch(E.what());
  }
  AVLogText(nullptr, AV_LOG_QUIET, "");
  FRunThreadId = std::thread::id();
}

int TCustomFFmpeg::Transcode()
{
  LogStreamMapping(this);
  TranscodeInitDone = 1;

  // When the start fails no trailer is written, and Cleanup stops whatever was started.
  int Ret = StartScheduler(Sched);
  if (Ret < 0)
    return Ret;

  const int64_t StartTime = MonotonicMicroseconds();
  int64_t Timestamp = AV_NOPTS_VALUE;
  // A progress handler that throws ends the loop; the nodes still stop and
  // what they wrote is closed properly before the exception goes on.
  std::exception_ptr HandlerFailure;
  LoopRunning = true;
  try {
    for (;;) {
      const bool Done = WaitScheduler(Sched, StatsPeriod, &Timestamp);
      if (Done || StopRequested.load())
        break;
      ReportProgress(this, false, Timestamp, MonotonicMicroseconds(), StartTime);
    }
  } catch (...) {
    HandlerFailure = std::current_exception();
  }
  // Cleared before the scheduler stops. From here on a stop request no longer interrupts writes,
  // which the remaining output and the trailers need; the write timeout still applies.
  LoopRunning = false;

  Ret = StopScheduler(Sched, &Timestamp);
  // Each file gets its trailer even after an error, and the first error is kept: a stop result of
  // 0 with trailer results 0, -5 and -22 gives -5.
  for (auto& Of : OutputFiles)
    Ret = MergeErrorCodes(Ret, WriteMuxerTrailer(Of.get()));
  if (HandlerFailure)
    std::rethrow_exception(HandlerFailure);
  // Checked only for a run without errors that nobody stopped, because a stopped run may rightly
  // have written nothing.
  if (Ret >= 0 && !StopRequested.load())
    for (auto& Of : OutputFiles)
      if (OutputFileIsEmpty(Of.get())) {
        char Text[96];
        std::snprintf(Text, sizeof Text, "Output file #%d is empty, nothing was encoded", Of->index);
        SetRunError(AVERROR(EINVAL), Text);
        Ret = AVERROR(EINVAL);
        break;
      }

  ReportProgress(this, true, Timestamp, MonotonicMicroseconds(), StartTime);
  // Set even when Ret is negative; Run clears it again when it records the failure.
  Finished = !StopRequested.load();
  return Ret;
}

void TCustomFFmpeg::FreeFiles()
{
  // The input decoders let go of their format contexts before CloseInputFile is called on the
  // files.
  DetachInputs();
  for (auto& Fg : FilterGraphs)
    FreeFilterGraph(Fg);
  FilterGraphs.clear();
  std::vector<std::unique_ptr<OutputFile>> Outputs;
  {
    // The list is emptied under the lock that OutputUrl takes, so that call sees either the full
    // list or none. The files are then freed without holding the lock.
    std::lock_guard L(FStateLock);
    Outputs.swap(OutputFiles);
  }
  for (auto& Of : Outputs)
    FreeOutputFile(Of);
  Outputs.clear();
  for (auto& If : InputFiles)
    CloseInputFile(If);
  InputFiles.clear();
  for (auto& D : Decoders) {
    // FreeDecoder takes over the raw pointer, so the smart pointer gives it up first and does not
    // delete it a second time.
    Decoder* P = D.release();
    FreeDecoder(&P);
  }
  Decoders.clear();
  if (VStatsFile) {
    if (std::fclose(VStatsFile) != 0)
      LogWorker().Log(this, llError, "Error closing vstats file, loss of information possible");
    // Cleared so that the cleanup in the destructor, which may follow the one in Run, does not
    // close the file twice.
    VStatsFile = nullptr;
  }
  VStatsFilename.clear();
  CloseEncoderStatsFiles(this);
  FreeHWDevices(this);
  FilterNbThreads.clear();
}

std::string TCustomFFmpeg::OutputUrl(int AFileIndex)
{
  // The URL is copied while the lock is held, so the result stays valid after the files are freed.
  // A bad index, a missing file or a missing URL gives an empty string.
  std::lock_guard L(FStateLock);
  if (AFileIndex < 0 || static_cast<size_t>(AFileIndex) >= OutputFiles.size() || !OutputFiles[size_t(AFileIndex)])
    return {};
  const AVFormatContext* Ctx = OutputFiles[size_t(AFileIndex)]->fc.get();
  return Ctx && Ctx->url ? std::string(Ctx->url) : std::string();
}

void TCustomFFmpeg::GiveTerminateNotice()
{
  // The order matters: Start and Stop test Running first and NoticeGiven second. Whoever sees
  // Running false after a run therefore also sees NoticeGiven true, and no second notice is
  // started.
  NoticeGiven = true;
  Running = false;
  if (OnTerminateCallback)
    OnTerminateCallback(this);
}

TFFmpeg::TFFmpeg(TCustomEncoder* AOwner) : Encoder(AOwner) {}

TFFmpeg::~TFFmpeg()
{
  // The run ends before the callbacks go, so no thread reads them as they
  // change.
  StopRunning(true);
  // StopRunning skips its wait when PauseState is negative; this call waits regardless of it.
  WaitForEnd();
  AudioInputHook = nullptr;
  AudioOutputHook = nullptr;
  VideoInputHook = nullptr;
  VideoOutputHook = nullptr;
  OnPreviewBitmapCallback = nullptr;
  OnProgressCallback = nullptr;
  OnTerminateCallback = nullptr;
  DetachInputs();
  InputDecoders.clear();
}

// Creates decoders on first use. Index 3 on an empty list makes four slots and fills only the
// last. The task keeps ownership, and a returned pointer survives later growth because only the
// smart pointers move. A negative index gives null.
TZAVidivir* TFFmpeg::InputDecoder(int AIndex)
{
  if (AIndex < 0)
    return nullptr;
  if (static_cast<size_t>(AIndex) >= InputDecoders.size())
    InputDecoders.resize(static_cast<size_t>(AIndex) + 1);
  auto& D = InputDecoders[static_cast<size_t>(AIndex)];
  if (!D)
    D = std::make_unique<TZAVidivir>(nullptr);
  return D.get();
}

void TFFmpeg::DetachInputs()
{
  for (auto& D : InputDecoders)
    if (D)
      D->AttachFormatContext(nullptr);
}

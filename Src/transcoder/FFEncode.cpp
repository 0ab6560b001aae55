#include "FFEncode.h"

#include "FFmpegTask.h"

extern "C" {
#include <libavutil/error.h>
}

TCustomEncoder::TCustomEncoder(TComponent* AOwner) : TFFBaseComponent(AOwner) {}

TCustomEncoder::~TCustomEncoder()
{
  // stub: filled by the stage (clear the events, free the tasks)
  for (auto& T : FNoticeThreads)
    if (T.joinable())
      T.join();
}

void TCustomEncoder::SetReadTimeout(int Milliseconds)
{
  // stub: filled by the stage (copy into every task)
  TFFBaseComponent::SetReadTimeout(Milliseconds);
}

void TCustomEncoder::SetWriteTimeout(int Milliseconds)
{
  // stub: filled by the stage (copy into every task)
  TFFBaseComponent::SetWriteTimeout(Milliseconds);
}

bool TCustomEncoder::LibrariesLoaded()
{
  // stub: filled by the stage
  return false;
}

bool TCustomEncoder::LoadLibraries(const std::string& APath)
{
  // stub: filled by the stage
  (void)APath;
  return false;
}

int TCustomEncoder::AddTask(const std::string& ACommandLine, const THookEnables* AHookEnables)
{
  // stub: filled by the stage
  (void)ACommandLine;
  (void)AHookEnables;
  return AVERROR(ENOSYS);
}

int TCustomEncoder::TaskCount()
{
  return static_cast<int>(FTasks.size());
}

TCustomFFmpeg* TCustomEncoder::Tasks(int AIndex)
{
  return FTasks.at(static_cast<size_t>(AIndex)).get();
}

std::string TCustomEncoder::OutputFileName(int ATaskIndex, int AFileIndex)
{
  // stub: filled by the stage
  (void)ATaskIndex;
  (void)AFileIndex;
  return {};
}

void TCustomEncoder::ClearTasks()
{
  // stub: filled by the stage
}

void TCustomEncoder::StartTask(int AMaxParallel)
{
  // stub: filled by the stage
  (void)AMaxParallel;
}

void TCustomEncoder::Pause()
{
  // stub: filled by the stage
}

void TCustomEncoder::Resume()
{
  // stub: filled by the stage
}

void TCustomEncoder::Stop(bool AWait)
{
  // stub: filled by the stage
  (void)AWait;
}

void TCustomEncoder::SetPreviewAudio(bool Value)
{
  // stub: filled by the stage (pass to every task)
  FPreviewAudio = Value;
}

void TCustomEncoder::SetPreviewVideo(bool Value)
{
  // stub: filled by the stage (pass to every task)
  FPreviewVideo = Value;
}

void TCustomEncoder::SetPreviewBitmap(bool Value)
{
  // stub: filled by the stage (pass to every task)
  FPreviewBitmap = Value;
}

void TCustomEncoder::SetPreviewInterval(int Milliseconds)
{
  // stub: filled by the stage (pass to every task)
  FPreviewInterval = Milliseconds < 10 ? 10 : Milliseconds;
}

void TCustomEncoder::SetProgressInterval(int Milliseconds)
{
  // stub: filled by the stage (pass to every task)
  FProgressInterval = Milliseconds < 10 ? 10 : Milliseconds;
}

void TCustomEncoder::DoVideoInputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook)
{
  // stub: filled by the stage
  (void)Sender, (void)ABitmap, (void)AFrameNumber, (void)APTS, (void)AUpdate, (void)AStopHook;
}

void TCustomEncoder::DoVideoOutputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                       bool& AUpdate, bool& AStopHook)
{
  // stub: filled by the stage
  (void)Sender, (void)ABitmap, (void)AFrameNumber, (void)APTS, (void)AUpdate, (void)AStopHook;
}

void TCustomEncoder::DoFrameInputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  // stub: filled by the stage
  (void)Sender, (void)APicture, (void)APixFmt, (void)AFrameNumber, (void)AWidth, (void)AHeight, (void)APTS;
}

void TCustomEncoder::DoFrameOutputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, AVPixelFormat APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  // stub: filled by the stage
  (void)Sender, (void)APicture, (void)APixFmt, (void)AFrameNumber, (void)AWidth, (void)AHeight, (void)APTS;
}

void TCustomEncoder::DoPreviewBitmap(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
{
  // stub: filled by the stage
  (void)Sender, (void)ABitmap, (void)AFrameNumber, (void)APTS;
}

void TCustomEncoder::DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrame, int AFPS, float AQuality,
                                float ABitRate, int64_t ATotalSize, int64_t ACurrentDuration, int64_t ATotalDuration)
{
  // stub: filled by the stage
  (void)Sender, (void)AFileIndex, (void)AFrame, (void)AFPS, (void)AQuality, (void)ABitRate, (void)ATotalSize;
  (void)ACurrentDuration, (void)ATotalDuration;
}

void TCustomEncoder::DoTerminate(TCustomFFmpeg* Sender)
{
  // stub: filled by the stage
  (void)Sender;
}

void TCustomEncoder::DoAudioInputHook(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize,
                                      int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)
{
  // stub: filled by the stage
  (void)Sender, (void)AFrame, (void)APTS, (void)ASize, (void)ASampleRate, (void)AChannels, (void)ASampleFormat;
}

void TCustomEncoder::DoAudioOutputHook(TCustomFFmpeg* Sender, AVFrame* AFrame, int64_t APTS, int ASize,
                                       int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)
{
  // stub: filled by the stage
  (void)Sender, (void)AFrame, (void)APTS, (void)ASize, (void)ASampleRate, (void)AChannels, (void)ASampleFormat;
}

void TCustomEncoder::DoBeforeFindStreamInfo(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext)
{
  // stub: filled by the stage
  (void)Sender, (void)AFormatContext;
}

void TCustomEncoder::StartNextTask()
{
  // stub: filled by the stage
}

void TCustomEncoder::GiveFinalNotice()
{
  // stub: filled by the stage
}

int TCustomEncoder::IndexOfTask(const TCustomFFmpeg* ATask)
{
  for (size_t I = 0; I < FTasks.size(); ++I)
    if (FTasks[I].get() == ATask)
      return static_cast<int>(I);
  return -1;
}

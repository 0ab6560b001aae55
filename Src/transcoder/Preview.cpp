#include "Preview.h"

#include "FFmpegTask.h"

#if __has_include("CircularBuffer.h")
#include "CircularBuffer.h"
#define TRIMWELD_HAVE_RING 1
#endif
#if __has_include("WavePlayer.h")
#include "WavePlayer.h"
#define TRIMWELD_HAVE_WAVE 1
#endif

#include <mutex>

void TCircularBufferDelete::operator()(TCircularBuffer* P) const
{
#ifdef TRIMWELD_HAVE_RING
  delete P;
#else
  (void)P; // nothing can have made one without its unit
#endif
}

void TWavePlayerDelete::operator()(TWavePlayer* P) const
{
#ifdef TRIMWELD_HAVE_WAVE
  delete P;
#else
  (void)P;
#endif
}

namespace {
std::mutex GFactoryLock;
TPreviewWindowFactory GFactory;
} // namespace

void SetPreviewWindowFactory(TPreviewWindowFactory AFactory)
{
  std::lock_guard<std::mutex> Guard(GFactoryLock);
  GFactory = std::move(AFactory);
}

TPreviewer::TPreviewer() = default;

TPreviewer::~TPreviewer()
{
  // stub: filled by the stage (free the window on the main thread)
}

bool TPreviewer::Show(TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
{
  // stub: filled by the stage
  (void)ABitmap;
  (void)AFrameNumber;
  (void)APTS;
  return !Closed;
}

void TPreviewer::Draw()
{
  // stub: filled by the stage
}

void TCustomFFmpeg::SetPreviewFlags(uint8_t AFlags)
{
  std::lock_guard<TMyCriticalSection> Guard(TaskLock);
  // stub: filled by the stage (free the previewer when bit 0 goes off)
  PreviewFlags = AFlags;
  PreviewFlagsChanged = true;
}

void TCustomFFmpeg::DoPreview(AVFrame* AFrame, AVCodecContext* ACodecContext, bool AConverted, int64_t APTS,
                              int AFrameNumber)
{
  // stub: filled by the stage
  (void)AFrame;
  (void)ACodecContext;
  (void)AConverted;
  (void)APTS;
  (void)AFrameNumber;
}

void TCustomFFmpeg::DoAudioPreview(AVFrame* AFrame)
{
  // stub: filled by the stage
  (void)AFrame;
}

void AudioPreviewPull(void* UserData, uint8_t* Buffer, int Length)
{
  // stub: filled by the stage
  (void)UserData;
  (void)Buffer;
  (void)Length;
}

bool OpenAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame)
{
  // stub: filled by the stage
  (void)Task;
  (void)Frame;
  return false;
}

int ResampleAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame, const uint8_t** Data, int* Size)
{
  // stub: filled by the stage
  (void)Task;
  (void)Frame;
  (void)Data;
  (void)Size;
  return AVERROR(ENOSYS);
}

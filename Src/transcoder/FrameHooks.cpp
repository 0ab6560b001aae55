#include "FrameHooks.h"


extern "C" {
#include <libavutil/error.h>
}

void VideoHookDispatch(TCustomFFmpeg* Task, bool AIsInput, TFormatConverter* Converter, bool& AConverted, int64_t APTS, int AFrameNumber, AVCodecContext* CodecContext, TAVPicture* Picture)
{
  // stub: filled by the stage
  (void)Task;
  (void)AIsInput;
  (void)Converter;
  (void)AConverted;
  (void)APTS;
  (void)AFrameNumber;
  (void)CodecContext;
  (void)Picture;
}

void OutputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber, bool& AConverted)
{
  // stub: filled by the stage
  (void)Task;
  (void)Frame;
  (void)EncCtx;
  (void)APTS;
  (void)AFrameNumber;
  (void)AConverted;
}

void InputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber)
{
  // stub: filled by the stage
  (void)Task;
  (void)Frame;
  (void)DecCtx;
  (void)APTS;
  (void)AFrameNumber;
}

void AudioOutputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS)
{
  // stub: filled by the stage
  (void)Task;
  (void)Frame;
  (void)APTS;
}

void AudioInputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS)
{
  // stub: filled by the stage
  (void)Task;
  (void)Frame;
  (void)APTS;
}


#include "EncoderStage.h"

#include "OutputStream.h"


extern "C" {
#include <libavutil/error.h>
}

int AllocEncoder(EncoderStage** Enc, const AVCodec* Codec, Scheduler* Sch, int SchIdx)
{
  // stub: filled by the stage
  (void)Enc;
  (void)Codec;
  (void)Sch;
  (void)SchIdx;
  return AVERROR(ENOSYS);
}

void FreeEncoder(EncoderStage** Enc)
{
  delete *Enc;
  *Enc = nullptr;
}

int OpenEncoder(void* Arg, const AVFrame* Frame)
{
  // stub: filled by the stage
  (void)Arg;
  (void)Frame;
  return AVERROR(ENOSYS);
}

int EncoderLoopback(EncoderStage* Enc)
{
  // stub: filled by the stage
  (void)Enc;
  return AVERROR(ENOSYS);
}

int EncoderThreadProc(void* Arg)
{
  // stub: filled by the stage
  (void)Arg;
  return AVERROR(ENOSYS);
}


#include "DecoderStage.h"

#include <cstddef>

#include "FFmpegTask.h"
#include "InputFile.h"
#include "TaskOptions.h"


extern "C" {
#include <libavutil/error.h>
}

namespace {
const char* DecoderItemName(void* Ptr)
{
  return static_cast<Decoder*>(Ptr)->LogName;
}
const AVClass GDecoderClass = [] {
  AVClass C{};
  C.class_name = "Decoder";
  C.item_name = DecoderItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.parent_log_context_offset = offsetof(Decoder, LogParent);
  C.category = AV_CLASS_CATEGORY_DECODER;
  return C;
}();
} // namespace

Decoder::Decoder() : Class(&GDecoderClass) {}
Decoder::~Decoder() = default;

int CreateDecoder(TCustomFFmpeg* Task, Scheduler* Sch, bool SendEndTs, Decoder** Out)
{
  // stub: filled by the stage
  (void)Task;
  (void)Sch;
  (void)SendEndTs;
  (void)Out;
  return AVERROR(ENOSYS);
}

int CreateInputStreamDecoder(TCustomFFmpeg* Task, Decoder** Out, Scheduler* Sch, AVFrame* ParamFrame, const DecoderSettings* Settings, AVDictionary** CodecOpts)
{
  // stub: filled by the stage
  (void)Task;
  (void)Out;
  (void)Sch;
  (void)ParamFrame;
  (void)Settings;
  (void)CodecOpts;
  return AVERROR(ENOSYS);
}

int CreateLoopbackDecoder(TCustomFFmpeg* Task, FileOptions* O, const char* Arg, Scheduler* Sch)
{
  // stub: filled by the stage
  (void)Task;
  (void)O;
  (void)Arg;
  (void)Sch;
  return AVERROR(ENOSYS);
}

int OpenDecoder(Decoder* Dp, const DecoderSettings* Settings, AVDictionary** CodecOpts, AVFrame* ParamFrame)
{
  // stub: filled by the stage
  (void)Dp;
  (void)Settings;
  (void)CodecOpts;
  (void)ParamFrame;
  return AVERROR(ENOSYS);
}

int AddDecoderFilterFeed(Decoder* Dp, InputFilterSettings* Opts)
{
  // stub: filled by the stage
  (void)Dp;
  (void)Opts;
  return AVERROR(ENOSYS);
}

void FreeDecoder(Decoder** Dp)
{
  delete *Dp;
  *Dp = nullptr;
}

int DecoderThreadProc(void* Arg)
{
  // stub: filled by the stage
  (void)Arg;
  return AVERROR(ENOSYS);
}

AVPixelFormat DecoderGetFormat(AVCodecContext* S, const AVPixelFormat* PixFmts)
{
  // stub: filled by the stage
  (void)S;
  (void)PixFmts;
  return AV_PIX_FMT_NONE;
}

const AVClass* DecoderClass()
{
  return &GDecoderClass;
}


#include "Muxer.h"

#include "FFmpegTask.h"
#include "OutputFile.h"
#include "OutputStream.h"


extern "C" {
#include <libavutil/error.h>
}

int MuxerThreadProc(void* Arg)
{
  // stub: filled by the stage
  (void)Arg;
  return AVERROR(ENOSYS);
}

int WriteMuxerHeader(void* Arg)
{
  // stub: filled by the stage
  (void)Arg;
  return AVERROR(ENOSYS);
}

int InitMuxStream(OutputFile* Of, OutputStream* Ost)
{
  // stub: filled by the stage
  (void)Of;
  (void)Ost;
  return AVERROR(ENOSYS);
}

int WriteMuxerTrailer(OutputFile* Of)
{
  // stub: filled by the stage
  (void)Of;
  return AVERROR(ENOSYS);
}

void FreeOutputFile(std::unique_ptr<OutputFile>& Of)
{
  // stub: filled by the stage (stream statistics, the muxer's own frees)
  Of.reset();
}

int64_t GetOutputFileSize(OutputFile* Of)
{
  return Of->last_filesize.load();
}

int PrintSdp(TCustomFFmpeg* Task, const char* Filename)
{
  // stub: filled by the stage
  (void)Task;
  (void)Filename;
  return AVERROR(ENOSYS);
}

TCustomFFmpeg* TaskOfOutputStream(const OutputStream* Ost)
{
  return Ost->file ? Ost->file->task : nullptr;
}


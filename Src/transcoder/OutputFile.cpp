#include "OutputFile.h"

#include "OutputStream.h"
#include "SyncQueue.h"
#include "TaskOptions.h"


extern "C" {
#include <libavutil/error.h>
}

namespace {
const char* OutputFileItemName(void* Ptr)
{
  return static_cast<OutputFile*>(Ptr)->log_name;
}
const AVClass GOutputFileClass = [] {
  AVClass C{};
  C.class_name = "OutputFile";
  C.item_name = OutputFileItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_MUXER;
  return C;
}();
} // namespace

OutputFile::OutputFile() : Class(&GOutputFileClass) {}
OutputFile::~OutputFile()
{
  FreeSyncQueue(&sq_mux);
}

int OpenOutputFile(TCustomFFmpeg* Task, FileOptions* O, const char* Filename, Scheduler* Sch)
{
  // stub: filled by the stage
  (void)Task;
  (void)O;
  (void)Filename;
  (void)Sch;
  return AVERROR(ENOSYS);
}

int CreateOutputStreams(OutputFile* Of, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  return AVERROR(ENOSYS);
}

int MapStreamManually(OutputFile* Of, FileOptions* O, const StreamMap* Map)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  (void)Map;
  return AVERROR(ENOSYS);
}

int SetupOutputSyncQueues(OutputFile* Of, AVFormatContext* Oc, int64_t BufferDuration, int Shortest)
{
  // stub: filled by the stage
  (void)Of;
  (void)Oc;
  (void)BufferDuration;
  (void)Shortest;
  return AVERROR(ENOSYS);
}

int ValidateEncoderOptions(OutputFile* Of, const AVDictionary* CodecOpts)
{
  // stub: filled by the stage
  (void)Of;
  (void)CodecOpts;
  return AVERROR(ENOSYS);
}

const AVClass* OutputFileClass()
{
  return &GOutputFileClass;
}


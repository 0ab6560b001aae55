#include "OutputStream.h"

#include "EncoderStage.h"
#include "FFmpegTask.h"
#include "OutputFile.h"


extern "C" {
#include <libavutil/error.h>
}

namespace {
const char* OutputStreamItemName(void* Ptr)
{
  return static_cast<OutputStream*>(Ptr)->log_name;
}
const AVClass GOutputStreamClass = [] {
  AVClass C{};
  C.class_name = "OutputStream";
  C.item_name = OutputStreamItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_MUXER;
  return C;
}();
} // namespace

OutputStream::OutputStream() : Class(&GOutputStreamClass) {}
OutputStream::~OutputStream()
{
  if (kf.pexpr)
    ff::av_expr_free(kf.pexpr);
  if (logfile)
    std::fclose(logfile);
}

int AddOutputStream(OutputFile* Of, FileOptions* O, AVMediaType Type, InputStream* Ist, OutputFilter* Ofilter, OutputStream** Post)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  (void)Type;
  (void)Ist;
  (void)Ofilter;
  (void)Post;
  return AVERROR(ENOSYS);
}

int EncStatsInit(OutputStream* Ost, EncStats* Es, int Pre, const char* Path, const char* FmtSpec)
{
  // stub: filled by the stage
  (void)Ost;
  (void)Es;
  (void)Pre;
  (void)Path;
  (void)FmtSpec;
  return AVERROR(ENOSYS);
}

void CloseEncoderStatsFiles(TCustomFFmpeg* Task)
{
  Task->EncStatsFiles.clear();
}

const AVClass* OutputStreamClass()
{
  return &GOutputStreamClass;
}


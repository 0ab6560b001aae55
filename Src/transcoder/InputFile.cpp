#include "InputFile.h"

#include "DecoderStage.h"
#include "FilterGraph.h"
#include "OutputStream.h"
#include "TaskOptions.h"


extern "C" {
#include <libavutil/error.h>
}

namespace {
const char* InputFileItemName(void* Ptr)
{
  return static_cast<InputFile*>(Ptr)->log_name;
}
const AVClass GInputFileClass = [] {
  AVClass C{};
  C.class_name = "InputFile";
  C.item_name = InputFileItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_DEMUXER;
  return C;
}();
} // namespace
namespace {
const char* InputStreamItemName(void* Ptr)
{
  return static_cast<InputStream*>(Ptr)->log_name;
}
const AVClass GInputStreamClass = [] {
  AVClass C{};
  C.class_name = "InputStream";
  C.item_name = InputStreamItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_DEMUXER;
  return C;
}();
} // namespace

InputStream::InputStream() : Class(&GInputStreamClass) {}
InputStream::~InputStream() = default;
InputFile::InputFile() : Class(&GInputFileClass) {}
InputFile::~InputFile() = default;

int OpenInputFile(TCustomFFmpeg* Task, FileOptions* O, const char* Filename, Scheduler* Sch)
{
  // stub: filled by the stage
  (void)Task;
  (void)O;
  (void)Filename;
  (void)Sch;
  return AVERROR(ENOSYS);
}

void CloseInputFile(std::unique_ptr<InputFile>& File)
{
  // stub: filled by the stage (statistics, then the free)
  File.reset();
}

int AddInputStream(FileOptions* O, InputFile* F, AVStream* St)
{
  // stub: filled by the stage
  (void)O;
  (void)F;
  (void)St;
  return AVERROR(ENOSYS);
}

int AddInputStreamOutput(InputStream* Ist, OutputStream* Ost)
{
  // stub: filled by the stage
  (void)Ist;
  (void)Ost;
  return AVERROR(ENOSYS);
}

int AddInputStreamFilter(InputStream* Ist, InputFilter* Ifilter, bool Simple, InputFilterSettings* Opts)
{
  // stub: filled by the stage
  (void)Ist;
  (void)Ifilter;
  (void)Simple;
  (void)Opts;
  return AVERROR(ENOSYS);
}

InputStream* FindUnusedInputStream(TCustomFFmpeg* Task, AVMediaType Type)
{
  // stub: filled by the stage
  (void)Task;
  (void)Type;
  return nullptr;
}

int ChooseDecoder(TCustomFFmpeg* Task, FileOptions* O, AVFormatContext* S, AVStream* St, int32_t HwaccelId, AVHWDeviceType HwaccelDeviceType, const AVCodec** Codec)
{
  // stub: filled by the stage
  (void)Task;
  (void)O;
  (void)S;
  (void)St;
  (void)HwaccelId;
  (void)HwaccelDeviceType;
  (void)Codec;
  return AVERROR(ENOSYS);
}

const AVClass* InputFileClass()
{
  return &GInputFileClass;
}

const AVClass* InputStreamClass()
{
  return &GInputStreamClass;
}


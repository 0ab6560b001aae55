#include "FilterGraph.h"

#include "FFmpegTask.h"
#include "FilterThread.h"
#include "OutputStream.h"


extern "C" {
#include <libavutil/error.h>
}

namespace {
const char* FilterGraphItemName(void* Ptr)
{
  return static_cast<FilterGraph*>(Ptr)->log_name;
}
const AVClass GFilterGraphClass = [] {
  AVClass C{};
  C.class_name = "FilterGraph";
  C.item_name = FilterGraphItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_FILTER;
  return C;
}();
} // namespace

FilterGraph::FilterGraph() : Class(&GFilterGraphClass) {}
FilterGraph::~FilterGraph()
{
  for (auto& I : inputs)
    ff::av_channel_layout_uninit(&I->ch_layout);
  for (auto& O : outputs)
    ff::av_channel_layout_uninit(&O->ch_layout);
}

int CreateFilterGraph(TCustomFFmpeg* Task, FilterGraph** Out, const std::string& Desc, Scheduler* Sch)
{
  // stub: filled by the stage
  (void)Task;
  (void)Out;
  (void)Desc;
  (void)Sch;
  return AVERROR(ENOSYS);
}

int CreateSimpleFilterGraph(TCustomFFmpeg* Task, InputStream* Ist, OutputStream* Ost, int EncIndex, Scheduler* Sch, const std::string& Desc)
{
  // stub: filled by the stage
  (void)Task;
  (void)Ist;
  (void)Ost;
  (void)EncIndex;
  (void)Sch;
  (void)Desc;
  return AVERROR(ENOSYS);
}

int BindFilterGraph(TCustomFFmpeg* Task, FilterGraph* Fg)
{
  // stub: filled by the stage
  (void)Task;
  (void)Fg;
  return AVERROR(ENOSYS);
}

int BindOutputFilter(TCustomFFmpeg* Task, OutputFilter* Ofilter, OutputStream* Ost, int EncIndex)
{
  // stub: filled by the stage
  (void)Task;
  (void)Ofilter;
  (void)Ost;
  (void)EncIndex;
  return AVERROR(ENOSYS);
}

int ConfigureFilterGraph(TCustomFFmpeg* Task, FilterGraph* Fg, FilterGraphThread* Fgt)
{
  // stub: filled by the stage
  (void)Task;
  (void)Fg;
  (void)Fgt;
  return AVERROR(ENOSYS);
}

void FreeFilterGraph(std::unique_ptr<FilterGraph>& Fg)
{
  // stub: filled by the stage (queued frames, sub2video canvas)
  Fg.reset();
}

const AVClass* FilterGraphClass()
{
  return &GFilterGraphClass;
}


/*
 * Builds the libavfilter graphs that decoded pictures and sound pass through. Both configure
 * functions follow one path: set the graph's converter options, create the source and sink, limit
 * what the sink accepts, then let LinkFilterGraph join the two ends and configure the graph.
 * libavfilter inserts the conversions needed to meet the sink's limits during that last step, so
 * options and limits must be set before it. The video graph belongs to the caller and stays
 * allocated on failure, while the audio graph is created here and dropped on failure.
 */
#include "PlayerFilters.h"

#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"

#include <cmath>
#include <utility>

std::string FilterOptionText(const AVDictionary* Dict, bool RenameSwsFlags)
{
  std::string Text;
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Dict, E))) {
    const char* Key = E->key;
    if (RenameSwsFlags && std::string(Key) == "sws_flags")
      Key = "flags";
    // Each entry adds its own colon, and the last one is cut off below: flags=bicubic and
    // threads=2 give "flags=bicubic:threads=2".
    Text += std::string(Key) + "=" + E->value + ":";
  }
  if (!Text.empty())
    Text.pop_back();
  return Text;
}

// Values must contain Term, since the count stops nowhere else. Term itself is not passed on:
// {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE} counts one value and hands over sizeof(int) bytes.
int SetIntListOption(void* Obj, const char* Name, const int* Values, int Term)
{
  size_t Count = 0;
  while (Values[Count] != Term)
    ++Count;
  return ff::av_opt_set_bin(Obj, Name, reinterpret_cast<const uint8_t*>(Values), static_cast<int>(Count * sizeof(int)),
                            AV_OPT_SEARCH_CHILDREN);
}

// The chain grows backwards, from the sink towards the source, so a filter inserted later handles
// the data earlier. On failure Last is unchanged, but a filter that was created and could not be
// linked stays in the graph.
bool InsertFilter(AVFilterGraph* Graph, AVFilterContext*& Last, const char* FilterName, const char* Args)
{
  AVFilterContext* Filter = nullptr;
  const std::string Name = std::string("ffplay_") + FilterName;
  if (ff::avfilter_graph_create_filter(&Filter, ff::avfilter_get_by_name(FilterName), Name.c_str(), Args, nullptr,
                                       Graph) < 0)
    return false;
  if (ff::avfilter_link(Filter, 0, Last, 0) < 0)
    return false;
  Last = Filter;
  return true;
}

int LinkFilterGraph(AVFilterGraph* Graph, const char* FilterText, AVFilterContext* Source, AVFilterContext* Sink)
{
  const unsigned FiltersBefore = Graph->nb_filters;
  int Ret;
  if (FilterText && *FilterText) {
    TFilterInOutPtr Outputs(ff::avfilter_inout_alloc());
    TFilterInOutPtr Inputs(ff::avfilter_inout_alloc());
    if (!Outputs || !Inputs)
      return AVERROR(ENOMEM);
    // The names are seen from the chain's side: Source's open output feeds the chain's "in", and
    // its "out" feeds Sink. They are heap copies because freeing an AVFilterInOut frees its name
    // too.
    Outputs->name = ff::av_strdup("in");
    Outputs->filter_ctx = Source;
    Outputs->pad_idx = 0;
    Outputs->next = nullptr;
    Inputs->name = ff::av_strdup("out");
    Inputs->filter_ctx = Sink;
    Inputs->pad_idx = 0;
    Inputs->next = nullptr;
    // The parser rewrites both list pointers, so the holders let go first and take back whatever
    // is left after the call.
    AVFilterInOut* In = Inputs.release();
    AVFilterInOut* Out = Outputs.release();
    Ret = ff::avfilter_graph_parse_ptr(Graph, FilterText, &In, &Out, nullptr);
    // The parse leaves what it did not use; freed either way.
    TFilterInOutPtr RestIn(In), RestOut(Out);
    if (Ret < 0)
      return Ret;
  } else {
    Ret = ff::avfilter_link(Source, 0, Sink, 0);
    if (Ret < 0)
      return Ret;
  }
  // The parsed filters go first, so that the graph's order follows the chain.
  const unsigned Added = Graph->nb_filters - FiltersBefore;
  // With buffer and sink in slots 0 and 1 and one parsed filter in slot 2, the swap gives filter,
  // sink, buffer. A straight link adds nothing, so the loop does not run.
  for (unsigned I = 0; I < Added; ++I)
    std::swap(Graph->filters[I], Graph->filters[I + FiltersBefore]);
  return ff::avfilter_graph_config(Graph, nullptr);
}

int ConfigureVideoFilters(AVFilterGraph* Graph, const TVideoFilterParams& Params, AVFilterContext*& Source,
                          AVFilterContext*& Sink)
{
  // An untagged picture is shown as it is (read as BT.601, see
  // YuvConversionModeOf): converting it would cost a full scale through RGB
  // for every picture and give the same colours.
  static const int ColorSpaces[] = {AVCOL_SPC_BT709, AVCOL_SPC_BT470BG, AVCOL_SPC_SMPTE170M, AVCOL_SPC_UNSPECIFIED,
                                    AVCOL_SPC_NB};
  const AVFrame* Frame = Params.Frame;
  const AVStream* St = Params.Stream;

  const std::string SwsText = FilterOptionText(Params.SwsDict, true);
  // The graph owns this string, so a previous one is freed before it is replaced. Scale filters
  // pick it up when the chain is parsed or configured.
  ff::av_freep(&Graph->scale_sws_opts);
  Graph->scale_sws_opts = ff::av_strdup(SwsText.c_str());

  AVRational Sar = St->codecpar->sample_aspect_ratio;
  // An aspect denominator below 1 is written as 1, so an unset 0/0 becomes 0/1 and not a division
  // by zero.
  std::string Args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", Frame->width,
                                Frame->height, Frame->format, St->time_base.num, St->time_base.den, Sar.num,
                                Sar.den < 1 ? 1 : Sar.den);
  if (Params.ConvertColorspace)
    Args += FormatText(":colorspace=%d:range=%d", Frame->colorspace, Frame->color_range);
  if (Params.FrameRate.num && Params.FrameRate.den)
    Args += FormatText(":frame_rate=%d/%d", Params.FrameRate.num, Params.FrameRate.den);

  AVFilterContext* Src = nullptr;
  AVFilterContext* Out = nullptr;
  int Ret = ff::avfilter_graph_create_filter(&Src, ff::avfilter_get_by_name("buffer"), "ffplay_buffer", Args.c_str(),
                                             nullptr, Graph);
  if (Ret < 0)
    return Ret;
  Ret = ff::avfilter_graph_create_filter(&Out, ff::avfilter_get_by_name("buffersink"), "ffplay_buffersink", nullptr,
                                         nullptr, Graph);
  if (Ret < 0)
    return Ret;
  // PixelFormats must keep its AV_PIX_FMT_NONE end mark, even when the list is changed by the
  // caller.
  Ret = SetIntListOption(Out, "pix_fmts", Params.PixelFormats.data(), AV_PIX_FMT_NONE);
  if (Ret < 0)
    return Ret;
  if (Params.ConvertColorspace) {
    Ret = SetIntListOption(Out, "color_spaces", ColorSpaces, AVCOL_SPC_NB);
    if (Ret < 0)
      return Ret;
  }

  // Starting at the sink, rotation is inserted first and the crop second. Pictures therefore run
  // through source, custom chain, crop, rotation and sink.
  AVFilterContext* Last = Out;
  if (Params.AutoRotate) {
    // A display matrix on the frame wins over the stream's rotation, provided it holds all nine
    // 32-bit values.
    const AVFrameSideData* Sd = ff::av_frame_get_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
    const double Theta = Sd && Sd->size >= 9 * sizeof(int32_t)
                             ? GetRotation(reinterpret_cast<const int32_t*>(Sd->data))
                             : GetStreamRotation(St);
    bool Ok = true;
    // Angles within one degree of a quarter turn use the exact flips and transposes: 89.5 counts
    // as 90. Other angles above one degree go through rotate, 45 as "45.000000*PI/180", and 0.4
    // adds no filter.
    if (std::fabs(Theta - 90) < 1.0) {
      Ok = InsertFilter(Graph, Last, "transpose", "clock");
    } else if (std::fabs(Theta - 180) < 1.0) {
      Ok = InsertFilter(Graph, Last, "hflip", nullptr) && InsertFilter(Graph, Last, "vflip", nullptr);
    } else if (std::fabs(Theta - 270) < 1.0) {
      Ok = InsertFilter(Graph, Last, "transpose", "cclock");
    } else if (std::fabs(Theta) > 1.0) {
      const std::string Angle = FormatText("%f*PI/180", Theta);
      Ok = InsertFilter(Graph, Last, "rotate", Angle.c_str());
    }
    if (!Ok)
      return AVERROR(EINVAL);
  }
  // The software renderer draws a 16-aligned width with a garbage column at
  // each edge.
  if (Frame->width % 16 == 0 && Params.SoftwareRenderer &&
      !InsertFilter(Graph, Last, "crop", "w=in_w-2:h=in_h:x=1:y=0"))
    return AVERROR(EINVAL);

  if (!Params.FilterText.empty())
    LogWorker().Log(nullptr, llInfo, "Parse video filters: " + Params.FilterText);
  // The chain ends at Last, not at the sink, so it feeds the crop and rotation already linked
  // there.
  Ret = LinkFilterGraph(Graph, Params.FilterText.empty() ? nullptr : Params.FilterText.c_str(), Src, Last);
  if (Ret < 0)
    return Ret;
  // The caller's pointers are written only on success.
  Source = Src;
  Sink = Out;
  return 0;
}

int ConfigureAudioFilters(TFilterGraphPtr& Graph, const TAudioFilterParams& Params, AVFilterContext*& Source,
                          AVFilterContext*& Sink)
{
  static const int SampleFormats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  Graph.reset(ff::avfilter_graph_alloc());
  if (!Graph)
    return AVERROR(ENOMEM);
  // libavfilter wants the thread count before the first filter is added.
  Graph->nb_threads = Params.FilterThreads;
  int Ret = 0;
  // Every error exit after the allocation goes through here, so the caller never keeps a
  // half-built graph.
  auto Fail = [&](int Code) {
    Graph.reset();
    return Code;
  };

  const std::string SwrText = FilterOptionText(Params.SwrOpts, false);
  Ret = ff::av_opt_set(Graph.get(), "aresample_swr_opts", SwrText.c_str(), 0);
  if (Ret < 0)
    return Fail(Ret);

  char Layout[1024] = "";
  if (Params.Layout)
    ff::av_channel_layout_describe(Params.Layout, Layout, sizeof(Layout));
  const char* FormatName = ff::av_get_sample_fmt_name(Params.SampleFormat);
  // The time base is one tick per sample: at 48000 Hz a timestamp of 48000 is one second.
  const std::string Args = FormatText("sample_rate=%d:sample_fmt=%s:time_base=%d/%d:channel_layout=%s",
                                      Params.SampleRate, FormatName ? FormatName : "none", 1, Params.SampleRate, Layout);
  AVFilterContext* Src = nullptr;
  AVFilterContext* Out = nullptr;
  Ret = ff::avfilter_graph_create_filter(&Src, ff::avfilter_get_by_name("abuffer"), "ffplay_abuffer", Args.c_str(),
                                         nullptr, Graph.get());
  if (Ret < 0)
    return Fail(Ret);
  Ret = ff::avfilter_graph_create_filter(&Out, ff::avfilter_get_by_name("abuffersink"), "ffplay_abuffersink", nullptr,
                                         nullptr, Graph.get());
  if (Ret < 0)
    return Fail(Ret);
  if ((Ret = SetIntListOption(Out, "sample_fmts", SampleFormats, AV_SAMPLE_FMT_NONE)) < 0)
    return Fail(Ret);
  // Without a forced output the sink takes whatever channel count arrives, and just the sample
  // format is fixed.
  if ((Ret = ff::av_opt_set_int(Out, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0)
    return Fail(Ret);
  if (Params.ForceOutput && Params.TargetLayout) {
    char Target[1024] = "";
    ff::av_channel_layout_describe(Params.TargetLayout, Target, sizeof(Target));
    const int Rates[] = {Params.TargetRate, -1};
    // Accepting any channel count would contradict a single layout, so it is switched off first.
    // The chain stops at the first failing call, with that call's code in Ret.
    if ((Ret = ff::av_opt_set_int(Out, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN)) < 0 ||
        (Ret = ff::av_opt_set(Out, "ch_layouts", Target, AV_OPT_SEARCH_CHILDREN)) < 0 ||
        (Ret = SetIntListOption(Out, "sample_rates", Rates, -1)) < 0)
      return Fail(Ret);
  }
  if (!Params.FilterText.empty())
    LogWorker().Log(nullptr, llInfo, "Parse auidio filters: " + Params.FilterText);
  Ret = LinkFilterGraph(Graph.get(), Params.FilterText.empty() ? nullptr : Params.FilterText.c_str(), Src, Out);
  if (Ret < 0)
    return Fail(Ret);
  // After a failure these keep their old values, which must not be used: the graph they came from
  // was replaced at the top.
  Source = Src;
  Sink = Out;
  return 0;
}

/*
 * Builds libavfilter graphs from text descriptions and ties their open ends to decoders and
 * encoders. Creation parses the text in a throwaway graph, just to learn its inputs and outputs,
 * and registers a scheduler node. Binding then attaches each end to its stream or decoder and
 * records what the encoder demands. Configuration parses the same text again into the running
 * graph, pairs the ends by position, and may be repeated on the same object. The task owns the
 * graph objects, while the filter thread's state holds the libavfilter graph.
 */
#include "FilterGraph.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CmdUtils.h"
#include "DecoderStage.h"
#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "TaskState.h"
#include "FilterThread.h"
#include "HWDevices.h"
#include "InputFile.h"
#include "OutputRecords.h"
#include "Scheduler.h"
#include "TranscoderAssert.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {
// libavutil calls this through the AVClass below to get the name shown with a log message. It
// reads log_name at call time, so the rename done for simple graphs shows in later messages.
const char* FilterGraphItemName(void* Ptr)
{
  return static_cast<FilterGraph*>(Ptr)->log_name;
}
// A libavutil logging context has to begin with a pointer to its AVClass. The FilterGraph
// constructor stores this one, so a FilterGraph pointer can be given to the log functions
// directly.
const AVClass GFilterGraphClass = [] {
  AVClass C{};
  C.class_name = "FilterGraph";
  C.item_name = FilterGraphItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_FILTER;
  return C;
}();

std::string Fmt(const char* F, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so text past 1023 characters is cut off. Callers that build long
// option strings append several pieces, each of which has to fit.
std::string Fmt(const char* F, ...)
{
  char Buf[1024];
  va_list Ap;
  va_start(Ap, F);
  std::vsnprintf(Buf, sizeof(Buf), F, Ap);
  va_end(Ap);
  return Buf;
}

// Makes the readable name used in messages. A single pad on the chosen side adds its pad name, so
// the one output of overlay gives "overlay:default"; its two inputs give just "overlay".
std::string DescribeLink(AVFilterContext* Ctx, AVFilterPad* Pads, int PadIdx, bool In)
{
  const AVFilter* F = Ctx->filter;
  const unsigned NbPads = In ? Ctx->nb_inputs : Ctx->nb_outputs;
  if (NbPads > 1)
    return F->name;
  return std::string(F->name) + ":" + ff::avfilter_pad_get_name(Pads, PadIdx);
}

// Loads a whole file into an av_malloc buffer that the caller must release with av_free. A failure
// returns a negative AVERROR and leaves no buffer to free.
int ReadBinaryFile(void* Log, const char* Path, uint8_t** Data, int* Size)
{
  std::FILE* F = std::fopen(Path, "rb");
  if (!F) {
    const int R = AVERROR(errno);
    AVLogFmt(Log, AV_LOG_ERROR, "Cannot open file \"%s\": %s\n", Path, AVErr2Str(R).c_str());
    return R;
  }
  long Len = -1;
  if (std::fseek(F, 0, SEEK_END) == 0)
    Len = std::ftell(F);
  // Size is an int and one extra byte is allocated, so Len may be at most INT32_MAX - 1. The
  // second seek must succeed too, or the read would start at the end of the file.
  if (Len < 0 || Len > INT32_MAX - 1 || std::fseek(F, 0, SEEK_SET) != 0) {
    std::fclose(F);
    AVLogFmt(Log, AV_LOG_ERROR, "Cannot obtain size of file %s\n", Path);
    return AVERROR(EIO);
  }
  *Data = static_cast<uint8_t*>(ff::av_malloc(Len + 1));
  if (!*Data) {
    std::fclose(F);
    return AVERROR(ENOMEM);
  }
  // An empty file skips the read and yields a lone terminating zero with Size 0. The zero isn't
  // counted: a 5-byte file takes 6 bytes and reports 5.
  if (Len && std::fread(*Data, 1, Len, F) != size_t(Len)) {
    std::fclose(F);
    ff::av_freep(Data);
    AVLogFmt(Log, AV_LOG_ERROR, "Error reading file %s\n", Path);
    return AVERROR(EIO);
  }
  std::fclose(F);
  (*Data)[Len] = 0;
  *Size = static_cast<int>(Len);
  return 0;
}

// Sets the parsed options on filters that exist but aren't initialised yet. A key starting with a
// slash names a file that holds the value: for "/text=msg.txt" the first set fails with option not
// found, the slash is dropped, and the content of msg.txt becomes the value of "text".
int ApplyFilterOptions(void* Log, AVFilterGraphSegment* Seg)
{
  for (size_t Ci = 0; Ci < Seg->nb_chains; ++Ci) {
    AVFilterChain* Ch = Seg->chains[Ci];
    for (size_t Fi = 0; Fi < Ch->nb_filters; ++Fi) {
      AVFilterParams* P = Ch->filters[Fi];
      TW_ASSERT("FilterGraph", P->filter != nullptr);
      const AVDictionaryEntry* E = nullptr;
      while ((E = ff::av_dict_iterate(P->opts, E))) {
        int R = ff::av_opt_set(P->filter, E->key, E->value, AV_OPT_SEARCH_CHILDREN);
        if (R == AVERROR_OPTION_NOT_FOUND && E->key[0] == '/') {
          const AVOption* O = ff::av_opt_find(P->filter, E->key + 1, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
          // If the name without the slash is unknown too, R still holds the not-found code and the
          // general error below reports it.
          if (O) {
            uint8_t* Data = nullptr;
            int Size = 0;
            if (O->type == AV_OPT_TYPE_BINARY) {
              R = ReadBinaryFile(Log, E->value, &Data, &Size);
            } else {
              TAVText Txt = ReadFileToStr(E->value);
              R = Txt ? 0 : AVERROR(EIO);
              Data = reinterpret_cast<uint8_t*>(Txt.release());
            }
            if (R < 0) {
              AVLogFmt(Log, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", E->key + 1,
                       E->value);
              return R;
            }
            if (O->type == AV_OPT_TYPE_BINARY)
              R = ff::av_opt_set_bin(P->filter, E->key + 1, Data, Size, AV_OPT_SEARCH_CHILDREN);
            else
              R = ff::av_opt_set(P->filter, E->key + 1, reinterpret_cast<char*>(Data), AV_OPT_SEARCH_CHILDREN);
            // The option setters keep their own copy, so the buffer can go whether or not the set
            // succeeded.
            ff::av_free(Data);
          }
        }
        if (R < 0) {
          AVLogFmt(Log, AV_LOG_ERROR, "Error applying option \"%s\" to filter \"%s\": %s\n", E->key,
                   P->filter->filter->name, AVErr2Str(R).c_str());
          return R;
        }
      }
      // Emptying the dictionary keeps the segment's apply step from setting the options again; it
      // would reject the keys that start with a slash.
      ff::av_dict_free(&P->opts);
    }
  }
  return 0;
}

// Turns the text into filters inside Graph and returns the unconnected pads as two lists, which
// the caller must free. The work is split into steps so that the device and the options reach the
// filters after they are created and before the apply step initialises and links them. After a
// failure the remaining steps are skipped, but the segment is still freed.
int ParseGraphDescription(void* Log, AVFilterGraph* Graph, const char* Desc, AVFilterInOut** Inputs,
                          AVFilterInOut** Outputs, AVBufferRef* HwDevice)
{
  AVFilterGraphSegment* Seg = nullptr;
  int R = ff::avfilter_graph_segment_parse(Graph, Desc, 0, &Seg);
  if (R >= 0)
    R = ff::avfilter_graph_segment_create_filters(Seg, 0);
  if (R >= 0 && HwDevice) {
    for (unsigned I = 0; I < Graph->nb_filters && R >= 0; ++I) {
      AVFilterContext* F = Graph->filters[I];
      if (!(F->filter->flags & AVFILTER_FLAG_HWDEVICE))
        continue;
      // Each hardware filter gets its own reference, released with the filter, so the caller keeps
      // the one it passed in.
      F->hw_device_ctx = ff::av_buffer_ref(HwDevice);
      if (!F->hw_device_ctx)
        R = AVERROR(ENOMEM);
    }
  }
  if (R >= 0)
    R = ApplyFilterOptions(Log, Seg);
  if (R >= 0)
    R = ff::avfilter_graph_segment_apply(Seg, 0, Inputs, Outputs);
  ff::avfilter_graph_segment_free(&Seg);
  return R;
}

// Tells whether a filter produces frames by itself, as color does. Filters with the dynamic inputs
// flag are excluded, since having no input pads doesn't make them a source.
bool IsSourceFilterOfDescription(const AVFilterContext* F)
{
  return F->nb_inputs == 0 && !(F->filter->flags & AVFILTER_FLAG_DYNAMIC_INPUTS);
}

// The trim filter after the last filter, when a start or a duration is set.
int InsertTrim(void* Log, int64_t StartUs, int64_t DurationUs, AVFilterContext** LastFilter, int* PadIdx,
               const char* Name)
{
  // INT64_MAX stands for no duration limit and AV_NOPTS_VALUE for no start, so with both there is
  // nothing to cut and the chain stays as it is.
  if (DurationUs == INT64_MAX && StartUs == AV_NOPTS_VALUE)
    return 0;
  const AVMediaType Type = ff::avfilter_pad_get_type((*LastFilter)->output_pads, *PadIdx);
  const char* Kind = Type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter* Trim = ff::avfilter_get_by_name(Kind);
  if (!Trim) {
    AVLogFmt(Log, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", Kind);
    return AVERROR_FILTER_NOT_FOUND;
  }
  AVFilterContext* Ctx = ff::avfilter_graph_alloc_filter((*LastFilter)->graph, Trim, Name);
  if (!Ctx)
    return AVERROR(ENOMEM);
  int R = 0;
  // Both values are in microseconds: a start of 5000000 with a duration of 10000000 passes 10
  // seconds of media from timestamp 5 s on. They have to be set before avfilter_init_str, which
  // initialises the filter with them.
  if (DurationUs != INT64_MAX)
    R = ff::av_opt_set_int(Ctx, "durationi", DurationUs, AV_OPT_SEARCH_CHILDREN);
  if (R >= 0 && StartUs != AV_NOPTS_VALUE)
    R = ff::av_opt_set_int(Ctx, "starti", StartUs, AV_OPT_SEARCH_CHILDREN);
  if (R < 0) {
    AVLogFmt(Log, AV_LOG_ERROR, "Error configuring the %s filter\n", Kind);
    return R;
  }
  R = ff::avfilter_init_str(Ctx, nullptr);
  if (R < 0)
    return R;
  // The caller's end of chain moves on once this link has worked. On an error it is unchanged, and
  // the new filter stays in the graph, to be freed with it.
  R = ff::avfilter_link(*LastFilter, *PadIdx, Ctx, 0);
  if (R < 0)
    return R;
  *LastFilter = Ctx;
  *PadIdx = 0;
  return 0;
}

// Appends a filter after LastFilter's pad PadIdx and makes it the new end of
// the chain; the instance takes the filter's name unless one is given.
int InsertFilter(AVFilterContext** LastFilter, int* PadIdx, const char* FilterName, const char* Args,
                 const char* InstanceName = nullptr)
{
  AVFilterGraph* Graph = (*LastFilter)->graph;
  const AVFilter* F = ff::avfilter_get_by_name(FilterName);
  if (!F)
    return AVERROR_FILTER_NOT_FOUND;
  AVFilterContext* Ctx = nullptr;
  int R = ff::avfilter_graph_create_filter(&Ctx, F, InstanceName ? InstanceName : FilterName, Args, nullptr, Graph);
  if (R < 0)
    return R;
  R = ff::avfilter_link(*LastFilter, *PadIdx, Ctx, 0);
  if (R < 0)
    return R;
  *LastFilter = Ctx;
  *PadIdx = 0;
  return 0;
}

// Creates the buffer source for one video input and chains optional rotation and trimming behind
// it, up to the pad the description left open. Size, format and time base are read from Ifp, so
// they must be known before this runs. Subtitle inputs come through here too, as frames of a drawn
// canvas.
int ConfigureVideoInput(FilterGraph* Fg, AVFilterGraph* Graph, InputFilter* Ifp, AVFilterInOut* In)
{
  if (Ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
    Ifp->sub2video.last_pts = AV_NOPTS_VALUE;
    Ifp->sub2video.end_pts = AV_NOPTS_VALUE;
    Ifp->sub2video.initialize = 1;
  }
  TAVMemPtr<AVBufferSrcParameters> Par(ff::av_buffersrc_parameters_alloc());
  if (!Par)
    return AVERROR(ENOMEM);
  // A zero denominator isn't a valid ratio, so it becomes 0/1, which libavfilter takes as an
  // unknown aspect ratio.
  const AVRational Sar = Ifp->sample_aspect_ratio.den ? Ifp->sample_aspect_ratio : AVRational{0, 1};
  std::string Args = Fmt("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:colorspace=%d:range=%d",
                         Ifp->width, Ifp->height, Ifp->format, Ifp->time_base.num, Ifp->time_base.den, Sar.num,
                         Sar.den, Ifp->color_space, Ifp->color_range);
  if (Ifp->opts.framerate.num && Ifp->opts.framerate.den)
    Args += Fmt(":frame_rate=%d/%d", Ifp->opts.framerate.num, Ifp->opts.framerate.den);
  const std::string Name = Fmt("graph %d input from stream %s", Fg->index, Ifp->opts.name.c_str());
  int R = ff::avfilter_graph_create_filter(&Ifp->filter, ff::avfilter_get_by_name("buffer"), Name.c_str(),
                                           Args.c_str(), nullptr, Graph);
  if (R < 0)
    return R;
  // The hardware frames context is a pointer and can't travel in the argument string. Par just
  // borrows it: the set call takes its own reference, and freeing Par leaves the one in Ifp alone.
  Par->hw_frames_ctx = Ifp->hw_frames_ctx.get();
  R = ff::av_buffersrc_parameters_set(Ifp->filter, Par.get());
  if (R < 0)
    return R;

  AVFilterContext* Last = Ifp->filter;
  int Pad = 0;
  Ifp->displaymatrix_applied = 0;
  const AVPixFmtDescriptor* Desc = ff::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(Ifp->format));
  // Hardware pixel formats are left unrotated, because the filters inserted here work on frames in
  // system memory.
  if ((Ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !(Desc && (Desc->flags & AV_PIX_FMT_FLAG_HWACCEL))) {
    const int32_t* M = Ifp->displaymatrix_present ? Ifp->displaymatrix : nullptr;
    const double Theta = M ? GetRotation(M) : 0.0;
    if (M) {
      // Angles are in degrees with a tolerance of 1, so 89.6 counts as 90. The sign of M[3] tells
      // a plain quarter turn from a mirrored one, which needs a flipping variant of transpose.
      if (std::fabs(Theta - 90) < 1.0) {
        R = InsertFilter(&Last, &Pad, "transpose", M[3] > 0 ? "cclock_flip" : "clock");
      } else if (std::fabs(Theta - 180) < 1.0) {
        // A plain half turn needs both flips. Testing M[0] and M[4] separately also covers a
        // matrix that mirrors along one axis.
        if (M[0] < 0)
          R = InsertFilter(&Last, &Pad, "hflip", nullptr);
        if (R >= 0 && M[4] < 0)
          R = InsertFilter(&Last, &Pad, "vflip", nullptr);
      } else if (std::fabs(Theta - 270) < 1.0) {
        R = InsertFilter(&Last, &Pad, "transpose", M[3] < 0 ? "clock_flip" : "cclock");
      } else if (std::fabs(Theta) > 1.0) {
        // The rotate filter expects radians, so 45 degrees becomes the expression
        // "45.000000*PI/180".
        R = InsertFilter(&Last, &Pad, "rotate", Fmt("%f*PI/180", Theta).c_str());
      } else if (M[4] < 0) {
        R = InsertFilter(&Last, &Pad, "vflip", nullptr);
      }
      if (R < 0)
        return R;
      Ifp->displaymatrix_applied = 1;
    }
  }
  const std::string TrimName = Fmt("trim_in_%s", Ifp->opts.name.c_str());
  // trim_end_us is passed as the duration, so it limits the length of what is let through and
  // isn't a position in the input.
  R = InsertTrim(Fg, Ifp->opts.trim_start_us, Ifp->opts.trim_end_us, &Last, &Pad, TrimName.c_str());
  if (R < 0)
    return R;
  return ff::avfilter_link(Last, 0, In->filter_ctx, In->pad_idx);
}

int ConfigureAudioInput(FilterGraph* Fg, AVFilterGraph* Graph, InputFilter* Ifp, AVFilterInOut* In)
{
  std::string Args = Fmt("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", Ifp->time_base.num, Ifp->time_base.den,
                         Ifp->sample_rate,
                         ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Ifp->format)));
  // A layout can be named only if its channel order is known: stereo gives
  // ":channel_layout=stereo", while two channels of unspecified order give ":channels=2".
  if (ff::av_channel_layout_check(&Ifp->ch_layout) && Ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    char Lay[256];
    ff::av_channel_layout_describe(&Ifp->ch_layout, Lay, sizeof(Lay));
    Args += std::string(":channel_layout=") + Lay;
  } else {
    Args += Fmt(":channels=%d", Ifp->ch_layout.nb_channels);
  }
  const std::string Name = Fmt("graph_%d_in_%s", Fg->index, Ifp->opts.name.c_str());
  int R = ff::avfilter_graph_create_filter(&Ifp->filter, ff::avfilter_get_by_name("abuffer"), Name.c_str(),
                                           Args.c_str(), nullptr, Graph);
  if (R < 0)
    return R;
  AVFilterContext* Last = Ifp->filter;
  int Pad = 0;
  const std::string TrimName = Fmt("trim for input stream %s", Ifp->opts.name.c_str());
  R = InsertTrim(Fg, Ifp->opts.trim_start_us, Ifp->opts.trim_end_us, &Last, &Pad, TrimName.c_str());
  if (R < 0)
    return R;
  return ff::avfilter_link(Last, 0, In->filter_ctx, In->pad_idx);
}

// Creates the sink first, then extends the description's open output with scaling, pixel format
// and trimming, and links the end to the sink. Last and Pad mark the current end, so a step that
// isn't needed leaves them as they are.
int ConfigureVideoOutput(FilterGraph* Fg, AVFilterGraph* Graph, OutputFilter* Ofp, AVFilterInOut* Out)
{
  OutputStream* Ost = Ofp->ost;
  OutputFile* Of = Ost->file;
  const std::string SinkName = Fmt("out_%d_%d", Of->index, Ost->index);
  int R = ff::avfilter_graph_create_filter(&Ofp->filter, ff::avfilter_get_by_name("buffersink"), SinkName.c_str(),
                                           nullptr, nullptr, Graph);
  if (R < 0)
    return R;
  AVFilterContext* Last = Out->filter_ctx;
  int Pad = Out->pad_idx;

  // One nonzero side is enough, as scale reads 0 as the input's own size. ConfigureFilterGraph
  // writes the sink's size back to Ofp: after a first run at 1280x720, a rerun with larger input
  // is scaled to "1280:720" unless autoscale is off.
  if ((Ofp->width || Ofp->height) && Ost->autoscale) {
    std::string Args = Fmt("%d:%d", Ofp->width, Ofp->height);
    const AVDictionaryEntry* E = nullptr;
    while ((E = ff::av_dict_iterate(Ost->sws_dict.Get(), E)))
      Args += Fmt(":%s=%s", E->key, E->value);
    const std::string Name = Fmt("scaler_out_%d_%d", Of->index, Ost->index);
    R = InsertFilter(&Last, &Pad, "scale", Args.c_str(), Name.c_str());
    if (R < 0)
      return R;
  }

  std::string Formats;
  // A fixed format wins over the encoder's list, which becomes alternatives such as
  // "yuv420p|yuv422p". With keep_pix_fmt and no fixed format the string stays empty, so no format
  // filter is added.
  if (Ost->keep_pix_fmt || Ofp->format >= 0) {
    if (Ofp->format >= 0)
      Formats = ff::av_get_pix_fmt_name(static_cast<AVPixelFormat>(Ofp->format));
  } else if (Ofp->formats) {
    for (const int* P = Ofp->formats; *P != AV_PIX_FMT_NONE; ++P) {
      if (!Formats.empty())
        Formats += "|";
      Formats += ff::av_get_pix_fmt_name(static_cast<AVPixelFormat>(*P));
    }
  }
  if (!Formats.empty()) {
    R = InsertFilter(&Last, &Pad, "format", Formats.c_str());
    if (R < 0)
      return R;
  }
  const std::string TrimName = Fmt("trim_out_%d_%d", Of->index, Ost->index);
  R = InsertTrim(Fg, Of->start_time, Of->recording_time, &Last, &Pad, TrimName.c_str());
  if (R < 0)
    return R;
  return ff::avfilter_link(Last, Pad, Ofp->filter, 0);
}

int ConfigureAudioOutput(FilterGraph* Fg, AVFilterGraph* Graph, OutputFilter* Ofp, AVFilterInOut* Out)
{
  OutputStream* Ost = Ofp->ost;
  OutputFile* Of = Ost->file;
  const std::string SinkName = Fmt("out_%d_%d", Of->index, Ost->index);
  int R = ff::avfilter_graph_create_filter(&Ofp->filter, ff::avfilter_get_by_name("abuffersink"), SinkName.c_str(),
                                           nullptr, nullptr, Graph);
  if (R < 0)
    return R;
  // Lets the sink accept channel counts that have no known layout; format negotiation could fail
  // for them otherwise.
  R = ff::av_opt_set_int(Ofp->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (R < 0)
    return R;
  AVFilterContext* Last = Out->filter_ctx;
  int Pad = Out->pad_idx;

  std::string Args;
  std::string Part;
  // Sample format, rate and layout are each one fixed value, a list of alternatives, or nothing.
  // For s16 with rates 44100 and 48000 the result is "sample_fmts=s16:sample_rates=44100|48000:",
  // and the absent layout sets no limit.
  if (Ofp->format >= 0) {
    Part = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Ofp->format));
  } else if (Ofp->formats) {
    for (const int* P = Ofp->formats; *P != AV_SAMPLE_FMT_NONE; ++P)
      Part += (Part.empty() ? "" : "|") + std::string(ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(*P)));
  }
  if (!Part.empty())
    Args += "sample_fmts=" + Part + ":";
  Part.clear();
  if (Ofp->sample_rate) {
    Part = Fmt("%d", Ofp->sample_rate);
  } else if (Ofp->sample_rates) {
    for (const int* P = Ofp->sample_rates; *P; ++P)
      Part += (Part.empty() ? "" : "|") + Fmt("%d", *P);
  }
  if (!Part.empty())
    Args += "sample_rates=" + Part + ":";
  Part.clear();
  char Lay[256];
  if (ff::av_channel_layout_check(&Ofp->ch_layout)) {
    ff::av_channel_layout_describe(&Ofp->ch_layout, Lay, sizeof(Lay));
    Part = Lay;
  } else if (Ofp->ch_layouts) {
    for (const AVChannelLayout* L = Ofp->ch_layouts; L->nb_channels; ++L) {
      ff::av_channel_layout_describe(L, Lay, sizeof(Lay));
      Part += (Part.empty() ? "" : "|") + std::string(Lay);
    }
  }
  if (!Part.empty())
    Args += "channel_layouts=" + Part + ":";

  if (!Args.empty()) {
    const std::string Name = Fmt("format_out_%d_%d", Of->index, Ost->index);
    R = InsertFilter(&Last, &Pad, "aformat", Args.c_str(), Name.c_str());
    if (R < 0)
      return R;
  }

  // By default apad adds silence without end, so something else must finish the file. It is used
  // only when the file stops at its shortest stream and has a video stream to set that length. It
  // sits before the trim, so the recording time limits the silence as well.
  if (!Ost->apad.empty() && Of->shortest) {
    bool HaveVideo = false;
    for (const auto& S : Of->streams)
      HaveVideo |= S->type == AVMEDIA_TYPE_VIDEO;
    if (HaveVideo) {
      AVLogFmt(Fg, AV_LOG_INFO, "%s is forwarded to lavfi similarly to -af %s=%s.\n", "-apad", "apad",
               Ost->apad.c_str());
      R = InsertFilter(&Last, &Pad, "apad", Ost->apad.c_str());
      if (R < 0)
        return R;
    }
  }
  const std::string TrimName = Fmt("trim for output stream %d:%d", Of->index, Ost->index);
  R = InsertTrim(Fg, Of->start_time, Of->recording_time, &Last, &Pad, TrimName.c_str());
  if (R < 0)
    return R;
  return ff::avfilter_link(Last, Pad, Ofp->filter, 0);
}

// Connects a graph input to the decoder of an input stream: checks the types, hands Ifp->opts to
// the stream, then adds the scheduler edge, for which Fg->sch_idx must already be set. An input
// can be bound once; the flag is set before the checks and remains set after an error.
int BindInputToStream(FilterGraph* Fg, InputFilter* Ifp, InputStream* Ist)
{
  TW_ASSERT("FilterGraph", !Ifp->bound);
  Ifp->bound = 1;
  const AVMediaType StType = Ist->st ? Ist->st->codecpar->codec_type : (Ist->par ? Ist->par->codec_type
                                                                                  : AVMEDIA_TYPE_UNKNOWN);
  // Subtitles may feed a video input, as they are drawn to a canvas first. Otherwise the two types
  // must be equal.
  if (Ifp->type != StType && !(Ifp->type == AVMEDIA_TYPE_VIDEO && StType == AVMEDIA_TYPE_SUBTITLE)) {
    AVLogFmt(Fg, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n",
             ff::av_get_media_type_string(StType), ff::av_get_media_type_string(Ifp->type));
    return AVERROR(EINVAL);
  }
  Ifp->type_src = StType;
  Ifp->opts.fallback.reset(ff::av_frame_alloc());
  if (!Ifp->opts.fallback)
    return AVERROR(ENOMEM);
  const int DecIdx = AddInputStreamFilter(Ist, Ifp, Fg->is_simple != 0, &Ifp->opts);
  if (DecIdx < 0)
    return DecIdx;
  int R = ConnectNodes(Fg->sch, DecoderRef(DecIdx), FilterInputRef(Fg->sch_idx, Ifp->index));
  if (R < 0)
    return R;
  if (Ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
    Ifp->sub2video.frame.reset(ff::av_frame_alloc());
    if (!Ifp->sub2video.frame)
      return AVERROR(ENOMEM);
    // Subtitles carry no picture properties of their own, so the canvas gets them here: the size
    // from the options, RGB32 pixels and timestamps in microseconds.
    Ifp->width = Ifp->opts.sub2video_width;
    Ifp->height = Ifp->opts.sub2video_height;
    Ifp->format = AV_PIX_FMT_RGB32;
    Ifp->time_base = AV_TIME_BASE_Q;
    AVLogFmt(Fg, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", Ifp->width, Ifp->height);
  }
  return 0;
}

// Counterpart of BindInputToStream for a standalone decoder. It has no subtitle case: the
// decoder's type must equal that of the input.
int BindInputToDecoder(FilterGraph* Fg, InputFilter* Ifp, Decoder* Dec)
{
  TW_ASSERT("FilterGraph", !Ifp->bound);
  Ifp->bound = 1;
  if (Ifp->type != Dec->type) {
    AVLogFmt(Fg, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n",
             ff::av_get_media_type_string(Dec->type), ff::av_get_media_type_string(Ifp->type));
    return AVERROR(EINVAL);
  }
  Ifp->type_src = Ifp->type;
  Ifp->opts.fallback.reset(ff::av_frame_alloc());
  if (!Ifp->opts.fallback)
    return AVERROR(ENOMEM);
  const int DecIdx = AddDecoderFilterFeed(Dec, &Ifp->opts);
  if (DecIdx < 0)
    return DecIdx;
  return ConnectNodes(Fg->sch, DecoderRef(DecIdx), FilterInputRef(Fg->sch_idx, Ifp->index));
}

// Picks the source of an input from its label and leaves the binding to the two functions above.
// "dec:2" means decoder 2, "1:a" means input file 1 with the specifier "a", and without a label an
// unused stream of the input's type is looked up.
int BindComplexInput(TTaskState* Task, FilterGraph* Fg, InputFilter* Ifp)
{
  const char* Label = Ifp->linklabel.c_str();
  InputStream* Ist = nullptr;
  if (!Ifp->linklabel.empty() && std::strncmp(Label, "dec:", 4) == 0) {
    char* End = nullptr;
    const long Idx = std::strtol(Label + 4, &End, 0);
    // If End hasn't moved, there was no number, as in "dec:". strtol returns 0 for that, which
    // would pass as decoder 0.
    if (Idx < 0 || Idx >= static_cast<long>(Task->Decoders.size()) || End == Label + 4) {
      AVLogFmt(Fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n",
               static_cast<int>(Idx), Fg->graph_desc.c_str());
      return AVERROR(EINVAL);
    }
    const int R = BindInputToDecoder(Fg, Ifp, Task->Decoders[Idx].get());
    if (R < 0)
      AVLogFmt(Fg, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n", Ifp->name.c_str());
    return R;
  }
  if (!Ifp->linklabel.empty()) {
    char* End = nullptr;
    const long FileIdx = std::strtol(Label, &End, 0);
    if (FileIdx < 0 || FileIdx >= static_cast<long>(Task->InputFiles.size())) {
      AVLogFmt(Fg, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
               static_cast<int>(FileIdx), Fg->graph_desc.c_str());
      return AVERROR(EINVAL);
    }
    InputFile* F = Task->InputFiles[FileIdx].get();
    // For "1:a" parsing stops at the colon and Spec is "a". For "1" Spec is empty and the
    // specifier test is skipped, so the first stream of a fitting type in that file is taken.
    const char* Spec = (*End == ':') ? End + 1 : End;
    for (auto& S : F->streams) {
      const AVMediaType T = S->st->codecpar->codec_type;
      if (T != Ifp->type && !(T == AVMEDIA_TYPE_SUBTITLE && Ifp->type == AVMEDIA_TYPE_VIDEO))
        continue;
      if (*Spec && CheckStreamSpecifier(F->ctx.get(), S->st, Spec) <= 0)
        continue;
      Ist = S.get();
      break;
    }
    if (!Ist) {
      AVLogFmt(Fg, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", Spec,
               Fg->graph_desc.c_str());
      return AVERROR(EINVAL);
    }
    AVLogFmt(Fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", Label, Ist->file->index,
             Ist->index);
  } else {
    Ist = FindUnusedInputStream(Task, Ifp->type);
    if (!Ist) {
      AVLogFmt(Fg, AV_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %s\n", Ifp->name.c_str());
      return AVERROR(EINVAL);
    }
    AVLogFmt(Fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", Ifp->index,
             Ist->file->index, Ist->index);
  }
  const int R = BindInputToStream(Fg, Ifp, Ist);
  if (R < 0)
    AVLogFmt(Fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n", Ifp->name.c_str());
  return R;
}

// The graph owns its filter contexts, so the pointers that inputs and outputs hold into it are
// cleared together with it; they would dangle otherwise.
void CleanupGraph(FilterGraph* Fg, FilterGraphThread* Fgt)
{
  for (auto& I : Fg->inputs)
    I->filter = nullptr;
  for (auto& O : Fg->outputs)
    O->filter = nullptr;
  Fgt->graph.reset();
}

} // namespace

FilterGraph::FilterGraph() : Class(&GFilterGraphClass) {}
// The queue stores bare AVFrame pointers and frees just its own memory, so frames still waiting
// are read out and freed one by one. The channel layouts may own memory too and have no
// destructor.
FilterGraph::~FilterGraph()
{
  for (auto& I : inputs) {
    if (I->frame_queue) {
      AVFrame* F = nullptr;
      while (ff::av_fifo_read(I->frame_queue.get(), &F, 1) >= 0)
        ff::av_frame_free(&F);
    }
    ff::av_channel_layout_uninit(&I->ch_layout);
  }
  for (auto& O : outputs)
    ff::av_channel_layout_uninit(&O->ch_layout);
}

namespace {

// The filter thread's way to the configuration.
int ConfigureForThread(FilterGraph* Fg, FilterGraphThread* Fgt)
{
  return ConfigureFilterGraph(StateOfLink(Fg->task), Fg, Fgt);
}

} // namespace

// Adds a graph to the task and finds out its inputs and outputs. The task owns the object and Out
// merely borrows it. The entry stays in the task's list even if a later step fails, so the indices
// keep matching the positions.
int CreateFilterGraph(TTaskState* Task, FilterGraph** Out, const std::string& Desc, Scheduler* Sch)
{
  if (Out)
    *Out = nullptr;
  FilterGraph* Fg = nullptr;
  try {
    Task->FilterGraphs.push_back(std::make_unique<FilterGraph>());
    Fg = Task->FilterGraphs.back().get();
    Fg->graph_desc = Desc;
  } catch (...) {
    return AVERROR(ENOMEM);
  }
  Fg->index = static_cast<int32_t>(Task->FilterGraphs.size() - 1);
  Fg->task = Task;
  Fg->configure = ConfigureForThread;
  Fg->disable_conversions = !Task->AutoConversionFilters;
  Fg->sch = Sch;
  std::snprintf(Fg->log_name, sizeof(Fg->log_name), "fc#%d", Fg->index);
  Fg->frame.reset(ff::av_frame_alloc());
  Fg->frame_enc.reset(ff::av_frame_alloc());
  if (!Fg->frame || !Fg->frame_enc)
    return AVERROR(ENOMEM);
  if (Out)
    *Out = Fg;

  TFilterGraphPtr Graph(ff::avfilter_graph_alloc());
  if (!Graph)
    return AVERROR(ENOMEM);
  Graph->nb_threads = 1;
  AVFilterInOut* Inputs = nullptr;
  AVFilterInOut* Outputs = nullptr;
  int R = ParseGraphDescription(Fg, Graph.get(), Desc.c_str(), &Inputs, &Outputs, nullptr);
  // The holders take the lists before R is checked, so they are freed on the error path as well.
  TFilterInOutPtr InHold(Inputs), OutHold(Outputs);
  if (R < 0)
    return R;

  for (unsigned I = 0; I < Graph->nb_filters; ++I)
    if (IsSourceFilterOfDescription(Graph->filters[I]))
      Fg->have_sources = 1;

  try {
    for (AVFilterInOut* Cur = Inputs; Cur; Cur = Cur->next) {
      auto Ifp = std::make_unique<InputFilter>();
      Ifp->graph = Fg;
      Ifp->index = static_cast<int32_t>(Fg->inputs.size());
      if (Cur->name)
        Ifp->linklabel = Cur->name;
      Ifp->type = ff::avfilter_pad_get_type(Cur->filter_ctx->input_pads, Cur->pad_idx);
      Ifp->type_src = Ifp->type;
      if (Ifp->type != AVMEDIA_TYPE_VIDEO && Ifp->type != AVMEDIA_TYPE_AUDIO) {
        AVLogFmt(Fg, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        return AVERROR(ENOSYS);
      }
      Ifp->name = DescribeLink(Cur->filter_ctx, Cur->filter_ctx->input_pads, Cur->pad_idx, true);
      Ifp->frame.reset(ff::av_frame_alloc());
      // Holds frames until ConfigureFilterGraph feeds them to a new graph; it starts with 8 places
      // and grows when full.
      Ifp->frame_queue.reset(ff::av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW));
      if (!Ifp->frame || !Ifp->frame_queue)
        return AVERROR(ENOMEM);
      Fg->inputs.push_back(std::move(Ifp));
    }
    for (AVFilterInOut* Cur = Outputs; Cur; Cur = Cur->next) {
      auto Ofp = std::make_unique<OutputFilter>();
      Ofp->graph = Fg;
      Ofp->index = static_cast<int32_t>(Fg->outputs.size());
      if (Cur->name)
        Ofp->linklabel = Cur->name;
      Ofp->type = ff::avfilter_pad_get_type(Cur->filter_ctx->output_pads, Cur->pad_idx);
      Ofp->name = DescribeLink(Cur->filter_ctx, Cur->filter_ctx->output_pads, Cur->pad_idx, false);
      Fg->outputs.push_back(std::move(Ofp));
    }
  } catch (...) {
    return AVERROR(ENOMEM);
  }
  if (Fg->outputs.empty()) {
    AVLogFmt(Fg, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
    return AVERROR(ENOSYS);
  }
  if (Sch) {
    // The node is registered last, when the counts of inputs and outputs are final. A result of 0
    // or more is its index, which the bind functions need for their edges.
    R = AddFilterGraphNode(Sch, static_cast<uint32_t>(Fg->inputs.size()), static_cast<uint32_t>(Fg->outputs.size()),
                           FilterThreadProc, Fg);
    if (R < 0)
      return R;
    Fg->sch_idx = R;
  }
  return 0;
}

int CreateSimpleFilterGraph(TTaskState* Task, InputStream* Ist, OutputStream* Ost, int EncIndex, Scheduler* Sch,
                            const std::string& Desc)
{
  FilterGraph* Fg = nullptr;
  int R = CreateFilterGraph(Task, &Fg, Desc, Sch);
  if (R < 0)
    return R;
  // Set before the input is bound, because BindInputToStream passes it on to the input stream.
  // ConfigureFilterGraph also uses it to decide where thread and scaler settings come from.
  Fg->is_simple = 1;
  // Replaces the "fc#" name with one showing type, file and stream: video stream 1 of file 0 gives
  // "vf#0:1".
  std::snprintf(Fg->log_name, sizeof(Fg->log_name), "%cf#%d:%d",
                ff::av_get_media_type_string(Ost->type) ? ff::av_get_media_type_string(Ost->type)[0] : '?',
                Ost->file ? Ost->file->index : 0, Ost->index);
  if (Fg->inputs.size() != 1 || Fg->outputs.size() != 1) {
    AVLogFmt(Fg, AV_LOG_ERROR,
             "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d "
             "input(s) and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
             Desc.c_str(), static_cast<int>(Fg->inputs.size()), static_cast<int>(Fg->outputs.size()));
    return AVERROR(EINVAL);
  }
  Ost->filter = Fg->outputs[0].get();
  R = BindInputToStream(Fg, Fg->inputs[0].get(), Ist);
  if (R < 0)
    return R;
  return BindOutputFilter(Task, Fg->outputs[0].get(), Ost, EncIndex);
}

// Finishes a complex graph. Inputs bound earlier are skipped, since binding twice would trip an
// assertion. Outputs are merely checked: BindOutputFilter must have given each one its stream
// before this call.
int BindFilterGraph(TTaskState* Task, FilterGraph* Fg)
{
  for (auto& I : Fg->inputs) {
    if (I->bound)
      continue;
    const int R = BindComplexInput(Task, Fg, I.get());
    if (R < 0)
      return R;
  }
  for (auto& O : Fg->outputs) {
    if (!O->ost) {
      AVLogFmt(Fg, AV_LOG_FATAL, "Filter %s has an unconnected output\n", O->name.c_str());
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Attaches an output to its stream and records in Ofp what the encoder demands, for the output
// configuration to read. Values fixed in the encoder context win; otherwise the codec's supported
// list is kept as a choice. Those list pointers are borrowed, not copied.
int BindOutputFilter(TTaskState* Task, OutputFilter* Ofp, OutputStream* Ost, int EncIndex)
{
  (void)Task;
  TW_ASSERT("FilterGraph", Ofp->ost == nullptr);
  FilterGraph* Fg = Ofp->graph;
  Ofp->ost = Ost;
  Ost->filter = Ofp;
  Ofp->linklabel.clear();
  Ofp->ts_offset = (Ost->file && Ost->file->start_time != AV_NOPTS_VALUE) ? Ost->file->start_time : 0;
  Ofp->enc_timebase = Ost->enc_timebase;
  AVCodecContext* Enc = Ost->enc_ctx.get();
  const AVCodec* Codec = Enc ? Enc->codec : nullptr;

  if (Ofp->type == AVMEDIA_TYPE_VIDEO) {
    if (Enc) {
      Ofp->width = Enc->width;
      Ofp->height = Enc->height;
    }
    if (Enc && Enc->pix_fmt != AV_PIX_FMT_NONE) {
      Ofp->format = Enc->pix_fmt;
    } else if (Codec) {
      static const int MjpegFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                         AV_PIX_FMT_NONE};
      bool Mjpeg = std::strcmp(Codec->name, "mjpeg") == 0;
      if (Mjpeg) {
        // Mjpeg is held to the three full-range formats unless the strictness is unofficial or
        // lower; a "strict" encoder option overrides the context's value. The default 0 is above
        // FF_COMPLIANCE_UNOFFICIAL, which is -1, so the limit holds. With "unofficial" the value
        // is -1 and the codec's own list is used.
        int Strict = Enc->strict_std_compliance;
        const AVDictionaryEntry* E = ff::av_dict_get(Ost->encoder_opts.Get(), "strict", nullptr, 0);
        if (E) {
          const AVOption* O = ff::av_opt_find(Enc, "strict", nullptr, 0, 0);
          if (O)
            ff::av_opt_eval_int(Enc, O, E->value, &Strict);
        }
        Mjpeg = Strict > FF_COMPLIANCE_UNOFFICIAL;
      }
      if (Mjpeg) {
        Ofp->formats = MjpegFormats;
      } else {
        const void* List = nullptr;
        int Count = 0;
        if (CodecSupportedConfig(Codec, AV_CODEC_CONFIG_PIX_FORMAT, &List, &Count) >= 0)
          Ofp->formats = static_cast<const int*>(List);
      }
    }
    // Conversion is a setting of the whole graph, so one stream that keeps its pixel format turns
    // it off for the other outputs too.
    Fg->disable_conversions |= Ost->keep_pix_fmt;
    Ofp->fps.last_frame.reset(ff::av_frame_alloc());
    if (!Ofp->fps.last_frame)
      return AVERROR(ENOMEM);
    Ofp->fps.framerate = Ost->frame_rate;
    Ofp->fps.framerate_max = Ost->max_frame_rate;
    Ofp->fps.framerate_supported = nullptr;
    if (Codec && !Ost->force_fps) {
      const void* List = nullptr;
      int Count = 0;
      if (CodecSupportedConfig(Codec, AV_CODEC_CONFIG_FRAME_RATE, &List, &Count) >= 0)
        Ofp->fps.framerate_supported = static_cast<const AVRational*>(List);
    }
    if (Codec && Codec->id == AV_CODEC_ID_MPEG4)
      Ofp->fps.framerate_clip = 65535;
    Ofp->fps.dup_warning = 1000;
  } else if (Ofp->type == AVMEDIA_TYPE_AUDIO) {
    if (Enc && Enc->sample_fmt != AV_SAMPLE_FMT_NONE) {
      Ofp->format = Enc->sample_fmt;
    } else if (Codec) {
      const void* List = nullptr;
      int Count = 0;
      if (CodecSupportedConfig(Codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, &List, &Count) >= 0)
        Ofp->formats = static_cast<const int*>(List);
    }
    if (Enc && Enc->sample_rate) {
      Ofp->sample_rate = Enc->sample_rate;
    } else if (Codec) {
      const void* List = nullptr;
      int Count = 0;
      if (CodecSupportedConfig(Codec, AV_CODEC_CONFIG_SAMPLE_RATE, &List, &Count) >= 0)
        Ofp->sample_rates = static_cast<const int*>(List);
    }
    const AVChannelLayout* Layouts = nullptr;
    if (Codec) {
      const void* List = nullptr;
      int Count = 0;
      if (CodecSupportedConfig(Codec, AV_CODEC_CONFIG_CHANNEL_LAYOUT, &List, &Count) >= 0)
        Layouts = static_cast<const AVChannelLayout*>(List);
    }
    if (Enc && Enc->ch_layout.nb_channels) {
      int R = 0;
      if (Enc->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        R = ff::av_channel_layout_copy(&Ofp->ch_layout, &Enc->ch_layout);
      } else {
        const AVChannelLayout* Match = nullptr;
        // A channel count without an order doesn't name a layout. For 6 channels the first
        // supported layout with 6 is chosen, or libavutil's default for 6 if the codec lists none.
        // The list ends at an entry with zero channels.
        for (const AVChannelLayout* L = Layouts; L && L->nb_channels; ++L)
          if (L->nb_channels == Enc->ch_layout.nb_channels) {
            Match = L;
            break;
          }
        if (Match)
          R = ff::av_channel_layout_copy(&Ofp->ch_layout, Match);
        else
          ff::av_channel_layout_default(&Ofp->ch_layout, Enc->ch_layout.nb_channels);
      }
      if (R < 0)
        return R;
    } else {
      Ofp->ch_layouts = Layouts;
    }
  }
  // A negative EncIndex means there is no encoder to connect, so no edge is added.
  if (Fg->sch && EncIndex >= 0)
    return ConnectNodes(Fg->sch, FilterOutputRef(Fg->sch_idx, Ofp->index), EncoderRef(EncIndex));
  return 0;
}

// Builds the running graph now that the input properties are known: parse, attach sources and
// sinks, negotiate formats, read the results back, then feed the waiting frames. It can be called
// again, as it first drops the former graph. After an error the graph is gone and the filter
// pointers are null.
int ConfigureFilterGraph(TTaskState* Task, FilterGraph* Fg, FilterGraphThread* Fgt)
{
  CleanupGraph(Fg, Fgt);
  Fgt->graph.reset(ff::avfilter_graph_alloc());
  if (!Fgt->graph)
    return AVERROR(ENOMEM);
  AVFilterGraph* Graph = Fgt->graph.get();
  int R = 0;

  auto Fail = [&](int Code) {
    CleanupGraph(Fg, Fgt);
    return Code;
  };

  if (Fg->is_simple) {
    OutputStream* Ost = Fg->outputs[0]->ost;
    // The task's thread setting comes first, and a bad value there is an error. Without it the
    // encoder's "threads" option is tried as a hint.
    if (!Task->FilterNbThreads.empty()) {
      R = ff::av_opt_set(Graph, "threads", Task->FilterNbThreads.c_str(), 0);
      if (R < 0)
        return Fail(R);
    } else if (Ost) {
      const AVDictionaryEntry* E = ff::av_dict_get(Ost->encoder_opts.Get(), "threads", nullptr, 0);
      if (E)
        ff::av_opt_set(Graph, "threads", E->value, 0);
    }
    if (Ost && ff::av_dict_count(Ost->sws_dict.Get())) {
      char* Args = nullptr;
      // The dictionary becomes text such as "flags=bicubic", meant for the scalers that
      // libavfilter inserts by itself. av_opt_set copies it, so Args can be freed right away.
      R = ff::av_dict_get_string(Ost->sws_dict.Get(), &Args, '=', ':');
      if (R < 0)
        return Fail(R);
      ff::av_opt_set(Graph, "scale_sws_opts", Args, 0);
      ff::av_free(Args);
    }
    if (Ost && ff::av_dict_count(Ost->swr_opts.Get())) {
      char* Args = nullptr;
      R = ff::av_dict_get_string(Ost->swr_opts.Get(), &Args, '=', ':');
      if (R < 0)
        return Fail(R);
      ff::av_opt_set(Graph, "aresample_swr_opts", Args, 0);
      ff::av_free(Args);
    }
  } else {
    Graph->nb_threads = Task->FilterComplexNbThreads;
  }

  AVFilterInOut* Inputs = nullptr;
  AVFilterInOut* Outputs = nullptr;
  TBufferRefPtr HwDev(HWDeviceForFilters(Task, Task->FilterHWDevice));
  R = ParseGraphDescription(Fg, Graph, Fg->graph_desc.c_str(), &Inputs, &Outputs, HwDev.get());
  TFilterInOutPtr InHold(Inputs), OutHold(Outputs);
  if (R < 0)
    return Fail(R);

  // Pads are matched to Fg->inputs by position. That holds because CreateFilterGraph built the
  // list from a parse of the same text.
  int I = 0;
  for (AVFilterInOut* Cur = Inputs; Cur; Cur = Cur->next, ++I) {
    InputFilter* Ifp = Fg->inputs[I].get();
    R = Ifp->type == AVMEDIA_TYPE_VIDEO ? ConfigureVideoInput(Fg, Graph, Ifp, Cur)
                                        : ConfigureAudioInput(Fg, Graph, Ifp, Cur);
    if (R < 0)
      return Fail(R);
  }
  I = 0;
  for (AVFilterInOut* Cur = Outputs; Cur; Cur = Cur->next, ++I) {
    OutputFilter* Ofp = Fg->outputs[I].get();
    if (!Ofp->ost)
      return Fail(AVERROR(EINVAL));
    R = Ofp->type == AVMEDIA_TYPE_VIDEO ? ConfigureVideoOutput(Fg, Graph, Ofp, Cur)
                                        : ConfigureAudioOutput(Fg, Graph, Ofp, Cur);
    if (R < 0)
      return Fail(R);
  }

  // Has to come before avfilter_graph_config, which negotiates formats and inserts converters.
  // With conversion off, a format mismatch makes that call fail.
  if (Fg->disable_conversions)
    ff::avfilter_graph_set_auto_convert(Graph, AVFILTER_AUTO_CONVERT_NONE);
  R = ff::avfilter_graph_config(Graph, nullptr);
  if (R < 0)
    return Fail(R);

  // The graph counts as metadata-only until a filter proves otherwise. Buffer sources and sinks
  // are ignored, while a single scale filter, or a generating source such as color, sets it to 0.
  Fg->is_meta = 1;
  for (unsigned K = 0; K < Graph->nb_filters; ++K) {
    const AVFilterContext* F = Graph->filters[K];
    const bool Src = F->nb_inputs == 0 &&
                     (std::strcmp(F->filter->name, "buffer") == 0 || std::strcmp(F->filter->name, "abuffer") == 0);
    if (!((F->filter->flags & AVFILTER_FLAG_METADATA_ONLY) || F->nb_outputs == 0 || Src)) {
      Fg->is_meta = 0;
      break;
    }
  }

  // The negotiated values replace the demands recorded at binding. They act as fixed demands in
  // the next configuration, which keeps the encoder's input steady when the source changes.
  for (auto& O : Fg->outputs) {
    AVFilterContext* Sink = O->filter;
    O->format = ff::av_buffersink_get_format(Sink);
    O->width = ff::av_buffersink_get_w(Sink);
    O->height = ff::av_buffersink_get_h(Sink);
    // Once locked, the output time base and rate stay as they are. Before that, the sink's rate is
    // used only if none was set and the sink knows a valid one.
    if (!O->tb_out_locked) {
      const AVRational Fr = ff::av_buffersink_get_frame_rate(Sink);
      if (O->fps.framerate.num <= 0 && O->fps.framerate.den <= 0 && Fr.num > 0 && Fr.den > 0)
        O->fps.framerate = Fr;
      O->tb_out = ff::av_buffersink_get_time_base(Sink);
    }
    O->sample_aspect_ratio = ff::av_buffersink_get_sample_aspect_ratio(Sink);
    O->sample_rate = ff::av_buffersink_get_sample_rate(Sink);
    ff::av_channel_layout_uninit(&O->ch_layout);
    R = ff::av_buffersink_get_ch_layout(Sink, &O->ch_layout);
    if (R < 0)
      return Fail(R);
  }

  // Waiting frames go in before the end marks below, since an input takes no frames after its end.
  // Each frame is freed even if adding it failed.
  for (auto& Ifp : Fg->inputs) {
    AVFrame* Tmp = nullptr;
    while (ff::av_fifo_read(Ifp->frame_queue.get(), &Tmp, 1) >= 0) {
      if (Ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        R = Sub2VideoFrame(Ifp.get(), Tmp, false);
      } else {
        PrepareFrameForInput(Ifp.get(), Tmp);
        R = ff::av_buffersrc_add_frame(Ifp->filter, Tmp);
      }
      ff::av_frame_free(&Tmp);
      if (R < 0)
        return Fail(R);
    }
  }
  bool AnyEof = false;
  for (auto& Ifp : Fg->inputs) {
    if (Ifp->eof) {
      R = Ifp->type_src == AVMEDIA_TYPE_SUBTITLE ? Sub2VideoFrame(Ifp.get(), nullptr, false)
                                                 : ff::av_buffersrc_add_frame(Ifp->filter, nullptr);
      if (R < 0)
        return Fail(R);
      AnyEof = true;
    }
  }
  if (AnyEof) {
    // Requesting output makes the graph act on the end marks just sent. EAGAIN and EOF are normal
    // answers here: more input is needed, or the graph has finished.
    R = ff::avfilter_graph_request_oldest(Graph);
    if (R < 0 && R != AVERROR(EAGAIN) && R != AVERROR_EOF)
      return Fail(R);
  }
  return 0;
}

void FreeFilterGraph(std::unique_ptr<FilterGraph>& Fg)
{
  Fg.reset();
}

const AVClass* FilterGraphClass()
{
  return &GFilterGraphClass;
}

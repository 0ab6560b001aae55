// Records of the filter graphs: a graph with its inputs and outputs and the
// frame-rate conversion state of an output. Data only; the set-up
// (FilterGraph.h) builds and configures them, the filter thread runs them.
// Layout rules: see README.md.
#pragma once

#include "FFHolders.h"
#include "InputRecords.h"
#include "TranscoderAssert.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
}

struct Scheduler;
struct FilterGraph;
struct FilterGraphThread;
struct OutputStream;
class TTaskLink;

struct InputFilter {
  FilterGraph* graph = nullptr;
  std::string name; // link description
  InputFilterSettings opts;
  int32_t index = 0;
  AVFilterContext* filter = nullptr; // buffer source while configured
  TFramePtr frame;
  std::string linklabel; // empty when unlabeled
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVMediaType type_src = AVMEDIA_TYPE_UNKNOWN;
  int32_t eof = 0;
  int32_t bound = 0;
  int32_t format = -1;
  int32_t width = 0, height = 0;
  AVRational sample_aspect_ratio{0, 1};
  int32_t color_space = AVCOL_SPC_UNSPECIFIED;
  int32_t color_range = AVCOL_RANGE_UNSPECIFIED;
  int32_t sample_rate = 0;
  AVChannelLayout ch_layout{}; // uninit by FreeFilterGraph
  AVRational time_base{0, 1};
  TFifoPtr frame_queue; // AVFrame* held until the graph can be configured
  TBufferRefPtr hw_frames_ctx;
  int32_t displaymatrix_present = 0;
  int32_t displaymatrix[9] = {};
  int32_t displaymatrix_applied = 0; // the configured graph turns the picture itself
  int32_t params_from_frame = 0; // the parameters above came from a frame of this input
  int32_t params_borrowed = 0;   // taken from an input of the same source; no own frame yet
  struct {
    TFramePtr frame; // canvas
    int64_t last_pts = AV_NOPTS_VALUE;
    int64_t end_pts = AV_NOPTS_VALUE;
    int32_t initialize = 0;
  } sub2video;
};

// Frame-rate conversion state of an output.
struct FPSConvContext {
  TFramePtr last_frame;
  int64_t frame_number = 0;
  int64_t dup_warning = 1000;
  int64_t frames_prev_hist[3] = {};
  int32_t last_dropped = 0;
  int32_t dropped_keyframe = 0;
  // Fraction of a tick by which the pictures lie after the output's grid,
  // taken from the first picture; -1 until it is known.
  double grid_phase = -1;
  AVRational framerate{0, 0};
  AVRational framerate_max{0, 0};
  const AVRational* framerate_supported = nullptr; // nil with "force_fps"
  int32_t framerate_clip = 0; // 65535 for MPEG-4 Part 2
};

struct OutputFilter {
  OutputStream* ost = nullptr;
  FilterGraph* graph = nullptr;
  std::string name;
  std::string linklabel; // cleared once bound
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  std::atomic<uint64_t> nb_frames_dup{0};
  std::atomic<uint64_t> nb_frames_drop{0};
  int32_t index = 0;
  AVFilterContext* filter = nullptr; // buffer sink while configured
  int32_t format = -1;
  int32_t width = 0, height = 0, sample_rate = 0;
  AVChannelLayout ch_layout{};
  AVRational tb_out{0, 1};
  int32_t tb_out_locked = 0;
  AVRational sample_aspect_ratio{0, 1};
  // The encoder's supported lists (borrowed from the codec) when no single
  // value is required.
  const int* formats = nullptr;
  const AVChannelLayout* ch_layouts = nullptr;
  const int* sample_rates = nullptr;
  AVRational enc_timebase{0, 0};
  int64_t ts_offset = 0;
  int64_t next_pts = AV_NOPTS_VALUE;
  FPSConvContext fps;
};

struct FilterGraph {
  const AVClass* Class;
  int32_t index = 0;
  std::vector<std::unique_ptr<InputFilter>> inputs;
  std::vector<std::unique_ptr<OutputFilter>> outputs;
  TTaskLink* task = nullptr;
  char log_name[32] = {}; // "fc#%d" or "%cf#%d:%d"
  int32_t is_simple = 0;
  int32_t is_meta = 0;
  int32_t have_sources = 0;
  int32_t disable_conversions = 0;
  uint32_t nb_outputs_done = 0;
  std::string graph_desc;
  TFramePtr frame;
  TFramePtr frame_enc;
  Scheduler* sch = nullptr;
  int sch_idx = -1;
  // The set-up's configuration of the graph (ConfigureFilterGraph), which
  // the filter thread runs once its inputs are known and again when they
  // change. Set by CreateFilterGraph.
  int (*configure)(FilterGraph* Fg, FilterGraphThread* Fgt) = nullptr;

  FilterGraph();
  ~FilterGraph();
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;
};
TW_LOG_RECORD_LAYOUT(FilterGraph);

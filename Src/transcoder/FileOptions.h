// The per-file options record of a task's option parsing, the per-stream
// lookup over it, and the small routines the openers share.
#pragma once

#include "CmdUtils.h"
#include "FFHolders.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

struct Scheduler;
class TTaskState;

struct StreamMap {
  int32_t disabled = 0;
  int32_t file_index = 0;
  int32_t stream_index = 0;
  std::string linklabel; // graph output label; empty for a stream map
};

// Per-file options; Head first so that the option machinery and the log
// see a TCmdContext (owner = the task). String fields are av_strdup'd by
// the option machinery and freed by UninitFileOptions.
struct FileOptions {
  TCmdContext Head;
  TCmdGroup* g = nullptr; // the current option group
  Scheduler* sch = nullptr; // of the task whose options these are

  int64_t ss = AV_NOPTS_VALUE;
  int64_t sseof = AV_NOPTS_VALUE;
  int32_t seek_timestamp = 0;
  char* f = nullptr;

  TSpecValueList codec_names;
  TSpecValueList audio_ch_layouts;
  TSpecValueList audio_channels;
  TSpecValueList audio_sample_rate;
  TSpecValueList frame_rates;
  TSpecValueList max_frame_rates;
  TSpecValueList frame_sizes;
  TSpecValueList frame_pix_fmts;

  int64_t itsoffset = 0;
  int32_t stream_loop = 0;
  int32_t re = 0;
  float readrate = 0.0f;
  double readrate_initial_burst = 0.0;
  int32_t accurate_seek = 1;
  int32_t thread_queue_size = 0;
  int32_t isync = -1;
  int32_t find_stream_info = 1;

  TSpecValueList ts_scale; // "-itsscale"
  TSpecValueList dump_attachment;
  TSpecValueList hwaccels;
  TSpecValueList hwaccel_devices;
  TSpecValueList hwaccel_output_formats;
  TSpecValueList autorotate;

  std::vector<StreamMap> stream_maps;
  std::vector<std::string> attachments;

  int32_t map_chapters = INT32_MAX; // automatic
  int64_t t = INT64_MAX;  // "-t"
  int64_t to = INT64_MAX; // "-to"
  int64_t fs = INT64_MAX; // limit_filesize
  float muxpreload = 0.0f;
  float muxdelay = 0.7f;
  float shortest_buf_duration = 10.0f;
  int32_t shortest = 0;
  int32_t bitexact = 0;
  int32_t vn = 0;
  int32_t an = 0;
  int32_t sn = 0;
  int32_t dn = 0;
  TDictionary streamid;

  TSpecValueList metadata;
  TSpecValueList max_frames; // "-frames"
  TSpecValueList bitstream_filters;
  TSpecValueList codec_tags;
  TSpecValueList sample_fmts;
  TSpecValueList qscale;
  TSpecValueList forced_key_frames;
  TSpecValueList fps_mode;
  TSpecValueList force_fps;
  TSpecValueList frame_aspect_ratios;
  TSpecValueList display_rotations;
  TSpecValueList display_hflips;
  TSpecValueList display_vflips;
  TSpecValueList rc_overrides;
  TSpecValueList intra_matrices;
  TSpecValueList inter_matrices;
  TSpecValueList chroma_intra_matrices;
  TSpecValueList top_field_first;
  TSpecValueList map_metadata;
  TSpecValueList presets;
  TSpecValueList copy_initial_nonkeyframes;
  TSpecValueList copy_prior_start;
  TSpecValueList filters;
  TSpecValueList filter_scripts;
  TSpecValueList reinit_filters;
  TSpecValueList fix_sub_duration;
  TSpecValueList fix_sub_duration_heartbeat;
  TSpecValueList canvas_sizes;
  TSpecValueList pass;
  TSpecValueList passlogfiles;
  TSpecValueList max_muxing_queue_size;
  TSpecValueList muxing_queue_data_threshold;
  TSpecValueList guess_layout_max;
  TSpecValueList apad;
  TSpecValueList discard;
  TSpecValueList disposition;
  TSpecValueList program;
  TSpecValueList stream_group;
  TSpecValueList time_bases;
  TSpecValueList enc_time_bases;
  TSpecValueList autoscale;
  TSpecValueList bits_per_raw_sample;
  TSpecValueList enc_stats_pre;
  TSpecValueList enc_stats_post;
  TSpecValueList mux_stats;
  TSpecValueList enc_stats_pre_fmt;
  TSpecValueList enc_stats_post_fmt;
  TSpecValueList mux_stats_fmt;

  FileOptions() = default;
  FileOptions(const FileOptions&) = delete;
  FileOptions& operator=(const FileOptions&) = delete;
  ~FileOptions();
};
static_assert(std::is_standard_layout_v<FileOptions>);

// The task whose option context this is (a FileOptions or any context
// headed by a TCmdContext whose owner is the task).
TTaskState* TaskOfContext(void* Ctx);

// Per-stream lookup. The names of the lookup: a FileOptions list with the
// type of its values as suffix ("_i" int32_t, "_str" const char*, "_i64"
// int64_t, "_dbl" double).
#define TASK_PER_STREAM_OPTS(X)                                                                                      \
  X(muxing_queue_data_threshold, i, int32_t)                                                                         \
  X(fix_sub_duration_heartbeat, i, int32_t)                                                                          \
  X(copy_initial_nonkeyframes, i, int32_t)                                                                           \
  X(max_muxing_queue_size, i, int32_t)                                                                               \
  X(bits_per_raw_sample, i, int32_t)                                                                                 \
  X(audio_sample_rate, i, int32_t)                                                                                   \
  X(copy_prior_start, i, int32_t)                                                                                    \
  X(fix_sub_duration, i, int32_t)                                                                                    \
  X(guess_layout_max, i, int32_t)                                                                                    \
  X(top_field_first, i, int32_t)                                                                                     \
  X(audio_channels, i, int32_t)                                                                                      \
  X(display_hflips, i, int32_t)                                                                                      \
  X(display_vflips, i, int32_t)                                                                                      \
  X(reinit_filters, i, int32_t)                                                                                      \
  X(autorotate, i, int32_t)                                                                                          \
  X(autoscale, i, int32_t)                                                                                           \
  X(force_fps, i, int32_t)                                                                                           \
  X(pass, i, int32_t)                                                                                                \
  X(hwaccel_output_formats, str, const char*)                                                                        \
  X(chroma_intra_matrices, str, const char*)                                                                         \
  X(frame_aspect_ratios, str, const char*)                                                                           \
  X(enc_stats_post_fmt, str, const char*)                                                                            \
  X(forced_key_frames, str, const char*)                                                                             \
  X(bitstream_filters, str, const char*)                                                                             \
  X(enc_stats_pre_fmt, str, const char*)                                                                             \
  X(audio_ch_layouts, str, const char*)                                                                              \
  X(hwaccel_devices, str, const char*)                                                                               \
  X(max_frame_rates, str, const char*)                                                                               \
  X(enc_stats_post, str, const char*)                                                                                \
  X(enc_time_bases, str, const char*)                                                                                \
  X(filter_scripts, str, const char*)                                                                                \
  X(frame_pix_fmts, str, const char*)                                                                                \
  X(intra_matrices, str, const char*)                                                                                \
  X(inter_matrices, str, const char*)                                                                                \
  X(enc_stats_pre, str, const char*)                                                                                 \
  X(mux_stats_fmt, str, const char*)                                                                                 \
  X(canvas_sizes, str, const char*)                                                                                  \
  X(passlogfiles, str, const char*)                                                                                  \
  X(rc_overrides, str, const char*)                                                                                  \
  X(codec_names, str, const char*)                                                                                   \
  X(disposition, str, const char*)                                                                                   \
  X(frame_rates, str, const char*)                                                                                   \
  X(frame_sizes, str, const char*)                                                                                   \
  X(sample_fmts, str, const char*)                                                                                   \
  X(codec_tags, str, const char*)                                                                                    \
  X(time_bases, str, const char*)                                                                                    \
  X(mux_stats, str, const char*)                                                                                     \
  X(fps_mode, str, const char*)                                                                                      \
  X(hwaccels, str, const char*)                                                                                      \
  X(discard, str, const char*)                                                                                       \
  X(filters, str, const char*)                                                                                       \
  X(presets, str, const char*)                                                                                       \
  X(apad, str, const char*)                                                                                          \
  X(max_frames, i64, int64_t)                                                                                        \
  X(display_rotations, dbl, double)                                                                                  \
  X(ts_scale, dbl, double)                                                                                           \
  X(qscale, dbl, double)

// One tag type per lookup name: its value type and its list.
namespace PerStreamOpt {
#define TASK_PER_STREAM_TAG(List, Suffix, T)                                                                         \
  struct List##_##Suffix {                                                                                           \
    using Type = T;                                                                                                  \
    static constexpr const char* Name = #List "_" #Suffix;                                                          \
  };
TASK_PER_STREAM_OPTS(TASK_PER_STREAM_TAG)
#undef TASK_PER_STREAM_TAG
} // namespace PerStreamOpt

// By name at run time: every entry of the list whose specifier matches the
// stream writes Out (the last match wins; no match leaves Out alone). An
// empty name does nothing; a name the lookup does not know, or whose values
// are of another type than Out, logs and throws FFmpegException. 0 or the
// specifier's error.
int MatchPerStreamOpt(const char* Name, int32_t& Out, AVFormatContext* S, FileOptions* O, AVStream* St);
int MatchPerStreamOpt(const char* Name, int64_t& Out, AVFormatContext* S, FileOptions* O, AVStream* St);
int MatchPerStreamOpt(const char* Name, double& Out, AVFormatContext* S, FileOptions* O, AVStream* St);
int MatchPerStreamOpt(const char* Name, const char*& Out, AVFormatContext* S, FileOptions* O, AVStream* St);

// By tag: an Out of the wrong type does not compile.
template <class Tag>
int MatchPerStreamOptOf(typename Tag::Type& Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  return MatchPerStreamOpt(Tag::Name, Out, S, O, St);
}
// MATCH_PER_STREAM_OPT(codec_names_str, CodecName, S, O, St) with
// const char* CodecName.
#define MATCH_PER_STREAM_OPT(name, out, s, o, st) MatchPerStreamOptOf<PerStreamOpt::name>((out), (s), (o), (st))
// The codec_names value whose specifier is exactly the letter; nil when none.
const char* CodecNameOfTypeLetter(FileOptions* O, char Letter);

int FindCodecByName(TTaskState* Task, void* LogCtx, const char* Name, const AVCodec** Codec, bool Encoder,
                    AVMediaType Type);
int CheckOutputOverwrite(TTaskState* Task, const char* Filename);
// A new dictionary with every key cut at its first colon (caller frees).
AVDictionary* StripOptionSpecifiers(const AVDictionary* Dict);
// The frame-rate mode parser of "-vsync" (Stream nil) and "-fps_mode".
int ParseVSync(void* LogCtx, const char* Arg, int32_t* VSync, int FileIdx, int StreamIdx, bool IsGlobal);

// A task's option parsing: the per-file options record, the opening of the
// files, the per-stream lookup and the handlers of the handler rows.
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
class TCustomFFmpeg;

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
TCustomFFmpeg* TaskOfContext(void* Ctx);

// Opener of one group kind: task, record, file name, scheduler.
using TFileOpener = int (*)(TCustomFFmpeg* Task, FileOptions* O, const char* Filename, Scheduler* Sch);

void InitFileOptions(TCustomFFmpeg* Task, FileOptions& O);
void UninitFileOptions(TCustomFFmpeg* Task, FileOptions& O);
int ParseTaskOptions(TCustomFFmpeg* Task, int argc, char** argv, Scheduler* Sch);
int OpenFiles(TCustomFFmpeg* Task, TCmdGroupList& Groups, const char* Kind, TFileOpener Opener, Scheduler* Sch);

// Per-stream lookup: Name is a list name with its type suffix ("_i",
// "_str", "_i64", "_dbl"); Out points at an int32_t, const char*, int64_t
// or double to match. Throws FFmpegException for an unknown name.
int MatchPerStreamOpt(const char* Name, void* Out, AVFormatContext* S, FileOptions* O, AVStream* St);
#define MATCH_PER_STREAM_OPT(name, out, s, o, st) MatchPerStreamOpt(#name, &(out), (s), (o), (st))
// The codec_names value whose specifier is exactly the letter; nil when none.
const char* CodecNameOfTypeLetter(FileOptions* O, char Letter);

int FindCodecByName(TCustomFFmpeg* Task, void* LogCtx, const char* Name, const AVCodec** Codec, bool Encoder,
                    AVMediaType Type);
int CheckOutputOverwrite(TCustomFFmpeg* Task, const char* Filename);
// A new dictionary with every key cut at its first colon (caller frees).
AVDictionary* StripOptionSpecifiers(const AVDictionary* Dict);
void CorrectInputStartTimes(TCustomFFmpeg* Task);
int ApplySyncOffsets(TCustomFFmpeg* Task);
// The frame-rate mode parser of "-vsync" (Stream nil) and "-fps_mode".
int ParseVSync(void* LogCtx, const char* Arg, int32_t* VSync, int FileIdx, int StreamIdx, bool IsGlobal);

// Handlers of the handler rows (TCmdOptionHandler).
int OptAudioCodec(void* Ctx, const char* Opt, const char* Arg);
int OptVideoCodec(void* Ctx, const char* Opt, const char* Arg);
int OptSubtitleCodec(void* Ctx, const char* Opt, const char* Arg);
int OptDataCodec(void* Ctx, const char* Opt, const char* Arg);
int OptAudioFrames(void* Ctx, const char* Opt, const char* Arg);
int OptVideoFrames(void* Ctx, const char* Opt, const char* Arg);
int OptDataFrames(void* Ctx, const char* Opt, const char* Arg);
int OptAudioFilters(void* Ctx, const char* Opt, const char* Arg);
int OptVideoFilters(void* Ctx, const char* Opt, const char* Arg);
int OptAudioQScale(void* Ctx, const char* Opt, const char* Arg);
int OptOldToNewTag(void* Ctx, const char* Opt, const char* Arg); // atag, vtag, stag
int OptBitrate(void* Ctx, const char* Opt, const char* Arg);
int OptQScale(void* Ctx, const char* Opt, const char* Arg);
int OptProfile(void* Ctx, const char* Opt, const char* Arg);
int OptTimecode(void* Ctx, const char* Opt, const char* Arg);
int OptRecordingTimestamp(void* Ctx, const char* Opt, const char* Arg);
int OptMap(void* Ctx, const char* Opt, const char* Arg);
int OptAttach(void* Ctx, const char* Opt, const char* Arg);
int OptStreamId(void* Ctx, const char* Opt, const char* Arg);
int OptTarget(void* Ctx, const char* Opt, const char* Arg);
int OptPreset(void* Ctx, const char* Opt, const char* Arg); // apre, vpre, spre, fpre
int OptVSync(void* Ctx, const char* Opt, const char* Arg);
int OptFilterComplex(void* Ctx, const char* Opt, const char* Arg); // filter_complex, lavfi
int OptFilterComplexScript(void* Ctx, const char* Opt, const char* Arg);
int OptFilterThreads(void* Ctx, const char* Opt, const char* Arg);
int OptAbortOn(void* Ctx, const char* Opt, const char* Arg);
int OptStatsPeriod(void* Ctx, const char* Opt, const char* Arg);
int OptProgress(void* Ctx, const char* Opt, const char* Arg);
int OptVStatsFile(void* Ctx, const char* Opt, const char* Arg);
int OptVStats(void* Ctx, const char* Opt, const char* Arg);
int OptSdpFile(void* Ctx, const char* Opt, const char* Arg);
int OptInitHWDevice(void* Ctx, const char* Opt, const char* Arg);
int OptQsvDevice(void* Ctx, const char* Opt, const char* Arg);
int OptFilterHWDevice(void* Ctx, const char* Opt, const char* Arg);
int OptHWAccels(void* Ctx, const char* Opt, const char* Arg);
int OptDeprecatedNoEffect(void* Ctx, const char* Opt, const char* Arg); // adrift_threshold, qphist
int OptVideoHookBitsPixel(void* Ctx, const char* Opt, const char* Arg);

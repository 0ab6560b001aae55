// Records of the output side: output files, output streams, their forced key
// frames and statistics writers. Data and tiny accessors only; the set-up
// (OutputFile.h, OutputStream.h) builds them, the stages read them. Layout
// rules: see README.md.
#pragma once

#include "FFHolders.h"
#include "TranscoderAssert.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/eval.h>
}

struct Scheduler;
struct OutputFile;
struct OutputStream;
struct InputStream;
struct OutputFilter;
struct EncoderStage;
struct SyncQueueRec;
class TTaskLink;

struct OutputFile {
  const AVClass* Class;
  int32_t index = 0;
  const AVOutputFormat* format = nullptr;
  std::string url;
  std::vector<std::unique_ptr<OutputStream>> streams; // index = position
  int64_t recording_time = INT64_MAX; // microseconds
  int64_t start_time = AV_NOPTS_VALUE;
  int32_t shortest = 0;
  int32_t bitexact = 0;
  char log_name[32] = {}; // "out#%d/<muxer>"
  TOutputContext fc;
  Scheduler* sch = nullptr;
  int sch_idx = -1; // muxer node
  std::vector<int> sch_stream_idx; // per mux-stream node: its output stream index
  TDictionary opts;
  int64_t limit_filesize = INT64_MAX; // "-fs"
  std::atomic<int64_t> last_filesize{0};
  std::atomic<int32_t> header_written{0};
  SyncQueueRec* sq_mux = nullptr; // owned, freed by FreeOutputFile
  TPacketPtr sq_pkt;
  TTaskLink* task = nullptr;
  // Set once this task's open created or truncated the file: only then may
  // the file be removed again.
  int32_t file_opened = 0;
  // The file's contents failed the run (no packet at all, or an audio or video
  // stream without any): the file goes at free.
  int32_t output_failed = 0;

  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
};
TW_LOG_RECORD_LAYOUT(OutputFile);

// Forced key frames.
inline constexpr int32_t KF_FORCE_SOURCE = 1;

struct KeyframeForceCtx {
  int32_t type = 0; // 0 none, KF_FORCE_SOURCE
  int64_t ref_pts = AV_NOPTS_VALUE;
  std::vector<int64_t> pts; // sorted, microseconds
  int32_t index = 0;        // next time in pts
  AVExpr* pexpr = nullptr;  // owned (av_expr_free)
  double expr_const_values[5] = {};
  int32_t dropped_keyframe = 0;
};

// Statistics format directives.
enum EncStatsType : int32_t {
  ENC_STATS_LITERAL = 0,
  ENC_STATS_FILE_IDX,
  ENC_STATS_STREAM_IDX,
  ENC_STATS_FRAME_NUM,
  ENC_STATS_FRAME_NUM_IN,
  ENC_STATS_TIMEBASE,
  ENC_STATS_TIMEBASE_IN,
  ENC_STATS_PTS,
  ENC_STATS_PTS_TIME,
  ENC_STATS_PTS_IN,
  ENC_STATS_PTS_TIME_IN,
  ENC_STATS_DTS,
  ENC_STATS_DTS_TIME,
  ENC_STATS_SAMPLE_NUM,
  ENC_STATS_NB_SAMPLES,
  ENC_STATS_PKT_SIZE,
  ENC_STATS_BITRATE,
  ENC_STATS_AVG_BITRATE,
  ENC_STATS_KEYFRAME,
};

struct EncStatsComponent {
  EncStatsType type = ENC_STATS_LITERAL;
  std::string str; // literal text
};

struct EncStatsFile;

// One statistics writer of a stream. Streams writing to one path share its
// EncStatsFile, and with it the I/O context and the lock that guards it.
struct EncStats {
  std::vector<EncStatsComponent> components;
  AVIOContext* io = nullptr;    // owned by file
  EncStatsFile* file = nullptr; // owned by the task's list
};

// A statistics file opened by path, shared by the streams writing to it.
struct EncStatsFile {
  std::string path;
  TIOContextPtr io;
  std::mutex lock; // one writer at a time on io
};

// Held while a statistics line is written.
inline std::unique_lock<std::mutex> LockEncStats(EncStats* Es)
{
  return Es->file ? std::unique_lock<std::mutex>(Es->file->lock) : std::unique_lock<std::mutex>();
}

struct OutputStream {
  const AVClass* Class;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  OutputFile* file = nullptr;
  int32_t index = 0;
  TCodecParametersPtr par_in;
  InputStream* ist = nullptr; // nil for attachments and graph-fed streams
  AVStream* st = nullptr;
  AVRational enc_timebase{0, 0}; // 0/0 unset, -1/0 "demux", -2/0 "filter"
  std::unique_ptr<EncoderStage> enc; // nil in stream copy
  TCodecContext enc_ctx;
  AVRational frame_rate{0, 0};
  AVRational max_frame_rate{0, 0};
  int32_t vsync_method = -1; // -1 auto, 0 passthrough, 1 cfr, 2 vfr, 3 vscfr, 4 drop
  int32_t is_cfr = 0;
  int32_t force_fps = 0;
  int32_t top_field_first = -1;
  int32_t autoscale = 1;
  int32_t bitexact = 0;
  int32_t bits_per_raw_sample = 0;
  AVRational frame_aspect_ratio{0, 0};
  KeyframeForceCtx kf;
  std::string logfile_prefix; // "-passlogfile"
  FILE* logfile = nullptr;    // pass-1 statistics
  OutputFilter* filter = nullptr;
  TDictionary encoder_opts;
  TDictionary sws_dict;
  TDictionary swr_opts;
  std::string apad;
  std::string attachment_filename;
  int32_t keep_pix_fmt = 0;
  std::atomic<uint64_t> packets_written{0};
  uint64_t frames_encoded = 0;
  uint64_t samples_encoded = 0;
  std::atomic<int32_t> quality{0};
  EncStats enc_stats_pre;
  EncStats enc_stats_post;
  uint32_t fix_sub_duration_heartbeat = 0;
  // Muxer part.
  char log_name[32] = {}; // "%cost#%d:%d/<encoder>|copy"
  TBSFContextPtr bsf_ctx;
  TPacketPtr bsf_pkt;
  TPacketPtr pkt;
  EncStats stats; // "-stats_mux_pre"
  int sch_idx = -1;     // mux-stream node; -1 for attachments
  int sch_idx_enc = -1; // encoder node
  int sch_idx_src = -1; // output index on the input stream
  int sq_idx_mux = -1;
  int64_t max_frames = INT64_MAX;
  int64_t ts_copy_start = 0;
  int64_t last_mux_dts = AV_NOPTS_VALUE;
  int64_t stream_duration = 0;
  AVRational stream_duration_tb{0, 1};
  int64_t ts_rescale_delta_last = 0;
  uint64_t data_size_mux = 0;
  int32_t copy_initial_nonkeyframes = 0;
  int32_t copy_prior_start = -1;
  int32_t streamcopy_started = 0;

  OutputStream();
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
};
TW_LOG_RECORD_LAYOUT(OutputStream);

// The task of a stream: its file's; nil without a file.
inline TTaskLink* TaskOfOutputStream(const OutputStream* Ost) { return Ost->file ? Ost->file->task : nullptr; }

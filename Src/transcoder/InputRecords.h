// Records of the input side: input files and input streams, what they hand
// to the decoder stage and the filter graphs, and their flags. Data only;
// the set-up (InputFile.h) builds them, the stages read them. Layout rules:
// see README.md.
#pragma once

#include "FFHolders.h"
#include "PacketBufferPool.h"
#include "TranscoderAssert.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/codec.h>
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

struct Scheduler;
struct Decoder;
struct OutputStream;
struct InputFilter;
struct InputFile;
struct InputStream;
class TTaskLink;

// Decoder flags (DecoderSettings::flags, Decoder::DecoderFlags).
inline constexpr int32_t DECODER_FLAG_FIX_SUB_DURATION = 1 << 0;
inline constexpr int32_t DECODER_FLAG_TS_UNRELIABLE = 1 << 1;
inline constexpr int32_t DECODER_FLAG_FRAMERATE_FORCED = 1 << 2;
inline constexpr int32_t DECODER_FLAG_TOP_FIELD_FIRST = 1 << 3;
inline constexpr int32_t DECODER_FLAG_SEND_END_TS = 1 << 4;

// Hardware decoding methods.
inline constexpr int32_t HWACCEL_NONE = 0;
inline constexpr int32_t HWACCEL_AUTO = 1;
inline constexpr int32_t HWACCEL_GENERIC = 2;

// InputFilterSettings::flags.
inline constexpr int32_t IFILTER_FLAG_AUTOROTATE = 1 << 0;
inline constexpr int32_t IFILTER_FLAG_REINIT = 1 << 1;
inline constexpr int32_t IFILTER_FLAG_CFR = 1 << 2;

// InputStream::decoding_needed bits.
inline constexpr int32_t DECODING_FOR_OST = 1 << 0;
inline constexpr int32_t DECODING_FOR_FILTER = 1 << 1;

// Filled by the input side, read by the decoder stage.
struct DecoderSettings {
  int32_t flags = 0;
  const char* name = nullptr;         // InputStream::dec_name
  InputStream* log_parent = nullptr;
  const AVCodec* codec = nullptr;
  const AVCodecParameters* par = nullptr; // the stream's
  int32_t hwaccel_id = HWACCEL_NONE;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  std::string hwaccel_device;
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
  AVRational time_base{0, 1};
  AVRational framerate{0, 1}; // the forced one, else the stream's average
};

// Filled by AddInputStreamFilter (or a loopback decoder), read by the graph.
struct InputFilterSettings {
  int64_t trim_start_us = AV_NOPTS_VALUE;
  int64_t trim_end_us = INT64_MAX;
  std::string name;
  AVRational framerate{0, 1};
  int32_t sub2video_width = 0;
  int32_t sub2video_height = 0;
  int32_t flags = 0;
  TFramePtr fallback; // parameters to use when no frame ever arrives
  // Inputs with the same non-empty key decode the same stream of the same
  // file in the same way, so their frames look alike: one that has no frame
  // yet may take another's parameters (empty: never).
  std::string source_key;
};

// A timestamp with its time base.
struct TimestampTB {
  int64_t ts;
  AVRational tb;
};

struct InputStream {
  const AVClass* Class;
  InputFile* file = nullptr;
  int32_t index = 0;
  AVStream* st = nullptr; // of the file's context
  AVDiscard user_set_discard = AVDISCARD_NONE;
  TCodecParametersPtr par; // after the bitstream filter when there is one
  std::unique_ptr<Decoder> decoder; // nil until decoding is requested
  const AVCodec* dec = nullptr;
  AVRational framerate{0, 0}; // "-r"; 0/0 not given
  int32_t top_field_first = -1;
  int32_t autorotate = 1;
  int32_t fix_sub_duration = 0;
  std::vector<InputFilter*> filters;  // graph inputs fed by the stream
  std::vector<OutputStream*> outputs; // output streams fed by the stream
  char log_name[32] = {};             // "%cist#%d:%d/%s"
  int sch_idx_stream = -1;
  int sch_idx_dec = -1;
  double ts_scale = 1.0; // "-itsscale"
  int32_t decoding_needed = 0;
  int32_t discard = 1; // 1 until the stream is used
  int32_t finished = 0;
  int32_t streamcopy_needed = 0;
  int32_t sub2video = 0; // a subtitle stream feeding a filter graph
  int32_t reinit_filters = -1;
  // The demuxer's DTS estimation (microseconds).
  int32_t saw_first_ts = 0;
  int64_t first_dts = AV_NOPTS_VALUE;
  int64_t next_dts = AV_NOPTS_VALUE;
  int64_t dts = 0;
  int32_t wrap_correction_done = 0;
  const AVCodecDescriptor* codec_desc = nullptr;
  TDictionary decoder_opts;
  DecoderSettings dec_opts;
  char dec_name[16] = {}; // "%d:%d"
  TFramePtr decoded_params;
  TBSFContextPtr bsf;
  std::string source_key; // InputFilterSettings::source_key, made before the decoder opens
  uint64_t nb_packets = 0;
  uint64_t data_size = 0;
  TTaskLink* task = nullptr;

  InputStream();
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
};
TW_LOG_RECORD_LAYOUT(InputStream);

struct InputFile {
  const AVClass* Class;
  int32_t index = 0;
  TInputContext ctx;
  int64_t input_ts_offset = 0; // "-itsoffset"
  int32_t input_sync_ref = -1; // "-isync"
  int64_t start_time_effective = AV_NOPTS_VALUE;
  int64_t ts_offset = 0;                 // added to every packet
  int64_t start_time = AV_NOPTS_VALUE;   // "-ss" or "-sseof"
  std::vector<std::unique_ptr<InputStream>> streams;
  char log_name[32] = {}; // "in#%d/<format>"
  int64_t wallclock_start = 0;
  int64_t ts_offset_discont = 0;
  int64_t last_ts = 0;
  int64_t recording_time = INT64_MAX;
  int32_t accurate_seek = 1;
  int32_t loop = 0; // remaining rewinds, -1 without end
  int32_t have_audio_dec = 0;
  TimestampTB duration{0, {1, 1}};
  TimestampTB min_pts{AV_NOPTS_VALUE, {1, 1}};
  TimestampTB max_pts{AV_NOPTS_VALUE, {1, 1}};
  int32_t nb_streams_warn = 0;
  float readrate = 0.0f;
  double readrate_initial_burst = 0.0;
  Scheduler* sch = nullptr;
  int sch_idx = -1; // demuxer node
  TPacketPtr pkt_heartbeat;
  // Keeps the packets handed to other threads freed on the demuxer thread.
  std::unique_ptr<TPacketBufferPool> packet_pool = std::make_unique<TPacketBufferPool>();
  int32_t read_started = 0;
  int32_t nb_streams_used = 0;
  int32_t nb_streams_finished = 0;
  int32_t rate_emu = 0; // "-re"
  TTaskLink* task = nullptr;

  InputFile();
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
};
TW_LOG_RECORD_LAYOUT(InputFile);

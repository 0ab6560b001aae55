// Our copy of the private record behind a demuxer in libavformat 7.1: the
// public AVInputFormat comes first, the callbacks follow. The library casts
// an AVInputFormat pointer to this record, so the layout must match the
// loaded library exactly: use it only when that library's major and minor
// version equal the headers' (FFJoinFormatUsable checks that).
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
}

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct AVDeviceInfoList;

// Internal flag: the library calls read_close after a failed read_header.
inline constexpr int FFInfmtFlagInitCleanup = 1 << 0;

struct FFInputFormatMirror {
  AVInputFormat p;
  AVCodecID raw_codec_id;
  int priv_data_size;
  int flags_internal;
  int (*read_probe)(const AVProbeData*);
  int (*read_header)(AVFormatContext*);
  int (*read_packet)(AVFormatContext*, AVPacket* pkt);
  int (*read_close)(AVFormatContext*);
  int (*read_seek)(AVFormatContext*, int stream_index, int64_t timestamp, int flags);
  int64_t (*read_timestamp)(AVFormatContext* s, int stream_index, int64_t* pos, int64_t pos_limit);
  int (*read_play)(AVFormatContext*);
  int (*read_pause)(AVFormatContext*);
  int (*read_seek2)(AVFormatContext* s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags);
  int (*get_device_list)(AVFormatContext* s, AVDeviceInfoList* device_list);
};

static_assert(std::is_standard_layout_v<FFInputFormatMirror>);
static_assert(offsetof(FFInputFormatMirror, p) == 0, "the public record must come first");

// The headers this mirror was written against.
inline constexpr unsigned FFInputFormatMirrorMajor = 61;
inline constexpr unsigned FFInputFormatMirrorMinor = 7;
static_assert(LIBAVFORMAT_VERSION_MAJOR == FFInputFormatMirrorMajor &&
                  LIBAVFORMAT_VERSION_MINOR == FFInputFormatMirrorMinor,
              "the input-format mirror follows libavformat 61.7 (FFmpeg 7.1); check it against the new headers");

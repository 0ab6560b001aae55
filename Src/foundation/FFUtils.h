// Routines the decoder, the player and the transcoder share when they work
// with the media libraries' structures: names and texts, time texts, picture
// helpers, small binary helpers, and the engine's own registry of media
// formats with the class that lets option lookups reach their private options.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

// Eight plane pointers followed by eight line sizes.
struct TAVPicture {
  uint8_t* data[8];
  int linesize[8];
};
using PAVPicture = TAVPicture*;

// Owns memory from the libraries' allocator.
struct TAVFree {
  void operator()(void* P) const;
};
using TAVText = std::unique_ptr<char, TAVFree>;

// The microsecond time base.
inline constexpr AVRational MicroSecondTimeBase{1, 1000000};

// ---------------------------------------------------------------------------
// Names and texts

// The value of the entry whose whole key is Key, else Default.
std::string DictGetStr(const AVDictionary* Dict, const char* Key, bool Utf8, const std::string& Default);
// "none", "name" or "name(long name)"; "unknown_codec" when the id has no
// descriptor and no codec either.
std::string GetCodecNameText(const AVCodecParameters* Par, bool IsEncoder, bool WithLongName);
std::string MediaTypeName(int Type);
std::string PictureTypeName(int Type);

// The header helpers av_err2str, av_ts2str, av_ts2timestr and av_fourcc2str,
// through the bound slots.
std::string AVErr2Str(int Code);
std::string AVTs2Str(int64_t Ts);
std::string AVTs2TimeStr(int64_t Ts, AVRational TimeBase);
std::string AVFourCC2Str(uint32_t FourCC);

// ---------------------------------------------------------------------------
// Times

// Microseconds per frame; 40000 (25 per second) for an unknown rate.
int64_t FrameDurationUs(AVRational FrameRate);
// "hh:mm:ss.mmm", hours not wrapped; "N/A" for AV_NOPTS_VALUE. 5000 us are
// added before truncating: the application's time texts rely on it.
std::string MicroSecondsToText(int64_t Microseconds);
std::string TimestampToText(int64_t Timestamp, AVRational TimeBase);

// ---------------------------------------------------------------------------
// Seeking

// One seek of the caller's own kind to a timestamp (in the time base given to
// SeekToKeyFrameAtOrBefore); 0 or more on success.
using TSeekCall = std::function<int(int64_t Timestamp)>;

// Seeks so that the first key frame of AVideoStream read afterwards lies at
// or before ATarget (ATimeBase units on the file's timeline, its start time
// included). Files without an index (MPEG-TS and the like) land on whatever
// packet lies nearest the time; when the first key frame read after such a
// seek comes after the target, the seek is repeated from further back in
// doubling steps, never before the file's start. Files whose seek lands
// well (those with an index) end up exactly where that one seek put them.
// ASeek does every seek; the default is avformat_seek_file on stream -1
// with the target as the latest landing. Without a usable video stream it
// is one plain seek. At most MaxKeyFrameSearchSeeks seeks (and a bounded
// number of packets read) in all: a search that runs out ends where its
// latest step landed. The first seek's code when it failed, else 0.
inline constexpr int MaxKeyFrameSearchSeeks = 12;
int SeekToKeyFrameAtOrBefore(AVFormatContext* AContext, int64_t ATarget, int AVideoStream,
                             AVRational ATimeBase = MicroSecondTimeBase, const TSeekCall& ASeek = {});
// The first video stream that is not an attached picture; -1 when none.
int FirstVideoStream(const AVFormatContext* AContext);

// ---------------------------------------------------------------------------
// Pictures

void CopyImage(const TAVPicture* Dst, const TAVPicture* Src, AVPixelFormat PixelFormat, int Width, int Height);
// Alignment 1; the library's result (buffer size or a negative error).
int FillImageArrays(TAVPicture* Dst, const uint8_t* Buffer, AVPixelFormat PixelFormat, int Width, int Height);
int GetImageBufferSize(AVPixelFormat PixelFormat, int Width, int Height);

// ---------------------------------------------------------------------------
// Binary helpers

constexpr uint32_t MakeTag(uint8_t A, uint8_t B, uint8_t C, uint8_t D)
{
  return uint32_t(A) | uint32_t(B) << 8 | uint32_t(C) << 16 | uint32_t(D) << 24;
}

inline int32_t ReadUnalignedInt(const void* Address)
{
  int32_t Value;
  std::memcpy(&Value, Address, sizeof Value);
  return Value;
}

inline int64_t ReadUnalignedInt64(const void* Address)
{
  int64_t Value;
  std::memcpy(&Value, Address, sizeof Value);
  return Value;
}

// Error codes are negative; some callers receive them with either sign.
constexpr int NegErrorCode(int N) { return N <= 0 ? N : -N; }

// ---------------------------------------------------------------------------
// The engine's own formats. The lists only reference the formats; lookups
// match the name exactly (case-sensitive).

// Index of Format in the own input-format list, appending it when it is not
// there yet; AVERROR(EINVAL) for a null format.
int RegisterOwnDemuxer(const AVInputFormat* Format);
const AVInputFormat* FindOwnDemuxer(const char* Name);
const AVOutputFormat* FindOwnMuxer(const char* Name);

// Class "CustomFormatContext": put on a format context whose format is one of
// ours, so that option lookups find the format's private options.
const AVClass* GetCustomFormatClass();

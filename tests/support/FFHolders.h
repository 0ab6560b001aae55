// Owners of the FFmpeg objects that the test helpers and tests create, each
// freeing through the bound slots.
#pragma once

#include "FFApi.h"
#include "FFUtils.h"

#include <memory>
#include <string>

struct TInputContextFree {
  void operator()(AVFormatContext* C) const { ff::avformat_close_input(&C); }
};
// An output context owns its file too: closed here unless the muxer has none.
struct TOutputContextFree {
  void operator()(AVFormatContext* C) const
  {
    if (C->oformat && !(C->oformat->flags & AVFMT_NOFILE))
      ff::avio_closep(&C->pb);
    ff::avformat_free_context(C);
  }
};
struct TCodecContextFree {
  void operator()(AVCodecContext* C) const { ff::avcodec_free_context(&C); }
};
struct TFrameFree {
  void operator()(AVFrame* F) const { ff::av_frame_free(&F); }
};
struct TPacketFree {
  void operator()(AVPacket* P) const { ff::av_packet_free(&P); }
};
struct TSwsContextFree {
  void operator()(SwsContext* C) const { ff::sws_freeContext(C); }
};

using TInputContext = std::unique_ptr<AVFormatContext, TInputContextFree>;
using TOutputContext = std::unique_ptr<AVFormatContext, TOutputContextFree>;
using TCodecContext = std::unique_ptr<AVCodecContext, TCodecContextFree>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
using TSwsContextPtr = std::unique_ptr<SwsContext, TSwsContextFree>;

// An option dictionary, freed with its entries.
class TDictionary {
public:
  TDictionary() = default;
  ~TDictionary() { ff::av_dict_free(&FDict); }
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;
  void Set(const std::string& Key, const std::string& Value) { ff::av_dict_set(&FDict, Key.c_str(), Value.c_str(), 0); }
  AVDictionary** Address() { return &FDict; }
  AVDictionary* Get() const { return FDict; }

private:
  AVDictionary* FDict = nullptr;
};

// Opens File and reads its stream information; null with Error set on failure.
inline TInputContext OpenMediaInput(const std::string& File, std::string* Error = nullptr)
{
  AVFormatContext* Raw = nullptr;
  int Ret = ff::avformat_open_input(&Raw, File.c_str(), nullptr, nullptr);
  if (Ret < 0) {
    if (Error)
      *Error = "cannot open " + File + ": " + AVErr2Str(Ret);
    return nullptr;
  }
  TInputContext Ctx(Raw);
  Ret = ff::avformat_find_stream_info(Ctx.get(), nullptr);
  if (Ret < 0) {
    if (Error)
      *Error = "no stream information in " + File + ": " + AVErr2Str(Ret);
    return nullptr;
  }
  return Ctx;
}

// A format context built by hand in a test: an output context for a muxer
// name, else an input-side one, with streams added by type and codec.
struct TTestFormatContext {
  AVFormatContext* P = nullptr;
  explicit TTestFormatContext(const char* Muxer = nullptr)
  {
    if (Muxer)
      ff::avformat_alloc_output_context2(&P, nullptr, Muxer, nullptr);
    else
      P = ff::avformat_alloc_context();
  }
  ~TTestFormatContext()
  {
    if (P)
      ff::avformat_free_context(P);
  }
  TTestFormatContext(const TTestFormatContext&) = delete;
  TTestFormatContext& operator=(const TTestFormatContext&) = delete;
  AVStream* AddStream(AVMediaType Type, AVCodecID Id)
  {
    AVStream* St = ff::avformat_new_stream(P, nullptr);
    St->codecpar->codec_type = Type;
    St->codecpar->codec_id = Id;
    return St;
  }
};

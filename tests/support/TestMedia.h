// Test helpers over the engine's FFmpeg owners: opening a probed input and
// building a format context by hand.
#pragma once

#include "FFApi.h"
#include "FFHolders.h"
#include "FFUtils.h"

#include <memory>
#include <string>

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

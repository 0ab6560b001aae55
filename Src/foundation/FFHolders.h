// Owners of FFmpeg objects, each freeing through the bound slots. Every
// engine record that owns a packet, frame, dictionary or context holds it
// through one of these.
#pragma once

#include "FFApi.h"
#include "FFUtils.h" // TAVFree

#include <memory>
#include <string>

// A unique_ptr runs its deleter only for a non-null pointer, so these functors need no test of
// their own. The free functions that take an address null the pointer they are given, which here
// is just the by-value parameter.
struct TInputContextFree {
  void operator()(AVFormatContext* C) const { ff::avformat_close_input(&C); }
};
// An output context owns its file too: closed here unless the muxer has none.
struct TOutputContextFree {
  void operator()(AVFormatContext* C) const
  {
    // The file is closed before the context goes, because pb is read from it. A context with no
    // muxer set has no flags to consult and skips this step.
    if (C->oformat && !(C->oformat->flags & AVFMT_NOFILE))
      ff::avio_closep(&C->pb);
    ff::avformat_free_context(C);
  }
};
struct TCodecContextFree {
  void operator()(AVCodecContext* C) const { ff::avcodec_free_context(&C); }
};
struct TCodecParametersFree {
  void operator()(AVCodecParameters* P) const { ff::avcodec_parameters_free(&P); }
};
struct TFrameFree {
  void operator()(AVFrame* F) const { ff::av_frame_free(&F); }
};
struct TPacketFree {
  void operator()(AVPacket* P) const { ff::av_packet_free(&P); }
};
// Takes the pointer itself, not its address, unlike the other free functions here.
struct TSwsContextFree {
  void operator()(SwsContext* C) const { ff::sws_freeContext(C); }
};
struct TSwrContextFree {
  void operator()(SwrContext* C) const { ff::swr_free(&C); }
};
struct TFilterGraphFree {
  void operator()(AVFilterGraph* G) const { ff::avfilter_graph_free(&G); }
};
// Frees the whole linked list from this node on, so a holder must own the head.
struct TFilterInOutFree {
  void operator()(AVFilterInOut* I) const { ff::avfilter_inout_free(&I); }
};
struct TBSFContextFree {
  void operator()(AVBSFContext* C) const { ff::av_bsf_free(&C); }
};
// Drops one reference; the data lives on while others hold it.
struct TBufferRefFree {
  void operator()(AVBufferRef* B) const { ff::av_buffer_unref(&B); }
};
struct TFifoFree {
  void operator()(AVFifo* F) const { ff::av_fifo_freep2(&F); }
};
struct TIOContextFree {
  void operator()(AVIOContext* C) const { ff::avio_closep(&C); }
};

using TInputContext = std::unique_ptr<AVFormatContext, TInputContextFree>;
using TOutputContext = std::unique_ptr<AVFormatContext, TOutputContextFree>;
using TCodecContext = std::unique_ptr<AVCodecContext, TCodecContextFree>;
using TCodecParametersPtr = std::unique_ptr<AVCodecParameters, TCodecParametersFree>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
using TSwsContextPtr = std::unique_ptr<SwsContext, TSwsContextFree>;
using TSwrContextPtr = std::unique_ptr<SwrContext, TSwrContextFree>;
using TFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphFree>;
using TFilterInOutPtr = std::unique_ptr<AVFilterInOut, TFilterInOutFree>;
using TBSFContextPtr = std::unique_ptr<AVBSFContext, TBSFContextFree>;
using TBufferRefPtr = std::unique_ptr<AVBufferRef, TBufferRefFree>;
using TFifoPtr = std::unique_ptr<AVFifo, TFifoFree>;
using TIOContextPtr = std::unique_ptr<AVIOContext, TIOContextFree>;
template <typename T> using TAVMemPtr = std::unique_ptr<T, TAVFree>;

// An option dictionary, freed with its entries. Movable, so records can hold
// it by value; Address() hands it to the library calls that fill or consume it.
class TDictionary {
public:
  TDictionary() = default;
  // Takes ownership: the caller must not free Adopted afterwards.
  explicit TDictionary(AVDictionary* Adopted) : FDict(Adopted) {}
  ~TDictionary() { Reset(); }
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;
  // Release empties Other, so one object alone frees the entries.
  TDictionary(TDictionary&& Other) noexcept : FDict(Other.Release()) {}
  TDictionary& operator=(TDictionary&& Other) noexcept
  {
    // Without this test a self-move would free the entries in Reset and leave the dictionary
    // empty.
    if (this != &Other) {
      Reset();
      FDict = Other.Release();
    }
    return *this;
  }
  // The library allocates the dictionary on the first entry and stores it in FDict. A negative
  // result is an error.
  int Set(const std::string& Key, const std::string& Value, int Flags = 0)
  {
    return ff::av_dict_set(&FDict, Key.c_str(), Value.c_str(), Flags);
  }
  // A call that consumes options may replace the pointer with the leftover entries, which this
  // object then owns.
  AVDictionary** Address() { return &FDict; }
  AVDictionary* Get() const { return FDict; }
  // The caller becomes the owner and must free the result.
  AVDictionary* Release()
  {
    AVDictionary* D = FDict;
    FDict = nullptr;
    return D;
  }
  // The null test also keeps an empty dictionary from calling a slot that may not be bound.
  void Reset()
  {
    if (FDict)
      ff::av_dict_free(&FDict);
  }

private:
  AVDictionary* FDict = nullptr;
};

// The input of a bare reference loop: one file, its best video stream and a
// single-threaded decoder for it, as the decoder component decodes.
#pragma once

#include "FFApi.h"
#include "FFHolders.h"

#include <string>

class TBareVideoInput {
public:
  bool Open(const std::string& File)
  {
    AVFormatContext* Raw = nullptr;
    if (ff::avformat_open_input(&Raw, File.c_str(), nullptr, nullptr) < 0)
      return false;
    FInput.reset(Raw);
    if (ff::avformat_find_stream_info(Raw, nullptr) < 0)
      return false;
    FIndex = ff::av_find_best_stream(Raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (FIndex < 0)
      return false;
    FStream = Raw->streams[FIndex];
    const AVCodec* Codec = ff::avcodec_find_decoder(FStream->codecpar->codec_id);
    FCodec.reset(ff::avcodec_alloc_context3(Codec));
    if (!FCodec || ff::avcodec_parameters_to_context(FCodec.get(), FStream->codecpar) < 0)
      return false;
    FCodec->thread_count = 1;
    FCodec->pkt_timebase = FStream->time_base;
    FPacket.reset(ff::av_packet_alloc());
    FFrame.reset(ff::av_frame_alloc());
    return FPacket && FFrame && ff::avcodec_open2(FCodec.get(), Codec, nullptr) >= 0;
  }

protected:
  TInputContext FInput;
  TCodecContext FCodec;
  TPacketPtr FPacket;
  TFramePtr FFrame;
  AVStream* FStream = nullptr;
  int FIndex = -1;
};

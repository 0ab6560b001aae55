// The record of a decoder node (a decoded input stream or a loopback
// decoder). Data only; the decoder stage (DecoderStage.h) builds and runs
// it. Its flags are in InputRecords.h. Layout rules: see README.md.
#pragma once

#include "FFHolders.h"
#include "TranscoderAssert.h"

#include <cstdint>
#include <string>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

struct Scheduler;
struct InputStream;
class TTaskLink;

struct Decoder {
  const AVClass* Class; // item name LogName, parent context LogParent
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  const uint8_t* subtitle_header = nullptr; // of the opened codec context
  int32_t subtitle_header_size = 0;
  uint64_t FramesDecoded = 0;
  uint64_t SamplesDecoded = 0;
  uint64_t DecodeErrors = 0;
  bool HoldsFrames = false; // counted in the task's DecodersHoldingFrames
  TCodecContext CodecContext;
  TFramePtr DecFrame;
  TPacketPtr DecPacket;
  AVRational ForcedSampleAspect{0, 1};
  AVRational InputFrameRate{0, 1};
  int32_t DecoderFlags = 0; // DECODER_FLAG_*
  AVPixelFormat HwPixelFormat = AV_PIX_FMT_NONE;
  int32_t HwAccelMethod = 0;
  AVHWDeviceType HwDeviceType = AV_HWDEVICE_TYPE_NONE;
  AVPixelFormat HwOutputFormat = AV_PIX_FMT_NONE;
  int64_t LastFrameTime = AV_NOPTS_VALUE;
  int64_t LastFrameDurationGuess = 0;
  AVRational LastFrameTimeBase{1, 1};
  int64_t AudioRescaleState = AV_NOPTS_VALUE;
  int32_t LastSampleRate = 0;
  TFramePtr PreviousSubtitles[2];
  TFramePtr SubtitleHeartbeat;
  Scheduler* sch = nullptr;
  int NodeIndex = -1;
  int32_t DecoderIndex = -1; // among the standalone decoders; -1 for stream decoders
  InputStream* LogParent = nullptr;
  char LogName[32] = {}; // "dec:<codec>"
  std::string ParentName;
  TDictionary StandaloneOptions;
  const AVCodec* StandaloneCodec = nullptr;
  TTaskLink* OwnerTask = nullptr;

  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};
TW_LOG_RECORD_LAYOUT(Decoder);

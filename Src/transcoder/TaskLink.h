// The one way from a stage back to its task. A demuxer, decoder, filter
// thread, encoder or muxer reaches its task only through this: the run's
// first failure, the hooks, the preview, the run's settings and the counters
// it shares with the task. The task (TCustomFFmpeg) implements it; the stage
// records point at it (InputFile::task, InputStream::task, OutputFile::task,
// FilterGraph::task, Decoder::OwnerTask).
#pragma once

#include "Classes.h"
#include "FFHolders.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/hwcontext.h>
}

struct AVCodecContext;
struct AVFrame;
struct OutputStream;

// A hardware device of the task's registry (HWDevices.h).
struct HWDevice {
  std::string name;
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  TBufferRefPtr device; // the device context
};

class TTaskLink : public TObject {
public:
  // The run's failure, as the stages find it (a read error, a write or
  // trailer error, an empty output, a failed node). The first one is kept;
  // a stop request is not a failure, so callers do not record AVERROR_EXIT
  // caused by a stop. Any thread.
  virtual void SetRunError(int ACode, const std::string& AText) = 0;

  // The hooks (FrameHooks.h); each does nothing while its hook is not
  // connected. Input side: PTS in the frame's time base, AFrameNumber =
  // frames decoded + 1. Output side: PTS in microseconds, AFrameNumber =
  // frames encoded + 1.
  virtual void RunInputHooks(AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber) = 0;
  virtual void RunOutputHooks(AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber,
                              bool& AConverted) = 0;
  virtual void RunAudioInputHook(AVFrame* Frame, int64_t APTS) = 0;
  virtual void RunAudioOutputHook(AVFrame* Frame, int64_t APTS) = 0;

  // The preview (Preview.cpp).
  virtual void DoPreview(AVFrame* AFrame, AVCodecContext* ACodecContext, bool AConverted, int64_t APTS,
                         int AFrameNumber) = 0;
  // Audio preview of one frame that AStream sends to its encoder; frames of
  // other than the first encoded audio stream are passed over (AStream nil:
  // taken).
  virtual void DoAudioPreview(const OutputStream* AStream, AVFrame* AFrame) = 0;

  // Values of the task rows of the option table that the stages read (int32
  // for okBool/okInt, float for okFloat); set before the run starts.
  float DtsDeltaThreshold = 10.0f;
  float DtsErrorThreshold = 108000.0f;
  float FrameDropThreshold = 0.0f;
  int32_t DoHexDump = 0;
  int32_t DoPktDump = 0;
  int32_t CopyTs = 0;
  int32_t StartAtZero = 0;
  int32_t DebugTs = 0;
  int32_t ExitOnError = 0;
  int32_t AbortOnFlags = 0;
  float MaxErrorRate = 2.0f / 3.0f;
  int32_t VStatsVersion = 2;
  std::string VStatsFilename;

  // Hardware devices of this task (HWDevices.h).
  std::vector<std::unique_ptr<HWDevice>> HWDevices;
  HWDevice* FilterHWDevice = nullptr; // "-filter_hw_device"; owned by HWDevices

  // State of the run shared between the stages and the task.
  FILE* VStatsFile = nullptr;
  std::mutex VStatsLock; // every encoder thread opens and writes VStatsFile under it
  std::atomic<int32_t> OutputsDumped{0}; // output files whose header is written
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> DupDropSeen{false};
  std::atomic<int64_t> PausedTime{0};
  // Decoders of pictures or sound that have decoded a frame and not yet
  // ended, and the most of them at once: each holds its reference frames
  // and frame pools until it ends.
  std::atomic<int32_t> DecodersHoldingFrames{0};
  std::atomic<int32_t> DecodersHoldingFramesPeak{0};
  // Monotonic microseconds of the operation under way; INT64_MAX: none,
  // 0: cancel at once.
  std::atomic<int64_t> ReadStartTime{INT64_MAX};
  std::atomic<int64_t> WriteStartTime{INT64_MAX};
  AVIOInterruptCB WriteInterrupt{};
};

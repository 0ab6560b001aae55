// What the set-up of a task reads and writes: the option values of the task
// rows, the files, streams, graphs and standalone decoders it builds, the
// scheduler it hands them to, and the few things only the task itself can
// answer (its hooks and preview, its pre-probe callback). The task
// (TCustomFFmpeg) is a TTaskState; the set-up sees nothing more of it.
#pragma once

#include "CmdUtils.h"
#include "DecoderRecord.h"
#include "FFHolders.h"
#include "FilterGraphRecords.h"
#include "InputRecords.h"
#include "OutputRecords.h"
#include "TaskLink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

struct Scheduler;

inline constexpr int OptionTableRows = 2024;

class TTaskState : public TTaskLink {
public:
  // The bit depth of the video hooks' bitmaps ("-VideoHookBitsPixel").
  virtual int GetVideoHookBitsPixel() = 0;
  virtual void SetVideoHookBitsPixel(int Value) = 0;
  // Whether hooks that need decoded frames are connected: a stream copy
  // cannot feed them.
  virtual bool AudioHookConnected() = 0;
  virtual bool VideoHookConnected() = 0;
  virtual bool FrameHookConnected() = 0;
  // Bit 0 preview window, bit 1 bitmap event.
  virtual uint8_t GetPreviewFlags() const = 0;
  // An input is opened: the owner may adjust its context before the streams
  // are probed.
  virtual void BeforeFindStreamInfo(AVFormatContext* AFormatContext) = 0;

  TIOContextPtr ProgressAVIO; // "-progress" output

  std::vector<std::unique_ptr<InputFile>> InputFiles;
  std::vector<std::unique_ptr<OutputFile>> OutputFiles;
  std::vector<std::unique_ptr<FilterGraph>> FilterGraphs;
  std::vector<std::unique_ptr<Decoder>> Decoders; // standalone (loopback) decoders

  // Values of the other task rows of the option table (int32 for
  // okBool/okInt, float for okFloat); those the stages read are in TTaskLink.
  int32_t VideoSyncMethod = -1; // -1 auto
  int32_t CopyTb = -1;
  int32_t PrintStats = -1; // -1 not given
  std::string FilterNbThreads; // "-filter_threads"; empty when not given
  int32_t FilterComplexNbThreads = 0;
  int32_t AutoConversionFilters = 1;
  int64_t StatsPeriod = 500000; // microseconds
  int32_t FileOverwrite = 0;    // "-y"
  int32_t NoFileOverwrite = 0;  // "-n"
  int32_t IgnoreUnknownStreams = 0;
  int32_t CopyUnknownStreams = 0;
  int32_t RecastMedia = 0;

  // Encoder statistics files shared by path (OutputStream.h).
  std::vector<std::unique_ptr<EncStatsFile>> EncStatsFiles;

  Scheduler* Sched = nullptr; // created by ParseArguments, freed by Cleanup
  std::vector<TCmdOption> OptionTable; // OptionTableRows reserved, ends with a null Name
  const TCmdOption* Options = nullptr; // first row of OptionTable

  std::atomic<bool> PreviewAudio{false};
  std::atomic<int32_t> RealtimeInput{0}; // an input is read at its native rate ("-re")
  AVIOInterruptCB ReadInterrupt{}; // WriteInterrupt: TTaskLink
  int64_t InputDuration = -1; // microseconds
  std::atomic<int64_t> TotalDuration{-1};
};

// The state behind a record's link: for the set-up, which knows that every
// link is a task's state.
inline TTaskState* StateOfLink(TTaskLink* Link) { return static_cast<TTaskState*>(Link); }

// The per-open option table of the player and the values it sets.
#pragma once

#include "CmdUtils.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

// Media types of the stream selection, in the order of AVMediaType.
inline constexpr int PlayerMediaTypes = AVMEDIA_TYPE_NB;

struct TPlayerOptions {
  // Properties ("x", "y"); kept across opens. The component points them at
  // its own fields.
  std::atomic<int> OwnWidth{0};
  std::atomic<int> OwnHeight{0};
  std::atomic<int>* ScreenWidth = &OwnWidth;
  std::atomic<int>* ScreenHeight = &OwnHeight;
  int32_t FullScreen = 0;
  // Reset before every parse (ResetForOpen).
  int32_t AudioDisable = 0;
  int32_t VideoDisable = 0;
  int32_t SubtitleDisable = 0;
  int32_t DisplayDisable = 0;
  char* WantedStreamSpec[PlayerMediaTypes] = {};
  const AVInputFormat* InputFormat = nullptr;
  bool OwnInputFormat = false; // InputFormat is one of the engine's own demuxers
  int32_t Fast = 0;
  int32_t GenPts = 0;
  int32_t DecoderReorderPts = -1;
  int32_t LowRes = 0;
  int32_t InfiniteBuffer = -1;
  char* AudioCodecName = nullptr;
  char* SubtitleCodecName = nullptr;
  char* VideoCodecName = nullptr;
  int32_t AutoRotate = 1;
  int32_t FindStreamInfo = 1;
  int32_t FilterThreads = 0;
  int32_t StartPaused = 0;
  int32_t ConvertColorspace = 1;
  // Cleared when a stream closes (unless it re-opens).
  int64_t StartTime = AV_NOPTS_VALUE;
  int64_t Duration = AV_NOPTS_VALUE;
  // -1 at every close.
  int32_t SeekByBytes = -1;
  // Kept once given.
  int32_t FrameDrop = -1;
  int32_t RdftSpeed = 20; // milliseconds

  // Reports a handler's error text (the component's ReportError).
  std::function<void(const std::string&)> Report;

  TPlayerOptions() = default;
  ~TPlayerOptions() { FreeTexts(); }
  TPlayerOptions(const TPlayerOptions&) = delete;
  TPlayerOptions& operator=(const TPlayerOptions&) = delete;

  // The values every open starts from.
  void ResetForOpen();
  // A set to parse an open's options into while Live still plays: the reset
  // values, with what lasts from open to open taken from Live.
  void PrepareFrom(const TPlayerOptions& Live);
  // Takes every value and text of Parsed (whose texts are then empty).
  void TakeParsed(TPlayerOptions& Parsed);
  void FreeTexts();
  // The visualisation interval in seconds.
  double RdftInterval() const { return RdftSpeed > 0 ? RdftSpeed / 1000.0 : 0.02; }
};

// What ParseArgs receives as its context: the option context first, so that
// unknown options reach its dictionaries and the log names the owner.
struct TPlayerOptionContext {
  TCmdContext Cmd;
  TPlayerOptions* Options = nullptr;
};
static_assert(std::is_standard_layout_v<TPlayerOptionContext>);

// Appends the player's rows and the end row (after InitCommonOptions).
void AddPlayerOptions(std::vector<TCmdOption>& Table, TPlayerOptions& Options);

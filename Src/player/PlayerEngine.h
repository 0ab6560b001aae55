// What the reading and decoding threads need of the player beyond the core:
// the per-open options, the seek and open flags, the renderer's picture
// formats, the read time-out stamp, and the slots the video output fills in.
// The component derives from it; the threads never see the component.
#pragma once

#include "FFBasePlay.h"
#include "FFDecode.h"
#include "PlayerOptions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TPlayerEngine : public TFFBasePlayer {
public:
  explicit TPlayerEngine(TComponent* AOwner = nullptr);
  ~TPlayerEngine() override;
  std::string ClassName() const override { return "TPlayerEngine"; }

  // ---- Slots of the video output ------------------------------------------
  // Hooks, then the picture queue: 0, or -1 when the queue is aborted.
  virtual int QueuePicture(TStreamState* Is, AVFrame* Frame, int Serial, int64_t BytePos, double Duration,
                           double Pts) = 0;
  // The subtitle decoding thread's body.
  virtual void RunSubtitleDecoder(TStreamState* Is) = 0;
  // Fills the renderer's picture formats once the renderer is known.
  virtual void PrepareFrameFormats(TStreamState* Is) { (void)Is; }
  // The default display size for a picture of this size.
  virtual void SetDefaultWindowSize(int Width, int Height, AVRational Sar)
  {
    (void)Width;
    (void)Height;
    (void)Sar;
  }

  // ---- Options --------------------------------------------------------------
  TPlayerOptions& Options() { return FOptions; }
  AVDictionary* CodecOpts() const { return FOptContext.Cmd.CodecOpts; }
  AVDictionary* FormatOpts() const { return FOptContext.Cmd.FormatOpts; }
  AVDictionary* SwsDict() const { return FOptContext.Cmd.SwsDict; }
  AVDictionary* SwrOpts() const { return FOptContext.Cmd.SwrOpts; }
  AVDictionary** FormatOptsAddress() { return &FOptContext.Cmd.FormatOpts; }

  // The renderer's picture formats, ended by AV_PIX_FMT_NONE.
  std::vector<int> PixelFormats() const;
  void SetPixelFormats(std::vector<int> List);
  bool PixelFormatsKnown() const { return FPixelFormatsKnown; }
  // The renderer is SDL's software renderer (the crop of 16-aligned widths).
  std::atomic<bool> SoftwareRenderer{false};

  // ---- Flags and requests ---------------------------------------------------
  std::atomic<bool> Seeking{false};
  std::atomic<bool> Opening{false};
  std::atomic<bool> Reopening{false};
  std::atomic<int> RequestedSyncType{0};
  std::atomic<double> PlaybackSpeed{1.0};
  std::atomic<uint8_t> KeyFrameOnly{0};
  std::atomic<int> RequestedShowMode{0};
  // Custom filter chains; the program leaves both empty.
  std::string VideoFilters;
  std::string AudioFilters;

  // The start of the current blocking read call (ReadClockNow); INT64_MAX
  // none; 0 cancel at once.
  std::atomic<int64_t> ReadStamp{INT64_MAX};
  // The clock of the read time-out, microseconds; null: av_gettime_relative.
  // Tests of the time-out set one of their own.
  std::atomic<int64_t (*)()> ReadClock{nullptr};
  int64_t ReadClockNow() const
  {
    const auto Clock = ReadClock.load();
    return Clock ? Clock() : ff::av_gettime_relative();
  }
  // Starts the time-out of one blocking call, unless it was canceled.
  void StampRead()
  {
    int64_t Current = ReadStamp.load();
    const int64_t Now = ReadClockNow();
    while (Current != 0 && !ReadStamp.compare_exchange_weak(Current, Now)) {
    }
  }
  // The stream state the interrupt callback looks at (also while opening).
  std::atomic<TStreamState*> InterruptState{nullptr};
  // The state an open on the main thread waits for, until it is handed over
  // or freed; only the main thread touches it.
  TStreamState* OpenerState = nullptr;
  static int DecodeInterrupt(void* Opaque);
  // How often DecodeInterrupt has cut a call short.
  std::atomic<uint64_t> Interrupts{0};

  // The player's own decoder, bound to the open input while it plays.
  TZAVidivir& Decoder() { return *FDecoder; }

  // ---- Events ---------------------------------------------------------------
  void SetOnError(TErrorNotifyEvent Value);
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value);
  void DoError(TErrorType Type, const std::string& Msg);
  // False when no handler is set.
  bool DoBeforeFindStreamInfo(AVFormatContext* Ic);

protected:
  // Parses Text (empty: nothing) into a fresh option set, leaving the set
  // of the playing stream alone; InstallParsedOptions makes it the player's
  // once the old stream has stopped.
  bool ParseOptionText(const std::string& Text);
  const TPlayerOptions& ParsedOptions() const { return FParsed; }
  void InstallParsedOptions();
  int ParseGroup(int ArgCount, char** Args);
  void FreeOptionDicts();
  const TCmdOption* OptionTable() const { return FOptionTable.data(); }

  TPlayerOptions FOptions;
  TPlayerOptionContext FOptContext;
  std::vector<TCmdOption> FOptionTable;
  // The set an open parses into (its own table points at it).
  TPlayerOptions FParsed;
  TPlayerOptionContext FParsedContext;
  std::vector<TCmdOption> FParsedTable;
  std::unique_ptr<TZAVidivir> FDecoder;

private:
  mutable std::mutex FFormatsLock;
  std::vector<int> FPixelFormats{AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  std::atomic<bool> FPixelFormatsKnown{false};
  mutable std::mutex FEventLock;
  TErrorNotifyEvent FOnError;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
};

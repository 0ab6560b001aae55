// The joined source: a list of media files read as one input with one raw
// video stream of a single size and pixel format and one PCM audio stream of
// a single layout, each file's timeline laid after the previous one. A
// transcoding task reads it through the engine's own input format "ffjoin",
// whose input name is the source's Identity() in decimal.
//
// The component's methods run on the main thread; the format's entry points
// run on the reading thread. One lock per joined source serialises them: the
// reader holds it for each read, seek and close, the main thread for every
// change (and Clear waits for it while it keeps the main-thread queue going).
#pragma once

#include "FFBaseComponent.h"
#include "FFDecode.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TJoinState;
struct TJoinReader;

class TCustomJoiner : public TFFBaseComponent {
public:
  explicit TCustomJoiner(TComponent* AOwner = nullptr);
  ~TCustomJoiner() override;
  TCustomJoiner(const TCustomJoiner&) = delete;
  TCustomJoiner& operator=(const TCustomJoiner&) = delete;
  std::string ClassName() const override { return "TCustomJoiner"; }

  // The decimal form of this number is the "ffjoin" input name. Numbers are
  // never reused within the process.
  uint64_t Identity() const { return FIdentity; }

  // The file's index, or -1 with LastErrMsg set (also "VUZireze is locked."
  // while a reader holds the source).
  int AddFile(const std::string& AFileName, const std::string& AOptions = "");
  // Stops an attached reader (it answers "VUZireze has been reset." from then
  // on), unlocks and empties the source and forgets the desired values.
  void Clear();
  // Fixes the desired values from the files and sets each decoder's filter
  // text and audio output. False with LastErrMsg set.
  bool PrepareFiles();

  int FileCount() const;
  TZAVidivir* FileDecoder(int Index) const;
  bool HasAudio() const;
  bool HasVideo() const;
  // Microseconds; AV_NOPTS_VALUE when some file's duration is unknown.
  int64_t GetTotalDuration() const;
  // The guessed frame rate of the first file with video; 30/1 without one.
  AVRational GetJoinedFrameRate() const;

  std::string LastErrMsg() const;
  bool Locked() const { return FLocked.load(); }
  int CurrentFile() const { return FCurrentFile.load(); }

  // Setters throw FFmpegException "VUZireze is locked." while a reader holds
  // the source.
  int DesireVideoWidth() const { return FDesireVideoWidth.load(); }
  void SetDesireVideoWidth(int Value);
  int DesireVideoHeight() const { return FDesireVideoHeight.load(); }
  void SetDesireVideoHeight(int Value);
  int DesirePixelFormat() const { return FDesirePixelFormat.load(); }
  int DesireAudioChannels() const { return FDesireAudioChannels.load(); }
  void SetDesireAudioChannels(int Value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate.load(); }
  void SetDesireAudioSampleRate(int Value);
  // 0 unsigned 8-bit, 1 signed 16-bit, 2 signed 32-bit.
  int DesireSampleFormat() const { return FDesireSampleFormat.load(); }
  void SetDesireSampleFormat(int Value);
  bool DisableAudio() const { return FDisableAudio.load(); }
  void SetDisableAudio(bool Value);
  bool DisableVideo() const { return FDisableVideo.load(); }
  void SetDisableVideo(bool Value);
  bool KeepAspect() const { return FKeepAspect.load(); }
  void SetKeepAspect(bool Value) { FKeepAspect = Value; }
  std::string PadColor() const;
  // Empty means "violet"; a text the colour parser rejects throws
  // "Invalid 0xRRGGBB[AA] color string: '%s'".
  void SetPadColor(const std::string& Value);

private:
  friend struct TJoinFormat;
  struct TJoinFile {
    std::unique_ptr<TZAVidivir> Decoder;
    double Rotation = 0.0; // taken when the file was added, if it turns itself
  };

  void SetLastErrMsg(const std::string& Text);
  void CheckUnlocked(); // under the lock
  template <typename T> void SetLocked(std::atomic<T>& Field, T Value);
  bool DoHasKind(bool Video) const;
  int64_t FileOffset(int Index) const;
  void ClearLocked();
  // The entry points' work, under the lock.
  int Open(AVFormatContext* S, TJoinReader& Reader);
  int ReadPacket(AVFormatContext* S, TJoinReader& Reader, AVPacket* Pkt);
  int Seek(AVFormatContext* S, int64_t TimeStamp, int Flags);
  // Both report "<file>: <why>"; a failed read moves on to the next file
  // (AVERROR(EIO)), a failed seek stays (-1).
  void ReportFailure(AVFormatContext* S, int Index, const std::string& Why);
  int FileFailed(AVFormatContext* S, int Index, const std::string& Why);
  int SeekFailed(AVFormatContext* S, int Index, const std::string& Why);
  static void Reached(TJoinReader& Reader, int64_t Time, int64_t Duration);
  // Why file Index, which just ended, was cut off; empty when it was not.
  std::string EndedShort(const TJoinReader& Reader, int Index);

  const uint64_t FIdentity;
  std::shared_ptr<TJoinState> FState;
  std::vector<TJoinFile> FFiles;
  std::atomic<int32_t> FDesireVideoWidth{0};
  std::atomic<int32_t> FDesireVideoHeight{0};
  std::atomic<int32_t> FDesirePixelFormat{-1};
  std::atomic<int32_t> FDesireAudioChannels{0};
  std::atomic<int32_t> FDesireAudioSampleRate{0};
  std::atomic<int32_t> FDesireSampleFormat{1};
  mutable std::mutex FErrLock;
  std::string FLastErrMsg;
  std::atomic<bool> FLocked{false};
  std::atomic<int32_t> FCurrentFile{-1};
  std::atomic<bool> FDisableAudio{false};
  std::atomic<bool> FDisableVideo{false};
  std::atomic<bool> FKeepAspect{true};
  std::string FPadColor = "violet";
  TJoinReader* FReader = nullptr; // the attached reader, under the lock
  bool FFilesRead = false;        // a reader has taken packets since the files were loaded
};

class TVUZireze : public TCustomJoiner {
public:
  using TCustomJoiner::TCustomJoiner;
  std::string ClassName() const override { return "TVUZireze"; }
};

// The filter text that turns one file's W x H pictures (rotated by Rotation
// degrees clockwise first) of SrcPixelFormat into DW x DH pictures of
// DstPixelFormat; empty when nothing changes. The chain always ends at
// exactly DW x DH.
std::string JoinFilterText(int W, int H, int DW, int DH, double Rotation, const std::string& PadColor,
                           bool KeepAspect, int SrcPixelFormat, int DstPixelFormat);

// The input format "ffjoin": registered in the engine's own demuxer list once
// the loaded libavformat is the version our mirror of its private demuxer
// record describes. False, with a log line, when it is not.
bool RegisterFFJoinFormat();
// The check behind it, for a given libavformat version (AV_VERSION_INT form).
bool FFJoinFormatUsable(uint32_t AVFormatVersion, std::string& Why);

// The registry of live joined sources. Name must be a decimal number (digits
// only, no sign, no overflow).
bool ParseJoinerIdentity(const char* Name, uint64_t& Identity);
// True when a joined source with this identity exists now.
bool JoinerExists(uint64_t Identity);
// The text naming the file whose read failed last ("<file>: <reason>"), or
// empty; for the task that reads the source to report.
std::string JoinerReadFailure(uint64_t Identity);

// The decoder component, open and probe: opens one media input with the
// demuxer layer, probes its streams, counts them by kind and answers
// questions about the file and its streams. It also serves as a read-only
// view of an input that somebody else opened (attached, never closed here).
#pragma once

#include "CmdUtils.h"
#include "FFBaseComponent.h"
#include "FormatConvert.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Unknown numbers are -1, unknown aspect values -1.0, unknown rationals 0/1,
// unknown texts empty. Times are microseconds; "PTS" values are in the
// stream's time base.
struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE;
  int64_t Duration = -1;
  int32_t BitRate = -1; // low 32 bits of the bit rate, bit/s
  int32_t Year = -1;    // 0 when absent or not a number
  int32_t Track = -1;   // 0 when absent or not a number
  std::string Title;
  std::string Author;
  std::string Copyright;
  std::string Comment;
  std::string Album;
  std::string Genre;
};

struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  // AV_NOPTS_VALUE when the stream has no start time (or duration).
  int64_t StartPTS = -1;
  int64_t StartTime = -1;
  int64_t DurationPTS = -1;
  int64_t Duration = -1;
  int32_t BitRate = -1;
  int32_t Channels = -1;
  int32_t SampleRate = -1;
  int32_t SampleFormat = -1; // AVSampleFormat
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartPTS = -1;
  int64_t StartTime = -1;
  int64_t DurationPTS = -1;
  int64_t Duration = -1;
  int32_t BitRate = -1;
  int32_t Height = -1;
  int32_t Width = -1;
  float SampleAspectRatio = -1.0f;
  float DisplayAspectRatio = -1.0f;
  AVRational SAR{0, 1};
  AVRational DAR{0, 1};
  int32_t PixelFormat = -1; // AVPixelFormat
  AVRational FrameRate{0, 1};
  double Rotation = 0.0; // clockwise degrees in [0, 360)
};

class TCustomDecoder : public TFFBaseComponent {
public:
  explicit TCustomDecoder(TComponent* AOwner = nullptr);
  ~TCustomDecoder() override;
  TCustomDecoder(const TCustomDecoder&) = delete;
  TCustomDecoder& operator=(const TCustomDecoder&) = delete;
  std::string ClassName() const override { return "TCustomDecoder"; }

  // Opens a file or URL (UTF-8) with an option string in the command-line
  // tool's option language. False with LastErrMsg set on failure, which
  // leaves the component closed. Throws "Library %s not loaded." when a
  // decoder library is missing.
  bool LoadFile(const std::string& AFileName, const std::string& AOptions = "");
  bool ParseOptions(const std::string& AOptions);
  // Closes an owned input and frees the option state; forgets an attached one.
  virtual void CloseFile();
  // Opens the owned input again with the last accepted options; false when
  // no owned input is open.
  bool ReloadFile();
  // Borrows AContext (null detaches); it is never closed here, so its owner
  // must detach or stop using the decoder before closing it.
  virtual void AttachFormatContext(AVFormatContext* AContext);
  virtual void UpdateStreamCounts();

  // Makes the blocking open, probe or read in progress fail, from any thread;
  // it stays canceled until the next LoadFile.
  void CancelRead();

  // The forms without an index take the first stream of the kind. False when
  // the record was left cleared (LastErrMsg tells why).
  bool GetFileStreamInfo(TFileStreamInfo& AInfo);
  bool GetAudioStreamInfo(TAudioStreamInfo& AInfo) { return GetAudioStreamInfo(-1, AInfo); }
  bool GetAudioStreamInfo(int AStreamIndex, TAudioStreamInfo& AInfo);
  bool GetVideoStreamInfo(TVideoStreamInfo& AInfo) { return GetVideoStreamInfo(-1, AInfo); }
  bool GetVideoStreamInfo(int AStreamIndex, TVideoStreamInfo& AInfo);
  std::string GetFileName();
  void GetFormatName(std::string& AName);
  bool IsVideoStream(int AIndex);

  AVFormatContext* FormatContext() const { return FFormatContext; }
  bool OwnsInput() const { return FOwnsInput; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int64_t FileSize() const { return FFileSize; }
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  // When the current blocking operation began (av_gettime_relative); the
  // largest value: none timed; 0: canceled.
  int64_t ReadStartTime() const { return FReadStartTime; }
  // The target of the option "f"; null when not given.
  const char* ForcedFormat() const { return FForcedFormat; }
  const TCmdOption* OptionTable() const { return FOptionTable.data(); }

  bool TriggerEventInMainThread = true;
  bool CodecLongNames = true;
  bool DecodeMetadataUtf8 = true;
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;

protected:
  // Inserts a row before the end row.
  void AddOptionRow(const TCmdOption& Row);
  // Stores Text and logs it at the library level Level.
  void SetLastErrMsg(int Level, const std::string& Text);
  void SetLastErrMsgFmt(int Level, const char* Fmt, ...) __attribute__((format(printf, 3, 4)));
  // Starts the time-out of one blocking operation, unless it was canceled.
  void BeginBlockingOperation();

private:
  bool DoLoadFile(const std::string& AFileName, const std::string& AOptions);
  int ParseCallback(int ArgCount, char** Args);
  void FreeOptionState();
  static int InterruptCallback(void* Opaque);
  static void ShowDecoderHelp(TObject* Owner, const char* Topic, const char* Param);
  // The stream to describe, or null after reporting why there is none.
  AVStream* SelectStream(int AStreamIndex, AVMediaType AType);

  std::vector<TCmdOption> FOptionTable;
  AVFormatContext* FFormatContext = nullptr;
  bool FOwnsInput = false;
  std::string FLastErrMsg;
  int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;
  std::atomic<int64_t> FReadStartTime{INT64_MAX};
  TCmdContext FOptions{this}; // the option context: log class, owner, library options
  char* FForcedFormat = nullptr;
};

// The decoder: this half adds the option "autorotate" and the scaler flags
// of the option string; seeking and decoding build on it.
class TZAVidivir : public TCustomDecoder {
public:
  explicit TZAVidivir(TComponent* AOwner = nullptr);
  std::string ClassName() const override { return "TZAVidivir"; }

  bool AutoRotate() const { return FAutoRotate != 0; }
  void SetAutoRotate(bool Value) { FAutoRotate = Value; }
  TFormatConverter& FormatConverter() { return FFormatConverter; }

private:
  int32_t FAutoRotate = 1; // the option machinery writes a 32-bit Boolean
  TFormatConverter FFormatConverter;
};

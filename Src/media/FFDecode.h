// The decoder component, open and probe: opens one media input with the
// demuxer layer, probes its streams, counts them by kind and answers
// questions about the file and its streams. It also serves as a read-only
// view of an input that somebody else opened (attached, never closed here).
#pragma once

#include "CmdUtils.h"
#include "FFBaseComponent.h"
#include "FFHolders.h"
#include "FormatConvert.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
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
  // A stop that its owner sets from any thread: while it is set, every
  // blocking open, probe and read fails as after CancelRead, and LoadFile
  // does not clear it. Null (the default): none. The flag must outlive the
  // decoder's use of it.
  void SetStopFlag(const std::atomic<bool>* Flag) { FStopFlag.store(Flag); }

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
  // A description of the open input, one line per fact or stream, each line
  // ended by CR LF; "." is the decimal separator whatever the locale. Empty
  // without a file.
  void GetFileInfoText(std::string& AText);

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
  // The stream to work on, or null after reporting why there is none.
  AVStream* SelectStream(int AStreamIndex, AVMediaType AType);
  // The codec options of the option string.
  const AVDictionary* CodecOptions() const { return FOptions.CodecOpts; }

private:
  bool DoLoadFile(const std::string& AFileName, const std::string& AOptions);
  int ParseCallback(int ArgCount, char** Args);
  void FreeOptionState();
  static int InterruptCallback(void* Opaque);
  static void ShowDecoderHelp(TObject* Owner, const char* Topic, const char* Param);
  void AddMetadataLines(std::vector<std::string>& Lines, const AVDictionary* Dict, const std::string& Prefix);
  void AddStreamLine(std::vector<std::string>& Lines, int Index);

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
  std::atomic<const std::atomic<bool>*> FStopFlag{nullptr};
  TCmdContext FOptions{this}; // the option context: log class, owner, library options
  char* FForcedFormat = nullptr;
};

// The decoder: single pictures of a video stream (seek, decode, step between
// key frames and back by one picture, convert to a bitmap) and blocks of
// interleaved audio samples in a chosen layout. One thread at a time.
//
// Times are microseconds from the stream's start; AV_NOPTS_VALUE means "no
// timestamp".
class TZAVidivir : public TCustomDecoder {
public:
  explicit TZAVidivir(TComponent* AOwner = nullptr);
  ~TZAVidivir() override;
  std::string ClassName() const override { return "TZAVidivir"; }

  // Also resets the decoding state and frees both decoders.
  void CloseFile() override;

  // -1: the current stream, else the first of the kind. The stream's index,
  // or -1 with LastErrMsg set. An attached input throws FFmpegException
  // "file cannot be seeked, handle is readonly." (it is never decoded).
  int SelectVideoStream(int AIndex = -1);
  int SelectAudioStream(int AIndex = -1);

  // ASeekFlags: backward 1, bytes 2, any frame 4, frame number 8. ATimeStamp
  // is microseconds from the start, or a byte position with the bytes flag.
  virtual bool Seek(uint8_t ASeekFlags, int64_t ATimeStamp);
  // Exactly one picture of the video stream; false at the end ("stream eof
  // reached.", EndOfStream set) or on failure, with LastErrMsg set.
  bool Decode(int AVideoStreamIndex = -1);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);
  // Converts the current picture; without one the bitmap is left untouched.
  bool PictureToBitmap(TBitmap& ABitmap);
  // AWhat: 0 video and audio, 1 video only, 2 audio only. 0: a picture is
  // ready, 1: an audio block is ready, 2: nothing (end, error, no stream).
  int DecodeVideoOrAudio(int AWhat);
  virtual void FreeResampler();

  bool AutoRotate() const { return FAutoRotate != 0; }
  void SetAutoRotate(bool Value) { FAutoRotate = Value; }
  TFormatConverter& FormatConverter() { return FFormatConverter; }
  // Filter text applied to every picture, and the pixel format the filters
  // must deliver (-1: the stream's own).
  std::string VideoFilters;
  int OutputPixelFormat = -1;

  int VideoStreamIndex() const { return FVideoStreamIndex; }
  int AudioStreamIndex() const { return FAudioStreamIndex; }
  int SeekStreamIndex() const { return FSeekStreamIndex; }
  // -1: Seek takes microseconds on the file's own timeline.
  void SetSeekStreamIndex(int AIndex) { FSeekStreamIndex = AIndex; }
  AVRational FrameRate() const { return FFrameRate; }
  bool EndOfStream() const { return FEndOfStream; }
  bool Draining() const { return FDraining; }
  // Seeks asked of the library since the component was made, retries
  // included: the work a search for a key frame did.
  uint64_t SeekCalls() const { return FSeekCalls; }

  // The current picture and its facts.
  bool PictureReady() const { return FPictureReady; }
  const TAVPicture& Picture() const;
  int PixelFormat() const { return FPixelFormat; }
  int FrameWidth() const { return FFrameWidth; }
  int FrameHeight() const { return FFrameHeight; }
  bool KeyFrame() const { return FKeyFrame; }
  bool Interlaced() const { return FInterlaced; }
  bool TopFieldFirst() const { return FTopFieldFirst; }
  int PictType() const { return FPictType; }
  // From the DTS (else PTS) of the packet fed last, which need not be the
  // one the picture came from: a single-threaded decoder's delay matches
  // the muxer's DTS shift, so it is the picture's presentation time.
  int64_t FramePTS() const { return FFramePTS; }
  int64_t PrevFramePTS() const { return FPrevFramePTS; }
  int64_t PacketDTS() const { return FPacketDTS; }
  int64_t PacketPTS() const { return FPacketPTS; }
  int PacketStreamIndex() const { return FPacketStreamIndex; }
  int64_t PacketPos() const { return FPacketPos; }

  // Audio output settings: 2 channels, 44100 Hz, signed 16-bit by default. A
  // change frees the resampler.
  int OutputChannels() const { return FOutputChannels; }
  void SetOutputChannels(int Value);
  int OutputSampleRate() const { return FOutputSampleRate; }
  void SetOutputSampleRate(int Value);
  int OutputSampleFormat() const { return FOutputSampleFormat; }
  void SetOutputSampleFormat(int Value);

  // The last audio block: interleaved samples of the output settings (a
  // planar output format gives its planes one after the other).
  bool AudioReady() const { return FAudioReady; }
  const uint8_t* AudioBuffer() const { return FAudioBuffer; }
  int AudioBufferSize() const { return FAudioBufferSize; }
  int64_t AudioPTS() const { return FAudioPTS; }
  int64_t AudioDuration() const { return FAudioDuration; }
  int AudioOutChannels() const { return FAudioOutChannels; }
  int AudioOutSampleRate() const { return FAudioOutSampleRate; }
  int AudioOutSampleFormat() const { return FAudioOutSampleFormat; }
  int AudioOutBytesPerSample() const { return FAudioOutBytesPerSample; }
  int AudioOutBytesPerSecond() const { return FAudioOutBytesPerSecond; }

private:
  // The facts of a packet sent to a decoder.
  struct TPacketFacts {
    int64_t DTS = AV_NOPTS_VALUE;
    int64_t PTS = AV_NOPTS_VALUE;
    int StreamIndex = -1;
    int64_t Pos = -1;
  };

  // Raises for an attached input; false without a file.
  bool CheckOwnedInput();
  bool IsImage2();
  void ResetPicture();
  void ResetDrain();
  void AudioReset();
  bool OpenVideoCodec(int Index);
  bool OpenAudioCodec(int Index);
  bool OpenCodec(int Index, bool Video, TCodecContext& Context, int& ContextStream);
  // 0: a picture, 1: an audio block, 2: nothing.
  int ReadAndDecode(int Video, int Audio, const char* What);
  // avcodec_send_packet with the texts of a refused packet: 0 sent or
  // skipped, AVERROR(EAGAIN) receive first, AVERROR_EOF already drained.
  int SendPacket(AVCodecContext* Context, const AVPacket* Packet);
  // 1 a picture, 0 a frame that gave no picture, negative: the receive's code.
  int ReceivePicture(int Index);
  int ConfigureFilters(const AVStream* St, const AVFrame* Frame);
  int BuildFilters(const AVStream* St, const AVFrame* Frame);
  static const int32_t* DisplayMatrix(const AVStream* St, const AVFrame* Frame);
  // True when only the automatic rotation is asked for and it would change
  // nothing.
  bool NothingToFilter(const AVStream* St, const AVFrame* Frame);
  // Takes the frame's reference over.
  bool StorePicture(AVFrame* Frame);
  // 1 samples, 0 none, negative an error.
  int DecodeAudioPacket(const AVPacket* Packet);
  int ReceiveAudioFrames(int StreamIndex, int& Total);
  int ConvertAndAppend(const AVFrame* Frame, int Offset);
  // Leaves the failure's text for the caller (the joined source reports it)
  // and returns Code.
  int AudioFailed(int Level, const char* What, int Code);
  // Grows the conversion buffer for Samples of the output and lays the
  // plane pointers over it.
  int ReserveConversion(int Samples, std::vector<uint8_t*>& Planes);
  int AppendBytes(const uint8_t* const Planes[], int Planar, int Samples, int Offset);
  int FlushResampler(int Offset);
  void SetAudioResult(const TPacketFacts& Facts, int64_t FallbackPTS);

  int32_t FAutoRotate = 1; // the option machinery writes a 32-bit Boolean
  TFormatConverter FFormatConverter;

  // Video
  TCodecContext FVideoCodecContext;
  int FVideoCodecStream = -1;
  int FVideoStreamIndex = -1;
  int FSeekStreamIndex = -1;
  uint64_t FSeekCalls = 0;
  AVRational FFrameRate{0, 0};
  TFramePtr FDecodedFrame;
  TFramePtr FFilteredFrame;
  TPacketPtr FPacket;
  TPacketPtr FPendingPacket; // refused with EAGAIN: sent again after a receive
  bool FHasPending = false;
  bool FEndOfStream = false;
  bool FDraining = false;
  bool FVideoFlushed = false;
  bool FVideoDrained = false;
  bool FAudioDrained = false;
  TPacketFacts FLastVideoPacket; // fed last to the video decoder

  bool FPictureReady = false;
  int FPixelFormat = -1;
  int FFrameWidth = -1;
  int FFrameHeight = -1;
  bool FKeyFrame = false;
  bool FInterlaced = false;
  bool FTopFieldFirst = false;
  int FPictType = 0;
  int64_t FFramePTS = AV_NOPTS_VALUE;
  int64_t FPrevFramePTS = AV_NOPTS_VALUE;
  int64_t FPacketDTS = AV_NOPTS_VALUE;
  int64_t FPacketPTS = AV_NOPTS_VALUE;
  int FPacketStreamIndex = -1;
  int64_t FPacketPos = -1;
  TFramePtr FPictureFrame; // the picture as decoded, until it is copied
  // The picture record over one owned buffer, filled on first access.
  mutable TAVPicture FPicture{};
  mutable TAVMemPtr<uint8_t> FPictureBuffer;
  mutable size_t FPictureCapacity = 0;
  mutable bool FPictureCopied = false;

  TFilterGraphPtr FFilterGraph;
  AVFilterContext* FSourceContext = nullptr;
  AVFilterContext* FSinkContext = nullptr;
  std::string FBuiltFilters; // the filter text the graph was built for
  bool FFiltersFailed = false; // until the next picture-state reset

  // Audio
  int FOutputChannels = 2;
  int FOutputSampleRate = 44100;
  int FOutputSampleFormat = AV_SAMPLE_FMT_S16;
  AVChannelLayout FOutputLayout = AV_CHANNEL_LAYOUT_STEREO;
  int FAudioOutChannels = 0;
  int FAudioOutSampleRate = 0;
  int FAudioOutSampleFormat = -1;
  int FAudioOutBytesPerSample = 0;
  int FAudioOutBytesPerSecond = 0;
  int64_t FAudioPTS = AV_NOPTS_VALUE;
  int64_t FAudioEndPTS = AV_NOPTS_VALUE; // where the last block ended
  TPacketFacts FAudioPacket;
  bool FAudioReady = false;
  const uint8_t* FAudioBuffer = nullptr;
  int FAudioBufferSize = 0;
  int64_t FAudioDuration = AV_NOPTS_VALUE;
  int FAudioStreamIndex = -1;
  TCodecContext FAudioCodecContext;
  int FAudioCodecStream = -1;
  TFramePtr FAudioFrame;
  TAVMemPtr<uint8_t> FAudioStorage;
  size_t FAudioCapacity = 0;
  TAVMemPtr<uint8_t> FConvBuffer;
  unsigned FConvSize = 0;
  // What the frames seen last carried, and the resampler built for it.
  AVChannelLayout FSrcLayout{};
  int FSrcFormat = -1;
  int FSrcRate = -1;
  int FSrcStreamIndex = -1;
  TSwrContextPtr FResampler;
};

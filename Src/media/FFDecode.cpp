#include "FFDecode.h"

#include "FFApi.h"
#include "FFHolders.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "MyUtils.h"
#include "OptCommon.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>

namespace {

// A metadata text as a whole integer (leading blanks allowed); 0 otherwise.
int32_t MetadataInt(const std::string& Text)
{
  const char* First = Text.data();
  const char* Last = First + Text.size();
  while (First < Last && std::isspace(static_cast<unsigned char>(*First)))
    ++First;
  if (First < Last && *First == '+')
    ++First;
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(First, Last, Value);
  return Error == std::errc() && End == Last ? Value : 0;
}

// The per-stream codec option dictionaries of one probe: the array comes from
// the library's allocator, each entry is freed as a dictionary.
struct TStreamOptions {
  TAVMemPtr<AVDictionary*> Dicts;
  unsigned Count = 0;
  TStreamOptions() = default;
  TStreamOptions(const TStreamOptions&) = delete;
  TStreamOptions& operator=(const TStreamOptions&) = delete;
  ~TStreamOptions()
  {
    if (Dicts)
      for (unsigned I = 0; I < Count; ++I)
        TDictionary Entry(Dicts.get()[I]);
  }
};

bool UsableRatio(AVRational R) { return R.num > 0 && R.den > 0; }

template <class TInfo> void FillCommonInfo(AVStream* St, bool LongNames, TInfo& AInfo)
{
  AInfo.Language = DictGetStr(St->metadata, "language", false, "");
  AInfo.CodecName = GetCodecNameText(St->codecpar, false, LongNames);
  // A broken time base is repaired in the stream itself, so that every later
  // rescaling of its timestamps is defined.
  if (St->time_base.den == 0)
    St->time_base.den = St->time_base.num ? St->time_base.num : 1;
  AInfo.StartPTS = St->start_time;
  if (St->start_time != AV_NOPTS_VALUE)
    AInfo.StartTime = ff::av_rescale_q(St->start_time, St->time_base, MicroSecondTimeBase);
  AInfo.DurationPTS = St->duration;
  if (St->duration != AV_NOPTS_VALUE)
    AInfo.Duration = ff::av_rescale_q(St->duration, St->time_base, MicroSecondTimeBase);
  // The low 32 bits, as the record holds them.
  AInfo.BitRate = static_cast<int32_t>(St->codecpar->bit_rate);
}

} // namespace

// ---------------------------------------------------------------------------
// TCustomDecoder

TCustomDecoder::TCustomDecoder(TComponent* AOwner) : TFFBaseComponent(AOwner)
{
  FOptions.ShowHelp = ShowDecoderHelp;
  InitCommonOptions(FOptionTable);
  TCmdOption Forced;
  Forced.Name = "f";
  Forced.Kind = okString;
  Forced.Dst = &FForcedFormat;
  Forced.Help = "force format";
  Forced.ArgName = "fmt";
  FOptionTable.push_back(Forced);
  FOptionTable.push_back(TCmdOption()); // end row
  UpdateStreamCounts();
}

TCustomDecoder::~TCustomDecoder()
{
  TCustomDecoder::CloseFile();
  FreeOptionState();
}

void TCustomDecoder::AddOptionRow(const TCmdOption& Row) { FOptionTable.insert(FOptionTable.end() - 1, Row); }

void TCustomDecoder::SetLastErrMsg(int Level, const std::string& Text)
{
  FLastErrMsg = Text;
  LogWorker().Log(this, AVLevelToLogLevel(Level), Text);
}

void TCustomDecoder::SetLastErrMsgFmt(int Level, const char* Fmt, ...)
{
  va_list Args;
  va_start(Args, Fmt);
  const std::string Text = FormatTextV(Fmt, Args);
  va_end(Args);
  SetLastErrMsg(Level, Text);
}

void TCustomDecoder::BeginBlockingOperation()
{
  const int64_t Now = ff::av_gettime_relative();
  int64_t Current = FReadStartTime.load();
  // A cancel (0) stays until the next LoadFile.
  while (Current != 0 && !FReadStartTime.compare_exchange_weak(Current, Now)) {
  }
}

void TCustomDecoder::CancelRead() { FReadStartTime.store(0); }

int TCustomDecoder::InterruptCallback(void* Opaque)
{
  auto* Self = static_cast<TCustomDecoder*>(Opaque);
  const int64_t Start = Self->FReadStartTime.load();
  // A cancel works with or without a time-out.
  if (Start == 0) {
    LogWorker().Log(Self, llInfo, "connecting/reading canceled");
    return 1;
  }
  if (Start == INT64_MAX || Self->ReadTimeout() <= 0)
    return 0;
  if (ff::av_gettime_relative() - Start > static_cast<int64_t>(Self->ReadTimeout()) * 1000) {
    LogWorker().Log(Self, llInfo, "connecting/reading timeout");
    return 1;
  }
  return 0;
}

void TCustomDecoder::FreeOptionState()
{
  for (const TCmdOption& Row : FOptionTable)
    if (Row.Name && Row.Kind == okString && !(Row.Flags & (OPT_FLAG_OFFSET | OPT_FLAG_SPEC)) && Row.Dst) {
      char*& Text = *static_cast<char**>(Row.Dst);
      if (Text)
        ff::av_freep(&Text);
    }
  FreeCmdDicts(&FOptions);
}

bool TCustomDecoder::ParseOptions(const std::string& AOptions)
{
  if (AOptions.empty()) {
    LastOptions = AOptions;
    return true;
  }
  LogWorker().Log(this, llInfo, "ParseOptions: " + AOptions);
  ArgvBlock.Reset();
  const int Ret = RunWithCommandLine(
      AOptions, ArgvBlock,
      [](void* Owner, int ArgCount, char** Args) {
        return static_cast<TCustomDecoder*>(Owner)->ParseCallback(ArgCount, Args);
      },
      this);
  LogWorker().FlushRepeated();
  if (Ret < 0)
    return false;
  LastOptions = AOptions;
  return true;
}

int TCustomDecoder::ParseCallback(int ArgCount, char** Args)
{
  std::string Msg;
  FLastErrMsg.clear();
  int Ret = 0;
  try {
    {
      TCmdContext Prescan(this);
      PrescanLogOptions(&Prescan, ArgCount, Args, FOptionTable.data());
    }
    LogWorker().SetLogFlags(ff::av_log_get_flags());
    LogWorker().SetLogLevel(AVLevelToLogLevel(ff::av_log_get_level()));
    // Every parse starts empty.
    FreeOptionState();
    Ret = ParseArgs(&FOptions, ArgCount, Args, FOptionTable.data(), nullptr);
    if (Ret < 0) {
      Msg = GetErrorText(Ret);
      LogWorker().Log(this, llError, Msg);
    }
  } catch (const FFmpegException& E) {
    // Already logged; kept so that the failure has a text.
    Ret = -1;
    Msg = E.what();
  } catch (const std::exception& E) {
    Ret = -1;
    Msg = E.what();
    LogWorker().Log(this, llFatal, Msg);
  }
  if (!Msg.empty())
    FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + Msg;
  return Ret;
}

bool TCustomDecoder::LoadFile(const std::string& AFileName, const std::string& AOptions)
{
  FFLoader().CheckLoaded(DecoderLibs);
  // A cancel lasts until here; one issued from now on (even while the
  // options are parsed) stays in force for this load.
  FReadStartTime.store(INT64_MAX);
  try {
    return DoLoadFile(AFileName, AOptions);
  } catch (const std::exception& E) {
    CloseFile();
    FreeOptionState();
    SetLastErrMsg(AV_LOG_ERROR, E.what());
  } catch (...) {
    CloseFile();
    FreeOptionState();
    SetLastErrMsg(AV_LOG_ERROR, "unknown exception while opening " + AFileName);
  }
  return false;
}

bool TCustomDecoder::DoLoadFile(const std::string& AFileName, const std::string& AOptions)
{
  CloseFile();
  // Options of an earlier, failed parse never carry over, and a failed load
  // leaves none behind.
  FreeOptionState();
  const auto Fail = [this] {
    CloseFile();
    FreeOptionState();
    return false;
  };
  if (!ParseOptions(AOptions))
    return Fail();

  const AVInputFormat* InputFormat = nullptr;
  if (FForcedFormat) {
    InputFormat = FindOwnDemuxer(FForcedFormat);
    if (!InputFormat)
      InputFormat = ff::av_find_input_format(FForcedFormat);
    if (!InputFormat) {
      SetLastErrMsgFmt(AV_LOG_ERROR, "Unknown input format: %s", FForcedFormat);
      return Fail();
    }
  }

  FFormatContext = ff::avformat_alloc_context();
  if (!FFormatContext) {
    FLastErrMsg = GetErrorText(AVERROR(ENOMEM));
    return Fail();
  }
  FOwnsInput = true;
  // The context keeps the library's class: the open sets the general options
  // on the context and the rest on the demuxer's private data, which carries
  // the own demuxer's private class. (Our own class would hide the general
  // options; the parser reaches own private options through it already.)
  FFormatContext->interrupt_callback.callback = InterruptCallback;
  FFormatContext->interrupt_callback.opaque = this;
  BeginBlockingOperation();

  const std::string Url = AnsiToUtf8Buf(AFileName);
  int Ret = ff::avformat_open_input(&FFormatContext, Url.c_str(), InputFormat, &FOptions.FormatOpts);
  if (Ret < 0) {
    // The library has freed the context already.
    FFormatContext = nullptr;
    FLastErrMsg = GetErrorTextPrefix(AFileName, Ret);
    return Fail();
  }

  const AVDictionaryEntry* Left = nullptr;
  while ((Left = ff::av_dict_iterate(FOptions.FormatOpts, Left)))
    LogWorker().LogFmt(this, llError, "Option %s not found, ignored.", Left->key);

  FFormatContext->flags |= AVFMT_FLAG_NONBLOCK;

  if (OnBeforeFindStreamInfo) {
    AVFormatContext* Context = FFormatContext;
    const std::function<void()> Event = [this, Context] { OnBeforeFindStreamInfo(this, Context); };
    if (TriggerEventInMainThread)
      RunInMainThread(Event);
    else
      Event();
  }

  TStreamOptions StreamOptions;
  StreamOptions.Count = FFormatContext->nb_streams;
  AVDictionary** Dicts = nullptr;
  Ret = SetupFindStreamInfoOpts(FFormatContext, FOptions.CodecOpts, &Dicts);
  StreamOptions.Dicts.reset(Dicts);
  if (Ret < 0) {
    FLastErrMsg = GetErrorText(Ret);
    return Fail();
  }

  BeginBlockingOperation();
  Ret = ff::avformat_find_stream_info(FFormatContext, StreamOptions.Dicts.get());
  if (Ret < 0) {
    FLastErrMsg = FormatText("%s: could not find codec parameters", AFileName.c_str());
    return Fail();
  }

  if (AVIOContext* Pb = FFormatContext->pb) {
    Pb->eof_reached = 0;
    Pb->error = 0;
  }
  UpdateStreamCounts();

  if (auto* Decoder = dynamic_cast<TZAVidivir*>(this)) {
    const int Flags = GetSwsFlags(&FOptions);
    if (Flags >= 0)
      Decoder->FormatConverter().SetScalerFlags(Flags);
  }
  return true;
}

void TCustomDecoder::CloseFile()
{
  if (FOwnsInput) {
    if (FFormatContext) {
      BeginBlockingOperation();
      ff::avformat_close_input(&FFormatContext);
    }
    FreeOptionState();
  }
  FFormatContext = nullptr;
  FOwnsInput = false;
  UpdateStreamCounts();
}

bool TCustomDecoder::ReloadFile()
{
  if (!FFormatContext || !FOwnsInput)
    return false;
  const std::string Name = GetFileName();
  const std::string Options = LastOptions;
  return LoadFile(Name, Options);
}

void TCustomDecoder::AttachFormatContext(AVFormatContext* AContext)
{
  if (AContext == FFormatContext)
    return;
  FFLoader().CheckLoaded(DecoderLibs);
  CloseFile();
  FFormatContext = AContext;
  FOwnsInput = false;
  UpdateStreamCounts();
}

void TCustomDecoder::UpdateStreamCounts()
{
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  AVFormatContext* C = FFormatContext;
  if (!C)
    return;

  if (C->iformat && (C->iformat->flags & AVFMT_NOFILE)) {
    FFileSize = 0;
  } else {
    FFileSize = C->pb ? ff::avio_size(C->pb) : 0;
    if (FFileSize < 0)
      FFileSize = 0;
    const std::string Url = Utf8ToAnsiStr(C->url);
    if (FFileSize == 0 && !Url.empty() && FileExists(Url))
      FFileSize = std::max<int64_t>(GetFileSizeByName(Url), 0);
  }

  FStreamCount = static_cast<int>(C->nb_streams);
  FProgramCount = static_cast<int>(C->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int I = 0; I < FStreamCount; ++I) {
    switch (C->streams[I]->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      if (FVideoStreamCount++ == 0)
        FFirstVideoStreamIndex = I;
      break;
    case AVMEDIA_TYPE_AUDIO:
      if (FAudioStreamCount++ == 0)
        FFirstAudioStreamIndex = I;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      if (FSubtitleStreamCount++ == 0)
        FFirstSubtitleStreamIndex = I;
      break;
    default:
      break;
    }
  }
}

bool TCustomDecoder::GetFileStreamInfo(TFileStreamInfo& AInfo)
{
  AInfo = TFileStreamInfo();
  AVFormatContext* C = FFormatContext;
  if (!C) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  AInfo.StartTime = C->start_time;
  AInfo.Duration = C->duration == AV_NOPTS_VALUE ? -1 : C->duration;
  AInfo.BitRate = static_cast<int32_t>(C->bit_rate);
  AInfo.Year = MetadataInt(DictGetStr(C->metadata, "year", false, ""));
  AInfo.Track = MetadataInt(DictGetStr(C->metadata, "track", false, ""));
  AInfo.Title = DictGetStr(C->metadata, "title", DecodeMetadataUtf8, "");
  AInfo.Author = DictGetStr(C->metadata, "author", DecodeMetadataUtf8, "");
  AInfo.Copyright = DictGetStr(C->metadata, "copyright", DecodeMetadataUtf8, "");
  AInfo.Comment = DictGetStr(C->metadata, "comment", DecodeMetadataUtf8, "");
  AInfo.Album = DictGetStr(C->metadata, "album", DecodeMetadataUtf8, "");
  AInfo.Genre = DictGetStr(C->metadata, "genre", DecodeMetadataUtf8, "");
  return true;
}

AVStream* TCustomDecoder::SelectStream(int AStreamIndex, AVMediaType AType)
{
  const bool Video = AType == AVMEDIA_TYPE_VIDEO;
  if (!FFormatContext) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return nullptr;
  }
  if (AStreamIndex < 0) {
    AStreamIndex = Video ? FFirstVideoStreamIndex : FFirstAudioStreamIndex;
    if (AStreamIndex < 0) {
      SetLastErrMsg(AV_LOG_ERROR, Video ? "no video stream." : "no audio stream.");
      return nullptr;
    }
  }
  if (AStreamIndex >= FStreamCount) {
    SetLastErrMsgFmt(AV_LOG_ERROR, "stream index #%d is invalid.", AStreamIndex);
    return nullptr;
  }
  AVStream* St = FFormatContext->streams[AStreamIndex];
  if (St->codecpar->codec_type != AType) {
    SetLastErrMsgFmt(AV_LOG_ERROR, Video ? "stream #%d is not video stream." : "stream #%d is not audio stream.",
                     AStreamIndex);
    return nullptr;
  }
  return St;
}

bool TCustomDecoder::GetAudioStreamInfo(int AStreamIndex, TAudioStreamInfo& AInfo)
{
  AInfo = TAudioStreamInfo();
  AVStream* St = SelectStream(AStreamIndex, AVMEDIA_TYPE_AUDIO);
  if (!St)
    return false;
  FillCommonInfo(St, CodecLongNames, AInfo);
  const AVCodecParameters* Par = St->codecpar;
  AInfo.Channels = Par->ch_layout.nb_channels;
  AInfo.SampleRate = Par->sample_rate;
  AInfo.SampleFormat = Par->format;
  return true;
}

bool TCustomDecoder::GetVideoStreamInfo(int AStreamIndex, TVideoStreamInfo& AInfo)
{
  AInfo = TVideoStreamInfo();
  AVStream* St = SelectStream(AStreamIndex, AVMEDIA_TYPE_VIDEO);
  if (!St)
    return false;
  FillCommonInfo(St, CodecLongNames, AInfo);
  const AVCodecParameters* Par = St->codecpar;
  AInfo.Height = Par->height;
  AInfo.Width = Par->width;
  const AVRational Sar = St->sample_aspect_ratio.num ? St->sample_aspect_ratio : Par->sample_aspect_ratio;
  // An unknown or invalid ratio stays unknown instead of reading as 0 (or
  // dividing by zero).
  if (UsableRatio(Sar)) {
    AInfo.SAR = Sar;
    AInfo.SampleAspectRatio = static_cast<float>(av_q2d(Sar));
    if (AInfo.Width > 0 && AInfo.Height > 0) {
      ff::av_reduce(&AInfo.DAR.num, &AInfo.DAR.den, static_cast<int64_t>(Sar.num) * AInfo.Width,
                    static_cast<int64_t>(Sar.den) * AInfo.Height, 1048576);
      AInfo.DisplayAspectRatio = static_cast<float>(av_q2d(AInfo.DAR));
    }
  }
  AInfo.PixelFormat = Par->format;
  const AVRational Rate = ff::av_guess_frame_rate(FFormatContext, St, nullptr);
  if (UsableRatio(Rate))
    AInfo.FrameRate = Rate;
  AInfo.Rotation = GetStreamRotation(St);
  return true;
}

std::string TCustomDecoder::GetFileName()
{
  if (!FFormatContext) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return {};
  }
  return Utf8ToAnsiStr(FFormatContext->url);
}

void TCustomDecoder::GetFormatName(std::string& AName)
{
  AName.clear();
  if (!FFormatContext) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return;
  }
  if (FFormatContext->iformat && FFormatContext->iformat->name)
    AName = FFormatContext->iformat->name;
}

bool TCustomDecoder::IsVideoStream(int AIndex)
{
  if (!FFormatContext) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  if (AIndex < 0 || AIndex >= FStreamCount) {
    SetLastErrMsgFmt(AV_LOG_ERROR, "stream index #%d is invalid.", AIndex);
    return false;
  }
  return FFormatContext->streams[AIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

void TCustomDecoder::ShowDecoderHelp(TObject* Owner, const char* /*Topic*/, const char* /*Param*/)
{
  // Through the library's logger, where the help option collects its text.
  const std::vector<std::string> Banner = BannerLines(false);
  if (!Banner.empty())
    AVLogText(nullptr, AV_LOG_INFO, Banner.front() + "\n");
  AVLogText(nullptr, AV_LOG_INFO, "usage: ZAVidivir.LoadFile(input_file, [options])\n\n");
  if (const auto* Self = dynamic_cast<const TCustomDecoder*>(Owner)) {
    ShowOptionsHelp(Self->OptionTable(), "Main options:", 0, OPT_EXPERT);
    ShowOptionsHelp(Self->OptionTable(), "Advanced options:", OPT_EXPERT, 0);
  }
  AVLogText(nullptr, AV_LOG_INFO, "\n");
  ShowClassHelp(ff::avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  ShowClassHelp(ff::avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  ShowClassHelp(ff::avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

// ---------------------------------------------------------------------------
// TZAVidivir

TZAVidivir::TZAVidivir(TComponent* AOwner) : TCustomDecoder(AOwner)
{
  TCmdOption Rotate;
  Rotate.Name = "autorotate";
  Rotate.Kind = okBool;
  Rotate.Dst = &FAutoRotate;
  Rotate.Help = "automatically rotate video";
  AddOptionRow(Rotate);
}

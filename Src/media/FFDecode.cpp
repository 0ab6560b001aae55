/*
 * Opens media files through FFmpeg, describes their streams and metadata, and decodes pictures and
 * sound step by step. The base class owns or borrows a format context: loading parses options,
 * opens the input and probes it, and closing undoes that. The derived class selects a stream,
 * opens its codec on demand and runs one loop that feeds packets until a picture or an audio block
 * is ready. Blocking library calls poll a callback that shares an atomic start time with the
 * cancel function. Once the end is reached, decoding is refused until a seek or a new load clears
 * the end flags.
 */
#include "FFDecode.h"

#include "FFApi.h"
#include "FFHolders.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "MyUtils.h"
#include "OptCommon.h"

extern "C" {
#include <libavutil/replaygain.h>
}

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// "." as the decimal separator for the calling thread, whatever the process
// locale: filter arguments and information texts are parsed and compared.
class TCNumericScope {
public:
  TCNumericScope()
  {
    // Created once, on first use, and kept until the process ends. uselocale switches the calling
    // thread alone, where setlocale would change the number format of the other threads too. If
    // newlocale fails, the scope does nothing.
    static const locale_t CLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (CLocale)
      FOld = uselocale(CLocale);
  }
  ~TCNumericScope()
  {
    // FOld is null only if nothing was switched. Scopes may nest, as when GetFileInfoText holds
    // one while CFormat opens another; each puts back what it found, so they must end in reverse
    // order and on the thread that opened them.
    if (FOld)
      uselocale(FOld);
  }
  TCNumericScope(const TCNumericScope&) = delete;
  TCNumericScope& operator=(const TCNumericScope&) = delete;

private:
  locale_t FOld = static_cast<locale_t>(nullptr);
};

// The attribute has the compiler check the arguments against the format text, as it does for
// printf: the format is the first parameter and the values begin at the second.
std::string CFormat(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string CFormat(const char* Fmt, ...)
{
  TCNumericScope Scope;
  va_list Args;
  va_start(Args, Fmt);
  std::string Text = FormatTextV(Fmt, Args);
  va_end(Args);
  return Text;
}

// A metadata text as a whole integer (leading blanks allowed); 0 otherwise.
int32_t MetadataInt(const std::string& Text)
{
  const char* First = Text.data();
  const char* Last = First + Text.size();
  while (First < Last && std::isspace(static_cast<unsigned char>(*First)))
    ++First;
  // std::from_chars accepts a minus sign but no plus sign and no leading blanks, so both are
  // skipped by hand. " +7" gives 7.
  if (First < Last && *First == '+')
    ++First;
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(First, Last, Value);
  // The number must reach the end of the text: "5" gives 5, while "3/12" stops at the slash and
  // gives 0. An empty text and a value beyond 32 bits give 0 as well, so a caller cannot tell
  // these from a real zero.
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
    // Each Entry takes over one dictionary and frees it at the end of its pass through the loop.
    // The array itself goes afterwards, because the Dicts member is destroyed after this body has
    // run.
    if (Dicts)
      for (unsigned I = 0; I < Count; ++I)
        TDictionary Entry(Dicts.get()[I]);
  }
};

// Both parts must be positive. 0/1 and 0/0, which the library uses for unknown, are refused, so an
// accepted ratio can be divided either way round.
bool UsableRatio(AVRational R) { return R.num > 0 && R.den > 0; }

// Fills the fields that the audio and the video record have in common; a template, since the two
// are separate types with the same field names. The callers reset the record first, so a start or
// duration the stream does not state leaves the converted field at its default.
template <class TInfo> void FillCommonInfo(AVStream* St, bool LongNames, TInfo& AInfo)
{
  AInfo.Language = DictGetStr(St->metadata, "language", false, "");
  AInfo.CodecName = GetCodecNameText(St->codecpar, false, LongNames);
  // A broken time base is repaired in the stream itself, so that every later
  // rescaling of its timestamps is defined.
  if (St->time_base.den == 0)
    St->time_base.den = St->time_base.num ? St->time_base.num : 1;
  // StartPTS and DurationPTS stay in the stream's own time base and may be AV_NOPTS_VALUE, while
  // StartTime and Duration are in microseconds. In a time base of 1/90000 a start of 180000
  // becomes 2000000.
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
  // The table holds the address of the member, and the parser stores its own allocated text there.
  // FreeOptionState finds the text again through the same row, so a string option needs no freeing
  // code of its own.
  Forced.Dst = &FForcedFormat;
  Forced.Help = "force format";
  Forced.ArgName = "fmt";
  FOptionTable.push_back(Forced);
  // The row without a name ends the table for the parser, which gets a bare pointer and no length.
  // It must stay the last one.
  FOptionTable.push_back(TCmdOption()); // end row
  UpdateStreamCounts();
}

TCustomDecoder::~TCustomDecoder()
{
  // The derived part of the object is gone by now, so this closes what the base holds; TZAVidivir
  // closes its own part in its own destructor before.
  TCustomDecoder::CloseFile();
  // CloseFile frees the options only for an input this object owns. Options parsed while an
  // attached context was in use, or without a file, are freed here.
  FreeOptionState();
}

// Inserts in front of the end row. The base constructor must have pushed that row already, or
// end() - 1 would lie outside the table; derived constructors run after it and may call this.
void TCustomDecoder::AddOptionRow(const TCmdOption& Row) { FOptionTable.insert(FOptionTable.end() - 1, Row); }

// Keeps the text for the caller and logs it under the level translated from FFmpeg's scale. The
// level does not matter for keeping it: a mere notice, such as the end of the stream, replaces an
// earlier error too.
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
  // Restarts the time-out clock ahead of a library call that may block. FReadStartTime has three
  // kinds of value: 0 after a cancel, INT64_MAX after LoadFile has begun but no blocking call has,
  // and otherwise the start in microseconds.
  const int64_t Now = ff::av_gettime_relative();
  // A plain store could overwrite a cancel that arrives from another thread between the check and
  // the store. The exchange succeeds only while the value is still the one read; on failure
  // Current is loaded again, and the loop ends if it has become 0.
  int64_t Current = FReadStartTime.load();
  // A cancel (0) stays until the next LoadFile.
  while (Current != 0 && !FReadStartTime.compare_exchange_weak(Current, Now)) {
  }
}

// Only stores an atomic value, so it may be called while another thread is inside a blocking read.
// That read ends when the library next polls InterruptCallback. Later seeks and reads of the same
// file are interrupted too.
void TCustomDecoder::CancelRead() { FReadStartTime.store(0); }

// FFmpeg polls this during blocking input and output, on the thread doing the work; a result other
// than 0 aborts the call. Opaque is the decoder set in DoLoadFile, which therefore has to live as
// long as the context.
int TCustomDecoder::InterruptCallback(void* Opaque)
{
  auto* Self = static_cast<TCustomDecoder*>(Opaque);
  const int64_t Start = Self->FReadStartTime.load();
  const std::atomic<bool>* Stop = Self->FStopFlag.load();
  // A cancel works with or without a time-out.
  if (Start == 0 || (Stop && Stop->load())) {
    LogWorker().Log(Self, llInfo, "connecting/reading canceled");
    return 1;
  }
  // Without a started operation there is nothing to measure, and a time-out of 0 or less means
  // waiting without limit.
  if (Start == INT64_MAX || Self->ReadTimeout() <= 0)
    return 0;
  // The time-out is in milliseconds and the clock in microseconds: 5000 becomes 5000000. The cast
  // comes before the multiplication because from about 36 minutes on the product no longer fits 32
  // bits.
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
      // For rows with one of the two flags Dst is not read as the address of a single text
      // pointer, so they are left out above. av_freep also sets the pointer to null, which makes a
      // second call harmless and turns a forced format off.
      char*& Text = *static_cast<char**>(Row.Dst);
      if (Text)
        ff::av_freep(&Text);
    }
  FreeCmdDicts(&FOptions);
}

bool TCustomDecoder::ParseOptions(const std::string& AOptions)
{
  // Without options there is nothing to parse, and the existing option state is left as it is;
  // DoLoadFile has cleared it before it calls here.
  if (AOptions.empty()) {
    LastOptions = AOptions;
    return true;
  }
  LogWorker().Log(this, llInfo, "ParseOptions: " + AOptions);
  ArgvBlock.Reset();
  // The command line is split into an argument array that is handed to the callback. A lambda
  // without captures converts to a plain function pointer, so this object travels separately as
  // the Owner argument.
  const int Ret = RunWithCommandLine(
      AOptions, ArgvBlock,
      [](void* Owner, int ArgCount, char** Args) {
        return static_cast<TCustomDecoder*>(Owner)->ParseCallback(ArgCount, Args);
      },
      this);
  LogWorker().FlushRepeated();
  if (Ret < 0)
    return false;
  // Remembered after a successful parse only, so that ReloadFile repeats options that were
  // accepted once.
  LastOptions = AOptions;
  return true;
}

int TCustomDecoder::ParseCallback(int ArgCount, char** Args)
{
  std::string Msg;
  FLastErrMsg.clear();
  int Ret = 0;
  // No exception derived from std::exception passes this function; it becomes a result of -1 and a
  // text in FLastErrMsg.
  try {
    {
      // The log options are applied in a first pass over the arguments, so that messages of the
      // real parse below already follow them. The two calls after it copy the library's resulting
      // flags and level to the log worker.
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
  // Messages stored while parsing are kept; the final one goes below them on a line of its own.
  if (!Msg.empty())
    FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + Msg;
  return Ret;
}

bool TCustomDecoder::LoadFile(const std::string& AFileName, const std::string& AOptions)
{
  // Stands outside the try block, so an exception from this check reaches the caller instead of
  // becoming a plain false.
  FFLoader().CheckLoaded(DecoderLibs);
  // A cancel lasts until here; one issued from now on (even while the
  // options are parsed) stays in force for this load.
  FReadStartTime.store(INT64_MAX);
  try {
    return DoLoadFile(AFileName, AOptions);
  } catch (const std::exception& E) {
    // Parts of the file may be open when the exception arrives. They are released first, so that a
    // failed load leaves the same state as a closed decoder, and the message is set last.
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
  // The way out of a failed step below. FLastErrMsg is set before it is called; afterwards neither
  // a context nor parsed options remain.
  const auto Fail = [this] {
    CloseFile();
    FreeOptionState();
    return false;
  };
  if (!ParseOptions(AOptions))
    return Fail();

  const AVInputFormat* InputFormat = nullptr;
  if (FForcedFormat) {
    // The program's own demuxers are asked first, so one of them wins over a library format of the
    // same name.
    InputFormat = FindOwnDemuxer(FForcedFormat);
    if (!InputFormat)
      InputFormat = ff::av_find_input_format(FForcedFormat);
    if (!InputFormat) {
      SetLastErrMsgFmt(AV_LOG_ERROR, "Unknown input format: %s", FForcedFormat);
      return Fail();
    }
  }

  // Allocated here rather than by avformat_open_input, because the interrupt callback has to be in
  // place before the open begins to block.
  FFormatContext = ff::avformat_alloc_context();
  if (!FFormatContext) {
    FLastErrMsg = GetErrorText(AVERROR(ENOMEM));
    return Fail();
  }
  // Set before the open, so that CloseFile, called by Fail, releases the context.
  FOwnsInput = true;
  // The context keeps the library's class: the open sets the general options
  // on the context and the rest on the demuxer's private data, which carries
  // the own demuxer's private class. (Our own class would hide the general
  // options; the parser reaches own private options through it already.)
  FFormatContext->interrupt_callback.callback = InterruptCallback;
  FFormatContext->interrupt_callback.opaque = this;
  BeginBlockingOperation();

  // FFmpeg takes its URLs in UTF-8, so the name is converted here; GetFileName converts it back.
  const std::string Url = AnsiToUtf8Buf(AFileName);
  int Ret = ff::avformat_open_input(&FFormatContext, Url.c_str(), InputFormat, &FOptions.FormatOpts);
  if (Ret < 0) {
    // The library has freed the context already.
    FFormatContext = nullptr;
    FLastErrMsg = GetErrorTextPrefix(AFileName, Ret);
    return Fail();
  }

  // avformat_open_input removes the options it has used from the dictionary. What is left matched
  // nothing and is reported, but the load goes on.
  const AVDictionaryEntry* Left = nullptr;
  while ((Left = ff::av_dict_iterate(FOptions.FormatOpts, Left)))
    LogWorker().LogFmt(this, llError, "Option %s not found, ignored.", Left->key);

  // From here on a read may answer EAGAIN instead of waiting; ReadAndDecode reports that as no
  // data for now and not as the end.
  FFormatContext->flags |= AVFMT_FLAG_NONBLOCK;

  if (OnBeforeFindStreamInfo) {
    AVFormatContext* Context = FFormatContext;
    // The handler runs before the streams are counted below, so changes it makes to the context
    // are still taken into account. The lambda keeps its own copy of the context pointer.
    const std::function<void()> Event = [this, Context] { OnBeforeFindStreamInfo(this, Context); };
    if (TriggerEventInMainThread)
      RunInMainThread(Event);
    else
      Event();
  }

  TStreamOptions StreamOptions;
  // Counted before the probe, which can discover more streams. The array made below has entries
  // for the streams known at this point only.
  StreamOptions.Count = FFormatContext->nb_streams;
  AVDictionary** Dicts = nullptr;
  Ret = SetupFindStreamInfoOpts(FFormatContext, FOptions.CodecOpts, &Dicts);
  // Handed to the holder before the result is looked at, so the array is released on the failing
  // path too.
  StreamOptions.Dicts.reset(Dicts);
  if (Ret < 0) {
    FLastErrMsg = GetErrorText(Ret);
    return Fail();
  }

  // The clock starts anew, so the probe gets the full time-out however long the open took.
  BeginBlockingOperation();
  Ret = ff::avformat_find_stream_info(FFormatContext, StreamOptions.Dicts.get());
  if (Ret < 0) {
    FLastErrMsg = FormatText("%s: could not find codec parameters", AFileName.c_str());
    return Fail();
  }

  // Probing a short file can read to its end. The marks are cleared because ReadAndDecode consults
  // the same fields to tell the end of a file from a failed read.
  if (AVIOContext* Pb = FFormatContext->pb) {
    Pb->eof_reached = 0;
    Pb->error = 0;
  }
  // Repeated after the probe, since some formats reveal their streams only while being read.
  UpdateStreamCounts();

  // The base class has no converter of its own, so the scaler option is passed on only if this
  // object is the decoding class. A negative result leaves the converter's setting alone.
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
      // Closing a network input can block as well, so it gets a fresh time-out. After a cancel the
      // value stays 0 and the close is interrupted at once.
      BeginBlockingOperation();
      ff::avformat_close_input(&FFormatContext);
    }
    FreeOptionState();
  }
  // An attached context belongs to the caller: it is forgotten here and not freed. For an owned
  // one avformat_close_input has set the pointer to null already.
  FFormatContext = nullptr;
  FOwnsInput = false;
  UpdateStreamCounts();
}

bool TCustomDecoder::ReloadFile()
{
  if (!FFormatContext || !FOwnsInput)
    return false;
  // Both texts are copied, because LoadFile takes references while closing the file that the name
  // comes from and assigning LastOptions.
  const std::string Name = GetFileName();
  const std::string Options = LastOptions;
  return LoadFile(Name, Options);
}

void TCustomDecoder::AttachFormatContext(AVFormatContext* AContext)
{
  // Attaching the context already in use changes nothing, not even its ownership; otherwise an
  // owned input would be closed and then kept as a dangling pointer.
  if (AContext == FFormatContext)
    return;
  FFLoader().CheckLoaded(DecoderLibs);
  CloseFile();
  FFormatContext = AContext;
  // The caller keeps ownership and must keep the context alive until it is replaced or closed
  // here. Attaching null detaches the present one.
  FOwnsInput = false;
  UpdateStreamCounts();
}

void TCustomDecoder::UpdateStreamCounts()
{
  // -1 stands for no file, as opposed to 0 for a file without such streams. Everything is set
  // first, so the early return leaves no count of the previous file.
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  AVFormatContext* C = FFormatContext;
  if (!C)
    return;

  // Such a demuxer, a capture device for instance, has no byte stream to measure.
  if (C->iformat && (C->iformat->flags & AVFMT_NOFILE)) {
    FFileSize = 0;
  } else {
    FFileSize = C->pb ? ff::avio_size(C->pb) : 0;
    if (FFileSize < 0)
      FFileSize = 0;
    // If the input cannot tell its size, or the demuxer has no I/O context here, the size of a
    // local file of that name is used. Failures end up as 0, so a loaded file does not show the -1
    // of an unloaded one.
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
      // The count is compared before it is raised, so the index is stored at the first stream of
      // its kind alone.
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
  // Cleared first, so a failure leaves no values of an earlier file in the caller's record.
  AInfo = TFileStreamInfo();
  AVFormatContext* C = FFormatContext;
  if (!C) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  AInfo.StartTime = C->start_time;
  // An unknown duration reads as -1, while an unknown start time is passed on as AV_NOPTS_VALUE.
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

// The common check behind the stream queries and the decoder's stream selection. A negative index
// asks for the first stream of the wanted kind. The result belongs to the context, and null means
// that the reason is in the last error text.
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
  // FStreamCount was taken at the load, so a stream that the demuxer adds later while reading is
  // refused here.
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
  // The container's pixel shape takes precedence over the codec's, unless its numerator is 0 for
  // unknown.
  const AVRational Sar = St->sample_aspect_ratio.num ? St->sample_aspect_ratio : Par->sample_aspect_ratio;
  // An unknown or invalid ratio stays unknown instead of reading as 0 (or
  // dividing by zero).
  if (UsableRatio(Sar)) {
    AInfo.SAR = Sar;
    AInfo.SampleAspectRatio = static_cast<float>(av_q2d(Sar));
    if (AInfo.Width > 0 && AInfo.Height > 0) {
      // Display shape is pixel shape times picture size: 720x576 with pixels of 16:15 gives
      // 11520:8640, reduced to 4:3. The products are formed in 64 bits, because large pictures
      // with large ratio terms exceed 32.
      ff::av_reduce(&AInfo.DAR.num, &AInfo.DAR.den, static_cast<int64_t>(Sar.num) * AInfo.Width,
                    static_cast<int64_t>(Sar.den) * AInfo.Height, 1048576);
      AInfo.DisplayAspectRatio = static_cast<float>(av_q2d(AInfo.DAR));
    }
  }
  AInfo.PixelFormat = Par->format;
  // The library weighs the container's rates against the codec's. If nothing usable comes out, the
  // record keeps its default rate.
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

// Here a negative index is an error and not a request for the first stream, unlike in
// SelectStream.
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
  // The function is static and gets its table through the owner; without a decoder as owner the
  // option lists are left out. The table is printed twice, first without the rows marked
  // OPT_EXPERT and then with those alone.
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
// File information text

namespace {

// "[-]s.uuuuuu" of a time in time base B.
std::string StartText(int64_t T, AVRational B)
{
  if (B.num != 1 || B.den != 1000000)
    T = ff::av_rescale_q(T, B, MicroSecondTimeBase);
  // The magnitude is taken in unsigned arithmetic, since negating the smallest 64-bit value as
  // signed would overflow. The sign is printed separately because the whole seconds may be 0:
  // -500000 gives "-0.500000".
  const uint64_t Abs = T < 0 ? 0 - static_cast<uint64_t>(T) : static_cast<uint64_t>(T);
  return CFormat("%s%" PRIu64 ".%06" PRIu64, T < 0 ? "-" : "", Abs / 1000000, Abs % 1000000);
}

std::string RateText(double D, const char* Unit)
{
  // The rate in hundredths decides how many digits are shown: 29.97 gives 2997 and prints "29.97",
  // 25 gives 2500 and prints "25", and 90000 gives 9000000, a multiple of 100000, and prints
  // "90k". Rates that round to 0 get four decimals.
  const int64_t V = std::llround(D * 100);
  if (V == 0)
    return CFormat("%1.4f %s", D, Unit);
  if (V % 100)
    return CFormat("%3.2f %s", D, Unit);
  if (V % (100 * 1000))
    return CFormat("%1.0f %s", D, Unit);
  return CFormat("%1.0fk %s", D / 1000, Unit);
}

uint32_t ReadU32(const uint8_t* P) { return static_cast<uint32_t>(ReadUnalignedInt(P)); }

std::string ParamChangeText(const AVPacketSideData& S)
{
  if (S.size < 4)
    return "unknown param";
  const uint8_t* P = S.data;
  // The block begins with four bytes of flags, and the fields they announce follow in fixed order
  // without gaps. Left counts the bytes not yet read; with both flags set, the block needs 4 + 4 +
  // 8 = 16 bytes. A block that ends too early drops the text gathered so far.
  size_t Left = S.size - 4;
  const uint32_t Flags = ReadU32(P);
  P += 4;
  std::string Text;
  if (Flags & AV_SIDE_DATA_PARAM_CHANGE_SAMPLE_RATE) {
    if (Left < 4)
      return "unknown param";
    Text += CFormat("sample_rate %" PRIu32 ", ", ReadU32(P));
    P += 4;
    Left -= 4;
  }
  if (Flags & AV_SIDE_DATA_PARAM_CHANGE_DIMENSIONS) {
    if (Left < 8)
      return "unknown param";
    Text += CFormat("width %" PRIu32 " height %" PRIu32, ReadU32(P), ReadU32(P + 4));
  }
  return Text;
}

std::string ReplayGainText(const AVPacketSideData& S)
{
  if (S.size < sizeof(AVReplayGain))
    return "invalid data";
  AVReplayGain G;
  // Copied out, because the side data need not be aligned for the structure.
  std::memcpy(&G, S.data, sizeof G);
  // Gains are stored in steps of 1/100000, so -650000 prints as -6.500000; the smallest 32-bit
  // value marks a gain that is not known.
  auto Gain = [](const char* Name, int32_t V) {
    return std::string(Name) + " - " + (V == INT32_MIN ? std::string("unknown") : CFormat("%f", V / 100000.0)) + ", ";
  };
  auto Peak = [](const char* Name, uint32_t V) {
    return std::string(Name) + " - " + (V == 0 ? std::string("unknown") : CFormat("%f", V / 4294967295.0)) + ", ";
  };
  return Gain("track gain", G.track_gain) + Peak("track peak", G.track_peak) + Gain("album gain", G.album_gain) +
         Peak("album peak", G.album_peak);
}

const char* AudioServiceTypeName(int Type)
{
  // In the order of AVAudioServiceType, whose values serve as the index. The bound 9 below has to
  // follow the length of this table.
  static const char* const Names[] = {"main",     "effects",    "visually impaired", "hearing impaired", "dialogue",
                                      "commentary", "emergency", "voice over",        "karaoke"};
  return Type >= 0 && Type < 9 ? Names[Type] : "unknown";
}

// One side-data entry of a stream; every block is checked for the size of
// what is read from it.
std::string SideDataText(const AVPacketSideData& S, const AVStream* St)
{
  static const std::string Invalid = "invalid data";
  switch (S.type) {
  case AV_PKT_DATA_PALETTE:
    return "palette";
  case AV_PKT_DATA_NEW_EXTRADATA:
    return "new extradata";
  case AV_PKT_DATA_PARAM_CHANGE:
    return "paramchange: " + ParamChangeText(S);
  case AV_PKT_DATA_H263_MB_INFO:
    return "H.263 macroblock info";
  case AV_PKT_DATA_REPLAYGAIN:
    return "replaygain: " + ReplayGainText(S);
  case AV_PKT_DATA_DISPLAYMATRIX:
    // The matrix is three by three 32-bit numbers, thus 36 bytes.
    if (S.size < 9 * sizeof(int32_t))
      return "displaymatrix: " + Invalid;
    return CFormat("displaymatrix: rotation of %.2f degrees",
                   ff::av_display_rotation_get(reinterpret_cast<const int32_t*>(S.data)));
  case AV_PKT_DATA_STEREO3D: {
    if (S.size < 12)
      return "stereo3d: " + Invalid;
    // Read by offset, the type first and the flags after it, and independent of the structure's
    // size in the bound library.
    int32_t Type, Flags;
    std::memcpy(&Type, S.data, sizeof Type);
    std::memcpy(&Flags, S.data + 4, sizeof Flags);
    const char* Name = ff::av_stereo3d_type_name(static_cast<unsigned>(Type));
    return std::string("stereo3d: ") + (Name ? Name : "unknown") + (Flags & AV_STEREO3D_FLAG_INVERT ? " (inverted)" : "");
  }
  case AV_PKT_DATA_AUDIO_SERVICE_TYPE:
    if (S.size < 4)
      return "audio service type: " + Invalid;
    return std::string("audio service type: ") + AudioServiceTypeName(ReadUnalignedInt(S.data));
  case AV_PKT_DATA_QUALITY_STATS:
    if (S.size < 5)
      return "quality factor: " + Invalid;
    return CFormat("quality factor: %d, pict_type: %c", ReadUnalignedInt(S.data),
                   ff::av_get_picture_type_char(static_cast<AVPictureType>(S.data[4])));
  case AV_PKT_DATA_CPB_PROPERTIES: {
    // Four 64-bit numbers and the 64-bit delay behind them: 4 * 8 + 8 = 40 bytes. A delay with all
    // bits set means that none is given.
    if (S.size < 40)
      return "cpb: " + Invalid;
    int64_t V[4];
    uint64_t Delay;
    std::memcpy(V, S.data, sizeof V);
    std::memcpy(&Delay, S.data + 32, sizeof Delay);
    std::string Text = CFormat("cpb: bitrate max/min/avg: %" PRId64 "/%" PRId64 "/%" PRId64 " buffer size: %" PRId64 " ",
                               V[0], V[1], V[2], V[3]);
    return Text + (Delay == UINT64_MAX ? std::string("vbv_delay: N/A") : CFormat("vbv_delay: %" PRIu64, Delay));
  }
  case AV_PKT_DATA_MASTERING_DISPLAY_METADATA: {
    if (S.size < sizeof(AVMasteringDisplayMetadata))
      return "Mastering Display Metadata, " + Invalid;
    AVMasteringDisplayMetadata M;
    std::memcpy(&M, S.data, sizeof M);
    return CFormat("Mastering Display Metadata, has_primaries:%d has_luminance:%d r(%5.4f,%5.4f) g(%5.4f,%5.4f) "
                   "b(%5.4f %5.4f) wp(%5.4f, %5.4f) min_luminance=%f, max_luminance=%f",
                   M.has_primaries, M.has_luminance, av_q2d(M.display_primaries[0][0]),
                   av_q2d(M.display_primaries[0][1]), av_q2d(M.display_primaries[1][0]),
                   av_q2d(M.display_primaries[1][1]), av_q2d(M.display_primaries[2][0]),
                   av_q2d(M.display_primaries[2][1]), av_q2d(M.white_point[0]), av_q2d(M.white_point[1]),
                   av_q2d(M.min_luminance), av_q2d(M.max_luminance));
  }
  case AV_PKT_DATA_SPHERICAL: {
    if (S.size < std::max<size_t>(36, sizeof(AVSphericalMapping)))
      return "spherical: " + Invalid;
    AVSphericalMapping M;
    std::memcpy(&M, S.data, sizeof M);
    const char* Name = ff::av_spherical_projection_name(M.projection);
    // The angles are 16.16 fixed-point degrees: 5898240 / 65536 = 90.
    std::string Text = CFormat("spherical: %s (%f/%f/%f) ", Name ? Name : "unknown", M.yaw / 65536.0,
                               M.pitch / 65536.0, M.roll / 65536.0);
    if (M.projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE) {
      size_t L, T, R, B;
      // A tiled projection stores its margins as fractions of the whole sphere; the call turns
      // them into pixels with the coded picture size.
      ff::av_spherical_tile_bounds(&M, St->codecpar->width, St->codecpar->height, &L, &T, &R, &B);
      Text += CFormat("[%zu, %zu, %zu, %zu] ", L, T, R, B);
    } else if (M.projection == AV_SPHERICAL_CUBEMAP) {
      Text += CFormat("[pad %" PRIu32 "] ", M.padding);
    }
    return Text;
  }
  case AV_PKT_DATA_CONTENT_LIGHT_LEVEL: {
    if (S.size < 8)
      return "Content Light Level Metadata, " + Invalid;
    AVContentLightMetadata M;
    // Bounded by both sizes, so neither the structure is overrun nor the block read past its end.
    std::memcpy(&M, S.data, std::min(sizeof M, S.size));
    return CFormat("Content Light Level Metadata, MaxCLL=%u, MaxFALL=%u", M.MaxCLL, M.MaxFALL);
  }
  case AV_PKT_DATA_ICC_PROFILE:
    return "ICC Profile";
  case AV_PKT_DATA_DOVI_CONF: {
    if (S.size < 8)
      return "DOVI configuration record: " + Invalid;
    const uint8_t* P = S.data;
    return CFormat("DOVI configuration record: version: %d.%d, profile: %d, level: %d, rpu flag: %d, el flag: %d, "
                   "bl flag: %d, compatibility id: %d",
                   P[0], P[1], P[2], P[3], P[4], P[5], P[6], P[7]);
  }
  case AV_PKT_DATA_S12M_TIMECODE: {
    // The block is four 32-bit numbers, a count and room for three timecodes, so a count of 4 or
    // more cannot be right.
    if (S.size != 16 || ReadU32(S.data) >= 4)
      return "SMPTE ST 12-1:2014: " + Invalid;
    std::string Text = "SMPTE ST 12-1:2014: ";
    const uint32_t Count = ReadU32(S.data);
    for (uint32_t I = 0; I < Count; ++I) {
      char Buf[AV_TIMECODE_STR_SIZE];
      // I + 1 steps over the count: the first timecode starts at byte 4 and the third at byte 12.
      ff::av_timecode_make_smpte_tc_string2(Buf, St->avg_frame_rate, ReadU32(S.data + 4 * (I + 1)), 0, 0);
      Text += std::string(I ? ", " : "") + "timecode - " + Buf;
    }
    return Text;
  }
  default:
    return CFormat("unknown side data type %d (%zu bytes)", static_cast<int>(S.type), S.size);
  }
}

struct TDisposition {
  int Flag;
  const char* Text;
};
// A stream can have several of these flags; AddStreamLine appends the matching texts in this
// order, for example " (default) (forced)".
constexpr TDisposition Dispositions[] = {
    {AV_DISPOSITION_DEFAULT, " (default)"},
    {AV_DISPOSITION_DUB, " (dub)"},
    {AV_DISPOSITION_ORIGINAL, " (original)"},
    {AV_DISPOSITION_COMMENT, " (comment)"},
    {AV_DISPOSITION_LYRICS, " (lyrics)"},
    {AV_DISPOSITION_KARAOKE, " (karaoke)"},
    {AV_DISPOSITION_FORCED, " (forced)"},
    {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
    {AV_DISPOSITION_ATTACHED_PIC, " (attached pic)"},
    {AV_DISPOSITION_TIMED_THUMBNAILS, " (timed thumbnails)"},
    {AV_DISPOSITION_CAPTIONS, " (captions)"},
    {AV_DISPOSITION_DESCRIPTIONS, " (descriptions)"},
    {AV_DISPOSITION_METADATA, " (metadata)"},
    {AV_DISPOSITION_DEPENDENT, " (dependent)"},
    {AV_DISPOSITION_STILL_IMAGE, " (still image)"},
};

} // namespace

void TCustomDecoder::AddMetadataLines(std::vector<std::string>& Lines, const AVDictionary* Dict,
                                      const std::string& Prefix)
{
  if (!Dict)
    return;
  const int Count = ff::av_dict_count(Dict);
  // The language is printed in the stream's own line, so a dictionary with nothing else in it gets
  // no heading.
  if (Count == 0 || (Count == 1 && ff::av_dict_get(Dict, "language", nullptr, 0)))
    return;
  Lines.push_back(Prefix + "Metadata:");
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Dict, E))) {
    if (std::strcmp(E->key, "language") == 0)
      continue;
    std::string Line = CFormat("%s  %-16s: ", Prefix.c_str(), E->key);
    const char* P = E->value;
    while (*P) {
      // Values are cut at control characters, which would break the layout. A carriage return
      // becomes a blank, a line feed starts a further line with an empty key column, and the
      // others are dropped: "a\r\nb" gives "a " and below it "b".
      const size_t Len = std::strcspn(P, "\x08\x0a\x0b\x0c\x0d");
      const std::string Segment(P, Len);
      // The conversion works on one piece at a time, which is possible because the characters cut
      // at are single bytes that do not occur inside a longer UTF-8 sequence.
      Line += DecodeMetadataUtf8 ? Utf8ToLatin1Str(Segment.c_str()) : Segment;
      P += Len;
      if (*P == '\r')
        Line += ' ';
      if (*P == '\n') {
        Lines.push_back(Line);
        Line = CFormat("%s  %-16s: ", Prefix.c_str(), "");
      }
      if (*P)
        ++P;
    }
    Lines.push_back(Line);
  }
}

void TCustomDecoder::AddStreamLine(std::vector<std::string>& Lines, int Index)
{
  AVFormatContext* C = FFormatContext;
  const AVStream* St = C->streams[Index];
  char Description[256] = "";
  {
    // A temporary codec context, never opened, is what avcodec_string needs to describe the
    // parameters. It is freed at the end of this block; if it cannot be made, the stream is left
    // out of the text.
    TCodecContext Codec(ff::avcodec_alloc_context3(nullptr));
    if (!Codec || ff::avcodec_parameters_to_context(Codec.get(), St->codecpar) < 0)
      return;
    if (C->dump_separator)
      ff::av_opt_set(Codec.get(), "dump_separator", reinterpret_cast<const char*>(C->dump_separator), 0);
    ff::avcodec_string(Description, sizeof Description, Codec.get(), 0);
  }
  std::string Line = CFormat("  Stream #%d", Index);
  if (C->iformat && (C->iformat->flags & AVFMT_SHOW_IDS))
    Line += CFormat("[0x%x]", static_cast<unsigned>(St->id));
  if (const AVDictionaryEntry* Lang = ff::av_dict_get(St->metadata, "language", nullptr, 0))
    Line += CFormat("(%s)", Lang->value);
  Line += CFormat(", %d/%d", St->time_base.num, St->time_base.den);
  Line += ": ";
  Line += Description;

  const AVCodecParameters* Par = St->codecpar;
  // The description above contains the codec's own pixel shape. The container's is added only if
  // it is known and differs.
  if (St->sample_aspect_ratio.num && av_cmp_q(St->sample_aspect_ratio, Par->sample_aspect_ratio)) {
    AVRational Dar;
    ff::av_reduce(&Dar.num, &Dar.den, static_cast<int64_t>(Par->width) * St->sample_aspect_ratio.num,
                  static_cast<int64_t>(Par->height) * St->sample_aspect_ratio.den, 1024 * 1024);
    Line += CFormat(", SAR %d:%d DAR %d:%d", St->sample_aspect_ratio.num, St->sample_aspect_ratio.den, Dar.num,
                    Dar.den);
  }
  if (Par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const char* Separator = C->dump_separator ? reinterpret_cast<const char*>(C->dump_separator) : ", ";
    const struct {
      AVRational Rate;
      // The average rate, the library's guess at the base rate, and the inverse of the time base:
      // 1/90000 shows as "90k tbn". Rates with a zero in them are unknown and skipped, which also
      // avoids a division by zero.
      const char* Unit;
    } Rates[] = {{St->avg_frame_rate, "fps"}, {St->r_frame_rate, "tbr"}, {av_inv_q(St->time_base), "tbn"}};
    for (const auto& R : Rates)
      if (R.Rate.num && R.Rate.den)
        Line += Separator + RateText(av_q2d(R.Rate), R.Unit);
  }
  for (const TDisposition& D : Dispositions)
    if (St->disposition & D.Flag)
      Line += D.Text;
  if (St->start_time != AV_NOPTS_VALUE)
    Line += ", start: " + StartText(St->start_time, St->time_base);
  if (St->duration != AV_NOPTS_VALUE)
    Line += ", duration: " + TimestampToText(St->duration, St->time_base);
  Lines.push_back(Line);

  AddMetadataLines(Lines, St->metadata, "  ");
  if (Par->nb_coded_side_data > 0) {
    Lines.push_back("    Side data:");
    for (int I = 0; I < Par->nb_coded_side_data; ++I)
      Lines.push_back("      " + SideDataText(Par->coded_side_data[I], St));
  }
}

void TCustomDecoder::GetFileInfoText(std::string& AText)
{
  AText.clear();
  AVFormatContext* C = FFormatContext;
  if (!C) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return;
  }
  // The library's own texts (codec descriptions) are formatted here too.
  TCNumericScope Scope;
  std::vector<std::string> Lines;
  Lines.push_back("File Name: " + Utf8ToAnsiStr(C->url));
  Lines.push_back(std::string("Format Name: ") + (C->iformat && C->iformat->name ? C->iformat->name : ""));
  if (C->iformat && C->iformat->long_name)
    Lines.push_back(std::string("Format Long Name: ") + C->iformat->long_name);
  Lines.push_back("File Size: " + FormatByteSize(std::max<int64_t>(FFileSize, 0)));
  AddMetadataLines(Lines, C->metadata, "");

  std::string Line = "Duration: " + MicroSecondsToText(C->duration);
  if (C->start_time != AV_NOPTS_VALUE)
    Line += ", start: " + StartText(C->start_time, MicroSecondTimeBase);
  Line += ", bitrate: ";
  Line += C->bit_rate > 0 ? CFormat("%" PRId64 " kb/s", C->bit_rate / 1000) : std::string("N/A");
  Lines.push_back(Line);

  for (unsigned I = 0; I < C->nb_chapters; ++I) {
    const AVChapter* Ch = C->chapters[I];
    Lines.push_back(CFormat("Chapter #%u: start %.6f, end %.6f", I, Ch->start * av_q2d(Ch->time_base),
                            Ch->end * av_q2d(Ch->time_base)));
    AddMetadataLines(Lines, Ch->metadata, "  ");
  }

  // Marks the streams already printed under a program, so the last loop prints just the remaining
  // ones. In a file without programs that is the whole list.
  std::vector<bool> Shown(C->nb_streams, false);
  if (C->nb_programs) {
    unsigned Listed = 0;
    for (unsigned J = 0; J < C->nb_programs; ++J) {
      const AVProgram* P = C->programs[J];
      const AVDictionaryEntry* Name = ff::av_dict_get(P->metadata, "name", nullptr, 0);
      Lines.push_back(CFormat("Program %d %s", P->id, Name ? Name->value : ""));
      AddMetadataLines(Lines, P->metadata, "  ");
      for (unsigned K = 0; K < P->nb_stream_indexes; ++K) {
        const unsigned Index = P->stream_index[K];
        // A program table may name streams the context does not have; such an entry is passed over
        // before it can index the arrays.
        if (Index >= C->nb_streams)
          continue;
        AddStreamLine(Lines, static_cast<int>(Index));
        Shown[Index] = true;
      }
      Listed += P->nb_stream_indexes;
    }
    if (Listed < C->nb_streams)
      Lines.push_back("No Program");
  }
  for (unsigned I = 0; I < C->nb_streams; ++I)
    if (!Shown[I])
      AddStreamLine(Lines, static_cast<int>(I));

  for (const std::string& L : Lines)
    AText += L + "\r\n";
}

// ---------------------------------------------------------------------------
// TZAVidivir

namespace {

constexpr int64_t NoTimestamp = AV_NOPTS_VALUE;
// Consecutive receive errors tolerated while a decoder drains.
constexpr int MaxDrainErrors = 64;
// The longest search for the previous key frame when the component has no
// read time-out.
constexpr int64_t KeyFrameSearchUs = 30000000;
// Library seeks one search for the previous key frame may begin: every seek
// in a file without an index searches it by reading. A file with key frames
// needs a round or two of a few seeks each.
constexpr uint64_t KeyFrameSearchSeekCalls = 16;
// Steps of one frame duration before the steps double.
constexpr int64_t LinearKeyFrameSteps = 8;

// The pixel format the pictures are delivered in: the one asked for, else
// the stream's, else (a stream whose format the probe did not learn) the
// picture's own. A filter sink asked for "none" would have no format at all.
int TargetPixelFormat(int Requested, const AVStream* St, const AVFrame* Frame)
{
  if (Requested >= 0)
    return Requested;
  return St->codecpar->format >= 0 ? St->codecpar->format : Frame->format;
}

void ClearLayout(AVChannelLayout& L)
{
  // Only a custom order owns allocated memory; the other orders can simply be overwritten. The
  // slot is tested because the destructor comes here even if the libraries were not loaded.
  if (L.order == AV_CHANNEL_ORDER_CUSTOM && ff::av_channel_layout_uninit)
    ff::av_channel_layout_uninit(&L);
  L = AVChannelLayout{};
}

void DefaultLayout(AVChannelLayout& L, int Channels)
{
  // Without bound libraries the layout stays empty. ConvertAndAppend sets it again before use, so
  // an output format chosen before loading still takes effect.
  ClearLayout(L);
  if (ff::av_channel_layout_default)
    ff::av_channel_layout_default(&L, Channels);
}

const char* SampleFormatName(int Format)
{
  const char* Name = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Format));
  return Name ? Name : "none";
}

int BytesPerSample(int Format)
{
  // The constructor gets here through AudioReset, possibly before the libraries are bound; the
  // size is then 0.
  return ff::av_get_bytes_per_sample ? ff::av_get_bytes_per_sample(static_cast<AVSampleFormat>(Format)) : 0;
}

} // namespace

TZAVidivir::TZAVidivir(TComponent* AOwner) : TCustomDecoder(AOwner)
{
  TCmdOption Rotate;
  Rotate.Name = "autorotate";
  Rotate.Kind = okBool;
  Rotate.Dst = &FAutoRotate;
  Rotate.Help = "automatically rotate video";
  AddOptionRow(Rotate);
  AudioReset();
}

TZAVidivir::~TZAVidivir()
{
  // Runs while this class's codecs, graph and resampler still exist; the base destructor then
  // closes an input that is already closed, which does nothing.
  TZAVidivir::CloseFile();
  ClearLayout(FOutputLayout);
}

bool TZAVidivir::CheckOwnedInput()
{
  if (!FormatContext()) {
    SetLastErrMsg(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  // An attached context may be inspected but not read or moved by this object. Unlike a missing
  // file, which gives false, this case throws, so callers of the decode and seek functions must
  // expect an FFmpegException.
  if (!OwnsInput()) {
    static const char* const Text = "file cannot be seeked, handle is readonly.";
    SetLastErrMsg(AV_LOG_WARNING, Text);
    throw FFmpegException(Text);
  }
  return true;
}

bool TZAVidivir::IsImage2()
{
  const AVFormatContext* C = FormatContext();
  return C && C->iformat && C->iformat->name && ff::av_strcasecmp(C->iformat->name, "image2") == 0;
}

void TZAVidivir::ResetPicture()
{
  // The time of the picture being dropped lives on as the previous one. DecodePreviousKeyFrame and
  // DecodePreviousFrame fall back to it when no current picture exists, for example right after a
  // seek.
  if (FFramePTS != NoTimestamp)
    FPrevFramePTS = FFramePTS;
  FPixelFormat = FFrameWidth = FFrameHeight = -1;
  FKeyFrame = FInterlaced = FTopFieldFirst = false;
  FPictType = 0;
  FFramePTS = FPacketDTS = FPacketPTS = NoTimestamp;
  FPacketStreamIndex = -1;
  FPacketPos = -1;
  FPictureReady = false;
  if (FPictureFrame)
    ff::av_frame_unref(FPictureFrame.get());
  FBuiltFilters.clear();
  FFilterGraph.reset();
  // Both filter contexts belong to the graph just freed, so the pointers must go with it.
  FSourceContext = FSinkContext = nullptr;
  // Gives the filters another chance after a failure had switched them off.
  FFiltersFailed = false;
}

void TZAVidivir::ResetDrain()
{
  // FEndOfStream and FDraining are not touched here; Seek and CloseFile clear those themselves.
  FVideoFlushed = FVideoDrained = FAudioDrained = false;
  // A packet waiting for the decoder belongs to the old position or stream and must not be sent
  // after the change.
  if (FHasPending)
    ff::av_packet_unref(FPendingPacket.get());
  FHasPending = false;
}

void TZAVidivir::AudioReset()
{
  // Takes a snapshot of the output format for the block to come. With 2 bytes, 44100 Hz and 2
  // channels the byte rate is 176400.
  FAudioOutChannels = FOutputChannels;
  FAudioOutSampleRate = FOutputSampleRate;
  FAudioOutSampleFormat = FOutputSampleFormat;
  FAudioOutBytesPerSample = BytesPerSample(FOutputSampleFormat);
  FAudioOutBytesPerSecond = FAudioOutBytesPerSample * FOutputSampleRate * FOutputChannels;
  FAudioPTS = FAudioDuration = NoTimestamp;
  FAudioPacket = TPacketFacts();
  FAudioReady = false;
  // Clears the view of the block but keeps the storage for reuse. FAudioEndPTS is left alone on
  // purpose: DecodeAudioPacket resets first and still needs it to time the decoder's last samples.
  FAudioBuffer = nullptr;
  FAudioBufferSize = 0;
}

void TZAVidivir::CloseFile()
{
  FSeekStreamIndex = FVideoStreamIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEndOfStream = FDraining = false;
  ResetDrain();
  ResetPicture();
  // Must follow ResetPicture, which has just saved the old picture's time here; a new file must
  // not inherit it.
  FPrevFramePTS = NoTimestamp;
  AudioReset();
  FAudioEndPTS = NoTimestamp;
  FVideoCodecContext.reset();
  FVideoCodecStream = -1;
  FAudioCodecContext.reset();
  FAudioCodecStream = -1;
  FAudioStreamIndex = -1;
  ClearLayout(FSrcLayout);
  FSrcFormat = FSrcRate = FSrcStreamIndex = -1;
  FreeResampler();
  // Comes last, so the codecs and the resampler are released while the input still exists.
  TCustomDecoder::CloseFile();
}

void TZAVidivir::FreeResampler() { FResampler.reset(); }

int TZAVidivir::SelectVideoStream(int AIndex)
{
  if (!CheckOwnedInput())
    return -1;
  // A negative index means the stream in use; if there is none yet it is still -1, and
  // SelectStream then takes the first video stream.
  if (AIndex < 0)
    AIndex = FVideoStreamIndex;
  AVStream* St = SelectStream(AIndex, AVMEDIA_TYPE_VIDEO);
  if (!St)
    return -1;
  const int Index = St->index;
  // Decoding goes on where it was if the stream stays the same. A change drops the picture and the
  // packets held for the old stream; the codec is exchanged later, in OpenCodec.
  if (Index != FVideoStreamIndex) {
    ResetPicture();
    ResetDrain();
    FFrameRate = ff::av_guess_frame_rate(FormatContext(), St, nullptr);
  }
  // Later seeks work on the stream selected last and in its time base.
  FVideoStreamIndex = FSeekStreamIndex = Index;
  return Index;
}

int TZAVidivir::SelectAudioStream(int AIndex)
{
  if (!CheckOwnedInput())
    return -1;
  if (AIndex < 0)
    AIndex = FAudioStreamIndex;
  AVStream* St = SelectStream(AIndex, AVMEDIA_TYPE_AUDIO);
  if (!St)
    return -1;
  const int Index = St->index;
  // The resampler holds delayed samples and the end time belongs to the old stream, so neither may
  // carry over to the new one.
  if (Index != FAudioStreamIndex) {
    AudioReset();
    FreeResampler();
    FAudioEndPTS = NoTimestamp;
  }
  FAudioStreamIndex = FSeekStreamIndex = Index;
  return Index;
}

void TZAVidivir::SetOutputChannels(int Value)
{
  if (Value == FOutputChannels)
    return;
  FOutputChannels = Value;
  DefaultLayout(FOutputLayout, Value);
  // The present block no longer matches the format it would be described with, so it is dropped,
  // and the resampler is built anew for the next frame. Setting the value already in force keeps
  // both.
  AudioReset();
  FreeResampler();
}

void TZAVidivir::SetOutputSampleRate(int Value)
{
  if (Value == FOutputSampleRate)
    return;
  FOutputSampleRate = Value;
  AudioReset();
  FreeResampler();
}

void TZAVidivir::SetOutputSampleFormat(int Value)
{
  if (Value == FOutputSampleFormat)
    return;
  FOutputSampleFormat = Value;
  AudioReset();
  FreeResampler();
}

bool TZAVidivir::OpenVideoCodec(int Index) { return OpenCodec(Index, true, FVideoCodecContext, FVideoCodecStream); }

bool TZAVidivir::OpenAudioCodec(int Index) { return OpenCodec(Index, false, FAudioCodecContext, FAudioCodecStream); }

bool TZAVidivir::OpenCodec(int Index, bool Video, TCodecContext& Context, int& ContextStream)
{
  // The open decoder is kept between calls, since it holds reference pictures that the next
  // packets depend on.
  if (Context && ContextStream == Index)
    return true;
  AVFormatContext* C = FormatContext();
  AVStream* St = C->streams[Index];
  if (St->codecpar->codec_type != (Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO))
    throw std::logic_error("TZAVidivir: a decoder opened for a stream of another kind");

  // Built aside first: up to the reset below, a failure leaves the earlier decoder in place. After
  // it, a failure leaves none, and the next call tries again.
  TCodecContext New(ff::avcodec_alloc_context3(nullptr));
  if (!New) {
    SetLastErrMsg(AV_LOG_ERROR, "failed to alloc avcodec context.");
    return false;
  }
  if (ff::avcodec_parameters_to_context(New.get(), St->codecpar) < 0) {
    SetLastErrMsg(AV_LOG_ERROR, "failed to get avcodec context.");
    return false;
  }
  if (Video && (New->width == 0 || New->height == 0)) {
    SetLastErrMsg(AV_LOG_ERROR, "frame size of codec is invalid.");
    return false;
  }
  // Pictures come out in the order and with the delay of a single-threaded
  // decoder, which the timestamps of the pictures rely on.
  if (Video)
    New->thread_count = 1;
  // Tells the decoder the unit of the packets' timestamps.
  New->pkt_timebase = St->time_base;
  Context.reset();
  ContextStream = -1;

  const AVCodec* Codec = ff::avcodec_find_decoder(St->codecpar->codec_id);
  if (!Codec) {
    SetLastErrMsgFmt(AV_LOG_ERROR, "Unsupported codec (id=%d) for input file stream #%d", St->codecpar->codec_id, Index);
    return false;
  }
  TDictionary Options;
  // Picks the options that suit this codec and stream out of those parsed at the load. The result
  // is a dictionary of its own, so the parsed options remain available for other streams.
  int Ret = FilterCodecOptions(CodecOptions(), St->codecpar->codec_id, C, St, Codec, Options.Address());
  if (Ret < 0) {
    SetLastErrMsg(AV_LOG_ERROR, GetErrorText(Ret));
    return false;
  }
  Ret = ff::avcodec_open2(New.get(), Codec, Options.Address());
  if (Ret < 0) {
    SetLastErrMsgFmt(AV_LOG_ERROR, "Error while opening codec for input file stream #%d", Index);
    return false;
  }
  Context = std::move(New);
  ContextStream = Index;
  return true;
}

bool TZAVidivir::Seek(uint8_t ASeekFlags, int64_t ATimeStamp)
{
  if (!CheckOwnedInput())
    return false;
  if (IsImage2()) {
    SetLastErrMsg(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
    return false;
  }
  AVFormatContext* C = FormatContext();
  // An avio_seek by 0 from the current position moves nothing; it reports where the input stands.
  if (C->pb)
    LogWorker().LogFmt(this, llDebug, "%s.%s: current position %" PRId64 " bytes", ClassName().c_str(), "Seek()",
                       ff::avio_seek(C->pb, 0, SEEK_CUR));

  const int Flags = SeekFlagsToInt(ASeekFlags);
  int64_t Ts = ATimeStamp;
  // Half a frame before the start, so that the first picture is found even
  // when its timestamp is a little late.
  if (ATimeStamp == 0 && FFrameRate.den != 0 && FSeekStreamIndex >= 0 && IsVideoStream(FSeekStreamIndex))
    Ts = -(FrameDurationUs(FFrameRate) / 2);
  // A time in microseconds counts from the start of the file, so it is converted to the stream's
  // unit and moved by the stream's start: 2000000 with a time base of 1/90000 and a start of
  // 126000 gives 180000 + 126000 = 306000. Without a selected stream the unit stays microseconds.
  if (!(Flags & AVSEEK_FLAG_BYTE)) {
    int64_t Base = C->start_time;
    if (FSeekStreamIndex >= 0) {
      const AVStream* St = C->streams[FSeekStreamIndex];
      Ts = ff::av_rescale_q(Ts, MicroSecondTimeBase, St->time_base);
      Base = St->start_time;
    }
    if (Base != NoTimestamp)
      Ts += Base;
  }

  // The decoders must forget the pictures and samples of the old position. Flushing also ends
  // their drained state, so they accept packets again after the end of the stream was reached.
  for (TCodecContext* Context : {&FVideoCodecContext, &FAudioCodecContext})
    if (*Context)
      ff::avcodec_flush_buffers(Context->get());
  // The state is cleared before the seek is tried, so after a failed seek there is no current
  // picture either.
  FEndOfStream = FDraining = false;
  ResetDrain();
  ResetPicture();
  AudioReset();
  FAudioEndPTS = NoTimestamp;

  auto SeekOnce = [&](int64_t At) {
    BeginBlockingOperation();
    ++FSeekCalls;
    int R = ff::av_seek_frame(C, FSeekStreamIndex, At, Flags);
    if (R < 0) {
      BeginBlockingOperation();
      ++FSeekCalls;
      // The second try looks in the other direction. A forward seek beyond the last key frame, for
      // example, then finds the one before it.
      R = ff::av_seek_frame(C, FSeekStreamIndex, At, Flags ^ AVSEEK_FLAG_BACKWARD);
    }
    return R;
  };
  int Ret;
  // A backward seek in time must give the decoder a key frame to begin
  // with, also in files without an index.
  if ((Flags & AVSEEK_FLAG_BACKWARD) && !(Flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME | AVSEEK_FLAG_ANY)))
    Ret = SeekToKeyFrameAtOrBefore(C, Ts, FVideoStreamIndex >= 0 ? FVideoStreamIndex : FirstVideoStream(C),
                                   FSeekStreamIndex >= 0 ? C->streams[FSeekStreamIndex]->time_base
                                                         : MicroSecondTimeBase,
                                   SeekOnce);
  else
    Ret = SeekOnce(Ts);
  if (Ret < 0) {
    if (Flags & AVSEEK_FLAG_BYTE)
      SetLastErrMsgFmt(AV_LOG_ERROR, "%s.%s: could not seek to position %" PRId64 " bytes", ClassName().c_str(),
                       "Seek()", ATimeStamp);
    else
      SetLastErrMsg(AV_LOG_ERROR, CFormat("%s.%s: could not seek to position %0.3f seconds", ClassName().c_str(),
                                          "Seek()", static_cast<double>(ATimeStamp) / 1000000));
    return false;
  }
  if (C->pb)
    LogWorker().LogFmt(this, llDebug, "%s.%s: seek to position %" PRId64 " bytes", ClassName().c_str(), "Seek()",
                       ff::avio_seek(C->pb, 0, SEEK_CUR));
  return true;
}

bool TZAVidivir::Decode(int AVideoStreamIndex)
{
  const int Index = SelectVideoStream(AVideoStreamIndex);
  if (Index < 0)
    return false;
  // A still picture is decoded once.
  if (FPictureReady && IsImage2())
    return true;
  static const char* const What = "Decode() for video";
  // The end stays in force until Seek or CloseFile clears these flags, so calling again does not
  // read on.
  if (FEndOfStream && FDraining) {
    SetLastErrMsgFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), What);
    return false;
  }
  if (!OpenVideoCodec(Index))
    return false;
  return ReadAndDecode(Index, -1, What) == 0;
}

int TZAVidivir::DecodeVideoOrAudio(int AWhat)
{
  // AWhat is 0 for both kinds, 1 for video and 2 for audio. With both, audio is selected last, so
  // later seeks go by the audio stream.
  const int Video = (AWhat == 0 || AWhat == 1) && VideoStreamCount() > 0 ? SelectVideoStream(-1) : -1;
  const int Audio = (AWhat == 0 || AWhat == 2) && AudioStreamCount() > 0 ? SelectAudioStream(-1) : -1;
  // The results are 0 for a picture, 1 for a block of sound and 2 for neither, whether because of
  // the end, a failure or no data yet.
  if (Video < 0 && Audio < 0)
    return 2;
  static const char* const What = "Decode() for video and/or audio";
  if (FEndOfStream && FDraining) {
    SetLastErrMsgFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), What);
    return 2;
  }
  if ((Video >= 0 && !OpenVideoCodec(Video)) || (Audio >= 0 && !OpenAudioCodec(Audio)))
    return 2;
  return ReadAndDecode(Video, Audio, What);
}

int TZAVidivir::SendPacket(AVCodecContext* Context, const AVPacket* Packet)
{
  const int Ret = ff::avcodec_send_packet(Context, Packet);
  // EAGAIN is no error but a request to take output first. It goes back to the caller, who still
  // has the packet.
  if (Ret >= 0 || Ret == AVERROR(EAGAIN))
    return Ret < 0 ? Ret : 0;
  SetLastErrMsg(AV_LOG_ERROR, FormatText("Error submitting %s to decoder: %s", "packet", GetErrorText(Ret).c_str()));
  // A damaged packet is skipped; a decoder that is drained already says so.
  return Ret == AVERROR_EOF ? AVERROR_EOF : 0;
}

int TZAVidivir::ReadAndDecode(int Video, int Audio, const char* What)
{
  // One loop with a fixed order: take pictures out, send the packet kept back, drain at the end,
  // and only then read a new packet. State that must survive a return to the caller is in members,
  // so the next call continues where this one stopped.
  AVFormatContext* C = FormatContext();
  for (TPacketPtr* P : {&FPacket, &FPendingPacket})
    if (!*P) {
      P->reset(ff::av_packet_alloc());
      if (!*P) {
        SetLastErrMsg(AV_LOG_ERROR, GetErrorText(AVERROR(ENOMEM)));
        return 2;
      }
    }
  AVPacket* Pkt = FPacket.get();
  AVCodecContext* VideoContext = Video >= 0 ? FVideoCodecContext.get() : nullptr;
  int DrainErrors = 0;
  for (;;) {
    // Whatever the video decoder holds comes out before it takes more.
    if (VideoContext && !FVideoDrained) {
      // A positive result is a stored picture, 0 means that the filter graph kept it, and a
      // negative one is the decoder's code. EAGAIN falls through to the steps that feed more
      // packets.
      const int Ret = ReceivePicture(Video);
      if (Ret > 0)
        return 0;
      if (Ret == AVERROR_EOF) {
        // Only the decoder's own end, or too many errors after the flush, marks the video as
        // finished; a decoder with delay gives several pictures after the last packet.
        FVideoDrained = true;
      } else if (FVideoFlushed) {
        // A flushed decoder gives pictures until its end.
        if (Ret == AVERROR(EAGAIN) || (Ret < 0 && ++DrainErrors > MaxDrainErrors))
          FVideoDrained = true;
        continue;
      } else if (Ret == 0) {
        continue;
      }
    }
    if (FHasPending) {
      // Reached once ReceivePicture had nothing more to give, so the decoder should have room now.
      const int Ret = SendPacket(VideoContext, FPendingPacket.get());
      ff::av_packet_unref(FPendingPacket.get());
      FHasPending = false;
      if (Ret == AVERROR(EAGAIN)) {
        // The decoder wants its output taken, yet has none.
        SetLastErrMsg(AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.");
        return 2;
      }
      continue;
    }
    if (FDraining) {
      if (VideoContext && !FVideoFlushed) {
        // An emptied packet, without data and with size 0, is the signal for the decoder to give
        // out what it still holds. The facts stored below have no timestamps, which makes
        // StorePicture extrapolate the time.
        ff::av_packet_unref(Pkt);
        Pkt->stream_index = Video;
        FLastVideoPacket = TPacketFacts{NoTimestamp, NoTimestamp, Video, -1};
        FVideoFlushed = true;
        if (SendPacket(VideoContext, Pkt) < 0)
          FVideoDrained = true;
        continue;
      }
      // After the pictures, the sound still held in the audio decoder.
      if (Audio >= 0 && !FAudioDrained) {
        // Set before the attempt, so the audio decoder is flushed once whether or not it has
        // samples left. After a returned block the next call finds nothing more to do and reports
        // the end.
        FAudioDrained = true;
        ff::av_packet_unref(Pkt);
        Pkt->stream_index = Audio;
        if (DecodeAudioPacket(Pkt) > 0)
          return 1;
      }
      FEndOfStream = true;
      SetLastErrMsgFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), What);
      return 2;
    }

    BeginBlockingOperation();
    const int Ret = ff::av_read_frame(C, Pkt);
    // The end flags stay clear, so the caller can simply call again later.
    if (Ret == AVERROR(EAGAIN)) {
      SetLastErrMsgFmt(AV_LOG_INFO, "%s.%s: no data, please try again.", ClassName().c_str(), What);
      return 2;
    }
    if (Ret < 0) {
      // The I/O context keeps a read error that the demuxer answered as the
      // end of the file (it marks its end on an error, too).
      const int IOError = C->pb && C->pb->error < 0 && C->pb->error != AVERROR_EOF ? C->pb->error : 0;
      const bool AtEnd = Ret == AVERROR_EOF || Ret == AVERROR(EPIPE) || (C->pb && ff::avio_feof(C->pb));
      if (IOError < 0 || !AtEnd) {
        // A failed read is no end of the file: the caller must not take
        // what came before for all there is.
        SetLastErrMsgFmt(AV_LOG_INFO, "%s.%s: unknown error #%d.", ClassName().c_str(), What,
                         IOError < 0 && Ret == AVERROR_EOF ? IOError : Ret);
        return 2;
      }
      // The end of the file does not finish the decoding: the loop goes on to the draining steps
      // above.
      FDraining = true;
      continue;
    }
    const int Stream = Pkt->stream_index;
    if (VideoContext && Stream == Video) {
      // Stored before the packet is sent, because StorePicture takes a picture's timestamps from
      // the packet sent last.
      FLastVideoPacket = TPacketFacts{Pkt->dts, Pkt->pts, Stream, Pkt->pos};
      if (SendPacket(VideoContext, Pkt) == AVERROR(EAGAIN)) {
        // Sent again once a picture was taken out.
        ff::av_packet_move_ref(FPendingPacket.get(), Pkt);
        FHasPending = true;
      }
      // After the move the packet is already empty and this does nothing; otherwise it releases
      // the data, of which the decoder keeps its own reference.
      ff::av_packet_unref(Pkt);
      continue;
    }
    if (Audio >= 0 && Stream == Audio) {
      const int Got = DecodeAudioPacket(Pkt);
      ff::av_packet_unref(Pkt);
      if (Got > 0)
        return 1;
      if (Got < 0)
        return 2;
      continue;
    }
    // Packets of streams that were not asked for are dropped, including those of the other kind
    // when only video or only audio is decoded.
    ff::av_packet_unref(Pkt);
  }
}

int TZAVidivir::ReceivePicture(int Index)
{
  // Both frames are allocated once and reused from picture to picture.
  for (TFramePtr* F : {&FDecodedFrame, &FFilteredFrame})
    if (!*F) {
      F->reset(ff::av_frame_alloc());
      if (!*F)
        return AVERROR(ENOMEM);
    }
  AVFrame* Decoded = FDecodedFrame.get();
  AVFrame* Filtered = FFilteredFrame.get();
  ff::av_frame_unref(Decoded);
  ff::av_frame_unref(Filtered);
  int Ret = ff::avcodec_receive_frame(FVideoCodecContext.get(), Decoded);
  if (Ret < 0)
    return Ret;
  if (LogWorker().LogLevel() >= llDebug)
    LogWorker().LogFmt(this, llDebug, "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, pict_type=%d(%s)",
                       FLastVideoPacket.StreamIndex, FLastVideoPacket.DTS, FLastVideoPacket.PTS, Decoded->flags,
                       Decoded->pict_type, PictureTypeName(Decoded->pict_type).c_str());
  // The graph is fed with the library's best estimate, since some files leave the plain timestamp
  // of a picture empty.
  Decoded->pts = Decoded->best_effort_timestamp;

  AVFrame* Picture = Decoded;
  const AVStream* St = FormatContext()->streams[Index];
  // Asked for each picture, because the filter text or the rotation setting may change between two
  // calls.
  Ret = ConfigureFilters(St, Decoded);
  if (Ret < 0) {
    LogWorker().LogFmt(this, llError, "Error while configuring the filtergraph: %s", VideoFilters.c_str());
    // A half-built graph would swallow every later picture: the pictures
    // go unfiltered until the next seek or stream change.
    VideoFilters.clear();
    FFilterGraph.reset();
    FSourceContext = FSinkContext = nullptr;
    FBuiltFilters.clear();
    FFiltersFailed = true;
  } else if (FFilterGraph) {
    // KEEP_REF leaves the decoded frame usable, so if feeding or fetching fails, the picture is
    // stored unfiltered instead of being lost.
    Ret = ff::av_buffersrc_add_frame_flags(FSourceContext, Decoded, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (Ret < 0) {
      LogWorker().Log(this, llError, "Error while feeding the filtergraph");
    } else {
      Ret = ff::av_buffersink_get_frame_flags(FSinkContext, Filtered, 0);
      // The filter needs more input before it gives a picture. 0 tells ReadAndDecode to go on;
      // this is no error.
      if (Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF)
        return 0;
      if (Ret >= 0) {
        Picture = Filtered;
        // The decoded picture's buffers are returned early, as only the filtered one is stored.
        ff::av_frame_unref(Decoded);
      }
    }
  }
  if (!StorePicture(Picture))
    return AVERROR(ENOMEM);
  return 1;
}

int TZAVidivir::ConfigureFilters(const AVStream* St, const AVFrame* Frame)
{
  if (FFiltersFailed)
    return 0;
  const bool Rotate = AutoRotate();
  // Nothing to turn, filter or convert: the pictures need no graph.
  if (VideoFilters.empty() && Rotate && !FFilterGraph && NothingToFilter(St, Frame)) {
    FBuiltFilters.clear();
    return 0;
  }
  // A graph built from another filter text is useless. With no text and rotation off no graph is
  // needed, so one left from earlier goes too.
  if (VideoFilters != FBuiltFilters || (VideoFilters.empty() && !Rotate)) {
    FFilterGraph.reset();
    FSourceContext = FSinkContext = nullptr;
  }
  // Reached with a graph that still fits, or with no need for one. Building remains for a new
  // filter text, and for rotation when there is no graph yet.
  if ((VideoFilters == FBuiltFilters || VideoFilters.empty()) && (!Rotate || FFilterGraph)) {
    if (VideoFilters.empty())
      FBuiltFilters.clear();
    return 0;
  }
  const int Ret = BuildFilters(St, Frame);
  if (Ret < 0) {
    FFilterGraph.reset();
    FSourceContext = FSinkContext = nullptr;
  }
  return Ret;
}

const int32_t* TZAVidivir::DisplayMatrix(const AVStream* St, const AVFrame* Frame)
{
  // A matrix attached to the picture itself takes precedence over the stream's. The pointer
  // returned leads into data owned by the frame or the stream, so it must not be kept longer than
  // they are.
  if (const AVFrameSideData* Side = ff::av_frame_get_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
      Side && Side->size >= 9 * sizeof(int32_t))
    return reinterpret_cast<const int32_t*>(Side->data);
  if (const AVPacketSideData* Coded = ff::av_packet_side_data_get(
          St->codecpar->coded_side_data, St->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
      Coded && Coded->size >= 9 * sizeof(int32_t))
    return reinterpret_cast<const int32_t*>(Coded->data);
  return nullptr;
}

bool TZAVidivir::NothingToFilter(const AVStream* St, const AVFrame* Frame)
{
  const int OutFormat = TargetPixelFormat(OutputPixelFormat, St, Frame);
  if (Frame->format != OutFormat)
    return false;
  const int32_t* Matrix = DisplayMatrix(St, Frame);
  // A turn of up to one degree counts as none, which matches the limit in BuildFilters.
  return !Matrix || std::fabs(GetRotation(Matrix)) <= 1.0;
}

int TZAVidivir::BuildFilters(const AVStream* St, const AVFrame* Frame)
{
  // The chain runs from the source "in" through the user's filters and the rotation to the sink
  // "out". It is put together from the sink backwards, and the user's filters are fitted in last.
  const int OutFormat = TargetPixelFormat(OutputPixelFormat, St, Frame);
  TFilterInOutPtr Outputs(ff::avfilter_inout_alloc());
  TFilterInOutPtr Inputs(ff::avfilter_inout_alloc());
  const AVFilter* Source = ff::avfilter_get_by_name("buffer");
  const AVFilter* Sink = ff::avfilter_get_by_name("buffersink");
  FFilterGraph.reset(ff::avfilter_graph_alloc());
  FSourceContext = FSinkContext = nullptr;
  if (!Outputs || !Inputs || !Source || !Sink || !FFilterGraph)
    return AVERROR(ENOMEM);
  AVFilterGraph* Graph = FFilterGraph.get();
  // One picture at a time: worker threads would cost more than they save,
  // and a graph lives only until the next seek.
  Graph->nb_threads = 1;

  // The frame's own size and format: a picture that differs from the
  // stream's parameters must still enter the graph.
  const AVRational Sar = St->codecpar->sample_aspect_ratio;
  // An unknown pixel shape of 0/0 is written as 0/1, because a denominator of 0 is no valid ratio
  // for the source.
  std::string Args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", Frame->width,
                                Frame->height, Frame->format, St->time_base.num, St->time_base.den, Sar.num,
                                std::max(Sar.den, 1));
  const AVRational Rate =
      ff::av_guess_frame_rate(FormatContext(), const_cast<AVStream*>(St), nullptr);
  if (Rate.num && Rate.den)
    Args += FormatText(":frame_rate=%d/%d", Rate.num, Rate.den);

  int Ret = ff::avfilter_graph_create_filter(&FSourceContext, Source, "in", Args.c_str(), nullptr, Graph);
  if (Ret < 0) {
    LogWorker().Log(this, llError, "Cannot create buffer source");
    return Ret;
  }
  Ret = ff::avfilter_graph_create_filter(&FSinkContext, Sink, "out", nullptr, nullptr, Graph);
  if (Ret < 0) {
    LogWorker().Log(this, llError, "Cannot create buffer sink");
    return Ret;
  }
  // The option takes an array of formats, here of one element. The graph inserts a conversion by
  // itself where the pictures arrive in another format.
  Ret = ff::av_opt_set_bin(FSinkContext, "pix_fmts", reinterpret_cast<const uint8_t*>(&OutFormat), sizeof OutFormat,
                           AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0) {
    LogWorker().Log(this, llError, "Cannot set output pixel format");
    return Ret;
  }

  AVFilterContext* Last = FSinkContext;
  auto Insert = [&](const char* Name, const char* Arg) {
    const AVFilter* Filter = ff::avfilter_get_by_name(Name);
    if (!Filter)
      return AVERROR_FILTER_NOT_FOUND;
    AVFilterContext* Added = nullptr;
    int R = ff::avfilter_graph_create_filter(&Added, Filter, (std::string("ffdecode_") + Name).c_str(), Arg, nullptr,
                                             Graph);
    // The new filter is linked in front of Last and then becomes Last, so the filter inserted
    // later runs earlier. Last thus stands for the point the user's filters have to lead to.
    if (R >= 0)
      R = ff::avfilter_link(Added, 0, Last, 0);
    if (R >= 0)
      Last = Added;
    return R;
  };
  if (AutoRotate()) {
    const double Theta = GetRotation(DisplayMatrix(St, Frame));
    // Quarter and half turns use filters that only move pixels; other angles need the general
    // filter, which interpolates. The tolerance of one degree absorbs the rounding in the matrix.
    if (std::fabs(Theta - 90) < 1.0) {
      Ret = Insert("transpose", "clock");
    } else if (std::fabs(Theta - 180) < 1.0) {
      Ret = Insert("hflip", nullptr);
      if (Ret >= 0)
        Ret = Insert("vflip", nullptr);
    } else if (std::fabs(Theta - 270) < 1.0) {
      Ret = Insert("transpose", "cclock");
    } else if (std::fabs(Theta) > 1.0) {
      // The filter expects radians and evaluates the expression itself. CFormat guarantees the
      // decimal point that its parser needs.
      Ret = Insert("rotate", CFormat("%f*PI/180", Theta).c_str());
    }
    if (Ret < 0)
      return Ret;
  }

  // The parser may free or replace these lists, so the holders give them up for the call and take
  // back whatever is left afterwards. The names look reversed because they are seen from the
  // filter text: the source's output is the text's "in".
  AVFilterInOut* Out = Outputs.release();
  Out->name = ff::av_strdup("in");
  Out->filter_ctx = FSourceContext;
  Out->pad_idx = 0;
  Out->next = nullptr;
  AVFilterInOut* In = Inputs.release();
  In->name = ff::av_strdup("out");
  In->filter_ctx = Last;
  In->pad_idx = 0;
  In->next = nullptr;
  if (!VideoFilters.empty())
    Ret = ff::avfilter_graph_parse_ptr(Graph, VideoFilters.c_str(), &In, &Out, nullptr);
  else
    Ret = ff::avfilter_link(FSourceContext, 0, Last, 0);
  Outputs.reset(Out);
  Inputs.reset(In);
  if (Ret >= 0)
    Ret = ff::avfilter_graph_config(Graph, nullptr);
  // Recorded after success only, so a failed text does not pass for a built one in
  // ConfigureFilters.
  if (Ret >= 0)
    FBuiltFilters = VideoFilters;
  return Ret;
}

bool TZAVidivir::StorePicture(AVFrame* P)
{
  if (!FPictureFrame) {
    FPictureFrame.reset(ff::av_frame_alloc());
    if (!FPictureFrame)
      return false;
  }
  // The fields are read before the move below, which leaves P empty.
  FPixelFormat = P->format;
  FFrameWidth = P->width;
  FFrameHeight = P->height;
  FKeyFrame = P->flags & AV_FRAME_FLAG_KEY;
  FInterlaced = P->flags & AV_FRAME_FLAG_INTERLACED;
  FTopFieldFirst = P->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST;
  FPictType = P->pict_type;

  const TPacketFacts& K = FLastVideoPacket;
  int64_t T = K.DTS != NoTimestamp ? K.DTS : K.PTS;
  int64_t Extrapolated = NoTimestamp;
  // The flush packet has no timestamp: one more picture interval.
  if (T == NoTimestamp && FDraining && FPrevFramePTS != NoTimestamp && FFramePTS != NoTimestamp)
    Extrapolated = 2 * FFramePTS - FPrevFramePTS;
  if (FFramePTS != NoTimestamp)
    FPrevFramePTS = FFramePTS;
  if (T == NoTimestamp) {
    FFramePTS = Extrapolated;
  } else {
    // Undoes the conversion in Seek: a timestamp of 306000 with a start of 126000 and a time base
    // of 1/90000 becomes 2000000. A picture's time can therefore be passed to Seek as it is.
    const AVStream* St = FormatContext()->streams[FVideoStreamIndex];
    if (St->start_time != NoTimestamp)
      T -= St->start_time;
    FFramePTS = ff::av_rescale_q(T, St->time_base, MicroSecondTimeBase);
    if (LogWorker().LogLevel() >= llDebug)
      LogWorker().Log(this, llDebug, CFormat("decode PTS: %0.3f", static_cast<double>(FFramePTS) / 1000000));
  }
  FPacketDTS = K.DTS;
  FPacketPTS = K.PTS;
  FPacketStreamIndex = K.StreamIndex;
  FPacketPos = K.Pos;

  // Copied out only when asked for: a search that decodes up to a picture
  // passes many it never shows.
  ff::av_frame_unref(FPictureFrame.get());
  // Takes over the buffers without copying pixels; Picture makes the copy on demand.
  ff::av_frame_move_ref(FPictureFrame.get(), P);
  FPictureCopied = false;
  FPictureReady = true;
  return true;
}

const TAVPicture& TZAVidivir::Picture() const
{
  // The copy is made at the first call after a new picture and reused after that. Although the
  // function is const it changes this cache, so two threads must not call it at the same time.
  if (!FPictureReady || FPictureCopied)
    return FPicture;
  const AVFrame* P = FPictureFrame.get();
  const auto Format = static_cast<AVPixelFormat>(P->format);
  // Emptied first, so on a failure below the caller gets a picture without data; PictureToBitmap
  // tests for that. The copied mark stays off, and the next call tries again.
  FPicture = TAVPicture{};
  // An alignment of 1 packs the rows without padding: 1920x1080 in yuv420p takes 3110400 bytes.
  const int Needed = ff::av_image_get_buffer_size(Format, P->width, P->height, 1);
  if (Needed < 0)
    return FPicture;
  // The buffer only grows. The old one is freed before the new one is requested, since its
  // contents are not needed and both together could take much memory.
  if (FPictureCapacity < static_cast<size_t>(Needed)) {
    FPictureBuffer.reset();
    FPictureCapacity = 0;
    FPictureBuffer.reset(static_cast<uint8_t*>(ff::av_malloc(static_cast<size_t>(Needed))));
    if (!FPictureBuffer)
      return FPicture;
    FPictureCapacity = static_cast<size_t>(Needed);
  }
  ff::av_image_fill_arrays(FPicture.data, FPicture.linesize, FPictureBuffer.get(), Format, P->width, P->height, 1);
  ff::av_image_copy(FPicture.data, FPicture.linesize, const_cast<const uint8_t**>(P->data), P->linesize, Format,
                    P->width, P->height);
  FPictureCopied = true;
  return FPicture;
}

bool TZAVidivir::DecodeNextKeyFrame(int AStreamIndex)
{
  const int Index = SelectVideoStream(AStreamIndex);
  if (Index < 0)
    return false;
  const int64_t Duration = FrameDurationUs(FFrameRate);
  // One frame beyond the current picture, so that a key frame being shown is not found again:
  // 2000000 at 25 frames per second gives 2040000. Without a usable time the search starts one
  // frame into the file.
  const int64_t Target = FFramePTS != NoTimestamp && FFramePTS > 0 ? FFramePTS + Duration : Duration;
  if (!Seek(0, Target))
    return false;
  return Decode(Index);
}

bool TZAVidivir::DecodePreviousKeyFrame(int AStreamIndex)
{
  const int Index = SelectVideoStream(AStreamIndex);
  if (Index < 0)
    return false;
  // A damaged frame rate can make a frame shorter than a microsecond.
  const int64_t D = std::max<int64_t>(1, FrameDurationUs(FFrameRate));
  // No seek helps a decoder that cannot open.
  if (!OpenVideoCodec(Index)) {
    SetLastErrMsg(AV_LOG_ERROR, "Could not seek to the previous key-frame. " + LastErrMsg());
    return false;
  }
  AVFormatContext* C = FormatContext();
  int64_t R = 0;
  // The reference R is the time the key frame has to lie before: the current picture, else the one
  // dropped last, else the end of the file.
  if (FFramePTS != NoTimestamp)
    R = FFramePTS;
  else if (FPrevFramePTS != NoTimestamp)
    R = FPrevFramePTS;
  else if (C->duration != NoTimestamp)
    R = C->duration;
  AVIOContext* Pb = C->pb;
  // Byte positions help to recognise seeks that made no progress. Without an I/O context they read
  // as -1, and the tests on them are skipped.
  auto Position = [Pb] { return Pb ? ff::avio_seek(Pb, 0, SEEK_CUR) : int64_t(-1); };
  const int64_t P0 = Position();
  // PFirst is a mark in the file: a later seek that lands at or behind it is skipped without
  // decoding. It is Unset until the first round gets as far as decoding, and Armed means that the
  // next landing place becomes the mark.
  constexpr int64_t Unset = -2, Armed = -1;
  int64_t PFirst = Unset;
  int64_t K = 1;
  // Key frames may lie far apart: the search ends at the file's start, when
  // it has taken as long as one read may, or when it has made as many seeks
  // as any file with key frames needs (each seek lands on a key frame).
  const int64_t Began = ff::av_gettime_relative();
  const int64_t Limit = ReadTimeout() > 0 ? int64_t(ReadTimeout()) * 1000 : KeyFrameSearchUs;
  const uint64_t SeeksBefore = FSeekCalls;
  // A few single frames back, then doubling steps: frames of a damaged rate
  // may be microseconds long while the timestamps are hours, and the steps
  // still reach the file's start in a few dozen rounds.
  const auto NextK = [&] {
    // With R = 10 s and D = 40 ms, K runs from 1 to 8 and then 16, 32, 64 and 128. As 128 * D =
    // 5.12 s is more than half of R, the next K is 250 + 1 = 251, whose 10.04 s reach before the
    // start. Comparing with R / 2 also keeps 2 * K * D from overflowing.
    if (K < LinearKeyFrameSteps)
      return K + 1;
    return K * D <= R / 2 ? 2 * K : std::max(K + 1, R / D + 1); // else the start
  };
  for (;; K = NextK()) {
    if (ff::av_gettime_relative() - Began > Limit) {
      // The picture decoded last stays current.
      SetLastErrMsg(AV_LOG_ERROR, "Could not seek to the previous key-frame. " +
                                      FormatText("No key frame before %0.3f seconds within %0.3f seconds.",
                                                 static_cast<double>(R) / 1000000,
                                                 static_cast<double>(Limit) / 1000000));
      return false;
    }
    if (FSeekCalls - SeeksBefore >= KeyFrameSearchSeekCalls) {
      SetLastErrMsg(AV_LOG_ERROR, "Could not seek to the previous key-frame. " +
                                      FormatText("No key frame before %0.3f seconds after %d seeks.",
                                                 static_cast<double>(R) / 1000000,
                                                 static_cast<int>(FSeekCalls - SeeksBefore)));
      return false;
    }
    const int64_t PBefore = Position();
    int64_t PAfter = -1;
    // The result is not tested, as the decoding below shows whether the seek led anywhere. Once K
    // * D is greater than R the target is negative; that round is the last one, and the tests
    // below treat it so.
    Seek(AVSEEK_FLAG_BACKWARD, R - K * D);
    if (Pb) {
      PAfter = Position();
      // The seek did not land before where the search began.
      if (PAfter >= P0 && P0 > 0 && PAfter != PBefore && K * D <= R)
        continue;
      if (PFirst == Armed)
        PFirst = PAfter;
      else if (PFirst > 0 && PAfter >= PFirst && K * D <= R)
        continue;
    }
    if (PFirst == Unset)
      PFirst = Armed;
    // A failed decode ends the search only at the start of the file or at its end; otherwise a
    // larger step may reach a sound place.
    if (!Decode(Index)) {
      if (K * D > R || FEndOfStream) {
        SetLastErrMsg(AV_LOG_ERROR, "Could not seek to the previous key-frame. " + LastErrMsg());
        return false;
      }
      continue;
    }
    // Accepted if the picture lies before the reference or at the very start of the file. A
    // picture equal to R counts only in the last round, when the reference is itself the first key
    // frame. A picture without a timestamp passes too, since NoTimestamp is the smallest value.
    if (FFramePTS < R || FFramePTS <= 0 || (FFramePTS == R && K * D > R))
      return true;
    if (K * D > R) {
      // Sought to the file's start and still not before the reference.
      SetLastErrMsg(AV_LOG_ERROR, "Could not seek to the previous key-frame. " +
                                      FormatText("No key frame before %0.3f seconds.", static_cast<double>(R) / 1000000));
      return false;
    }
    // The landing place was earlier than the mark and still not early enough, so the mark moves on
    // to the next landing.
    if (FFramePTS >= R && PAfter < PFirst)
      PFirst = Armed;
  }
}

bool TZAVidivir::DecodePreviousFrame(int AStreamIndex)
{
  const int Index = SelectVideoStream(AStreamIndex);
  if (Index < 0)
    return false;
  const int64_t D = FrameDurationUs(FFrameRate);
  int64_t Ref = 0;
  if (FFramePTS != NoTimestamp)
    Ref = FFramePTS;
  else if (FPrevFramePTS != NoTimestamp)
    Ref = FPrevFramePTS;
  // A picture later than this is close enough to be the previous one. At 25 frames per second and
  // a reference of 400000 the limit is 320000, and the picture at 360000 is accepted.
  const int64_t Target = Ref - 2 * D;
  int64_t Best = NoTimestamp;
  // Decoding has to begin at a key frame, so the search goes back to one and then forward picture
  // by picture.
  if (!DecodePreviousKeyFrame(Index))
    return false;
  for (;;) {
    // Within two frame durations before the reference.
    if (FFramePTS > Target)
      return true;
    if (!Decode(Index))
      return false;
    // Remembers the latest picture seen before the reference, for streams whose pictures lie
    // further apart than the frame rate says.
    if (FFramePTS < Ref)
      Best = FFramePTS;
    // The reference came up again without a picture inside the limit. With pictures at 0, 200000
    // and 400000 and a limit of 320000, Best is 200000 by now; the search returns to the key frame
    // and the loop below decodes up to Best again.
    if (FFramePTS == Ref && DecodePreviousKeyFrame(Index))
      break;
  }
  if (Best == NoTimestamp)
    return true;
  while (FFramePTS < Best)
    if (!Decode(Index))
      break;
  return true;
}

bool TZAVidivir::PictureToBitmap(TBitmap& ABitmap)
{
  if (!FPictureReady) {
    SetLastErrMsg(AV_LOG_ERROR, "picture not ready, please decode first");
    return false;
  }
  const TAVPicture& P = Picture();
  // Picture gives no data if the copy could not be made, and the conversion is then not tried.
  if (P.data[0] && FFormatConverter.ToRGB(P.data, P.linesize, true, FFrameHeight, FFrameWidth,
                                          static_cast<AVPixelFormat>(FPixelFormat))) {
    ABitmap = FFormatConverter.Bitmap();
    return true;
  }
  // On failure the caller still gets a bitmap of the picture's size, filled with zeros, along with
  // the result false.
  ABitmap.SetPixelFormat(FFormatConverter.BitmapFormat());
  ABitmap.SetSize(FFrameWidth, FFrameHeight);
  if (uint8_t* Bits = ABitmap.Bits())
    std::memset(Bits, 0, static_cast<size_t>(ABitmap.Stride()) * ABitmap.Height());
  SetLastErrMsg(AV_LOG_ERROR, FFormatConverter.LastError());
  return false;
}

// ---------------------------------------------------------------------------
// Audio

int TZAVidivir::DecodeAudioPacket(const AVPacket* Packet)
{
  // Starts a new block. The result is 1 for a finished block, 0 if the packet gave no samples, and
  // a negative code on failure. The reset leaves FAudioEndPTS standing for the flush below.
  AudioReset();
  AVCodecContext* Context = FAudioCodecContext.get();
  // An empty packet is the flush that ReadAndDecode sends at the end of the stream.
  const bool Flush = !Packet->data && Packet->size == 0;
  int Total = 0;
  int Ret = SendPacket(Context, Packet);
  if (Ret == AVERROR(EAGAIN)) {
    // Take out what the decoder holds, then the same packet again.
    Ret = ReceiveAudioFrames(Packet->stream_index, Total);
    if (Ret < 0)
      return Ret;
    Ret = SendPacket(Context, Packet);
    if (Ret == AVERROR(EAGAIN)) {
      SetLastErrMsg(AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.");
      return AVERROR_BUG;
    }
  }
  // A decoder that was drained before answers the flush with its end. That is tolerated, so the
  // resampler below still gives up its remaining samples.
  if (Ret < 0 && !(Flush && Ret == AVERROR_EOF))
    return Ret;
  Ret = ReceiveAudioFrames(Packet->stream_index, Total);
  if (Ret < 0)
    return Ret;
  // The resampler's own delay ends the sound.
  if (Flush && FResampler) {
    Ret = FlushResampler(Total);
    if (Ret < 0)
      return Ret;
    Total += Ret;
  }
  if (Total == 0)
    return 0;
  // The flush packet has no timestamps, so its samples are placed at the end of the block before.
  SetAudioResult(TPacketFacts{Packet->dts, Packet->pts, Packet->stream_index, Packet->pos},
                 Flush ? FAudioEndPTS : NoTimestamp);
  return 1;
}

int TZAVidivir::ReceiveAudioFrames(int StreamIndex, int& Total)
{
  if (!FAudioFrame) {
    FAudioFrame.reset(ff::av_frame_alloc());
    if (!FAudioFrame)
      return AudioFailed(AV_LOG_ERROR, "av_frame_alloc() failed", AVERROR(ENOMEM));
  }
  AVFrame* F = FAudioFrame.get();
  // One packet can hold several frames, so the loop runs until the decoder wants more input. A
  // decoding error ends it with 0 as well, which keeps the sound converted before the error.
  for (;;) {
    ff::av_frame_unref(F);
    const int Ret = ff::avcodec_receive_frame(FAudioCodecContext.get(), F);
    if (Ret == AVERROR(EAGAIN))
      return 0;
    if (Ret == AVERROR_EOF) {
      LogWorker().LogFmt(this, llInfo, "audio stream #%d eof reached", StreamIndex);
      return 0;
    }
    if (Ret < 0) {
      LogWorker().Log(this, llError,
                      GetErrorTextPrefix(FormatText("Error while decoding audio stream #%d", StreamIndex), Ret));
      return 0;
    }
    FSrcStreamIndex = StreamIndex;
    // Total is also the offset at which the new samples are stored, so it is raised only after the
    // frame was appended.
    const int N = ConvertAndAppend(F, Total);
    if (N < 0)
      return N;
    if (Total > 0)
      LogWorker().LogFmt(this, llWarning, "Multiple frames in a packet from stream %d", StreamIndex);
    Total += N;
  }
}

int TZAVidivir::AudioFailed(int Level, const char* What, int Code)
{
  SetLastErrMsg(Level, GetErrorTextPrefix(What, Code));
  // Hands the code back, so a caller can report the failure and return in one statement.
  return Code;
}

int TZAVidivir::ConvertAndAppend(const AVFrame* F, int Offset)
{
  // The format can change in the middle of a stream. The resampler is built for one source format,
  // so it is dropped and made again from the new frame.
  if (ff::av_channel_layout_compare(&F->ch_layout, &FSrcLayout) != 0 || F->sample_rate != FSrcRate ||
      F->format != FSrcFormat) {
    LogWorker().LogFmt(this, llInfo, "Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d channels",
                       FSrcStreamIndex, FSrcRate, SampleFormatName(FSrcFormat), FSrcLayout.nb_channels,
                       F->sample_rate, SampleFormatName(F->format), F->ch_layout.nb_channels);
    FreeResampler();
    ClearLayout(FSrcLayout);
    const int Ret = ff::av_channel_layout_copy(&FSrcLayout, &F->ch_layout);
    if (Ret < 0)
      return AudioFailed(AV_LOG_ERROR, "av_channel_layout_copy() failed", Ret);
    FSrcRate = F->sample_rate;
    FSrcFormat = F->format;
  }
  // Set for each frame, since the channel count may have been chosen before the libraries were
  // bound.
  DefaultLayout(FOutputLayout, FOutputChannels);
  const bool Planar = ff::av_sample_fmt_is_planar(static_cast<AVSampleFormat>(FOutputSampleFormat));
  // A layout of unknown order means the usual one for its channel count.
  const bool SameLayout = ff::av_channel_layout_compare(&FOutputLayout, &FSrcLayout) == 0 ||
                          (FSrcLayout.order == AV_CHANNEL_ORDER_UNSPEC &&
                           FSrcLayout.nb_channels == FOutputLayout.nb_channels);
  // Samples already in the wanted format are copied straight from the frame, and no resampler is
  // created.
  if (SameLayout && FOutputSampleRate == FSrcRate && FOutputSampleFormat == FSrcFormat)
    return AppendBytes(F->extended_data, Planar, F->nb_samples, Offset);

  // Kept from frame to frame, because it holds back samples that belong to the next output; a new
  // one per frame would leave gaps.
  if (!FResampler) {
    // A damaged header can claim any rate, and the resampler's filter grows
    // with the ratio of the rates (1.6 GB and seconds for 536 MHz to 8 kHz).
    constexpr int64_t MaxRateRatio = 256;
    // For an output of 8000 Hz rates up to 256 * 8000 = 2048000 Hz pass. The 64-bit constant makes
    // the products 64-bit, and the first test also catches a rate that is missing.
    if (FSrcRate <= 0 || FSrcRate > MaxRateRatio * FOutputSampleRate || FOutputSampleRate > MaxRateRatio * FSrcRate) {
      SetLastErrMsgFmt(AV_LOG_ERROR, "Audio sample rate %d Hz cannot be converted to %d Hz", FSrcRate,
                       FOutputSampleRate);
      return AVERROR(EINVAL);
    }
    SwrContext* Raw = nullptr;
    int Ret = ff::swr_alloc_set_opts2(&Raw, &FOutputLayout, static_cast<AVSampleFormat>(FOutputSampleFormat),
                                      FOutputSampleRate, &FSrcLayout, static_cast<AVSampleFormat>(FSrcFormat),
                                      FSrcRate, 0, nullptr);
    // The holder takes the pointer before the result is checked, so a partly built resampler is
    // freed too.
    FResampler.reset(Raw);
    if (Ret < 0) {
      FreeResampler();
      return AudioFailed(AV_LOG_ERROR, "swr_alloc_set_opts2() failed", Ret);
    }
    Ret = ff::swr_init(FResampler.get());
    if (Ret < 0) {
      FreeResampler();
      return AudioFailed(AV_LOG_FATAL, "swr_init() failed", Ret);
    }
    LogWorker().LogFmt(this, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels", F->sample_rate,
                       SampleFormatName(F->format), F->ch_layout.nb_channels, FOutputSampleRate,
                       SampleFormatName(FOutputSampleFormat), FOutputChannels);
  }
  if (F->sample_rate <= 0)
    return AudioFailed(AV_LOG_ERROR, "invalid audio sample rate", AVERROR(EINVAL));
  // 1024 samples from 48000 to 44100 Hz give 940, plus 256 spare for rounding and for samples held
  // back from earlier frames.
  const int Capacity = static_cast<int>(static_cast<int64_t>(F->nb_samples) * FOutputSampleRate / F->sample_rate) + 256;
  std::vector<uint8_t*> Planes;
  int Ret = ReserveConversion(Capacity, Planes);
  if (Ret < 0)
    return Ret;
  const int N = ff::swr_convert(FResampler.get(), Planes.data(), Capacity, F->extended_data, F->nb_samples);
  if (N < 0) {
    SetLastErrMsg(AV_LOG_ERROR, GetErrorTextPrefix("swr_convert() failed", N));
    return N;
  }
  // A completely filled buffer suggests that the resampler had more to give. What did not fit
  // stays inside it for the next call, so this is a warning and the block is used.
  if (N == Capacity)
    SetLastErrMsg(AV_LOG_ERROR, "warning: audio buffer is probably too small");
  return AppendBytes(Planes.data(), Planar, N, Offset);
}

int TZAVidivir::ReserveConversion(int Samples, std::vector<uint8_t*>& Planes)
{
  const auto Format = static_cast<AVSampleFormat>(FOutputSampleFormat);
  const int Needed = ff::av_samples_get_buffer_size(nullptr, FOutputChannels, Samples, Format, 0);
  if (Needed < 0)
    return AudioFailed(AV_LOG_ERROR, "av_samples_get_buffer_size() failed", Needed);
  // av_fast_malloc frees the old block itself if it is too small, so the holder must give it up
  // first. Its contents are not preserved, which is fine because AppendBytes has copied them out.
  uint8_t* Raw = FConvBuffer.release();
  ff::av_fast_malloc(&Raw, &FConvSize, static_cast<size_t>(Needed));
  FConvBuffer.reset(Raw);
  if (!Raw) {
    FConvSize = 0;
    SetLastErrMsg(AV_LOG_ERROR, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  // A planar format needs one pointer per channel, a packed one just the first. The list has at
  // least one entry, so Planes[0] exists.
  Planes.assign(static_cast<size_t>(std::max(FOutputChannels, 1)), nullptr);
  return ff::av_samples_fill_arrays(Planes.data(), nullptr, Raw, FOutputChannels, Samples, Format, 0);
}

int TZAVidivir::FlushResampler(int Offset)
{
  // An upper bound for the samples still held inside; 0 or less means that there is nothing to
  // fetch.
  const int Capacity = ff::swr_get_out_samples(FResampler.get(), 0);
  if (Capacity <= 0)
    return 0;
  std::vector<uint8_t*> Planes;
  int Ret = ReserveConversion(Capacity, Planes);
  if (Ret < 0)
    return Ret;
  // A null input tells the resampler that no more sound follows, and it gives out its delayed
  // samples.
  const int N = ff::swr_convert(FResampler.get(), Planes.data(), Capacity, nullptr, 0);
  if (N < 0)
    return AudioFailed(AV_LOG_ERROR, "swr_convert() failed", N);
  if (N == 0)
    return 0;
  return AppendBytes(Planes.data(), ff::av_sample_fmt_is_planar(static_cast<AVSampleFormat>(FOutputSampleFormat)), N,
                     Offset);
}

int TZAVidivir::AppendBytes(const uint8_t* const Planes[], int Planar, int Samples, int Offset)
{
  // Only the samples: a frame's line size may hold padding beyond them.
  const int64_t PlaneBytes = static_cast<int64_t>(Samples) * BytesPerSample(FOutputSampleFormat) *
                             (Planar ? 1 : FOutputChannels);
  // 1024 samples of 16-bit stereo make one packed plane of 4096 bytes or two planes of 2048; the
  // total is the same.
  const int64_t Bytes = Planar ? PlaneBytes * FOutputChannels : PlaneBytes;
  if (Bytes <= 0)
    return 0;
  // The block's size is reported as an int, so a sum beyond that is refused before memory is
  // requested.
  if (Offset + Bytes > INT_MAX)
    return AudioFailed(AV_LOG_ERROR, "audio block too large", AVERROR(ERANGE));
  const size_t Needed = static_cast<size_t>(Offset + Bytes);
  if (!FAudioStorage || FAudioCapacity < Needed) {
    // av_realloc keeps the samples stored so far. If it fails, the old block is still valid and
    // still owned by the holder; if it succeeds, the old pointer is void, so the holder releases
    // it without freeing.
    void* Grown = ff::av_realloc(FAudioStorage.get(), Needed);
    if (!Grown)
      return AudioFailed(AV_LOG_ERROR, "av_realloc() failed", AVERROR(ENOMEM));
    (void)FAudioStorage.release();
    FAudioStorage.reset(static_cast<uint8_t*>(Grown));
    FAudioCapacity = Needed;
  }
  uint8_t* At = FAudioStorage.get() + Offset;
  if (Planar) {
    // Planes are stored one behind the other, channel after channel, without the padding they may
    // have in the frame.
    for (int Ch = 0; Ch < FOutputChannels; ++Ch)
      std::memcpy(At + Ch * PlaneBytes, Planes[Ch], static_cast<size_t>(PlaneBytes));
  } else {
    std::memcpy(At, Planes[0], static_cast<size_t>(Bytes));
  }
  // Set after each append, because growing the storage can move it.
  FAudioBuffer = FAudioStorage.get();
  FAudioBufferSize = static_cast<int>(Offset + Bytes);
  return static_cast<int>(Bytes);
}

void TZAVidivir::SetAudioResult(const TPacketFacts& Facts, int64_t FallbackPTS)
{
  // The decoding timestamp comes first, as for pictures in StorePicture, and the time counts from
  // the start of the stream.
  int64_t T = Facts.DTS != NoTimestamp ? Facts.DTS : Facts.PTS;
  if (T == NoTimestamp) {
    // The decoder's last samples follow the block before them.
    FAudioPTS = FallbackPTS;
  } else {
    const AVStream* St = FormatContext()->streams[Facts.StreamIndex];
    if (St->start_time != NoTimestamp)
      T -= St->start_time;
    FAudioPTS = ff::av_rescale_q(T, St->time_base, MicroSecondTimeBase);
  }
  FAudioPacket = Facts;
  FAudioReady = true;
  // 4096 bytes at 2 bytes per sample, 44100 Hz and 2 channels are 1024 samples, thus 23220
  // microseconds. The test avoids a division by zero when the output format is not known.
  if (FAudioOutBytesPerSample > 0 && FAudioOutSampleRate > 0 && FAudioOutChannels > 0)
    FAudioDuration = std::llround(static_cast<double>(FAudioBufferSize) * 1000000 / FAudioOutBytesPerSample /
                                  FAudioOutSampleRate / FAudioOutChannels);
  else
    FAudioDuration = NoTimestamp;
  // The end of this block is where the samples of a later flush begin. It is unknown as soon as
  // the time or the duration is.
  FAudioEndPTS = FAudioPTS != NoTimestamp && FAudioDuration != NoTimestamp ? FAudioPTS + FAudioDuration : NoTimestamp;
}

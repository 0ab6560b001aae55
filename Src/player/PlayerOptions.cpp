/*
 * Builds the option table for an open and moves the parsed values from one option set to another.
 * Most rows write straight into the fields of the set they were built for; the rows for size,
 * format and codec run handlers that find the set through the parse context. PrepareFrom readies a
 * separate set to parse into, and TakeParsed then moves its values into the live one, so a refused
 * parse leaves the live set as it was. Text values are owned by the set that holds them and freed
 * with av_freep.
 */
#include "PlayerOptions.h"

#include "FFUTF8.h"
#include "FFUtils.h"

#include <climits>
#include <cstring>

namespace {

// Ctx must be the address of a TPlayerOptionContext with Options set; the cast checks neither.
TPlayerOptions& OptionsOf(void* Ctx) { return *reinterpret_cast<TPlayerOptionContext*>(Ctx)->Options; }

// Without a Report callback the text goes to the FFmpeg log, and only there is a line break added.
void Report(TPlayerOptions& O, const std::string& Text)
{
  if (O.Report)
    O.Report(Text);
  else
    AVLogText(nullptr, AV_LOG_ERROR, Text + "\n");
}

// Field picks a member that is itself a pointer to an atomic, so the number lands wherever the set
// points: in its own OwnWidth or OwnHeight, or in fields of the component.
int ScreenSize(void* Ctx, const char* Opt, const char* Arg, std::atomic<int>* TPlayerOptions::*Field)
{
  double Num = 0;
  // The bounds 1 to INT_MAX keep the cast to int below within range. The cast cuts a fraction, so
  // 640.9 is stored as 640.
  const int Ret = ParseNumberArg(Ctx, Opt, Arg, okDouble, 1, INT_MAX, Num);
  if (Ret < 0)
    return Ret;
  *(OptionsOf(Ctx).*Field) = static_cast<int>(Num);
  return 0;
}

int OptWidth(void* Ctx, const char* Opt, const char* Arg) { return ScreenSize(Ctx, Opt, Arg, &TPlayerOptions::ScreenWidth); }
int OptHeight(void* Ctx, const char* Opt, const char* Arg)
{
  return ScreenSize(Ctx, Opt, Arg, &TPlayerOptions::ScreenHeight);
}

int OptFormat(void* Ctx, const char*, const char* Arg)
{
  TPlayerOptions& O = OptionsOf(Ctx);
  // Cleared first, so that a repeated "f" naming a library demuxer does not keep the mark left by
  // an earlier one.
  O.OwnInputFormat = false;
  // The engine's own demuxers are asked first and therefore win over a library demuxer of the same
  // name.
  if ((O.InputFormat = FindOwnDemuxer(Arg))) {
    O.OwnInputFormat = true;
    return 0;
  }
  O.InputFormat = ff::av_find_input_format(Arg);
  if (!O.InputFormat) {
    Report(O, FormatText("Unknown input format: %s", Arg));
    return AVERROR(EINVAL);
  }
  return 0;
}

// Opt is the option with its specifier, such as "codec:a" or "c:v". The part after the first colon
// must be exactly one of the letters a, s or v: "c" alone and "c:v:0" are both refused with
// EINVAL.
int OptCodec(void* Ctx, const char* Opt, const char* Arg)
{
  TPlayerOptions& O = OptionsOf(Ctx);
  const char* Spec = std::strchr(Opt, ':');
  if (!Spec) {
    Report(O, FormatText("No media specifier was specified in '%s' in option '%s'", Arg, Opt));
    return AVERROR(EINVAL);
  }
  ++Spec;
  char** Target = nullptr;
  switch (*Spec) {
  case 'a': Target = &O.AudioCodecName; break;
  case 's': Target = &O.SubtitleCodecName; break;
  case 'v': Target = &O.VideoCodecName; break;
  }
  // An empty specifier ("codec:") leaves Target null, which ends the test before Spec[1] would
  // read past the terminator.
  if (!Target || Spec[1]) {
    Report(O, FormatText("Invalid media specifier '%s' in option '%s'", Spec, Opt));
    return AVERROR(EINVAL);
  }
  // Copied before the old name is freed, so running out of memory keeps the earlier name. There
  // may be one, since "c:a", "codec:a" and "acodec" share a field.
  char* Copy = ff::av_strdup(Arg);
  if (!Copy)
    return AVERROR(ENOMEM);
  ff::av_freep(Target);
  *Target = Copy;
  return 0;
}

// Dst is untyped, so Kind has to match the field behind it: the rows below pair okBool and okInt
// with int32_t, okTime with int64_t and okString with char*.
TCmdOption Row(const char* Name, TCmdOptionKind Kind, uint32_t Flags, void* Dst, const char* Help,
               const char* ArgName = nullptr)
{
  TCmdOption R;
  R.Name = Name;
  R.Kind = Kind;
  R.Flags = Flags;
  R.Dst = Dst;
  R.Help = Help;
  R.ArgName = ArgName;
  return R;
}

// Dst stays null because the handler stores the value itself, through the set in its context.
TCmdOption FuncRow(const char* Name, TCmdOptionHandler Func, const char* Help, const char* ArgName)
{
  TCmdOption R = Row(Name, okFunc, OPT_FUNC_ARG, nullptr, Help, ArgName);
  R.Func = Func;
  return R;
}

} // namespace

// av_freep also nulls the pointer, so a second call, such as the destructor's after TakeParsed,
// finds nothing to free.
void TPlayerOptions::FreeTexts()
{
  for (char*& Spec : WantedStreamSpec)
    if (Spec)
      ff::av_freep(&Spec);
  for (char** Name : {&AudioCodecName, &SubtitleCodecName, &VideoCodecName})
    if (*Name)
      ff::av_freep(Name);
}

// Leaves the screen size, FullScreen, StartTime, Duration, SeekByBytes, FrameDrop, RdftSpeed and
// Report alone; PrepareFrom deals with all of these but Report.
void TPlayerOptions::ResetForOpen()
{
  FreeTexts();
  AudioDisable = VideoDisable = SubtitleDisable = DisplayDisable = 0;
  InputFormat = nullptr;
  OwnInputFormat = false;
  Fast = GenPts = 0;
  DecoderReorderPts = -1;
  LowRes = 0;
  InfiniteBuffer = -1;
  AutoRotate = 1;
  FindStreamInfo = 1;
  FilterThreads = 0;
  StartPaused = 0;
  ConvertColorspace = 1;
}

// Report is not copied: unless the caller sets it on this set, handler errors go to the FFmpeg
// log.
void TPlayerOptions::PrepareFrom(const TPlayerOptions& Live)
{
  ResetForOpen();
  // "x" and "y" go into this set's own fields (0: not given): a refused set
  // must leave the live size alone.
  OwnWidth = 0;
  OwnHeight = 0;
  ScreenWidth = &OwnWidth;
  ScreenHeight = &OwnHeight;
  FullScreen = Live.FullScreen;
  StartTime = Live.StartTime;
  Duration = Live.Duration;
  // Not taken from Live, because OpenInput replaces a -1 there by the choice for the current
  // input, and the next input has to make its own.
  SeekByBytes = -1;
  FrameDrop = Live.FrameDrop;
  RdftSpeed = Live.RdftSpeed;
}

// Ownership of the texts moves by swapping: FreeTexts has nulled this set's pointers, so Parsed
// receives nulls. Parsed must be a different set, or its texts would be freed before the swap.
void TPlayerOptions::TakeParsed(TPlayerOptions& Parsed)
{
  FreeTexts();
  for (int Type = 0; Type < PlayerMediaTypes; ++Type)
    std::swap(WantedStreamSpec[Type], Parsed.WantedStreamSpec[Type]);
  std::swap(AudioCodecName, Parsed.AudioCodecName);
  std::swap(SubtitleCodecName, Parsed.SubtitleCodecName);
  std::swap(VideoCodecName, Parsed.VideoCodecName);
  // The options take at least 1.
  if (const int W = *Parsed.ScreenWidth; W > 0)
    *ScreenWidth = W;
  // Width and height are judged separately: with only "y" given, Parsed's width is still 0 and the
  // live width stays.
  if (const int H = *Parsed.ScreenHeight; H > 0)
    *ScreenHeight = H;
  FullScreen = Parsed.FullScreen;
  AudioDisable = Parsed.AudioDisable;
  VideoDisable = Parsed.VideoDisable;
  SubtitleDisable = Parsed.SubtitleDisable;
  DisplayDisable = Parsed.DisplayDisable;
  InputFormat = Parsed.InputFormat;
  OwnInputFormat = Parsed.OwnInputFormat;
  Fast = Parsed.Fast;
  GenPts = Parsed.GenPts;
  DecoderReorderPts = Parsed.DecoderReorderPts;
  LowRes = Parsed.LowRes;
  InfiniteBuffer = Parsed.InfiniteBuffer;
  AutoRotate = Parsed.AutoRotate;
  FindStreamInfo = Parsed.FindStreamInfo;
  FilterThreads = Parsed.FilterThreads;
  StartPaused = Parsed.StartPaused;
  ConvertColorspace = Parsed.ConvertColorspace;
  // PrepareFrom copied StartTime and Duration from the live set, so options that were not given
  // bring the same values back.
  StartTime = Parsed.StartTime;
  Duration = Parsed.Duration;
  SeekByBytes = Parsed.SeekByBytes;
  FrameDrop = Parsed.FrameDrop;
  RdftSpeed = Parsed.RdftSpeed;
  Parsed.FreeTexts();
}

// The rows hold addresses of fields inside O, so O must stay alive for as long as the table is
// used for parsing.
void AddPlayerOptions(std::vector<TCmdOption>& Table, TPlayerOptions& O)
{
  constexpr uint32_t Expert = OPT_EXPERT;
  Table.push_back(FuncRow("x", OptWidth, "force displayed width", "width"));
  Table.push_back(FuncRow("y", OptHeight, "force displayed height", "height"));
  Table.push_back(Row("fs", okBool, 0, &O.FullScreen, "force full screen"));
  Table.push_back(Row("an", okBool, 0, &O.AudioDisable, "disable audio"));
  Table.push_back(Row("vn", okBool, 0, &O.VideoDisable, "disable video"));
  Table.push_back(Row("sn", okBool, 0, &O.SubtitleDisable, "disable subtitling"));
  Table.push_back(Row("ast", okString, Expert, &O.WantedStreamSpec[AVMEDIA_TYPE_AUDIO], "select desired audio stream",
                      "stream_specifier"));
  Table.push_back(Row("vst", okString, Expert, &O.WantedStreamSpec[AVMEDIA_TYPE_VIDEO], "select desired video stream",
                      "stream_specifier"));
  Table.push_back(Row("sst", okString, Expert, &O.WantedStreamSpec[AVMEDIA_TYPE_SUBTITLE],
                      "select desired subtitle stream", "stream_specifier"));
  Table.push_back(Row("ss", okTime, 0, &O.StartTime, "seek to a given position in seconds", "pos"));
  Table.push_back(Row("t", okTime, 0, &O.Duration, "play  \"duration\" seconds of audio/video", "duration"));
  Table.push_back(Row("bytes", okInt, 0, &O.SeekByBytes, "seek by bytes 0=off 1=on -1=auto", "val"));
  Table.push_back(Row("nodisp", okBool, 0, &O.DisplayDisable, "disable graphical display"));
  Table.push_back(FuncRow("f", OptFormat, "force format", "fmt"));
  Table.push_back(Row("fast", okBool, Expert, &O.Fast, "non spec compliant optimizations", ""));
  Table.push_back(Row("genpts", okBool, Expert, &O.GenPts, "generate pts", ""));
  Table.push_back(Row("drp", okInt, Expert, &O.DecoderReorderPts, "let decoder reorder pts 0=off 1=on -1=auto", ""));
  Table.push_back(Row("lowres", okInt, Expert, &O.LowRes, "", ""));
  Table.push_back(Row("framedrop", okBool, Expert, &O.FrameDrop, "drop frames when cpu is too slow", ""));
  Table.push_back(Row("infbuf", okBool, Expert, &O.InfiniteBuffer,
                      "don't limit the input buffer size (useful with realtime streams)", ""));
  Table.push_back(Row("rdftspeed", okInt, OPT_AUDIO | Expert, &O.RdftSpeed, "rdft speed", "msecs"));
  // "codec" and "c" share one handler, which needs the media letter after the colon; "acodec",
  // "scodec" and "vcodec" write the same three fields directly.
  Table.push_back(FuncRow("codec", OptCodec, "force decoder", "decoder_name"));
  Table.push_back(FuncRow("c", OptCodec, "force decoder", "decoder_name"));
  Table.push_back(Row("acodec", okString, Expert, &O.AudioCodecName, "force audio decoder", "decoder_name"));
  Table.push_back(Row("scodec", okString, Expert, &O.SubtitleCodecName, "force subtitle decoder", "decoder_name"));
  Table.push_back(Row("vcodec", okString, Expert, &O.VideoCodecName, "force video decoder", "decoder_name"));
  Table.push_back(Row("autorotate", okBool, 0, &O.AutoRotate, "automatically rotate video", ""));
  Table.push_back(Row("find_stream_info", okBool, OPT_INPUT | Expert, &O.FindStreamInfo,
                      "read and decode the streams to fill missing information with heuristics"));
  Table.push_back(Row("filter_threads", okInt, Expert, &O.FilterThreads, "number of filter threads per graph"));
  Table.push_back(Row("pause", okBool, 0, &O.StartPaused, "open paused"));
  Table.push_back(Row("convert_colorspace", okBool, 0, &O.ConvertColorspace, "convert colorspace"));
  // Has to stay last: a row appended after it would lie behind the end mark.
  Table.push_back(TCmdOption()); // end row
}

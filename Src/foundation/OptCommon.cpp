/*
 * Carries out a set of command-line options: help topics, listings, log level, report file, and
 * settings for CPU and memory use. InitCommonOptions appends rows that point to the handlers;
 * listings build a vector of lines and print it in one LogRaw call, while help topics collect
 * library output through a temporary callback and print it the same way. The report is
 * process-wide state: once InitReport has opened it, ReportCallback writes library messages to it
 * and still passes them to the log hub. At start-up the unit registers its banner and its report
 * opener with the loader and the option code.
 */
#include "OptCommon.h"

#include "FFApi.h"
#include "FFBaseComponent.h"
#include "FFHolders.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "MyUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

extern "C" {
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The line break goes between lines and not after the last one; no lines give an empty string.
std::string JoinLines(const std::vector<std::string>& Lines)
{
  std::string Text;
  for (size_t I = 0; I < Lines.size(); ++I) {
    if (I)
      Text += "\r\n";
    Text += Lines[I];
  }
  return Text;
}

void Info(const std::string& Text) { AVLogText(nullptr, AV_LOG_INFO, Text); }

// ---------------------------------------------------------------------------
// Help capture: what the libraries log while a help topic is shown.

std::mutex CaptureLock;
// Guarded by CaptureLock, since libraries may log from several threads. ShowHelpTopic empties it
// before a topic and takes the text out afterwards.
std::string Capture;

void CaptureCallback(void* /*Context*/, int Level, const char* Fmt, va_list Args)
{
  char Line[1024];
  int PrintPrefix = 0;
  // A va_list can be walked once, so the formatter gets a copy and the caller's list stays usable.
  // PrintPrefix starts at 0 for each message, which keeps level prefixes out of the help text;
  // what doesn't fit into Line is cut off.
  va_list Copy;
  va_copy(Copy, Args);
  ff::av_log_format_line(nullptr, Level, Fmt, Copy, Line, sizeof Line, &PrintPrefix);
  va_end(Copy);
  std::lock_guard L(CaptureLock);
  Capture += Utf8ToAnsiStr(Line);
}

// ---------------------------------------------------------------------------
// Report

struct TReport {
  // Guards the file and the prefix state; a null File means that no report is open.
  std::mutex Lock;
  std::FILE* File = nullptr;
  int Level = AV_LOG_DEBUG;
  // The formatter updates this to remember whether the last text ended its line, so a message
  // logged in pieces gets its prefix just once.
  int PrintPrefix = 1;
  // Closes the file at process exit; nothing in this unit closes it earlier.
  ~TReport()
  {
    std::lock_guard L(Lock);
    if (File)
      std::fclose(File);
    File = nullptr;
  }
};

TReport& Report()
{
  static TReport R;
  return R;
}

void ReportCallback(void* Context, int Level, const char* Fmt, va_list Args)
{
  // The log hub keeps receiving library messages while a report runs.
  va_list Copy;
  // The hub needs its own copy, because Args is formatted again below. It receives messages of all
  // levels; R.Level limits just the file.
  va_copy(Copy, Args);
  TFFLogWorker::LibraryLogCallback(Context, Level, Fmt, Copy);
  va_end(Copy);

  TReport& R = Report();
  if (Level > R.Level)
    return;
  std::lock_guard L(R.Lock);
  if (!R.File)
    return;
  char Line[1024];
  va_copy(Copy, Args);
  ff::av_log_format_line(Context, Level, Fmt, Copy, Line, sizeof Line, &R.PrintPrefix);
  va_end(Copy);
  std::fputs(Line, R.File);
  // Flushed after each message, so that the text written so far survives a crash of the process.
  std::fflush(R.File);
}

std::string ProgramFileName()
{
  // With the error code, a failed read gives an empty name instead of an exception; %p in a report
  // name then adds nothing.
  std::error_code Ec;
  return std::filesystem::read_symlink("/proc/self/exe", Ec).filename().string();
}

// ---------------------------------------------------------------------------
// Help topics

const char* MediaTypeString(AVMediaType Type)
{
  const char* Name = ff::av_get_media_type_string(Type);
  return Name ? Name : "unknown";
}

void PrintCodec(const AVCodec* C)
{
  // The general description is built completely before it is logged, and the private options are
  // then left to ShowClassHelp. Capabilities are tested bit by bit, so one codec can collect
  // several words; "none" appears just when no bit at all is set.
  const bool Encoder = ff::av_codec_is_encoder(C);
  std::string Text = FormatText("%s %s [%s]:\n", Encoder ? "Encoder" : "Decoder", C->name, C->long_name ? C->long_name : "");
  Text += "    General capabilities:";
  static const std::pair<int, const char*> Caps[] = {
      {AV_CODEC_CAP_DRAW_HORIZ_BAND, " horizband"}, {AV_CODEC_CAP_DR1, " dr1"},
      {AV_CODEC_CAP_DELAY, " delay"},               {AV_CODEC_CAP_SMALL_LAST_FRAME, " small"},
      {AV_CODEC_CAP_EXPERIMENTAL, " exp"},          {AV_CODEC_CAP_CHANNEL_CONF, " chconf"},
      {AV_CODEC_CAP_PARAM_CHANGE, " paramchange"},  {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, " variable"},
  };
  // Frame, slice and other threading share the single word "threads" in the capability line; the
  // threading line further down tells them apart.
  const int Threads = AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS;
  for (auto [Bit, Word] : Caps)
    if (C->capabilities & Bit)
      Text += Word;
  if (C->capabilities & Threads)
    Text += " threads";
  if (C->capabilities & AV_CODEC_CAP_AVOID_PROBING)
    Text += " avoidprobe";
  if (C->capabilities & AV_CODEC_CAP_HARDWARE)
    Text += " hardware";
  if (C->capabilities & AV_CODEC_CAP_HYBRID)
    Text += " hybrid";
  if (!C->capabilities)
    Text += " none";
  Text += "\n";
  if (C->type == AVMEDIA_TYPE_VIDEO || C->type == AVMEDIA_TYPE_AUDIO) {
    // The order of the tests matters: a codec with both the frame and the slice bit must be caught
    // before the single tests. Frame plus other reads as "frame", and "other" is left for a codec
    // with neither frame nor slice.
    const int T = C->capabilities & Threads;
    const char* Kind = T == 0                                                             ? "none"
                       : (T & AV_CODEC_CAP_FRAME_THREADS) && (T & AV_CODEC_CAP_SLICE_THREADS) ? "frame and slice"
                       : (T & AV_CODEC_CAP_FRAME_THREADS)                                 ? "frame"
                       : (T & AV_CODEC_CAP_SLICE_THREADS)                                 ? "slice"
                                                                                          : "other";
    Text += std::string("    Threading capabilities: ") + Kind + "\n";
  }

  std::string Devices;
  // Configurations are asked for by index until the library returns null. Device types without a
  // name are skipped, and if no name was found the line is left out.
  for (int I = 0;; ++I) {
    const AVCodecHWConfig* Config = ff::avcodec_get_hw_config(C, I);
    if (!Config)
      break;
    if (const char* Name = ff::av_hwdevice_get_type_name(Config->device_type))
      Devices += std::string(" ") + Name;
  }
  if (!Devices.empty())
    Text += "    Supported hardware devices:" + Devices + "\n";

  // This pair is filled anew by each query below. The element type follows from the configuration
  // asked for, so each cast must match its constant. An error, a null list or a zero count drops
  // that line from the text.
  const void* List = nullptr;
  int Count = 0;
  if (CodecSupportedConfig(C, AV_CODEC_CONFIG_FRAME_RATE, &List, &Count) >= 0 && List && Count > 0) {
    Text += "    Supported framerates:";
    for (int I = 0; I < Count; ++I) {
      const AVRational R = static_cast<const AVRational*>(List)[I];
      Text += FormatText(" %d/%d", R.num, R.den);
    }
    Text += "\n";
  }
  if (CodecSupportedConfig(C, AV_CODEC_CONFIG_PIX_FORMAT, &List, &Count) >= 0 && List && Count > 0) {
    Text += "    Supported pixel formats:";
    for (int I = 0; I < Count; ++I)
      Text += std::string(" ") + ff::av_get_pix_fmt_name(static_cast<const AVPixelFormat*>(List)[I]);
    Text += "\n";
  }
  if (CodecSupportedConfig(C, AV_CODEC_CONFIG_SAMPLE_RATE, &List, &Count) >= 0 && List && Count > 0) {
    Text += "    Supported sample rates:";
    for (int I = 0; I < Count; ++I)
      Text += FormatText(" %d", static_cast<const int*>(List)[I]);
    Text += "\n";
  }
  if (CodecSupportedConfig(C, AV_CODEC_CONFIG_SAMPLE_FORMAT, &List, &Count) >= 0 && List && Count > 0) {
    Text += "    Supported sample formats:";
    for (int I = 0; I < Count; ++I)
      Text += std::string(" ") + ff::av_get_sample_fmt_name(static_cast<const AVSampleFormat*>(List)[I]);
    Text += "\n";
  }
  if (CodecSupportedConfig(C, AV_CODEC_CONFIG_CHANNEL_LAYOUT, &List, &Count) >= 0 && List && Count > 0) {
    Text += "    Supported channel layouts:";
    for (int I = 0; I < Count; ++I) {
      char Name[128] = {};
      ff::av_channel_layout_describe(&static_cast<const AVChannelLayout*>(List)[I], Name, sizeof Name);
      Text += std::string(" ") + Name;
    }
    Text += "\n";
  }
  Info(Text);
  ShowClassHelp(C->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

const AVCodec* NextCodecOf(void*& Iter, AVCodecID Id, bool Encoder)
{
  // Iter is the caller's place in the library's codec list and moves past each match, so repeated
  // calls walk through all codecs with one id. It must start as null, and be set back to null
  // before a search for the other direction.
  while (const AVCodec* C = ff::av_codec_iterate(&Iter))
    if (C->id == Id && (Encoder ? ff::av_codec_is_encoder(C) : ff::av_codec_is_decoder(C)))
      return C;
  return nullptr;
}

void ShowCodecHelp(const char* Name, bool Encoder)
{
  if (!Name || !*Name) {
    AVLogText(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
    return;
  }
  // The name is tried first as that of one encoder or decoder, and only then as that of a codec,
  // which can have several. Asked for the encoder h264, a build with libx264 finds no encoder of
  // exactly that name, goes on to the codec h264 and prints libx264 among its encoders.
  const AVCodec* Codec = Encoder ? ff::avcodec_find_encoder_by_name(Name) : ff::avcodec_find_decoder_by_name(Name);
  if (Codec) {
    PrintCodec(Codec);
    return;
  }
  const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get_by_name(Name);
  if (!Desc) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", Name);
    return;
  }
  void* Iter = nullptr;
  bool Printed = false;
  while (const AVCodec* C = NextCodecOf(Iter, Desc->id, Encoder)) {
    Printed = true;
    PrintCodec(C);
  }
  // Reached for a codec that has a descriptor but no coder of the wanted kind in the loaded
  // libraries.
  if (!Printed)
    AVLogFmt(nullptr, AV_LOG_ERROR,
             "Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be recompiled with "
             "additional external libraries.\n",
             Name, Encoder ? "encoders" : "decoders");
}

void ShowDemuxerHelp(const char* Name)
{
  if (!Name || !*Name) {
    AVLogText(nullptr, AV_LOG_ERROR, "No demuxer name specified.\n");
    return;
  }
  // The library also accepts one name out of a demuxer's comma-separated list, so mp4 finds the
  // demuxer whose full name starts with mov,mp4. The heading then shows the full name, not the one
  // asked for.
  const AVInputFormat* F = ff::av_find_input_format(Name);
  if (!F) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", Name);
    return;
  }
  std::string Text = FormatText("Demuxer %s [%s]:\n", F->name, F->long_name ? F->long_name : "");
  if (F->extensions)
    Text += FormatText("    Common extensions: %s.\n", F->extensions);
  Info(Text);
  ShowClassHelp(F->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void ShowMuxerHelp(const char* Name)
{
  if (!Name || !*Name) {
    AVLogText(nullptr, AV_LOG_ERROR, "No muxer name specified.\n");
    return;
  }
  // With file name and MIME type null, the choice rests on the short name alone.
  const AVOutputFormat* F = ff::av_guess_format(Name, nullptr, nullptr);
  if (!F) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", Name);
    return;
  }
  std::string Text = FormatText("Muxer %s [%s]:\n", F->name, F->long_name ? F->long_name : "");
  if (F->extensions)
    Text += FormatText("    Common extensions: %s.\n", F->extensions);
  if (F->mime_type)
    Text += FormatText("    Mime type: %s.\n", F->mime_type);
  // Null for an id without a descriptor; the line for that default codec is then left out, as it
  // is for AV_CODEC_ID_NONE.
  auto CodecName = [](AVCodecID Id) -> const char* {
    const AVCodecDescriptor* D = ff::avcodec_descriptor_get(Id);
    return D ? D->name : nullptr;
  };
  if (F->video_codec != AV_CODEC_ID_NONE && CodecName(F->video_codec))
    Text += FormatText("    Default video codec: %s.\n", CodecName(F->video_codec));
  if (F->audio_codec != AV_CODEC_ID_NONE && CodecName(F->audio_codec))
    Text += FormatText("    Default audio codec: %s.\n", CodecName(F->audio_codec));
  if (F->subtitle_codec != AV_CODEC_ID_NONE && CodecName(F->subtitle_codec))
    Text += FormatText("    Default subtitle codec: %s.\n", CodecName(F->subtitle_codec));
  Info(Text);
  ShowClassHelp(F->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void ShowProtocolHelp(const char* Name)
{
  if (!Name || !*Name) {
    AVLogText(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
    return;
  }
  // No heading is composed here as for the other topics; the class help is the whole answer.
  const AVClass* Class = ff::avio_protocol_get_class(Name);
  if (!Class) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", Name);
    return;
  }
  ShowClassHelp(Class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void ShowFilterHelp(const char* Name)
{
  if (!Name || !*Name) {
    AVLogText(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
    return;
  }
  const AVFilter* F = ff::avfilter_get_by_name(Name);
  if (!F) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", Name);
    return;
  }
  std::string Text = FormatText("Filter %s\n", F->name);
  if (F->description)
    Text += FormatText("  %s\n", F->description);
  if (F->flags & AVFILTER_FLAG_SLICE_THREADS)
    Text += "    slice threading supported\n";
  // Appends one side's pads to Text, so the order of the two calls below is the order of the
  // output. A filter with the dynamic flag gets the dynamic line after its fixed pads, if it has
  // some; "none" is printed just when there are neither pads nor that flag.
  auto Pads = [&](bool Inputs) {
    Text += Inputs ? "    Inputs:\n" : "    Outputs:\n";
    const AVFilterPad* P = Inputs ? F->inputs : F->outputs;
    const unsigned Count = ff::avfilter_filter_pad_count(F, Inputs ? 0 : 1);
    for (unsigned I = 0; I < Count; ++I)
      Text += FormatText("       #%u: %s (%s)\n", I, ff::avfilter_pad_get_name(P, I),
                     MediaTypeString(ff::avfilter_pad_get_type(P, I)));
    if (F->flags & (Inputs ? AVFILTER_FLAG_DYNAMIC_INPUTS : AVFILTER_FLAG_DYNAMIC_OUTPUTS))
      Text += "        dynamic (depending on the options)\n";
    else if (!Count)
      Text += Inputs ? "        none (source filter)\n" : "        none (sink filter)\n";
  };
  Pads(true);
  Pads(false);
  Info(Text);
  ShowClassHelp(F->priv_class, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
  if (F->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
    Info("This filter has support for timeline through the 'enable' option.\n");
}

void ShowBsfHelp(const char* Name)
{
  if (!Name || !*Name) {
    AVLogText(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
    return;
  }
  const AVBitStreamFilter* B = ff::av_bsf_get_by_name(Name);
  if (!B) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", Name);
    return;
  }
  std::string Text = FormatText("Bit stream filter %s\n", B->name);
  // A filter without a codec list gets no such line. The list ends with AV_CODEC_ID_NONE, and ids
  // without a descriptor are passed over.
  if (B->codec_ids && B->codec_ids[0] != AV_CODEC_ID_NONE) {
    Text += "    Supported codecs:";
    for (const AVCodecID* Id = B->codec_ids; *Id != AV_CODEC_ID_NONE; ++Id)
      if (const AVCodecDescriptor* D = ff::avcodec_descriptor_get(*Id))
        Text += std::string(" ") + D->name;
    Text += "\n";
  }
  Info(Text);
  ShowClassHelp(B->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

// ---------------------------------------------------------------------------
// Listings

bool IsDeviceClass(const AVClass* Class)
{
  // A format without private options can have a null class, and it then counts as no device.
  if (!Class)
    return false;
  const AVClassCategory C = Class->category;
  return C == AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT || C == AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT ||
         C == AV_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT || C == AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
         C == AV_CLASS_CATEGORY_DEVICE_OUTPUT || C == AV_CLASS_CATEGORY_DEVICE_INPUT;
}

void ListFormats(std::vector<std::string>& Lines, bool Muxers, bool Demuxers, bool DevicesOnly)
{
  // Needed first, or the device formats could be absent from the two iterations below.
  ff::avdevice_register_all();
  struct TEntry {
    bool Decode = false, Encode = false, Device = false;
    std::string LongName;
  };
  // A demuxer and a muxer with the same name share one entry, so wav gives one line with both D
  // and E. Names are compared whole: the demuxer matroska,webm and the muxer matroska stay two
  // lines.
  std::map<std::string, TEntry> Names; // ascending byte order
  if (Demuxers) {
    void* Iter = nullptr;
    while (const AVInputFormat* F = ff::av_demuxer_iterate(&Iter)) {
      const bool Device = IsDeviceClass(F->priv_class);
      if (DevicesOnly && !Device)
        continue;
      TEntry& E = Names[F->name];
      E.Decode = true;
      E.Device |= Device;
      // The first long name found stays. Demuxers are read before muxers, so theirs wins when both
      // have one.
      if (E.LongName.empty() && F->long_name)
        E.LongName = F->long_name;
    }
  }
  if (Muxers) {
    void* Iter = nullptr;
    while (const AVOutputFormat* F = ff::av_muxer_iterate(&Iter)) {
      const bool Device = IsDeviceClass(F->priv_class);
      if (DevicesOnly && !Device)
        continue;
      TEntry& E = Names[F->name];
      E.Encode = true;
      E.Device |= Device;
      if (E.LongName.empty() && F->long_name)
        E.LongName = F->long_name;
    }
  }
  // The device listing has no third column, so the dot that stands for it drops out of the legend.
  const char* Dot = DevicesOnly ? "" : ".";
  Lines.push_back(DevicesOnly ? "Devices:" : "Formats:");
  Lines.push_back(FormatText(" D.%s = Demuxing supported", Dot));
  Lines.push_back(FormatText(" .E%s = Muxing supported", Dot));
  if (!DevicesOnly)
    Lines.push_back(" ..d = Is a device");
  Lines.push_back(" ---");
  for (auto& [Name, E] : Names) {
    std::string Line = " ";
    Line += E.Decode ? "D" : " ";
    Line += E.Encode ? "E" : " ";
    if (!DevicesOnly)
      Line += E.Device ? "d" : " ";
    Line += FormatText(" %-15s", Name.c_str());
    if (!E.LongName.empty())
      Line += " " + E.LongName;
    Lines.push_back(Line);
  }
}

std::vector<const AVCodecDescriptor*> SortedDescriptors()
{
  std::vector<const AVCodecDescriptor*> List;
  for (const AVCodecDescriptor* D = nullptr; (D = ff::avcodec_descriptor_next(D));)
    List.push_back(D);
  // Sorting by media type and then by name makes the listings independent of the library's own
  // order and keeps, for example, all video codecs together.
  std::sort(List.begin(), List.end(), [](const AVCodecDescriptor* A, const AVCodecDescriptor* B) {
    if (A->type != B->type)
      return A->type < B->type;
    return std::strcmp(A->name, B->name) < 0;
  });
  return List;
}

char TypeLetter(AVMediaType Type)
{
  switch (Type) {
  case AVMEDIA_TYPE_VIDEO: return 'V';
  case AVMEDIA_TYPE_AUDIO: return 'A';
  case AVMEDIA_TYPE_DATA: return 'D';
  case AVMEDIA_TYPE_SUBTITLE: return 'S';
  // T, because A already means audio.
  case AVMEDIA_TYPE_ATTACHMENT: return 'T';
  default: return '?';
  }
}

void ListCodecs(std::vector<std::string>& Lines)
{
  Lines.insert(Lines.end(), {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported",
                             " ..V... = Video codec", " ..A... = Audio codec", " ..S... = Subtitle codec",
                             " ..D... = Data codec", " ..T... = Attachment codec", " ...I.. = Intra frame-only codec",
                             " ....L. = Lossy compression", " .....S = Lossless compression", " -------"});
  for (const AVCodecDescriptor* D : SortedDescriptors()) {
    // The iteration is used here just to learn whether a match exists, so it stops at the first
    // one. Iter must go back to null before each new question; otherwise the encoder search would
    // start where the decoder search stopped.
    void* Iter = nullptr;
    const bool Dec = NextCodecOf(Iter, D->id, false) != nullptr;
    Iter = nullptr;
    const bool Enc = NextCodecOf(Iter, D->id, true) != nullptr;
    std::string Line = " ";
    Line += Dec ? 'D' : '.';
    Line += Enc ? 'E' : '.';
    Line += TypeLetter(D->type);
    Line += (D->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.';
    Line += (D->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.';
    Line += (D->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.';
    Line += FormatText(" %-20s", D->name);
    if (D->long_name)
      Line += std::string(" ") + D->long_name;
    // Names are added when at least one differs from the codec's, and then all of them are shown.
    // Decoders h264 and h264_qsv give "(decoders: h264 h264_qsv )", while a single decoder with
    // the codec's own name adds nothing.
    for (bool Encoder : {false, true}) {
      std::string Others;
      bool Differs = false;
      Iter = nullptr;
      while (const AVCodec* C = NextCodecOf(Iter, D->id, Encoder)) {
        Others += std::string(" ") + C->name;
        Differs |= std::strcmp(C->name, D->name) != 0;
      }
      if (Differs)
        Line += std::string(Encoder ? " (encoders:" : " (decoders:") + Others + " )";
    }
    Lines.push_back(Line);
  }
}

void ListCoders(std::vector<std::string>& Lines, bool Encoder)
{
  Lines.insert(Lines.end(), {Encoder ? "Encoders:" : "Decoders:", " V..... = Video", " A..... = Audio",
                             " S..... = Subtitle", " .F.... = Frame-level multithreading",
                             " ..S... = Slice-level multithreading", " ...X.. = Codec is experimental",
                             " ....B. = Supports draw_horiz_band", " .....D = Supports direct rendering method 1",
                             " ------"});
  // Coders come in the order of their codecs, not of their own names, so those of one codec stand
  // together. One named differently gets the codec added: libx264 gets "(codec h264)".
  for (const AVCodecDescriptor* D : SortedDescriptors()) {
    void* Iter = nullptr;
    while (const AVCodec* C = NextCodecOf(Iter, D->id, Encoder)) {
      std::string Line = " ";
      Line += TypeLetter(C->type);
      Line += (C->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.';
      Line += (C->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.';
      Line += (C->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.';
      Line += (C->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.';
      Line += (C->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.';
      Line += FormatText(" %-20s", C->name);
      if (C->long_name)
        Line += std::string(" ") + C->long_name;
      if (std::strcmp(C->name, D->name) != 0)
        Line += FormatText(" (codec %s)", D->name);
      Lines.push_back(Line);
    }
  }
}

void ListFilters(std::vector<std::string>& Lines)
{
  Lines.insert(Lines.end(), {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading",
                             "  ..C = Command support", "  A = Audio input/output", "  V = Video input/output",
                             "  N = Dynamic number and/or type of input/output", "  | = Source or sink filter"});
  void* Iter = nullptr;
  while (const AVFilter* F = ff::av_filter_iterate(&Iter)) {
    // Command support read from public information: an option that can
    // change at run time.
    bool Commands = false;
    // The option array ends with an entry whose name is null. A filter without a private class has
    // no array to walk, and Commands stays false.
    for (const AVOption* O = F->priv_class ? F->priv_class->option : nullptr; O && O->name; ++O)
      Commands |= (O->flags & AV_OPT_FLAG_RUNTIME_PARAM) != 0;
    // Gives one capital letter for each fixed pad: two video inputs and one video output make
    // VV->V. Without fixed pads, N stands for pads that depend on the options and a bar for none
    // at all, so a plain audio source gives |->A.
    auto PadLetters = [&](bool Inputs) {
      const AVFilterPad* P = Inputs ? F->inputs : F->outputs;
      const unsigned Count = ff::avfilter_filter_pad_count(F, Inputs ? 0 : 1);
      std::string S;
      for (unsigned I = 0; I < Count; ++I)
        S += ff::av_get_media_type_string(ff::avfilter_pad_get_type(P, I))
                 ? static_cast<char>(std::toupper(ff::av_get_media_type_string(ff::avfilter_pad_get_type(P, I))[0]))
                 : '?';
      if (S.empty())
        S = (F->flags & (Inputs ? AVFILTER_FLAG_DYNAMIC_INPUTS : AVFILTER_FLAG_DYNAMIC_OUTPUTS)) ? "N" : "|";
      return S;
    };
    const std::string Pads = PadLetters(true) + "->" + PadLetters(false);
    std::string Line = " ";
    Line += (F->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.';
    Line += (F->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.';
    Line += Commands ? 'C' : '.';
    Line += FormatText(" %-18s%-10s %s", F->name, Pads.c_str(), F->description ? F->description : "");
    Lines.push_back(Line);
  }
}

void ListPixFmts(std::vector<std::string>& Lines)
{
  Lines.insert(Lines.end(), {"Pixel formats:", "I.... = Supported Input  format for conversion",
                             ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
                             "...P. = Paletted format", "....B = Bitstream format",
                             "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"});
  for (const AVPixFmtDescriptor* D = nullptr; (D = ff::av_pix_fmt_desc_next(D));) {
    const AVPixelFormat Fmt = ff::av_pix_fmt_desc_get_id(D);
    std::string Line;
    Line += ff::sws_isSupportedInput(Fmt) ? 'I' : '.';
    Line += ff::sws_isSupportedOutput(Fmt) ? 'O' : '.';
    Line += (D->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.';
    Line += (D->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.';
    Line += (D->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.';
    // The first depth is printed here and the others follow with dashes: yuv420p gives 3
    // components, 12 bits per pixel and 8-8-8. Hardware formats can have no components; the test
    // then prints depth 0 instead of reading comp.
    Line += FormatText(" %-16s       %d            %3d      %d", D->name, D->nb_components,
                   ff::av_get_bits_per_pixel(D), D->nb_components ? D->comp[0].depth : 0);
    for (int I = 1; I < D->nb_components; ++I)
      Line += FormatText("-%d", D->comp[I].depth);
    Lines.push_back(Line);
  }
}

void ListLayouts(std::vector<std::string>& Lines)
{
  Lines.push_back("Individual channels:");
  Lines.push_back("NAME           DESCRIPTION");
  char Name[128], Desc[128];
  // Tries the channel ids 0 to 62 and keeps those the library knows by name; an id without one
  // comes back as USR with its number and is skipped.
  for (int Ch = 0; Ch < 63; ++Ch) {
    if (ff::av_channel_name(Name, sizeof Name, static_cast<AVChannel>(Ch)) < 0 || std::strncmp(Name, "USR", 3) == 0)
      continue;
    ff::av_channel_description(Desc, sizeof Desc, static_cast<AVChannel>(Ch));
    Lines.push_back(FormatText("%-14s %s", Name, Desc));
  }
  Lines.push_back("");
  Lines.push_back("Standard channel layouts:");
  Lines.push_back("NAME           DECOMPOSITION");
  void* Iter = nullptr;
  while (const AVChannelLayout* L = ff::av_channel_layout_standard(&Iter)) {
    // Name serves twice: the layout's name must be copied into Line before the channel names
    // overwrite the buffer. For stereo, the line holds that word, padded to 15 characters, and
    // then FL+FR.
    ff::av_channel_layout_describe(L, Name, sizeof Name);
    std::string Line = FormatText("%-15s", Name);
    bool First = true;
    for (int Ch = 0; Ch < 63; ++Ch) {
      if (ff::av_channel_layout_index_from_channel(L, static_cast<AVChannel>(Ch)) < 0)
        continue;
      ff::av_channel_name(Name, sizeof Name, static_cast<AVChannel>(Ch));
      Line += (First ? "" : "+") + std::string(Name);
      First = false;
    }
    Lines.push_back(Line);
  }
}

void ListDevices(std::vector<std::string>& Lines, bool Sources, const char* Arg)
{
  ff::avdevice_register_all();
  std::string DeviceName;
  TDictionary Options;
  if (Arg && *Arg) {
    // The text before the first comma is the device format, the rest its options. Options that
    // don't parse add a line to the listing, and the query goes on. Without an argument DeviceName
    // stays empty, and ListOne then filters nothing out.
    const char* Comma = std::strchr(Arg, ',');
    DeviceName.assign(Arg, Comma ? static_cast<size_t>(Comma - Arg) : std::strlen(Arg));
    if (Comma && ff::av_dict_parse_string(Options.Address(), Comma + 1, "=", ":", 0) < 0)
      Lines.push_back(FormatText("Invalid device options: %s", Comma + 1));
  } else {
    Lines.insert(Lines.end(), {"", "Device name is not provided.",
                               "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.", ""});
  }
  auto ListOne = [&](const AVClass* Class, const char* Name, const AVInputFormat* In, const AVOutputFormat* Out) {
    (void)Class;
    if (!DeviceName.empty() && !ff::av_match_name(DeviceName.c_str(), Name))
      return;
    Lines.push_back(FormatText(Sources ? "Auto-detected sources for %s:" : "Auto-detected sinks for %s:", Name));
    AVDeviceInfoList* List = nullptr;
    // In is set when sources are listed and Out when sinks are; the other one is null. A failed
    // query becomes a line in the listing, so one broken device format doesn't stop the rest.
    const int Ret = In ? ff::avdevice_list_input_sources(In, nullptr, Options.Get(), &List)
                       : ff::avdevice_list_output_sinks(Out, nullptr, Options.Get(), &List);
    if (Ret < 0) {
      Lines.push_back(FormatText(Sources ? "Cannot list sources: %s" : "Cannot list sinks: %s", GetErrorText(Ret).c_str()));
    } else {
      for (int I = 0; I < List->nb_devices; ++I) {
        const AVDeviceInfo* D = List->devices[I];
        std::string Types;
        for (int T = 0; T < D->nb_media_types; ++T) {
          const char* TypeName = ff::av_get_media_type_string(D->media_types[T]);
          Types += (T ? ", " : "") + std::string(TypeName ? TypeName : "unknown");
        }
        if (Types.empty())
          Types = "none";
        // default_device is an index into the list, and the entry at that index gets the star.
        Lines.push_back(FormatText("%s %s [%s] (%s)", List->default_device == I ? "*" : " ", D->device_name,
                               D->device_description ? D->device_description : "", Types.c_str()));
      }
    }
    ff::avdevice_free_list_devices(&List);
  };
  if (Sources) {
    for (const AVInputFormat* F = nullptr; (F = ff::av_input_audio_device_next(F));)
      if (std::strcmp(F->name, "lavfi") != 0)
        ListOne(F->priv_class, F->name, F, nullptr);
    for (const AVInputFormat* F = nullptr; (F = ff::av_input_video_device_next(F));)
      ListOne(F->priv_class, F->name, F, nullptr);
  } else {
    // The library's log level is global, so it is saved here and put back after the sinks were
    // queried. In between, messages less severe than a warning are held back.
    const int Saved = ff::av_log_get_level();
    ff::av_log_set_level(AV_LOG_WARNING);
    for (const AVOutputFormat* F = nullptr; (F = ff::av_output_audio_device_next(F));)
      ListOne(F->priv_class, F->name, nullptr, F);
    for (const AVOutputFormat* F = nullptr; (F = ff::av_output_video_device_next(F));)
      ListOne(F->priv_class, F->name, nullptr, F);
    ff::av_log_set_level(Saved);
  }
}

// ---------------------------------------------------------------------------
// Log level words

const std::pair<const char*, int> LogLevelNames[] = {
    {"quiet", AV_LOG_QUIET},   {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},   {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

// Gives OptCpuCount its range, -1 to INT_MAX, with -1 as the default. The second entry, with a
// null name, ends the table.
const AVOption CpuCountOptions[] = {
    {"count", nullptr, 0, AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// A minimal class for the library's option parser, which takes the table from it and the name for
// its messages.
const AVClass CpuCountClass = [] {
  AVClass C{};
  C.class_name = "cpucount";
  C.item_name = [](void*) { return "cpucount"; };
  C.option = CpuCountOptions;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

TCmdOption Row(const char* Name, uint32_t Flags, TCmdOptionHandler Func, const char* Help, const char* ArgName)
{
  // Rows made here are function options; fields that aren't set below keep the defaults of
  // TCmdOption.
  TCmdOption R;
  R.Name = Name;
  R.Kind = okFunc;
  R.Flags = Flags;
  R.Func = Func;
  R.Help = Help;
  R.ArgName = ArgName;
  return R;
}

} // namespace

void InitCommonOptions(std::vector<TCmdOption>& Table)
{
  const uint32_t X = OPT_EXIT, XE = OPT_EXIT | OPT_EXPERT, AE = OPT_FUNC_ARG | OPT_EXPERT;
  // Appended at the end, so rows already in Table stay. ShowListing picks its listing by the
  // option's name, so a new row for it also needs a branch in ListingLines; without one it would
  // print an empty text.
  Table.insert(Table.end(), {
      Row("h", X, ShowHelpTopic, "show help", "topic"),
      Row("?", XE, ShowHelpTopic, "show help", "topic"),
      Row("help", XE, ShowHelpTopic, "show help", "topic"),
      Row("-help", XE, ShowHelpTopic, "show help", "topic"),
      Row("version", X, ShowListing, "show version", nullptr),
      Row("formats", XE, ShowListing, "show available formats", nullptr),
      Row("muxers", X, ShowListing, "show available muxers", nullptr),
      Row("demuxers", X, ShowListing, "show available demuxers", nullptr),
      Row("devices", X, ShowListing, "show available devices", nullptr),
      Row("codecs", XE, ShowListing, "show available codecs", nullptr),
      Row("decoders", X, ShowListing, "show available decoders", nullptr),
      Row("encoders", X, ShowListing, "show available encoders", nullptr),
      Row("bsfs", XE, ShowListing, "show available bit stream filters", nullptr),
      Row("protocols", XE, ShowListing, "show available protocols", nullptr),
      Row("filters", X, ShowListing, "show available filters", nullptr),
      Row("pix_fmts", X, ShowListing, "show available pixel formats", nullptr),
      Row("layouts", X, ShowListing, "show standard channel layouts", nullptr),
      Row("sample_fmts", X, ShowListing, "show available audio sample formats", nullptr),
      Row("dispositions", XE, ShowListing, "show available stream dispositions", nullptr),
      Row("colors", XE, ShowListing, "show available color names", nullptr),
      Row("loglevel", AE, OptLogLevel, "set logging level", "loglevel"),
      Row("v", OPT_FUNC_ARG, OptLogLevel, "set logging level", "loglevel"),
      Row("report", OPT_EXPERT, OptReport, "generate a report", nullptr),
      Row("max_alloc", AE, OptMaxAlloc, "set maximum size of a single allocated block", "bytes"),
      Row("cpuflags", AE, OptCpuFlags, "force specific cpu flags", "flags"),
      Row("cpucount", AE, OptCpuCount, "force specific cpu count", "count"),
      Row("sources", OPT_FUNC_ARG | XE, ShowListing, "list sources of the input device", "device"),
      Row("sinks", OPT_FUNC_ARG | XE, ShowListing, "list sinks of the output device", "device"),
  });
}

int ShowHelpTopic(void* Ctx, const char* /*Opt*/, const char* Arg)
{
  TCmdContext* Cmd = static_cast<TCmdContext*>(Ctx);
  std::string Topic = Arg ? Arg : "";
  std::string Param;
  bool HasParam = false;
  // encoder=libx264 becomes the topic encoder and the parameter libx264. Only the first equals
  // sign splits, so the parameter may contain more of them. An empty parameter counts as missing:
  // for encoder= the pointer P is null, and ShowCodecHelp reports that no name was given.
  if (const size_t Eq = Topic.find('='); Eq != std::string::npos) {
    Param = Topic.substr(Eq + 1);
    HasParam = !Param.empty();
    Topic.resize(Eq);
  }
  const char* P = HasParam ? Param.c_str() : nullptr;
  {
    // Emptied before the callback goes in, so that text left by an earlier topic that ended in an
    // exception isn't printed with this one.
    std::lock_guard L(CaptureLock);
    Capture.clear();
  }
  const TLibraryLogCallback Previous = SetLibraryLogCallback(CaptureCallback);
  // The empty topic and topics without a branch below go to the owner. Without a context or a
  // ShowHelp function this does nothing.
  auto OwnerHelp = [&](const char* T) {
    if (Cmd && Cmd->ShowHelp)
      Cmd->ShowHelp(Cmd->Owner, T, P);
  };
  try {
    if (Topic.empty())
      OwnerHelp("");
    else if (Topic == "decoder" || Topic == "encoder")
      ShowCodecHelp(P, Topic == "encoder");
    else if (Topic == "demuxer")
      ShowDemuxerHelp(P);
    else if (Topic == "muxer")
      ShowMuxerHelp(P);
    else if (Topic == "protocol")
      ShowProtocolHelp(P);
    else if (Topic == "filter")
      ShowFilterHelp(P);
    else if (Topic == "bsf")
      ShowBsfHelp(P);
    else
      OwnerHelp(Topic.c_str());
  } catch (...) {
    // The capture must end on this path as well, or later library messages would pile up in
    // Capture. Previous can be the report's callback, and putting it back keeps a running report
    // going.
    SetLibraryLogCallback(Previous);
    throw;
  }
  SetLibraryLogCallback(Previous);
  std::string Text;
  {
    std::lock_guard L(CaptureLock);
    Text.swap(Capture);
  }
  // One final line break is removed, so that help text ends as a listing does, whose last line has
  // none.
  if (!Text.empty() && Text.back() == '\n')
    Text.pop_back();
  LogWorker().LogRaw(Text);
  return 0;
}

std::vector<std::string> ListingLines(const std::string& Name, const char* Arg)
{
  std::vector<std::string> Lines;
  if (Name == "version") {
    Lines = BannerLines(false);
  } else if (Name == "formats") {
    ListFormats(Lines, true, true, false);
  } else if (Name == "muxers") {
    ListFormats(Lines, true, false, false);
  } else if (Name == "demuxers") {
    ListFormats(Lines, false, true, false);
  } else if (Name == "devices") {
    ListFormats(Lines, true, true, true);
  } else if (Name == "codecs") {
    ListCodecs(Lines);
  } else if (Name == "decoders" || Name == "encoders") {
    ListCoders(Lines, Name == "encoders");
  } else if (Name == "bsfs") {
    Lines.push_back("Bitstream filters:");
    void* Iter = nullptr;
    while (const AVBitStreamFilter* B = ff::av_bsf_iterate(&Iter))
      Lines.push_back(B->name);
  } else if (Name == "protocols") {
    Lines.push_back("Supported file protocols:");
    // Input comes first, then output. Iter starts as null for each, since an iterator belongs to
    // one run through the list.
    for (int Output : {0, 1}) {
      Lines.push_back(Output ? "Output:" : "Input:");
      void* Iter = nullptr;
      while (const char* P = ff::avio_enum_protocols(&Iter, Output))
        Lines.push_back(std::string("  ") + P);
    }
  } else if (Name == "filters") {
    ListFilters(Lines);
  } else if (Name == "pix_fmts") {
    ListPixFmts(Lines);
  } else if (Name == "layouts") {
    ListLayouts(Lines);
  } else if (Name == "sample_fmts") {
    char Buf[128];
    // Starts at -1 because the library answers a negative format with the heading of the table.
    for (int Fmt = -1; Fmt < AV_SAMPLE_FMT_NB; ++Fmt)
      Lines.push_back(ff::av_get_sample_fmt_string(Buf, sizeof Buf, static_cast<AVSampleFormat>(Fmt)));
  } else if (Name == "dispositions") {
    // Each disposition is one bit of the field, so the bits are tried one at a time; those without
    // a name return null and are skipped.
    for (int Bit = 0; Bit < 32; ++Bit)
      if (const char* D = ff::av_disposition_to_string(1 << Bit))
        Lines.push_back(FormatText("%s", D));
  } else if (Name == "colors") {
    Lines.push_back(FormatText("%-32s #RRGGBB", "name"));
    const uint8_t* Rgb = nullptr;
    for (int I = 0; const char* C = ff::av_get_known_color_name(I, &Rgb); ++I)
      Lines.push_back(FormatText("%-32s #%02x%02x%02x", C, Rgb[0], Rgb[1], Rgb[2]));
  } else if (Name == "sources" || Name == "sinks") {
    ListDevices(Lines, Name == "sources", Arg);
  }
  return Lines;
}

int ShowListing(void* /*Ctx*/, const char* Opt, const char* Arg)
{
  // A leading slash and everything from the first colon on are removed before the lookup: /codecs
  // and codecs:a both give codecs.
  const char* Name = Opt[0] == '/' ? Opt + 1 : Opt;
  const char* Colon = std::strchr(Name, ':');
  LogWorker().LogRaw(JoinLines(ListingLines(Colon ? std::string(Name, Colon) : std::string(Name), Arg)));
  return 0;
}

int OptLogLevel(void* Ctx, const char* /*Opt*/, const char* Arg)
{
  if (!Arg)
    return AVERROR(EINVAL);
  // Flag words come first, then the level. For repeat+level+verbose the first word has no sign, so
  // Flags starts from 0; repeat clears the skip flag, +level turns on the level prefix, and
  // +verbose, not being a flag word, is left for the level part, which drops its plus. Nothing is
  // applied until the whole text was read, so a bad value changes neither flags nor level.
  const char* Token = Arg;
  int Flags = ff::av_log_get_flags();
  int Level = ff::av_log_get_level();
  int Words = 0;
  if (*Token) {
    while (*Token) {
      char Cmd = 0;
      if (*Token == '+' || *Token == '-')
        Cmd = *Token++;
      if (!Words && !Cmd)
        Flags = 0; // a first word without prefix sets the flags anew
      if (std::strncmp(Token, "repeat", 6) == 0) {
        // The library's flag skips repeated lines, so repeat clears it and -repeat sets it.
        Flags = Cmd == '-' ? Flags | AV_LOG_SKIP_REPEATED : Flags & ~AV_LOG_SKIP_REPEATED;
        Token += 6;
      } else if (std::strncmp(Token, "level", 5) == 0) {
        Flags = Cmd == '-' ? Flags & ~AV_LOG_PRINT_LEVEL : Flags | AV_LOG_PRINT_LEVEL;
        Token += 5;
      } else {
        // Stepping back keeps a negative level whole: -8 reaches strtol as -8 and not as 8.
        if (Cmd)
          --Token; // the sign belongs to what follows
        break;
      }
      ++Words;
    }
    // A text with just a level, such as verbose, has set Flags to 0 in the first turn without
    // naming a flag. The current flags are then fetched again, so that setting the level alone
    // leaves them as they were.
    if (*Token == '+')
      ++Token;
    else if (*Token && !Words)
      Flags = ff::av_log_get_flags();
  }
  if (*Token) {
    bool Found = false;
    for (auto [Name, Value] : LogLevelNames)
      if (std::strcmp(Token, Name) == 0) {
        Level = Value;
        Found = true;
      }
    if (!Found) {
      char* Tail = nullptr;
      // strtol reports overflow through errno, so it must be 0 beforehand. The number has to fill
      // the whole text and fit an int: 32 passes, while 32x fails because Tail stops at the x.
      errno = 0;
      const long Number = std::strtol(Token, &Tail, 10);
      if (*Tail || Tail == Token || errno || Number < INT_MIN || Number > INT_MAX) {
        std::string Text = FormatText("Invalid loglevel \"%s\". Possible levels are numbers or:\n", Arg);
        for (auto [Name, Value] : LogLevelNames)
          Text += FormatText("\"%s\"\n", Name);
        AVLogText(Ctx, AV_LOG_FATAL, Text);
        return AVERROR(EINVAL);
      }
      Level = static_cast<int>(Number);
    }
  }
  LogWorker().SetLogFlags(Flags);
  LogWorker().SetLogLevel(AVLevelToLogLevel(Level));
  return 0;
}

int InitReport(const char* Settings, std::FILE** File)
{
  TReport& R = Report();
  {
    // When a report is already open it stays as it is, the new settings are ignored and the caller
    // gets the existing file. The file belongs to the report, so callers must not close it.
    std::lock_guard L(R.Lock);
    if (R.File) {
      if (File)
        *File = R.File;
      return 0;
    }
  }
  std::string Template = "%p-%t.log";
  int Level = AV_LOG_DEBUG;
  bool LevelGiven = false;
  const char* Env = Settings;
  int Pairs = 0;
  // Settings such as file=a.log:level=32 are read pair by pair; a null or empty text skips the
  // loop and leaves the defaults.
  while (Env && *Env) {
    char* RawKey = nullptr;
    char* RawVal = nullptr;
    const int Ret = ff::av_opt_get_key_value(&Env, "=", ":", 0, &RawKey, &RawVal);
    const TAVText KeyHolder(RawKey), ValHolder(RawVal);
    const char* Key = RawKey;
    const char* Val = RawVal;
    if (Ret < 0) {
      // A failure on the very first pair is passed over without a message, so a plain value like 1
      // simply asks for a report with the defaults. After a good pair the failure is logged, and
      // what was read so far still counts.
      if (Pairs)
        AVLogFmt(nullptr, AV_LOG_ERROR, "Failed to parse FFREPORT environment variable: %s\n",
                 GetErrorText(Ret).c_str());
      break;
    }
    ++Pairs;
    // The parser stops on the colon, which must be skipped before the next pair can be read.
    if (*Env)
      ++Env;
    if (std::strcmp(Key, "file") == 0) {
      Template = Val;
    } else if (std::strcmp(Key, "level") == 0) {
      char* Tail = nullptr;
      const long L = std::strtol(Val, &Tail, 10);
      // The level must be a decimal number that fills the whole value; a word such as debug is
      // refused here, unlike in OptLogLevel.
      if (*Tail || Tail == Val) {
        AVLogText(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
        return AVERROR(EINVAL);
      }
      Level = static_cast<int>(L);
      LevelGiven = true;
    } else {
      AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", Key);
    }
  }

  const std::time_t Now = std::time(nullptr);
  std::tm T{};
  localtime_r(&Now, &T);
  const std::string Program = ProgramFileName();
  std::string Name;
  // %p gives the program's file name, %t the local time and %% one percent sign. Other letters
  // vanish together with their percent sign, and a percent sign at the very end is dropped. For a
  // program called player, %p%%x.log becomes player%x.log.
  for (size_t I = 0; I < Template.size(); ++I) {
    if (Template[I] != '%') {
      Name += Template[I];
      continue;
    }
    if (++I >= Template.size())
      break;
    if (Template[I] == 'p')
      Name += Program;
    else if (Template[I] == 't')
      Name += FormatText("%04d%02d%02d-%02d%02d%02d", T.tm_year + 1900, T.tm_mon + 1, T.tm_mday, T.tm_hour, T.tm_min,
                     T.tm_sec);
    else if (Template[I] == '%')
      Name += '%';
  }

  // The default follows a more detailed library level: with trace in force the report takes trace,
  // with info it stays at debug. A level from the settings is used as given, even a lower one.
  if (!LevelGiven)
    Level = std::max(Level, ff::av_log_get_level());
  std::FILE* F = FOpenUtf8(Name, "w");
  if (!F) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\"\n", Name.c_str());
    return -1;
  }
  {
    // The fields must be set before the callback goes in, because other threads may log at once.
    // The opening lines are logged after that, so they pass through ReportCallback into the file
    // as well, provided Level admits info messages.
    std::lock_guard L(R.Lock);
    R.File = F;
    R.Level = Level;
    R.PrintPrefix = 1;
  }
  SetLibraryLogCallback(ReportCallback);
  ff::av_log(nullptr, AV_LOG_INFO,
             "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\nLog level: %d\n",
             Program.c_str(), T.tm_year + 1900, T.tm_mon + 1, T.tm_mday, T.tm_hour, T.tm_min, T.tm_sec, Name.c_str(),
             Level);
  if (File)
    *File = F;
  return 0;
}

int OptReport(void* /*Ctx*/, const char* /*Opt*/, const char* /*Arg*/) { return InitReport(nullptr, nullptr); }

void DumpArgument(std::FILE* File, const char* Text)
{
  // Text made up of letters, digits and + , - . / : @ _ is written bare. Anything else puts the
  // whole argument in quotes, so a b$ becomes "a b\$".
  auto Plain = [](unsigned char C) {
    return (C >= '+' && C <= ':') || (C >= '@' && C <= 'Z') || C == '_' || (C >= 'a' && C <= 'z');
  };
  // Read as unsigned values, bytes from 0x80 up lie above the tilde and are written in
  // hexadecimal, like control characters: a line feed becomes \x0a and the byte 0xC3 becomes \xc3.
  const unsigned char* P = reinterpret_cast<const unsigned char*>(Text);
  bool AllPlain = true;
  for (const unsigned char* Q = P; *Q; ++Q)
    AllPlain &= Plain(*Q);
  if (AllPlain) {
    std::fputs(Text, File);
    return;
  }
  std::fputc('"', File);
  for (; *P; ++P) {
    if (*P == '"' || *P == '$' || *P == '\\' || *P == '`')
      std::fprintf(File, "\\%c", *P);
    else if (*P < ' ' || *P > '~')
      std::fprintf(File, "\\x%02x", *P);
    else
      std::fputc(*P, File);
  }
  std::fputc('"', File);
}

int OptMaxAlloc(void* /*Ctx*/, const char* /*Opt*/, const char* Arg)
{
  char* Tail = nullptr;
  // The number is decimal and must fill the whole text, so 100M is refused and the limit stays as
  // it was.
  const unsigned long long Max = std::strtoull(Arg, &Tail, 10);
  if (*Tail || Tail == Arg) {
    AVLogFmt(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", Arg);
    return AVERROR(EINVAL);
  }
  ff::av_max_alloc(static_cast<size_t>(Max));
  return 0;
}

int OptCpuFlags(void* /*Ctx*/, const char* /*Opt*/, const char* Arg)
{
  // Parsing starts from the flags in force, so an argument with a sign, such as -avx on x86,
  // changes that flag and keeps the unrelated ones. When parsing fails, nothing is forced.
  unsigned Flags = static_cast<unsigned>(ff::av_get_cpu_flags());
  const int Ret = ff::av_parse_cpu_caps(&Flags, Arg);
  if (Ret < 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Failed to parse cpu caps with argument %s.\n", Arg);
    return Ret;
  }
  ff::av_force_cpu_flags(static_cast<int>(Flags));
  return 0;
}

int OptCpuCount(void* /*Ctx*/, const char* /*Opt*/, const char* Arg)
{
  // The parser expects an object whose first member is a pointer to its class; the address of this
  // local pointer serves as that object. A count outside the table's range, such as -2, is refused
  // and its error code returned.
  const AVClass* Class = &CpuCountClass;
  int Count = -1;
  const int Ret = ff::av_opt_eval_int(&Class, &CpuCountOptions[0], Arg, &Count);
  if (Ret < 0)
    return Ret;
  ff::av_cpu_force_count(Count);
  return 0;
}

std::vector<std::string> BannerLines(bool WithConfigurations)
{
  static const std::pair<const char*, TLibraryId> Libs[] = {
      {"avutil", liAVUtil},   {"avcodec", liAVCodec}, {"avformat", liAVFormat},     {"avdevice", liAVDevice},
      {"avfilter", liAVFilter}, {"swscale", liSWScale}, {"swresample", liSWResample},
  };
  const char* Indent = "  ";
  std::vector<std::string> Lines;
  Lines.push_back(std::string("Trimweld media engine ") + TFFBaseComponent::Version);
  Lines.push_back(FormatText("%sbuilt with gcc %s", Indent, __VERSION__));
  // av_version_info is tested as a function pointer before the call; when it is null, the fixed
  // text takes its place.
  Lines.push_back(std::string("FFmpeg library version ") + (ff::av_version_info ? ff::av_version_info() : "7.1") +
                  " Copyright (c) 2000-2024 the FFmpeg developers");
  if (WithConfigurations) {
    // One line is enough when the loader reports a common configuration; otherwise each library
    // gets a line of its own.
    if (TFFLoader::SameConfiguration()) {
      Lines.push_back(FormatText("%sconfiguration: %s", Indent, TFFLoader::Configuration(liAVUtil).c_str()));
    } else {
      for (auto [Name, Id] : Libs)
        Lines.push_back(FormatText("%s%-11s configuration: %s", Indent, Name, TFFLoader::Configuration(Id).c_str()));
    }
  }
  for (auto [Name, Id] : Libs) {
    // The version built against stands left of the slash and that of the loaded library right of
    // it, so a difference between them can be seen in the banner.
    const uint32_t B = static_cast<uint32_t>(TFFLoader::BuildVersion(Id));
    const uint32_t R = TFFLoader::RuntimeVersion(Id);
    Lines.push_back(FormatText("%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u", Indent, Name, VersionMajor(B), VersionMinor(B),
                           VersionMicro(B), VersionMajor(R), VersionMinor(R), VersionMicro(R)));
  }
  return Lines;
}

void ShowBanner()
{
  // The optional keeps the override alive until the banner has been logged; on a worker thread it
  // stays empty and the text takes the usual way.
  std::optional<TLogSyncOverride> Sync;
  if (IsMainThread())
    Sync.emplace(true); // written at once
  LogWorker().LogRaw(JoinLines(BannerLines(true)));
}

namespace {

// The prescan's report, opened with the command line that started it.
void OpenReportWithCommandLine(const char* Settings, int ArgCount, char** Args)
{
  // The command line is written straight to the file, so it is there whatever the report's level.
  // If a report was already open, InitReport hands over its file and the lines are added to it.
  std::FILE* Report = nullptr;
  if (InitReport(Settings, &Report) < 0 || !Report)
    return;
  std::fputs("Command line:\n", Report);
  for (int I = 0; I < ArgCount; ++I) {
    DumpArgument(Report, Args[I]);
    // Spaces separate the arguments, and the last one ends the line.
    std::fputc(I < ArgCount - 1 ? ' ' : '\n', Report);
  }
  std::fflush(Report);
}

// The loader and the option machinery don't know this unit: it hands them
// the banner and the report before anything can be loaded or parsed.
[[maybe_unused]] const bool HooksRegistered = [] {
  // Registration happens while this unit's static objects are initialised and needs no call from
  // elsewhere, so it takes place just in a program that links this unit in.
  TFFLoader::AddLibrariesLoadedNotice(ShowBanner);
  SetReportOpener(OpenReportWithCommandLine);
  return true;
}();

} // namespace

/*
 * Turns parsed command-line options into what the openers need: the value that applies to one
 * stream, a codec, a go-ahead for an output path, cleaned dictionary keys and a frame-rate mode.
 * Option lists are searched through a table that ties each lookup name to a FileOptions member and
 * a value type, so one template serves four overloads. Where several entries fit, the later one
 * wins. Bad user input is logged and returned as a negative code, whereas a bad lookup name
 * throws.
 */
#include "FileOptions.h"

#include "TaskState.h"
#include "TranscoderAssert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// The part of a "file:" URL that names the file, or null for another
// protocol.
const char* LocalFilePath(const char* Url)
{
  // A plain path also counts as protocol "file". The result points into Url, so it lives no longer
  // than Url does.
  const char* Proto = ff::avio_find_protocol_name(Url);
  if (!Proto || std::strcmp(Proto, "file") != 0)
    return nullptr;
  const char* Path = Url;
  // Path moves only if the prefix is there: "file:a.mp4" gives "a.mp4", while "a.mp4" stays whole.
  ff::av_strstart(Url, "file:", &Path);
  return Path;
}

// Same text, or the same file reached by another name (a "./" prefix, a
// symbolic or a hard link).
bool SameLocalFile(const char* A, const char* B)
{
  if (std::strcmp(A, B) == 0)
    return true;
  // stat follows symbolic links, and device plus inode identify the file itself. An output that
  // does not exist yet fails stat and so counts as different.
  struct stat SA, SB;
  return ::stat(A, &SA) == 0 && ::stat(B, &SB) == 0 && SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}

} // namespace

FileOptions::~FileOptions()
{
  ff::av_free(f);
}

TTaskState* TaskOfContext(void* Ctx)
{
  // The cast from void* relies on TCmdContext being the first member of a standard-layout record.
  // Ctx must not be null; an owner that is no TTaskState gives null.
  return dynamic_cast<TTaskState*>(static_cast<TCmdContext*>(Ctx)->Owner);
}

// ---------------------------------------------------------------------------
// Per-stream lookup

namespace {

enum class TPerStreamType { I32, Str, I64, Dbl };

// The primary template has no body, so a value type outside these four fails at build time.
template <class T> constexpr TPerStreamType PerStreamTypeOf();
template <> constexpr TPerStreamType PerStreamTypeOf<int32_t>() { return TPerStreamType::I32; }
template <> constexpr TPerStreamType PerStreamTypeOf<const char*>() { return TPerStreamType::Str; }
template <> constexpr TPerStreamType PerStreamTypeOf<int64_t>() { return TPerStreamType::I64; }
template <> constexpr TPerStreamType PerStreamTypeOf<double>() { return TPerStreamType::Dbl; }

struct TPerStreamEntry {
  const char* Name;
  TSpecValueList FileOptions::*List;
  TPerStreamType Type;
};

// For example, X(qscale, dbl, double) becomes the name "qscale_dbl", a pointer to the member
// qscale and the type Dbl.
const TPerStreamEntry PerStreamEntries[] = {
#define TASK_PER_STREAM_ENTRY(List, Suffix, T) {#List "_" #Suffix, &FileOptions::List, PerStreamTypeOf<T>()},
    TASK_PER_STREAM_OPTS(TASK_PER_STREAM_ENTRY)
#undef TASK_PER_STREAM_ENTRY
};

// These read the union member without converting, so the entry's type must have been checked
// first. The string form hands out the stored pointer, not a copy.
void ValueOf(const TSpecValue& V, int32_t& Out) { Out = V.Value.I; }
void ValueOf(const TSpecValue& V, int64_t& Out) { Out = V.Value.I64; }
void ValueOf(const TSpecValue& V, double& Out) { Out = V.Value.D; }
void ValueOf(const TSpecValue& V, const char*& Out) { Out = V.Value.Str; }

std::string ValueText(int32_t V) { return std::to_string(V); }
std::string ValueText(int64_t V) { return std::to_string(V); }
std::string ValueText(const char* V) { return V ? V : ""; }
std::string ValueText(double V)
{
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%f", V);
  return Buf;
}

[[noreturn]] void PerStreamNotFound(const char* Name)
{
  char Buf[256];
  std::snprintf(Buf, sizeof Buf, "\"%s\" not found in MATCH_PER_STREAM_OPT()", Name);
  AVLogFmt(nullptr, AV_LOG_FATAL, "%s\n", Buf);
  throw FFmpegException(Buf);
}

// T comes from the caller's variable and is compared with the table, so asking for "qscale_dbl"
// with an int32_t throws.
template <class T> int MatchPerStream(const char* Name, T& Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  if (!Name || !*Name)
    return 0;
  const TPerStreamEntry* Entry = nullptr;
  for (const TPerStreamEntry& E : PerStreamEntries)
    if (std::strcmp(E.Name, Name) == 0)
      Entry = &E;
  // A value of another width would be read through the wrong union member.
  if (!Entry || Entry->Type != PerStreamTypeOf<T>())
    PerStreamNotFound(Name);

  const TSpecValueList& List = O->*(Entry->List);
  int Matches = 0;
  const TSpecValue* Last = nullptr;
  for (int I = 0; I < List.Count; ++I) {
    const TSpecValue& Item = List.Items[I];
    const int Ret = CheckStreamSpecifier(S, St, Item.Specifier);
    // An error ends the search at once, but Out may already hold the value of an earlier match.
    if (Ret < 0)
      return Ret;
    if (Ret > 0) {
      ValueOf(Item, Out);
      Last = &Item;
      ++Matches;
    }
  }
  // With "-c:v a -c:v:0 b", the first video stream matches twice: Out ends as b and the warning
  // quotes the specifier "v:0".
  if (Matches > 1 && List.Option) {
    const char* Spec = Last->Specifier ? Last->Specifier : "";
    AVLogFmt(nullptr, AV_LOG_WARNING,
             "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
             List.Option->Name, St->index, OptionNameWithAlternatives(List.Option).c_str(), *Spec ? ":" : "", Spec,
             ValueText(Out).c_str());
  }
  return 0;
}

} // namespace

int MatchPerStreamOpt(const char* Name, int32_t& Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  return MatchPerStream(Name, Out, S, O, St);
}

int MatchPerStreamOpt(const char* Name, int64_t& Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  return MatchPerStream(Name, Out, S, O, St);
}

int MatchPerStreamOpt(const char* Name, double& Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  return MatchPerStream(Name, Out, S, O, St);
}

int MatchPerStreamOpt(const char* Name, const char*& Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  return MatchPerStream(Name, Out, S, O, St);
}

const char* CodecNameOfTypeLetter(FileOptions* O, char Letter)
{
  const TSpecValueList& L = O->codec_names;
  if (L.Count > 0)
    TW_ASSERT("TaskOptions", L.Kind == okString);
  const char* Found = nullptr;
  for (int I = 0; I < L.Count; ++I) {
    const char* Spec = L.Items[I].Specifier;
    // The specifier must be that single letter: for 'v', "v" fits but "v:0" and an absent
    // specifier do not.
    if (Spec && Spec[0] == Letter && !Spec[1])
      Found = L.Items[I].Value.Str;
  }
  return Found;
}

// ---------------------------------------------------------------------------
// Routines of the openers

int FindCodecByName(TTaskState* Task, void* LogCtx, const char* Name, const AVCodec** Codec, bool Encoder,
                    AVMediaType Type)
{
  const char* Kind = Encoder ? "encoder" : "decoder";
  // An exact implementation name goes first; only then is the name taken as a codec, such as
  // "h264", and the library's default implementation for its id used.
  const AVCodec* C = Encoder ? ff::avcodec_find_encoder_by_name(Name) : ff::avcodec_find_decoder_by_name(Name);
  if (!C) {
    if (const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get_by_name(Name)) {
      C = Encoder ? ff::avcodec_find_encoder(Desc->id) : ff::avcodec_find_decoder(Desc->id);
      if (C)
        AVLogFmt(LogCtx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", Kind, C->name, Desc->name);
    }
  }
  if (!C) {
    AVLogFmt(LogCtx, AV_LOG_FATAL, "Unknown %s '%s'\n", Kind, Name);
    return Encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
  }
  // RecastMedia lifts the media type check; without a task the check stays strict.
  if (C->type != Type && !(Task && Task->RecastMedia)) {
    AVLogFmt(LogCtx, AV_LOG_FATAL, "Invalid %s type '%s'\n", Kind, Name);
    return AVERROR(EINVAL);
  }
  *Codec = C;
  return 0;
}

int CheckOutputOverwrite(TTaskState* Task, const char* Filename)
{
  // Tested before the protocol, so the contradiction is refused for network outputs too.
  if (Task->FileOverwrite && Task->NoFileOverwrite) {
    AVLogText(nullptr, AV_LOG_ERROR, "Error, both -y and -n supplied. Exiting.\n");
    return AVERROR(EINVAL);
  }
  const char* Path = LocalFilePath(Filename);
  if (!Path)
    return 0;
  struct stat St;
  if (!Task->FileOverwrite && Task->NoFileOverwrite && ::stat(Path, &St) == 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "File '%s' already exists. Exiting.\n", Filename);
    return AVERROR(EEXIST);
  }
  // Also without "-y": writing an input over itself destroys the source.
  for (size_t I = 0; I < Task->InputFiles.size(); ++I) {
    const InputFile* F = Task->InputFiles[I].get();
    const AVFormatContext* Ic = F ? F->ctx.get() : nullptr;
    // Skips inputs with no file behind them, such as capture devices, whose url is not a path.
    if (!Ic || !Ic->url || !Ic->iformat || (Ic->iformat->flags & AVFMT_NOFILE))
      continue;
    const char* InPath = LocalFilePath(Ic->url);
    if (InPath && SameLocalFile(InPath, Path)) {
      AVLogFmt(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", Filename, static_cast<int>(I));
      AVLogText(nullptr, AV_LOG_WARNING, "Cannot edit existing files in-place.\n");
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

AVDictionary* StripOptionSpecifiers(const AVDictionary* Dict)
{
  AVDictionary* Ret = nullptr;
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Dict, E))) {
    // "b:v" and "b:a" both become "b", and the later value replaces the earlier one.
    const std::string Key(E->key, std::strcspn(E->key, ":"));
    ff::av_dict_set(&Ret, Key.c_str(), E->value, 0);
  }
  return Ret;
}

int ParseVSync(void* LogCtx, const char* Arg, int32_t* VSync, int FileIdx, int StreamIdx, bool IsGlobal)
{
  static const struct {
    const char* Name;
    int32_t Method;
  } Named[] = {{"cfr", 1}, {"vfr", 2}, {"passthrough", 0}, {"drop", 4}};
  // Names ignore case and are tried first in both modes; 4 can be set only as "drop", since
  // numbers stop at 3.
  for (const auto& N : Named)
    if (ff::av_strcasecmp(Arg, N.Name) == 0) {
      *VSync = N.Method;
      return 0;
    }
  // A per-stream mode accepts names only; numbers are left to the global option.
  if (!IsGlobal) {
    if (ff::av_strcasecmp(Arg, "auto") == 0) {
      *VSync = -1;
      return 0;
    }
    AVLogFmt(LogCtx, AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", Arg, FileIdx, StreamIdx);
    return AVERROR(EINVAL);
  }
  double Num = 0;
  const int Ret = ParseNumberArg(LogCtx, "vsync", Arg, okInt, -1, 3, Num);
  if (Ret < 0)
    return Ret;
  *VSync = static_cast<int32_t>(Num);
  AVLogText(LogCtx, AV_LOG_WARNING,
            "Passing a number to -vsync is deprecated, use a string argument as described in the manual.\n");
  return 0;
}

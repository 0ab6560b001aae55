/*
 * Adds one stream to an output file: picks an encoder or stream copy, turns the per-stream options
 * into encoder, muxer and timing settings, and links the stream into the scheduler.
 * AddOutputStream hands the work to AddOutputStreamBody, which runs the common options first, then
 * the set-up for the media type, then the connections, and at the end the stream copy parameters.
 * The order matters because later steps read what earlier ones left in the OutputStream, above all
 * enc_ctx (null means stream copy), encoder_opts and par_in. A negative AVERROR from a step ends
 * the set-up. EncStatsInit also parses the statistics formats and shares open statistics files
 * through the task's list.
 */
#include "OutputStream.h"

#include "CmdUtils.h"
#include "EncoderStage.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FileOptions.h"
#include "FilterGraph.h"
#include "InputFile.h"
#include "Muxer.h"
#include "OutputRecords.h"
#include "Scheduler.h"
#include "TaskState.h"
#include "TranscoderAssert.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace {
// The library's logging calls this with the object that was passed as log context, so Ptr is the
// OutputStream itself. The pointer it returns is into the stream and changes as AppendLogName
// extends the name.
const char* OutputStreamItemName(void* Ptr)
{
  return static_cast<OutputStream*>(Ptr)->log_name;
}
// The logging functions read the AVClass pointer from the very start of the object, which is why
// Class is the first field of OutputStream. The version tells the library which AVClass fields it
// may read.
const AVClass GOutputStreamClass = [] {
  AVClass C{};
  C.class_name = "OutputStream";
  C.item_name = OutputStreamItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_MUXER;
  return C;
}();

// Per-stream lookup against the stream being built; a bad specifier ends
// the set-up.
#define MATCH_OST(name, out)                                                                                           \
  do {                                                                                                                 \
    const int MatchRet_ = MATCH_PER_STREAM_OPT(name, out, Oc, O, St);                                                  \
    if (MatchRet_ < 0)                                                                                                 \
      return MatchRet_;                                                                                                \
  } while (0)

// One directive of a statistics format. PreOnly and PostOnly make EncStatsInit refuse the
// directive on the wrong side of the encoder, while NeedInput leads to a warning for a stream
// without an input stream.
struct TStatsDirective {
  EncStatsType Type;
  const char* Name;
  bool PreOnly;
  bool PostOnly;
  bool NeedInput;
};
// EncStatsInit searches this by exact name, so the order of the rows has no effect.
// ENC_STATS_LITERAL has no row because plain text becomes a literal component without any lookup.
const TStatsDirective StatsDirectives[] = {
    {ENC_STATS_FILE_IDX, "fidx", false, false, false},     {ENC_STATS_STREAM_IDX, "sidx", false, false, false},
    {ENC_STATS_FRAME_NUM, "n", false, false, false},       {ENC_STATS_FRAME_NUM_IN, "ni", false, false, true},
    {ENC_STATS_TIMEBASE, "tb", false, false, false},       {ENC_STATS_TIMEBASE_IN, "tbi", false, false, true},
    {ENC_STATS_PTS, "pts", false, false, false},           {ENC_STATS_PTS_TIME, "t", false, false, false},
    {ENC_STATS_PTS_IN, "ptsi", false, false, true},        {ENC_STATS_PTS_TIME_IN, "ti", false, false, true},
    {ENC_STATS_DTS, "dts", false, true, false},            {ENC_STATS_DTS_TIME, "dt", false, true, false},
    {ENC_STATS_SAMPLE_NUM, "sn", true, false, false},      {ENC_STATS_NB_SAMPLES, "samp", true, false, false},
    {ENC_STATS_PKT_SIZE, "size", false, true, false},      {ENC_STATS_BITRATE, "br", false, true, false},
    {ENC_STATS_AVG_BITRATE, "abr", false, true, false},    {ENC_STATS_KEYFRAME, "key", false, true, false},
};

// Uses directives without a side restriction, so it fits the writers before the encoder, after it
// and at the muxer. It parses into seven components: four directives and the three spaces between
// them.
const char DefaultStatsFormat[] = "{fidx} {sidx} {n} {t}";

// Options meant for whichever encoder can use them: "preset" goes with the
// default encoder of a container, also to one without presets (libxvid
// for large pictures), and "-timecode" sets "gop_timecode" for any encoder.
// An encoder without them simply goes without.
bool ForAnyEncoder(const std::string& Key)
{
  return Key == "preset" || Key == "gop_timecode";
}

// Codec options that the chosen encoder does not know although they are
// encoding options of this stream's media type (private options of other
// encoders, "crf" for an MPEG-4 stream) are handed to the encoder anyway, so
// that its open fails with "Option ... not found." instead of the setting
// being dropped with a warning. Generic codec options of another media type
// stay out: they only warn that no stream used them.
int AddForeignEncoderOptions(const AVDictionary* Opts, AVFormatContext* Oc, AVStream* St, const AVCodec* Enc,
                             AVDictionary** Dest)
{
  // An option must carry all of these flags to count as an encoding option of this media type.
  // Types other than video, audio and subtitle leave Dest untouched.
  int Flags = AV_OPT_FLAG_ENCODING_PARAM;
  char Prefix = 0;
  switch (St->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    Flags |= AV_OPT_FLAG_VIDEO_PARAM;
    Prefix = 'v';
    break;
  case AVMEDIA_TYPE_AUDIO:
    Flags |= AV_OPT_FLAG_AUDIO_PARAM;
    Prefix = 'a';
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    Flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
    Prefix = 's';
    break;
  default:
    return 0;
  }
  const AVClass* CodecClass = ff::avcodec_get_class();
  const AVClass* FormatClass = ff::avformat_get_class();
  // Options are looked up on fake objects: pointers to the classes.
  auto Find = [](const AVClass* const* Class, const char* Key, int OptFlags, int SearchFlags) {
    // With AV_OPT_SEARCH_FAKE_OBJ the search takes the address of an AVClass pointer instead of a
    // real object, so options can be looked up without allocating a codec or format context.
    return ff::av_opt_find(const_cast<const AVClass**>(Class), Key, nullptr, OptFlags,
                           SearchFlags | AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
  };
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Opts, E))) {
    std::string Key = E->key;
    // A key may carry a stream specifier: "crf:v:0" is split at the first colon into "crf" and
    // "v:0". An entry whose specifier does not match this stream is skipped, and a malformed
    // specifier ends the set-up.
    if (const size_t Colon = Key.find(':'); Colon != std::string::npos) {
      const int Match = CheckStreamSpecifier(Oc, St, E->key + Colon + 1);
      if (Match < 0)
        return Match;
      if (Match == 0)
        continue;
      Key.resize(Colon);
    }
    const char* K = Key.c_str();
    // A key is passed over when it may suit any encoder, is already in Dest, is a generic codec
    // option (also behind the type letter, as in "vb" for "b"), is private to the chosen encoder,
    // belongs to a format, or is no encoding option of this media type in any codec. What remains
    // is foreign: "crf" for an encoder that lacks it gets through all the tests. As Dest is tested
    // too, the first of several matching entries for one key wins.
    if (ForAnyEncoder(Key) || ff::av_dict_get(*Dest, K, nullptr, 0) || Find(&CodecClass, K, 0, 0) ||
        (Prefix && K[0] == Prefix && Find(&CodecClass, K + 1, 0, 0)) ||
        (Enc->priv_class && Find(&Enc->priv_class, K, 0, 0)) || Find(&FormatClass, K, 0, AV_OPT_SEARCH_CHILDREN) ||
        !Find(&CodecClass, K, Flags, AV_OPT_SEARCH_CHILDREN))
      continue;
    const int Ret = ff::av_dict_set(Dest, K, E->value, 0);
    if (Ret < 0)
      return Ret;
  }
  return 0;
}

// First letter of the library's type name, such as 'v' for video. Attachments share 'a' with
// audio, and a type without a name gives '?'.
char MediaTypeLetter(AVMediaType Type)
{
  const char* S = ff::av_get_media_type_string(Type);
  return S ? S[0] : '?';
}

// A stream copied with -copy_unknown has a type the library has no name for.
const char* MediaTypeText(AVMediaType Type)
{
  const char* S = ff::av_get_media_type_string(Type);
  return S ? S : "unknown";
}

// The buffer holds 32 bytes. A longer name is cut but stays terminated, so "vost#0:0" plus "/"
// plus an encoder name can't run over.
void AppendLogName(OutputStream* Ost, const char* Suffix)
{
  ff::av_strlcat(Ost->log_name, Suffix, sizeof(Ost->log_name));
}

// Preset file of an encoder: first "<enc>-<name>", then "<name>", in each base.
AVIOContext* OpenAvPreset(const char* PresetName, const char* CodecName)
{
  // Bases and Mid are read in pairs: the AVCONV_DATADIR folder itself, ".avconv" below HOME, and
  // the program's own folder. The last one gets forward slashes to match the separators added
  // below.
  std::string Bases[3];
  const char* Mid[3] = {"", "/.avconv", ""};
  if (const char* E = std::getenv("AVCONV_DATADIR"))
    Bases[0] = E;
  if (const char* E = std::getenv("HOME"))
    Bases[1] = E;
  Bases[2] = GetProgramFolder();
  for (char& C : Bases[2])
    if (C == '\\')
      C = '/';
  for (int I = 0; I < 3; I++) {
    // An unset variable leaves its base empty. Without this skip the search would go on at the
    // root of the file system.
    if (Bases[I].empty())
      continue;
    char Name[1000];
    AVIOContext* Io = nullptr;
    // Preset "fast" for libx264 with HOME=/home/u is tried as
    // /home/u/.avconv/libx264-fast.avpreset, then as /home/u/.avconv/fast.avpreset. The first file
    // that opens wins, so a general file in an earlier base beats an encoder's own file in a later
    // one. The caller must close the returned context.
    if (CodecName) {
      std::snprintf(Name, sizeof(Name), "%s%s/%s-%s.avpreset", Bases[I].c_str(), Mid[I], CodecName, PresetName);
      if (ff::avio_open2(&Io, Name, AVIO_FLAG_READ, nullptr, nullptr) >= 0)
        return Io;
    }
    std::snprintf(Name, sizeof(Name), "%s%s/%s.avpreset", Bases[I].c_str(), Mid[I], PresetName);
    if (ff::avio_open2(&Io, Name, AVIO_FLAG_READ, nullptr, nullptr) >= 0)
      return Io;
  }
  return nullptr;
}

// One line of the preset (without its end); false at the end of the file.
bool ReadPresetLine(AVIOContext* Io, std::string& Line)
{
  Line.clear();
  // The end shows only after a read has run into it, so a file ending in a line break can still
  // yield one last empty line. ApplyPreset skips empty lines, so this does no harm there.
  if (ff::avio_feof(Io))
    return false;
  while (true) {
    const int C = ff::avio_r8(Io);
    // avio_r8 returns 0 at the end of the file as well as for a real zero byte, so avio_feof has
    // to tell them apart. Carriage returns are dropped below, which makes files with CRLF line
    // ends work.
    if (C == 0 && ff::avio_feof(Io))
      break;
    if (C == '\n')
      break;
    if (C != '\r')
      Line += char(C);
  }
  return true;
}

// Merges the "key=value" lines of a preset file into encoder_opts. It must run after the user's
// own options are in that dictionary, because existing keys are not replaced: with "b=2M" set by
// the user, a line "b=1M" has no effect. For the same reason the first of two equal keys in the
// file wins.
int ApplyPreset(OutputStream* Ost, const char* Preset)
{
  const char* CodecName = Ost->enc_ctx->codec ? Ost->enc_ctx->codec->name : nullptr;
  AVIOContext* Io = OpenAvPreset(Preset, CodecName);
  if (!Io) {
    AVLogFmt(Ost, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", Preset);
    return AVERROR(ENOENT);
  }
  // From here on the holder closes the file, also on the error return inside the loop.
  TIOContextPtr Owner(Io);
  std::string Line;
  while (ReadPresetLine(Io, Line)) {
    if (Line.empty() || Line[0] == '#')
      continue;
    // The split is at the first '=', so a value may itself contain that sign: "x264opts=ref=4"
    // gives the value "ref=4". Blanks are not trimmed and become part of the key or value.
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) {
      AVLogText(Ost, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
      AVLogFmt(Ost, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", Preset);
      return AVERROR(EINVAL);
    }
    const std::string Key = Line.substr(0, Eq), Value = Line.substr(Eq + 1);
    ff::av_dict_set(Ost->encoder_opts.Address(), Key.c_str(), Value.c_str(), AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

// Requested time base: a ratio with both parts at least 1.
int ParseTimeBase(void* LogCtx, const char* Text, AVRational* Tb)
{
  // Tb is written only on success, so a bad text leaves the caller's value alone. "1:25" gives
  // 1/25, while "0" and a zero denominator are refused.
  AVRational Q;
  if (ff::av_parse_ratio(&Q, Text, INT_MAX, 0, nullptr) < 0 || Q.num <= 0 || Q.den <= 0) {
    AVLogFmt(LogCtx, AV_LOG_FATAL, "Invalid time base: %s\n", Text);
    return AVERROR(EINVAL);
  }
  *Tb = Q;
  return 0;
}

// Reads 64 comma-separated coefficients into a new table, which replaces the one in Dest. Dest
// owns the table before parsing starts, so after a syntax error the half-filled table is released
// with the codec context.
int ParseMatrix(OutputStream* Ost, const char* Text, uint16_t** Dest)
{
  uint16_t* M = static_cast<uint16_t*>(ff::av_mallocz(sizeof(uint16_t) * 64));
  if (!M)
    return AVERROR(ENOMEM);
  ff::av_freep(Dest);
  *Dest = M;
  const char* P = Text;
  for (int I = 0; I < 64; I++) {
    // atoi stops at the comma, and text that is no number counts as 0.
    M[I] = uint16_t(std::atoi(P));
    if (I == 63)
      break;
    // The text "8,16,19" stores three values, then finds no comma at index 2 and fails with "at
    // coeff 2". Text after the 64th value is not looked at, because the loop ends before searching
    // again.
    P = std::strchr(P, ',');
    if (!P) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d", Text, I);
      return AVERROR(EINVAL);
    }
    P++;
  }
  return 0;
}

// Applies the video options. Frame rate and aspect ratio are read in stream copy too, since
// StreamCopyInit uses them; everything after the enc_ctx check needs an encoder. Encoder_opts must
// be filled before the call, as the two-pass part adds to it.
int SetupVideo(OutputFile* Of, FileOptions* O, OutputStream* Ost)
{
  AVFormatContext* Oc = Of->fc.get();
  AVStream* St = Ost->st;
  TTaskState* Task = StateOfLink(Of->task);
  const char* FrameRate = nullptr;
  const char* MaxFrameRate = nullptr;
  MATCH_OST(frame_rates_str, FrameRate);
  if (FrameRate && ff::av_parse_video_rate(&Ost->frame_rate, FrameRate) < 0) {
    AVLogFmt(Ost, AV_LOG_FATAL, "Invalid framerate value: %s\n", FrameRate);
    return AVERROR(EINVAL);
  }
  MATCH_OST(max_frame_rates_str, MaxFrameRate);
  if (MaxFrameRate && ff::av_parse_video_rate(&Ost->max_frame_rate, MaxFrameRate) < 0) {
    AVLogFmt(Ost, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", MaxFrameRate);
    return AVERROR(EINVAL);
  }
  if (FrameRate && MaxFrameRate) {
    AVLogText(Ost, AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
    return AVERROR(EINVAL);
  }
  const char* Aspect = nullptr;
  MATCH_OST(frame_aspect_ratios_str, Aspect);
  if (Aspect) {
    AVRational Q;
    if (ff::av_parse_ratio(&Q, Aspect, 255, 0, nullptr) < 0 || Q.num <= 0 || Q.den <= 0) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", Aspect);
      return AVERROR(EINVAL);
    }
    Ost->frame_aspect_ratio = Q;
  }

  // Stream copy ends here. It keeps vsync_method at -1 and is_cfr at 0, and none of the options
  // below are looked up for it.
  AVCodecContext* Ctx = Ost->enc_ctx.get();
  if (!Ctx)
    return 0;

  const char* Size = nullptr;
  MATCH_OST(frame_sizes_str, Size);
  if (Size && ff::av_parse_video_size(&Ctx->width, &Ctx->height, Size) < 0) {
    AVLogFmt(Ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", Size);
    return AVERROR(EINVAL);
  }

  const char* PixFmtText = nullptr;
  MATCH_OST(frame_pix_fmts_str, PixFmtText);
  // A leading '+' sets keep_pix_fmt. "+yuv420p" still selects that format, while "+" alone sets
  // the flag and leaves the encoder's pix_fmt unset here.
  if (PixFmtText && *PixFmtText == '+') {
    Ost->keep_pix_fmt = 1;
    PixFmtText++;
    if (!*PixFmtText)
      PixFmtText = nullptr;
  }
  if (PixFmtText) {
    AVPixelFormat Fmt = ff::av_get_pix_fmt(PixFmtText);
    if (Fmt == AV_PIX_FMT_NONE) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", PixFmtText);
      return AVERROR(EINVAL);
    }
    const void* ListPtr = nullptr;
    int Count = 0;
    // An encoder that reports no list of formats gets the requested one unchecked.
    if (CodecSupportedConfig(Ctx->codec, AV_CODEC_CONFIG_PIX_FORMAT, &ListPtr, &Count) >= 0 && ListPtr && Count > 0) {
      const AVPixelFormat* List = static_cast<const AVPixelFormat*>(ListPtr);
      auto InList = [&](AVPixelFormat F) {
        for (int I = 0; I < Count; I++)
          if (List[I] == F)
            return true;
        return false;
      };
      if (!InList(Fmt)) {
        const char* Canon = ff::av_get_pix_fmt_name(Fmt);
        // "rgb48" names the native order; its canonical name carries the
        // suffix, and the given name plus the other suffix is the swap.
        const size_t Len = Canon ? std::strlen(Canon) : 0;
        // Names that already equal the canonical one, such as "rgb48le", are not swapped: the user
        // asked for that byte order. On a little-endian machine "rgb48" resolves to "rgb48le", so
        // "rgb48be" is tried, and taken only if the encoder lists it.
        if (Canon && std::strcmp(Canon, PixFmtText) != 0 && Len > 2) {
          const std::string Tail = std::string(Canon + Len - 2);
          if (Tail == "le" || Tail == "be") {
            // The other byte order of the same format.
            const std::string Other = std::string(PixFmtText) + (Tail == "le" ? "be" : "le");
            const AVPixelFormat Swapped = ff::av_get_pix_fmt(Other.c_str());
            if (Swapped != AV_PIX_FMT_NONE && InList(Swapped)) {
              AVLogFmt(Ost, AV_LOG_VERBOSE, "Mapping pixel format %s.%s\n", PixFmtText, Other.c_str());
              Fmt = Swapped;
            }
          }
        }
      }
      if (!InList(Fmt)) {
        // Still not in the list, so the closest listed format is chosen. An even number of
        // components means an alpha channel (yuva420p has 4, ya8 has 2, yuv420p has 3), and the
        // library then counts the loss of alpha when it compares formats.
        const AVPixFmtDescriptor* Desc = ff::av_pix_fmt_desc_get(Fmt);
        const int HasAlpha = Desc ? (Desc->nb_components % 2 == 0) : 0;
        AVPixelFormat Best = AV_PIX_FMT_NONE;
        for (int I = 0; I < Count; I++) {
          // Best starts as AV_PIX_FMT_NONE, for which the library returns the other candidate, so
          // the first list entry becomes the starting point and each later one has to beat the
          // current best.
          Best = ff::av_find_best_pix_fmt_of_2(Best, List[I], Fmt, HasAlpha, nullptr);
          if (List[I] == Fmt)
            break;
        }
        AVLogFmt(Ost, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
                 ff::av_get_pix_fmt_name(Fmt), Ctx->codec->name, ff::av_get_pix_fmt_name(Best));
        Fmt = Best;
      }
    }
    Ctx->pix_fmt = Fmt;
  }

  const char* Matrix = nullptr;
  MATCH_OST(intra_matrices_str, Matrix);
  if (Matrix) {
    const int Ret = ParseMatrix(Ost, Matrix, &Ctx->intra_matrix);
    if (Ret < 0)
      return Ret;
  }
  // Cleared before the lookup so that the text of the previous matrix can't be taken for this one
  // when the option is absent. The same goes for the inter matrix below.
  Matrix = nullptr;
  MATCH_OST(chroma_intra_matrices_str, Matrix);
  if (Matrix) {
    const int Ret = ParseMatrix(Ost, Matrix, &Ctx->chroma_intra_matrix);
    if (Ret < 0)
      return Ret;
  }
  Matrix = nullptr;
  MATCH_OST(inter_matrices_str, Matrix);
  if (Matrix) {
    const int Ret = ParseMatrix(Ost, Matrix, &Ctx->inter_matrix);
    if (Ret < 0)
      return Ret;
  }

  const char* Override = nullptr;
  MATCH_OST(rc_overrides_str, Override);
  if (Override) {
    int I = 0;
    // Entries are separated by '/'. "0,100,20/101,200,-50" gives two: frames 0 to 100 with qscale
    // 20 and factor 1.0, and frames 101 to 200 with qscale 0 and factor 0.5. A trailing '/' leaves
    // an empty entry, which fails to parse.
    for (const char* P = Override; P;) {
      int Start, End, Q;
      if (std::sscanf(P, "%d,%d,%d", &Start, &End, &Q) != 3) {
        AVLogText(Ost, AV_LOG_FATAL, "error parsing rc_override\n");
        return AVERROR(EINVAL);
      }
      // The grown array goes back into the context at once and the count rises only after the
      // entry is filled. So an error in a later entry leaves a consistent array that is released
      // with the context.
      void* Grown = ff::av_realloc_array(Ctx->rc_override, I + 1, sizeof(RcOverride));
      if (!Grown) {
        AVLogText(Ost, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
        return AVERROR(ENOMEM);
      }
      Ctx->rc_override = static_cast<RcOverride*>(Grown);
      Ctx->rc_override[I].start_frame = Start;
      Ctx->rc_override[I].end_frame = End;
      if (Q > 0) {
        Ctx->rc_override[I].qscale = Q;
        Ctx->rc_override[I].quality_factor = 1.0f;
      } else {
        Ctx->rc_override[I].qscale = 0;
        Ctx->rc_override[I].quality_factor = -Q / 100.0f;
      }
      I++;
      Ctx->rc_override_count = I;
      P = std::strchr(P, '/');
      if (P)
        P++;
    }
  }

  // A bit mask: 1 writes statistics, 2 reads them, 3 does both.
  int32_t DoPass = 0;
  MATCH_OST(pass_i, DoPass);
  if (DoPass & 1) {
    Ctx->flags |= AV_CODEC_FLAG_PASS1;
    // The flag goes into the options as well as the context, because a "flags" value applied from
    // the dictionary can replace the context's bits. Appending keeps the user's part: "+bitexact"
    // becomes "+bitexact+pass1".
    ff::av_dict_set(Ost->encoder_opts.Address(), "flags", "+pass1", AV_DICT_APPEND);
  }
  if (DoPass & 2) {
    Ctx->flags |= AV_CODEC_FLAG_PASS2;
    ff::av_dict_set(Ost->encoder_opts.Address(), "flags", "+pass2", AV_DICT_APPEND);
  }
  const char* Prefix = nullptr;
  MATCH_OST(passlogfiles_str, Prefix);
  if (Prefix)
    Ost->logfile_prefix = Prefix;
  if (DoPass) {
    // The log number is the stream's position across all output files: stream 1 of the second
    // file, after a first file with two streams, gets 2 + 1 = 3 and so "ffmpeg2pass-3.log". Both
    // passes must list their outputs in the same order to find the same log. Earlier files must
    // already have all their streams.
    int GlobalIdx = Ost->index;
    for (auto& F : Task->OutputFiles)
      if (F.get() != Of)
        GlobalIdx += int(F->streams.size());
      else
        break;
    char LogName[1024];
    std::snprintf(LogName, sizeof(LogName), "%s-%d.log",
                  Ost->logfile_prefix.empty() ? "ffmpeg2pass" : Ost->logfile_prefix.c_str(), GlobalIdx);
    // libx264 reads and writes its statistics file itself, so it just gets the name, and a "stats"
    // option given by the user takes precedence. For other encoders the file is handled here.
    if (std::strcmp(Ctx->codec->name, "libx264") == 0) {
      ff::av_dict_set(Ost->encoder_opts.Address(), "stats", LogName, AV_DICT_DONT_OVERWRITE);
    } else {
      // Reading must come before the open for writing below: with pass 3 both use the same name,
      // and "wb" empties the file.
      if (DoPass & 2) {
        TAVText Text = ReadFileToStr(LogName);
        if (!Text) {
          AVLogFmt(Ost, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", LogName);
          return AVERROR(EIO);
        }
        Ctx->stats_in = Text.release();
      }
      if (DoPass & 1) {
        // The stream owns this handle; its destructor closes it.
        Ost->logfile = FOpenUtf8(LogName, "wb");
        if (!Ost->logfile) {
          AVLogFmt(Ost, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding\n", LogName);
          return AVERROR(EPERM);
        }
      }
    }
  }

  MATCH_OST(force_fps_i, Ost->force_fps);
  MATCH_OST(top_field_first_i, Ost->top_field_first);
  if (Ost->top_field_first >= 0)
    AVLogText(Ost, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");

  // The task-wide method is the default and -fps_mode replaces it for this stream. Either may
  // leave -1, which is resolved below once the rate options have been checked against it.
  Ost->vsync_method = Task->VideoSyncMethod;
  const char* FpsMode = nullptr;
  MATCH_OST(fps_mode_str, FpsMode);
  if (FpsMode) {
    const int Ret = ParseVSync(Ost, FpsMode, &Ost->vsync_method, Of->index, Ost->index, false);
    if (Ret < 0)
      return Ret;
  }
  // A fixed or maximum rate needs a constant-rate method. With 0, 2 or 4 the request contradicts
  // itself, while -1 is still open and will become 1.
  const bool RateSet = Ost->frame_rate.num || Ost->max_frame_rate.num;
  if (RateSet && !(Ost->vsync_method == -1 || Ost->vsync_method == 1 || Ost->vsync_method == 3)) {
    AVLogText(Ost, AV_LOG_FATAL,
              "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
    return AVERROR(EINVAL);
  }
  // Automatic choice: a requested rate gives 1, AVI gives 2, a muxer with variable frame rate
  // gives 2 (or 0 if it stores no timestamps), and any other muxer gives 1.
  if (Ost->vsync_method == -1) {
    if (RateSet)
      Ost->vsync_method = 1;
    else if (std::strcmp(Oc->oformat->name, "avi") == 0)
      Ost->vsync_method = 2;
    else if (Oc->oformat->flags & AVFMT_VARIABLE_FPS)
      Ost->vsync_method = (Oc->oformat->flags & AVFMT_NOTIMESTAMPS) ? 0 : 2;
    else
      Ost->vsync_method = 1;
    // An automatic 1 turns into 3 if the input file has a single stream and no timestamp offset,
    // or if timestamps are copied. A method 1 asked for explicitly does not come here and stays 1.
    if (Ost->vsync_method == 1 && Ost->ist && Ost->ist->file->streams.size() == 1 &&
        Ost->ist->file->input_ts_offset == 0)
      Ost->vsync_method = 3;
    if (Ost->vsync_method == 1 && Task->CopyTs)
      Ost->vsync_method = 3;
  }
  // Has to follow the automatic choice, since both constant-rate methods, 1 and 3, count.
  Ost->is_cfr = Ost->vsync_method == 1 || Ost->vsync_method == 3;
  return 0;
}

// Writes the audio options into the encoder context; in stream copy there is none and the function
// does nothing.
int SetupAudio(OutputFile* Of, FileOptions* O, OutputStream* Ost)
{
  AVFormatContext* Oc = Of->fc.get();
  AVStream* St = Ost->st;
  AVCodecContext* Ctx = Ost->enc_ctx.get();
  if (!Ctx)
    return 0;
  int32_t Channels = 0;
  MATCH_OST(audio_channels_i, Channels);
  if (Channels) {
    // A channel count alone fixes no speaker positions, so the order is set to unspecified. The
    // old layout is released first because a custom layout owns memory. A layout given by name is
    // applied afterwards and therefore wins over the count.
    ff::av_channel_layout_uninit(&Ctx->ch_layout);
    Ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    Ctx->ch_layout.nb_channels = Channels;
  }
  const char* Layout = nullptr;
  MATCH_OST(audio_ch_layouts_str, Layout);
  if (Layout && ff::av_channel_layout_from_string(&Ctx->ch_layout, Layout) < 0) {
    AVLogFmt(Ost, AV_LOG_FATAL, "Unknown channel layout: %s\n", Layout);
    return AVERROR(EINVAL);
  }
  const char* SampleFmt = nullptr;
  MATCH_OST(sample_fmts_str, SampleFmt);
  if (SampleFmt) {
    Ctx->sample_fmt = ff::av_get_sample_fmt(SampleFmt);
    if (Ctx->sample_fmt == AV_SAMPLE_FMT_NONE) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Invalid sample format '%s'\n", SampleFmt);
      return AVERROR(EINVAL);
    }
  }
  MATCH_OST(audio_sample_rate_i, Ctx->sample_rate);
  const char* Apad = nullptr;
  MATCH_OST(apad_str, Apad);
  if (Apad)
    Ost->apad = Apad;
  return 0;
}

// Sets the canvas size for the encoder and refuses conversions between text and bitmap subtitles.
// In stream copy there is no encoder, so neither applies.
int SetupSubtitle(OutputFile* Of, FileOptions* O, OutputStream* Ost)
{
  AVFormatContext* Oc = Of->fc.get();
  AVStream* St = Ost->st;
  AVCodecContext* Ctx = Ost->enc_ctx.get();
  if (!Ctx)
    return 0;
  const char* Size = nullptr;
  MATCH_OST(frame_sizes_str, Size);
  if (Size) {
    const int Ret = ff::av_parse_video_size(&Ctx->width, &Ctx->height, Size);
    if (Ret < 0) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", Size);
      return Ret;
    }
  }
  if (Ost->ist) {
    const AVCodecDescriptor* In = ff::avcodec_descriptor_get(Ost->ist->par->codec_id);
    const AVCodecDescriptor* Out = ff::avcodec_descriptor_get(Ctx->codec_id);
    const int Mask = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    // The check needs both codecs to declare a kind: SubRip (text) to DVD subtitles (bitmap)
    // fails, while a codec without a descriptor or without either property passes here.
    if (In && Out && (In->props & Mask) && (Out->props & Mask) && (In->props & Mask) != (Out->props & Mask)) {
      AVLogText(Ost, AV_LOG_ERROR,
                "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// The graph description of a video or audio stream, into Desc.
int GetFilterDesc(OutputFile* Of, FileOptions* O, OutputStream* Ost, const OutputFilter* Ofilter, std::string& Desc)
{
  AVFormatContext* Oc = Of->fc.get();
  AVStream* St = Ost->st;
  const char* Filter = nullptr;
  const char* Script = nullptr;
  // Both options are looked up before the stream copy test, so that a filter given together with
  // copy is reported as an error instead of being ignored.
  MATCH_OST(filter_scripts_str, Script);
  MATCH_OST(filters_str, Filter);
  if (!Ost->enc_ctx) {
    if (Filter || Script) {
      AVLogFmt(Ost, AV_LOG_ERROR,
               "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used together.\n",
               Filter ? "Filtergraph" : "Filtergraph script", Filter ? Filter : Script);
      return AVERROR(ENOSYS);
    }
    return 0;
  }
  // Ost->filter is only set when the graph output is bound, after this.
  if (Ofilter && (Filter || Script)) {
    AVLogFmt(Ost, AV_LOG_ERROR,
             "%s '%s' was specified for a stream fed from a complex filtergraph. Simple and complex filtering cannot "
             "be used together for the same stream.\n",
             Filter ? "Filtergraph" : "Filtergraph script", Filter ? Filter : Script);
    return AVERROR(EINVAL);
  }
  if (Filter && Script) {
    AVLogText(Ost, AV_LOG_ERROR, "Both -filter and -filter_script set\n");
    return AVERROR(EINVAL);
  }
  // The whole script file becomes the description. Without script or filter, "null" or "anull"
  // passes frames through unchanged, so an encoded stream still gets a graph.
  if (Script) {
    TAVText Text = ReadFileToStr(Script);
    if (!Text)
      return AVERROR(EIO);
    Desc = Text.get();
  } else if (Filter)
    Desc = Filter;
  else
    Desc = Ost->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
  return 0;
}

// Fills the output parameters of a copied stream from its input. The parameters go through a
// temporary codec context so that codec options given by the user can change them before they land
// in par_in. It needs Ost->ist and must run after the tag, frame rate, aspect ratio and
// copy_prior_start options have been read.
int StreamCopyInit(OutputFile* Of, OutputStream* Ost)
{
  TTaskState* Task = StateOfLink(Of->task);
  InputStream* Ist = Ost->ist;
  InputFile* Ifile = Ist->file;
  const AVCodecParameters* Par = Ist->par.get();
  // Saved now because avcodec_parameters_from_context below overwrites par_in, including a tag set
  // by the user.
  const uint32_t RequestedTag = Ost->par_in->codec_tag;

  TCodecContext Ctx(ff::avcodec_alloc_context3(nullptr));
  if (!Ctx)
    return AVERROR(ENOMEM);
  int Ret = ff::avcodec_parameters_to_context(Ctx.get(), Par);
  // A copy is applied: encoder_opts must keep every key for the check of
  // options that no stream used.
  TDictionary CodecOpts;
  if (Ret >= 0)
    Ret = ff::av_dict_copy(CodecOpts.Address(), Ost->encoder_opts.Get(), 0);
  if (Ret >= 0)
    Ret = ff::av_opt_set_dict(Ctx.get(), CodecOpts.Address());
  if (Ret < 0) {
    AVLogText(Ost, AV_LOG_FATAL, "Error setting up codec context options.\n");
    return Ret;
  }
  Ret = ff::avcodec_parameters_from_context(Ost->par_in.get(), Ctx.get());
  if (Ret < 0) {
    AVLogText(Ost, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
    return Ret;
  }

  uint32_t CodecTag = RequestedTag;
  // Without a requested tag the source's tag is kept if the muxer has no tag table, if its table
  // maps that tag to the same codec, or if it has no tag for the codec at all. Otherwise the tag
  // stays 0, because the muxer has a tag of its own for this codec.
  if (!CodecTag) {
    unsigned int Tag = 0;
    const AVCodecTag* const* Table = Of->format->codec_tag;
    if (!Table || ff::av_codec_get_id(Table, Par->codec_tag) == Par->codec_id ||
        !ff::av_codec_get_tag2(Table, Par->codec_id, &Tag))
      CodecTag = Par->codec_tag;
  }
  Ost->par_in->codec_tag = CodecTag;

  // Order of preference: the output's -r, the rate forced on the input, then the average rate of
  // the source stream. The first two also serve as a fallback for the time base below.
  AVRational FrameRate = Ost->frame_rate;
  if (!FrameRate.num)
    FrameRate = Ist->framerate;
  if (FrameRate.num)
    Ost->st->avg_frame_rate = FrameRate;
  else
    Ost->st->avg_frame_rate = Ist->st->avg_frame_rate;

  // The library picks the copy time base that suits the muxer (AVI wants one
  // tick per frame, not the source's fine clock); "-copytb" overrides it.
  Ret = ff::avformat_transfer_internal_stream_timing_info(Of->format, Ost->st, Ist->st,
                                                          static_cast<AVTimebaseSource>(Task->CopyTb));
  if (Ret < 0)
    return Ret;
  // Fills in a time base only where none is set, so one chosen with an option survives. A rate of
  // 25/1 gives 1/25; without a rate the codec time base is taken in lowest terms.
  if (Ost->st->time_base.num <= 0 || Ost->st->time_base.den <= 0) {
    if (FrameRate.num)
      Ost->st->time_base = av_inv_q(FrameRate);
    else {
      const AVRational CodecTb = ff::av_stream_get_codec_timebase(Ost->st);
      ff::av_reduce(&Ost->st->time_base.num, &Ost->st->time_base.den, CodecTb.num, CodecTb.den, INT_MAX);
    }
  }

  // Applies when the option is exactly 0; the default -1 leaves ts_copy_start at 0. With copied
  // timestamps the later of the two starts counts: an output start of 2000000 and an input start
  // of 5000000 with offset 0 give 5000000.
  if (Ost->copy_prior_start == 0) {
    Ost->ts_copy_start = Of->start_time == AV_NOPTS_VALUE ? 0 : Of->start_time;
    if (Task->CopyTs && Ifile->start_time != AV_NOPTS_VALUE)
      Ost->ts_copy_start = std::max(Ost->ts_copy_start, Ifile->start_time + Ifile->ts_offset);
  }

  // The side data is copied byte by byte into the output's own parameters, so that input and
  // output don't share buffers and can be freed independently.
  for (int I = 0; I < Par->nb_coded_side_data; I++) {
    const AVPacketSideData* Sd = &Par->coded_side_data[I];
    AVPacketSideData* New = ff::av_packet_side_data_new(&Ost->st->codecpar->coded_side_data,
                                                        &Ost->st->codecpar->nb_coded_side_data, Sd->type, Sd->size, 0);
    if (!New)
      return AVERROR(ENOMEM);
    std::memcpy(New->data, Sd->data, Sd->size);
  }

  switch (Par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // These block sizes are not passed on for MP3, and none is for AC-3: the field becomes 0.
    // Other MP3 values are kept.
    if ((Ost->par_in->block_align == 1 || Ost->par_in->block_align == 1152 || Ost->par_in->block_align == 576) &&
        Ost->par_in->codec_id == AV_CODEC_ID_MP3)
      Ost->par_in->block_align = 0;
    if (Ost->par_in->codec_id == AV_CODEC_ID_AC3)
      Ost->par_in->block_align = 0;
    if (Task->AudioHookConnected()) {
      AVLogText(Ost, AV_LOG_FATAL, "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    if (Task->PreviewAudio.load()) {
      AVLogText(Ost, AV_LOG_FATAL, "-acodec/-c:audio copy and PreviewAudio are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    break;
  case AVMEDIA_TYPE_VIDEO: {
    if (Task->VideoHookConnected()) {
      AVLogText(Ost, AV_LOG_FATAL, "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    if (Task->FrameHookConnected()) {
      AVLogText(Ost, AV_LOG_FATAL, "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    if (Task->GetPreviewFlags()) {
      AVLogText(Ost, AV_LOG_FATAL, "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    AVRational Sar;
    // The option gives the shape of the picture, but the stream stores the shape of a pixel, which
    // is that ratio times height over width. 16:9 at 720x576 gives 9216/6480, reduced to 64/45.
    // The products are formed in 64 bits because they can exceed an int.
    if (Ost->frame_aspect_ratio.num) {
      ff::av_reduce(&Sar.num, &Sar.den, int64_t(Ost->frame_aspect_ratio.num) * Ost->par_in->height,
                    int64_t(Ost->frame_aspect_ratio.den) * Ost->par_in->width, INT_MAX);
      AVLogText(Ost, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else if (Ist->st->sample_aspect_ratio.num)
      Sar = Ist->st->sample_aspect_ratio;
    else
      Sar = Par->sample_aspect_ratio;
    // The muxer's stream and par_in get the same value so that container and codec parameters
    // don't disagree.
    Ost->st->sample_aspect_ratio = Ost->par_in->sample_aspect_ratio = Sar;
    Ost->st->avg_frame_rate = Ist->st->avg_frame_rate;
    Ost->st->r_frame_rate = Ist->st->r_frame_rate;
    break;
  }
  default: break;
  }
  return 0;
}

// Steps 1-8 and the option steps of a new stream; the connection steps follow
// in AddOutputStream.
int AddOutputStreamBody(OutputFile* Of, FileOptions* O, AVMediaType Type, InputStream* Ist, OutputFilter* Ofilter,
                        OutputStream** Post)
{
  TTaskState* Task = StateOfLink(Of->task);
  AVFormatContext* Oc = Of->fc.get();
  Scheduler* Sch = Of->sch;

  // The library's stream and the OutputStream are created as a pair, which keeps the two arrays at
  // the same index. If the first fails, nothing has been added to Of->streams.
  AVStream* St = ff::avformat_new_stream(Oc, nullptr);
  if (!St)
    return AVERROR(ENOMEM);
  Of->streams.push_back(std::make_unique<OutputStream>());
  OutputStream* Ost = Of->streams.back().get();
  Ost->file = Of;
  Ost->index = int32_t(Of->streams.size() - 1);
  Ost->type = Type;
  // Set before any step that can fail, so that its messages already name the stream. The encoder
  // name or "copy" is appended once it is known.
  std::snprintf(Ost->log_name, sizeof(Ost->log_name), "%cost#%d:%d", MediaTypeLetter(Type), Of->index, Ost->index);
  *Post = Ost;

  // An attachment has neither source, so it gets no scheduler node and sch_idx stays -1.
  if (Ist || Ofilter) {
    const int Idx = AddMuxStreamNode(Sch, Of->sch_idx);
    if (Idx < 0)
      return Idx;
    // Node numbers and stream numbers drift apart once an attachment lies between: for video,
    // attachment, audio the nodes 0 and 1 map to the streams 0 and 2. The lookup works only if
    // nodes are numbered in the order of these pushes.
    TW_ASSERT("OutputStream", Idx == int(Of->sch_stream_idx.size()));
    Of->sch_stream_idx.push_back(Ost->index);
    Ost->sch_idx = Idx;
  }

  // The dictionary is keyed by the output stream index. Base 0 accepts hexadecimal, so "0x101"
  // gives 257; an empty value or trailing text is refused.
  if (AVDictionaryEntry* E = ff::av_dict_get(O->streamid.Get(), std::to_string(Ost->index).c_str(), nullptr, 0)) {
    char* End = nullptr;
    const long long Id = std::strtoll(E->value, &End, 0);
    if (!*E->value || *End) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Invalid stream id: %s\n", E->value);
      return AVERROR(EINVAL);
    }
    St->id = int(Id);
  }

  Ost->par_in.reset(ff::avcodec_parameters_alloc());
  if (!Ost->par_in)
    return AVERROR(ENOMEM);
  Ost->last_mux_dts = AV_NOPTS_VALUE;
  Ost->st = St;
  Ost->ist = Ist;
  Ost->kf.ref_pts = AV_NOPTS_VALUE;
  Ost->par_in->codec_type = Type;
  // Must be set before the option lookups below, since they match stream specifiers against this
  // stream and AddForeignEncoderOptions reads the type from here.
  St->codecpar->codec_type = Type;

  // Encoder choice.
  const AVCodec* Enc = nullptr;
  {
    const char* CodecName = nullptr;
    MATCH_OST(codec_names_str, CodecName);
    int Ret = 0;
    // Enc stays null for "copy" and for types other than video, audio and subtitle. From here on a
    // null encoder, and with it a null enc_ctx, is what marks stream copy.
    if (Type == AVMEDIA_TYPE_VIDEO || Type == AVMEDIA_TYPE_AUDIO || Type == AVMEDIA_TYPE_SUBTITLE) {
      if (!CodecName) {
        // With no codec named, the container decides, with the output name as a further hint. That
        // default encoder may be absent from the linked library, hence the separate message.
        Ost->par_in->codec_id = ff::av_guess_codec(Oc->oformat, nullptr, Oc->url, nullptr, Type);
        Enc = ff::avcodec_find_encoder(Ost->par_in->codec_id);
        if (!Enc) {
          AVLogFmt(Ost, AV_LOG_FATAL,
                   "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably disabled. "
                   "Please choose an encoder manually.\n",
                   Oc->oformat->name, ff::avcodec_get_name(Ost->par_in->codec_id));
          Ret = AVERROR_ENCODER_NOT_FOUND;
        }
      } else if (std::strcmp(CodecName, "copy") != 0) {
        Ret = FindCodecByName(Task, Ost, CodecName, &Enc, true, Type);
        if (Ret >= 0)
          Ost->par_in->codec_id = Enc->id;
      }
    } else if (CodecName && std::strcmp(CodecName, "copy") != 0) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
               CodecName, MediaTypeText(Type));
      Ret = AVERROR(ENOSYS);
    }
    if (Ret < 0) {
      AVLogText(Ost, AV_LOG_FATAL, "Error selecting an encoder\n");
      return Ret;
    }
  }

  if (Enc) {
    Ost->enc_ctx.reset(ff::avcodec_alloc_context3(Enc));
    if (!Ost->enc_ctx)
      return AVERROR(ENOMEM);
    // Subtitle encoders are registered without the OpenEncoder callback; video and audio encoders
    // get it.
    const int EncIdx = AddEncoderNode(Sch, EncoderThreadProc, Ost, Type == AVMEDIA_TYPE_SUBTITLE ? nullptr : OpenEncoder);
    if (EncIdx < 0)
      return EncIdx;
    Ost->sch_idx_enc = EncIdx;
    EncoderStage* Stage = nullptr;
    const int Ret = AllocEncoder(&Stage, Enc, Sch, EncIdx);
    // Taken over before Ret is checked, so that a stage handed back along with an error is still
    // freed with the stream.
    Ost->enc.reset(Stage);
    if (Ret < 0) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Error creating the encoder '%s': %s\n", Enc->name, AVErr2Str(Ret).c_str());
      return Ret;
    }
    AppendLogName(Ost, "/");
    AppendLogName(Ost, Enc->name);
  } else {
    // A complex graph delivers decoded frames, which can't be copied as packets.
    if (Ofilter) {
      AVLogText(Ost, AV_LOG_ERROR,
                "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
                "cannot be used together.\n");
      return AVERROR(EINVAL);
    }
    AppendLogName(Ost, "/copy");
  }

  {
    // A stream must come from an input stream, a graph output or an attached file. Anything else
    // is a mistake in the caller and raises an exception instead of returning an error code.
    std::string Text = std::string("Created ") + MediaTypeText(Type) + " stream from ";
    if (Ist)
      Text += "input stream " + std::to_string(Ist->file->index) + ":" + std::to_string(Ist->index) + "\n";
    else if (Ofilter)
      Text += "complex filtergraph " + std::to_string(Ofilter->graph->index) + ":[" + Ofilter->name + "]\n";
    else if (Type == AVMEDIA_TYPE_ATTACHMENT)
      Text += "attached file\n";
    else
      throw FFmpegException("should never occur");
    AVLogText(Ost, AV_LOG_VERBOSE, Text);
  }

  Ost->pkt.reset(ff::av_packet_alloc());
  if (!Ost->pkt)
    return AVERROR(ENOMEM);

  AVCodecContext* Ctx = Ost->enc_ctx.get();
  if (Ctx) {
    AVDictionary* Filtered = nullptr;
    // The dictionary is filled in three steps, and the order sets the priority: options that suit
    // the encoder, then foreign ones that should make its open fail, then the preset, which adds
    // just the keys still missing. The TDictionary takes over the result.
    int Ret = FilterCodecOptions(O->g ? O->g->CodecOpts.Get() : nullptr, Enc->id, Oc, St, Enc, &Filtered);
    if (Ret < 0)
      return Ret;
    Ost->encoder_opts = TDictionary(Filtered);
    Ret = AddForeignEncoderOptions(O->g ? O->g->CodecOpts.Get() : nullptr, Oc, St, Enc, Ost->encoder_opts.Address());
    if (Ret < 0)
      return Ret;

    const char* Preset = nullptr;
    MATCH_OST(presets_str, Preset);
    Ost->autoscale = 1;
    MATCH_OST(autoscale_i, Ost->autoscale);
    if (Preset && *Preset) {
      Ret = ApplyPreset(Ost, Preset);
      if (Ret < 0)
        return Ret;
    }

    if (Type == AVMEDIA_TYPE_VIDEO || Type == AVMEDIA_TYPE_AUDIO) {
      const char* Path = nullptr;
      const char* Fmt = nullptr;
      MATCH_OST(enc_stats_pre_str, Path);
      // The format is looked up only if a path is given. A format without a path has no effect.
      if (Path) {
        MATCH_OST(enc_stats_pre_fmt_str, Fmt);
        Ret = EncStatsInit(Ost, &Ost->enc_stats_pre, 1, Path, Fmt ? Fmt : DefaultStatsFormat);
        if (Ret < 0)
          return Ret;
      }
      // Both are cleared so that the path and format of the previous writer can't leak into the
      // next one.
      Path = Fmt = nullptr;
      MATCH_OST(enc_stats_post_str, Path);
      if (Path) {
        MATCH_OST(enc_stats_post_fmt_str, Fmt);
        Ret = EncStatsInit(Ost, &Ost->enc_stats_post, 0, Path, Fmt ? Fmt : DefaultStatsFormat);
        if (Ret < 0)
          return Ret;
      }
      Path = Fmt = nullptr;
      MATCH_OST(mux_stats_str, Path);
      if (Path) {
        MATCH_OST(mux_stats_fmt_str, Fmt);
        // Pre is 0 here as well: the muxer sees packets, so the packet directives are allowed and
        // the ones for raw samples are not.
        Ret = EncStatsInit(Ost, &Ost->stats, 0, Path, Fmt ? Fmt : DefaultStatsFormat);
        if (Ret < 0)
          return Ret;
      }
    }

    const char* EncTb = nullptr;
    MATCH_OST(enc_time_bases_str, EncTb);
    if (EncTb) {
      // The two keywords are stored with denominator 0. A parsed ratio can't be mistaken for them,
      // because denominators of 0 or less are refused below.
      if (std::strcmp(EncTb, "demux") == 0)
        Ost->enc_timebase = AVRational{-1, 0};
      else if (std::strcmp(EncTb, "filter") == 0)
        Ost->enc_timebase = AVRational{-2, 0};
      else {
        AVRational Q;
        Ret = ff::av_parse_ratio(&Q, EncTb, INT_MAX, 0, nullptr);
        // Unlike ParseTimeBase this accepts numerators of 0 or less: "-1" is stored as -1/1 after
        // the deprecation warning.
        if (Ret < 0 || Q.den <= 0) {
          AVLogFmt(Ost, AV_LOG_FATAL, "Invalid time base: %s\n", EncTb);
          return Ret < 0 ? Ret : AVERROR(EINVAL);
        }
        if (Q.num < 0)
          AVLogText(Ost, AV_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_timebase demux\n");
        Ost->enc_timebase = Q;
      }
    }
  } else {
    // No encoder here, so the options are filtered without a codec. StreamCopyInit later applies
    // them to its temporary context.
    AVDictionary* Filtered = nullptr;
    const int Ret = FilterCodecOptions(O->g ? O->g->CodecOpts.Get() : nullptr, AV_CODEC_ID_NONE, Oc, St, nullptr, &Filtered);
    if (Ret < 0)
      return Ret;
    Ost->encoder_opts = TDictionary(Filtered);
  }

  // Set by the file-wide option or by the bitexact bit in the stream's "flags" option. The flags
  // text is only evaluated into a local here and not applied to the context, so a form like
  // "+bitexact" is understood with the library's own rules.
  if (O->bitexact)
    Ost->bitexact = 1;
  else if (Ctx) {
    if (const AVDictionaryEntry* E = ff::av_dict_get(Ost->encoder_opts.Get(), "flags", nullptr, 0)) {
      int Flags = 0;
      const AVOption* Opt = ff::av_opt_find(Ctx, "flags", nullptr, 0, 0);
      if (Opt && ff::av_opt_eval_flags(Ctx, Opt, E->value, &Flags) >= 0 && (Flags & AV_CODEC_FLAG_BITEXACT))
        Ost->bitexact = 1;
    }
  }

  const char* TimeBase = nullptr;
  MATCH_OST(time_bases_str, TimeBase);
  if (TimeBase) {
    const int Ret = ParseTimeBase(Ost, TimeBase, &St->time_base);
    if (Ret < 0)
      return Ret;
  }

  Ost->max_frames = INT64_MAX;
  MATCH_OST(max_frames_i64, Ost->max_frames);
  for (int I = 0; I < O->max_frames.Count; I++) {
    const char* Spec = O->max_frames.Items[I].Specifier;
    // An option without a specifier also limits audio and subtitle streams, which is easily
    // unintended. The break keeps this to one warning per stream.
    if ((!Spec || !*Spec) && Type != AVMEDIA_TYPE_VIDEO) {
      AVLogText(Ost, AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
      break;
    }
  }

  Ost->copy_prior_start = -1;
  MATCH_OST(copy_prior_start_i, Ost->copy_prior_start);

  {
    const char* Bsf = nullptr;
    MATCH_OST(bitstream_filters_str, Bsf);
    if (Bsf && *Bsf) {
      AVBSFContext* B = nullptr;
      const int Ret = ff::av_bsf_list_parse_str(Bsf, &B);
      if (Ret < 0) {
        AVLogFmt(Ost, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", Bsf, AVErr2Str(Ret).c_str());
        return Ret;
      }
      Ost->bsf_ctx.reset(B);
    }
  }

  {
    const char* Tag = nullptr;
    MATCH_OST(codec_tags_str, Tag);
    if (Tag) {
      char* End = nullptr;
      // Tried as a number first and as up to four characters only if something is left over.
      // "avc1" fails as a number and is packed with the first character in the lowest byte:
      // 0x31637661. Shorter text is padded with zeros, and "1234" is taken as a number.
      uint32_t T = uint32_t(std::strtol(Tag, &End, 0));
      if (*End) {
        uint8_t B[4] = {};
        for (int I = 0; I < 4 && Tag[I]; I++)
          B[I] = uint8_t(Tag[I]);
        T = uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24;
      }
      St->codecpar->codec_tag = T;
      // StreamCopyInit reads the requested tag from par_in, so this copy matters for stream copy.
      Ost->par_in->codec_tag = T;
      if (Ctx)
        Ctx->codec_tag = T;
    }
  }

  {
    double QScale = -1;
    MATCH_OST(qscale_dbl, QScale);
    // The library expects quality in lambda units, so the quantizer is scaled: with FF_QP2LAMBDA
    // at 118, a value of 2 becomes 236. The default of -1 leaves the encoder's own rate control
    // alone.
    if (Ctx && QScale >= 0) {
      Ctx->flags |= AV_CODEC_FLAG_QSCALE;
      Ctx->global_quality = int(FF_QP2LAMBDA * QScale);
    }
  }

  // Buffer limits belong to a scheduler node, so attachments are left out. The defaults are 128
  // packets and a threshold of 52428800 bytes.
  if (Ost->sch_idx >= 0) {
    int32_t MaxPackets = 128;
    int32_t Threshold = 50 * 1024 * 1024;
    MATCH_OST(max_muxing_queue_size_i, MaxPackets);
    MATCH_OST(muxing_queue_data_threshold_i, Threshold);
    SetMuxStreamBuffering(Sch, Of->sch_idx, Ost->sch_idx, MaxPackets, Threshold);
  }

  MATCH_OST(bits_per_raw_sample_i, Ost->bits_per_raw_sample);
  {
    int32_t Hb = 0;
    MATCH_OST(fix_sub_duration_heartbeat_i, Hb);
    Ost->fix_sub_duration_heartbeat = uint32_t(Hb);
  }

  // Such containers keep the codec headers in their own header and not in the packets. The encoder
  // has to know this before it is opened.
  if ((Oc->oformat->flags & AVFMT_GLOBALHEADER) && Ctx)
    Ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  if (O->g) {
    ff::av_dict_copy(Ost->sws_dict.Address(), O->g->SwsDict.Get(), 0);
    ff::av_dict_copy(Ost->swr_opts.Address(), O->g->SwrOpts.Get(), 0);
  }
  // For encoders with exactly 24 bits per sample, such as pcm_s24le, the resampler is told how
  // many bits count. This replaces a value copied from the user's options above.
  if (Ctx && ff::av_get_exact_bits_per_sample(Enc->id) == 24)
    ff::av_dict_set(Ost->swr_opts.Address(), "output_sample_bits", "24", 0);

  MATCH_OST(copy_initial_nonkeyframes_i, Ost->copy_initial_nonkeyframes);

  int Ret = 0;
  // Comes after the common options because SetupVideo extends encoder_opts and all three functions
  // read enc_ctx.
  switch (Type) {
  case AVMEDIA_TYPE_VIDEO: Ret = SetupVideo(Of, O, Ost); break;
  case AVMEDIA_TYPE_AUDIO: Ret = SetupAudio(Of, O, Ost); break;
  case AVMEDIA_TYPE_SUBTITLE: Ret = SetupSubtitle(Of, O, Ost); break;
  default: break;
  }
  if (Ret < 0)
    return Ret;

  std::string FilterDesc;
  if (Type == AVMEDIA_TYPE_VIDEO || Type == AVMEDIA_TYPE_AUDIO) {
    Ret = GetFilterDesc(Of, O, Ost, Ofilter, FilterDesc);
    if (Ret < 0)
      return Ret;
  }

  // Connections.
  if (!Ctx || !(Type == AVMEDIA_TYPE_VIDEO || Type == AVMEDIA_TYPE_AUDIO)) {
    if (Ist) {
      // The returned index has two uses: for an encoded subtitle it names the decoder node, for a
      // copied stream the stream on the demuxer node.
      Ret = AddInputStreamOutput(Ist, Ost);
      if (Ret < 0) {
        AVLogText(Ost, AV_LOG_ERROR, "Error binding an input stream\n");
        return Ret;
      }
      Ost->sch_idx_src = Ret;
      // Without a filter graph there are two routes: subtitles go from decoder to encoder to
      // muxer, copied packets straight from demuxer to muxer. An attachment has no input and is
      // connected to nothing.
      if (Ctx) {
        Ret = ConnectNodes(Sch, DecoderRef(Ost->sch_idx_src), EncoderRef(Ost->sch_idx_enc));
        if (Ret >= 0)
          Ret = ConnectNodes(Sch, EncoderRef(Ost->sch_idx_enc), MuxStreamRef(Of->sch_idx, Ost->sch_idx));
      } else
        Ret = ConnectNodes(Sch, DemuxStreamRef(Ist->file->sch_idx, Ost->sch_idx_src),
                           MuxStreamRef(Of->sch_idx, Ost->sch_idx));
      if (Ret < 0)
        return Ret;
    }
  } else {
    // Encoded video and audio get their frames through a filter graph, so the encoder's input is
    // left to the graph functions, which receive its node index. FilterDesc matters only for the
    // simple graph built here.
    if (Ofilter) {
      Ret = BindOutputFilter(Task, Ofilter, Ost, Ost->sch_idx_enc);
      if (Ret < 0)
        return Ret;
    } else {
      Ret = CreateSimpleFilterGraph(Task, Ist, Ost, Ost->sch_idx_enc, Sch, FilterDesc);
      if (Ret < 0) {
        AVLogText(Ost, AV_LOG_ERROR, "Error initializing a simple filtergraph\n");
        return Ret;
      }
    }
    Ret = ConnectNodes(Sch, EncoderRef(Ost->sch_idx_enc), MuxStreamRef(Of->sch_idx, Ost->sch_idx));
    if (Ret < 0)
      return Ret;
  }

  // Runs last because it reads nearly all the option results gathered above. An attachment has no
  // input and is left out.
  if (!Ctx && Ist) {
    Ret = StreamCopyInit(Of, Ost);
    if (Ret < 0)
      return Ret;
  }

  // The duration stays in the input's units, so its time base must be stored with it. An unknown
  // duration is not positive and leaves the fields at their defaults.
  if (Ist && Ist->st->duration > 0) {
    Ost->stream_duration = Ist->st->duration;
    Ost->stream_duration_tb = Ist->st->time_base;
  }
  return 0;
}

} // namespace

OutputStream::OutputStream() : Class(&GOutputStreamClass) {}
// Frees just what is held by raw owning pointers. The holders release the rest, while file, ist,
// st and filter belong to others.
OutputStream::~OutputStream()
{
  if (kf.pexpr)
    ff::av_expr_free(kf.pexpr);
  if (logfile)
    std::fclose(logfile);
}

// Post may be null and is written only on success, so after an error the caller's pointer keeps
// its old value.
int AddOutputStream(OutputFile* Of, FileOptions* O, AVMediaType Type, InputStream* Ist, OutputFilter* Ofilter,
                    OutputStream** Post)
{
  OutputStream* Ost = nullptr;
  const int Ret = AddOutputStreamBody(Of, O, Type, Ist, Ofilter, &Ost);
  // A half-built stream stays in the file's array and goes with the file.
  if (Ret >= 0 && Post)
    *Post = Ost;
  return Ret;
}

// Parses a statistics format into components, then attaches the file for Path. Parsing comes
// first, so a bad format never creates or empties a file. "f{fidx} {n}" gives the literal "f", the
// file index, a literal space and the frame number. Pre is nonzero for the writer in front of the
// encoder.
int EncStatsInit(OutputStream* Ost, EncStats* Es, int Pre, const char* Path, const char* FmtSpec)
{
  Es->components.clear();
  const char* P = FmtSpec;
  std::string Literal;
  auto FlushLiteral = [&] {
    if (!Literal.empty()) {
      EncStatsComponent C;
      C.type = ENC_STATS_LITERAL;
      C.str = Literal;
      Es->components.push_back(std::move(C));
      Literal.clear();
    }
  };
  while (*P) {
    // A backslash makes the next character literal, so "\{" gives a brace. There are no control
    // escapes: "\n" gives the letter n. A single backslash at the end stands for itself.
    if (*P == '\\' && P[1]) {
      Literal += P[1];
      P += 2;
      continue;
    }
    if (*P != '{') {
      Literal += *P++;
      continue;
    }
    // Text gathered so far must go out before the directive to keep the components in the order of
    // the format.
    FlushLiteral();
    const char* Close = std::strchr(P, '}');
    if (!Close) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Missing closing brace in: %s\n", FmtSpec);
      return AVERROR(EINVAL);
    }
    const std::string Name(P + 1, Close);
    if (Name.empty()) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Empty formatting directive in: %s\n", FmtSpec);
      return AVERROR(EINVAL);
    }
    const TStatsDirective* Found = nullptr;
    for (const auto& D : StatsDirectives)
      if (Name == D.Name) {
        Found = &D;
        break;
      }
    if (!Found) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Invalid format directive: %s\n", Name.c_str());
      return AVERROR(EINVAL);
    }
    if ((Found->PreOnly && !Pre) || (Found->PostOnly && Pre)) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Format directive \"%s\" may only be used %s-encoding\n", Name.c_str(),
               Found->PreOnly ? "pre" : "post");
      return AVERROR(EINVAL);
    }
    // A warning, not an error: the component is still added, so the line keeps its number of
    // fields.
    if (Found->NeedInput && !Ost->ist)
      AVLogFmt(Ost, AV_LOG_WARNING,
               "Format directive \"%s\" is unavailable, because this output stream has no associated input stream\n",
               Name.c_str());
    EncStatsComponent C;
    C.type = Found->Type;
    Es->components.push_back(std::move(C));
    P = Close + 1;
  }
  FlushLiteral();

  // One I/O context and one lock per path, shared by every stream writing it.
  TTaskState* Task = StateOfLink(TaskOfOutputStream(Ost));
  // Opening a path a second time would empty a file that another stream already writes. Paths are
  // compared as text, so "a.log" and "./a.log" count as different files.
  for (auto& F : Task->EncStatsFiles)
    if (F->path == Path) {
      Es->file = F.get();
      Es->io = F->io.get();
      return 0;
    }
  AVIOContext* Io = nullptr;
  const int Ret = ff::avio_open2(&Io, Path, AVIO_FLAG_WRITE, nullptr, nullptr);
  if (Ret < 0) {
    AVLogFmt(Ost, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", Path, AVErr2Str(Ret).c_str());
    return Ret;
  }
  auto F = std::make_unique<EncStatsFile>();
  F->path = Path;
  F->io.reset(Io);
  // The raw pointers stay valid after the move below and while the list grows, because the list
  // holds owning pointers and the EncStatsFile itself does not move.
  Es->file = F.get();
  Es->io = Io;
  Task->EncStatsFiles.push_back(std::move(F));
  return 0;
}

// Closes the files of all streams of the task at once. The io and file pointers in their EncStats
// dangle afterwards, so no thread may write a statistics line, or take its lock, from then on.
void CloseEncoderStatsFiles(TTaskState* Task)
{
  Task->EncStatsFiles.clear();
}

const AVClass* OutputStreamClass()
{
  return &GOutputStreamClass;
}

/*
 * Opens one input of a task and decides how its streams are read. OpenInputFile registers a
 * demuxer node, settles format and options, opens and probes the file, seeks to the start and
 * calls AddInputStream for each stream, which leaves it discarded. AddInputStreamOutput and
 * AddInputStreamFilter put a stream to use later, both through UseInputStream, which creates the
 * scheduler's stream and decoder at the first need and keeps their indexes for later users.
 * Failures come back as negative codes while the partly built InputFile stays in the task's list;
 * CloseInputFile takes it apart in a fixed order.
 */
#include "InputFile.h"

#include "DecoderStage.h"
#include "Demuxer.h"
#include "FFmpegHeader.h"
#include "FileOptions.h"
#include "FilterGraphRecords.h"
#include "OutputRecords.h"
#include "Scheduler.h"
#include "TaskState.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace {
// FFmpeg's log passes in the object that carries the class, so the cast holds only for an
// InputFile. The name is read anew for each message, so messages after the open show the longer
// name with the format in it.
const char* InputFileItemName(void* Ptr)
{
  return static_cast<InputFile*>(Ptr)->log_name;
}
// The zeroed start leaves the fields not set here null, the option table among them: the class
// serves for logging and offers no options.
const AVClass GInputFileClass = [] {
  AVClass C{};
  C.class_name = "InputFile";
  C.item_name = InputFileItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_DEMUXER;
  return C;
}();
} // namespace
namespace {
const char* InputStreamItemName(void* Ptr)
{
  return static_cast<InputStream*>(Ptr)->log_name;
}
const AVClass GInputStreamClass = [] {
  AVClass C{};
  C.class_name = "InputStream";
  C.item_name = InputStreamItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_DEMUXER;
  return C;
}();
} // namespace

// The class pointer is set at construction, so the object can be given to the log before the rest
// of it is filled in.
InputStream::InputStream() : Class(&GInputStreamClass) {}
InputStream::~InputStream() = default;
InputFile::InputFile() : Class(&GInputFileClass) {}
InputFile::~InputFile() = default;

namespace {

// The last value given of a per-file list ("each the last value given").
const TSpecValue* LastValue(const TSpecValueList& List)
{
  // Null means that the option was not given, which is what the callers' if statements test.
  return List.Count > 0 ? &List.Items[List.Count - 1] : nullptr;
}

// The name part of a path: what follows the last "/".
std::string BaseName(const char* Path)
{
  // "fonts/a.ttf" gives "a.ttf", a name without a slash comes back unchanged, and a path that ends
  // in a slash gives an empty string.
  const char* Slash = std::strrchr(Path, '/');
  return Slash ? std::string(Slash + 1) : std::string(Path);
}

// A context whose format is one of the engine's own carries the engine's
// class (so that option lookups reach the own formats' private options),
// but it must still know every general format-context option: the open
// applies the caller's options through it.
const AVClass* OwnFormatContextClass()
{
  // Built once, at the first call. It has to be static because the format contexts keep the
  // pointer to it for as long as they live.
  static const AVClass Class = [] {
    AVClass C = *GetCustomFormatClass();
    C.option = ff::avformat_get_class()->option;
    return C;
  }();
  return &Class;
}

// The joined-source input names a live component by number. Until the
// registry of joined sources exists no number names one; the name is never
// taken as an address.
int RefuseJoinedSource(InputFile* F, const char* Filename)
{
  // Both outcomes are AVERROR(EINVAL) and differ in the message: "12x", an empty name or a number
  // out of range fails to parse, while "12" parses but names nothing. errno is cleared first
  // because strtoll sets it on overflow and leaves it alone otherwise.
  char* End = nullptr;
  errno = 0;
  const long long Number = std::strtoll(Filename, &End, 10);
  if (!*Filename || *End || errno == ERANGE) {
    AVLogFmt(F, AV_LOG_ERROR, "Could not parse VUZireze: \"%s\", it should be address of VUZireze\n", Filename);
    return AVERROR(EINVAL);
  }
  (void)Number;
  AVLogFmt(F, AV_LOG_ERROR, "Invalid VUZireze\n");
  return AVERROR(EINVAL);
}

// Writes the stream's extradata, which is where FFmpeg keeps the content of an attachment, to a
// file. A name given by the user is taken as it is, path included; with none, or an empty one, the
// stream's "filename" tag decides.
int DumpAttachment(InputFile* F, InputStream* Ist, const char* Filename)
{
  TTaskState* Task = StateOfLink(F->task);
  AVStream* St = Ist->st;
  // A stream without content counts as success, so OpenInputFile goes on with the other
  // attachments.
  if (!St->codecpar->extradata_size) {
    AVLogFmt(Ist, AV_LOG_WARNING, "No extradata to dump.\n");
    return 0;
  }
  std::string Name = Filename ? Filename : "";
  if (Name.empty()) {
    const AVDictionaryEntry* Tag = ff::av_dict_get(St->metadata, "filename", nullptr, AV_DICT_MATCH_CASE);
    if (!Tag) {
      AVLogFmt(Ist, AV_LOG_FATAL, "No filename specified and no 'filename' tag\n");
      return AVERROR(EINVAL);
    }
    // The tag comes from the media file: it may name only a file in the
    // current folder, never a path elsewhere.
    Name = BaseName(Tag->value);
    // A tag such as "fonts/" leaves an empty name, and "." and ".." name folders, so none of them
    // can be opened as a file.
    if (Name.empty() || Name == "." || Name == "..") {
      AVLogFmt(Ist, AV_LOG_FATAL, "The 'filename' tag '%s' is not a usable file name\n", Tag->value);
      return AVERROR(EINVAL);
    }
  }
  // This check has to come before the open, because opening a file for writing cuts an existing
  // one to zero length.
  int Ret = CheckOutputOverwrite(Task, Name.c_str());
  if (Ret < 0)
    return Ret;
  AVIOContext* Out = nullptr;
  // The time is stamped once before the open and again before the write, so each of the two steps
  // is measured from its own start.
  Task->WriteStartTime = ff::av_gettime_relative();
  Ret = ff::avio_open2(&Out, Name.c_str(), AVIO_FLAG_WRITE, &Task->WriteInterrupt, nullptr);
  Task->WriteStartTime = ff::av_gettime_relative();
  if (Ret < 0) {
    AVLogFmt(Ist, AV_LOG_FATAL, "Could not open file %s for writing.\n", Name.c_str());
    return Ret;
  }
  // avio_write returns no status. A write error is kept in the context and comes out as the result
  // of the close, so that result must be checked.
  ff::avio_write(Out, St->codecpar->extradata, St->codecpar->extradata_size);
  Ret = ff::avio_closep(&Out);
  Task->WriteStartTime = INT64_MAX;
  if (Ret < 0) {
    AVLogFmt(Ist, AV_LOG_FATAL, "Error writing attachment to '%s': %s\n", Name.c_str(), AVErr2Str(Ret).c_str());
    return Ret;
  }
  AVLogFmt(Ist, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", St->codecpar->extradata_size, Name.c_str());
  return 0;
}

// Fills in a standard layout for sound that has only a channel count. Two channels become stereo;
// with a GuessLayoutMax of 1 the same stream would stay unspecified.
void GuessInputChannelLayout(InputStream* Ist, AVCodecParameters* Par, int GuessLayoutMax)
{
  if (Par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    return;
  if (Par->ch_layout.nb_channels > GuessLayoutMax)
    return;
  // The count is saved first because the uninit call clears the whole layout, the count included.
  const int Channels = Par->ch_layout.nb_channels;
  ff::av_channel_layout_uninit(&Par->ch_layout);
  ff::av_channel_layout_default(&Par->ch_layout, Channels);
  // Some counts have no standard layout; the order then stays unspecified and there is no guess to
  // report.
  if (Par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    return;
  char Layout[256];
  ff::av_channel_layout_describe(&Par->ch_layout, Layout, sizeof Layout);
  AVLogFmt(Ist, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", Layout);
}

// Codec options of the input group that no stream's decoder took: an
// encoding-only option is an error, anything else a warning.
int CheckUnusedDecoderOptions(InputFile* F, FileOptions* O)
{
  // Starts from a copy of the group's codec options and takes out the keys found in the streams'
  // decoder dictionaries. This has to run after the streams were added and before a decoder opens,
  // since opening removes the options it uses and they would then look unused.
  TDictionary Unused(StripOptionSpecifiers(O->g->CodecOpts.Get()));
  for (const auto& Ist : F->streams)
    RemoveDictKeys(Unused.Address(), Ist->decoder_opts.Get());
  const AVClass* CodecClass = ff::avcodec_get_class();
  const AVClass* FormatClass = ff::avformat_get_class();
  const AVClass* OwnClass = GetCustomFormatClass();
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Unused.Get(), E))) {
    // The fake-object flag lets the search work on a pointer to a class pointer, so no codec
    // context has to be created for it.
    const AVOption* Option =
        ff::av_opt_find(&CodecClass, E->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (!Option)
      continue;
    // A key that a format also knows is passed over, as it may have been meant for the demuxer and
    // not for a decoder.
    if (ff::av_opt_find(&FormatClass, E->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ) ||
        ff::av_opt_find(&OwnClass, E->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))
      continue;
    // An option that is not flagged for decoding could not have worked on an input, so this is a
    // hard error and not a warning.
    if (!(Option->flags & AV_OPT_FLAG_DECODING_PARAM)) {
      AVLogFmt(F, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a decoding option.\n", E->key,
               Option->help ? Option->help : "");
      return AVERROR(EINVAL);
    }
    AVLogFmt(F, AV_LOG_WARNING,
             "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either wrong type "
             "(e.g. a video option with no video streams) or that it is a private option of some decoder which "
             "was not actually used for any stream.\n",
             E->key, Option->help ? Option->help : "");
  }
  return 0;
}

// What the frames of a decoded stream depend on: the file, the stream, the
// decoder with its options and the settings that shape its frames. Inputs
// that read one file several times (each with its own start) share the key,
// so the filter graph can be set up before every one of them has decoded a
// frame. Empty (never shared) for hardware decoding, bitstream filters and
// anything but pictures and sound.
int SourceKey(const InputStream* Ist, std::string& Key)
{
  // An empty key together with a return of 0 means "do not share"; a negative return is a real
  // failure. AddInputStreamFilter tests for the empty key.
  Key.clear();
  const InputFile* F = Ist->file;
  const AVMediaType Type = Ist->par->codec_type;
  if ((Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_AUDIO) || Ist->dec_opts.hwaccel_id != HWACCEL_NONE ||
      Ist->bsf || !F->ctx->url || !Ist->dec)
    return 0;
  // FFmpeg allocates this string, so both ways out below must free it. The catch is there because
  // building the key may throw while the string is held.
  char* Opts = nullptr;
  const int R = ff::av_dict_get_string(Ist->decoder_opts.Get(), &Opts, '=', ':');
  if (R < 0)
    return R;
  try {
    const DecoderSettings& Ds = Ist->dec_opts;
    const auto N = [](int64_t V) { return std::to_string(V) + ' '; };
    // Each number is followed by a blank, so 1 and 23 ("1 23 ") cannot be mistaken for 12 and 3
    // ("12 3 "). The texts are set apart by line breaks in the same way.
    Key = std::string(F->ctx->url) + '\n' + F->ctx->iformat->name + '\n' + std::to_string(Ist->index) + '\n' +
          Ist->dec->name + '\n' + (Opts ? Opts : "") + '\n' + N(Ds.flags) + N(Ds.framerate.num) +
          N(Ds.framerate.den) + N(Ist->top_field_first) + N(Ist->autorotate) + N(Ist->reinit_filters) +
          N(Ist->par->codec_tag);
    const AVCodecParameters* Par = Ist->par.get();
    // The display matrix can change how the frames are turned, so its bytes belong to the key: two
    // inputs of one file with different rotations must not share.
    for (int I = 0; I < Par->nb_coded_side_data; ++I)
      if (Par->coded_side_data[I].type == AV_PKT_DATA_DISPLAYMATRIX)
        for (size_t B = 0; B < Par->coded_side_data[I].size; ++B)
          Key += N(Par->coded_side_data[I].data[B]);
  } catch (const std::bad_alloc&) {
    ff::av_free(Opts);
    return AVERROR(ENOMEM);
  }
  ff::av_free(Opts);
  return 0;
}

// The shared step of the two adders: the stream is put to use, for
// decoding (DecodingNeeded bits) or for stream copy (0).
int UseInputStream(InputStream* Ist, int32_t DecodingNeeded)
{
  // May be called many times for one stream. The scheduler's stream, the use count and the decoder
  // are each guarded by a test, so a later call adds only what is still lacking.
  InputFile* F = Ist->file;
  TTaskState* Task = StateOfLink(Ist->task);
  if (Ist->user_set_discard == AVDISCARD_ALL) {
    AVLogFmt(Ist, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", DecodingNeeded ? "decode" : "streamcopy");
    return AVERROR(EINVAL);
  }
  // ChooseDecoder reports success even when it finds no decoder. The lack becomes an error here,
  // when decoding is asked for, so a stream that cannot be decoded can still be copied.
  if (DecodingNeeded && !Ist->dec) {
    AVLogFmt(Ist, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
             ff::avcodec_get_name(Ist->par->codec_id));
    return AVERROR(EINVAL);
  }
  // A negative index means that the scheduler does not know this stream yet; later users get the
  // index stored here.
  if (Ist->sch_idx_stream < 0) {
    const int Ret = AddDemuxStreamNode(F->sch, static_cast<uint32_t>(F->sch_idx));
    if (Ret < 0)
      return Ret;
    Ist->sch_idx_stream = Ret;
  }
  // The flag is cleared at the first use, so a stream feeding two outputs is counted once in
  // nb_streams_used.
  if (Ist->discard) {
    Ist->discard = 0;
    F->nb_streams_used++;
  }
  // Lifts the AVDISCARD_ALL set by AddInputStream; until then the demuxer may drop the stream's
  // packets.
  Ist->st->discard = Ist->user_set_discard;
  // Uses add up: a stream may be decoded for a filter, decoded for an output and copied at the
  // same time.
  Ist->decoding_needed |= DecodingNeeded;
  Ist->streamcopy_needed |= !DecodingNeeded;

  // The decoder is built for the first user that needs one, and its settings are fixed then. A
  // later user adds its bit to decoding_needed but does not change the flags or options chosen
  // here.
  if (DecodingNeeded && Ist->sch_idx_dec < 0) {
    const bool IsAudio = Ist->par->codec_type == AVMEDIA_TYPE_AUDIO;
    DecoderSettings& Ds = Ist->dec_opts;
    Ds.flags = 0;
    if (Ist->fix_sub_duration)
      Ds.flags |= DECODER_FLAG_FIX_SUB_DURATION;
    // The format states that it carries no timestamps, so the decoder is told not to rely on them.
    if (F->ctx->iformat->flags & AVFMT_NOTIMESTAMPS)
      Ds.flags |= DECODER_FLAG_TS_UNRELIABLE;
    if (F->loop && IsAudio)
      Ds.flags |= DECODER_FLAG_SEND_END_TS;
    // A value of -1 means that the option was not given, so both 0 and 1 count as a choice and set
    // the flag.
    if (Ist->top_field_first >= 0)
      Ds.flags |= DECODER_FLAG_TOP_FIELD_FIRST;
    // A rate given by the user is marked as forced; otherwise the average rate found by probing is
    // passed on without the flag.
    if (Ist->framerate.num) {
      Ds.flags |= DECODER_FLAG_FRAMERATE_FORCED;
      Ds.framerate = Ist->framerate;
    } else
      Ds.framerate = Ist->st->avg_frame_rate;

    if (Ist->par->codec_id == AV_CODEC_ID_DVB_SUBTITLE && (Ist->decoding_needed & DECODING_FOR_OST)) {
      // The no-overwrite flag keeps a compute_edt value that the user gave.
      ff::av_dict_set(Ist->decoder_opts.Address(), "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
      if (Ist->decoding_needed & DECODING_FOR_FILTER)
        AVLogFmt(Ist, AV_LOG_WARNING,
                 "Warning using DVB subtitles for filtering and output at the same time is not fully supported, "
                 "also see -compute_edt [0or1]\n");
    }

    // Stream 1 of file 0 is named "0:1". AddInputStreamFilter passes the same name on to the
    // filter input.
    std::snprintf(Ist->dec_name, sizeof Ist->dec_name, "%d:%d", F->index, Ist->index);
    Ds.name = Ist->dec_name;
    Ds.log_parent = Ist;
    Ds.codec = Ist->dec;
    Ds.par = Ist->par.get();
    // This frame goes into the decoder's creation and is later read by AddInputStreamFilter as the
    // source of the fallback parameters, so it must exist before both.
    Ist->decoded_params.reset(ff::av_frame_alloc());
    if (!Ist->decoded_params)
      return AVERROR(ENOMEM);
    // Before the decoder opens: opening takes the options it uses out of
    // the dictionary.
    int Ret = SourceKey(Ist, Ist->source_key);
    if (Ret < 0)
      return Ret;

    Decoder* Dec = nullptr;
    Ret = CreateInputStreamDecoder(Task, &Dec, F->sch, Ist->decoded_params.get(), &Ds,
                                   Ist->decoder_opts.Address());
    // Stored before the result is tested, so a decoder handed back along with an error still has
    // an owner.
    Ist->decoder.reset(Dec);
    if (Ret < 0)
      return Ret;
    // On success the result is the decoder's index in the scheduler; the demuxer's stream is then
    // connected to it.
    Ist->sch_idx_dec = Ret;
    const int Conn = ConnectNodes(F->sch, DemuxStreamRef(F->sch_idx, Ist->sch_idx_stream), DecoderRef(Ret));
    if (Conn < 0)
      return Conn;
    if (IsAudio)
      F->have_audio_dec = 1;
  }
  return 0;
}

int SetFormatOption(AVDictionary** Opts, const char* Key, const std::string& Value)
{
  // Flags of 0 replace an existing value, so whichever option is set last wins.
  return ff::av_dict_set(Opts, Key, Value.c_str(), 0);
}

// Whether the input group names the option (its default cannot tell
// "not given" from a given value).
bool GroupHasOption(const FileOptions* O, const char* Name)
{
  if (!O->g)
    return false;
  for (const TCmdOptionValue& V : O->g->Opts)
    if (V.Opt && V.Opt->Name && std::strcmp(V.Opt->Name, Name) == 0)
      return true;
  return false;
}

// Tells whether the demuxer has a private option of this name. Without a chosen format the answer
// is no, and the caller then leaves the option out instead of having it reported as unused after
// the open.
bool PrivateClassHas(const AVInputFormat* Format, const char* Name)
{
  if (!Format || !Format->priv_class)
    return false;
  const AVClass* Class = Format->priv_class;
  return ff::av_opt_find(&Class, Name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// Accepts a number in any C notation ("0x10" is 16) or up to four characters. "avc1" is not a
// number and gives its four characters; a shorter text is filled up with zero bytes, and
// characters after the fourth are ignored. An empty text gives a tag made of zeros.
int ParseCodecTag(const char* Text, uint32_t* Tag)
{
  char* End = nullptr;
  const long Number = std::strtol(Text, &End, 0);
  if (*Text && !*End) {
    *Tag = static_cast<uint32_t>(Number);
    return 0;
  }
  uint8_t Chars[4] = {};
  for (int I = 0; I < 4 && Text[I]; ++I)
    Chars[I] = static_cast<uint8_t>(Text[I]);
  *Tag = MakeTag(Chars[0], Chars[1], Chars[2], Chars[3]);
  return 0;
}

} // namespace

namespace {

// Holds the pointer only, so the struct must stay alive while an open may still read it. The open
// copies the two functions into its format context.
std::atomic<const TTaskInputSeam*> TaskInputSeam{nullptr};

} // namespace

// Applies to inputs opened afterwards; null leaves them with FFmpeg's own opening and closing of
// files.
void SetTaskInputSeam(const TTaskInputSeam* Seam) { TaskInputSeam.store(Seam); }

// The InputFile joins the task's list before anything can fail, and its index is its place there:
// the first input gets index 0 and is logged as "in#0". After an error it stays in the list,
// possibly without a format context or streams, so code that walks the list must allow for that.
int OpenInputFile(TTaskState* Task, FileOptions* O, const char* Filename, Scheduler* Sch)
{
  Task->InputFiles.push_back(std::make_unique<InputFile>());
  InputFile* F = Task->InputFiles.back().get();
  F->index = static_cast<int32_t>(Task->InputFiles.size() - 1);
  F->task = Task;
  std::snprintf(F->log_name, sizeof F->log_name, "in#%d", F->index);

  // The thread procedure is given F itself. This works because the list holds unique_ptrs, so F
  // keeps its address when more inputs are added.
  int Ret = AddDemuxerNode(Sch, DemuxerThreadProc, F);
  if (Ret < 0)
    return Ret;
  F->sch = Sch;
  F->sch_idx = Ret;

  int64_t RecordingTime = O->t;
  int64_t StopTime = O->to;
  // INT64_MAX stands for "not given" in both values.
  if (StopTime != INT64_MAX && RecordingTime != INT64_MAX) {
    StopTime = INT64_MAX;
    AVLogFmt(F, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (StopTime != INT64_MAX && RecordingTime == INT64_MAX) {
    const int64_t Start = O->ss == AV_NOPTS_VALUE ? 0 : O->ss;
    if (StopTime <= Start) {
      AVLogFmt(F, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    // Turns an end position into a length: -ss 10 s with -to 25 s gives 15000000 microseconds.
    // Without -ss the start counts as 0.
    RecordingTime = StopTime - Start;
  }

  const AVInputFormat* FileIformat = nullptr;
  bool OwnFormat = false;
  if (O->f) {
    // The engine's own demuxers are asked first, so they win over an FFmpeg format of the same
    // name. Without -f the format stays null and FFmpeg detects it from the content.
    FileIformat = FindOwnDemuxer(O->f);
    OwnFormat = FileIformat != nullptr;
    if (!FileIformat && std::strcmp(O->f, "ffjoin") == 0)
      return RefuseJoinedSource(F, Filename);
    if (!FileIformat)
      FileIformat = ff::av_find_input_format(O->f);
    if (!FileIformat) {
      AVLogFmt(F, AV_LOG_FATAL, "Unknown input format: '%s'\n", O->f);
      return AVERROR(EINVAL);
    }
  }

  AVFormatContext* Ic = ff::avformat_alloc_context();
  if (!Ic)
    return AVERROR(ENOMEM);
  // Frees the context on the early returns that follow, until it is handed over to
  // avformat_open_input.
  TInputContext IcOwner(Ic);
  // The order matters: the option values are freed while the class that describes them is still in
  // place, then the class is changed, and then the new class's defaults are filled in.
  if (OwnFormat) {
    ff::av_opt_free(Ic);
    Ic->av_class = OwnFormatContextClass();
    ff::av_opt_set_defaults(Ic);
  }

  // The group's own dictionary stays as given; the open consumes a copy.
  TDictionary FormatOpts;
  ff::av_dict_copy(FormatOpts.Address(), O->g->FormatOpts.Get(), 0);
  // These settings come after the copy and so replace an entry of the same key from the group's
  // format options.
  if (const TSpecValue* V = LastValue(O->sample_fmts))
    SetFormatOption(FormatOpts.Address(), "sample_fmt", V->Value.Str);
  if (const TSpecValue* V = LastValue(O->audio_sample_rate))
    SetFormatOption(FormatOpts.Address(), "sample_rate", std::to_string(V->Value.I));
  // A bare channel count is written as an unordered layout: 2 becomes "2C". This and the next two
  // options are set only for a format that was named and has them.
  if (const TSpecValue* V = LastValue(O->audio_channels); V && PrivateClassHas(FileIformat, "ch_layout"))
    SetFormatOption(FormatOpts.Address(), "ch_layout", std::to_string(V->Value.I) + "C");
  // Comes after the channel count, so a named layout replaces the text made from the count when
  // both are given.
  if (const TSpecValue* V = LastValue(O->audio_ch_layouts); V && PrivateClassHas(FileIformat, "ch_layout"))
    SetFormatOption(FormatOpts.Address(), "ch_layout", V->Value.Str);
  if (const TSpecValue* V = LastValue(O->frame_rates); V && PrivateClassHas(FileIformat, "framerate"))
    SetFormatOption(FormatOpts.Address(), "framerate", V->Value.Str);
  if (const TSpecValue* V = LastValue(O->frame_sizes))
    SetFormatOption(FormatOpts.Address(), "video_size", V->Value.Str);
  if (const TSpecValue* V = LastValue(O->frame_pix_fmts))
    SetFormatOption(FormatOpts.Address(), "pixel_format", V->Value.Str);

  // Forced decoders by media type; the first failure is the answer.
  static constexpr struct {
    char Letter;
    AVMediaType Type;
  } ForcedTypes[] = {{'v', AVMEDIA_TYPE_VIDEO},
                     {'a', AVMEDIA_TYPE_AUDIO},
                     {'s', AVMEDIA_TYPE_SUBTITLE},
                     {'d', AVMEDIA_TYPE_DATA}};
  // Filled in the order of ForcedTypes; the assignments below take the slots by position, so the
  // two must be changed together.
  const AVCodec* Forced[4] = {};
  Ret = 0;
  for (int I = 0; I < 4; ++I)
    if (const char* Name = CodecNameOfTypeLetter(O, ForcedTypes[I].Letter)) {
      const int R = FindCodecByName(Task, F, Name, &Forced[I], false, ForcedTypes[I].Type);
      Ret = MergeErrorCodes(Ret, R);
    }
  if (Ret < 0)
    return Ret;
  Ic->video_codec = Forced[0];
  Ic->audio_codec = Forced[1];
  Ic->subtitle_codec = Forced[2];
  Ic->data_codec = Forced[3];
  Ic->video_codec_id = Forced[0] ? Forced[0]->id : AV_CODEC_ID_NONE;
  Ic->audio_codec_id = Forced[1] ? Forced[1]->id : AV_CODEC_ID_NONE;
  Ic->subtitle_codec_id = Forced[2] ? Forced[2]->id : AV_CODEC_ID_NONE;
  Ic->data_codec_id = Forced[3] ? Forced[3]->id : AV_CODEC_ID_NONE;

  // Lets a read return AVERROR(EAGAIN) instead of waiting for a packet, so the reading code has to
  // expect that result.
  Ic->flags |= AVFMT_FLAG_NONBLOCK;
  if (O->bitexact)
    Ic->flags |= AVFMT_FLAG_BITEXACT;
  // Has to be in place before the open, so that a slow open or probe can already be broken off.
  Ic->interrupt_callback = Task->ReadInterrupt;

  bool ScanAllPmtsSet = false;
  // Added only when the user did not set it, and then remembered: a format that does not know the
  // option leaves it in the dictionary, and the check for unused options would reject a key that
  // the user never gave.
  if (!ff::av_dict_get(FormatOpts.Get(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    ff::av_dict_set(FormatOpts.Address(), "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    ScanAllPmtsSet = true;
  }

  if (const TTaskInputSeam* Seam = TaskInputSeam.load()) {
    Ic->io_open = Seam->Open;
    Ic->io_close2 = Seam->Close;
  }

  Task->ReadStartTime = ff::av_gettime_relative();
  // avformat_open_input frees the context itself when it fails, so the owner has to let go first
  // or the context would be freed twice.
  Ic = IcOwner.release();
  Ret = ff::avformat_open_input(&Ic, Filename, FileIformat, FormatOpts.Address());
  if (Ret < 0) {
    AVLogFmt(F, AV_LOG_ERROR, "Error opening input: %s\n", AVErr2Str(Ret).c_str());
    if (Ret == AVERROR_PROTOCOL_NOT_FOUND)
      AVLogFmt(F, AV_LOG_ERROR, "Did you mean file:%s?\n", Filename);
    return Ret;
  }
  F->ctx.reset(Ic);
  // A null value deletes the entry. A value that came from the user stays, so that it is still
  // reported when the format did not take it.
  if (ScanAllPmtsSet)
    ff::av_dict_set(FormatOpts.Address(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  std::snprintf(F->log_name, sizeof F->log_name, "in#%d/%s", F->index, Ic->iformat->name);

  // The open removed the options it used. Keys that are also codec options are taken out as well,
  // because CheckUnusedDecoderOptions judges those once the streams are known.
  RemoveDictKeys(FormatOpts.Address(), O->g->CodecOpts.Get());
  Ret = CheckUnusedOptions(FormatOpts.Get());
  if (Ret < 0)
    return Ret;

  // The chosen decoder is thrown away; the call is made for its side effect. When the user names a
  // decoder, ChooseDecoder writes its codec id into the stream, and probing then works with that
  // codec.
  for (unsigned I = 0; I < Ic->nb_streams; ++I) {
    const AVCodec* Dummy = nullptr;
    Ret = ChooseDecoder(Task, O, Ic, Ic->streams[I], HWACCEL_NONE, AV_HWDEVICE_TYPE_NONE, &Dummy);
    if (Ret < 0)
      return Ret;
  }

  if (O->find_stream_info) {
    AVDictionary** StreamOpts = nullptr;
    // Probing may add streams, but StreamOpts was set up for the number present before it, so the
    // loop that frees the dictionaries must stop there.
    const unsigned OrigNbStreams = Ic->nb_streams;
    Ret = SetupFindStreamInfoOpts(Ic, O->g->CodecOpts.Get(), &StreamOpts);
    if (Ret < 0)
      return Ret;
    Task->BeforeFindStreamInfo(Ic);
    Task->ReadStartTime = ff::av_gettime_relative();
    Ret = ff::avformat_find_stream_info(Ic, StreamOpts);
    for (unsigned I = 0; I < OrigNbStreams; ++I)
      ff::av_dict_free(&StreamOpts[I]);
    ff::av_freep(&StreamOpts);
    // With at least one stream present the open goes on with whatever parameters were found, in
    // spite of the message.
    if (Ret < 0) {
      AVLogFmt(F, AV_LOG_FATAL, "could not find codec parameters\n");
      if (Ic->nb_streams == 0)
        return Ret;
    }
  }

  int64_t StartTime = O->ss;
  int64_t StartTimeEof = O->sseof;
  if (StartTime != AV_NOPTS_VALUE && StartTimeEof != AV_NOPTS_VALUE) {
    AVLogFmt(F, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    StartTimeEof = AV_NOPTS_VALUE;
  }
  // Counts back from the end: -10 s in a file of 60 s starts at 50 s. In the same file -90 s would
  // give -30 s, so the value is dropped and no start is set.
  if (StartTimeEof != AV_NOPTS_VALUE) {
    if (StartTimeEof >= 0) {
      AVLogFmt(F, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
      return AVERROR(EINVAL);
    }
    if (Ic->duration > 0) {
      StartTime = StartTimeEof + Ic->duration;
      if (StartTime < 0) {
        AVLogFmt(F, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
        StartTime = AV_NOPTS_VALUE;
      }
    } else
      AVLogFmt(F, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
  }

  // Starts as the position asked for, with 0 when there is none. The remaining play time is taken
  // before the file's own start is added: 60 s with -ss 10 leaves 50 s, and the task keeps the
  // largest value among its inputs.
  int64_t Timestamp = StartTime == AV_NOPTS_VALUE ? 0 : StartTime;
  if (Ic->duration != AV_NOPTS_VALUE && Ic->duration - Timestamp > Task->InputDuration)
    Task->InputDuration = Ic->duration - Timestamp;
  // File timestamps need not begin at 0: with a file start of 1.4 s, -ss 10 means timestamp 11.4
  // s. With seek_timestamp the user's value is already a file timestamp.
  if (!O->seek_timestamp && Ic->start_time != AV_NOPTS_VALUE)
    Timestamp += Ic->start_time;

  if (StartTime != AV_NOPTS_VALUE) {
    int64_t SeekTimestamp = Timestamp;
    // Formats that do not seek by presentation time look for decoding times, which come earlier
    // when pictures are reordered. One such stream is enough to move the target back, once, by 3 *
    // 1000000 / 23 = 130434 microseconds.
    if (!(Ic->iformat->flags & AVFMT_SEEK_TO_PTS))
      for (unsigned I = 0; I < Ic->nb_streams; ++I)
        if (Ic->streams[I]->codecpar->video_delay) {
          SeekTimestamp -= 3 * AV_TIME_BASE / 23;
          break;
        }
    // Without an index a seek lands on any packet; decoding and copying
    // must begin at a key frame no later than the start.
    auto SeekTo = [&](int64_t Target) {
      // The target is both the wanted and the highest allowed position, so the seek may not land
      // after it. The read clock is restarted for every attempt.
      return SeekToKeyFrameAtOrBefore(Ic, Target, FirstVideoStream(Ic), MicroSecondTimeBase, [&](int64_t Ts) {
        Task->ReadStartTime = ff::av_gettime_relative();
        return ff::avformat_seek_file(Ic, -1, INT64_MIN, Ts, Ts, 0);
      });
    };
    Ret = SeekTo(SeekTimestamp);
    // The margin for reordered pictures may reach before the first index
    // entry (an AVI with B-frames cut from its start): such a failed seek
    // has already dropped the packets read ahead while probing, so seek
    // again without it rather than go on from wherever reading stopped.
    if (Ret < 0 && SeekTimestamp != Timestamp)
      Ret = SeekTo(Timestamp);
    // Not fatal: the input stays open, and the offsets below are still worked out from the
    // requested position.
    if (Ret < 0)
      AVLogFmt(F, AV_LOG_WARNING, "could not seek to position %0.3f\n", static_cast<double>(Timestamp) / AV_TIME_BASE);
  }

  // Keeps the start as the user meant it, without the file's own start time, or AV_NOPTS_VALUE
  // when there is none. AddInputStreamFilter derives the trim point from it.
  F->start_time = StartTime;
  F->recording_time = RecordingTime;
  F->input_sync_ref = O->isync;
  F->input_ts_offset = O->itsoffset;
  F->accurate_seek = O->accurate_seek;
  F->loop = O->stream_loop;
  F->nb_streams_warn = static_cast<int32_t>(Ic->nb_streams);
  F->duration = {0, {1, 1}};
  F->min_pts = {AV_NOPTS_VALUE, {1, 1}};
  F->max_pts = {AV_NOPTS_VALUE, {1, 1}};
  // Normally the start position is subtracted, so output begins at 0: a position of 11.4 s with an
  // offset of 2 s gives -9.4 s. With CopyTs the file's times are kept and only the user's offset
  // applies, less the file's start time when StartAtZero is set.
  if (Task->CopyTs)
    F->ts_offset = O->itsoffset -
                   (Task->StartAtZero && Ic->start_time != AV_NOPTS_VALUE ? Ic->start_time : 0);
  else
    F->ts_offset = O->itsoffset - Timestamp;

  F->readrate = O->readrate;
  if (F->readrate < 0.0f) {
    AVLogFmt(F, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", F->readrate);
    return AVERROR(EINVAL);
  }
  // -re is the same as a rate of 1, but it gives way to an explicit non-zero -readrate. Only the
  // -re branch marks the input as emulating real time.
  if (O->re) {
    if (F->readrate != 0.0f)
      AVLogFmt(F, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", F->readrate);
    else {
      F->readrate = 1.0f;
      F->rate_emu = 1;
      Task->RealtimeInput = 1;
    }
  }
  // A value equal to the default looks the same as no value, so the group itself is searched.
  // Without the option a rate-limited input gets 0.5.
  const bool BurstGiven = GroupHasOption(O, "readrate_initial_burst");
  if (F->readrate != 0.0f) {
    F->readrate_initial_burst = BurstGiven ? O->readrate_initial_burst : 0.5;
    if (F->readrate_initial_burst < 0.0) {
      AVLogFmt(F, AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
               F->readrate_initial_burst);
      return AVERROR(EINVAL);
    }
  } else if (BurstGiven)
    AVLogFmt(F, AV_LOG_WARNING,
             "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");

  // Done after probing and seeking, so each stream is set up from the parameters that probing
  // found.
  for (unsigned I = 0; I < Ic->nb_streams; ++I) {
    Ret = AddInputStream(O, F, Ic->streams[I]);
    if (Ret < 0)
      return Ret;
  }

  ff::av_dump_format(Ic, F->index, Filename, 0);

  Ret = CheckUnusedDecoderOptions(F, O);
  if (Ret < 0)
    return Ret;

  // One option may match several streams, and each match is written out. With one fixed name for
  // all of them, the second match meets the overwrite check for the file the first one wrote.
  for (int I = 0; I < O->dump_attachment.Count; ++I) {
    const TSpecValue& V = O->dump_attachment.Items[I];
    for (const auto& Ist : F->streams) {
      const int Match = CheckStreamSpecifier(Ic, Ist->st, V.Specifier);
      if (Match < 0)
        return Match;
      if (Match == 0)
        continue;
      Ret = DumpAttachment(F, Ist.get(), V.Value.Str);
      if (Ret < 0)
        return Ret;
    }
  }
  return 0;
}

// Accepts an empty pointer and an input whose open failed halfway, since ctx may be null here. The
// pointer is empty afterwards.
void CloseInputFile(std::unique_ptr<InputFile>& File)
{
  if (!File)
    return;
  // The statistics are logged first, while the streams and the context still exist, and only if
  // reading has begun.
  if (File->read_started)
    LogDemuxerStats(File.get());
  // Streams (decoders, filters, parameters) go before the context they
  // point into.
  File->streams.clear();
  File->ctx.reset();
  File->pkt_heartbeat.reset();
  File.reset();
}

// Prepares one stream without putting it to use. The order matters: tag, rotation, channel layout
// and canvas size are first written into the stream's codecpar, then copied to par, and bitstream
// filters may change par after that. A setting added after the copy would not reach the decoder.
// After a failure the stream stays in F's list, possibly without par.
int AddInputStream(FileOptions* O, InputFile* F, AVStream* St)
{
  TTaskState* Task = StateOfLink(F->task);
  AVFormatContext* Ic = F->ctx.get();
  F->streams.push_back(std::make_unique<InputStream>());
  InputStream* Ist = F->streams.back().get();
  Ist->file = F;
  Ist->index = St->index;
  Ist->st = St;
  Ist->task = Task;
  {
    // Gives for example "vist#0:1/h264": the first letter of the media type, the file, the stream
    // and the codec. A type without a name is shown as "?".
    const char* TypeName = ff::av_get_media_type_string(St->codecpar->codec_type);
    std::snprintf(Ist->log_name, sizeof Ist->log_name, "%cist#%d:%d/%s", TypeName ? TypeName[0] : '?', F->index,
                  St->index, ff::avcodec_get_name(St->codecpar->codec_id));
  }

  // The stream starts out unused and the demuxer may skip its packets; UseInputStream undoes both
  // settings.
  Ist->discard = 1;
  St->discard = AVDISCARD_ALL;
  Ist->first_dts = AV_NOPTS_VALUE;
  Ist->next_dts = AV_NOPTS_VALUE;
  Ist->dec_opts.time_base = St->time_base;

  int Ret;
  // Defaults are stored before the option lookup, so they stand when no option matches the stream.
  Ist->ts_scale = 1.0;
  if ((Ret = MATCH_PER_STREAM_OPT(ts_scale_dbl, Ist->ts_scale, Ic, O, St)) < 0)
    return Ret;
  Ist->autorotate = 1;
  if ((Ret = MATCH_PER_STREAM_OPT(autorotate_i, Ist->autorotate, Ic, O, St)) < 0)
    return Ret;
  const char* CodecTag = nullptr;
  if ((Ret = MATCH_PER_STREAM_OPT(codec_tags_str, CodecTag, Ic, O, St)) < 0)
    return Ret;
  if (CodecTag) {
    uint32_t Tag = 0;
    ParseCodecTag(CodecTag, &Tag);
    St->codecpar->codec_tag = Tag;
  }

  if (St->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    // These starting values mean "not given", because 0 is a real choice for a rotation or a flip.
    double Rotation = DBL_MAX;
    int32_t HFlip = -1;
    int32_t VFlip = -1;
    if ((Ret = MATCH_PER_STREAM_OPT(display_rotations_dbl, Rotation, Ic, O, St)) < 0 ||
        (Ret = MATCH_PER_STREAM_OPT(display_hflips_i, HFlip, Ic, O, St)) < 0 ||
        (Ret = MATCH_PER_STREAM_OPT(display_vflips_i, VFlip, Ic, O, St)) < 0)
      return Ret;
    // One of the three options is enough to replace the file's own matrix. The new one is built
    // from nothing, so a flip alone also drops a rotation that the file asked for.
    if (Rotation != DBL_MAX || HFlip != -1 || VFlip != -1) {
      AVPacketSideData* Sd =
          ff::av_packet_side_data_new(&St->codecpar->coded_side_data, &St->codecpar->nb_coded_side_data,
                                      AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9, 0);
      if (!Sd) {
        AVLogFmt(Ist, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
        return AVERROR(ENOMEM);
      }
      int32_t* Matrix = reinterpret_cast<int32_t*>(Sd->data);
      // The function turns clockwise, so the sign change makes the option count counter-clockwise:
      // 90 is stored as a clockwise turn of -90.
      ff::av_display_rotation_set(Matrix, -(Rotation != DBL_MAX ? Rotation : 0.0));
      ff::av_display_matrix_flip(Matrix, HFlip > 0, VFlip > 0);
    }

    const char* Hwaccel = nullptr;
    const char* HwaccelOutputFormat = nullptr;
    if ((Ret = MATCH_PER_STREAM_OPT(hwaccels_str, Hwaccel, Ic, O, St)) < 0 ||
        (Ret = MATCH_PER_STREAM_OPT(hwaccel_output_formats_str, HwaccelOutputFormat, Ic, O, St)) < 0)
      return Ret;
    // These older method names imply an output format when none is given. The test has to come
    // before the renaming below, which turns "cuvid" into "cuda" and would hide it.
    if (!HwaccelOutputFormat && Hwaccel && std::strcmp(Hwaccel, "cuvid") == 0) {
      AVLogFmt(Ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to cuda for compatibility with old commandlines. This "
               "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
               "\"-hwaccel_output_format cuda\".\n");
      Ist->dec_opts.hwaccel_output_format = AV_PIX_FMT_CUDA;
    } else if (!HwaccelOutputFormat && Hwaccel && std::strcmp(Hwaccel, "qsv") == 0) {
      AVLogFmt(Ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to qsv for compatibility with old commandlines. This "
               "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
               "\"-hwaccel_output_format qsv\".\n");
      Ist->dec_opts.hwaccel_output_format = AV_PIX_FMT_QSV;
    } else if (!HwaccelOutputFormat && Hwaccel && std::strcmp(Hwaccel, "mediacodec") == 0)
      Ist->dec_opts.hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
    else if (HwaccelOutputFormat) {
      Ist->dec_opts.hwaccel_output_format = ff::av_get_pix_fmt(HwaccelOutputFormat);
      if (Ist->dec_opts.hwaccel_output_format == AV_PIX_FMT_NONE)
        AVLogFmt(Ist, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s\n", HwaccelOutputFormat);
    } else
      Ist->dec_opts.hwaccel_output_format = AV_PIX_FMT_NONE;

    if (Hwaccel) {
      // Both names are handled as the "cuda" device type.
      if (std::strcmp(Hwaccel, "nvdec") == 0 || std::strcmp(Hwaccel, "cuvid") == 0)
        Hwaccel = "cuda";
      if (std::strcmp(Hwaccel, "none") == 0)
        Ist->dec_opts.hwaccel_id = HWACCEL_NONE;
      else if (std::strcmp(Hwaccel, "auto") == 0)
        Ist->dec_opts.hwaccel_id = HWACCEL_AUTO;
      else {
        // Any name other than "none" and "auto" must be a device type known to FFmpeg;
        // ChooseDecoder then looks for a decoder that supports this type.
        const AVHWDeviceType Type = ff::av_hwdevice_find_type_by_name(Hwaccel);
        if (Type == AV_HWDEVICE_TYPE_NONE) {
          AVLogFmt(Ist, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", Hwaccel);
          std::string Supported = "Supported hwaccels: ";
          for (AVHWDeviceType T = ff::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); T != AV_HWDEVICE_TYPE_NONE;
               T = ff::av_hwdevice_iterate_types(T))
            Supported += std::string(ff::av_hwdevice_get_type_name(T)) + " ";
          AVLogFmt(Ist, AV_LOG_FATAL, "%s\n", Supported.c_str());
          return AVERROR(EINVAL);
        }
        Ist->dec_opts.hwaccel_id = HWACCEL_GENERIC;
        Ist->dec_opts.hwaccel_device_type = Type;
      }
    }

    const char* HwaccelDevice = nullptr;
    if ((Ret = MATCH_PER_STREAM_OPT(hwaccel_devices_str, HwaccelDevice, Ic, O, St)) < 0)
      return Ret;
    if (HwaccelDevice)
      Ist->dec_opts.hwaccel_device = HwaccelDevice;
  }

  // Comes after the hwaccel options because the device type can decide which decoder is taken. The
  // result may be null although the call succeeds.
  Ret = ChooseDecoder(Task, O, Ic, St, Ist->dec_opts.hwaccel_id, Ist->dec_opts.hwaccel_device_type, &Ist->dec);
  if (Ret < 0)
    return Ret;
  {
    AVDictionary* Filtered = nullptr;
    Ret = FilterCodecOptions(O->g->CodecOpts.Get(), St->codecpar->codec_id, Ic, St, Ist->dec, &Filtered);
    if (Ret < 0)
      return Ret;
    Ist->decoder_opts = TDictionary(Filtered);
  }

  // A value of -1 means "not given" and counts as on, since AddInputStreamFilter tests for
  // non-zero; only an explicit 0 turns it off.
  Ist->reinit_filters = -1;
  if ((Ret = MATCH_PER_STREAM_OPT(reinit_filters_i, Ist->reinit_filters, Ic, O, St)) < 0)
    return Ret;

  Ist->user_set_discard = AVDISCARD_NONE;
  const AVMediaType Type = St->codecpar->codec_type;
  // Switches off whole media types. A discard option that matches the stream is read after this
  // and replaces the value, so it can bring a single stream back.
  if ((O->vn && Type == AVMEDIA_TYPE_VIDEO) || (O->an && Type == AVMEDIA_TYPE_AUDIO) ||
      (O->sn && Type == AVMEDIA_TYPE_SUBTITLE) || (O->dn && Type == AVMEDIA_TYPE_DATA))
    Ist->user_set_discard = AVDISCARD_ALL;
  const char* Discard = nullptr;
  if ((Ret = MATCH_PER_STREAM_OPT(discard_str, Discard, Ic, O, St)) < 0)
    return Ret;
  if (Discard) {
    // The stream's own option parser turns the text into a value and leaves it in St->discard,
    // from where it is moved to user_set_discard.
    Ret = ff::av_opt_set(St, "discard", Discard, 0);
    if (Ret < 0) {
      AVLogFmt(Ist, AV_LOG_ERROR, "Error parsing discard %s.\n", Discard);
      return Ret;
    }
    Ist->user_set_discard = St->discard;
    // The stream is read only once something uses it.
    St->discard = AVDISCARD_ALL;
  }

  // Multikey adds a second "flags" entry beside the user's instead of replacing it, and the "+"
  // adds the bit to the flags already set.
  if (O->bitexact)
    ff::av_dict_set(Ist->decoder_opts.Address(), "flags", "+bitexact", AV_DICT_MULTIKEY);
  // Frame threads hold pictures back until more packets arrive, and a cover picture is a single
  // packet. "-frame" takes away just this kind of threading.
  if (St->disposition & AV_DISPOSITION_ATTACHED_PIC)
    ff::av_dict_set(Ist->decoder_opts.Address(), "thread_type", "-frame", AV_DICT_MULTIKEY);

  switch (Type) {
  case AVMEDIA_TYPE_VIDEO: {
    const char* Framerate = nullptr;
    if ((Ret = MATCH_PER_STREAM_OPT(frame_rates_str, Framerate, Ic, O, St)) < 0)
      return Ret;
    if (Framerate) {
      // Accepts "25" as well as "30000/1001". A rate set here is later passed on as forced by
      // UseInputStream and makes the filter input constant-rate.
      Ret = ff::av_parse_video_rate(&Ist->framerate, Framerate);
      if (Ret < 0) {
        AVLogFmt(Ist, AV_LOG_ERROR, "Error parsing framerate %s.\n", Framerate);
        return Ret;
      }
    }
    Ist->top_field_first = -1;
    if ((Ret = MATCH_PER_STREAM_OPT(top_field_first_i, Ist->top_field_first, Ic, O, St)) < 0)
      return Ret;
    break;
  }
  case AVMEDIA_TYPE_AUDIO: {
    // The default puts no limit on the channel count, so a layout is guessed for every stream that
    // lacks one.
    int32_t GuessLayoutMax = INT32_MAX;
    if ((Ret = MATCH_PER_STREAM_OPT(guess_layout_max_i, GuessLayoutMax, Ic, O, St)) < 0)
      return Ret;
    GuessInputChannelLayout(Ist, St->codecpar, GuessLayoutMax);
    break;
  }
  // Data streams take the same options as subtitles.
  case AVMEDIA_TYPE_DATA:
  case AVMEDIA_TYPE_SUBTITLE: {
    if ((Ret = MATCH_PER_STREAM_OPT(fix_sub_duration_i, Ist->fix_sub_duration, Ic, O, St)) < 0)
      return Ret;
    const char* CanvasSize = nullptr;
    if ((Ret = MATCH_PER_STREAM_OPT(canvas_sizes_str, CanvasSize, Ic, O, St)) < 0)
      return Ret;
    if (CanvasSize) {
      // The size goes into codecpar and is copied to par below, from where AddInputStreamFilter
      // takes it as the canvas for drawing subtitles.
      Ret = ff::av_parse_video_size(&St->codecpar->width, &St->codecpar->height, CanvasSize);
      if (Ret < 0) {
        AVLogFmt(Ist, AV_LOG_FATAL, "Invalid canvas size: %s.\n", CanvasSize);
        return Ret;
      }
    }
    break;
  }
  case AVMEDIA_TYPE_ATTACHMENT:
  case AVMEDIA_TYPE_UNKNOWN:
    break;
  default:
    throw FFmpegException("Never occur");
  }

  // From here on the stream works with its own deep copy; later changes to codecpar do not reach
  // the decoder.
  Ist->par.reset(ff::avcodec_parameters_alloc());
  if (!Ist->par)
    return AVERROR(ENOMEM);
  Ret = ff::avcodec_parameters_copy(Ist->par.get(), St->codecpar);
  if (Ret < 0) {
    AVLogFmt(Ist, AV_LOG_ERROR, "Error exporting stream parameters.\n");
    return Ret;
  }
  // An aspect ratio set on the stream by the container goes before the one in the codec
  // parameters; 0 means that none is set.
  if (St->sample_aspect_ratio.num)
    Ist->par->sample_aspect_ratio = St->sample_aspect_ratio;

  const char* Bsfs = nullptr;
  if ((Ret = MATCH_PER_STREAM_OPT(bitstream_filters_str, Bsfs, Ic, O, St)) < 0)
    return Ret;
  if (Bsfs) {
    AVBSFContext* Bsf = nullptr;
    Ret = ff::av_bsf_list_parse_str(Bsfs, &Bsf);
    if (Ret < 0) {
      AVLogFmt(Ist, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", Bsfs, AVErr2Str(Ret).c_str());
      return Ret;
    }
    // Stored at once, so the filter chain has an owner if one of the next steps fails.
    Ist->bsf.reset(Bsf);
    // Input parameters and time base must be set before av_bsf_init, and par_out is valid only
    // after it. The output is copied back to par so that the decoder is set up for the packets the
    // filters give out.
    Ret = ff::avcodec_parameters_copy(Bsf->par_in, Ist->par.get());
    if (Ret < 0)
      return Ret;
    Bsf->time_base_in = St->time_base;
    Ret = ff::av_bsf_init(Bsf);
    if (Ret < 0) {
      AVLogFmt(Ist, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", AVErr2Str(Ret).c_str());
      return Ret;
    }
    Ret = ff::avcodec_parameters_copy(Ist->par.get(), Bsf->par_out);
    if (Ret < 0)
      return Ret;
  }

  // Looked up last because the bitstream filters may have changed the codec id.
  Ist->codec_desc = ff::avcodec_descriptor_get(Ist->par->codec_id);
  return 0;
}

// Returns the scheduler index that the output has to be fed from: the decoder when the output
// encodes, the demuxer's stream when it copies. If the stream cannot be used, the output is not
// recorded.
int AddInputStreamOutput(InputStream* Ist, OutputStream* Ost)
{
  const bool Encoding = Ost->enc != nullptr;
  const int Ret = UseInputStream(Ist, Encoding ? DECODING_FOR_OST : 0);
  if (Ret < 0)
    return Ret;
  Ist->outputs.push_back(Ost);
  return Encoding ? Ist->sch_idx_dec : Ist->sch_idx_stream;
}

// Puts the stream to use for a filter input, describes it in Opts and returns the decoder's
// scheduler index. A simple graph counts as decoding for an output, so it does not set the
// DECODING_FOR_FILTER bit.
int AddInputStreamFilter(InputStream* Ist, InputFilter* Ifilter, bool Simple, InputFilterSettings* Opts)
{
  InputFile* F = Ist->file;
  TTaskState* Task = StateOfLink(Ist->task);
  int Ret = UseInputStream(Ist, Simple ? DECODING_FOR_OST : DECODING_FOR_FILTER);
  if (Ret < 0)
    return Ret;
  Ist->filters.push_back(Ifilter);

  if (Ist->par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // A rate forced by the user makes the filter input constant-rate; otherwise FFmpeg's guess is
    // passed on without that flag.
    if (Ist->framerate.num > 0 && Ist->framerate.den > 0) {
      Opts->framerate = Ist->framerate;
      Opts->flags |= IFILTER_FLAG_CFR;
    } else
      Opts->framerate = ff::av_guess_frame_rate(F->ctx.get(), Ist->st, nullptr);
  } else if (Ist->par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    Opts->sub2video_width = Ist->par->width;
    Opts->sub2video_height = Ist->par->height;
    // Without a canvas size the largest width and the largest height among the file's video
    // streams are taken separately: 1920x800 and 1280x1080 together give 1920x1080.
    if (!(Opts->sub2video_width && Opts->sub2video_height))
      for (const auto& Other : F->streams)
        if (Other->par && Other->par->codec_type == AVMEDIA_TYPE_VIDEO) {
          Opts->sub2video_width = std::max(Opts->sub2video_width, Other->par->width);
          Opts->sub2video_height = std::max(Opts->sub2video_height, Other->par->height);
        }
    // Without a usable video size either, the canvas is at least 720x576.
    if (!(Opts->sub2video_width && Opts->sub2video_height)) {
      Opts->sub2video_width = std::max(Opts->sub2video_width, 720);
      Opts->sub2video_height = std::max(Opts->sub2video_height, 576);
    }
    // One packet serves all subtitle streams of the file, so it is allocated for the first of them
    // only.
    if (!F->pkt_heartbeat) {
      F->pkt_heartbeat.reset(ff::av_packet_alloc());
      if (!F->pkt_heartbeat)
        return AVERROR(ENOMEM);
    }
    Ist->sub2video = 1;
  }

  if (!Opts->fallback) {
    Opts->fallback.reset(ff::av_frame_alloc());
    if (!Opts->fallback)
      return AVERROR(ENOMEM);
  }
  // Copying the properties leaves out what shapes the data itself, so format, size and channel
  // layout have to be copied one by one.
  if (const AVFrame* P = Ist->decoded_params.get()) {
    Ret = ff::av_frame_copy_props(Opts->fallback.get(), P);
    if (Ret < 0)
      return Ret;
    Opts->fallback->format = P->format;
    Opts->fallback->width = P->width;
    Opts->fallback->height = P->height;
    Ret = ff::av_channel_layout_copy(&Opts->fallback->ch_layout, &P->ch_layout);
    if (Ret < 0)
      return Ret;
  }

  // Seeking lands on a key frame at or before the start, so the frames in between have to be cut.
  // Normally ts_offset has already moved the start to 0. With CopyTs the cut is at the real
  // position: -ss 10 s in a file that begins at 1.4 s gives 11.4 s, or 10 s with StartAtZero.
  if (F->start_time == AV_NOPTS_VALUE || !F->accurate_seek)
    Opts->trim_start_us = AV_NOPTS_VALUE;
  else if (!Task->CopyTs)
    Opts->trim_start_us = 0;
  else {
    Opts->trim_start_us = F->start_time;
    if (!Task->StartAtZero && F->ctx->start_time != AV_NOPTS_VALUE)
      Opts->trim_start_us += F->ctx->start_time;
  }
  // Carries the length worked out in OpenInputFile; INT64_MAX means no limit.
  Opts->trim_end_us = F->recording_time;
  Opts->name = Ist->dec_name;
  if (Ist->autorotate)
    Opts->flags |= IFILTER_FLAG_AUTOROTATE;
  if (Ist->reinit_filters)
    Opts->flags |= IFILTER_FLAG_REINIT;
  // Inputs with different flags must not share a key, so the flags become part of it. This has to
  // stay after the last change to the flags.
  if (!Ist->source_key.empty())
    Opts->source_key = Ist->source_key + std::to_string(Opts->flags);
  return Ist->sch_idx_dec;
}

// Goes through files and streams in their order and returns the first one that nobody uses and the
// user has not disabled. The stream is not reserved: until it is put to use, the next call finds
// it again.
InputStream* FindUnusedInputStream(TTaskState* Task, AVMediaType Type)
{
  for (const auto& F : Task->InputFiles)
    for (const auto& Ist : F->streams)
      if (Ist->par && Ist->par->codec_type == Type && Ist->discard && Ist->user_set_discard != AVDISCARD_ALL)
        return Ist.get();
  return nullptr;
}

// Tries a decoder named by the user, then one that supports the requested hardware type, then
// FFmpeg's default for the codec id. If there is no default either, the result is null and the
// return is still 0, so callers must test the pointer.
int ChooseDecoder(TTaskState* Task, FileOptions* O, AVFormatContext* S, AVStream* St, int32_t HwaccelId,
                  AVHWDeviceType HwaccelDeviceType, const AVCodec** Codec)
{
  const char* CodecName = nullptr;
  const int Ret = MATCH_PER_STREAM_OPT(codec_names_str, CodecName, S, O, St);
  if (Ret < 0)
    return Ret;
  if (CodecName) {
    const int R = FindCodecByName(Task, St, CodecName, Codec, false, St->codecpar->codec_type);
    if (R < 0)
      return R;
    // The stream takes on the codec id of the named decoder, so later steps, such as probing,
    // treat its data as that codec. The media type follows only with RecastMedia.
    St->codecpar->codec_id = (*Codec)->id;
    if (Task->RecastMedia && St->codecpar->codec_type != (*Codec)->type)
      St->codecpar->codec_type = (*Codec)->type;
    return 0;
  }
  // Takes the first registered decoder for this codec that has a configuration for the device
  // type. If none has one, the default decoder below is used without an error.
  if (St->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && HwaccelId == HWACCEL_GENERIC &&
      HwaccelDeviceType != AV_HWDEVICE_TYPE_NONE) {
    void* Iter = nullptr;
    while (const AVCodec* C = ff::av_codec_iterate(&Iter)) {
      if (C->id != St->codecpar->codec_id || !ff::av_codec_is_decoder(C))
        continue;
      // The configurations are numbered from 0 and end with a null, so the loop needs no count.
      for (int J = 0;; ++J) {
        const AVCodecHWConfig* Config = ff::avcodec_get_hw_config(C, J);
        if (!Config)
          break;
        if (Config->device_type == HwaccelDeviceType) {
          AVLogFmt(nullptr, AV_LOG_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                   C->name, ff::av_hwdevice_get_type_name(HwaccelDeviceType));
          *Codec = C;
          return 0;
        }
      }
    }
  }
  *Codec = ff::avcodec_find_decoder(St->codecpar->codec_id);
  return 0;
}

// The class objects are local to this source; other code reaches them through this function and
// the next.
const AVClass* InputFileClass()
{
  return &GInputFileClass;
}

const AVClass* InputStreamClass()
{
  return &GInputStreamClass;
}

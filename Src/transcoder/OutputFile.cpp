/*
 * Turns one output's parsed options into a muxer context, its streams and its scheduler nodes.
 * OpenOutputFile drives the work: it appends the OutputFile to the task, allocates the context,
 * registers the muxer node, and then lets CreateOutputStreams pick streams from filter outputs,
 * explicit maps or automatic choice, and attachments. The order matters, because the check for
 * unused options, the sync queues and the final stream setup read the streams made before them.
 * Errors come back as negative AVERROR codes, and the OutputFile then stays in the task's list.
 * PrintSdp stands apart and gathers the task's RTP outputs into one description.
 */
#include "OutputFile.h"

#include "AutoStreams.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegHeader.h"
#include "FileOptions.h"
#include "FilterGraph.h"
#include "InputFile.h"
#include "Muxer.h"
#include "OutputMetadata.h"
#include "OutputStream.h"
#include "Scheduler.h"
#include "SyncQueue.h"
#include "TaskState.h"

#include <climits>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace {
// Called by the library's logging with the object that was passed as log context, so Ptr must be
// an OutputFile.
const char* OutputFileItemName(void* Ptr)
{
  return static_cast<OutputFile*>(Ptr)->log_name;
}
const AVClass GOutputFileClass = [] {
  AVClass C{};
  C.class_name = "OutputFile";
  C.item_name = OutputFileItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.category = AV_CLASS_CATEGORY_MUXER;
  return C;
}();

// Index of the media type in the disabled set.
int TypeBit(AVMediaType Type)
{
  // Gives a mask bit: video 1, audio 2, data 4, subtitle 8. Other types, such as attachments (4)
  // or unknown (-1), give 0 and so can never be marked as disabled.
  return Type >= 0 && Type < 4 ? 1 << Type : 0;
}

// Whether a codec name was given for subtitles ("scodec", or a codec option
// with the "s" specifier).
bool SubtitleCodecGiven(FileOptions* O)
{
  for (int I = 0; I < O->codec_names.Count; I++) {
    const char* Spec = O->codec_names.Items[I].Specifier;
    // Both "s" and "s:1" count, while a longer word that merely begins with s does not.
    if (Spec && Spec[0] == 's' && (Spec[1] == 0 || Spec[1] == ':'))
      return true;
  }
  return false;
}

// The automatic choice of a picture or sound stream (AutoStreams), among
// every stream of the task's inputs.
int MapAutoStream(OutputFile* Of, FileOptions* O, AVMediaType Type)
{
  AVFormatContext* Oc = Of->fc.get();
  TTaskState* Task = StateOfLink(Of->task);
  // Inputs mirrors the order of the task's files and streams, because the indices of the choice
  // are used directly on those lists below. Discarded streams are therefore flagged and not left
  // out, which would shift the ones behind them.
  std::vector<TAutoInput> Inputs;
  for (auto& F : Task->InputFiles) {
    TAutoInput& In = Inputs.emplace_back();
    for (auto& P : F->streams)
      In.push_back(AutoStreamOf(P->st, P->user_set_discard == AVDISCARD_ALL));
  }
  const TAutoChoice Choice = AutoStreamChoice(Type, Inputs, Oc->oformat, Oc->url);
  // No suitable stream is not an error; the output simply goes without this type.
  if (Choice.Input < 0)
    return 0;
  InputStream* Ist = Task->InputFiles[Choice.Input]->streams[Choice.Stream].get();
  return AddOutputStream(Of, O, Type, Ist, nullptr, nullptr);
}

// Adds at most one stream, the first subtitle in input order that the output can take.
int MapAutoSubtitle(OutputFile* Of, FileOptions* O)
{
  AVFormatContext* Oc = Of->fc.get();
  TTaskState* Task = StateOfLink(Of->task);
  const bool CodecGiven = SubtitleCodecGiven(O);
  const AVCodec* Enc = ff::avcodec_find_encoder(Oc->oformat->subtitle_codec);
  // With neither a default encoder for the format nor a codec named by the user, there is nothing
  // to encode with.
  if (!Enc && !CodecGiven)
    return 0;
  const AVCodecDescriptor* OutDesc = Enc ? ff::avcodec_descriptor_get(Enc->id) : nullptr;
  for (auto& F : Task->InputFiles)
    for (auto& P : F->streams) {
      InputStream* Ist = P.get();
      AVStream* St = Ist->st;
      if (Ist->user_set_discard == AVDISCARD_ALL || St->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
        continue;
      const AVCodecDescriptor* InDesc = ff::avcodec_descriptor_get(St->codecpar->codec_id);
      const int Mask = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      // Text cannot be turned into bitmaps or back, so both codecs must share a kind: SubRip input
      // fits a mov_text output, PGS bitmaps do not. A codec without properties is accepted, and a
      // codec named by the user skips the comparison.
      const bool Match = CodecGiven || (InDesc && OutDesc && ((InDesc->props & OutDesc->props & Mask) ||
                                                             !InDesc->props || !OutDesc->props));
      if (Match)
        return AddOutputStream(Of, O, AVMEDIA_TYPE_SUBTITLE, Ist, nullptr, nullptr);
    }
  return 0;
}

// Unlike the subtitle choice, this adds each data stream whose codec equals the one guessed for
// the format, and stops at the first failure.
int MapAutoData(OutputFile* Of, FileOptions* O)
{
  AVFormatContext* Oc = Of->fc.get();
  TTaskState* Task = StateOfLink(Of->task);
  const AVCodecID Id = ff::av_guess_codec(Oc->oformat, nullptr, Oc->url, nullptr, AVMEDIA_TYPE_DATA);
  if (Id == AV_CODEC_ID_NONE)
    return 0;
  for (auto& F : Task->InputFiles)
    for (auto& P : F->streams) {
      InputStream* Ist = P.get();
      if (Ist->user_set_discard == AVDISCARD_ALL)
        continue;
      if (Ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA && Ist->st->codecpar->codec_id == Id) {
        const int Ret = AddOutputStream(Of, O, AVMEDIA_TYPE_DATA, Ist, nullptr, nullptr);
        if (Ret < 0)
          return Ret;
      }
    }
  return 0;
}

// Reads each attachment whole into memory and stores it as the extradata of a new attachment
// stream, which has no input stream or filter behind it.
int OfAddAttachments(OutputFile* Of, FileOptions* O)
{
  TTaskState* Task = StateOfLink(Of->task);
  for (const std::string& Name : O->attachments) {
    AVIOContext* Pb = nullptr;
    Task->ReadStartTime.store(ff::av_gettime_relative());
    int Ret = ff::avio_open2(&Pb, Name.c_str(), AVIO_FLAG_READ, &Task->ReadInterrupt, nullptr);
    if (Ret < 0) {
      AVLogFmt(Of, AV_LOG_FATAL, "Could not open attachment file %s.\n", Name.c_str());
      return Ret;
    }
    // From here the wrapper closes the file on the early returns.
    TIOContextPtr Io(Pb);
    const int64_t Size = ff::avio_size(Pb);
    // A negative size is already an error code and is passed on; an empty file has no code of its
    // own and becomes AVERROR_INVALIDDATA.
    if (Size <= 0) {
      AVLogFmt(Of, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", Name.c_str());
      return Size < 0 ? int(Size) : AVERROR_INVALIDDATA;
    }
    // The size must fit the int used for extradata_size and for the read, with room left for the
    // padding.
    if (Size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
      AVLogFmt(Of, AV_LOG_FATAL, "Attachment %s too large.\n", Name.c_str());
      return AVERROR(ERANGE);
    }
    TAVMemPtr<uint8_t> Data(static_cast<uint8_t*>(ff::av_malloc(size_t(Size) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!Data)
      return AVERROR(ENOMEM);
    // Stamped again, so that the read is timed from its own start and not from that of the open.
    Task->ReadStartTime.store(ff::av_gettime_relative());
    Ret = ff::avio_read(Pb, Data.get(), int(Size));
    Io.reset();
    if (Ret < 0) {
      AVLogFmt(Of, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", Name.c_str(), AVErr2Str(Ret).c_str());
      return Ret;
    }
    // avio_read may return fewer bytes than asked for without reporting an error, so the count is
    // compared as well.
    if (Ret != Size) {
      AVLogFmt(Of, AV_LOG_FATAL, "Short read of attachment file %s: %d of %" PRId64 " bytes.\n", Name.c_str(), Ret,
               Size);
      return AVERROR(EIO);
    }
    // The library's readers may run past the end of extradata and need zeroed padding there. It is
    // not counted in extradata_size.
    std::memset(Data.get() + Size, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    AVLogFmt(Of, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", Name.c_str());
    OutputStream* Ost = nullptr;
    Ret = AddOutputStream(Of, O, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, &Ost);
    if (Ret < 0)
      return Ret;
    Ost->attachment_filename = Name;
    // Ownership passes to par_in here; until this point Data frees the buffer on a failure.
    Ost->par_in->extradata = Data.release();
    Ost->par_in->extradata_size = int(Size);

    // Only the last path part is stored: "fonts/a.ttf" gives "a.ttf". A backslash is tried only
    // when the name has no slash. A filename already in the metadata wins.
    const char* Base = std::strrchr(Name.c_str(), '/');
    if (!Base)
      Base = std::strrchr(Name.c_str(), '\\');
    Base = Base ? Base + 1 : Name.c_str();
    ff::av_dict_set(&Ost->st->metadata, "filename", Base, AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

// Task-level lines carry the task's name.
struct TTaskLogCtx : TEngineLogContext {
  explicit TTaskLogCtx(TObject* Task) : TEngineLogContext{GetEngineLogClass(), Task} {}
};

} // namespace

// Class has to be in place before the first log call, since the object itself is handed over as
// log context.
OutputFile::OutputFile() : Class(&GOutputFileClass) {}
// sq_mux is a raw pointer, unlike fc and sq_pkt, so it needs this explicit release.
OutputFile::~OutputFile()
{
  FreeSyncQueue(&sq_mux);
}

// Disabled starts with the types switched off by the options and grows with the types that filter
// outputs supply. Only the automatic mapping reads it; explicit maps test the options themselves.
int CreateOutputStreams(OutputFile* Of, FileOptions* O)
{
  TTaskState* Task = StateOfLink(Of->task);
  AVFormatContext* Oc = Of->fc.get();
  int Disabled = 0;
  if (O->vn)
    Disabled |= TypeBit(AVMEDIA_TYPE_VIDEO);
  if (O->an)
    Disabled |= TypeBit(AVMEDIA_TYPE_AUDIO);
  if (O->sn)
    Disabled |= TypeBit(AVMEDIA_TYPE_SUBTITLE);
  if (O->dn)
    Disabled |= TypeBit(AVMEDIA_TYPE_DATA);

  // A labeled output waits for a map that names it, and one with ost set already feeds a stream.
  // Disabled is not consulted here, so switching video off does not hold back an unlabeled video
  // output.
  for (auto& Fg : Task->FilterGraphs)
    for (auto& Ofp : Fg->outputs) {
      OutputFilter* Ofilter = Ofp.get();
      if (!Ofilter->linklabel.empty() || Ofilter->ost)
        continue;
      std::string Text = "Creating output stream from unlabeled output of complex filtergraph " +
                         std::to_string(Fg->index) + ".";
      if (O->stream_maps.empty())
        Text += std::string(" This overrides automatic ") + ff::av_get_media_type_string(Ofilter->type) + " mapping.";
      AVLogText(Of, AV_LOG_VERBOSE, Text + "\n");
      const int Ret = AddOutputStream(Of, O, Ofilter->type, nullptr, Ofilter, nullptr);
      if (Ret < 0)
        return Ret;
      // An unlabeled video output sets bit 1, so the automatic mapping below adds no second video
      // stream but still looks for audio, subtitles and data.
      Disabled |= TypeBit(Ofilter->type);
    }

  if (O->stream_maps.empty()) {
    AVLogText(Of, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
    // Ret carries through the four steps, so a failure in one type keeps the later ones from
    // running.
    int Ret = 0;
    if (!(Disabled & TypeBit(AVMEDIA_TYPE_VIDEO)))
      Ret = MapAutoStream(Of, O, AVMEDIA_TYPE_VIDEO);
    if (Ret >= 0 && !(Disabled & TypeBit(AVMEDIA_TYPE_AUDIO)))
      Ret = MapAutoStream(Of, O, AVMEDIA_TYPE_AUDIO);
    if (Ret >= 0 && !(Disabled & TypeBit(AVMEDIA_TYPE_SUBTITLE)))
      Ret = MapAutoSubtitle(Of, O);
    if (Ret >= 0 && !(Disabled & TypeBit(AVMEDIA_TYPE_DATA)))
      Ret = MapAutoData(Of, O);
    if (Ret < 0)
      return Ret;
  } else {
    AVLogText(Of, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
    for (const StreamMap& Map : O->stream_maps) {
      // A type disabled for this file is skipped by the map itself.
      const int Ret = MapStreamManually(Of, O, &Map);
      if (Ret < 0)
        return Ret;
    }
  }

  // Attachments are added whether the streams were mapped by hand or automatically.
  int Ret = OfAddAttachments(Of, O);
  if (Ret < 0)
    return Ret;

  // Links each heartbeat stream to the decoders of the re-encoded subtitles in this file that have
  // duration fixing on. It runs once the streams exist, because the subtitle may stand before or
  // after the heartbeat stream. Copied subtitles have no enc_ctx and are passed over.
  for (auto& P : Of->streams) {
    OutputStream* Ost = P.get();
    if (!Ost->fix_sub_duration_heartbeat || Ost->sch_idx < 0)
      continue;
    for (auto& Q : Of->streams) {
      OutputStream* Dst = Q.get();
      if (Dst == Ost || Dst->type != AVMEDIA_TYPE_SUBTITLE || !Dst->enc_ctx || !Dst->ist ||
          !Dst->ist->fix_sub_duration || Dst->ist->sch_idx_dec < 0)
        continue;
      Ret = AddMuxSubHeartbeat(Of->sch, Of->sch_idx, Ost->sch_idx, Dst->ist->sch_idx_dec);
      if (Ret < 0)
        return Ret;
    }
  }

  // Some formats are valid without streams and are let through. The file being opened is the last
  // in the task's list, hence size minus one as its index.
  if (Of->streams.empty() && !(Oc->oformat->flags & AVFMT_NOSTREAMS)) {
    ff::av_dump_format(Oc, int(Task->OutputFiles.size()) - 1, Oc->url, 1);
    AVLogText(Of, AV_LOG_ERROR, "Output file does not contain any stream\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// A result of 0 covers both a stream that was added and a map that was skipped on purpose.
int MapStreamManually(OutputFile* Of, FileOptions* O, const StreamMap* Map)
{
  TTaskState* Task = StateOfLink(Of->task);
  if (Map->disabled)
    return 0;
  // A label takes precedence over the file and stream indices, which are then not read. The
  // options that disable a type are not applied to it either.
  if (!Map->linklabel.empty()) {
    for (auto& Fg : Task->FilterGraphs)
      for (auto& Ofp : Fg->outputs) {
        OutputFilter* Ofilter = Ofp.get();
        if (Ofilter->linklabel == Map->linklabel) {
          AVLogFmt(Of, AV_LOG_VERBOSE, "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
                   Fg->index, Map->linklabel.c_str());
          return AddOutputStream(Of, O, Ofilter->type, nullptr, Ofilter, nullptr);
        }
      }
    AVLogFmt(Of, AV_LOG_FATAL,
             "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
             Map->linklabel.c_str());
    return AVERROR(EINVAL);
  }

  // Both indices are used as they are, so the map must already refer to an existing file and
  // stream.
  InputStream* Ist = Task->InputFiles[Map->file_index]->streams[Map->stream_index].get();
  // Naming a discarded stream explicitly is an error, whereas a stream of a type disabled for this
  // output is skipped quietly below.
  if (Ist->user_set_discard == AVDISCARD_ALL) {
    AVLogFmt(Of, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", Map->file_index,
             Map->stream_index);
    return AVERROR(EINVAL);
  }
  const AVMediaType Type = Ist->st->codecpar->codec_type;
  if ((Type == AVMEDIA_TYPE_VIDEO && O->vn) || (Type == AVMEDIA_TYPE_AUDIO && O->an) ||
      (Type == AVMEDIA_TYPE_SUBTITLE && O->sn) || (Type == AVMEDIA_TYPE_DATA && O->dn))
    return 0;
  // Types outside the range from video to attachment pass only when unknown streams are to be
  // copied. Otherwise the ignore option turns the failure into a warning, and copying wins if both
  // are set.
  if ((Type < AVMEDIA_TYPE_VIDEO || Type > AVMEDIA_TYPE_ATTACHMENT) && !Task->CopyUnknownStreams) {
    if (Task->IgnoreUnknownStreams) {
      AVLogFmt(Of, AV_LOG_WARNING, "Cannot map stream #%d:%d - unsupported type.\n", Map->file_index,
               Map->stream_index);
      return 0;
    }
    AVLogFmt(Of, AV_LOG_FATAL, "Cannot map stream #%d:%d - unsupported type.\n", Map->file_index, Map->stream_index);
    AVLogText(Of, AV_LOG_FATAL,
              "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\nIf "
              "you want them copied, please use -copy_unknown\n");
    return AVERROR(EINVAL);
  }
  return AddOutputStream(Of, O, Type, Ist, nullptr, nullptr);
}

// Decides which queues are needed to end streams together, to limit frame counts or to serve
// encoders with a fixed audio frame size. There can be two: one on frames before the encoders,
// owned by the scheduler, and one on packets before the muxer, kept in sq_mux.
int SetupOutputSyncQueues(OutputFile* Of, AVFormatContext* Oc, int64_t BufferDuration, int Shortest)
{
  (void)Oc;
  int NbInterleaved = 0, NbAvEnc = 0, NbAudioFs = 0;
  bool Limited = false, LimitedAvEnc = false;
  for (auto& P : Of->streams) {
    OutputStream* Ost = P.get();
    // Stays -1 for streams that do not go through the packet queue, attachments among them.
    Ost->sq_idx_mux = -1;
    const bool AvEnc = Ost->enc_ctx && (Ost->type == AVMEDIA_TYPE_VIDEO || Ost->type == AVMEDIA_TYPE_AUDIO);
    NbInterleaved += Ost->type != AVMEDIA_TYPE_ATTACHMENT;
    NbAvEnc += AvEnc;
    // Counts audio encoders that do not accept frames of arbitrary length; one of them is enough
    // to require the encoder queue.
    NbAudioFs += Ost->enc_ctx && Ost->type == AVMEDIA_TYPE_AUDIO && Ost->enc_ctx->codec &&
                 !(Ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    Limited |= Ost->max_frames < INT64_MAX;
    LimitedAvEnc |= AvEnc && Ost->max_frames < INT64_MAX;
  }
  // Ending with the shortest stream means nothing for a single stream, so it counts from two on. A
  // frame limit matters even for one. Two copied streams without either option leave here with no
  // queue.
  if (!((NbInterleaved > 1 && Shortest) || (NbInterleaved > 0 && Limited) || NbAudioFs))
    return 0;

  // With copied video and AAC audio, NbAudioFs and NbAvEnc are 1 and NbInterleaved is 2: the audio
  // gets this queue, and as 2 > 1 the packet queue below is built too.
  if ((Shortest && NbAvEnc > 1) || LimitedAvEnc || NbAudioFs) {
    const int Slot = AddSyncQueueNode(Of->sch, Of, BufferDuration);
    if (Slot < 0)
      return Slot;
    // Once the queue exists, each encoded picture or sound stream joins it, including those
    // without a limit of their own.
    for (auto& P : Of->streams) {
      OutputStream* Ost = P.get();
      if (!(Ost->enc_ctx && (Ost->type == AVMEDIA_TYPE_VIDEO || Ost->type == AVMEDIA_TYPE_AUDIO)))
        continue;
      const int Ret = AddSyncQueueEncoder(Of->sch, Slot, Ost->sch_idx_enc, Shortest || Ost->max_frames < INT64_MAX,
                                          Ost->max_frames);
      if (Ret < 0)
        return Ret;
    }
  }

  // True when some stream is copied or is neither picture nor sound, since the encoder queue never
  // sees it. The packet queue then takes the encoded streams as well, so that they can be aligned
  // with the others. Two encoded streams alone give 2 > 2 and need none.
  if (NbInterleaved > NbAvEnc) {
    Of->sq_mux = CreateSyncQueue(sqkPackets, Of, BufferDuration);
    if (!Of->sq_mux)
      return AVERROR(ENOMEM);
    Of->sq_pkt.reset(ff::av_packet_alloc());
    if (!Of->sq_pkt)
      return AVERROR(ENOMEM);
    for (auto& P : Of->streams) {
      OutputStream* Ost = P.get();
      if (Ost->type == AVMEDIA_TYPE_ATTACHMENT)
        continue;
      const int Idx = AddSyncQueueStream(Of->sq_mux, Shortest || Ost->max_frames < INT64_MAX);
      if (Idx < 0)
        return Idx;
      Ost->sq_idx_mux = Idx;
      // INT64_MAX stands for no limit.
      if (Ost->max_frames != INT64_MAX)
        SyncQueueLimitFrames(Of->sq_mux, Idx, Ost->max_frames);
    }
  }
  return 0;
}

// Takes the given codec options, removes those each stream has received, and judges what is left
// over. A leftover is an error if it cannot apply to encoding, otherwise mostly a warning.
int ValidateEncoderOptions(OutputFile* Of, const AVDictionary* CodecOpts)
{
  TDictionary Unused(StripOptionSpecifiers(CodecOpts));
  for (auto& P : Of->streams)
    RemoveDictKeys(Unused.Address(), P->encoder_opts.Get());

  const AVClass* CodecClass = ff::avcodec_get_class();
  const AVClass* FormatClass = ff::avformat_get_class();
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Unused.Get(), E))) {
    // The fake-object flag allows a search from a class pointer without a real context, and the
    // children flag extends it to the private options of codecs and formats.
    const AVOption* Opt = ff::av_opt_find(&CodecClass, E->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    const AVOption* FOpt =
        ff::av_opt_find(&FormatClass, E->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // Names unknown to the codecs are not judged here, and a name the formats also know may have
    // been meant for the muxer.
    if (!Opt || FOpt)
      continue;
    if (!(Opt->flags & AV_OPT_FLAG_ENCODING_PARAM)) {
      AVLogFmt(Of, AV_LOG_ERROR, "Codec AVOption %s (%s) is not an encoding option.\n", E->key,
               Opt->help ? Opt->help : "");
      return AVERROR(EINVAL);
    }
    if (std::strcmp(E->key, "gop_timecode") == 0)
      continue;
    AVLogFmt(Of, AV_LOG_WARNING,
             "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either wrong type "
             "(e.g. a video option with no video streams) or that it is a private option of some encoder which was "
             "not actually used for any stream.\n",
             E->key, Opt->help ? Opt->help : "");
  }
  return 0;
}

// The file is owned by the task from the first step, so an early return leaves a partly built
// OutputFile there for the task to release. Sch and Task must outlive it, as both are kept as
// plain pointers.
int OpenOutputFile(TTaskState* Task, FileOptions* O, const char* Filename, Scheduler* Sch)
{
  Task->OutputFiles.push_back(std::make_unique<OutputFile>());
  OutputFile* Of = Task->OutputFiles.back().get();
  Of->index = int32_t(Task->OutputFiles.size() - 1);
  std::snprintf(Of->log_name, sizeof(Of->log_name), "out#%d", Of->index);
  Of->task = Task;
  Of->sch = Sch;

  int64_t RecordingTime = O->t;
  int64_t StopTime = O->to;
  // A duration beats an end time, so the end time is dropped before the conversion below.
  if (RecordingTime != INT64_MAX && StopTime != INT64_MAX) {
    StopTime = INT64_MAX;
    AVLogText(Of, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (StopTime != INT64_MAX && RecordingTime == INT64_MAX) {
    // An unset start counts as 0 for this sum only; start_time below keeps the unset marker.
    const int64_t Start = O->ss == AV_NOPTS_VALUE ? 0 : O->ss;
    if (StopTime <= Start) {
      AVLogText(Of, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    // A start of 10 s and an end of 25 s give 25000000 - 10000000 = 15000000 microseconds.
    RecordingTime = StopTime - Start;
  }
  Of->recording_time = RecordingTime;
  Of->start_time = O->ss;
  Of->shortest = O->shortest;
  Of->limit_filesize = O->fs;
  // A private copy, because opening the output later removes the entries it uses.
  if (O->g)
    ff::av_dict_copy(Of->opts.Address(), O->g->FormatOpts.Get(), 0);

  // A muxer of the program's own is passed as a descriptor, with no name to look up. Otherwise the
  // library searches by name, or by the file name when no format was given.
  const AVOutputFormat* Own = O->f ? FindOwnMuxer(O->f) : nullptr;
  AVFormatContext* Oc = nullptr;
  int Ret = ff::avformat_alloc_output_context2(&Oc, Own, Own ? nullptr : O->f, Filename);
  if (!Oc) {
    AVLogFmt(Of, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", Filename, AVErr2Str(Ret).c_str());
    return Ret < 0 ? Ret : AVERROR(ENOMEM);
  }
  Of->fc.reset(Oc);
  // The options must be freed while the old class still describes them; only then may the class
  // change and its defaults be set.
  if (Own) {
    ff::av_opt_free(Oc);
    Oc->av_class = GetCustomFormatClass();
    ff::av_opt_set_defaults(Oc);
  }
  // The log name grows from "out#0" to, for example, "out#0/mp4" once the format is known.
  ff::av_strlcat(Of->log_name, "/", sizeof(Of->log_name));
  ff::av_strlcat(Of->log_name, Oc->oformat->name, sizeof(Of->log_name));
  Of->format = Oc->oformat;

  if (RecordingTime != INT64_MAX) {
    Oc->duration = RecordingTime;
    // Raises the shared total to the longest output without a lock. A failed exchange reloads Cur,
    // and the loop ends when Cur is no longer smaller: outputs of 15 s and 40 s leave 40 s in
    // either order.
    int64_t Cur = Task->TotalDuration.load();
    while (RecordingTime > Cur && !Task->TotalDuration.compare_exchange_weak(Cur, RecordingTime)) {
    }
  }
  Oc->interrupt_callback = Task->WriteInterrupt;

  if (O->bitexact) {
    Oc->flags |= AVFMT_FLAG_BITEXACT;
    Of->bitexact = 1;
  } else if (const AVDictionaryEntry* E = ff::av_dict_get(Of->opts.Get(), "fflags", nullptr, 0)) {
    // Parses the user's flag text only to learn whether it contains bitexact; the context is not
    // changed here.
    const AVOption* Opt = ff::av_opt_find(Oc, "fflags", nullptr, 0, 0);
    int Flags = 0;
    if (Opt && ff::av_opt_eval_flags(Oc, Opt, E->value, &Flags) >= 0 && (Flags & AVFMT_FLAG_BITEXACT))
      Of->bitexact = 1;
  }

  // The node comes before the streams because its index, kept in sch_idx, is needed when
  // CreateOutputStreams links heartbeats. RTP outputs are marked for the scheduler.
  Ret = AddMuxerNode(Sch, MuxerThreadProc, WriteMuxerHeader, Of, std::strcmp(Oc->oformat->name, "rtp") == 0,
                     O->thread_queue_size);
  if (Ret < 0)
    return Ret;
  Of->sch_idx = Ret;

  Ret = CreateOutputStreams(Of, O);
  if (Ret < 0)
    return Ret;
  Ret = ValidateEncoderOptions(Of, O->g ? O->g->CodecOpts.Get() : nullptr);
  if (Ret < 0)
    return Ret;

  if ((Oc->oformat->flags & AVFMT_NEEDNUMBER) && !ff::av_filename_number_test(Oc->url)) {
    AVLogFmt(Of, AV_LOG_FATAL,
             "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output format "
             "'%s'.\n",
             Oc->url, Oc->oformat->name);
    return AVERROR(EINVAL);
  }

  // These formats do their own file handling, so nothing is opened here. An image2 name without a
  // number pattern denotes one plain file, which still gets the overwrite check.
  if (Oc->oformat->flags & AVFMT_NOFILE) {
    if (std::strcmp(Oc->oformat->name, "image2") == 0 && !ff::av_filename_number_test(Filename)) {
      Ret = CheckOutputOverwrite(Task, Filename);
      if (Ret < 0)
        return Ret;
    }
  } else {
    Ret = CheckOutputOverwrite(Task, Filename);
    if (Ret < 0)
      return Ret;
    Task->WriteStartTime.store(ff::av_gettime_relative());
    // Options used by the protocol are taken out of opts; the rest remain there.
    Ret = ff::avio_open2(&Oc->pb, Filename, AVIO_FLAG_WRITE, &Oc->interrupt_callback, Of->opts.Address());
    if (Ret < 0) {
      AVLogFmt(Of, AV_LOG_FATAL, "Error opening output %s: %s\n", Filename, AVErr2Str(Ret).c_str());
      return Ret;
    }
    // Set only after a successful open, so it tells that pb was opened here.
    Of->file_opened = 1;
  }

  // Seconds become microseconds: 0.5 gives 500000. A preload of 0 is not passed on, leaving the
  // muxer's own default.
  if (O->muxpreload != 0.0f)
    ff::av_dict_set_int(Of->opts.Address(), "preload", int64_t(O->muxpreload * AV_TIME_BASE), 0);
  Oc->max_delay = int(O->muxdelay * AV_TIME_BASE);

  // Each step runs only if the one before succeeded, so Ret holds the first error at the end of
  // the chain.
  Ret = CopyMetadataAndChapters(Of, O);
  if (Ret >= 0)
    Ret = AddStreamGroups(Of, O);
  if (Ret >= 0)
    Ret = AddPrograms(Of, O);
  if (Ret >= 0)
    Ret = ApplyMetadataOptions(Of, Oc, O);
  if (Ret < 0)
    return Ret;
  Ret = SetDispositions(Of, O);
  if (Ret < 0) {
    AVLogText(Of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
    return Ret;
  }
  Ret = ProcessForcedKeyFrames(Of, O);
  if (Ret < 0) {
    AVLogText(Of, AV_LOG_FATAL, "Error processing forced keyframes\n");
    return Ret;
  }
  // Must follow stream creation, because the choice of queues depends on each stream's encoder and
  // frame limit.
  Ret = SetupOutputSyncQueues(Of, Oc, int64_t(O->shortest_buf_duration * AV_TIME_BASE), O->shortest);
  if (Ret < 0) {
    AVLogText(Of, AV_LOG_FATAL, "Error setting up output sync queues\n");
    return Ret;
  }

  Of->url = Filename;

  // Only streams without an encoder, such as copies and attachments, are set up at this point; the
  // encoded ones are left out.
  for (auto& P : Of->streams) {
    if (P->enc_ctx)
      continue;
    Ret = InitMuxStream(Of, P.get());
    if (Ret < 0)
      return Ret;
  }
  return 0;
}

const AVClass* OutputFileClass()
{
  return &GOutputFileClass;
}

int PrintSdp(TTaskState* Task, const char* Filename)
{
  std::vector<AVFormatContext*> Avc;
  // Entries without a file or a context are tolerated and skipped, and only RTP outputs
  // contribute.
  for (auto& Of : Task->OutputFiles)
    if (Of && Of->fc && std::strcmp(Of->fc->oformat->name, "rtp") == 0)
      Avc.push_back(Of->fc.get());
  TTaskLogCtx Log(Task);
  if (Avc.empty()) {
    AVLogText(&Log, AV_LOG_ERROR, "No output streams in the SDP.\n");
    return AVERROR(EINVAL);
  }
  std::vector<char> Sdp(16384);
  int Ret = ff::av_sdp_create(Avc.data(), int(Avc.size()), Sdp.data(), int(Sdp.size()));
  if (Ret < 0)
    return Ret;
  // Without a file name the description goes to the task's log, and that counts as success.
  if (!Filename) {
    AVLogFmt(&Log, AV_LOG_INFO, "SDP:\n%s\n", Sdp.data());
    return 0;
  }
  AVIOContext* Io = nullptr;
  Ret = ff::avio_open2(&Io, Filename, AVIO_FLAG_WRITE, &Task->WriteInterrupt, nullptr);
  if (Ret < 0) {
    AVLogFmt(&Log, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", Filename);
    return Ret;
  }
  Task->WriteStartTime.store(ff::av_gettime_relative());
  ff::avio_printf(Io, "%s", Sdp.data());
  ff::avio_closep(&Io);
  return 0;
}

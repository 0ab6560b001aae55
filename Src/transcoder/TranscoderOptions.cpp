/*
 * Builds the table of command-line options that a task is parsed with. BuildOptionTable refills
 * the task's OptionTable, and each row it appends either stores a value in a FileOptions field,
 * stores one in the task itself, or calls a handler from TaskOptions.h. Three local macros make
 * these kinds of row from MakeRow's shared part, and FieldFits rejects at compile time a field
 * whose type differs from what the row writes. An unnamed row closes the table, and only then is
 * Task->Options pointed at its first row, so additions belong before that point. The table holds
 * addresses inside one task and therefore serves that task alone.
 */
#include "TranscoderOptions.h"

#include "OptCommon.h"
#include "TaskState.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace {

// The rows that stand for a row of their own in help and messages.
const char* const Alt_codec[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
// An alias is recorded on both sides: the row that owns the list names its aliases here, and each
// alias row names the owner as its Canon. Renaming apre, for instance, means changing this list
// and the apre row together. The closing null is needed because a row gets only a pointer, without
// a length.
const char* const Alt_pre[] = {"apre", "vpre", "spre", nullptr};
const char* const Alt_frames[] = {"aframes", "vframes", "dframes", nullptr};
const char* const Alt_tag[] = {"atag", "vtag", "stag", nullptr};
// Here the short name is the alias although it is the row that stores the value; see the q and
// qscale rows.
const char* const Alt_qscale[] = {"q", nullptr};
const char* const Alt_filter[] = {"af", "vf", nullptr};
const char* const Alt_channel_layout[] = {"ch_layout", nullptr};

// Whether a field can hold what a row of that kind and flags writes.
template <class T> constexpr bool FieldFits(TCmdOptionKind Kind, uint32_t Flags)
{
  // This test comes before the switch because the flag overrides the Kind: with it set, an
  // okString and an okDouble row both need a TSpecValueList field, and a plain char* or double is
  // refused.
  if (Flags & OPT_FLAG_SPEC)
    return std::is_same_v<T, TSpecValueList>;
  // The comparison is exact, with no conversions allowed, since the field is later reached through
  // an untyped offset or address. A wider or narrower type would have the wrong bytes written.
  switch (Kind) {
  case okString:
    return std::is_same_v<T, char*>;
  // Both kinds need an int32_t, so a field declared bool does not build. The full integer also
  // leaves space for a third state: PrintStats starts at -1, meaning not given, which a bool could
  // not hold.
  case okBool:
  case okInt:
    return std::is_same_v<T, int32_t>;
  // Times and plain 64-bit counts share one representation, so -t and -fs pass the same check
  // although their arguments are written differently.
  case okInt64:
  case okTime:
    return std::is_same_v<T, int64_t>;
  case okFloat:
    return std::is_same_v<T, float>;
  case okDouble:
    return std::is_same_v<T, double>;
  // A handler row has no field to write, so this kind can never satisfy the check. HROW does not
  // ask, while FROW or TROW with okFunc fails to compile.
  case okFunc:
    return false;
  }
  // A kind that the switch does not list ends here, so a row using a newly added kind does not
  // compile until its field type is stated above.
  return false;
}

// Fills only the parts that the three sorts of row have in common. Where the value goes (Offset,
// Dst or Func) is left to the calling macro, which must set exactly one of them before the row is
// appended. Canon and Alts are null for a row without aliases, and otherwise point to literals and
// arrays of static storage, which outlast the build.
TCmdOption MakeRow(const char* Name, TCmdOptionKind Kind, uint32_t Flags, const char* ArgName, const char* Help,
                   const char* Canon, const char* const* Alts)
{
  TCmdOption R;
  R.Name = Name;
  R.Kind = Kind;
  R.Flags = Flags;
  R.ArgName = ArgName;
  R.Help = Help;
  R.CanonName = Canon;
  R.AltNames = Alts;
  return R;
}

} // namespace

// Must run before anything reads Task->Options. Task has to stay at its address as long as the
// table is used, because the task rows keep pointers to its members. Building again is possible,
// but it replaces the rows that an earlier Options pointer led to.
void BuildOptionTable(TTaskState* Task)
{
  // The macros below refer to T and Task by name, so renaming either one means changing the macros
  // too.
  std::vector<TCmdOption>& T = Task->OptionTable;
  // Without this a second build would append a second copy of the rows behind the old end row,
  // where a scan that stops at the null Name would not reach them.
  T.clear();
  // Reserving up front keeps the rows in place while they are appended, as long as there are no
  // more than OptionTableRows of them, the end row included.
  T.reserve(OptionTableRows);
  // The common options get the table while it is still empty, so whatever rows they add stand
  // ahead of the task's own.
  InitCommonOptions(T);

  // A per-file row stores at a field of FileOptions, a task row at a field of
  // this task, a handler row calls its handler; the field's type is checked
  // against what the row writes.
#define FROW(Name, Kind, Flags, Field, Arg, Help, Canon, Alts)                                                       \
  do {                                                                                                               \
    static_assert(FieldFits<decltype(FileOptions::Field)>(Kind, Flags), Name);                                      \
    TCmdOption R = MakeRow(Name, Kind, Flags, Arg, Help, Canon, Alts);                                               \
    R.Offset = offsetof(FileOptions, Field);                                                                         \
    T.push_back(R);                                                                                                  \
  } while (0)
// Stores an absolute address, whereas FROW stores an offset: there is one task, but a FileOptions
// record per file, so a per-file row can only say where in a record its value lies. Name must be a
// string literal, since static_assert also uses it as its message and thus reports the offending
// row. Task rows take no aliases; both alias arguments are passed as null.
#define TROW(Name, Kind, Flags, Field, Arg, Help)                                                                    \
  do {                                                                                                               \
    static_assert(FieldFits<decltype(TTaskState::Field)>(Kind, Flags), Name);                                      \
    TCmdOption R = MakeRow(Name, Kind, Flags, Arg, Help, nullptr, nullptr);                                          \
    R.Dst = &Task->Field;                                                                                            \
    T.push_back(R);                                                                                                  \
  } while (0)
// No type check is made here beyond the handler's signature, as the handler decides for itself
// what to store. The do/while(0) wrapper gives each row its own scope, so the local R can be
// declared again in the next one, and makes the macro a single statement that ends with the
// caller's semicolon.
#define HROW(Name, Flags, Handler, Arg, Help, Canon, Alts)                                                           \
  do {                                                                                                               \
    TCmdOption R = MakeRow(Name, okFunc, Flags, Arg, Help, Canon, Alts);                                             \
    R.Func = Handler;                                                                                                \
    T.push_back(R);                                                                                                  \
  } while (0)

  // Nothing in this list checks that a name is used once, so look for an existing row before
  // adding one. The order of the rows is simply the order in which they are appended.
  FROW("f", okString, 0x1980, f, "fmt", "force container format (auto-detected otherwise)", nullptr, nullptr);
  // y and n fill two separate fields, so the table itself does not let one cancel the other;
  // whoever reads FileOverwrite and NoFileOverwrite has to deal with both being given.
  TROW("y", okBool, 0x0000, FileOverwrite, nullptr, "overwrite output files");
  TROW("n", okBool, 0x0000, NoFileOverwrite, nullptr, "never overwrite output files");
  TROW("ignore_unknown", okBool, 0x0004, IgnoreUnknownStreams, nullptr, "Ignore unknown stream types");
  TROW("copy_unknown", okBool, 0x0004, CopyUnknownStreams, nullptr, "Copy unknown stream types");
  TROW("recast_media", okBool, 0x0004, RecastMedia, nullptr, "allow recasting stream type in order to force a decoder of different media type");
  // c and codec write the same field, codec_names, so either spelling reaches the same readers.
  // The per-type aliases such as vcodec are handler rows instead, because they have no field of
  // their own.
  FROW("c", okString, 0xDF80, codec_names, "codec", "select encoder/decoder ('copy' to copy stream without reencoding)", "codec", nullptr);
  FROW("codec", okString, 0xBF84, codec_names, "codec", "alias for -c (select encoder/decoder)", nullptr, Alt_codec);
  FROW("pre", okString, 0x3784, presets, "preset", "preset name", nullptr, Alt_pre);
  HROW("map", 0x1085, OptMap, "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]", "set input stream mapping", nullptr, nullptr);
  FROW("map_metadata", okString, 0x1384, map_metadata, "outfile[,metadata]:infile[,metadata]", "set metadata information of outfile from infile", nullptr, nullptr);
  FROW("map_chapters", okInt, 0x1184, map_chapters, "input_file_index", "set chapters mapping", nullptr, nullptr);
  // t and to keep their values apart in two int64_t fields, and nothing is reconciled at this
  // point if both are given.
  FROW("t", okTime, 0x1980, t, "duration", "stop transcoding after specified duration", nullptr, nullptr);
  FROW("to", okTime, 0x1980, to, "time_stop", "stop transcoding after specified time is reached", nullptr, nullptr);
  FROW("fs", okInt64, 0x1184, fs, "limit_size", "set the limit file size in bytes", nullptr, nullptr);
  FROW("ss", okTime, 0x1980, ss, "time_off", "start transcoding at specified time", nullptr, nullptr);
  FROW("sseof", okTime, 0x0984, sseof, "time_off", "set the start time offset relative to EOF", nullptr, nullptr);
  FROW("seek_timestamp", okInt, 0x0984, seek_timestamp, nullptr, "enable/disable seeking by timestamp with -ss", nullptr, nullptr);
  FROW("accurate_seek", okBool, 0x0984, accurate_seek, nullptr, "enable/disable accurate seeking with -ss", nullptr, nullptr);
  FROW("isync", okInt, 0x0984, isync, "sync ref", "Indicate the input index for sync reference", nullptr, nullptr);
  FROW("itsoffset", okTime, 0x0984, itsoffset, "time_off", "set the input ts offset", nullptr, nullptr);
  FROW("itsscale", okDouble, 0x0F84, ts_scale, "scale", "set the input ts scale", nullptr, nullptr);
  HROW("timestamp", 0x1085, OptRecordingTimestamp, "time", "set the recording timestamp ('now' to set the current time)", nullptr, nullptr);
  FROW("metadata", okString, 0x1380, metadata, "key=value", "add metadata", nullptr, nullptr);
  FROW("program", okString, 0x1384, program, "title=string:st=number...", "add program with specified streams", nullptr, nullptr);
  FROW("stream_group", okString, 0x1384, stream_group, "id=number:st=number...", "add stream group with specified streams and group type-specific arguments", nullptr, nullptr);
  HROW("dframes", 0x5085, OptDataFrames, "number", "set the number of data frames to output", "frames", nullptr);
  HROW("progress", 0x0005, OptProgress, "url", "write program-readable progress information", nullptr, nullptr);
  // DoPktDump is not declared in TTaskState but inherited from TTaskLink, where the values that
  // the stages read are kept. Both the decltype and the address in TROW find inherited members, so
  // such a row looks no different from one for a field of TTaskState.
  TROW("dump", okBool, 0x0004, DoPktDump, nullptr, "dump each input packet");
  TROW("hex", okBool, 0x0004, DoHexDump, nullptr, "when dumping packets, also dump the payload");
  FROW("re", okBool, 0x0984, re, nullptr, "read input at native frame rate; equivalent to -readrate 1", nullptr, nullptr);
  // The rate is a float and the burst in the next row a double, and the kinds must follow:
  // swapping okFloat and okDouble between these two rows would stop the build. The re row has a
  // field of its own and does not set readrate here.
  FROW("readrate", okFloat, 0x0984, readrate, "speed", "read input at specified rate", nullptr, nullptr);
  FROW("readrate_initial_burst", okDouble, 0x0984, readrate_initial_burst, "seconds", "The initial amount of input to burst read before imposing any readrate", nullptr, nullptr);
  HROW("target", 0x1085, OptTarget, "type", "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")", nullptr, nullptr);
  TROW("frame_drop_threshold", okFloat, 0x0004, FrameDropThreshold, nullptr, "frame drop threshold");
  TROW("copyts", okBool, 0x0004, CopyTs, nullptr, "copy timestamps");
  TROW("start_at_zero", okBool, 0x0004, StartAtZero, nullptr, "shift input timestamps to start at 0 when using copyts");
  // An okInt and not a switch, because CopyTb carries a mode. Its initial -1 remains when the
  // option is absent.
  TROW("copytb", okInt, 0x0004, CopyTb, "mode", "copy input stream time base when stream copying");
  FROW("shortest", okBool, 0x1184, shortest, nullptr, "finish encoding within shortest input", nullptr, nullptr);
  FROW("shortest_buf_duration", okFloat, 0x1184, shortest_buf_duration, nullptr, "maximum buffering duration (in seconds) for the -shortest option", nullptr, nullptr);
  FROW("bitexact", okBool, 0x1984, bitexact, nullptr, "bitexact mode", nullptr, nullptr);
  FROW("apad", okString, 0x1784, apad, nullptr, "audio pad", nullptr, nullptr);
  TROW("dts_delta_threshold", okFloat, 0x0004, DtsDeltaThreshold, "threshold", "timestamp discontinuity delta threshold");
  TROW("dts_error_threshold", okFloat, 0x0004, DtsErrorThreshold, "threshold", "timestamp error delta threshold");
  TROW("xerror", okBool, 0x0004, ExitOnError, "error", "exit on error");
  HROW("abort_on", 0x0005, OptAbortOn, "flags", "abort on the specified condition flags", nullptr, nullptr);
  FROW("copyinkf", okBool, 0x1784, copy_initial_nonkeyframes, nullptr, "copy initial non-keyframes", nullptr, nullptr);
  FROW("copypriorss", okInt, 0x1784, copy_prior_start, nullptr, "copy or discard frames before start time", nullptr, nullptr);
  FROW("frames", okInt64, 0x3784, max_frames, "number", "set the number of frames to output", nullptr, Alt_frames);
  FROW("tag", okString, 0x3F84, codec_tags, "fourcc/tag", "force codec tag/fourcc", nullptr, Alt_tag);
  // The roles are the reverse of those in the codec rows: this row stores the double, yet it names
  // qscale as its canonical row, and qscale itself is a handler row that lists q as its
  // alternative. Changing the field qscale therefore concerns this row, while the behaviour of the
  // option -qscale lies in OptQScale.
  FROW("q", okDouble, 0x5784, qscale, "q", "use fixed quality scale (VBR)", "qscale", nullptr);
  HROW("qscale", 0x3085, OptQScale, "q", "use fixed quality scale (VBR)", nullptr, Alt_qscale);
  HROW("profile", 0x1085, OptProfile, "profile", "set profile", nullptr, nullptr);
  FROW("filter", okString, 0x3780, filters, "filter_graph", "apply specified filters to audio/video", nullptr, Alt_filter);
  // This has to be a handler row: FilterNbThreads is a std::string, a type FieldFits accepts for
  // no kind. The thread count for complex graphs is an int32_t and can be a plain task row.
  HROW("filter_threads", 0x0005, OptFilterThreads, nullptr, "number of non-complex filter threads", nullptr, nullptr);
  FROW("filter_script", okString, 0x1784, filter_scripts, "filename", "deprecated, use -/filter", nullptr, nullptr);
  FROW("reinit_filter", okInt, 0x0F84, reinit_filters, nullptr, "reinit filtergraph on input parameter changes", nullptr, nullptr);
  // filter_complex and lavfi run the same handler, so their behaviour cannot drift apart. Neither
  // names the other as canonical, so the table holds them as two independent options.
  HROW("filter_complex", 0x0005, OptFilterComplex, "graph_description", "create a complex filtergraph", nullptr, nullptr);
  TROW("filter_complex_threads", okInt, 0x0004, FilterComplexNbThreads, nullptr, "number of threads for -filter_complex");
  HROW("lavfi", 0x0005, OptFilterComplex, "graph_description", "create a complex filtergraph", nullptr, nullptr);
  HROW("filter_complex_script", 0x0005, OptFilterComplexScript, "filename", "deprecated, use -/filter_complex instead", nullptr, nullptr);
  TROW("auto_conversion_filters", okBool, 0x0004, AutoConversionFilters, nullptr, "enable automatic conversion filters globally");
  // PrintStats starts at -1, so its readers can tell an option that was not given from one
  // switched off explicitly.
  TROW("stats", okBool, 0x0000, PrintStats, nullptr, "print progress report during encoding");
  // StatsPeriod is an int64_t in microseconds, starting at 500000, that is half a second. An
  // okTime task row would fit its type, but going through OptStatsPeriod leaves it to the handler
  // what is accepted and stored.
  HROW("stats_period", 0x0005, OptStatsPeriod, "time", "set the period at which ffmpeg updates stats and -progress output", nullptr, nullptr);
  HROW("attach", 0x1085, OptAttach, "filename", "add an attachment to the output file", nullptr, nullptr);
  FROW("dump_attachment", okString, 0x0B84, dump_attachment, "filename", "extract an attachment into a file", nullptr, nullptr);
  FROW("stream_loop", okInt, 0x0984, stream_loop, "loop count", "set number of times input stream shall be looped", nullptr, nullptr);
  TROW("debug_ts", okBool, 0x0004, DebugTs, nullptr, "print timestamp debugging info");
  TROW("max_error_rate", okFloat, 0x0004, MaxErrorRate, "maximum error rate", "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error instead of success.");
  FROW("discard", okString, 0x0F84, discard, nullptr, "discard", nullptr, nullptr);
  FROW("disposition", okString, 0x1784, disposition, nullptr, "disposition", nullptr, nullptr);
  FROW("thread_queue_size", okInt, 0x1984, thread_queue_size, nullptr, "set the maximum number of queued packets from the demuxer", nullptr, nullptr);
  FROW("find_stream_info", okBool, 0x0984, find_stream_info, nullptr, "read and decode the streams to fill missing information with heuristics", nullptr, nullptr);
  FROW("bits_per_raw_sample", okInt, 0x1784, bits_per_raw_sample, "number", "set the number of bits per raw sample", nullptr, nullptr);
  // The option and field names put their words in a different order: stats_enc_pre goes to
  // enc_stats_pre, and stats_mux_pre goes to mux_stats. Each of these three rows has a partner
  // ending in _fmt below, and the two are stored separately, so a format can be given without its
  // file and the other way round.
  FROW("stats_enc_pre", okString, 0x1784, enc_stats_pre, nullptr, "write encoding stats before encoding", nullptr, nullptr);
  FROW("stats_enc_post", okString, 0x1784, enc_stats_post, nullptr, "write encoding stats after encoding", nullptr, nullptr);
  FROW("stats_mux_pre", okString, 0x1784, mux_stats, nullptr, "write packets stats before muxing", nullptr, nullptr);
  FROW("stats_enc_pre_fmt", okString, 0x1784, enc_stats_pre_fmt, nullptr, "format of the stats written with -stats_enc_pre", nullptr, nullptr);
  FROW("stats_enc_post_fmt", okString, 0x1784, enc_stats_post_fmt, nullptr, "format of the stats written with -stats_enc_post", nullptr, nullptr);
  FROW("stats_mux_pre_fmt", okString, 0x1784, mux_stats_fmt, nullptr, "format of the stats written with -stats_mux_pre", nullptr, nullptr);
  HROW("vframes", 0x508D, OptVideoFrames, "number", "set the number of video frames to output", "frames", nullptr);
  // Kept as text although it is a rate, because the argument may be a fraction or an abbreviation.
  // A value such as 30000/1001 has no exact double, so conversion is left to the reader of
  // frame_rates. The same goes for fpsmax, and for sizes and aspect ratios below.
  FROW("r", okString, 0x1F88, frame_rates, "rate", "override input framerate/convert to given output framerate (Hz value, fraction or abbreviation)", nullptr, nullptr);
  FROW("fpsmax", okString, 0x178C, max_frame_rates, "rate", "set max frame rate (Hz value, fraction or abbreviation)", nullptr, nullptr);
  FROW("s", okString, 0x1FA8, frame_sizes, "size", "set frame size (WxH or abbreviation)", nullptr, nullptr);
  FROW("aspect", okString, 0x1788, frame_aspect_ratios, "aspect", "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", nullptr, nullptr);
  FROW("pix_fmt", okString, 0x1F8C, frame_pix_fmts, "format", "set pixel format", nullptr, nullptr);
  FROW("display_rotation", okDouble, 0x0F8C, display_rotations, "angle", "set pure counter-clockwise rotation in degrees for stream(s)", nullptr, nullptr);
  FROW("display_hflip", okBool, 0x0F8C, display_hflips, nullptr, "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)", nullptr, nullptr);
  FROW("display_vflip", okBool, 0x0F8C, display_vflips, nullptr, "set display vertical flip for stream(s) (overrides any display rotation if it is not set)", nullptr, nullptr);
  FROW("vn", okBool, 0x1988, vn, nullptr, "disable video", nullptr, nullptr);
  FROW("rc_override", okString, 0x178C, rc_overrides, "override", "rate control override for specific intervals", nullptr, nullptr);
  // A handler row whose Canon points to codec. The name has to stay in Alt_codec as well, or the
  // two directions of the link no longer agree.
  HROW("vcodec", 0x5889, OptVideoCodec, "codec", "alias for -c:v (select encoder/decoder for video streams)", "codec", nullptr);
  HROW("timecode", 0x108D, OptTimecode, "hh:mm:ss[:;.]ff", "set initial TimeCode value.", nullptr, nullptr);
  FROW("pass", okInt, 0x178C, pass, "n", "select the pass number (1 to 3)", nullptr, nullptr);
  FROW("passlogfile", okString, 0x178C, passlogfiles, "prefix", "select two pass log file name prefix", nullptr, nullptr);
  HROW("vstats", 0x000C, OptVStats, nullptr, "dump video coding statistics to file", nullptr, nullptr);
  HROW("vstats_file", 0x000D, OptVStatsFile, "file", "dump video coding statistics to file", nullptr, nullptr);
  TROW("vstats_version", okInt, 0x000C, VStatsVersion, nullptr, "Version of the vstats format to use.");
  HROW("vf", 0x5089, OptVideoFilters, "filter_graph", "alias for -filter:v (apply filters to video streams)", "filter", nullptr);
  FROW("intra_matrix", okString, 0x178C, intra_matrices, "matrix", "specify intra matrix coeffs", nullptr, nullptr);
  FROW("inter_matrix", okString, 0x178C, inter_matrices, "matrix", "specify inter matrix coeffs", nullptr, nullptr);
  FROW("chroma_intra_matrix", okString, 0x178C, chroma_intra_matrices, "matrix", "specify intra matrix coeffs", nullptr, nullptr);
  HROW("vtag", 0x588D, OptOldToNewTag, "fourcc/tag", "force video tag/fourcc", "tag", nullptr);
  // This choice is stored in the per-file options, in contrast to vsync near the end of the list,
  // which is handled for the whole task.
  FROW("fps_mode", okString, 0x178C, fps_mode, nullptr, "set framerate mode for matching video streams; overrides vsync", nullptr, nullptr);
  FROW("force_fps", okBool, 0x178C, force_fps, nullptr, "force the selected framerate, disable the best supported framerate selection", nullptr, nullptr);
  HROW("streamid", 0x108D, OptStreamId, "streamIndex:value", "set the value of an outfile streamid", nullptr, nullptr);
  FROW("force_key_frames", okString, 0x178C, forced_key_frames, "timestamps", "force key frames at specified timestamps", nullptr, nullptr);
  // OptBitrate also serves the ab row. Handlers receive the option's name as Opt, which is what
  // lets one function stand behind several rows, as OptOldToNewTag does for atag, vtag and stag.
  HROW("b", 0x1089, OptBitrate, "bitrate", "video bitrate (please use -b:v)", nullptr, nullptr);
  FROW("hwaccel", okString, 0x0F8C, hwaccels, "hwaccel name", "use HW accelerated decoding", nullptr, nullptr);
  FROW("hwaccel_device", okString, 0x0F8C, hwaccel_devices, "devicename", "select a device for HW acceleration", nullptr, nullptr);
  FROW("hwaccel_output_format", okString, 0x0F8C, hwaccel_output_formats, "format", "select output format used with HW accelerated decoding", nullptr, nullptr);
  // Differs from hwaccel by one letter but stores nothing: it runs a handler, while hwaccel
  // records a choice in the file's options.
  HROW("hwaccels", 0x0006, OptHWAccels, nullptr, "show available HW acceleration methods", nullptr, nullptr);
  FROW("autorotate", okBool, 0x0F84, autorotate, nullptr, "automatically insert correct rotate filters", nullptr, nullptr);
  FROW("autoscale", okBool, 0x1784, autoscale, nullptr, "automatically insert a scale filter at the end of the filter graph", nullptr, nullptr);
  FROW("fix_sub_duration_heartbeat", okBool, 0x178C, fix_sub_duration_heartbeat, nullptr, "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which subtitles should be split at random access points", nullptr, nullptr);
  HROW("aframes", 0x5095, OptAudioFrames, "number", "set the number of audio frames to output", "frames", nullptr);
  HROW("aq", 0x1091, OptAudioQScale, "quality", "set audio quality (codec-specific)", nullptr, nullptr);
  FROW("ar", okInt, 0x1F90, audio_sample_rate, "rate", "set audio sampling rate (in Hz)", nullptr, nullptr);
  FROW("ac", okInt, 0x1F90, audio_channels, "channels", "set number of audio channels", nullptr, nullptr);
  FROW("an", okBool, 0x1990, an, nullptr, "disable audio", nullptr, nullptr);
  HROW("acodec", 0x5891, OptAudioCodec, "codec", "alias for -c:a (select encoder/decoder for audio streams)", "codec", nullptr);
  HROW("ab", 0x1091, OptBitrate, "bitrate", "alias for -b:a (select bitrate for audio streams)", nullptr, nullptr);
  HROW("atag", 0x5095, OptOldToNewTag, "fourcc/tag", "force audio tag/fourcc", "tag", nullptr);
  FROW("sample_fmt", okString, 0x1F94, sample_fmts, "format", "set sample format", nullptr, nullptr);
  // Both spellings of the layout option store directly into audio_ch_layouts, so no handler is
  // needed to forward the alias. A change to the field's type or to the Kind has to be made in
  // both rows.
  FROW("channel_layout", okString, 0x3F94, audio_ch_layouts, "layout", "set channel layout", nullptr, Alt_channel_layout);
  FROW("ch_layout", okString, 0x5F94, audio_ch_layouts, "layout", "set channel layout", "channel_layout", nullptr);
  HROW("af", 0x5091, OptAudioFilters, "filter_graph", "alias for -filter:a (apply filters to audio streams)", "filter", nullptr);
  FROW("guess_layout_max", okInt, 0x0F94, guess_layout_max, nullptr, "set the maximum number of channels to try to guess the channel layout", nullptr, nullptr);
  FROW("sn", okBool, 0x19A0, sn, nullptr, "disable subtitle", nullptr, nullptr);
  HROW("scodec", 0x58A1, OptSubtitleCodec, "codec", "alias for -c:s (select encoder/decoder for subtitle streams)", "codec", nullptr);
  HROW("stag", 0x50A5, OptOldToNewTag, "fourcc/tag", "force subtitle tag/fourcc", "tag", nullptr);
  FROW("fix_sub_duration", okBool, 0x0FA4, fix_sub_duration, nullptr, "fix subtitles duration", nullptr, nullptr);
  FROW("canvas_size", okString, 0x0FA4, canvas_sizes, "size", "set canvas size (WxH or abbreviation)", nullptr, nullptr);
  FROW("muxdelay", okFloat, 0x1184, muxdelay, "seconds", "set the maximum demux-decode delay", nullptr, nullptr);
  FROW("muxpreload", okFloat, 0x1184, muxpreload, "seconds", "set the initial demux-decode delay", nullptr, nullptr);
  HROW("sdp_file", 0x1005, OptSdpFile, "file", "specify a file in which to print sdp information", nullptr, nullptr);
  FROW("time_base", okString, 0x1784, time_bases, "ratio", "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", nullptr, nullptr);
  // Text again, so that the special values 0 and -1 reach the reader of enc_time_bases as they
  // were written, next to ratios like 1:24 that a single number could not carry exactly.
  FROW("enc_time_base", okString, 0x1784, enc_time_bases, "ratio", "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base", nullptr, nullptr);
  FROW("bsf", okString, 0x1F84, bitstream_filters, "bitstream_filters", "A comma-separated list of bitstream filters", nullptr, nullptr);
  // The next four rows share OptPreset and name pre as their canonical row. For fpre the argument
  // is a file name and not the name of a preset.
  HROW("apre", 0x5095, OptPreset, "preset", "set the audio options to the indicated preset", "pre", nullptr);
  HROW("vpre", 0x508D, OptPreset, "preset", "set the video options to the indicated preset", "pre", nullptr);
  HROW("spre", 0x50A5, OptPreset, "preset", "set the subtitle options to the indicated preset", "pre", nullptr);
  HROW("fpre", 0x5085, OptPreset, "filename", "set options from indicated preset file", "pre", nullptr);
  FROW("max_muxing_queue_size", okInt, 0x1784, max_muxing_queue_size, "packets", "maximum number of packets that can be buffered while waiting for all streams to initialize", nullptr, nullptr);
  FROW("muxing_queue_data_threshold", okInt, 0x1784, muxing_queue_data_threshold, "bytes", "set the threshold after which max_muxing_queue_size is taken into account", nullptr, nullptr);
  HROW("dcodec", 0x58C5, OptDataCodec, "codec", "alias for -c:d (select encoder/decoder for data streams)", "codec", nullptr);
  FROW("dn", okBool, 0x19C0, dn, nullptr, "disable data", nullptr, nullptr);
  HROW("qsv_device", 0x0005, OptQsvDevice, "device", "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", nullptr, nullptr);
  HROW("init_hw_device", 0x0005, OptInitHWDevice, "args", "initialise hardware device", nullptr, nullptr);
  HROW("filter_hw_device", 0x0005, OptFilterHWDevice, "device", "set hardware device used when filtering", nullptr, nullptr);
  // The row keeps the name known to the parser even though the option does nothing; removing it
  // would turn the option into an unknown one. The qphist row shares the handler but has no
  // argument name.
  HROW("adrift_threshold", 0x0005, OptDeprecatedNoEffect, "threshold", "deprecated, does nothing", nullptr, nullptr);
  // Unlike its deprecated neighbours this row still stores its value, in top_field_first, so that
  // field cannot be dropped while the row exists.
  FROW("top", okInt, 0x1F8C, top_field_first, nullptr, "deprecated, use the setfield video filter", nullptr, nullptr);
  HROW("qphist", 0x000C, OptDeprecatedNoEffect, nullptr, "deprecated, does nothing", nullptr, nullptr);
  HROW("vsync", 0x0005, OptVSync, nullptr, "set video sync method globally; deprecated, use -fps_mode", nullptr, nullptr);
  // The bit depth is reached through the virtual SetVideoHookBitsPixel and GetVideoHookBitsPixel,
  // so TTaskState has no field whose address a task row could keep, and a handler is the only way
  // in.
  HROW("VideoHookBitsPixel", 0x000D, OptVideoHookBitsPixel, "bpp", "specifies the number of adjacent color bits on each plane needed to define a pixel. one of (8, 15[555, BI_RGB], 16[565, BI_BITFIELDS], 24, 32), default to 32", nullptr, nullptr);

#undef FROW
#undef TROW
#undef HROW

  // The end row is recognised by its null Name, which lets a reader walk the table from Options
  // without knowing its size. A row appended after it would be invisible to such a walk.
  T.push_back(TCmdOption()); // end row
  // Taken last, because an append that outgrows the reserved capacity moves the rows. Appending to
  // OptionTable later carries the same risk, and Options would then have to be set again.
  Task->Options = T.data();
}

/*
 * Turns a task's argument list into opened files and settings, and prints the help for its option
 * table. ParseTaskOptions splits the arguments into groups, applies the global ones, then opens
 * inputs, outputs and loopback decoders in that order, because each later step looks up what the
 * earlier ones stored in the task. The option handlers share one calling form: their context is a
 * FileOptions record, through which they reach both the task and the current group. Many rewrite
 * an old or short spelling and feed it back to the table, while others write to the group's codec
 * dictionary or straight into the task. Results are negative on error, and the first error ends
 * the run of steps.
 */
#include "TaskOptions.h"

#include "DecoderStage.h"
#include "EncoderStage.h"
#include "FFUTF8.h"
#include "FilterGraph.h"
#include "HWDevices.h"
#include "InputFile.h"
#include "OptCommon.h"
#include "OutputFile.h"
#include "Scheduler.h"
#include "TaskState.h"
#include "TranscoderAssert.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// The cast is unchecked, so the context given to a handler that uses it must be the address of a
// FileOptions.
FileOptions* FileOptionsOf(void* Ctx) { return static_cast<FileOptions*>(Ctx); }

// Parses one option of the task's table as if it had been written.
int ParseNamed(void* Ctx, const char* Name, const char* Value)
{
  // The table is taken from the owning task, so the record needs its owner set by InitFileOptions
  // before a handler runs.
  TTaskState* Task = TaskOfContext(Ctx);
  const int Ret = ParseOneOption(Ctx, Name, Value, Task->Options);
  // Positive results are folded to 0, so handlers that return this value directly report either 0
  // or an error.
  return Ret < 0 ? Ret : 0;
}

// The current group's codec options (a per-file handler always has a group).
AVDictionary** GroupCodecOpts(void* Ctx)
{
  FileOptions* O = FileOptionsOf(Ctx);
  // With no group, as for a record whose g is null, the entries land in the record's own head
  // instead.
  return O->g ? O->g->CodecOpts.Address() : &O->Head.CodecOpts;
}

// What the default handler collected in the record goes to the group,
// without replacing what the group already holds.
void MoveDefaultsToGroup(FileOptions* O)
{
  // Without a group there is nowhere to move to, and the entries simply stay in the head.
  if (!O->g)
    return;
  // The copy leaves the head's dictionaries filled, so they still have to be freed with the
  // record. Calling this again is harmless, because keys the group already has are kept as they
  // are.
  if (O->Head.CodecOpts)
    ff::av_dict_copy(O->g->CodecOpts.Address(), O->Head.CodecOpts, AV_DICT_DONT_OVERWRITE);
  if (O->Head.FormatOpts)
    ff::av_dict_copy(O->g->FormatOpts.Address(), O->Head.FormatOpts, AV_DICT_DONT_OVERWRITE);
}

} // namespace

// Must run before any option is parsed into the record: handlers find the task through the head's
// owner. The scheduler set here is a default that ParseTaskOptions and OpenFiles replace with the
// one they were given.
void InitFileOptions(TTaskState* Task, FileOptions& O)
{
  // Constructed defaults; the head names the task and its help.
  O.Head.Owner = Task;
  O.Head.ShowHelp = ShowEncoderHelp;
  O.sch = Task ? Task->Sched : nullptr;
}

// Releases what parsing put into the record, by walking the same table that told the parser where
// to write. A new row that stores into the record by offset is therefore covered without a change
// here, as long as its flags and kind are right. The walk ends at the row with a null name.
void UninitFileOptions(TTaskState* Task, FileOptions& O)
{
  // Every value a row of the table wrote into the record.
  if (Task && Task->Options)
    for (const TCmdOption* Row = Task->Options; Row->Name; ++Row) {
      // Rows without this flag do not use their offset as a place in the record, so it must not be
      // turned into a pointer here.
      if (!(Row->Flags & OPT_FLAG_OFFSET))
        continue;
      void* Dst = reinterpret_cast<uint8_t*>(&O) + Row->Offset;
      // The list test has to come before the string test. A per-stream row of string kind has a
      // list object at its offset, not a char pointer, and freeing it as a string would corrupt
      // memory.
      if (Row->Flags & OPT_FLAG_SPEC)
        static_cast<TSpecValueList*>(Dst)->Clear();
      else if (Row->Kind == okString)
        ff::av_freep(Dst);
    }
  O.stream_maps.clear();
  O.attachments.clear();
  O.streamid.Reset();
  FreeCmdDicts(&O);
}

// Handles one group at a time: a fresh record, the group's options parsed into it, then the opener
// called with the group's argument. Nothing leaks from one file's options to the next because the
// record is rebuilt on each pass. The first failure stops the loop, and groups handled before it
// are not undone here.
int OpenFiles(TTaskState* Task, TCmdGroupList& Groups, const char* Kind, TFileOpener Opener, Scheduler* Sch)
{
  for (TCmdGroup& G : Groups.Groups) {
    FileOptions O;
    InitFileOptions(Task, O);
    // The group is attached before parsing so that handlers such as OptBitrate and OptProfile
    // write into this file's dictionaries and not into the head.
    O.g = &G;
    O.sch = Sch;
    int Ret = ParseOptGroup(&O, G, Task->Options);
    if (Ret < 0) {
      AVLogFmt(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", Kind, G.Arg.c_str());
      UninitFileOptions(Task, O);
      return Ret;
    }
    AVLogFmt(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", Kind, G.Arg.c_str());
    Ret = Opener(Task, &O, G.Arg.c_str(), Sch);
    // The record is released before the result is looked at, so both outcomes free it. The error
    // text below can still use the argument, which belongs to the group and not to the record.
    UninitFileOptions(Task, O);
    if (Ret < 0) {
      AVLogFmt(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", Kind, G.Arg.c_str());
      return Ret;
    }
    AVLogText(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
  }
  return 0;
}

int ParseTaskOptions(TTaskState* Task, int argc, char** argv, Scheduler* Sch)
{
  // The order matters: the position of a definition is the index used on State.GroupLists below,
  // so 0 is outputs, 1 is inputs and 2 is loopback decoders. Reordering the rows means changing
  // those indices too, as well as the count passed to the split.
  static const TCmdGroupDef GroupDefs[] = {
      {"output url", nullptr, OPT_OUTPUT},
      {"input url", "i", OPT_INPUT},
      {"loopback decoder", "dec", OPT_DECODER},
  };
  // The split and the global options go through a record of their own,
  // whose owner is the task.
  FileOptions Global;
  InitFileOptions(Task, Global);
  Global.sch = Sch;
  TCmdParseState State;
  // Names the step in progress for the message at the end, so a failure while opening inputs reads
  // "Error opening input files: ...". Set it before the call it describes.
  const char* Step = "splitting the argument list";
  int Ret = SplitCommandLine(&Global, State, argc, argv, Task->Options, GroupDefs, 3);
  if (Ret >= 0) {
    Step = "parsing global options";
    Ret = ParseOptGroup(&Global, State.GlobalOpts, Task->Options);
  }
  // Inputs must come first although their list is the second one. While output options are parsed,
  // OptMap checks its index against the opened inputs and OptTarget may read their frame rates.
  if (Ret >= 0) {
    Step = "opening input files";
    Ret = OpenFiles(Task, State.GroupLists[1], "input", OpenInputFile, Sch);
  }
  if (Ret >= 0) {
    Step = "opening output files";
    Ret = OpenFiles(Task, State.GroupLists[0], "output", OpenOutputFile, Sch);
  }
  // A loopback decoder names an output file and stream, and CreateLoopbackDecoder looks these up
  // in the task, so the outputs have to exist by now.
  if (Ret >= 0) {
    Step = "creating loopback decoders";
    Ret = OpenFiles(Task, State.GroupLists[2], "decoder", CreateLoopbackDecoder, Sch);
  }
  if (Ret >= 0) {
    Step = "binding filtergraph inputs/outputs";
    // Graphs are bound after the files and decoders exist, since handlers like OptFilterComplex
    // create them earlier, while options are still being parsed. The loop condition stops at the
    // first graph that fails.
    for (size_t I = 0; I < Task->FilterGraphs.size() && Ret >= 0; ++I)
      Ret = BindFilterGraph(Task, Task->FilterGraphs[I].get());
  }
  if (Ret >= 0) {
    Step = "applying sync offsets";
    // This order is required. The correction fills start_time_effective, which the sync step
    // reads, and it overwrites ts_offset, which the sync step adds to. Swapped, the sync
    // adjustment of a corrected input would be lost.
    CorrectInputStartTimes(Task);
    Ret = ApplySyncOffsets(Task);
  }
  // Reached on success and on failure alike, because the steps above skip themselves instead of
  // returning early.
  UninitCmdParse(&Global, State);
  UninitFileOptions(Task, Global);
  // AVERROR_EXIT is a wanted stop, for instance after the device list was printed, so it is passed
  // on without an error message.
  if (Ret < 0 && Ret != AVERROR_EXIT)
    AVLogFmt(nullptr, AV_LOG_FATAL, "Error %s: %s\n", Step, GetErrorText(Ret).c_str());
  return Ret;
}

// For formats whose timestamps may jump, works out the start time again from the streams that are
// in use, and rebuilds the input's timestamp offset from it. Example: the container starts at
// 1000000 us because of a discarded stream, and the earliest stream kept starts at 1400000 us.
// With no seek and no timestamp copying the offset becomes -1400000.
void CorrectInputStartTimes(TTaskState* Task)
{
  for (size_t I = 0; I < Task->InputFiles.size(); ++I) {
    InputFile* F = Task->InputFiles[I].get();
    AVFormatContext* Is = F->ctx.get();
    if (!Is)
      continue;
    // Set before the checks below, so inputs that need no correction still offer ApplySyncOffsets
    // their container start time, which may be AV_NOPTS_VALUE.
    F->start_time_effective = Is->start_time;
    if (Is->start_time == AV_NOPTS_VALUE || !Is->iformat || !(Is->iformat->flags & AVFMT_TS_DISCONT))
      continue;
    // Doubles as the mark for "no usable stream": if each stream is discarded or has no start
    // time, it is unchanged after the loop and the input is left alone.
    int64_t NewStart = INT64_MAX;
    for (unsigned J = 0; J < Is->nb_streams; ++J) {
      const AVStream* St = Is->streams[J];
      if (St->discard == AVDISCARD_ALL || St->start_time == AV_NOPTS_VALUE)
        continue;
      // Streams count in their own time bases, so each start is converted to microseconds before
      // it is compared.
      NewStart = std::min(NewStart, ff::av_rescale_q(St->start_time, St->time_base, AV_TIME_BASE_Q));
    }
    if (NewStart == INT64_MAX || NewStart == Is->start_time)
      continue;
    AVLogFmt(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n", static_cast<int>(I),
             NewStart - Is->start_time);
    F->start_time_effective = NewStart;
    // When timestamps are copied, they move only if they are to start at zero; otherwise the
    // offset stays 0 so they pass through unshifted.
    if (Task->CopyTs && Task->StartAtZero)
      F->ts_offset = -NewStart;
    else if (Task->CopyTs)
      F->ts_offset = 0;
    else {
      // A seek position counts from the container's start. With a start of 1000000, a seek of
      // 2000000 and a new start of 1400000, the larger value is 3000000, so the offset is
      // -3000000. Without the seek, 1400000 wins.
      const int64_t SeekStart = Is->start_time + (F->start_time != AV_NOPTS_VALUE ? F->start_time : 0);
      F->ts_offset = -std::max(SeekStart, NewStart);
    }
    // The branches above replaced the whole offset, so the offset configured for this input has to
    // be added back.
    F->ts_offset += F->input_ts_offset;
  }
}

// Shifts an input so that its timeline lines up with that of its reference input. A bad index or
// an impossible option mix is an error for the whole task, while a resynced reference or unknown
// start times just leave that input unadjusted.
int ApplySyncOffsets(TTaskState* Task)
{
  const int Count = static_cast<int>(Task->InputFiles.size());
  for (int I = 0; I < Count; ++I) {
    InputFile* F = Task->InputFiles[I].get();
    const int Ref = F->input_sync_ref;
    // -1 means no reference was chosen, and an input that refers to itself needs no shift.
    if (Ref == -1 || Ref == I)
      continue;
    if (Ref < -1 || Ref >= Count) {
      AVLogFmt(nullptr, AV_LOG_FATAL, "-isync for input %d references non-existent input %d.\n", I, Ref);
      return AVERROR(EINVAL);
    }
    if (Task->CopyTs && !Task->StartAtZero) {
      AVLogText(nullptr, AV_LOG_FATAL, "Use of -isync requires that start_at_zero be set if copyts is set.\n");
      return AVERROR(EINVAL);
    }
    const InputFile* R = Task->InputFiles[Ref].get();
    // The reference must not be shifted itself, or the result would depend on the order of the
    // loop. Chains such as 2 to 1 to 0 are therefore turned down for input 2, while input 1 still
    // syncs to 0.
    if (R->input_sync_ref != -1 && R->input_sync_ref != Ref) {
      AVLogFmt(nullptr, AV_LOG_ERROR, "-isync for input %d references a resynced input %d. Sync not set.\n", I, Ref);
      continue;
    }
    int64_t SelfStart = AV_NOPTS_VALUE, RefStart = AV_NOPTS_VALUE;
    const AVFormatContext* Fc = F->ctx.get();
    const AVFormatContext* Rc = R->ctx.get();
    // Wall-clock starts are preferred, but both inputs must have one. The two kinds of start time
    // are never mixed, since their difference would mean nothing.
    if (Fc && Rc && Fc->start_time_realtime != AV_NOPTS_VALUE && Rc->start_time_realtime != AV_NOPTS_VALUE) {
      SelfStart = Fc->start_time_realtime;
      RefStart = Rc->start_time_realtime;
    } else if (F->start_time_effective != AV_NOPTS_VALUE && R->start_time_effective != AV_NOPTS_VALUE) {
      SelfStart = F->start_time_effective;
      RefStart = R->start_time_effective;
    }
    // Both values are set together or not at all, so testing one is enough.
    if (SelfStart == AV_NOPTS_VALUE) {
      AVLogFmt(nullptr, AV_LOG_INFO,
               "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.\n", I, Ref);
      continue;
    }
    // Example: this input starts at 5000000 and the reference at 3000000, so the adjustment is
    // 2000000 and this input plays two seconds later. If this input also seeks by 1000000 and the
    // reference does not, the adjustment grows to 3000000, because the seek was already taken out
    // of the input's own offset.
    int64_t Adjust = SelfStart - RefStart;
    if (!Task->CopyTs) {
      const int64_t SelfSeek = F->start_time == AV_NOPTS_VALUE ? 0 : F->start_time;
      const int64_t RefSeek = R->start_time == AV_NOPTS_VALUE ? 0 : R->start_time;
      Adjust += SelfSeek - RefSeek;
    }
    // The reference's configured offset moves its timeline, so this input has to move along with
    // it.
    Adjust += R->input_ts_offset;
    // Added to the existing offset, not assigned, so running this function twice would apply the
    // shift twice.
    F->ts_offset += Adjust;
    AVLogFmt(nullptr, AV_LOG_INFO, "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.\n", I,
             Adjust, Ref);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Handlers of the handler rows

int OptAudioCodec(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "codec:a", Arg); }
// These shorthands reach the general row with a stream type suffix, so "codec:v" limits the choice
// to video streams. The value is passed on untouched and any check on it is left to the table.
int OptVideoCodec(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "codec:v", Arg); }
int OptSubtitleCodec(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "codec:s", Arg); }
int OptDataCodec(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "codec:d", Arg); }
int OptAudioFrames(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "frames:a", Arg); }
int OptVideoFrames(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "frames:v", Arg); }
int OptDataFrames(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "frames:d", Arg); }
int OptAudioFilters(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "filter:a", Arg); }
int OptVideoFilters(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "filter:v", Arg); }
int OptAudioQScale(void* Ctx, const char*, const char* Arg) { return ParseNamed(Ctx, "q:a", Arg); }

// Moves the leading type letter behind the name. It needs an option name of at least one
// character, since it reads from the second one on.
int OptOldToNewTag(void* Ctx, const char* Opt, const char* Arg)
{
  // "vtag" is "tag:v".
  char Name[64];
  std::snprintf(Name, sizeof Name, "%s:%c", Opt + 1, Opt[0]);
  return ParseNamed(Ctx, Name, Arg);
}

// Stores the bitrate directly in the codec dictionary, bypassing the table. Names that already
// carry a specifier, such as "b:v", are used as the key unchanged. Unlike MoveDefaultsToGroup,
// this replaces an earlier value for the same key.
int OptBitrate(void* Ctx, const char* Opt, const char* Arg)
{
  const char* Key = Opt;
  if (std::strcmp(Opt, "ab") == 0)
    Key = "b:a";
  else if (std::strcmp(Opt, "b") == 0) {
    AVLogText(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
    Key = "b:v";
  }
  return ff::av_dict_set(GroupCodecOpts(Ctx), Key, Arg, 0);
}

// Expects a name that begins with "qscale": the tail is found by skipping that length without
// checking. "qscale:v:0" thus becomes "q:v:0", and the bare name falls back to video with a
// warning.
int OptQScale(void* Ctx, const char* Opt, const char* Arg)
{
  if (std::strcmp(Opt, "qscale") == 0) {
    AVLogText(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
    return ParseNamed(Ctx, "q:v", Arg);
  }
  // "qscale:<spec>" is "q:<spec>".
  const std::string Name = std::string("q") + (Opt + std::strlen("qscale"));
  return ParseNamed(Ctx, Name.c_str(), Arg);
}

// Works like OptBitrate: a bare name is taken to mean video, and a name with a specifier becomes
// the dictionary key as it is.
int OptProfile(void* Ctx, const char* Opt, const char* Arg)
{
  const char* Key = Opt;
  if (std::strcmp(Opt, "profile") == 0) {
    AVLogText(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
    Key = "profile:v";
  }
  return ff::av_dict_set(GroupCodecOpts(Ctx), Key, Arg, 0);
}

// One option feeds two places: the global metadata and the codec option gop_timecode. The metadata
// goes first, and if it is refused the codec option is left unset.
int OptTimecode(void* Ctx, const char*, const char* Arg)
{
  const std::string Tc = std::string("timecode=") + Arg;
  const int Ret = ParseNamed(Ctx, "metadata:g", Tc.c_str());
  if (Ret < 0)
    return Ret;
  return ff::av_dict_set(GroupCodecOpts(Ctx), "gop_timecode", Arg, 0);
}

int OptRecordingTimestamp(void* Ctx, const char* Opt, const char* Arg)
{
  int64_t Us = 0;
  // The last argument 0 asks for a date, not a duration, and the result is in microseconds since
  // the epoch.
  const int Ret = ff::av_parse_time(&Us, Arg, 0);
  if (Ret < 0) {
    AVLogFmt(Ctx, AV_LOG_ERROR, "Invalid date for option %s: %s\n", Opt, Arg);
    return Ret;
  }
  // Rounded to the nearest second, since the date text has no fraction: 1500000 us becomes 2
  // seconds.
  const std::time_t Seconds = static_cast<std::time_t>(std::llround(static_cast<double>(Us) / 1000000.0));
  std::tm Local{};
  if (!localtime_r(&Seconds, &Local))
    return AVERROR(EINVAL);
  char Date[64];
  std::strftime(Date, sizeof Date, "%Y-%m-%d %H:%M:%S", &Local);
  const std::string Value = std::string("creation_time=") + Date + " " + GetUtcOffsetText();
  const int R = ParseNamed(Ctx, "metadata", Value.c_str());
  if (R < 0)
    return R;
  AVLogFmt(nullptr, AV_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", Opt);
  return 0;
}

// Accepts a filter output label in brackets, or an input index with an optional stream specifier
// and an optional trailing '?'. A leading '-' on an index switches off streams mapped earlier. A
// map for several streams is expanded here into one entry per stream.
int OptMap(void* Ctx, const char*, const char* Arg)
{
  FileOptions* O = FileOptionsOf(Ctx);
  TTaskState* Task = TaskOfContext(Ctx);
  std::string Map = Arg;
  const bool Negative = !Map.empty() && Map[0] == '-';
  if (Negative)
    Map.erase(0, 1);

  if (!Map.empty() && Map[0] == '[') {
    const size_t End = Map.find(']');
    if (End == std::string::npos) {
      AVLogFmt(nullptr, AV_LOG_FATAL, "Invalid output link label: %s.\n", Map.c_str());
      return AVERROR(EINVAL);
    }
    // Both indices are -1 to show that this entry names a link and not an input stream. For
    // "[out]" the closing bracket is at position 4, so three characters from position 1 give
    // "out".
    StreamMap M;
    M.file_index = -1;
    M.stream_index = -1;
    M.linklabel = Map.substr(1, End - 1);
    O->stream_maps.push_back(std::move(M));
    return 0;
  }

  bool AllowUnused = false;
  // The text is cut at the '?' before the index and specifier are read: "0:a?" becomes "0:a" with
  // a missing match allowed.
  const size_t Q = Map.find('?');
  if (Q != std::string::npos) {
    AllowUnused = true;
    Map.resize(Q);
  }
  const char* Text = Map.c_str();
  char* End = nullptr;
  errno = 0;
  // Base 0 also accepts hexadecimal and octal indices. The test below refuses text with no digits,
  // an overflow, any character other than ':' after the number, and an index with no opened input.
  const long FileIdx = std::strtol(Text, &End, 0);
  const int InputCount = static_cast<int>(Task->InputFiles.size());
  if (End == Text || errno || (*End && *End != ':') || FileIdx < 0 || FileIdx >= InputCount) {
    AVLogFmt(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n",
             static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, FileIdx))));
    return AVERROR(EINVAL);
  }
  // For "0:a:1" the specifier is "a:1"; without a colon it is empty.
  const char* Spec = *End == ':' ? End + 1 : "";
  InputFile* F = Task->InputFiles[FileIdx].get();
  AVFormatContext* Ic = F->ctx.get();
  const unsigned StreamCount = Ic ? Ic->nb_streams : 0;

  if (Negative) {
    // Only entries already in the list can be switched off, so the order of the options matters: a
    // removal has no effect on maps given after it. Entries are marked and stay in the list, and a
    // removal that matches nothing is not an error.
    for (StreamMap& M : O->stream_maps) {
      if (!M.linklabel.empty() || M.file_index != FileIdx || M.stream_index < 0 ||
          static_cast<unsigned>(M.stream_index) >= StreamCount)
        continue;
      // A negative result is an error in the specifier, 0 means no match and a positive value
      // means a match. The loop further down relies on the same meaning.
      const int Ret = CheckStreamSpecifier(Ic, Ic->streams[M.stream_index], Spec);
      if (Ret < 0)
        return Ret;
      if (Ret > 0)
        M.disabled = 1;
    }
    return 0;
  }

  // Remembered just to choose the message: the user is told apart a specifier that matches nothing
  // from one that matches streams switched off on the input.
  bool MatchedDisabled = false;
  bool Added = false;
  for (unsigned J = 0; J < StreamCount; ++J) {
    const int Ret = CheckStreamSpecifier(Ic, Ic->streams[J], Spec);
    if (Ret < 0)
      return Ret;
    if (Ret == 0)
      continue;
    // The size and null tests guard the lookup, because the container's stream count is not
    // assumed to agree with the input's own list.
    if (J < F->streams.size() && F->streams[J] && F->streams[J]->user_set_discard == AVDISCARD_ALL) {
      MatchedDisabled = true;
      continue;
    }
    // No check for duplicates is made, so mapping the same stream twice yields two entries.
    StreamMap M;
    M.file_index = static_cast<int32_t>(FileIdx);
    M.stream_index = static_cast<int32_t>(J);
    O->stream_maps.push_back(std::move(M));
    Added = true;
  }
  if (!Added) {
    if (AllowUnused) {
      AVLogFmt(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", Arg);
      return 0;
    }
    if (MatchedDisabled)
      AVLogFmt(nullptr, AV_LOG_FATAL,
               "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n", Arg);
    else
      AVLogFmt(nullptr, AV_LOG_FATAL,
               "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", Arg);
    return AVERROR(EINVAL);
  }
  return 0;
}

int OptAttach(void* Ctx, const char*, const char* Arg)
{
  // The argument is only recorded; whether it can be opened is not checked here.
  FileOptionsOf(Ctx)->attachments.emplace_back(Arg);
  return 0;
}

int OptStreamId(void* Ctx, const char* Opt, const char* Arg)
{
  // A longer value used to be cut short without a word; refuse it instead.
  constexpr size_t MaxLen = 15;
  if (std::strlen(Arg) > MaxLen) {
    AVLogFmt(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s': longer than %d characters\n", Arg, Opt,
             static_cast<int>(MaxLen));
    return AVERROR(EINVAL);
  }
  const char* Colon = std::strchr(Arg, ':');
  if (!Colon) {
    AVLogFmt(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", Arg,
             Opt);
    return AVERROR(EINVAL);
  }
  // Splits at the first colon: "0:257" gives the index "0" and the value "257". Neither half is
  // checked here for being a number.
  const std::string Index(Arg, Colon - Arg);
  return FileOptionsOf(Ctx)->streamid.Set(Index, Colon + 1);
}

// Expands one target name into a bundle of codec, format, size and rate settings. The TV norm
// comes from a prefix or is guessed from the inputs, so without a prefix at least one input video
// stream must have a rate that is recognised.
int OptTarget(void* Ctx, const char* Opt, const char* Arg)
{
  (void)Opt;
  FileOptions* O = FileOptionsOf(Ctx);
  TTaskState* Task = TaskOfContext(Ctx);
  enum { Pal, Ntsc, Film, Unknown } Norm = Unknown;
  // Indexed by the enum above, so the order must match. Unknown has no entry and must never be
  // used as an index.
  static const char* const NormNames[] = {"PAL", "NTSC", "NTSC-Film"};
  // A matching prefix moves this pointer past itself, so "pal-dvd" leaves "dvd". Without a match
  // it keeps pointing to the whole argument.
  const char* Type = Arg;
  if (ff::av_strstart(Arg, "pal-", &Type))
    Norm = Pal;
  else if (ff::av_strstart(Arg, "ntsc-", &Type))
    Norm = Ntsc;
  else if (ff::av_strstart(Arg, "film-", &Type))
    Norm = Film;
  else {
    // The first input video stream of a known rate decides.
    for (const auto& F : Task->InputFiles) {
      const AVFormatContext* Ic = F ? F->ctx.get() : nullptr;
      // The search ends at the first rate it recognises. Streams with another rate, such as 30
      // exactly, are passed over and the next one is tried.
      for (unsigned J = 0; Ic && J < Ic->nb_streams && Norm == Unknown; ++J) {
        const AVStream* St = Ic->streams[J];
        if (St->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
          continue;
        AVRational Rate = St->r_frame_rate.num ? St->r_frame_rate : St->avg_frame_rate;
        if (!Rate.num || !Rate.den)
          continue;
        // Scaling by 1000 and rounding lets fractional rates be compared as integers: 30000/1001
        // gives 29970 and 24000/1001 gives 23976. Both select NTSC here; the film norm is reached
        // only through its prefix.
        const long Fr = std::lround(av_q2d(Rate) * 1000.0);
        if (Fr == 25000)
          Norm = Pal;
        else if (Fr == 29970 || Fr == 23976)
          Norm = Ntsc;
      }
      if (Norm != Unknown)
        break;
    }
    if (Norm != Unknown)
      AVLogFmt(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", NormNames[Norm]);
  }
  if (Norm == Unknown) {
    AVLogText(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
    AVLogText(nullptr, AV_LOG_FATAL, "Please prefix target with 'pal-', 'ntsc-' or 'film-',\n");
    AVLogText(nullptr, AV_LOG_FATAL, "or set a framerate with '-r xxx'.\n");
    return AVERROR(EINVAL);
  }
  const bool IsPal = Norm == Pal;
  // Film differs from NTSC only in this rate; sizes and the "g" value below depend on PAL or not
  // PAL.
  const char* Rate = IsPal ? "25" : Norm == Ntsc ? "30000/1001" : "24000/1001";

  struct TSetting {
    const char* Name;
    const char* Value;
    bool Row; // through the table, else the default handler
  };
  std::vector<TSetting> Settings;
  if (std::strcmp(Type, "vcd") == 0) {
    // The rate, its maximum and its minimum are all 1150000, which asks for a constant video
    // bitrate. The other disc targets set the minimum to 0 and a maximum above the average.
    Settings = {{"codec:v", "mpeg1video", true}, {"codec:a", "mp2", true},
                {"f", "vcd", true},               {"s", IsPal ? "352x288" : "352x240", true},
                {"r", Rate, true},                {"g", IsPal ? "15" : "18", false},
                {"b:v", "1150000", false},        {"maxrate:v", "1150000", false},
                {"minrate:v", "1150000", false},  {"bufsize:v", "327680", false},
                {"b:a", "224000", false},         {"ar", "44100", true},
                {"ac", "2", true},                {"packetsize", "2324", false},
                {"muxrate", "1411200", false},    {"muxpreload", "0.44", true}};
  } else if (std::strcmp(Type, "svcd") == 0) {
    Settings = {{"codec:v", "mpeg2video", true}, {"codec:a", "mp2", true},
                {"f", "svcd", true},              {"s", IsPal ? "480x576" : "480x480", true},
                {"r", Rate, true},                {"pix_fmt", "yuv420p", true},
                {"g", IsPal ? "15" : "18", false}, {"b:v", "2040000", false},
                {"maxrate:v", "2516000", false},  {"minrate:v", "0", false},
                {"bufsize:v", "1835008", false},  {"scan_offset", "1", false},
                {"b:a", "224000", false},         {"ar", "44100", true},
                {"packetsize", "2324", false}};
  } else if (std::strcmp(Type, "dvd") == 0) {
    Settings = {{"codec:v", "mpeg2video", true}, {"codec:a", "ac3", true},
                {"f", "dvd", true},               {"s", IsPal ? "720x576" : "720x480", true},
                {"r", Rate, true},                {"pix_fmt", "yuv420p", true},
                {"g", IsPal ? "15" : "18", false}, {"b:v", "6000000", false},
                {"maxrate:v", "9000000", false},  {"minrate:v", "0", false},
                {"bufsize:v", "1835008", false},  {"packetsize", "2048", false},
                {"muxrate", "10080000", false},   {"b:a", "448000", false},
                {"ar", "48000", true}};
  } else if (std::strncmp(Type, "dv", 2) == 0 && (!Type[2] || std::strcmp(Type + 2, "50") == 0)) {
    // Only "dv" and "dv50" get here. The latter uses yuv422p for each norm, while plain "dv" uses
    // yuv420p for PAL and yuv411p for the others.
    const char* PixFmt = std::strcmp(Type, "dv50") == 0 ? "yuv422p" : IsPal ? "yuv420p" : "yuv411p";
    Settings = {{"f", "dv", true}, {"s", IsPal ? "720x576" : "720x480", true}, {"pix_fmt", PixFmt, true},
                {"r", Rate, true}, {"ar", "48000", true},                       {"ac", "2", true}};
  } else {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", Type);
    return AVERROR(EINVAL);
  }
  // Applied in list order, stopping at the first one refused. Settings applied before that are not
  // taken back.
  for (const TSetting& S : Settings) {
    const int Ret = S.Row ? ParseNamed(Ctx, S.Name, S.Value) : OptDefault(Ctx, S.Name, S.Value);
    if (Ret < 0)
      return Ret;
  }
  // A codec or format value the group already holds wins over the target. If OptBitrate stored
  // "b:v" earlier, that value stays and the target's is dropped; a later OptBitrate call replaces
  // the target's value.
  MoveDefaultsToGroup(O);
  return 0;
}

// Reads a preset file of key=value lines and applies each as an option. The first letter of the
// option name selects the codec whose name helps to find the file, and "fpre" marks the argument
// as a file. Lines applied before an error stay in effect.
int OptPreset(void* Ctx, const char* Opt, const char* Arg)
{
  FileOptions* O = FileOptionsOf(Ctx);
  const bool IsFile = std::strcmp(Opt, "fpre") == 0;
  const char* CodecName = CodecNameOfTypeLetter(O, Opt[0]);
  std::string Path;
  // The wrapper closes the file on each way out of the loop. Path is handed to the open call first
  // and used afterwards in the messages.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> F(OpenPresetFile(Path, Arg, IsFile, CodecName), std::fclose);
  if (!F) {
    if (std::strncmp(Arg, "libx264-lossless", 16) == 0)
      AVLogText(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
    else
      AVLogFmt(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", Arg);
    return AVERROR(ENOENT);
  }
  char Line[1000];
  while (std::fgets(Line, sizeof Line, F.get())) {
    if (!Line[0] || Line[0] == '#' || Line[0] == '\n' || Line[0] == '\r')
      continue;
    // The line end has to go before the value is taken, because Value points into this buffer and
    // would otherwise carry it along.
    Line[std::strcspn(Line, "\r\n")] = '\0';
    char* Eq = std::strchr(Line, '=');
    if (!Eq) {
      AVLogFmt(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", Path.c_str(), Line);
      return AVERROR(EINVAL);
    }
    // The split is at the first '=', so a value may contain more of them: "key=a=b" gives "key"
    // and "a=b".
    const std::string Key(Line, Eq - Line);
    const char* Value = Eq + 1;
    AVLogFmt(nullptr, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", Path.c_str(), Key.c_str(), Value);
    int Ret;
    // Codec choices go to the handlers that use the table. Other keys are left to the default
    // handler, and its results are then moved to the group, where existing values win over the
    // preset.
    if (Key == "acodec")
      Ret = OptAudioCodec(Ctx, Key.c_str(), Value);
    else if (Key == "vcodec")
      Ret = OptVideoCodec(Ctx, Key.c_str(), Value);
    else if (Key == "scodec")
      Ret = OptSubtitleCodec(Ctx, Key.c_str(), Value);
    else if (Key == "dcodec")
      Ret = OptDataCodec(Ctx, Key.c_str(), Value);
    else {
      Ret = OptDefault(Ctx, Key.c_str(), Value);
      if (Ret < 0) {
        const std::string Whole = Key + "=" + Value;
        AVLogFmt(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
                 Path.c_str(), Whole.c_str(), Key.c_str(), Value);
        return AVERROR(EINVAL);
      }
      MoveDefaultsToGroup(O);
    }
    if (Ret < 0)
      return Ret;
  }
  return 0;
}

int OptVSync(void* Ctx, const char*, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  AVLogText(nullptr, AV_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
  // Writes the task's own field, so the choice applies to the whole task and not to one output
  // file.
  return ParseVSync(Ctx, Arg, &Task->VideoSyncMethod, 0, 0, true);
}

int OptFilterComplex(void* Ctx, const char*, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  FilterGraph* Fg = nullptr;
  // The graph pointer is not needed here. ParseTaskOptions later goes through the task's list of
  // graphs and binds them, once the files are open.
  return CreateFilterGraph(Task, &Fg, Arg, FileOptionsOf(Ctx)->sch);
}

int OptFilterComplexScript(void* Ctx, const char* Opt, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  // The text must stay alive until the graph has been created from it, so it is held in a local
  // for the whole function.
  const TAVText Graph = ReadFileToStr(Arg);
  if (!Graph)
    return AVERROR(EINVAL);
  AVLogFmt(nullptr, AV_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", Opt, Arg);
  FilterGraph* Fg = nullptr;
  return CreateFilterGraph(Task, &Fg, Graph.get(), FileOptionsOf(Ctx)->sch);
}

int OptFilterThreads(void* Ctx, const char*, const char* Arg)
{
  // Stored as given, with no check for a number at this point.
  TaskOfContext(Ctx)->FilterNbThreads = Arg;
  return 0;
}

namespace {

const char* AbortOnItemName(void*) { return "abort_on"; }

} // namespace

// Lets FFmpeg's own flag parser read the argument, so names can be combined:
// "empty_output+empty_output_stream" gives 1 + 2 = 3.
int OptAbortOn(void* Ctx, const char*, const char* Arg)
{
  // Built once, on first use, and kept for the life of the program. The fourth element stays
  // zeroed, and its null name ends the list for FFmpeg.
  static const std::array<AVOption, 4> Options = [] {
    std::array<AVOption, 4> O{};
    O[0].name = "abort_on";
    O[0].type = AV_OPT_TYPE_FLAGS;
    O[0].min = INT_MIN;
    O[0].max = INT_MAX;
    O[0].unit = "flags";
    O[1].name = "empty_output";
    O[1].type = AV_OPT_TYPE_CONST;
    O[1].default_val.i64 = 1;
    O[1].min = INT_MIN;
    O[1].max = INT_MAX;
    // The shared unit is what ties the named constants to the flags option; with a different one
    // they would not be found.
    O[1].unit = "flags";
    O[2] = O[1];
    O[2].name = "empty_output_stream";
    O[2].default_val.i64 = 2;
    return O;
  }();
  static const AVClass Class = [] {
    AVClass C{};
    C.class_name = "";
    C.item_name = AbortOnItemName;
    C.option = Options.data();
    C.version = LIBAVUTIL_VERSION_INT;
    return C;
  }();
  // FFmpeg's option functions expect an object whose first member is a pointer to its class. The
  // address of this pointer serves as such an object.
  const AVClass* PClass = &Class;
  int32_t Flags = 0;
  const int Ret = ff::av_opt_eval_flags(&PClass, Options.data(), Arg, &Flags);
  if (Ret < 0)
    return Ret;
  // Set after a successful parse only, so a bad argument leaves the previous flags alone. The new
  // value replaces them and is not merged with them.
  TaskOfContext(Ctx)->AbortOnFlags = Flags;
  return 0;
}

int OptStatsPeriod(void* Ctx, const char* Opt, const char* Arg)
{
  int64_t Us = 0;
  // The last argument 1 asks for a duration, in microseconds: "0.5" becomes 500000. Zero and
  // negative durations parse well, so they need the separate test below.
  const int Ret = ff::av_parse_time(&Us, Arg, 1);
  if (Ret < 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", Opt, Arg);
    return Ret;
  }
  if (Us <= 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", Arg);
    return AVERROR(EINVAL);
  }
  TaskOfContext(Ctx)->StatsPeriod = Us;
  AVLogFmt(nullptr, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", Arg);
  return 0;
}

int OptProgress(void* Ctx, const char*, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  // A single dash stands for standard output, which FFmpeg's pipe protocol opens when no number is
  // given for a writable pipe.
  const char* Url = std::strcmp(Arg, "-") == 0 ? "pipe:" : Arg;
  AVIOContext* Avio = nullptr;
  // The start time is set just for the duration of the open call, which is given the task's
  // interrupt callback. It goes back to INT64_MAX before the result is tested, so a failed open
  // restores it too.
  Task->WriteStartTime = ff::av_gettime_relative();
  const int Ret = ff::avio_open2(&Avio, Url, AVIO_FLAG_WRITE, &Task->WriteInterrupt, nullptr);
  Task->WriteStartTime = INT64_MAX;
  if (Ret < 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", Url, GetErrorText(Ret).c_str());
    return Ret;
  }
  // The task takes over the new output, and an earlier progress output is replaced only once the
  // new one has opened.
  Task->ProgressAVIO.reset(Avio);
  return 0;
}

int OptVStatsFile(void* Ctx, const char*, const char* Arg)
{
  TaskOfContext(Ctx)->VStatsFilename = Arg;
  return 0;
}

int OptVStats(void* Ctx, const char* Opt, const char*)
{
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Name[64];
  // Uses the local time of day without a date: at 14:05:09 the name is "vstats_140509.log".
  std::snprintf(Name, sizeof Name, "vstats_%02d%02d%02d.log", Local.tm_hour, Local.tm_min, Local.tm_sec);
  return OptVStatsFile(Ctx, Opt, Name);
}

int OptInitHWDevice(void* Ctx, const char*, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  if (std::strcmp(Arg, "list") == 0) {
    AVLogText(nullptr, AV_LOG_INFO, "Supported hardware device types:\n");
    // NONE both starts and ends FFmpeg's iteration over the device types.
    AVHWDeviceType Type = AV_HWDEVICE_TYPE_NONE;
    while ((Type = ff::av_hwdevice_iterate_types(Type)) != AV_HWDEVICE_TYPE_NONE)
      AVLogFmt(nullptr, AV_LOG_INFO, "%s\n", ff::av_hwdevice_get_type_name(Type));
    // Stops option parsing after the list was printed; ParseTaskOptions hands this code on without
    // reporting an error.
    return AVERROR_EXIT;
  }
  return InitHWDeviceFromString(Task, Arg, nullptr);
}

int OptQsvDevice(void* Ctx, const char*, const char* Arg)
{
  // The argument is appended as the child device: "1" gives
  // "qsv=__qsv_device:hw_any,child_device=1".
  const std::string Spec = std::string("qsv=__qsv_device:hw_any,child_device=") + Arg;
  return InitHWDeviceFromString(TaskOfContext(Ctx), Spec.c_str(), nullptr);
}

int OptFilterHWDevice(void* Ctx, const char*, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  // A second use is refused even if it names the same device.
  if (Task->FilterHWDevice) {
    AVLogText(nullptr, AV_LOG_ERROR, "Only one filter device can be used.\n");
    return AVERROR(EINVAL);
  }
  // The lookup is by name among the devices the task knows, so the device has to be set up before
  // this option is handled.
  HWDevice* Dev = FindHWDeviceByName(Task, Arg);
  if (!Dev) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", Arg);
    return AVERROR(EINVAL);
  }
  Task->FilterHWDevice = Dev;
  return 0;
}

int OptHWAccels(void*, const char*, const char*)
{
  std::string Text = "Hardware acceleration methods:\n";
  AVHWDeviceType Type = AV_HWDEVICE_TYPE_NONE;
  while ((Type = ff::av_hwdevice_iterate_types(Type)) != AV_HWDEVICE_TYPE_NONE)
    Text += std::string(ff::av_hwdevice_get_type_name(Type)) + "\n";
  // The list is collected first and written in one call. Unlike the "list" argument of
  // OptInitHWDevice, this returns 0, so parsing goes on.
  LogWorker().LogRaw(Text);
  return 0;
}

int OptDeprecatedNoEffect(void*, const char* Opt, const char*)
{
  // Returning success lets command lines that still carry the option go on working; its argument
  // is ignored.
  AVLogFmt(nullptr, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", Opt);
  return 0;
}

int OptVideoHookBitsPixel(void* Ctx, const char*, const char* Arg)
{
  TTaskState* Task = TaskOfContext(Ctx);
  char* End = nullptr;
  errno = 0;
  const long Bits = std::strtol(Arg, &End, 10);
  // The whole argument must be a decimal number that fits an int, so "24x", an empty argument and
  // an overflow are all refused before the list of depths is checked.
  if (End == Arg || *End || errno || Bits < INT_MIN || Bits > INT_MAX) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "'%s' is not a valid integer value\n", Arg);
    return AVERROR(EINVAL);
  }
  if (Bits != 8 && Bits != 15 && Bits != 16 && Bits != 24 && Bits != 32) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Invalid BitsPixel %ld\n", Bits);
    return AVERROR(EINVAL);
  }
  // The setter may throw. The exception is turned into an error code here, so that it does not
  // travel through the option parser, which works with return values.
  try {
    Task->SetVideoHookBitsPixel(static_cast<int>(Bits));
  } catch (const std::exception& E) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "%s\n", E.what());
    return AVERROR(EINVAL);
  }
  return 0;
}

int OptSdpFile(void* Ctx, const char*, const char* Arg)
{
  // Needs a record that already has its scheduler, which is why ParseTaskOptions sets it before
  // the arguments are split.
  Scheduler* Sch = FileOptionsOf(Ctx)->sch;
  if (!Sch)
    return AVERROR(EINVAL);
  return SetSdpFileName(Sch, Arg);
}

// Creates a decoder that is fed by the encoder of an output stream. The argument names the output
// file and the stream: "0:1" is stream 1 of output 0. It has the signature of a file opener so
// that OpenFiles can treat "dec" groups like files.
int CreateLoopbackDecoder(TTaskState* Task, FileOptions* O, const char* Arg, Scheduler* Sch)
{
  Decoder* Raw = nullptr;
  int R = CreateDecoder(Task, Sch, false, &Raw);
  if (R < 0)
    return R;
  // Taken before the decoder is added, so the index equals its position in the task's list.
  Raw->DecoderIndex = static_cast<int32_t>(Task->Decoders.size());
  // The task's list holds the decoder from here on, so the error returns below must not delete it.
  Task->Decoders.emplace_back(Raw);
  Decoder* Dp = Raw;

  char* End = nullptr;
  const long FileIdx = std::strtol(Arg, &End, 0);
  if (FileIdx < 0 || FileIdx >= static_cast<long>(Task->OutputFiles.size())) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Invalid output file index '%d' in %s\n", static_cast<int>(FileIdx), Arg);
    return AVERROR(EINVAL);
  }
  OutputFile* Of = Task->OutputFiles[FileIdx].get();
  // The second number starts one character after the first one ends. If nothing follows the file
  // index, -1 makes the range check refuse the argument, so the stream index is mandatory.
  const long StIdx = (End && *End) ? std::strtol(End + 1, nullptr, 0) : -1;
  if (StIdx < 0 || StIdx >= static_cast<long>(Of->streams.size())) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Invalid output stream index '%d' in %s\n", static_cast<int>(StIdx), Arg);
    return AVERROR(EINVAL);
  }
  OutputStream* Ost = Of->streams[StIdx].get();
  // There is nothing to loop back from a stream without an encoder, so it is refused.
  if (!Ost->enc) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Output stream %s has no encoder\n", Ost->log_name);
    return AVERROR(EINVAL);
  }
  Dp->type = Ost->type;
  // Yields the encoder's index in the scheduler, or an error if negative. That index and the
  // decoder's own node index are the two ends of the connection made next.
  const int EncIdx = EncoderLoopback(Ost->enc.get());
  if (EncIdx < 0)
    return EncIdx;
  R = ConnectNodes(Sch, EncoderRef(EncIdx), DecoderRef(Dp->NodeIndex));
  if (R < 0)
    return R;

  // The group's codec options go to this decoder, replacing values it already has for the same
  // keys.
  if (O && O->g && O->g->CodecOpts.Get())
    ff::av_dict_copy(Dp->StandaloneOptions.Address(), O->g->CodecOpts.Get(), 0);
  if (O && O->codec_names.Count > 0) {
    // If the codec was named more than once, the last one counts. With none given, the decoder's
    // codec field is left as it was.
    const char* Name = O->codec_names.Items[O->codec_names.Count - 1].Value.Str;
    Dp->StandaloneCodec = ff::avcodec_find_decoder_by_name(Name);
    if (!Dp->StandaloneCodec) {
      AVLogFmt(Dp, AV_LOG_ERROR, "No such decoder: %s\n", Name);
      return AVERROR_DECODER_NOT_FOUND;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Help of the option table

void ShowEncoderUsage()
{
  AVLogText(nullptr, AV_LOG_INFO, "Trimweld transcoding components\n");
  AVLogText(nullptr, AV_LOG_INFO,
            "usage: RIZoraruv.AddTask([options] [[infile options] -i infile]... {[outfile options] outfile}...)\n");
  AVLogText(nullptr, AV_LOG_INFO, "\n");
}

void ShowEncoderHelp(TObject* Owner, const char* Topic, const char* Param)
{
  (void)Param;
  // The owner may be null or something other than a task. The general help is then still printed,
  // but the option sections, which need the task's table, are left out.
  TTaskState* Task = dynamic_cast<TTaskState*>(Owner);
  const std::string Name = Topic ? Topic : "";
  const bool Long = Name == "long";
  const bool Full = Name == "full";
  // An unknown topic is reported, and the basic help follows all the same.
  if (!Name.empty() && !Long && !Full)
    AVLogFmt(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", Name.c_str());
  const bool Advanced = Long || Full;

  ShowEncoderUsage();
  static const char* const GettingHelp[] = {
      "Getting help:\n",
      "    -h      -- print basic options\n",
      "    -h long -- print more options\n",
      "    -h full -- print all options (including all format and codec specific options, very long)\n",
      "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n\n",
      ("Per-stream options can be followed by :<stream_spec> to apply that option to specific streams only. "
       "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for full syntax).\n\n"),
  };
  for (const char* Line : GettingHelp)
    AVLogText(nullptr, AV_LOG_INFO, Line);
  if (!Task)
    return;

  // Where a section has a plain and an advanced form, the bit 0x0004 moves from Rejected to
  // Required, so the two masks exclude each other. Keep this when adding a pair. The data stream
  // section has the bit in neither mask and appears only in the longer help.
  struct TSection {
    const char* Title;
    uint32_t Required;
    uint32_t Rejected;
    bool AdvancedOnly;
  };
  static const TSection Sections[] = {
      {"Print help / information / capabilities:", 0x0002, 0x0004, false},
      {"Advanced information / capabilities:", 0x0006, 0, true},
      {"Global options (affect whole program instead of just one file):", 0, 0x0086, false},
      {"Advanced global options:", 0x0004, 0x0082, true},
      {"Per-file options (input and output):", 0x1880, 0x047E, false},
      {"Advanced per-file options (input and output):", 0x1884, 0x047A, true},
      {"Per-file options (input-only):", 0x0880, 0x147E, false},
      {"Advanced per-file options (input-only):", 0x0884, 0x147A, true},
      {"Per-file options (output-only):", 0x1080, 0x0C7E, false},
      {"Advanced per-file options (output-only):", 0x1084, 0x0C7A, true},
      {"Per-stream options:", 0x0400, 0x007E, false},
      {"Advanced per-stream options:", 0x0404, 0x007A, true},
      {"Video options:", 0x0008, 0x0074, false},
      {"Advanced Video options:", 0x000C, 0x0070, true},
      {"Audio options:", 0x0010, 0x006C, false},
      {"Advanced Audio options:", 0x0014, 0x0068, true},
      {"Subtitle options:", 0x0020, 0x005C, false},
      {"Advanced Subtitle options:", 0x0024, 0x0058, true},
      {"Data stream options:", 0x0040, 0x0038, true},
  };
  for (const TSection& S : Sections)
    if (!S.AdvancedOnly || Advanced)
      ShowOptionsHelp(Task->Options, S.Title, S.Required, S.Rejected);

  // Adds the options of FFmpeg's own classes, which is what makes this form so long. The flags
  // filter each class; the resampler's options are marked as audio options, so it is asked for
  // those and not for encoding or decoding ones.
  if (Full) {
    AVLogText(nullptr, AV_LOG_INFO, "\n");
    const int EncDec = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;
    ShowClassHelp(ff::avcodec_get_class(), EncDec);
    ShowClassHelp(ff::avformat_get_class(), EncDec);
    ShowClassHelp(ff::sws_get_class(), EncDec);
    ShowClassHelp(ff::swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
    ShowClassHelp(ff::avfilter_get_class(),
                  AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM);
    ShowClassHelp(ff::av_bsf_get_class(),
                  AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_BSF_PARAM);
  }
}

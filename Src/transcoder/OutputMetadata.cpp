/*
 * Fills in the descriptive parts of an output: metadata, chapters, stream groups, programs,
 * dispositions and forced keyframe times. The exported functions read parsed option lists and the
 * task's inputs, write into the output's format context and stream records, and return 0 or a
 * negative AVERROR code. They stop at the first error and leave earlier changes in place. Order
 * matters, since chapters, programs and groups are addressed by their index among those that exist
 * at the time of the call. CopyMetadataAndChapters therefore has to run before
 * ApplyMetadataOptions edits copied chapters and before ProcessForcedKeyFrames expands "chapters"
 * into times.
 */
#include "OutputMetadata.h"

#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FileOptions.h"
#include "InputRecords.h"
#include "OutputRecords.h"
#include "TaskState.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/eval.h>
#include <libavutil/iamf.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

namespace {


// Metadata specifier: type letter and index.
int ParseMetaType(void* LogCtx, const char* Arg, char* Type, int* Index, const char** StreamSpec)
{
  *StreamSpec = "";
  *Index = 0;
  // A null or empty specifier means global metadata, so callers may pass an option's specifier
  // through without testing it.
  if (!Arg || !*Arg) {
    *Type = 'g';
    return 0;
  }
  *Type = *Arg;
  switch (*Arg) {
  case 'g': break;
  case 's':
    // "s" alone leaves the stream specifier empty, "s:a:0" yields "a:0", and "sx" is refused. The
    // result points into Arg, so Arg must outlive it.
    if (Arg[1] && Arg[1] != ':') {
      AVLogFmt(LogCtx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", Arg);
      return AVERROR(EINVAL);
    }
    *StreamSpec = Arg[1] == ':' ? Arg + 2 : "";
    break;
  case 'c':
  case 'p':
    // "c:2" gives index 2, while a bare "c" keeps index 0. The number may be negative or too large
    // here, so callers check it against the context they address.
    if (Arg[1] == ':')
      *Index = int(std::strtol(Arg + 2, nullptr, 0));
    break;
  default:
    AVLogFmt(LogCtx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", Arg);
    return AVERROR(EINVAL);
  }
  return 0;
}

// Carries out one metadata map. Besides copying, it raises the flags that tell
// CopyMetadataAndChapters which automatic copies to leave out. A null Ic means a map without a
// source: flags are set and nothing is copied.
int CopyMetadataMap(OutputFile* Of, AVFormatContext* Ic, const char* OutSpec, const char* InSpec, bool& GlobalManual,
                    bool& StreamsManual, bool& ChapManual)
{
  AVFormatContext* Oc = Of->fc.get();
  char TypeIn, TypeOut;
  int IdxIn, IdxOut;
  const char* SpecIn;
  const char* SpecOut;
  int Ret = ParseMetaType(Of, InSpec, &TypeIn, &IdxIn, &SpecIn);
  if (Ret >= 0)
    Ret = ParseMetaType(Of, OutSpec, &TypeOut, &IdxOut, &SpecOut);
  if (Ret < 0)
    return Ret;
  // A map with neither source nor output specifier switches off the automatic copy at all three
  // levels. Otherwise the two types decide: an empty input specifier counts as 'g', so a
  // sourceless map onto "s" raises both the global and the stream flag.
  const bool NoInEmptyOut = !Ic && (!OutSpec || !*OutSpec);
  if (TypeIn == 'g' || TypeOut == 'g' || NoInEmptyOut)
    GlobalManual = true;
  if (TypeIn == 's' || TypeOut == 's' || NoInEmptyOut)
    StreamsManual = true;
  if (TypeIn == 'c' || TypeOut == 'c' || NoInEmptyOut)
    ChapManual = true;
  if (!Ic)
    return 0;

  // Hands out the address of the dictionary pointer, not the dictionary, because av_dict_copy
  // allocates the dictionary when the destination is still null. Type 's' is dealt with by the
  // code around it, since a stream specifier can match several streams.
  auto PickDict = [&](AVFormatContext* Ctx, char Type, int Index, AVDictionary*** Out) -> int {
    switch (Type) {
    case 'g': *Out = &Ctx->metadata; return 0;
    case 'c':
      if (Index < 0 || unsigned(Index) >= Ctx->nb_chapters) {
        AVLogFmt(Of, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "chapter", Index);
        return AVERROR(EINVAL);
      }
      *Out = &Ctx->chapters[Index]->metadata;
      return 0;
    case 'p':
      if (Index < 0 || unsigned(Index) >= Ctx->nb_programs) {
        AVLogFmt(Of, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "program", Index);
        return AVERROR(EINVAL);
      }
      *Out = &Ctx->programs[Index]->metadata;
      return 0;
    }
    return AVERROR(EINVAL);
  };

  AVDictionary** Src = nullptr;
  // On the source side the first matching stream supplies the metadata and later matches are
  // ignored. No match is an error, as there would be nothing to copy.
  if (TypeIn == 's') {
    for (unsigned I = 0; I < Ic->nb_streams; I++) {
      Ret = CheckStreamSpecifier(Ic, Ic->streams[I], SpecIn);
      if (Ret < 0)
        return Ret;
      if (Ret > 0) {
        Src = &Ic->streams[I]->metadata;
        break;
      }
    }
    if (!Src) {
      AVLogFmt(Of, AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", SpecIn);
      return AVERROR(EINVAL);
    }
  } else {
    Ret = PickDict(Ic, TypeIn, IdxIn, &Src);
    if (Ret < 0)
      return Ret;
  }

  // On the output side every matching stream receives the copy, and a specifier that matches none
  // is accepted silently. Keys already present stay, so an earlier map wins over a later one.
  if (TypeOut == 's') {
    for (unsigned I = 0; I < Oc->nb_streams; I++) {
      Ret = CheckStreamSpecifier(Oc, Oc->streams[I], SpecOut);
      if (Ret < 0)
        return Ret;
      if (Ret > 0)
        ff::av_dict_copy(&Oc->streams[I]->metadata, *Src, AV_DICT_DONT_OVERWRITE);
    }
    return 0;
  }
  AVDictionary** Dst = nullptr;
  Ret = PickDict(Oc, TypeOut, IdxOut, &Dst);
  if (Ret < 0)
    return Ret;
  ff::av_dict_copy(Dst, *Src, AV_DICT_DONT_OVERWRITE);
  return 0;
}

// Appends the input's chapters to the output, shifted and clipped to the part that is written.
// With a start of 10 s, no input offset and a 1/1000 time base, TsOff is 10000 and a chapter
// 8000..15000 becomes 0..5000. A recording time of 3 s clips its end to 3000.
int CopyChapters(InputFile* Ifile, OutputFile* Of, AVFormatContext* Os, bool CopyMetadata)
{
  AVFormatContext* Is = Ifile->ctx.get();
  if (!Is->nb_chapters)
    return 0;
  const int64_t Start = Of->start_time == AV_NOPTS_VALUE ? 0 : Of->start_time;
  // Makes room for the full input count up front, though skipped chapters may leave slots unused.
  // The result goes to a separate variable because the old array stays valid, and still owned by
  // Os, when the reallocation fails.
  AVChapter** Grown = static_cast<AVChapter**>(
      ff::av_realloc_array(Os->chapters, Os->nb_chapters + Is->nb_chapters, sizeof(*Os->chapters)));
  if (!Grown)
    return AVERROR(ENOMEM);
  Os->chapters = Grown;
  for (unsigned I = 0; I < Is->nb_chapters; I++) {
    const AVChapter* InCh = Is->chapters[I];
    const int64_t TsOff = ff::av_rescale_q(Start - Ifile->ts_offset, AV_TIME_BASE_Q, InCh->time_base);
    // INT64_MAX stands for no limit and is passed on unscaled, since rescaling would turn it into
    // an ordinary, wrong time.
    const int64_t Rt = Of->recording_time == INT64_MAX
                           ? INT64_MAX
                           : ff::av_rescale_q(Of->recording_time, AV_TIME_BASE_Q, InCh->time_base);
    // A chapter that ends before the start is dropped. One that ends exactly there is kept with
    // zero length.
    if (InCh->end < TsOff)
      continue;
    // Leaving the loop instead of skipping relies on the input's chapters being sorted by start
    // time.
    if (Rt != INT64_MAX && InCh->start > Rt + TsOff)
      break;
    AVChapter* OutCh = static_cast<AVChapter*>(ff::av_mallocz(sizeof(AVChapter)));
    if (!OutCh)
      return AVERROR(ENOMEM);
    OutCh->id = InCh->id;
    OutCh->time_base = InCh->time_base;
    OutCh->start = std::max<int64_t>(0, InCh->start - TsOff);
    OutCh->end = std::min(Rt, InCh->end - TsOff);
    if (CopyMetadata)
      ff::av_dict_copy(&OutCh->metadata, InCh->metadata, 0);
    // The count rises once the entry is filled, so a failed allocation in a later round leaves an
    // array whose counted entries are valid.
    Os->chapters[Os->nb_chapters++] = OutCh;
  }
  return 0;
}

// "key=value" pairs separated by ":" (several values per key).
int ParseKeyValues(const char* Text, TDictionary& Dict)
{
  // AV_DICT_MULTIKEY keeps repeated keys, so "st=0:st=1" yields two entries. The loops that look
  // up "st" and "stg" depend on this.
  return ff::av_dict_parse_string(Dict.Address(), Text, "=", ":", AV_DICT_MULTIKEY);
}

// Splits Text at Sep; each part with leading " \n\t\r" skipped.
std::vector<std::string> SplitItems(const std::string& Text, char Sep)
{
  // Empty parts are dropped and trailing blanks stay: "a, b,,c" split at a comma gives "a", "b"
  // and "c". At the end of the text Pos becomes size + 1, which ends the loop.
  std::vector<std::string> Items;
  size_t Pos = 0;
  while (Pos <= Text.size()) {
    size_t End = Text.find(Sep, Pos);
    if (End == std::string::npos)
      End = Text.size();
    std::string Item = Text.substr(Pos, End - Pos);
    const size_t First = Item.find_first_not_of(" \n\t\r");
    Item = First == std::string::npos ? std::string() : Item.substr(First);
    if (!Item.empty())
      Items.push_back(Item);
    Pos = End + 1;
  }
  return Items;
}

// The "StreamGroupType" class whose "type" option names the group types.
const AVOption StreamGroupTypeOptions[] = {
    {"type", "Set group type", 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, "type"},
    {"iamf_audio_element", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT}, 0, 0, 0, "type"},
    {"iamf_mix_presentation", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION}, 0, 0, 0, "type"},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// No object stands behind this class. AddStreamGroup passes it to the option functions just to
// turn a type name into its number, so item_name ignores its argument.
const AVClass StreamGroupTypeClass = [] {
  AVClass C{};
  C.class_name = "StreamGroupType";
  C.item_name = [](void*) { return "StreamGroupType"; };
  C.option = StreamGroupTypeOptions;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

// Applies the pairs to Obj; the pairs it took leave Dict.
int ApplyPairs(void* Obj, TDictionary& Dict, int SearchFlags)
{
  // Pairs that Obj does not know are no error here. They stay in Dict, where callers either offer
  // them to another object or report them as unknown keys.
  return ff::av_opt_set_dict2(Obj, Dict.Address(), SearchFlags);
}

// Reads the comma-separated items of an audio element, such as
// "layer=ch_layout=stereo,demixing=parameter_id=998". The prefix selects the object and the
// remaining pairs are set on it as options. Each layer item adds a new layer, while repeated
// demixing or recon_gain items change the same definition.
int AudioElementSpec(OutputFile* Of, AVStreamGroup* Stg, const std::string& Spec)
{
  AVIAMFAudioElement* Ae = Stg->params.iamf_audio_element;
  // Both definitions are created even if the text names neither, with one sub-block each, because
  // the code below sets options on that first sub-block. They are stored in the group at once, so
  // an early return leaves them with their owner.
  Ae->demixing_info = ff::av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
  Ae->recon_gain_info = ff::av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
  if (!Ae->demixing_info || !Ae->recon_gain_info)
    return AVERROR(ENOMEM);
  for (const std::string& Item : SplitItems(Spec, ',')) {
    const char* P = Item.c_str();
    const char* Rest = nullptr;
    TDictionary Dict;
    int Ret;
    if (ff::av_strstart(P, "layer=", &Rest)) {
      if (ParseKeyValues(Rest, Dict) < 0) {
        AVLogFmt(Of, AV_LOG_ERROR, "Error parsing audio element specification %s\n", P);
        return AVERROR(EINVAL);
      }
      AVIAMFLayer* Layer = ff::av_iamf_audio_element_add_layer(Ae);
      if (!Layer) {
        AVLogFmt(Of, AV_LOG_ERROR, "Error adding layer to stream group %d\n", int(Stg->index));
        return AVERROR(ENOMEM);
      }
      Ret = ApplyPairs(Layer, Dict, 0);
    } else if (ff::av_strstart(P, "demixing=", &Rest) || ff::av_strstart(P, "recon_gain=", &Rest)) {
      if (ParseKeyValues(Rest, Dict) < 0) {
        AVLogFmt(Of, AV_LOG_ERROR, "Error parsing audio element specification %s\n", P);
        return AVERROR(EINVAL);
      }
      // The prefix test has narrowed the item to "demixing=" or "recon_gain=", so its first letter
      // is enough to tell them apart.
      AVIAMFParamDefinition* Param = Item[0] == 'd' ? Ae->demixing_info : Ae->recon_gain_info;
      // The definition takes the pairs it knows first and its sub-block is offered the rest. One
      // item can thus carry options for both.
      Ret = ApplyPairs(Param, Dict, 0);
      if (Ret >= 0)
        // The first sub-block, found as the library header finds it.
        Ret = ApplyPairs(reinterpret_cast<uint8_t*>(Param) + Param->subblocks_offset, Dict, 0);
    } else {
      AVLogFmt(Of, AV_LOG_ERROR, "Error parsing audio element specification %s\n", P);
      return AVERROR(EINVAL);
    }
    if (Ret < 0)
      return Ret;
    // Any pair still here was accepted by no object, so a mistyped key is refused instead of being
    // ignored.
    if (const AVDictionaryEntry* E = ff::av_dict_iterate(Dict.Get(), nullptr)) {
      AVLogFmt(Of, AV_LOG_FATAL, "Unknown layer key %s.\n", E->key);
      return AVERROR(EINVAL);
    }
  }
  if (!Ae->nb_layers) {
    AVLogText(Of, AV_LOG_ERROR, "No layer in audio element specification\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// Builds a mix presentation from three levels of separators: "," between submixes, "|" between the
// parts of a submix and ":" between the pairs of a part. Audio elements are named by stream group
// index, so their groups must have been created earlier.
int MixPresentationSpec(OutputFile* Of, AVStreamGroup* Stg, const std::string& Spec)
{
  AVFormatContext* Oc = Of->fc.get();
  AVIAMFMixPresentation* Mix = Stg->params.iamf_mix_presentation;
  for (const std::string& Item : SplitItems(Spec, ',')) {
    const char* Rest = nullptr;
    if (!ff::av_strstart(Item.c_str(), "submix=", &Rest)) {
      // Half a specification is no mix: refuse it instead of going on.
      AVLogFmt(Of, AV_LOG_ERROR, "No submix in mix presentation specification \"%s\"\n", Item.c_str());
      return AVERROR(EINVAL);
    }
    AVIAMFSubmix* Submix = ff::av_iamf_mix_presentation_add_submix(Mix);
    if (!Submix) {
      AVLogFmt(Of, AV_LOG_ERROR, "Error adding submix to stream group %d\n", int(Stg->index));
      return AVERROR(ENOMEM);
    }
    // Created without sub-blocks, and before the parts are read, because pairs for the submix may
    // be meant for this child object.
    Submix->output_mix_config = ff::av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
    if (!Submix->output_mix_config)
      return AVERROR(ENOMEM);
    // The parts of a submix are separated by "|".
    for (const std::string& Part : SplitItems(Rest, '|')) {
      const char* P = Part.c_str();
      const char* Pairs = nullptr;
      TDictionary Dict;
      int Ret;
      if (ff::av_strstart(P, "element=", &Pairs)) {
        if (ParseKeyValues(Pairs, Dict) < 0) {
          AVLogFmt(Of, AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", P);
          return AVERROR(EINVAL);
        }
        // "stg" holds an index into the output's stream groups. It is resolved here and then
        // removed, since it is not an option of the element and would be reported as unknown.
        const AVDictionaryEntry* E = ff::av_dict_get(Dict.Get(), "stg", nullptr, 0);
        char* End = nullptr;
        const long Idx = E ? std::strtol(E->value, &End, 0) : -1;
        // The missing-entry test must come first, as End is still null in that case. The group
        // being built is already the last in the list, so the limit is one below the count: with
        // three groups, indexes 0 and 1 are accepted. The target must also be an audio element.
        if (!E || *End || Idx < 0 || unsigned(Idx) >= Oc->nb_stream_groups - 1 ||
            Oc->stream_groups[Idx]->type != AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
          AVLogFmt(Of, AV_LOG_ERROR, "Invalid or missing stream group index in submix element specification \"%s\"\n",
                   P);
          return AVERROR(EINVAL);
        }
        // The mix refers to an audio element by its group id, not by its position in the context.
        const int64_t Id = Oc->stream_groups[Idx]->id;
        ff::av_dict_set(Dict.Address(), "stg", nullptr, 0);
        AVIAMFSubmixElement* Elem = ff::av_iamf_submix_add_element(Submix);
        if (!Elem) {
          AVLogText(Of, AV_LOG_ERROR, "Error adding element to submix\n");
          return AVERROR(ENOMEM);
        }
        Elem->audio_element_id = unsigned(Id);
        Elem->element_mix_config =
            ff::av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
        if (!Elem->element_mix_config)
          return AVERROR(ENOMEM);
        // The child search lets pairs reach element_mix_config, which therefore has to be
        // allocated before this call.
        Ret = ApplyPairs(Elem, Dict, AV_OPT_SEARCH_CHILDREN);
      } else if (ff::av_strstart(P, "layout=", &Pairs)) {
        if (ParseKeyValues(Pairs, Dict) < 0) {
          AVLogFmt(Of, AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", P);
          return AVERROR(EINVAL);
        }
        AVIAMFSubmixLayout* Layout = ff::av_iamf_submix_add_layout(Submix);
        if (!Layout) {
          AVLogText(Of, AV_LOG_ERROR, "Error adding layout to submix\n");
          return AVERROR(ENOMEM);
        }
        Ret = ApplyPairs(Layout, Dict, 0);
      } else {
        // A part without a known prefix is a plain list of pairs for the submix itself or for its
        // output_mix_config.
        if (ParseKeyValues(P, Dict) < 0) {
          AVLogFmt(Of, AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", P);
          return AVERROR(EINVAL);
        }
        Ret = ApplyPairs(Submix, Dict, AV_OPT_SEARCH_CHILDREN);
      }
      if (Ret < 0)
        return Ret;
      if (const AVDictionaryEntry* E = ff::av_dict_iterate(Dict.Get(), nullptr)) {
        AVLogFmt(Of, AV_LOG_FATAL, "Unknown submix key %s.\n", E->key);
        return AVERROR(EINVAL);
      }
    }
    // A submix needs at least one element. Layouts are not checked here.
    if (!Submix->nb_elements) {
      AVLogFmt(Of, AV_LOG_ERROR, "No audio elements in submix specification \"%s\"\n", Item.c_str());
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Creates one stream group. In "type=iamf_audio_element:id=1:st=0:st=1,layer=ch_layout=stereo" the
// text up to the first comma describes the group and its members, and the remainder goes to the
// parser for that type.
int AddStreamGroup(OutputFile* Of, const char* Arg)
{
  AVFormatContext* Oc = Of->fc.get();
  const char* Comma = std::strchr(Arg, ',');
  const std::string GroupSpec = Comma ? std::string(Arg, Comma) : std::string(Arg);
  std::string TypeSpec;
  if (Comma) {
    const char* P = Comma + 1;
    // The test of *P is needed because strchr also finds the terminating zero and would let the
    // loop run past the end.
    while (*P && std::strchr(" \n\t\r", *P))
      P++;
    TypeSpec = P;
  }
  TDictionary Dict;
  int Ret = ParseKeyValues(GroupSpec.c_str(), Dict);
  if (Ret < 0) {
    AVLogFmt(Of, AV_LOG_ERROR, "Error parsing group specification %s\n", GroupSpec.c_str());
    return Ret;
  }
  const AVDictionaryEntry* TypeEntry = ff::av_dict_get(Dict.Get(), "type", nullptr, 0);
  if (!TypeEntry) {
    AVLogFmt(Of, AV_LOG_ERROR, "No type specified for Stream Group in \"%s\"\n", GroupSpec.c_str());
    return AVERROR(EINVAL);
  }
  // AV_OPT_SEARCH_FAKE_OBJ tells the library that the address of a class pointer is given in place
  // of a real object. Unknown names fail the evaluation, and the value 0 is refused as no type.
  const AVClass* Pclass = &StreamGroupTypeClass;
  const AVOption* Opt = ff::av_opt_find(&Pclass, "type", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  int Type = 0;
  if (!Opt || ff::av_opt_eval_int(&Pclass, Opt, TypeEntry->value, &Type) < 0 || Type == 0) {
    AVLogFmt(Of, AV_LOG_ERROR, "Invalid group type \"%s\"\n", TypeEntry->value);
    return AVERROR(EINVAL);
  }
  // "type" has served its purpose and must go before the dictionary is passed on. The create call
  // takes the options it knows, such as "id", and leaves the others, including "st" and "stg", for
  // the steps below.
  ff::av_dict_set(Dict.Address(), "type", nullptr, 0);

  AVStreamGroup* Stg = ff::avformat_stream_group_create(Oc, AVStreamGroupParamsType(Type), Dict.Address());
  if (!Stg)
    return AVERROR(ENOMEM);

  const AVDictionaryEntry* E = nullptr;
  // Passing the previous entry continues the search after it, so repeated "st" pairs are visited
  // in turn. Naming the same stream twice fails here, unlike in the "stg" loop.
  while ((E = ff::av_dict_get(Dict.Get(), "st", E, 0))) {
    char* End = nullptr;
    const long Idx = std::strtol(E->value, &End, 0);
    if (*End || Idx < 0 || unsigned(Idx) >= Oc->nb_streams) {
      AVLogFmt(Of, AV_LOG_ERROR, "Invalid stream index %s\n", E->value);
      return AVERROR(EINVAL);
    }
    Ret = ff::avformat_stream_group_add_stream(Stg, Oc->streams[Idx]);
    if (Ret < 0)
      return Ret;
  }
  E = nullptr;
  while ((E = ff::av_dict_get(Dict.Get(), "stg", E, 0))) {
    char* End = nullptr;
    const long Idx = std::strtol(E->value, &End, 0);
    // The new group is already counted, so subtracting one keeps it from naming itself and cannot
    // wrap below zero.
    if (*End || Idx < 0 || unsigned(Idx) >= Oc->nb_stream_groups - 1) {
      AVLogFmt(Of, AV_LOG_ERROR, "Invalid stream group index %s\n", E->value);
      return AVERROR(EINVAL);
    }
    const AVStreamGroup* From = Oc->stream_groups[Idx];
    for (unsigned I = 0; I < From->nb_streams; I++) {
      Ret = ff::avformat_stream_group_add_stream(Stg, From->streams[I]);
      // Referenced groups may share streams with each other or with the "st" list, so a stream
      // that is already a member is skipped.
      if (Ret < 0 && Ret != AVERROR(EEXIST))
        return Ret;
    }
  }

  switch (Type) {
  case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: Ret = AudioElementSpec(Of, Stg, TypeSpec); break;
  case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: Ret = MixPresentationSpec(Of, Stg, TypeSpec); break;
  default:
    AVLogFmt(Of, AV_LOG_FATAL, "Unknown group type %d.\n", Type);
    return AVERROR(EINVAL);
  }
  if (Ret < 0)
    return Ret;

  // "st" and "stg" were looked up but not removed, so they are expected here. Any other key was
  // used by no step and is refused.
  E = nullptr;
  while ((E = ff::av_dict_iterate(Dict.Get(), E)))
    if (std::strcmp(E->key, "st") && std::strcmp(E->key, "stg")) {
      AVLogFmt(Of, AV_LOG_FATAL, "Unknown group key %s.\n", E->key);
      return AVERROR(EINVAL);
    }
  return 0;
}

} // namespace

// Runs the explicit maps first, since they decide which automatic copies follow: chapters, then
// global metadata from the first input, then metadata from each output stream's own input stream.
int CopyMetadataAndChapters(OutputFile* Of, FileOptions* O)
{
  TTaskState* Task = StateOfLink(Of->task);
  AVFormatContext* Oc = Of->fc.get();
  bool GlobalManual = false, StreamsManual = false, ChapManual = false;
  const int NbInputs = int(Task->InputFiles.size());

  for (int I = 0; I < O->map_metadata.Count; I++) {
    const TSpecValue& V = O->map_metadata.Items[I];
    const char* Text = V.Value.Str ? V.Value.Str : "";
    char* P = nullptr;
    // "0:s:1" gives input 0 and the specifier "s:1", and an empty text also means input 0. A
    // negative number such as "-1" selects no input, which CopyMetadataMap receives as a null
    // context.
    const int InIdx = int(std::strtol(Text, &P, 0));
    if (InIdx >= NbInputs) {
      AVLogFmt(Of, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", InIdx);
      return AVERROR(EINVAL);
    }
    const char* InSpec = *P ? P + 1 : P;
    const int Ret = CopyMetadataMap(Of, InIdx >= 0 ? Task->InputFiles[InIdx]->ctx.get() : nullptr, V.Specifier,
                                    InSpec, GlobalManual, StreamsManual, ChapManual);
    if (Ret < 0)
      return Ret;
  }

  int ChapSrc = O->map_chapters;
  // INT_MAX is the automatic choice and passes this test because it exceeds any input count. It
  // picks the first input with chapters, or -1 if there is none, and a negative value skips the
  // copy.
  if (ChapSrc >= NbInputs) {
    if (ChapSrc == INT_MAX) {
      ChapSrc = -1;
      for (int I = 0; I < NbInputs; I++)
        if (Task->InputFiles[I]->ctx->nb_chapters) {
          ChapSrc = I;
          break;
        }
    } else {
      AVLogFmt(Of, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", ChapSrc);
      return AVERROR(EINVAL);
    }
  }
  if (ChapSrc >= 0) {
    // Chapter times are copied in any case. Their metadata comes along unless a map has dealt with
    // chapters.
    const int Ret = CopyChapters(Task->InputFiles[ChapSrc].get(), Of, Oc, !ChapManual);
    if (Ret < 0)
      return Ret;
  }

  // Keys the output already has are kept. The input's duration is dropped when the recording time
  // is limited, as it would no longer fit. A null value deletes a key, so ApplyMetadataOptions has
  // to run later or a creation_time set there would be lost.
  if (!GlobalManual && NbInputs > 0) {
    ff::av_dict_copy(&Oc->metadata, Task->InputFiles[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (Of->recording_time != INT64_MAX)
      ff::av_dict_set(&Oc->metadata, "duration", nullptr, 0);
    for (const char* Key : {"creation_time", "company_name", "product_name", "product_version"})
      ff::av_dict_set(&Oc->metadata, Key, nullptr, 0);
  }

  if (!StreamsManual)
    for (auto& P : Of->streams) {
      OutputStream* Ost = P.get();
      // An output stream without a direct input stream has no metadata to inherit.
      if (!Ost->ist)
        continue;
      ff::av_dict_copy(&Ost->st->metadata, Ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE);
      // With an encoder in use, the inherited "encoder" tag would describe how the input was made,
      // so it is removed. A copied stream keeps it.
      if (Ost->enc_ctx)
        ff::av_dict_set(&Ost->st->metadata, "encoder", nullptr, 0);
    }
  return 0;
}

// Groups are created in option order, so an option can refer by index to the groups of earlier
// options but not to later ones.
int AddStreamGroups(OutputFile* Of, FileOptions* O)
{
  for (int I = 0; I < O->stream_group.Count; I++) {
    const char* Arg = O->stream_group.Items[I].Value.Str;
    const int Ret = AddStreamGroup(Of, Arg ? Arg : "");
    if (Ret < 0)
      return Ret;
  }
  return 0;
}

// Creates programs from texts such as "title=News:st=0:st=1". Keys are removed as they are used,
// except "st", so that the final loop can refuse whatever is left.
int AddPrograms(OutputFile* Of, FileOptions* O)
{
  AVFormatContext* Oc = Of->fc.get();
  for (int I = 0; I < O->program.Count; I++) {
    const char* Spec = O->program.Items[I].Value.Str ? O->program.Items[I].Value.Str : "";
    TDictionary Dict;
    int Ret = ParseKeyValues(Spec, Dict);
    if (Ret < 0) {
      AVLogFmt(Of, AV_LOG_ERROR, "Error parsing program specification %s\n", Spec);
      return Ret;
    }
    // Without "program_num" the number is the option's position counted from 1. av_new_program
    // returns the existing program for a number already in use, so two options with the same
    // number add to one program.
    int ProgNum = I + 1;
    if (const AVDictionaryEntry* E = ff::av_dict_get(Dict.Get(), "program_num", nullptr, 0)) {
      ProgNum = int(std::strtol(E->value, nullptr, 0));
      ff::av_dict_set(Dict.Address(), "program_num", nullptr, 0);
    }
    AVProgram* Program = ff::av_new_program(Oc, ProgNum);
    if (!Program)
      return AVERROR(ENOMEM);
    if (const AVDictionaryEntry* E = ff::av_dict_get(Dict.Get(), "title", nullptr, 0)) {
      // The title has to be copied before the next call deletes the entry that holds it.
      ff::av_dict_set(&Program->metadata, "title", E->value, 0);
      ff::av_dict_set(Dict.Address(), "title", nullptr, 0);
    }
    const AVDictionaryEntry* E = nullptr;
    while ((E = ff::av_dict_get(Dict.Get(), "st", E, 0)))
      ff::av_program_add_stream_index(Oc, ProgNum, unsigned(std::strtol(E->value, nullptr, 0)));
    E = nullptr;
    while ((E = ff::av_dict_iterate(Dict.Get(), E)))
      if (std::strcmp(E->key, "st")) {
        AVLogFmt(Of, AV_LOG_FATAL, "Unknown program key %s.\n", E->key);
        return AVERROR(EINVAL);
      }
  }
  return 0;
}

// Applies "key=value" options to the level chosen by the specifier. Existing values are
// overwritten, so these options override copied metadata and a later option overrides an earlier
// one.
int ApplyMetadataOptions(OutputFile* Of, AVFormatContext* Oc, FileOptions* O)
{
  for (int I = 0; I < O->metadata.Count; I++) {
    const TSpecValue& V = O->metadata.Items[I];
    const char* Text = V.Value.Str ? V.Value.Str : "";
    const char* Eq = std::strchr(Text, '=');
    if (!Eq) {
      AVLogFmt(Of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", Text);
      return AVERROR(EINVAL);
    }
    const std::string Key(Text, Eq);
    // The text is split at the first '=', so "title=a=b" sets title to "a=b". An empty value
    // becomes null, which makes av_dict_set delete the key: "title=" removes the title.
    const char* Value = *(Eq + 1) ? Eq + 1 : nullptr;
    char Type;
    int Index;
    const char* StreamSpec;
    int Ret = ParseMetaType(Of, V.Specifier, &Type, &Index, &StreamSpec);
    if (Ret < 0)
      return Ret;
    switch (Type) {
    case 's':
      // Sets the key on every matching stream. An option that matches no stream is not an error.
      for (unsigned J = 0; J < Oc->nb_streams; J++) {
        Ret = CheckStreamSpecifier(Oc, Oc->streams[J], StreamSpec);
        if (Ret < 0)
          return Ret;
        if (Ret > 0)
          ff::av_dict_set(&Oc->streams[J]->metadata, Key.c_str(), Value, 0);
      }
      break;
    case 'g': ff::av_dict_set(&Oc->metadata, Key.c_str(), Value, 0); break;
    case 'c':
      if (Index < 0 || unsigned(Index) >= Oc->nb_chapters) {
        AVLogFmt(Of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", Index);
        return AVERROR(EINVAL);
      }
      ff::av_dict_set(&Oc->chapters[Index]->metadata, Key.c_str(), Value, 0);
      break;
    case 'p':
      if (Index < 0 || unsigned(Index) >= Oc->nb_programs) {
        AVLogFmt(Of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", Index);
        return AVERROR(EINVAL);
      }
      ff::av_dict_set(&Oc->programs[Index]->metadata, Key.c_str(), Value, 0);
      break;
    default:
      AVLogFmt(Of, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", V.Specifier);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Works in two passes because the automatic choice needs totals over all streams. The first
// collects option texts, inherited flags and counts per type; the second applies either the given
// texts or the default rule, never both.
int SetDispositions(OutputFile* Of, FileOptions* O)
{
  AVFormatContext* Oc = Of->fc.get();
  int NbPerType[AVMEDIA_TYPE_NB] = {};
  bool HaveDefault[AVMEDIA_TYPE_NB] = {};
  bool HaveManual = false;
  std::vector<const char*> Texts(Of->streams.size(), nullptr);

  for (auto& P : Of->streams) {
    OutputStream* Ost = P.get();
    AVStream* St = Ost->st;
    // The type is used as an array index, so values outside the known range, such as the negative
    // unknown type, are left out of the counts.
    if (Ost->type >= 0 && Ost->type < AVMEDIA_TYPE_NB)
      NbPerType[Ost->type]++;
    const char* Text = nullptr;
    const int Ret = MATCH_PER_STREAM_OPT(disposition_str, Text, Oc, O, St);
    if (Ret < 0)
      return Ret;
    Texts[Ost->index] = Text;
    HaveManual |= Text != nullptr;
    if (Ost->ist) {
      // Inherited flags are set even if a text was given, because a text like "+forced" changes
      // the current value instead of replacing it.
      St->disposition = Ost->ist->st->disposition;
      if ((St->disposition & AV_DISPOSITION_DEFAULT) && Ost->type >= 0 && Ost->type < AVMEDIA_TYPE_NB)
        HaveDefault[Ost->type] = true;
    }
  }

  // One explicit disposition turns off the default rule for the whole file. Streams without a text
  // then keep what they inherited.
  if (HaveManual) {
    for (auto& P : Of->streams) {
      const char* Text = Texts[P->index];
      if (!Text)
        continue;
      const int Ret = ff::av_opt_set(P->st, "disposition", Text, 0);
      if (Ret < 0)
        return Ret;
    }
    return 0;
  }
  // A type with at least two streams and no inherited default gets one: of two unmarked audio
  // streams the first becomes the default, while a single stream stays unmarked. Attached pictures
  // count towards the total but are not chosen.
  for (int T = 0; T < AVMEDIA_TYPE_NB; T++) {
    if (NbPerType[T] < 2 || HaveDefault[T])
      continue;
    for (auto& P : Of->streams)
      if (P->type == T && !(P->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        P->st->disposition |= AV_DISPOSITION_DEFAULT;
        break;
      }
  }
  return 0;
}

// Turns the forced keyframe option into an expression, a follow-the-source mode or a sorted list
// of times. It applies to video streams that have an encoder, since copied frames cannot be made
// keyframes.
int ProcessForcedKeyFrames(OutputFile* Of, FileOptions* O)
{
  AVFormatContext* Oc = Of->fc.get();
  // The order is that of expr_const_values: entry 0 is "n" and entry 3 is "prev_forced_t". A name
  // added or moved here needs the same change in the assignments below.
  static const char* const ConstNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
  for (auto& P : Of->streams) {
    OutputStream* Ost = P.get();
    if (Ost->type != AVMEDIA_TYPE_VIDEO || !Ost->enc_ctx)
      continue;
    const char* Text = nullptr;
    int Ret = MATCH_PER_STREAM_OPT(forced_key_frames_str, Text, Oc, O, Ost->st);
    if (Ret < 0)
      return Ret;
    if (!Text)
      continue;
    const char* Expr = nullptr;
    if (ff::av_strstart(Text, "expr:", &Expr)) {
      Ret = ff::av_expr_parse(&Ost->kf.pexpr, Expr, ConstNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      if (Ret < 0) {
        AVLogFmt(Ost, AV_LOG_ERROR, "Invalid force_key_frames expression \"%s\"\n", Expr);
        return Ret;
      }
      Ost->kf.expr_const_values[0] = 0;
      Ost->kf.expr_const_values[1] = 0;
      // NAN marks that no keyframe has been forced yet, which an expression can test with
      // isnan(prev_forced_t).
      Ost->kf.expr_const_values[2] = NAN;
      Ost->kf.expr_const_values[3] = NAN;
    } else if (std::strcmp(Text, "source") == 0) {
      Ost->kf.type = KF_FORCE_SOURCE;
    } else if (std::strcmp(Text, "source_no_drop") == 0) {
      AVLogText(Ost, AV_LOG_WARNING,
                "The 'source_no_drop' value for -force_key_frames is deprecated, use just 'source'\n");
      Ost->kf.type = KF_FORCE_SOURCE;
    } else {
      std::vector<int64_t> Times;
      const std::string All(Text);
      size_t Pos = 0;
      while (Pos <= All.size()) {
        size_t End = All.find(',', Pos);
        if (End == std::string::npos)
          End = All.size();
        const std::string Item = All.substr(Pos, End - Pos);
        Pos = End + 1;
        // "chapters" stands for the start of each output chapter, with an optional offset after
        // the word; 8 is the length of the word. For "chapters-0.1" the offset is -100000
        // microseconds, so a chapter starting at 60 s gives 59900000. An output without chapters
        // adds no times.
        if (Item.rfind("chapters", 0) == 0) {
          int64_t Offset = 0;
          const std::string OffText = Item.substr(8);
          if (!OffText.empty()) {
            Ret = ff::av_parse_time(&Offset, OffText.c_str(), 1);
            if (Ret < 0) {
              AVLogFmt(Ost, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", OffText.c_str());
              return Ret;
            }
          }
          for (unsigned C = 0; C < Oc->nb_chapters; C++)
            Times.push_back(ff::av_rescale_q(Oc->chapters[C]->start, Oc->chapters[C]->time_base, AV_TIME_BASE_Q) +
                            Offset);
        } else {
          int64_t T = 0;
          Ret = ff::av_parse_time(&T, Item.c_str(), 1);
          if (Ret < 0) {
            AVLogFmt(Ost, AV_LOG_ERROR, "Invalid keyframe time: %s\n", Item.c_str());
            return Ret;
          }
          Times.push_back(T);
        }
      }
      // Times may be listed in any order and mixed with chapter starts, so they are sorted before
      // index is set to the first one. Duplicates stay in the list.
      std::sort(Times.begin(), Times.end());
      Ost->kf.pts = std::move(Times);
      Ost->kf.index = 0;
    }
  }
  return 0;
}

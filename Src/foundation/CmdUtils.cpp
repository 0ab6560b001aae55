/*
 * Turns command line words into option values, and answers related questions about codecs,
 * streams, presets and errors. Options can be applied at once, word by word, or in two steps: the
 * line is first split into global options and one group per file, then each group is written to
 * its destination. Names missing from the option table are offered to the FFmpeg option classes
 * and wait as text in the context's dictionaries until a file's group takes them over.
 * FilterCodecOptions later picks from such a dictionary what suits one stream.
 */
#include "CmdUtils.h"

#include "FFApi.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <utility>

// Returns a positive number when the stream matches, 0 when it does not, and a negative error for
// a bad specifier. A null Spec counts as bad.
int CheckStreamSpecifier(AVFormatContext* S, AVStream* St, const char* Spec)
{
  const int Ret = Spec ? ff::avformat_match_stream_specifier(S, St, Spec) : AVERROR(EINVAL);
  if (Ret < 0)
    AVLogFmt(S, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", Spec ? Spec : "");
  return Ret;
}

// Builds a new dictionary with the options that suit one stream, their names stripped of specifier
// and media prefix. On success the caller owns *Result; on an error it stays null.
int FilterCodecOptions(const AVDictionary* Opts, AVCodecID CodecId, AVFormatContext* S, AVStream* St,
                       const AVCodec* Codec, AVDictionary** Result)
{
  *Result = nullptr;
  if (!S || !St || !St->codecpar)
    return AVERROR(EINVAL);
  // A context with an output format is being muxed, so encoder options apply; otherwise decoder
  // options do.
  const bool Output = S->oformat != nullptr;
  int Flags = Output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  // The lookup can still yield null, and then the test in the loop lets keys pass unchecked, since
  // there is no codec to judge them by.
  if (!Codec)
    Codec = Output ? ff::avcodec_find_encoder(CodecId) : ff::avcodec_find_decoder(CodecId);
  char Prefix = 0;
  switch (St->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    Prefix = 'v';
    Flags |= AV_OPT_FLAG_VIDEO_PARAM;
    break;
  case AVMEDIA_TYPE_AUDIO:
    Prefix = 'a';
    Flags |= AV_OPT_FLAG_AUDIO_PARAM;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    Prefix = 's';
    Flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
    break;
  default:
    break;
  }

  // Options are looked up on fake objects: pointers to the classes.
  const AVClass* CodecClass = ff::avcodec_get_class();
  // Matches options of the wanted direction and media type, because Flags was completed by the
  // switch above before being captured by value.
  auto Knows = [Flags](const AVClass* const* Class, const char* Key) {
    return ff::av_opt_find(const_cast<const AVClass**>(Class), Key, nullptr, Flags, AV_OPT_SEARCH_FAKE_OBJ) !=
           nullptr;
  };

  TDictionary Ret;
  const AVDictionaryEntry* Entry = nullptr;
  while ((Entry = ff::av_dict_iterate(Opts, Entry))) {
    // The key up to its specifier; the dictionary's own key stays untouched.
    std::string Key = Entry->key;
    // For "b:v:0" Colon is 1, the specifier is "v:0" and Key shrinks to "b". A key whose specifier
    // names another stream is skipped, while a malformed one ends the whole call.
    const size_t Colon = Key.find(':');
    if (Colon != std::string::npos) {
      const int Match = CheckStreamSpecifier(S, St, Entry->key + Colon + 1);
      if (Match < 0)
        return Match;
      if (Match == 0)
        continue;
      Key.resize(Colon);
    }
    int Err = 0;
    // The full name is tried before the prefixed form, so a real option that happens to start with
    // 'v', 'a' or 's' is not cut. On an audio stream "ab" is stored as "b" if the codec does not
    // know "ab" itself.
    if (Knows(&CodecClass, Key.c_str()) || !Codec || (Codec->priv_class && Knows(&Codec->priv_class, Key.c_str())))
      Err = Ret.Set(Key, Entry->value);
    else if (Prefix && Key[0] == Prefix && Knows(&CodecClass, Key.c_str() + 1))
      Err = Ret.Set(Key.substr(1), Entry->value);
    if (Err < 0)
      return Err;
  }
  *Result = Ret.Release();
  return 0;
}

// Gives an array with one dictionary per stream, in stream order, as avformat_find_stream_info
// expects. The caller frees the dictionaries and the array. With no streams the result is null and
// the return value is still 0, so null alone is no error.
int SetupFindStreamInfoOpts(AVFormatContext* S, const AVDictionary* CodecOpts, AVDictionary*** Result)
{
  *Result = nullptr;
  if (!S)
    return AVERROR(EINVAL);
  if (S->nb_streams == 0)
    return 0;
  auto** Opts = static_cast<AVDictionary**>(ff::av_calloc(S->nb_streams, sizeof(AVDictionary*)));
  if (!Opts)
    return AVERROR(ENOMEM);
  for (unsigned I = 0; I < S->nb_streams; ++I) {
    AVStream* St = S->streams[I];
    const int Ret = FilterCodecOptions(CodecOpts, St->codecpar->codec_id, S, St, nullptr, &Opts[I]);
    if (Ret < 0) {
      for (unsigned J = 0; J < I; ++J)
        ff::av_dict_free(&Opts[J]);
      ff::av_freep(&Opts);
      return Ret;
    }
  }
  *Result = Opts;
  return 0;
}

namespace {

// A regular file opened for reading, else null.
std::FILE* OpenRegularFile(const std::string& Name)
{
  std::FILE* F = FOpenUtf8(Name, "r");
  if (!F)
    return nullptr;
  struct stat St;
  // On Linux fopen in read mode succeeds on a directory and the reads fail later, so directories
  // are turned away here.
  if (::fstat(fileno(F), &St) != 0 || S_ISDIR(St.st_mode)) {
    std::fclose(F);
    return nullptr;
  }
  return F;
}

} // namespace

// Opens a preset either by its path or by searching the base folders in order. Path receives the
// name of the file opened; after a failed search it is empty, while a failed direct open leaves
// the given name in it. The caller closes the file.
std::FILE* OpenPresetFile(std::string& Path, const std::string& PresetName, bool IsPath, const char* CodecName)
{
  if (IsPath) {
    Path = PresetName;
    return OpenRegularFile(Path);
  }
  // An unset or empty base, or a program folder that cannot be found, would
  // turn into a search relative to the root or the current folder.
  const std::string ProgramFolder = GetProgramFolder();
  const struct {
    std::optional<std::string> Base;
    const char* Suffix;
  } Bases[] = {
      {GetEnvUtf8("FFMPEG_DATADIR"), ""},
      {GetEnvUtf8("HOME"), "/.ffmpeg"},
      {ProgramFolder.empty() ? std::nullopt : std::optional<std::string>(ProgramFolder + "ffpresets"), ""},
  };
  // Within one base the plain name goes before the codec's own. With HOME=/home/u, preset "fast"
  // and codec "libx264", the tries are /home/u/.ffmpeg/fast.ffpreset and then
  // /home/u/.ffmpeg/libx264-fast.ffpreset.
  for (const auto& B : Bases) {
    if (!B.Base || B.Base->empty())
      continue;
    const std::string Folder = *B.Base + B.Suffix + "/";
    Path = Folder + PresetName + ".ffpreset";
    if (std::FILE* F = OpenRegularFile(Path))
      return F;
    if (CodecName && *CodecName) {
      Path = Folder + CodecName + "-" + PresetName + ".ffpreset";
      if (std::FILE* F = OpenRegularFile(Path))
        return F;
    }
  }
  Path.clear();
  return nullptr;
}

// Reads a whole file or URL into one zero-terminated string, or returns null on failure. An empty
// file gives an empty string, which is not null.
TAVText ReadFileToStr(const char* Url)
{
  AVIOContext* Pb = nullptr;
  if (!Url || ff::avio_open(&Pb, Url, AVIO_FLAG_READ) < 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", Url ? Url : "");
    return nullptr;
  }
  AVBPrint Text;
  ff::av_bprint_init(&Text, 0, AV_BPRINT_SIZE_UNLIMITED);
  // The context is closed before the result is examined, so both outcomes release it.
  const int Ret = ff::avio_read_to_bprint(Pb, &Text, SIZE_MAX);
  ff::avio_closep(&Pb);
  if (Ret < 0) {
    ff::av_bprint_finalize(&Text, nullptr);
    return nullptr;
  }
  char* Str = nullptr;
  // Fails when the text did not fit into memory.
  if (ff::av_bprint_finalize(&Text, &Str) < 0)
    return nullptr;
  return TAVText(Str);
}

// ArrayPtr is the address of the pointer array. The zeroed element returned also sits in the
// array, so the caller must not free it separately.
void* AllocArrayElem(void* ArrayPtr, size_t ElementSize, int* Count)
{
  void* Elem = ff::av_mallocz(ElementSize);
  if (!Elem)
    return nullptr;
  // The nofree variant keeps the old array when it cannot grow, which leaves just the new element
  // to release.
  if (ff::av_dynarray_add_nofree(ArrayPtr, Count, Elem) < 0) {
    ff::av_free(Elem);
    return nullptr;
  }
  return Elem;
}

// Returns the clockwise turn in whole degrees, from 0 up to 359. A null or singular matrix counts
// as no rotation.
double GetRotation(const int32_t* DisplayMatrix)
{
  double Theta = 0;
  if (DisplayMatrix) {
    // FFmpeg measures counterclockwise and gives NaN for a singular matrix, hence the sign change
    // and the finite test.
    const double Angle = ff::av_display_rotation_get(DisplayMatrix);
    if (std::isfinite(Angle))
      Theta = -std::round(Angle);
  }
  // Brings the angle into one turn. A matrix angle of 90 gives Theta = -90, floor(-0.25 + 0.0025)
  // = -1, and so 270. Both 180 and -180 end as 180.
  Theta -= 360 * std::floor(Theta / 360 + 0.0025);
  Theta += 0.0; // no "-0"
  // Measures the distance to the nearest quarter turn: 88 is 2 away and passes quietly, 45 is 45
  // away and warns. The angle is returned as it is, not snapped.
  if (std::fabs(Theta - 90 * std::round(Theta / 90)) > 2) {
    AVLogText(nullptr, AV_LOG_WARNING, "Odd rotation angle.\n");
    AVLogText(nullptr, AV_LOG_WARNING, "Please report this file so that its rotation can be handled.\n");
  }
  return Theta;
}

// Reads the display matrix from the stream's codec parameters; a stream without one gives 0.
double GetStreamRotation(const AVStream* St)
{
  if (!St || !St->codecpar)
    return GetRotation(nullptr);
  const AVPacketSideData* Sd = ff::av_packet_side_data_get(St->codecpar->coded_side_data,
                                                           St->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  // A block too short for the nine entries is no matrix.
  const bool Usable = Sd && Sd->data && Sd->size >= 9 * sizeof(int32_t);
  return GetRotation(Usable ? reinterpret_cast<const int32_t*>(Sd->data) : nullptr);
}

// The outputs are cleared first, so a failed query leaves an empty list. The list belongs to the
// codec and must not be freed.
int CodecSupportedConfig(const AVCodec* Codec, AVCodecConfig Config, const void** List, int* Count)
{
  *List = nullptr;
  *Count = 0;
  return ff::avcodec_get_supported_config(nullptr, Codec, Config, 0, List, Count);
}

// ---------------------------------------------------------------------------
// Option machinery

namespace {

// A cast from void* does no adjustment, so Ctx must be the address of the TCmdContext itself.
TCmdContext* CmdContextOf(void* Ctx) { return static_cast<TCmdContext*>(Ctx); }

// Scaler flags are evaluated on a real scaler context, not on a bare class
// pointer: a failed evaluation logs through the object, and the logger reads
// the scaler's parent log context past the class pointer.
int EvalSwsFlags(const AVOption* O, const char* Value, int* Flags)
{
  const TSwsContextPtr Sws(ff::sws_alloc_context());
  if (!Sws)
    return AVERROR(ENOMEM);
  return ff::av_opt_eval_flags(Sws.get(), O, Value, Flags);
}

// The function is a loaded pointer and may be null; the context's destructor gets here even then.
// In that case the pointer is just cleared.
void DictFree(AVDictionary*& Dict)
{
  if (Dict && ff::av_dict_free)
    ff::av_dict_free(&Dict);
  Dict = nullptr;
}

// av_opt_find on a class, where an option without flags counts as missing.
const AVOption* FindClassOption(const AVClass* const* Class, const char* Name, int SearchFlags)
{
  const AVOption* O = ff::av_opt_find(const_cast<const AVClass**>(Class), Name, nullptr, 0, SearchFlags);
  return O && O->flags ? O : nullptr;
}

// A flags value that begins with a sign adds to the earlier one: "+a" and then "+b" are stored as
// "+a+b". Other values replace what was there.
void DictSetOption(AVDictionary** Dict, const AVOption* O, const char* Name, const char* Value)
{
  const bool Append = O && O->type == AV_OPT_TYPE_FLAGS && (Value[0] == '-' || Value[0] == '+');
  ff::av_dict_set(Dict, Name, Value, Append ? AV_DICT_APPEND : 0);
}

// Rows of a table until the end row.
template <class F> void ForEachRow(const TCmdOption* Table, F Body)
{
  // The end row is the one with a null Name; a table without it would be read past its end.
  for (const TCmdOption* Row = Table; Row->Name; ++Row)
    Body(Row);
}

// States the rules for option tables as assertions, so it checks nothing when NDEBUG is set. A
// per-file row must say which side it belongs to, and a function row has no storage, hence neither
// an offset nor a specifier list.
void CheckTable(const TCmdOption* Table)
{
  ForEachRow(Table, [](const TCmdOption* Row) {
    if (Row->Flags & OPT_PERFILE)
      assert(Row->Flags & (OPT_INPUT | OPT_OUTPUT | OPT_DECODER));
    if (Row->Kind == okFunc)
      assert(!(Row->Flags & (OPT_FLAG_OFFSET | OPT_FLAG_SPEC)));
    if (Row->Flags & OPT_FUNC_ARG)
      assert(Row->Kind == okFunc);
    if (Row->Flags & OPT_HAS_ALT)
      assert(Row->AltNames);
    if (Row->Flags & OPT_HAS_CANON)
      assert(Row->CanonName);
    (void)Row;
  });
}

// Index of the named option in Args (as an option word), or -1 when absent.
// Args has no program name: index 0 is a word like any other.
int LocateOption(int ArgCount, char** Args, const TCmdOption* Table, const char* Name)
{
  for (int I = 0; I < ArgCount; ++I) {
    const char* Cur = Args[I];
    if (Cur[0] != '-' || !Cur[1])
      continue;
    ++Cur;
    const TCmdOption* Row = FindOption(Table, Cur);
    // Finds "-nofoo" under the row "foo" when no row carries the longer name itself.
    if (!Row->Name && Cur[0] == 'n' && Cur[1] == 'o')
      Row = FindOption(Table, Cur + 2);
    // The first half lets a caller look for a name that the table does not contain.
    if ((!Row->Name && std::strcmp(Cur, Name) == 0) || (Row->Name && std::strcmp(Name, Row->Name) == 0))
      return I;
    // Steps over the argument so that a value is not taken for an option. A name without a row is
    // assumed to have one.
    if (!Row->Name || OptionHasArg(Row))
      ++I;
  }
  return -1;
}

// Closes the group being collected: it gets its definition and file name, takes over the context's
// loose dictionaries and joins the list at GroupIndex.
int FinishGroup(TCmdContext* Ctx, TCmdParseState& State, int GroupIndex, const char* Arg)
{
  TCmdGroupList& List = State.GroupLists[GroupIndex];
  TCmdGroup Group = std::move(State.CurGroup);
  // A moved-from group has no defined content, so a fresh one is put in place for the next file.
  State.CurGroup = TCmdGroup();
  Group.Def = List.Def;
  Group.Arg = Arg;
  // The options that no row knew belong to this file.
  Group.CodecOpts = TDictionary(std::exchange(Ctx->CodecOpts, nullptr));
  // As with the codec options, the exchange leaves null behind; otherwise two owners would free
  // one dictionary and options would leak into the next file.
  Group.FormatOpts = TDictionary(std::exchange(Ctx->FormatOpts, nullptr));
  Group.SwsDict = TDictionary(std::exchange(Ctx->SwsDict, nullptr));
  Group.SwrOpts = TDictionary(std::exchange(Ctx->SwrOpts, nullptr));
  List.Groups.push_back(std::move(Group));
  return 0;
}

// Per-file rows wait in the current group until its file name turns up; the others go to the
// global group. The last field keeps a null value apart from an empty one.
void AddGroupOption(TCmdParseState& State, const TCmdOption* Row, const char* Key, const char* Val)
{
  TCmdGroup& Group = (Row->Flags & OPT_PERFILE) ? State.CurGroup : State.GlobalOpts;
  Group.Opts.push_back({Row, Key, Val ? Val : "", Val != nullptr});
}

// Index of the group definition whose separator is Name, or -1.
int MatchGroupSeparator(const TCmdGroupDef* Defs, int Count, const char* Name)
{
  // A definition without a separator cannot match here; its groups are closed by a plain word
  // instead.
  for (int I = 0; I < Count; ++I)
    if (Defs[I].Separator && std::strcmp(Defs[I].Separator, Name) == 0)
      return I;
  return -1;
}

// Library error texts for when libavutil is not there to give them.
struct TErrorRow {
  int Code;
  const char* Text;
};

const TErrorRow FFmpegErrorTexts[] = {
    {AVERROR_BSF_NOT_FOUND, "Bitstream filter not found"},
    {AVERROR_BUG, "Internal bug, should not have happened"},
    {AVERROR_BUG2, "Internal bug, should not have happened"},
    {AVERROR_BUFFER_TOO_SMALL, "Buffer too small"},
    {AVERROR_DECODER_NOT_FOUND, "Decoder not found"},
    {AVERROR_DEMUXER_NOT_FOUND, "Demuxer not found"},
    {AVERROR_ENCODER_NOT_FOUND, "Encoder not found"},
    {AVERROR_EOF, "End of file"},
    {AVERROR_EXIT, "Immediate exit requested"},
    {AVERROR_EXTERNAL, "Generic error in an external library"},
    {AVERROR_FILTER_NOT_FOUND, "Filter not found"},
    {AVERROR_INPUT_CHANGED, "Input changed"},
    {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
    {AVERROR_MUXER_NOT_FOUND, "Muxer not found"},
    {AVERROR_OPTION_NOT_FOUND, "Option not found"},
    {AVERROR_OUTPUT_CHANGED, "Output changed"},
    {AVERROR_PATCHWELCOME, "Not yet implemented in FFmpeg, patches welcome"},
    {AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
    {AVERROR_STREAM_NOT_FOUND, "Stream not found"},
    {AVERROR_UNKNOWN, "Unknown error occurred"},
    {AVERROR_EXPERIMENTAL, "Experimental feature"},
    {AVERROR_HTTP_BAD_REQUEST, "Server returned 400 Bad Request"},
    {AVERROR_HTTP_UNAUTHORIZED, "Server returned 401 Unauthorized (authorization failed)"},
    {AVERROR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
    {AVERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
    {AVERROR_HTTP_TOO_MANY_REQUESTS, "Server returned 429 Too Many Requests"},
    {AVERROR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
    {AVERROR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
};

} // namespace

// Stands in for a name that the table lacks, so that ParseOneOption can treat it like a table row.
// OPT_FUNC_ARG makes it consume the next word as its value.
const TCmdOption PassthroughOption = [] {
  TCmdOption Row;
  Row.Name = "AVOption passthrough";
  Row.Kind = okFunc;
  Row.Flags = OPT_FUNC_ARG;
  Row.Func = OptDefault;
  return Row;
}();

// Frees the list and leaves it ready for reuse. Kind decides whether the values are owned strings,
// so it must describe what the items hold.
void TSpecValueList::Clear()
{
  for (int I = 0; I < Count; ++I) {
    ff::av_free(Items[I].Specifier);
    if (Kind == okString)
      ff::av_free(Items[I].Value.Str);
  }
  if (Items)
    ff::av_free(Items);
  Items = nullptr;
  Count = 0;
}

// Releases what no group has taken over, such as options after the last file name.
TCmdContext::~TCmdContext() { FreeCmdDicts(this); }

void TCmdGroup::FreeDicts()
{
  CodecOpts.Reset();
  FormatOpts.Reset();
  SwsDict.Reset();
  SwrOpts.Reset();
}

// Never returns null: a miss gives the end row, so callers test Row->Name. A leading '/' (value
// from a file) is skipped and a ':' ends the name, so "/b:v" finds the row "b", while "bf" does
// not. The first fitting row wins.
const TCmdOption* FindOption(const TCmdOption* Table, const char* Name)
{
  if (Name[0] == '/')
    ++Name;
  const TCmdOption* Row = Table;
  for (; Row->Name; ++Row) {
    const size_t Len = std::strlen(Row->Name);
    if (std::strncmp(Name, Row->Name, Len) == 0 && (Name[Len] == '\0' || Name[Len] == ':'))
      break;
  }
  return Row;
}

// Joins the names for the help text: "c" with the alternative "codec" becomes "c/-codec". The
// first dash is left to the caller.
std::string OptionNameWithAlternatives(const TCmdOption* Row)
{
  std::string Name = Row->Name ? Row->Name : "";
  if ((Row->Flags & OPT_HAS_ALT) && Row->AltNames)
    for (const char* const* Alt = Row->AltNames; *Alt; ++Alt)
      Name += std::string("/-") + *Alt;
  return Name;
}

// Tells whether the option uses up the next word, which is what keeps the parsers in step with the
// command line.
bool OptionHasArg(const TCmdOption* Row)
{
  if (Row->Kind == okBool)
    return false;
  if (Row->Kind == okFunc)
    return (Row->Flags & OPT_FUNC_ARG) != 0;
  return true;
}

// Value is written on success and left alone otherwise. av_strtod understands unit suffixes, so
// "10k" gives 10000, whereas "10x" leaves a tail and is refused.
int ParseNumberArg(void* Ctx, const char* OptName, const char* Text, TCmdOptionKind Kind, double Min, double Max,
                   double& Value)
{
  char* Tail = nullptr;
  const double D = ff::av_strtod(Text, &Tail);
  // 2^63 itself does not fit a 64-bit integer.
  const bool TooBig = Kind == okInt64 && D >= 9223372036854775808.0;
  // The order matters: converting an out-of-range or NaN double to an integer is undefined. The
  // range test comes before the casts, and since NaN slips through comparisons it is tested just
  // ahead of each cast.
  if (*Tail)
    AVLogFmt(Ctx, AV_LOG_FATAL, "Expected number for %s but found: %s\n", OptName, Text);
  else if (D < Min || D > Max || TooBig)
    AVLogFmt(Ctx, AV_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n", OptName, Text, Min, Max);
  else if (Kind == okInt64 && (std::isnan(D) || static_cast<double>(static_cast<int64_t>(D)) != D))
    AVLogFmt(Ctx, AV_LOG_FATAL, "Expected int64 for %s but found %s\n", OptName, Text);
  else if (Kind == okInt && (std::isnan(D) || static_cast<double>(static_cast<int>(D)) != D))
    AVLogFmt(Ctx, AV_LOG_FATAL, "Expected int for %s but found %s\n", OptName, Text);
  else {
    Value = D;
    return 0;
  }
  return AVERROR(EINVAL);
}

// Stores one value where its row says, or calls the row's function. Name is the word as typed
// without its dash, so it may still carry the '/' prefix and a specifier. Table is needed to look
// up the canonical row.
int WriteOption(void* Ctx, const TCmdOption* Row, const char* Name, const char* Arg, const TCmdOption* Table)
{
  // The target is either a field at an offset inside the context or a fixed address.
  void* Dst = (Row->Flags & OPT_FLAG_OFFSET) ? static_cast<uint8_t*>(Ctx) + Row->Offset : Row->Dst;
  std::string FromFile;
  // "-/name file" takes the value from the file. A bool option has no argument, hence no file name
  // to read.
  if (Name[0] == '/') {
    if (Row->Kind == okBool) {
      AVLogFmt(Ctx, AV_LOG_FATAL, "Requested to load an argument from file for a bool option '%s'\n", Name);
      return AVERROR(EINVAL);
    }
    const TAVText Text = ReadFileToStr(Arg);
    if (!Text) {
      AVLogFmt(Ctx, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n", Name, Arg);
      return AVERROR(EINVAL);
    }
    // The copy is declared outside this block because Arg points into it until the end of the
    // switch. The text is used as read, including a trailing newline.
    FromFile = Text.get();
    Arg = FromFile.c_str();
  }

  TSpecValueList* List = nullptr;
  if (Row->Flags & OPT_FLAG_SPEC) {
    List = static_cast<TSpecValueList*>(Dst);
    // Appends a zeroed slot, so repeated options add up in command line order. The zeroes also let
    // Clear and the string case below free a slot that was never filled.
    const int Ret = GrowArray(List->Items, List->Count, List->Count + 1);
    if (Ret < 0)
      return Ret;
    const char* Colon = std::strchr(Name, ':');
    TSpecValue& Item = List->Items[List->Count - 1];
    // "b:v:0" stores "v:0"; a name without a colon stores an empty specifier.
    Item.Specifier = ff::av_strdup(Colon ? Colon + 1 : "");
    if (!Item.Specifier)
      return AVERROR(ENOMEM);
    List->Kind = Row->Kind; // so that Clear frees what is stored below
    Dst = &Item.Value;
  }

  double Num = 0;
  int Ret = 0;
  switch (Row->Kind) {
  case okString: {
    // The copy is made before the old string is freed, so running out of memory keeps the old
    // value. The target must hold null or memory from FFmpeg's allocator.
    char* Copy = ff::av_strdup(Arg);
    if (!Copy)
      return AVERROR(ENOMEM);
    char*& Str = *static_cast<char**>(Dst);
    ff::av_free(Str);
    Str = Copy;
    break;
  }
  case okBool:
  case okInt:
    // With int bounds the okInt64 check is enough: 3000000000 fails the range and 2.5 fails the
    // whole-number test, so the cast below cannot overflow.
    Ret = ParseNumberArg(Ctx, Name, Arg, okInt64, INT_MIN, INT_MAX, Num);
    if (Ret < 0)
      return Ret;
    *static_cast<int32_t*>(Dst) = static_cast<int32_t>(Num);
    break;
  case okInt64:
    // The largest int64 has no exact double, so the upper bound is 2^63 and ParseNumberArg refuses
    // that one value itself.
    Ret = ParseNumberArg(Ctx, Name, Arg, okInt64, -9223372036854775808.0, 9223372036854775808.0, Num);
    if (Ret < 0)
      return Ret;
    *static_cast<int64_t*>(Dst) = static_cast<int64_t>(Num);
    break;
  case okFloat:
    // Infinite bounds turn nothing away, so just trailing text is an error here.
    Ret = ParseNumberArg(Ctx, Name, Arg, okFloat, -INFINITY, INFINITY, Num);
    if (Ret < 0)
      return Ret;
    *static_cast<float*>(Dst) = static_cast<float>(Num);
    break;
  case okDouble:
    Ret = ParseNumberArg(Ctx, Name, Arg, okDouble, -INFINITY, INFINITY, Num);
    if (Ret < 0)
      return Ret;
    *static_cast<double*>(Dst) = Num;
    break;
  case okTime: {
    int64_t Us = 0;
    // The 1 asks for a duration in microseconds: "1:30" gives 90000000.
    Ret = ff::av_parse_time(&Us, Arg, 1);
    if (Ret < 0) {
      AVLogFmt(Ctx, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", Name, Arg);
      return Ret;
    }
    *static_cast<int64_t*>(Dst) = Us;
    break;
  }
  case okFunc:
    Ret = Row->Func(Ctx, Name, Arg);
    if (Ret < 0) {
      AVLogFmt(Ctx, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", Arg ? Arg : "", Name,
               GetErrorText(Ret).c_str());
      return Ret;
    }
    break;
  }

  // The option has done its work by now; the negative code makes the callers stop, although
  // nothing failed.
  if (Row->Flags & OPT_EXIT)
    return AVERROR_EXIT;
  // An alias records its canonical row, so later lookups see one option whichever name was typed.
  if (List)
    List->Option = (Row->Flags & OPT_HAS_CANON) ? FindOption(Table, Row->CanonName) : Row;
  return 0;
}

// Applies one option and returns how many further words it used, 0 or 1, or a negative error. Arg
// is the next word, or null at the end of the line.
int ParseOneOption(void* Ctx, const char* Name, const char* Arg, const TCmdOption* Table)
{
  const TCmdOption* Row = FindOption(Table, Name);
  // An exact name goes first, so an option whose own name starts with "no" is not read as a
  // negation. For a bool row "foo", "-nofoo" writes 0 and "-foo" writes 1.
  if (!Row->Name && Name[0] == 'n' && Name[1] == 'o') {
    const TCmdOption* Negated = FindOption(Table, Name + 2);
    if (Negated->Name) {
      Row = Negated;
      if (Row->Kind == okBool)
        Arg = "0";
    }
  } else if (Row->Kind == okBool) {
    Arg = "1";
  }
  if (!Row->Name)
    Row = &PassthroughOption;
  if (OptionHasArg(Row) && !Arg) {
    AVLogFmt(Ctx, AV_LOG_ERROR, "Missing argument for option '%s'\n", Name);
    return AVERROR(EINVAL);
  }
  const int Ret = WriteOption(Ctx, Row, Name, Arg, Table);
  if (Ret < 0)
    return Ret;
  return OptionHasArg(Row) ? 1 : 0;
}

// Applies options from left to right as they are met, without grouping. Plain words go to OnArg,
// and without a handler they are errors. A failure leaves the earlier options applied.
int ParseArgs(void* Ctx, int ArgCount, char** Args, const TCmdOption* Table, TCmdArgHandler OnArg)
{
  CheckTable(Table);
  bool HandleOptions = true;
  int I = 0;
  while (I < ArgCount) {
    const char* Word = Args[I++];
    // A lone "-" is a plain word. After "--" this holds for all the remaining words.
    if (HandleOptions && Word[0] == '-' && Word[1]) {
      if (Word[1] == '-' && !Word[2]) {
        HandleOptions = false;
        continue;
      }
      const int Ret = ParseOneOption(Ctx, Word + 1, I < ArgCount ? Args[I] : nullptr, Table);
      if (Ret < 0)
        return Ret;
      I += Ret;
    } else if (OnArg) {
      const int Ret = OnArg(Ctx, Word);
      if (Ret < 0)
        return Ret;
    } else {
      AVLogFmt(Ctx, AV_LOG_ERROR, "Invalid option '%s' found\n", Word);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Sorts the words into State without writing table options yet; ParseOptGroup does that later.
// Names unknown to the table do reach the context's dictionaries at once. State keeps pointers to
// the rows and group definitions, so both must outlive it, and GroupDefs[0] must exist because
// plain words belong to it.
int SplitCommandLine(void* Ctx, TCmdParseState& State, int ArgCount, char** Args, const TCmdOption* Table,
                     const TCmdGroupDef* GroupDefs, int GroupDefCount)
{
  static const TCmdGroupDef GlobalGroup = {"global", nullptr, 0};
  TCmdContext* Cmd = CmdContextOf(Ctx);
  CheckTable(Table);
  State = TCmdParseState();
  State.GlobalOpts.Def = &GlobalGroup;
  // GroupLists follows the order of GroupDefs, so an index into one is valid for the other.
  for (int I = 0; I < GroupDefCount; ++I)
    State.GroupLists.push_back({&GroupDefs[I], {}});
  AVLogText(Ctx, AV_LOG_DEBUG, "Splitting the commandline.\n");

  int Index = 0;
  int AfterDashDash = -1; // index of the word right after "--"
  while (Index < ArgCount) {
    const char* Word = Args[Index++];
    AVLogFmt(Ctx, AV_LOG_DEBUG, "Reading option '%s' ...", Word);
    // Here "--" covers just the next word. In {"--", "-x.mp4"} it sets AfterDashDash to 1; reading
    // the second word moves Index to 2, and 1 == 2 - 1 makes "-x.mp4" a file name.
    if (Word[0] == '-' && Word[1] == '-' && !Word[2]) {
      AfterDashDash = Index;
      continue;
    }
    // A plain word closes a group of the first definition (an output).
    if (Word[0] != '-' || !Word[1] || AfterDashDash == Index - 1) {
      FinishGroup(Cmd, State, 0, Word);
      AVLogFmt(Ctx, AV_LOG_DEBUG, " matched as %s.\n", GroupDefs[0].Name);
      continue;
    }
    const char* Name = Word + 1;

    // Separators are tested before the table, since the word after one closes a group rather than
    // setting an option.
    const int Sep = MatchGroupSeparator(GroupDefs, GroupDefCount, Name);
    if (Sep >= 0) {
      const char* Arg = Index < ArgCount ? Args[Index++] : nullptr;
      if (!Arg) {
        AVLogFmt(Ctx, AV_LOG_ERROR, "Missing argument for option '%s'\n", Name);
        return AVERROR(EINVAL);
      }
      FinishGroup(Cmd, State, Sep, Arg);
      AVLogFmt(Ctx, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", GroupDefs[Sep].Name, Arg);
      continue;
    }

    const TCmdOption* Row = FindOption(Table, Name);
    if (Row->Name) {
      const char* Arg;
      // The argument of such an option is optional, so a missing one is stored as null instead of
      // ending the parse.
      if (Row->Flags & OPT_EXIT) {
        Arg = Index < ArgCount ? Args[Index++] : nullptr;
      } else if (OptionHasArg(Row)) {
        Arg = Index < ArgCount ? Args[Index++] : nullptr;
        if (!Arg) {
          AVLogFmt(Ctx, AV_LOG_ERROR, "Missing argument for option '%s'\n", Name);
          return AVERROR(EINVAL);
        }
      } else {
        Arg = "1";
      }
      AddGroupOption(State, Row, Name, Arg);
      AVLogFmt(Ctx, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", Row->Name,
               Row->Help ? Row->Help : "", Arg ? Arg : "");
      continue;
    }

    // The next word is offered as the value but consumed only if a library class accepts the name.
    // "Not found" falls through to the "no" form; other errors end the split.
    if (Index < ArgCount) {
      const int Ret = OptDefault(Ctx, Name, Args[Index]);
      if (Ret >= 0) {
        AVLogFmt(Ctx, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", Name, Args[Index]);
        ++Index;
        continue;
      }
      if (Ret != AVERROR_OPTION_NOT_FOUND) {
        AVLogFmt(Ctx, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", Name, Args[Index]);
        return Ret;
      }
    }

    if (Name[0] == 'n' && Name[1] == 'o') {
      const TCmdOption* Negated = FindOption(Table, Name + 2);
      // Negation is limited to bool rows, because "0" would mean nothing as a general argument.
      if (Negated->Name && Negated->Kind == okBool) {
        AddGroupOption(State, Negated, Name, "0");
        AVLogFmt(Ctx, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", Negated->Name,
                 Negated->Help ? Negated->Help : "");
        continue;
      }
    }

    AVLogFmt(Ctx, AV_LOG_ERROR, "Unrecognized option '%s'\n", Name);
    return AVERROR_OPTION_NOT_FOUND;
  }

  // Options after the last file name have no group to join, which earns a warning and not an
  // error.
  if (!State.CurGroup.Opts.empty() || Cmd->CodecOpts || Cmd->FormatOpts)
    AVLogText(Ctx, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
  AVLogText(Ctx, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
  return 0;
}

// Writes the collected options of one group in their typed order, so a later value replaces an
// earlier one. The group must come from SplitCommandLine, which sets its Def. An option marked
// OPT_EXIT ends the loop with AVERROR_EXIT.
int ParseOptGroup(void* Ctx, TCmdGroup& Group, const TCmdOption* Table)
{
  AVLogFmt(Ctx, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", Group.Def->Name, Group.Arg.c_str());
  for (const TCmdOptionValue& O : Group.Opts) {
    // A definition with flags 0, such as the global one, takes any option. Otherwise the row must
    // share at least one bit with it: an output-only option in an input group is refused.
    if (Group.Def->Flags && !(Group.Def->Flags & O.Opt->Flags)) {
      AVLogFmt(Ctx, AV_LOG_ERROR,
               "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
               "output file or vice versa. Move this option before the file it belongs to.\n",
               O.Key.c_str(), O.Opt->Help ? O.Opt->Help : "", Group.Def->Name, Group.Arg.c_str());
      return AVERROR(EINVAL);
    }
    AVLogFmt(Ctx, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", O.Key.c_str(),
             O.Opt->Help ? O.Opt->Help : "", O.Val.c_str());
    const int Ret = WriteOption(Ctx, O.Opt, O.Key.c_str(), O.HasVal ? O.Val.c_str() : nullptr, Table);
    if (Ret < 0)
      return Ret;
  }
  AVLogText(Ctx, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

// Ends a two-step parse: the groups go with State, and what no group took over is freed from the
// context.
void UninitCmdParse(void* Ctx, TCmdParseState& State)
{
  State = TCmdParseState();
  FreeCmdDicts(Ctx);
}

void FreeCmdDicts(void* Ctx)
{
  TCmdContext* Cmd = CmdContextOf(Ctx);
  DictFree(Cmd->SwsDict);
  DictFree(Cmd->SwrOpts);
  DictFree(Cmd->FormatOpts);
  DictFree(Cmd->CodecOpts);
  // The number was worked out from the scaler options just freed, so GetSwsFlags must not go on
  // returning it.
  Cmd->SwsFlags = 0;
}

namespace {
// Atomic, so that setting the opener on one thread does not race with reading it on another.
std::atomic<TReportOpener> GReportOpener{nullptr};
}

void SetReportOpener(TReportOpener Opener) { GReportOpener = Opener; }

// Handles the logging options ahead of the real parse, so that the parse's own messages already
// follow them.
void PrescanLogOptions(void* Ctx, int ArgCount, char** Args, const TCmdOption* Table)
{
  CheckTable(Table);
  int Index = LocateOption(ArgCount, Args, Table, "loglevel");
  if (Index < 0)
    Index = LocateOption(ArgCount, Args, Table, "v");
  if (Index >= 0 && Index + 1 < ArgCount) {
    // The table's own row applies it, as the parse would later.
    const TCmdOption* Row = FindOption(Table, Args[Index] + 1);
    // The result is ignored here, because the real parse meets the same word again.
    if (Row->Name && Row->Kind == okFunc && Row->Func)
      Row->Func(Ctx, Row->Name, Args[Index + 1]);
  }

  const std::optional<std::string> Env = GetEnvUtf8("FFREPORT");
  // One copy serves both the test and the call, so a change in between cannot turn it null.
  const TReportOpener Opener = GReportOpener;
  // Either the variable or the option opens the report; with the option alone the opener gets null
  // settings.
  if (Opener && (Env || LocateOption(ArgCount, Args, Table, "report") >= 0))
    Opener(Env ? Env->c_str() : nullptr, ArgCount, Args);
}

// Finds the FFmpeg layer that knows the option and keeps its text in that layer's dictionary.
// Codec and format classes may both take one name; the scaler is asked if neither did, and the
// resampler last. Value must not be null. It also serves as the handler of PassthroughOption.
int OptDefault(void* Ctx, const char* Name, const char* Value)
{
  assert(Ctx);
  TCmdContext* Cmd = CmdContextOf(Ctx);
  if (std::strcmp(Name, "debug") == 0 || std::strcmp(Name, "fdebug") == 0)
    LogWorker().SetLogLevel(llDebug);

  char Key[128];
  // The codec lookup uses the name up to its specifier, cut to 127 characters. The dictionary
  // keeps the full name, because FilterCodecOptions needs the specifier later.
  const size_t KeyLen = std::min(std::strcspn(Name, ":"), sizeof Key - 1);
  std::memcpy(Key, Name, KeyLen);
  Key[KeyLen] = '\0';

  const AVClass* CodecClass = ff::avcodec_get_class();
  const AVClass* FormatClass = ff::avformat_get_class();
  const AVClass* CustomClass = GetCustomFormatClass();
  const AVClass* SwsClass = ff::sws_get_class();
  const AVClass* SwrClass = ff::swr_get_class();
  constexpr int Search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

  bool Consumed = false;
  const AVOption* O = FindClassOption(&CodecClass, Key, Search);
  // Accepts a media prefix: "ab" is found as "b" but stored as "ab", and FilterCodecOptions strips
  // it for an audio stream.
  if (!O && (Name[0] == 'a' || Name[0] == 's' || Name[0] == 'v'))
    O = FindClassOption(&CodecClass, Name + 1, AV_OPT_SEARCH_FAKE_OBJ);
  if (O) {
    DictSetOption(&Cmd->CodecOpts, O, Name, Value);
    Consumed = true;
  }
  O = FindClassOption(&FormatClass, Name, Search);
  if (!O && CustomClass)
    O = FindClassOption(&CustomClass, Name, Search);
  if (O) {
    if (Consumed)
      AVLogFmt(Ctx, AV_LOG_VERBOSE, "Routing option '%s' to both codec and muxer layer\n", Name);
    DictSetOption(&Cmd->FormatOpts, O, Name, Value);
    Consumed = true;
  }
  if (!Consumed && (O = FindClassOption(&SwsClass, Name, Search))) {
    static const char* const Refused[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
    // These names exist in the scaler's class, so without this test they would be accepted like
    // its other options.
    for (const char* R : Refused)
      if (std::strcmp(Name, R) == 0) {
        AVLogText(Ctx, AV_LOG_ERROR,
                  "Directly using swscale dimensions/format options is not supported, please use the -s or "
                  "-pix_fmt options\n");
        return AVERROR(EINVAL);
      }
    DictSetOption(&Cmd->SwsDict, O, Name, Value);
    // The number is cached now because FinishGroup soon moves the dictionary out of the context.
    // Text that does not evaluate is logged, yet the option still counts as handled.
    if (std::strcmp(Name, "sws_flags") == 0) {
      int Flags = 0;
      if (EvalSwsFlags(O, Value, &Flags) < 0)
        AVLogText(Ctx, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
      else
        Cmd->SwsFlags = Flags;
    }
    Consumed = true;
  }
  if (!Consumed && (O = FindClassOption(&SwrClass, Name, Search))) {
    DictSetOption(&Cmd->SwrOpts, O, Name, Value);
    Consumed = true;
  }
  if (Consumed)
    return 0;
  AVLogFmt(Ctx, AV_LOG_ERROR, "Option '%s' not found\n", Name);
  return AVERROR_OPTION_NOT_FOUND;
}

// Returns the cached flags, else those evaluated from the context's dictionary, else bicubic. A
// negative result is an error code, so callers must check the sign. A cached 0 counts as not yet
// known.
int GetSwsFlags(void* Ctx)
{
  TCmdContext* Cmd = CmdContextOf(Ctx);
  if (Cmd->SwsFlags > 0)
    return Cmd->SwsFlags;
  const AVDictionaryEntry* E = Cmd->SwsDict ? ff::av_dict_get(Cmd->SwsDict, "sws_flags", nullptr, 0) : nullptr;
  if (!E)
    return SWS_BICUBIC;
  const AVClass* SwsClass = ff::sws_get_class();
  const AVOption* O = ff::av_opt_find(&SwsClass, "sws_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  int Flags = 0;
  const int Ret = O ? EvalSwsFlags(O, E->value, &Flags) : AVERROR_OPTION_NOT_FOUND;
  if (Ret < 0) {
    AVLogText(Ctx, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    return Ret;
  }
  Cmd->SwsFlags = Flags;
  return Flags;
}

// Lists the rows that have all the required flags and none of the rejected ones. The header waits
// for the first such row, so an empty section has no title.
void ShowOptionsHelp(const TCmdOption* Table, const char* Header, uint32_t RequiredFlags, uint32_t RejectedFlags)
{
  bool First = true;
  ForEachRow(Table, [&](const TCmdOption* Row) {
    if ((Row->Flags & RequiredFlags) != RequiredFlags || (Row->Flags & RejectedFlags))
      return;
    if (First) {
      AVLogFmt(nullptr, AV_LOG_INFO, "%s\n", Header);
      First = false;
    }
    std::string Name = OptionNameWithAlternatives(Row);
    if (Row->Flags & OPT_FLAG_PERSTREAM)
      Name += "[:<stream_spec>]";
    else if (Row->Flags & OPT_FLAG_SPEC)
      Name += "[:<spec>]";
    if (Row->ArgName)
      Name += std::string(" <") + Row->ArgName + ">";
    // Keeps very long names to 127 characters; shorter ones are padded to 17 by the format below.
    Name.resize(std::min<size_t>(Name.size(), 127));
    AVLogFmt(nullptr, AV_LOG_INFO, "-%-17s  %s\n", Name.c_str(), Row->Help ? Row->Help : "");
  });
  AVLogText(nullptr, AV_LOG_INFO, "\n");
}

// Prints a class and then, depth first, its child classes. A class without options of its own is
// still searched for children.
void ShowClassHelp(const AVClass* Class, int Flags)
{
  if (!Class)
    return;
  if (Class->option) {
    // The address of the class pointer passes for an object, since FFmpeg expects an object to
    // begin with that pointer.
    ff::av_opt_show2(&Class, nullptr, Flags, 0);
    AVLogText(nullptr, AV_LOG_INFO, "\n");
  }
  void* Iter = nullptr;
  while (const AVClass* Child = ff::av_opt_child_class_iterate(Class, &Iter))
    ShowClassHelp(Child, Flags);
}

// Grows an array to NewCount zeroed-at-birth elements and never shrinks it. Items and Count change
// together on success, so after an error the old array is still valid. ElementSize must not be 0.
int GrowArray(void*& Items, size_t ElementSize, int& Count, int NewCount)
{
  // Keeps the byte size below INT_MAX: with 24-byte elements 89478485 is the first count refused.
  // A negative count becomes huge as size_t and is refused too.
  if (static_cast<size_t>(NewCount) >= static_cast<size_t>(INT_MAX) / ElementSize) {
    AVLogText(nullptr, AV_LOG_ERROR, "Array too big.\n");
    return AVERROR(ERANGE);
  }
  if (Count >= NewCount)
    return 0;
  void* Grown = ff::av_realloc_array(Items, NewCount, ElementSize);
  if (!Grown)
    return AVERROR(ENOMEM);
  // Reallocation leaves the new tail undefined, while callers rely on null pointers there.
  std::memset(static_cast<uint8_t*>(Grown) + static_cast<size_t>(Count) * ElementSize, 0,
              static_cast<size_t>(NewCount - Count) * ElementSize);
  Items = Grown;
  Count = NewCount;
  return 0;
}

// Asks libavutil first, then the table above, then the C library, and finally falls back to the
// bare number, so the text is never empty for an unknown code.
std::string GetErrorText(int Code)
{
  if (Code != -1 && ff::av_strerror) {
    char Buf[129] = {};
    if (ff::av_strerror(Code, Buf, sizeof Buf) == 0)
      return Utf8ToAnsiStr(Buf);
  }
  for (const TErrorRow& Row : FFmpegErrorTexts)
    if (Row.Code == Code)
      return Row.Text;
  // Negative C error numbers; -1 stays the engine's generic failure.
  if (Code < -1 && Code > -4096) {
    char Buf[256];
    // This is the GNU form, which may return a fixed string and leave Buf untouched, so the
    // returned pointer is the one to read.
    const char* Text = strerror_r(-Code, Buf, sizeof Buf);
    if (Text && std::strncmp(Text, "Unknown error", 13) != 0)
      return Text;
  }
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "Error number %d occurred", Code);
  return Buf;
}

std::string GetErrorTextPrefix(const std::string& Prefix, int Code)
{
  return Prefix.empty() ? GetErrorText(Code) : Prefix + ": " + GetErrorText(Code);
}

// Converts the prefix first, so that both halves of the message share one encoding.
std::string GetErrorTextUtf8Prefix(const char* Prefix, int Code)
{
  return GetErrorTextPrefix(Utf8ToAnsiStr(Prefix), Code);
}

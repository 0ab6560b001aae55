// Routines of the command-line side of the engine: stream specifiers, the
// per-stream filtering of codec options, preset and option files, array
// growth, the display rotation of a stream, and the option machinery that
// every component parsing an argument string stands on.
#pragma once

#include "Classes.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "FFUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// avformat_match_stream_specifier: 1 match, 0 no match; a negative result is
// logged as an invalid specifier and returned.
int CheckStreamSpecifier(AVFormatContext* S, AVStream* St, const char* Spec);

// The entries of Opts that apply to this stream's codec, in a new dictionary
// (Result; the caller frees it). Encoding options for an output context,
// decoding options otherwise; Codec null: the one registered for CodecId.
// 0, or a negative code with Result null.
int FilterCodecOptions(const AVDictionary* Opts, AVCodecID CodecId, AVFormatContext* S, AVStream* St,
                       const AVCodec* Codec, AVDictionary** Result);

// One filtered dictionary per stream, in an array of the stream count (null
// for a context without streams). The caller frees every dictionary and the
// array. 0, or a negative code with nothing left allocated.
int SetupFindStreamInfoOpts(AVFormatContext* S, const AVDictionary* CodecOpts, AVDictionary*** Result);

// Opens a preset file for reading. IsPath: PresetName is the file itself.
// Otherwise "<base>/<name>.ffpreset", then "<base>/<codec>-<name>.ffpreset",
// in the bases $FFMPEG_DATADIR, $HOME/.ffmpeg and the program folder's
// "ffpresets". Path receives the name of the file that opened.
std::FILE* OpenPresetFile(std::string& Path, const std::string& PresetName, bool IsPath, const char* CodecName);

// The whole resource as a zero-terminated text; null when it cannot be opened
// (logged) or read.
TAVText ReadFileToStr(const char* Url);

// Appends a new zero-filled element of ElementSize bytes to the pointer array
// at ArrayPtr (a T***) holding Count elements. Null when out of memory.
void* AllocArrayElem(void* ArrayPtr, size_t ElementSize, int* Count);

// Clockwise display rotation in degrees, in [0, 360); 0 without a matrix.
double GetRotation(const int32_t* DisplayMatrix);
// The rotation of the stream's display matrix (coded side data).
double GetStreamRotation(const AVStream* St);

// The supported pixel formats, frame rates, sample rates, sample formats or
// channel layouts of a codec; every reader of such lists goes through here.
int CodecSupportedConfig(const AVCodec* Codec, AVCodecConfig Config, const void** List, int* Count);

// ---------------------------------------------------------------------------
// Option machinery: option tables in the command-line tool's option language,
// flat and grouped parsing, routing of unknown options to the libraries'
// option dictionaries, help listings and error texts.

enum TCmdOptionKind : int32_t { okFunc, okBool, okString, okInt, okInt64, okFloat, okDouble, okTime };

// Row flags.
inline constexpr uint32_t OPT_FUNC_ARG = 1u << 0;  // an okFunc handler takes an argument
inline constexpr uint32_t OPT_EXIT = 1u << 1;      // optional argument; the parse ends after it
inline constexpr uint32_t OPT_EXPERT = 1u << 2;
inline constexpr uint32_t OPT_VIDEO = 1u << 3;
inline constexpr uint32_t OPT_AUDIO = 1u << 4;
inline constexpr uint32_t OPT_SUBTITLE = 1u << 5;
inline constexpr uint32_t OPT_DATA = 1u << 6;
inline constexpr uint32_t OPT_PERFILE = 1u << 7;   // belongs to the input or output that follows
inline constexpr uint32_t OPT_FLAG_OFFSET = 1u << 8; // Target is an offset into the option context
inline constexpr uint32_t OPT_FLAG_SPEC = 1u << 9;   // ":spec" suffix; Target is a TSpecValueList
inline constexpr uint32_t OPT_FLAG_PERSTREAM = 1u << 10;
inline constexpr uint32_t OPT_INPUT = 1u << 11;
inline constexpr uint32_t OPT_OUTPUT = 1u << 12;
inline constexpr uint32_t OPT_HAS_ALT = 1u << 13;
inline constexpr uint32_t OPT_HAS_CANON = 1u << 14;
inline constexpr uint32_t OPT_DECODER = 1u << 15;

using TCmdOptionHandler = int (*)(void* Ctx, const char* Opt, const char* Arg);
using TCmdArgHandler = int (*)(void* Ctx, const char* Arg);

struct TCmdOption {
  const char* Name = nullptr; // without the leading "-"; null ends a table
  TCmdOptionKind Kind = okFunc;
  uint32_t Flags = 0;
  // One of the three, by Kind and Flags.
  TCmdOptionHandler Func = nullptr;
  size_t Offset = 0;
  void* Dst = nullptr;
  const char* Help = nullptr;
  const char* ArgName = nullptr;
  const char* CanonName = nullptr;
  // With OPT_HAS_ALT: the names of the rows that stand for this one, ended
  // by a null entry.
  const char* const* AltNames = nullptr;
};

// "-name" of help and messages without the leading dash: the row's name
// followed by "/-alt" for each alternative name.
std::string OptionNameWithAlternatives(const TCmdOption* Row);

union TSpecValueUnion {
  char* Str;
  int32_t I;
  int64_t I64;
  float F;
  double D;
};

struct TSpecValue {
  char* Specifier; // the part after the colon, or ""
  TSpecValueUnion Value;
};

// The values of one per-stream (or ":spec") option, in the order given.
struct TSpecValueList {
  TSpecValue* Items = nullptr;
  int Count = 0;
  const TCmdOption* Option = nullptr;
  TCmdOptionKind Kind = okFunc;

  TSpecValueList() = default;
  TSpecValueList(const TSpecValueList&) = delete;
  TSpecValueList& operator=(const TSpecValueList&) = delete;
  ~TSpecValueList() { Clear(); }
  void Clear();
};

// The owner's help routine, called by the help option without a topic or
// with a topic the common options don't know.
using TShowHelpRoutine = void (*)(TObject* Owner, const char* Topic, const char* Param);

// Head of every object that parses options: the engine log class first, the
// owner second, so that the library's logger names the owner.
struct TCmdContext {
  const AVClass* LogClass = GetEngineLogClass();
  TObject* Owner = nullptr;
  AVDictionary* SwsDict = nullptr;
  AVDictionary* SwrOpts = nullptr;
  AVDictionary* FormatOpts = nullptr;
  AVDictionary* CodecOpts = nullptr;
  int SwsFlags = 0;
  TShowHelpRoutine ShowHelp = nullptr;

  TCmdContext() = default;
  explicit TCmdContext(TObject* AOwner) : Owner(AOwner) {}
  TCmdContext(const TCmdContext&) = delete;
  TCmdContext& operator=(const TCmdContext&) = delete;
  ~TCmdContext();
};
static_assert(std::is_standard_layout_v<TCmdContext>);
static_assert(offsetof(TCmdContext, Owner) == offsetof(TEngineLogContext, Owner));

// Aborts a parse or a transcoding step whose reason was already logged.
class FFmpegException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TCmdGroupDef {
  const char* Name;
  const char* Separator; // the option that closes a group; null: a plain word
  uint32_t Flags;        // OPT_INPUT or OPT_OUTPUT that every option must carry; 0: any
};

struct TCmdOptionValue {
  const TCmdOption* Opt;
  std::string Key; // the name as written, with any specifier
  std::string Val;
  bool HasVal;     // false for an exit option given as the last word
};

// One input or output with its options; owns its dictionaries.
struct TCmdGroup {
  const TCmdGroupDef* Def = nullptr;
  std::string Arg;
  std::vector<TCmdOptionValue> Opts;
  TDictionary CodecOpts;
  TDictionary FormatOpts;
  TDictionary SwsDict;
  TDictionary SwrOpts;

  void FreeDicts();
};

struct TCmdGroupList {
  const TCmdGroupDef* Def = nullptr;
  std::vector<TCmdGroup> Groups;
};

struct TCmdParseState {
  TCmdGroup GlobalOpts;
  std::vector<TCmdGroupList> GroupLists;
  TCmdGroup CurGroup;
};

// The catch-all row for names that no row knows.
extern const TCmdOption PassthroughOption;

const TCmdOption* FindOption(const TCmdOption* Table, const char* Name);
bool OptionHasArg(const TCmdOption* Row);

// Flat parsing (decoder, player): 0 or a negative code.
int ParseArgs(void* Ctx, int ArgCount, char** Args, const TCmdOption* Table, TCmdArgHandler OnArg);
// The number of arguments used (0 or 1), or a negative code.
int ParseOneOption(void* Ctx, const char* Name, const char* Arg, const TCmdOption* Table);
int WriteOption(void* Ctx, const TCmdOption* Row, const char* Name, const char* Arg, const TCmdOption* Table);
int ParseNumberArg(void* Ctx, const char* OptName, const char* Text, TCmdOptionKind Kind, double Min, double Max,
                   double& Value);

// Grouped parsing (transcoder).
int SplitCommandLine(void* Ctx, TCmdParseState& State, int ArgCount, char** Args, const TCmdOption* Table,
                     const TCmdGroupDef* GroupDefs, int GroupDefCount);
int ParseOptGroup(void* Ctx, TCmdGroup& Group, const TCmdOption* Table);
void UninitCmdParse(void* Ctx, TCmdParseState& State);
void FreeCmdDicts(void* Ctx);

// Applies the log-level option (through the table's own row) and opens the
// report before any parsing.
void PrescanLogOptions(void* Ctx, int ArgCount, char** Args, const TCmdOption* Table);
// How the prescan opens the report and writes the command line into it
// (Settings: FFREPORT's value or null). The common options register theirs;
// without one the prescan opens no report.
using TReportOpener = void (*)(const char* Settings, int ArgCount, char** Args);
void SetReportOpener(TReportOpener Opener);

int OptDefault(void* Ctx, const char* Name, const char* Value);
int GetSwsFlags(void* Ctx);

void ShowOptionsHelp(const TCmdOption* Table, const char* Header, uint32_t RequiredFlags, uint32_t RejectedFlags);
void ShowClassHelp(const AVClass* Class, int Flags);

// Grows Items (av_realloc'd) to NewCount elements, zeroing the new ones.
// "Array too big." and AVERROR(ERANGE) past INT_MAX bytes; AVERROR(ENOMEM)
// leaves Items and Count as they were.
int GrowArray(void*& Items, size_t ElementSize, int& Count, int NewCount);
template <class T> int GrowArray(T*& Items, int& Count, int NewCount)
{
  static_assert(std::is_trivially_copyable_v<T>);
  void* P = Items;
  const int Ret = GrowArray(P, sizeof(T), Count, NewCount);
  Items = static_cast<T*>(P);
  return Ret;
}

std::string GetErrorText(int Code);
std::string GetErrorTextPrefix(const std::string& Prefix, int Code);
std::string GetErrorTextUtf8Prefix(const char* Prefix, int Code);

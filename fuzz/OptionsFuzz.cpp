// The option layer on any argument string, against the real tables: the
// grouped parse the transcoder stands on (common options, inputs after "-i",
// outputs as plain words) and the decoder's own option string. Errors and
// FFmpegException are expected outcomes; anything else escaping is a fault.
#include "CmdUtils.h"
#include "FFDecode.h"
#include "FFLoad.h"
#include "FuzzSupport.h"
#include "MyUtils.h"
#include "OptCommon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The catalogue options print fixed texts of up to megabytes (hundreds of
// milliseconds each) and "sources"/"sinks" talk to devices; the help option
// is kept for the topics that take a name, the only part of it that parses
// anything. The unit tests cover the rest of them.
bool ShowsCatalogue(const std::vector<std::string>& Args)
{
  static const char* const Listings[] = {"version", "formats", "muxers",   "demuxers", "devices",     "codecs",
                                         "decoders", "encoders", "bsfs",   "protocols", "filters",    "pix_fmts",
                                         "layouts",  "sample_fmts", "dispositions", "colors", "sources", "sinks"};
  static const char* const Helps[] = {"h", "?", "help", "-help"};
  static const char* const NamedTopics[] = {"decoder", "encoder", "demuxer", "muxer", "protocol", "filter", "bsf"};
  auto In = [](const auto& Set, const std::string& Name) {
    for (const char* S : Set)
      if (Name == S)
        return true;
    return false;
  };
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A.size() < 2 || A[0] != '-')
      continue;
    std::string Name = A.substr(A[1] == '/' ? 2 : 1);
    Name.resize(std::min(Name.find(':'), Name.size()));
    if (In(Listings, Name))
      return true;
    if (!In(Helps, Name))
      continue;
    if (I + 1 == Args.size())
      return true;
    const std::string& Topic = Args[I + 1];
    const size_t Eq = Topic.find('=');
    if (Eq == std::string::npos || Eq + 1 == Topic.size() || !In(NamedTopics, Topic.substr(0, Eq)))
      return true;
  }
  return false;
}

const TCmdGroupDef Groups[] = {{"output url", nullptr, OPT_OUTPUT}, {"input url", "i", OPT_INPUT}};

const std::vector<TCmdOption>& CommonTable()
{
  static const std::vector<TCmdOption> Table = [] {
    std::vector<TCmdOption> T;
    InitCommonOptions(T);
    T.push_back(TCmdOption()); // end row
    return T;
  }();
  return Table;
}

int ParseGrouped(void* /*Owner*/, int ArgCount, char** Args)
{
  TCmdContext Ctx;
  TCmdParseState State;
  const TCmdOption* Table = CommonTable().data();
  int Ret = 0;
  try {
    PrescanLogOptions(&Ctx, ArgCount, Args, Table);
    Ret = SplitCommandLine(&Ctx, State, ArgCount, Args, Table, Groups, 2);
    if (Ret >= 0)
      Ret = ParseOptGroup(&Ctx, State.GlobalOpts, Table);
    for (TCmdGroupList& List : State.GroupLists)
      for (TCmdGroup& Group : List.Groups)
        if (Ret >= 0)
          Ret = ParseOptGroup(&Ctx, Group, Table);
  } catch (const FFmpegException&) {
    Ret = -1;
  }
  UninitCmdParse(&Ctx, State);
  return Ret;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  unsetenv("FFREPORT");
  FuzzQuietLog();
  FuzzLoadLibraries(DecoderLibs);
  FuzzResetProcessState();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  FuzzEnterScratchFolder();
  const std::string Text = FuzzText(Data, Size);
  if (FuzzReachesOutside(Text))
    return -1; // not added to the corpus
  TArgvBlock Block;
  std::vector<std::string> Args;
  RunWithCommandLine(
      Text, Block,
      [](void* Owner, int ArgCount, char** Argv) {
        static_cast<std::vector<std::string>*>(Owner)->assign(Argv, Argv + ArgCount);
        return 0;
      },
      &Args);
  if (ShowsCatalogue(Args))
    return -1;

  RunWithCommandLine(Text, Block, ParseGrouped, nullptr);
  FuzzResetProcessState();

  {
    TZAVidivir Decoder;
    Decoder.ParseOptions(Text);
    Decoder.ParseOptions(Text); // a second parse starts from what the first left
  }
  FuzzResetProcessState();
  return 0;
}

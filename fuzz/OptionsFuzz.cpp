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
  FuzzStartUp(DecoderLibs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  FuzzEnterScratchFolder();
  const std::string Text = FuzzText(Data, Size);
  if (FuzzReachesOutside(Text))
    return -1; // not added to the corpus
  if (FuzzShowsCatalogue(FuzzSplit(Text)))
    return -1;

  TArgvBlock Block;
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

// Inputs the fuzz targets (fuzz/) found faults with, kept as regular cases.
#include "CmdUtils.h"
#include "FFApi.h"
#include "LogCollector.h"
#include "MyUtils.h"
#include "OptCommon.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class FuzzRegression : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    InitCommonOptions(Table);
    Table.push_back(TCmdOption()); // end row
  }

  TLogCollector Log;
  TLogCapture Capture{Log, llDebug};
  std::vector<TCmdOption> Table;
};

// What the option fuzz target does with an argument string: the flat parse
// and the grouped one, against the common options.
void ParseBothWays(const std::string& Text, const TCmdOption* Table)
{
  TArgvBlock Block;
  RunWithCommandLine(
      Text, Block,
      [Table](void*, int ArgCount, char** Args) {
        TCmdContext Flat;
        ParseArgs(&Flat, ArgCount, Args, Table, nullptr);
        const TCmdGroupDef Groups[] = {{"output url", nullptr, OPT_OUTPUT}, {"input url", "i", OPT_INPUT}};
        TCmdContext Grouped;
        TCmdParseState State;
        if (SplitCommandLine(&Grouped, State, ArgCount, Args, Table, Groups, 2) >= 0)
          ParseOptGroup(&Grouped, State.GlobalOpts, Table);
        UninitCmdParse(&Grouped, State);
        return 0;
      },
      nullptr);
}

} // namespace

// A scaler flag value that does not evaluate used to be evaluated on a bare
// class pointer, and the logger of the failure read the scaler's parent log
// context from past that pointer (a stack overflow).
TEST_F(FuzzRegression, BadScalerFlagsAreReportedNotReadPastTheirObject)
{
  const char* const Inputs[] = {
      "-v rglobal_header -sws_flags bicubig\x01g",
      "-sws_flags bicubig",
      "-sws_flags +nosuchflag",
  };
  for (const char* Text : Inputs) {
    SCOPED_TRACE(Text);
    ParseBothWays(Text, Table.data());
    EXPECT_TRUE(Log.Contains("av_opt_eval_flags() failed"));
  }

  TCmdContext Cmd;
  ASSERT_EQ(ff::av_dict_set(&Cmd.SwsDict, "sws_flags", "bicubig", 0), 0);
  EXPECT_LT(GetSwsFlags(&Cmd), 0);
  ff::av_dict_free(&Cmd.SwsDict);
  ASSERT_EQ(ff::av_dict_set(&Cmd.SwsDict, "sws_flags", "lanczos", 0), 0);
  EXPECT_EQ(GetSwsFlags(&Cmd), SWS_LANCZOS);
}

/*
 * Tests the option table that every TFFmpeg task carries and the parsers that read it. Some tests
 * inspect the rows themselves, some store single options into a FileOptions, and others run the
 * split or the whole parse of an argument list. Log output is captured where the message is part
 * of the expected result. A FileOptions is prepared with InitFileOptions for its task before
 * anything is stored in it.
 */
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "OptCommon.h"
#include "TaskOptions.h"
#include "TestLibraries.h"
#include "TranscoderOptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace {

class TranscoderOptionTable : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  // The task's whole parse of an argument list.
  int Parse(TFFmpeg& Task, std::vector<std::string> Args)
  {
    // The parser wants writable char pointers. They point into Args, which is taken by value and
    // so lives until the parse returns. There is no program name in front: the first entry is
    // already an option.
    std::vector<char*> Argv;
    for (std::string& A : Args)
      Argv.push_back(A.data());
    return ParseTaskOptions(&Task, static_cast<int>(Argv.size()), Argv.data(), nullptr);
  }
};

TEST_F(TranscoderOptionTable, HoldsTheCommonAndTheTranscoderRowsThenTheEndRow)
{
  TFFmpeg Task;
  const std::vector<TCmdOption>& T = Task.OptionTable;
  ASSERT_EQ(T.size(), static_cast<size_t>(CommonOptionCount + TranscoderOptionRows + 1));
  // The sum above follows the row counts by itself. This fixed total does not, so adding or
  // removing a row has to be confirmed here.
  EXPECT_EQ(T.size(), 184u);
  EXPECT_EQ(T.back().Name, nullptr);
  EXPECT_EQ(Task.Options, T.data());
  std::set<std::string> Names;
  // The end row is left out, as its Name is null and cannot go into the set.
  for (size_t I = 0; I + 1 < T.size(); ++I) {
    ASSERT_NE(T[I].Name, nullptr) << I;
    EXPECT_TRUE(Names.insert(T[I].Name).second) << "duplicate " << T[I].Name;
  }
  // The transcoder's rows follow the common ones, in their order.
  EXPECT_STREQ(T[CommonOptionCount].Name, "f");
  EXPECT_STREQ(T[CommonOptionCount + TranscoderOptionRows - 1].Name, "VideoHookBitsPixel");
}

TEST_F(TranscoderOptionTable, RowsThatNameOthersFindThem)
{
  TFFmpeg Task;
  for (const TCmdOption* Row = Task.Options; Row->Name; ++Row) {
    // CanonName and AltNames are read only in rows whose flag announces them.
    if (Row->Flags & OPT_HAS_CANON) {
      ASSERT_NE(Row->CanonName, nullptr) << Row->Name;
      // A hit is judged by the Name of the returned row, the field that is null in the end row.
      EXPECT_NE(FindOption(Task.Options, Row->CanonName)->Name, nullptr) << Row->Name;
    }
    if (Row->Flags & OPT_HAS_ALT) {
      ASSERT_NE(Row->AltNames, nullptr) << Row->Name;
      for (const char* const* Alt = Row->AltNames; *Alt; ++Alt)
        EXPECT_NE(FindOption(Task.Options, *Alt)->Name, nullptr) << Row->Name << " " << *Alt;
    }
  }
  EXPECT_EQ(OptionNameWithAlternatives(FindOption(Task.Options, "codec")), "codec/-c/-acodec/-vcodec/-scodec/-dcodec");
}

TEST_F(TranscoderOptionTable, TaskRowsPointIntoTheirOwnTask)
{
  TFFmpeg A, B;
  const TCmdOption* RowA = FindOption(A.Options, "y");
  const TCmdOption* RowB = FindOption(B.Options, "y");
  // The row holds the address of a member of the task it belongs to, so an option parsed with A's
  // table must leave B unchanged.
  EXPECT_EQ(RowA->Dst, &A.FileOverwrite);
  EXPECT_EQ(RowB->Dst, &B.FileOverwrite);
  FileOptions O;
  InitFileOptions(&A, O);
  ASSERT_GE(ParseOneOption(&O, "y", nullptr, A.Options), 0);
  EXPECT_EQ(A.FileOverwrite, 1);
  EXPECT_EQ(B.FileOverwrite, 0);
}

TEST_F(TranscoderOptionTable, TheThreeCodecSpellingsStoreCopyForVideo)
{
  // Spec is the stream specifier expected in the stored item: vcodec has none in its spelling and
  // is still stored with v, while a bare c keeps an empty one.
  struct TCase {
    const char* Name;
    const char* Spec;
  } Cases[] = {{"c:v", "v"}, {"codec:v", "v"}, {"vcodec", "v"}, {"c", ""}};
  for (const TCase& C : Cases) {
    TFFmpeg Task;
    FileOptions O;
    InitFileOptions(&Task, O);
    ASSERT_GE(ParseOneOption(&O, C.Name, "copy", Task.Options), 0) << C.Name;
    ASSERT_EQ(O.codec_names.Count, 1) << C.Name;
    EXPECT_STREQ(O.codec_names.Items[0].Specifier, C.Spec) << C.Name;
    EXPECT_STREQ(O.codec_names.Items[0].Value.Str, "copy") << C.Name;
    // Every spelling is reported under the canonical row.
    EXPECT_STREQ(O.codec_names.Option->Name, "codec") << C.Name;
    UninitFileOptions(&Task, O);
    EXPECT_EQ(O.codec_names.Count, 0);
  }
}

TEST_F(TranscoderOptionTable, QAndQscaleStoreIntoOneList)
{
  TFFmpeg Task;
  FileOptions O;
  InitFileOptions(&Task, O);
  TLogCollector Log;
  {
    TLogCapture Capture(Log, llWarning);
    ASSERT_GE(ParseOneOption(&O, "q:v", "3", Task.Options), 0);
    ASSERT_GE(ParseOneOption(&O, "qscale:v", "4", Task.Options), 0);
    // Checked before the bare qscale is parsed: the two spellings that name a stream type must not
    // cause the warning.
    EXPECT_FALSE(Log.Contains("ambiguous"));
    ASSERT_GE(ParseOneOption(&O, "qscale", "5", Task.Options), 0);
  }
  EXPECT_TRUE(Log.Contains("Please use -q:a or -q:v, -qscale is ambiguous"));
  ASSERT_EQ(O.qscale.Count, 3);
  const double Want[] = {3, 4, 5};
  for (int I = 0; I < 3; ++I) {
    // The bare qscale is stored for v as well, so all three items share the specifier and keep the
    // order 3, 4, 5.
    EXPECT_STREQ(O.qscale.Items[I].Specifier, "v");
    EXPECT_DOUBLE_EQ(O.qscale.Items[I].Value.D, Want[I]);
  }
}

TEST_F(TranscoderOptionTable, StatsIsTurnedOffThroughTheNoPrefix)
{
  TFFmpeg Task;
  ASSERT_EQ(Parse(Task, {"-nostats"}), 0);
  EXPECT_EQ(Task.PrintStats, 0);
  // The same task is used again with PrintStats at 0, so the 1 must come from this parse and not
  // from a default.
  ASSERT_EQ(Parse(Task, {"-stats"}), 0);
  EXPECT_EQ(Task.PrintStats, 1);
}

TEST_F(TranscoderOptionTable, VideoHookBitsPixelIsMatchedAsWritten)
{
  TFFmpeg Task;
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(Parse(Task, {"-VideoHookBitsPixel", "24"}), 0);
  EXPECT_FALSE(Log.Contains("Unrecognized option"));
  // Only the case of the letters differs from the accepted spelling.
  EXPECT_EQ(Parse(Task, {"-videohookbitspixel", "24"}), AVERROR_OPTION_NOT_FOUND);
  EXPECT_TRUE(Log.Contains("Unrecognized option 'videohookbitspixel'"));
  // Not a depth the hook bitmaps know.
  EXPECT_LT(Parse(Task, {"-VideoHookBitsPixel", "12"}), 0);
  // The text starts with the accepted 24, so the value has to be checked to its last character.
  EXPECT_LT(Parse(Task, {"-VideoHookBitsPixel", "24x"}), 0);
}

TEST_F(TranscoderOptionTable, MisplacedOptionsAreRefusedBeforeAnyFileOpens)
{
  // Each list puts an option before a target that cannot take it: an input option before an
  // output, then an output option before an input and before a loopback decoder.
  struct TCase {
    std::vector<std::string> Args;
    const char* Message;
  } Cases[] = {
      {{"-sseof", "-1", "out.mp4"}, "Option sseof (set the start time offset relative to EOF) cannot be applied to "
                                    "output url out.mp4"},
      {{"-map", "0", "-i", "in.mp4", "out.mp4"}, "Option map (set input stream mapping) cannot be applied to input url "
                                                 "in.mp4"},
      {{"-map", "0", "-dec", "0:0"}, "Option map (set input stream mapping) cannot be applied to loopback decoder 0:0"},
  };
  for (TCase& C : Cases) {
    TFFmpeg Task;
    TLogCollector Log;
    TLogCapture Capture(Log, llError);
    EXPECT_EQ(Parse(Task, C.Args), AVERROR(EINVAL)) << C.Args[0];
    if (C.Message) {
      EXPECT_TRUE(Log.Contains(C.Message)) << C.Args[0];
    }
    EXPECT_TRUE(Log.Contains("you are trying to apply an input option to an output file or vice versa"));
    // Nothing may have been opened by then, so the files named in the lists need not exist.
    EXPECT_TRUE(Task.InputFiles.empty());
    EXPECT_TRUE(Task.OutputFiles.empty());
  }
}

TEST_F(TranscoderOptionTable, GlobalOptionsMayStandAmongFileOptions)
{
  // The joiner writes "-i list -c copy -y out": "-y" stays a global option.
  TFFmpeg Task;
  TCmdParseState State;
  FileOptions O;
  InitFileOptions(&Task, O);
  // The output group has no option of its own and is closed by a bare argument such as out.mp4;
  // the input group is closed by -i.
  static const TCmdGroupDef Defs[] = {{"output url", nullptr, OPT_OUTPUT}, {"input url", "i", OPT_INPUT}};
  std::vector<std::string> Args = {"-i", "list.txt", "-c", "copy", "-y", "out.mp4"};
  std::vector<char*> Argv;
  for (std::string& A : Args)
    Argv.push_back(A.data());
  ASSERT_EQ(SplitCommandLine(&O, State, static_cast<int>(Argv.size()), Argv.data(), Task.Options, Defs, 2), 0);
  ASSERT_EQ(State.GlobalOpts.Opts.size(), 1u);
  EXPECT_STREQ(State.GlobalOpts.Opts[0].Opt->Name, "y");
  // The group lists follow the order of Defs, so 0 is the output list. Its one group keeps -c,
  // while -y, although written next to it, went to the global options.
  ASSERT_EQ(State.GroupLists[0].Groups.size(), 1u);
  ASSERT_EQ(State.GroupLists[0].Groups[0].Opts.size(), 1u);
  EXPECT_STREQ(State.GroupLists[0].Groups[0].Opts[0].Opt->Name, "c");
  UninitCmdParse(&O, State);
}

TEST_F(TranscoderOptionTable, HelpListsItsSectionsByTopic)
{
  struct TCase {
    const char* Topic;
    bool Advanced;
    bool Unknown;
  } Cases[] = {{nullptr, false, false}, {"long", true, false}, {"xyz", false, true}};
  for (const TCase& C : Cases) {
    TFFmpeg Task;
    TLogCollector Log;
    {
      TLogCapture Capture(Log, llInfo);
      std::vector<std::string> Args = {"-h"};
      if (C.Topic)
        Args.push_back(C.Topic);
      // Help ends the parse with the exit code and not with 0, even when the topic is unknown.
      EXPECT_EQ(Parse(Task, Args), AVERROR_EXIT);
    }
    const std::string Name = C.Topic ? C.Topic : "(none)";
    EXPECT_TRUE(Log.Contains("usage: RIZoraruv.AddTask(")) << Name;
    EXPECT_TRUE(Log.Contains("    -h long -- print more options")) << Name;
    EXPECT_TRUE(Log.Contains("Global options (affect whole program instead of just one file):")) << Name;
    EXPECT_TRUE(Log.Contains("Per-stream options:")) << Name;
    EXPECT_TRUE(Log.Contains("-c[:<stream_spec>] <codec>")) << Name;
    // An expert row with the rows that stand for it.
    EXPECT_EQ(Log.Contains("-codec/-c/-acodec/-vcodec/-scodec/-dcodec[:<stream_spec>] <codec>"), C.Advanced) << Name;
    // Comparing with the flag tests both directions: the section must appear for long and stay
    // away for the other topics.
    EXPECT_EQ(Log.Contains("Advanced global options:"), C.Advanced) << Name;
    EXPECT_EQ(Log.Contains("Data stream options:"), C.Advanced) << Name;
    // An unknown topic adds this line, yet the basic help is still printed, as the checks above
    // hold for xyz too.
    EXPECT_EQ(Log.Contains("Unknown help option 'xyz'."), C.Unknown) << Name;
    // The help of a row, as the table carries it.
    EXPECT_TRUE(Log.Contains("overwrite output files")) << Name;
  }
}

TEST_F(TranscoderOptionTable, UsageNamesTheComponent)
{
  TLogCollector Log;
  {
    TLogCapture Capture(Log, llInfo);
    // The usage text needs neither a task nor a parse.
    ShowEncoderUsage();
  }
  EXPECT_TRUE(Log.Contains(
      "usage: RIZoraruv.AddTask([options] [[infile options] -i infile]... {[outfile options] outfile}...)"));
}

} // namespace

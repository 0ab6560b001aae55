/*
 * Tests the command-line parser against a small option table whose rows write into one record,
 * TOptions. ParseArgs stores values as it walks the words, while SplitCommandLine first sorts the
 * options into a global group and per-file groups, which ParseOptGroup then applies to the record.
 * Names without a table row go to the library dictionaries in the record's Cmd. The fixture gives
 * a test its own record, table and log, so failures can be checked both by return code and by
 * message. A state filled by a split is handed to UninitCmdParse at the end.
 */
#include "CmdUtils.h"
#include "FFApi.h"
#include "LogCollector.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// An option record as the components have one: the parse context first.
struct TOptions {
  TCmdContext Cmd;
  int32_t An = 0;
  int32_t Threads = 0;
  int64_t Big = 0;
  double Ratio = 0;
  int64_t Duration = 0;
  char* Title = nullptr;
  TSpecValueList Codec;
  TSpecValueList InputOnly;
  ~TOptions() { ff::av_free(Title); }
};

// Globals because OnExit is a plain function. Nothing resets them, so the exact counts below hold
// only while a single test passes -h.
int ExitCalls = 0;
std::string ExitArg;
int OnExit(void*, const char*, const char* Arg)
{
  ++ExitCalls;
  ExitArg = Arg ? Arg : "<none>";
  return 0;
}

// Builds a row whose target is a byte offset into TOptions. OPT_FLAG_OFFSET is always added,
// because it marks Offset as the place to write to.
TCmdOption Field(const char* Name, TCmdOptionKind Kind, uint32_t Flags, size_t Offset, const char* Help = "help")
{
  TCmdOption R;
  R.Name = Name;
  R.Kind = Kind;
  R.Flags = Flags | OPT_FLAG_OFFSET;
  R.Offset = Offset;
  R.Help = Help;
  return R;
}

// The table is passed on as a bare pointer with no length, so the default-constructed row must
// stay last: it is what ends a walk over the rows. The "h" row is filled by hand, since it has a
// handler instead of an offset.
std::vector<TCmdOption> MakeTable()
{
  std::vector<TCmdOption> T;
  T.push_back(Field("an", okBool, OPT_AUDIO, offsetof(TOptions, An), "disable audio"));
  T.push_back(Field("threads", okInt, 0, offsetof(TOptions, Threads)));
  T.push_back(Field("big", okInt64, 0, offsetof(TOptions, Big)));
  T.push_back(Field("ratio", okDouble, 0, offsetof(TOptions, Ratio)));
  T.push_back(Field("t", okTime, OPT_PERFILE | OPT_INPUT | OPT_OUTPUT, offsetof(TOptions, Duration)));
  T.push_back(Field("title", okString, 0, offsetof(TOptions, Title)));
  T.push_back(Field("c", okString, OPT_PERFILE | OPT_OUTPUT | OPT_INPUT | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM,
                    offsetof(TOptions, Codec), "codec name"));
  T.push_back(Field("itsonly", okString, OPT_PERFILE | OPT_INPUT | OPT_FLAG_SPEC, offsetof(TOptions, InputOnly)));
  TCmdOption H;
  H.Name = "h";
  H.Kind = okFunc;
  H.Flags = OPT_EXIT;
  H.Func = OnExit;
  H.Help = "show help";
  T.push_back(H);
  T.push_back(TCmdOption()); // end row
  return T;
}

// The result points into the strings of Words, so Words must outlive it and stay unchanged. The
// closing null follows the convention of main and is not counted in the argument count.
std::vector<char*> Argv(std::vector<std::string>& Words)
{
  std::vector<char*> V;
  for (auto& W : Words)
    V.push_back(W.data());
  V.push_back(nullptr);
  return V;
}

// Flags of 0 ask for the whole key, so "b" does not find "b:a". A missing key gives null, which
// EXPECT_STREQ reports as a plain mismatch.
const char* DictValue(AVDictionary* D, const char* Key)
{
  const AVDictionaryEntry* E = ff::av_dict_get(D, Key, nullptr, 0);
  return E ? E->value : nullptr;
}

class CmdParse : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
  TLogCollector Log;
  // Declared after Log so that it is destroyed first and the capture ends while the collector
  // still exists. The log gathers messages for the whole test, so a later Contains also sees
  // earlier ones.
  TLogCapture Capture{Log, llDebug};
  std::vector<TCmdOption> Table = MakeTable();
  TOptions O;

  // Words is a copy that dies on return. String values checked afterwards, such as O.Title,
  // therefore have to be the parser's own copies.
  int Parse(std::vector<std::string> Words)
  {
    auto V = Argv(Words);
    return ParseArgs(&O, static_cast<int>(Words.size()), V.data(), Table.data(), nullptr);
  }
};

} // namespace

TEST_F(CmdParse, BooleanRowsAndNoPrefixes)
{
  EXPECT_EQ(Parse({"-an"}), 0);
  EXPECT_EQ(O.An, 1);
  EXPECT_EQ(Parse({"-noan"}), 0);
  EXPECT_EQ(O.An, 0);
  // "no" + a row of another kind: that row, with the next word.
  EXPECT_EQ(Parse({"-nothreads", "3"}), 0);
  EXPECT_EQ(O.Threads, 3);
  // "no" + nothing known: the whole name goes to the libraries.
  EXPECT_EQ(Parse({"-nofoo", "1"}), AVERROR_OPTION_NOT_FOUND);
  EXPECT_TRUE(Log.Contains("Option 'nofoo' not found"));
}

// Both spellings find the row "c": the part after the colon becomes the specifier, and without a
// colon it is empty. Values are appended in command-line order instead of replacing each other,
// and the list remembers its kind and its row.
TEST_F(CmdParse, PerStreamValuesKeepTheirSpecifiers)
{
  EXPECT_EQ(Parse({"-c:v", "libx264", "-c", "aac"}), 0);
  ASSERT_EQ(O.Codec.Count, 2);
  EXPECT_STREQ(O.Codec.Items[0].Specifier, "v");
  EXPECT_STREQ(O.Codec.Items[0].Value.Str, "libx264");
  EXPECT_STREQ(O.Codec.Items[1].Specifier, "");
  EXPECT_STREQ(O.Codec.Items[1].Value.Str, "aac");
  EXPECT_EQ(O.Codec.Kind, okString);
  EXPECT_STREQ(O.Codec.Option->Name, "c");
}

TEST_F(CmdParse, UnknownOptionsRouteToTheLibraryDictionaries)
{
  EXPECT_EQ(Parse({"-b:a", "128k", "-probesize", "5000", "-sws_flags", "lanczos", "-ab", "64k"}), 0);
  EXPECT_STREQ(DictValue(O.Cmd.CodecOpts, "b:a"), "128k");
  EXPECT_STREQ(DictValue(O.Cmd.CodecOpts, "ab"), "64k"); // "b" without its type letter
  EXPECT_STREQ(DictValue(O.Cmd.FormatOpts, "probesize"), "5000");
  EXPECT_STREQ(DictValue(O.Cmd.SwsDict, "sws_flags"), "lanczos");
  // The stored text "lanczos" is turned into the flag value here. A record with no sws_flags entry
  // falls back to bicubic, as the fresh one shows.
  EXPECT_EQ(GetSwsFlags(&O.Cmd), SWS_LANCZOS);

  // OptDefault is called directly from here on, so the table's own "threads" row plays no part.
  TOptions Fresh;
  EXPECT_EQ(GetSwsFlags(&Fresh.Cmd), SWS_BICUBIC);
  // The codec class is asked for "threads"; the entry keeps the full name.
  EXPECT_EQ(OptDefault(&Fresh, "threads:v", "4"), 0);
  EXPECT_STREQ(DictValue(Fresh.Cmd.CodecOpts, "threads:v"), "4");
  EXPECT_EQ(OptDefault(&Fresh, "srcw", "100"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Directly using swscale dimensions/format options is not supported"));
  EXPECT_EQ(OptDefault(&Fresh, "dither_method", "triangular"), 0); // a resampler option
  EXPECT_STREQ(DictValue(Fresh.Cmd.SwrOpts, "dither_method"), "triangular");
}

// The limits are probed at their edges. 3000000000 fits an int64 but exceeds the int32 maximum of
// 2147483647, and 9223372036854775808 is one more than INT64_MAX, while INT64_MIN itself must be
// accepted.
TEST_F(CmdParse, NumbersAreCheckedAgainstTheirKind)
{
  struct Case {
    std::vector<std::string> Words;
    const char* Message;
  };
  const Case Cases[] = {
      {{"-threads", "abc"}, "Expected number for threads but found: abc"},
      {{"-threads", "2.5"}, "Expected int64 for threads but found 2.5"}, // int rows parse as int64
      {{"-threads", "3000000000"}, "The value for threads was 3000000000 which is not within"},
      {{"-big", "9223372036854775808"}, "The value for big was 9223372036854775808 which is not within"},
      {{"-big", "1.5"}, "Expected int64 for big but found 1.5"},
      {{"-t", "xyz"}, "Invalid duration for option t: xyz"},
      {{"-threads"}, "Missing argument for option 'threads'"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Parse(C.Words), AVERROR(EINVAL)) << C.Message;
    EXPECT_TRUE(Log.Contains(C.Message)) << C.Message;
  }
  EXPECT_EQ(Parse({"-big", "-9223372036854775808", "-ratio", "0.25", "-t", "1:02.5", "-title", "x y"}), 0);
  EXPECT_EQ(O.Big, INT64_MIN);
  EXPECT_DOUBLE_EQ(O.Ratio, 0.25);
  // Durations are kept in microseconds: 1:02.5 is 62.5 seconds, hence 62500000.
  EXPECT_EQ(O.Duration, 62500000);
  EXPECT_STREQ(O.Title, "x y");
}

// The word after -h goes to the handler, then the parse stops, so -threads 2 is never applied and
// Threads keeps its 0.
TEST_F(CmdParse, ExitOptionEndsTheParse)
{
  EXPECT_EQ(Parse({"-h", "topic", "-threads", "2"}), AVERROR_EXIT);
  EXPECT_EQ(ExitCalls, 1);
  EXPECT_EQ(ExitArg, "topic");
  EXPECT_EQ(O.Threads, 0);
  EXPECT_EQ(Parse({"-h"}), AVERROR_EXIT); // last word: no argument, handler still runs
  EXPECT_EQ(ExitCalls, 2);
  EXPECT_EQ(ExitArg, "<none>");
}

TEST_F(CmdParse, PlainWordsNeedAHandlerAndDashDashEndsOptions)
{
  EXPECT_EQ(Parse({"word"}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid option 'word' found"));
  std::vector<std::string> Got;
  // The handler is a lambda without captures, so it cannot hold a reference to Got. A static
  // pointer can be used inside it without a capture.
  static std::vector<std::string>* Sink;
  Sink = &Got;
  std::vector<std::string> Words = {"-an", "--", "-threads", "a"};
  auto V = Argv(Words);
  EXPECT_EQ(ParseArgs(&O, 4, V.data(), Table.data(),
                      [](void*, const char* Arg) {
                        Sink->push_back(Arg);
                        return 0;
                      }),
            0);
  EXPECT_EQ(Got, (std::vector<std::string>{"-threads", "a"}));
}

TEST_F(CmdParse, ValuesCanComeFromFiles)
{
  TTempDir Dir;
  const std::string File = (Dir / "title.txt").string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the parser opens the file.
  std::ofstream(File) << "from file";
  EXPECT_EQ(Parse({"-/title", File}), 0);
  EXPECT_STREQ(O.Title, "from file");
  EXPECT_EQ(Parse({"-/an", File}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Requested to load an argument from file for a bool option '/an'"));
  EXPECT_EQ(Parse({"-/title", (Dir / "missing").string()}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Error reading the value for option '/title' from file"));
}

namespace {
// The order fixes the indexes used below: GroupLists[0] holds outputs and GroupLists[1] inputs.
// The output entry has no option name, as a plain word closes that group, while "-i" closes an
// input group.
const TCmdGroupDef Groups[] = {{"output url", nullptr, OPT_OUTPUT}, {"input url", "i", OPT_INPUT}};
}

// Options belong to the file that follows them. -t 5 is collected until -i closes the input group;
// -c:v and -b:a wait for the output name. -threads has no per-file flag, so it lands in the global
// group wherever it stands.
TEST_F(CmdParse, SplitIntoInputAndOutputGroups)
{
  std::vector<std::string> Words = {"-threads", "2", "-t", "5",    "-i", "in file.mp4", "-c:v", "copy",
                                    "-b:a",     "96k", "--", "-odd-name.mkv"};
  auto V = Argv(Words);
  TCmdParseState State;
  ASSERT_EQ(SplitCommandLine(&O, State, static_cast<int>(Words.size()), V.data(), Table.data(), Groups, 2), 0);
  ASSERT_EQ(State.GlobalOpts.Opts.size(), 1u);
  EXPECT_EQ(State.GlobalOpts.Opts[0].Key, "threads");
  ASSERT_EQ(State.GroupLists.size(), 2u);
  ASSERT_EQ(State.GroupLists[1].Groups.size(), 1u);
  TCmdGroup& In = State.GroupLists[1].Groups[0];
  EXPECT_EQ(In.Arg, "in file.mp4");
  ASSERT_EQ(In.Opts.size(), 1u);
  EXPECT_EQ(In.Opts[0].Key, "t");
  ASSERT_EQ(State.GroupLists[0].Groups.size(), 1u);
  TCmdGroup& Out = State.GroupLists[0].Groups[0];
  EXPECT_EQ(Out.Arg, "-odd-name.mkv"); // after "--": a file name
  ASSERT_EQ(Out.Opts.size(), 1u);
  EXPECT_EQ(Out.Opts[0].Key, "c:v");
  EXPECT_STREQ(DictValue(Out.CodecOpts.Get(), "b:a"), "96k"); // moved into the group
  // The pending dictionary has to be empty after a group closes, or the 96k bitrate would leak
  // into the next file's options.
  EXPECT_EQ(O.Cmd.CodecOpts, nullptr);
  EXPECT_TRUE(Log.Contains("Splitting the commandline."));
  EXPECT_FALSE(Log.Contains("Trailing option(s)"));

  EXPECT_EQ(ParseOptGroup(&O, State.GlobalOpts, Table.data()), 0);
  EXPECT_EQ(O.Threads, 2);
  EXPECT_EQ(ParseOptGroup(&O, In, Table.data()), 0);
  EXPECT_EQ(O.Duration, 5000000);
  EXPECT_EQ(ParseOptGroup(&O, Out, Table.data()), 0);
  ASSERT_EQ(O.Codec.Count, 1);
  EXPECT_STREQ(O.Codec.Items[0].Value.Str, "copy");
  // In and Out refer to elements of State and are dead after this call, so it has to come last.
  UninitCmdParse(&O, State);
  EXPECT_TRUE(State.GroupLists.empty());
}

TEST_F(CmdParse, SplitErrors)
{
  struct Case {
    std::vector<std::string> Words;
    int Code;
    const char* Message;
  };
  const Case Cases[] = {
      {{"-zzz", "1", "out.mp4"}, AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'zzz'"},
      {{"-i"}, AVERROR(EINVAL), "Missing argument for option 'i'"},
      {{"-threads"}, AVERROR(EINVAL), "Missing argument for option 'threads'"},
      {{"-srcw", "100", "out.mp4"}, AVERROR(EINVAL), "Error parsing option 'srcw' with argument '100'."},
  };
  for (const auto& C : Cases) {
    // The case is const, but Argv needs writable strings, hence the copy. State is released even
    // though the split failed, since it may hold groups by then.
    std::vector<std::string> Words = C.Words;
    auto V = Argv(Words);
    TCmdParseState State;
    EXPECT_EQ(SplitCommandLine(&O, State, static_cast<int>(Words.size()), V.data(), Table.data(), Groups, 2),
              C.Code)
        << C.Message;
    EXPECT_TRUE(Log.Contains(C.Message)) << C.Message;
    UninitCmdParse(&O, State);
  }
}

// Splitting accepts -itsonly in front of an output, because it only sorts by position; the
// mismatch between the row's input flag and the output group is found when ParseOptGroup applies
// it.
TEST_F(CmdParse, MisplacedAndTrailingOptions)
{
  std::vector<std::string> Words = {"-i", "in.mp4", "-itsonly", "x", "out.mp4", "-t", "3", "-noan"};
  auto V = Argv(Words);
  TCmdParseState State;
  ASSERT_EQ(SplitCommandLine(&O, State, static_cast<int>(Words.size()), V.data(), Table.data(), Groups, 2), 0);
  EXPECT_TRUE(Log.Contains("Trailing option(s) found in the command: may be ignored."));
  EXPECT_EQ(State.CurGroup.Opts.size(), 1u); // -t after the last output
  ASSERT_EQ(State.GlobalOpts.Opts.size(), 1u);
  // The "no" prefix is resolved while splitting: the row is "an" and the stored value is the text
  // "0".
  EXPECT_EQ(State.GlobalOpts.Opts[0].Val, "0"); // -noan
  TCmdGroup& Out = State.GroupLists[0].Groups[0];
  EXPECT_EQ(ParseOptGroup(&O, Out, Table.data()), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Option itsonly (help) cannot be applied to output url out.mp4 -- you are trying to "
                           "apply an input option to an output file or vice versa. Move this option before the "
                           "file it belongs to."));
  UninitCmdParse(&O, State);
}

TEST_F(CmdParse, ErrorTextsAndArrays)
{
  EXPECT_EQ(GetErrorText(-1), "Error number -1 occurred");
  EXPECT_EQ(GetErrorText(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(GetErrorText(AVERROR_EOF), "End of file");
  EXPECT_EQ(GetErrorText(AVERROR_OPTION_NOT_FOUND), "Option not found");
  EXPECT_EQ(GetErrorTextPrefix("in.mp4", AVERROR(ENOENT)), "in.mp4: No such file or directory");
  EXPECT_EQ(GetErrorTextPrefix("", AVERROR_EXIT), "Immediate exit requested");

  int* Items = nullptr;
  int Count = 0;
  EXPECT_EQ(GrowArray(Items, Count, 3), 0);
  EXPECT_EQ(Count, 3);
  EXPECT_EQ(Items[2], 0);
  Items[0] = 7;
  EXPECT_EQ(GrowArray(Items, Count, 2), 0); // never shrinks
  EXPECT_EQ(Count, 3);
  // With 4-byte ints, INT_MAX / 4 is 536870911 elements, or 2147483644 bytes, and is already
  // refused. The refusal must leave the pointer, the count and the contents as they were.
  EXPECT_EQ(GrowArray(Items, Count, INT_MAX / 4), AVERROR(ERANGE));
  EXPECT_TRUE(Log.Contains("Array too big."));
  EXPECT_EQ(Count, 3);
  EXPECT_EQ(Items[0], 7);
  ff::av_free(Items);
}

// A plain TEST, so the fixture's SetUp does not run and nothing here loads the libraries. A code
// with no known text falls back to its number.
TEST(CmdParseFallback, ErrorTextsWithoutTheLibraries)
{
  EXPECT_EQ(GetErrorText(-1), "Error number -1 occurred");
  EXPECT_EQ(GetErrorText(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(GetErrorText(AVERROR_INVALIDDATA), "Invalid data found when processing input");
  EXPECT_EQ(GetErrorText(-123456), "Error number -123456 occurred");
}

// The third argument selects rows by flag and the fourth rejects them, so "an" shows up under
// audio and "threads", with no flags, does not. The help text starts after 20 characters:
// "-c[:<stream_spec>]" takes 18 and is followed by two spaces. Rows with OPT_FLAG_PERSTREAM print
// <stream_spec>, other specifier rows <spec>.
TEST_F(CmdParse, HelpListsTheRowsThatMatch)
{
  ShowOptionsHelp(Table.data(), "Audio options:", OPT_AUDIO, 0);
  EXPECT_TRUE(Log.Contains("Audio options:"));
  EXPECT_TRUE(Log.Contains("-an                 disable audio"));
  EXPECT_FALSE(Log.Contains("-threads"));
  ShowOptionsHelp(Table.data(), "Per-file:", OPT_PERFILE, OPT_AUDIO);
  EXPECT_TRUE(Log.Contains("-c[:<stream_spec>]  codec name"));
  EXPECT_TRUE(Log.Contains("-itsonly[:<spec>]   help"));
}
